/*
 * The engine: its lock and limits, the transport that carries new sessions, the pool of eight
 * logged-in sessions, the current session of the handle-based calls with its per-thread item
 * lists and report, and the 64 file handles with their ranged reads. Sessions are created,
 * logged in and freed only here; the protocol client drives them.
 *
 * Locking rules
 *
 * - kxftpc_engine_lock guards the engine's tables: g_t and g_user_t, the pool slots, g_lru,
 *   g_pending, g_epoch, g_cur, the handle table g_h with g_gen and g_reserved, and each session's
 *   bookkeeping (users, busy, pooled, reader, streaming, shown). It is held only for table
 *   work and never while waiting on a server. g_cv (with this lock) announces that a session
 *   was let go, left the pool or lost a handle, or that a login finished.
 * - A session's exchanges are serialised by its busy mark, not by a mutex: a caller takes a
 *   reference (users++), waits on g_cv until busy is clear, sets it, and then drives the
 *   session without the engine lock; everything else in the session record (connections,
 *   xfer, owner_gen, features) belongs to the busy holder alone. kxftpc_pool_put clears busy,
 *   records the report and whether a transfer is left running, and gives the reference back.
 *   The limits are atomic; kxftpc_set_limits writes them under the lock.
 * - Order: a busy holder may take the engine lock; nobody waits for busy (or on a server)
 *   while holding the engine lock other than through g_cv. The simulated server's locks come
 *   after both and are never held while anyone waits.
 * - Who frees a session: the pool slot and g_cur hold no reference. Whoever empties a slot
 *   (eviction, transport change, kxftpc_fake_reset, kxftpc_disconnect) detaches the session's
 *   handles at once; a session nobody holds is freed by that caller after letting the lock go,
 *   a session in use gets the cancel mark (its waits on the server end within a slice) and is
 *   freed by its last user on the way out. Handles never hold a session: they are detached.
 * - Calls that only touch the tables (kxftpc_close, kxftpc_disconnect, kxftpc_set_limits,
 *   kxftpc_size, kxftpc_session_json, the transport changes) never wait for a busy session.
 *   kxftpc_close aborts its handle's transfer itself only on a session that is free; the
 *   transport changes and kxftpc_disconnect say QUIT (capped at one second) to idle sessions.
 *
 * Time and cancel model
 *
 * - Every protocol call has a deadline (the session's until_ms: k_call_ios x io_ms from the
 *   outermost call's start; nested calls share it), and every single wait on a server ends
 *   within io_ms and never past that deadline. Connecting adds connect_ms per connection.
 * - The protocol client waits on the network in one place, wait_net (kxftpc_proto.cpp): it
 *   makes transport calls with time-outs of one slice (k_slice_ms) and looks at the deadline
 *   and the session's cancel mark between them. Reads, writes (tables of version 2 may write
 *   part and return) and TLS handshakes (version 2: start_tls takes a short step and answers
 *   KXFTPC_TLS_AGAIN) all go through it. A transport keeps no clock of its own beyond the
 *   time-out of the call it is in: each call returns within that time-out with what it has.
 *   A connect is the one wait that cannot be cut short: it ends within connect_ms, and a
 *   cancelled session starts none.
 * - The cancel mark is set, under the engine lock, by whoever takes a session in use away
 *   (kxftpc_close of the handle being read, kxftpc_disconnect, a transport change,
 *   kxftpc_fake_reset, an eviction); logins still under way for an emptied pool get it too.
 *   A wait that sees it ends within a slice with -3, and its user frees the session.
 *
 * Transport ownership
 *
 * - A session calls only the table it was made with: a static table, or its own copy of a
 *   host's (own_t). Sessions are made only by kxftpc_pool_get, under the lock, with the table
 *   current at that moment (read again after every wait), and each records the transport
 *   generation g_t_gen. A login that waited across a change ends with the pool-emptied message
 *   and never enters the new pool.
 * - change() is the one place that enforces the rule: it empties the pool, cancels every
 *   session in use and every login under way, and returns only once every session made
 *   before the change is freed (g_stale is 0). From then on no thread calls the old table, so
 *   the host may free it (kxftpc_use_sockets(); kxftpc_tls_free(t);).
 */
#include "kxftpc_internal.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>

std::mutex kxftpc_engine_lock;

kxftpc_limits_t kxftpc_limits = {10000, 30000, 3, 1000};

/* -------------------------------------------------------------------- */
/*  Texts                                                               */
/* -------------------------------------------------------------------- */

static constexpr char k_msg_oom[] = "out of memory";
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
static constexpr char k_msg_cleared[] =
    "the pool was emptied during the login (transport change or reset)";
static constexpr char k_msg_pool_full[] =
    "all %d pooled sessions are in use: none was let go within the connect time-out (%d ms)";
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
/* Browsing a server while a film plays from it takes a second session, never a third. */
static constexpr int k_per_identity = 2;
/* A forward seek up to this far is served by reading on in the running transfer: cheaper than
 * a new data connection with REST and RETR on every server we know. */
static constexpr int64_t k_skip_window = 262144;
static constexpr int k_skip_chunk = 16384;

/* NULL selects the socket transport; a host's table is used through the copy in g_user_t. */
static std::atomic<const kxftpc_transport *> g_t{nullptr};
static kxftpc_transport g_user_t;

static kxftpc_sess *g_pool[k_pool];
static uint64_t g_lru;                     /* incremented before every stamp */
static kxftpc_sess *g_cur;                 /* one of g_pool, or NULL */
static kxftpc_handle g_h[KXFTPC_HANDLES];
/* Bumped whenever a slot is opened or closed, so a read that paused for a retry can tell its
 * handle from a new one that took the same slot meanwhile. */
static uint32_t g_gen[KXFTPC_HANDLES];
/* Slots promised to a kxftpc_open that is still asking the server for the size. */
static bool g_reserved[KXFTPC_HANDLES];
static std::condition_variable g_cv;
/* Logins of new sessions in flight: they count against the pool's room and the limit of two
 * sessions per identity. Guarded by the lock. */
static kxftpc_sess *g_pending[k_pool];
/* The name encoding of kxftpc_list's items. Display only, so not part of a session's
 * identity: sessions are shared whatever their callers show. */
static std::atomic<int> g_name_enc{KXFTPC_ENC_AUTO};
/* Bumped whenever the whole pool is emptied (transport change, kxftpc_fake_reset). */
static uint64_t g_epoch;
/* Bumped by every transport change. Sessions alive that were made before the last change
 * (g_stale) and since (g_live): a change returns only once g_stale is 0. */
static uint64_t g_t_gen;
static int g_live, g_stale;

using lock_t = std::unique_lock<std::mutex>;

static const char *b(int v) { return v ? "true" : "false"; }

static void put(char *msg, size_t size, const char *text)
{
    snprintf(msg, size, "%s", text);
}

const kxftpc_transport *kxftpc_transport_current(void)
{
    const kxftpc_transport *t = g_t;
    return t ? t : kxftpc_sock_transport();
}

static int report(kxftpc_buf *r, const kxftpc_sess *s);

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

/* Frees a session nobody holds and no slot or handle refers to: QUIT when it is still in step
 * (waits on the server for at most a second). Never called with the engine lock held. */
static void sess_free(kxftpc_sess *s)
{
    if (!s) return;
    kxftpc_sess_drop(s, 1);
    free(s->host);
    free(s->user);
    wipe_free(s->password);
    kxftpc_buf_free(&s->shown);
    {
        lock_t lock(kxftpc_engine_lock);
        (s->t_gen == g_t_gen ? g_live : g_stale)--;
        g_cv.notify_all();
    }
    free(s);
}

/* Caller holds the lock. Empties s's slot and detaches its handles. Returns s when it is idle,
 * for the caller to free once the lock is let go; a session in use gets the cancel mark, which
 * ends its user's wait on the server, and is freed by its last user. */
static kxftpc_sess *unpool(kxftpc_sess *s)
{
    for (kxftpc_sess *&slot : g_pool)
        if (slot == s) slot = nullptr;
    s->pooled = 0;
    kxftpc_handles_drop_sess(s);
    g_cv.notify_all();
    if (!s->users) return s;
    kxftpc_set_cancel(s, 1);
    return nullptr;
}

/* Caller holds the lock. Empties every slot; idle gets the sessions to free afterwards. Logins
 * already under way for the old pool are not let in. */
static void empty_pool(kxftpc_sess *idle[k_pool])
{
    for (int i = 0; i < k_pool; i++) idle[i] = g_pool[i] ? unpool(g_pool[i]) : nullptr;
    for (kxftpc_sess *p : g_pending)
        if (p) kxftpc_set_cancel(p, 1);
    g_cur = nullptr;
    g_epoch++;
}

void kxftpc_pool_clear(const kxftpc_transport *only)
{
    kxftpc_sess *idle[k_pool];
    {
        lock_t lock(kxftpc_engine_lock);
        if (only && only != kxftpc_transport_current()) return;
        empty_pool(idle);
    }
    for (kxftpc_sess *s : idle) sess_free(s);
}

static bool same(const kxftpc_sess *s, const kxftpc_transport *t, int port, const char *host,
                 const char *user, const char *password, int tls)
{
    return s->origin == t && (int)s->port == port && s->tls == tls &&
           kxftpc_casecmp(s->host, host) == 0 && strcmp(s->user, user) == 0 &&
           strcmp(s->password, password) == 0;
}

/* Caller holds the lock; t is the current transport. */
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
    s->origin = t;
    s->t_gen = g_t_gen;
    g_live++;
    /* A host's table lives in g_user_t until the next change; the session keeps its own copy,
     * so it can still say goodbye through it after the change. */
    s->own_t = *t;
    s->transport = t == &g_user_t ? &s->own_t : t;
    return s;
}

/* Caller holds the lock and is the session's exchanging user. */
static void remember_report(kxftpc_sess *s)
{
    s->shown.len = 0;
    if (report(&s->shown, s)) kxftpc_buf_free(&s->shown);
}

/* Caller holds the lock. Waits until s is free for an exchange and takes it; false when s
 * left the pool or keep() says the caller no longer wants it. Either way the caller holds a
 * reference it must give back. */
template <class F>
static bool take(kxftpc_sess *s, lock_t &lock, F keep)
{
    g_cv.wait(lock, [&] { return !s->busy || !s->pooled || !keep(); });
    if (!s->pooled || !keep()) return false;
    s->busy = 1;
    return true;
}

/* Caller holds the lock. Gives back a reference; true when the caller must free s. */
static bool drop_ref(kxftpc_sess *s)
{
    s->users--;
    g_cv.notify_all();
    return !s->pooled && !s->users;
}

/* Gives back a reference of a caller that no longer holds the session's busy mark. */
static void let_go(kxftpc_sess *s, lock_t &lock)
{
    if (!drop_ref(s)) return;
    lock.unlock();
    sess_free(s);
}

void kxftpc_pool_put(kxftpc_sess *s)
{
    bool gone;
    {
        lock_t lock(kxftpc_engine_lock);
        s->busy = 0;
        s->reader = 0;
        s->streaming = s->xfer.running;
        if (s->pooled) {
            kxftpc_set_cancel(s, 0);
            remember_report(s);
        }
        gone = drop_ref(s);
    }
    if (gone) sess_free(s);
}

/* Caller holds the lock. Slots a new session could use: empty ones and idle sessions. */
static int room(void)
{
    int n = 0;
    for (kxftpc_sess *s : g_pool) n += !s || !s->users;
    return n;
}

/* Caller holds the lock. The first empty slot, else the least recently used idle session's
 * (lowest slot on a tie), emptied; *victim gets that session to free. -1 when all are in use. */
static int free_slot(kxftpc_sess **victim)
{
    int pick = -1;
    *victim = nullptr;
    for (int i = 0; i < k_pool; i++) {
        if (!g_pool[i]) return i;
        if (!g_pool[i]->users && (pick < 0 || g_pool[i]->lru < g_pool[pick]->lru)) pick = i;
    }
    if (pick >= 0) *victim = unpool(g_pool[pick]);
    return pick;
}


static void pending(kxftpc_sess *s, bool on)
{
    for (kxftpc_sess *&p : g_pending)
        if (on ? !p : p == s) {
            p = on ? s : nullptr;
            return;
        }
}

static int pending_count(const kxftpc_sess *like)
{
    int n = 0;
    for (const kxftpc_sess *p : g_pending)
        n += p && (!like || same(p, like->origin, (int)like->port, like->host, like->user,
                                  like->password, like->tls));
    return n;
}

static int pool_full(char *msg, size_t msg_size)
{
    snprintf(msg, msg_size, k_msg_pool_full, k_pool, (int)kxftpc_limits.connect_ms);
    return KXFTPC_E_CONN;
}

/* Logs a new session in (lock let go meanwhile) and puts it in a slot, waiting for room up to
 * the deadline. 0 with the session held by the caller. */
static int add_new(kxftpc_sess *s, lock_t &lock, std::chrono::steady_clock::time_point deadline,
                   char *msg, size_t msg_size)
{
    pending(s, true);
    s->users = s->busy = 1;
    uint64_t epoch = g_epoch;
    lock.unlock();
    int rc = kxftpc_sess_login(s, msg, msg_size);
    lock.lock();
    pending(s, false);
    g_cv.notify_all();
    int slot = -1;
    kxftpc_sess *victim = nullptr;
    for (;;) {
        /* A pool emptied meanwhile (its cancel mark may have ended the login) takes no one in. */
        if (epoch != g_epoch && (!rc || rc == KXFTPC_E_CONN)) {
            put(msg, msg_size, k_msg_cleared);
            rc = KXFTPC_E_CONN;
        }
        if (rc || (slot = free_slot(&victim)) >= 0) break;
        if (g_cv.wait_until(lock, deadline) == std::cv_status::timeout && room() == 0 &&
            epoch == g_epoch)
            rc = pool_full(msg, msg_size);
    }
    if (rc) {
        lock.unlock();
        sess_free(s);
        lock.lock();
        return rc;
    }
    s->lru = ++g_lru;
    s->pooled = 1;
    g_pool[slot] = s;
    remember_report(s);
    if (victim) {
        lock.unlock();
        sess_free(victim);
        lock.lock();
    }
    return KXFTPC_OK;
}

/* Caller holds the lock. The pooled session a request should use, or NULL for a new one.
 * A handler operation (browse) prefers a session nobody holds and that carries no transfer,
 * and makes a second one rather than wait behind the first or break off its transfer. */
static kxftpc_sess *choose(const kxftpc_sess &want, int browse, const kxftpc_sess *avoid)
{
    kxftpc_sess *m[k_pool], *avoided = nullptr;
    int n = 0;
    for (kxftpc_sess *s : g_pool)
        if (s && same(s, want.origin, (int)want.port, want.host, want.user, want.password,
                      want.tls))
            (s == avoid ? avoided : m[n++]) = s;
    if (!browse) return n ? m[0] : nullptr;
    for (int i = 0; i < n; i++)
        if (!m[i]->users && !m[i]->streaming) return m[i];
    if (n + (avoided != nullptr) + pending_count(&want) < k_per_identity) return nullptr;
    for (int i = 0; i < n; i++)
        if (!m[i]->users) return m[i];
    for (int i = 0; i < n; i++)
        if (!m[i]->streaming) return m[i];
    return n ? m[0] : avoided;
}

int kxftpc_pool_get(const char *host, int port, const char *user, const char *password, int tls,
                    int browse, kxftpc_sess **out, char *msg, size_t msg_size,
                    const kxftpc_sess *avoid)
{
    *out = nullptr;
    kxftpc_sess want = {};
    want.port = (uint32_t)port;
    want.host = (char *)(host ? host : "");
    want.user = (char *)(user ? user : "");
    want.password = (char *)(password ? password : "");
    want.tls = kxftpc_tls_mode(tls);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds((int)kxftpc_limits.connect_ms);
    lock_t lock(kxftpc_engine_lock);
    for (;;) {
        /* Read afresh after every wait: a login never starts on a table that was replaced. */
        want.origin = kxftpc_transport_current();
        if (kxftpc_sess *s = choose(want, browse, avoid)) {
            s->users++;
            s->lru = ++g_lru;
            if (!take(s, lock, [] { return true; })) {
                let_go(s, lock);
                if (!lock.owns_lock()) lock.lock();
                continue;
            }
            lock.unlock();
            int rc = s->connected ? KXFTPC_OK : kxftpc_sess_login(s, msg, msg_size);
            if (rc) {
                kxftpc_pool_put(s);
                return rc;
            }
            *out = s;
            return KXFTPC_OK;
        }
        /* Someone is logging this very identity in: wait for that rather than log in twice. */
        if (!browse && pending_count(&want)) {
            g_cv.wait(lock);
            continue;
        }
        if (room() > pending_count(nullptr)) break;
        if (g_cv.wait_until(lock, deadline) == std::cv_status::timeout &&
            room() <= pending_count(nullptr))
            return pool_full(msg, msg_size);
    }
    kxftpc_sess *s = sess_new(want.origin, port, want.host, want.user, want.password, want.tls);
    if (!s) {
        put(msg, msg_size, k_msg_oom);
        return KXFTPC_E_FAIL;
    }
    int rc = add_new(s, lock, deadline, msg, msg_size);
    if (!rc) *out = s;
    return rc;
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

/* Sessions never move to another table: the old ones leave the pool (the idle ones say QUIT
 * through the table that made them, the busy ones are cancelled) before the new table is
 * installed. copy, when given, is a host's table. */
static void change(const kxftpc_transport *t, const kxftpc_transport *copy)
{
    kxftpc_sess *idle[k_pool];
    {
        lock_t lock(kxftpc_engine_lock);
        empty_pool(idle);
        if (copy) {
            g_user_t = *copy;
            g_t = &g_user_t;
        } else {
            g_t = t;
        }
        g_t_gen++;
        g_stale += g_live;
        g_live = 0;
    }
    for (kxftpc_sess *s : idle) sess_free(s);
    /* The old table's last users: cancelled above, they leave within a slice of their wait
     * (a connect under way within its time-out) and free their sessions on the way out. */
    lock_t lock(kxftpc_engine_lock);
    g_cv.wait(lock, [] { return g_stale == 0; });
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

/* Caller holds the lock. The pooled session of this identity when another call is using it:
 * it is alive, so it can become current without waiting for that call. */
static kxftpc_sess *busy_match(const char *host, int port, const char *user, const char *password,
                               int tls)
{
    const kxftpc_transport *t = kxftpc_transport_current();
    for (kxftpc_sess *s : g_pool)
        if (s && same(s, t, port, host, user, password, kxftpc_tls_mode(tls))) return s->busy ? s : nullptr;
    return nullptr;
}

extern "C" KXFTPC_API int32_t kxftpc_set_name_encoding(const char *name)
{
    int enc = name ? kxftpc_enc_parse(name, strlen(name)) : -1;
    if (enc < 0) {
        kxftpc_publish(KXFTPC_E_ARG, kxftpc_msg_enc, nullptr);
        return KXFTPC_E_ARG;
    }
    g_name_enc = enc;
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
    int rc = KXFTPC_OK;
    kxftpc_sess *s = nullptr, *busy;
    {
        lock_t lock(kxftpc_engine_lock);
        busy = busy_match(host, port, user, password, tls);
        if (busy) g_cur = busy;
    }
    if (!busy) {
        rc = kxftpc_pool_get(host, port, user, password, tls, 0, &s, msg, sizeof msg);
        if (!rc) {
            {
                lock_t lock(kxftpc_engine_lock);
                if (s->pooled) g_cur = s;
            }
            kxftpc_pool_put(s);
        }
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

/* The current session, taken for an exchange (waits while another call uses it); NULL with
 * "not connected" when there is none or it left the pool meanwhile. */
static kxftpc_sess *take_current(char *msg, size_t msg_size)
{
    lock_t lock(kxftpc_engine_lock);
    kxftpc_sess *s = g_cur;
    if (s) {
        s->users++;
        if (take(s, lock, [] { return true; })) return s;
        let_go(s, lock);
    }
    put(msg, msg_size, k_msg_not_connected);
    return nullptr;
}

extern "C" KXFTPC_API int32_t kxftpc_list(const char *path)
{
    items_clear();
    char msg[512] = "";
    int rc = KXFTPC_E_USAGE;
    if (kxftpc_sess *s = take_current(msg, sizeof msg)) {
        if (char *raw = raw_arg(path ? path : "/", msg, sizeof msg)) {
            kxftpc_str_guard g{raw};
            kxftpc_entries list = {};
            rc = kxftpc_eng_list(s, raw, &list, msg, sizeof msg);
            if (!rc && fill_items(list, raw, s)) {
                put(msg, sizeof msg, k_msg_oom);
                rc = KXFTPC_E_FAIL;
            }
            kxftpc_entries_free(&list);
            mask(msg, s);
        } else {
            rc = KXFTPC_E_ARG;
        }
        kxftpc_pool_put(s);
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

/* Never waits for a call in progress: a session in use is cancelled and freed by its user. */
extern "C" KXFTPC_API void kxftpc_disconnect(void)
{
    kxftpc_sess *idle = nullptr;
    {
        lock_t lock(kxftpc_engine_lock);
        if (g_cur) idle = unpool(g_cur);
        g_cur = nullptr;
    }
    sess_free(idle);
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

/* The current session, taken for its SYST only when nobody uses it and it has not been asked
 * since its login; NULL otherwise. (syst_asked is written only by the session's user.) */
static kxftpc_sess *take_for_syst(void)
{
    lock_t lock(kxftpc_engine_lock);
    kxftpc_sess *s = g_cur;
    if (!s || s->busy || !s->pooled || s->syst_asked) return nullptr;
    s->users++;
    s->busy = 1;
    return s;
}

/* The report as the current session's last call left it: a call still running on it is not
 * waited for. A free session is first asked its system type, once per login (the only command
 * a report sends). */
extern "C" KXFTPC_API const char *kxftpc_session_json(void)
{
    if (kxftpc_sess *s = take_for_syst()) {
        kxftpc_sess_syst(s);
        kxftpc_pool_put(s);
    }
    char *copy = nullptr;
    bool failed;
    {
        lock_t lock(kxftpc_engine_lock);
        const char *text = !g_cur ? k_report_off : g_cur->shown.data;
        failed = !text || !(copy = kxftpc_strdup(text));
    }
    free(t_items.report);
    t_items.report = copy;
    return failed ? k_report_failed : copy;
}

/* ==================================================================== */
/*  File handles and ranged reads                                       */
/* ==================================================================== */

/* The open slot of handle number n, or NULL. Caller holds the lock. */
static kxftpc_handle *slot_of(int32_t n)
{
    if (n < 1 || n > KXFTPC_HANDLES || !g_h[n - 1].used) return nullptr;
    return &g_h[n - 1];
}

/* Caller holds the lock. The lowest slot neither open nor promised to an open in progress,
 * now promised; -1 when all 64 are taken. */
static int reserve_slot(void)
{
    for (int i = 0; i < KXFTPC_HANDLES; i++)
        if (!g_h[i].used && !g_reserved[i]) {
            g_reserved[i] = true;
            return i;
        }
    return -1;
}

/* The size of path on the current session, into a reserved slot: 0 or a failure with msg. */
static int open_on(kxftpc_sess *s, char *raw, int slot, char *msg, size_t msg_size)
{
    int64_t size = -1;
    int rc = kxftpc_eng_size(s, raw, &size, msg, msg_size);
    mask(msg, s);
    lock_t lock(kxftpc_engine_lock);
    g_reserved[slot] = false;
    if (!rc && !s->pooled) {
        put(msg, msg_size, k_msg_detached);
        rc = KXFTPC_E_CONN;
    }
    if (rc) return rc;
    g_h[slot] = {1, s, raw, size};
    g_gen[slot]++;
    return KXFTPC_OK;
}

extern "C" KXFTPC_API int32_t kxftpc_open(const char *path)
{
    char msg[512] = "";
    int slot = -1, rc;
    kxftpc_sess *s = take_current(msg, sizeof msg);
    char *raw = s ? raw_arg(path, msg, sizeof msg) : nullptr;
    if (!s) {
        rc = KXFTPC_E_USAGE;
    } else if (!raw) {
        rc = KXFTPC_E_ARG;
    } else {
        {
            lock_t lock(kxftpc_engine_lock);
            slot = reserve_slot();
        }
        if (slot < 0) {
            snprintf(msg, sizeof msg, k_msg_too_many, KXFTPC_HANDLES);
            rc = KXFTPC_E_USAGE;
        } else {
            rc = open_on(s, raw, slot, msg, sizeof msg);
        }
    }
    if (rc) free(raw);
    if (s) kxftpc_pool_put(s);
    kxftpc_publish(rc, msg, nullptr);
    return rc ? rc : slot + 1;
}

extern "C" KXFTPC_API int64_t kxftpc_size(int32_t handle)
{
    lock_t lock(kxftpc_engine_lock);
    const kxftpc_handle *h = slot_of(handle);
    return h ? h->size : KXFTPC_E_USAGE;
}

/* Caller holds the lock. Whether handle n (slot generation gen) owns s's running transfer. */
static bool owns_xfer(const kxftpc_sess *s, int32_t n, uint32_t gen)
{
    return s->xfer.running && s->xfer.owner == n && s->owner_gen == gen;
}

/* Never waits on a server: a read of this handle is cancelled, and a transfer of it is left
 * to whoever uses the session next, who aborts it before its own command (as with any
 * transfer nobody owns). Until then the session counts as free for browsing. */
extern "C" KXFTPC_API void kxftpc_close(int32_t handle)
{
    lock_t lock(kxftpc_engine_lock);
    kxftpc_handle *h = slot_of(handle);
    if (!h) return;
    if (kxftpc_sess *s = h->sess) {
        if (s->busy && s->reader == handle) kxftpc_set_cancel(s, 1);
        else if (!s->busy && owns_xfer(s, handle, g_gen[handle - 1])) s->streaming = 0;
    }
    free(h->path);
    *h = {};
    g_gen[handle - 1]++;
    g_cv.notify_all();
}

/* A session's login, copied to log in beside it without the lock. */
struct login_copy {
    char *host = nullptr, *user = nullptr, *password = nullptr;
    int port = 0, tls = 0;
    const kxftpc_sess *from = nullptr;

    /* Caller holds the lock. False when memory ran out. */
    bool take(const kxftpc_sess *s)
    {
        host = kxftpc_strdup(s->host);
        user = kxftpc_strdup(s->user);
        password = kxftpc_strdup(s->password);
        port = (int)s->port;
        tls = s->tls;
        from = s;
        return host && user && password;
    }
    /* Another pooled session of the same server, held for the caller (kxftpc_pool_put): 0, or
     * the login's code and message. */
    int beside(kxftpc_sess **out, char *msg, size_t msg_size) const
    {
        int rc = kxftpc_pool_get(host, port, user, password, tls, 1, out, msg, msg_size, from);
        kxftpc_scrub(msg, password);
        return rc;
    }
    ~login_copy()
    {
        free(host);
        free(user);
        wipe_free(password);
    }
};

extern "C" KXFTPC_API int32_t kxftpc_connect_beside(void)
{
    char msg[512] = "";
    login_copy login;
    int rc = KXFTPC_OK;
    {
        lock_t lock(kxftpc_engine_lock);
        if (!g_cur) {
            put(msg, sizeof msg, k_msg_not_connected);
            rc = KXFTPC_E_USAGE;
        } else if (!login.take(g_cur)) {
            put(msg, sizeof msg, k_msg_oom);
            rc = KXFTPC_E_FAIL;
        }
    }
    kxftpc_sess *s = nullptr;
    if (!rc) rc = login.beside(&s, msg, sizeof msg);
    if (s) kxftpc_pool_put(s);
    kxftpc_publish(rc, msg, nullptr);
    return rc;
}

extern "C" KXFTPC_API int32_t kxftpc_open_beside(int32_t handle)
{
    char msg[512] = "";
    char *raw = nullptr;
    login_copy login;
    int slot = -1, rc = KXFTPC_OK;
    {
        lock_t lock(kxftpc_engine_lock);
        const kxftpc_handle *h = slot_of(handle);
        if (!h) {
            put(msg, sizeof msg, k_msg_bad_handle);
            rc = KXFTPC_E_USAGE;
        } else if (!h->sess) {
            put(msg, sizeof msg, k_msg_detached);
            rc = KXFTPC_E_CONN;
        } else if (!login.take(h->sess) || !(raw = kxftpc_strdup(h->path))) {
            put(msg, sizeof msg, k_msg_oom);
            rc = KXFTPC_E_FAIL;
        } else if ((slot = reserve_slot()) < 0) {
            snprintf(msg, sizeof msg, k_msg_too_many, KXFTPC_HANDLES);
            rc = KXFTPC_E_USAGE;
        }
    }
    kxftpc_sess *s = nullptr;
    if (!rc) rc = login.beside(&s, msg, sizeof msg);
    if (s) {
        rc = open_on(s, raw, slot, msg, sizeof msg);
        mask(msg, s);
        kxftpc_pool_put(s);
    } else if (slot >= 0) {
        lock_t lock(kxftpc_engine_lock);
        g_reserved[slot] = false;
    }
    if (rc) free(raw);
    kxftpc_publish(rc, msg, nullptr);
    return rc ? rc : slot + 1;
}

extern "C" KXFTPC_API int32_t kxftpc_ready(int32_t handle)
{
    char msg[512] = "";
    int rc = KXFTPC_OK;
    kxftpc_sess *s = nullptr;
    {
        lock_t lock(kxftpc_engine_lock);
        const kxftpc_handle *h = slot_of(handle);
        bool open = h != nullptr;
        s = h ? h->sess : nullptr;
        if (s) {
            uint32_t gen = g_gen[handle - 1];
            auto same_handle = [&] {
                const kxftpc_handle *now = slot_of(handle);
                return now && now->sess == s && g_gen[handle - 1] == gen;
            };
            s->users++;
            if (take(s, lock, same_handle)) {
                s->reader = handle;
            } else {
                let_go(s, lock);
                s = nullptr;
            }
        }
        if (!s) {
            put(msg, sizeof msg, open ? k_msg_detached : k_msg_bad_handle);
            rc = open ? KXFTPC_E_CONN : KXFTPC_E_USAGE;
        }
    }
    if (s) {
        rc = s->connected ? KXFTPC_OK : relogin(s, msg, sizeof msg);
        if (!rc) rc = kxftpc_do_ready(s, msg, sizeof msg);
        mask(msg, s);
        kxftpc_pool_put(s);
    }
    kxftpc_publish(rc, msg, nullptr);
    return rc;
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
    char    *path;     /* copy of the handle's path: a close may free the slot's */
    bool     held;     /* the session's busy mark is ours */
    int64_t  size;     /* the handle's size at the start, -1 when unknown */
    char     msg[512];
};

/* Discards bytes of the running transfer up to target: 1 there, 0 when the file ended first,
 * or a failure. */
static int skip_to(kxftpc_sess *s, int64_t target, char *msg, size_t msg_size)
{
    char scratch[k_skip_chunk];
    while (s->xfer.pos < target) {
        int64_t left = target - s->xfer.pos;
        int n = kxftpc_xfer_read(s, scratch, left < k_skip_chunk ? (int32_t)left : k_skip_chunk,
                                 msg, msg_size);
        if (n <= 0) return n;
    }
    return 1;
}

/* Whether the session's running transfer is this read's handle's. The session is ours. */
static bool mine(const reader *rd)
{
    const kxftpc_sess *s = rd->sess;
    return s->xfer.running && s->xfer.owner == rd->num && s->owner_gen == rd->gen;
}

/* One read into the caller's buffer at the wanted position: continues or skips forward within
 * the handle's running transfer, else starts a new one there. Bytes read, 0 at the end of the
 * file, or a failure. Waits on the server. */
static int read_step(reader *rd)
{
    kxftpc_sess *s = rd->sess;
    int64_t at = rd->offset + rd->got;
    char *msg = rd->msg;
    size_t size = sizeof rd->msg;
    if (!s->connected) {
        int rc = relogin(s, msg, size);
        if (rc) return rc;
    } else if (mine(rd) && at >= s->xfer.pos && at - s->xfer.pos <= k_skip_window) {
        int rc = skip_to(s, at, msg, size);
        if (rc <= 0) return rc;
        return kxftpc_xfer_read(s, rd->dst + rd->got, rd->want - rd->got, msg, size);
    }
    int rc = kxftpc_start_retr(s, rd->path, at, rd->num, msg, size);
    if (rc) return rc;
    s->owner_gen = rd->gen;
    return kxftpc_xfer_read(s, rd->dst + rd->got, rd->want - rd->got, msg, size);
}

/* A transfer may end only at the file's known size: one that stops short (the data connection
 * closed early, even with a 226) lost bytes, and is a drop to be restarted where it stopped. */
static int early_end(reader *rd)
{
    int64_t at = rd->offset + rd->got;
    if (rd->size < 0 || at >= rd->size) return 0;
    snprintf(rd->msg, sizeof rd->msg, k_msg_short_end, (long long)at, (long long)rd->size);
    return KXFTPC_E_CONN;
}

/* Caller holds the lock. Still the same open handle on the same pooled session. */
static bool unchanged(const reader *rd)
{
    const kxftpc_handle *h = slot_of(rd->num);
    return h && g_gen[rd->num - 1] == rd->gen && h->sess == rd->sess;
}

static bool still_open(const reader *rd)
{
    lock_t lock(kxftpc_engine_lock);
    return unchanged(rd);
}

/* The back-off pause before a retry: the session is let go meanwhile, so other calls can use
 * it, and the pause ends early when the handle is closed or its session released. False when
 * that happened; otherwise the session is ours again. */
static bool pause_for_retry(reader *rd, int ms)
{
    kxftpc_sess *s = rd->sess;
    lock_t lock(kxftpc_engine_lock);
    s->busy = 0;
    s->reader = 0;
    s->streaming = s->xfer.running;
    g_cv.notify_all();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    g_cv.wait_until(lock, end, [&] { return !unchanged(rd); });
    rd->held = take(s, lock, [&] { return unchanged(rd); });
    if (rd->held) s->reader = rd->num;
    return rd->held;
}

/* Reads until rd->want bytes are in or the file ends: 0, or the failure that ended the reads.
 * *closed is set when the handle was closed or detached meanwhile. Waits on the server. */
static int read_loop(reader *rd, bool *closed)
{
    /* A server that trickles cannot hold a read: once one I/O time-out has passed, the bytes
     * already in are the answer (a short read). */
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kxftpc_limits.io_ms);
    while (rd->got < rd->want) {
        if (rd->got > 0 && std::chrono::steady_clock::now() >= until) return KXFTPC_OK;
        int rc = read_step(rd);
        if (rc > 0) {
            rd->got += rc;
            continue;
        }
        if (rc == 0) rc = early_end(rd);
        if (rc == 0) return KXFTPC_OK;
        if (!still_open(rd)) {
            put(rd->msg, sizeof rd->msg, k_msg_detached);
            *closed = true;
            return KXFTPC_E_CONN;
        }
        if (rc != KXFTPC_E_CONN || rd->retries >= kxftpc_limits.retries) return rc;
        if (rd->retries > 0 && !pause_for_retry(rd, kxftpc_limits.backoff_ms)) {
            put(rd->msg, sizeof rd->msg, k_msg_closed_retry);
            *closed = true;
            return rc;
        }
        rd->retries++;
        kxftpc_sess *s = rd->sess;
        if (mine(rd)) {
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
    if (size < 0 || !s->connected || !mine(rd) || s->xfer.pos != size) return;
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

/* Takes the handle's session for rd (waits while another read or a listing uses it): 0, or
 * the code and message to publish. */
static int start_read(int32_t handle, reader *rd, int64_t *size, const char **why)
{
    lock_t lock(kxftpc_engine_lock);
    kxftpc_handle *h = slot_of(handle);
    if (!h) return *why = k_msg_bad_handle, KXFTPC_E_USAGE;
    if (!h->sess) return *why = k_msg_detached, KXFTPC_E_CONN;
    *size = rd->size = h->size;
    rd->num = handle;
    rd->gen = g_gen[handle - 1];
    rd->sess = h->sess;
    rd->want = clip(rd->offset, rd->want, *size);
    if (rd->want == 0 && *size < 0) return *why = "", KXFTPC_OK;
    rd->path = kxftpc_strdup(h->path);
    if (!rd->path) return *why = k_msg_oom, KXFTPC_E_FAIL;
    kxftpc_sess *s = rd->sess;
    s->users++;
    if (!take(s, lock, [&] { return unchanged(rd); })) {
        let_go(s, lock);
        return *why = k_msg_detached, KXFTPC_E_CONN;
    }
    rd->held = true;
    s->reader = handle;
    return KXFTPC_OK;
}

extern "C" KXFTPC_API int32_t kxftpc_read_at(int32_t handle, int64_t offset, void *buffer,
                                             int32_t length)
{
    if (length < 0 || offset < 0 || !buffer) return fail(KXFTPC_E_USAGE, k_msg_read_args);
    reader rd = {0, 0, nullptr, offset, (char *)buffer, length, 0, 0, nullptr, false, -1, ""};
    int64_t size = -1;
    const char *why = "";
    int rc = start_read(handle, &rd, &size, &why);
    kxftpc_str_guard pg{rd.path};
    if (rc || !rd.held) return fail(rc, why);
    bool closed = false;
    rc = read_loop(&rd, &closed);
    if (!rc && !closed) finish_at_end(&rd, size);
    mask(rd.msg, rd.sess);
    if (rd.held) {
        kxftpc_pool_put(rd.sess);
    } else {
        lock_t lock(kxftpc_engine_lock);
        let_go(rd.sess, lock);
    }
    if (rc) return give_up(&rd, rc);
    kxftpc_publish(KXFTPC_OK, "", nullptr);
    return rd.got;
}
