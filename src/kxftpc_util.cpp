/*
 * Text, paths, identifiers and the clock: the byte buffer every text is built in, the one JSON
 * string writer, strict UTF-8, the reversible path escaping, item identifiers, GUIDs, password
 * scrubbing and the library's clock. Touches nothing but the heap, the random source and the
 * system clock.
 */
#include "kxftpc_internal.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>

/* -------------------------------------------------------------------- */
/*  Byte buffer                                                         */
/* -------------------------------------------------------------------- */

int kxftpc_buf_add(kxftpc_buf *b, const void *src, size_t n)
{
    size_t need = b->len + n + 1;
    if (need < b->len) return -1;
    if (b->cap < need) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < need) {
            if ((int64_t)cap < 0) return -1;   /* doubling would not be representable */
            cap *= 2;
        }
        char *p = (char *)realloc(b->data, cap);
        if (!p) return -1;
        b->data = p;
        b->cap = cap;
    }
    if (n) memcpy(b->data + b->len, src, n);
    b->len += n;
    b->data[b->len] = 0;
    return 0;
}

int kxftpc_buf_adds(kxftpc_buf *b, const char *s)
{
    return kxftpc_buf_add(b, s, strlen(s));
}

int kxftpc_buf_addf(kxftpc_buf *b, const char *fmt, ...)
{
    char scratch[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(scratch, sizeof scratch, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    if ((size_t)n < sizeof scratch) return kxftpc_buf_add(b, scratch, (size_t)n);

    char *heap = (char *)malloc((size_t)n + 1);
    if (!heap) return -1;
    va_start(ap, fmt);
    vsnprintf(heap, (size_t)n + 1, fmt, ap);
    va_end(ap);
    int rc = kxftpc_buf_add(b, heap, (size_t)n);
    free(heap);
    return rc;
}

void kxftpc_buf_free(kxftpc_buf *b)
{
    free(b->data);
    b->data = nullptr;
    b->len = b->cap = 0;
}

/* The escape for each control byte, or 0 when the byte is copied unchanged. */
static constexpr char escape_of(unsigned char c)
{
    switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c < 0x20 ? 'u' : 0;
    }
}

int kxftpc_buf_json_str(kxftpc_buf *b, const char *s)
{
    if (kxftpc_buf_add(b, "\"", 1)) return -1;
    const char *run = s;
    for (;; s++) {
        unsigned char c = (unsigned char)*s;
        char e = c ? escape_of(c) : 0;
        if (c && !e) continue;
        if (s > run && kxftpc_buf_add(b, run, (size_t)(s - run))) return -1;
        if (!c) break;
        char esc[8];
        int n = e == 'u' ? snprintf(esc, sizeof esc, "\\u%04x", c)
                         : snprintf(esc, sizeof esc, "\\%c", e);
        if (kxftpc_buf_add(b, esc, (size_t)n)) return -1;
        run = s + 1;
    }
    return kxftpc_buf_add(b, "\"", 1);
}

/* -------------------------------------------------------------------- */
/*  UTF-8                                                               */
/* -------------------------------------------------------------------- */

int kxftpc_utf8_seq(const unsigned char *s, size_t avail, uint32_t *cp)
{
    unsigned c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    int len;
    uint32_t v;
    if (c >= 0xC2 && c <= 0xDF) len = 2, v = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, v = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, v = c & 0x07;
    else return 0;
    if (avail < (size_t)len) return 0;
    for (int i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    if (len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) return 0;
    if (len == 4 && (v < 0x10000 || v > 0x10FFFF)) return 0;
    *cp = v;
    return len;
}

int kxftpc_utf8_ok(const char *s, size_t n)
{
    const unsigned char *p = (const unsigned char *)s;
    size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) { i++; continue; }   /* ASCII runs are the common case */
        uint32_t cp;
        int k = kxftpc_utf8_seq(p + i, n - i, &cp);
        if (!k) return 0;
        i += (size_t)k;
    }
    return 1;
}

void kxftpc_utf8_fix(char *s)
{
    if (!s) return;
    unsigned char *p = (unsigned char *)s;
    size_t n = strlen(s);
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        int k = kxftpc_utf8_seq(p + i, n - i, &cp);
        if (k) {
            i += (size_t)k;
        } else {
            p[i++] = '?';
        }
    }
}

/* A text cut to fit a buffer may end inside a character: drop that partial character, so a
 * quoted reply stays valid UTF-8 wherever the cut falls. */
void kxftpc_utf8_trim(char *s)
{
    size_t n = strlen(s), lead = n;
    while (lead > 0 && n - lead < 3 && ((unsigned char)s[lead - 1] & 0xC0) == 0x80) lead--;
    if (lead-- == 0) return;
    unsigned char c = (unsigned char)s[lead];
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c >= 0xC2 && c <= 0xF4 && n - lead < want) s[lead] = 0;
}

/* -------------------------------------------------------------------- */
/*  Strings                                                             */
/* -------------------------------------------------------------------- */

char *kxftpc_strndup(const char *s, size_t n)
{
    char *p = (char *)malloc(n + 1);
    if (!p) return nullptr;
    if (n) memcpy(p, s, n);
    p[n] = 0;
    return p;
}

char *kxftpc_strdup(const char *s)
{
    return s ? kxftpc_strndup(s, strlen(s)) : nullptr;
}

static inline int fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

int kxftpc_ncasecmp(const char *a, const char *b, size_t n)
{
    const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
    for (size_t i = 0; i < n; i++) {
        int d = fold(x[i]) - fold(y[i]);
        if (d || !x[i]) return d;
    }
    return 0;
}

int kxftpc_casecmp(const char *a, const char *b)
{
    return kxftpc_ncasecmp(a, b, SIZE_MAX);
}

/* -------------------------------------------------------------------- */
/*  Paths                                                               */
/* -------------------------------------------------------------------- */

const char kxftpc_msg_crlf[] = "a path or credential contains CR or LF: refused (command injection)";

static void put_msg(char *msg, size_t size, const char *text)
{
    if (msg && size) snprintf(msg, size, "%s", text);
}

/* A backslash in a server's name is part of the name, but the host's paths take it for a
 * separator: it travels as this character, which path normalisation leaves alone. */
static constexpr uint32_t k_esc_backslash = 0xEF5C;

static bool is_escape(uint32_t cp)
{
    return (cp >= 0xEF80 && cp <= 0xEFFF) || cp == k_esc_backslash;
}

/* True when the raw bytes hold a backslash or one of the escape characters themselves: EE BE xx,
 * EE BF xx or EE BD 9C, which valid UTF-8 can only use for those characters. */
static bool has_escape_char(const char *raw, size_t n)
{
    if (!n) return false;
    if (memchr(raw, '\\', n)) return true;
    for (const char *p = raw; (p = (const char *)memchr(p, 0xEE, (size_t)(raw + n - p)));) {
        p++;
        if (p >= raw + n) break;
        unsigned char c = (unsigned char)*p;
        if (c == 0xBE || c == 0xBF) return true;
        if (c == 0xBD && p + 1 < raw + n && (unsigned char)p[1] == 0x9C) return true;
    }
    return false;
}

/* Bytes that are not UTF-8 travel as U+EF80..U+EFFF: EE, BE|BF, 80 | low six bits; a backslash
 * travels as U+EF5C. A raw name
 * that already holds such a character has its three bytes escaped one by one, or unescaping
 * would turn the character into a single byte and the path would no longer come back. */
char *kxftpc_path_escape(const char *raw, size_t n)
{
    if (kxftpc_utf8_ok(raw, n) && !has_escape_char(raw, n))
        return kxftpc_strndup(n ? raw : "", n);
    kxftpc_buf b = {};
    const unsigned char *p = (const unsigned char *)raw;
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        int k = kxftpc_utf8_seq(p + i, n - i, &cp);
        if (k == 3 && is_escape(cp)) k = 0;
        int rc;
        if (k && p[i] != '\\') {
            rc = kxftpc_buf_add(&b, p + i, (size_t)k);
            i += (size_t)k;
        } else if (k) {
            static constexpr unsigned char esc[3] = {0xEE, 0xBD, 0x9C};
            rc = kxftpc_buf_add(&b, esc, 3);
            i++;
        } else {
            unsigned char c = p[i++];
            unsigned char e[3] = {0xEE, (unsigned char)(c < 0xC0 ? 0xBE : 0xBF),
                                  (unsigned char)(0x80 | (c & 0x3F))};
            rc = kxftpc_buf_add(&b, e, 3);
        }
        if (rc) {
            kxftpc_buf_free(&b);
            return nullptr;
        }
    }
    return b.data;
}

char *kxftpc_path_unescape(const char *esc, char *msg, size_t msg_size)
{
    size_t n = strlen(esc);
    /* The raw form is never longer than the escaped one. */
    char *out = (char *)malloc(n + 1);
    if (!out) {
        put_msg(msg, msg_size, "out of memory");
        return nullptr;
    }
    const unsigned char *p = (const unsigned char *)esc;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        if (p[i] == '\r' || p[i] == '\n') {
            free(out);
            put_msg(msg, msg_size, kxftpc_msg_crlf);
            return nullptr;
        }
        uint32_t cp;
        int k = kxftpc_utf8_seq(p + i, n - i, &cp);
        if (k == 3 && is_escape(cp)) {
            out[o++] = (char)(cp == k_esc_backslash ? '\\' : cp - 0xEF00);
        } else {
            if (!k) k = 1;
            memcpy(out + o, p + i, (size_t)k);
            o += (size_t)k;
        }
        i += (size_t)k;
    }
    out[o] = 0;
    return out;
}

static inline bool is_sep(char c) { return c == '/' || c == '\\'; }

int kxftpc_path_norm(const char *path, kxftpc_buf *out)
{
    if (kxftpc_buf_add(out, "", 0)) return -1;
    const char *p = path;
    for (;;) {
        while (is_sep(*p)) p++;
        if (!*p) break;
        const char *seg = p;
        while (*p && !is_sep(*p)) p++;
        size_t n = (size_t)(p - seg);
        if (n == 1 && seg[0] == '.') continue;
        if (n == 2 && seg[0] == '.' && seg[1] == '.') return -1;
        if (kxftpc_buf_add(out, "/", 1) || kxftpc_buf_add(out, seg, n)) return -1;
        if (out->len > KXFTPC_PATH_MAX) return -1;
    }
    if (!out->len && kxftpc_buf_add(out, "/", 1)) return -1;
    return out->len > KXFTPC_PATH_MAX ? -1 : 0;
}

int kxftpc_path_join(kxftpc_buf *out, const char *folder, const char *name)
{
    size_t n = strlen(folder);
    if (kxftpc_buf_add(out, folder, n)) return -1;
    if ((!n || folder[n - 1] != '/') && kxftpc_buf_add(out, "/", 1)) return -1;
    return kxftpc_buf_adds(out, name);
}

int kxftpc_url_path(kxftpc_buf *out, const char *path)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    if (kxftpc_buf_adds(out, "/%2F")) return -1;
    while (*path == '/') path++;
    for (const unsigned char *p = (const unsigned char *)path; *p; p++) {
        unsigned char c = *p;
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        char enc[3] = {'%', hex[c >> 4], hex[c & 15]};
        if (plain ? kxftpc_buf_add(out, p, 1) : kxftpc_buf_add(out, enc, 3)) return -1;
    }
    return 0;
}

/* -------------------------------------------------------------------- */
/*  Identifiers                                                         */
/* -------------------------------------------------------------------- */

static constexpr uint64_t k_fnv_prime = 0x100000001b3ULL;
static constexpr uint64_t k_id_seed = 0x5a3c9e71d2b8f046ULL;

static uint64_t fnv(uint64_t h, const unsigned char *p, size_t n, bool fold_case)
{
    for (size_t i = 0; i < n; i++) {
        h ^= fold_case ? (uint64_t)fold(p[i]) : p[i];
        h *= k_fnv_prime;
    }
    return h;
}

void kxftpc_item_id(const char *scope, int number, const char *path, char out[17])
{
    char num[24];
    int k = snprintf(num, sizeof num, ":%d\n", number);
    uint64_t h = k_id_seed;
    if (scope) h = fnv(h, (const unsigned char *)scope, strlen(scope), true);
    h = fnv(h, (const unsigned char *)num, (size_t)k, false);
    if (path) h = fnv(h, (const unsigned char *)path, strlen(path), false);
    snprintf(out, 17, "%016llx", (unsigned long long)h);
}

static std::atomic<uint64_t> ctr{0};

/* Only used when the random source fails: distinct per call, not cryptographic. Seeded from
 * the system time, not kxftpc_now(): a clock fixed by the host must not make it repeat across
 * processes. */
static void splitmix_fill(unsigned char *bytes, int from)
{
    uint64_t s = (uint64_t)time(nullptr) ^ (uint64_t)(uintptr_t)bytes ^ ((++ctr) << 32);
    for (int i = from; i < 16; i++) {
        s += 0x9e3779b97f4a7c15ULL;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        bytes[i] = (unsigned char)z;
    }
}

static int system_random(uint32_t *r)
{
    return getrandom(r, sizeof *r, GRND_NONBLOCK) == (ssize_t)sizeof *r ? 0 : -1;
}

void kxftpc_guid_from(char out[37], int (*random32)(uint32_t *))
{
    unsigned char b[16];
    int i = 0;
    for (; i < 16; i++) {
        uint32_t r;
        if (random32(&r)) break;
        b[i] = (unsigned char)r;
    }
    if (i < 16) splitmix_fill(b, i);
    b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
    snprintf(out, 37,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
             b[13], b[14], b[15]);
}

void kxftpc_guid(char out[37])
{
    kxftpc_guid_from(out, system_random);
}

/* -------------------------------------------------------------------- */
/*  Scrubbing                                                           */
/* -------------------------------------------------------------------- */

/* Replaces every occurrence of secret by "***" until none is left, including occurrences that
 * a mask forms together with the text around it. No occurrence can start more than sn - 1
 * bytes before the last mask, so the search resumes there rather than at the start. A secret
 * of exactly "***" is its own mask: replacing it changes nothing, so the scan stops at once. */
void kxftpc_scrub(char *text, const char *secret)
{
    if (!text || !secret) return;
    size_t sn = strlen(secret);
    if (sn <= 2 || strcmp(secret, "***") == 0) return;
    char *from = text;
    for (char *hit; (hit = strstr(from, secret));) {
        memmove(hit + 3, hit + sn, strlen(hit + sn) + 1);
        memcpy(hit, "***", 3);
        from = hit - text >= (ptrdiff_t)(sn - 1) ? hit - (sn - 1) : text;
    }
}

/* -------------------------------------------------------------------- */
/*  Clock                                                               */
/* -------------------------------------------------------------------- */

/* 0: use the system clock. A host fixes it before the calls that depend on it. */
static std::atomic<int64_t> g_clock{0};

extern "C" KXFTPC_API int32_t kxftpc_set_clock(int64_t seconds)
{
    g_clock = seconds < 0 ? 0 : seconds;
    return 0;
}

int64_t kxftpc_now(void)
{
    int64_t c = g_clock;
    return c ? c : (int64_t)time(nullptr);
}

void kxftpc_sleep_ms(int ms)
{
    if (ms <= 0) return;
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
