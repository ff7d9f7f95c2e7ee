/*
 * Options, URLs, settings documents, escaped paths, exit statuses and the checked end of
 * standard output of the kxftpc tool; see cli.h (the password sources are in creds.cpp). Reads
 * files, writes only to standard error (and flushes standard output).
 */
#include "cli.h"
#include "tls.h"

#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <stdio_ext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* ==================================================================== */
/*  Options                                                             */
/* ==================================================================== */

static const char k_msg_no_value[] = "kxftpc: %s needs a value\n";
static const char k_msg_takes_none[] = "kxftpc: --%s takes no value\n";
static const char k_msg_unknown[] = "kxftpc: unknown option %s\n";
static const char k_msg_not_here[] = "kxftpc: %s does not take --%s\n";
static const char k_msg_count[] =
    "kxftpc: --%s takes a number of bytes (digits, optionally K, M or G), not \"%s\"\n";
static const char k_msg_seconds[] =
    "kxftpc: --%s takes seconds (for instance 10 or 2.5, at most 86400), not \"%s\"\n";
static const char k_msg_retries[] = "kxftpc: --retries takes a count 0..100, not \"%s\"\n";
static const char k_msg_hint[] = "kxftpc: --hint takes unix, dos, eplf, mlsd or none, not \"%s\"\n";
static const char k_msg_sort[] = "kxftpc: --sort takes name, size, time or none, not \"%s\"\n";
static const char k_msg_too_many[] = "kxftpc: too many arguments\n";

/* Values of the options that have no short form. */
enum {
    // The values start at 256, so they cannot collide with the short option characters;
    // parse_fault relies on this when it treats an optopt below 256 as a short option.
    V_LIB = 256, V_HELP, V_FAKE, V_PASSWORD_FILE, V_NETRC_FILE, V_OFFSET, V_LENGTH, V_HINT,
    V_CLOCK, V_CONNECT_TIMEOUT, V_TIMEOUT, V_RETRIES, V_SORT, V_ENCODING,
};

// A bit of zero means that the option is free for every command; options_check skips such rows.
enum : unsigned { O_ALWAYS = 0 };

/* One table for getopt_long and for the check of what a command accepts. A new option is one
 * line here and one case in set_option. */
struct option_def {
    struct option opt;
    unsigned bit;       /* O_ALWAYS: every command */
};

// A row's index is its bit in options::given, used by set_option and by options_check alike. Each
// val must be unique because option_by_val returns the first match. The -r spelling has no row and
// is folded into 'R' before any lookup.
static const option_def k_options[] = {
    {{"lib", required_argument, nullptr, V_LIB}, O_ALWAYS},
    {{"trace", no_argument, nullptr, 't'}, O_ALWAYS},
    {{"help", no_argument, nullptr, V_HELP}, O_ALWAYS},
    {{"version", no_argument, nullptr, 'V'}, O_ALWAYS},
    {{"fake", no_argument, nullptr, V_FAKE}, O_FAKE},
    {{"password-file", required_argument, nullptr, V_PASSWORD_FILE}, O_PASSWORD},
    {{"netrc-file", required_argument, nullptr, V_NETRC_FILE}, O_PASSWORD},
    {{"connect-timeout", required_argument, nullptr, V_CONNECT_TIMEOUT}, O_LIMITS},
    {{"timeout", required_argument, nullptr, V_TIMEOUT}, O_LIMITS},
    {{"retries", required_argument, nullptr, V_RETRIES}, O_LIMITS},
    {{"json", no_argument, nullptr, 'j'}, O_JSON},
    {{"all", no_argument, nullptr, 'a'}, O_LISTING},
    {{"human-readable", no_argument, nullptr, 'h'}, O_LISTING},
    {{"sort", required_argument, nullptr, V_SORT}, O_LISTING},
    {{"encoding", required_argument, nullptr, V_ENCODING}, O_ENCODING},
    {{"offset", required_argument, nullptr, V_OFFSET}, O_OFFSET},
    {{"length", required_argument, nullptr, V_LENGTH}, O_LENGTH},
    {{"output", required_argument, nullptr, 'o'}, O_OUTPUT},
    {{"recursive", no_argument, nullptr, 'R'}, O_RECURSIVE},
    {{"continue", no_argument, nullptr, 'c'}, O_CONTINUE},
    {{"hint", required_argument, nullptr, V_HINT}, O_HINT},
    {{"clock", required_argument, nullptr, V_CLOCK}, O_CLOCK},
};

static_assert(sizeof k_options / sizeof k_options[0] <= 64, "options::given has 64 bits");

/* ":" first: a missing value is told apart from an unknown option. */
static const char k_short[] = ":tVjaho:Rrc";

// The index of the matched word is what gets stored, so the order of this table defines the values
// of o->hint: "none" is 0 and "mlsd" is 4.
static const char *const k_dialects[] = {"none", "unix", "dos", "eplf", "mlsd"};
// As with the dialects, the stored value is the index: "none" is 3.
static const char *const k_sorts[] = {"name", "size", "time", "none"};

static const option_def *option_by_val(int val)
{
    for (const option_def &d : k_options)
        if (d.opt.val == val) return &d;
    return nullptr;
}

/* A byte count: decimal digits with an optional binary suffix K, M or G. */
static int parse_count(const char *text, int64_t *out)
{
    // For example, "4K" gives 4 << 10 = 4096 and "1g" gives 1073741824. An empty text, a sign, a
    // space or any byte after the suffix fails.
    const char *p = text;
    int64_t v = 0;
    if (*p < '0' || *p > '9') return -1;
    for (; *p >= '0' && *p <= '9'; p++) {
        // This guard ensures that v * 10 plus one more digit cannot overflow.
        if (v > (INT64_MAX - 9) / 10) return -1;
        v = v * 10 + (*p - '0');
    }
    int shift = 0;
    if (*p == 'K' || *p == 'k') shift = 10;
    else if (*p == 'M' || *p == 'm') shift = 20;
    else if (*p == 'G' || *p == 'g') shift = 30;
    if (shift) p++;
    // The test against INT64_MAX >> shift keeps the shift below from overflowing.
    if (*p || v > (INT64_MAX >> shift)) return -1;
    *out = v << shift;
    return 0;
}

/* Seconds as curl takes them ("10", "2.5") into milliseconds, at least 1, at most a day. */
static int parse_seconds(const char *text, int32_t *ms)
{
    // Requiring a leading digit rejects what strtod would otherwise take, such as leading spaces,
    // signs and ".5".
    if (*text < '0' || *text > '9') return -1;
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || *end || v > 86400) return -1;
    // The value is rounded to the nearest millisecond: "2.5" gives 2500, and "0" gives 0, which is
    // raised to 1. The 86400 limit keeps the result within int32.
    long r = (long)(v * 1000 + 0.5);
    *ms = r < 1 ? 1 : (int32_t)r;
    return 0;
}

static int parse_word(const char *text, const char *const *words, int n, int32_t *out)
{
    for (int32_t i = 0; i < n; i++)
        if (strcmp(text, words[i]) == 0) {
            *out = i;
            return 0;
        }
    return -1;
}

// Handles the options whose value is parsed. The value is written only after it passes its check.
// The message uses the long name without dashes.
static int set_value(int val, const char *name, const char *v, options *o)
{
    int32_t w = 0;
    switch (val) {
    case V_HINT:
        if (parse_word(v, k_dialects, 5, &o->hint) == 0) return 0;
        fprintf(stderr, k_msg_hint, v);
        return -1;
    case V_SORT:
        if (parse_word(v, k_sorts, 4, &w) == 0) {
            o->sort = w;
            return 0;
        }
        fprintf(stderr, k_msg_sort, v);
        return -1;
    case V_CONNECT_TIMEOUT:
    case V_TIMEOUT:
        if (parse_seconds(v, val == V_TIMEOUT ? &o->io_ms : &o->connect_ms) == 0) return 0;
        fprintf(stderr, k_msg_seconds, name, v);
        return -1;
    case V_RETRIES: {
        int64_t n = 0;
        // parse_count alone would accept "1K". The strspn test rejects any byte that is not a
        // digit, so only a plain decimal number from 0 to 100 is taken.
        if (parse_count(v, &n) == 0 && n <= 100 && strspn(v, "0123456789") == strlen(v)) {
            o->retries = (int32_t)n;
            return 0;
        }
        fprintf(stderr, k_msg_retries, v);
        return -1;
    }
    // Only --offset, --length and --clock reach this branch, because set_option handles every
    // other option directly.
    default: {
        int64_t n = 0;
        if (parse_count(v, &n) != 0) {
            fprintf(stderr, k_msg_count, name, v);
            return -1;
        }
        if (val == V_OFFSET) o->offset = n;
        else if (val == V_LENGTH) o->length = n;
        else o->clock = n;
        return 0;
    }
    }
}

// The given bit is set before the value is checked. A repeated option overwrites the earlier value
// and sets the same bit again.
static int set_option(int val, const char *v, options *o)
{
    if (val == 'r') val = 'R';   /* -r and -R are one option, as for cp */
    const option_def *d = option_by_val(val);
    o->given |= 1ull << (d - k_options);
    switch (val) {
    case V_LIB: o->lib = v; return 0;
    case 't': o->trace = true; return 0;
    case V_HELP: o->help = true; return 0;
    case 'V': o->version = true; return 0;
    case V_FAKE: o->fake = true; return 0;
    case 'j': o->json = true; return 0;
    case 'a': o->all = true; return 0;
    case 'h': o->human = true; return 0;
    case 'R': o->recursive = true; return 0;
    case 'c': o->resume = true; return 0;
    case 'o': o->output = v; return 0;
    case V_PASSWORD_FILE: o->password_file = v; return 0;
    case V_NETRC_FILE: o->netrc_file = v; return 0;
    case V_ENCODING: o->encoding = v; return 0;   /* the library judges it */
    default: return set_value(val, d->opt.name, v, o);
    }
}

/* getopt_long's faults in our words: what was typed, and what is wrong with it. */
static int parse_fault(int c, char **argv)
{
    // argv[optind - 1] is the word that getopt_long has just consumed. If the option is known, was
    // typed as "--name" and yet failed with '?', then a value was given to an option that takes
    // none, as in "--json=x". A nonzero optopt below 256 names an unknown short option. Anything
    // else is reported as typed.
    const option_def *d = option_by_val(optopt);
    const char *typed = argv[optind - 1];
    if (c == ':') fprintf(stderr, k_msg_no_value, typed);
    else if (d && strncmp(typed, "--", 2) == 0) fprintf(stderr, k_msg_takes_none, d->opt.name);
    else if (optopt && optopt < 256) fprintf(stderr, "kxftpc: unknown option -%c\n", optopt);
    else fprintf(stderr, k_msg_unknown, typed);
    return -1;
}

// Compacts argv in place from index first, and leaves the words before it untouched. take_one
// returns a negative number for an error, 0 for a word it does not claim, or a positive number
// after consuming *used words. taken, if set, may veto a claim by its first word. "--" and every
// word after it are kept as they are. For example, with first = 0, [x, -p, 5, y] with "-p 5"
// claimed becomes [x, y] and *argc becomes 2.
int options_pull(int *argc, char **argv, int first, int (*take_one)(int, char **, int, int *),
                 const std::function<bool(const char *)> &taken)
{
    int out = first;
    for (int i = first; i < *argc; i++) {
        if (strcmp(argv[i], "--") == 0) {   /* the rest are arguments */
            while (i < *argc) argv[out++] = argv[i++];
            break;
        }
        int used = 0, r = take_one(*argc, argv, i, &used);
        if (r < 0 || (r > 0 && taken && !taken(argv[i]))) return -1;
        // A claim must report used >= 1, otherwise i moves backwards and the same word is offered
        // again.
        if (r > 0) i += used - 1;
        else argv[out++] = argv[i];
    }
    *argc = out;
    return 0;
}

int options_parse(int argc, char **argv, options *o)
{
    *o = options();
    // -1 marks these as not given, because every accepted value is at least 0: counts are
    // non-negative, times are at least 1 ms and retries are 0..100.
    o->length = -1;
    o->connect_ms = o->io_ms = o->retries = -1;
    // One extra entry stays zeroed and ends the array for getopt_long.
    struct option longs[sizeof k_options / sizeof k_options[0] + 1] = {};
    size_t n = 0;
    for (const option_def &d : k_options) longs[n++] = d.opt;
    optind = 0;   /* a full reset: the parser may run more than once in a process */
    // getopt's own messages are silenced, so that parse_fault writes the only ones.
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, k_short, longs, nullptr);
        if (c == -1) break;
        if (c == '?' || c == ':') return parse_fault(c, argv);
        if (set_option(c, optarg, o)) return -1;
    }
    // GNU getopt_long moves operands behind optind unless argv is parsed in POSIX order, so the
    // words from optind onwards are the positional arguments.
    for (int i = optind; i < argc; i++) {
        if (o->nargs == (int)(sizeof o->args / sizeof o->args[0])) {
            fprintf(stderr, k_msg_too_many);
            return -1;
        }
        o->args[o->nargs++] = argv[i];
    }
    return 0;
}

// Walks the table instead of the options that were given, so the first offending option in table
// order is the one reported.
int options_check(const options *o, unsigned allowed, const char *command)
{
    for (const option_def &d : k_options)
        if ((o->given >> (&d - k_options) & 1) && d.bit != O_ALWAYS && !(d.bit & allowed)) {
            fprintf(stderr, k_msg_not_here, command, d.opt.name);
            return -1;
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

/* Percent-decodes [p, end); a NUL byte could not travel through the C interface. A "%" that
 * two hexadecimal digits do not follow is the name's own ("50% off.txt" as ls shows it). */
static int unpercent(const char *p, const char *end, std::string *out)
{
    out->clear();
    for (; p < end; p++) {
        // A '%' is decoded only when two more bytes lie before end and both are hex digits. For
        // example, "a%2Fb" becomes "a/b", while "50%" and "%zz" stay as they are.
        int hi = *p == '%' && end - p > 2 ? hex_digit(p[1]) : -1;
        int lo = hi >= 0 ? hex_digit(p[2]) : -1;
        if (lo < 0) {
            out->push_back(*p);
            continue;
        }
        if (hi == 0 && lo == 0) return -1;
        out->push_back((char)(hi * 16 + lo));
        p += 2;
    }
    return 0;
}

/* Refused rather than used: a password on the command line sits in the shell history and in
 * every user's view of the process list. */
static const char k_msg_url_password[] =
    "a password has no place in a URL (the process list and the shell history would show it); "
    "name only the user (ftp://user@host/) and give the password with --password-file FILE, "
    "KXFTPC_PASSWORD, ~/.netrc, or at the prompt";

static int url_fail(const char *text, const char *why)
{
    fprintf(stderr, "kxftpc: bad URL \"%s\": %s\n", text, why);
    return -1;
}

static int parse_port(const char *p, const char *end, int *port)
{
    // At most five digits are allowed, so v cannot overflow before the range test. An empty port,
    // as in "host:", fails, and so do "0" and "65536".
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
    // A bracketed IPv6 host is stored without its brackets; settings_doc puts them back when the
    // host contains a colon. Without brackets the first colon ends the host, so "::1" leaves no
    // host and fails.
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
    // u->tls must already be set by url_parse. Implicit TLS defaults to port 990, and every other
    // scheme defaults to 21.
    u->port = u->tls == KXFTPC_TLS_IMPLICIT ? 990 : 21;
    if (host_end < end && parse_port(host_end + 1, end, &u->port))
        return url_fail(text, "the port is not 1..65535");
    return 0;
}

int url_parse(const char *text, ftp_url *u)
{
    *u = ftp_url();
    size_t scheme = tls_scheme(text, &u->tls);
    if (!scheme) return url_fail(text, "it does not begin with ftp://, ftps:// or ftpes://");
    // The authority ends at the first '/'. The last '@' within it separates the user, so
    // "a@b@host" has the user "a@b".
    const char *auth = text + scheme, *end = text + strlen(text);
    const char *slash = strchr(auth, '/');
    const char *auth_end = slash ? slash : end;
    const char *at = nullptr;
    for (const char *p = auth; p < auth_end; p++)
        if (*p == '@') at = p;
    if (at) {
        // Any colon in the user part is taken as a password and refused, even an empty one, as in
        // "user:@host".
        if (memchr(auth, ':', (size_t)(at - auth)))
            return url_fail(text, k_msg_url_password);
        if (at == auth || unpercent(auth, at, &u->user))
            return url_fail(text, "the user name is empty or badly percent-encoded");
    }
    if (parse_hostport(text, at ? at + 1 : auth, auth_end, u)) return -1;
    // The path keeps its leading slash and is percent-decoded. A URL with no slash gets "/".
    if (unpercent(auth_end, end, &u->path)) return url_fail(text, "%00 (a NUL byte) in the path");
    if (u->path.empty()) u->path = "/";
    return 0;
}

/* ==================================================================== */
/*  Passwords and settings                                              */
/* ==================================================================== */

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

// The port is sent as a quoted string. Path is always "/", whatever u.path holds. FtpEncryption is
// added only when u.tls is nonzero.
std::string settings_doc(const ftp_url &u, const std::string &password, bool all,
                         const char *encoding)
{
    bool v6 = u.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + u.host + "]" : u.host;
    std::string doc = "{\"HostName\":" + json_quote(host);
    doc += ",\"ServerPort\":\"" + std::to_string(u.port) + "\"";
    doc += ",\"UserName\":" + json_quote(u.user);
    doc += ",\"Password\":" + json_quote(password);
    doc += ",\"Path\":\"/\"";
    if (all) doc += ",\"ListAll\":\"true\"";
    if (encoding) doc += ",\"NameEncoding\":" + json_quote(encoding);
    if (u.tls) doc += u.tls == KXFTPC_TLS_IMPLICIT ? ",\"FtpEncryption\":\"implicit\""
                                                   : ",\"FtpEncryption\":\"explicit\"";
    doc += "}";
    return doc;
}

/* Length of the valid UTF-8 sequence at p (at most n bytes), or 0: no overlong forms, no
 * surrogates, nothing above U+10FFFF. */
static size_t utf8_len(const unsigned char *p, size_t n)
{
    // A lead byte from 0x80 to 0xC1 gives 0, which covers stray continuation bytes and overlong
    // two-byte forms. The second-byte tests below exclude overlong three- and four-byte forms,
    // surrogates (ED A0..BF) and code points above U+10FFFF (F4 90 and up). n must be at least 1.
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

bool utf8_text(const char *text, size_t n)
{
    const unsigned char *p = (const unsigned char *)text;
    // Stops at the first sequence that is not valid, and accepts it only when its lead byte
    // promises more bytes than remain. For example, a piece ending in E2 82 wants 3 bytes, has 2,
    // and passes.
    for (size_t i = 0; i < n;) {
        size_t len = utf8_len(p + i, n - i);
        if (len) {
            i += len;
            continue;
        }
        /* A character cut by the end of the piece is no fault of the text. */
        size_t want = p[i] >= 0xF0 ? 4 : p[i] >= 0xE0 ? 3 : p[i] >= 0xC2 ? 2 : 0;
        return want && want > n - i;
    }
    return true;
}

// Gives valid UTF-8 for any bytes. Each byte that is not part of a valid sequence becomes U+EF00
// plus that byte, encoded as EE BE|BF 80|(b & 0x3F); for example, 0xFF becomes EE BF BF, which is
// U+EFFF.
std::string path_escape(const std::string &raw)
{
    std::string out;
    const unsigned char *p = (const unsigned char *)raw.data();
    size_t n = raw.size();
    for (size_t i = 0; i < n;) {
        size_t len = utf8_len(p + i, n - i);
        /* A raw U+EF80..U+EFFF (or U+EF5C) would unescape to one byte: its three bytes travel
         * escaped. */
        if (len == 3 && p[i] == 0xEE &&
            (p[i + 1] == 0xBE || p[i + 1] == 0xBF || (p[i + 1] == 0xBD && p[i + 2] == 0x9C)))
            len = 0;
        /* A backslash of a name is no separator: it travels as U+EF5C, as the library's own
         * paths carry it. */
        if (p[i] == '\\') {
            out.append("\xEE\xBD\x9C");
            i++;
            continue;
        }
        if (len) {
            out.append((const char *)p + i, len);
            i += len;
            continue;
        }
        // A lead byte below 0xC0 (0x80..0xBF) maps into EE BE, and 0xC0..0xFF maps into EE BF.
        // Every escaped byte is at least 0x80 here, because ASCII bytes are always valid and the
        // backslash is handled above.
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
    // The index is -code, so -4 gives "KXFTPC_E_CONN", and -3 has no name of its own. A positive
    // code counts as success.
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
    // Codes -1..-10 map to k_exit_code_base + 1..+10. Any code below -10 counts as a plain
    // failure.
    if (code >= 0) return k_exit_ok;
    if (code < -10) return k_exit_failed;
    return k_exit_code_base - (int)code;
}

int report(const host *h, const char *what, int64_t code)
{
    // The library's message goes through printable so that control characters cannot reach the
    // terminal. An empty message is shown as "failed".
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
    // "-" reads standard input, which is never closed here. The file is read in 64 KiB chunks
    // until end of file or an error, and ferror then tells the two apart.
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
        // A C1 control is stored in UTF-8 as C2 80..C2 9F. Both bytes become one '?', and i += c1
        // skips the second byte. For example, "a\nb" becomes "a?b".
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

/* The first write error of standard output, kept by the stream's own write function: stdio
 * drops a buffer it could not write, and errno is long overwritten when the end is checked. */
static int g_out_errno;

static ssize_t out_write(void *, const char *buf, size_t n)
{
    // Loops over short writes and retries after EINTR. Only the first error is kept, and a write
    // of 0 is counted as EIO. Returning the part already written tells stdio how much of the
    // buffer went out.
    for (size_t done = 0; done < n;) {
        ssize_t w = write(STDOUT_FILENO, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (!g_out_errno) g_out_errno = w < 0 ? errno : EIO;
            return done ? (ssize_t)done : -1;
        }
        done += (size_t)w;
    }
    return (ssize_t)n;
}

void stdout_install(void)
{
    // Only a write function is given: the new stream can neither be read nor seeked. If
    // fopencookie fails, stdout stays as it was and g_out_errno is never set.
    cookie_io_functions_t io = {nullptr, out_write, nullptr, nullptr};
    FILE *f = fopencookie(nullptr, "w", io);
    if (!f) return;
    // Line buffering on a terminal shows output as it comes, while full buffering elsewhere saves
    // system calls.
    setvbuf(f, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = f;   /* glibc's stdout is a plain variable, there to be set */
}

/* The reader of standard output has gone: a pipe without a reader polls as an error, a
 * socket shut by its peer as hung up. */
static bool reader_gone(void)
{
    // A zero timeout makes this a check that never waits.
    struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
}

int stdout_failed(int e)
{
    static int s_status;   /* what the first failure decided */
    // Dropping buffered output keeps a later flush, such as the one at exit, from failing again.
    __fpurge(stdout);
    // The first decision is latched, so repeated calls return it without writing another message.
    if (s_status) return s_status;
    if (g_out_errno) e = g_out_errno;
    // A reader that has gone away ends the run with k_exit_pipe and no message. Other errors are
    // reported once.
    if (e == EPIPE || reader_gone()) return s_status = k_exit_pipe;
    fprintf(stderr, "kxftpc: cannot write to standard output: %s\n", strerror(e ? e : EIO));
    return s_status = k_exit_failed;
}

int stdout_finish(int status)
{
    // errno is cleared so that an error left over from earlier is not blamed on this flush.
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    int rc = stdout_failed(errno);
    // A status that is already a failure wins over an output failure; only a success is replaced.
    return status == k_exit_ok ? rc : status;
}

std::string date_text(int64_t seconds)
{
    if (seconds < 0) return "-";
    time_t t = (time_t)seconds;
    struct tm tm;
    char text[32];
    // Times are shown in UTC. For example, 0 gives "1970-01-01 00:00". A negative value gives "-",
    // and a failed conversion gives "?".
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
    // The unit stops at TiB. For example, 1536 gives "1.5 KiB", and 2^50 gives "1024.0 TiB".
    while (v >= 1024 && u < 3) {
        v /= 1024;
        u++;
    }
    snprintf(text, sizeof text, "%.1f %s", v, k_units[u]);
    return text;
}
