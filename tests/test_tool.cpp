// The kxftpc command-line host, run as a separate program: its command line, its help, its exit
// statuses, the listing probe on a real server's capture, the simulated server behind --fake,
// the demo tour, and a loopback vsftpd when scripts/servers has started one.
#include "kxftpc.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace {

struct run_result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string temp_path(const char *tag)
{
    return std::string(::testing::TempDir()) + "kxftpc_tool_" + std::to_string(getpid()) + "_" + tag;
}

// Runs the tool with args; env entries ("NAME=value") are added to a copy of the environment
// without KXFTPC_PASSWORD and KXFTPC_TRACE, so the caller's shell never leaks in. With tty,
// standard error is a pseudo-terminal whose output lands in err.
run_result run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
               bool tty = false)
{
    std::string out_path = temp_path("out"), err_path = temp_path("err");
    int master = -1;
    if (tty) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) || unlockpt(master)) return run_result();
    }
    const char *tty_name = tty ? ptsname(master) : nullptr;
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = tty ? open(tty_name, O_RDWR | O_NOCTTY)
                    : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        unsetenv("KXFTPC_PASSWORD");
        unsetenv("KXFTPC_TRACE");
        for (const std::string &kv : env) putenv(const_cast<char *>(kv.c_str()));
        std::vector<char *> argv{const_cast<char *>(KXFTPC_TOOL)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(KXFTPC_TOOL, argv.data());
        _exit(127);
    }
    run_result r;
    int ws = 0;
    if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    r.out = slurp(out_path);
    unlink(out_path.c_str());
    if (tty) {
        // What the terminal holds is still readable after the tool has ended.
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) r.err.append(buf, (size_t)n);
        close(master);
    } else {
        r.err = slurp(err_path);
        unlink(err_path.c_str());
    }
    return r;
}

std::string describe(const std::vector<std::string> &args, const run_result &r)
{
    std::string s = "kxftpc";
    for (const std::string &a : args) s += " " + a;
    return s + "\n  exit status " + std::to_string(r.status) + "\n  stdout: " + r.out +
           "\n  stderr: " + r.err;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The simulated server needs kxftpc_use_fake in the shared object the tool loads.
bool library_has(const char *name)
{
    void *so = dlopen(KXFTPC_SO, RTLD_NOW | RTLD_LOCAL);
    bool found = so && dlsym(so, name);
    if (so) dlclose(so);
    return found;
}

#define REQUIRE_FAKE()                                                                         \
    do {                                                                                       \
        if (!library_has("kxftpc_use_fake"))                                                   \
            GTEST_SKIP() << "the library has no simulated server to select yet";               \
    } while (0)

// The bytes of a file of the demo library, from the simulated server's content rule.
std::string demo_bytes(const char *path, int64_t size, int64_t offset, int32_t length)
{
    kxftpc_fake_reset();
    EXPECT_EQ(kxftpc_fake_add(path, 0, size, 0, nullptr), 0);
    std::string b((size_t)length, '\0');
    int32_t n = kxftpc_fake_expect(path, offset, &b[0], length);
    b.resize(n > 0 ? (size_t)n : 0);
    kxftpc_fake_reset();
    return b;
}

const char k_film[] = "/video/Films/Big Journey (2024).mkv";
const char k_film_url[] = "ftp://any/video/Films/Big%20Journey%20%282024%29.mkv";
const int64_t k_film_size = 700LL * 1024 * 1024 + 12345;

} // namespace

// ---------------------------------------------------------------------------------------------
// Command line, help and exit statuses
// ---------------------------------------------------------------------------------------------

TEST(ToolCommandLine, FaultsExitWithTheirStatusAndSayWhatIsWrong)
{
    struct fault {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const fault faults[] = {
        {{}, 2, "usage: kxftpc COMMAND"},
        {{"frob"}, 2, "unknown command \"frob\""},
        {{"ls"}, 2, "usage: kxftpc ls URL"},
        {{"ls", "ftp://h/", "ftp://h/b"}, 2, "usage: kxftpc ls URL"},
        {{"ls", "ftp://h/", "--offset", "5"}, 2, "unknown option --offset"},
        {{"cat", "ftp://h/a", "--offset"}, 2, "--offset needs a value"},
        {{"cat", "ftp://h/a", "--length", "-5"}, 2, "--length takes a number"},
        {{"cat", "ftp://h/a", "--offset=12Q"}, 2, "--offset takes a number"},
        {{"probe-listing", "x", "--hint", "vms"}, 2, "--hint takes unix, dos"},
        {{"ls", "--json=yes", "ftp://h/"}, 2, "--json takes no value"},
        {{"ls", "http://h/"}, 2, "does not begin with ftp://"},
        {{"ls", "ftp://bob:secret@h/"}, 2, "a password has no place in a URL"},
        {{"ls", "ftp://h:0/"}, 2, "the port is not 1..65535"},
        {{"ls", "ftp://h:65536/"}, 2, "the port is not 1..65535"},
        {{"ls", "ftp://[::1/"}, 2, "IPv6"},
        {{"ls", "ftp:///music"}, 2, "no host"},
        {{"ls", "ftp://h/a%00b"}, 2, "percent-encoding"},
        {{"ls", "ftp://h/a%4"}, 2, "percent-encoding"},
        {{"info", "--lib", "/nonexistent/libkxftpc.so"}, 3, "cannot load /nonexistent/libkxftpc.so"},
        {{"probe-listing", "/nonexistent/listing.txt"}, 1, "cannot open /nonexistent/listing.txt"},
    };
    for (const fault &f : faults) {
        run_result r = run(f.args);
        EXPECT_EQ(r.status, f.status) << describe(f.args, r);
        EXPECT_TRUE(has(r.err, f.says)) << "expected \"" << f.says << "\"\n" << describe(f.args, r);
        EXPECT_EQ(r.out, "") << describe(f.args, r);
    }
}

TEST(ToolCommandLine, HelpNamesEveryCommandAndTheExitStatuses)
{
    run_result all = run({"--help"});
    EXPECT_EQ(all.status, 0);
    for (const char *c : {"ls URL", "cat URL", "url URL", "session URL", "validate SETTINGS",
                          "probe-listing FILE", "demo", "info", "refusals", "KXFTPC_PASSWORD",
                          "14 KXFTPC_E_CONN", "20 KXFTPC_E_USAGE"})
        EXPECT_TRUE(has(all.out, c)) << "missing \"" << c << "\" in:\n" << all.out;

    for (const char *c : {"ls", "cat", "url", "session", "validate", "probe-listing", "demo",
                          "info", "refusals"}) {
        run_result one = run({c, "--help"});
        EXPECT_EQ(one.status, 0) << c;
        EXPECT_TRUE(has(one.out, std::string("usage: kxftpc ") + c)) << one.out;
        EXPECT_TRUE(has(one.out, "11 KXFTPC_E_AUTH")) << one.out;
    }
    run_result cat = run({"cat", "--help"});
    EXPECT_TRUE(has(cat.out, "--offset") && has(cat.out, "--password-file") &&
                has(cat.out, "progress"))
        << cat.out;
}

TEST(ToolCommandLine, MissingExportIsNamedNotACrash)
{
    // Any shared object without the exports stands in for an older or partial library.
    run_result r = run({"info", "--lib", "libm.so.6"});
    EXPECT_EQ(r.status, 3) << describe({"info"}, r);
    EXPECT_TRUE(has(r.err, "does not export kxrch_get")) << r.err;
}

// ---------------------------------------------------------------------------------------------
// probe-listing on real servers' captures
// ---------------------------------------------------------------------------------------------

TEST(ToolProbeListing, ReadsARealServerCapture)
{
    std::string file = std::string(KXFTPC_TESTDATA) + "/servers/vsftpd-3.0.3/list_media.txt";
    // The capture's moment, so dates without a year land in 2026.
    std::vector<std::string> args{"probe-listing", file, "--clock", "1797091860"};
    run_result r = run(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    for (const char *line : {"dialect unix, 0 lines rejected", "video clips/",
                             "2019-03-04", "\xE4\xBD\xA0\xE5\xA5\xBD.mkv",
                             "linkfile.mp3 -> music/song one.mp3"})
        EXPECT_TRUE(has(r.out, line)) << "missing \"" << line << "\" in:\n" << r.out;

    std::string mlsd = std::string(KXFTPC_TESTDATA) + "/servers/proftpd-1.3.8/mlsd_media.txt";
    run_result j = run({"probe-listing", mlsd, "--hint", "mlsd", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    rapidjson::Document d;
    d.Parse(j.out.c_str());
    ASSERT_TRUE(d.IsObject()) << j.out;
    EXPECT_STREQ(d["dialect"].GetString(), "mlsd");
    EXPECT_TRUE(has(j.out, "\"hidden\":true")) << "the probe marks .cache hidden: " << j.out;
}

TEST(ToolProbeListing, UnreadableListingGivesTheLibraryMessageAndCode)
{
    std::string file = temp_path("garbage");
    std::ofstream(file) << "this is not a listing\r\nneither is this\r\n";
    run_result r = run({"probe-listing", file});
    unlink(file.c_str());
    EXPECT_EQ(r.status, 15);
    EXPECT_TRUE(has(r.err, "listing is in no known dialect (2 lines rejected)")) << r.err;
    EXPECT_TRUE(has(r.err, "-5 KXFTPC_E_FAIL")) << r.err;
}

TEST(ToolProbeListing, ServerNamesCannotDriveTheTerminal)
{
    std::string file = temp_path("escapes");
    std::ofstream(file) << "-rw-r--r--   1 u  g   5 Jan 01  2020 evil\x1b]0;owned\x07name\r\n"
                           "-rw-r--r--   1 u  g   5 Jan 01  2020 c1\xc2\x9b" "2Jname\r\n";
    run_result r = run({"probe-listing", file});
    unlink(file.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "evil?]0;owned?name\n")) << r.out;
    EXPECT_TRUE(has(r.out, "c1?2Jname\n")) << r.out;
}

// ---------------------------------------------------------------------------------------------
// The simulated server behind --fake, and the demo
// ---------------------------------------------------------------------------------------------

TEST(ToolFake, LsShowsTheDemoLibraryWithDecodedNamesAndLinks)
{
    REQUIRE_FAKE();
    run_result r = run({"ls", "--fake", "ftp://any/music"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {"Aurora Quartet/", "\xE4\xBD\xA0\xE5\xA5\xBD.mp3",
                             "favourites/ -> Aurora Quartet", "4 items"})
        EXPECT_TRUE(has(r.out, line)) << "missing \"" << line << "\" in:\n" << r.out;

    // --encoding reads the same bytes as the server's code page says.
    run_result latin = run({"ls", "--fake", "--encoding", "latin-1", "ftp://any/music"});
    ASSERT_EQ(latin.status, 0) << latin.err;
    EXPECT_TRUE(has(latin.out, "\xC3\x84\xC3\xA3\xC2\xBA\xC3\x83.mp3")) << latin.out;
    run_result bad = run({"ls", "--fake", "--encoding", "latin1", "ftp://any/music"});
    EXPECT_EQ(bad.status, 18);
    EXPECT_TRUE(has(bad.err, "NameEncoding must be one of auto, utf-8, gbk, latin-1")) << bad.err;

    // --json: one item document per line, each with the path a host hands back.
    run_result j = run({"ls", "--fake", "--json", "ftp://any/video"});
    ASSERT_EQ(j.status, 0) << j.err;
    std::istringstream lines(j.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        ASSERT_TRUE(d.IsObject() && d.HasMember("path")) << line;
        EXPECT_EQ(std::string(d["path"].GetString()).rfind("/video/", 0), 0u) << line;
        n++;
    }
    EXPECT_EQ(n, 2) << "Films and Concerts; the hidden .thumbnails is left out:\n" << j.out;
}

TEST(ToolFake, CatDeliversTheServersBytesForAnyRange)
{
    REQUIRE_FAKE();
    const char *gbk_url = "ftp://any/music/%C4%E3%BA%C3.mp3";
    const char *gbk_path = "/music/\xC4\xE3\xBA\xC3.mp3";
    const int64_t gbk_size = 5LL * 1024 * 1024 + 999;
    struct range {
        const char *url, *path;
        int64_t size;
        const char *offset, *length;
        int64_t from;
        int32_t count;
    };
    const range ranges[] = {
        {k_film_url, k_film, k_film_size, "0", "100000", 0, 100000},
        {k_film_url, k_film, k_film_size, "3M", "70K", 3 << 20, 70 << 10},
        // A length past the end gets the rest only; an offset at the end gets nothing.
        {k_film_url, k_film, k_film_size, "734015000", "10K", 734015000,
         (int32_t)(k_film_size - 734015000)},
        {k_film_url, k_film, k_film_size, "734015545", "10", k_film_size, 0},
        // Raw bytes that are not UTF-8 reach the server unchanged.
        {gbk_url, gbk_path, gbk_size, "5242000", "64K", 5242000, (int32_t)(gbk_size - 5242000)},
    };
    for (const range &g : ranges) {
        std::vector<std::string> args{"cat", "--fake", g.url, "--offset", g.offset,
                                      "--length", g.length};
        run_result r = run(args);
        ASSERT_EQ(r.status, 0) << describe(args, r);
        EXPECT_TRUE(r.out == demo_bytes(g.path, g.size, g.from, g.count))
            << "wrong bytes from " << g.url << " at " << g.offset << ": " << r.out.size()
            << " bytes";
    }
}

TEST(ToolFake, CatToAFileShowsProgressOnlyOnATerminal)
{
    REQUIRE_FAKE();
    std::string file = temp_path("cat");
    const char *url = "ftp://any/music/Aurora%20Quartet/cover.jpg";
    const int64_t size = 245760 + 311;
    run_result quiet = run({"cat", "--fake", url, "--output", file});
    std::string got = slurp(file);
    run_result shown = run({"cat", "--fake", url, "--output", file}, {}, true);
    unlink(file.c_str());
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "") << "no terminal, no progress line";
    EXPECT_TRUE(got == demo_bytes("/music/Aurora Quartet/cover.jpg", size, 0, (int32_t)size))
        << got.size() << " bytes";
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(has(shown.err, "\r240.3 KiB of 240.3 KiB")) << shown.err;
}

TEST(ToolFake, FailuresCarryTheLibraryMessageAndTheCodesStatus)
{
    REQUIRE_FAKE();
    std::string pw = temp_path("pw");
    std::ofstream(pw) << "not-the-password-77\nsecond line\n";
    struct failure {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const failure failures[] = {
        {{"cat", "--fake", "ftp://any/no-such-file.mkv"}, 12, "(code -2 KXFTPC_E_NOT_FOUND)"},
        {{"url", "--fake", "ftp://any/music"}, 12, "-2 KXFTPC_E_NOT_FOUND"},
        {{"ls", "--fake", "ftp://demo@any/", "--password-file", pw}, 11, "PASS: 530"},
        {{"ls", "--fake", "ftp://any/a%0D%0ADELE%20x"}, 18, "command injection"},
    };
    for (const failure &f : failures) {
        run_result r = run(f.args);
        EXPECT_EQ(r.status, f.status) << describe(f.args, r);
        EXPECT_TRUE(has(r.err, f.says)) << "expected \"" << f.says << "\"\n" << describe(f.args, r);
        EXPECT_FALSE(has(r.err + r.out, "not-the-password-77")) << describe(f.args, r);
    }
    unlink(pw.c_str());
}

TEST(ToolFake, UrlNamesTheFileAndTheUserButNeverThePassword)
{
    REQUIRE_FAKE();
    run_result anon = run({"url", "--fake", k_film_url});
    ASSERT_EQ(anon.status, 0) << anon.err;
    EXPECT_TRUE(has(anon.out, "url   ftp://any:21/%2Fvideo/Films/Big%20Journey%20%282024%29.mkv\n"))
        << anon.out;
    EXPECT_TRUE(has(anon.out, "size  734015545 (700.0 MiB)")) << anon.out;

    std::string named_url = "ftp://demo@any/video/Films/Night%20Harbour.mp4";
    run_result named = run({"url", "--fake", named_url, "--json"},
                           {std::string("KXFTPC_PASSWORD=tour-secret-42")});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(has(named.out, "\"url\":\"ftp://demo@any:21/%2Fvideo/Films/Night%20Harbour.mp4\""))
        << named.out;
    EXPECT_FALSE(has(named.out, "tour-secret-42")) << named.out;

    // A name that is not UTF-8 travels to the library escaped and comes back as its raw bytes.
    run_result gbk = run({"url", "--fake", "ftp://any/music/%C4%E3%BA%C3.mp3"});
    ASSERT_EQ(gbk.status, 0) << gbk.err;
    EXPECT_TRUE(has(gbk.out, "url   ftp://any:21/%2Fmusic/%C4%E3%BA%C3.mp3\n")) << gbk.out;
}

TEST(ToolFake, TraceShowsTheExchangeWithThePasswordMasked)
{
    REQUIRE_FAKE();
    run_result r = run({"session", "--fake", "--trace", "ftp://demo@any/music"},
                       {std::string("KXFTPC_PASSWORD=tour-secret-42")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "kxftpc > PASS ***")) << r.err;
    EXPECT_TRUE(has(r.err, "kxftpc > MLSD")) << r.err;
    EXPECT_FALSE(has(r.err, "tour-secret-42")) << r.err;
    EXPECT_TRUE(has(r.out, "\"connected\":true") && has(r.out, "\"dialect\":\"mlsd\"")) << r.out;
}

TEST(ToolFake, ValidateReadsTheSettingsFile)
{
    REQUIRE_FAKE();
    std::string file = temp_path("settings");
    std::ofstream(file) << R"({"HostName":"ftp://media.example/music","UserName":"demo",)"
                           R"("Password":"tour-secret-42","ID":"lib-1"})";
    run_result ok = run({"validate", "--fake", file});
    std::ofstream(file) << R"({"HostName":"media.example","ServerPort":"65535"})";
    run_result bad = run({"validate", "--fake", file});
    unlink(file.c_str());
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "{\"RuntimeType\":\"FTP\"}\n");
    EXPECT_EQ(bad.status, 18) << bad.err;
    EXPECT_TRUE(has(bad.err, "ServerPort \"65535\" is not 1..65534")) << bad.err;
}

TEST(ToolDemo, TourPassesEveryCheck)
{
    REQUIRE_FAKE();
    run_result r = run({"demo"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, " checks, 0 failed")) << r.out;
    EXPECT_FALSE(has(r.out, "FAILED")) << r.out;
    EXPECT_FALSE(has(r.out, "tour-secret-42")) << "the demo printed its password:\n" << r.out;
}

// ---------------------------------------------------------------------------------------------
// A loopback vsftpd (scripts/servers start)
// ---------------------------------------------------------------------------------------------

namespace {

struct vsftpd {
    std::string host, port, tree;
};

// The env file scripts/servers writes; absent when no server runs.
bool vsftpd_find(vsftpd *v)
{
    const char *dir = getenv("KXFTPC_SERVERS_DIR");
    std::string path = std::string(dir ? dir : KXFTPC_SOURCE_DIR "/build/servers") + "/vsftpd.env";
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), val = line.substr(eq + 1);
        if (k == "KXFTPC_VSFTPD_HOST") v->host = val;
        if (k == "KXFTPC_VSFTPD_PORT") v->port = val;
        if (k == "KXFTPC_VSFTPD_TREE") v->tree = val;
    }
    return !v->host.empty() && !v->port.empty() && !v->tree.empty();
}

} // namespace

class ToolVsftpd : public ::testing::Test {
protected:
    vsftpd v;
    std::string base;
    void SetUp() override
    {
        if (!vsftpd_find(&v)) {
            const char *ci = getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "CI=true but no loopback vsftpd runs";
            GTEST_SKIP() << "no loopback vsftpd (scripts/servers start)";
        }
        base = "ftp://" + v.host + ":" + v.port;
    }
};

TEST_F(ToolVsftpd, LsCatAndUrlAgreeWithTheServedTree)
{
    run_result ls = run({"ls", base + "/"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_TRUE(has(ls.out, "random.bin") && has(ls.out, "music/")) << ls.out;
    EXPECT_FALSE(has(ls.out, ".hidden.nfo")) << ls.out;

    std::string file = slurp(v.tree + "/random.bin");
    ASSERT_GT(file.size(), 70000u);
    run_result cat = run({"cat", base + "/random.bin", "--offset", "1000", "--length", "65000"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == file.substr(1000, 65000)) << cat.out.size() << " bytes";

    run_result song = run({"cat", base + "/music/song%20one.mp3"});
    EXPECT_EQ(song.status, 0) << song.err;
    EXPECT_EQ(song.out, slurp(v.tree + "/music/song one.mp3"));

    run_result url = run({"url", base + "/random.bin"});
    ASSERT_EQ(url.status, 0) << url.err;
    EXPECT_TRUE(has(url.out, "size  " + std::to_string(file.size()))) << url.out;

    // A Latin-1 name: the stream URL operation gets it escaped and sends the raw bytes.
    run_result latin = run({"url", base + "/caf%E9.txt"});
    EXPECT_EQ(latin.status, 0) << latin.err;
    EXPECT_TRUE(has(latin.out, "/%2Fcaf%E9.txt\n") && has(latin.out, "size  13\n")) << latin.out;

    run_result missing = run({"cat", base + "/no-such-file"});
    EXPECT_EQ(missing.status, 12) << missing.err;
}
