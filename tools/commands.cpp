/*
 * The commands that talk to a server or to the library's interpreters: info, refusals,
 * validate, ls, cat, url, session and probe-listing. Each drives the library as a host does
 * (the size-probe calls, the engine's handles) and prints what comes back. Writes to standard
 * output, to standard error and, for cat --output, to the named file.
 */
#include "commands.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

/* ==================================================================== */
/*  Reading the library's documents                                     */
/* ==================================================================== */

static const char *str_member(const rapidjson::Value &v, const char *key)
{
    auto m = v.FindMember(key);
    return m != v.MemberEnd() && m->value.IsString() ? m->value.GetString() : "";
}

static int64_t int_member(const rapidjson::Value &v, const char *key)
{
    auto m = v.FindMember(key);
    return m != v.MemberEnd() && m->value.IsInt64() ? m->value.GetInt64() : -1;
}

static bool true_member(const rapidjson::Value &v, const char *key)
{
    auto m = v.FindMember(key);
    return m != v.MemberEnd() && m->value.IsTrue();
}

static std::string compact(const rapidjson::Value &v)
{
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    v.Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}

static bool parse_doc(rapidjson::Document *d, const char *doc)
{
    d->Parse<rapidjson::kParseValidateEncodingFlag>(doc ? doc : "");
    return !d->HasParseError() && d->IsObject();
}

int items_read(const char *doc, std::vector<item> *out, std::string *dialect, int *rejected)
{
    rapidjson::Document d;
    out->clear();
    if (!parse_doc(&d, doc)) return -1;
    auto arr = d.FindMember("items");
    if (arr == d.MemberEnd() || !arr->value.IsArray()) return -1;
    if (dialect) *dialect = str_member(d, "dialect");
    if (rejected) *rejected = (int)int_member(d, "rejected");
    for (const rapidjson::Value &v : arr->value.GetArray()) {
        if (!v.IsObject()) return -1;
        item it;
        it.doc = compact(v);
        it.name = str_member(v, "name");
        it.path = str_member(v, "path");
        it.kind = str_member(v, "kind");
        it.link_target = str_member(v, "link_target");
        it.folder = true_member(v, "folder");
        it.hidden = true_member(v, "hidden");
        it.size = int_member(v, "size");
        it.mtime = int_member(v, "mtime_unix");
        out->push_back(it);
    }
    return 0;
}

void items_print(const std::vector<item> &items)
{
    printf("%-5s %14s  %-16s  %s\n", "KIND", "SIZE", "MODIFIED (UTC)", "NAME");
    for (const item &it : items) {
        std::string name = printable(it.name) + (it.folder ? "/" : "");
        if (!it.link_target.empty()) name += " -> " + printable(it.link_target);
        if (it.hidden) name += "   (hidden)";
        printf("%-5s %14s  %-16s  %s\n", it.kind.c_str(),
               it.size >= 0 ? std::to_string(it.size).c_str() : "-", date_text(it.mtime).c_str(),
               name.c_str());
    }
    printf("%zu item%s\n", items.size(), items.size() == 1 ? "" : "s");
}

int stream_read(const char *doc, std::string *url, int64_t *size)
{
    rapidjson::Document d;
    if (!parse_doc(&d, doc)) return -1;
    *url = str_member(d, "url");
    *size = int_member(d, "size");
    return url->empty() ? -1 : 0;
}

/* ==================================================================== */
/*  Servers: URL, password and transport                                */
/* ==================================================================== */

namespace {

/* The server a command names, with the password wiped on every way out. */
struct remote {
    ftp_url url;
    std::string password;
    bool have_password = false;
    ~remote() { secret_wipe(&password); }

    const char *user() const { return url.user.empty() ? nullptr : url.user.c_str(); }
    const char *pass() const { return have_password ? password.c_str() : nullptr; }
    std::string settings() const { return settings_doc(url, password); }
    std::string escaped_path() const { return path_escape(url.path); }
};

} // namespace

static int remote_get(host *h, const options *o, const char *url, remote *r)
{
    if (url_parse(url, &r->url)) return k_exit_usage;
    if (password_get(o, &r->password, &r->have_password)) return k_exit_failed;
    return o->fake ? demo_serve(h) : k_exit_ok;
}

static int need(const host *h, std::initializer_list<const char *> names)
{
    std::vector<const char *> list(names);
    list.push_back(nullptr);
    return host_need(h, list.data()) ? k_exit_library : k_exit_ok;
}

/* Connects the engine for the handle-based commands. */
static int engine_connect(host *h, const remote &r)
{
    int32_t rc = h->connect(r.url.host.c_str(), r.url.port, r.user(), r.pass(), 0);
    return rc < 0 ? report(h, "connect", rc) : k_exit_ok;
}

/* ==================================================================== */
/*  info, refusals, validate                                            */
/* ==================================================================== */

int cmd_info(host *h, const options *o)
{
    (void)o;
    if (int rc = need(h, {"kxftpc_version", "kxftpc_runtime_type", "kxftpc_caps"})) return rc;
    int32_t caps = h->caps();
    printf("library      %s\n", h->path);
    printf("version      %s\n", h->version());
    printf("runtime type %s (table: %s)\n", h->runtime_type(), h->get()->runtime_type);
    printf("caps         %d (bits:", (int)caps);
    for (int bit = 0; bit < 31; bit++)
        if (caps & (1 << bit)) printf(" %d", bit);
    printf(")\n");
    return k_exit_ok;
}

/* buf: the caller's buffer after the call, or null when none was passed. */
static void show(const host *h, const char *what, int32_t rc, const char *buf)
{
    printf("%s\n", what);
    printf("  code         %d %s\n", (int)rc, code_name(rc));
    if (buf) printf("  buffer       %s\n", buf[0] ? buf : "(first byte NUL)");
    printf("  last_error   \"%s\"\n", h->last_error());
    printf("  result_json  \"%s\"\n", h->result_json());
}

int cmd_refusals(host *h, const options *o)
{
    (void)o;
    if (int rc = need(h, {"kxftpc_download", "kxftpc_allow_writes"})) return rc;
    char big[512], small[16];
    bool bad = false;
    int32_t rc = h->get()->download(nullptr, nullptr, nullptr, big, (int32_t)sizeof big);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "download through the handler table, 512-byte buffer", rc, big);

    rc = h->download(nullptr, nullptr, small, (int32_t)sizeof small);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "kxftpc_download, 16-byte buffer (the error document does not fit)", rc, small);

    rc = h->download(nullptr, nullptr, nullptr, 0);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "kxftpc_download without a buffer (size probe)", rc, nullptr);

    rc = h->allow_writes(1);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "kxftpc_allow_writes(1)", rc, nullptr);

    rc = h->allow_writes(0);
    bad |= rc != KXFTPC_OK;
    show(h, "kxftpc_allow_writes(0)", rc, nullptr);
    return bad ? k_exit_failed : k_exit_ok;
}

int cmd_validate(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_validate"})) return rc;
    std::string doc;
    if (file_read(o->args[0], &doc)) return k_exit_failed;
    if (o->fake)
        if (int rc = demo_serve(h)) return rc;
    int32_t rc = h->validate(doc.c_str(), nullptr, 0);
    secret_wipe(&doc);
    if (rc < 0) return report(h, "validate", rc);
    printf("%s\n", h->result_json());
    return k_exit_ok;
}

/* ==================================================================== */
/*  ls, url, session                                                    */
/* ==================================================================== */

int cmd_ls(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_list_json"})) return rc;
    remote r;
    if (int rc = remote_get(h, o, o->args[0], &r)) return rc;
    std::string settings = settings_doc(r.url, r.password, o->encoding);
    int32_t rc = h->list_json(settings.c_str(), r.escaped_path().c_str(), nullptr, 0);
    secret_wipe(&settings);
    if (rc < 0) return report(h, "list", rc);
    std::vector<item> items;
    if (items_read(h->result_json(), &items, nullptr, nullptr)) {
        fprintf(stderr, "kxftpc: the list answer is not {\"items\":[...]}: %s\n", h->result_json());
        return k_exit_failed;
    }
    if (o->json)
        for (const item &it : items) printf("%s\n", it.doc.c_str());
    else
        items_print(items);
    return k_exit_ok;
}

int cmd_url(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_stream_url"})) return rc;
    remote r;
    if (int rc = remote_get(h, o, o->args[0], &r)) return rc;
    std::string settings = r.settings();
    std::string entry = "{\"path\":" + json_quote(r.escaped_path()) + "}";
    int32_t rc = h->stream_url(settings.c_str(), entry.c_str(), nullptr, 0);
    secret_wipe(&settings);
    if (rc < 0) return report(h, "stream URL", rc);
    std::string url;
    int64_t size = -1;
    if (o->json || stream_read(h->result_json(), &url, &size)) {
        printf("%s\n", h->result_json());
        return k_exit_ok;
    }
    printf("url   %s\n", url.c_str());
    printf("size  %lld%s%s%s\n", (long long)size, size >= 1024 ? " (" : "",
           size >= 1024 ? size_text(size).c_str() : "", size >= 1024 ? ")" : "");
    return k_exit_ok;
}

int cmd_session(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_connect", "kxftpc_list", "kxftpc_session_json",
                          "kxftpc_disconnect"}))
        return rc;
    remote r;
    if (int rc = remote_get(h, o, o->args[0], &r)) return rc;
    if (int rc = engine_connect(h, r)) return rc;
    /* A listing fills in the dialect and the rejected-line count of the report. */
    int32_t n = h->list(r.escaped_path().c_str());
    int status = n < 0 ? report(h, "list", n) : k_exit_ok;
    printf("%s\n", h->session_json());
    h->disconnect();
    return status;
}

/* ==================================================================== */
/*  cat                                                                 */
/* ==================================================================== */

namespace {

/* The terminal progress line of cat --output: bytes, rate and time left. */
struct progress {
    bool on = false;
    double start = 0, last = 0;
    int64_t total = -1;
};

} // namespace

static double seconds_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void progress_show(progress *p, int64_t done, bool final)
{
    if (!p->on) return;
    double now = seconds_now();
    if (!final && now - p->last < 0.1) return;
    p->last = now;
    double rate = now > p->start ? (double)done / (now - p->start) : 0;
    std::string line = "\r" + size_text(done);
    if (p->total >= 0) line += " of " + size_text(p->total);
    if (rate > 0) line += "  " + size_text((int64_t)rate) + "/s";
    if (p->total >= 0 && rate > 0 && !final) {
        long left = (long)((double)(p->total - done) / rate + 0.5);
        char eta[32];
        snprintf(eta, sizeof eta, "  %ld:%02ld left", left / 60, left % 60);
        line += eta;
    }
    fprintf(stderr, "%s\033[K%s", line.c_str(), final ? "\n" : "");
    fflush(stderr);
}

static int copy_out(host *h, int32_t handle, const options *o, FILE *out, progress *p)
{
    static char buf[262144];
    int64_t size = h->size(handle);
    int64_t end = o->length >= 0 ? o->offset + o->length : INT64_MAX;
    if (size >= 0 && end > size) end = size;
    p->total = end == INT64_MAX ? -1 : (end > o->offset ? end - o->offset : 0);
    int64_t pos = o->offset;
    while (pos < end) {
        int64_t want = end - pos < (int64_t)sizeof buf ? end - pos : (int64_t)sizeof buf;
        int32_t n = h->read_at(handle, pos, buf, (int32_t)want);
        if (n < 0) {
            if (p->on) fputc('\n', stderr);
            return report(h, "read", n);
        }
        if (n == 0) break;
        if (fwrite(buf, 1, (size_t)n, out) != (size_t)n) {
            fprintf(stderr, "\nkxftpc: cannot write %s\n", o->output ? o->output : "to standard output");
            return k_exit_failed;
        }
        pos += n;
        progress_show(p, pos - o->offset, false);
    }
    progress_show(p, pos - o->offset, true);
    return k_exit_ok;
}

int cmd_cat(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_connect", "kxftpc_open", "kxftpc_size", "kxftpc_read_at",
                          "kxftpc_close", "kxftpc_disconnect"}))
        return rc;
    remote r;
    if (int rc = remote_get(h, o, o->args[0], &r)) return rc;
    if (int rc = engine_connect(h, r)) return rc;
    int32_t handle = h->open(r.escaped_path().c_str());
    if (handle < 0) {
        int rc = report(h, "open", handle);
        h->disconnect();
        return rc;
    }
    FILE *out = o->output ? fopen(o->output, "wb") : stdout;
    int status;
    if (!out) {
        fprintf(stderr, "kxftpc: cannot create %s: %s\n", o->output, strerror(errno));
        status = k_exit_failed;
    } else {
        progress p;
        p.on = o->output && isatty(STDERR_FILENO);
        p.start = p.last = seconds_now();
        status = copy_out(h, handle, o, out, &p);
        if ((out == stdout ? fflush(out) : fclose(out)) != 0 && status == k_exit_ok) {
            fprintf(stderr, "kxftpc: cannot write %s\n", o->output ? o->output : "to standard output");
            status = k_exit_failed;
        }
    }
    h->close(handle);
    h->disconnect();
    return status;
}

/* ==================================================================== */
/*  probe-listing                                                       */
/* ==================================================================== */

int cmd_probe_listing(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_parse_listing"})) return rc;
    std::string body;
    if (file_read(o->args[0], &body)) return k_exit_failed;
    if (body.find('\0') != std::string::npos)
        fprintf(stderr, "kxftpc: %s holds a NUL byte; the listing ends there\n", o->args[0]);
    if (o->clock > 0) {
        if (int rc = need(h, {"kxftpc_set_clock"})) return rc;
        h->set_clock(o->clock);
    }
    int32_t rc = h->parse_listing(body.c_str(), o->hint, nullptr, 0);
    if (rc < 0) return report(h, "parse listing", rc);
    if (o->json) {
        printf("%s\n", h->result_json());
        return k_exit_ok;
    }
    std::vector<item> items;
    std::string dialect;
    int rejected = 0;
    if (items_read(h->result_json(), &items, &dialect, &rejected)) {
        fprintf(stderr, "kxftpc: the probe document is not readable: %s\n", h->result_json());
        return k_exit_failed;
    }
    printf("dialect %s, %d line%s rejected\n", dialect.c_str(), rejected, rejected == 1 ? "" : "s");
    items_print(items);
    return k_exit_ok;
}
