/*
 * The TLS transport of libkxftpc_tls.so: the transport table of kxftpc over TCP (the socket
 * helpers of the library, compiled in) and OpenSSL 3. Plain until start_tls, TLS afterwards.
 *
 * Which control connection a data connection belongs to: the protocol client handles each
 * session on one thread at a time, and it reads the control connection's reply to the passive
 * command right before it connects and starts TLS on the data connection. So every read or
 * write on a connection that is not a data connection marks it as this thread's last control
 * connection, and a start_tls on a connection that has carried no bytes yet and was never
 * asked its peer (a data connection; a control connection carried the greeting and AUTH TLS
 * first, or, for implicit TLS, was asked its peer right after the connect) resumes the newest
 * session of that control connection. The mark is an id looked up under the context's lock, never a pointer, so
 * a control connection closed meanwhile (on any thread) is simply not found, and the data
 * connection makes a full handshake, checked like any other. Sessions the server offers on a
 * data connection are kept for its control connection too (see on_new_session). A data
 * connection's first handshake step sends the ClientHello and returns at once, so that it
 * travels beside the transfer command; the server answers it after that command's reply.
 *
 * Locks: ctx->lock guards the list of control connections, their newest sessions and the last
 * handshake's texts; it is never held across a wait on the network.
 */
#include "kxftpc_tls.h"
#include "kxftpc_net.h"
#include "kxftpc_tls_int.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include <openssl/err.h>

static constexpr uint64_t k_magic = 0x6b78667470746c73ull;
static constexpr int k_shutdown_ms = 1000;   /* at most this long to hand over close_notify */
/* One call of start_tls waits at most this long; the library calls again until its own deadline
 * or a cancel, so a handshake is as patient as the call that needs it and no more. */
static constexpr int k_step_ms = 50;

static constexpr char k_msg_oom[] = "out of memory";
static constexpr char k_msg_bad_pin[] =
    "the pin must be \"sha256:\" and 64 hexadecimal digits (the certificate's SHA-256)";
static constexpr char k_msg_insecure[] =
    "choose either no certificate check or a CA file / pin, not both";
static constexpr char k_msg_cafile[] = "cannot read the CA file %.180s: %s";
static constexpr char k_msg_store[] = "cannot load the system trust store: %s";
static constexpr char k_msg_ctx[] = "cannot create a TLS context: %s";
static constexpr char k_msg_handshake[] = "TLS handshake failed: %s";
static constexpr char k_msg_again[] = "TLS already started on this connection";
static constexpr char k_closed[] = "the server closed the connection";
/* Handshake failures whose cause a user can act on. */
static constexpr char k_msg_old_tls[] =
    "the server offers only TLS 1.0 or 1.1, which are refused as insecure (TLS 1.2 or newer is "
    "needed: update or reconfigure the server)";
static constexpr char k_msg_clear[] =
    "the server answered in clear text, not TLS: it speaks plain FTP or explicit TLS on this "
    "port (ftpes://, FtpEncryption=explicit), not implicit TLS";

static constexpr char k_report[] =
    "{\"version\":\"%s\",\"cipher\":\"%s\",\"subject\":%s,\"fingerprint\":\"%s\","
    "\"check\":\"%s\",\"full_handshakes\":%d,\"resumed_handshakes\":%d,"
    "\"data_connections\":%d,\"data_resumed\":%d}";
static const char *const k_check_names[] = {"trust store", "ca file", "pin", "none"};

/* Connection ids, unique in the process: a thread's mark outlives its table, and a new table may
 * get the old one's address. */
static std::atomic<uint64_t> g_next_id;

/* This thread's last control connection: the context and the connection's id. */
static thread_local const tls_ctx *t_ctx;
static thread_local uint64_t t_ctrl;

/* ==================================================================== */
/*  The socket under OpenSSL                                            */
/* ==================================================================== */

/* OpenSSL's own socket BIO writes with write(), which raises SIGPIPE in the host when the
 * server has gone; this one sends with MSG_NOSIGNAL, as the socket transport does. */
static int bio_fd(BIO *b)
{
    return (int)(intptr_t)BIO_get_data(b);
}

static int bio_write(BIO *b, const char *data, int len)
{
    BIO_clear_retry_flags(b);
    ssize_t n = send(bio_fd(b), data, (size_t)len, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    return (int)n;
}

static int bio_read(BIO *b, char *buf, int cap)
{
    BIO_clear_retry_flags(b);
    ssize_t n = recv(bio_fd(b), buf, (size_t)cap, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(b);
    return (int)n;
}

static long bio_ctrl(BIO *, int cmd, long, void *)
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

static int bio_create(BIO *b)
{
    BIO_set_init(b, 1);
    return 1;
}

/* Made once per process and kept: every connection of every table uses it. */
static BIO_METHOD *bio_method(void)
{
    static BIO_METHOD *m = [] {
        BIO_METHOD *x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kxftpc socket");
        if (x && (!BIO_meth_set_write(x, bio_write) || !BIO_meth_set_read(x, bio_read) ||
                  !BIO_meth_set_ctrl(x, bio_ctrl) || !BIO_meth_set_create(x, bio_create))) {
            BIO_meth_free(x);
            x = nullptr;
        }
        return x;
    }();
    return m;
}

/* Puts ssl on fd through our BIO: 0, or -1. */
static int attach(SSL *ssl, int fd)
{
    BIO_METHOD *m = bio_method();
    BIO *b = m ? BIO_new(m) : nullptr;
    if (!b) return -1;
    BIO_set_data(b, (void *)(intptr_t)fd);
    SSL_set_bio(ssl, b, b);
    return 0;
}

/* ==================================================================== */
/*  Control connections and their sessions                              */
/* ==================================================================== */

static void mark_use(tls_conn *c)
{
    c->traffic = true;
    if (c->role == k_role_data) return;
    t_ctx = c->ctx;
    t_ctrl = c->id;
}

static void ctrl_link(tls_conn *c)
{
    std::lock_guard<std::mutex> g(c->ctx->lock);
    c->next = c->ctx->ctrls;
    c->ctx->ctrls = c;
}

static void ctrl_unlink(tls_conn *c)
{
    std::lock_guard<std::mutex> g(c->ctx->lock);
    for (tls_conn **p = &c->ctx->ctrls; *p; p = &(*p)->next)
        if (*p == c) {
            *p = c->next;
            break;
        }
    for (int i = 0; i < c->nfresh; i++) SSL_SESSION_free(c->fresh[i]);
    if (c->spent) SSL_SESSION_free(c->spent);
    c->nfresh = 0;
    c->spent = nullptr;
}

/* The live control connection with this id, under ctx->lock; null when it is gone. */
static tls_conn *ctrl_find(tls_ctx *ctx, uint64_t id)
{
    for (tls_conn *c = ctx->ctrls; id && c; c = c->next)
        if (c->id == id) return c;
    return nullptr;
}

/* A new reference to a session of control connection id to resume, when it talks to the same
 * host: a fresh one if any is left, else the one resumed last. Null when there is none. */
static SSL_SESSION *parent_session(tls_ctx *ctx, uint64_t id, const char *host)
{
    std::lock_guard<std::mutex> g(ctx->lock);
    tls_conn *c = ctrl_find(ctx, id);
    if (!c || strcmp(c->host, host ? host : "") != 0) return nullptr;
    if (c->nfresh > 0) {
        if (c->spent) SSL_SESSION_free(c->spent);
        c->spent = c->fresh[--c->nfresh];
    }
    if (c->spent) SSL_SESSION_up_ref(c->spent);
    return c->spent;
}

/* OpenSSL hands over each session the server offers (a TLS 1.3 ticket arrives after the
 * handshake, while the connection is read). They all belong to the control connection: its
 * own, and those of the data connections that resumed its session. */
static int on_new_session(SSL *ssl, SSL_SESSION *sess)
{
    tls_conn *c = (tls_conn *)SSL_get_app_data(ssl);
    if (!c || c->role == k_role_plain) return 0;
    std::lock_guard<std::mutex> g(c->ctx->lock);
    tls_conn *owner = c->role == k_role_control ? c : ctrl_find(c->ctx, c->parent);
    if (!owner) return 0;
    if (owner->nfresh == k_fresh_max) {
        SSL_SESSION_free(owner->fresh[0]);
        memmove(owner->fresh, owner->fresh + 1, sizeof owner->fresh[0] * (k_fresh_max - 1));
        owner->nfresh--;
    }
    owner->fresh[owner->nfresh++] = sess;
    return 1;
}

/* ==================================================================== */
/*  Moving bytes                                                        */
/* ==================================================================== */

/* After an OpenSSL call returned r, waits for what it needs until end (monotonic ms): 1 ready
 * (call again), 0 the time ran out, -1 failed. Every wait of this file ends at such an end:
 * the one the caller's time-out set, never a fresh one per byte, so a server that trickles
 * cannot stretch a call. */
static int wait_tls(tls_conn *c, int r, int64_t end)
{
    int e = SSL_get_error(c->ssl, r);
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!ev) {
        if (e != SSL_ERROR_ZERO_RETURN) c->broken = true;
        return -1;
    }
    int left = kxftpc_net_left(end);
    return left > 0 ? kxftpc_net_wait(c->fd, ev, left) : 0;
}

/* Only close_notify ends the stream: a bare TCP close may be a cut-off file. */
static bool cut_off(const tls_conn *c, int r)
{
    int e = SSL_get_error(c->ssl, r);
    unsigned long why = ERR_peek_error();
    return (e == SSL_ERROR_SSL && ERR_GET_LIB(why) == ERR_LIB_SSL &&
            ERR_GET_REASON(why) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
           (e == SSL_ERROR_SYSCALL && !why && errno == 0);
}

/* A record that arrives in pieces stays inside OpenSSL between calls: a read that runs out of
 * time returns -2 and the next one goes on with it. */
static int t_read(void *, void *handle, void *buf, int cap, int timeout)
{
    tls_conn *c = (tls_conn *)handle;
    if (!c || cap < 0) return -1;
    mark_use(c);
    c->timeout = timeout;
    if (!c->ssl) return kxftpc_net_read(c->fd, buf, cap, timeout);
    if (cap == 0) return 0;
    int64_t end = kxftpc_net_now_ms() + timeout;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t n = 0;
        int r = SSL_read_ex(c->ssl, buf, (size_t)cap, &n);
        if (r == 1) return (int)n;
        if (SSL_get_error(c->ssl, r) == SSL_ERROR_ZERO_RETURN) return 0;
        if (cut_off(c, r)) {
            c->broken = true;
            ERR_clear_error();
            return KXFTPC_READ_CUT;
        }
        int w = wait_tls(c, r, end);
        if (w == 0) return -2;
        if (w < 0) {
            ERR_clear_error();
            return -1;
        }
    }
}

/* Partial writes (SSL_MODE_ENABLE_PARTIAL_WRITE): a write that runs out of time returns what
 * went out, and the library hands the rest to the next call, as OpenSSL wants a retry. */
static int t_write(void *, void *handle, const void *data, int len, int timeout)
{
    if (len <= 0) return len;
    tls_conn *c = (tls_conn *)handle;
    if (!c) return -1;
    mark_use(c);
    c->timeout = timeout;
    if (!c->ssl) return kxftpc_net_write(c->fd, data, len, timeout);
    const char *p = (const char *)data;
    int sent = 0;
    int64_t end = kxftpc_net_now_ms() + timeout;
    while (sent < len) {
        ERR_clear_error();
        size_t n = 0;
        int r = SSL_write_ex(c->ssl, p + sent, (size_t)(len - sent), &n);
        if (r == 1) {
            sent += (int)n;
            continue;
        }
        int w = wait_tls(c, r, end);
        if (w == 0) return sent;
        if (w < 0) {
            ERR_clear_error();
            return -1;
        }
    }
    return len;
}

/* Sends close_notify so the server sees a complete transfer (vsftpd reports 226 only then),
 * without waiting for the server's own; waits no longer than the connection's last time-out
 * (one of the library's short slices), and never past a second. */
static void say_goodbye(tls_conn *c)
{
    int limit = c->timeout > 0 && c->timeout < k_shutdown_ms ? c->timeout : k_shutdown_ms;
    int64_t end = kxftpc_net_now_ms() + limit;
    for (int tries = 0; tries < 4; tries++) {
        ERR_clear_error();
        int r = SSL_shutdown(c->ssl);
        if (r >= 0 || SSL_get_error(c->ssl, r) != SSL_ERROR_WANT_WRITE) break;
        if (wait_tls(c, r, end) <= 0) break;
    }
    ERR_clear_error();
    shutdown(c->fd, SHUT_WR);
}

static void t_close(void *, void *handle)
{
    tls_conn *c = (tls_conn *)handle;
    if (!c) return;
    if (c->ssl) {
        if (!c->broken) say_goodbye(c);
        SSL_free(c->ssl);
    }
    if (c->role == k_role_control) ctrl_unlink(c);
    if (t_ctx == c->ctx && t_ctrl == c->id) t_ctrl = 0;
    close(c->fd);
    free(c);
}

/* ==================================================================== */
/*  Connecting and the handshake                                        */
/* ==================================================================== */

static int t_connect(void *ctx, const char *host, unsigned port, int timeout, void **handle_out,
                     char *err, int err_size)
{
    *handle_out = nullptr;
    tls_ctx *x = (tls_ctx *)ctx;
    int fd = -1;
    if (kxftpc_net_connect(host, port, timeout, &fd, err, err_size)) return -1;
    tls_conn *c = (tls_conn *)calloc(1, sizeof *c);
    if (!c) {
        close(fd);
        if (err_size > 0) snprintf(err, (size_t)err_size, "%s", k_msg_oom);
        return -1;
    }
    c->ctx = x;
    c->fd = fd;
    c->timeout = timeout;
    c->id = ++g_next_id;
    *handle_out = c;
    if (err_size > 0) err[0] = 0;
    return 0;
}

/* A failed handshake's cause in the user's words, from OpenSSL's reason; null for others. */
static const char *hint_of(const tls_conn *c)
{
    unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) != ERR_LIB_SSL) return nullptr;
    switch (ERR_GET_REASON(e)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        return k_msg_old_tls;
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
        /* An FTP greeting read as a TLS record: an implicit-TLS login to a clear server. */
        return c->role == k_role_control && !c->traffic ? k_msg_clear : nullptr;
    default:
        return nullptr;
    }
}

/* One step of the handshake: 0 done, KXFTPC_TLS_AGAIN when it still waits on the server after
 * step_ms (the library checks its deadline and cancel mark, then calls again), -1 failed. */
static int handshake(tls_conn *c, int step_ms, char *err, size_t esz)
{
    int64_t end = kxftpc_net_now_ms() + step_ms;
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(c->ssl);
        if (r == 1) return 0;
        int w = wait_tls(c, r, end);
        if (w > 0) continue;
        if (w == 0) return KXFTPC_TLS_AGAIN;
        char why[200];
        const char *hint = hint_of(c);
        kxftpc_tls_error_text(why, sizeof why, k_closed);
        snprintf(err, esz, k_msg_handshake, hint ? hint : why);
        return -1;
    }
}

static void count(tls_ctx *x, const tls_conn *c)
{
    bool again = SSL_session_reused(c->ssl);
    (again ? x->resumed : x->full)++;
    if (c->role != k_role_data) return;
    x->data++;
    if (again) x->data_resumed++;
}

/* Prepares c for its handshake: 0, or -1 with a message. */
static int tls_begin(tls_ctx *x, tls_conn *c, const char *host, char *err, size_t esz)
{
    snprintf(c->host, sizeof c->host, "%s", host ? host : "");
    c->ssl = SSL_new(x->ssl);
    if (!c->ssl || attach(c->ssl, c->fd) || kxftpc_tls_expect_host(c->ssl, host)) {
        kxftpc_tls_error_text(err, esz, k_msg_oom);
        if (c->ssl) SSL_free(c->ssl);
        c->ssl = nullptr;
        return -1;
    }
    SSL_set_app_data(c->ssl, c);
    c->role = c->traffic || c->peer_asked ? k_role_control : k_role_data;
    if (c->role == k_role_data) {
        c->parent = t_ctx == x ? t_ctrl : 0;
        SSL_SESSION *s = parent_session(x, c->parent, host);
        if (s) {
            SSL_set_session(c->ssl, s);
            SSL_SESSION_free(s);
        }
    } else {
        ctrl_link(c);
    }
    return 0;
}

/* Called again while it answers KXFTPC_TLS_AGAIN; each call waits at most k_step_ms. */
static int t_start_tls(void *ctx, void *handle, const char *host, char *err, int err_size)
{
    tls_ctx *x = (tls_ctx *)ctx;
    tls_conn *c = (tls_conn *)handle;
    char scratch[256];
    size_t esz = err_size > 0 ? (size_t)err_size : sizeof scratch;
    if (err_size <= 0) err = scratch;
    err[0] = 0;
    if (!c) return -1;
    if (c->ssl && c->done) {
        snprintf(err, esz, "%s", k_msg_again);
        return -1;
    }
    if (c->broken) return -1;
    bool first = !c->ssl;
    if (first && tls_begin(x, c, host, err, esz)) return -1;
    c->timeout = k_step_ms;   /* a goodbye right after the handshake waits no longer */
    /* A data connection's first step only sends the ClientHello: the library takes it right
     * after the connect, before the transfer command the server waits for. */
    int rc = handshake(c, first && c->role == k_role_data ? 0 : k_step_ms, err, esz);
    if (rc == KXFTPC_TLS_AGAIN) return rc;
    /* No close_notify on a connection we refuse: close says nothing more. */
    c->broken = rc != 0;
    if (rc) return -1;
    if (kxftpc_tls_judge(x, c->ssl, host, err, (int)esz)) {
        c->broken = true;
        return KXFTPC_TLS_REFUSED;
    }
    c->done = true;
    count(x, c);
    if (c->role == k_role_control) kxftpc_tls_remember(x, c->ssl);
    return 0;
}

static int t_peer_ip(void *, void *handle, char *out, int out_size)
{
    if (!handle) return -1;
    ((tls_conn *)handle)->peer_asked = true;
    return kxftpc_net_peer_ip(((tls_conn *)handle)->fd, out, out_size);
}

/* ==================================================================== */
/*  Tables                                                              */
/* ==================================================================== */

static int set_trust(tls_ctx *x, const char *ca_file, char *err, size_t esz)
{
    char why[128];
    SSL_CTX_set_verify(x->ssl, SSL_VERIFY_NONE, nullptr);   /* judged after the handshake */
    if (x->check == k_check_cafile && SSL_CTX_load_verify_locations(x->ssl, ca_file, nullptr) != 1) {
        kxftpc_tls_error_text(why, sizeof why, "unreadable");
        snprintf(err, esz, k_msg_cafile, ca_file, why);
        return -1;
    }
    if (x->check == k_check_store && SSL_CTX_set_default_verify_paths(x->ssl) != 1) {
        kxftpc_tls_error_text(why, sizeof why, "unreadable");
        snprintf(err, esz, k_msg_store, why);
        return -1;
    }
    return 0;
}

static int make_ssl_ctx(tls_ctx *x, const char *ca_file, char *err, size_t esz)
{
    x->ssl = SSL_CTX_new(TLS_client_method());
    if (!x->ssl) {
        char why[128];
        kxftpc_tls_error_text(why, sizeof why, k_msg_oom);
        snprintf(err, esz, k_msg_ctx, why);
        return -1;
    }
    SSL_CTX_set_min_proto_version(x->ssl, TLS1_2_VERSION);
    SSL_CTX_set_mode(x->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    /* Sessions are kept per control connection, never in a shared cache: a data connection
     * must resume the session of its own control connection. */
    SSL_CTX_set_session_cache_mode(x->ssl,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(x->ssl, on_new_session);
    return set_trust(x, ca_file, err, esz);
}

static void ctx_free(tls_ctx *x)
{
    if (x->ssl) SSL_CTX_free(x->ssl);
    x->magic = 0;
    x->~tls_ctx();
    free(x);
}

extern "C" KXFTPC_TLS_API kxftpc_transport *kxftpc_tls_new(const char *ca_file, const char *pin,
                                                          int32_t insecure, char *err,
                                                          int32_t err_size)
{
    char scratch[256];
    size_t esz = err && err_size > 0 ? (size_t)err_size : sizeof scratch;
    if (!err || err_size <= 0) err = scratch;
    err[0] = 0;
    if (insecure && (ca_file || pin)) {
        snprintf(err, esz, "%s", k_msg_insecure);
        return nullptr;
    }
    void *mem = calloc(1, sizeof(tls_ctx));
    if (!mem) {
        snprintf(err, esz, "%s", k_msg_oom);
        return nullptr;
    }
    tls_ctx *x = new (mem) tls_ctx();
    x->check = insecure ? k_check_none : pin ? k_check_pin : ca_file ? k_check_cafile
                                                                     : k_check_store;
    if (pin && kxftpc_tls_pin_parse(pin, x->pin)) {
        snprintf(err, esz, "%s", k_msg_bad_pin);
        ctx_free(x);
        return nullptr;
    }
    if (make_ssl_ctx(x, ca_file, err, esz)) {
        ctx_free(x);
        return nullptr;
    }
    x->magic = k_magic;
    x->table = {2, x, t_connect, t_write, t_read, t_close, t_peer_ip, t_start_tls};
    return &x->table;
}

static tls_ctx *ctx_of(const kxftpc_transport *t)
{
    if (!t || !t->ctx) return nullptr;
    tls_ctx *x = (tls_ctx *)t->ctx;
    return x->magic == k_magic && &x->table == t ? x : nullptr;
}

extern "C" KXFTPC_TLS_API void kxftpc_tls_free(kxftpc_transport *table)
{
    tls_ctx *x = ctx_of(table);
    if (x) ctx_free(x);
}

/* s as a JSON string; the subject is ASCII already, so only quotes and backslashes remain. */
static void json_str(char *out, size_t out_size, const char *s)
{
    size_t o = 0;
    out[o++] = '"';
    for (; *s && o + 3 < out_size; s++) {
        if (*s == '"' || *s == '\\') out[o++] = '\\';
        out[o++] = (unsigned char)*s < 0x20 ? '?' : *s;
    }
    out[o++] = '"';
    out[o] = 0;
}

extern "C" KXFTPC_TLS_API int32_t kxftpc_tls_report(const kxftpc_transport *table, char *out,
                                                    int32_t out_len)
{
    if (out && out_len > 0) out[0] = 0;
    tls_ctx *x = ctx_of(table);
    if (!x) return KXFTPC_E_ARG;
    char text[KXFTPC_TLS_REPORT_MAX], subject[520];
    int n;
    {
        std::lock_guard<std::mutex> g(x->lock);
        json_str(subject, sizeof subject, x->subject);
        n = snprintf(text, sizeof text, k_report, x->version, x->cipher, subject,
                     x->fingerprint, k_check_names[x->check], x->full.load(), x->resumed.load(),
                     x->data.load(), x->data_resumed.load());
    }
    if (n < 0 || n >= (int)sizeof text || !out || out_len <= n) return KXFTPC_E_TOO_SMALL;
    memcpy(out, text, (size_t)n + 1);
    return n;
}
