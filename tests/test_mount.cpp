// kxftpc mount against the loopback real servers: the tool mounts a server and the test reads
// through the kernel as any program would, comparing every byte with the served tree on disk.
// A film made here with ffmpeg is probed and seeked with ffprobe and ffmpeg through the mount;
// the server's session is killed under a reading process; the mount is ended while a file is
// being read. Skips, with the reason, when FUSE cannot be used here.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "servers_env.h"

namespace {

using namespace std::chrono_literals;

bool in_ci()
{
    const char *ci = getenv("CI");
    return ci && !strcmp(ci, "true");
}

/* Why this machine cannot mount, or "". */
std::string fuse_missing()
{
    if (access("/dev/fuse", R_OK | W_OK))
        return std::string("/dev/fuse cannot be opened: ") + strerror(errno);
    if (geteuid() != 0 && system("command -v fusermount3 >/dev/null 2>&1"))
        return "fusermount3 is not installed (fuse3)";
    return "";
}

bool mounted(const std::string &dir)
{
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        f >> id >> parent >> dev >> root >> point;
        if (point == dir) return true;
    }
    return false;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Standard output of a shell command. */
std::string output_of(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

std::string shell_quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/* waitpid with a limit; the exit status, or -1 when it did not end in time. */
int wait_for(pid_t pid, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

/* One run of the tool's mount. */
struct mount_run {
    pid_t pid = -1;
    std::string dir;
    std::string log;   /* the mount's standard error */

    /* Starts kxftpc mount URL DIR with extra arguments, URL naming the folder sub of the
     * tree; true once DIR is mounted. */
    bool start(const server_env &env, const std::vector<std::string> &extra,
               const std::string &sub = "")
    {
        char tmpl[] = "/tmp/kxftpc-mnt.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        log = dir + ".log";
        std::string url = "ftp://" + env.user + "@" + env.host + ":" + std::to_string(env.port) +
                          (env.root.empty() && sub.empty() ? "/" : env.root + sub);
        std::vector<std::string> args = {KXFTPC_TOOL, "mount", url, dir, "--lib", KXFTPC_SO};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = fork();
        if (pid == 0) {
            setenv("KXFTPC_PASSWORD", env.password.c_str(), 1);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, 2);
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 500 && !mounted(dir); i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return mounted(dir);   /* the daemonised form: its parent has left */
            }
            std::this_thread::sleep_for(20ms);
        }
        return mounted(dir);
    }

    /* Signals the mount; its exit status, or -1 when it did not end within 10 s. */
    int stop(int sig = SIGTERM)
    {
        if (pid <= 0) return -1;
        kill(pid, sig);
        int status = wait_for(pid, 10s);
        if (status < 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        pid = -1;
        return status;
    }

    ~mount_run()
    {
        if (pid > 0) stop();
        if (!dir.empty() && mounted(dir))
            (void)!system(("fusermount3 -uz " + shell_quoted(dir) + " 2>/dev/null").c_str());
        if (!dir.empty()) rmdir(dir.c_str());
        if (!log.empty()) unlink(log.c_str());
    }
};

/* ---- the server's end of the mount's connections ----------------------------------------- */

/* "local remote" address pairs (hex, as /proc/net/tcp writes them) by socket inode. */
std::map<std::string, std::pair<std::string, std::string>> tcp_sockets()
{
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const char *file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, st, q, tr, rt, uid, to, inode;
            f >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> to >> inode;
            out[inode] = {local, remote};
        }
    }
    return out;
}

std::set<std::string> socket_inodes(pid_t pid)
{
    std::set<std::string> out;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        char target[256];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (!strncmp(target, "socket:[", 8))
            out.insert(std::string(target + 8, strlen(target) - 9));
    }
    closedir(d);
    return out;
}

/* Kills the server processes that hold the far end of one of pid's TCP connections: the
 * sessions of that client alone, whoever else uses the same server. Returns how many. */
int kill_sessions_of(pid_t pid)
{
    auto socks = tcp_sockets();
    std::set<std::pair<std::string, std::string>> far;
    for (const std::string &ino : socket_inodes(pid)) {
        auto it = socks.find(ino);
        if (it != socks.end()) far.insert({it->second.second, it->second.first});
    }
    std::set<std::string> far_inodes;
    for (const auto &[ino, ends] : socks)
        if (far.count(ends)) far_inodes.insert(ino);
    int killed = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
        pid_t p = atoi(e->d_name);
        if (p <= 0 || p == pid) continue;
        for (const std::string &ino : socket_inodes(p))
            if (far_inodes.count(ino)) {
                killed += kill(p, SIGKILL) == 0;
                break;
            }
    }
    closedir(d);
    return killed;
}

/* ---- the film ----------------------------------------------------------------------------- */

/* A film with its index at the end, as ffmpeg writes an MP4, in a hidden folder of the served
 * tree (the listing tests never show hidden names), one per test process. */
struct film {
    std::string rel, disk;
    std::string why_not;

    void make(const std::string &tree)
    {
        if (system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1")) {
            why_not = "ffmpeg and ffprobe are not installed";
            return;
        }
        std::string folder = tree + "/.kxftpc-mount";
        mkdir(folder.c_str(), 0755);
        chmod(folder.c_str(), 0755);
        rel = "/.kxftpc-mount/film-" + std::to_string(getpid()) + ".mp4";
        disk = tree + rel;
        std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=40"
                          " -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p " +
                          shell_quoted(disk);
        if (system(cmd.c_str()) || access(disk.c_str(), R_OK)) why_not = "ffmpeg made no film";
        chmod(disk.c_str(), 0644);
    }

    ~film()
    {
        if (!disk.empty()) unlink(disk.c_str());
    }
};

film *g_film;

/* The film, made at the first test that needs it (in the tree every server serves). */
const film &film_get(const std::string &tree)
{
    if (!g_film) {
        g_film = new film;
        g_film->make(tree);
    }
    return *g_film;
}

/* Skips a test that needs the film when there is none (fails in CI, which installs ffmpeg). */
#define REQUIRE_FILM()                                                                        \
    do {                                                                                      \
        std::string why = film_get(env.tree).why_not;                                         \
        if (!why.empty()) {                                                                   \
            if (in_ci()) FAIL() << why;                                                       \
            GTEST_SKIP() << why;                                                              \
        }                                                                                     \
    } while (0)

/* ---- the fixture -------------------------------------------------------------------------- */

class mount_test : public ::testing::TestWithParam<const char *> {
  protected:
    server_env env;
    mount_run m;

    static void TearDownTestSuite()
    {
        delete g_film;
        g_film = nullptr;
    }

    void SetUp() override
    {
        std::string why = fuse_missing();
        if (!why.empty()) GTEST_SKIP() << "FUSE cannot be used here: " << why;
        REQUIRE_SERVER(env, GetParam());
        ASSERT_TRUE(m.start(env, {"-f"})) << "kxftpc mount did not mount " << GetParam();
    }

    mount_run film_mount;

    /* The film's path in a mount of its own folder: a server may list no dot names, but it
     * lists the folder it is asked for. "" when that mount failed. */
    std::string film_path()
    {
        std::string rel = g_film->rel, folder = rel.substr(0, rel.rfind('/'));
        if (!film_mount.start(env, {"-f"}, folder)) return "";
        return film_mount.dir + rel.substr(folder.size());
    }

    /* Every mount ends cleanly at SIGTERM: status 0 (a leak under the sanitizers fails it). */
    void TearDown() override
    {
        for (mount_run *r : {&m, &film_mount}) {
            if (r->pid <= 0) continue;
            EXPECT_EQ(r->stop(), 0) << "the mount did not end cleanly";
        }
    }

    /* The server's path of a tree path, within the mount. */
    std::string in_mount(const std::string &rel) const { return m.dir + rel; }
};

bool is_utf8(const std::string &s)
{
    char out[4096];
    return kxftpc_decode_name(s.c_str(), out, sizeof out) >= 0 && s == out;
}

struct disk_entry {
    bool folder;
    long long size;
};

/* A folder of the tree as a mount should show it: links followed, links to nowhere and
 * (the hidden test folder aside) nothing left out. */
std::map<std::string, disk_entry> disk_folder(const std::string &dir)
{
    std::map<std::string, disk_entry> out;
    DIR *d = opendir(dir.c_str());
    while (d && (errno = 0, true)) {
        dirent *e = readdir(d);
        if (!e) break;
        std::string n = e->d_name;
        struct stat st;
        if (n == "." || n == ".." || stat((dir + "/" + n).c_str(), &st)) continue;
        out[n] = {S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : (long long)st.st_size};
    }
    if (d) closedir(d);
    return out;
}

std::map<std::string, disk_entry> mount_folder(const std::string &dir, int *err)
{
    std::map<std::string, disk_entry> out;
    DIR *d = opendir(dir.c_str());
    *err = d ? 0 : errno;
    while (d) {
        errno = 0;
        dirent *e = readdir(d);
        if (!e) {
            *err = errno;
            break;
        }
        std::string n = e->d_name;
        struct stat st;
        if (n == "." || n == "..") continue;
        if (stat((dir + "/" + n).c_str(), &st)) *err = errno;
        out[n] = {S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : (long long)st.st_size};
    }
    if (d) closedir(d);
    return out;
}

/* ---- tests -------------------------------------------------------------------------------- */

/* Every folder of the tree lists its entries with their kinds and sizes, and every file reads
 * whole, byte for byte. Names that are not UTF-8 are shown as the library displays them: each
 * such entry reads one of the folder's files whose raw name is not UTF-8. */
TEST_P(mount_test, folders_and_whole_files_match_the_tree)
{
    std::vector<std::string> todo = {""};
    int files = 0;
    while (!todo.empty()) {
        std::string rel = todo.back();
        todo.pop_back();
        SCOPED_TRACE("folder \"" + rel + "/\"");
        auto want = disk_folder(env.tree + rel);
        int err = 0;
        auto got = mount_folder(in_mount(env.root + rel), &err);
        EXPECT_EQ(err, 0) << strerror(err);
        std::set<std::string> odd_contents;
        for (const auto &[name, e] : want)
            if (!is_utf8(name) && !e.folder)
                odd_contents.insert(slurp(env.tree + rel + "/" + name));
        for (const auto &[name, e] : got) {
            std::string path = in_mount(env.root + rel + "/" + name);
            auto w = want.find(name);
            if (w == want.end()) {
                EXPECT_TRUE(!e.folder && odd_contents.count(slurp(path)))
                    << "\"" << name << "\" is no file of the tree";
                continue;
            }
            EXPECT_EQ(e.folder, w->second.folder) << name;
            if (e.folder) {
                /* private/ and locked/ hold what the servers refuse to read */
                if (name != "private" && name != "locked" && name != "linkdir" &&
                    name != ".kxftpc-mount")
                    todo.push_back(rel + "/" + name);
                continue;
            }
            EXPECT_EQ(e.size, w->second.size) << name;
            EXPECT_TRUE(slurp(path) == slurp(env.tree + rel + "/" + name))
                << "the bytes of \"" << name << "\" differ";
            files++;
        }
        for (const auto &[name, e] : want) {
            if (is_utf8(name) && name[0] != '.') {   /* some servers never list dot files */
                EXPECT_TRUE(got.count(name)) << "\"" << name << "\" is missing from the mount";
            }
        }
    }
    EXPECT_GE(files, 8);
}

/* A folder costs its one listing, however its files are looked at: stat of every entry,
 * access, a second ls; never a command per file. */
TEST_P(mount_test, a_folder_costs_one_listing)
{
    mount_run t;
    ASSERT_TRUE(t.start(env, {"-f", "--trace"}, "/music"));
    for (int pass = 0; pass < 2; pass++) {
        int err = 0;
        auto got = mount_folder(t.dir, &err);
        EXPECT_EQ(err, 0) << strerror(err);
        EXPECT_EQ(got.size(), 2u);
        for (const auto &[name, e] : got) EXPECT_EQ(access((t.dir + "/" + name).c_str(), R_OK), 0);
    }
    EXPECT_EQ(t.stop(), 0);
    std::istringstream trace(slurp(t.log));
    int listings = 0, per_file = 0;
    auto has = [](const std::string &line, const char *command) {
        return line.find(std::string("> ") + command) != std::string::npos;
    };
    for (std::string line; std::getline(trace, line);) {
        listings += has(line, "LIST") || has(line, "MLSD");
        per_file += has(line, "SIZE") || has(line, "MDTM") || has(line, "MLST");
    }
    EXPECT_EQ(listings, 1) << "the folder was listed more than once";
    EXPECT_EQ(per_file, 0) << "a command was sent for a file";
}

/* Reads at any offset through the kernel: the head, the tail, backwards, short skips forward
 * and long ones, a range over the end and one past it. */
TEST_P(mount_test, random_ranges_read_the_files_bytes)
{
    std::string want = env.file("/random.bin");
    ASSERT_GT(want.size(), 64u << 20);
    long long size = (long long)want.size();
    int fd = open(in_mount(env.root + "/random.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct {
        long long offset, length;
    } const k_ranges[] = {
        {0, 4096},          {size - 5000, 5000},   {4096, 70000},      {200000, 100000},
        {520000, 10},       {40 << 20, 1 << 20},   {(40 << 20) + (1 << 20) + 150000, 65536},
        {12345, 54321},     {size - 10, 100},      {size, 4096},       {size + 4096, 10},
        {33 << 20, 3 << 20},
    };
    for (const auto &r : k_ranges) {
        std::vector<char> buf((size_t)r.length);
        ssize_t n = pread(fd, buf.data(), buf.size(), r.offset);
        long long expect = std::max(0LL, std::min(r.length, size - r.offset));
        ASSERT_EQ(n, expect) << "read " << r.length << " at " << r.offset << ": "
                             << (n < 0 ? strerror(errno) : "short");
        EXPECT_TRUE(n <= 0 || !memcmp(buf.data(), want.data() + r.offset, (size_t)n))
            << "wrong bytes in " << r.length << " at " << r.offset;
    }
    close(fd);
}

/* Writes are refused as on a read-only filesystem; a missing name is ENOENT; a folder the
 * server refuses to enter is not readable. */
TEST_P(mount_test, writes_and_missing_names_fail_with_their_errno)
{
    std::string root = in_mount(env.root);
    struct {
        const char *what;
        std::function<int()> call;
        int err;
    } const k_cases[] = {
        {"create", [&] { return open((root + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644); },
         EROFS},
        {"open to write", [&] { return open((root + "/random.bin").c_str(), O_RDWR); }, EROFS},
        {"mkdir", [&] { return mkdir((root + "/newdir").c_str(), 0755); }, EROFS},
        {"unlink", [&] { return unlink((root + "/empty.dat").c_str()); }, EROFS},
        {"missing", [&] { return open((root + "/no such file").c_str(), O_RDONLY); }, ENOENT},
        {"missing folder", [&] { return open((root + "/nowhere/x").c_str(), O_RDONLY); }, ENOENT},
    };
    for (const auto &c : k_cases) {
        errno = 0;
        int rc = c.call();
        int err = errno;
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_EQ(err, c.err) << c.what << ": " << strerror(err);
        if (rc >= 0 && c.what[0] != 'm') close(rc);
    }
    std::string secret = slurp(root + "/private/secret.txt");
    EXPECT_EQ(secret, "") << "the server's refused folder was read";
}

/* ffprobe and ffmpeg seeks through the mount see exactly what they see in the local film. */
TEST_P(mount_test, ffprobe_and_ffmpeg_seeks_on_a_film)
{
    REQUIRE_FILM();
    std::string path = film_path();
    ASSERT_FALSE(path.empty()) << "the film's folder did not mount";
    std::string probe = "ffprobe -v error -show_entries format=duration:stream=nb_frames "
                        "-of csv=p=0 ";
    std::string local = output_of(probe + shell_quoted(g_film->disk));
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(output_of(probe + shell_quoted(path)), local);
    for (const char *t : {"31.5", "3", "17.2", "0", "39"}) {
        SCOPED_TRACE(std::string("seek to ") + t + " s");
        std::string grab = std::string("ffmpeg -v error -ss ") + t +
                           " -i %s -frames:v 1 -f rawvideo -pix_fmt rgb24 - | md5sum";
        char cmd[8192];
        snprintf(cmd, sizeof cmd, grab.c_str(), shell_quoted(g_film->disk).c_str());
        std::string want = output_of(cmd);
        snprintf(cmd, sizeof cmd, grab.c_str(), shell_quoted(path).c_str());
        EXPECT_EQ(output_of(cmd), want);
    }
}

/* The server's sessions are killed while a process reads the film: the read goes on, healed
 * by the library, and every byte is right. */
TEST_P(mount_test, a_killed_session_heals_under_a_reader)
{
    REQUIRE_FILM();
    std::string path = film_path();
    ASSERT_FALSE(path.empty()) << "the film's folder did not mount";
    std::string want = slurp(g_film->disk);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string got;
    std::vector<char> buf(65536);
    bool killed = false;
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) != 0;) {
        ASSERT_GT(n, 0) << "read at " << got.size() << ": " << strerror(errno);
        got.append(buf.data(), (size_t)n);
        if (!killed && got.size() >= want.size() / 3) {
            ASSERT_GT(kill_sessions_of(film_mount.pid), 0) << "no session of the mount was found";
            killed = true;
        }
    }
    close(fd);
    EXPECT_TRUE(killed);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes read across the killed session differ";
}

/* SIGTERM ends the mount while a process reads: the mount unmounts and exits 0 at once, and
 * the reader's next read fails instead of hanging. */
TEST_P(mount_test, unmount_while_reading)
{
    int fd = open(in_mount(env.root + "/random.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::atomic<int> reads{0}, last_errno{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buf(65536);
        for (off_t at = 0;; at += 65536) {
            ssize_t n = pread(fd, buf.data(), buf.size(), at % (60 << 20));
            if (n <= 0) {
                last_errno = n < 0 ? errno : 0;
                break;
            }
            reads++;
            std::this_thread::sleep_for(5ms);
        }
        done = true;
    });
    while (reads < 20) std::this_thread::sleep_for(5ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m.stop(SIGTERM), 0) << "the mount did not end cleanly within 10 s";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(mounted(m.dir));
    for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done) << "the reader still hangs after the unmount";
    if (done) {
        EXPECT_NE(last_errno, 0);
    } else {
        (void)!system(("fusermount3 -uz " + shell_quoted(m.dir)).c_str());
    }
    reader.join();
    close(fd);
}

/* Without -f the mount goes to the background; kxftpc umount ends it. */
TEST_P(mount_test, background_mount_and_umount)
{
    mount_run bg;
    ASSERT_TRUE(bg.start(env, {})) << "the background mount did not mount";
    EXPECT_EQ(wait_for(bg.pid, 5s), 0) << "the mount stayed in the foreground";
    bg.pid = -1;
    EXPECT_EQ(slurp(bg.dir + env.root + "/music/song one.mp3"), "one two three\n");
    std::string umount = std::string(KXFTPC_TOOL) + " umount " + shell_quoted(bg.dir);
    EXPECT_EQ(system(umount.c_str()), 0);
    EXPECT_FALSE(mounted(bg.dir));
}

INSTANTIATE_TEST_SUITE_P(servers, mount_test, ::testing::Values("vsftpd", "proftpd"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
