/*
 * The settings document and the validate / list / stream-URL operations of the handler table.
 * The settings parser turns the host's JSON document into a kxftpc_cfg or refuses it with one
 * exact message. The operations resolve the host's folder or item path, hold a pooled session
 * only around its listing or size query, and build their JSON answers after letting it go.
 */
#include "kxftpc_internal.h"
#include "kxftpc_json.h"

#include <stdio.h>
#include <string.h>

/* -------------------------------------------------------------------- */
/*  Settings messages, spelled once                                     */
/* -------------------------------------------------------------------- */

static constexpr char k_msg_null[] = "settings are NULL or larger than 1 MiB";
static constexpr char k_msg_not_object[] = "settings are not a JSON object";
static constexpr char k_msg_type[] =
    "a setting (HostName, ServerPort, UserName, Password, Path, ID, FtpEncryption, ListAll) is "
    "not a string";
static constexpr char k_msg_host_empty[] = "HostName is empty";
static constexpr char k_msg_ipv6[] = "HostName: bad IPv6 literal";
static constexpr char k_msg_host_char[] = "HostName contains a character a host name cannot have";
static constexpr char k_msg_host_port[] = "HostName: the port after ':' is not 1..65534";
static constexpr char k_msg_host_rest[] = "HostName: unexpected text after the host";
static constexpr char k_msg_port_fmt[] =
    "ServerPort \"%.32s\" is not 1..65534 (the legacy check; it silently used 21)";
static constexpr char k_msg_path_fmt[] = "Path: a \"..\" segment or longer than %u bytes";
static constexpr char k_msg_cred[] = "UserName or Password contains CR or LF";
static constexpr char k_msg_tls[] =
    "FtpEncryption must be \"none\", \"explicit\" or \"implicit\"";
static constexpr char k_msg_tls_scheme[] =
    "FtpEncryption contradicts the HostName's scheme (ftps:// is implicit TLS, ftpes:// explicit "
    "TLS)";
static constexpr char k_msg_list_all[] = "ListAll must be \"true\" or \"false\"";
static constexpr char k_msg_oom[] = "out of memory";

static constexpr char k_anonymous[] = "anonymous";
static constexpr char k_guest_password[] = "guestuser@";
static constexpr size_t k_settings_max = 1048576;

/* -------------------------------------------------------------------- */
/*  Reading values                                                      */
/* -------------------------------------------------------------------- */

/* A setting's text: s/n point into the document, or into num for an integer. */
struct text {
    const char *s;
    size_t n;
    char num[24];
};

static bool key_is(const char *k, size_t kn, const char *key, bool fold)
{
    size_t n = strlen(key);
    return kn == n && (fold ? kxftpc_ncasecmp(k, key, n) : memcmp(k, key, n)) == 0;
}

/* The first member spelled exactly like key, else the first equal under ASCII case folding;
 * -1 when there is none. */
static long find(const kxftpc_json *doc, const char *key, kxftpc_jval *val)
{
    size_t count = kxftpc_json_members(doc);
    for (int fold = 0; fold < 2; fold++) {
        for (size_t i = 0; i < count; i++) {
            const char *k;
            size_t kn;
            kxftpc_json_member(doc, i, &k, &kn, val);
            if (key_is(k, kn, key, fold)) return (long)i;
        }
    }
    return -1;
}

/* Reads one setting as text: absent and null give "", integers their decimal form.
 * 0, or -1 for any other kind of value. */
static int str_of(const kxftpc_json *doc, const char *key, text *t)
{
    t->s = "";
    t->n = 0;
    kxftpc_jval v;
    if (find(doc, key, &v) < 0 || v.type == KXFTPC_J_NULL) return 0;
    if (v.type == KXFTPC_J_STRING) {
        t->s = v.str;
        t->n = v.len;
        return 0;
    }
    if (v.type != KXFTPC_J_INT) return -1;
    t->n = (size_t)snprintf(t->num, sizeof t->num, "%lld", (long long)v.num);
    t->s = t->num;
    return 0;
}

static inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

static void trim(const char **s, size_t *n)
{
    while (*n && blank(**s)) (*s)++, (*n)--;
    while (*n && blank((*s)[*n - 1])) (*n)--;
}

/* Reads a port: an optional sign and 1..10 digits, blanks around; 1..65534 (65535 is refused
 * as it always was). 0, or -1. */
static int parse_port(const char *s, size_t n, int32_t *port)
{
    trim(&s, &n);
    if (!n) return -1;
    bool neg = s[0] == '-';
    if (s[0] == '+' || s[0] == '-') s++, n--;
    if (n < 1 || n > 10) return -1;
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    if (neg) v = -v;
    if (v < 1 || v > 65534) return -1;
    *port = (int32_t)v;
    return 0;
}

/* -------------------------------------------------------------------- */
/*  The host name: [ftp:// | ftps:// | ftpes://] host [:port] [/path]   */
/* -------------------------------------------------------------------- */

struct address {
    const char *host, *path;   /* path: NULL when the host name carries none */
    size_t host_n, path_n;
    int32_t port;              /* 0 when the host name carries none */
    int32_t tls;               /* -1 no TLS scheme; else the mode ftps:// or ftpes:// names */
};

/* The schemes a host name may start with, and the TLS mode each names (-1: none stated). The
 * stream URLs of TLS sessions use the last two, so that they come back as they went out. */
struct scheme {
    const char *prefix;
    int32_t tls;
};
static constexpr scheme k_schemes[] = {{"ftp://", -1},
                                       {"ftps://", KXFTPC_TLS_IMPLICIT},
                                       {"ftpes://", KXFTPC_TLS_EXPLICIT}};

static bool hex_or_sep(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           c == ':' || c == '.';
}

static bool host_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c >= 0x80;
}

/* Splits off the host; returns the rest of the text through *rest, or a refusal. */
static const char *split_host(const char *s, size_t n, address *a, const char **rest)
{
    if (s[0] == '[') {
        const char *close = (const char *)memchr(s, ']', n);
        if (!close || close == s + 1) return k_msg_ipv6;
        for (const char *p = s + 1; p < close; p++)
            if (!hex_or_sep((unsigned char)*p)) return k_msg_ipv6;
        a->host = s + 1;
        a->host_n = (size_t)(close - s - 1);
        *rest = close + 1;
        return nullptr;
    }
    /* An IPv6 address without brackets ("::1"): two colons or more cannot be host:port, so it
     * is the whole host and carries no port. */
    size_t end = 0, colons = 0;
    bool ipv6 = true;
    for (; end < n && s[end] != '/'; end++) {
        colons += s[end] == ':';
        ipv6 = ipv6 && hex_or_sep((unsigned char)s[end]);
    }
    if (ipv6 && colons >= 2) {
        a->host = s;
        a->host_n = end;
        *rest = s + end;
        return nullptr;
    }
    size_t h = 0;
    while (h < n && s[h] != ':' && s[h] != '/') h++;
    if (!h) return k_msg_host_empty;
    for (size_t i = 0; i < h; i++)
        if (!host_byte((unsigned char)s[i])) return k_msg_host_char;
    a->host = s;
    a->host_n = h;
    *rest = s + h;
    return nullptr;
}

static const char *parse_address(const char *s, size_t n, address *a)
{
    *a = {};
    a->tls = -1;
    trim(&s, &n);
    for (const scheme &sc : k_schemes) {
        size_t pn = strlen(sc.prefix);
        if (n >= pn && kxftpc_ncasecmp(s, sc.prefix, pn) == 0) {
            s += pn, n -= pn;
            a->tls = sc.tls;
            break;
        }
    }
    if (!n) return k_msg_host_empty;
    const char *rest, *end = s + n;
    if (const char *m = split_host(s, n, a, &rest)) return m;
    if (rest < end && *rest == ':') {
        const char *p = ++rest;
        while (rest < end && *rest != '/') rest++;
        if (parse_port(p, (size_t)(rest - p), &a->port)) return k_msg_host_port;
    }
    if (rest < end && *rest != '/') return k_msg_host_rest;
    if (rest < end) {
        a->path = rest;
        a->path_n = (size_t)(end - rest);
    }
    return nullptr;
}

/* -------------------------------------------------------------------- */
/*  Settings record                                                     */
/* -------------------------------------------------------------------- */

static void put(char *msg, size_t size, const char *text)
{
    if (msg && size) snprintf(msg, size, "%s", text);
}

/* Normalises path (n bytes) into a new heap string; NULL for "..", too long, or no memory. */
static char *norm(const char *path, size_t n)
{
    char *copy = kxftpc_strndup(path, n);
    if (!copy) return nullptr;
    kxftpc_str_guard g{copy};
    kxftpc_buf b = {};
    if (kxftpc_path_norm(copy, &b)) {
        kxftpc_buf_free(&b);
        return nullptr;
    }
    return b.data;
}

static bool has_crlf(const text &t)
{
    return memchr(t.s, '\r', t.n) || memchr(t.s, '\n', t.n);
}

static bool text_is(const text &t, const char *word)
{
    return key_is(t.s, t.n, word, true);
}

/* The settings as read, in the order they are read. */
struct settings {
    text host, port, user, password, path, id, tls, enc, list_all;
};

/* Steps after the document has been read; the document is released by the caller. */
static const char *fill(const settings &s, kxftpc_cfg *cfg, char *msg, size_t msg_size)
{
    address a;
    if (const char *m = parse_address(s.host.s, s.host.n, &a)) return m;
    if (!(cfg->host = kxftpc_strndup(a.host, a.host_n))) return k_msg_oom;

    int32_t tls = !s.tls.n || text_is(s.tls, "none") ? KXFTPC_TLS_NONE
                  : text_is(s.tls, "explicit")         ? KXFTPC_TLS_EXPLICIT
                  : text_is(s.tls, "implicit")         ? KXFTPC_TLS_IMPLICIT
                                                       : -1;
    if (!s.tls.n && a.tls >= 0) tls = a.tls;
    /* Implicit TLS has a port of its own. */
    cfg->port = a.port ? a.port : tls == KXFTPC_TLS_IMPLICIT ? 990 : 21;
    if (s.port.n && parse_port(s.port.s, s.port.n, &cfg->port)) {
        snprintf(msg, msg_size, k_msg_port_fmt, s.port.s);
        return msg;
    }
    if (!s.path.n && a.path && !(cfg->path = norm(a.path, a.path_n))) {
        snprintf(msg, msg_size, k_msg_path_fmt, KXFTPC_PATH_MAX);
        return msg;
    }
    if (has_crlf(s.user) || has_crlf(s.password)) return k_msg_cred;
    bool named = s.user.n > 0;
    cfg->user = named ? kxftpc_strndup(s.user.s, s.user.n) : kxftpc_strdup(k_anonymous);
    cfg->password = named || s.password.n ? kxftpc_strndup(s.password.s, s.password.n)
                                          : kxftpc_strdup(k_guest_password);
    bool oom = !cfg->user || !cfg->password;
    if (!cfg->path && !(cfg->path = s.path.n ? norm(s.path.s, s.path.n) : kxftpc_strdup("/"))) {
        snprintf(msg, msg_size, k_msg_path_fmt, KXFTPC_PATH_MAX);
        return msg;
    }
    char *raw = kxftpc_path_unescape(cfg->path, msg, msg_size);
    if (!raw) return msg;
    free(raw);
    if (s.id.n && !(cfg->id = kxftpc_strndup(s.id.s, s.id.n))) oom = true;
    if (tls < 0) return k_msg_tls;
    /* A password must not go out in the clear because the two settings disagree. */
    if (a.tls >= 0 && tls != a.tls) return k_msg_tls_scheme;
    cfg->tls = tls;
    cfg->name_enc = s.enc.n ? kxftpc_enc_parse(s.enc.s, s.enc.n) : KXFTPC_ENC_AUTO;
    if (cfg->name_enc < 0) return kxftpc_msg_enc;
    /* Off unless asked: a player's list shows only what it can open. */
    if (!s.list_all.n || text_is(s.list_all, "false")) cfg->list_all = 0;
    else if (text_is(s.list_all, "true")) cfg->list_all = 1;
    else return k_msg_list_all;
    return oom ? k_msg_oom : nullptr;
}

static const char *read_doc(const kxftpc_json *doc, settings *s)
{
    if (!doc || kxftpc_json_root_type(doc) != KXFTPC_J_OBJECT) return k_msg_not_object;
    static constexpr const char *keys[] = {"HostName", "ServerPort", "UserName", "Password",
                                           "Path",     "ID",         "FtpEncryption", "ListAll"};
    text *slots[] = {&s->host, &s->port,     &s->user, &s->password,
                     &s->path, &s->id,       &s->tls,  &s->list_all};
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++)
        if (str_of(doc, keys[i], slots[i])) return k_msg_type;
    /* Optional, and display only: a value that is not a name is refused with the choices. */
    if (str_of(doc, "NameEncoding", &s->enc)) return kxftpc_msg_enc;
    return nullptr;
}

int kxftpc_cfg_parse(const char *settings_text, kxftpc_cfg *cfg, char *msg, size_t msg_size)
{
    memset(cfg, 0, sizeof *cfg);
    size_t n = settings_text ? strnlen(settings_text, k_settings_max + 1) : 0;
    if (!settings_text || n > k_settings_max) {
        put(msg, msg_size, k_msg_null);
        return KXFTPC_E_ARG;
    }
    kxftpc_json *doc = kxftpc_json_parse(settings_text, n);
    settings s;
    const char *m = read_doc(doc, &s);
    /* fill() writes formatted refusals into a scratch area; msg may be tiny or absent. */
    char scratch[512];
    if (!m) m = fill(s, cfg, scratch, sizeof scratch);
    kxftpc_json_free(doc);
    if (!m) return KXFTPC_OK;
    put(msg, msg_size, m);
    kxftpc_cfg_free(cfg);
    return KXFTPC_E_ARG;
}

void kxftpc_cfg_free(kxftpc_cfg *cfg)
{
    if (!cfg) return;
    if (cfg->password) explicit_bzero(cfg->password, strlen(cfg->password));
    free(cfg->host);
    free(cfg->user);
    free(cfg->password);
    free(cfg->path);
    free(cfg->id);
    memset(cfg, 0, sizeof *cfg);
}

/* -------------------------------------------------------------------- */
/*  Operations                                                          */
/* -------------------------------------------------------------------- */

static constexpr char k_msg_folder[] = "folder_id: a \"..\" segment or longer than %u bytes";
static constexpr char k_msg_empty[] =
    "connected and logged in, but Path lists no entries (legacy rule: an empty folder does not "
    "validate)";
static constexpr char k_msg_entry[] = "entry_json is not an item with a \"path\"";
static constexpr char k_msg_entry_folder[] = "entry is a folder: a folder has no stream URL";
static constexpr char k_runtime_answer[] = "{\"RuntimeType\":\"FTP\"";
static constexpr char k_id_member[] = ",\"ID\":\"%s\"";
static constexpr char k_items_open[] = "{\"items\":[";
static constexpr char k_url_member[] = "{\"url\":";
static constexpr char k_size_range[] = ",\"size\":%lld,\"range\":\"rest\"}";
static constexpr size_t k_msg_size = 512;

namespace {
struct cfg_guard {
    kxftpc_cfg *c;
    ~cfg_guard() { kxftpc_cfg_free(c); }
};
struct json_guard {
    kxftpc_json *d;
    ~json_guard() { kxftpc_json_free(d); }
};
}  // namespace

/* The folder rule: an empty folder_id is the start folder, one beginning with "/" stands on
 * its own, anything else lies below the start folder. 0 with a raw path to free, or -8. */
static int resolve(const kxftpc_cfg *cfg, const char *folder_id, char **raw, char *msg,
                   size_t msg_size)
{
    *raw = nullptr;
    kxftpc_buf joined = {}, norm = {};
    kxftpc_buf_guard g1{&joined}, g2{&norm};
    const char *path = cfg->path;
    if (folder_id && folder_id[0] == '/') {
        path = folder_id;
    } else if (folder_id && folder_id[0]) {
        path = kxftpc_path_join(&joined, cfg->path, folder_id) ? nullptr : joined.data;
    }
    if (!path || kxftpc_path_norm(path, &norm)) {
        snprintf(msg, msg_size, k_msg_folder, KXFTPC_PATH_MAX);
        return KXFTPC_E_ARG;
    }
    *raw = kxftpc_path_unescape(norm.data, msg, msg_size);
    return *raw ? KXFTPC_OK : KXFTPC_E_ARG;
}

/* A pooled session for these settings, held until kxftpc_pool_put: one nobody else is using
 * and that carries no running transfer (a film playing from the same server goes on). */
static int session_for(const kxftpc_cfg *cfg, kxftpc_sess **s, char *msg)
{
    return kxftpc_pool_get(cfg->host, cfg->port, cfg->user, cfg->password, cfg->tls, 1, s, msg,
                           k_msg_size);
}

/* The common front of validate and list: the parsed settings, the raw folder and its listing.
 * A failed parse leaves cfg zeroed, so emit finds no password to mask. */
namespace {
struct list_req {
    kxftpc_cfg cfg = {};
    char *raw = nullptr;
    kxftpc_entries list = {};
    ~list_req()
    {
        kxftpc_entries_free(&list);
        free(raw);
        kxftpc_cfg_free(&cfg);
    }
};
}  // namespace

static int fetch(list_req *r, const char *settings_text, const char *folder_id, char *msg)
{
    if (kxftpc_cfg_parse(settings_text, &r->cfg, msg, k_msg_size)) return KXFTPC_E_ARG;
    if (resolve(&r->cfg, folder_id, &r->raw, msg, k_msg_size)) return KXFTPC_E_ARG;
    kxftpc_sess *s;
    int rc = session_for(&r->cfg, &s, msg);
    if (rc) return rc;
    s->keep_dangling = r->cfg.list_all;
    rc = kxftpc_eng_list(s, r->raw, &r->list, msg, k_msg_size);
    s->keep_dangling = 0;
    kxftpc_pool_put(s);
    return rc;
}

int32_t h_validate(void *, const char *settings_text, char *out, int32_t out_len)
{
    list_req r;
    char msg[k_msg_size] = "";
    int rc = fetch(&r, settings_text, nullptr, msg);
    if (rc) return emit(rc, msg, nullptr, out, out_len, &r.cfg);
    /* Hidden names count: a folder of dot files is a usable start folder. */
    if (!r.list.count) return emit(KXFTPC_E_NOT_FOUND, k_msg_empty, nullptr, out, out_len, &r.cfg);
    kxftpc_buf doc = {};
    kxftpc_buf_guard dg{&doc};
    char guid[37];
    if (!r.cfg.id) kxftpc_guid(guid);
    if (kxftpc_buf_adds(&doc, k_runtime_answer) ||
        (!r.cfg.id && kxftpc_buf_addf(&doc, k_id_member, guid)) || kxftpc_buf_adds(&doc, "}"))
        return emit(KXFTPC_E_FAIL, k_msg_oom, nullptr, out, out_len, &r.cfg);
    return emit(KXFTPC_OK, "", doc.data, out, out_len, &r.cfg);
}

static int items_answer(kxftpc_buf *doc, const kxftpc_entries &list, const char *folder,
                        const kxftpc_cfg *cfg)
{
    if (kxftpc_buf_adds(doc, k_items_open)) return -1;
    bool first = true;
    kxftpc_buf path = {};
    kxftpc_buf_guard g{&path};
    for (size_t i = 0; i < list.count; i++) {
        const kxftpc_entry &e = list.items[i];
        if (kxftpc_hidden(e.name) && !cfg->list_all) continue;
        path.len = 0;
        if ((!first && kxftpc_buf_add(doc, ",", 1)) || kxftpc_path_join(&path, folder, e.name) ||
            kxftpc_entry_json(doc, &e, path.data, cfg->host, cfg->port, cfg->name_enc))
            return -1;
        first = false;
    }
    return kxftpc_buf_adds(doc, "]}");
}

int32_t h_list(void *, const char *settings_text, const char *folder_id, char *out,
               int32_t out_len)
{
    list_req r;
    char msg[k_msg_size] = "";
    int rc = fetch(&r, settings_text, folder_id, msg);
    if (rc) return emit(rc, msg, nullptr, out, out_len, &r.cfg);
    kxftpc_buf doc = {};
    kxftpc_buf_guard dg{&doc};
    if (items_answer(&doc, r.list, r.raw, &r.cfg))
        return emit(KXFTPC_E_FAIL, k_msg_oom, nullptr, out, out_len, &r.cfg);
    return emit(KXFTPC_OK, "", doc.data, out, out_len, &r.cfg);
}

/* The item's "path" (first member spelled exactly so) and whether "folder" is true. -8 or -2
 * with the reason; a path with a NUL inside could not name anything on the server. */
static int read_entry(const char *entry_json, const char **path, char *msg, size_t msg_size,
                      kxftpc_json **doc)
{
    *doc = entry_json ? kxftpc_json_parse(entry_json, strlen(entry_json)) : nullptr;
    const char *k;
    size_t kn, members = *doc ? kxftpc_json_members(*doc) : 0;
    kxftpc_jval v, p = {}, f = {};
    bool has_p = false, has_f = false;
    for (size_t i = 0; i < members; i++) {
        kxftpc_json_member(*doc, i, &k, &kn, &v);
        if (!has_p && key_is(k, kn, "path", false)) p = v, has_p = true;
        if (!has_f && key_is(k, kn, "folder", false)) f = v, has_f = true;
    }
    if (!has_p || p.type != KXFTPC_J_STRING || !p.len || strlen(p.str) != p.len) {
        put(msg, msg_size, k_msg_entry);
        return KXFTPC_E_ARG;
    }
    if (has_f && f.type == KXFTPC_J_TRUE) {
        put(msg, msg_size, k_msg_entry_folder);
        return KXFTPC_E_NOT_FOUND;
    }
    *path = p.str;
    return KXFTPC_OK;
}

static int file_size(const kxftpc_cfg *cfg, const char *raw, int64_t *size, char *msg)
{
    kxftpc_sess *s;
    int rc = session_for(cfg, &s, msg);
    if (rc) return rc;
    rc = kxftpc_eng_size(s, raw, size, msg, k_msg_size);
    kxftpc_pool_put(s);
    return rc;
}

static bool url_plain(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

/* ftp://[user@]host:port/%2F<path>: the password never goes into a URL. A TLS login says so
 * in the scheme, so that a player fetching the URL itself never logs in in the clear. */
static int stream_answer(kxftpc_buf *doc, const kxftpc_cfg *cfg, const char *raw, int64_t size)
{
    kxftpc_buf url = {};
    kxftpc_buf_guard g{&url};
    const char *scheme = k_schemes[0].prefix;
    for (const auto &sc : k_schemes)
        if (sc.tls == cfg->tls) scheme = sc.prefix;
    if (kxftpc_buf_adds(&url, scheme)) return -1;
    if (strcmp(cfg->user, k_anonymous) != 0) {
        for (const unsigned char *p = (const unsigned char *)cfg->user; *p; p++) {
            int rc = url_plain(*p) ? kxftpc_buf_add(&url, p, 1)
                                   : kxftpc_buf_addf(&url, "%%%02X", *p);
            if (rc) return -1;
        }
        if (kxftpc_buf_add(&url, "@", 1)) return -1;
    }
    const char *host_port = strchr(cfg->host, ':') ? "[%s]:%d" : "%s:%d";
    if (kxftpc_buf_addf(&url, host_port, cfg->host, cfg->port) || kxftpc_url_path(&url, raw))
        return -1;
    return kxftpc_buf_adds(doc, k_url_member) || kxftpc_buf_json_str(doc, url.data) ||
           kxftpc_buf_addf(doc, k_size_range, (long long)size);
}

int32_t h_stream_url(void *, const char *settings_text, const char *entry_json, char *out,
                     int32_t out_len)
{
    kxftpc_cfg cfg;
    char msg[k_msg_size] = "";
    if (kxftpc_cfg_parse(settings_text, &cfg, msg, sizeof msg))
        return emit(KXFTPC_E_ARG, msg, nullptr, out, out_len, nullptr);
    cfg_guard cg{&cfg};
    kxftpc_json *entry;
    const char *path = nullptr;
    int rc = read_entry(entry_json, &path, msg, sizeof msg, &entry);
    json_guard jg{entry};
    if (rc) return emit(rc, msg, nullptr, out, out_len, &cfg);
    char *raw;
    if (resolve(&cfg, path, &raw, msg, sizeof msg))
        return emit(KXFTPC_E_ARG, msg, nullptr, out, out_len, &cfg);
    kxftpc_str_guard rg{raw};
    int64_t size = -1;
    rc = file_size(&cfg, raw, &size, msg);
    if (rc) return emit(rc, msg, nullptr, out, out_len, &cfg);
    kxftpc_buf doc = {};
    kxftpc_buf_guard dg{&doc};
    if (stream_answer(&doc, &cfg, raw, size))
        return emit(KXFTPC_E_FAIL, k_msg_oom, nullptr, out, out_len, &cfg);
    return emit(KXFTPC_OK, "", doc.data, out, out_len, &cfg);
}
