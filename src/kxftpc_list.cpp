/*
 * Directory listings: the four line dialects (Unix long listings, MLSD facts, DOS/Windows dir
 * lines, EPLF), the dispatcher that picks between them, whole listing bodies and the JSON item
 * document of one entry. Pure text processing: no sessions, no locks, no state between calls;
 * the only allocations are a listing's entry array and the store of its names and link targets
 * (a single line's entry gets its own copies).
 *
 * Every line parser answers -1 (not this dialect), 0/1/2 (an entry of that kind) or 3 (this
 * dialect, nothing to list).
 */
#include "kxftpc_internal.h"

#include <stdio.h>
#include <string.h>

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static constexpr char k_msg_many[] = "listing has more than %u entries";
static constexpr char k_msg_oom[] = "out of memory";
static constexpr char k_msg_unknown[] = "listing is in no known dialect (%lu line%s rejected)";

static constexpr unsigned k_max_entries = 100000;
static constexpr size_t k_max_line = 8192;
static constexpr size_t k_max_name = 1024;
static constexpr size_t k_short_line = 40;   /* bytes: a short listing line, for sizing */
static constexpr int k_max_tokens = 16;
static constexpr int64_t k_max_time = 253402300799;   /* 9999-12-31 23:59:59 UTC */

enum { SKIP = 3, REJECT = -1 };

/* -------------------------------------------------------------------- */
/*  Byte classes                                                        */
/* -------------------------------------------------------------------- */

enum : uint8_t { C_DIGIT = 1, C_BLANK = 2, C_TYPE = 4, C_PERM = 8, C_ACL = 16 };

static constexpr uint8_t class_of(unsigned c)
{
    uint8_t k = 0;
    if (c >= '0' && c <= '9') k |= C_DIGIT;
    if (c == ' ' || c == '\t') k |= C_BLANK;
    for (const char *p = "-dlcbpsDn"; *p; p++) if ((unsigned char)*p == c) k |= C_TYPE;
    for (const char *p = "-rwxsStTlL"; *p; p++) if ((unsigned char)*p == c) k |= C_PERM;
    for (const char *p = "+@."; *p; p++) if ((unsigned char)*p == c) k |= C_ACL;
    return k;
}

struct class_table {
    uint8_t v[256];
    constexpr class_table() : v()
    {
        for (unsigned c = 0; c < 256; c++) v[c] = class_of(c);
    }
};
static constexpr class_table k_class;

static inline bool is(unsigned char c, uint8_t k) { return k_class.v[c] & k; }
static inline bool dig(char c) { return (unsigned)(c - '0') < 10; }
static inline int d2(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }
static inline char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

static bool all_digits(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!dig(p[i])) return false;
    return true;
}

/* Case-insensitive match of n bytes against a lower-case word. Server text may hold NUL
 * bytes, so the word's own end is checked before it is read past. */
static bool word(const char *p, size_t n, const char *w)
{
    for (size_t i = 0; i < n; i++)
        if (!w[i] || lower(p[i]) != w[i]) return false;
    return w[n] == 0;
}

/* -------------------------------------------------------------------- */
/*  Shared lexical routines                                             */
/* -------------------------------------------------------------------- */

struct token {
    const char *p;
    size_t n;
};

/* Splits at blanks, continuing at *pos with count tokens already in t, until max tokens are
 * stored or the line ends; returns the new count. Resuming lets the Unix parser stop before
 * the name, whose tokens it never needs. */
static int tokenize(const char *s, size_t len, size_t *pos, token *t, int count, int max)
{
    size_t i = *pos;
    while (count < max) {
        while (i < len && is((unsigned char)s[i], C_BLANK)) i++;
        if (i == len) break;
        size_t start = i;
        while (i < len && !is((unsigned char)s[i], C_BLANK)) i++;
        t[count++] = {s + start, i - start};
    }
    *pos = i;
    return count;
}

void kxftpc_entry_free(kxftpc_entry *e)
{
    if (!e) return;
    free(e->name);
    free(e->link);
    e->name = e->link = nullptr;
}

/* What a line parser read: the entry's fields, its name and link target as spans of the line.
 * The caller copies them out, so a line that turns out to be no entry costs no allocation. */
struct found {
    const char *name = nullptr;
    size_t name_n = 0;
    const char *link = nullptr;   /* target inside the line, or nullptr */
    size_t link_n = 0;
    int32_t kind = 0;
    int32_t folder = 0;
    int64_t size = -1;
    int64_t mtime = -1;
};

static constexpr uint64_t k_ones = 0x0101010101010101, k_low7 = 0x7f7f7f7f7f7f7f7f;

static inline uint64_t load8(const char *p)
{
    uint64_t x;
    memcpy(&x, p, 8);
    return x;
}

/* The top bit set in every byte of x that is zero, and in no other (no borrow crosses bytes). */
static inline uint64_t zero_byte(uint64_t x) { return ~(((x & k_low7) + k_low7) | x | k_low7); }

/* Whether p[0..n) holds a '/' or a NUL; eight bytes at a time, as every name is checked. */
static inline bool slash_or_nul(const char *p, size_t n)
{
    auto bad = [](uint64_t x) { return zero_byte(x) | zero_byte(x ^ ('/' * k_ones)); };
    if (n < 8) {
        for (size_t i = 0; i < n; i++)
            if (p[i] == '/' || !p[i]) return true;
        return false;
    }
    for (size_t i = 0; i + 8 <= n; i += 8)
        if (bad(load8(p + i))) return true;
    return bad(load8(p + n - 8)) != 0;   /* the last bytes, overlapping */
}

/* 0 stored, 1 skip ("." or ".."), -1 invalid. */
static inline int set_name(found *e, const char *p, size_t n)
{
    if (n == 0 || n > k_max_name) return -1;
    if (p[0] == '.' && (n == 1 || (n == 2 && p[1] == '.'))) return 1;
    if (slash_or_nul(p, n)) return -1;
    e->name = p;
    e->name_n = n;
    return 0;
}

/* A decimal number, optionally with thousands separators ("1,234", "1.234.567"); else -1. */
static int64_t parse_size(const char *p, size_t n)
{
    if (n == 0 || !dig(p[0])) return -1;
    int64_t v = 0;
    char sep = 0;
    size_t group = 0;   /* digits in the current group */
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        if (dig(c)) {
            if (v >= 922337203685477580 && (v > 922337203685477580 || c > '7')) return -1;
            v = v * 10 + (c - '0');
            group++;
        } else if (c == ',' || c == '.') {
            if (sep ? c != sep || group != 3 : group > 3) return -1;
            sep = c;
            group = 0;
        } else {
            return -1;
        }
    }
    return sep && group != 3 ? -1 : v;
}

/* A size column: a size, or a number too large to hold (a DVD image's 2^63 and more: the size
 * is unknown, the entry is real). False when the token is no number at all. */
static bool size_col(const char *p, size_t n, int64_t *v)
{
    *v = parse_size(p, n);
    return *v >= 0 || (n > 18 && all_digits(p, n));
}

/* "H:MM", "HH:MM", or "HH:MM:" followed by anything (seconds, fractions). */
static int is_hhmm(const char *p, size_t n, int *hour, int *minute)
{
    int h, m;
    if (n == 4) {
        if (!dig(p[0]) || p[1] != ':' || !dig(p[2]) || !dig(p[3])) return 0;
        h = p[0] - '0';
        m = d2(p + 2);
    } else if (n == 5 || n >= 8) {
        if (!dig(p[0]) || !dig(p[1]) || p[2] != ':' || !dig(p[3]) || !dig(p[4])) return 0;
        if (n >= 8 && p[5] != ':') return 0;
        h = d2(p);
        m = d2(p + 3);
    } else {
        return 0;
    }
    if (h > 23 || m > 59) return 0;
    *hour = h;
    *minute = m;
    return 1;
}

static constexpr int k_dm[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
static constexpr int k_before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
static constexpr char k_months[12][4] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};

static bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

/* Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar. */
static int64_t days_from_civil(int y, int m, int d)
{
    y -= m <= 2;
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (int64_t)era * 146097 + doe - 719468;
}

/* UTC, no zone ever applied; second 60 counts as 59. -1 for anything impossible. */
static int64_t mk_time(int y, int mo, int d, int h, int mi, int s)
{
    if (y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1) return -1;
    int dim = k_dm[mo - 1] + (mo == 2 && leap(y));
    if (d > dim || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return -1;
    if (s == 60) s = 59;
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

/* The calendar year (UTC) containing t. */
static int year_of(int64_t t)
{
    int64_t z = (t >= 0 ? t : t - 86399) / 86400 + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    return (int)(yoe + era * 400 + (mp >= 10));
}

/* -------------------------------------------------------------------- */
/*  Unix long listings                                                  */
/* -------------------------------------------------------------------- */

/* Month names as ls prints them in the locales FTP servers run under: English first (the common
 * case is settled by the first row), then German, French, Spanish, Italian, Portuguese, Dutch,
 * Hungarian, Russian and Polish, abbreviated and in full. Lower case; a trailing '.' is dropped
 * before the lookup and capitals are folded (ASCII, Latin-1 and Cyrillic). */
struct month_word {
    const char *w;
    int8_t month;
};

static constexpr month_word k_month_words[] = {
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6},
    {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12},
    {"january", 1}, {"february", 2}, {"march", 3}, {"april", 4}, {"june", 6}, {"july", 7},
    {"august", 8}, {"sept", 9}, {"september", 9}, {"october", 10}, {"november", 11},
    {"december", 12},
    /* German */
    {"j\xc3\xa4n", 1}, {"januar", 1}, {"februar", 2}, {"m\xc3\xa4r", 3}, {"mrz", 3},
    {"m\xc3\xa4rz", 3}, {"mai", 5}, {"juni", 6}, {"juli", 7}, {"okt", 10}, {"oktober", 10},
    {"dez", 12}, {"dezember", 12},
    /* French */
    {"janv", 1}, {"janvier", 1}, {"f\xc3\xa9v", 2}, {"f\xc3\xa9vr", 2}, {"f\xc3\xa9vrier", 2},
    {"mars", 3}, {"avr", 4}, {"avril", 4}, {"juin", 6}, {"juil", 7}, {"juillet", 7},
    {"ao\xc3\xbb", 8}, {"ao\xc3\xbbt", 8}, {"septembre", 9}, {"octobre", 10}, {"novembre", 11},
    {"d\xc3\xa9" "c", 12}, {"d\xc3\xa9" "cembre", 12},
    /* Spanish, Italian, Portuguese, Dutch */
    {"ene", 1}, {"enero", 1}, {"febrero", 2}, {"marzo", 3}, {"abr", 4}, {"abril", 4},
    {"mayo", 5}, {"junio", 6}, {"julio", 7}, {"ago", 8}, {"agosto", 8}, {"set", 9},
    {"septiembre", 9}, {"octubre", 10}, {"noviembre", 11}, {"dic", 12}, {"diciembre", 12},
    {"gen", 1}, {"mag", 5}, {"giu", 6}, {"lug", 7}, {"ott", 10}, {"fev", 2}, {"out", 10},
    {"mrt", 3}, {"mei", 5},
    /* Hungarian */
    {"febr", 2}, {"m\xc3\xa1rc", 3}, {"\xc3\xa1pr", 4}, {"m\xc3\xa1j", 5}, {"j\xc3\xban", 6},
    {"j\xc3\xbal", 7}, {"szept", 9}, {"janu\xc3\xa1r", 1}, {"febru\xc3\xa1r", 2},
    {"m\xc3\xa1rcius", 3}, {"\xc3\xa1prilis", 4}, {"m\xc3\xa1jus", 5}, {"j\xc3\xbanius", 6},
    {"j\xc3\xbalius", 7}, {"augusztus", 8}, {"szeptember", 9}, {"okt\xc3\xb3" "ber", 10},
    /* Russian: abbreviations, nominative and genitive */
    {"\xd1\x8f\xd0\xbd\xd0\xb2", 1}, {"\xd1\x84\xd0\xb5\xd0\xb2", 2},
    {"\xd1\x84\xd0\xb5\xd0\xb2\xd1\x80", 2}, {"\xd0\xbc\xd0\xb0\xd1\x80", 3},
    {"\xd0\xbc\xd0\xb0\xd1\x80\xd1\x82", 3}, {"\xd0\xb0\xd0\xbf\xd1\x80", 4},
    {"\xd0\xbc\xd0\xb0\xd0\xb9", 5}, {"\xd0\xbc\xd0\xb0\xd1\x8f", 5},
    {"\xd0\xb8\xd1\x8e\xd0\xbd", 6}, {"\xd0\xb8\xd1\x8e\xd0\xbd\xd1\x8c", 6},
    {"\xd0\xb8\xd1\x8e\xd0\xbb", 7}, {"\xd0\xb8\xd1\x8e\xd0\xbb\xd1\x8c", 7},
    {"\xd0\xb0\xd0\xb2\xd0\xb3", 8}, {"\xd1\x81\xd0\xb5\xd0\xbd", 9},
    {"\xd1\x81\xd0\xb5\xd0\xbd\xd1\x82", 9}, {"\xd0\xbe\xd0\xba\xd1\x82", 10},
    {"\xd0\xbd\xd0\xbe\xd1\x8f", 11}, {"\xd0\xbd\xd0\xbe\xd1\x8f\xd0\xb1", 11},
    {"\xd0\xb4\xd0\xb5\xd0\xba", 12},
    {"\xd1\x8f\xd0\xbd\xd0\xb2\xd0\xb0\xd1\x80\xd1\x8f", 1},
    {"\xd1\x84\xd0\xb5\xd0\xb2\xd1\x80\xd0\xb0\xd0\xbb\xd1\x8f", 2},
    {"\xd0\xbc\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0", 3},
    {"\xd0\xb0\xd0\xbf\xd1\x80\xd0\xb5\xd0\xbb\xd1\x8f", 4},
    {"\xd0\xb8\xd1\x8e\xd0\xbd\xd1\x8f", 6}, {"\xd0\xb8\xd1\x8e\xd0\xbb\xd1\x8f", 7},
    {"\xd0\xb0\xd0\xb2\xd0\xb3\xd1\x83\xd1\x81\xd1\x82\xd0\xb0", 8},
    {"\xd1\x81\xd0\xb5\xd0\xbd\xd1\x82\xd1\x8f\xd0\xb1\xd1\x80\xd1\x8f", 9},
    {"\xd0\xbe\xd0\xba\xd1\x82\xd1\x8f\xd0\xb1\xd1\x80\xd1\x8f", 10},
    {"\xd0\xbd\xd0\xbe\xd1\x8f\xd0\xb1\xd1\x80\xd1\x8f", 11},
    {"\xd0\xb4\xd0\xb5\xd0\xba\xd0\xb0\xd0\xb1\xd1\x80\xd1\x8f", 12},
    /* Polish: abbreviations and the genitive ls prints after a day */
    {"sty", 1}, {"lut", 2}, {"kwi", 4}, {"maj", 5}, {"cze", 6}, {"lip", 7}, {"sie", 8},
    {"wrz", 9}, {"pa\xc5\xba", 10}, {"lis", 11}, {"gru", 12},
    {"stycznia", 1}, {"lutego", 2}, {"marca", 3}, {"kwietnia", 4}, {"maja", 5},
    {"czerwca", 6}, {"lipca", 7}, {"sierpnia", 8}, {"wrze\xc5\x9bnia", 9},
    {"pa\xc5\xba" "dziernika", 10}, {"listopada", 11}, {"grudnia", 12},
};

/* Lower-cases a month word into out (at most 31 bytes); false when it is too long to be one. */
static bool fold_word(const char *p, size_t n, char *out)
{
    if (n > 31) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i], d = i + 1 < n ? (unsigned char)p[i + 1] : 0;
        out[i] = lower((char)c);
        if (c == 0xc3 && d >= 0x80 && d <= 0x9e && d != 0x97) {   /* Latin-1 capitals */
            out[i] = (char)c, out[i + 1] = (char)(d + 0x20), i++;
        } else if (c == 0xd0 && d >= 0x90 && d <= 0x9f) {          /* Cyrillic А..П */
            out[i] = (char)0xd0, out[i + 1] = (char)(d + 0x20), i++;
        } else if (c == 0xd0 && d >= 0xa0 && d <= 0xaf) {          /* Cyrillic Р..Я */
            out[i] = (char)0xd1, out[i + 1] = (char)(d - 0x20), i++;
        }
    }
    out[n] = 0;
    return true;
}

/* The month a word names (1..12), or 0. */
static int month_of(const token &t)
{
    size_t n = t.n;
    if (n && t.p[n - 1] == '.') n--;
    if (n == 3) {   /* the English abbreviation, almost every line: no folding needed */
        char a = lower(t.p[0]), b = lower(t.p[1]), c = lower(t.p[2]);
        for (int i = 0; i < 12; i++)
            if (k_months[i][0] == a && k_months[i][1] == b && k_months[i][2] == c) return i + 1;
    }
    if (n < 3 || dig(t.p[0])) return 0;
    char w[32];
    if (!fold_word(t.p, n, w)) return 0;
    for (const month_word &m : k_month_words)
        if (strcmp(m.w, w) == 0) return m.month;
    return 0;
}

static constexpr int k_signs = 5;

/* The signs CJK dates put after their numbers ("6月 3日 2003年", "3월 14일"), as UTF-8 and in
 * the legacy encodings of the NAS listings they come from (GBK, Shift_JIS, EUC-KR). */
static constexpr const char *k_cjk_month[k_signs] = {"\xe6\x9c\x88", "\xec\x9b\x94", "\xd4\xc2",
                                               "\x8c\x8e", "\xbf\xf9"};
static constexpr const char *k_cjk_day[k_signs] = {"\xe6\x97\xa5", "\xec\x9d\xbc", "\xc8\xd5",
                                             "\x93\xfa", "\xc0\xcf"};
static constexpr const char *k_cjk_year[k_signs] = {"\xe5\xb9\xb4", "\xeb\x85\x84", "\xc4\xea",
                                              "\x94\x4e", "\xb3\xe2"};

/* A number of 1 to `most` digits, then nothing (when bare_ok) or one of the signs; its value
 * or -1. */
static int signed_num(const token &t, int most, const char *const signs[k_signs], bool bare_ok)
{
    size_t k = 0;
    int v = 0;
    while (k < t.n && dig(t.p[k]) && (int)k < most) v = v * 10 + (t.p[k++] - '0');
    if (k == 0) return -1;
    if (k == t.n) return bare_ok ? v : -1;
    /* every sign is two or three bytes, none of them ASCII */
    if (t.n - k < 2 || t.n - k > 3 || (unsigned char)t.p[k] < 0x80) return -1;
    for (int i = 0; i < k_signs; i++)
        if (strlen(signs[i]) == t.n - k && memcmp(signs[i], t.p + k, t.n - k) == 0) return v;
    return -1;
}

/* A month token: a month name, or a CJK month number ("6月"). */
static int month_tok(const token &t)
{
    if (int m = month_of(t)) return m;
    if ((unsigned char)t.p[t.n - 1] < 0x80) return 0;   /* no CJK sign at the end */
    int m = signed_num(t, 2, k_cjk_month, false);
    return m >= 1 && m <= 12 ? m : 0;
}

/* A day of the month: 1 or 2 digits, bare or followed by ',' (US style), '.' (German,
 * Hungarian) or a CJK day sign; 0 when the token is none. *comma tells the US style. */
static int day_tok(const token &t, bool *comma)
{
    *comma = false;
    token d = t;
    if (d.n >= 2 && (d.p[d.n - 1] == ',' || d.p[d.n - 1] == '.')) {
        *comma = d.p[d.n - 1] == ',';
        d.n--;
    }
    int v;
    if (d.n == 1 && dig(d.p[0])) v = d.p[0] - '0';
    else if (d.n == 2 && dig(d.p[0]) && dig(d.p[1])) v = d2(d.p);
    else if (d.n > 2 && (unsigned char)d.p[d.n - 1] >= 0x80) v = signed_num(d, 2, k_cjk_day, true);
    else return 0;
    return v >= 1 && v <= 31 ? v : 0;
}

/* A year: four digits, bare or with a CJK year sign; -1 when none. Years before 1900 are
 * still years (NTFS shows a zero time as 1601): their dates have no time we keep. */
static int year_tok(const token &t)
{
    if (t.n < 4 || !all_digits(t.p, 4)) return -1;
    return t.n == 4 ? d2(t.p) * 100 + d2(t.p + 2) : signed_num(t, 4, k_cjk_year, true);
}

/* Numeric dates: 2004-07-15, 1999/10/12, 24.04.2003, 01-jun-99 and 01-Jun-1999. */
static bool num_date(const token &t, int *y, int *mo, int *d)
{
    const char *p = t.p;
    if (t.n == 10 && (p[4] == '-' || p[4] == '/') && p[7] == p[4] && all_digits(p, 4) &&
        all_digits(p + 5, 2) && all_digits(p + 8, 2)) {
        *y = d2(p) * 100 + d2(p + 2), *mo = d2(p + 5), *d = d2(p + 8);
    } else if (t.n == 10 && p[2] == '.' && p[5] == '.' && all_digits(p, 2) &&
               all_digits(p + 3, 2) && all_digits(p + 6, 4)) {
        *d = d2(p), *mo = d2(p + 3), *y = d2(p + 6) * 100 + d2(p + 8);
    } else if ((t.n == 9 || t.n == 11) && p[2] == '-' && p[6] == '-' && all_digits(p, 2) &&
               all_digits(p + 7, t.n - 7)) {
        *d = d2(p);
        *mo = month_of({p + 3, 3});
        *y = t.n == 11 ? d2(p + 7) * 100 + d2(p + 9) : d2(p + 7) < 70 ? 2000 + d2(p + 7)
                                                                     : 1900 + d2(p + 7);
    } else {
        return false;
    }
    return *mo >= 1 && *mo <= 12 && *d >= 1 && *d <= 31;
}

/* The reading clock: now and its calendar year, worked out once per listing. */
struct today {
    int64_t t;
    int year;
    int64_t jan1[5];   /* days to 1 January of year - i, for the years a date may fall in */
    bool usable[5];    /* year - i lies within 1900..9999 */
    bool leap[5];
    int64_t month1[2][12];   /* the first of each month of this year and the last, in seconds */
    explicit today(int64_t now) : t(now), year(year_of(now))
    {
        for (int i = 0; i < 5; i++) {
            jan1[i] = days_from_civil(year - i, 1, 1);
            usable[i] = year - i >= 1900 && year - i <= 9999;
            leap[i] = ::leap(year - i);
        }
        for (int i = 0; i < 2; i++)
            for (int m = 0; m < 12; m++)
                month1[i][m] = (jan1[i] + k_before[m] + (m > 1 && leap[i])) * 86400;
    }
};

/* mk_time for a year of the clock's (year - back): the same result, without the calendar
 * arithmetic for every line. The callers have read a month (1..12), a day (1..31), an hour
 * and a minute in range. */
static int64_t time_in(const today &now, int back, int mo, int d, int h, int mi)
{
    bool lp = now.leap[back];
    if (!now.usable[back] || d > k_dm[mo - 1] + (mo == 2 && lp)) return -1;
    return (now.jan1[back] + k_before[mo - 1] + (mo > 2 && lp) + d - 1) * 86400 + h * 3600 +
           mi * 60;
}

/* mk_time for midnight of a date whose month (1..12) and day (1..31) the caller has read. In
 * 1901..2099 every fourth year is a leap year, so those years need no general calendar. */
static inline int64_t day_time(int y, int mo, int d)
{
    if (y < 1901 || y > 2099) return mk_time(y, mo, d, 0, 0, 0);
    bool lp = (y & 3) == 0;
    if (d > k_dm[mo - 1] + (mo == 2 && lp)) return -1;
    return ((int64_t)(y - 1970) * 365 + ((y - 1969) >> 2) + k_before[mo - 1] + (mo > 2 && lp) +
            d - 1) * 86400;
}

/* ls shows dates of roughly the last six months without a year: take the latest year that
 * does not put the date more than a day ahead of now (a day of slack for clock skew and zones). */
static inline int64_t infer_year(int mo, int d, int h, int mi, const today &now)
{
    if (d <= k_dm[mo - 1] && now.usable[0] && now.usable[1]) {
        /* every day but 29 February: this year's date, or last year's when that is ahead; the
         * choice is data, not a branch, as the months of a listing come in any order */
        int64_t in_month = (int64_t)(d - 1) * 86400 + h * 3600 + mi * 60;
        int64_t t0 = now.month1[0][mo - 1] + in_month, t1 = now.month1[1][mo - 1] + in_month;
        return t0 > now.t + 86400 ? t1 : t0;
    }
    int64_t t = time_in(now, 0, mo, d, h, mi);
    bool feb29 = mo == 2 && d == 29;
    if (t > now.t + 86400 || (feb29 && t == -1)) {
        t = time_in(now, 1, mo, d, h, mi);
        if (t == -1) t = time_in(now, 4, mo, d, h, mi);
    }
    return t;
}

/* The tokens a date was read from, and its time. */
struct date_read {
    int64_t when = -1;
    const char *stop = nullptr;   /* where the date ends */
};

/* The token after t, if the line has one; the split stops at the date, so a rare date form that
 * looks past it reads the line itself. */
static bool peek(const token &t, const char *end, token *next)
{
    const char *p = t.p + t.n;
    while (p < end && is((unsigned char)*p, C_BLANK)) p++;
    const char *q = p;
    while (q < end && !is((unsigned char)*q, C_BLANK)) q++;
    *next = {p, (size_t)(q - p)};
    return q > p;
}

/* Whether a name can still follow t. */
static bool name_after(const token &t, const char *end)
{
    token n;
    return peek(t, end, &n);
}

static const char *end_of(const token &t) { return t.p + t.n; }

/* The third token of a month and day: a time (year inferred) or a year. */
static bool time_or_year(const token &c, int mo, int day, const today &now, int64_t *when)
{
    int h, mi;
    if (is_hhmm(c.p, c.n, &h, &mi)) {
        *when = mo ? infer_year(mo, day, h, mi, now) : -1;
        return true;
    }
    int y = year_tok(c);
    if (y < 0) return false;
    *when = mo ? mk_time(y, mo, day, 0, 0, 0) : -1;
    return true;
}

/* Month and day in either order ("Jan 15", "15. Jan", "15 janv.", "3月 14日"), then a time or a
 * year; "Oct 08, 2002 09:47" carries both. A word in the month's place that names no month we
 * know still makes a date when a day and a time or year follow: the entry is kept, its time is
 * unknown. */
static bool month_day(const token &a, const token &b, int *mo, int *day, bool *comma)
{
    /* the day first: it is cheap to refuse, and owners and groups are no days */
    bool cb;
    int db = day_tok(b, &cb);
    if (db && (*mo = month_tok(a))) {
        *day = db, *comma = cb;
        return true;
    }
    int da = day_tok(a, comma);
    if (da && (*mo = month_tok(b))) {
        *day = da, *comma = false;
        return true;
    }
    *mo = 0;   /* a word, no number, in the month's place */
    *day = db, *comma = cb;
    return db && !dig(a.p[0]) && a.p[0] != '-' && a.p[0] != '+';
}

static bool word_date(const token *t, int j, int count, const char *end, const today &now,
                      date_read *out)
{
    bool comma;
    int mo, day;
    if (j + 2 >= count || !month_day(t[j], t[j + 1], &mo, &day, &comma)) return false;
    if (!time_or_year(t[j + 2], mo, day, now, &out->when)) return false;
    out->stop = end_of(t[j + 2]);
    int h, mi;
    token c;
    /* the time is taken only when a name still follows it */
    if (comma && year_tok(t[j + 2]) >= 0 && peek(t[j + 2], end, &c) && is_hhmm(c.p, c.n, &h, &mi) &&
        name_after(c, end)) {
        out->when = mo ? mk_time(year_tok(t[j + 2]), mo, day, h, mi, 0) : -1;
        out->stop = end_of(c);
    }
    return true;
}

/* A numeric date, then perhaps a time, then perhaps a time-zone offset (which belongs to the
 * date, not to the name, and is not applied). An impossible date keeps the entry, timeless. */
static bool numeric_date(const token *t, int j, int count, const char *end, date_read *out)
{
    int y, mo, d, h = 0, mi = 0;
    if (!num_date(t[j], &y, &mo, &d)) return false;
    out->stop = end_of(t[j]);
    if (j + 1 < count && name_after(t[j + 1], end) && is_hhmm(t[j + 1].p, t[j + 1].n, &h, &mi)) {
        out->stop = end_of(t[j + 1]);
        token c;
        if (peek(t[j + 1], end, &c) && c.n == 5 && (c.p[0] == '+' || c.p[0] == '-') &&
            all_digits(c.p + 1, 4) && name_after(c, end))
            out->stop = end_of(c);
    }
    out->when = mk_time(y, mo, d, h, mi, 0);
    return true;
}

/* The size column before a date. A size glued to the owner or group before it ("root4096",
 * columns run together) is the digits after the last letter. */
static bool size_before(const token &t, int64_t *size)
{
    if (size_col(t.p, t.n, size)) return true;
    size_t k = t.n;
    while (k && dig(t.p[k - 1])) k--;
    if (k == 0 || k == t.n || dig(t.p[k - 1]) || (unsigned char)t.p[k - 1] < 'A') return false;
    return size_col(t.p + k, t.n - k, size);
}

/* Most tokens before the date are link counts, owners and groups: a number that is no day, no
 * CJK month and no numeric date starts no date. */
static bool no_date_start(const token &a)
{
    return dig(a.p[0]) && a.n > 3 && (unsigned char)a.p[a.n - 1] < 0x80 && (a.n < 9 || a.n > 11);
}

/* Tries the tokens from j on as a date after a size column; on success stores the time, the
 * size and the offset where the date ends. The caller guarantees j + 1 < count. */
static bool unix_date(const token *t, int j, int count, const char *line, size_t len,
                      const today &now, int64_t *mtime, int64_t *size, size_t *end)
{
    if (no_date_start(t[j])) return false;
    date_read d;
    if (!word_date(t, j, count, line + len, now, &d) && !numeric_date(t, j, count, line + len, &d))
        return false;
    if (!size_before(t[j - 1], size)) return false;
    *mtime = d.when;
    *end = (size_t)(d.stop - line);
    return true;
}

static bool total_line(const char *s, size_t len)
{
    if (len <= 5 || (s[0] | 0x20) != 't' || !word(s, 5, "total") ||
        !is((unsigned char)s[5], C_BLANK))
        return false;
    size_t i = 6;
    while (i < len && is((unsigned char)s[i], C_BLANK)) i++;
    return parse_size(s + i, len - i) >= 0;
}

/* The mode column: a type, six to nine permission letters (servers that drop the last ones
 * exist), an optional ACL or attribute mark, and perhaps the link count run into it
 * ("drwxr-x---+1464", "drwxr-xr-x1732"). */
static bool perms_ok(const token &p)
{
    const unsigned char *u = (const unsigned char *)p.p;
    if (p.n < 7 || !is(u[0], C_TYPE)) return false;
    size_t i = 1;
    while (i < p.n && i < 11 && is(u[i], C_PERM)) i++;
    if (i < 7 || i > 10) return false;
    if (i < p.n && is(u[i], C_ACL)) i++;
    return all_digits(p.p + i, p.n - i);
}

static inline bool blank(char c) { return c == ' ' || c == '\t'; }
static inline const char *skip_blank(const char *p, const char *e)
{
    while (p < e && blank(*p)) p++;
    return p;
}
static inline const char *skip_word(const char *p, const char *e)
{
    while (p < e && !blank(*p)) p++;
    return p;
}

/* Digits from p up to a blank: their count (0 when something else comes first) and value. */
static inline size_t digits_to_blank(const char *p, const char *e, int64_t *v)
{
    const char *q = p;
    uint64_t x = 0;   /* runs of more than 18 digits wrap, and the callers refuse them */
    for (; q < e && dig(*q); q++) x = x * 10 + (uint64_t)(*q - '0');
    if (q == e || !blank(*q)) return 0;
    *v = (int64_t)x;
    return (size_t)(q - p);
}

/* The top bit set in every byte of x that is a blank (space or TAB), and in no other. */
static inline uint64_t blank_bytes(uint64_t x)
{
    return zero_byte(x ^ (' ' * k_ones)) | zero_byte(x ^ ('\t' * k_ones));
}

/* The size column has a width of its own: ls pads it, so its run of blanks and its count of
 * digits change from line to line. A walk byte by byte guesses both wrong on most lines; these
 * two read eight bytes at once where the line has them, with no guess. */
static inline const char *skip_pad(const char *p, const char *e)
{
    if constexpr (std::endian::native == std::endian::little) {
        for (; e - p >= 8; p += 8)
            if (uint64_t m = ~blank_bytes(load8(p)) & (k_ones << 7))
                return p + __builtin_ctzll(m) / 8;
    }
    return skip_blank(p, e);
}

/* As digits_to_blank; up to eight digits are found and added up in one go. */
static inline size_t size_digits(const char *p, const char *e, int64_t *v)
{
    if constexpr (std::endian::native == std::endian::little) {
        if (e - p > 8) {
            uint64_t x = load8(p);
            /* a digit: high nibble 3, low nibble at most 9 (no carry leaves a byte) */
            uint64_t other = ((x & (0xf0 * k_ones)) ^ ('0' * k_ones)) |
                             (((x & (0x0f * k_ones)) + 6 * k_ones) & (0x10 * k_ones));
            uint64_t stop = ~zero_byte(other) & (k_ones << 7);
            size_t n = stop ? (size_t)__builtin_ctzll(stop) / 8 : 8;
            if (n < 8) {
                if (n == 0 || !blank(p[n])) return 0;
                /* the digits' values moved to the top bytes, zeros before them */
                uint64_t y = (x & (0x0f * k_ones)) << (8 * (8 - n));
                y = (y * 2561) >> 8 & 0x00ff00ff00ff00ff;
                y = (y * 6553601) >> 16 & 0x0000ffff0000ffff;
                *v = (int64_t)((y * 42949672960001) >> 32);
                return n;
            }
        }
    }
    return digits_to_blank(p, e, v);
}

/* The English month of three letters, either case; 0 for any other word. The twelve
 * lower-case words hash to distinct slots of a table of sixteen, so the lookup is one multiply
 * and one comparison. */
static constexpr uint32_t month_key(const char *w)
{
    return (uint32_t)(uint8_t)w[0] << 16 | (uint32_t)(uint8_t)w[1] << 8 | (uint8_t)w[2];
}
static constexpr unsigned month_slot(uint32_t key) { return (uint32_t)(key * 1909207u) >> 28; }

struct month_table {
    uint32_t key[16] = {};
    int8_t month[16] = {};
    constexpr month_table()
    {
        for (int i = 0; i < 12; i++) {
            uint32_t k = month_key(k_months[i]);
            key[month_slot(k)] = k;
            month[month_slot(k)] = (int8_t)(i + 1);
        }
    }
};
static constexpr month_table k_month_table;

static constexpr bool months_apart()
{
    for (int i = 0; i < 12; i++)
        if (k_month_table.month[month_slot(month_key(k_months[i]))] != i + 1) return false;
    return true;
}
static_assert(months_apart(), "two English months share a slot");

static inline int english_month(const char *p)
{
    uint32_t k = month_key(p) | 0x202020;   /* ASCII capitals folded; other bytes never match */
    unsigned slot = month_slot(k);
    return k_month_table.key[slot] == k ? k_month_table.month[slot] : 0;
}

/* The shape almost every server writes (ls -l, vsftpd, ProFTPD, Pure-FTPd): a ten-letter mode
 * with perhaps an ACL mark, link count, owner, group, a plain size, a month name, a day and a
 * time or year, then a blank and the name. Read in one walk; the result is the one the general
 * search below would reach, and a line this walk is unsure of goes to that search. Stores the
 * mode's first letter, the time, the size and the offset where the date ends. */
static bool common_line(const char *s, size_t len, const today &now, char *type, int64_t *mtime,
                        int64_t *size, size_t *end)
{
    const char *e = s + len, *p = s, *q;
    const unsigned char *m = (const unsigned char *)s;
    if (len < 30 || !is(m[0], C_TYPE)) return false;
    for (int i = 1; i < 10; i++)
        if (!is(m[i], C_PERM)) return false;
    p = s + 10 + is(m[10], C_ACL);
    if (!blank(*p)) return false;
    int64_t v;
    p = skip_blank(p, e);
    size_t ln = digits_to_blank(p, e, &v);                             /* links */
    if (ln == 0) return false;
    q = p + ln;
    const char *o = skip_blank(q, e), *oe = skip_word(o, e);            /* owner */
    const char *g = skip_blank(oe, e), *ge = skip_word(g, e);           /* group */
    p = skip_pad(ge, e);
    size_t sn = size_digits(p, e, size);                                /* size */
    if (g == ge || sn == 0 || sn > 18) return false;
    const token owner{o, (size_t)(oe - o)}, group{g, (size_t)(ge - g)}, sz{p, sn};
    p = skip_blank(p + sn, e);                                          /* month */
    if (e - p < 8 || blank(p[0]) || blank(p[1]) || blank(p[2]) || !blank(p[3])) return false;
    int mo = english_month(p);
    if (!mo && !(mo = month_of({p, 3}))) return false;
    p = skip_blank(p + 3, e);                                           /* day */
    size_t dn = digits_to_blank(p, e, &v);
    if (dn == 0 || dn > 2 || v < 1 || v > 31) return false;
    int d = (int)v;
    p = skip_blank(p + dn, e);                                          /* time or year */
    q = skip_word(p, e);
    if (q == e) return false;
    int y;
    if (q - p == 5 && p[2] == ':' && dig(p[0]) && dig(p[1]) && dig(p[3]) && dig(p[4])) {
        int h = d2(p), mi = d2(p + 3);
        if (h > 23 || mi > 59) return false;
        *mtime = infer_year(mo, d, h, mi, now);
    } else if (q - p == 4 && all_digits(p, 4) && (y = d2(p) * 100 + d2(p + 2)) >= 1900) {
        *mtime = mk_time(y, mo, d, 0, 0, 0);
    } else {
        return false;
    }
    /* No earlier column may start a date: the owner or group as a numeric date, or the owner
     * and group as a month and day when the size reads as a year. The size, whose next column
     * is a month, starts none. */
    if ((owner.n >= 9 && num_date(owner, &y, &mo, &d)) ||
        (group.n >= 9 && num_date(group, &y, &mo, &d)))
        return false;
    if (sn == 4 && year_tok(sz) >= 0 && !no_date_start(owner)) return false;
    *type = s[0];
    *end = (size_t)(q - s);
    return true;
}

/* The blanks and the digits among a line's first 64 bytes, one bit per byte (bit i: s[i]).
 * Bytes at and past the line's end count as blanks and never as digits; all 64 bytes must be
 * readable, though only len of them belong to the line. */
struct line_bits {
    uint64_t blank, digit;
};

static inline line_bits bits64(const char *s, size_t len)
{
    line_bits b{0, 0};
#if defined(__SSE2__)
    const __m128i sp = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
    const __m128i lo = _mm_set1_epi8('0' - 1), hi = _mm_set1_epi8('9' + 1);
    for (int i = 0; i < 4; i++) {
        __m128i v = _mm_loadu_si128((const __m128i *)(s + 16 * i));
        uint64_t bl = (uint16_t)_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, sp), _mm_cmpeq_epi8(v, tab)));
        uint64_t dg = (uint16_t)_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpgt_epi8(v, lo), _mm_cmplt_epi8(v, hi)));
        b.blank |= bl << (16 * i);
        b.digit |= dg << (16 * i);
    }
#else
    for (int i = 0; i < 64; i++) {
        b.blank |= (uint64_t)blank(s[i]) << i;
        b.digit |= (uint64_t)dig(s[i]) << i;
    }
#endif
    if (len < 64) {
        b.blank |= ~0ull << len;
        b.digit &= ~(~0ull << len);
    }
    return b;
}

/* The bits of positions a..b-1 (a <= b < 64). */
static inline uint64_t span(unsigned a, unsigned b) { return (1ull << b) - (1ull << a); }

/* A number of 1 to 18 digits ending before s[b], its digits s[a..b) (b >= 8): eight at a
 * time, the first group loaded with the column's padding before it and that masked out. */
static inline int64_t digits_value(const char *s, unsigned a, unsigned b)
{
    auto eight = [](uint64_t x) {   /* eight digit values, the most significant first */
        x = (x * 10 + (x >> 8)) & 0x00ff00ff00ff00ff;
        x = (x * 100 + (x >> 16)) & 0x0000ffff0000ffff;
        return (x * 10000 + (x >> 32)) & 0xffffffff;
    };
    uint64_t v = 0, scale = 1;
    for (unsigned stop = b;; stop -= 8) {
        unsigned n = stop - a < 8 ? stop - a : 8;
        uint64_t x = load8(s + stop - 8) & (0x0f * k_ones);
        if (n < 8) x &= ~0ull << (8 * (8 - n));
        v += eight(x) * scale;
        if (stop - a <= 8) return (int64_t)v;
        scale *= 100000000;
    }
}

/* common_line for a line followed by enough of the body that 64 bytes from its start can be
 * read: the columns are found from bit masks of those bytes instead of a walk byte by byte, so
 * the varying widths of ls's columns cost no guessed branch. The same lines are accepted, with
 * the same readings; a line whose date does not end within 64 bytes goes to common_line. */
static bool common_line_wide(const char *s, size_t len, const today &now, char *type,
                             int64_t *mtime, int64_t *size, size_t *end)
{
    const unsigned char *m = (const unsigned char *)s;
    if (len < 30 || !is(m[0], C_TYPE)) return false;
    for (int i = 1; i < 10; i++)
        if (!is(m[i], C_PERM)) return false;
    line_bits b = bits64(s, len);
    uint64_t starts = ~b.blank & (b.blank << 1 | 1), ends = b.blank & ~b.blank << 1;
    unsigned st[8], en[8];   /* the first eight columns: mode, links, owner, group, size,
                                month, day, time or year */
    for (int k = 0; k < 8; k++) {
        st[k] = (unsigned)std::countr_zero(starts);
        en[k] = (unsigned)std::countr_zero(ends);
        starts &= starts - 1;
        ends &= ends - 1;
    }
    if (en[7] >= len) return false;   /* no blank after the eighth column */
    if (en[7] >= 64) return common_line(s, len, now, type, mtime, size, end);
    uint64_t nondigit = ~b.digit;
    if (en[0] != 10u + is(m[10], C_ACL) || (nondigit & span(st[1], en[1])) ||
        (nondigit & span(st[4], en[4])) || en[4] - st[4] > 18 || en[5] - st[5] != 3 ||
        len - st[5] < 8 || (nondigit & span(st[6], en[6])) || en[6] - st[6] > 2)
        return false;
    int mo = english_month(s + st[5]);
    if (!mo && !(mo = month_of({s + st[5], 3}))) return false;
    int d = en[6] - st[6] == 1 ? s[st[6]] - '0' : d2(s + st[6]);
    if (d < 1 || d > 31) return false;
    const char *p = s + st[7];
    unsigned tn = en[7] - st[7];
    int y;
    if (tn == 5 && p[2] == ':' && ((b.digit >> st[7]) & 0x1b) == 0x1b) {
        int h = d2(p), mi = d2(p + 3);
        if (h > 23 || mi > 59) return false;
        *mtime = infer_year(mo, d, h, mi, now);
    } else if (tn == 4 && !(nondigit & span(st[7], en[7])) &&
               (y = d2(p) * 100 + d2(p + 2)) >= 1900) {
        *mtime = day_time(y, mo, d);
    } else {
        return false;
    }
    const token owner{s + st[2], en[2] - st[2]}, group{s + st[3], en[3] - st[3]},
        sz{s + st[4], en[4] - st[4]};
    if ((owner.n >= 9 && num_date(owner, &y, &mo, &d)) ||
        (group.n >= 9 && num_date(group, &y, &mo, &d)))
        return false;
    if (sz.n == 4 && year_tok(sz) >= 0 && !no_date_start(owner)) return false;
    *size = digits_value(s, st[4], en[4]);   /* it ends well past the mode's ten bytes */
    *type = s[0];
    *end = en[7];
    return true;
}

static int unix_entry(const char *s, size_t len, char type, int64_t mtime, int64_t size,
                      size_t end, found *e);

/* A line of the everyday shape, or REJECT: when it is one, parse_line would read it the same
 * way, as no other dialect takes a line that starts with a mode. */
static inline int everyday_line(const char *s, size_t len, size_t room, const today &now,
                                found *e)
{
    char type;
    int64_t mtime, size;
    size_t end;
    if (!(room >= 64 ? common_line_wide(s, len, now, &type, &mtime, &size, &end)
                     : common_line(s, len, now, &type, &mtime, &size, &end)))
        return REJECT;
    *e = found{};
    return unix_entry(s, len, type, mtime, size, end, e);
}

/* A size column and a date, found at token j; the name follows `end`. */
struct reading {
    int64_t mtime, size;
    size_t end;
};

/* Whether the columns before the date at token j are laid out as ls -l lays them out: a link
 * count (its own column, or run into the mode), an owner and perhaps a group, and the size. */
static bool laid_out(const token *t, int j)
{
    int owner = dig(t[0].p[t[0].n - 1]) ? 1 : all_digits(t[1].p, t[1].n) ? 2 : 0;
    return owner && (j - 1 - owner == 1 || j - 1 - owner == 2);
}

/* The general search for the size and date columns, over the count tokens split so far (pos:
 * where the split stopped). Tokens are split only as far as the search looks; the outcome is
 * that of splitting all 16 at once. A line can hold more than one reading: an owner, group and
 * size that read as a date ("jan 12 2004", or an owner "24.04.2003"), or a name that holds one.
 * The name must be certain, so when a second reading starts inside the first one's name, the
 * one reading laid out as ls -l lays out its columns is kept, and with none or both the line
 * gives no item. */
static bool general_line(const char *s, size_t len, const today &now, token *t, int count,
                         size_t pos, reading *out)
{
    int readings = 0, laid = 0;
    reading first{}, in_order{};
    for (int j = 2;; j++) {
        if (count < j + 3 && count < k_max_tokens && pos < len)
            count = tokenize(s, len, &pos, t, count, j + 3 < k_max_tokens ? j + 3 : k_max_tokens);
        if (j + 1 >= count) break;
        reading r;
        if ((!readings || t[j].p >= s + first.end) &&
            unix_date(t, j, count, s, len, now, &r.mtime, &r.size, &r.end)) {
            if (!readings++) first = r;
            if (laid_out(t, j)) in_order = r, laid++;
        }
        if (j + 2 >= count) break;
    }
    if (readings > 1 && laid != 1) return false;
    *out = readings > 1 ? in_order : first;
    return readings > 0;
}

static int parse_unix(const char *s, size_t len, const today &now, found *e)
{
    if (total_line(s, len)) return SKIP;
    int64_t mtime = -1, size = -1;
    size_t end = 0;
    char type;
    if (!common_line(s, len, now, &type, &mtime, &size, &end)) {
        token t[k_max_tokens];
        size_t pos = 0;
        int count = tokenize(s, len, &pos, t, 0, 5);
        if (count < 5 || !perms_ok(t[0])) return REJECT;
        reading r;
        if (!general_line(s, len, now, t, count, pos, &r)) return REJECT;
        type = t[0].p[0], mtime = r.mtime, size = r.size, end = r.end;
    }
    return unix_entry(s, len, type, mtime, size, end, e);
}

/* The entry of a Unix line whose columns were read up to the date ending at `end`: the name
 * (and a link's target) after one blank. */
static int unix_entry(const char *s, size_t len, char type, int64_t mtime, int64_t size,
                      size_t end, found *e)
{
    if (end >= len || !is((unsigned char)s[end], C_BLANK)) return REJECT;
    const char *name = s + end + 1;
    size_t n = len - end - 1;

    if (type != '-' && type != 'd' && type != 'l') return SKIP;
    e->mtime = mtime;
    e->size = -1;
    if (type == 'l') {
        const char *arrow = nullptr;
        for (size_t i = 0; i + 4 <= n; i++)
            if (name[i] == ' ' && name[i + 1] == '-' && name[i + 2] == '>' && name[i + 3] == ' ') {
                arrow = name + i;
                break;
            }
        size_t nn = arrow ? (size_t)(arrow - name) : n;
        int r = set_name(e, name, nn);
        if (r) return r > 0 ? SKIP : REJECT;
        if (arrow && nn + 4 < n) e->link = arrow + 4, e->link_n = n - nn - 4;
        e->kind = KXFTPC_K_LINK;
        e->folder = 0;
        return KXFTPC_K_LINK;
    }
    int r = set_name(e, name, n);
    if (r) return r > 0 ? SKIP : REJECT;
    bool dir = type == 'd';
    e->kind = dir ? KXFTPC_K_DIR : KXFTPC_K_FILE;
    e->folder = dir;
    e->size = dir ? -1 : size;
    return e->kind;
}

/* -------------------------------------------------------------------- */
/*  MLSD facts                                                          */
/* -------------------------------------------------------------------- */

struct mlsd_facts {
    int kind = -1;   /* -1 no type fact yet, 3 a type with nothing to list */
    int64_t size = -1;
    int64_t mtime = -1;
    const char *link = nullptr;   /* target inside the line */
    size_t link_n = 0;
};

/* Reads one "type" value. */
static void mlsd_type(mlsd_facts *f, const char *v, size_t n)
{
    /* Each type fact decides on its own whether the entry is a link; a target left over from
     * an earlier, overridden type fact must not survive. */
    f->link = nullptr;
    f->link_n = 0;
    if (word(v, n, "file")) f->kind = KXFTPC_K_FILE;
    else if (word(v, n, "dir")) f->kind = KXFTPC_K_DIR;
    else if (n >= 13 && word(v, 13, "os.unix=slink")) {
        f->kind = KXFTPC_K_LINK;
        if (n > 14 && v[13] == ':') f->link = v + 14, f->link_n = n - 14;
    } else if (n >= 15 && word(v, 15, "os.unix=symlink")) f->kind = KXFTPC_K_LINK;
    else f->kind = SKIP;
}

static void mlsd_modify(mlsd_facts *f, const char *v, size_t n)
{
    if (n < 14 || !all_digits(v, 14)) return;
    /* a fraction after the seconds ("20240115103000.123") is finer than we keep */
    f->mtime = mk_time(d2(v) * 100 + d2(v + 2), d2(v + 4), d2(v + 6), d2(v + 8), d2(v + 10),
                       d2(v + 12));
}

/* Where the value starting at v ends: at the next ';' or space. Pure-FTPd writes link targets
 * unquoted ("type=OS.unix=slink:music/song one.mp3;size=18; ..."), so a link target runs to
 * the next ';' even across spaces; otherwise the first space of the target would be taken for
 * the end of the facts and the rest of the facts for the name. */
static const char *value_end(const char *p, const char *v, const char *end)
{
    size_t room = (size_t)(end - v);
    if (v - p == 5 && word(p, 4, "type") && room > 14 && word(v, 14, "os.unix=slink:"))
        if (const char *semi = (const char *)memchr(v, ';', room)) return semi;
    const char *q = v;
    while (q < end && *q != ';' && !is((unsigned char)*q, C_BLANK)) q++;
    return q;
}

static int parse_mlsd(const char *s, size_t len, found *e)
{
    const char *end = s + len;
    mlsd_facts f;
    const char *p = s, *name = nullptr;
    while (!name) {
        const char *eq = p;
        while (eq < end && *eq != '=' && *eq != ';' && !is((unsigned char)*eq, C_BLANK)) eq++;
        if (eq == end || *eq != '=') return REJECT;   /* a fact without '=', or no name */
        const char *v = eq + 1, *ve = value_end(p, v, end);
        if (ve == end) return REJECT;
        /* the facts end at the first space (a TAB on some servers), or at a ';' directly
         * before it */
        if (is((unsigned char)*ve, C_BLANK)) name = ve + 1;
        else if (ve + 1 < end && is((unsigned char)ve[1], C_BLANK)) name = ve + 2;
        size_t kn = (size_t)(eq - p), vn = (size_t)(ve - v);
        if (word(p, kn, "type")) {
            mlsd_type(&f, v, vn);
            if (f.kind == SKIP && name) return SKIP;
        } else if (word(p, kn, "size")) {
            int64_t z = parse_size(v, vn);
            if (z >= 0) f.size = z;
        } else if (word(p, kn, "modify")) {
            mlsd_modify(&f, v, vn);
        }
        p = ve + 1;
    }
    if (f.kind < 0) return REJECT;
    if (f.kind == SKIP) return SKIP;
    int r = set_name(e, name, (size_t)(end - name));
    if (r) return r > 0 ? SKIP : REJECT;
    e->link = f.link;
    e->link_n = f.link_n;
    e->kind = f.kind;
    e->folder = f.kind == KXFTPC_K_DIR;
    e->size = f.kind == KXFTPC_K_DIR ? -1 : f.size;
    e->mtime = f.mtime;
    return f.kind;
}

/* -------------------------------------------------------------------- */
/*  DOS / Windows dir lines                                             */
/* -------------------------------------------------------------------- */

/* Blanks IIS writes after "<DIR>", up to the column where file names start. */
static constexpr size_t k_dir_pad = 10;

static bool blank_run(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!is((unsigned char)s[i], C_BLANK)) return false;
    return true;
}

/* 0 none, 1 AM, 2 PM */
static int ampm(const char *p)
{
    char a = lower(p[0]), m = lower(p[1]);
    if (m != 'm') return 0;
    return a == 'a' ? 1 : a == 'p' ? 2 : 0;
}

static bool dos_date(const token &t, int *y, int *mo, int *d)
{
    /* servers set to an ISO locale: 2002-09-02 */
    if (t.n == 10 && t.p[4] == '-' && t.p[7] == '-' && all_digits(t.p, 4) &&
        all_digits(t.p + 5, 2) && all_digits(t.p + 8, 2)) {
        *y = d2(t.p) * 100 + d2(t.p + 2), *mo = d2(t.p + 5), *d = d2(t.p + 8);
        return true;
    }
    if (t.n != 8 && t.n != 10) return false;
    char sep = t.p[2];
    if ((sep != '-' && sep != '/') || t.p[5] != sep) return false;
    if (!all_digits(t.p, 2) || !all_digits(t.p + 3, 2) || !all_digits(t.p + 6, t.n - 6))
        return false;
    *mo = d2(t.p);
    *d = d2(t.p + 3);
    if (t.n == 10) {
        *y = d2(t.p + 6) * 100 + d2(t.p + 8);
    } else {
        int yy = d2(t.p + 6);
        *y = yy < 70 ? 2000 + yy : 1900 + yy;
    }
    return true;
}

/* The time token; *marker 0 bare, 1 AM, 2 PM attached. */
static bool dos_time(const token &t, int *h, int *mi, int *marker)
{
    if (t.n < 4) return false;
    size_t bare;
    if (t.p[1] == ':') {
        if (!dig(t.p[0]) || !dig(t.p[2]) || !dig(t.p[3])) return false;
        *h = t.p[0] - '0';
        *mi = d2(t.p + 2);
        bare = 4;
    } else {
        if (t.p[2] != ':' || t.n == 4) return false;
        if (!dig(t.p[0]) || !dig(t.p[1]) || !dig(t.p[3]) || !dig(t.p[4])) return false;
        *h = d2(t.p);
        *mi = d2(t.p + 3);
        bare = 5;
    }
    *marker = 0;
    if (t.n == bare + 2) {
        *marker = ampm(t.p + bare);
        if (!*marker) return false;
    } else if (t.n != bare) {
        return false;
    }
    return true;
}

static int parse_dos(const char *s, size_t len, found *e)
{
    token t[4];
    size_t pos = 0;
    int count = tokenize(s, len, &pos, t, 0, 4);
    if (count < 3) return REJECT;
    int y, mo, d, h, mi, marker;
    if (!dos_date(t[0], &y, &mo, &d) || !dos_time(t[1], &h, &mi, &marker)) return REJECT;
    int st = 2;
    if (!marker && count == 4 && t[2].n == 2 && (marker = ampm(t[2].p))) st = 3;
    if (marker) {
        if (h < 1 || h > 12) return REJECT;
        h = marker == 1 ? (h == 12 ? 0 : h) : h % 12 + 12;
    }
    const token &z = t[st];
    bool dir = z.n == 5 && word(z.p, 5, "<dir>");
    int64_t size = -1;
    if (!dir && !size_col(z.p, z.n, &size)) return REJECT;
    int64_t mtime = mk_time(y, mo, d, h, mi, 0);
    if (mtime == -1) return REJECT;
    /* The name starts one blank after a size, so a name's own leading blanks stay. IIS pads
     * "<DIR>" with ten blanks to the column where the names of files start; fewer blanks are a
     * plain separator. */
    size_t i = (size_t)(z.p + z.n - s), blanks = 0;
    while (i + blanks < len && is((unsigned char)s[i + blanks], C_BLANK)) blanks++;
    i += !dir ? (blanks ? 1 : 0) : blanks >= k_dir_pad ? k_dir_pad : blanks;
    if (i >= len || blank_run(s + i, len - i)) return REJECT;
    int r = set_name(e, s + i, len - i);
    if (r) return r > 0 ? SKIP : REJECT;
    e->kind = dir ? KXFTPC_K_DIR : KXFTPC_K_FILE;
    e->folder = dir;
    e->size = size;
    e->mtime = mtime;
    return e->kind;
}

/* -------------------------------------------------------------------- */
/*  EPLF                                                                */
/* -------------------------------------------------------------------- */

static int parse_eplf(const char *s, size_t len, found *e)
{
    if (len < 3 || s[0] != '+') return REJECT;
    const char *tab = (const char *)memchr(s, '\t', len);
    if (!tab) return REJECT;
    if (tab == s + 1) return SKIP;
    bool folder = false, retr = false;
    int64_t size = -1, mtime = -1;
    for (const char *p = s + 1; p < tab;) {
        const char *comma = (const char *)memchr(p, ',', (size_t)(tab - p));
        const char *end = comma ? comma : tab;
        size_t n = (size_t)(end - p);
        if (n == 1 && p[0] == '/') folder = true;
        else if (n == 1 && p[0] == 'r') retr = true;
        else if (n > 1 && p[0] == 's') size = parse_size(p + 1, n - 1);
        else if (n > 1 && p[0] == 'm') {
            int64_t m = parse_size(p + 1, n - 1);
            if (m <= k_max_time) mtime = m;
        }
        p = end + 1;
    }
    if (!folder && !retr) return SKIP;
    int r = set_name(e, tab + 1, len - (size_t)(tab + 1 - s));
    if (r) return r > 0 ? SKIP : REJECT;
    e->kind = folder ? KXFTPC_K_DIR : KXFTPC_K_FILE;
    e->folder = folder;
    e->size = folder ? -1 : size;
    e->mtime = mtime;
    return e->kind;
}

/* -------------------------------------------------------------------- */
/*  Line dispatch                                                       */
/* -------------------------------------------------------------------- */

/* Candidate dialects by hint (row) and by the line's look (column: starts with '+', starts
 * with a DOS date, neither). MLSD is appended when the line holds '=' and ';', except after an
 * mlsd hint, which admits nothing else. */
static constexpr int8_t k_order[5][3][4] = {
    /* none */ {{KXFTPC_D_EPLF, KXFTPC_D_UNIX}, {KXFTPC_D_DOS, KXFTPC_D_UNIX}, {KXFTPC_D_UNIX}},
    /* unix */ {{KXFTPC_D_UNIX, KXFTPC_D_EPLF}, {KXFTPC_D_UNIX, KXFTPC_D_DOS}, {KXFTPC_D_UNIX}},
    /* dos  */ {{KXFTPC_D_DOS, KXFTPC_D_EPLF, KXFTPC_D_UNIX}, {KXFTPC_D_DOS, KXFTPC_D_UNIX},
                {KXFTPC_D_DOS, KXFTPC_D_UNIX}},
    /* eplf */ {{KXFTPC_D_EPLF, KXFTPC_D_UNIX}, {KXFTPC_D_EPLF, KXFTPC_D_DOS, KXFTPC_D_UNIX},
                {KXFTPC_D_EPLF, KXFTPC_D_UNIX}},
    /* mlsd */ {{KXFTPC_D_MLSD}, {KXFTPC_D_MLSD}, {KXFTPC_D_MLSD}},
};

static bool dos_look(const char *s, size_t len)
{
    if (len < 8 || !dig(s[0]) || !dig(s[1])) return false;
    if (len >= 10 && s[4] == '-' && s[7] == '-' && dig(s[2]) && dig(s[3])) return true;
    if (!dig(s[3]) || !dig(s[4])) return false;
    return (s[2] == '-' || s[2] == '/') && s[5] == s[2];
}

static int try_dialect(int d, const char *s, size_t len, const today &now, found *e)
{
    switch (d) {
    case KXFTPC_D_UNIX: return parse_unix(s, len, now, e);
    case KXFTPC_D_DOS: return parse_dos(s, len, e);
    case KXFTPC_D_EPLF: return parse_eplf(s, len, e);
    default: return parse_mlsd(s, len, e);
    }
}

static int parse_line(const char *line, size_t len, int hint, const today &now, found *e,
                      int *dialect_out)
{
    *dialect_out = 0;
    while (len && (line[len - 1] == '\r' || line[len - 1] == '\n')) len--;
    if (!len) return SKIP;

    int look = line[0] == '+' ? 0 : dos_look(line, len) ? 1 : 2;
    if (hint < 1 || hint > 4) hint = 0;
    const int8_t *order = k_order[hint][look];
    for (int i = 0; i < 4 && order[i]; i++) {
        *e = found{};
        int r = try_dialect(order[i], line, len, now, e);
        if (r != REJECT) {
            *dialect_out = order[i];
            return r;
        }
    }
    /* The facts test scans the whole line, so it waits until the likelier dialects failed. */
    if (hint == KXFTPC_D_MLSD || !memchr(line, '=', len) || !memchr(line, ';', len))
        return REJECT;
    *e = found{};
    int r = parse_mlsd(line, len, e);
    if (r != REJECT) *dialect_out = KXFTPC_D_MLSD;
    return r;
}

int kxftpc_parse_line(const char *line, size_t len, int hint, int64_t now, kxftpc_entry *e,
                      int *dialect_out)
{
    *e = {nullptr, nullptr, 0, 0, -1, -1};
    found f;
    int d = 0;
    int r = line ? parse_line(line, len, hint, today(now), &f, &d) : SKIP;
    if (r >= 0 && r < SKIP) {
        e->name = kxftpc_strndup(f.name, f.name_n);
        e->link = f.link ? kxftpc_strndup(f.link, f.link_n) : nullptr;
        e->kind = f.kind, e->folder = f.folder, e->size = f.size, e->mtime = f.mtime;
        if (!e->name || (f.link && !e->link)) {
            kxftpc_entry_free(e);
            r = REJECT, d = 0;
        }
    }
    if (dialect_out) *dialect_out = d;
    return r;
}

/* -------------------------------------------------------------------- */
/*  Listing bodies                                                      */
/* -------------------------------------------------------------------- */

/* One block of a listing's name store: names and link targets, each NUL-terminated, packed
 * one after another. used <= size; the bytes follow the header. */
struct kxftpc_names {
    kxftpc_names *next;   /* the block filled before this one */
    size_t used;
    size_t size;
    char *bytes() { return reinterpret_cast<char *>(this + 1); }
};

/* The first block holds a small folder's names; each further one doubles, up to the largest. */
static constexpr size_t k_block_first = 4096;
static constexpr size_t k_block_most = 256 * 1024;
static constexpr size_t k_short_copy = 32;

void kxftpc_entries_free(kxftpc_entries *l)
{
    if (!l) return;
    for (kxftpc_names *b = l->names, *next; b; b = next) {
        next = b->next;
        free(b);
    }
    free(l->items);
    l->items = nullptr;
    l->names = nullptr;
    l->count = l->cap = 0;
}

/* A copy of p[0..n) in the listing's name store, NUL-terminated; nullptr when memory runs out. */
static inline char *store(kxftpc_entries *l, const char *p, size_t n, size_t room)
{
    kxftpc_names *b = l->names;
    if (!b || b->size - b->used <= n) {
        size_t size = !b ? k_block_first : b->size < k_block_most ? b->size * 2 : k_block_most;
        if (size <= n) size = n + 1;   /* a link target can outgrow any block */
        kxftpc_names *fresh = (kxftpc_names *)malloc(sizeof *fresh + size);
        if (!fresh) return nullptr;
        *fresh = {b, 0, size};
        l->names = b = fresh;
    }
    char *s = b->bytes() + b->used;
    /* Most names are short: a fixed-size copy is a few moves, where a copy of n bytes is a call.
     * It reads past the name only within the body (`room` bytes from p are readable) and
     * writes past it only within the block. */
    if (n < k_short_copy && room >= k_short_copy && b->size - b->used >= k_short_copy)
        memcpy(s, p, k_short_copy);
    else
        memcpy(s, p, n);
    s[n] = 0;
    b->used += n + 1;
    return s;
}

/* Appends the entry f describes, its strings copied into the name store; 0, or -5 with a
 * message. first: the capacity of a listing's first entry array. */
static int append(kxftpc_entries *l, const found &f, size_t first, const char *end, char *msg,
                  size_t msg_size)
{
    if (l->count >= k_max_entries) {
        snprintf(msg, msg_size, k_msg_many, k_max_entries);
        return KXFTPC_E_FAIL;
    }
    if (l->count == l->cap) {
        size_t cap = l->cap ? l->count * 2 : first;
        kxftpc_entry *items = (kxftpc_entry *)realloc(l->items, cap * sizeof *items);
        if (!items) {
            snprintf(msg, msg_size, "%s", k_msg_oom);
            return KXFTPC_E_FAIL;
        }
        l->items = items;
        l->cap = cap;
    }
    kxftpc_entry &e = l->items[l->count];
    e = {store(l, f.name, f.name_n, (size_t)(end - f.name)), nullptr, f.kind, f.folder, f.size,
         f.mtime};
    if (f.link) e.link = store(l, f.link, f.link_n, (size_t)(end - f.link));
    if (!e.name || (f.link && !e.link)) {
        snprintf(msg, msg_size, "%s", k_msg_oom);
        return KXFTPC_E_FAIL;
    }
    l->count++;
    return 0;
}

int kxftpc_parse_body(const char *body, size_t len, int hint, int64_t now, kxftpc_entries *out,
                      char *msg, size_t msg_size)
{
    out->rejected = 0;
    out->dialect = KXFTPC_D_NONE;
    if (!body || !len) return 0;
    unsigned long counted = 0, understood = 0;
    const today clock(now);
    const char *end = body + len;
    /* Sized from the body, as listing lines rarely run shorter than this: a large listing is
     * then not copied over and over as it grows. */
    size_t first = len / k_short_line + 32;
    if (first > k_max_entries) first = k_max_entries;
    for (const char *s = body; s < end;) {
        const char *lf = (const char *)memchr(s, '\n', (size_t)(end - s));
        const char *stop = lf ? lf : end;
        size_t n = (size_t)(stop - s);
        const char *line = s;
        s = lf ? lf + 1 : end;
        while (n && line[n - 1] == '\r') n--;
        if (blank_run(line, n)) continue;
        counted++;
        if (n > k_max_line) {
            out->rejected++;
            continue;
        }
        /* An mlsd hint would shut out every other dialect, so a body that merely started with
         * facts lines keeps trying them all. */
        int h = hint ? hint : out->dialect == KXFTPC_D_MLSD ? 0 : out->dialect;
        found f;
        int d = KXFTPC_D_UNIX;
        int r = h == KXFTPC_D_MLSD ? REJECT : everyday_line(line, n, (size_t)(end - line), clock, &f);
        if (r == REJECT) r = parse_line(line, n, h, clock, &f, &d);
        if (r == REJECT) {
            out->rejected++;
            continue;
        }
        understood++;
        if (r == SKIP) continue;
        if (!out->dialect) out->dialect = d;
        if (append(out, f, first, end, msg, msg_size)) return KXFTPC_E_FAIL;
    }
    if (counted && !understood) {
        snprintf(msg, msg_size, k_msg_unknown, counted, counted == 1 ? "" : "s");
        return KXFTPC_E_FAIL;
    }
    return 0;
}

/* -------------------------------------------------------------------- */
/*  Names, dialect names and the entry document                         */
/* -------------------------------------------------------------------- */

int kxftpc_hidden(const char *name)
{
    return name && (name[0] == '.' || name[0] == '$' || name[0] == '@');
}

const char *kxftpc_dialect_name(int code)
{
    static constexpr const char *k_names[] = {"none", "unix", "dos", "eplf", "mlsd"};
    return code >= 1 && code <= 4 ? k_names[code] : k_names[0];
}

int kxftpc_entry_json(kxftpc_buf *b, const kxftpc_entry *e, const char *path, const char *scope,
                      int number, int enc)
{
    const char *raw = e->name ? e->name : "";
    kxftpc_str_guard name{kxftpc_name_display_as(raw, strlen(raw), enc)};
    kxftpc_str_guard esc{path ? kxftpc_path_escape(path, strlen(path)) : nullptr};
    kxftpc_str_guard link{e->link ? kxftpc_name_display_as(e->link, strlen(e->link), enc)
                                  : nullptr};
    if (!name.s || (path && !esc.s) || (e->link && !link.s)) return -1;

    char id[17] = "";
    if (path) kxftpc_item_id(scope, number, path, id);
    const char *kind = e->kind == KXFTPC_K_DIR ? "dir" : e->kind == KXFTPC_K_LINK ? "link" : "file";
    /* -1 is "no time"; earlier times (before 1970) are real and negative */
    long long ms = e->mtime == -1 ? -1 : (long long)e->mtime * 1000;
    if (kxftpc_buf_adds(b, "{\"name\":") || kxftpc_buf_json_str(b, name.s)) return -1;
    if (path && (kxftpc_buf_adds(b, ",\"path\":") || kxftpc_buf_json_str(b, esc.s))) return -1;
    if (kxftpc_buf_addf(b, ",\"folder\":%s,\"kind\":\"%s\",\"size\":%lld,\"mtime_ms\":%lld,"
                           "\"mtime_unix\":%lld",
                        e->folder ? "true" : "false", kind, (long long)e->size, ms,
                        (long long)e->mtime))
        return -1;
    if (link.s && (kxftpc_buf_adds(b, ",\"link_target\":") || kxftpc_buf_json_str(b, link.s)))
        return -1;
    if (path && kxftpc_buf_addf(b, ",\"id\":\"%s\"", id)) return -1;
    return kxftpc_buf_adds(b, "}");
}
