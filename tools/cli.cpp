/*
 * Options, URLs, passwords, settings documents, escaped paths and exit statuses of the kxftpc
 * tool; see cli.h. Reads files and the environment, writes only to standard error.
 */
#include "cli.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* ==================================================================== */
/*  Options                                                             */
/* ==================================================================== */

enum : unsigned { O_ALWAYS = 0 };

struct option_def {
    const char *name;
    unsigned bit;       /* O_ALWAYS: every command */
    bool takes_value;
};

static const option_def k_options[] = {
    {"--lib", O_ALWAYS, true},         {"--trace", O_ALWAYS, false},
    {"--help", O_ALWAYS, false},       {"--fake", O_FAKE, false},
    {"--password-file", O_PASSWORD, true}, {"--json", O_JSON, false},
    {"--offset", O_OFFSET, true},      {"--length", O_LENGTH, true},
    {"--output", O_OUTPUT, true},      {"--hint", O_HINT, true},
    {"--clock", O_CLOCK, true},        {"--encoding", O_ENCODING, true},
};

static const char *const k_dialects[] = {"none", "unix", "dos", "eplf", "mlsd"};

/* A byte count: decimal digits with an optional binary suffix K, M or G. */
static int parse_count(const char *text, int64_t *out)
{
    const char *p = text;
    int64_t v = 0;
    if (*p < '0' || *p > '9') return -1;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v > (INT64_MAX - 9) / 10) return -1;
        v = v * 10 + (*p - '0');
    }
    int shift = 0;
    if (*p == 'K' || *p == 'k') shift = 10;
    else if (*p == 'M' || *p == 'm') shift = 20;
    else if (*p == 'G' || *p == 'g') shift = 30;
    if (shift) p++;
    if (*p || v > (INT64_MAX >> shift)) return -1;
    *out = v << shift;
    return 0;
}

static int parse_hint(const char *text, int32_t *out)
{
    for (int32_t i = 0; i < 5; i++)
        if (strcmp(text, k_dialects[i]) == 0) {
            *out = i;
            return 0;
        }
    return -1;
}

static int set_option(const option_def *d, const char *value, options *o)
{
    const char *n = d->name;
    int64_t v = 0;
    if (strcmp(n, "--lib") == 0) o->lib = value;
    else if (strcmp(n, "--trace") == 0) o->trace = true;
    else if (strcmp(n, "--help") == 0) o->help = true;
    else if (strcmp(n, "--fake") == 0) o->fake = true;
    else if (strcmp(n, "--json") == 0) o->json = true;
    else if (strcmp(n, "--password-file") == 0) o->password_file = value;
    else if (strcmp(n, "--output") == 0) o->output = value;
    else if (strcmp(n, "--encoding") == 0) o->encoding = value;   /* the library judges it */
    else if (strcmp(n, "--hint") == 0) {
        if (parse_hint(value, &o->hint) == 0) return 0;
        fprintf(stderr, "kxftpc: --hint takes unix, dos, eplf, mlsd or none, not \"%s\"\n", value);
        return -1;
    } else {
        if (parse_count(value, &v) != 0) {
            fprintf(stderr, "kxftpc: %s takes a number of bytes (digits, optionally K, M or G), "
                            "not \"%s\"\n", n, value);
            return -1;
        }
        if (strcmp(n, "--offset") == 0) o->offset = v;
        else if (strcmp(n, "--length") == 0) o->length = v;
        else o->clock = v;
    }
    return 0;
}

static const option_def *option_find(const char *arg, size_t len)
{
    for (const option_def &d : k_options)
        if (strlen(d.name) == len && strncmp(d.name, arg, len) == 0) return &d;
    return nullptr;
}

int options_parse(int argc, char **argv, int first, unsigned allowed, options *o)
{
    memset(o, 0, sizeof *o);
    o->length = -1;
    bool only_args = false;
    for (int i = first; i < argc; i++) {
        const char *a = argv[i];
        if (!only_args && strcmp(a, "--") == 0) {
            only_args = true;
            continue;
        }
        if (only_args || a[0] != '-' || strcmp(a, "-") == 0) {
            if (o->nargs == (int)(sizeof o->args / sizeof o->args[0])) {
                fprintf(stderr, "kxftpc: too many arguments\n");
                return -1;
            }
            o->args[o->nargs++] = a;
            continue;
        }
        if (strcmp(a, "-h") == 0) a = "--help";
        const char *eq = strchr(a, '=');
        const option_def *d = option_find(a, eq ? (size_t)(eq - a) : strlen(a));
        if (!d || (d->bit != O_ALWAYS && !(allowed & d->bit))) {
            fprintf(stderr, "kxftpc: unknown option %s for this command\n", a);
            return -1;
        }
        const char *value = nullptr;
        if (d->takes_value) {
            if (eq) value = eq + 1;
            else if (i + 1 < argc) value = argv[++i];
            else {
                fprintf(stderr, "kxftpc: %s needs a value\n", d->name);
                return -1;
            }
        } else if (eq) {
            fprintf(stderr, "kxftpc: %s takes no value\n", d->name);
            return -1;
        }
        if (set_option(d, value, o)) return -1;
    }
    return 0;
}

/* ==================================================================== */
/*  URLs                                                                */
/* ==================================================================== */

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Percent-decodes [p, end); a NUL byte could not travel through the C interface. */
static int unpercent(const char *p, const char *end, std::string *out)
{
    out->clear();
    for (; p < end; p++) {
        if (*p != '%') {
            out->push_back(*p);
            continue;
        }
        int hi = end - p > 2 ? hex_digit(p[1]) : -1, lo = hi >= 0 ? hex_digit(p[2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) return -1;
        out->push_back((char)(hi * 16 + lo));
        p += 2;
    }
    return 0;
}

static int url_fail(const char *text, const char *why)
{
    fprintf(stderr, "kxftpc: bad URL \"%s\": %s\n", text, why);
    return -1;
}

static int parse_port(const char *p, const char *end, int *port)
{
    if (p == end || end - p > 5) return -1;
    int v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
    }
    if (v < 1 || v > 65535) return -1;
    *port = v;
    return 0;
}

static int parse_hostport(const char *text, const char *p, const char *end, ftp_url *u)
{
    const char *host_end;
    if (*p == '[') {
        const char *close = (const char *)memchr(p, ']', (size_t)(end - p));
        if (!close || close == p + 1) return url_fail(text, "an IPv6 address needs [ and ]");
        u->host.assign(p + 1, close);
        host_end = close + 1;
        if (host_end < end && *host_end != ':')
            return url_fail(text, "unexpected text after the IPv6 address");
    } else {
        const char *colon = (const char *)memchr(p, ':', (size_t)(end - p));
        host_end = colon ? colon : end;
        u->host.assign(p, host_end);
    }
    if (u->host.empty()) return url_fail(text, "no host");
    u->port = 21;
    if (host_end < end && parse_port(host_end + 1, end, &u->port))
        return url_fail(text, "the port is not 1..65535");
    return 0;
}

int url_parse(const char *text, ftp_url *u)
{
    *u = ftp_url();
    if (strncasecmp(text, "ftp://", 6) != 0) return url_fail(text, "it does not begin with ftp://");
    const char *auth = text + 6, *end = text + strlen(text);
    const char *slash = strchr(auth, '/');
    const char *auth_end = slash ? slash : end;
    const char *at = nullptr;
    for (const char *p = auth; p < auth_end; p++)
        if (*p == '@') at = p;
    if (at) {
        if (memchr(auth, ':', (size_t)(at - auth)))
            return url_fail(text, "a password has no place in a URL; use --password-file "
                                  "or KXFTPC_PASSWORD");
        if (at == auth || unpercent(auth, at, &u->user))
            return url_fail(text, "the user name is empty or badly percent-encoded");
    }
    if (parse_hostport(text, at ? at + 1 : auth, auth_end, u)) return -1;
    if (unpercent(auth_end, end, &u->path)) return url_fail(text, "bad percent-encoding in the path");
    if (u->path.empty()) u->path = "/";
    return 0;
}

/* ==================================================================== */
/*  Passwords and settings                                              */
/* ==================================================================== */

void secret_wipe(std::string *s)
{
    if (!s->empty()) explicit_bzero(&(*s)[0], s->size());
    s->clear();
}

int password_get(const options *o, std::string *password, bool *given)
{
    *given = false;
    password->clear();
    if (o->password_file) {
        std::string all;
        if (file_read(o->password_file, &all)) return -1;
        size_t n = all.find_first_of("\r\n");
        password->assign(all, 0, n == std::string::npos ? all.size() : n);
        secret_wipe(&all);
        *given = true;
        return 0;
    }
    const char *env = getenv("KXFTPC_PASSWORD");
    if (env) {
        *password = env;
        *given = true;
    }
    return 0;
}

std::string json_quote(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back((char)c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out.push_back((char)c);
        }
    }
    return out + "\"";
}

std::string settings_doc(const ftp_url &u, const std::string &password, const char *encoding)
{
    bool v6 = u.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + u.host + "]" : u.host;
    std::string doc = "{\"HostName\":" + json_quote(host);
    doc += ",\"ServerPort\":\"" + std::to_string(u.port) + "\"";
    doc += ",\"UserName\":" + json_quote(u.user);
    doc += ",\"Password\":" + json_quote(password);
    if (encoding) doc += ",\"NameEncoding\":" + json_quote(encoding);
    doc += ",\"Path\":\"/\"}";
    return doc;
}

/* Length of the valid UTF-8 sequence at p (at most n bytes), or 0: no overlong forms, no
 * surrogates, nothing above U+10FFFF. */
static size_t utf8_len(const unsigned char *p, size_t n)
{
    unsigned c = p[0];
    if (c < 0x80) return 1;
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || len > n) return 0;
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return len;
}

std::string path_escape(const std::string &raw)
{
    std::string out;
    const unsigned char *p = (const unsigned char *)raw.data();
    size_t n = raw.size();
    for (size_t i = 0; i < n;) {
        size_t len = utf8_len(p + i, n - i);
        /* A raw U+EF80..U+EFFF would unescape to one byte: its three bytes travel escaped. */
        if (len == 3 && p[i] == 0xEE && (p[i + 1] == 0xBE || p[i + 1] == 0xBF)) len = 0;
        if (len) {
            out.append((const char *)p + i, len);
            i += len;
            continue;
        }
        out.push_back((char)0xEE);
        out.push_back((char)(p[i] < 0xC0 ? 0xBE : 0xBF));
        out.push_back((char)(0x80 | (p[i] & 0x3F)));
        i++;
    }
    return out;
}

/* ==================================================================== */
/*  Results and exit statuses                                           */
/* ==================================================================== */

const char *code_name(int64_t code)
{
    static const char *const k_names[] = {
        "KXFTPC_OK",        "KXFTPC_E_AUTH",        "KXFTPC_E_NOT_FOUND", "(unused)",
        "KXFTPC_E_CONN",    "KXFTPC_E_FAIL",        "KXFTPC_E_UNSUPPORTED",
        "KXFTPC_E_INTERNAL", "KXFTPC_E_ARG",        "KXFTPC_E_TOO_SMALL", "KXFTPC_E_USAGE",
    };
    if (code > 0) return "KXFTPC_OK";
    return code >= -10 ? k_names[-code] : "(unknown code)";
}

int exit_for(int64_t code)
{
    if (code >= 0) return k_exit_ok;
    if (code < -10) return k_exit_failed;
    return k_exit_code_base - (int)code;
}

int report(const host *h, const char *what, int64_t code)
{
    const char *msg = h->last_error();
    fprintf(stderr, "kxftpc: %s: %s (code %lld %s)\n", what,
            msg && msg[0] ? printable(msg).c_str() : "failed",
            (long long)code, code_name(code));
    return exit_for(code);
}

/* ==================================================================== */
/*  Files and texts                                                     */
/* ==================================================================== */

int file_read(const char *path, std::string *out)
{
    bool std_in = strcmp(path, "-") == 0;
    FILE *f = std_in ? stdin : fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "kxftpc: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    out->clear();
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
    bool bad = ferror(f);
    if (!std_in) fclose(f);
    if (bad) {
        fprintf(stderr, "kxftpc: cannot read %s\n", path);
        return -1;
    }
    return 0;
}

std::string printable(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        bool c1 = c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] < 0xA0;
        if (c < 0x20 || c == 0x7F || c1) {
            out.push_back('?');
            i += c1;
        } else {
            out.push_back((char)c);
        }
    }
    return out;
}

std::string date_text(int64_t seconds)
{
    if (seconds < 0) return "-";
    time_t t = (time_t)seconds;
    struct tm tm;
    char text[32];
    if (!gmtime_r(&t, &tm) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm)) return "?";
    return text;
}

std::string size_text(int64_t bytes)
{
    if (bytes < 0) return "-";
    static const char *const k_units[] = {"KiB", "MiB", "GiB", "TiB"};
    char text[48];
    if (bytes < 1024) return std::to_string(bytes);
    double v = (double)bytes / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        u++;
    }
    snprintf(text, sizeof text, "%.1f %s", v, k_units[u]);
    return text;
}
