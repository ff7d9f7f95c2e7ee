/*
 * Inside the TLS companion: the context behind a table, one connection, and the certificate
 * check. Shared by kxftpc_tls.cpp (the transport) and kxftpc_tls_check.cpp (checks and texts).
 */
#ifndef KXFTPC_TLS_INT_H
#define KXFTPC_TLS_INT_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include <openssl/ssl.h>

#include "kxftpc.h"

/* How the server's certificate is judged. */
enum tls_check { k_check_store, k_check_cafile, k_check_pin, k_check_none };

struct tls_conn;

/* One table and its OpenSSL context. lock guards ctrls, every control connection's sessions
 * and the last handshake's texts; the counters are atomic. */
struct tls_ctx {
    uint64_t magic;                 /* k_magic while alive */
    kxftpc_transport table;         /* table.ctx points back here */
    SSL_CTX *ssl;
    tls_check check;
    unsigned char pin[32];
    std::mutex lock;
    tls_conn *ctrls;                /* live control connections, newest first */
    char version[24], cipher[64], subject[256], fingerprint[72];
    std::atomic<int32_t> full, resumed, data, data_resumed;
};

static constexpr int k_fresh_max = 4;

enum tls_role { k_role_plain, k_role_control, k_role_data };

/* One connection (the handle the protocol client holds). */
struct tls_conn {
    tls_ctx *ctx;
    int fd;
    uint64_t id;                    /* unique in the process, never 0 */
    tls_role role;                  /* plain until start_tls decides */
    bool traffic;                   /* bytes moved before start_tls: a control connection */
    bool peer_asked;                /* peer_ip was called: the library asks it of control
                                       connections only (implicit TLS starts before any byte) */
    bool broken;                    /* a fatal TLS error: no close_notify may follow */
    bool done;                      /* the handshake finished and the certificate passed */
    int timeout;                    /* the last time-out the protocol client gave us */
    SSL *ssl;                       /* null until start_tls succeeds */
    uint64_t parent;                /* data only: the id of its control connection, or 0 */
    /* Control only, under ctx->lock: sessions not yet resumed (newest last), and the one a
     * data connection resumed last. Servers may take a TLS 1.3 ticket only once, so each data
     * connection takes a fresh one; their handshakes bring new ones. */
    SSL_SESSION *fresh[k_fresh_max];
    int nfresh;
    SSL_SESSION *spent;
    tls_conn *next;                 /* in ctx->ctrls */
    char host[256];
};

/* "sha256:" and 64 hex digits (colons between pairs allowed) into out: 0, or -1. */
int  kxftpc_tls_pin_parse(const char *text, unsigned char out[32]);

/* "sha256:<64 lower-case hex>" of a certificate into out (72 bytes). */
void kxftpc_tls_fingerprint(X509 *cert, char *out, size_t out_size);

/* Prepares ssl to check the name host (DNS name or IP address) and to send it as SNI. */
int  kxftpc_tls_expect_host(SSL *ssl, const char *host);

/* Judges the certificate of a finished handshake by the context's rule: 0, or -1 with the
 * reason and the fingerprint in err. */
int  kxftpc_tls_judge(const tls_ctx *ctx, SSL *ssl, const char *host, char *err, int err_size);

/* Stores the handshake's version, cipher, subject and fingerprint as the context's last. */
void kxftpc_tls_remember(tls_ctx *ctx, SSL *ssl);

/* The last OpenSSL error of this thread as text (or fallback), and clears the queue. */
void kxftpc_tls_error_text(char *out, size_t out_size, const char *fallback);

#endif
