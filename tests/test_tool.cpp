// The kxftpc command-line host, run as a separate program: its command line, its help, its exit
// statuses, the listing probe on a real server's capture, the simulated server behind --fake,
// the demo tour, and a loopback vsftpd when scripts/servers has started one.
#include "kxftpc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "servers_env.h"
#include "tls_env.h"

namespace {

// Collects one run of the tool: status stays -1 when the child could not be started or ended
// without a normal exit (for example killed by a signal), and out and err hold whatever the
// standard streams captured.
struct run_result {
    int status = -1;
    std::string out, err;
};

// Reads a whole file as raw bytes; a path that cannot be opened gives an empty string, which
// callers use to mean "no file" (a missing local "t" compares equal to "").
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string temp_path(const char *tag)
{
    // The process id keeps test binaries running side by side from sharing files, and the tag
    // keeps the files of one run apart; the same tag always gives the same path within one
    // process.
    return std::string(::testing::TempDir()) + "kxftpc_tool_" + std::to_string(getpid()) + "_" + tag;
}

// Where the tool's standard streams go: tty_err makes standard error a pseudo-terminal whose
// output lands in err; tty_all makes standard input, output and error that terminal, and
// everything shown lands in err.
enum { no_tty = 0, tty_err = 1, tty_all = 3 };

// Runs the tool with args; env entries ("NAME=value") are added to a copy of the environment
// without KXFTPC_PASSWORD, KXFTPC_TRACE and HOME (so no ~/.netrc), so the caller's shell never
// leaks in. out_file, when given, receives standard output instead of out; cwd, when given, is
// the folder the tool runs in.
run_result run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
               int tty = no_tty, const std::string &out_file = "", const std::string &cwd = "")
{
    // A caller-given out_file (such as /dev/full) is written directly and is neither read back
    // into out nor removed afterwards.
    std::string out_path = out_file.empty() ? temp_path("out") : out_file;
    std::string err_path = temp_path("err");
    int master = -1;
    // A pseudo-terminal needs all three steps before its slave can be opened; if any fails, the
    // default run_result (status -1, empty streams) is returned without starting the tool.
    if (tty) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) || unlockpt(master)) return run_result();
    }
    // The slave's name is looked up before fork so the child can open it by name for each stream
    // it puts on the terminal.
    const char *tty_name = tty ? ptsname(master) : nullptr;
    pid_t pid = fork();
    if (pid == 0) {
        // With tty_all standard output is the terminal; otherwise, including tty_err (the value a
        // bare true converts to), it goes to the truncated file.
        int o = tty == tty_all ? open(tty_name, O_RDWR | O_NOCTTY)
                               : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Any nonzero tty puts standard error on the terminal, so both tty_err and tty_all show
        // progress and prompts there.
        int e = tty ? open(tty_name, O_RDWR | O_NOCTTY)
                    : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Outside tty_all, standard input is /dev/null, so anything the tool tries to read sees
        // end of input at once instead of waiting.
        int in = tty == tty_all ? open(tty_name, O_RDWR | O_NOCTTY) : open("/dev/null", O_RDONLY);
        // A stream that cannot be opened ends the child with 127, the same status as a failed
        // exec.
        if (o < 0 || e < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // These are removed before the caller's entries are added, so an entry such as "HOME=..."
        // from the credentials tests still takes effect.
        unsetenv("KXFTPC_PASSWORD");
        unsetenv("KXFTPC_TRACE");
        unsetenv("HOME");
        // Changing folder before exec makes relative output names like "t" or "both/" land inside
        // the per-test folder.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        // putenv keeps the pointer rather than a copy, which holds here because the strings
        // outlive the call and execv copies the environment into the new program.
        for (const std::string &kv : env) putenv(const_cast<char *>(kv.c_str()));
        std::vector<char *> argv{const_cast<char *>(KXFTPC_TOOL)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // execv returns only on failure; the child then exits with 127 without running the
        // parent's destructors or gtest state.
        execv(KXFTPC_TOOL, argv.data());
        _exit(127);
    }
    run_result r;
    int ws = 0;
    // Only a normal exit sets the status; a signal or a failed fork leaves -1.
    if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    // Output is read back and the temporary removed only when this function chose the path itself.
    if (out_file.empty()) {
        r.out = slurp(out_path);
        unlink(out_path.c_str());
    }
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

// Builds the failure text: the command line as typed, then the exit status and both captured
// streams.
std::string describe(const std::vector<std::string> &args, const run_result &r)
{
    std::string s = "kxftpc";
    for (const std::string &a : args) s += " " + a;
    return s + "\n  exit status " + std::to_string(r.status) + "\n  stdout: " + r.out +
           "\n  stderr: " + r.err;
}

bool has(const std::string &text, const std::string &part)
{
    // Substring test used for every message check; an empty part always matches, which is how rows
    // with says "" accept any standard error.
    return text.find(part) != std::string::npos;
}

// Runs argv (a program found on PATH) in cwd and returns its standard output; *status is its
// exit status, -1 when it did not exit.
std::string program_output(const std::vector<std::string> &argv, int *status,
                           const std::string &cwd = "")
{
    // Only standard output is captured through the pipe; standard error stays shared with the test
    // process.
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    // The child closes both pipe ends after dup2 so the write end stays open only as its standard
    // output.
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execvp looks the program up on PATH (bash, rm, env), unlike run, which always starts
        // KXFTPC_TOOL.
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent drops its write end before reading, otherwise read would never see end of file
    // after the child exits.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int ws = 0;
    *status = pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return out;
}

// The simulated server needs kxftpc_use_fake in the shared object the tool loads.
bool library_has(const char *name)
{
    // RTLD_NOW resolves every symbol at load, so a library that loads at all is complete;
    // RTLD_LOCAL keeps its symbols out of the test process's global namespace.
    void *so = dlopen(KXFTPC_SO, RTLD_NOW | RTLD_LOCAL);
    // A library that fails to load and one that lacks the symbol both give false.
    bool found = so && dlsym(so, name);
    if (so) dlclose(so);
    return found;
}

// GTEST_SKIP returns from the enclosing function, so this macro must stand in the test body
// itself; the do-while makes it a single statement after if or else.
#define REQUIRE_FAKE()                                                                         \
    do {                                                                                       \
        if (!library_has("kxftpc_use_fake"))                                                   \
            GTEST_SKIP() << "the library has no simulated server to select yet";               \
    } while (0)

// The bytes of a file of the demo library, from the simulated server's content rule.
std::string demo_bytes(const char *path, int64_t size, int64_t offset, int32_t length)
{
    // The simulated server linked into this test process is reset before and after, so the one
    // file added here neither meets earlier state nor leaks into later tests.
    kxftpc_fake_reset();
    EXPECT_EQ(kxftpc_fake_add(path, 0, size, 0, nullptr), 0);
    std::string b((size_t)length, '\0');
    // The fake fills the buffer with the bytes its content rule gives for that range; a count of
    // zero or less leaves an empty string, as for an offset at the file's end.
    int32_t n = kxftpc_fake_expect(path, offset, &b[0], length);
    b.resize(n > 0 ? (size_t)n : 0);
    kxftpc_fake_reset();
    return b;
}

// A path with spaces and brackets exercises the URL escaping in k_film_url, where %20 stands for a
// space and %28/%29 for the brackets.
const char k_film[] = "/video/Films/Big Journey (2024).mkv";
const char k_film_url[] = "ftp://any/video/Films/Big%20Journey%20%282024%29.mkv";
// 700 MiB is 734003200 bytes, plus 12345 gives 734015545, the size the url test prints and the
// offset that yields no bytes in the range test.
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
    // Usage faults exit with 2, a library that cannot be loaded with 3 and an unreadable input
    // file with 1; every row also requires an empty standard output.
    const fault faults[] = {
        {{}, 2, "usage: kxftpc [OPTIONS] COMMAND"},
        {{"frob"}, 2, "unknown command \"frob\""},
        {{"ls"}, 2, "usage: kxftpc ls URL"},
        {{"ls", "ftp://h/", "ftp://h/b"}, 2, "usage: kxftpc ls URL"},
        {{"ls", "ftp://h/", "--offset", "5"}, 2, "ls does not take --offset"},
        {{"--sort", "size", "cat", "ftp://h/a"}, 2, "cat does not take --sort"},
        {{"ls", "ftp://h/", "--frob"}, 2, "unknown option --frob"},
        {{"ls", "-x", "ftp://h/"}, 2, "unknown option -x"},
        {{"ls", "ftp://h/", "--sort", "colour"}, 2, "--sort takes name, size, time or none"},
        {{"ls", "ftp://h/", "--connect-timeout", "soon"}, 2, "--connect-timeout takes seconds"},
        {{"ls", "ftp://h/", "--timeout=-1"}, 2, "--timeout takes seconds"},
        {{"ls", "ftp://h/", "--retries", "101"}, 2, "--retries takes a count 0..100"},
        {{"cat", "ftp://h/a", "-o"}, 2, "-o needs a value"},
        {{"cat", "ftp://h/a", "--offset"}, 2, "--offset needs a value"},
        {{"cat", "ftp://h/a", "--length", "-5"}, 2, "--length takes a number"},
        {{"cat", "ftp://h/a", "--offset=12Q"}, 2, "--offset takes a number"},
        {{"probe-listing", "x", "--hint", "vms"}, 2, "--hint takes unix, dos"},
        {{"ls", "--json=yes", "ftp://h/"}, 2, "--json takes no value"},
        {{"ls", "http://h/"}, 2, "does not begin with ftp://"},
        {{"ls", "ftp://bob:secret@h/"}, 2, "give the password with --password-file FILE, "
                                             "KXFTPC_PASSWORD, ~/.netrc, or at the prompt"},
        {{"ls", "ftp://h:0/"}, 2, "the port is not 1..65535"},
        {{"ls", "ftp://h:65536/"}, 2, "the port is not 1..65535"},
        {{"ls", "ftp://[::1/"}, 2, "IPv6"},
        {{"ls", "ftp:///music"}, 2, "no host"},
        {{"ls", "ftp://h/a%00b"}, 2, "%00 (a NUL byte) in the path"},
        {{"info", "--lib", "/nonexistent/libkxftpc.so"}, 3, "cannot load /nonexistent/libkxftpc.so"},
        {{"probe-listing", "/nonexistent/listing.txt"}, 1, "cannot open /nonexistent/listing.txt"},
    };
    // Each fault runs in a fresh process, and its message is matched as a substring so extra
    // context around it does not matter.
    for (const fault &f : faults) {
        run_result r = run(f.args);
        EXPECT_EQ(r.status, f.status) << describe(f.args, r);
        EXPECT_TRUE(has(r.err, f.says)) << "expected \"" << f.says << "\"\n" << describe(f.args, r);
        EXPECT_EQ(r.out, "") << describe(f.args, r);
    }
}

TEST(ToolCommandLine, HelpNamesEveryCommandAndTheExitStatuses)
{
    // The top-level help must name every command, the password variable and the exit-status table,
    // from 14 for a connection failure to 20 for usage.
    run_result all = run({"--help"});
    EXPECT_EQ(all.status, 0);
    for (const char *c : {"ls URL", "cat URL", "url URL", "session URL", "validate SETTINGS",
                          "probe-listing FILE", "demo", "info", "refusals", "KXFTPC_PASSWORD",
                          "14 KXFTPC_E_CONN", "20 KXFTPC_E_USAGE"})
        EXPECT_TRUE(has(all.out, c)) << "missing \"" << c << "\" in:\n" << all.out;

    // Each command's own help prints its usage line and the shared exit-status table, checked
    // through the line for status 11.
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

// ---------------------------------------------------------------------------------------------
// Bash completion, run through bash itself, and its agreement with --help and the man page
// ---------------------------------------------------------------------------------------------

namespace {

// What bash completion offers for the words of a command line (the last one being completed),
// one word a line, sorted.
std::string complete(const std::vector<std::string> &words)
{
    // bash gets the script as -c; "complete" becomes $0 and the script path $1, which shift drops
    // so that "$@" is just the words; COMP_CWORD points at the last word, and LC_ALL=C sort gives
    // a locale-independent order.
    std::vector<std::string> argv = {
        "bash", "-c",
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _kxftpc; "
        "for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done | LC_ALL=C sort",
        "complete", std::string(KXFTPC_SOURCE_DIR) + "/tools/kxftpc.bash"};
    argv.insert(argv.end(), words.begin(), words.end());
    int status = 0;
    std::string out = program_output(argv, &status);
    // A failing bash yields a marker string instead of its output, so the comparison prints
    // something that cannot pass by accident.
    return status == 0 ? out : "(bash failed)";
}

// Every "--name" in a text (letters and inner hyphens).
std::set<std::string> long_options(const std::string &text)
{
    // Collects option names for the help, completion and man page comparison; for example
    // "--timeout=-1" gives "--timeout", since '=' ends the name.
    std::set<std::string> found;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < text.size() && (islower((unsigned char)text[end]) || text[end] == '-')) end++;
        while (end > at + 2 && text[end - 1] == '-') end--;
        // A match that directly follows another hyphen is skipped.
        if (end > at + 2 && (at == 0 || text[at - 1] != '-')) found.insert(text.substr(at, end - at));
        // Resuming at end - 2 makes the next search, at + 2, start right after the name just read.
        at = end - 2;
    }
    return found;
}

} // namespace

TEST(ToolCompletion, BashCompletesCommandsOptionsAndValuesWhereverTheOptionsStand)
{
    // Each row is the words of a command line and what completion must offer for its last word,
    // one word a line in sorted order.
    const struct {
        std::vector<std::string> words;
        const char *offers;
    } rows[] = {
        {{"kxftpc", "g"}, "get\n"},
        {{"kxftpc", "ls", "--re"}, "--recursive\n--retries\n"},
        // a global option, with or without a value, before the command keeps its options
        {{"kxftpc", "--fake", "cat", "--con"}, "--connect-timeout\n--continue\n"},
        {{"kxftpc", "--pin", "sha256:ab", "get", "--rec"}, "--recursive\n"},
        {{"kxftpc", "--encoding", "gbk", "ls", "--e"}, "--encoding\n"},
        {{"kxftpc", "-t", "--lib", "x.so", "session", "--ins"}, "--insecure\n"},
        {{"kxftpc", "cat", "ftp://h/a", "--", "--c"}, ""},
        // the words an option takes
        {{"kxftpc", "ls", "--sort", "s"}, "size\n"},
        {{"kxftpc", "ls", "--encoding", "koi"}, "koi8-r\n"},
        {{"kxftpc", "probe-listing", "--hint", "m"}, "mlsd\n"},
        {{"kxftpc", "help", "se"}, "session\n"},
        // FTPS options on every network command
        {{"kxftpc", "url", "--t"}, "--timeout\n--tls\n--trace\n"},
    };
    // The joined words only label the failure message.
    for (const auto &r : rows) {
        std::string line;
        for (const std::string &w : r.words) line += w + " ";
        EXPECT_EQ(complete(r.words), r.offers) << line;
    }
}

// Every option a command's --help names is offered by completion for that command and described
// in the man page, so the three cannot drift apart unnoticed.
TEST(ToolCompletion, HelpCompletionAndManPageNameTheSameOptions)
{
    // The man page is read from the source tree; an empty read would make every later check
    // vacuous, so it stops the test.
    std::string man = slurp(std::string(KXFTPC_SOURCE_DIR) + "/man/kxftpc.1");
    ASSERT_FALSE(man.empty());
    for (const char *command : {"ls", "cat", "get", "url", "session", "validate", "probe-listing"}) {
        run_result help = run({command, "--help"});
        ASSERT_EQ(help.status, 0) << help.err;
        // Completing a bare "--" after the command lists every option completion offers for it.
        std::string offered = complete({"kxftpc", command, "--"});
        std::set<std::string> named = long_options(help.out);
        // More than four names per help guards against a help text whose options the scanner
        // failed to find.
        EXPECT_GT(named.size(), 4u) << command;
        for (const std::string &o : named) {
            // The trailing newline makes "--tls" fail to match a longer offered word such as
            // "--tls-something".
            EXPECT_TRUE(has(offered, o + "\n")) << "completion of " << command << " lacks " << o;
            std::string roff;
            // roff writes each hyphen as "\-", so "--pin" is sought in the page as "\-\-pin".
            for (char c : o) roff += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_TRUE(has(man, roff)) << "the man page lacks " << o;
        }
    }
    // Both TLS URL schemes must appear in the man page as well as in the top-level help checked
    // below.
    EXPECT_TRUE(has(man, "ftps://") && has(man, "ftpes://")) << "the man page lacks a URL form";
    run_result all = run({"--help"});
    for (const char *part : {"ftps://", "ftpes://", "--tls", "--pin", "--cacert", "--insecure",
                             "--encoding", "get URL", "-R", "141"})
        EXPECT_TRUE(has(all.out, part)) << "kxftpc --help lacks " << part;
}

TEST(ToolCommandLine, MissingExportIsNamedNotACrash)
{
    // Any shared object without the exports stands in for an older or partial library.
    run_result r = run({"info", "--lib", "libm.so.6"});
    // libm loads fine but lacks the tool's entry points, and must give status 3 like a library
    // that does not load at all.
    EXPECT_EQ(r.status, 3) << describe({"info"}, r);
    EXPECT_TRUE(has(r.err, "does not export kxrch_get")) << r.err;
}

// ---------------------------------------------------------------------------------------------
// probe-listing on real servers' captures
// ---------------------------------------------------------------------------------------------

TEST(ToolProbeListing, ReadsARealServerCapture)
{
    // A vsftpd LIST capture from the test data, parsed through the tool's probe rather than over
    // the network.
    std::string file = std::string(KXFTPC_TESTDATA) + "/servers/vsftpd-3.0.3/list_media.txt";
    // The capture's moment, so dates without a year land in 2026.
    std::vector<std::string> args{"probe-listing", file, "--clock", "1797091860"};
    run_result r = run(args);
    ASSERT_EQ(r.status, 0) << describe(args, r);
    // The expected output covers the detected dialect with no rejected lines, a folder suffix "/",
    // an ISO date, a UTF-8 name and a link shown with its target.
    for (const char *line : {"dialect unix, 0 lines rejected", "video clips/",
                             "2019-03-04", "\xE4\xBD\xA0\xE5\xA5\xBD.mkv",
                             "linkfile.mp3 -> music/song one.mp3"})
        EXPECT_TRUE(has(r.out, line)) << "missing \"" << line << "\" in:\n" << r.out;

    std::string mlsd = std::string(KXFTPC_TESTDATA) + "/servers/proftpd-1.3.8/mlsd_media.txt";
    // With --json the probe prints one JSON object for an MLSD capture, whose dialect field must
    // read "mlsd".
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
    // Two CRLF lines that fit no listing format make the probe fail.
    std::string file = temp_path("garbage");
    std::ofstream(file) << "this is not a listing\r\nneither is this\r\n";
    run_result r = run({"probe-listing", file});
    // The file is removed right after the run, before any check can end the test.
    unlink(file.c_str());
    // Status 15 goes with library code -5 here, just as status 12 goes with code -2 in the
    // NOT_FOUND failure below.
    EXPECT_EQ(r.status, 15);
    EXPECT_TRUE(has(r.err, "listing is in no known dialect (2 lines rejected)")) << r.err;
    EXPECT_TRUE(has(r.err, "-5 KXFTPC_E_FAIL")) << r.err;
}

TEST(ToolProbeListing, ServerNamesCannotDriveTheTerminal)
{
    // The names carry terminal control bytes: an escape sequence closed by a bell character, and a
    // two-byte sequence in the second name.
    std::string file = temp_path("escapes");
    std::ofstream(file) << "-rw-r--r--   1 u  g   5 Jan 01  2020 evil\x1b]0;owned\x07name\r\n"
                           "-rw-r--r--   1 u  g   5 Jan 01  2020 c1\xc2\x9b" "2Jname\r\n";
    run_result r = run({"probe-listing", file});
    unlink(file.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    // Each control byte is printed as one '?'; the two-byte sequence in the second name also
    // becomes a single '?', so nothing that reaches the terminal can act on it.
    EXPECT_TRUE(has(r.out, "evil?]0;owned?name\n")) << r.out;
    EXPECT_TRUE(has(r.out, "c1?2Jname\n")) << r.out;
}

// ---------------------------------------------------------------------------------------------
// The simulated server behind --fake, and the demo
// ---------------------------------------------------------------------------------------------

TEST(ToolFake, LsShowsTheDemoLibraryWithDecodedNamesAndLinks)
{
    REQUIRE_FAKE();
    // The demo library's music folder must show a folder with its "/" suffix, a name decoded to
    // UTF-8 and a folder link with its target.
    run_result r = run({"ls", "--fake", "ftp://any/music"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {"Aurora Quartet/", "\xE4\xBD\xA0\xE5\xA5\xBD.mp3",
                             "favourites/ -> Aurora Quartet"})
        EXPECT_TRUE(has(r.out, line)) << "missing \"" << line << "\" in:\n" << r.out;

    // --encoding reads the same bytes as the server's code page says.
    run_result latin = run({"ls", "--fake", "--encoding", "latin-1", "ftp://any/music"});
    ASSERT_EQ(latin.status, 0) << latin.err;
    // The same raw name bytes read as latin-1 come out as different UTF-8 text, proving the option
    // reaches the decoder.
    EXPECT_TRUE(has(latin.out, "\xC3\x84\xC3\xA3\xC2\xBA\xC3\x83.mp3")) << latin.out;
    run_result bad = run({"ls", "--fake", "--encoding", "latin1", "ftp://any/music"});
    // A spelling the library does not accept fails with status 18 and the list of accepted
    // encodings.
    EXPECT_EQ(bad.status, 18);
    EXPECT_TRUE(has(bad.err, "NameEncoding must be one of auto, utf-8, gbk, latin-1")) << bad.err;

    // --json: one item document per line, each with the path a host hands back.
    run_result j = run({"ls", "--fake", "--json", "ftp://any/video"});
    ASSERT_EQ(j.status, 0) << j.err;
    std::istringstream lines(j.out);
    std::string line;
    int n = 0;
    // Each line of standard output must parse on its own as a JSON object with a path.
    while (std::getline(lines, line)) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        ASSERT_TRUE(d.IsObject() && d.HasMember("path")) << line;
        // rfind with start 0 tests for a prefix: each path must begin with "/video/".
        EXPECT_EQ(std::string(d["path"].GetString()).rfind("/video/", 0), 0u) << line;
        n++;
    }
    EXPECT_EQ(n, 2) << "Films and Concerts; the hidden .thumbnails is left out:\n" << j.out;
}

TEST(ToolFake, CatDeliversTheServersBytesForAnyRange)
{
    REQUIRE_FAKE();
    // The URL carries the GBK name percent-encoded, and gbk_path holds the raw bytes the server
    // stores.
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
    // Each row gives the options as typed and the range they must produce: "3M" is 3 << 20 =
    // 3145728 and "70K" is 70 << 10 = 71680.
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
        // Comparing with == inside EXPECT_TRUE keeps a failure report to the URL and a byte count
        // instead of printing the binary data.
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
    // 245760 + 311 = 246071 bytes, which is 240.3 KiB, the figure the progress line must show.
    const int64_t size = 245760 + 311;
    run_result quiet = run({"cat", "--fake", url, "--output", file});
    // The first file is read before the second run overwrites it with the same bytes.
    std::string got = slurp(file);
    // true converts to tty_err: only standard error is a terminal, while the data still goes to
    // the file.
    run_result shown = run({"cat", "--fake", url, "--output", file}, {}, true);
    unlink(file.c_str());
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "") << "no terminal, no progress line";
    EXPECT_TRUE(got == demo_bytes("/music/Aurora Quartet/cover.jpg", size, 0, (int32_t)size))
        << got.size() << " bytes";
    EXPECT_EQ(shown.status, 0) << shown.err;
    // The carriage return before the figures rewrites the progress line in place.
    EXPECT_TRUE(has(shown.err, "\r240.3 KiB of 240.3 KiB")) << shown.err;
}

TEST(ToolFake, FailuresCarryTheLibraryMessageAndTheCodesStatus)
{
    REQUIRE_FAKE();
    std::string pw = temp_path("pw");
    // The first line of the file is taken as the password; it is wrong for the simulated server's
    // user "demo", and it must never be printed.
    std::ofstream(pw) << "not-the-password-77\nsecond line\n";
    struct failure {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    // A missing file and a folder given to url both end with 12, a refused login with 11, and CR
    // LF smuggled into a path through %0D%0A with 18.
    const failure failures[] = {
        {{"cat", "--fake", "ftp://any/no-such-file.mkv"}, 12, "(code -2 KXFTPC_E_NOT_FOUND)"},
        {{"url", "--fake", "ftp://any/music"}, 12, "url: /music is a folder"},
        {{"ls", "--fake", "ftp://demo@any/", "--password-file", pw}, 11, "PASS: 530"},
        {{"ls", "--fake", "ftp://any/a%0D%0ADELE%20x"}, 18, "command injection"},
    };
    for (const failure &f : failures) {
        run_result r = run(f.args);
        EXPECT_EQ(r.status, f.status) << describe(f.args, r);
        EXPECT_TRUE(has(r.err, f.says)) << "expected \"" << f.says << "\"\n" << describe(f.args, r);
        // The password file's text must appear in neither stream for any failure.
        EXPECT_FALSE(has(r.err + r.out, "not-the-password-77")) << describe(f.args, r);
    }
    unlink(pw.c_str());
}

TEST(ToolFake, UrlNamesTheFileAndTheUserButNeverThePassword)
{
    REQUIRE_FAKE();
    run_result anon = run({"url", "--fake", k_film_url});
    ASSERT_EQ(anon.status, 0) << anon.err;
    // The stream URL names the port and writes the leading slash as %2F, so the path is taken from
    // the root.
    EXPECT_TRUE(has(anon.out, "url   ftp://any:21/%2Fvideo/Films/Big%20Journey%20%282024%29.mkv\n"))
        << anon.out;
    EXPECT_TRUE(has(anon.out, "size  734015545 (700.0 MiB)")) << anon.out;

    std::string named_url = "ftp://demo@any/video/Films/Night%20Harbour.mp4";
    // The password comes only from the environment, and the printed URL may carry the user but not
    // the password.
    run_result named = run({"url", "--fake", named_url, "--json"},
                           {std::string("KXFTPC_PASSWORD=tour-secret-42")});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(has(named.out, "\"url\":\"ftp://demo@any:21/%2Fvideo/Films/Night%20Harbour.mp4\""))
        << named.out;
    EXPECT_FALSE(has(named.out, "tour-secret-42")) << named.out;

    // A name that is not UTF-8 travels to the library escaped and comes back as its raw bytes.
    run_result gbk = run({"url", "--fake", "ftp://any/music/%C4%E3%BA%C3.mp3"});
    ASSERT_EQ(gbk.status, 0) << gbk.err;
    // Escaped raw bytes in the typed URL come back with the same escapes, not re-encoded.
    EXPECT_TRUE(has(gbk.out, "url   ftp://any:21/%2Fmusic/%C4%E3%BA%C3.mp3\n")) << gbk.out;
}

TEST(ToolFake, TraceShowsTheExchangeWithThePasswordMasked)
{
    REQUIRE_FAKE();
    // With --trace the exchange goes to standard error and the session document to standard
    // output.
    run_result r = run({"session", "--fake", "--trace", "ftp://demo@any/music"},
                       {std::string("KXFTPC_PASSWORD=tour-secret-42")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "kxftpc > PASS ***")) << r.err;
    EXPECT_TRUE(has(r.err, "kxftpc > MLSD")) << r.err;
    // Every line of a multi-line reply gets its own prefix, continuation lines included.
    EXPECT_TRUE(has(r.err, "kxftpc < 211-Features:\nkxftpc <  EPSV\n")) << "every reply line:\n"
                                                                         << r.err;
    EXPECT_FALSE(has(r.err, "tour-secret-42")) << r.err;
    EXPECT_TRUE(has(r.out, "\"connected\":true") && has(r.out, "\"dialect\":\"mlsd\"")) << r.out;
}

TEST(ToolFake, ValidateReadsTheSettingsFile)
{
    REQUIRE_FAKE();
    std::string file = temp_path("settings");
    // A HostName given as a URL with a folder, plus credentials and an ID, must validate; the
    // reply names only the runtime type.
    std::ofstream(file) << R"({"HostName":"ftp://media.example/music","UserName":"demo",)"
                           R"("Password":"tour-secret-42","ID":"lib-1"})";
    run_result ok = run({"validate", "--fake", file});
    // Writing through a new ofstream truncates the file, so the second run sees only the second
    // document.
    std::ofstream(file) << R"({"HostName":"media.example","ServerPort":"65535"})";
    run_result bad = run({"validate", "--fake", file});
    unlink(file.c_str());
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "{\"RuntimeType\":\"FTP\"}\n");
    EXPECT_EQ(bad.status, 18) << bad.err;
    // The settings check rejects 65535 with its own range, while the URL parser above rejects only
    // 0 and 65536.
    EXPECT_TRUE(has(bad.err, "ServerPort \"65535\" is not 1..65534")) << bad.err;
}

TEST(ToolDemo, TourPassesEveryCheck)
{
    REQUIRE_FAKE();
    // The demo runs its own checks against the simulated server and summarises them; it must
    // report none failed and must never print its password.
    run_result r = run({"demo"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, " checks, 0 failed")) << r.out;
    EXPECT_FALSE(has(r.out, "FAILED")) << r.out;
    EXPECT_FALSE(has(r.out, "tour-secret-42")) << "the demo printed its password:\n" << r.out;
}

// ---------------------------------------------------------------------------------------------
// Options anywhere, short forms, versions, listings, binary data and names as ls shows them
// ---------------------------------------------------------------------------------------------

TEST(ToolCommandLine, OptionsStandBeforeOrAfterTheCommand)
{
    REQUIRE_FAKE();
    // Options before the command, after it, mixed with the short -j and after "--" must all give
    // the same output as the first spelling.
    const std::vector<std::vector<std::string>> spellings = {
        {"url", k_film_url, "--fake", "--json"},
        {"--fake", "-j", "url", k_film_url},
        {"-j", "url", "--fake", "--", k_film_url},
        {"--trace", "url", "-j", "--fake", k_film_url},
    };
    run_result first = run(spellings[0]);
    ASSERT_EQ(first.status, 0) << describe(spellings[0], first);
    // The first output is checked for content before it becomes the reference, so identical empty
    // outputs cannot pass.
    EXPECT_TRUE(has(first.out, "\"range\":\"rest\"")) << first.out;
    for (const auto &args : spellings) {
        run_result r = run(args);
        EXPECT_EQ(r.status, 0) << describe(args, r);
        EXPECT_EQ(r.out, first.out) << describe(args, r);
    }
}

TEST(ToolCommandLine, VersionNamesToolAndTheRunTimeLibrary)
{
    // -V also works after a command, without any connection being attempted.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--version"}, {"-V"}, {"ls", "-V", "ftp://h/"}}) {
        run_result r = run(args);
        EXPECT_EQ(r.status, 0) << describe(args, r);
        EXPECT_TRUE(has(r.out, "kxftpc 1.0.0\nlibkxftpc 1.0.0 (")) << describe(args, r);
        // The library line must give the path loaded under the soname libkxftpc.so.1.
        EXPECT_TRUE(has(r.out, "/libkxftpc.so.1)\n")) << "the run-time name loads first\n"
                                                       << describe(args, r);
    }
}

TEST(ToolFake, LsPutsFoldersFirstAndTalksToPeopleOnlyOnATerminal)
{
    REQUIRE_FAKE();
    // The root holds the folders music and video, the file README.txt (1234 bytes) and the
    // link "latest movie.mkv" to the 700 MiB film.
    struct order {
        std::vector<std::string> args;
        std::vector<const char *> lines;   // in this order
    };
    // Each row lists lines that must appear in this order; folders come first under every sort.
    const order orders[] = {
        {{"ls", "--fake", "ftp://any/"},
         {"music/", "video/", "latest movie.mkv -> ", "README.txt"}},
        {{"ls", "--fake", "--sort", "size", "ftp://any/"},
         {"music/", "video/", "latest movie.mkv -> ", "README.txt"}},
        {{"ls", "--fake", "--sort=time", "ftp://any/"},
         {"video/", "music/", "latest movie.mkv -> ", "README.txt"}},
        {{"ls", "--fake", "-h", "ftp://any/video/Films"},
         {"  700.0 MiB  2024-05-01 10:00  Big Journey (2024).mkv\n",
          "  350.1 MiB  2024-06-01 10:00  Night Harbour.mp4\n"}},
        {{"ls", "--fake", "--sort", "size", "ftp://any/music/Aurora%20Quartet"},
         {"02 Night Train.flac", "01 Overture.flac", "cover.jpg"}},
    };
    for (const order &o : orders) {
        run_result r = run(o.args);
        ASSERT_EQ(r.status, 0) << describe(o.args, r);
        size_t at = 0;
        for (const char *line : o.lines) {
            // Searching from where the previous line was found makes a line that appears earlier
            // fail to match.
            size_t p = r.out.find(line, at);
            EXPECT_NE(p, std::string::npos) << "missing or out of order: " << line << "\n"
                                            << describe(o.args, r);
            if (p != std::string::npos) at = p;
        }
        // When standard output is not a terminal no column header and no item count are printed.
        EXPECT_FALSE(has(r.out, "KIND") || has(r.out, " items\n")) << "no header for a pipe\n"
                                                                    << r.out;
    }
    run_result plain = run({"ls", "--fake", "ftp://any/"});
    // Without -h sizes are exact byte counts, right-aligned; the 1234-byte README shows as "
    // 1234".
    EXPECT_TRUE(has(plain.out, "       1234  ")) << "exact bytes without -h:\n" << plain.out;

    // With tty_all everything the tool shows, standard output included, lands in err, where the
    // header and "4 items" must appear.
    run_result shown = run({"ls", "--fake", "ftp://any/"}, {}, tty_all);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(has(shown.err, "KIND") && has(shown.err, "4 items")) << shown.err;
}

TEST(ToolFake, LsAllShowsHiddenNamesAndLinksThatLeadNowhere)
{
    REQUIRE_FAKE();
    run_result plain = run({"ls", "--fake", "ftp://any/video/Films"});
    run_result all = run({"ls", "--fake", "-a", "ftp://any/video/Films"});
    run_result hidden = run({"ls", "--fake", "--all", "ftp://any/video"});
    // The sum of the three statuses is zero only when every run succeeded.
    ASSERT_EQ(plain.status + all.status + hidden.status, 0) << plain.err << all.err << hidden.err;
    // Without -a the dangling link is hidden; with -a it shows with its target and a marker, and
    // --all also shows the hidden folder.
    EXPECT_FALSE(has(plain.out, "trailer.mkv")) << "a player is shown only what it can open:\n"
                                                << plain.out;
    EXPECT_TRUE(has(all.out, "trailer.mkv -> ../Trailers/trailer.mkv   (dangling link)\n"))
        << all.out;
    EXPECT_TRUE(has(hidden.out, ".thumbnails/\n")) << hidden.out;
}

TEST(ToolFake, CatKeepsBinaryOffATerminalUnlessTold)
{
    REQUIRE_FAKE();
    const char *url = "ftp://any/music/Aurora%20Quartet/cover.jpg";
    // On a terminal, cat of binary data refuses with status 1 and a hint instead of writing it.
    run_result refused = run({"cat", "--fake", url, "--length", "64"}, {}, tty_all);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(has(refused.err, "write it with -o FILE, or with -o - to the terminal anyway"))
        << refused.err;
    std::string bytes = demo_bytes("/music/Aurora Quartet/cover.jpg", 245760 + 311, 0, 64);
    // The first 16 bytes of the file must not show up on the terminal.
    EXPECT_FALSE(has(refused.err, bytes.substr(0, 16))) << "binary reached the terminal";

    // "-o -" forces the bytes to the terminal anyway.
    run_result told = run({"cat", "--fake", url, "--length", "64", "-o", "-"}, {}, tty_all);
    EXPECT_EQ(told.status, 0) << told.err;
}

TEST(ToolFake, ANameTypedAsLsShowsItReachesTheServersFile)
{
    REQUIRE_FAKE();
    // ls shows the GBK name as UTF-8 "你好.mp3"; pasted back it must reach the GBK bytes.
    const std::string shown = "ftp://any/music/\xE4\xBD\xA0\xE5\xA5\xBD.mp3";
    run_result url = run({"url", "--fake", shown});
    ASSERT_EQ(url.status, 0) << url.err;
    EXPECT_TRUE(has(url.out, "url   ftp://any:21/%2Fmusic/%C4%E3%BA%C3.mp3\n")) << url.out;

    // 5 MiB + 999 is the demo file's size; only its first 1000 bytes are compared.
    run_result cat = run({"cat", "--fake", shown, "--length", "1000"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out ==
                demo_bytes("/music/\xC4\xE3\xBA\xC3.mp3", 5LL * 1024 * 1024 + 999, 0, 1000));

    // A name that is nowhere keeps the server's own answer to the name as typed.
    run_result missing = run({"url", "--fake", "ftp://any/music/\xE4\xBD\xA0.mp3"});
    EXPECT_EQ(missing.status, 12) << missing.err;
    EXPECT_TRUE(has(missing.err, "SIZE: 550")) << missing.err;
}

// ---------------------------------------------------------------------------------------------
// Output that cannot be written
// ---------------------------------------------------------------------------------------------

TEST(ToolOutput, AWriteErrorFailsWithTheSystemsReason)
{
    REQUIRE_FAKE();
    std::string listing = temp_path("listing");
    std::ofstream(listing) << "-rw-r--r--   1 u  g   5 Jan 01  2020 a.txt\r\n";
    // Every command that writes to standard output, help and version included, is run against
    // /dev/full.
    const std::vector<std::vector<std::string>> commands = {
        {"ls", "--fake", "ftp://any/music"}, {"ls", "--fake", "-j", "ftp://any/music"},
        {"url", "--fake", k_film_url},       {"session", "--fake", "ftp://any/"},
        {"info"},                            {"--help"},
        {"ls", "--help"},                    {"--version"},
        {"refusals"},                        {"probe-listing", listing},
        {"cat", "--fake", k_film_url, "--length", "200K"},
        {"ls", "--fake", "-R", "ftp://any/"},
    };
    // Writing to /dev/full fails with ENOSPC, whose system text the message must carry.
    std::string reason = std::string("cannot write to standard output: ") + strerror(ENOSPC);
    for (const auto &args : commands) {
        run_result r = run(args, {}, no_tty, "/dev/full");
        EXPECT_EQ(r.status, 1) << describe(args, r);
        EXPECT_TRUE(has(r.err, reason)) << describe(args, r);
        // Equal first and last positions mean the reason appears exactly once.
        EXPECT_EQ(r.err.find(reason), r.err.rfind(reason)) << "said twice\n" << describe(args, r);
    }
    unlink(listing.c_str());
}

// ---------------------------------------------------------------------------------------------
// Credentials: a password goes only to the user it is meant for
// ---------------------------------------------------------------------------------------------

namespace {

// A loopback FTP server for one login: greets, asks for a password after USER, refuses the
// PASS (so the tool ends with status 11) and records every line it receives. A silent one
// never greets, for time-out tests.
struct login_recorder {
    // The listening socket; it stays open until destruction so the one connection can be accepted.
    int fd = -1;
    // Zero until bind, listen and getsockname all succeed; tests assert it is positive before
    // using the server.
    int port = 0;
    bool silent = false;
    // Written only by the server thread; read only after finish has joined it.
    std::vector<std::string> lines;
    std::thread th;

    explicit login_recorder(bool quiet = false) : silent(quiet)
    {
        // Binding to port 0 (a is zeroed) lets the kernel choose a free loopback port, which
        // getsockname then reports.
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) || listen(fd, 1) ||
            getsockname(fd, (sockaddr *)&a, &len))
            return;
        port = ntohs(a.sin_port);
        th = std::thread([this] { serve(); });
    }
    ~login_recorder()
    {
        // The thread is joined before the socket closes, so serve never works on a closed
        // descriptor.
        finish();
        if (fd >= 0) close(fd);
    }
    // Waits for the client to have gone; lines are complete after this.
    void finish()
    {
        if (th.joinable()) th.join();
    }
    std::string url(const std::string &user = "") const
    {
        // The user part is added only when given; an empty user makes the URL anonymous.
        std::string at = user.empty() ? "" : user + "@";
        return "ftp://" + at + "127.0.0.1:" + std::to_string(port) + "/";
    }
    bool got(const std::string &line) const
    {
        // Lines are stored without their CR LF, so the match is exact, "PASS secret" and not a
        // prefix.
        for (const std::string &l : lines)
            if (l == line) return true;
        return false;
    }

private:
    void serve()
    {
        pollfd p = {fd, POLLIN, 0};
        // Only one client is accepted, and only if it arrives within 20 seconds; otherwise lines
        // stays empty.
        if (poll(&p, 1, 20000) != 1) return;
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        // MSG_NOSIGNAL keeps a reply to a client that has already gone from raising SIGPIPE in the
        // test process; the result is discarded on purpose.
        auto say = [c](const char *text) { (void)!send(c, text, strlen(text), MSG_NOSIGNAL); };
        // A silent recorder never greets, so a client waiting for 220 reaches its own time-out.
        if (!silent) say("220 recorder ready\r\n");
        std::string pending;
        char buf[512];
        for (;;) {
            pollfd q = {c, POLLIN, 0};
            // Twenty seconds without data, or the client closing, ends the session.
            if (poll(&q, 1, 20000) != 1) break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, (size_t)n);
            size_t eol;
            // Only complete CR LF lines are handled; a partial line waits in pending for the next
            // recv.
            while ((eol = pending.find("\r\n")) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 2);
                lines.push_back(line);
                // USER gets 331 so the client goes on to PASS, PASS always gets 530, and anything
                // else gets 500.
                if (line.rfind("USER", 0) == 0) say("331 Please specify the password.\r\n");
                else if (line.rfind("PASS", 0) == 0) say("530 Login incorrect.\r\n");
                else say("500 Unknown command.\r\n");
            }
        }
        close(c);
    }
};

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    // Each line gets a newline so messages show one command per line.
    for (const std::string &l : lines) all += l + "\n";
    return all;
}

// A private home with the given ~/.netrc (none when text is empty).
std::string home_with_netrc(const std::string &text, mode_t mode = 0600)
{
    // The same path is returned on every call within a process, so one cleanup object covers it.
    std::string home = temp_path("home");
    struct removed_at_exit {
        std::string dir;
        ~removed_at_exit()
        {
            unlink((dir + "/.netrc").c_str());
            rmdir(dir.c_str());
        }
    };
    // The static object is built once, with the first path, and removes the file and folder at
    // program exit.
    static removed_at_exit cleanup{home};
    // mkdir fails harmlessly when the folder already exists from an earlier row.
    mkdir(home.c_str(), 0700);
    std::string netrc = home + "/.netrc";
    // The previous row's .netrc is always removed, so an empty text really means no file.
    unlink(netrc.c_str());
    if (!text.empty()) {
        std::ofstream(netrc) << text;
        // The mode is set after writing, so rows can create a .netrc that others may read (0644).
        chmod(netrc.c_str(), mode);
    }
    return home;
}

}  // namespace

TEST(ToolCredentials, APasswordGoesOnlyToTheUserItIsMeantFor)
{
    std::string pw = temp_path("pw");
    std::ofstream(pw) << "from-the-file-1\n";
    const std::string env = "KXFTPC_PASSWORD=from-the-env-2";
    struct login {
        const char *what;
        std::string user;           // in the URL
        std::vector<std::string> env, extra;
        std::string netrc;
        mode_t mode;
        const char *sent_user, *sent_pass, *says;
    };
    // Each row names where a password may come from and what must reach the server: the URL's
    // user, environment and file give way to anonymous unless a user is named, and .netrc applies
    // only to a matching machine and login.
    const login logins[] = {
        {"environment, anonymous URL", "", {env}, {}, "", 0600, "USER anonymous",
         "PASS guestuser@", ""},
        {"file, anonymous URL", "", {}, {"--password-file", pw}, "", 0600, "USER anonymous",
         "PASS guestuser@", "--password-file is not used"},
        {"environment, named user", "bob", {env}, {}, "", 0600, "USER bob", "PASS from-the-env-2", ""},
        {"the file before the environment", "bob", {env}, {"--password-file", pw}, "", 0600,
         "USER bob", "PASS from-the-file-1", ""},
        {"netrc entry for this host", "", {}, {},
         "machine elsewhere.example login eve password other-host-3\n"
         "machine 127.0.0.1 login carol password \"netrc 4\"\n", 0600,
         "USER carol", "PASS netrc 4", ""},
        {"netrc entry for another host", "", {env}, {},
         "machine elsewhere.example login eve password other-host-3\n", 0600, "USER anonymous",
         "PASS guestuser@", ""},
        {"netrc default entry", "", {}, {}, "default login dave password default-5\n", 0600,
         "USER anonymous", "PASS guestuser@", ""},
        {"netrc entry for the named user", "bob", {}, {},
         "machine 127.0.0.1 login carol password carol-6\n"
         "machine 127.0.0.1 login bob password bob-7\n", 0600, "USER bob", "PASS bob-7", ""},
        {"netrc others may read", "", {}, {},
         "machine 127.0.0.1 login carol password exposed-8\n", 0644, "USER anonymous",
         "PASS guestuser@", "readable by other users"},
    };
    // Every password used in any row; each one not expected for a row must never reach that row's
    // server.
    const char *secrets[] = {"from-the-file-1", "from-the-env-2", "other-host-3", "netrc 4",
                             "default-5", "carol-6", "bob-7", "exposed-8"};
    for (const login &l : logins) {
        login_recorder rec;
        // A fresh recorder per row keeps each row's lines apart.
        ASSERT_GT(rec.port, 0);
        std::string home = home_with_netrc(l.netrc, l.mode);
        std::vector<std::string> args{"ls", rec.url(l.user)};
        args.insert(args.end(), l.extra.begin(), l.extra.end());
        std::vector<std::string> envs = l.env;
        envs.push_back("HOME=" + home);
        run_result r = run(args, envs);
        // The lines are read only after the server thread has ended.
        rec.finish();
        std::string sent = joined(rec.lines);
        // The recorder refuses every PASS, so each row ends with status 11.
        EXPECT_EQ(r.status, 11) << l.what << "\n" << describe(args, r);
        EXPECT_TRUE(rec.got(l.sent_user) && rec.got(l.sent_pass))
            << l.what << ": expected " << l.sent_user << " and " << l.sent_pass << ", got\n" << sent;
        for (const char *secret : secrets) {
            // The row's own expected password is skipped; every other secret must be absent.
            if (has(l.sent_pass, secret)) continue;
            EXPECT_FALSE(has(sent, secret)) << l.what << ": " << secret << " reached the server";
        }
        EXPECT_TRUE(has(r.err, l.says)) << l.what << ": expected \"" << l.says << "\"\n" << r.err;
        // "from-the-" covers the file and environment passwords and "-7" covers bob's, none of
        // which may be printed.
        EXPECT_FALSE(has(r.err + r.out, "from-the-") || has(r.err + r.out, "-7"))
            << l.what << ": a password was shown\n" << describe(args, r);
    }
    unlink(pw.c_str());
}

// Runs the tool on a terminal and types line once it asks for a password; returns what the
// terminal showed.
std::string run_typing(const std::vector<std::string> &args, const std::string &line)
{
    // Unlike run, all three streams share one terminal, and what the tool writes is read while it
    // runs so the prompt can be answered.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) return "(no pseudo-terminal)";
    std::string tty = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
        // A new session makes the slave, opened without O_NOCTTY, the child's controlling
        // terminal, as a prompt that turns echo off needs.
        setsid();
        int t = open(tty.c_str(), O_RDWR);
        if (t < 0) _exit(127);
        dup2(t, 0);
        dup2(t, 1);
        dup2(t, 2);
        unsetenv("KXFTPC_PASSWORD");
        unsetenv("HOME");
        std::vector<char *> argv{const_cast<char *>(KXFTPC_TOOL)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(KXFTPC_TOOL, argv.data());
        _exit(127);
    }
    std::string screen;
    bool typed = false;
    // 200 polls of up to 100 ms give the tool about 20 seconds to ask, log in and exit.
    for (int waited = 0; waited < 200; waited++) {
        pollfd p = {master, POLLIN, 0};
        char buf[1024];
        if (poll(&p, 1, 100) == 1) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, (size_t)n);
        }
        // The line is typed once, and only after the prompt has appeared on the screen.
        if (!typed && has(screen, "Password for ")) {
            typed = write(master, (line + "\n").data(), line.size() + 1) > 0;
        }
        // A child that has ended is reaped here and marked so it is not killed below.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
    }
    // A tool still running after the wait is killed and reaped, so no process outlives the test.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(master);
    return screen;
}

TEST(ToolCredentials, ANamedUserWithoutAPasswordIsAskedWithEchoOff)
{
    login_recorder rec;
    ASSERT_GT(rec.port, 0);
    std::string screen = run_typing({"ls", rec.url("bob")}, "typed-secret-9");
    rec.finish();
    // The prompt names the user and host, and the typed secret must not be echoed to the screen
    // yet must reach the server.
    EXPECT_TRUE(has(screen, "Password for bob@127.0.0.1: ")) << screen;
    EXPECT_FALSE(has(screen, "typed-secret-9")) << "the password was echoed:\n" << screen;
    EXPECT_TRUE(rec.got("PASS typed-secret-9")) << joined(rec.lines);
}

TEST(ToolLimits, TheTimeOutReachesTheLibrary)
{
    login_recorder silent(true);
    ASSERT_GT(silent.port, 0);
    auto start = std::chrono::steady_clock::now();
    // The silent recorder never greets, so only the time-out can end the run, with status 14.
    run_result r = run({"--timeout", "0.3", "ls", silent.url()});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 14) << r.err;
    EXPECT_TRUE(has(r.err, "timed out waiting for the server")) << r.err;
    // The ten-second limit sits well below the 30-second default, so passing it shows the 0.3 s
    // value was used.
    EXPECT_LT(took, 10.0) << "the default io time-out is 30 s; --timeout 0.3 was not used";
}

// ---------------------------------------------------------------------------------------------
// A loopback vsftpd (scripts/servers start)
// ---------------------------------------------------------------------------------------------

class ToolVsftpd : public ::testing::Test {
protected:
    server_env v;
    std::string base;
    void SetUp() override
    {
        // The test is skipped when no loopback vsftpd was started.
        REQUIRE_SERVER(v, "vsftpd");
        base = "ftp://" + v.host + ":" + std::to_string(v.port);
    }
};

TEST_F(ToolVsftpd, LsCatAndUrlAgreeWithTheServedTree)
{
    run_result ls = run({"ls", base + "/"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_TRUE(has(ls.out, "random.bin") && has(ls.out, "music/")) << ls.out;
    // Names starting with a dot and dangling links stay hidden without -a.
    EXPECT_FALSE(has(ls.out, ".hidden.nfo")) << ls.out;
    EXPECT_FALSE(has(ls.out, "dangling")) << ls.out;
    run_result all = run({"ls", "-a", base + "/"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(has(all.out, "dangling -> /nonexistent   (dangling link)\n")) << all.out;

    std::string file = slurp(v.tree + "/random.bin");
    ASSERT_GT(file.size(), 70000u);
    // The 65000 bytes from offset 1000 must equal the same slice of the served file on disk.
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

// ---------------------------------------------------------------------------------------------
// Folder work on real servers: command lines with their output, exit status and the files they
// leave, against vsftpd (LIST) and Pure-FTPd (MLSD)
// ---------------------------------------------------------------------------------------------

namespace {

// A fresh empty folder for the files a command writes.
std::string temp_folder(const char *tag)
{
    // mkdtemp replaces the six X characters and creates the folder; on failure the empty string
    // tells the caller.
    std::string dir = temp_path(tag) + "_XXXXXX";
    return mkdtemp(&dir[0]) ? dir : "";
}

// Every file under dir, as paths relative to it, in order.
void files_under(const std::string &dir, const std::string &rel, std::vector<std::string> *out)
{
    std::string here = rel.empty() ? dir : dir + "/" + rel;
    DIR *d = opendir(here.c_str());
    if (!d) return;
    // stat follows links, so a link to a folder is listed through its contents.
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (stat((dir + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            files_under(dir, path, out);
        else
            out->push_back(path);
    }
    closedir(d);
    // The whole list is sorted after each folder, so the caller's comparison does not depend on
    // readdir order.
    std::sort(out->begin(), out->end());
}

void remove_tree(const std::string &dir)
{
    int status = 0;
    // The removal goes through rm -rf on PATH; its status and output are ignored.
    program_output({"rm", "-rf", dir}, &status);
}

} // namespace

class ToolFolders : public ::testing::TestWithParam<const char *> {
protected:
    server_env v;
    std::string base;       // ftp://user@host:port
    std::vector<std::string> env;
    void SetUp() override
    {
        // The parameter names the server to require; a missing one skips every test of that
        // instance.
        REQUIRE_SERVER(v, GetParam());
        // The base URL carries user, host, port and the server's root folder, and the password
        // goes by the environment so it stays out of argv.
        base = "ftp://" + v.user + "@" + v.host + ":" + std::to_string(v.port) + v.root;
        env = {"KXFTPC_PASSWORD=" + v.password};
    }
    // args with "@" at the start of an argument standing for the base URL.
    std::vector<std::string> with_base(std::vector<std::string> args) const
    {
        // A leading '@' stands for the base URL, so "@/music" becomes base + "/music".
        for (std::string &a : args)
            if (!a.empty() && a[0] == '@') a = base + a.substr(1);
        return args;
    }
};

TEST_P(ToolFolders, CommandLinesGiveTheirOutputStatusAndFiles)
{
    struct row {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out_has, err_has;
        std::vector<std::string> files;   // every file left, "local=tree path": its content
        const char *out_is = nullptr;     // the whole standard output
        const char *out_lacks = nullptr;
    };
    // Each row gives a command line, its status, text that must appear in each stream, and every
    // file it leaves as "local=tree path"; an empty file list means the folder must stay empty.
    const row rows[] = {
        // ls -R: each folder under its heading; -j: the items alone, carrying their paths
        {{"ls", "-R", "@/deep"}, 0, {"/deep:\n", "\n/deep/a/b/c/d/e/f/g/h:\n", "deep file.txt"}, {}, {}},
        {{"ls", "-R", "-j", "@/music/"}, 0,
         {"\"path\":\"/music/song one.mp3\"", "\"path\":\"/music/track.flac\""}, {}, {}},
        // a folder that cannot be listed is reported, the others are still listed
        {{"ls", "-R", "@/"}, 12, {"/deep/a/b/c/d/e/f/g/h:\n", "/music:\n"}, {"ls /private: "}, {}},
        // a file lists its own entry; a wildcard the entries it matches
        {{"ls", "@/music/song%20one.mp3"}, 0, {"song one.mp3"}, {}, {}, nullptr, "track"},
        {{"ls", "@/music/*.fl?c"}, 0, {"track.flac"}, {}, {}, nullptr, "song"},
        {{"ls", "@/music/*.mkv"}, 12, {}, {"ls: nothing in /music matches \"*.mkv\""}, {}},
        // wrong kinds, said as such
        {{"cat", "@/music"}, 12, {}, {"cat: /music is a folder"}, {}},
        {{"get", "@/music/"}, 12, {}, {"get: /music is a folder (get -r fetches a folder)"}, {}},
        {{"get", "@/nowhere.mkv"}, 12, {}, {"550"}, {}},
        {{"url", "@/music"}, 12, {}, {"url: /music is a folder"}, {}},
        // a % of the name's own, typed as ls shows it or percent-encoded
        {{"cat", "@/names/50% off.txt"}, 0, {}, {}, {}, "half price\n"},
        {{"cat", "@/names/50%25%20off.txt"}, 0, {}, {}, {}, "half price\n"},
        // wildcards and folders into local files
        {{"cat", "@/music/*.mp3"}, 0, {}, {}, {}, "one two three\n"},
        {{"cat", "@/music/*", "-o", "both/"}, 0, {}, {},
         {"both/song one.mp3=/music/song one.mp3", "both/track.flac=/music/track.flac"}, ""},
        {{"get", "@/music/track.flac"}, 0, {}, {}, {"track.flac=/music/track.flac"}, ""},
        {{"get", "@/music/track.flac", "t.flac"}, 0, {}, {}, {"t.flac=/music/track.flac"}, ""},
        {{"get", "@/music/track.flac", "new/"}, 0, {}, {}, {"new/track.flac=/music/track.flac"}, ""},
        {{"get", "@/music/*.mp3", "mp3/"}, 0, {}, {}, {"mp3/song one.mp3=/music/song one.mp3"}, ""},
        {{"get", "-r", "@/music", "m"}, 0, {}, {},
         {"m/song one.mp3=/music/song one.mp3", "m/track.flac=/music/track.flac"}, ""},
        {{"get", "--encoding", "latin-1", "@/names/M*ller.flac"}, 0, {}, {},
         {"M\xC3\xBCller.flac=/names/M\xFCller.flac"}, ""},
        {{"get", "-r", "@/deep"}, 0, {}, {},
         {"deep/a/b/c/d/e/f/g/h/deep file.txt=/deep/a/b/c/d/e/f/g/h/deep file.txt"}, ""},
    };
    for (const row &r : rows) {
        std::string dir = temp_folder("folders");
        ASSERT_FALSE(dir.empty());
        std::vector<std::string> args = with_base(r.args);
        // Each row runs in its own fresh folder so its files are counted alone.
        run_result res = run(args, env, no_tty, "", dir);
        std::string what = describe(args, res);
        EXPECT_EQ(res.status, r.status) << what;
        for (const std::string &part : r.out_has) EXPECT_TRUE(has(res.out, part)) << part << "\n" << what;
        for (const std::string &part : r.err_has) EXPECT_TRUE(has(res.err, part)) << part << "\n" << what;
        // A successful run without a terminal writes nothing to standard error.
        if (r.status == 0) {
            EXPECT_EQ(res.err, "") << "no terminal, no progress\n" << what;
        }
        if (r.out_is) {
            EXPECT_EQ(res.out, r.out_is) << what;
        }
        if (r.out_lacks) {
            EXPECT_FALSE(has(res.out, r.out_lacks)) << what;
        }
        std::vector<std::string> want, got;
        // The local part is everything before the first '='.
        for (const std::string &f : r.files) want.push_back(f.substr(0, f.find('=')));
        std::sort(want.begin(), want.end());
        files_under(dir, "", &got);
        EXPECT_EQ(got, want) << what;
        for (const std::string &f : r.files) {
            std::string local = f.substr(0, f.find('=')), tree = f.substr(f.find('=') + 1);
            // Each local file must equal the served file byte for byte.
            EXPECT_TRUE(slurp(dir + "/" + local) == v.file(tree)) << local << " is not " << tree;
        }
        remove_tree(dir);
    }
}

TEST_P(ToolFolders, ContinueFetchesOnlyWhatTheLocalFileLacks)
{
    const std::string file = v.file("/music/track.flac");
    ASSERT_EQ(file.size(), 5000u);
    struct row {
        std::vector<std::string> args;
        std::string before;   // what the local file "t" holds first
        int status;
        std::string after;
        // Existing local bytes, marked X, are kept; only the rest is fetched, so 1000 X plus the
        // file from offset 1000 must result.
        const char *err = "";
    } rows[] = {
        // the local bytes are kept as they are (here marked X): only the rest is fetched
        {{"cat", "-c", "@/music/track.flac", "-o", "t"}, std::string(1000, 'X'), 0,
         std::string(1000, 'X') + file.substr(1000)},
        {{"get", "--continue", "@/music/track.flac", "t"}, std::string(4999, 'X'), 0,
         std::string(4999, 'X') + file.substr(4999)},
        {{"get", "-c", "@/music/track.flac", "t"}, file, 0, file},
        {{"get", "-c", "@/music/track.flac", "t"}, "", 0, file},
        {{"cat", "-c", "@/music/track.flac", "-o", "t"}, file + "more", 1, file + "more",
         "it holds 5004 bytes, more than the server's 5000"},
        {{"cat", "-c", "@/music/track.flac"}, "", 2, "", "--continue resumes a file"},
    };
    for (const row &r : rows) {
        std::string dir = temp_folder("continue");
        // An empty before writes no file, so that row starts with no local "t".
        if (!r.before.empty()) std::ofstream(dir + "/t", std::ios::binary) << r.before;
        std::vector<std::string> args = with_base(r.args);
        run_result res = run(args, env, no_tty, "", dir);
        EXPECT_EQ(res.status, r.status) << describe(args, res);
        EXPECT_TRUE(slurp(dir + "/t") == r.after) << describe(args, res);
        EXPECT_TRUE(has(res.err, r.err)) << describe(args, res);
        remove_tree(dir);
    }
}

TEST_P(ToolFolders, AFolderFetchShowsFilesBytesAndRateOnATerminal)
{
    std::string dir = temp_folder("progress");
    // tty_err puts only standard error on a terminal, where the progress line appears.
    run_result r = run(with_base({"get", "-r", "@/music", "m"}), env, tty_err, "", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // The two files are 5000 bytes and the 14-byte mp3, 5014 bytes in all, which is 4.9 KiB.
    EXPECT_TRUE(has(r.err, "2/2 files  4.9 KiB of 4.9 KiB  ")) << r.err;
    // The last progress line ends by clearing the rest of the terminal line, then a newline with
    // or without a carriage return.
    EXPECT_TRUE(has(r.err, "/s\033[K\r\n") || has(r.err, "/s\033[K\n")) << r.err;
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(RealServers, ToolFolders, ::testing::Values("vsftpd", "pureftpd"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param);
                         });

// A closed pipe downstream is the ordinary end of a pipeline: the tool stops quietly with the
// status a shell shows for cat in its place, and the reader got the bytes it wanted.
TEST_F(ToolVsftpd, AClosedPipeDownstreamEndsTheToolQuietly)
{
    std::string dir = temp_folder("pipe");
    // The file is 64 MiB: far more than a pipe holds, so the reader leaves long before the end.
    const char *const pipelines[] = {
        "\"$0\" cat \"$1/random.bin\" -o - 2>err | head -c 1000 >got",
        "\"$0\" cat \"$1/random.bin\" 2>err | head -c 1000 >got",
    };
    for (const char *p : pipelines) {
        int status = 0;
        auto t0 = std::chrono::steady_clock::now();
        // In bash -c, $0 is the tool and $1 the base URL; PIPESTATUS gives the status of the tool
        // and of head.
        std::string statuses = program_output(
            {"env", "-u", "HOME", "bash", "-c", std::string(p) + "; echo ${PIPESTATUS[*]}",
             KXFTPC_TOOL, base},
            &status, dir);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // 141 is 128 plus SIGPIPE's number 13, as a shell shows for a writer whose reader has
        // gone; head ends with 0.
        EXPECT_EQ(statuses, "141 0\n") << p;
        // Nothing may be written to standard error when the pipe closes.
        EXPECT_EQ(slurp(dir + "/err"), "") << p;
        EXPECT_TRUE(slurp(dir + "/got") == v.file("/random.bin").substr(0, 1000)) << p;
        // Five seconds is far less than sending 64 MiB, so the tool must stop once its reader has
        // gone.
        EXPECT_LT(s, 5.0) << p << " went on after its reader left";
    }
    remove_tree(dir);
}

// ---------------------------------------------------------------------------------------------
// The TLS-only vsftpds (scripts/servers-tls) through ftpes:// and ftps:// URLs and
// libkxftpc_tls.so
// ---------------------------------------------------------------------------------------------

TEST(ToolTls, ListsPlaysAndReportsWithAPinnedSelfSignedCertificate)
{
    tls_env env;
    REQUIRE_TLS_VSFTPD(env);
    std::string base = "ftpes://" + env.host + ":" + std::to_string(env.port);
    run_result ls = run({"ls", base + "/music", "--pin", env.pin});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_TRUE(has(ls.out, "song one.mp3") && has(ls.out, "track.flac")) << ls.out;

    std::string file = env.file("/random.bin");
    // The "5M" offset is 5 << 20 = 5242880 bytes into the file.
    run_result cat = run({"cat", base + "/random.bin", "--pin=" + env.pin, "--offset", "5M",
                          "--length", "300000"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == file.substr(5 << 20, 300000)) << cat.out.size() << " bytes";

    run_result session = run({"session", base + "/", "--cacert", env.cert});
    ASSERT_EQ(session.status, 0) << session.err;
    // The session document must show a protected data channel, the TLS version and cipher, the
    // certificate subject, and one data connection that resumed the control session.
    for (const char *part : {"\"prot_p\":true", "\"version\":\"TLSv1.", "\"cipher\":\"",
                             "\"subject\":\"O=kxftpc test server,CN=kxftpc.test\"",
                             "\"data_connections\":1,\"data_resumed\":1"})
        EXPECT_TRUE(has(session.out, part)) << part << " in " << session.out;
    EXPECT_TRUE(has(session.out, "\"fingerprint\":\"" + env.pin + "\"")) << session.out;
}

TEST(ToolTls, CertificateAndOptionFaultsSayWhatIsWrong)
{
    tls_env env;
    REQUIRE_TLS_VSFTPD(env);
    std::string base = "ftpes://" + env.host + ":" + std::to_string(env.port) + "/";
    struct fault {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"ls", base}, 11, "certificate not trusted (self-signed certificate); its fingerprint is " + env.pin},
        {{"ls", base, "--pin", "sha256:" + std::string(64, '0')}, 11, "does not match the pinned fingerprint"},
        {{"ls", base, "--pin", "sha256:12"}, 2, "the pin must be \"sha256:\" and 64 hexadecimal digits"},
        {{"ls", base, "--insecure", "--pin", env.pin}, 2, "choose either no certificate check"},
        {{"ls", "ftp://" + env.host + "/", "--insecure"}, 2, "need an ftps:// or ftpes:// URL"},
        {{"probe-listing", "-", "--insecure"}, 2, "only for commands that talk to a server"},
        {{"ls", base, "--pin"}, 2, "--pin needs a value"},
    };
    for (const fault &f : cases) {
        run_result r = run(f.args);
        EXPECT_EQ(r.status, f.status) << f.args[0] << " " << f.args.back() << ": " << r.err;
        EXPECT_TRUE(has(r.err, f.says)) << r.err;
    }
}

// curl's and lftp's reading: ftps:// is implicit TLS, ftpes:// (or --tls) explicit TLS; a
// stream URL keeps the mode, and a server in the other mode fails at once with a hint.
TEST(ToolTls, ImplicitAndExplicitByScheme)
{
    tls_env env;
    REQUIRE_TLS_VSFTPD(env);
    // The implicit-TLS server has its own port, named in the TLS environment.
    ASSERT_GT(env.implicit_port, 0) << "tls.env names no implicit-TLS vsftpd";
    std::string implicit = "ftps://" + env.host + ":" + std::to_string(env.implicit_port);
    std::string plain = "ftp://" + env.host + ":" + std::to_string(env.port);
    std::string file = env.file("/music/track.flac");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"cat", implicit + "/music/track.flac", "--pin", env.pin},
          std::vector<std::string>{"cat", plain + "/music/track.flac", "--tls", "--pin", env.pin}}) {
        run_result cat = run(args);
        ASSERT_EQ(cat.status, 0) << args[1] << ": " << cat.err;
        EXPECT_TRUE(cat.out == file) << args[1] << ": " << cat.out.size() << " bytes";
    }

    run_result url = run({"url", implicit + "/music/track.flac", "--pin", env.pin});
    ASSERT_EQ(url.status, 0) << url.err;
    std::string back = implicit + "/%2Fmusic/track.flac";
    EXPECT_TRUE(has(url.out, back)) << url.out;
    run_result again = run({"cat", back, "--pin", env.pin});
    EXPECT_TRUE(again.status == 0 && again.out == file) << again.err;

    auto started = std::chrono::steady_clock::now();
    run_result wrong = run({"ls", "ftps://" + env.host + ":" + std::to_string(env.port) + "/",
                            "--pin", env.pin});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(has(wrong.err, "the server answered in clear text, not TLS")) << wrong.err;
}
