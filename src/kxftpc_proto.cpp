/*
 * The FTP protocol client: reading replies on the control connection, sending commands of the
 * read-only table, login and feature negotiation, passive data connections, listings, sizes,
 * ranged transfers and aborts. Works on sessions it is handed (the engine's pool creates and
 * frees them) and talks to servers only through the session's transport table. One thread at a
 * time drives a session (the engine sees to that); other threads only set its cancel mark,
 * which every wait on the server checks between short slices. Reads kxftpc_limits.
 */
#include "kxftpc_internal.h"

#include <stdio.h>
#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>

/* ==================================================================== */
/*  Texts                                                               */
/* ==================================================================== */

static constexpr char k_msg_oom[] = "out of memory";
static constexpr char k_msg_not_in_table[] = "internal: %s is not in the read-only op table";
static constexpr char k_msg_not_connected[] = "not connected";
static constexpr char k_msg_send[] = "%s: control connection error while sending";
static constexpr char k_msg_ctrl_error[] = "control connection error";
static constexpr char k_msg_ctrl_closed[] = "control connection closed by the server";
static constexpr char k_msg_ctrl_timeout[] = "timed out waiting for the server";
static constexpr char k_msg_ctrl_cancel[] = "the wait for the server was cancelled";
static constexpr char k_msg_line_long[] = "server reply line longer than %u bytes";
static constexpr char k_msg_not_reply[] = "not an FTP reply: \"%s\"";
static constexpr char k_msg_reply_long[] = "server reply longer than %d lines / %u bytes";
static constexpr char k_msg_refused[] = "%s: %s";

/* Tells the host what to do: only a transport with start_tls can protect the login. */
static constexpr char k_msg_no_tls[] =
    "FtpEncryption=%s asked for TLS, but the current transport cannot do TLS (give the "
    "library a TLS transport with kxftpc_set_transport, such as the table of kxftpc_tls_new "
    "in libkxftpc_tls.so); refusing to send the password in the clear";
static constexpr char k_msg_connect[] = "connect %s:%d: %s";
static constexpr char k_msg_greeting[] = "greeting: %s";
/* A server in the other mode: say which mode it wants instead of waiting the full time-out. */
static constexpr char k_msg_greeting_silent[] =
    "greeting: nothing within %d ms on port 990: the server may expect implicit TLS (ftps://, "
    "FtpEncryption=implicit)";
static constexpr char k_msg_greeting_tls[] =
    "greeting: the server answered with TLS: it expects implicit TLS (ftps://, "
    "FtpEncryption=implicit)";
static constexpr char k_msg_auth_refused[] =
    "AUTH TLS refused (%s): not sending the password in the clear";
static constexpr char k_msg_ctrl_tls[] = "TLS handshake on the control connection: %s";
static constexpr char k_msg_tls_slow[] = "the server did not finish the TLS handshake in time";
static constexpr char k_msg_prot_refused[] = "PROT P refused (%s): not moving data in the clear";
static constexpr char k_msg_cwd[] = "CWD: %s";
static constexpr char k_msg_retr_twice[] = "RETR: refused twice, the data channel unusable (%s)";
static constexpr char k_failed[] = "failed";

static constexpr char k_msg_epsv_port[] = "EPSV: no port in \"%s\"";
static constexpr char k_msg_pasv_addr[] = "PASV: no address in \"%s\"";
static constexpr char k_msg_data_connect[] = "data connection to %s:%d: %s";
static constexpr char k_msg_data_tls[] = "TLS handshake on the data connection: %s";

static constexpr char k_msg_abor_write[] = "ABOR: control connection error";
static constexpr char k_msg_abor_resync[] = "ABOR: the reply stream did not resynchronize";
static constexpr char k_msg_out_of_step[] =
    "%s: the server's replies were out of order (\"%s\" cannot answer it)";
static constexpr char k_msg_stale[] =
    "%s: the server's replies were out of order (a reply was waiting before the command)";
static constexpr char k_msg_surplus[] =
    "%s: the server's replies were out of order (a reply more than the commands asked for)";
static constexpr char k_msg_abor_silent[] =
    "ABOR: no answer within %d ms (the server is still busy with the transfer)";
static constexpr char k_msg_abor_lost[] =
    "ABOR: the server's replies were out of order (no answer to ABOR within %d replies)";
static constexpr char k_msg_abor_dropped[] =
    "ABOR: no answer within %d ms to the commands sent behind it (ABOR travels alone from now on)";
static constexpr char k_msg_abor_unknown[] =
    "ABOR: %s (an ABOR ahead of a batch needs a server that knows it)";

static constexpr char k_msg_ahead_silent[] =
    "%s: no answer within %d ms to the link probes sent with it (they wait for the listing from "
    "now on)";
static constexpr char k_msg_ahead_lost[] =
    "%s: the link probes sent with it were lost (they wait for the listing from now on)";

static constexpr char k_msg_data_conn[] = "%s: data connection %s";
static constexpr char k_msg_listing_big[] = "%s: listing larger than %u bytes";
static constexpr char k_msg_prelim[] = "too many preliminary replies: %s";
static constexpr char k_msg_size_nan[] = "SIZE: no number in \"%s\"";
static constexpr char k_msg_size[] = "SIZE: %s";
static constexpr char k_msg_size_folder[] = "is a folder, not a file";
static constexpr char k_msg_rest[] = "REST: %s (the server cannot resume: no ranged reads)";
static constexpr char k_msg_no_xfer[] = "no transfer running";
static constexpr char k_msg_offset[] = "RETR: negative offset";
static constexpr char k_msg_no_dst[] = "RETR: no destination buffer";
static constexpr char k_timed_out[] = "timed out";
static constexpr char k_error[] = "error";
static constexpr char k_cancelled[] = "cancelled";
static constexpr char k_cut_off[] =
    "ended without the TLS close_notify (the server or the network cut it off)";


static constexpr char k_trace_cmd[] = "kxftpc > %s%s%s\n";
static constexpr char k_trace_reply[] = "kxftpc < %s\n";
static constexpr char k_trace_data[] = "kxftpc = data connection to %s:%d (%s%s%s)\n";
static constexpr char k_trace_data_failed[] = "kxftpc ! data connection to %s:%d failed: %s\n";
static constexpr char k_trace_step[] = "kxftpc ! reply stream out of step: session dropped\n";
static constexpr char k_trace_abor[] = "kxftpc > ABOR (data socket closed first)\n";
static constexpr char k_trace_abor_first[] = "kxftpc > ABOR (the server ends the data connection)\n";
static constexpr char k_trace_nat[] =
    ", private and not the control peer: NAT rule, used the control peer";
static constexpr char k_trace_other[] = ", not the control peer: used the control peer";

/* The only command words ever sent. ABOR is written directly by the abort; NOOP is never sent. */
static constexpr const char *k_ops[] = {
    "USER", "PASS", "AUTH", "PBSZ", "PROT", "FEAT", "OPTS", "SYST", "TYPE", "PWD",  "CWD",
    "EPSV", "PASV", "MLSD", "LIST", "SIZE", "REST", "RETR", "ABOR", "NOOP", "QUIT", nullptr,
};

/* Limits of one reply: they cap what a hostile server can make us hold. */
static constexpr size_t k_line_max = 8192;
static constexpr int k_reply_lines = 256;
static constexpr size_t k_reply_bytes = 65536;
static constexpr size_t k_listing_max = 67108864;
static constexpr int k_chunk = 16384;
/* A wait on the server looks at the cancel mark this often: short enough that closing a handle
 * or changing the transport ends a blocked read at once, long enough to cost nothing. */
static constexpr int k_slice_ms = 50;
/* How long a clear greeting is awaited on the implicit-TLS port: an implicit server says
 * nothing until it gets a ClientHello, and a real greeting comes within a round trip. */
static constexpr int k_greeting_990_ms = 2000;
/* Replies an abort reads while waiting for its own answer, and while confirming with PWD. */
static constexpr int k_abort_replies = 8;
/* How long the abort waits for its answer (never longer than io_ms). The answer normally comes
 * within a round trip; a server that is still busy sending the transfer (ftp-srv reads no
 * command while a RETR runs) is given up, and a new login is far cheaper than the wait. */
static constexpr int k_abort_wait_ms = 1000;
/* No call of this module holds its caller longer than this many I/O time-outs (plus a connect
 * time-out per connection it opens), whatever a server trickles; nested calls share the budget
 * of the outermost one. */
static constexpr int k_call_ios = 6;

/* ==================================================================== */
/*  Tracing                                                             */
/* ==================================================================== */

/* -1 until the first traced event reads KXFTPC_TRACE. */
static std::atomic<int> g_trace{-1};

static bool tracing(void)
{
    int on = g_trace.load(std::memory_order_relaxed);
    if (on < 0) {
        const char *v = getenv("KXFTPC_TRACE");
        on = v && v[0] && v[0] != '0';
        g_trace.store(on, std::memory_order_relaxed);
    }
    return on;
}

/* ==================================================================== */
/*  Connections and replies                                             */
/* ==================================================================== */

/* ==================================================================== */
/*  Time budgets                                                        */
/* ==================================================================== */

static int64_t mono_ms(void)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* Sets the session's call deadline unless an outer call already did; the outermost call
 * clears it again. */
struct call_budget {
    kxftpc_sess *s;
    bool mine;
    explicit call_budget(kxftpc_sess *sess) : s(sess), mine(sess && !sess->until_ms)
    {
        if (mine) s->until_ms = mono_ms() + (int64_t)k_call_ios * kxftpc_limits.io_ms;
    }
    ~call_budget()
    {
        if (mine) s->until_ms = 0;
    }
    call_budget(const call_budget &) = delete;
    call_budget &operator=(const call_budget &) = delete;
};

/* The I/O time-out of s: the limit, or the session's own lower cap (a goodbye that must not
 * wait long). */
static int io_ms(const kxftpc_sess *s)
{
    int32_t io = kxftpc_limits.io_ms;
    return s->io_cap > 0 && s->io_cap < io ? s->io_cap : io;
}

/* Milliseconds one wait may take: until `until` (0 = io_ms from now), never past the call's
 * deadline; 0 once the time is up. */
static int wait_ms(const kxftpc_sess *s, int64_t until)
{
    int64_t now = mono_ms();
    if (!until) until = now + io_ms(s);
    if (s->until_ms && s->until_ms < until) until = s->until_ms;
    int64_t left = until - now;
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : (int)left;
}

/* ==================================================================== */
/*  Which replies answer which command                                  */
/* ==================================================================== */

/* The positive and preliminary replies each command can get; a 4xx or 5xx can answer any
 * command. A code outside its command's row belongs to another command: the reply stream is
 * out of step. */
struct answers {
    const char *verb;
    int codes[4];
};

static constexpr answers k_answers[] = {
    {"USER", {230, 202, 331, 332}}, {"PASS", {230, 202, 332}}, {"AUTH", {234, 334}},
    {"PBSZ", {200}},  {"PROT", {200}},  {"FEAT", {211, 214}},  {"OPTS", {200, 202}},
    {"SYST", {215}},  {"TYPE", {200}},  {"PWD", {257}},        {"CWD", {250, 200}},
    {"EPSV", {229}},  {"PASV", {227}},  {"MLSD", {150, 125, 226, 250}},
    {"LIST", {150, 125, 226, 250}},     {"SIZE", {213}},       {"REST", {350}},
    {"RETR", {150, 125, 226, 250}},     {"NOOP", {200}},       {"QUIT", {221}},
};

static bool answers_verb(const char *verb, int code)
{
    if (code >= 400) return true;
    for (const answers &a : k_answers) {
        if (strcmp(a.verb, verb) != 0) continue;
        for (int c : a.codes)
            if (c == code) return true;
        return false;
    }
    return true;
}

static void conn_close(kxftpc_conn *c)
{
    if (c->handle && c->transport) c->transport->close(c->transport->ctx, c->handle);
    c->handle = nullptr;
    c->pos = c->fill = 0;
    c->tls = 0;
}

/* What went wrong with a data connection, by the result of its read. */
static const char *data_failure(int n)
{
    switch (n) {
    case -2: return k_timed_out;
    case -3: return k_cancelled;
    case KXFTPC_READ_CUT: return k_cut_off;
    default: return k_error;
    }
}

int kxftpc_reply_code(const char *line)
{
    if (!line) return -1;
    if (line[0] < '1' || line[0] > '5') return -1;
    if (line[1] < '0' || line[1] > '9' || line[2] < '0' || line[2] > '9') return -1;
    if (line[3] && line[3] != ' ' && line[3] != '-') return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

static void scrub_secret(char *dst, const char *secret);

/* A printable copy of n bytes of src in dst (size bytes, >= 1): byte i stays at index i, control
 * bytes become spaces and bytes that are not valid UTF-8 become '?'. Cut so that a character of
 * up to four bytes still fits; then the secret is masked. */
static void clean_line(char *dst, size_t size, const char *src, size_t n, const char *secret)
{
    const unsigned char *p = (const unsigned char *)src;
    size_t i = 0;
    while (i < n) {
        size_t k = 1;
        if (p[i] >= 0x20 && p[i] <= 0x7E) {
            dst[i] = (char)p[i];
        } else if (p[i] >= 0x80) {
            while (k < 4 && i + k < n && p[i + k] >= 0x80 && p[i + k] <= 0xBF) k++;
            if (kxftpc_utf8_ok(src + i, k) && i + k < size) {
                memcpy(dst + i, src + i, k);
            } else {
                dst[i] = '?';
                k = 1;
            }
        } else {
            dst[i] = ' ';
        }
        i += k;
        if (i + 4 >= size) break;
    }
    dst[i < size ? i : size - 1] = 0;
    scrub_secret(dst, secret);
}

/* Masks the secret as it was sent and as cleaning shows it (a password with a tab, say). */
static void scrub_secret(char *dst, const char *secret)
{
    if (!secret || !secret[0]) return;
    kxftpc_scrub(dst, secret);
    size_t n = strlen(secret);
    char shown[512];
    if (n + 5 > sizeof shown) return;
    clean_line(shown, sizeof shown, secret, n, nullptr);
    if (strcmp(shown, secret) != 0) kxftpc_scrub(dst, shown);
    explicit_bzero(shown, sizeof shown);
}

/* The printable, masked text of a whole line, then cut to size: masking first, so a secret
 * that straddles the cut cannot leave its first characters behind. */
static int shown_line(char *dst, size_t size, const char *src, size_t n, const char *secret)
{
    char *all = (char *)malloc(n + 8);
    if (!all) return -1;
    clean_line(all, n + 8, src, n, secret);
    /* Room is kept as before for a last character of up to four bytes. */
    snprintf(dst, size > 4 ? size - 3 : size, "%s", all);
    kxftpc_utf8_trim(dst);
    explicit_bzero(all, n + 8);
    free(all);
    return 0;
}

/* Masks the secret in a raw line kept with the reply. */
static void mask_raw(kxftpc_buf *line, const char *secret)
{
    if (!secret || !line->len || !memmem(line->data, line->len, secret, strlen(secret))) return;
    kxftpc_scrub(line->data, secret);
    line->len = strlen(line->data);
}

static const char *secret_of(const kxftpc_sess *s)
{
    return s->password;
}

/* The one way this module waits on the network. step(ms) is one transport call that may wait
 * up to ms and answers -2 while it has nothing yet; it is made again in slices of k_slice_ms
 * until it answers otherwise, until `until` (0: one I/O time-out from now; never past the
 * call's deadline) has passed (-2), or until the cancel mark is set (-3). A transport that
 * answers -2 well before its slice ran out keeps a clock of its own and is believed. */
template <class F>
static int wait_net(kxftpc_sess *s, int64_t until, F step)
{
    int64_t end = mono_ms() + wait_ms(s, until);
    for (;;) {
        if (kxftpc_cancelled(s)) return -3;
        int64_t start = mono_ms(), left = end - start;
        if (left <= 0) return -2;
        int slice = left < k_slice_ms ? (int)left : k_slice_ms;
        int n = step(slice);
        if (n != -2) return n;
        int64_t now = mono_ms();
        if (now >= end || now - start < slice / 2) return -2;
    }
}

/* One read on a connection of s through wait_net: the transport's result, -2 or -3. */
static int wait_read(kxftpc_sess *s, kxftpc_conn *c, void *buf, int cap, int64_t until)
{
    const kxftpc_transport *t = c->transport;
    return wait_net(s, until, [&](int ms) { return t->read(t->ctx, c->handle, buf, cap, ms); });
}

/* Sends len bytes on a connection of s within one I/O time-out: len, or a failure (-2 time,
 * -3 cancelled, -1 broken). A table of version 2 may send part and answer with the count, so
 * its writes go in slices that look at the cancel mark; an older one gets the whole time. */
static int write_all(kxftpc_sess *s, kxftpc_conn *c, const char *data, int len)
{
    const kxftpc_transport *t = c->transport;
    if (!c->handle || !t) return -1;
    if (t->version < 2) {
        int wait = wait_ms(s, 0);
        if (!wait) return -2;
        return t->write(t->ctx, c->handle, data, len, wait) == len ? len : -1;
    }
    int sent = 0;
    return wait_net(s, 0, [&](int ms) {
        int64_t end = mono_ms() + ms;
        for (int left = ms; left > 0; left = (int)(end - mono_ms())) {
            int n = t->write(t->ctx, c->handle, data + sent, len - sent, left);
            if (n < 0 || n > len - sent) return -1;
            sent += n;
            if (sent == len) return len;
            if (n == 0) break;
        }
        return -2;
    });
}

/* Starts TLS on a connection of s: 0, or a result code with the transport's reason in err.
 * A table of version 2 takes the handshake in steps, between which the call's deadline and
 * the cancel mark are looked at; a refused certificate is KXFTPC_E_AUTH, never retried. */
static int start_tls(kxftpc_sess *s, kxftpc_conn *c, char *err, size_t err_size)
{
    const kxftpc_transport *t = c->transport;
    if (!t || !t->start_tls || !c->handle) return KXFTPC_E_CONN;
    if (t->version < 2)
        return t->start_tls(t->ctx, c->handle, s->host, err, (int)err_size) ? KXFTPC_E_CONN
                                                                             : KXFTPC_OK;
    int rc = wait_net(s, 0, [&](int) {
        int r = t->start_tls(t->ctx, c->handle, s->host, err, (int)err_size);
        return r == KXFTPC_TLS_AGAIN ? -2 : r == KXFTPC_TLS_REFUSED ? -5 : r ? -1 : 0;
    });
    if (rc == -2 || rc == -3) {
        snprintf(err, err_size, "%s", rc == -2 ? k_msg_tls_slow : k_msg_ctrl_cancel);
        return KXFTPC_E_CONN;
    }
    return rc == 0 ? KXFTPC_OK : rc == -5 ? KXFTPC_E_AUTH : KXFTPC_E_CONN;
}

/* Refills the read-ahead with one transport read: at most one read per 4096 bytes of replies.
 * The read waits at most until the reply's deadline. */
static int refill(kxftpc_sess *s, int64_t until, char *msg, size_t msg_size)
{
    kxftpc_conn *c = &s->ctrl;
    if (!c->handle || !c->transport) {
        snprintf(msg, msg_size, "%s", k_msg_ctrl_error);
        return KXFTPC_E_CONN;
    }
    int n = wait_read(s, c, c->buf, (int)sizeof c->buf, until);
    if (n <= 0 || n > (int)sizeof c->buf) {
        snprintf(msg, msg_size, "%s",
                 n == 0    ? k_msg_ctrl_closed
                 : n == -2 ? k_msg_ctrl_timeout
                 : n == -3 ? k_msg_ctrl_cancel
                           : k_msg_ctrl_error);
        return KXFTPC_E_CONN;
    }
    c->pos = 0;
    c->fill = (size_t)n;
    return KXFTPC_OK;
}

/* One line of the control connection, without its LF and one trailing CR. */
static int stream_line(kxftpc_sess *s, int64_t until, kxftpc_buf *line, char *msg,
                       size_t msg_size)
{
    kxftpc_conn *c = &s->ctrl;
    line->len = 0;
    if (kxftpc_buf_add(line, "", 0)) {
        snprintf(msg, msg_size, "%s", k_msg_oom);
        return KXFTPC_E_FAIL;
    }
    for (;;) {
        if (c->pos == c->fill) {
            int rc = refill(s, until, msg, msg_size);
            if (rc) return rc;
        }
        const char *start = c->buf + c->pos;
        size_t avail = c->fill - c->pos;
        const char *lf = (const char *)memchr(start, '\n', avail);
        size_t take = lf ? (size_t)(lf - start) : avail;
        if (line->len + take > k_line_max) {
            snprintf(msg, msg_size, k_msg_line_long, (unsigned)k_line_max);
            return KXFTPC_E_FAIL;
        }
        if (kxftpc_buf_add(line, start, take)) {
            snprintf(msg, msg_size, "%s", k_msg_oom);
            return KXFTPC_E_FAIL;
        }
        c->pos += take;
        if (lf) {
            c->pos++;
            if (line->len && line->data[line->len - 1] == '\r') line->data[--line->len] = 0;
            return KXFTPC_OK;
        }
    }
}

static void reply_reset(kxftpc_reply *r)
{
    r->code = 0;
    r->text[0] = 0;
    r->full.len = 0;
    if (r->full.data) r->full.data[0] = 0;
}

static int add_line(kxftpc_reply *r, const kxftpc_buf *line, char *msg, size_t msg_size)
{
    if (kxftpc_buf_add(&r->full, line->data, line->len) || kxftpc_buf_add(&r->full, "\n", 1)) {
        snprintf(msg, msg_size, "%s", k_msg_oom);
        return KXFTPC_E_FAIL;
    }
    return KXFTPC_OK;
}

/* Every line of a multi-line reply is traced as received (cleaned, password masked): a
 * banner or a FEAT list is what a user debugging a server wants to see whole. */
static void trace_line(const kxftpc_sess *s, const kxftpc_buf *line)
{
    char shown[512];
    if (shown_line(shown, sizeof shown, line->data, line->len, secret_of(s))) return;
    fprintf(stderr, k_trace_reply, shown);
}

static int read_body(kxftpc_sess *s, int64_t until, kxftpc_reply *r, kxftpc_buf *line,
                     char *msg, size_t msg_size)
{
    for (int lines = 1;; lines++) {
        int rc = stream_line(s, until, line, msg, msg_size);
        if (rc) return rc;
        if (tracing()) trace_line(s, line);
        if (lines >= k_reply_lines || r->full.len + line->len > k_reply_bytes) {
            snprintf(msg, msg_size, k_msg_reply_long, k_reply_lines, (unsigned)k_reply_bytes);
            return KXFTPC_E_FAIL;
        }
        mask_raw(line, secret_of(s));
        rc = add_line(r, line, msg, msg_size);
        if (rc) return rc;
        if (kxftpc_reply_code(line->data) == r->code && line->data[3] != '-') return KXFTPC_OK;
    }
}

static int read_reply_inner(kxftpc_sess *s, kxftpc_reply *r, int64_t until, char *msg,
                            size_t msg_size)
{
    /* The whole reply, all its lines, arrives within one I/O time-out (or sooner if asked). */
    int64_t io_until = mono_ms() + io_ms(s);
    if (!until || until > io_until) until = io_until;
    kxftpc_buf line = {};
    kxftpc_buf_guard g{&line};
    int rc = stream_line(s, until, &line, msg, msg_size);
    if (rc) return rc;
    int code = kxftpc_reply_code(line.data);
    char scratch[160];
    if (shown_line(code < 0 ? scratch : r->text, code < 0 ? sizeof scratch : sizeof r->text,
                   line.data, line.len, secret_of(s))) {
        snprintf(msg, msg_size, "%s", k_msg_oom);
        return KXFTPC_E_FAIL;
    }
    if (code < 0) {
        snprintf(msg, msg_size, k_msg_not_reply, scratch);
        return KXFTPC_E_FAIL;
    }
    if (tracing()) fprintf(stderr, k_trace_reply, r->text);
    mask_raw(&line, secret_of(s));
    rc = add_line(r, &line, msg, msg_size);
    if (rc) return rc;
    r->code = code;
    if (line.data[3] == '-') {
        rc = read_body(s, until, r, &line, msg, msg_size);
        if (rc) {
            r->code = 0;
            return rc;
        }
    }
    return KXFTPC_OK;
}

/* A failure loses our place in the reply stream: the session must log in again. until (0:
 * none) can shorten the I/O time-out. */
static int read_reply_by(kxftpc_sess *s, kxftpc_reply *r, int64_t until, char *msg,
                         size_t msg_size)
{
    reply_reset(r);
    int rc = read_reply_inner(s, r, until, msg, msg_size);
    if (rc) s->connected = 0;
    return rc;
}

static int read_reply(kxftpc_sess *s, kxftpc_reply *r, char *msg, size_t msg_size)
{
    return read_reply_by(s, r, 0, msg, msg_size);
}

void kxftpc_reply_free(kxftpc_reply *r)
{
    if (r) kxftpc_buf_free(&r->full);
}

static bool in_table(const char *verb)
{
    for (const char *const *op = k_ops; *op; op++)
        if (strcmp(*op, verb) == 0) return true;
    return false;
}

/* One command line: a verb of the read-only table and its argument (NULL for none). */
struct line {
    const char *verb;
    const char *arg;
};

static int check_line(const line &l, char *msg, size_t msg_size)
{
    if (!l.verb || !in_table(l.verb)) {
        snprintf(msg, msg_size, k_msg_not_in_table, l.verb ? l.verb : "(null)");
        return KXFTPC_E_INTERNAL;
    }
    if (l.arg && strpbrk(l.arg, "\r\n")) {
        snprintf(msg, msg_size, "%s", kxftpc_msg_crlf);
        return KXFTPC_E_ARG;
    }
    return KXFTPC_OK;
}

static size_t line_size(const line &l)
{
    return strlen(l.verb) + (l.arg ? 1 + strlen(l.arg) : 0) + 2;
}

static char *put_line(char *p, const line &l)
{
    if (tracing()) {
        const char *shown = l.arg && strcmp(l.verb, "PASS") == 0 ? "***" : l.arg;
        fprintf(stderr, k_trace_cmd, l.verb, l.arg ? " " : "", l.arg ? shown : "");
    }
    size_t vn = strlen(l.verb);
    memcpy(p, l.verb, vn);
    p += vn;
    if (l.arg) {
        size_t an = strlen(l.arg);
        *p++ = ' ';
        memcpy(p, l.arg, an);
        p += an;
    }
    memcpy(p, "\r\n", 2);
    return p + 2;
}

static constexpr char k_abor_line[] = "ABOR\r\n";

/* Writes n command lines in one write: RFC 959 lets a client send its next command before the
 * reply to the last, and servers answer in order, so a batch costs one round trip. abor puts
 * an ABOR in front of them. The lines are built in one block, so no copy of an argument (the
 * password) is left in freed memory, and the block is wiped once written. */
static int write_lines(kxftpc_sess *s, const line *l, int n, bool abor, char *msg,
                       size_t msg_size)
{
    size_t head = abor ? sizeof k_abor_line - 1 : 0, total = head;
    for (int i = 0; i < n; i++) total += line_size(l[i]);
    char *block = total <= INT32_MAX ? (char *)malloc(total) : nullptr;
    if (!block) {
        snprintf(msg, msg_size, "%s", k_msg_oom);
        return KXFTPC_E_FAIL;
    }
    char *p = block;
    if (abor && tracing()) fputs(k_trace_abor, stderr);
    memcpy(p, k_abor_line, head);
    p += head;
    for (int i = 0; i < n; i++) p = put_line(p, l[i]);
    int sent = write_all(s, &s->ctrl, block, (int)total);
    explicit_bzero(block, total);
    free(block);
    if (sent != (int)total) {
        s->connected = 0;
        snprintf(msg, msg_size, k_msg_send, l[0].verb);
        return KXFTPC_E_CONN;
    }
    return KXFTPC_OK;
}

static int send_line(kxftpc_sess *s, const char *verb, const char *arg, char *msg,
                     size_t msg_size)
{
    line l = {verb, arg};
    return write_lines(s, &l, 1, false, msg, msg_size);
}

/* A message quoting a server's reply: cut to the buffer without leaving half a character. */
__attribute__((format(printf, 3, 4)))
static void quote(char *msg, size_t msg_size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, msg_size, fmt, ap);
    va_end(ap);
    kxftpc_utf8_trim(msg);
}

/* The reply stream is out of step: whatever comes next may answer another command, so the
 * session is given up (the engine logs in again) and nothing read from it is believed. */
static int out_of_step(kxftpc_sess *s, const char *msg_fmt, const char *verb, const char *text,
                       char *msg, size_t msg_size)
{
    s->connected = 0;
    s->xfer.running = 0;
    conn_close(&s->xfer.conn);
    conn_close(&s->ctrl);
    if (tracing()) fputs(k_trace_step, stderr);
    quote(msg, msg_size, msg_fmt, verb, text);
    return KXFTPC_E_CONN;
}

/* Whether a reply is waiting that no command asked for: bytes left in the read-ahead, or bytes
 * a look at the connection that does not wait finds (a reply sent twice arrives in a packet of
 * its own, after the answer was read). They are kept in the read-ahead. */
static bool unasked(kxftpc_sess *s)
{
    kxftpc_conn *c = &s->ctrl;
    if (c->pos < c->fill) return true;
    const kxftpc_transport *t = c->transport;
    int n = t->read(t->ctx, c->handle, c->buf, (int)sizeof c->buf, 0);
    if (n <= 0 || n > (int)sizeof c->buf) return false;
    c->pos = 0;
    c->fill = (size_t)n;
    return true;
}

/* Whether bytes waiting may be a reply still owed, which the next read takes care of: the final
 * reply of a listing whose link probes went out before it, the end of a transfer whose ABOR
 * rides ahead of this batch, or ABOR's own answer coming after PWD's (ftp-srv). */
static bool reply_owed(const kxftpc_sess *s)
{
    return s->list_owed || s->abor_owed == 1 || s->abor_late;
}

/* Sends n command lines (one batch) of the read-only table; nothing is sent when any line is
 * refused. */
static int send_lines(kxftpc_sess *s, const line *l, int n, char *msg, size_t msg_size)
{
    for (int i = 0; i < n; i++) {
        int rc = check_line(l[i], msg, msg_size);
        if (rc) return rc;
    }
    if (!s || !s->connected || !s->ctrl.handle || !s->ctrl.transport) {
        snprintf(msg, msg_size, "%s", k_msg_not_connected);
        return KXFTPC_E_CONN;
    }
    /* Bytes already waiting answer no command we are about to send, unless a reply is owed. */
    if (!reply_owed(s) && unasked(s))
        return out_of_step(s, k_msg_stale, l[0].verb, "", msg, msg_size);
    bool abor = s->abor_owed == 1;
    int rc = write_lines(s, l, n, abor, msg, msg_size);
    if (!rc) s->abor_owed = abor ? 2 : 0;
    return rc;
}

static int await_abor(kxftpc_sess *s, kxftpc_reply *r, bool *over, char *msg, size_t msg_size);
static int final_reply(kxftpc_sess *s, const char *verb, int path, char *msg, size_t msg_size);

/* Reads the final reply of the listing whose link probes were sent before it. A listing that
 * did not end well, with commands behind it, leaves their replies unread: the session is given
 * up. */
static int settle_listing(kxftpc_sess *s, bool behind, char *msg, size_t msg_size)
{
    const char *verb = s->list_owed;
    if (!verb) return KXFTPC_OK;
    s->list_owed = nullptr;
    int rc = final_reply(s, verb, 0, msg, msg_size);
    if (rc && behind) s->connected = 0;
    return rc;
}

/* Reads the answer to an ABOR that went ahead of a batch. The batch's first answer follows it
 * at once from a server that answers in order; k_abort_wait_ms bounds the wait for it, since a
 * server that throws away what came behind ABOR in the same packet (pure-ftpd, when the ABOR
 * meets the transfer still running) would leave us waiting for io_ms. */
static int owed_abort(kxftpc_sess *s, char *msg, size_t msg_size)
{
    if (s->abor_owed != 2) return KXFTPC_OK;
    s->abor_owed = 3;
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    bool over = false;
    int rc = await_abor(s, &r, &over, msg, msg_size);
    if (!rc && r.code >= 500) {
        s->connected = 0;
        quote(msg, msg_size, k_msg_abor_unknown, r.text);
        rc = KXFTPC_E_CONN;
    }
    if (rc) {
        s->abor_alone = 1;
        return rc;
    }
    s->abor_late = !over;
    s->abor_by = mono_ms() + k_abort_wait_ms;
    return KXFTPC_OK;
}

/* A reply of the abort that came after its first one: the 426 of the broken-off transfer
 * (ProFTPD over TLS answers ABOR first), a 225 or 226 that cannot answer verb, or a refusal
 * that names ABOR after the transfer's own 226 (Twisted has no ABOR). */
static bool late_abort_reply(const char *verb, const kxftpc_reply *r)
{
    int code = r->code;
    if (code == 500 || code == 502) return strstr(r->text, "ABOR") != nullptr;
    return code == 426 || ((code == 225 || code == 226) && !answers_verb(verb, code));
}

/* One reply, by until (0: within the I/O time-out); the first after an ABOR ahead of the batch
 * is waited for no longer than abor_by, and one late reply of that abort is passed over. */
static int next_reply(kxftpc_sess *s, const char *verb, kxftpc_reply *r, int64_t until,
                      char *msg, size_t msg_size)
{
    int rc = settle_listing(s, true, msg, msg_size);
    if (!rc) rc = owed_abort(s, msg, msg_size);
    if (rc) return rc;
    int64_t by = s->abor_by;
    bool late = s->abor_late;
    s->abor_by = 0;
    s->abor_late = 0;
    bool abor_first = by && (!until || by <= until);
    if (abor_first) until = by;
    rc = read_reply_by(s, r, until, msg, msg_size);
    if (!rc && late && late_abort_reply(verb, r))
        rc = read_reply_by(s, r, until, msg, msg_size);
    if (rc && abor_first && strcmp(msg, k_msg_ctrl_timeout) == 0) {
        s->abor_alone = 1;
        snprintf(msg, msg_size, k_msg_abor_dropped, k_abort_wait_ms);
    }
    return rc;
}

/* Reads the reply to verb, which must be one that can answer it. */
static int answer(kxftpc_sess *s, const char *verb, kxftpc_reply *r, char *msg, size_t msg_size)
{
    int rc = next_reply(s, verb, r, 0, msg, msg_size);
    if (rc || answers_verb(verb, r->code)) return rc;
    return out_of_step(s, k_msg_out_of_step, verb, r->text, msg, msg_size);
}

/* The reply to verb of a batch: one that cannot answer it shows a server that does not keep to
 * the order of a batch, which gets one command at a time from now on, across logins. */
static int batch_answer_by(kxftpc_sess *s, const char *verb, kxftpc_reply *r, int64_t until,
                           char *msg, size_t msg_size)
{
    int rc = next_reply(s, verb, r, until, msg, msg_size);
    if (rc || answers_verb(verb, r->code)) return rc;
    if (s->abor_owed == 3) s->abor_alone = 1;   /* the ABOR ahead of it is the suspect */
    else s->careful = 1;
    return out_of_step(s, k_msg_out_of_step, verb, r->text, msg, msg_size);
}

static int batch_answer(kxftpc_sess *s, const char *verb, kxftpc_reply *r, char *msg,
                        size_t msg_size)
{
    return batch_answer_by(s, verb, r, 0, msg, msg_size);
}

/* A transfer command of a batch refused: perhaps only because it came before the connection
 * (425 from a server that wants the connection first, ftp-srv's 551 "No connector setup" while
 * an abort settles). 2: try once more the careful way; if that works, the batch was at fault
 * and the session stays careful. A command the server does not know (500, 502, 504) is not the
 * batch's fault: that refusal stands. */
static constexpr int k_try_careful = 2;

static bool batch_suspect(const kxftpc_reply *r)
{
    return r->code >= 400 && r->code != 500 && r->code != 502 && r->code != 504;
}

static int batch_refused(kxftpc_sess *s)
{
    conn_close(&s->xfer.conn);
    return k_try_careful;
}

/* The careful retry of a refused batch got its transfer going: no more batches. */
static void blame_batch(kxftpc_sess *s, bool retried, const kxftpc_reply *r)
{
    if (retried && r->code >= 100 && r->code < 400) s->careful = 1;
}

int kxftpc_cmd(kxftpc_sess *s, const char *verb, const char *arg, kxftpc_reply *r, char *msg,
               size_t msg_size)
{
    call_budget budget(s);
    line l = {verb, arg};
    int rc = send_lines(s, &l, 1, msg, msg_size);
    if (rc) return rc;
    if (r) return answer(s, verb, r, msg, msg_size);
    kxftpc_reply scratch = {};
    rc = answer(s, verb, &scratch, msg, msg_size);
    kxftpc_reply_free(&scratch);
    return rc;
}

int kxftpc_map_reply(int code, int path)
{
    if (code == 450) return path ? KXFTPC_E_NOT_FOUND : KXFTPC_E_CONN;
    if (code >= 400 && code <= 499) return KXFTPC_E_CONN;
    if (code == 530 || code == 532 || code == 332) return KXFTPC_E_AUTH;
    if (code == 550 || code == 551 || code == 553) return path ? KXFTPC_E_NOT_FOUND : KXFTPC_E_FAIL;
    return KXFTPC_E_FAIL;
}

/* A refusing reply: classified, quoted, and a 421 (the server is closing) ends the session. */
static int refuse(kxftpc_sess *s, const kxftpc_reply *r, int path, const char *word, char *msg,
                  size_t msg_size)
{
    if (r->code == 421) s->connected = 0;
    quote(msg, msg_size, k_msg_refused, word, r->text);
    return kxftpc_map_reply(r->code, path);
}

/* Reads the replies still owed for the n commands of a batch that is given up. One that began
 * a transfer we will not serve leaves the stream in doubt. */
static int skip_replies(kxftpc_sess *s, const line *l, int n, char *msg, size_t msg_size)
{
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    for (int i = 0; i < n; i++) {
        int rc = batch_answer(s, l[i].verb, &r, msg, msg_size);
        if (rc) return rc;
        if (r.code < 200) return out_of_step(s, k_msg_out_of_step, l[i].verb, r.text, msg, msg_size);
    }
    return KXFTPC_OK;
}

/* The server's current folder, as far as we know it: a CWD to it again is skipped. */
static void cwd_known(kxftpc_sess *s, const char *path)
{
    if (path && strlen(path) < sizeof s->cwd) snprintf(s->cwd, sizeof s->cwd, "%s", path);
    else s->cwd[0] = 0;
}

static bool in_folder(const kxftpc_sess *s, const char *path)
{
    return s->cwd[0] && strcmp(s->cwd, path) == 0;
}

/* ==================================================================== */
/*  Login, features, goodbye, folders                                   */
/* ==================================================================== */

static bool has_prefix(const char *s, size_t n, const char *word)
{
    size_t w = strlen(word);
    return n >= w && kxftpc_ncasecmp(s, word, w) == 0;
}

static bool has_tls_after_auth(const char *s, size_t n)
{
    for (size_t i = 5; i + 3 <= n; i++)
        if (kxftpc_ncasecmp(s + i, "TLS", 3) == 0) return true;
    return false;
}

static void feature(kxftpc_sess *s, const char *line, size_t n)
{
    while (n && (*line == ' ' || *line == '\t')) line++, n--;
    if (n <= 3) return;
    if (has_prefix(line, n, "MLST") && (n == 4 || line[4] == ' ')) s->mlst = 1;
    else if (has_prefix(line, n, "UTF8")) s->utf8 = 1;
    else if (has_prefix(line, n, "SIZE")) s->size = 1;
    else if (has_prefix(line, n, "REST STREAM")) s->rest_stream = 1;
    else if (has_prefix(line, n, "EPSV")) s->epsv = 1;
    else if (has_prefix(line, n, "AUTH TLS")) s->auth_tls = 1;
    else if (has_prefix(line, n, "AUTH ") && has_tls_after_auth(line, n)) s->auth_tls = 1;
}

/* Feature lines sit between the 211- line and the closing 211 line; servers indent them with a
 * space, but some with tabs or not at all. */
static void features(kxftpc_sess *s, const kxftpc_buf *full)
{
    const char *p = full->data, *end = full->data + full->len;
    for (bool first = true; p && p < end; first = false) {
        const char *lf = (const char *)memchr(p, '\n', (size_t)(end - p));
        size_t n = lf ? (size_t)(lf - p) : (size_t)(end - p);
        char head[5] = {};
        memcpy(head, p, n < 4 ? n : 4);
        if (!first && kxftpc_reply_code(head) < 0) feature(s, p, n);
        p += n + 1;
    }
}

static void login_reset(kxftpc_sess *s)
{
    conn_close(&s->xfer.conn);
    conn_close(&s->ctrl);
    s->syst[0] = 0;
    s->connected = s->prot_p = s->xfer.running = 0;
    s->mlst = s->utf8 = s->utf8_on = s->size = s->rest_stream = s->epsv = s->auth_tls = 0;
    s->epsv_refused = 0;
    /* careful outlives the login: a server that broke a shortcut once would break it again. */
    s->epsv_ok = s->rest_ok = s->syst_asked = 0;
    s->abor_owed = s->abor_late = 0;
    s->abor_by = s->spare_at = 0;
    s->list_owed = nullptr;
    s->ahead_owed = 0;
    s->cwd[0] = s->sized[0] = 0;
}

static int connect_ctrl(kxftpc_sess *s, char *msg, size_t msg_size)
{
    const kxftpc_transport *t = s->transport;
    char err[256] = "";
    void *h = nullptr;
    /* A connect cannot be cancelled once it waits: a cancelled session does not start one. */
    if (kxftpc_cancelled(s)) {
        snprintf(msg, msg_size, "%s", k_msg_ctrl_cancel);
        return KXFTPC_E_CONN;
    }
    if (t->connect(t->ctx, s->host, s->port, kxftpc_limits.connect_ms, &h, err, sizeof err) ||
        !h) {
        snprintf(msg, msg_size, k_msg_connect, s->host, (int)s->port, err[0] ? err : k_failed);
        return KXFTPC_E_CONN;
    }
    s->connected = 1;
    s->ctrl.transport = t;
    s->xfer.conn.transport = t;
    s->ctrl.handle = h;
    s->ctrl.pos = s->ctrl.fill = 0;
    if (!t->peer_ip || t->peer_ip(t->ctx, h, s->peer, (int)sizeof s->peer) != 0)
        snprintf(s->peer, sizeof s->peer, "%s", s->host);
    return KXFTPC_OK;
}

/* The greeting failed to come as text: a TLS record, or silence on the implicit-TLS port, is
 * a server that wants implicit TLS. */
static void greeting_hint(kxftpc_sess *s, bool short_wait, char *msg, size_t msg_size)
{
    const unsigned char *b = (const unsigned char *)s->ctrl.buf;
    if (s->ctrl.fill >= 2 && (b[0] == 0x15 || b[0] == 0x16) && b[1] == 0x03)
        snprintf(msg, msg_size, "%s", k_msg_greeting_tls);
    else if (short_wait && strcmp(msg, k_msg_ctrl_timeout) == 0)
        snprintf(msg, msg_size, k_msg_greeting_silent, k_greeting_990_ms);
}

static int greeting(kxftpc_sess *s, kxftpc_reply *r, char *msg, size_t msg_size)
{
    bool short_wait = s->port == 990 && s->tls != KXFTPC_TLS_IMPLICIT;
    int64_t until = short_wait ? mono_ms() + k_greeting_990_ms : 0;
    int rc = read_reply_by(s, r, until, msg, msg_size);
    if (rc) greeting_hint(s, short_wait, msg, msg_size);
    if (!rc && r->code == 120) rc = read_reply(s, r, msg, msg_size);
    if (rc) return rc;
    if (r->code == 220) return KXFTPC_OK;
    quote(msg, msg_size, k_msg_greeting, r->text);
    return r->code >= 400 && r->code <= 499 ? KXFTPC_E_CONN : KXFTPC_E_FAIL;
}

/* The TLS handshake of the control connection: right after AUTH TLS, or before the greeting
 * for implicit TLS. Anything read before it was not protected. */
static int ctrl_tls(kxftpc_sess *s, char *msg, size_t msg_size)
{
    char err[256] = "";
    int rc = start_tls(s, &s->ctrl, err, sizeof err);
    if (rc) {
        snprintf(msg, msg_size, k_msg_ctrl_tls, err[0] ? err : k_failed);
        return rc;
    }
    s->ctrl.pos = s->ctrl.fill = 0;
    return KXFTPC_OK;
}

static int auth_tls(kxftpc_sess *s, kxftpc_reply *r, char *msg, size_t msg_size)
{
    int rc = kxftpc_cmd(s, "AUTH", "TLS", r, msg, msg_size);
    if (rc) return rc;
    if (r->code != 234 && r->code != 334) {
        quote(msg, msg_size, k_msg_auth_refused, r->text);
        return r->code == 421 ? KXFTPC_E_CONN : KXFTPC_E_UNSUPPORTED;
    }
    return ctrl_tls(s, msg, msg_size);
}

static int credentials(kxftpc_sess *s, kxftpc_reply *r, char *msg, size_t msg_size)
{
    const char *word = "USER";
    int rc = kxftpc_cmd(s, word, s->user, r, msg, msg_size);
    if (rc) return rc;
    if (r->code == 331) {
        word = "PASS";
        rc = kxftpc_cmd(s, word, s->password, r, msg, msg_size);
        if (rc) return rc;
    }
    if (r->code == 230 || r->code == 202) return KXFTPC_OK;
    rc = refuse(s, r, 0, word, msg, msg_size);
    return rc == KXFTPC_E_FAIL ? KXFTPC_E_AUTH : rc;
}

/* PBSZ 0 and PROT P travel together unless the session is careful; PROT's reply decides. */
static int protect_data(kxftpc_sess *s, kxftpc_reply *r, char *msg, size_t msg_size)
{
    const line l[] = {{"PBSZ", "0"}, {"PROT", "P"}};
    int rc;
    if (s->careful) {
        rc = kxftpc_cmd(s, "PBSZ", "0", r, msg, msg_size);
        if (!rc) rc = kxftpc_cmd(s, "PROT", "P", r, msg, msg_size);
    } else {
        rc = send_lines(s, l, 2, msg, msg_size);
        if (!rc) rc = batch_answer(s, "PBSZ", r, msg, msg_size);
        if (!rc) rc = batch_answer(s, "PROT", r, msg, msg_size);
    }
    if (rc) return rc;
    if (r->code != 200) {
        quote(msg, msg_size, k_msg_prot_refused, r->text);
        return KXFTPC_E_UNSUPPORTED;
    }
    s->prot_p = 1;
    return KXFTPC_OK;
}

static int utf8_on(kxftpc_sess *s, kxftpc_reply *r, char *msg, size_t msg_size)
{
    if (!s->utf8) return KXFTPC_OK;
    int rc = kxftpc_cmd(s, "OPTS", "UTF8 ON", r, msg, msg_size);
    if (!rc) s->utf8_on = r->code >= 200 && r->code <= 299;
    return rc;
}

/* FEAT and TYPE I travel together (TYPE I does not depend on the features); SYST waits until a
 * session report asks for it. */
static int negotiate(kxftpc_sess *s, kxftpc_reply *r, char *msg, size_t msg_size)
{
    const line l[] = {{"FEAT", nullptr}, {"TYPE", "I"}};
    int batch = s->careful ? 1 : 2;
    int rc = send_lines(s, l, batch, msg, msg_size);
    if (!rc) rc = batch_answer(s, "FEAT", r, msg, msg_size);
    if (rc) return rc;
    if (r->code == 211) features(s, &r->full);
    if (batch == 1) rc = kxftpc_cmd(s, "TYPE", "I", r, msg, msg_size);
    else rc = batch_answer(s, "TYPE", r, msg, msg_size);
    if (rc) return rc;
    if (r->code != 200) return refuse(s, r, 0, "TYPE I", msg, msg_size);
    return utf8_on(s, r, msg, msg_size);
}

void kxftpc_sess_syst(kxftpc_sess *s)
{
    /* A running transfer is not broken off for a report: SYST waits for a later one. */
    if (!s || s->syst_asked || !s->connected || s->xfer.running) return;
    char scratch[512];
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    if (kxftpc_cmd(s, "SYST", nullptr, &r, scratch, sizeof scratch)) return;
    s->syst_asked = 1;
    if (r.code != 215) return;
    size_t n = strlen(r.text);
    snprintf(s->syst, sizeof s->syst, "%s", r.text + (n < 4 ? n : 4));
    kxftpc_utf8_trim(s->syst);
    kxftpc_utf8_fix(s->syst);
}

/* A refused USER or PASS: a refusal that names no other cause is one of the credentials. */
static int login_refused(kxftpc_sess *s, const kxftpc_reply *r, const char *word, char *msg,
                         size_t msg_size)
{
    int rc = refuse(s, r, 0, word, msg, msg_size);
    return rc == KXFTPC_E_FAIL ? KXFTPC_E_AUTH : rc;
}

/* FEAT's answer in a login batch; *known stays false when the server wants the login first. */
static int feat_answer(kxftpc_sess *s, bool *known, char *msg, size_t msg_size)
{
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    int rc = batch_answer(s, "FEAT", &r, msg, msg_size);
    if (rc) return rc;
    if (r.code == 211) features(s, &r.full);
    *known = r.code != 530 && (r.code < 400 || r.code >= 500);
    return KXFTPC_OK;
}

/* USER, FEAT and TYPE I in one batch: most servers answer FEAT before the login, some TYPE I
 * too (inetutils ftpd wants the login for FEAT, vsftpd, pyftpdlib and ftp-srv for TYPE). TYPE I,
 * and FEAT when it was refused for want of a login, travel again behind PASS, with OPTS UTF8 ON
 * when FEAT offered it: a password login costs two round trips, one without a password one. */
static int login_piped(kxftpc_sess *s, kxftpc_reply *r, char *msg, size_t msg_size)
{
    const line first[] = {{"USER", s->user}, {"FEAT", nullptr}, {"TYPE", "I"}};
    int rc = send_lines(s, first, 3, msg, msg_size);
    if (!rc) rc = batch_answer(s, "USER", r, msg, msg_size);
    if (rc) return rc;
    if (r->code != 230 && r->code != 202 && r->code != 331)
        return login_refused(s, r, "USER", msg, msg_size);
    bool pass = r->code == 331, feat = false;
    rc = feat_answer(s, &feat, msg, msg_size);
    if (!rc) rc = batch_answer(s, "TYPE", r, msg, msg_size);
    if (rc) return rc;
    /* A type set before the login is set again after it: a server may start a user's session
     * afresh, and ASCII mode would change the bytes of every file. */
    bool type = r->code == 200 && !pass;
    if (!pass && !type) return refuse(s, r, 0, "TYPE I", msg, msg_size);
    bool opts = feat && s->utf8;
    line then[4];
    int n = 0;
    if (pass) then[n++] = {"PASS", s->password};
    if (!feat) then[n++] = {"FEAT", nullptr};
    if (!type) then[n++] = {"TYPE", "I"};
    if (opts) then[n++] = {"OPTS", "UTF8 ON"};
    if (n) rc = send_lines(s, then, n, msg, msg_size);
    if (!rc && pass) rc = batch_answer(s, "PASS", r, msg, msg_size);
    if (rc) return rc;
    if (pass && r->code != 230 && r->code != 202) return login_refused(s, r, "PASS", msg, msg_size);
    if (!feat) rc = feat_answer(s, &feat, msg, msg_size);
    if (!rc && !type) rc = batch_answer(s, "TYPE", r, msg, msg_size);
    if (rc) return rc;
    if (!type && r->code != 200) return refuse(s, r, 0, "TYPE I", msg, msg_size);
    if (!opts) return utf8_on(s, r, msg, msg_size);
    rc = batch_answer(s, "OPTS", r, msg, msg_size);
    if (!rc) s->utf8_on = r->code >= 200 && r->code <= 299;
    return rc;
}

static int login_steps(kxftpc_sess *s, kxftpc_reply *r, char *msg, size_t msg_size)
{
    int rc = s->tls == KXFTPC_TLS_IMPLICIT ? ctrl_tls(s, msg, msg_size) : KXFTPC_OK;
    if (!rc) rc = greeting(s, r, msg, msg_size);
    if (!rc && !s->tls && !s->careful) return login_piped(s, r, msg, msg_size);
    if (!rc && s->tls == KXFTPC_TLS_EXPLICIT) rc = auth_tls(s, r, msg, msg_size);
    if (!rc) rc = credentials(s, r, msg, msg_size);
    if (!rc && s->tls) rc = protect_data(s, r, msg, msg_size);
    if (!rc) rc = negotiate(s, r, msg, msg_size);
    return rc;
}

static int login_once(kxftpc_sess *s, char *msg, size_t msg_size)
{
    int rc = connect_ctrl(s, msg, msg_size);
    if (rc) return rc;
    call_budget budget(s);
    kxftpc_reply r = {};
    rc = login_steps(s, &r, msg, msg_size);
    kxftpc_reply_free(&r);
    if (rc) {
        conn_close(&s->xfer.conn);
        s->xfer.running = 0;
        conn_close(&s->ctrl);
        s->connected = 0;
    }
    return rc;
}

int kxftpc_sess_login(kxftpc_sess *s, char *msg, size_t msg_size)
{
    login_reset(s);
    if (!s->transport) {
        snprintf(msg, msg_size, k_msg_connect, s->host ? s->host : "", (int)s->port, k_failed);
        return KXFTPC_E_CONN;
    }
    if (s->tls && !s->transport->start_tls) {
        snprintf(msg, msg_size, k_msg_no_tls,
                 s->tls == KXFTPC_TLS_IMPLICIT ? "implicit" : "explicit");
        return KXFTPC_E_UNSUPPORTED;
    }
    int careful = s->careful;
    int rc = login_once(s, msg, msg_size);
    /* A server that mixed up the login's batch gets the one-at-a-time login at once. */
    if (rc && s->careful && !careful) {
        login_reset(s);
        rc = login_once(s, msg, msg_size);
    }
    return rc;
}

void kxftpc_sess_drop(kxftpc_sess *s, int polite)
{
    if (!s) return;
    conn_close(&s->xfer.conn);
    s->xfer.running = 0;
    s->abor_owed = 0;
    if (polite && s->connected && s->ctrl.handle) {
        /* A server that never answers QUIT must not hold its caller for io_ms. */
        s->io_cap = 1000;
        char scratch[64];
        kxftpc_cmd(s, "QUIT", nullptr, nullptr, scratch, sizeof scratch);
        s->io_cap = 0;
    }
    conn_close(&s->ctrl);
    s->connected = 0;
}

/* The answer to CWD path: success remembers the folder as current. */
static int cwd_judge(kxftpc_sess *s, const kxftpc_reply *r, const char *path, char *msg,
                     size_t msg_size)
{
    if (r->code >= 200 && r->code <= 299) {
        cwd_known(s, path);
        return KXFTPC_OK;
    }
    s->cwd[0] = 0;
    int rc = kxftpc_map_reply(r->code, 1);
    if (rc == KXFTPC_E_FAIL) rc = KXFTPC_E_NOT_FOUND;
    if (r->code == 421) s->connected = 0;
    quote(msg, msg_size, k_msg_cwd, r->text);
    return rc;
}

static int cwd(kxftpc_sess *s, const char *path, char *msg, size_t msg_size)
{
    kxftpc_reply r = {};
    int rc = kxftpc_cmd(s, "CWD", path, &r, msg, msg_size);
    if (!rc) rc = cwd_judge(s, &r, path, msg, msg_size);
    kxftpc_reply_free(&r);
    return rc;
}

/* ==================================================================== */
/*  Passive data connections                                            */
/* ==================================================================== */

/* Where a passive reply sends us. */
struct target {
    char host[64];
    char said[32];   /* the address a PASV reply gave; empty for EPSV */
    int  port;
    int32_t nat;
};

/* The answer to EPSV: 0 with the target, 1 when the server has no EPSV (PASV from now on). */
static int epsv_judge(kxftpc_sess *s, const kxftpc_reply *r, target *to, char *msg,
                      size_t msg_size)
{
    if (r->code == 229) {
        to->port = kxftpc_parse_epsv(r->text);
        if (to->port < 1) {
            quote(msg, msg_size, k_msg_epsv_port, r->text);
            return KXFTPC_E_FAIL;
        }
        snprintf(to->host, sizeof to->host, "%s", s->peer);
        s->epsv_ok = 1;
        return KXFTPC_OK;
    }
    if (r->code >= 500) {
        s->epsv_refused = 1;
        return 1;   /* try PASV */
    }
    return refuse(s, r, 0, "EPSV", msg, msg_size);
}

static int pasv_judge(kxftpc_sess *s, const kxftpc_reply *r, target *to, char *msg,
                      size_t msg_size)
{
    if (r->code != 227) return refuse(s, r, 0, "PASV", msg, msg_size);
    to->port = kxftpc_parse_pasv(r->text, s->peer, to->host, sizeof to->host, &to->nat, to->said,
                                 sizeof to->said);
    if (to->port < 1) {
        quote(msg, msg_size, k_msg_pasv_addr, r->text);
        return KXFTPC_E_FAIL;
    }
    return KXFTPC_OK;
}

static int passive_judge(kxftpc_sess *s, const char *verb, const kxftpc_reply *r, target *to,
                         char *msg, size_t msg_size)
{
    return verb[0] == 'E' ? epsv_judge(s, r, to, msg, msg_size)
                          : pasv_judge(s, r, to, msg, msg_size);
}

/* CWD folder and the passive command in one batch. A refused CWD still has the passive reply
 * behind it, which is read to keep in step. */
static int passive_in(kxftpc_sess *s, const char *folder, const char *verb, kxftpc_reply *r,
                      char *msg, size_t msg_size)
{
    const line l[] = {{"CWD", folder}, {verb, nullptr}};
    int rc = send_lines(s, l, 2, msg, msg_size);
    if (!rc) rc = batch_answer(s, "CWD", r, msg, msg_size);
    if (rc) return rc;
    rc = cwd_judge(s, r, folder, msg, msg_size);
    if (rc) {
        char scratch[512];
        if (s->connected) skip_replies(s, l + 1, 1, scratch, sizeof scratch);
        return rc;
    }
    return batch_answer(s, verb, r, msg, msg_size);
}

/* Asks where to connect. folder, when not NULL, is entered first (in the same round trip unless
 * the session is careful). */
static int passive(kxftpc_sess *s, const char *folder, target *to, char *msg, size_t msg_size)
{
    if (folder && in_folder(s, folder)) folder = nullptr;
    if (folder && s->careful) {
        int rc = cwd(s, folder, msg, msg_size);
        if (rc) return rc;
        folder = nullptr;
    }
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    const char *verb = s->epsv_refused ? "PASV" : "EPSV";
    int rc = folder ? passive_in(s, folder, verb, &r, msg, msg_size)
                    : kxftpc_cmd(s, verb, nullptr, &r, msg, msg_size);
    if (!rc) rc = passive_judge(s, verb, &r, to, msg, msg_size);
    if (rc != 1) return rc;
    rc = kxftpc_cmd(s, "PASV", nullptr, &r, msg, msg_size);
    return rc ? rc : pasv_judge(s, &r, to, msg, msg_size);
}

static int dial(kxftpc_sess *s, const target *to, char *msg, size_t msg_size)
{
    const kxftpc_transport *t = s->transport;
    char err[256] = "";
    void *h = nullptr;
    if (kxftpc_cancelled(s)) {
        snprintf(msg, msg_size, k_msg_data_conn, "connect", k_cancelled);
        return KXFTPC_E_CONN;
    }
    int rc = t->connect(t->ctx, to->host, (unsigned)to->port, kxftpc_limits.connect_ms, &h, err,
                        sizeof err);
    if (rc || !h) {
        snprintf(msg, msg_size, k_msg_data_connect, to->host, to->port, err[0] ? err : k_failed);
        return KXFTPC_E_CONN;
    }
    s->xfer.conn.transport = t;
    s->xfer.conn.handle = h;
    s->xfer.conn.pos = s->xfer.conn.fill = 0;
    return KXFTPC_OK;
}

static int data_tls_early(kxftpc_sess *s, char *msg, size_t msg_size);

static int connect_data(kxftpc_sess *s, const target *to, char *msg, size_t msg_size)
{
    int rc = dial(s, to, msg, msg_size);
    if (!rc) rc = data_tls_early(s, msg, msg_size);
    if (rc && tracing()) fprintf(stderr, k_trace_data_failed, to->host, to->port, msg);
    if (rc) return rc;
    if (tracing())
        fprintf(stderr, k_trace_data, to->host, to->port, to->said[0] ? "PASV said " : "EPSV",
                to->said,
                to->nat                                              ? k_trace_nat
                : to->said[0] && strcmp(to->said, to->host) != 0 ? k_trace_other
                                                                     : "");
    return KXFTPC_OK;
}

/* Opens the data connection, entering folder first when it is given. */
static int open_data(kxftpc_sess *s, const char *folder, char *msg, size_t msg_size)
{
    conn_close(&s->xfer.conn);
    s->spare_at = 0;
    target to = {};
    int rc = passive(s, folder, &to, msg, msg_size);
    return rc ? rc : connect_data(s, &to, msg, msg_size);
}

/* conn.tls: no TLS yet, the handshake begun (its first step taken), done. */
static constexpr int k_tls_begun = 2;
static constexpr int k_tls_done = 1;

/* The first step of a data connection's handshake, which a table of version 2 takes without
 * waiting on the server: the ClientHello goes out. */
static int data_tls_begin(kxftpc_sess *s, char *msg, size_t msg_size)
{
    const kxftpc_transport *t = s->xfer.conn.transport;
    char err[256] = "";
    int r = t->start_tls(t->ctx, s->xfer.conn.handle, s->host, err, sizeof err);
    if (r == 0 || r == KXFTPC_TLS_AGAIN) {
        s->xfer.conn.tls = r ? k_tls_begun : k_tls_done;
        return KXFTPC_OK;
    }
    snprintf(msg, msg_size, k_msg_data_tls, err[0] ? err : k_failed);
    return r == KXFTPC_TLS_REFUSED ? KXFTPC_E_AUTH : KXFTPC_E_CONN;
}

/* TLS on the data connection, finished after the preliminary reply to the transfer command.
 * A handshake begun before that command and given up by the server (pyftpdlib drops a data
 * connection whose ClientHello comes first) makes the session begin it after the reply from
 * now on, across logins. */
static int data_tls(kxftpc_sess *s, char *msg, size_t msg_size)
{
    kxftpc_conn *c = &s->xfer.conn;
    if (!s->prot_p || c->tls == k_tls_done) return KXFTPC_OK;
    bool early = c->tls == k_tls_begun;
    if (!early && c->transport && c->transport->version >= 2) {
        int rc = data_tls_begin(s, msg, msg_size);
        if (rc || c->tls == k_tls_done) return rc;
    }
    char err[256] = "";
    int rc = start_tls(s, c, err, sizeof err);
    if (!rc) {
        c->tls = k_tls_done;
        return KXFTPC_OK;
    }
    if (early && rc == KXFTPC_E_CONN) s->tls_late = 1;
    snprintf(msg, msg_size, k_msg_data_tls, err[0] ? err : k_failed);
    return rc;
}

/* The ClientHello goes out right after the connect, beside the transfer command, instead of
 * after its reply: one round trip less per listing and read. A server that drops the
 * connection at once has dropped it for the early ClientHello (pyftpdlib closes a data
 * connection whose handshake comes before the transfer command, and is sometimes quick
 * enough that the ClientHello finds it closed): the handshake waits for the reply from now
 * on, and the operation is tried once more. */
static int data_tls_early(kxftpc_sess *s, char *msg, size_t msg_size)
{
    if (!s->prot_p || s->tls_late || s->transport->version < 2) return KXFTPC_OK;
    int rc = data_tls_begin(s, msg, msg_size);
    if (rc == KXFTPC_E_CONN) s->tls_late = 1;
    if (rc) conn_close(&s->xfer.conn);
    return rc;
}

/* ==================================================================== */
/*  Transfers                                                           */
/* ==================================================================== */

/* Waits for ABOR's own answer (225 or 226). Before it may come, in any order, the broken-off
 * transfer's replies (426, 451, 551, a 226 or 250 if it had just finished) and preliminaries;
 * a server that does not know ABOR answers it with 500 or 502. Any other reply, or no answer
 * within the limit, means the stream is out of step. */
static int await_abor(kxftpc_sess *s, kxftpc_reply *r, bool *over, char *msg, size_t msg_size)
{
    int64_t until = mono_ms() + k_abort_wait_ms;
    bool ended = false;   /* the transfer's own final reply came */
    for (int i = 0; i < k_abort_replies; i++) {
        int rc = read_reply_by(s, r, until, msg, msg_size);
        if (rc) {
            if (strcmp(msg, k_msg_ctrl_timeout) == 0)
                snprintf(msg, msg_size, k_msg_abor_silent, k_abort_wait_ms);
            return rc;
        }
        int c = r->code;
        /* The transfer's final reply before ABOR's own answer: nothing of either is still owed,
         * so the stream is in step without asking PWD. */
        if (c == 225 || c == 226) *over = ended && !s->careful;
        if (c == 225 || c == 226 || c == 500 || c == 502) return KXFTPC_OK;
        if (c == 250 || c >= 400) ended = true;
        if (c < 200 || c == 250 || c >= 400) continue;
        return out_of_step(s, k_msg_out_of_step, "ABOR", r->text, msg, msg_size);
    }
    s->connected = 0;
    conn_close(&s->ctrl);
    snprintf(msg, msg_size, k_msg_abor_lost, k_abort_replies);
    return KXFTPC_E_CONN;
}

/* Confirms the stream is in step with PWD: a late reply of the aborted transfer (a 226 sent
 * after the abort's answer) is skipped until PWD's own 257 arrives. */
static int confirm(kxftpc_sess *s, kxftpc_reply *r, char *msg, size_t msg_size)
{
    int rc = send_line(s, "PWD", nullptr, msg, msg_size);
    for (int i = 0; !rc && i <= k_abort_replies; i++) {
        rc = read_reply(s, r, msg, msg_size);
        if (!rc && r->code == 257) return KXFTPC_OK;
    }
    if (rc) return rc;
    s->connected = 0;
    conn_close(&s->ctrl);
    snprintf(msg, msg_size, "%s", k_msg_abor_resync);
    return KXFTPC_E_CONN;
}

/* The data connection of an ABOR sent first: read and dropped until the server ends it, for at
 * most the abort's wait, then closed. */
static void drain_data(kxftpc_sess *s)
{
    char scrap[k_chunk];
    int64_t until = mono_ms() + k_abort_wait_ms;
    while (s->xfer.conn.handle && wait_read(s, &s->xfer.conn, scrap, k_chunk, until) > 0) {
    }
    conn_close(&s->xfer.conn);
}

int kxftpc_abort_xfer(kxftpc_sess *s, char *msg, size_t msg_size)
{
    /* Closing the data socket first makes servers that wait for the client to stop reading
     * notice the abort at once. A session that lost its server to that over TLS (ProFTPD ends
     * the whole session when a TLS write meets the closed socket) sends ABOR first and lets the
     * server end the data connection. */
    bool abor_first = s->abor_first && s->prot_p && s->xfer.running && s->xfer.conn.handle;
    if (!abor_first) conn_close(&s->xfer.conn);
    if (!s->xfer.running) return KXFTPC_OK;
    s->xfer.running = 0;
    call_budget budget(s);
    if (tracing()) fputs(abor_first ? k_trace_abor_first : k_trace_abor, stderr);
    if (write_all(s, &s->ctrl, "ABOR\r\n", 6) != 6) {
        conn_close(&s->xfer.conn);
        s->connected = 0;
        snprintf(msg, msg_size, "%s", k_msg_abor_write);
        return KXFTPC_E_CONN;
    }
    if (abor_first) drain_data(s);
    kxftpc_reply r = {};
    bool over = false;
    int rc = await_abor(s, &r, &over, msg, msg_size);
    if (rc && s->prot_p && strcmp(msg, k_msg_ctrl_closed) == 0) s->abor_first = 1;
    if (!rc && !over) rc = confirm(s, &r, msg, msg_size);
    /* ABOR's answer may come after PWD's (ftp-srv answers commands as they finish). */
    if (!rc && !over) s->abor_late = 1;
    kxftpc_reply_free(&r);
    return rc;
}

/* Aborts after an earlier failure, whose message and code stand. */
static int abort_after(kxftpc_sess *s, int rc)
{
    char scratch[512];
    s->xfer.running = 1;
    kxftpc_abort_xfer(s, scratch, sizeof scratch);
    return rc;
}

/* Breaks off the running transfer with an ABOR that rides ahead of the next batch, where the
 * server has kept to the order of such batches so far (every server of the suite does): a
 * seek, or the play path's SIZE, then costs no round trip of its own. False: abort the
 * careful way. */
static bool abort_ahead(kxftpc_sess *s)
{
    if (!s->xfer.running || !s->connected || s->careful || s->abor_alone) return false;
    conn_close(&s->xfer.conn);
    s->xfer.running = 0;
    s->abor_owed = 1;
    return true;
}

/* The reply that ends a transfer, after up to three preliminary ones. */
static int final_reply(kxftpc_sess *s, const char *verb, int path, char *msg, size_t msg_size)
{
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    for (int i = 0; i < 4; i++) {
        int rc = read_reply(s, &r, msg, msg_size);
        if (rc) return rc;
        /* With link probes behind the listing, a 250 may be the first probe's CWD answered
         * while the listing still ran: only a 226 ends it then. */
        if (r.code == 250 && s->ahead_owed) break;
        if (r.code == 226 || r.code == 250) return KXFTPC_OK;
        if (r.code >= 400 && r.code < 500) return refuse(s, &r, 0, verb, msg, msg_size);
        if (r.code >= 500) return refuse(s, &r, path, verb, msg, msg_size);
        if (r.code >= 200) return out_of_step(s, k_msg_out_of_step, verb, r.text, msg, msg_size);
    }
    if (r.code == 250) return out_of_step(s, k_msg_out_of_step, verb, r.text, msg, msg_size);
    s->connected = 0;
    quote(msg, msg_size, k_msg_prelim, r.text);
    return KXFTPC_E_FAIL;
}

static int read_listing(kxftpc_sess *s, const char *verb, kxftpc_buf *body, char *msg,
                        size_t msg_size)
{
    char chunk[k_chunk];
    for (;;) {
        int n = wait_read(s, &s->xfer.conn, chunk, k_chunk, 0);
        if (n == 0) return KXFTPC_OK;
        if (n < 0 || n > k_chunk) {
            snprintf(msg, msg_size, k_msg_data_conn, verb, data_failure(n));
            return abort_after(s, KXFTPC_E_CONN);
        }
        if (body->len + (size_t)n > k_listing_max) {
            snprintf(msg, msg_size, k_msg_listing_big, verb, (unsigned)k_listing_max);
            return abort_after(s, KXFTPC_E_FAIL);
        }
        if (kxftpc_buf_add(body, chunk, (size_t)n)) {
            snprintf(msg, msg_size, "%s", k_msg_oom);
            return abort_after(s, KXFTPC_E_FAIL);
        }
    }
}

/* The batch's CWD failed: the listing behind it, of another folder, is broken off. */
static int entered_not(kxftpc_sess *s, const kxftpc_reply *r, int rc)
{
    if (r->code < 200) return abort_after(s, rc);
    conn_close(&s->xfer.conn);
    return rc;
}

/* Links per batch: their CWD and SIZE lines (a few KiB) fit the socket buffers of both sides,
 * so neither side can stall the other. */
static constexpr int k_probe_batch = 64;

/* The probes of links that travel in the listing's own write: the links of the same folder that
 * the server had to tell last time. Their answers come right after the listing's final reply,
 * which saves the round trip of probes sent after it. */
struct ahead_probes {
    kxftpc_buf path[k_probe_batch] = {};
    int n = 0;
    ~ahead_probes()
    {
        for (kxftpc_buf &p : path) kxftpc_buf_free(&p);
    }
};

/* The probes to send with a listing of folder: none over TLS (a data handshake may have to wait
 * for the reply), after a server mixed them up once, or when the folder's links are not known;
 * none behind an ABOR either (pure-ftpd reads what came behind an ABOR that meets its transfer
 * in pieces: it would throw away the listing's commands and answer some of the probes). */
static void probes_ahead(const kxftpc_sess *s, const char *folder, ahead_probes *a)
{
    if (s->probes_after || s->tls || s->prot_p || s->abor_owed || !folder ||
        strcmp(s->ahead, folder))
        return;
    for (const char *name = s->ahead + strlen(s->ahead) + 1; *name && a->n < k_probe_batch;
         name += strlen(name) + 1) {
        if (kxftpc_path_join(&a->path[a->n], folder, name)) {
            a->n = 0;
            return;
        }
        a->n++;
    }
}

/* A listing whose probes went with it ended before their answers were read: they are given up
 * with the session, and probes wait for the listing on this server from now on. */
static int ahead_lost(kxftpc_sess *s, const char *verb, int rc, char *msg, size_t msg_size)
{
    s->ahead_owed = 0;
    s->probes_after = 1;
    s->connected = 0;
    conn_close(&s->xfer.conn);
    if (rc < 0) return rc;
    quote(msg, msg_size, k_msg_ahead_lost, verb);
    return KXFTPC_E_CONN;
}

/* Whether batches that wait on EPSV's answer are safe: the server has answered EPSV before, or
 * FEAT offered it, and has not broken a batch. */
static bool piped_ok(const kxftpc_sess *s)
{
    return (s->epsv_ok || s->epsv) && !s->epsv_refused && !s->careful;
}

/* CWD (folder, unless NULL), EPSV and the listing command in one batch; the data connection is
 * opened while the listing command travels. r gets the listing command's reply. 1: EPSV failed,
 * go the careful way; 2: the listing command was refused, try it the careful way. */
static int list_piped(kxftpc_sess *s, const char *folder, const char *verb,
                      const ahead_probes *a, kxftpc_reply *r, char *msg, size_t msg_size)
{
    line l[3 + 2 * k_probe_batch];
    int n = 0, entered = KXFTPC_OK;
    if (folder) l[n++] = {"CWD", folder};
    l[n++] = {"EPSV", nullptr};
    l[n++] = {verb, nullptr};
    for (int i = 0; i < a->n; i++) {
        l[n + 2 * i] = {"CWD", a->path[i].data};
        l[n + 2 * i + 1] = {"SIZE", a->path[i].data};
    }
    int rc = send_lines(s, l, n + 2 * a->n, msg, msg_size);
    if (!rc) s->ahead_owed = a->n;
    if (!rc && folder) rc = batch_answer(s, "CWD", r, msg, msg_size);
    if (rc) return rc;
    if (folder) entered = cwd_judge(s, r, folder, msg, msg_size);
    if (!s->connected) return entered;
    char scratch[512];
    char *m = entered ? scratch : msg;
    size_t ms = entered ? sizeof scratch : msg_size;
    rc = batch_answer(s, "EPSV", r, m, ms);
    if (rc) return entered ? entered : rc;
    target to = {};
    rc = epsv_judge(s, r, &to, m, ms);
    if (rc) {
        if (rc != 1) s->careful = 1;   /* a 5xx only means PASV from now on */
        int skipped = skip_replies(s, l + n - 1, 1, m, ms);
        return entered ? entered : skipped ? skipped : rc;
    }
    rc = connect_data(s, &to, m, ms);
    if (rc) {
        s->connected = 0;   /* the listing waits for a connection that will not come */
        return entered ? entered : rc;
    }
    rc = batch_answer(s, verb, r, m, ms);
    if (rc) return entered ? entered : rc;
    if (entered) return entered_not(s, r, entered);
    return batch_suspect(r) ? batch_refused(s) : KXFTPC_OK;
}

/* Gathers a listing with verb in folder (NULL: the current folder). */
static int collect_once(kxftpc_sess *s, const char *folder, const char *verb, kxftpc_buf *body,
                        int *code_out, char *msg, size_t msg_size)
{
    *code_out = 0;
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    ahead_probes a;
    if (piped_ok(s)) probes_ahead(s, folder, &a);
    if (folder && in_folder(s, folder)) folder = nullptr;
    conn_close(&s->xfer.conn);
    s->spare_at = 0;
    int rc = piped_ok(s) ? list_piped(s, folder, verb, &a, &r, msg, msg_size) : 1;
    if (rc && s->ahead_owed) rc = ahead_lost(s, verb, rc, msg, msg_size);
    bool retried = rc == k_try_careful;
    if (rc == 1 || retried) {
        rc = open_data(s, folder, msg, msg_size);
        if (!rc) rc = kxftpc_cmd(s, verb, nullptr, &r, msg, msg_size);
        if (!rc) blame_batch(s, retried, &r);
    }
    if (rc || r.code == 226 || r.code == 250) {
        /* 226 at once: some servers finish an empty listing without a preliminary reply. */
        conn_close(&s->xfer.conn);
        return rc;
    }
    if (r.code != 125 && r.code != 150) {
        *code_out = r.code;
        conn_close(&s->xfer.conn);
        return refuse(s, &r, 1, verb, msg, msg_size);
    }
    rc = data_tls(s, msg, msg_size);
    if (rc) return abort_after(s, rc);
    rc = read_listing(s, verb, body, msg, msg_size);
    if (rc) return rc;
    conn_close(&s->xfer.conn);
    /* The final reply is read when the link probes, sent first, have their answers coming. */
    s->list_owed = verb;
    return KXFTPC_OK;
}

/* A listing lost to a data handshake begun too early for the server is fetched once more
 * with the handshake after the reply. */
static int collect(kxftpc_sess *s, const char *folder, const char *verb, kxftpc_buf *body,
                   int *code_out, char *msg, size_t msg_size)
{
    int32_t late = s->tls_late;
    int rc = collect_once(s, folder, verb, body, code_out, msg, msg_size);
    if (rc && s->ahead_owed) return ahead_lost(s, verb, rc, msg, msg_size);
    if (!rc || late || !s->tls_late || !s->connected) return rc;
    body->len = 0;
    return collect_once(s, folder, verb, body, code_out, msg, msg_size);
}

static int size_judge(kxftpc_sess *s, const kxftpc_reply *r, int64_t *size_out, char *msg,
                      size_t msg_size);

/* A link that could be entered leads to a folder; a size the listing gave is the link's own
 * length, not the folder's. */
static int link_is_folder(kxftpc_entry *e)
{
    e->folder = 1;
    e->size = -1;
    return KXFTPC_OK;
}

/* What SIZE's answer tells of a link that is no folder: a file (of unknown size when the 213
 * has no number), or nothing usable, which is marked for removal unless the listing keeps
 * links that lead nowhere (then its size is unknown: the listing's is the link's own length). */
static int link_sized(kxftpc_sess *s, const kxftpc_reply *r, kxftpc_entry *e, char *msg,
                      size_t msg_size)
{
    int64_t size = -1;
    int rc = size_judge(s, r, &size, msg, msg_size);
    if (!rc || r->code == 213) e->size = size;
    else if (rc != KXFTPC_E_NOT_FOUND && rc != KXFTPC_E_UNSUPPORTED) return rc;
    else if (s->keep_dangling) e->size = -1;
    else e->kind = -1;
    return KXFTPC_OK;
}

/* A link is entered to learn whether it leads to a folder; failing that, SIZE tells whether it
 * leads to a file. A link that leads nowhere usable is marked for removal. */
static int probe(kxftpc_sess *s, const char *path, kxftpc_entry *e, char *msg, size_t msg_size)
{
    int rc = cwd(s, path, msg, msg_size);
    if (!rc) return link_is_folder(e);
    if (rc != KXFTPC_E_NOT_FOUND) return rc;
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    rc = kxftpc_cmd(s, "SIZE", path, &r, msg, msg_size);
    if (rc) return rc;
    return link_sized(s, &r, e, msg, msg_size);
}

/* The answers to one link's CWD and SIZE, sent together: the SIZE answer counts only when the
 * CWD failed as not found. A 213 for the CWD or another 2xx for the SIZE shows a server that
 * mixes up a batch. */
static int probe_answer(kxftpc_sess *s, const char *path, kxftpc_entry *e, int64_t until,
                        char *msg, size_t msg_size)
{
    kxftpc_reply cw = {}, sz = {};
    kxftpc_buf_guard g1{&cw.full}, g2{&sz.full};
    int rc = batch_answer_by(s, "CWD", &cw, until, msg, msg_size);
    if (rc) return rc;
    int entered = cwd_judge(s, &cw, path, msg, msg_size);
    if (!s->connected) return entered;   /* 421: the server is gone, SIZE's answer with it */
    char scratch[512];
    rc = batch_answer_by(s, "SIZE", &sz, until, scratch, sizeof scratch);
    if (rc && entered && entered != KXFTPC_E_NOT_FOUND) return entered;
    if (rc) {
        snprintf(msg, msg_size, "%s", scratch);
        return rc;
    }
    if (!entered) return link_is_folder(e);
    if (entered != KXFTPC_E_NOT_FOUND) return entered;
    return link_sized(s, &sz, e, msg, msg_size);
}

/* A link's target names an entry of the folder just listed when it is a bare name, "./name" or
 * the folder's own path and "/name"; that entry's name, or NULL. Anything else (another folder,
 * "..", a trailing "/") is the server's to tell. */
static const char *local_name(const char *folder, const char *target)
{
    if (!target) return nullptr;
    if (target[0] == '/') {
        size_t n = strlen(folder);
        while (n && folder[n - 1] == '/') n--;
        if (strncmp(target, folder, n) || target[n] != '/') return nullptr;
        target += n + 1;
    }
    while (target[0] == '.' && target[1] == '/') target += 2;
    if (!target[0] || strchr(target, '/') || !strcmp(target, ".") || !strcmp(target, ".."))
        return nullptr;
    return target;
}

/* The entry of the listing named name, through idx (entry indexes sorted by name); NULL when
 * there is none or more than one. */
static const kxftpc_entry *named(const kxftpc_entries *out, const size_t *idx, const char *name)
{
    auto below = [out](size_t a, const char *n) { return strcmp(out->items[a].name, n) < 0; };
    const size_t *at = std::lower_bound(idx, idx + out->count, name, below);
    if (at == idx + out->count || strcmp(out->items[*at].name, name)) return nullptr;
    if (at + 1 < idx + out->count && !strcmp(out->items[at[1]].name, name)) return nullptr;
    return &out->items[*at];
}

/* Links followed from one link through links of the same listing; a longer chain, or a loop,
 * is left to the server. */
static constexpr int k_local_hops = 8;

/* What the listing tells of where link e leads: 1 a folder, 0 a file of known size (*size),
 * -1 nothing sure (a target elsewhere, not listed, such as a dotfile LIST leaves out or a name
 * the server hides, or a link that leaves the folder). */
static int leads_to(const kxftpc_entries *out, const size_t *idx, const char *folder,
                    const kxftpc_entry *e, int64_t *size)
{
    for (int hop = 0; hop < k_local_hops; hop++) {
        const char *name = local_name(folder, e->link);
        const kxftpc_entry *t = name ? named(out, idx, name) : nullptr;
        if (!t) return -1;
        if (t->kind == KXFTPC_K_DIR) return 1;
        if (t->kind == KXFTPC_K_FILE) {
            *size = t->size;
            return t->size >= 0 ? 0 : -1;
        }
        if (t->kind != KXFTPC_K_LINK) return -1;
        e = t;
    }
    return -1;
}

/* Gives the links whose targets lie in the listed folder their kind from the listing itself, so
 * they cost no probe. Returns a mark per entry (1: told) to free, or NULL when no link was told
 * (or memory ran out: then the server is asked about every link). */
static unsigned char *local_links(const char *folder, kxftpc_entries *out)
{
    size_t n = out->count, i = 0;
    while (i < n && !(out->items[i].kind == KXFTPC_K_LINK &&
                      local_name(folder, out->items[i].link)))
        i++;
    if (i == n) return nullptr;
    size_t *idx = (size_t *)malloc(n * sizeof *idx);
    unsigned char *told = (unsigned char *)calloc(n, 1);
    bool any = false;
    if (idx && told) {
        for (size_t j = 0; j < n; j++) idx[j] = j;
        std::sort(idx, idx + n, [out](size_t a, size_t b) {
            return strcmp(out->items[a].name, out->items[b].name) < 0;
        });
        for (; i < n; i++) {
            kxftpc_entry *e = &out->items[i];
            int64_t size = -1;
            int kind = e->kind == KXFTPC_K_LINK && !kxftpc_hidden(e->name)
                           ? leads_to(out, idx, folder, e, &size) : -1;
            if (kind == 1) link_is_folder(e);
            else if (kind == 0) e->size = size;
            told[i] = kind >= 0;
            any |= kind >= 0;
        }
    }
    free(idx);
    if (!any) {
        free(told);
        return nullptr;
    }
    return told;
}

/* Link probing ends this long (io_ms) after it began: the links not probed by then are listed
 * as links of unknown kind, so a slow server still gets its listing. */
static constexpr int k_probes_late = 1;

/* Probing ran out of time while answers were owed: they are given up with the session (the
 * next call logs in again); the listing stands. */
static int probes_late(kxftpc_sess *s, int rc, int64_t until)
{
    if (rc != KXFTPC_E_CONN || mono_ms() < until || kxftpc_cancelled(s)) return rc;
    s->connected = 0;
    conn_close(&s->ctrl);
    return k_probes_late;
}

/* Probes the links at index at[0..n) in one round trip. A failure is returned once every reply
 * of the batch is read, so the session stays in step. */
static int probe_batch(kxftpc_sess *s, const char *folder, kxftpc_entries *out, const size_t *at,
                       int n, int64_t until, size_t *late_from, char *msg, size_t msg_size)
{
    kxftpc_buf path[k_probe_batch] = {};
    line l[2 * k_probe_batch] = {};
    int rc = KXFTPC_OK;
    for (int i = 0; i < n && !rc; i++) {
        if (kxftpc_path_join(&path[i], folder, out->items[at[i]].name)) {
            snprintf(msg, msg_size, "%s", k_msg_oom);
            rc = KXFTPC_E_FAIL;
        }
        l[2 * i] = {"CWD", path[i].data};
        l[2 * i + 1] = {"SIZE", path[i].data};
    }
    if (!rc) rc = send_lines(s, l, 2 * n, msg, msg_size);
    /* The listing's final reply comes before the probes' answers; a listing that ended badly
     * fails as it is, however late. */
    if (!rc) rc = settle_listing(s, true, msg, msg_size);
    for (int i = 0; i < n && s->connected && !rc; i++) {
        rc = probe_answer(s, path[i].data, &out->items[at[i]], until, msg, msg_size);
        if (rc == KXFTPC_E_CONN && (rc = probes_late(s, rc, until)) == k_probes_late)
            *late_from = at[i];
        if (rc && s->connected && rc != KXFTPC_E_CONN) {
            char scratch[512];
            skip_replies(s, l + 2 * (i + 1), 2 * (n - 1 - i), scratch, sizeof scratch);
        }
    }
    for (int i = 0; i < n; i++) kxftpc_buf_free(&path[i]);
    return rc;
}

/* A visible link that the server is asked about: one whose kind the listing did not tell. */
static bool to_probe(const kxftpc_entries *out, const unsigned char *told, size_t i)
{
    return i < out->count && out->items[i].kind == KXFTPC_K_LINK &&
           !kxftpc_hidden(out->items[i].name) && !(told && told[i]);
}

static int probe_all(kxftpc_sess *s, const char *folder, kxftpc_entries *out,
                     const unsigned char *told, int64_t until, size_t *late_from, char *msg,
                     size_t msg_size)
{
    size_t at[k_probe_batch];
    int n = 0;
    bool probed = false;
    for (size_t i = 0; i <= out->count; i++) {
        bool link = to_probe(out, told, i);
        if (link && mono_ms() >= until) {
            *late_from = n ? at[0] : i;
            return k_probes_late;
        }
        if (link && s->careful) {
            kxftpc_buf path = {};
            kxftpc_buf_guard g{&path};
            if (kxftpc_path_join(&path, folder, out->items[i].name)) {
                snprintf(msg, msg_size, "%s", k_msg_oom);
                return KXFTPC_E_FAIL;
            }
            int rc = settle_listing(s, false, msg, msg_size);
            if (rc) return rc;
            rc = probe(s, path.data, &out->items[i], msg, msg_size);
            if (rc == KXFTPC_E_CONN && (rc = probes_late(s, rc, until)) == k_probes_late)
                *late_from = i;
            if (rc) return rc;
            probed = true;
            continue;
        }
        if (link) at[n++] = i;
        if (n == k_probe_batch || (i == out->count && n > 0)) {
            int rc = probe_batch(s, folder, out, at, n, until, late_from, msg, msg_size);
            if (rc) return rc;
            n = 0;
            probed = true;
        }
    }
    /* A reply beyond the probes' (a CWD answered twice) means some answer above was another
     * command's: no link's kind can be trusted. */
    if (probed && s->connected && unasked(s))
        return out_of_step(s, k_msg_surplus, "CWD", "", msg, msg_size);
    return KXFTPC_OK;
}

/* The entry of link name that the server is still to tell of, or NULL. */
static kxftpc_entry *untold(kxftpc_entries *out, const unsigned char *told, const char *name)
{
    for (size_t i = 0; i < out->count; i++)
        if (to_probe(out, told, i) && !strcmp(out->items[i].name, name)) return &out->items[i];
    return nullptr;
}

/* Applies one link's answers that came with the listing. Only the plain answers are taken
 * (entered or 550; a size or a 5xx): a server that answers a command behind a listing
 * otherwise (450 "transfer in progress") has its links probed again after the listing, and
 * probes wait for the listing from now on. 1: the link has its kind. */
static int ahead_told(kxftpc_sess *s, const char *path, const kxftpc_reply *cw,
                      const kxftpc_reply *sz, kxftpc_entry *e)
{
    bool entered = cw->code >= 200 && cw->code < 300;
    if (entered) cwd_known(s, path);
    else if (cw->code != 550) s->cwd[0] = 0;
    if (!(entered || cw->code == 550) || !(sz->code == 213 || sz->code >= 500)) {
        s->probes_after = 1;
        return 0;
    }
    if (!e) return 0;
    if (entered) return link_is_folder(e), 1;
    char scratch[512];
    return link_sized(s, sz, e, scratch, sizeof scratch) ? 0 : 1;
}

/* Reads the listing's final reply and then the answers to the probes that went with it; the
 * links they tell of are marked 2 in told. The first answer is due at once from a server that
 * keeps commands behind a listing; one that throws them away is given up within
 * k_abort_wait_ms (a new login is cheaper than the wait), and probes wait for the listing on it
 * from now on. */
static int ahead_answers(kxftpc_sess *s, const char *folder, kxftpc_entries *out,
                         unsigned char *told, char *msg, size_t msg_size)
{
    const char *verb = s->list_owed ? s->list_owed : "LIST";
    int rc = settle_listing(s, true, msg, msg_size);
    if (rc) return ahead_lost(s, verb, rc == KXFTPC_E_CONN ? rc : 1, msg, msg_size);
    int64_t until = mono_ms() + std::min(k_abort_wait_ms, io_ms(s));
    const char *name = s->ahead + strlen(s->ahead) + 1;
    for (int k = 0; k < s->ahead_owed; k++, name += strlen(name) + 1) {
        kxftpc_buf path = {};
        kxftpc_buf_guard gp{&path};
        kxftpc_reply cw = {}, sz = {};
        kxftpc_buf_guard g1{&cw.full}, g2{&sz.full};
        if (kxftpc_path_join(&path, folder, name)) {
            snprintf(msg, msg_size, "%s", k_msg_oom);
            return ahead_lost(s, verb, KXFTPC_E_FAIL, msg, msg_size);
        }
        rc = batch_answer_by(s, "CWD", &cw, until, msg, msg_size);
        if (!rc) rc = batch_answer_by(s, "SIZE", &sz, 0, msg, msg_size);
        if (rc && k == 0 && !strcmp(msg, k_msg_ctrl_timeout))
            snprintf(msg, msg_size, k_msg_ahead_silent, verb, k_abort_wait_ms);
        if (rc) return ahead_lost(s, verb, rc, msg, msg_size);
        until = 0;
        kxftpc_entry *e = told ? untold(out, told, name) : nullptr;
        if (ahead_told(s, path.data, &cw, &sz, e)) told[e - out->items] = 2;
    }
    s->ahead_owed = 0;
    if (s->connected && unasked(s)) {
        s->probes_after = 1;
        return out_of_step(s, k_msg_surplus, "CWD", "", msg, msg_size);
    }
    return KXFTPC_OK;
}

/* Remembers the links of folder that only the server could tell (those of told 0 or 2), for the
 * next listing of it to probe them in its own write; a folder with none, or with more than fit,
 * is forgotten. */
static void remember_links(kxftpc_sess *s, const char *folder, const kxftpc_entries *out,
                           const unsigned char *told)
{
    char memo[sizeof s->ahead];
    size_t at = strlen(folder) + 1;
    int n = 0;
    bool fits = at < sizeof memo;
    if (fits) memcpy(memo, folder, at);
    for (size_t i = 0; fits && i < out->count; i++) {
        const kxftpc_entry *e = &out->items[i];
        if ((e->kind != KXFTPC_K_LINK && e->kind != -1) || kxftpc_hidden(e->name) ||
            (told && told[i] == 1))
            continue;
        size_t len = strlen(e->name) + 1;
        fits = n < k_probe_batch && at + len < sizeof memo;
        if (fits) memcpy(memo + at, e->name, len);
        at += len;
        n++;
    }
    if (fits && n) {
        memo[at] = 0;
        memcpy(s->ahead, memo, at + 1);
    } else if (!strcmp(s->ahead, folder)) {
        s->ahead[0] = 0;
    }
}

/* The links from index `from` on were not probed in time: their kind is unknown (never a
 * file), and so is their size (a size the listing gave is the link's own length). */
static void unprobed(kxftpc_entries *out, const unsigned char *told, size_t from)
{
    for (size_t i = from; i < out->count; i++)
        if (to_probe(out, told, i)) out->items[i].size = -1;
}

/* Every visible link gets its kind, from the listing where it can tell, otherwise from the
 * server within io_ms; the refusals met while probing were expected. */
static int probe_links(kxftpc_sess *s, const char *folder, kxftpc_entries *out, char *msg,
                       size_t msg_size)
{
    unsigned char *told = local_links(folder, out);
    if (s->ahead_owed && !told) told = (unsigned char *)calloc(out->count + 1, 1);
    size_t late_from = 0;
    int rc = s->ahead_owed ? ahead_answers(s, folder, out, told, msg, msg_size) : KXFTPC_OK;
    if (!rc)
        rc = probe_all(s, folder, out, told, mono_ms() + io_ms(s), &late_from, msg, msg_size);
    if (!rc) remember_links(s, folder, out, told);
    if (rc == k_probes_late) {
        unprobed(out, told, late_from);
        if (!strcmp(s->ahead, folder)) s->ahead[0] = 0;
        rc = KXFTPC_OK;
    }
    free(told);
    if (rc) return rc;
    if (msg_size) msg[0] = 0;
    size_t kept = 0;   /* the names of dropped entries stay in the listing's store */
    for (size_t i = 0; i < out->count; i++)
        if (out->items[i].kind >= 0) out->items[kept++] = out->items[i];
    out->count = kept;
    return KXFTPC_OK;
}

/* MLSD where FEAT offered it; a server that then refuses it as unknown gets LIST from now on. */
static int gather(kxftpc_sess *s, const char *folder, kxftpc_buf *body, int *hint, char *msg,
                  size_t msg_size)
{
    int code = 0, rc;
    if (s->mlst) {
        rc = collect(s, folder, "MLSD", body, &code, msg, msg_size);
        if (!rc) {
            *hint = KXFTPC_D_MLSD;
            return KXFTPC_OK;
        }
        if (code != 500 && code != 502 && code != 504) return rc;
        s->mlst = 0;
        body->len = 0;
    }
    *hint = KXFTPC_D_NONE;
    return collect(s, folder, "LIST", body, &code, msg, msg_size);
}

static int list_inner(kxftpc_sess *s, const char *folder, kxftpc_entries *out, char *msg,
                      size_t msg_size)
{
    if (s->xfer.running && !abort_ahead(s)) {
        int rc = kxftpc_abort_xfer(s, msg, msg_size);
        if (rc) return rc;
    }
    kxftpc_buf body = {};
    int hint = 0;
    int rc = gather(s, folder, &body, &hint, msg, msg_size);
    if (!rc)
        rc = kxftpc_parse_body(body.data ? body.data : "", body.len, hint, kxftpc_now(), out, msg,
                               msg_size);
    kxftpc_buf_free(&body);
    if (!rc) {
        s->dialect = out->dialect;
        s->rejected = out->rejected;
        rc = probe_links(s, folder, out, msg, msg_size);
    } else if (s->ahead_owed) {
        rc = ahead_lost(s, s->list_owed ? s->list_owed : "LIST", rc, msg, msg_size);
    }
    char scratch[512];
    int settled = settle_listing(s, false, rc ? scratch : msg, rc ? sizeof scratch : msg_size);
    if (!rc) rc = settled;
    /* Refusals met on the way (MLSD, probes) were expected. */
    if (!rc && msg_size) msg[0] = 0;
    return rc;
}

int kxftpc_do_list(kxftpc_sess *s, const char *folder, kxftpc_entries *out, char *msg,
                   size_t msg_size)
{
    call_budget budget(s);
    int rc = list_inner(s, folder, out, msg, msg_size);
    if (rc) kxftpc_entries_free(out);
    return rc;
}

/* The number after "213": a value beyond the signed 64-bit range is refused, not wrapped. */
static int size_number(const char *text, int64_t *out)
{
    const char *p = text + (strlen(text) < 3 ? strlen(text) : 3);
    while (*p == ' ') p++;
    if (*p < '0' || *p > '9') return -1;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        int d = *p - '0';
        if (v > (INT64_MAX - d) / 10) return -1;
        v = v * 10 + d;
    }
    *out = v;
    return 0;
}

/* The answer to SIZE: 213 with a number; a server without SIZE is told apart from a path that
 * names no file. */
static int size_judge(kxftpc_sess *s, const kxftpc_reply *r, int64_t *size_out, char *msg,
                      size_t msg_size)
{
    if (r->code == 213) {
        /* "213 File status" without a number (ftp-srv, for an empty file): a size the server
         * does not know, to be taken from the listing as when SIZE is refused. */
        if (size_number(r->text, size_out)) {
            quote(msg, msg_size, k_msg_size_nan, r->text);
            return KXFTPC_E_UNSUPPORTED;
        }
        return KXFTPC_OK;
    }
    if (r->code == 500 || r->code == 502 || r->code == 504) {
        quote(msg, msg_size, k_msg_size, r->text);
        return KXFTPC_E_UNSUPPORTED;
    }
    int rc = refuse(s, r, 1, "SIZE", msg, msg_size);
    return rc == KXFTPC_E_FAIL ? KXFTPC_E_NOT_FOUND : rc;
}

/* The answers to SIZE and CWD of one path: a CWD that succeeds shows a folder, whatever SIZE
 * said (ftp-srv and Twisted answer SIZE of a folder with "213 4096"). */
static int size_or_folder(kxftpc_sess *s, const kxftpc_reply *sz, const kxftpc_reply *cw,
                          const char *path, int64_t *size_out, char *msg, size_t msg_size)
{
    char scratch[512];
    if (cw->code && !cwd_judge(s, cw, path, scratch, sizeof scratch)) {
        *size_out = -1;
        snprintf(msg, msg_size, "%s", k_msg_size_folder);
        return KXFTPC_E_NOT_FOUND;
    }
    if (!s->connected) {   /* 421 to the CWD */
        snprintf(msg, msg_size, "%s", scratch);
        return KXFTPC_E_CONN;
    }
    return size_judge(s, sz, size_out, msg, msg_size);
}

/* A data connection opened ahead of its RETR serves a read that follows within moments (a host
 * asks the size, by a stream URL or an open, just before it reads), and no longer: a server may
 * give up a connection that waits, and one that did must not look like a broken batch. */
static constexpr int64_t k_spare_ms = 5000;

/* Where a SIZE takes EPSV along and connects: a session that batches, without TLS on its data
 * connections (their handshake waits for the transfer's preliminary reply). */
static bool spare_ok(const kxftpc_sess *s)
{
    return piped_ok(s) && !s->prot_p && !s->xfer.running && s->abor_owed != 1;
}

/* The answer to the EPSV that went with SIZE and CWD, and for a file (a 213, a refused CWD) the
 * data connection the RETR that follows needs no round trip for. A failure of the EPSV or the
 * connection only leaves no spare; a lost control connection is a failure. */
static int spare_after(kxftpc_sess *s, const kxftpc_reply *sz, const kxftpc_reply *cw,
                       char *msg, size_t msg_size)
{
    if (cw->code == 421) return KXFTPC_OK;   /* the server is gone, EPSV's answer with it */
    kxftpc_reply p = {};
    kxftpc_buf_guard g{&p.full};
    int rc = batch_answer(s, "EPSV", &p, msg, msg_size);
    if (rc || sz->code != 213 || cw->code < 400) return rc;
    char scratch[512];
    target to = {};
    if (!epsv_judge(s, &p, &to, scratch, sizeof scratch) &&
        !connect_data(s, &to, scratch, sizeof scratch)) {
        s->spare_at = mono_ms();
        return KXFTPC_OK;
    }
    if (s->connected) return KXFTPC_OK;
    snprintf(msg, msg_size, "%s", scratch);
    return KXFTPC_E_CONN;
}

/* SIZE path and, to tell a folder apart, CWD path: in one round trip, or (careful session)
 * CWD only after a 213. With spare, EPSV travels with them and a file gets the data connection
 * of the read that follows. */
static int size_of_file(kxftpc_sess *s, const char *path, bool spare, int64_t *size_out,
                        char *msg, size_t msg_size)
{
    kxftpc_reply sz = {}, cw = {};
    kxftpc_buf_guard g1{&sz.full}, g2{&cw.full};
    if (s->careful) {
        int rc = kxftpc_cmd(s, "SIZE", path, &sz, msg, msg_size);
        if (!rc && sz.code == 213) rc = kxftpc_cmd(s, "CWD", path, &cw, msg, msg_size);
        return rc ? rc : size_or_folder(s, &sz, &cw, path, size_out, msg, msg_size);
    }
    const line l[3] = {{"SIZE", path}, {"CWD", path}, {"EPSV", nullptr}};
    if (spare) {
        conn_close(&s->xfer.conn);
        s->spare_at = 0;
    }
    int rc = send_lines(s, l, spare ? 3 : 2, msg, msg_size);
    if (!rc) rc = batch_answer(s, "SIZE", &sz, msg, msg_size);
    if (rc) return rc;
    if (sz.code == 421) return size_judge(s, &sz, size_out, msg, msg_size);   /* gone */
    rc = batch_answer(s, "CWD", &cw, msg, msg_size);
    if (!rc && spare) rc = spare_after(s, &sz, &cw, msg, msg_size);
    return rc ? rc : size_or_folder(s, &sz, &cw, path, size_out, msg, msg_size);
}

/* A size just asked is not asked again: a host gets a stream URL (with the size) and opens the
 * file (asking the size) within moments. The answer serves one more question, within a few
 * seconds. */
static constexpr int64_t k_sized_ms = 5000;

static bool size_known(kxftpc_sess *s, const char *path, int64_t *size_out)
{
    int64_t age = mono_ms() - s->sized_at;
    bool hit = s->sized[0] && strcmp(s->sized, path) == 0 && age <= k_sized_ms;
    if (hit) *size_out = s->sized_size;
    s->sized[0] = 0;
    return hit;
}

static void size_asked(kxftpc_sess *s, const char *path, int64_t size)
{
    if (strlen(path) >= sizeof s->sized) return;
    snprintf(s->sized, sizeof s->sized, "%s", path);
    s->sized_size = size;
    s->sized_at = mono_ms();
}

/* Takes the spare data connection for a transfer, when there is a fresh one. */
static bool take_spare(kxftpc_sess *s)
{
    bool fresh = s->spare_at && s->xfer.conn.handle && !s->xfer.running &&
                 mono_ms() - s->spare_at <= k_spare_ms;
    s->spare_at = 0;
    if (!fresh) conn_close(&s->xfer.conn);
    return fresh;
}

int kxftpc_do_size(kxftpc_sess *s, const char *path, int64_t *size_out, char *msg,
                   size_t msg_size)
{
    *size_out = -1;
    if (size_known(s, path, size_out)) return KXFTPC_OK;
    call_budget budget(s);
    if (s->xfer.running && !abort_ahead(s)) {
        int rc = kxftpc_abort_xfer(s, msg, msg_size);
        if (rc) return rc;
    }
    int rc = size_of_file(s, path, spare_ok(s), size_out, msg, msg_size);
    if (!rc) size_asked(s, path, *size_out);
    return rc;
}

int kxftpc_do_ready(kxftpc_sess *s, char *msg, size_t msg_size)
{
    call_budget budget(s);
    if (s->xfer.running && !abort_ahead(s)) {
        int rc = kxftpc_abort_xfer(s, msg, msg_size);
        if (rc) return rc;
    }
    bool fresh = s->spare_at && s->xfer.conn.handle && mono_ms() - s->spare_at <= k_spare_ms / 2;
    if (fresh || !piped_ok(s) || s->prot_p) return KXFTPC_OK;
    conn_close(&s->xfer.conn);
    s->spare_at = 0;
    const line l[1] = {{"EPSV", nullptr}};
    kxftpc_reply p = {};
    kxftpc_buf_guard g{&p.full};
    int rc = send_lines(s, l, 1, msg, msg_size);
    if (!rc) rc = batch_answer(s, "EPSV", &p, msg, msg_size);
    if (rc) return rc;
    /* A refused EPSV or a connection that fails only leaves no spare. */
    char scratch[512];
    target to = {};
    if (!epsv_judge(s, &p, &to, scratch, sizeof scratch) &&
        !connect_data(s, &to, scratch, sizeof scratch))
        s->spare_at = mono_ms();
    if (s->connected) return KXFTPC_OK;
    snprintf(msg, msg_size, "%s", scratch);
    return KXFTPC_E_CONN;
}

static int rest_judge(kxftpc_sess *s, const kxftpc_reply *r, char *msg, size_t msg_size)
{
    if (r->code == 350) return KXFTPC_OK;
    if (r->code >= 500 && r->code <= 504) {
        quote(msg, msg_size, k_msg_rest, r->text);
        return KXFTPC_E_UNSUPPORTED;
    }
    return refuse(s, r, 0, "REST", msg, msg_size);
}

/* One command at a time: passive mode, the connection, then REST and RETR. r gets RETR's reply. */
static int retr_careful(kxftpc_sess *s, const char *path, const char *num, kxftpc_reply *r,
                        char *msg, size_t msg_size)
{
    int rc = open_data(s, nullptr, msg, msg_size);
    if (rc) return rc;
    if (num) rc = kxftpc_cmd(s, "REST", num, r, msg, msg_size);
    if (num && !rc) rc = rest_judge(s, r, msg, msg_size);
    if (num && !rc) s->rest_ok = 1;
    return rc ? rc : kxftpc_cmd(s, "RETR", path, r, msg, msg_size);
}

/* RETR's reply after a refused REST of a batch: a transfer from the start must not run on. */
static int after_rest_refused(kxftpc_sess *s, int rc)
{
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    char scratch[512];
    if (!read_reply(s, &r, scratch, sizeof scratch) && r.code < 200) return abort_after(s, rc);
    conn_close(&s->xfer.conn);
    return rc;
}

/* The data connection of a batched RETR failed. A server that refused RETR at once has said so
 * (ProFTPD over TLS then resets the connection it no longer wants), read within the abort's
 * wait: the careful way is tried once more, as for any refused batch, since the refusal may be
 * the batch's own (ftp-srv's 551 "No connector setup" while an abort settles); a refusal there
 * too is the answer. Otherwise RETR waits for a connection that will not come, and the session
 * is given up. */
static int retr_unconnected(kxftpc_sess *s, const line *l, int n, int rc, char *msg,
                            size_t msg_size)
{
    conn_close(&s->xfer.conn);
    int64_t by = mono_ms() + k_abort_wait_ms;
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    char scratch[512];
    for (int i = 1; i < n && s->connected; i++) {
        if (next_reply(s, l[i].verb, &r, by, scratch, sizeof scratch) ||
            !answers_verb(l[i].verb, r.code))
            break;
        if (strcmp(l[i].verb, "RETR") == 0 && r.code >= 500)
            return batch_suspect(&r) ? k_try_careful : refuse(s, &r, 1, "RETR", msg, msg_size);
        if (r.code >= 400) break;
    }
    s->connected = 0;
    return rc;
}

/* The answer to the EPSV that leads the batch l[0..n) of a restart, and the data connection. */
static int retr_connect(kxftpc_sess *s, const line *l, int n, const kxftpc_reply *r, char *msg,
                        size_t msg_size)
{
    target to = {};
    int rc = epsv_judge(s, r, &to, msg, msg_size);
    if (rc) {
        char scratch[512];
        if (rc != 1) s->careful = 1;   /* a 5xx only means PASV from now on */
        int skipped = rc == 1 ? skip_replies(s, l + 1, n - 1, msg, msg_size)
                              : skip_replies(s, l + 1, n - 1, scratch, sizeof scratch);
        return skipped ? skipped : rc;
    }
    rc = connect_data(s, &to, msg, msg_size);
    return rc ? retr_unconnected(s, l, n, rc, msg, msg_size) : KXFTPC_OK;
}

/* EPSV, REST and RETR in one batch, and the data connection opened while REST and RETR travel:
 * a restart costs one round trip (and the connection's handshake overlaps it). Only for a
 * session whose server has answered EPSV already or offered it; RETR joins REST once the server
 * has accepted a REST or offered REST STREAM, so a server that cannot resume never sees RETR
 * (one that offered it and then refuses has its transfer from the start broken off). With a
 * spare, the data connection a SIZE opened just before, EPSV is left out. 1: EPSV failed, go
 * the careful way; 2: RETR was refused, try it the careful way. */
static int retr_piped(kxftpc_sess *s, const char *path, const char *num, bool spare,
                      kxftpc_reply *r, char *msg, size_t msg_size)
{
    line l[3];
    int n = 0;
    if (!spare) l[n++] = {"EPSV", nullptr};
    if (num) l[n++] = {"REST", num};
    bool retr_later = num && !s->rest_ok && !s->rest_stream;
    if (!retr_later) l[n++] = {"RETR", path};
    int rc = send_lines(s, l, n, msg, msg_size);
    if (!rc && !spare) rc = batch_answer(s, "EPSV", r, msg, msg_size);
    if (!rc && !spare) rc = retr_connect(s, l, n, r, msg, msg_size);
    if (rc) return rc;
    if (num) {
        rc = batch_answer(s, "REST", r, msg, msg_size);
        if (rc) return rc;
        rc = rest_judge(s, r, msg, msg_size);
        if (rc && retr_later) conn_close(&s->xfer.conn);
        if (rc) return retr_later ? rc : after_rest_refused(s, rc);
        s->rest_ok = 1;
    }
    rc = retr_later ? kxftpc_cmd(s, "RETR", path, r, msg, msg_size)
                    : batch_answer(s, "RETR", r, msg, msg_size);
    return rc || !batch_suspect(r) ? rc : batch_refused(s);
}

static int start_retr_once(kxftpc_sess *s, const char *path, int64_t offset, int32_t owner,
                           char *msg, size_t msg_size)
{
    if (offset < 0) {
        snprintf(msg, msg_size, "%s", k_msg_offset);
        return KXFTPC_E_ARG;
    }
    call_budget budget(s);
    if (s->xfer.running && !abort_ahead(s)) {
        int rc = kxftpc_abort_xfer(s, msg, msg_size);
        if (rc) return rc;
    }
    bool spare = take_spare(s);
    char num[24];
    snprintf(num, sizeof num, "%lld", (long long)offset);
    const char *rest = offset > 0 ? num : nullptr;
    kxftpc_reply r = {};
    kxftpc_buf_guard g{&r.full};
    int rc = piped_ok(s) ? retr_piped(s, path, rest, spare, &r, msg, msg_size) : 1;
    /* A spare the server gave up on is no fault of batches: RETR goes once more the usual way. */
    bool retried = rc == k_try_careful && !spare;
    if (rc == k_try_careful && spare) rc = 1;
    if (rc == 1 || retried) rc = retr_careful(s, path, rest, &r, msg, msg_size);
    /* ftp-srv answers an ABOR late, after the EPSV that follows it, and the abort takes that
     * EPSV's connector along: RETR is refused "551 No connector setup". A refusal that does not
     * say the file is unavailable (550) is tried once more, the abort now settled; refused
     * again, the session is given up (ftp-srv stays so until a new login) and the call fails as
     * a drop, which the engine retries on a new login. */
    if (!rc && !retried && r.code != 550 && batch_suspect(&r) && s->connected) {
        conn_close(&s->xfer.conn);
        rc = retr_careful(s, path, rest, &r, msg, msg_size);
        if (!rc && r.code != 550 && batch_suspect(&r)) {
            conn_close(&s->xfer.conn);
            s->connected = 0;
            quote(msg, msg_size, k_msg_retr_twice, r.text);
            return KXFTPC_E_CONN;
        }
    }
    if (!rc) blame_batch(s, retried, &r);
    if (rc) {
        conn_close(&s->xfer.conn);
        return rc;
    }
    if (r.code != 125 && r.code != 150) {
        conn_close(&s->xfer.conn);
        return refuse(s, &r, 1, "RETR", msg, msg_size);
    }
    s->xfer.owner = owner;
    s->xfer.running = 1;
    s->xfer.pos = offset;
    rc = data_tls(s, msg, msg_size);
    return rc ? abort_after(s, rc) : KXFTPC_OK;
}

/* A transfer lost to a data handshake begun too early for the server is started once more
 * with the handshake after the reply. */
int kxftpc_start_retr(kxftpc_sess *s, const char *path, int64_t offset, int32_t owner,
                      char *msg, size_t msg_size)
{
    call_budget budget(s);
    int32_t late = s->tls_late;
    int rc = start_retr_once(s, path, offset, owner, msg, msg_size);
    if (!rc || late || !s->tls_late || !s->connected) return rc;
    return start_retr_once(s, path, offset, owner, msg, msg_size);
}

int kxftpc_xfer_read(kxftpc_sess *s, void *dst, int32_t len, char *msg, size_t msg_size)
{
    if (!s->xfer.running || !s->xfer.conn.handle) {
        snprintf(msg, msg_size, "%s", k_msg_no_xfer);
        return KXFTPC_E_CONN;
    }
    /* A zero-length read would look like the end of the file. */
    if (!dst || len <= 0) {
        snprintf(msg, msg_size, "%s", k_msg_no_dst);
        return KXFTPC_E_ARG;
    }
    call_budget budget(s);
    int n = wait_read(s, &s->xfer.conn, dst, len, 0);
    if (n > 0 && n <= len) {
        s->xfer.pos += n;
        return n;
    }
    if (n != 0) {
        snprintf(msg, msg_size, k_msg_data_conn, "RETR", data_failure(n));
        return abort_after(s, KXFTPC_E_CONN);
    }
    conn_close(&s->xfer.conn);
    s->xfer.running = 0;
    /* A transfer ended by a 4xx (426, 451) or by a lost connection did not deliver the whole
     * file: a drop, restarted where it stopped. A 5xx is the server's final word (ftp-srv
     * answers 150, then 551 for a file it cannot read): asking again cannot help. */
    return final_reply(s, "RETR", 1, msg, msg_size);
}
