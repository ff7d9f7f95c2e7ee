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
#include <stdio_ext.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tls.h"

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

/* Folders (links to folders too) before files, then the key; names compare without case first
 * so "b" sits between "A" and "C", and bytewise after, so the order is total. */
static bool item_before(const item &a, const item &b, int sort)
{
    if (a.folder != b.folder) return a.folder;
    if (sort == k_sort_size && a.size != b.size) return a.size > b.size;
    if (sort == k_sort_time && a.mtime != b.mtime) return a.mtime > b.mtime;
    int c = strcasecmp(a.name.c_str(), b.name.c_str());
    return c ? c < 0 : a.name < b.name;
}

void items_sort(std::vector<item> *items, int sort)
{
    if (sort == k_sort_none) return;
    std::stable_sort(items->begin(), items->end(),
                     [sort](const item &a, const item &b) { return item_before(a, b, sort); });
}

/* A link the server could not follow (neither a folder nor a file with a size). */
static bool dangling(const item &it)
{
    return it.kind == "link" && !it.folder && it.size < 0;
}

void items_print(const std::vector<item> &items, const listing_style &st)
{
    if (st.header) printf("%-5s %14s  %-16s  %s\n", "KIND", "SIZE", "MODIFIED (UTC)", "NAME");
    for (const item &it : items) {
        std::string name = printable(it.name) + (it.folder ? "/" : "");
        if (!it.link_target.empty()) name += " -> " + printable(it.link_target);
        if (dangling(it)) name += "   (dangling link)";
        if (it.hidden) name += "   (hidden)";
        std::string size = it.size < 0 ? "-"
                           : st.human  ? size_text(it.size)
                                       : std::to_string(it.size);
        printf("%-5s %14s  %-16s  %s\n", it.kind.c_str(), size.c_str(),
               date_text(it.mtime).c_str(), name.c_str());
    }
    if (st.header) printf("%zu item%s\n", items.size(), items.size() == 1 ? "" : "s");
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
    std::string settings(bool all = false, const char *encoding = nullptr) const
    {
        return settings_doc(url, password, all, encoding);
    }
    std::string escaped_path() const { return path_escape(url.path); }
};

} // namespace

static int remote_get(host *h, const options *o, const char *url, remote *r)
{
    if (url_parse(url, &r->url)) return k_exit_usage;
    if (credentials_get(o, &r->url, &r->password, &r->have_password)) return k_exit_failed;
    if (int rc = tls_prepare(h, r->url.tls, o->fake)) return rc;
    return o->fake ? demo_serve(h) : k_exit_ok;
}

/* A name typed as ls shows it (GBK decoded to UTF-8, say) is not the server's name: each
 * segment is looked up among the display names of its folder and replaced by that item's
 * escaped path. Tried only after the path as typed was not found, and only for names that
 * can differ from their display form. true when some segment was mapped. */
static bool display_map(host *h, const remote &r, std::string *escaped)
{
    const std::string &raw = r.url.path;
    bool odd = false;
    for (unsigned char c : raw) odd |= c >= 0x80 || c == '?';
    if (!odd) return false;
    std::string settings = r.settings(), folder = "/";
    bool mapped = false;
    for (size_t at = 1; at < raw.size();) {
        size_t end = raw.find('/', at);
        if (end == std::string::npos) end = raw.size();
        std::string seg = raw.substr(at, end - at);
        at = end + 1;
        if (seg.empty()) continue;
        std::string typed = folder + (folder == "/" ? "" : "/") + path_escape(seg), next = typed;
        std::vector<item> items;
        if (h->list_json(settings.c_str(), folder.c_str(), nullptr, 0) == 0 &&
            items_read(h->result_json(), &items, nullptr, nullptr) == 0)
            for (const item &it : items)
                if (printable(it.name) == seg) next = it.path;
        mapped |= next != typed;
        folder = next;
    }
    secret_wipe(&settings);
    *escaped = folder;
    return mapped;
}

/* Runs op on the escaped path, and once more on the display-mapped path when the first was
 * not found; a failed mapping leaves the first failure's message to report. */
template <class Op>
static int32_t with_path(host *h, const remote &r, std::string *message, Op op)
{
    int32_t rc = op(r.escaped_path());
    if (rc != KXFTPC_E_NOT_FOUND) return rc;
    *message = h->last_error();
    std::string mapped;
    return display_map(h, r, &mapped) ? op(mapped) : rc;
}

static int need(const host *h, std::initializer_list<const char *> names)
{
    std::vector<const char *> list(names);
    list.push_back(nullptr);
    return host_need(h, list.data()) ? k_exit_library : k_exit_ok;
}

/* Reports a failure whose own message was saved before a retry overwrote the library's. */
static int report_saved(const host *h, const char *what, int32_t rc, const std::string &saved)
{
    if (rc != KXFTPC_E_NOT_FOUND || saved.empty()) return report(h, what, rc);
    fprintf(stderr, "kxftpc: %s: %s (code %d %s)\n", what, printable(saved).c_str(), (int)rc,
            code_name(rc));
    return exit_for(rc);
}

/* Connects the engine for the handle-based commands. */
static int engine_connect(host *h, const remote &r)
{
    int32_t rc = h->connect(r.url.host.c_str(), r.url.port, r.user(), r.pass(), r.url.tls);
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
    std::string settings = r.settings(o->all, o->encoding), first_error;
    int32_t rc = with_path(h, r, &first_error, [&](const std::string &path) {
        return h->list_json(settings.c_str(), path.c_str(), nullptr, 0);
    });
    secret_wipe(&settings);
    if (rc < 0) return report_saved(h, "list", rc, first_error);
    std::vector<item> items;
    if (items_read(h->result_json(), &items, nullptr, nullptr)) {
        fprintf(stderr, "kxftpc: the list answer is not {\"items\":[...]}: %s\n", h->result_json());
        return k_exit_failed;
    }
    items_sort(&items, o->sort);
    if (o->json)
        for (const item &it : items) printf("%s\n", it.doc.c_str());
    else
        items_print(items, listing_style{isatty(STDOUT_FILENO) != 0, o->human});
    return k_exit_ok;
}

int cmd_url(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_stream_url"})) return rc;
    remote r;
    if (int rc = remote_get(h, o, o->args[0], &r)) return rc;
    std::string settings = r.settings(), first_error;
    int32_t rc = with_path(h, r, &first_error, [&](const std::string &path) {
        std::string entry = "{\"path\":" + json_quote(path) + "}";
        return h->stream_url(settings.c_str(), entry.c_str(), nullptr, 0);
    });
    secret_wipe(&settings);
    if (rc < 0) return report_saved(h, "stream URL", rc, first_error);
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
    std::string first_error;
    int32_t n = with_path(h, r, &first_error,
                          [&](const std::string &path) { return h->list(path.c_str()); });
    int status = n < 0 ? report_saved(h, "list", n, first_error) : k_exit_ok;
    printf("%s\n", h->session_json());
    tls_print_report();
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
    bool guard_tty = false;   /* refuse binary data before the first byte reaches a terminal */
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

static const char k_msg_binary_tty[] =
    "kxftpc: the file is binary and standard output is a terminal, which it could garble; "
    "write it with -o FILE, or with -o - to the terminal anyway\n";

/* Text for a terminal: no NUL bytes, and valid UTF-8. */
static bool binary(const char *p, size_t n)
{
    return memchr(p, 0, n) != nullptr || !utf8_text(p, n < 65536 ? n : 65536);
}

/* The system's reason for a failed write to file (null: standard output), whose unwritten
 * bytes are dropped so nobody tries them again. */
static int write_failed(const char *file)
{
    int e = errno ? errno : EIO;
    bool to_stdout = !file || strcmp(file, "-") == 0;
    if (to_stdout) __fpurge(stdout);
    fprintf(stderr, "kxftpc: cannot write %s: %s\n", to_stdout ? "to standard output" : file,
            strerror(e));
    return k_exit_failed;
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
        if (p->guard_tty && pos == o->offset && binary(buf, (size_t)n)) {
            fprintf(stderr, k_msg_binary_tty);
            return k_exit_failed;
        }
        if (fwrite(buf, 1, (size_t)n, out) != (size_t)n) {
            if (p->on) fputc('\n', stderr);
            return write_failed(o->output);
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
    std::string first_error;
    int32_t handle = with_path(h, r, &first_error,
                               [&](const std::string &path) { return h->open(path.c_str()); });
    if (handle < 0) {
        int rc = report_saved(h, "open", handle, first_error);
        h->disconnect();
        return rc;
    }
    bool to_stdout = !o->output || strcmp(o->output, "-") == 0;
    FILE *out = to_stdout ? stdout : fopen(o->output, "wb");
    int status;
    if (!out) {
        fprintf(stderr, "kxftpc: cannot create %s: %s\n", o->output, strerror(errno));
        status = k_exit_failed;
    } else {
        progress p;
        p.on = !to_stdout && isatty(STDERR_FILENO);
        p.start = p.last = seconds_now();
        /* -o - says "to this terminal, whatever it is"; without it a terminal gets text only. */
        p.guard_tty = !o->output && isatty(STDOUT_FILENO);
        status = copy_out(h, handle, o, out, &p);
        if (!to_stdout && fclose(out) != 0 && status == k_exit_ok)
            status = write_failed(o->output);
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
    items_print(items, listing_style{isatty(STDOUT_FILENO) != 0, false});
    return k_exit_ok;
}
