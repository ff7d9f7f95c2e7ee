/*
 * The KXFTPC_TRACE trace on the standard error stream. The switch is read once per process, so
 * every case runs in a child process of its own with the variable set as the case says.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "script_server.h"

namespace {

const char k_session[] = R"(
    S: 220 ProFTPD Server (test) [127.0.0.1]
    C: USER anonymous
    S: 331 Password required
    C: FEAT
    S: 211 End
    C: TYPE I
    S: 200 Type set to I
    C: PASS guest@example.net
    S: 230-Welcome, guest@example.net
    S: 230-Mail guest@example.net if anything goes wrong
    S: 230 Logged in
    C: TYPE I
    S: 200 Type set to I
    C: EPSV
    S: 229 Entering Extended Passive Mode (|||30427|)
    C: RETR /a
    S: 150 Opening BINARY mode data connection
    C: ABOR
    S: 426 Transfer aborted. Data connection closed
    S: 226 Abort successful
    C: EPSV
    S: 500 Unknown command.
    C: RETR /b
    S: 425 Use PORT or PASV first.
    C: PASV
    S: 227 Entering Passive Mode (192,168,1,10,39,16).
    C: RETR /b
    S: 150 Opening BINARY mode data connection
)";

/* Runs the session in a child with KXFTPC_TRACE set to value (NULL: unset) and returns what it
 * wrote to the standard error stream. */
std::string traced(const char *value, bool *played = nullptr)
{
    // mkstemp fills in the XXXXXX and opens the file. The descriptor is inherited across fork, so
    // the child's stderr and the parent's later reads share one open file and one file offset.
    char path[] = "/tmp/kxftpc_trace_XXXXXX";
    int fd = mkstemp(path);
    pid_t pid = fork();
    if (pid == 0) {
        // From here on, whatever the child writes to descriptor 2 lands in the temporary file
        // instead of the test's own stderr.
        dup2(fd, 2);
        // The variable is set or cleared before any session exists in this fresh process, so the
        // library's single read of the switch sees this case's value.
        if (value) setenv("KXFTPC_TRACE", value, 1);
        else unsetenv("KXFTPC_TRACE");
        script::server sv;
        // The scripted transport finds its server through this global, so it points at the child's
        // own server before the session below is made.
        script::g_server = &sv;
        // This control peer is the address the NAT rule falls back to, which gives the expected
        // line ending in port 10000.
        sv.peer = "203.0.113.7";
        sv.add(k_session);
        {
            script::session ss;
            char msg[512];
            // && stops at the first failing step. ok is 1 only when login and both reads start and
            // the server reports that its whole script was played.
            int ok = kxftpc_sess_login(&ss.s, msg, sizeof msg) == 0 &&
                     kxftpc_start_retr(&ss.s, "/a", 0, 1, msg, sizeof msg) == 0 &&
                     kxftpc_start_retr(&ss.s, "/b", 0, 1, msg, sizeof msg) == 0 && sv.finished();
            // _exit runs no atexit handlers and flushes no stdio buffers, so stderr is flushed by
            // hand first. _exit also keeps the child from going on into the rest of the test
            // program.
            fflush(stderr);
            _exit(ok ? 0 : 1);
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // played is true only for a normal exit with status 0. A crash, a signal or a failed step
    // leaves it false.
    if (played) *played = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    std::string out;
    char buf[4096];
    ssize_t n;
    // The child's writes moved the shared offset to the end of the file, so it is rewound before
    // reading.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fd);
    unlink(path);
    return out;
}

TEST(trace, shows_commands_replies_data_and_aborts_but_never_the_password)
{
    bool played = false;
    std::string t = traced("1", &played);
    EXPECT_TRUE(played) << "the scripted session did not run as written:\n" << t;
    const char *expected[] = {
        "kxftpc < 220 ProFTPD Server (test) [127.0.0.1]\n",
        "kxftpc > USER anonymous\n",
        "kxftpc > FEAT\n",
        "kxftpc > TYPE I\n",
        "kxftpc > PASS ***\n",
        "kxftpc > TYPE I\n",
        "kxftpc < 230-Welcome, ***\n",
        "kxftpc < 230-Mail *** if anything goes wrong\n",
        "kxftpc < 230 Logged in\n",
        "kxftpc = data connection to 203.0.113.7:30427 (EPSV)\n",
        "kxftpc > ABOR (data socket closed first)\n",
        "kxftpc < 426 Transfer aborted. Data connection closed\n",
        "kxftpc = data connection to 203.0.113.7:10000 (PASV said 192.168.1.10, private and not "
        "the control peer: NAT rule, used the control peer)\n",
    };
    // at moves to where each expected line was found, so every line must appear at or after the
    // previous one. A missing line leaves at in place, so the lines after it are still checked.
    size_t at = 0;
    for (const char *line : expected) {
        size_t p = t.find(line, at);
        EXPECT_NE(p, std::string::npos) << "missing or out of order: " << line << "in:\n" << t;
        if (p != std::string::npos) at = p;
    }
    // The address used as the password appears nowhere, not even inside the two 230 lines that
    // echo it back.
    EXPECT_EQ(t.find("guest@example.net"), std::string::npos) << t;
}

TEST(trace, off_unless_set_to_something_but_zero)
{
    // Unset, empty, "0" and "0yes" all leave stderr empty while "yes" turns the trace on, so the
    // switch is not read as a number.
    for (const char *v : {"0", "", "0yes"}) EXPECT_EQ(traced(v), "") << "KXFTPC_TRACE=" << v;
    EXPECT_EQ(traced(nullptr), "");
    EXPECT_NE(traced("yes"), "");
}

}  // namespace
