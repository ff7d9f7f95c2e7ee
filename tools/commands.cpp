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
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "remote.h"
#include "tls.h"

/* ==================================================================== */
/*  Reading the library's documents                                     */
/* ==================================================================== */

static const char *str_member(const rapidjson::Value &v, const char *key)
{
    // A missing key and a value that is not a string both give "", so callers treat an absent text
    // and an empty one alike. The pointer returned lives inside v's document.
    auto m = v.FindMember(key);
    return m != v.MemberEnd() && m->value.IsString() ? m->value.GetString() : "";
}

static int64_t int_member(const rapidjson::Value &v, const char *key)
{
    auto m = v.FindMember(key);
    // -1 stands for "absent or not a 64-bit integer". items_print shows a size of -1 as "-", and
    // date_text shows an mtime of -1 as "-".
    return m != v.MemberEnd() && m->value.IsInt64() ? m->value.GetInt64() : -1;
}

static bool true_member(const rapidjson::Value &v, const char *key)
{
    auto m = v.FindMember(key);
    // Only a JSON true counts. A missing key, false, or the string "true" all give false.
    return m != v.MemberEnd() && m->value.IsTrue();
}

static std::string compact(const rapidjson::Value &v)
{
    // Writer prints with no whitespace, so each item fits on one line. ls -j prints one such line
    // per item.
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    v.Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}

static bool parse_doc(rapidjson::Document *d, const char *doc)
{
    // A null document is parsed as "", which is a parse error. The encoding flag rejects text that
    // is not valid UTF-8. A valid document that is not an object also fails.
    d->Parse<rapidjson::kParseValidateEncodingFlag>(doc ? doc : "");
    return !d->HasParseError() && d->IsObject();
}

// out is cleared before parsing. If an element is not an object, -1 is returned, and the items
// read before it stay in out.
int items_read(const char *doc, std::vector<item> *out, std::string *dialect, int *rejected)
{
    rapidjson::Document d;
    out->clear();
    if (!parse_doc(&d, doc)) return -1;
    auto arr = d.FindMember("items");
    if (arr == d.MemberEnd() || !arr->value.IsArray()) return -1;
    // dialect and rejected are written only once an items array is found. rejected is -1 when the
    // document has no integer for it.
    if (dialect) *dialect = str_member(d, "dialect");
    if (rejected) *rejected = (int)int_member(d, "rejected");
    for (const rapidjson::Value &v : arr->value.GetArray()) {
        if (!v.IsObject()) return -1;
        item it;
        // The whole item is kept in its compact form, so -j output carries every field, not just
        // the ones copied below.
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
    // A folder against a file: the folder goes first, because a.folder is true exactly when a is
    // the folder.
    if (a.folder != b.folder) return a.folder;
    // Size and time sort descending, so a 700-byte file comes before a 5-byte one, and the newest
    // comes first. Equal keys fall through to the name.
    if (sort == k_sort_size && a.size != b.size) return a.size > b.size;
    if (sort == k_sort_time && a.mtime != b.mtime) return a.mtime > b.mtime;
    int c = strcasecmp(a.name.c_str(), b.name.c_str());
    // Case-blind comparison puts "A" < "b" < "C". "A" against "a" compares equal that way, so the
    // bytewise test decides: "A" comes first.
    return c ? c < 0 : a.name < b.name;
}

void items_sort(std::vector<item> *items, int sort)
{
    // k_sort_none keeps the server's order exactly, with folders not lifted to the front.
    if (sort == k_sort_none) return;
    // With names compared bytewise last, only identical names tie. stable_sort keeps those in
    // server order.
    std::stable_sort(items->begin(), items->end(),
                     [sort](const item &a, const item &b) { return item_before(a, b, sort); });
}

/* A link the server could not follow (neither a folder nor a file with a size). */
static bool dangling(const item &it)
{
    // A link with a known size or folder flag was followed; only one with neither is marked.
    return it.kind == "link" && !it.folder && it.size < 0;
}

void items_print(const std::vector<item> &items, const listing_style &st)
{
    // The header and the item count are printed only when the caller asks for them. ls and
    // probe-listing ask whenever standard output is a terminal, so piped output is bare rows.
    if (st.header) printf("%-5s %14s  %-16s  %s\n", "KIND", "SIZE", "MODIFIED (UTC)", "NAME");
    for (const item &it : items) {
        // Names go through printable before reaching the terminal. A folder gets a trailing "/",
        // so "docs" reads "docs/".
        std::string name = printable(it.name) + (it.folder ? "/" : "");
        if (!it.link_target.empty()) name += " -> " + printable(it.link_target);
        if (dangling(it)) name += "   (dangling link)";
        if (it.hidden) name += "   (hidden)";
        // An unknown size (-1) prints "-". Otherwise it prints exact bytes, or size_text's unit
        // form with -h.
        std::string size = it.size < 0 ? "-"
                           : st.human  ? size_text(it.size)
                                       : std::to_string(it.size);
        printf("%-5s %14s  %-16s  %s\n", it.kind.c_str(), size.c_str(),
               date_text(it.mtime).c_str(), name.c_str());
    }
    // Gives "1 item" and "3 items".
    if (st.header) printf("%zu item%s\n", items.size(), items.size() == 1 ? "" : "s");
}

int stream_read(const char *doc, std::string *url, int64_t *size)
{
    rapidjson::Document d;
    if (!parse_doc(&d, doc)) return -1;
    *url = str_member(d, "url");
    *size = int_member(d, "size");
    // A document without a url fails. A missing size is allowed and stays -1.
    return url->empty() ? -1 : 0;
}

/* ==================================================================== */
/*  Servers: URL, password and transport                                */
/* ==================================================================== */

int remote_get(host *h, const options *o, const char *url, remote *r)
{
    // Statuses differ by stage: a bad URL is a usage error (2), and a credential fault is 1.
    // tls_prepare's nonzero status is passed on as it is. With --fake, the demo server's start
    // decides the result.
    if (url_parse(url, &r->url)) return k_exit_usage;
    if (credentials_get(o, &r->url, &r->password, &r->have_password)) return k_exit_failed;
    if (int rc = tls_prepare(h, r->url.tls, o->fake)) return rc;
    return o->fake ? demo_serve(h) : k_exit_ok;
}

/* A name typed as ls shows it (GBK decoded to UTF-8, say) is not the server's name: each
 * segment is looked up among the display names of its folder and replaced by that item's
 * escaped path. Tried only after the path as typed was not found, and only for names that
 * can differ from their display form. true when some segment was mapped. */
bool display_map(host *h, const remote &r, std::string *escaped)
{
    // Percent-decoded raw bytes as typed; they begin with "/".
    const std::string &raw = r.url.path;
    bool odd = false;
    // Only bytes of 0x80 and above, or '?', can differ from a display name. printable turns
    // control characters into "?", so a typed "?" may stand for one.
    for (unsigned char c : raw) odd |= c >= 0x80 || c == '?';
    if (!odd) return false;
    std::string settings = r.settings(), folder = "/";
    bool mapped = false;
    // at starts at 1 to skip the leading "/". Each pass cuts one segment and moves past its slash.
    for (size_t at = 1; at < raw.size();) {
        size_t end = raw.find('/', at);
        if (end == std::string::npos) end = raw.size();
        std::string seg = raw.substr(at, end - at);
        at = end + 1;
        // "//" and a trailing "/" give empty segments, which add nothing to the path.
        if (seg.empty()) continue;
        // The segment's escaped form under the current folder, e.g. folder "/docs" and segment "a"
        // give "/docs/a". It stays the next folder unless a display name matches.
        std::string typed = folder + (folder == "/" ? "" : "/") + path_escape(seg), next = typed;
        std::vector<item> items;
        // If listing the folder fails, next keeps the typed form, and the walk goes on from there.
        if (h->list_json(settings.c_str(), folder.c_str(), nullptr, 0) == 0 &&
            items_read(h->result_json(), &items, nullptr, nullptr) == 0)
            for (const item &it : items)
                if (printable(it.name) == seg) next = it.path;
        mapped |= next != typed;
        folder = next;
    }
    // The settings document holds the password, so it is overwritten before it is dropped.
    secret_wipe(&settings);
    *escaped = folder;
    return mapped;
}

int need(const host *h, std::initializer_list<const char *> names)
{
    // host_need takes a null-terminated array, hence the trailing nullptr.
    std::vector<const char *> list(names);
    list.push_back(nullptr);
    return host_need(h, list.data()) ? k_exit_library : k_exit_ok;
}

/* Reports a failure whose own message was saved before a retry overwrote the library's. */
int report_saved(const host *h, const char *what, int32_t rc, const std::string &saved)
{
    // The saved message is used only for not-found results, which are the ones a retry under
    // another path overwrites. Any other code reports the library's current text.
    if (rc != KXFTPC_E_NOT_FOUND || saved.empty()) return report(h, what, rc);
    fprintf(stderr, "kxftpc: %s: %s (code %d %s)\n", what, printable(saved).c_str(), (int)rc,
            code_name(rc));
    return exit_for(rc);
}

/* Connects the engine for the handle-based commands. */
int engine_connect(host *h, const remote &r)
{
    // A negative result is a library code. report prints it and turns it into the exit status.
    int32_t rc = h->connect(r.url.host.c_str(), r.url.port, r.user(), r.pass(), r.url.tls);
    return rc < 0 ? report(h, "connect", rc) : k_exit_ok;
}

int with_file(host *h, const remote &r, const std::string &settings, const char *what,
              const char *failed_as, const char *hint, const std::function<int(int32_t)> &use)
{
    std::string first_error;
    // with_path tries the path as typed and may retry. first_error keeps the first attempt's
    // message for report_saved.
    int32_t handle = with_path(h, r, &first_error,
                               [&](const std::string &path) { return h->open(path.c_str()); });
    int status;
    item it;
    if (handle >= 0) {
        status = use(handle);
        // The handle is closed before the disconnect below. use's status is kept whatever close
        // does.
        h->close(handle);
    } else if (handle == KXFTPC_E_NOT_FOUND && entry_of(h, r, settings, &it) == 0 && it.folder) {
        status = wrong_kind(what, r, true, hint);
    } else {
        status = report_saved(h, failed_as, handle, first_error);
    }
    // Every branch disconnects here. The caller connects before calling, as cmd_cat does.
    h->disconnect();
    return status;
}

/* ==================================================================== */
/*  info, refusals, validate                                            */
/* ==================================================================== */

int cmd_info(host *h, const options *o)
{
    (void)o;
    // A missing export gives k_exit_library before anything is printed.
    if (int rc = need(h, {"kxftpc_version", "kxftpc_runtime_type", "kxftpc_caps"})) return rc;
    int32_t caps = h->caps();
    printf("library      %s\n", h->path);
    printf("version      %s\n", h->version());
    printf("runtime type %s (table: %s)\n", h->runtime_type(), h->get()->runtime_type);
    printf("caps         %d (bits:", (int)caps);
    // caps is an int32, so only bits 0 to 30 are tested; bit 31 would be its sign.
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
    // A buffer whose first byte is NUL is named as such, since printing it would show an empty
    // line.
    if (buf) printf("  buffer       %s\n", buf[0] ? buf : "(first byte NUL)");
    // After each call, both the per-thread error text and the result document are shown, to see
    // what the refusal left behind.
    printf("  last_error   \"%s\"\n", h->last_error());
    printf("  result_json  \"%s\"\n", h->result_json());
}

int cmd_refusals(host *h, const options *o)
{
    (void)o;
    if (int rc = need(h, {"kxftpc_download", "kxftpc_allow_writes"})) return rc;
    char big[512], small[16];
    bool bad = false;
    // All five calls run and print even after one goes wrong. bad collects any unexpected code
    // into exit status 1.
    int32_t rc = h->get()->download(nullptr, nullptr, nullptr, big, (int32_t)sizeof big);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "download through the handler table, 512-byte buffer", rc, big);

    // 16 bytes is too small for the error document, so this checks how the refusal behaves when
    // its text does not fit.
    rc = h->download(nullptr, nullptr, small, (int32_t)sizeof small);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "kxftpc_download, 16-byte buffer (the error document does not fit)", rc, small);

    // A null buffer of size 0 is the size-probe form; the probe is expected to be refused too.
    rc = h->download(nullptr, nullptr, nullptr, 0);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "kxftpc_download without a buffer (size probe)", rc, nullptr);

    rc = h->allow_writes(1);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "kxftpc_allow_writes(1)", rc, nullptr);

    // Turning writes off is the one call here expected to succeed with KXFTPC_OK.
    rc = h->allow_writes(0);
    bad |= rc != KXFTPC_OK;
    show(h, "kxftpc_allow_writes(0)", rc, nullptr);
    return bad ? k_exit_failed : k_exit_ok;
}

int cmd_validate(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_validate"})) return rc;
    std::string doc;
    // args[0] names the settings file, or "-" for standard input.
    if (file_read(o->args[0], &doc)) return k_exit_failed;
    // With --fake, the demo server is started before the document is checked.
    if (o->fake)
        if (int rc = demo_serve(h)) return rc;
    // A size-probe call with no buffer; the outcome is then read through result_json.
    int32_t rc = h->validate(doc.c_str(), nullptr, 0);
    // The document may hold a password. It is wiped before rc is looked at, so both outcomes wipe
    // it.
    secret_wipe(&doc);
    if (rc < 0) return report(h, "validate", rc);
    printf("%s\n", h->result_json());
    return k_exit_ok;
}

/* ==================================================================== */
/*  ls, url, session                                                    */
/* ==================================================================== */

/* One folder's items as ls prints them: a document per line, or the table. */
static void ls_print(const std::vector<item> &items, const options *o)
{
    // With -j, each item's compact document goes on its own line, whether or not stdout is a
    // terminal.
    if (o->json)
        for (const item &it : items) printf("%s\n", it.doc.c_str());
    else
        items_print(items, listing_style{isatty(STDOUT_FILENO) != 0, o->human});
}

/* ls -R from one folder: each folder's table under a heading, or with -j its items alone
 * (they carry their paths). *first: no folder has been printed yet. */
static int ls_walk(host *h, const options *o, const std::string &settings,
                   const std::string &escaped, const std::string &shown, std::vector<item> items,
                   bool *first)
{
    // The escaped path passed first is not needed; the heading uses the shown path. Every folder
    // after the first gets a blank line before its heading.
    auto visit = [&](const std::string &, const std::string &sh, const std::vector<item> &its) {
        if (!o->json) printf("%s%s:\n", *first ? "" : "\n", sh.c_str());
        *first = false;
        ls_print(its, o);
    };
    return walk(h, settings, escaped, shown, std::move(items), o->sort, "ls", visit);
}

/* ls of a wildcard: the matching entries themselves, then with -R each matching folder. */
static int ls_pattern(host *h, const options *o, const remote &r, const std::string &settings,
                      const std::string &pattern)
{
    std::vector<item> matches;
    if (int rc = pattern_items(h, r, settings, pattern, true, "ls", &matches)) return rc;
    items_sort(&matches, o->sort);
    ls_print(matches, o);
    int status = k_exit_ok;
    // false because the matches themselves were already printed. The first recursive heading
    // therefore gets a blank line before it.
    bool first = false;
    // Without -R, the loop runs over an empty vector and does nothing.
    for (const item &it : o->recursive ? matches : std::vector<item>()) {
        // Only real folders are descended into. A link to a folder is listed among the matches but
        // not walked.
        if (!it.folder || it.kind == "link") continue;
        std::string shown = shown_child(shown_path(r.url.path), it.name);
        std::vector<item> items;
        int32_t rc = folder_list(h, settings, it.path, &items);
        // A folder that cannot be listed is reported, and the loop goes on with the other matches.
        int s = rc < 0 ? report(h, ("ls " + shown).c_str(), rc)
                       : ls_walk(h, o, settings, it.path, shown, std::move(items), &first);
        // The first failure decides the exit status; later folders are still listed.
        if (status == k_exit_ok) status = s;
    }
    return status;
}

int cmd_ls(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_list_json"})) return rc;
    remote r;
    if (int rc = remote_get(h, o, o->args[0], &r)) return rc;
    // --all and --encoding shape only ls's settings. The guard wipes this password-bearing text on
    // every return.
    std::string settings = r.settings(o->all, o->encoding), first_error, pattern, folder;
    wipe_on_exit guard{&settings};
    // A wildcard in the path takes over the whole command.
    if (pattern_split(&r, &pattern)) return ls_pattern(h, o, r, settings, pattern);
    std::vector<item> items;
    // folder records whichever path the listing succeeded under, so ls -R walks from the server's
    // own path.
    int32_t rc = with_path(h, r, &first_error, [&](const std::string &path) {
        folder = path;
        return folder_list(h, settings, path, &items);
    });
    item own;
    // A path that is not a folder but names a file prints that file's one entry, with exit 0. A
    // folder, or no entry at all, falls through to the error.
    if (rc == KXFTPC_E_NOT_FOUND && entry_of(h, r, settings, &own) == 0 && !own.folder) {
        ls_print({own}, o);   /* a file: its own entry, as ls shows one */
        return k_exit_ok;
    }
    // A listing can also fail with not-found after a retry; report_saved then shows the first
    // attempt's message.
    if (rc < 0) return report_saved(h, "list", rc, first_error);
    if (o->recursive) {
        bool first = true;
        return ls_walk(h, o, settings, folder, shown_path(r.url.path), std::move(items), &first);
    }
    // Sorting here covers only the plain listing; the recursive walk above is given o->sort
    // itself.
    items_sort(&items, o->sort);
    ls_print(items, o);
    return k_exit_ok;
}

int cmd_url(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_stream_url"})) return rc;
    remote r;
    if (int rc = remote_get(h, o, o->args[0], &r)) return rc;
    std::string settings = r.settings(), first_error;
    wipe_on_exit guard{&settings};
    int32_t rc = with_path(h, r, &first_error, [&](const std::string &path) {
        // A minimal entry document: the path alone, escaped by json_quote.
        std::string entry = "{\"path\":" + json_quote(path) + "}";
        return h->stream_url(settings.c_str(), entry.c_str(), nullptr, 0);
    });
    item it;
    // need did not ask for kxftpc_list_json. Without it, the folder check is skipped and the plain
    // error is reported.
    if (rc == KXFTPC_E_NOT_FOUND && h->list_json && entry_of(h, r, settings, &it) == 0 &&
        it.folder)
        return wrong_kind("url", r, true, "a stream URL is for a file");
    if (rc < 0) return report_saved(h, "stream URL", rc, first_error);
    std::string url;
    int64_t size = -1;
    // For -j, or when the document lacks a url, the raw document is printed and the exit is still
    // 0.
    if (o->json || stream_read(h->result_json(), &url, &size)) {
        printf("%s\n", h->result_json());
        return k_exit_ok;
    }
    printf("url   %s\n", url.c_str());
    // From 1024 bytes up, size_text's form is added in brackets after the byte count. Below that
    // it would only repeat the bytes.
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
    // The session has to be connected first; the listing after it fills the report's dialect and
    // rejected-line count.
    if (int rc = engine_connect(h, r)) return rc;
    /* A listing fills in the dialect and the rejected-line count of the report. */
    std::string first_error;
    int32_t n = with_path(h, r, &first_error,
                          [&](const std::string &path) { return h->list(path.c_str()); });
    // A failed listing is reported, but the session and TLS reports are still printed; the
    // failure's status is returned afterwards.
    int status = n < 0 ? report_saved(h, "list", n, first_error) : k_exit_ok;
    printf("%s\n", h->session_json());
    tls_print_report();
    h->disconnect();
    return status;
}

/* ==================================================================== */
/*  cat                                                                 */
/* ==================================================================== */

static const char k_msg_create[] = "kxftpc: cannot create %s: %s\n";
static const char k_msg_bad_name[] = "kxftpc: cat: %s: the name is no local file name; left out\n";
// --continue works out its own offset from the local file, so it excludes --offset and --length
// and needs a named output.
static const char k_msg_continue[] =
    "kxftpc: cat: --continue resumes a file: it needs -o FILE (or -o FOLDER/ for a wildcard) "
    "and finds the offset itself, without --offset or --length\n";

static int continue_misused(void)
{
    fprintf(stderr, k_msg_continue);
    return k_exit_usage;
}

/* The bytes of one open file, as --offset and --length choose them: written to out (named
 * name in messages; null: standard output), or with open_name into the local file name. */
static int cat_one(host *h, const options *o, int32_t handle, FILE *out, const char *name,
                   bool open_name, progress *p)
{
    // end is exclusive. With offset 100 and length 50, end is 150. A length of -1, or a sum that
    // would pass INT64_MAX, reads to the end.
    int64_t from = o->offset;
    int64_t end = o->length >= 0 && o->length <= INT64_MAX - from ? from + o->length : INT64_MAX;
    /* -o - says "to this terminal, whatever it is"; without it a terminal gets text only. */
    bool guard = !o->output && isatty(STDOUT_FILENO);
    // Negative when the size is unknown; that case is handled in the computations below.
    int64_t size = h->size(handle);
    if (open_name) {
        // For --continue, local_open may move from past bytes already on disk. A null out after
        // success means there is nothing to write, which counts as success.
        if (int rc = local_open(name, o->resume, size, &out, &from)) return rc;
        if (!out) return k_exit_ok;
    }
    if (!p->files_total) {   /* one file: the progress line counts its bytes */
        // For a single file, total = min(end, size) - from. Size 1000, offset 100, no length gives
        // 900. An offset past the end gives 0, and an unknown size with no length gives -1.
        int64_t stop = size >= 0 && end > size ? size : end;
        p->total = stop == INT64_MAX ? -1 : stop > from ? stop - from : 0;
    } else if (p->total >= 0) {
        // With a wildcard, total started as the sum of all sizes; each file's skipped start is
        // taken off. An unknown size makes the total unknown from then on.
        p->total = size >= 0 ? p->total - from : -1;
    }
    // Only standard output gets the terminal guard. A local file is closed through local_close,
    // which may turn a clean copy into a failure.
    if (!open_name) return copy_out(h, handle, from, end, out, name, p, guard);
    return local_close(out, name, copy_out(h, handle, from, end, out, name, p, false));
}

/* A wildcard: every matching file, one after the other to the output, or each under its own
 * name into the folder -o names ("-o DIR/", or an existing folder). */
static int cat_pattern(host *h, const options *o, const remote &r, const std::string &pattern)
{
    std::vector<item> files;
    std::string settings = r.settings();
    wipe_on_exit guard{&settings};
    if (int rc = pattern_items(h, r, settings, pattern, false, "cat", &files)) return rc;
    // "-o -" is standard output, like no -o at all.
    const char *file = o->output && strcmp(o->output, "-") != 0 ? o->output : nullptr;
    size_t len = file ? strlen(file) : 0;
    // A folder is meant when the name ends in "/" or already exists as a folder, e.g. "-o out/".
    bool into = file && ((len && file[len - 1] == '/') || local_folder(file));
    // Resuming needs one local file per match, so --continue without a folder is refused.
    if (o->resume && !into) return continue_misused();
    FILE *out = stdout;
    // An existing folder is fine (EEXIST). Without a folder, every match goes into the one file
    // opened here.
    if ((into && mkdir(file, 0777) != 0 && errno != EEXIST) ||
        (file && !into && !(out = fopen(file, "wb")))) {
        fprintf(stderr, k_msg_create, file, strerror(errno));
        return k_exit_failed;
    }
    // The connection is made after the local output is ready. A failed connect skips the loop
    // through its status test.
    int status = engine_connect(h, r);
    progress p;
    // The progress line shows only when writing to local files and standard error is a terminal.
    progress_begin(&p, file && isatty(STDERR_FILENO));
    p.files_total = (int)files.size();
    p.total = 0;
    // Sizes are summed for the progress line, e.g. 10 + 20 gives 30. One unknown size makes the
    // total -1 for good.
    for (const item &it : files) p.total = it.size >= 0 && p.total >= 0 ? p.total + it.size : -1;
    for (size_t i = 0; i < files.size() && status == k_exit_ok; i++) {
        const item &it = files[i];
        std::string shown = shown_child(shown_path(r.url.path), it.name);
        // A name that cannot be used locally is skipped with a message; the status is untouched
        // and the next match is tried.
        if (into && !local_name_ok(it.name)) {
            fprintf(stderr, k_msg_bad_name, shown.c_str());
            continue;
        }
        int32_t handle = h->open(it.path.c_str());
        if (handle < 0) {
            // The first file that will not open ends the loop.
            status = report(h, ("cat " + shown).c_str(), handle);
            break;
        }
        // The local target: folder/name with a folder, the one file without it, and "" when
        // writing to standard output (passed on as null).
        std::string local = into ? local_join(file, it.name) : file ? file : "";
        // With a folder, cat_one opens each file itself. Otherwise it appends to the shared out.
        status = cat_one(h, o, handle, out, file ? local.c_str() : nullptr, into, &p);
        h->close(handle);
        p.files++;
    }
    // The final progress line is drawn only after a run with no failure.
    if (status == k_exit_ok) progress_show(&p, true);
    // The single output file is closed here and can still turn the status into a failure.
    if (file && !into) status = local_close(out, file, status);
    h->disconnect();
    return status;
}

int cmd_cat(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_list_json", "kxftpc_connect", "kxftpc_open", "kxftpc_size",
                          "kxftpc_read_at", "kxftpc_close", "kxftpc_disconnect"}))
        return rc;
    // "-o -" counts as standard output.
    bool to_stdout = !o->output || strcmp(o->output, "-") == 0;
    // This conflict is caught before any network work starts.
    if (o->resume && (o->offset > 0 || o->length >= 0))
        return continue_misused();
    remote r;
    if (int rc = remote_get(h, o, o->args[0], &r)) return rc;
    std::string pattern;
    if (pattern_split(&r, &pattern)) return cat_pattern(h, o, r, pattern);
    // Checked after the wildcard split, because the wildcard form allows --continue with "-o
    // DIR/".
    if (o->resume && to_stdout) return continue_misused();
    // with_file disconnects on every path, which pairs with this connect.
    if (int rc = engine_connect(h, r)) return rc;
    std::string settings = r.settings();
    wipe_on_exit guard{&settings};
    return with_file(h, r, settings, "cat", "open", "ls lists it, get -r fetches it",
                     [&](int32_t handle) {
                         progress p;
                         progress_begin(&p, !to_stdout && isatty(STDERR_FILENO));
                         int status = cat_one(h, o, handle, stdout,
                                              to_stdout ? nullptr : o->output, !to_stdout, &p);
                         if (status == k_exit_ok) progress_show(&p, true);
                         return status;
                     });
}

/* ==================================================================== */
/*  probe-listing                                                       */
/* ==================================================================== */

int cmd_probe_listing(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_parse_listing"})) return rc;
    std::string body;
    if (file_read(o->args[0], &body)) return k_exit_failed;
    // c_str stops at the first NUL, so the parser sees only the text before it. The run still goes
    // on.
    if (body.find('\0') != std::string::npos)
        fprintf(stderr, "kxftpc: %s holds a NUL byte; the listing ends there\n", o->args[0]);
    // Only a positive --clock is passed on; 0 keeps the system clock. The export is checked only
    // when it is needed.
    if (o->clock > 0) {
        if (int rc = need(h, {"kxftpc_set_clock"})) return rc;
        h->set_clock(o->clock);
    }
    // A hint of 0 lets the library pick the dialect itself.
    int32_t rc = h->parse_listing(body.c_str(), o->hint, nullptr, 0);
    if (rc < 0) return report(h, "parse listing", rc);
    if (o->json) {
        printf("%s\n", h->result_json());
        return k_exit_ok;
    }
    std::vector<item> items;
    std::string dialect;
    int rejected = 0;
    // A document that cannot be read is printed as is, so it can be inspected, and the command
    // fails.
    if (items_read(h->result_json(), &items, &dialect, &rejected)) {
        fprintf(stderr, "kxftpc: the probe document is not readable: %s\n", h->result_json());
        return k_exit_failed;
    }
    printf("dialect %s, %d line%s rejected\n", dialect.c_str(), rejected, rejected == 1 ? "" : "s");
    // Exact byte sizes are always shown here; -h is not used.
    items_print(items, listing_style{isatty(STDOUT_FILENO) != 0, false});
    return k_exit_ok;
}
