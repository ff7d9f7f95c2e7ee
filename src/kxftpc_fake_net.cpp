/*
 * Simulated transport: a transport table whose connections are records in memory. A control
 * connection holds a server instance; the client's writes are cut into command lines and
 * answered at once, and the answers wait in a queue for the client's reads. A data connection
 * delivers the transfer a command attached to it, then reports the transfer's end on its
 * control connection in the style the abor_style option names. Nothing waits or sleeps unless
 * the pacing options ask for it (a slow or stalled server, a delay per reply).
 *
 * Sessions run side by side, each driving its own connections. g_net guards the connection
 * records and the slots (a data connect looks through every control connection's passive
 * port); it is taken first, then g_lock for the store, and neither is held while a read
 * sleeps or while generated file content is written into the caller's buffer.
 * kxftpc_use_fake is the only call into the engine.
 */
#include "kxftpc_fake.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <thread>

static constexpr char k_e_refused[] = "Connection refused (fake connect=refuse)";
static constexpr char k_e_data_refused[] = "Connection refused (fake data_connect=refuse)";
static constexpr char k_e_unreachable[] = "No route to host (fake: %s is not the server)";
static constexpr char k_e_too_many[] = "fake: too many connections";
static constexpr char k_e_nomem[] = "out of memory";
static constexpr char k_e_tls_data[] = "fake: TLS on a data connection without PROT P";
static constexpr char k_e_tls_ctl[] = "fake: TLS without AUTH TLS";
static constexpr char k_r_dropped_line[] = "426 Connection closed; transfer aborted.";
static constexpr char k_r_dropped[] = "426 Connection closed; transfer aborted.\r\n";
static constexpr char k_default_ip[] = "192.0.2.21";

/* Pacing options (all unset by default), applied to the connections of the host named by
 * slow_host (any case), or to every connection when it is unset. */
static constexpr char k_opt_slow_host[] = "slow_host";
static constexpr char k_opt_rate[] = "data_rate";          /* bytes per second */
static constexpr char k_opt_stall[] = "data_stall_after";  /* bytes, then nothing */
static constexpr char k_opt_delay[] = "reply_delay_ms";    /* before each control read */

struct kxftpc_fconn {
    int32_t       is_data;
    /* control connection */
    kxftpc_fsrv  *srv;
    kxftpc_buf    reply_buf;     /* reply_pos <= reply_buf.len */
    uint64_t      reply_pos;
    kxftpc_buf    line;          /* bytes since the last LF */
    int32_t       closed;        /* QUIT or a drop: reads drain the queue, then give 0 */
    char          host[256];     /* as the client named it at connect */
    kxftpc_fconn *data_conn;     /* not owned; points back through ctl_conn */
    kxftpc_buf    waiting;       /* input from a transfer command on, held until its data
                                    connection comes (a batch sends the command first) */
    /* data connection */
    kxftpc_fconn *ctl_conn;      /* not owned; NULL once the control connection is gone */
    int32_t       port;
    kxftpc_fxfer  xfer;
    int64_t       delivered;
    int32_t       ended;         /* the transfer's end was reported on the control side */
    char         *final_reply;
};

static kxftpc_fconn *g_ctls[64];
static std::mutex g_net;

static void put_err(char *err, int size, const char *text)
{
    if (err && size > 0) snprintf(err, (size_t)size, "%s", text);
}

/* The server's address, the only one data connections reach. */
static void server_ip(char out[64])
{
    if (!kxftpc_fake_option("server_ip", out, 64)) snprintf(out, 64, "%s", k_default_ip);
}

static bool option_is(const char *name, const char *value)
{
    char v[32];
    return kxftpc_fake_option(name, v, sizeof v) && strcmp(v, value) == 0;
}

static void log_text(const char *prefix, const char *text)
{
    std::lock_guard<std::mutex> hold(g_lock);
    log_locked(prefix, text, strlen(text));
}

/* -------------------------------------------------------------------- */
/*  Connect                                                             */
/* -------------------------------------------------------------------- */

static kxftpc_fconn *passive_listener(unsigned port)
{
    for (kxftpc_fconn *c : g_ctls)
        if (c && c->srv->pasv_port && (unsigned)c->srv->pasv_port == port && !c->data_conn)
            return c;
    return nullptr;
}

static int feed(kxftpc_fconn *c, const char *p, int len);

static int connect_data(kxftpc_fconn *ctl, const char *host, unsigned port, void **handle_out,
                        char *err, int err_size)
{
    if (option_is("data_connect", "refuse")) return put_err(err, err_size, k_e_data_refused), -1;
    char ip[64];
    server_ip(ip);
    if (strcmp(host, ip) != 0) {
        {
            std::lock_guard<std::mutex> hold(g_lock);
            logf_locked("D: connect %s:%u unreachable", host, port);
        }
        if (err && err_size > 0) snprintf(err, (size_t)err_size, k_e_unreachable, host);
        return -1;
    }
    kxftpc_fconn *d = (kxftpc_fconn *)calloc(1, sizeof *d);
    if (!d) return put_err(err, err_size, k_e_nomem), -1;
    d->is_data = 1;
    d->ctl_conn = ctl;
    d->port = (int32_t)port;
    d->xfer.drop_limit = -1;
    ctl->data_conn = d;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        logf_locked("D: connect %s:%u", host, port);
    }
    *handle_out = d;
    if (ctl->waiting.len) {   /* the transfer command that waited for this connection */
        kxftpc_buf held = ctl->waiting;
        ctl->waiting = {};
        feed(ctl, held.data, (int)held.len);
        kxftpc_buf_free(&held);
    }
    return 0;
}

static int connect_control(const char *host, void **handle_out, char *err, int err_size)
{
    if (option_is("connect", "refuse")) return put_err(err, err_size, k_e_refused), -1;
    int slot = 0;
    while (slot < 64 && g_ctls[slot]) slot++;
    if (slot == 64) return put_err(err, err_size, k_e_too_many), -1;
    kxftpc_fconn *c = (kxftpc_fconn *)calloc(1, sizeof *c);
    char *greeting = kxftpc_fsrv_greeting();
    if (c) c->srv = kxftpc_fsrv_new();
    if (!c || !c->srv || !greeting || kxftpc_buf_adds(&c->reply_buf, greeting)) {
        if (c) kxftpc_fsrv_free(c->srv), kxftpc_buf_free(&c->reply_buf);
        free(c);
        free(greeting);
        return put_err(err, err_size, k_e_nomem), -1;
    }
    free(greeting);
    snprintf(c->host, sizeof c->host, "%s", host ? host : "");
    g_ctls[slot] = c;
    log_text("D: ", "connect control");
    *handle_out = c;
    return 0;
}

static int f_connect(void *, const char *host, unsigned port, int, void **handle_out, char *err,
                     int err_size)
{
    if (!handle_out) return put_err(err, err_size, k_e_nomem), -1;
    *handle_out = nullptr;
    std::lock_guard<std::mutex> net(g_net);
    if (kxftpc_fconn *ctl = passive_listener(port))
        return connect_data(ctl, host ? host : "", port, handle_out, err, err_size);
    return connect_control(host, handle_out, err, err_size);
}

/* -------------------------------------------------------------------- */
/*  Transfers                                                           */
/* -------------------------------------------------------------------- */

/* Reports the end of d's transfer on its control connection, once. */
static void data_gone(kxftpc_fconn *d, bool broken_off)
{
    kxftpc_fconn *ctl = d->ctl_conn;
    if (!ctl || !d->xfer.active || d->ended) return;
    char *text = kxftpc_fsrv_xfer_end(ctl->srv, !broken_off, d->xfer.generated, d->final_reply);
    d->ended = 1;
    if (!text) return;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        for (const char *p = text; *p;) {
            size_t n = strcspn(p, "\r\n");
            log_locked("S: ", p, n);
            p += n;
            if (*p == '\r') p++;
            if (*p == '\n') p++;
        }
    }
    kxftpc_buf_adds(&ctl->reply_buf, text);
    free(text);
}

/* Hands the transfer a command started to the attached data connection, or drops it. */
static void attach(kxftpc_fconn *c, kxftpc_fxfer *fx, char *final)
{
    kxftpc_fconn *d = c->data_conn;
    if (!fx->active || !d) {
        kxftpc_fxfer_free(fx);
        free(final);
        return;
    }
    kxftpc_fxfer_free(&d->xfer);
    d->xfer = *fx;
    d->delivered = 0;
    d->ended = 0;
    free(d->final_reply);
    d->final_reply = final;
}

/* -------------------------------------------------------------------- */
/*  Write, read, close                                                  */
/* -------------------------------------------------------------------- */

/* Queues an answer the server held back, if any. */
static void release_held(kxftpc_fconn *c, char *held)
{
    if (!held) return;
    char line[64];
    snprintf(line, sizeof line, "%.*s", (int)strcspn(held, "\r\n"), held);
    log_text("S: ", line);
    kxftpc_buf_adds(&c->reply_buf, held);
    free(held);
}

/* One complete command line; false when the server dropped the connection. */
static bool command(kxftpc_fconn *c)
{
    char *held = kxftpc_fsrv_take_held(c->srv);
    if (c->line.len && c->line.data[c->line.len - 1] == '\r') c->line.data[--c->line.len] = 0;
    kxftpc_fxfer fx;
    char *final = nullptr;
    char *reply = kxftpc_fsrv_command(c->srv, c->line.data ? c->line.data : "", c->data_conn != nullptr,
                                      &fx, &final);
    c->line.len = 0;
    if (c->line.data) c->line.data[0] = 0;
    if (!reply || kxftpc_buf_adds(&c->reply_buf, reply)) {
        free(held);
        free(reply);
        kxftpc_fxfer_free(&fx);
        free(final);
        c->closed = 1;
        return false;
    }
    free(reply);
    release_held(c, held);
    attach(c, &fx, final);
    if (c->srv->quit_seen) c->closed = 1;
    return true;
}

static bool is_abor(const kxftpc_buf *line)
{
    return line->len >= 4 && kxftpc_ncasecmp(line->data, "ABOR", 4) == 0;
}

/* A transfer command after PASV or EPSV whose data connection has not come yet: vsftpd and
 * ProFTPD wait for the connection before they answer, and so does this server. */
static bool waits_for_data(const kxftpc_fconn *c)
{
    static constexpr const char *k_xfer[] = {"RETR", "LIST", "NLST", "MLSD"};
    if (c->data_conn || !c->srv->pasv_port || c->line.len < 4) return false;
    if (c->line.len > 4 && c->line.data[4] != ' ' && c->line.data[4] != '\r') return false;
    for (const char *w : k_xfer)
        if (kxftpc_ncasecmp(c->line.data, w, 4) == 0) return true;
    return false;
}

/* Takes len bytes of commands: whole lines are run as they complete. */
static int feed(kxftpc_fconn *c, const char *p, int len)
{
    if (c->waiting.len) return kxftpc_buf_add(&c->waiting, p, (size_t)len) ? -1 : len;
    for (int i = 0; i < len; i++) {
        if (p[i] != '\n') {
            if (kxftpc_buf_add(&c->line, p + i, 1)) return -1;
            continue;
        }
        if (waits_for_data(c)) {
            log_text("D: ", "transfer command waits for its data connection");
            if (kxftpc_buf_add(&c->waiting, c->line.data, c->line.len) ||
                kxftpc_buf_add(&c->waiting, p + i, (size_t)(len - i)))
                return -1;
            c->line.len = 0;
            return len;
        }
        bool abor = is_abor(&c->line);
        if (!command(c)) return len;
        /* pure-ftpd throws away whatever arrives behind an ABOR in the same packet. */
        if (abor && i + 1 < len && kxftpc_fsrv_swallows_after_abor()) {
            log_text("D: ", "input after ABOR discarded (pure-ftpd)");
            return len;
        }
    }
    return len;
}

static int f_write(void *, void *handle, const void *data, int len, int)
{
    std::lock_guard<std::mutex> net(g_net);
    kxftpc_fconn *c = (kxftpc_fconn *)handle;
    if (!c || c->is_data || c->closed) return -1;
    if (len <= 0) return len;
    if (!data) return -1;
    return feed(c, (const char *)data, len);
}

static int read_control(kxftpc_fconn *c, char *buf, int cap)
{
    uint64_t left = c->reply_buf.len - c->reply_pos;
    if (!left && !c->closed) {
        /* A concurrent server sends the answer it held back while the client waits. */
        release_held(c, kxftpc_fsrv_take_held(c->srv));
        left = c->reply_buf.len - c->reply_pos;
    }
    if (!left) return c->closed ? 0 : -2;
    int n = left < (uint64_t)cap ? (int)left : cap;
    memcpy(buf, c->reply_buf.data + c->reply_pos, (size_t)n);
    c->reply_pos += (uint64_t)n;
    if (c->reply_pos == c->reply_buf.len) {
        c->reply_buf.len = 0;
        c->reply_buf.data[0] = 0;
        c->reply_pos = 0;
    }
    return n;
}

/* What a read of a data connection is to deliver once g_net is let go. */
struct delivery {
    kxftpc_fxfer xfer;   /* shallow copy: the body belongs to the connection, which only its
                            own session reads or closes */
    int64_t pos;
    int64_t n;
};

/* Caller holds g_net. Claims up to cap bytes of d's transfer into *out (n 0 when there are
 * none); the result is 1 when bytes are claimed, else the read's own result. stall_at: the
 * byte count after which the server stops sending, -1 for none. */
static int read_data(kxftpc_fconn *d, int cap, int64_t stall_at, delivery *out)
{
    if (!d->ctl_conn) return -1;
    if (!d->xfer.active) return -2;
    int64_t want = cap;
    if (d->xfer.drop_limit >= 0) {
        if (d->delivered >= d->xfer.drop_limit) {
            if (!d->ended) {
                kxftpc_buf_adds(&d->ctl_conn->reply_buf, k_r_dropped);
                log_text("S: ", k_r_dropped_line);
                d->ended = 1;
            }
            return -1;
        }
        if (want > d->xfer.drop_limit - d->delivered) want = d->xfer.drop_limit - d->delivered;
    }
    if (stall_at >= 0) {
        if (d->delivered >= stall_at) return -2;
        if (want > stall_at - d->delivered) want = stall_at - d->delivered;
    }
    int64_t avail = d->xfer.generated ? d->xfer.size - d->xfer.start : d->xfer.body_len;
    int64_t n = avail - d->delivered < want ? avail - d->delivered : want;
    if (n > 0) {
        *out = {d->xfer, d->delivered, n};
        d->delivered += n;
        return 1;
    }
    data_gone(d, false);
    return 0;
}

/* The pacing that applies to connection c (a data connection follows its control one). */
struct pacing {
    int64_t rate = -1;
    int64_t stall_at = -1;
    int64_t delay_ms = 0;
};

static pacing pacing_of(const kxftpc_fconn *c)
{
    pacing p;
    const kxftpc_fconn *ctl = c->is_data ? c->ctl_conn : c;
    char host[256];
    if (!ctl || (kxftpc_fake_option(k_opt_slow_host, host, sizeof host) &&
                 strcasecmp(host, ctl->host) != 0))
        return p;
    std::lock_guard<std::mutex> hold(g_lock);
    p.rate = opt_ll(k_opt_rate, -1);
    p.stall_at = opt_ll(k_opt_stall, -1);
    p.delay_ms = opt_ll(k_opt_delay, 0);
    return p;
}

static void nap_ms(int64_t ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* A paced server sends about a twentieth of a second's worth at a time, then waits for the
 * time those bytes take; a stalled one lets the read wait out its time-out. */
static int f_read_data(kxftpc_fconn *d, char *buf, int cap, int timeout)
{
    delivery dv = {};
    int rc;
    pacing p;
    {
        std::lock_guard<std::mutex> net(g_net);
        p = pacing_of(d);
        if (p.rate > 0 && cap > p.rate / 20 + 1) cap = (int)(p.rate / 20 + 1);
        rc = read_data(d, cap, p.stall_at, &dv);
    }
    if (rc == -2 && p.stall_at >= 0) nap_ms(timeout);
    if (rc != 1) return rc;
    kxftpc_fxfer_read(&dv.xfer, dv.pos, buf, dv.n);
    if (p.rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(dv.n * 1000000 / p.rate));
    return (int)dv.n;
}

static int f_read(void *, void *handle, void *buf, int cap, int timeout)
{
    kxftpc_fconn *c = (kxftpc_fconn *)handle;
    if (!c || !buf || cap <= 0) return -1;
    if (c->is_data) return f_read_data(c, (char *)buf, cap, timeout);
    int64_t delay;
    {
        std::lock_guard<std::mutex> net(g_net);
        if (c->reply_buf.len == c->reply_pos) return read_control(c, (char *)buf, cap);
        delay = pacing_of(c).delay_ms;
    }
    nap_ms(delay);
    std::lock_guard<std::mutex> net(g_net);
    return read_control(c, (char *)buf, cap);
}

static void f_close(void *, void *handle)
{
    kxftpc_fconn *c = (kxftpc_fconn *)handle;
    if (!c) return;
    std::lock_guard<std::mutex> net(g_net);
    if (c->is_data) {
        if (c->ctl_conn) {
            data_gone(c, true);
            c->ctl_conn->data_conn = nullptr;
        }
        kxftpc_fxfer_free(&c->xfer);
        free(c->final_reply);
        free(c);
        return;
    }
    if (c->data_conn) c->data_conn->ctl_conn = nullptr;
    for (kxftpc_fconn *&slot : g_ctls)
        if (slot == c) slot = nullptr;
    kxftpc_fsrv_free(c->srv);
    kxftpc_buf_free(&c->reply_buf);
    kxftpc_buf_free(&c->line);
    kxftpc_buf_free(&c->waiting);
    free(c);
}

/* -------------------------------------------------------------------- */
/*  Peer address and TLS                                                */
/* -------------------------------------------------------------------- */

static int f_peer_ip(void *, void *, char *out, int out_size)
{
    char ip[64];
    server_ip(ip);
    if (out && out_size > 0) snprintf(out, (size_t)out_size, "%s", ip);
    return 0;
}

/* No handshake happens: the bytes stay plain, only the server's state changes. */
static int f_start_tls(void *, void *handle, const char *, char *err, int err_size)
{
    kxftpc_fconn *c = (kxftpc_fconn *)handle;
    if (!c) return put_err(err, err_size, k_e_tls_ctl), -1;
    std::lock_guard<std::mutex> net(g_net);
    if (c->is_data) {
        if (c->ctl_conn && c->ctl_conn->srv->prot_p) return 0;
        return put_err(err, err_size, k_e_tls_data), -1;
    }
    if (kxftpc_fsrv_tls(c->srv, 1)) return put_err(err, err_size, k_e_tls_ctl), -1;
    log_text("D: ", "TLS on control");
    return 0;
}

static const kxftpc_transport k_fake = {1,      nullptr,   f_connect, f_write,
                                        f_read, f_close, f_peer_ip, f_start_tls};

const kxftpc_transport *kxftpc_fake_transport(void)
{
    return &k_fake;
}

/* The pool is cleared even when the simulated transport is current already. */
extern "C" KXFTPC_API int32_t kxftpc_use_fake(void)
{
    kxftpc_transport_select(kxftpc_fake_transport());
    return KXFTPC_OK;
}
