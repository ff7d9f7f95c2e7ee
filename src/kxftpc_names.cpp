/*
 * Display names: the text shown to the user for a raw file name or link target. UTF-8 passes
 * unchanged, a name that is entirely valid GBK is decoded through the generated table, and
 * anything else is repaired with U+FFFD. Display names are never sent back to a server (paths
 * travel escaped, identifiers hash raw bytes). Pure: reads only the constant GBK table.
 */
#include "kxftpc_internal.h"

#include <string.h>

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

char *kxftpc_name_display(const char *raw, size_t n)
{
    if (!raw || !n) return kxftpc_strdup("");
    if (kxftpc_utf8_ok(raw, n)) return kxftpc_strndup(raw, n);
    const unsigned char *p = (const unsigned char *)raw;
    /* A failed GBK attempt and memory exhaustion both give null; repair tells them apart. */
    char *s = gbk(p, n);
    return s ? s : repair(p, n);
}
