/*
 * Display names: the text shown to the user for a raw file name or link target. By default
 * UTF-8 passes unchanged, a name that is entirely valid GBK is decoded through the generated
 * table, and anything else is repaired with U+FFFD; a host may name the server's encoding
 * instead. Display names are never sent back to a server (paths travel escaped, identifiers
 * hash raw bytes). Reads the constant GBK table and single-byte tables built once from glibc's
 * iconv on first use.
 */
#include "kxftpc_internal.h"

#include <iconv.h>
#include <string.h>

#include <mutex>

/* The name encodings a host can choose (NameEncoding). "auto" is UTF-8, else GBK, else
 * repaired; the single-byte code pages are those FTP servers commonly use for names. */
struct encoding {
    const char *name;
    const char *iconv;   /* the glibc name of a single-byte code page, else NULL */
};

static constexpr encoding k_encodings[] = {
    {"auto", nullptr},           {"utf-8", nullptr},        {"gbk", nullptr},
    {"latin-1", "ISO-8859-1"},   {"windows-1252", "CP1252"}, {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-2", "ISO-8859-2"}, {"windows-1250", "CP1250"}, {"windows-1251", "CP1251"},
    {"koi8-r", "KOI8-R"},        {"cp437", "CP437"},        {"cp850", "CP850"},
    {"cp866", "CP866"},
};
static constexpr int k_enc_count = (int)(sizeof k_encodings / sizeof k_encodings[0]);

const char kxftpc_msg_enc[] =
    "NameEncoding must be one of auto, utf-8, gbk, latin-1, windows-1252, iso-8859-15, "
    "iso-8859-2, windows-1250, windows-1251, koi8-r, cp437, cp850, cp866";

static constexpr int k_gbk_cols = 191;   /* trail bytes 0x40..0xFE */

static size_t put_utf8(unsigned char *o, uint32_t cp)
{
    if (cp < 0x80) {
        o[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        o[0] = (unsigned char)(0xC0 | (cp >> 6));
        o[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    o[0] = (unsigned char)(0xE0 | (cp >> 12));
    o[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    o[2] = (unsigned char)(0x80 | (cp & 0x3F));
    return 3;
}

/* The whole name as GBK, all or nothing: null when any byte does not decode. Each input byte
 * yields at most 3 output bytes (0x80 alone becomes the euro sign). */
static char *gbk(const unsigned char *p, size_t n)
{
    unsigned char *out = (unsigned char *)malloc(n * 3 + 1);
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        if (c < 0x80) {
            out[o++] = (unsigned char)c;
            i++;
            continue;
        }
        if (c == 0x80) {
            o += put_utf8(out + o, 0x20AC);
            i++;
            continue;
        }
        unsigned t = i + 1 < n ? p[i + 1] : 0;
        uint16_t cp = 0;
        if (c != 0xFF && t >= 0x40 && t <= 0xFE && t != 0x7F)
            cp = kxftpc_gbk_tab[(c - 0x81) * k_gbk_cols + (t - 0x40)];
        if (!cp) {
            free(out);
            return nullptr;
        }
        o += put_utf8(out + o, cp);
        i += 2;
    }
    out[o] = 0;
    return (char *)out;
}

/* Valid sequences kept, every other byte replaced by U+FFFD (3 bytes each). */
static char *repair(const unsigned char *p, size_t n)
{
    unsigned char *out = (unsigned char *)malloc(n * 3 + 1);
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        int k = kxftpc_utf8_seq(p + i, n - i, &cp);
        if (k) {
            memcpy(out + o, p + i, (size_t)k);
            o += (size_t)k;
            i += (size_t)k;
        } else {
            o += put_utf8(out + o, 0xFFFD);
            i++;
        }
    }
    out[o] = 0;
    return (char *)out;
}

int kxftpc_enc_parse(const char *name, size_t n)
{
    for (int i = 0; i < k_enc_count; i++)
        if (strlen(k_encodings[i].name) == n && kxftpc_ncasecmp(name, k_encodings[i].name, n) == 0)
            return i;
    return -1;
}

const char *kxftpc_enc_name(int enc)
{
    return enc >= 0 && enc < k_enc_count ? k_encodings[enc].name : k_encodings[0].name;
}

/* The code points of bytes 0x80..0xFF in a single-byte code page; U+FFFD where it has none. */
struct high_half {
    uint16_t cp[128];
};

static void build(high_half *t, const char *code_page)
{
    iconv_t cd = iconv_open("UTF-8", code_page);
    for (int b = 0x80; b <= 0xFF; b++) {
        uint32_t cp = 0xFFFD;
        char in = (char)b, out[8];
        char *ip = &in, *op = out;
        size_t il = 1, ol = sizeof out;
        if (cd != (iconv_t)-1 && iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 && il == 0) {
            uint32_t v;
            if (kxftpc_utf8_seq((const unsigned char *)out, (size_t)(op - out), &v) == op - out &&
                v <= 0xFFFF)
                cp = v;
        }
        t->cp[b - 0x80] = (uint16_t)cp;
    }
    if (cd != (iconv_t)-1) iconv_close(cd);
}

static const high_half &table(int enc)
{
    static high_half tables[k_enc_count];
    static std::once_flag once[k_enc_count];
    std::call_once(once[enc], build, &tables[enc], k_encodings[enc].iconv);
    return tables[enc];
}

/* Every byte decodes in a single-byte code page: at most 3 output bytes each. */
static char *single_byte(const unsigned char *p, size_t n, int enc)
{
    const high_half &t = table(enc);
    unsigned char *out = (unsigned char *)malloc(n * 3 + 1);
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) o += put_utf8(out + o, p[i] < 0x80 ? p[i] : t.cp[p[i] - 0x80]);
    out[o] = 0;
    return (char *)out;
}

char *kxftpc_name_display_as(const char *raw, size_t n, int enc)
{
    if (!raw || !n) return kxftpc_strdup("");
    const unsigned char *p = (const unsigned char *)raw;
    if (enc > 0 && enc < k_enc_count && k_encodings[enc].iconv) return single_byte(p, n, enc);
    bool utf8 = kxftpc_utf8_ok(raw, n);
    if (utf8 && enc != KXFTPC_ENC_GBK) return kxftpc_strndup(raw, n);
    /* A failed GBK attempt and memory exhaustion both give null; repair tells them apart. */
    char *s = enc == KXFTPC_ENC_UTF8 ? nullptr : gbk(p, n);
    if (s) return s;
    /* A name the server's GBK cannot decode may still be plain UTF-8. */
    return utf8 ? kxftpc_strndup(raw, n) : repair(p, n);
}

char *kxftpc_name_display(const char *raw, size_t n)
{
    return kxftpc_name_display_as(raw, n, KXFTPC_ENC_AUTO);
}
