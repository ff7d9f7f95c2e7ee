/*
 * Simulated server, configuration and observation: the option store, the virtual tree with
 * its generated file content, the fixed listings, the command counters, the call log, and the
 * exported calls that set and read them. Everything here is process-wide and guarded by
 * g_lock; the interpreter (kxftpc_fake_srv.cpp) and the transport (kxftpc_fake_net.cpp) read
 * it at the moment they act. The only engine state touched is the pool, cleared by the reset.
 */
#include "kxftpc_fake.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>


// Guards every process-wide table in this file; each function named with _locked expects the
// caller to hold it already and never takes it itself.
std::mutex g_lock;

// One stored option; both strings are heap copies owned by the g_opts array and freed on removal
// or reset.
struct kxftpc_fopt {
    char *name;
    char *value;
};

// One distinct command word and how many times it was seen.
struct kxftpc_fcount {
    // At most 15 characters plus the terminator, stored upper-cased by count_locked.
    char    verb[16];
    int32_t count;
};

// Unordered array of options, g_on in use; removal moves the last entry into the freed place, so
// order is not kept.
static kxftpc_fopt *g_opts;
static size_t g_on;

// Tree nodes in insertion order; g_nn in use out of g_ncap allocated. Pointers into it go stale
// whenever grow_nodes reallocates.
kxftpc_fnode *g_nodes;
size_t g_nn;
static size_t g_ncap;

/* Index over g_nodes by path: open addressing, slot = node index + 1, 0 empty. Kept at twice
 * g_ncap so a tree of 100,000 files can be built without quadratic lookups. */
static uint32_t *g_index;
// Always a power of two (twice a g_ncap that starts at 32 and doubles), so slot_of can mask with
// g_icap - 1.
static size_t g_icap;

// Fixed listing texts keyed by exact path, searched linearly.
kxftpc_flisting *g_lists;
size_t g_ln;

// Counts every command, including words that no longer fit in g_counts.
static int32_t g_total;
// Room for 64 distinct words; g_ncounts of them in use.
static kxftpc_fcount g_counts[64];
static int32_t g_ncounts;

static kxftpc_buf g_log;
// Once the log is longer than this, new entries are dropped whole; the entry that crosses the
// limit is still kept complete.
static constexpr size_t k_log_limit = 262143;

/* The copy of the log last handed to this thread; freed at the next call or thread exit. */
struct log_copy {
    char *s = nullptr;
    ~log_copy() { free(s); }
};
// One copy per thread, so a string returned to one thread is not freed by another thread's call.
static thread_local log_copy t_log;

/* -------------------------------------------------------------------- */
/*  Content rule                                                        */
/* -------------------------------------------------------------------- */

static constexpr uint64_t k_seed0 = 0x5a3c9e71d2b8f046ULL;
static constexpr uint64_t k_prime = 0x100000001b3ULL;
static constexpr uint64_t k_golden = 0x9E3779B97F4A7C15ULL;

// Seeds a file's content from its resolved path, so the same path always yields the same bytes.
uint64_t kxftpc_fake_seed(const char *path)
{
    uint64_t h = k_seed0;
    for (const unsigned char *p = (const unsigned char *)path; *p; p++) h = (h ^ *p) * k_prime;
    return h;
}

static inline uint64_t mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Byte i is the low byte of mix(z + i * k_golden); any slice can therefore be produced alone given
// its starting z.
static void fill_plain(uint64_t z, unsigned char *out, size_t n)
{
    for (size_t i = 0; i < n; i++, z += k_golden) out[i] = (unsigned char)mix(z);
}

#if defined(__x86_64__)
typedef uint64_t lanes8 __attribute__((vector_size(64)));
typedef uint8_t bytes8 __attribute__((vector_size(8)));

/* Eight bytes per step with 64-bit vector multiplies: the rule costs two multiplies per byte,
 * which caps a scalar loop below 1 GB/s; this runs at about 2.5 GB/s on one core. */
__attribute__((target("avx512f,avx512dq"))) static void fill_avx512(uint64_t z, unsigned char *out,
                                                                     size_t n)
{
    const uint64_t g = k_golden;
    // Lane k starts at z + k * k_golden, matching bytes i..i+7 of fill_plain; each step advances
    // all lanes by eight positions.
    lanes8 v = lanes8{0, g, 2 * g, 3 * g, 4 * g, 5 * g, 6 * g, 7 * g} + z;
    size_t i = 0;
    for (; i + 8 <= n; i += 8, v += 8 * g) {
        lanes8 x = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        // Conversion keeps the low byte of each lane, the same value fill_plain gets from its
        // unsigned char cast.
        bytes8 b = __builtin_convertvector(x ^ (x >> 31), bytes8);
        memcpy(out + i, &b, 8);
    }
    // Finishes the fewer than eight remaining bytes with the scalar rule starting at the position
    // the vector loop reached.
    fill_plain(z + (uint64_t)i * g, out + i, n - i);
}

static bool vector_ok(void)
{
    // The CPU check runs once; later calls read the cached result.
    static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    return ok;
}
#endif

// Writes n bytes of a file's content starting at offset; calls for different offsets agree byte
// for byte with one call from 0.
void kxftpc_fake_fill(uint64_t seed, int64_t offset, void *dst, size_t n)
{
    // Advancing z by offset * k_golden skips straight to the offset. Example: offset 5 gives z =
    // seed + 5 * k_golden, the same value fill_plain reaches after five bytes from 0.
    uint64_t z = seed + (uint64_t)offset * k_golden;
#if defined(__x86_64__)
    // Buffers under 64 bytes skip the vector path, where the setup would outweigh the work.
    if (n >= 64 && vector_ok()) return fill_avx512(z, (unsigned char *)dst, n);
#endif
    fill_plain(z, (unsigned char *)dst, n);
}

/* -------------------------------------------------------------------- */
/*  Options                                                             */
/* -------------------------------------------------------------------- */

static kxftpc_fopt *opt_find(const char *name)
{
    for (size_t i = 0; i < g_on; i++)
        if (strcmp(g_opts[i].name, name) == 0) return &g_opts[i];
    return nullptr;
}

// Returns the stored string, which stays valid only until that option is set again, removed or
// reset.
const char *opt_locked(const char *name)
{
    kxftpc_fopt *o = opt_find(name);
    return o ? o->value : nullptr;
}

// Skips spaces and tabs, takes one sign, then reads digits until the first non-digit; "12ab" gives
// 12 and "" gives 0.
long long fake_atoll(const char *s)
{
    while (*s == ' ' || *s == '\t') s++;
    bool neg = *s == '-';
    if (*s == '-' || *s == '+') s++;
    unsigned long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (unsigned)(*s - '0');
        // Saturates instead of wrapping: a magnitude past INT64_MAX returns INT64_MAX, or
        // INT64_MIN when negative.
        if (v > (unsigned long long)INT64_MAX) return neg ? INT64_MIN : INT64_MAX;
    }
    return neg ? -(long long)v : (long long)v;
}

// An option that is missing or set to an empty string yields def.
long long opt_ll(const char *name, long long def)
{
    const char *v = opt_locked(name);
    return v && *v ? fake_atoll(v) : def;
}

// A null value removes the option, and removing an absent one succeeds. Returns -1 only on
// allocation failure, leaving the store as it was.
int opt_set_locked(const char *name, const char *value)
{
    kxftpc_fopt *o = opt_find(name);
    // Removal copies the last entry over the removed one and shrinks the count.
    if (o && !value) {
        free(o->name);
        free(o->value);
        *o = g_opts[--g_on];
        return 0;
    }
    if (!value) return 0;
    // The new value is copied before anything is changed, so a failed copy keeps the old value.
    char *v = kxftpc_strdup(value);
    if (!v) return -1;
    if (o) {
        free(o->value);
        o->value = v;
        return 0;
    }
    char *n = kxftpc_strdup(name);
    kxftpc_fopt *grown = n ? (kxftpc_fopt *)realloc(g_opts, (g_on + 1) * sizeof *g_opts) : nullptr;
    if (!grown) {
        free(n);
        free(v);
        return -1;
    }
    g_opts = grown;
    g_opts[g_on++] = {n, v};
    return 0;
}

// Returns 1 whenever the option exists, even with no buffer, so callers can test presence; a long
// value is cut to fit size.
int kxftpc_fake_option(const char *name, char *buf, size_t size)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const char *v = opt_locked(name);
    if (!v) return 0;
    if (buf && size) snprintf(buf, size, "%s", v);
    return 1;
}

/* -------------------------------------------------------------------- */
/*  Tree                                                                */
/* -------------------------------------------------------------------- */

static size_t slot_of(const char *path, size_t len)
{
    // The same hash as kxftpc_fake_seed, but over exactly len bytes so a path prefix can be looked
    // up without copying it.
    uint64_t h = k_seed0;
    for (size_t i = 0; i < len; i++) h = (h ^ (unsigned char)path[i]) * k_prime;
    return (size_t)(h ^ (h >> 29)) & (g_icap - 1);
}

// Linear probing: steps one slot at a time, wrapping at g_icap, to the first empty slot. Storing
// node + 1 keeps 0 meaning empty.
static void index_put(size_t node)
{
    size_t s = slot_of(g_nodes[node].path, strlen(g_nodes[node].path));
    while (g_index[s]) s = (s + 1) & (g_icap - 1);
    g_index[s] = (uint32_t)(node + 1);
}

/* The node whose path is exactly the first len bytes of path. */
static kxftpc_fnode *find(const char *path, size_t len)
{
    // Before the first node is added there is no index, and every lookup misses.
    if (!g_icap) return nullptr;
    for (size_t s = slot_of(path, len); g_index[s]; s = (s + 1) & (g_icap - 1)) {
        kxftpc_fnode *n = &g_nodes[g_index[s] - 1];
        // The terminator check rejects longer paths that share the prefix: looking up "/a" does
        // not match "/ab".
        if (strncmp(n->path, path, len) == 0 && n->path[len] == 0) return n;
    }
    return nullptr;
}

static int grow_nodes(void)
{
    size_t cap = g_ncap ? g_ncap * 2 : 32;
    // The limit keeps cap * 2 index slots and every stored node + 1 within a uint32_t.
    if (cap > UINT32_MAX / 4) return -1;
    kxftpc_fnode *nodes = (kxftpc_fnode *)realloc(g_nodes, cap * sizeof *g_nodes);
    if (!nodes) return -1;
    g_nodes = nodes;
    /* The capacity only counts once the index has room for it: a full index would never end
     * a probe. */
    uint32_t *index = (uint32_t *)calloc(cap * 2, sizeof *index);
    if (!index) return -1;
    // If the index allocation fails, g_ncap is left unchanged, so the larger node block stays
    // unused.
    g_ncap = cap;
    free(g_index);
    g_index = index;
    g_icap = cap * 2;
    // Every node is placed again, because a slot depends on g_icap and the old slots mean nothing
    // in the new table.
    for (size_t i = 0; i < g_nn; i++) index_put(i);
    return 0;
}

/* A file or link that must hold children becomes a directory; a directory stays as it is. */
static int change(kxftpc_fnode *n, int32_t kind, int64_t size, int64_t mtime, const char *target)
{
    // Keeps an existing directory and its children intact when a directory is added again at the
    // same path.
    if (n->kind == KXFTPC_K_DIR && kind == KXFTPC_K_DIR) return 0;
    char *t = nullptr;
    // The target is copied before the node is touched, so a failed copy leaves the node as it was.
    if (target && !(t = kxftpc_strdup(target))) return -1;
    free(n->target);
    n->kind = kind;
    n->size = kind == KXFTPC_K_FILE ? size : -1;
    n->mtime = mtime;
    n->target = t;
    return 0;
}

// Creates missing parents first, recursively: adding "/a/b/c" adds "/a/b", which adds "/a"; the
// root itself is never stored. Parents take the child's mtime.
int add_locked(const char *path, int32_t kind, int64_t size, int64_t mtime, const char *target)
{
    size_t len = strlen(path);
    if (kxftpc_fnode *n = find(path, len)) return change(n, kind, size, mtime, target);

    const char *slash = strrchr(path, '/');
    // A slash at position 0 means the parent is the root, so the recursion stops there.
    if (slash && slash > path) {
        char *parent = kxftpc_strndup(path, (size_t)(slash - path));
        kxftpc_str_guard pg{parent};
        if (!parent || add_locked(parent, KXFTPC_K_DIR, -1, mtime, nullptr)) return -1;
    }
    // Grows only after the parents exist, because their insertion may itself have filled the
    // array.
    if (g_nn == g_ncap && grow_nodes()) return -1;
    kxftpc_fnode n = {kxftpc_strndup(path, len), kind, kind == KXFTPC_K_FILE ? size : -1, mtime,
                      target ? kxftpc_strdup(target) : nullptr};
    if (!n.path || (target && !n.target)) {
        free(n.path);
        free(n.target);
        return -1;
    }
    g_nodes[g_nn] = n;
    index_put(g_nn++);
    return 0;
}

// Follows links up to 8 hops and returns the first non-link node; null for "/", a missing path, or
// a chain longer than 8 such as a cycle. *resolved_out points into node storage.
kxftpc_fnode *resolve_locked(const char *path, const char **resolved_out)
{
    char *cur = kxftpc_strndup(path, strnlen(path, KXFTPC_PATH_MAX));
    for (int hops = 0; cur && hops < 8; hops++) {
        if (strcmp(cur, "/") == 0) break;
        kxftpc_fnode *n = find(cur, strlen(cur));
        if (!n) break;
        if (n->kind != KXFTPC_K_LINK) {
            free(cur);
            if (resolved_out) *resolved_out = n->path;
            return n;
        }
        /* A relative target counts from the link's own folder. */
        const char *slash = strrchr(n->path, '/');
        // A link at "/l" has its slash at position 0, so its folder is "/" (length 1). Example: a
        // link "/d/l" with target "x" resolves to "/d/x".
        char *dir = kxftpc_strndup(n->path, slash > n->path ? (size_t)(slash - n->path) : 1);
        free(cur);
        cur = dir ? abs_path(dir, n->target) : nullptr;
        free(dir);
    }
    free(cur);
    return nullptr;
}

// Returns a heap string the caller frees, or null on allocation failure. Example: cwd "/a/b" and
// arg "../c/./d" give "/a/c/d".
char *abs_path(const char *cwd, const char *arg)
{
    kxftpc_buf joined = {};
    kxftpc_buf_guard jg{&joined};
    if (!arg || !*arg) {
        if (kxftpc_buf_adds(&joined, cwd)) return nullptr;
    } else if (arg[0] == '/' ? kxftpc_buf_adds(&joined, arg)
                             : kxftpc_path_join(&joined, cwd, arg)) {
        return nullptr;
    }
    /* Segments are collected in place: the result is never longer than the input. */
    kxftpc_buf out = {};
    if (kxftpc_buf_add(&out, "", 0)) return nullptr;
    const char *p = joined.data;
    while (*p) {
        while (*p == '/') p++;
        const char *seg = p;
        while (*p && *p != '/') p++;
        size_t n = (size_t)(p - seg);
        // Empty segments from repeated slashes and "." segments add nothing.
        if (n == 0 || (n == 1 && seg[0] == '.')) continue;
        // ".." removes the last collected segment; at the root there is none, so "/.." stays "/".
        if (n == 2 && seg[0] == '.' && seg[1] == '.') {
            char *last = strrchr(out.data, '/');
            if (last) out.len = (size_t)(last - out.data), out.data[out.len] = 0;
            continue;
        }
        if (kxftpc_buf_add(&out, "/", 1) || kxftpc_buf_add(&out, seg, n)) {
            kxftpc_buf_free(&out);
            return nullptr;
        }
    }
    // Everything cancelled out, as in "/a/..", so the result is the root.
    if (!out.len && kxftpc_buf_add(&out, "/", 1)) {
        kxftpc_buf_free(&out);
        return nullptr;
    }
    return out.data;
}

// Exact match only; returns the stored text, valid until it is replaced or reset.
const char *listing_locked(const char *path)
{
    for (size_t i = 0; i < g_ln; i++)
        if (strcmp(g_lists[i].path, path) == 0) return g_lists[i].text;
    return nullptr;
}

/* -------------------------------------------------------------------- */
/*  Counters and log                                                    */
/* -------------------------------------------------------------------- */

void count_locked(const char *word)
{
    // Counted before the word is matched, so g_total stays correct once g_counts is full.
    g_total++;
    char w[16];
    size_t n = 0;
    // The word is upper-cased and ends at the first space or 15 characters: "list /pub" counts as
    // "LIST".
    for (; n < 15 && word[n] && word[n] != ' '; n++)
        w[n] = word[n] >= 'a' && word[n] <= 'z' ? (char)(word[n] - 32) : word[n];
    w[n] = 0;
    for (int32_t i = 0; i < g_ncounts; i++) {
        if (strcmp(g_counts[i].verb, w) == 0) {
            g_counts[i].count++;
            return;
        }
    }
    // Once 64 distinct words are stored, new ones go only into g_total.
    if (g_ncounts == 64) return;
    memcpy(g_counts[g_ncounts].verb, w, n + 1);
    g_counts[g_ncounts++].count = 1;
}

void log_locked(const char *prefix, const char *text, size_t n)
{
    // Checked before appending: at 262,000 bytes a 1,000-byte entry is still added whole; once
    // past 262,143 nothing more is added.
    if (g_log.len > k_log_limit) return;
    size_t at = g_log.len;
    if (kxftpc_buf_adds(&g_log, prefix) || kxftpc_buf_add(&g_log, text, n) ||
        kxftpc_buf_add(&g_log, "\n", 1)) {
        // A failed append rolls the length back to where the entry began.
        if (g_log.data) g_log.data[g_log.len = at] = 0;   /* never a cut entry */
    }
}

/* Formatted on the heap: an entry naming a long host is never cut. */
void logf_locked(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The first pass only measures; the argument list is restarted before the real format.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    char *line = (char *)malloc((size_t)n + 1);
    if (!line) return;
    va_start(ap, fmt);
    vsnprintf(line, (size_t)n + 1, fmt, ap);
    va_end(ap);
    log_locked("", line, (size_t)n);
    free(line);
}

/* -------------------------------------------------------------------- */
/*  Exported calls                                                      */
/* -------------------------------------------------------------------- */

static void free_store_locked(void)
{
    // After this all options, nodes, listings, counters and log text are gone, and any node
    // pointer or option string handed out earlier is invalid.
    for (size_t i = 0; i < g_nn; i++) free(g_nodes[i].path), free(g_nodes[i].target);
    for (size_t i = 0; i < g_ln; i++) free(g_lists[i].path), free(g_lists[i].text);
    for (size_t i = 0; i < g_on; i++) free(g_opts[i].name), free(g_opts[i].value);
    free(g_nodes), free(g_index), free(g_lists), free(g_opts);
    g_nodes = nullptr, g_index = nullptr, g_lists = nullptr, g_opts = nullptr;
    g_nn = g_ncap = g_icap = g_ln = g_on = 0;
    g_total = g_ncounts = 0;
    memset(g_counts, 0, sizeof g_counts);
    kxftpc_buf_free(&g_log);
}

/* Pooled sessions on the simulated transport are closed first, without g_lock: closing them
 * runs the transport, which takes g_lock itself. A session in use at this moment is cancelled
 * and closed by its user; its connections keep working on their own records meanwhile. */
extern "C" KXFTPC_API void kxftpc_fake_reset(void)
{
    kxftpc_pool_clear(kxftpc_fake_transport());
    std::lock_guard<std::mutex> hold(g_lock);
    free_store_locked();
}

extern "C" KXFTPC_API int32_t kxftpc_fake_set(const char *name, const char *value)
{
    // A null value reaches opt_set_locked and removes the option.
    if (!name || !*name) return KXFTPC_E_USAGE;
    std::lock_guard<std::mutex> hold(g_lock);
    return opt_set_locked(name, value) ? KXFTPC_E_FAIL : KXFTPC_OK;
}

extern "C" KXFTPC_API int32_t kxftpc_fake_add(const char *path, uint32_t kind, int64_t size,
                                              int64_t mtime, const char *target)
{
    // Only kinds 0 to 2 are accepted; a link must name a target and a file must have a
    // non-negative size.
    if (!path || path[0] != '/' || kind > 2 || (kind == (uint32_t)KXFTPC_K_LINK && !target) ||
        (kind == (uint32_t)KXFTPC_K_FILE && size < 0))
        return KXFTPC_E_USAGE;
    kxftpc_buf norm = {};
    kxftpc_buf_guard ng{&norm};
    if (kxftpc_path_norm(path, &norm)) return KXFTPC_E_USAGE;
    // The root is implicit and is never stored, so adding it succeeds with no change.
    if (strcmp(norm.data, "/") == 0) return KXFTPC_OK;
    std::lock_guard<std::mutex> hold(g_lock);
    return add_locked(norm.data, (int32_t)kind, size, mtime, target) ? KXFTPC_E_FAIL : KXFTPC_OK;
}

// Replaces the text for a path already present, otherwise appends a new path and text pair.
static int listing_set_locked(const char *path, const char *text)
{
    char *t = kxftpc_strdup(text);
    if (!t) return -1;
    for (size_t i = 0; i < g_ln; i++) {
        if (strcmp(g_lists[i].path, path) == 0) {
            free(g_lists[i].text);
            g_lists[i].text = t;
            return 0;
        }
    }
    char *p = kxftpc_strdup(path);
    kxftpc_flisting *grown =
        p ? (kxftpc_flisting *)realloc(g_lists, (g_ln + 1) * sizeof *g_lists) : nullptr;
    if (!grown) {
        free(p);
        free(t);
        return -1;
    }
    g_lists = grown;
    g_lists[g_ln++] = {p, t};
    return 0;
}

extern "C" KXFTPC_API int32_t kxftpc_fake_listing(const char *path, const char *text)
{
    if (!path || !text) return KXFTPC_E_USAGE;
    std::lock_guard<std::mutex> hold(g_lock);
    if (listing_set_locked(path, text)) return KXFTPC_E_FAIL;
    // Also makes sure the path exists as a directory node, so lookups into it resolve; the root
    // needs no node.
    if (strcmp(path, "/") != 0 && add_locked(path, KXFTPC_K_DIR, -1, 0, nullptr))
        return KXFTPC_E_FAIL;
    return KXFTPC_OK;
}

extern "C" KXFTPC_API int32_t kxftpc_fake_calls(const char *verb)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // A null verb asks for the total over all commands.
    if (!verb) return g_total;
    for (int32_t i = 0; i < g_ncounts; i++)
        if (kxftpc_casecmp(g_counts[i].verb, verb) == 0) return g_counts[i].count;
    return 0;
}

extern "C" KXFTPC_API const char *kxftpc_fake_log(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    free(t_log.s);
    // The copy lets the caller read the log after the lock is released while other threads keep
    // appending; it stays valid until this thread's next call.
    t_log.s = kxftpc_strndup(g_log.data ? g_log.data : "", g_log.len);
    return t_log.s ? t_log.s : "";
}

extern "C" KXFTPC_API int32_t kxftpc_fake_expect(const char *path, int64_t offset, void *buffer,
                                                 int32_t length)
{
    // Checked before the lock; returns KXFTPC_E_NOT_FOUND when the path does not resolve to a
    // file.
    if (!path || !buffer || length < 0 || offset < 0) return KXFTPC_E_USAGE;
    uint64_t seed;
    int64_t size;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        const char *own = nullptr;
        kxftpc_fnode *n = resolve_locked(path, &own);
        if (!n || n->kind != KXFTPC_K_FILE) return KXFTPC_E_NOT_FOUND;
        seed = kxftpc_fake_seed(own);
        size = n->size;
    }
    // Reading at or past the end yields 0 bytes.
    if (offset >= size) return 0;
    // The count is clipped to the bytes left in the file: size 100, offset 90, length 32 gives 10.
    int32_t n = size - offset < length ? (int32_t)(size - offset) : length;
    kxftpc_fake_fill(seed, offset, buffer, (size_t)n);
    return n;
}
