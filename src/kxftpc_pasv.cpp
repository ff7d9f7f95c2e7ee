/*
 * The passive-mode reply parsers: the port of a PASV reply and where to connect (always the
 * control peer, which also covers servers behind address translation), the port of an EPSV reply, and the test for private and
 * reserved IPv4 addresses. Pure functions on text: no state, no lock, no allocation, so the
 * protocol client and the exported probes call them from any thread.
 */
#include "kxftpc_internal.h"

#include <stdio.h>
#include <string.h>

static bool digit(char c) { return c >= '0' && c <= '9'; }

/* Reads "N." or "N" (last) of a dotted quad: 1..3 digits, value <= 255. */
static const char *octet(const char *p, unsigned *v)
{
    unsigned n = 0;
    int k = 0;
    while (digit(p[k])) {
        if (k == 3) return nullptr;
        n = n * 10 + (unsigned)(p[k] - '0');
        k++;
    }
    if (k == 0 || n > 255) return nullptr;
    *v = n;
    return p + k;
}

int kxftpc_ip_private(const char *text)
{
    if (!text) return 0;
    unsigned a[4];
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        p = octet(p, &a[i]);
        if (!p) return 0;
        if (i < 3 && *p++ != '.') return 0;
    }
    if (*p) return 0;
    switch (a[0]) {
    case 0: case 10: case 127: return 1;
    case 100: return a[1] >= 64 && a[1] <= 127;
    case 169: return a[1] == 254;
    case 172: return a[1] >= 16 && a[1] <= 31;
    case 192: return a[1] == 168;
    default: return a[0] >= 224;
    }
}

/* A line starts a reply: '1'..'5', two digits, then the end, a space or '-'. */
static bool starts_reply(const char *s)
{
    return s[0] >= '1' && s[0] <= '5' && digit(s[1]) && digit(s[2]) &&
           (s[3] == 0 || s[3] == ' ' || s[3] == '-');
}

/* Six comma-separated numbers of at most three digits and 255 each, starting at p. */
static bool six(const char *p, unsigned n[6])
{
    for (int i = 0; i < 6; i++) {
        unsigned v = 0;
        int k = 0;
        while (digit(p[k])) {
            if (k == 3) return false;
            v = v * 10 + (unsigned)(p[k] - '0');
            k++;
        }
        if (k == 0 || v > 255) return false;
        p += k;
        if (i < 5 && *p++ != ',') return false;
        n[i] = v;
    }
    return true;
}

static void put(char *out, size_t size, const char *text)
{
    if (out && size) snprintf(out, size, "%s", text);
}

int kxftpc_parse_pasv(const char *line, const char *peer, char *host_out, size_t host_size,
                      int32_t *nat_out, char *said_out, size_t said_size)
{
    if (nat_out) *nat_out = 0;
    if (!line) return -1;
    size_t start = strlen(line) >= 3 && starts_reply(line) ? 3 : 0;

    unsigned n[6];
    bool found = false;
    for (const char *p = line + start; *p && !found; p++)
        if (digit(*p) && (p == line || !digit(p[-1]))) found = six(p, n);
    if (!found) return -1;
    int port = (int)(n[4] * 256 + n[5]);
    if (port == 0) return -1;

    char said[16];
    snprintf(said, sizeof said, "%u.%u.%u.%u", n[0], n[1], n[2], n[3]);
    put(said_out, said_size, said);

    if (!peer) peer = "";
    /* Only the port is the server's to choose: an address it names could be a third party's,
     * so the data connection goes where the control connection went. The NAT flag tells the
     * one case where that also mends the server's mistake: an IPv6 or named control connection,
     * or a private address that is not the peer (a server behind NAT advertising its inside
     * address). */
    bool dotted = strchr(peer, '.') && !strchr(peer, ':');
    bool nat = *peer && (!dotted || (kxftpc_ip_private(said) && strcmp(said, peer) != 0));
    if (nat_out) *nat_out = nat;
    put(host_out, host_size, *peer ? peer : said);
    return port;
}

int kxftpc_parse_epsv(const char *line)
{
    if (!line) return -1;
    const char *p = strchr(line, '(');
    if (!p) return -1;
    char d = p[1];
    if (d < '!' || d > '~' || digit(d) || p[2] != d || p[3] != d) return -1;
    p += 4;
    long port = 0;
    int k = 0;
    while (digit(p[k])) {
        if (k == 6) return -1;
        port = port * 10 + (p[k] - '0');
        k++;
    }
    if (k == 0 || p[k] != d || p[k + 1] != ')') return -1;
    return port >= 1 && port <= 65535 ? (int)port : -1;
}
