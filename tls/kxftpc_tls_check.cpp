/*
 * Certificate checks of the TLS companion: pins, fingerprints, host names, the verdict on a
 * finished handshake, and the texts of the report. No sockets here.
 */
#include "kxftpc_tls_int.h"

#include <stdio.h>
#include <string.h>
#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

static constexpr char k_msg_no_cert[] = "the server sent no certificate";
static constexpr char k_msg_pin[] =
    "certificate fingerprint %s does not match the pinned fingerprint";
static constexpr char k_msg_host[] =
    "certificate is not valid for host \"%.60s\" (%s); its fingerprint is %s";
static constexpr char k_msg_untrusted[] = "certificate not trusted (%s); its fingerprint is %s";
// The prefix is matched in any case when a pin is parsed and written in lower case by
// kxftpc_tls_fingerprint, so a fingerprint printed in a report can be given back as a pin.
static constexpr char k_pin_prefix[] = "sha256:";

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly 32 pairs of hex digits, in either case, after the prefix. One colon may stand
// before any pair but the first. Any byte left after the last pair fails, a trailing colon
// included. For instance "sha256:AB:cd…" gives out[0] = 0xAB and out[1] = 0xCD. On failure out may
// already be partly written.
int kxftpc_tls_pin_parse(const char *text, unsigned char out[32])
{
    if (!text || strncasecmp(text, k_pin_prefix, sizeof k_pin_prefix - 1) != 0) return -1;
    const char *p = text + sizeof k_pin_prefix - 1;
    for (int i = 0; i < 32; i++) {
        if (i > 0 && *p == ':') p++;
        // p[1] is read only when p[0] was a hex digit, so a text that ends in the middle of a pair
        // never reads past its terminator.
        int hi = hex_value(p[0]), lo = hi >= 0 ? hex_value(p[1]) : -1;
        if (lo < 0) return -1;
        out[i] = (unsigned char)(hi * 16 + lo);
        p += 2;
    }
    return *p ? -1 : 0;
}

// Any failure leaves out empty. Success writes 7 + 64 characters and a terminator, which are the
// 72 bytes that callers reserve.
void kxftpc_tls_fingerprint(X509 *cert, char *out, size_t out_size)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!cert || !X509_digest(cert, EVP_sha256(), md, &n) || n != 32) {
        snprintf(out, out_size, "%s", "");
        return;
    }
    char hex[65];
    // Each call writes two digits and a terminator, so the last call ends hex at index 64.
    for (unsigned i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    snprintf(out, out_size, "%s%s", k_pin_prefix, hex);
}

static bool is_ip(const char *host)
{
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// An empty or missing host sets no name check and returns 0. An IP address is set as the address
// to verify and is not sent as SNI. A DNS name is sent as SNI and set as the name to verify. Both
// only act on a handshake that starts after this call.
int kxftpc_tls_expect_host(SSL *ssl, const char *host)
{
    if (!host || !host[0]) return 0;
    if (is_ip(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1 ? 0 : -1;
    /* Servers with several names choose their certificate by the name we send. */
    if (SSL_set_tlsext_host_name(ssl, host) != 1) return -1;
    return SSL_set1_host(ssl, host) == 1 ? 0 : -1;
}

// The store and CA-file rules take OpenSSL's verify result, which reports a name mismatch once
// kxftpc_tls_expect_host has set a name. The pin rule ignores that result and compares only the
// SHA-256 digest. An err_size of zero or less writes no text.
int kxftpc_tls_judge(const tls_ctx *ctx, SSL *ssl, const char *host, char *err, int err_size)
{
    size_t esz = err_size > 0 ? (size_t)err_size : 0;
    if (ctx->check == k_check_none) return 0;
    X509 *cert = SSL_get0_peer_certificate(ssl);
    if (!cert) {
        if (esz) snprintf(err, esz, "%s", k_msg_no_cert);
        return -1;
    }
    // The fingerprint is computed before the branches, so that every rejection of a certificate
    // that was sent can quote it.
    char fp[72];
    kxftpc_tls_fingerprint(cert, fp, sizeof fp);
    if (ctx->check == k_check_pin) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        if (X509_digest(cert, EVP_sha256(), md, &n) && n == 32 && !memcmp(md, ctx->pin, 32))
            return 0;
        if (esz) snprintf(err, esz, k_msg_pin, fp);
        return -1;
    }
    long v = SSL_get_verify_result(ssl);
    if (v == X509_V_OK) return 0;
    const char *why = X509_verify_cert_error_string(v);
    if (!esz) return -1;
    if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH)
        snprintf(err, esz, k_msg_host, host ? host : "", why, fp);
    else
        snprintf(err, esz, k_msg_untrusted, why, fp);
    return -1;
}

/* The subject in the one-line form people know ("CN=nas.local,O=Home"); non-ASCII bytes and
 * control characters come escaped, so the text is plain ASCII. */
static void subject_text(X509 *cert, char *out, size_t out_size)
{
    // out is emptied first, so a null certificate or a failed BIO leaves an empty subject. A
    // subject longer than out_size - 1 bytes is cut.
    out[0] = 0;
    BIO *b = cert ? BIO_new(BIO_s_mem()) : nullptr;
    if (!b) return;
    if (X509_NAME_print_ex(b, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
        int n = BIO_read(b, out, (int)out_size - 1);
        out[n > 0 ? n : 0] = 0;
    }
    BIO_free(b);
}

// The four texts are written during one hold of ctx->lock, so that texts from two handshakes never
// mix. The peer data is read before the lock is taken.
void kxftpc_tls_remember(tls_ctx *ctx, SSL *ssl)
{
    X509 *cert = SSL_get0_peer_certificate(ssl);
    const char *cipher = SSL_get_cipher_name(ssl);
    std::lock_guard<std::mutex> g(ctx->lock);
    snprintf(ctx->version, sizeof ctx->version, "%s", SSL_get_version(ssl));
    snprintf(ctx->cipher, sizeof ctx->cipher, "%s", cipher ? cipher : "");
    subject_text(cert, ctx->subject, sizeof ctx->subject);
    kxftpc_tls_fingerprint(cert, ctx->fingerprint, sizeof ctx->fingerprint);
}

// The newest queued error gives the text, and fallback is used when the queue is empty or the
// error has no reason string. Clearing the queue keeps a later call from reporting this error
// again.
void kxftpc_tls_error_text(char *out, size_t out_size, const char *fallback)
{
    unsigned long e = ERR_peek_last_error();
    const char *why = e ? ERR_reason_error_string(e) : nullptr;
    snprintf(out, out_size, "%s", why ? why : fallback);
    ERR_clear_error();
}
