/*
 * kxftpc mount URL MOUNTPOINT: a read-only FUSE filesystem (libfuse3) over the library's
 * public calls, so that any player, file manager or viewer reads from an FTP server; and
 * kxftpc umount. See mount.h.
 *
 * Files: one engine handle per open file, and a second one beside it on the server's second
 * session, kept ready by a background worker (its data connection open). Reads of a file take
 * turns (a mutex per open file) and the kernel sends them one at a time and in order (no
 * asynchronous reads), so sequential reads continue the running transfer, a short forward skip
 * reads on within it and a seek restarts with REST on the handle beside: one round trip, while
 * the transfer it leaves is broken off behind it and that handle readied for the next seek
 * (after a seek to the index at the end, only once the player reads on elsewhere: it comes back
 * to the head).
 * The kernel's read-ahead is kept within the engine's skip window: a read-ahead the player does
 * not use never costs a new transfer, and little is fetched beyond what is read. A player's
 * pattern (the head, the index at the end, back to the first frames) keeps the head's transfer
 * running while the index is read beside it (without a handle beside, the file's first 512 KiB
 * are kept instead); a closed file's handles are kept a while for the next open of the same
 * file (ffmpeg opens it again at every seek). The page cache keeps what was read while a
 * file's size and time stay the same.
 *
 * Folders: one listing per folder through the handler's list operation (a session of its own,
 * so browsing never breaks off a running film), cached for --dir-cache seconds, with the
 * attributes every entry of the listing carries: ls -l costs one listing. Names are the
 * library's display names; each maps back to its item's escaped path, never to a name typed
 * again. The cache is bounded in folders and entries, and nothing of a file's content is kept.
 *
 * Touches only the library's exports (host.h) and the tool's shared command line (cli.h).
 */
#include "mount.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <string>

#include "commands.h"
#include "tls.h"

extern char **environ;

const char k_mount_synopsis[] = "mount URL MOUNTPOINT [-f] [--dir-cache S]";
const char k_mount_help[] =
    "Mounts the folder URL names on MOUNTPOINT as a read-only filesystem (FUSE), so that any\n"
    "program reads the server's files: a player seeks in a film through the library's ranged\n"
    "reads (one transfer kept running, REST for seeks, dropped connections healed), and ls -l\n"
    "costs one listing per folder. Writes are refused (EROFS). The mount runs in the\n"
    "background once mounted; kxftpc umount MOUNTPOINT (or fusermount3 -u) unmounts it, and\n"
    "so does SIGINT or SIGTERM to the mount's process.\n"
    "  -f, --foreground       stay in the foreground (Ctrl-C unmounts)\n"
    "  --dir-cache S          keep a folder's listing S seconds (default 60; 0: list again\n"
    "                         each time)\n";
const char k_umount_synopsis[] = "umount MOUNTPOINT";
const char k_umount_help[] =
    "Unmounts a kxftpc mount (with fusermount3 -u). A mount still in use stays mounted;\n"
    "SIGTERM to the mount's process unmounts it even then.\n";

static const char k_msg_no_fuse_build[] =
    "kxftpc: this kxftpc was built without FUSE; install libfuse3-dev and build it again\n";
static const char k_msg_no_fuse_dev[] =
    "kxftpc: mount needs FUSE, and /dev/fuse cannot be opened (%s): load the fuse module\n"
    "(modprobe fuse), give a container the device (--device /dev/fuse --cap-add SYS_ADMIN),\n"
    "or install fuse3\n";
static const char k_msg_not_folder[] = "kxftpc: %s: %s\n";
static const char k_msg_mount_failed[] =
    "kxftpc: cannot mount on %s (is fuse3 installed, with fusermount3, and the mount point\n"
    "an empty folder not mounted already?)\n";
static const char k_msg_dir_cache[] =
    "kxftpc: --dir-cache takes seconds (0..86400), not \"%s\"\n";
static const char k_msg_umount_failed[] = "kxftpc: cannot unmount %s\n";

/* ==================================================================== */
/*  Options                                                             */
/* ==================================================================== */

struct mount_opts {
    bool foreground;
    bool given;
    double dir_cache_s = 60;
};
static mount_opts g_opts;

/* 1 when argv[i] is one of ours (*used the arguments it took), 0 when not, -1 for a fault. */
static int take_one(int argc, char **argv, int i, int *used)
{
    const char *a = argv[i];
    *used = 1;
    if (strcmp(a, "-f") == 0 || strcmp(a, "--foreground") == 0) {
        g_opts.foreground = true;
        return 1;
    }
    const char *value;
    if (strncmp(a, "--dir-cache=", 12) == 0) {
        value = a + 12;
    } else if (strcmp(a, "--dir-cache") == 0) {
        if (i + 1 >= argc) {
            fprintf(stderr, "kxftpc: --dir-cache needs a value\n");
            return -1;
        }
        value = argv[i + 1];
        *used = 2;
    } else {
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    double s = strtod(value, &end);
    if (*value < '0' || *value > '9' || errno || *end || s > 86400) {
        fprintf(stderr, k_msg_dir_cache, value);
        return -1;
    }
    g_opts.dir_cache_s = s;
    return 1;
}

int mount_options_take(int *argc, char **argv, int first)
{
    return options_pull(argc, argv, first, take_one, [](const char *) {
        g_opts.given = true;
        return true;
    });
}

bool mount_options_given(void)
{
    return g_opts.given;
}

/* ==================================================================== */
/*  umount                                                              */
/* ==================================================================== */

/* The exit status of prog with args, or -1 when it cannot be run. */
static int run_program(const char *const *args)
{
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, (char *const *)args, environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int cmd_umount(host *, const options *o)
{
    const char *mp = o->args[0];
    const char *const fusermount[] = {"fusermount3", "-u", mp, nullptr};
    int rc = run_program(fusermount);
    /* Without fusermount3, root can still unmount by itself. */
    if (rc < 0 && geteuid() == 0 && umount2(mp, 0) == 0) rc = 0;
    if (rc == 0) return k_exit_ok;
    fprintf(stderr, k_msg_umount_failed, mp);
    return k_exit_failed;
}

#ifndef KXFTPC_HAVE_FUSE

int cmd_mount(host *, const options *)
{
    fputs(k_msg_no_fuse_build, stderr);
    return k_exit_failed;
}

#else

#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

/* The kernel reads ahead at most this much (its own default for a FUSE mount is no more):
 * within the engine's skip window (256 KiB), so that reading on from an unused read-ahead is
 * always cheaper than a new transfer, and small enough that a seek fetches little it does not
 * use. */
static constexpr unsigned k_readahead = 128 * 1024;
/* The folder cache holds at most this many folders and entries; the oldest listing goes
 * first. A few MiB at most. */
static constexpr size_t k_max_folders = 256;
static constexpr size_t k_max_entries = 100000;
/* How much of a file's start is kept while the player looks at its header and index: enough
 * for the header and the first frames of a film. */
static constexpr size_t k_head = 512 * 1024;
/* A closed file's engine handle is kept this many at most (and no longer than a listing), so
 * that a player that opens the file again (ffmpeg does at every seek) asks no size again and
 * may read on in the transfer it left. */
static constexpr size_t k_idle_max = 4;
/* All heads together stay within this; a file opened beyond it reads without one. */
static constexpr size_t k_heads_max = 8 * k_head;
/* The engine reads on within a running transfer up to this far ahead; further is a seek. */
static constexpr int64_t k_skip_window = 256 * 1024;
/* A readied handle's data connection serves a read that comes within this (the library keeps it
 * a little longer); an older one is readied again while the player may still seek. */
static constexpr auto k_ready_for = std::chrono::milliseconds(4000);
/* A handle left behind by a seek keeps its transfer until the player has read this much at the
 * new place (or closed the file), so that coming back to it costs nothing. */
static constexpr int64_t k_settled = 1 << 20;
/* A seek this close to the end of a file is taken for a player reading the index there. */
static constexpr int64_t k_tail = 4 << 20;
/* How long after a seek a file's handle beside is kept ready for the next one. */
static constexpr auto k_seeking_for = std::chrono::seconds(60);

/* ==================================================================== */
/*  State                                                               */
/* ==================================================================== */

namespace {

using clock_type = std::chrono::steady_clock;

/* One entry of a folder, as the listing gave it. */
struct entry {
    std::string name;   /* the display name, unique within its folder */
    std::string path;   /* the escaped path the library takes back */
    bool folder;
    int64_t size, mtime;
};

/* A folder's listing, entries sorted by name. Shared read-only once made. */
struct folder {
    std::vector<entry> items;
    clock_type::time_point at;
};
using folder_ptr = std::shared_ptr<const folder>;

/* A file's two engine handles: front, which reads, and beside it, on another session, spare,
 * which stands ready for the next seek (its data connection open), so that a seek costs one
 * round trip and never waits for the running transfer to be broken off. A seek reads on the
 * spare, which becomes the front; the old front is readied in the background. Shared by the
 * open file, the kept handles and the background jobs; the last one closes the handles. */
struct handles {
    std::mutex m;   /* guards the fields below */
    int32_t front = 0, spare = 0;   /* spare: 0 while there is none */
    bool arming = false;            /* a job is readying spare: not to be used until it ends */
    clock_type::time_point front_ready{}, spare_ready{};   /* readied at; {} once used */
    clock_type::time_point seeked{};                        /* the last seek */
    clock_type::time_point arm_after{};   /* not readied again before (after a failure) */
    int64_t pos = -1, spare_pos = -1;     /* where their transfers stand, -1: none */
    int64_t read_since = 0;               /* bytes the front read since it became the front */
    host *h;
    explicit handles(host *lib, int32_t first) : front(first), h(lib) {}
    ~handles()
    {
        h->close(front);
        if (spare) h->close(spare);
    }
};
using handles_ptr = std::shared_ptr<handles>;

/* An open file: its engine handles, and the mutex that makes its reads take turns. */
struct open_file {
    handles_ptr hs;
    std::string path;   /* escaped */
    std::mutex m;
    /* The file's first bytes, read whole at the first read of its start: a player reads the
     * head, seeks to the index at the end and comes back for the first frames, which are then
     * here instead of costing a new transfer. Dropped once reads go on past it. */
    std::vector<char> head;
    size_t held;   /* counted in heads for it */
    bool head_tried;
    int64_t size;         /* at open, -1 when unknown */
    int64_t last, next;   /* where the last read began and ended */
};

struct mount_state {
    host *h;
    std::string settings;   /* holds the password: wiped at the end */
    std::string root;       /* the escaped path of the mounted folder */
    int64_t dir_ms;
    uid_t uid;
    gid_t gid;
    std::mutex dirs_m;
    std::map<std::string, folder_ptr> dirs;   /* by mount path: "/", "/a/b" */
    size_t entries;                           /* in dirs, for the bound */
    /* Files still open: the end of the mount closes their handles, even those the kernel
     * never releases because a process still holds them. */
    std::mutex files_m;
    std::set<open_file *> files;
    std::atomic<size_t> heads;   /* bytes in every open file's head */
    /* Handles of closed files, oldest first: at most k_idle_max. */
    struct idle_handle {
        std::string path;
        handles_ptr hs;
        clock_type::time_point at;
    };
    std::mutex idle_m;
    std::vector<idle_handle> idle;
    /* Handles to ready, for the background worker; a null entry ends it. */
    std::mutex jobs_m;
    std::condition_variable jobs_cv;
    std::deque<handles_ptr> jobs;
    bool beside;                        /* the library can open a handle beside another */
    std::atomic<int64_t> rtt_ms{50};    /* the server's round trip, as the last open took */
};

} // namespace

static mount_state g_m;

/* ==================================================================== */
/*  Errors                                                              */
/* ==================================================================== */

/* The errno of a library result code. */
static int errno_for(int32_t rc)
{
    switch (rc) {
    case KXFTPC_E_NOT_FOUND: return ENOENT;
    case KXFTPC_E_AUTH: return EACCES;
    case KXFTPC_E_FAIL: return EACCES;      /* a permanent refusal of the server */
    case KXFTPC_E_UNSUPPORTED: return EOPNOTSUPP;
    case KXFTPC_E_ARG: return EINVAL;
    case KXFTPC_E_USAGE: return EMFILE;     /* every handle of the library is open */
    default: return EIO;                    /* the server is gone, after the retries */
    }
}

/* ==================================================================== */
/*  Folders                                                             */
/* ==================================================================== */

static bool usable_name(const std::string &n)
{
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

/* Two raw names may show alike (a repaired encoding, say): the ones later in the server's
 * order get a number, so every file stays reachable and each name maps to exactly one raw
 * path, the same one at every listing. */
static void make_unique(std::vector<entry> *items)
{
    std::stable_sort(items->begin(), items->end(),
                     [](const entry &a, const entry &b) { return a.name < b.name; });
    for (size_t i = 1; i < items->size(); i++) {
        if ((*items)[i].name != (*items)[i - 1].name) continue;
        for (int n = 2;; n++) {
            std::string alt = (*items)[i].name + " (" + std::to_string(n) + ")";
            bool taken = std::any_of(items->begin(), items->end(),
                                     [&](const entry &e) { return e.name == alt; });
            if (!taken) {
                (*items)[i].name = alt;
                break;
            }
        }
    }
    std::stable_sort(items->begin(), items->end(),
                     [](const entry &a, const entry &b) { return a.name < b.name; });
}

/* A folder from a list answer. 0, or -EIO for a document that is not one. */
static int folder_from(const char *doc, folder *out)
{
    std::vector<item> items;
    if (items_read(doc, &items, nullptr, nullptr)) return -EIO;
    out->items.reserve(items.size());
    for (const item &it : items) {
        bool dangling = it.kind == "link" && !it.folder && it.size < 0;
        if (dangling || !usable_name(it.name)) continue;
        out->items.push_back(entry{it.name, it.path, it.folder, it.size, it.mtime});
    }
    make_unique(&out->items);
    out->at = clock_type::now();
    return 0;
}

/* Lists a folder (escaped path). 0, or a negative errno. */
static int fetch(const std::string &path, folder *out)
{
    int32_t rc = g_m.h->list_json(g_m.settings.c_str(), path.c_str(), nullptr, 0);
    return rc < 0 ? -errno_for(rc) : folder_from(g_m.h->result_json(), out);
}

/* Caller holds dirs_m. Makes f the listing of the folder at a mount path. */
static void cache_put(const std::string &path, const folder_ptr &f);

static bool fresh(const folder &f)
{
    return clock_type::now() - f.at < std::chrono::milliseconds(g_m.dir_ms);
}

/* Caller holds dirs_m. Drops the oldest listings until the cache is within its bounds. */
static void evict(void)
{
    while (g_m.dirs.size() > k_max_folders || g_m.entries > k_max_entries) {
        auto oldest = g_m.dirs.begin();
        for (auto it = g_m.dirs.begin(); it != g_m.dirs.end(); ++it)
            if (it->second->at < oldest->second->at) oldest = it;
        g_m.entries -= oldest->second->items.size();
        g_m.dirs.erase(oldest);
    }
}

static int lookup(const std::string &path, entry *out);

/* The listing of the folder at a mount path, from the cache while it is fresh. 0, or a
 * negative errno. The lock is not held while the server is asked. */
static int folder_get(const std::string &path, folder_ptr *out)
{
    {
        std::lock_guard<std::mutex> g(g_m.dirs_m);
        auto it = g_m.dirs.find(path);
        if (it != g_m.dirs.end() && fresh(*it->second)) {
            *out = it->second;
            return 0;
        }
    }
    std::string escaped = g_m.root;
    if (path != "/") {
        entry e;
        if (int rc = lookup(path, &e)) return rc;
        if (!e.folder) return -ENOTDIR;
        escaped = e.path;
    }
    auto f = std::make_shared<folder>();
    if (int rc = fetch(escaped, f.get())) return rc;
    std::lock_guard<std::mutex> g(g_m.dirs_m);
    cache_put(path, f);
    *out = f;
    return 0;
}

static void cache_put(const std::string &path, const folder_ptr &f)
{
    folder_ptr &slot = g_m.dirs[path];
    if (slot) g_m.entries -= slot->items.size();
    slot = f;
    g_m.entries += f->items.size();
    evict();
}

/* The entry of a mount path other than "/", from its folder's listing. 0, or a negative
 * errno. */
static int lookup(const std::string &path, entry *out)
{
    size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash), name = path.substr(slash + 1);
    folder_ptr f;
    if (int rc = folder_get(parent, &f)) return rc;
    auto it = std::lower_bound(f->items.begin(), f->items.end(), name,
                               [](const entry &e, const std::string &n) { return e.name < n; });
    if (it == f->items.end() || it->name != name) return -ENOENT;
    *out = *it;
    return 0;
}

static void fill_stat(struct stat *st, bool is_folder, int64_t size, int64_t mtime)
{
    memset(st, 0, sizeof *st);
    st->st_mode = is_folder ? S_IFDIR | 0555 : S_IFREG | 0444;
    st->st_nlink = is_folder ? 2 : 1;
    st->st_uid = g_m.uid;
    st->st_gid = g_m.gid;
    st->st_size = size > 0 ? size : 0;
    st->st_blksize = 65536;
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_mtime = st->st_ctime = st->st_atime = mtime > 0 ? mtime : 0;
}

/* ==================================================================== */
/*  Filesystem operations                                               */
/* ==================================================================== */

static void *op_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    conn->max_readahead = k_readahead;
    /* In-order reads, one at a time per file: out-of-order read-ahead would make the engine
     * skip and then seek back. */
    conn->want &= ~FUSE_CAP_ASYNC_READ;
    double t = (double)g_m.dir_ms / 1000;
    cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = t;
    cfg->auto_cache = 1;   /* keep read pages while size and time stay */
    return nullptr;
}

static int op_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    if (strcmp(path, "/") == 0) {
        fill_stat(st, true, 0, 0);
        return 0;
    }
    entry e;
    if (int rc = lookup(path, &e)) return rc;
    fill_stat(st, e.folder, e.size, e.mtime);
    return 0;
}

static int op_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t,
                      struct fuse_file_info *, enum fuse_readdir_flags)
{
    folder_ptr f;
    if (int rc = folder_get(path, &f)) return rc;
    struct stat st;
    filler(buf, ".", nullptr, 0, (enum fuse_fill_dir_flags)0);
    filler(buf, "..", nullptr, 0, (enum fuse_fill_dir_flags)0);
    for (const entry &e : f->items) {
        fill_stat(&st, e.folder, e.size, e.mtime);
        if (filler(buf, e.name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS)) break;
    }
    return 0;
}

/* Caller holds idle_m. Closes the kept handles that are too old, and the oldest ones until
 * room is left for one more. */
static void idle_trim(size_t room)
{
    auto now = clock_type::now();
    auto &v = g_m.idle;
    for (size_t i = 0; i < v.size();) {
        bool old = now - v[i].at >= std::chrono::milliseconds(g_m.dir_ms);
        if (!old && v.size() + room <= k_idle_max) break;
        v.erase(v.begin() + (long)i);
    }
}

/* The kept handles of the file at an escaped path, or null. */
static handles_ptr idle_take(const std::string &path)
{
    std::lock_guard<std::mutex> g(g_m.idle_m);
    idle_trim(0);
    for (size_t i = 0; i < g_m.idle.size(); i++)
        if (g_m.idle[i].path == path) {
            handles_ptr hs = std::move(g_m.idle[i].hs);
            g_m.idle.erase(g_m.idle.begin() + (long)i);
            return hs;
        }
    return nullptr;
}

/* Keeps the handles of a file the kernel has closed. */
static void idle_put(const std::string &path, handles_ptr hs)
{
    std::lock_guard<std::mutex> g(g_m.idle_m);
    idle_trim(1);
    if (g_m.dir_ms > 0) g_m.idle.push_back({path, std::move(hs), clock_type::now()});
}

static void idle_close_all(void)
{
    std::lock_guard<std::mutex> g(g_m.idle_m);
    g_m.idle.clear();
}

/* ==================================================================== */
/*  The handle beside                                                   */
/* ==================================================================== */

/* Has the worker ready a file's spare handle (opening it first when there is none). Caller
 * holds hs->m. */
static void arm(const handles_ptr &hs)
{
    if (!g_m.beside || hs->arming) return;
    hs->arming = true;
    std::lock_guard<std::mutex> g(g_m.jobs_m);
    g_m.jobs.push_back(hs);
    g_m.jobs_cv.notify_one();
}

/* The worker: opens and readies spare handles, one at a time, never in a reader's way (each on
 * a session no read of the file is using). */
static void *worker(void *)
{
    /* The session beside logs in now, not when the first film's index is wanted. */
    if (g_m.h->connect_beside) g_m.h->connect_beside();
    for (;;) {
        handles_ptr hs;
        {
            std::unique_lock<std::mutex> g(g_m.jobs_m);
            g_m.jobs_cv.wait(g, [] { return !g_m.jobs.empty(); });
            hs = std::move(g_m.jobs.front());
            g_m.jobs.pop_front();
        }
        if (!hs) return nullptr;
        int32_t spare, front;
        {
            std::lock_guard<std::mutex> g(hs->m);
            spare = hs->spare;
            front = hs->front;
        }
        /* A new handle beside comes with its data connection open, unless its session had
         * asked the size moments before: ready does the rest, or nothing. */
        if (spare == 0) spare = g_m.h->open_beside(front);
        bool ok = spare > 0 && g_m.h->ready(spare) == KXFTPC_OK;
        std::lock_guard<std::mutex> g(hs->m);
        if (spare > 0) hs->spare = spare;
        hs->arming = false;
        hs->spare_pos = -1;
        hs->spare_ready = ok ? clock_type::now() : clock_type::time_point{};
        if (!ok) hs->arm_after = clock_type::now() + std::chrono::seconds(2);
    }
}

static bool fresh_ready(clock_type::time_point at)
{
    return at != clock_type::time_point{} && clock_type::now() - at < k_ready_for;
}

/* Whether a transfer standing at pos reads on to off. */
static bool serves(int64_t pos, int64_t off)
{
    return pos >= 0 && off >= pos && off - pos <= k_skip_window;
}

/* Caller holds hs.m. The spare becomes the front and the front the spare. */
static void swap_roles(handles &hs)
{
    std::swap(hs.front, hs.spare);
    std::swap(hs.pos, hs.spare_pos);
    std::swap(hs.front_ready, hs.spare_ready);
    hs.read_since = 0;
}

/* Caller holds hs.m. Once the player has settled (read on at the new place, or closed the
 * file), the spare is readied for the next seek while the player may still seek, again when
 * its data connection grows old. */
static void settle(handles &hs, const handles_ptr &self, bool closed)
{
    auto now = clock_type::now();
    if (!hs.arming && !fresh_ready(hs.spare_ready) && now - hs.seeked < k_seeking_for &&
        now >= hs.arm_after && (closed || hs.read_since >= k_settled))
        arm(self);
}

/* The handle a read at off goes to: the one whose transfer reads on to off (the front, or the
 * spare when the player comes back to where it left off: the head after the index, say); else,
 * a seek, the one that stands ready (waiting a little for one being readied), or a restart on
 * the front. The handle a seek leaves is readied for the next seek at once, unless the seek
 * went near the end of the file (to_end: the index, after which a player comes back to the
 * head): then it keeps its transfer until the player reads on at the new place. */
static int32_t pick(handles &hs, int64_t off, bool to_end, const handles_ptr &self)
{
    std::unique_lock<std::mutex> g(hs.m);
    auto now = clock_type::now();
    if (!g_m.beside) return hs.front;
    if (serves(hs.pos, off)) {
        settle(hs, self, false);
        return hs.front;
    }
    if (!hs.arming && hs.spare && serves(hs.spare_pos, off)) {
        swap_roles(hs);
        return hs.front;
    }
    hs.seeked = now;
    hs.read_since = 0;
    if (fresh_ready(hs.front_ready)) {
        hs.front_ready = {};
        return hs.front;
    }
    if (hs.arming) {   /* ready in about a round trip, where a restart here takes three */
        auto wait = std::chrono::milliseconds(2 * g_m.rtt_ms.load());
        while (hs.arming && clock_type::now() - now < wait) {
            g.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            g.lock();
        }
    }
    if (!hs.arming && hs.spare && fresh_ready(hs.spare_ready)) {
        swap_roles(hs);
        hs.front_ready = {};
        if (!to_end) arm(self);
        return hs.front;
    }
    if (!hs.arming) arm(self);
    return hs.front;
}

/* After a read of the front of got bytes that ended at end (-1: failed). */
static void read_done(handles &hs, int64_t end, size_t got)
{
    std::lock_guard<std::mutex> g(hs.m);
    hs.pos = end;
    hs.read_since += (int64_t)got;
}

static int op_open(const char *path, struct fuse_file_info *fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) return -EROFS;
    entry e;
    if (int rc = lookup(path, &e)) return rc;
    if (e.folder) return -EISDIR;
    handles_ptr hs = idle_take(e.path);
    if (!hs) {
        auto t0 = clock_type::now();
        int32_t handle = g_m.h->open(e.path.c_str());
        if (handle < 0) return -errno_for(handle);
        g_m.rtt_ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              clock_type::now() - t0).count());
        hs = std::make_shared<handles>(g_m.h, handle);
        hs->front_ready = clock_type::now();   /* its SIZE opened the data connection */
        std::lock_guard<std::mutex> g(hs->m);
        arm(hs);
    }
    open_file *f = new (std::nothrow) open_file;
    if (!f) return -ENOMEM;
    f->hs = std::move(hs);
    f->path = e.path;
    f->head_tried = false;
    f->held = 0;
    f->size = g_m.h->size(f->hs->front);
    f->last = f->next = 0;
    {
        std::lock_guard<std::mutex> g(g_m.files_m);
        g_m.files.insert(f);
    }
    fi->fh = (uint64_t)(uintptr_t)f;
    return 0;
}

/* The kernel takes a short read for the end of the file, so a read is whole, ends at the
 * end of the file, or fails: the count, or a negative errno. */
static int64_t read_whole(const open_file *f, char *buf, size_t size, int64_t off)
{
    handles &hs = *f->hs;
    bool to_end = f->size >= 0 && off >= f->size - k_tail;
    int32_t handle = pick(hs, off, to_end, f->hs);
    size_t got = 0;
    int32_t n = 0;
    while (got < size) {
        n = g_m.h->read_at(handle, off + (int64_t)got, buf + got, (int32_t)(size - got));
        if (n <= 0) break;
        got += (size_t)n;
    }
    read_done(hs, n < 0 ? -1 : off + (int64_t)got, got);
    return n < 0 ? -errno_for(n) : (int64_t)got;
}

static void head_drop(open_file *f)
{
    g_m.heads -= f->held;
    f->held = 0;
    std::vector<char>().swap(f->head);
}

/* At the first read of the file's start, its first k_head bytes. 0, or a negative errno. */
static int head_fill(open_file *f, size_t asked)
{
    f->head_tried = true;
    size_t want = f->size >= 0 && (uint64_t)f->size < k_head ? (size_t)f->size : k_head;
    if (want <= asked) return 0;   /* the kernel keeps what it asked for */
    if (g_m.heads.fetch_add(want) + want > k_heads_max) {
        g_m.heads -= want;
        return 0;
    }
    f->held = want;
    f->head.resize(want);
    int64_t n = read_whole(f, f->head.data(), want, 0);
    if (n < 0) head_drop(f);
    else f->head.resize((size_t)n);
    return n < 0 ? (int)n : 0;
}

static int op_read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    open_file *f = (open_file *)fi->fh;
    std::lock_guard<std::mutex> g(f->m);
    /* The kernel asks in whole pages. A read that goes on past the end of the file waits for
     * the transfer's final reply on the control connection; one that stops at the end returns
     * as soon as its bytes are in. */
    if (f->size >= 0) {
        if (off >= f->size) return 0;
        size = (size_t)std::min<int64_t>((int64_t)size, f->size - off);
    }
    /* With a handle beside, the head's transfer is kept while the index is read instead. */
    if (off == 0 && !f->head_tried && !g_m.beside)
        if (int rc = head_fill(f, size)) return rc;
    size_t got = 0;
    if ((uint64_t)off < f->head.size()) {
        got = std::min(size, f->head.size() - (size_t)off);
        memcpy(buf, f->head.data() + off, got);
    } else if (!f->head.empty() && off == f->next && (uint64_t)f->last < f->head.size()) {
        head_drop(f);   /* read on past its end: the kernel has it all */
    }
    if (got < size) {
        int64_t n = read_whole(f, buf + got, size - got, off + (int64_t)got);
        if (n < 0) return (int)n;
        got += (size_t)n;
    }
    f->last = off;
    f->next = off + (int64_t)got;
    return (int)got;
}

static int op_release(const char *, struct fuse_file_info *fi)
{
    open_file *f = (open_file *)fi->fh;
    {
        std::lock_guard<std::mutex> g(g_m.files_m);
        g_m.files.erase(f);
    }
    {
        std::lock_guard<std::mutex> g(f->hs->m);
        settle(*f->hs, f->hs, true);
    }
    idle_put(f->path, std::move(f->hs));
    head_drop(f);
    delete f;
    return 0;
}

static int op_statfs(const char *, struct statvfs *st)
{
    memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 65536;
    st->f_namemax = 255;
    return 0;
}

/* ==================================================================== */
/*  Signals and the end of the mount                                    */
/* ==================================================================== */

static struct fuse *g_fuse;
static int g_wake[2] = {-1, -1};

/* SIGINT, SIGTERM, SIGHUP: the loop ends (the thread the signal lands on wakes from its wait)
 * and the watcher closes every handle, so a read waiting on the server ends at once. */
static void on_signal(int)
{
    int saved = errno;
    fuse_exit(g_fuse);
    char c = 1;
    if (write(g_wake[1], &c, 1) < 0) {
    }
    errno = saved;
}

static void *watcher(void *)
{
    char c = 0;
    while (read(g_wake[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (c == 1) {
        std::lock_guard<std::mutex> g(g_m.files_m);
        for (open_file *f : g_m.files) {
            std::lock_guard<std::mutex> h(f->hs->m);
            g_m.h->close(f->hs->front);
            if (f->hs->spare) g_m.h->close(f->hs->spare);
        }
    }
    return nullptr;
}

static int signals_set(void)
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(sig, &sa, nullptr)) return -1;
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

/* ==================================================================== */
/*  mount                                                               */
/* ==================================================================== */

static const struct fuse_operations k_ops = [] {
    struct fuse_operations o = {};
    o.getattr = op_getattr;
    o.open = op_open;
    o.read = op_read;
    o.release = op_release;
    o.statfs = op_statfs;
    o.readdir = op_readdir;
    o.init = op_init;
    return o;
}();

/* Logs in, lists the mounted folder once (a wrong URL fails here, not at the first ls) and
 * keeps what the operations need. An exit status. */
static int prepare(host *h, const options *o, ftp_url *u, std::string *password)
{
    if (url_parse(o->args[0], u)) return k_exit_usage;
    bool have_password = false;
    if (credentials_get(o, u, password, &have_password)) return k_exit_failed;
    if (int rc = tls_prepare(h, u->tls, o->fake)) return rc;
    if (o->fake)
        if (int rc = demo_serve(h)) return rc;
    int32_t rc = h->connect(u->host.c_str(), u->port, u->user.empty() ? nullptr : u->user.c_str(),
                            have_password ? password->c_str() : nullptr, u->tls);
    if (rc < 0) return report(h, "connect", rc);
    g_m.h = h;
    g_m.settings = settings_doc(*u, *password, true);
    g_m.root = path_escape(u->path);
    g_m.dir_ms = (int64_t)(g_opts.dir_cache_s * 1000);
    g_m.uid = getuid();
    g_m.gid = getgid();
    g_m.beside = h->open_beside && h->ready;
    rc = h->list_json(g_m.settings.c_str(), g_m.root.c_str(), nullptr, 0);
    if (rc < 0) return report(h, "list", rc);
    auto root = std::make_shared<folder>();
    if (folder_from(h->result_json(), root.get())) {
        fprintf(stderr, "kxftpc: the list answer is not {\"items\":[...]}\n");
        return k_exit_failed;
    }
    std::lock_guard<std::mutex> g(g_m.dirs_m);
    cache_put("/", root);
    return k_exit_ok;
}

/* The FUSE side: mount, go to the background unless -f, serve until unmounted or signalled. */
static int serve(const options *o, const char *fsname)
{
    const char *mp = o->args[1];
    std::string name = std::string("fsname=") + fsname;
    const char *argv[] = {"kxftpc", "-o", "ro,default_permissions,subtype=kxftpc", "-o",
                          name.c_str()};
    struct fuse_args args = FUSE_ARGS_INIT(5, (char **)argv);
    g_fuse = fuse_new(&args, &k_ops, sizeof k_ops, nullptr);
    fuse_opt_free_args(&args);
    if (!g_fuse) return k_exit_failed;
    int status = k_exit_ok;
    if (fuse_mount(g_fuse, mp)) {
        fprintf(stderr, k_msg_mount_failed, mp);
        fuse_destroy(g_fuse);
        return k_exit_failed;
    }
    pthread_t t;
    /* The watcher never takes the signals: they must land on a thread of the loop, to wake it. */
    sigset_t set, old;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    bool failed = fuse_daemonize(g_opts.foreground) || pipe(g_wake) || signals_set() ||
                  pthread_create(&t, nullptr, watcher, nullptr);
    pthread_t w;   /* without it, seeks go without the handle beside */
    bool have_worker = !failed && g_m.beside && pthread_create(&w, nullptr, worker, nullptr) == 0;
    g_m.beside = have_worker;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed) {
        fuse_unmount(g_fuse);
        fuse_destroy(g_fuse);
        return k_exit_failed;
    }
    struct fuse_loop_config *cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 16);
    if (fuse_loop_mt(g_fuse, cfg) != 0) status = k_exit_failed;
    fuse_loop_cfg_destroy(cfg);
    char c = 0;
    if (write(g_wake[1], &c, 1) < 0) {
    }
    pthread_join(t, nullptr);
    fuse_unmount(g_fuse);
    fuse_destroy(g_fuse);
    {
        std::lock_guard<std::mutex> g(g_m.jobs_m);
        g_m.jobs.clear();
        g_m.jobs.push_back(nullptr);
        g_m.jobs_cv.notify_one();
    }
    for (open_file *f : g_m.files) {   /* the loop has ended: nobody else reads them */
        std::lock_guard<std::mutex> g(f->hs->m);
        g_m.h->close(f->hs->front);    /* a job still waiting on the server ends at once */
        if (f->hs->spare) g_m.h->close(f->hs->spare);
    }
    {
        std::lock_guard<std::mutex> g(g_m.idle_m);
        for (const auto &i : g_m.idle) {
            std::lock_guard<std::mutex> h(i.hs->m);
            g_m.h->close(i.hs->front);
            if (i.hs->spare) g_m.h->close(i.hs->spare);
        }
    }
    if (have_worker) pthread_join(w, nullptr);
    for (open_file *f : g_m.files) delete f;
    g_m.files.clear();
    idle_close_all();
    return status;
}

int cmd_mount(host *h, const options *o)
{
    static const char *const k_need[] = {"kxftpc_connect", "kxftpc_list_json", "kxftpc_open",
                                         "kxftpc_size", "kxftpc_read_at", "kxftpc_close",
                                         "kxftpc_disconnect", nullptr};
    if (host_need(h, k_need)) return k_exit_library;
    struct stat st;
    const char *why = stat(o->args[1], &st) ? strerror(errno)
                      : S_ISDIR(st.st_mode) ? nullptr
                                            : "not a folder";
    if (why) {
        fprintf(stderr, k_msg_not_folder, o->args[1], why);
        return k_exit_usage;
    }
    if (access("/dev/fuse", R_OK | W_OK)) {
        fprintf(stderr, k_msg_no_fuse_dev, strerror(errno));
        return k_exit_failed;
    }
    ftp_url u;
    std::string password;
    int status = prepare(h, o, &u, &password);
    secret_wipe(&password);
    if (status == k_exit_ok) {
        std::string fsname = "kxftpc:" + (u.user.empty() ? "" : u.user + "@") + u.host;
        for (char &c : fsname)
            if (c == ',' || c == ' ') c = '_';   /* would split the mount options */
        status = serve(o, fsname.c_str());
    }
    secret_wipe(&g_m.settings);
    h->disconnect();
    return status;
}

#endif
