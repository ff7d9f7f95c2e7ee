/*
 * kxftpc get: fetches a file, the files a wildcard matches, or with -r a whole folder, into
 * local files, resuming with -c what an earlier fetch left. Also the byte copying cat shares:
 * the read loop over the engine's handles, the progress line and the local files. Its help is
 * here, beside what it describes. Writes local files, messages and the progress line to
 * standard error.
 */
#include <chrono>
#include "remote.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>

const char k_get_synopsis[] = "get URL [DEST] [-r] [-c] [--encoding NAME]";

const char k_get_help[] =
    "Fetches the file URL names into DEST: a file name, or a folder (one that exists, or a\n"
    "name ending in \"/\") that receives the file under its own name; without DEST, the file's\n"
    "name in the current folder. A wildcard in the last segment of URL fetches every file it\n"
    "matches into the folder DEST (default: the current folder). Files are read through the\n"
    "engine's handles, as cat does. Existing local files are overwritten unless -c is given.\n"
    "A progress line (files done, bytes, rate, time left) is shown when standard error is a\n"
    "terminal.\n"
    "  -r, -R, --recursive    URL is a folder: fetch it and every folder under it into DEST\n"
    "                         (default: a folder of the same name here), as lftp's mirror\n"
    "                         does; links to folders are left out, links to files fetched\n"
    "  -c, --continue         resume: a local file is taken as the start of the server's file\n"
    "                         and only the rest is fetched; complete ones are left alone\n"
    "  --encoding NAME        how the server's raw names become local names (as ls shows\n"
    "                         them): auto (the default), utf-8, gbk, latin-1, ...\n";

static const char k_msg_create[] = "kxftpc: cannot create %s: %s\n";
static const char k_msg_resume_big[] =
    "kxftpc: cannot resume %s: it holds %lld bytes, more than the server's %lld\n";
static const char k_msg_link_skipped[] = "kxftpc: get: %s is a link to a folder; left out\n";
static const char k_msg_bad_name[] = "kxftpc: get: %s: the name is no local file name; left out\n";
// copy_out prints this and fetches nothing when guard_tty is set and the first chunk it reads
// looks binary.
static const char k_msg_binary_tty[] =
    "kxftpc: the file is binary and standard output is a terminal, which it could garble; "
    "write it with -o FILE, or with -o - to the terminal anyway\n";

/* ==================================================================== */
/*  Progress and copying                                                */
/* ==================================================================== */

static double seconds_now(void)
{
    using namespace std::chrono;
    // A steady clock, so changes to the wall clock cannot make elapsed time or the rate jump.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Resets every field, so a progress record must pass through here before each use; on decides
// whether progress_show writes anything.
void progress_begin(progress *p, bool on)
{
    *p = progress();
    p->on = on;
    p->start = p->last = seconds_now();
}

// Redraws at most ten times a second unless final is set. The line starts with "\r", and "\033[K"
// clears whatever a longer earlier line left behind. The rate is bytes done divided by seconds
// since progress_begin.
void progress_show(progress *p, bool final)
{
    if (!p->on) return;
    double now = seconds_now();
    if (!final && now - p->last < 0.1) return;
    p->last = now;
    double rate = now > p->start ? (double)p->done / (now - p->start) : 0;
    std::string line = "\r";
    if (p->files_total)
        line += std::to_string(p->files) + "/" + std::to_string(p->files_total) + " files  ";
    line += size_text(p->done);
    if (p->total >= 0) line += " of " + size_text(p->total);
    if (rate > 0) line += "  " + size_text((int64_t)rate) + "/s";
    // A negative total (unknown) fails total >= done, so no time left is shown. For example, 10 MB
    // total with 4 MB done at 1 MB/s gives 6.5 rounded down to 6 seconds, shown as "0:06 left".
    if (p->total >= p->done && rate > 0 && !final) {
        long left = (long)((double)(p->total - p->done) / rate + 0.5);
        char eta[32];
        snprintf(eta, sizeof eta, "  %ld:%02ld left", left / 60, left % 60);
        line += eta;
    }
    fprintf(stderr, "%s\033[K%s", line.c_str(), final ? "\n" : "");
    fflush(stderr);
}

/* Text for a terminal: no NUL bytes, and valid UTF-8. */
static bool binary(const char *p, size_t n)
{
    // NUL bytes are searched for in the whole chunk, but only its first 64 KiB are checked as
    // UTF-8.
    return memchr(p, 0, n) != nullptr || !utf8_text(p, n < 65536 ? n : 65536);
}

/* The system's reason for a failed write to a local file. */
static int write_failed(const char *name)
{
    // When the failed call set no errno, the text for EIO is printed instead of the text for "no
    // error".
    fprintf(stderr, "kxftpc: cannot write %s: %s\n", name, strerror(errno ? errno : EIO));
    return k_exit_failed;
}

// Copies bytes [from, end) of the handle to out, clamping end to the server's size when that is
// known; a short zero read ends the copy early. On a read or write failure, a newline first ends
// any progress line so the message starts on its own line. With name null, a write failure is
// reported as a standard output failure.
int copy_out(host *h, int32_t handle, int64_t from, int64_t end, FILE *out, const char *name,
             progress *p, bool guard_tty)
{
    // Static, so the 256 KiB buffer is shared by every call rather than placed on the stack.
    static char buf[262144];
    int64_t size = h->size(handle);
    if (size >= 0 && end > size) end = size;
    for (int64_t pos = from; pos < end;) {
        // Reads in chunks of at most the buffer's size: from 0 to 600000 that is 262144, 262144,
        // then 75712 bytes.
        int64_t want = end - pos < (int64_t)sizeof buf ? end - pos : (int64_t)sizeof buf;
        int32_t n = h->read_at(handle, pos, buf, (int32_t)want);
        if (n < 0) {
            if (p->on) fputc('\n', stderr);
            return report(h, "read", n);
        }
        if (n == 0) break;
        // Only the first chunk is tested, so binary data that starts later passes.
        if (guard_tty && pos == from && binary(buf, (size_t)n)) {
            fprintf(stderr, k_msg_binary_tty);
            return k_exit_failed;
        }
        // Cleared so that write_failed can tell when fwrite set no reason of its own.
        errno = 0;
        if (fwrite(buf, 1, (size_t)n, out) != (size_t)n) {
            if (p->on) fputc('\n', stderr);
            return name ? write_failed(name) : stdout_failed(errno);
        }
        pos += n;
        p->done += n;
        progress_show(p, false);
    }
    return k_exit_ok;
}

// With resume and an existing regular file, the local length becomes the offset to fetch from.
// Local 1000 bytes against a server's 5000 gives from = 1000, an "ab" append, and 4000 bytes to
// fetch. Equal lengths return success with *out null. A longer local file is an error. An unknown
// size (negative) always resumes from the local length.
int local_open(const char *name, bool resume, int64_t size, FILE **out, int64_t *from)
{
    *out = nullptr;
    *from = 0;
    struct stat st;
    if (resume && stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
        if (size >= 0 && st.st_size > size) {
            fprintf(stderr, k_msg_resume_big, name, (long long)st.st_size, (long long)size);
            return k_exit_failed;
        }
        *from = st.st_size;
        if (size >= 0 && *from == size) return k_exit_ok;   /* complete already */
    }
    *out = fopen(name, *from ? "ab" : "wb");
    if (*out) return k_exit_ok;
    fprintf(stderr, k_msg_create, name, strerror(errno));
    return k_exit_failed;
}

// A close failure is reported only when nothing failed before, so the first failure's status is
// the one returned.
int local_close(FILE *f, const char *name, int status)
{
    errno = 0;
    if (fclose(f) != 0 && status == k_exit_ok) return write_failed(name);
    return status;
}

/* Fetches the open handle into the local file name: an exit status. */
static int fetch(host *h, int32_t handle, const char *name, bool resume, progress *p)
{
    FILE *out;
    int64_t from, size = h->size(handle);
    if (int rc = local_open(name, resume, size, &out, &from)) return rc;
    // Bytes already on disk are taken out of the expected total, so 10000 expected with 4000 local
    // leaves 6000. A file of unknown size makes the whole total unknown.
    if (p->total >= 0) p->total = size >= 0 ? p->total - from : -1;
    // No stream means local_open found the file already complete.
    if (!out) return k_exit_ok;
    return local_close(out, name, copy_out(h, handle, from, INT64_MAX, out, name, p, false));
}

/* ==================================================================== */
/*  What to fetch                                                       */
/* ==================================================================== */

namespace {

struct job {
    std::string escaped;   /* the server's file */
    std::string shown;     /* its path for messages */
    std::string local;
    // A negative size is treated as unknown when run_plan sums the total.
    int64_t size;
};

struct plan {
    // Built in walk order, so each parent precedes its children, which make_folders relies on.
    std::vector<std::string> folders;   /* to make, parents first */
    std::vector<job> jobs;
};

} // namespace

std::string local_join(const std::string &folder, const std::string &name)
{
    // An empty folder yields the bare name, and a folder that already ends in "/" gets no second
    // slash.
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool local_folder(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Plans the folder escaped (listed as items) into the local folder dir, with everything under
 * it: an exit status (a folder that could not be listed is reported and left out). */
static int plan_folder(host *h, const std::string &settings, const item &top,
                       const std::string &shown, std::vector<item> items, const std::string &dir,
                       plan *pl)
{
    // Maps each escaped server folder that is planned to its local folder, starting with top at
    // dir.
    std::map<std::string, std::string> local_of{{top.path, dir}};
    pl->folders.push_back(dir);
    auto visit = [&](const std::string &esc, const std::string &sh, const std::vector<item> &its) {
        auto at = local_of.find(esc);
        // Folders that walk still lists but that are not in the map were left out (bad local
        // name), so their contents are left out too.
        if (at == local_of.end()) return;
        for (const item &it : its) {
            std::string child = shown_child(sh, it.name);
            if (!local_name_ok(it.name)) {
                fprintf(stderr, k_msg_bad_name, child.c_str());
                continue;
            }
            std::string local = local_join(at->second, it.name);
            // Only links to folders are skipped; a link to a file falls through to the jobs like
            // any file.
            if (it.folder && it.kind == "link") {
                fprintf(stderr, k_msg_link_skipped, child.c_str());
            } else if (it.folder) {
                local_of[it.path] = local;
                pl->folders.push_back(local);
            } else {
                pl->jobs.push_back({it.path, child, local, it.size});
            }
        }
    };
    return walk(h, settings, top.path, shown, std::move(items), k_sort_name, "get", visit);
}

/* A wildcard: the matching files (and with -r folders) into the folder dest. */
static int plan_pattern(host *h, const options *o, const remote &r, const std::string &pattern,
                        const std::string &settings, const char *dest, plan *pl)
{
    std::vector<item> matches;
    // Matched folders are returned only with -r, since o->recursive is passed as the folders flag.
    if (int rc = pattern_items(h, r, settings, pattern, o->recursive, "get", &matches)) return rc;
    // The destination folder is planned too, so it is created if missing.
    std::string dir = dest ? dest : ".";
    pl->folders.push_back(dir);
    int status = k_exit_ok;
    for (const item &it : matches) {
        std::string shown = shown_child(shown_path(r.url.path), it.name);
        if (!local_name_ok(it.name)) {
            fprintf(stderr, k_msg_bad_name, shown.c_str());
            continue;
        }
        if (!it.folder) {
            pl->jobs.push_back({it.path, shown, local_join(dir, it.name), it.size});
            continue;
        }
        std::vector<item> items;
        // Each matched folder is listed and planned on its own. A listing failure is reported and
        // the other matches still go ahead; the status keeps the first failure.
        int32_t rc = folder_list(h, settings, it.path, &items);
        int s = rc < 0 ? report(h, ("get " + shown).c_str(), rc)
                       : plan_folder(h, settings, it, shown, items, local_join(dir, it.name), pl);
        if (status == k_exit_ok) status = s;
    }
    return status;
}

/* ==================================================================== */
/*  Fetching                                                            */
/* ==================================================================== */

static int make_folders(const std::vector<std::string> &folders)
{
    for (const std::string &f : folders)
        if (mkdir(f.c_str(), 0777) != 0 && !(errno == EEXIST && local_folder(f.c_str()))) {
            fprintf(stderr, k_msg_create, f.c_str(), strerror(errno));
            return k_exit_failed;
        }
    return k_exit_ok;
}

/* Fetches every job of the plan on one engine session: the status of the first failure. A
 * file the server refuses is reported and the others are fetched; a lost connection, a
 * refused login or a local write failure ends the work. */
static int run_plan(host *h, const options *o, const remote &r, const plan &pl, int status)
{
    // Folders are made before connecting, and when there is nothing to fetch the planning status
    // is returned without a session.
    if (int rc = make_folders(pl.folders)) return rc;
    if (pl.jobs.empty()) return status;
    if (int rc = engine_connect(h, r)) return rc;
    progress p;
    progress_begin(&p, isatty(STDERR_FILENO) != 0);
    p.files_total = (int)pl.jobs.size();
    p.total = 0;
    // Sums the sizes while all are known; one unknown size sets -1 and it stays -1. Sizes 100 and
    // 200 give 300; 100 and -1 give -1.
    for (const job &j : pl.jobs) p.total = j.size >= 0 && p.total >= 0 ? p.total + j.size : -1;
    for (const job &j : pl.jobs) {
        int32_t handle = h->open(j.escaped.c_str());
        int s = handle < 0 ? report(h, ("get " + j.shown).c_str(), handle)
                           : fetch(h, handle, j.local.c_str(), o->resume, &p);
        if (handle >= 0) h->close(handle);
        if (status == k_exit_ok) status = s;
        // Stops on k_exit_failed, which local_open and local writes return, or on the connection
        // or login statuses. Other failures move on to the next job.
        if (s == k_exit_failed || s == exit_for(KXFTPC_E_CONN) || s == exit_for(KXFTPC_E_AUTH))
            break;
        // Counted as done even when the file failed and was skipped.
        p.files++;
        progress_show(&p, false);
    }
    // The final line is printed even after a break, so the terminal is left on a fresh line.
    progress_show(&p, true);
    h->disconnect();
    return status;
}

/* One file, named as typed: into dest, a folder of dest, or its own name here. */
static int get_file(host *h, const options *o, const remote &r, const std::string &settings,
                    const char *dest)
{
    // The local name is the last segment of the shown path: "/a/b/" gives "b". The root gives "",
    // which fails local_name_ok and is reported as a folder.
    std::string name = shown_path(r.url.path);
    name.erase(0, name.rfind('/') + 1);
    if (!dest && !local_name_ok(name)) return wrong_kind("get", r, true, "get -r fetches a folder");
    // A dest ending in "/" or naming an existing folder receives the file under its own name; any
    // other dest is itself the file name.
    std::string local = !dest ? name
                        : (strlen(dest) && dest[strlen(dest) - 1] == '/') || local_folder(dest)
                            ? local_join(dest, name)
                            : std::string(dest);
    // Only the folder itself is created, not its parents, and one that already exists is accepted.
    if (dest && local != dest && mkdir(dest, 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, k_msg_create, dest, strerror(errno));
        return k_exit_failed;
    }
    if (int rc = engine_connect(h, r)) return rc;
    return with_file(h, r, settings, "get", "get", "get -r fetches a folder", [&](int32_t handle) {
        progress p;
        progress_begin(&p, isatty(STDERR_FILENO) != 0);
        int status = fetch(h, handle, local.c_str(), o->resume, &p);
        // The final progress line is drawn only on success, since on failure copy_out has already
        // ended it.
        if (status == k_exit_ok) progress_show(&p, true);
        return status;
    });
}

int cmd_get(host *h, const options *o)
{
    if (int rc = need(h, {"kxftpc_list_json", "kxftpc_connect", "kxftpc_open", "kxftpc_size",
                          "kxftpc_read_at", "kxftpc_close", "kxftpc_disconnect"}))
        return rc;
    remote r;
    if (int rc = remote_get(h, o, o->args[0], &r)) return rc;
    const char *dest = o->nargs > 1 ? o->args[1] : nullptr;
    std::string settings = r.settings(false, o->encoding), pattern;
    // Declared after settings, so it is destroyed first and settings still exists when the guard
    // runs.
    wipe_on_exit guard{&settings};
    plan pl;
    int status;
    if (pattern_split(&r, &pattern)) {
        status = plan_pattern(h, o, r, pattern, settings, dest, &pl);
        // Partial failures still fetch whatever was planned; only a plan with no jobs returns the
        // failure directly.
        if (pl.jobs.empty() && status != k_exit_ok) return status;
        return run_plan(h, o, r, pl, status);
    }
    if (!o->recursive) return get_file(h, o, r, settings, dest);
    std::string first_error;
    item top;
    std::vector<item> items;
    int32_t rc = with_path(h, r, &first_error, [&](const std::string &path) {
        // Records the path of each listing that is tried, so top.path ends as the one that was
        // listed.
        top.path = path;
        return folder_list(h, settings, path, &items);
    });
    /* -r of a file fetches that file, as cp -r does. */
    if (rc == KXFTPC_E_NOT_FOUND && entry_of(h, r, settings, &top) == 0 && !top.folder)
        return get_file(h, o, r, settings, dest);
    if (rc < 0) return report_saved(h, "get", rc, first_error);
    std::string shown = shown_path(r.url.path), name = shown.substr(shown.rfind('/') + 1);
    // Without dest, the folder's own name is used; a name unfit for a local file, such as the
    // root's empty name, falls back to ".".
    std::string dir = dest ? dest : local_name_ok(name) ? name : ".";
    status = plan_folder(h, settings, top, shown, std::move(items), dir, &pl);
    return run_plan(h, o, r, pl, status);
}
