/*
 * The engine: its lock and limits, the transport that carries new sessions, the pool of eight
 * logged-in sessions, the current session of the handle-based calls with its per-thread item
 * lists and report, and the 64 file handles with their ranged reads. Every global here is read
 * and written only with kxftpc_engine_lock held; the only pause inside an operation that lets
 * the lock go is the back-off between retries of a ranged read. Sessions are created, logged
 * in and freed only here; the protocol client drives them.
 */
#include "kxftpc_internal.h"

#include <stdio.h>
#include <string.h>

#include <chrono>

std::mutex kxftpc_engine_lock;

kxftpc_limits_t kxftpc_limits = {10000, 30000, 3, 1000};

/* -------------------------------------------------------------------- */
/*  Texts                                                               */
/* -------------------------------------------------------------------- */

static constexpr char k_msg_oom[] = "out of memory";
static constexpr char k_msg_no_transport[] = "no transport";
static constexpr char k_msg_no_file[] = "no such file";
static constexpr char k_msg_is_folder[] = "is a folder, not a file";
static constexpr char k_msg_bad_connect[] = "kxftpc_connect: bad host, port or credential";
static constexpr char k_msg_not_connected[] = "not connected";
static constexpr char k_msg_bad_path[] = "bad path (NULL, \"..\", or longer than %u bytes)";
static constexpr char k_msg_too_many[] = "too many open handles (%d)";
static constexpr char k_msg_bad_handle[] = "bad handle";
static constexpr char k_msg_read_args[] = "kxftpc_read_at: NULL buffer or negative length / offset";
static constexpr char k_msg_detached[] =
    "the handle's connection was closed (disconnect / transport change)";
static constexpr char k_msg_closed_retry[] = "handle closed during a retry";
static constexpr char k_msg_retries[] = "%s (after %d retr%s)";
static constexpr char k_msg_short_end[] =
    "RETR: the transfer ended at byte %lld, before the end of the file (%lld bytes)";

static constexpr char k_anonymous[] = "anonymous";
static constexpr char k_guest_password[] = "guestuser@";

static constexpr char k_report_off[] = "{\"connected\":false}";
static constexpr char k_report_failed[] = "{}";
static constexpr char k_rep_connected[] = "{\"connected\":";
static constexpr char k_rep_host[] = ",\"host\":";
static constexpr char k_rep_port_user[] = ",\"port\":%d,\"user\":";
static constexpr char k_rep_tls_peer[] = ",\"tls\":%s,\"peer\":";
static constexpr char k_rep_syst[] = ",\"syst\":";
static constexpr char k_rep_rest[] =
    ",\"features\":{\"mlst\":%s,\"utf8\":%s,\"utf8_on\":%s,\"size\":%s,\"rest_stream\":%s,"
    "\"epsv\":%s,\"auth_tls\":%s},\"epsv_refused\":%s,\"prot_p\":%s,\"dialect\":\"%s\","
    "\"rejected\":%d,\"transfer\":%s}";

/* -------------------------------------------------------------------- */
/*  State                                                               */
/* -------------------------------------------------------------------- */

static constexpr int k_pool = 8;
/* A forward seek up to this far is served by reading on in the running transfer: cheaper than
 * a new data connection with REST and RETR on every server we know. */
static constexpr int64_t k_skip_window = 262144;
static constexpr int k_skip_chunk = 16384;

/* NULL selects the socket transport; a host's table is used through the copy in g_user_t. */
static const kxftpc_transport *g_t = nullptr;
static kxftpc_transport g_user_t;

static kxftpc_sess *g_pool[k_pool];
static uint64_t g_lru;                     /* incremented before every stamp */
static kxftpc_sess *g_cur;                 /* one of g_pool, or NULL */
static kxftpc_handle g_h[KXFTPC_HANDLES];
/* Bumped whenever a slot is opened or closed, so a read that paused for a retry can tell its
 * handle from a new one that took the same slot meanwhile. */
static uint32_t g_gen[KXFTPC_HANDLES];
/* The name encoding of kxftpc_list's items. Display only, so not part of a session's
 * identity: sessions are shared whatever their callers show. */
static int g_name_enc = KXFTPC_ENC_AUTO;

using lock_t = std::unique_lock<std::mutex>;

static const char *b(int v) { return v ? "true" : "false"; }

static void put(char *msg, size_t size, const char *text)
{
    snprintf(msg, size, "%s", text);
}

const kxftpc_transport *kxftpc_transport_current(void)
{
    return g_t ? g_t : kxftpc_sock_transport();
}

/* ==================================================================== */
/*  Session pool                                                        */
/* ==================================================================== */

void kxftpc_handles_drop_sess(kxftpc_sess *s)
{
    for (kxftpc_handle &h : g_h)
        if (h.used && h.sess == s) h.sess = nullptr;
    if (g_cur == s) g_cur = nullptr;
}

static void wipe_free(char *secret)
{
    if (secret) explicit_bzero(secret, strlen(secret));
    free(secret);
}

static void sess_free(kxftpc_sess *s)
{
    if (!s) return;
    kxftpc_handles_drop_sess(s);
    kxftpc_sess_drop(s, 1);
    free(s->host);
    free(s->user);
    wipe_free(s->password);
    free(s);
}

void kxftpc_pool_clear(void)
{
    for (kxftpc_sess *&s : g_pool) {
        sess_free(s);
        s = nullptr;
    }
    g_cur = nullptr;
}

static bool same(const kxftpc_sess *s, const kxftpc_transport *t, int port, const char *host,
                 const char *user, const char *password, int tls)
{
    return s->transport == t && (int)s->port == port && s->tls == tls &&
           kxftpc_casecmp(s->host, host) == 0 && strcmp(s->user, user) == 0 &&
           strcmp(s->password, password) == 0;
}

static kxftpc_sess *sess_new(const kxftpc_transport *t, int port, const char *host,
                             const char *user, const char *password, int tls)
{
    kxftpc_sess *s = (kxftpc_sess *)calloc(1, sizeof *s);
    if (!s) return nullptr;
    s->host = kxftpc_strdup(host);
    s->user = kxftpc_strdup(user);
    s->password = kxftpc_strdup(password);
    if (!s->host || !s->user || !s->password) {
        free(s->host);
        free(s->user);
        wipe_free(s->password);
        free(s);
        return nullptr;
    }
    s->port = (uint32_t)port;
    s->tls = tls;
    s->transport = t;
    return s;
}

/* The first empty slot, else the least recently used one (lowest slot on a tie), emptied. */
static int free_slot(void)
{
    int victim = 0;
    for (int i = 0; i < k_pool; i++) {
        if (!g_pool[i]) return i;
        if (g_pool[i]->lru < g_pool[victim]->lru) victim = i;
    }
    sess_free(g_pool[victim]);
    g_pool[victim] = nullptr;
    return victim;
}

int kxftpc_pool_get(const char *host, int port, const char *user, const char *password, int tls,
                    kxftpc_sess **out, char *msg, size_t msg_size)
{
    const kxftpc_transport *t = kxftpc_transport_current();
    *out = nullptr;
    if (!t) {
        put(msg, msg_size, k_msg_no_transport);
        return KXFTPC_E_CONN;
    }
    host = host ? host : "";
    user = user ? user : "";
    password = password ? password : "";
    tls = tls ? 1 : 0;
    for (kxftpc_sess *s : g_pool) {
        if (!s || !same(s, t, port, host, user, password, tls)) continue;
        s->lru = ++g_lru;
        if (!s->connected) {
            int rc = kxftpc_sess_login(s, msg, msg_size);
            if (rc) return rc;
        }
        *out = s;
        return KXFTPC_OK;
    }
    kxftpc_sess *s = sess_new(t, port, host, user, password, tls);
    if (!s) {
        put(msg, msg_size, k_msg_oom);
        return KXFTPC_E_FAIL;
    }
    int rc = kxftpc_sess_login(s, msg, msg_size);
    if (rc) {
        sess_free(s);
        return rc;
    }
    int slot = free_slot();
    s->lru = ++g_lru;
    g_pool[slot] = s;
    *out = s;
    return KXFTPC_OK;
}

/* A connection that dropped while pooled is noticed only by the next command: log in afresh. */
static int relogin(kxftpc_sess *s, char *msg, size_t msg_size)
{
    kxftpc_sess_drop(s, 0);
    return kxftpc_sess_login(s, msg, msg_size);
}

int kxftpc_eng_list(kxftpc_sess *s, const char *folder, kxftpc_entries *out, char *msg,
                    size_t msg_size)
{
    if (s->connected) {
        int rc = kxftpc_do_list(s, folder, out, msg, msg_size);
        if (rc != KXFTPC_E_CONN) return rc;
        kxftpc_entries_free(out);
    }
    int rc = relogin(s, msg, msg_size);
    if (rc) return rc;
    *out = {};
    return kxftpc_do_list(s, folder, out, msg, msg_size);
}

/* A server without SIZE still shows sizes in its listings. */
static int size_from_listing(kxftpc_sess *s, const char *path, int64_t *size_out, char *msg,
                             size_t msg_size)
{
    const char *slash = strrchr(path, '/');
    char *folder = !slash || slash == path ? kxftpc_strdup("/")
                                           : kxftpc_strndup(path, (size_t)(slash - path));
    if (!folder) {
        put(msg, msg_size, k_msg_oom);
        return KXFTPC_E_FAIL;
    }
    kxftpc_str_guard g{folder};
    const char *name = slash ? slash + 1 : path;
    kxftpc_entries list = {};
    int rc = kxftpc_do_list(s, folder, &list, msg, msg_size);
    if (rc) return rc;
    rc = KXFTPC_E_NOT_FOUND;
    put(msg, msg_size, k_msg_no_file);
    for (size_t i = 0; i < list.count; i++) {
        const kxftpc_entry &e = list.items[i];
        if (strcmp(e.name, name) != 0) continue;
        if (e.folder) {
            put(msg, msg_size, k_msg_is_folder);
        } else {
            *size_out = e.size;
            rc = KXFTPC_OK;
            if (msg_size) msg[0] = 0;
        }
        break;
    }
    kxftpc_entries_free(&list);
    return rc;
}

int kxftpc_eng_size(kxftpc_sess *s, const char *path, int64_t *size_out, char *msg,
                    size_t msg_size)
{
    *size_out = -1;
    int rc = KXFTPC_E_CONN;
    if (s->connected) rc = kxftpc_do_size(s, path, size_out, msg, msg_size);
    if (rc == KXFTPC_E_CONN) {
        rc = relogin(s, msg, msg_size);
        if (rc) return rc;
        rc = kxftpc_do_size(s, path, size_out, msg, msg_size);
    }
    if (rc != KXFTPC_E_UNSUPPORTED) return rc;
    return size_from_listing(s, path, size_out, msg, msg_size);
}

/* ==================================================================== */
/*  Transport selection                                                 */
/* ==================================================================== */

/* Sessions never move to another table: the old ones are released (QUIT through the table that
 * made them) before the new table is installed. copy, when given, is a host's table. */
static void change(const kxftpc_transport *t, const kxftpc_transport *copy)
{
    lock_t lock(kxftpc_engine_lock);
    kxftpc_pool_clear();
    if (copy) {
        g_user_t = *copy;
        g_t = &g_user_t;
    } else {
        g_t = t;
    }
}

void kxftpc_transport_select(const kxftpc_transport *t)
{
    change(t, nullptr);
}

extern "C" KXFTPC_API int32_t kxftpc_set_transport(const kxftpc_transport *table)
{
    if (!table) {
        change(nullptr, nullptr);
        return KXFTPC_OK;
    }
    if (!table->version || !table->connect || !table->write || !table->read || !table->close)
        return KXFTPC_E_ARG;
    change(nullptr, table);
    return KXFTPC_OK;
}

extern "C" KXFTPC_API int32_t kxftpc_use_sockets(void)
{
    change(nullptr, nullptr);
    return KXFTPC_OK;
}

extern "C" KXFTPC_API int32_t kxftpc_set_limits(int32_t connect_ms, int32_t io_ms,
                                                int32_t retries, int32_t backoff_ms)
{
    if (connect_ms != -1 && connect_ms < 1) return KXFTPC_E_ARG;
    if (io_ms != -1 && io_ms < 1) return KXFTPC_E_ARG;
    if (retries < -1 || retries > 100) return KXFTPC_E_ARG;
    if (backoff_ms < -1 || backoff_ms > 600000) return KXFTPC_E_ARG;
    lock_t lock(kxftpc_engine_lock);
    if (connect_ms != -1) kxftpc_limits.connect_ms = connect_ms;
    if (io_ms != -1) kxftpc_limits.io_ms = io_ms;
    if (retries != -1) kxftpc_limits.retries = retries;
    if (backoff_ms != -1) kxftpc_limits.backoff_ms = backoff_ms;
    return KXFTPC_OK;
}

/* ==================================================================== */
/*  Current session, items and report                                   */
/* ==================================================================== */

namespace {
/* The calling thread's items of its last kxftpc_list and its last report; freed with the
 * thread. */
struct thread_items {
    char  **items = nullptr;
    int32_t count = 0;
    char   *report = nullptr;
    void clear()
    {
        for (int32_t i = 0; i < count; i++) free(items[i]);
        free(items);
        items = nullptr;
        count = 0;
    }
    ~thread_items()
    {
        clear();
        free(report);
    }
};
}  // namespace
static thread_local thread_items t_items;

static void items_clear(void)
{
    t_items.clear();
}

/* A path from the host (escaped form) as the raw path the server knows; NULL with a reason. */
static char *raw_arg(const char *path, char *msg, size_t msg_size)
{
    kxftpc_buf norm = {};
    kxftpc_buf_guard g{&norm};
    if (!path || kxftpc_path_norm(path, &norm)) {
        snprintf(msg, msg_size, k_msg_bad_path, KXFTPC_PATH_MAX);
        return nullptr;
    }
    return kxftpc_path_unescape(norm.data, msg, msg_size);
}

/* The session's password never leaves the library, not even inside a server's echo. */
static void mask(char *msg, const kxftpc_sess *s)
{
    if (s) kxftpc_scrub(msg, s->password);
}

static bool has_crlf(const char *s)
{
    return s && strpbrk(s, "\r\n");
}

extern "C" KXFTPC_API int32_t kxftpc_set_name_encoding(const char *name)
{
    int enc = name ? kxftpc_enc_parse(name, strlen(name)) : -1;
    if (enc < 0) {
        kxftpc_publish(KXFTPC_E_ARG, kxftpc_msg_enc, nullptr);
        return KXFTPC_E_ARG;
    }
    {
        lock_t lock(kxftpc_engine_lock);
        g_name_enc = enc;
    }
    kxftpc_publish(KXFTPC_OK, "", nullptr);
    return KXFTPC_OK;
}

extern "C" KXFTPC_API int32_t kxftpc_connect(const char *host, int32_t port, const char *user,
                                             const char *password, int32_t tls)
{
    if (!host || !host[0] || strpbrk(host, " \t\r\n/@") || port < 1 || port > 65535 ||
        has_crlf(user) || has_crlf(password)) {
        kxftpc_publish(KXFTPC_E_USAGE, k_msg_bad_connect, nullptr);
        return KXFTPC_E_USAGE;
    }
    if (!user || !user[0]) {
        user = k_anonymous;
        if (!password || !password[0]) password = k_guest_password;
    } else if (!password) {
        password = "";
    }
    char msg[512] = "";
    int rc;
    {
        lock_t lock(kxftpc_engine_lock);
        kxftpc_sess *s = nullptr;
        rc = kxftpc_pool_get(host, port, user, password, tls, &s, msg, sizeof msg);
        if (!rc) g_cur = s;
    }
    kxftpc_scrub(msg, password);
    kxftpc_publish(rc, msg, nullptr);
    return rc;
}

/* Appends one visible entry's document to the thread's items. */
static int add_item(const kxftpc_entry &e, const char *folder, const kxftpc_sess *s)
{
    kxftpc_buf path = {}, doc = {};
    kxftpc_buf_guard g1{&path}, g2{&doc};
    if (kxftpc_path_join(&path, folder, e.name) ||
        kxftpc_entry_json(&doc, &e, path.data, s->host, (int)s->port, g_name_enc))
        return -1;
    t_items.items[t_items.count++] = doc.data;
    doc = {};
    return 0;
}

static int fill_items(const kxftpc_entries &list, const char *folder, const kxftpc_sess *s)
{
    t_items.items = (char **)calloc(list.count ? list.count : 1, sizeof(char *));
    if (!t_items.items) return -1;
    for (size_t i = 0; i < list.count; i++)
        if (!kxftpc_hidden(list.items[i].name) && add_item(list.items[i], folder, s)) return -1;
    return 0;
}

extern "C" KXFTPC_API int32_t kxftpc_list(const char *path)
{
    items_clear();
    char msg[512] = "";
    int rc;
    {
        lock_t lock(kxftpc_engine_lock);
        if (!g_cur) {
            put(msg, sizeof msg, k_msg_not_connected);
            rc = KXFTPC_E_USAGE;
        } else if (char *raw = raw_arg(path ? path : "/", msg, sizeof msg)) {
            kxftpc_str_guard g{raw};
            kxftpc_entries list = {};
            rc = kxftpc_eng_list(g_cur, raw, &list, msg, sizeof msg);
            if (!rc && fill_items(list, raw, g_cur)) {
                put(msg, sizeof msg, k_msg_oom);
                rc = KXFTPC_E_FAIL;
            }
            kxftpc_entries_free(&list);
            mask(msg, g_cur);
        } else {
            rc = KXFTPC_E_ARG;
        }
    }
    if (rc) items_clear();
    kxftpc_publish(rc, msg, nullptr);
    return rc ? rc : t_items.count;
}

extern "C" KXFTPC_API const char *kxftpc_item_json(int32_t index)
{
    if (index < 0 || index >= t_items.count) return nullptr;
    return t_items.items[index];
}

extern "C" KXFTPC_API void kxftpc_disconnect(void)
{
    {
        lock_t lock(kxftpc_engine_lock);
        if (kxftpc_sess *s = g_cur) {
            for (kxftpc_sess *&slot : g_pool)
                if (slot == s) slot = nullptr;
            sess_free(s);
            g_cur = nullptr;
        }
    }
    items_clear();
}

static int report(kxftpc_buf *r, const kxftpc_sess *s)
{
    return kxftpc_buf_adds(r, k_rep_connected) || kxftpc_buf_adds(r, b(s->connected)) ||
           kxftpc_buf_adds(r, k_rep_host) || kxftpc_buf_json_str(r, s->host) ||
           kxftpc_buf_addf(r, k_rep_port_user, (int)s->port) ||
           kxftpc_buf_json_str(r, s->user) || kxftpc_buf_addf(r, k_rep_tls_peer, b(s->tls)) ||
           kxftpc_buf_json_str(r, s->peer) || kxftpc_buf_adds(r, k_rep_syst) ||
           kxftpc_buf_json_str(r, s->syst) ||
           kxftpc_buf_addf(r, k_rep_rest, b(s->mlst), b(s->utf8), b(s->utf8_on), b(s->size),
                           b(s->rest_stream), b(s->epsv), b(s->auth_tls), b(s->epsv_refused),
                           b(s->prot_p), kxftpc_dialect_name(s->dialect), (int)s->rejected,
                           b(s->xfer.running));
}

extern "C" KXFTPC_API const char *kxftpc_session_json(void)
{
    kxftpc_buf r = {};
    kxftpc_buf_guard g{&r};
    int rc;
    {
        lock_t lock(kxftpc_engine_lock);
        if (g_cur) kxftpc_sess_syst(g_cur);
        rc = g_cur ? report(&r, g_cur) : kxftpc_buf_adds(&r, k_report_off);
    }
    free(t_items.report);
    t_items.report = rc ? nullptr : r.data;
    if (rc) return k_report_failed;
    r = {};
    return t_items.report;
}

/* ==================================================================== */
/*  File handles and ranged reads                                       */
/* ==================================================================== */

/* The open slot of handle number n, or NULL. */
static kxftpc_handle *slot_of(int32_t n)
{
    if (n < 1 || n > KXFTPC_HANDLES || !g_h[n - 1].used) return nullptr;
    return &g_h[n - 1];
}

/* 0 with a size, or a failure; msg holds the reason. Caller holds the lock. */
static int open_locked(const char *path, int *slot, char *msg, size_t msg_size)
{
    if (!g_cur) {
        put(msg, msg_size, k_msg_not_connected);
        return KXFTPC_E_USAGE;
    }
    char *raw = raw_arg(path, msg, msg_size);
    if (!raw) return KXFTPC_E_ARG;
    kxftpc_str_guard g{raw};
    *slot = -1;
    for (int i = 0; i < KXFTPC_HANDLES && *slot < 0; i++)
        if (!g_h[i].used) *slot = i;
    if (*slot < 0) {
        snprintf(msg, msg_size, k_msg_too_many, KXFTPC_HANDLES);
        return KXFTPC_E_USAGE;
    }
    int64_t size = -1;
    int rc = kxftpc_eng_size(g_cur, raw, &size, msg, msg_size);
    if (rc) return rc;
    g_h[*slot] = {1, g_cur, raw, size};
    g_gen[*slot]++;
    g.s = nullptr;
    return KXFTPC_OK;
}

extern "C" KXFTPC_API int32_t kxftpc_open(const char *path)
{
    char msg[512] = "";
    int slot = -1, rc;
    {
        lock_t lock(kxftpc_engine_lock);
        rc = open_locked(path, &slot, msg, sizeof msg);
        mask(msg, g_cur);
    }
    kxftpc_publish(rc, msg, nullptr);
    return rc ? rc : slot + 1;
}

extern "C" KXFTPC_API int64_t kxftpc_size(int32_t handle)
{
    lock_t lock(kxftpc_engine_lock);
    const kxftpc_handle *h = slot_of(handle);
    return h ? h->size : KXFTPC_E_USAGE;
}

extern "C" KXFTPC_API void kxftpc_close(int32_t handle)
{
    lock_t lock(kxftpc_engine_lock);
    kxftpc_handle *h = slot_of(handle);
    if (!h) return;
    if (h->sess && h->sess->xfer.running && h->sess->xfer.owner == handle) {
        char scratch[512];
        kxftpc_abort_xfer(h->sess, scratch, sizeof scratch);
    }
    free(h->path);
    *h = {};
    g_gen[handle - 1]++;
}

/* One ranged read in progress. */
struct reader {
    int32_t  num;      /* handle number */
    uint32_t gen;      /* g_gen of its slot at the start */
    kxftpc_sess *sess; /* the handle's session at the start */
    int64_t  offset;
    char    *dst;
    int32_t  want;
    int32_t  got;
    int      retries;  /* made so far */
    char     msg[512];
};

/* Discards bytes of the running transfer up to target: 1 there, 0 when the file ended first,
 * or a failure. */
static int skip_to(kxftpc_sess *s, int64_t target, char *msg, size_t msg_size)
{
    static char scratch[k_skip_chunk];   /* only ever used under the engine lock */
    while (s->xfer.pos < target) {
        int64_t left = target - s->xfer.pos;
        int n = kxftpc_xfer_read(s, scratch, left < k_skip_chunk ? (int32_t)left : k_skip_chunk,
                                 msg, msg_size);
        if (n <= 0) return n;
    }
    return 1;
}

/* One read into the caller's buffer at the wanted position: continues or skips forward within
 * the handle's running transfer, else starts a new one there. Bytes read, 0 at the end of the
 * file, or a failure. */
static int read_step(reader *rd, const char *path)
{
    kxftpc_sess *s = rd->sess;
    int64_t at = rd->offset + rd->got;
    char *msg = rd->msg;
    size_t size = sizeof rd->msg;
    if (!s->connected) {
        int rc = relogin(s, msg, size);
        if (rc) return rc;
    } else if (s->xfer.running && s->xfer.owner == rd->num && at >= s->xfer.pos &&
               at - s->xfer.pos <= k_skip_window) {
        int rc = skip_to(s, at, msg, size);
        if (rc <= 0) return rc;
        return kxftpc_xfer_read(s, rd->dst + rd->got, rd->want - rd->got, msg, size);
    }
    int rc = kxftpc_start_retr(s, path, at, rd->num, msg, size);
    if (rc) return rc;
    return kxftpc_xfer_read(s, rd->dst + rd->got, rd->want - rd->got, msg, size);
}

/* A transfer may end only at the file's known size: one that stops short (the data connection
 * closed early, even with a 226) lost bytes, and is a drop to be restarted where it stopped. */
static int early_end(reader *rd)
{
    int64_t size = g_h[rd->num - 1].size, at = rd->offset + rd->got;
    if (size < 0 || at >= size) return 0;
    snprintf(rd->msg, sizeof rd->msg, k_msg_short_end, (long long)at, (long long)size);
    return KXFTPC_E_CONN;
}

/* Still the same handle on the same session after the lock was let go. */
static bool unchanged(const reader *rd)
{
    const kxftpc_handle *h = slot_of(rd->num);
    return h && g_gen[rd->num - 1] == rd->gen && h->sess == rd->sess;
}

/* Reads until rd->want bytes are in or the file ends: 0, or the failure that ended the reads.
 * *closed is set when the handle went away during a back-off pause. Caller holds the lock. */
static int read_loop(reader *rd, lock_t &lock, bool *closed)
{
    /* A server that trickles cannot hold a read: once one I/O time-out has passed, the bytes
     * already in are the answer (a short read). */
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kxftpc_limits.io_ms);
    while (rd->got < rd->want) {
        if (rd->got > 0 && std::chrono::steady_clock::now() >= until) return KXFTPC_OK;
        int rc = read_step(rd, g_h[rd->num - 1].path);
        if (rc > 0) {
            rd->got += rc;
            continue;
        }
        if (rc == 0) rc = early_end(rd);
        if (rc == 0) return KXFTPC_OK;
        if (rc != KXFTPC_E_CONN || rd->retries >= kxftpc_limits.retries) return rc;
        if (rd->retries > 0) {
            int pause = kxftpc_limits.backoff_ms;
            lock.unlock();
            kxftpc_sleep_ms(pause);
            lock.lock();
            if (!unchanged(rd)) {
                put(rd->msg, sizeof rd->msg, k_msg_closed_retry);
                *closed = true;
                return rc;
            }
        }
        rd->retries++;
        kxftpc_sess *s = rd->sess;
        if (s->xfer.running && s->xfer.owner == rd->num) {
            char scratch[512];
            kxftpc_abort_xfer(s, scratch, sizeof scratch);
        }
        if (!s->connected) kxftpc_sess_drop(s, 0);
    }
    return KXFTPC_OK;
}

/* A transfer that stands exactly at the end of the file has yet to see the end and take the
 * server's closing reply; reading one more byte does both, so the next command finds the
 * control connection in step. */
static void finish_at_end(const reader *rd, int64_t size)
{
    kxftpc_sess *s = rd->sess;
    if (size < 0 || !s || !s->connected || !s->xfer.running || s->xfer.owner != rd->num ||
        s->xfer.pos != size)
        return;
    char byte, scratch[512];
    kxftpc_xfer_read(s, &byte, 1, scratch, sizeof scratch);
}

/* The outcome of a read that failed with rc: bytes already read are a success. */
static int32_t give_up(reader *rd, int rc)
{
    if (rd->got > 0) {
        kxftpc_publish(KXFTPC_OK, "", nullptr);
        return rd->got;
    }
    if (rc == KXFTPC_E_CONN && rd->retries > 0) {
        char text[600];
        snprintf(text, sizeof text, k_msg_retries, rd->msg, rd->retries,
                 rd->retries == 1 ? "y" : "ies");
        kxftpc_publish(rc, text, nullptr);
    } else {
        kxftpc_publish(rc, rd->msg, nullptr);
    }
    return rc;
}

/* The bytes a read can get: none at or past a known end, and never beyond the largest offset
 * (a file of unknown size must not make the position wrap). */
static int32_t clip(int64_t offset, int32_t length, int64_t size)
{
    int64_t end = size >= 0 ? size : INT64_MAX;
    if (offset >= end) return 0;
    return end - offset < length ? (int32_t)(end - offset) : length;
}

static int32_t fail(int32_t rc, const char *msg)
{
    kxftpc_publish(rc, msg, nullptr);
    return rc;
}

extern "C" KXFTPC_API int32_t kxftpc_read_at(int32_t handle, int64_t offset, void *buffer,
                                             int32_t length)
{
    if (length < 0 || offset < 0 || !buffer) return fail(KXFTPC_E_USAGE, k_msg_read_args);
    lock_t lock(kxftpc_engine_lock);
    kxftpc_handle *h = slot_of(handle);
    if (!h) {
        lock.unlock();
        return fail(KXFTPC_E_USAGE, k_msg_bad_handle);
    }
    if (!h->sess) {
        lock.unlock();
        return fail(KXFTPC_E_CONN, k_msg_detached);
    }
    int64_t size = h->size;
    reader rd = {handle, g_gen[handle - 1], h->sess, offset, (char *)buffer,
                 clip(offset, length, size), 0, 0, ""};
    if (rd.want == 0 && size < 0) {
        lock.unlock();
        return fail(KXFTPC_OK, "");
    }
    bool closed = false;
    int rc = read_loop(&rd, lock, &closed);
    if (!rc && !closed) finish_at_end(&rd, size);
    if (!closed) mask(rd.msg, rd.sess);
    lock.unlock();
    if (rc) return give_up(&rd, rc);
    kxftpc_publish(KXFTPC_OK, "", nullptr);
    return rd.got;
}
