/*
 * The socket transport on loopback: connect failures and their messages, time-outs, end of
 * stream, peer addresses, and the process-safety promises (no SIGPIPE, close-on-exec).
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "kxftpc_internal.h"

namespace {

// Every test calls through this one socket transport table, passing its own ctx back as the first
// argument.
const kxftpc_transport &T = *kxftpc_sock_transport();

/* A listening socket on loopback; family AF_INET, or AF_INET6 dual-stack on "::". */
struct listener {
    // Stays -1 when socket, bind or listen fails, and tests check it before use; port then stays
    // 0.
    int fd = -1;
    unsigned port = 0;
    explicit listener(int family = AF_INET, int backlog = 8)
    {
        fd = socket(family, SOCK_STREAM, 0);
        int one = 1, zero = 0;
        // Address reuse lets quick reruns bind again while older loopback sockets still linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss = {};
        socklen_t len;
        if (family == AF_INET) {
            auto *a = (sockaddr_in *)&ss;
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            auto *a = (sockaddr_in6 *)&ss;
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            len = sizeof *a;
        }
        // The zeroed port in ss asks the kernel for a free ephemeral port, so parallel runs do not
        // collide.
        if (bind(fd, (sockaddr *)&ss, len) != 0 || listen(fd, backlog) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        // Reads back the port the kernel chose; len was already set to the matching sockaddr size
        // above.
        getsockname(fd, (sockaddr *)&ss, &len);
        port = ntohs(family == AF_INET ? ((sockaddr_in *)&ss)->sin_port
                                       : ((sockaddr_in6 *)&ss)->sin6_port);
    }
    ~listener()
    {
        if (fd >= 0) close(fd);
    }
    // Blocks until a client connects; the caller owns and must close the returned descriptor.
    int accept_one() { return accept(fd, nullptr, nullptr); }
};

// Scope guard for a transport handle: close runs even when h is still null, which
// null_handles_are_harmless shows is accepted.
struct handle {
    void *h = nullptr;
    ~handle() { T.close(T.ctx, h); }
};

// Returns the transport's code unchanged; err is empty on success because buf starts as an empty
// string.
int connect_to(const char *host, unsigned port, int timeout, handle &out, std::string &err)
{
    char buf[256] = "";
    int rc = T.connect(T.ctx, host, port, timeout, &out.h, buf, sizeof buf);
    err = buf;
    return rc;
}

TEST(sock, table_has_no_tls)
{
    EXPECT_EQ(T.version, 2);
    EXPECT_EQ(T.start_tls, nullptr);
    EXPECT_NE(T.peer_ip, nullptr);
    EXPECT_EQ(kxftpc_transport_current(), &T) << "sockets are the default transport";
}

TEST(sock, connect_failures)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    unsigned closed_port = l.port;
    // Closing the listener frees the port so a connect there is refused; fd is reset so the
    // destructor does not close it twice.
    close(l.fd);   /* nothing listens there any more */
    l.fd = -1;
    struct {
        const char *host;
        unsigned port;
        std::string msg;
    } rows[] = {
        {"no-such-host.invalid", 21, "cannot resolve host"},
        {"127.0.0.1", closed_port, strerror(ECONNREFUSED)},
        {"", 21, "cannot resolve host"},
    };
    for (auto &row : rows) {
        handle h;
        std::string err;
        EXPECT_NE(connect_to(row.host, row.port, 2000, h, err), 0) << row.host;
        EXPECT_EQ(err, row.msg);
        // A failed connect must leave the handle null rather than half-built.
        EXPECT_EQ(h.h, nullptr);
    }
}

/* A listener whose queue is full drops further SYNs, so a connect can only time out. */
TEST(sock, connect_times_out)
{
    // Backlog 0 plus eight nonblocking connects below fill the accept queue; the 100 ms sleep lets
    // those handshakes settle first.
    listener l(AF_INET, 0);
    ASSERT_GE(l.fd, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)l.port);
        connect(fd, (sockaddr *)&a, sizeof a);
        fillers.push_back(fd);
    }
    usleep(100000);
    handle h;
    std::string err;
    auto t0 = std::chrono::steady_clock::now();
    int rc = connect_to("127.0.0.1", l.port, 300, h, err);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    for (int fd : fillers) close(fd);
    // Some kernels still complete the handshake, so the test is skipped instead of failing.
    if (rc == 0) GTEST_SKIP() << "the kernel accepted the connection despite a full queue";
    EXPECT_EQ(err, "connect timed out after 300 ms");
    // The window around the 300 ms limit allows for scheduler slack without accepting a wait as
    // long as the default.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 3000);
}

TEST(sock, read_write_timeout_and_end_of_stream)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    handle h;
    std::string err;
    ASSERT_EQ(connect_to("127.0.0.1", l.port, 2000, h, err), 0) << err;
    EXPECT_EQ(err, "");
    int peer = l.accept_one();
    ASSERT_GE(peer, 0);

    char buf[64];
    // Read reports -2 on time-out, 0 on orderly close, and the byte count otherwise; it need not
    // fill the buffer.
    EXPECT_EQ(T.read(T.ctx, h.h, buf, sizeof buf, 50), -2) << "nothing sent: time-out";
    EXPECT_EQ(T.write(T.ctx, h.h, "PWD\r\n", 5, 1000), 5);
    EXPECT_EQ(read(peer, buf, sizeof buf), 5);
    EXPECT_EQ(write(peer, "257 x\r\n", 7), 7);
    EXPECT_EQ(T.read(T.ctx, h.h, buf, sizeof buf, 1000), 7) << "returns what has arrived";
    EXPECT_EQ(T.write(T.ctx, h.h, "", 0, 1000), 0);
    close(peer);
    EXPECT_EQ(T.read(T.ctx, h.h, buf, sizeof buf, 1000), 0) << "orderly close";
}

/* A peer that resets the connection must never raise SIGPIPE in the host process. */
TEST(sock, write_to_reset_peer_fails_quietly)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    handle h;
    std::string err;
    ASSERT_EQ(connect_to("127.0.0.1", l.port, 2000, h, err), 0) << err;
    int peer = l.accept_one();
    // Linger on with zero time makes close send RST instead of FIN.
    linger lg = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);   /* RST */
    usleep(50000);
    std::string block(65536, 'x');
    int rc = 0;
    // Up to 20 blocks of 64 KiB: early writes may still land in the send buffer, and the loop
    // stops at the first negative result, which must be -1 rather than a SIGPIPE kill.
    for (int i = 0; i < 20 && rc >= 0; i++) rc = T.write(T.ctx, h.h, block.data(), (int)block.size(), 500);
    EXPECT_EQ(rc, -1);
}

TEST(sock, sockets_are_close_on_exec)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    handle h;
    std::string err;
    ASSERT_EQ(connect_to("127.0.0.1", l.port, 2000, h, err), 0) << err;
    // Relies on the handle starting with the socket descriptor as an int.
    int fd = *(int *)h.h;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // Both flags are checked: the transport keeps the socket nonblocking as well as close-on-exec.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST(sock, peer_addresses)
{
    listener l6(AF_INET6);
    if (l6.fd < 0) GTEST_SKIP() << "no IPv6 on this machine";
    struct {
        const char *host, *shown;
    } rows[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
    };
    for (auto &row : rows) {
        handle h;
        std::string err;
        // A failed connect is recorded and the row skipped, so the remaining rows still run.
        if (connect_to(row.host, l6.port, 2000, h, err) != 0) {
            ADD_FAILURE() << row.host << ": " << err;
            continue;
        }
        int peer = l6.accept_one();
        char out[64] = "";
        // Mapped IPv4 peers must be shown in dotted form, as the second row expects.
        EXPECT_EQ(T.peer_ip(T.ctx, h.h, out, sizeof out), 0);
        EXPECT_STREQ(out, row.shown) << row.host;
        close(peer);
    }
}

/* A server that logs us in and then never answers QUIT. */
void silent_on_quit(int fd)
{
    // Each reply is sent when a line starts with the command; lines with no match, such as PASS
    // and QUIT, get no answer at all.
    const char *answers[][2] = {{"USER", "230 Login successful.\r\n"},
                                {"FEAT", "211 End\r\n"},
                                {"SYST", "215 UNIX Type: L8\r\n"},
                                {"TYPE", "200 Switching to Binary mode.\r\n"}};
    std::string in;
    char buf[512];
    (void)!write(fd, "220 (vsFTPd 3.0.3)\r\n", 20);
    ssize_t n;
    // Runs until the client closes its end, which is what lets the test's join return.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        in.append(buf, (size_t)n);
        size_t e;
        // Input is buffered and split on CRLF, so commands split across reads are still matched
        // whole.
        while ((e = in.find("\r\n")) != std::string::npos) {
            std::string line = in.substr(0, e);
            in.erase(0, e + 2);
            for (auto &a : answers)
                if (line.rfind(a[0], 0) == 0) (void)!write(fd, a[1], strlen(a[1]));
        }
    }
    close(fd);
}

TEST(sock, polite_drop_waits_at_most_a_second_for_quit)
{
    listener l;
    ASSERT_GE(l.fd, 0);
    std::thread server([&] { silent_on_quit(l.accept_one()); });
    kxftpc_limits_t saved = kxftpc_limits;
    // io_ms is raised to 5 s so that a QUIT wait bounded by io_ms instead of about one second
    // would exceed the 2500 ms limit.
    kxftpc_limits.io_ms = 5000;
    kxftpc_sess s = {};
    s.host = kxftpc_strdup("127.0.0.1");
    s.user = kxftpc_strdup("anonymous");
    s.password = kxftpc_strdup("guest@example.net");
    s.port = l.port;
    s.transport = &T;
    char msg[512];
    EXPECT_EQ(kxftpc_sess_login(&s, msg, sizeof msg), KXFTPC_OK) << msg;
    auto t0 = std::chrono::steady_clock::now();
    // With the polite flag the test expects QUIT to be sent and waited on for roughly one second,
    // since this server never answers it.
    kxftpc_sess_drop(&s, 1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    // Restored before any assertion so a failure cannot leave the raised limit for later tests.
    kxftpc_limits = saved;
    server.join();
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 2500) << "QUIT must not wait for io_ms";
    free(s.host);
    free(s.user);
    free(s.password);
}

TEST(sock, null_handles_are_harmless)
{
    // Each entry point must accept a null handle: close does nothing and the others return -1.
    T.close(T.ctx, nullptr);
    char buf[8];
    EXPECT_EQ(T.read(T.ctx, nullptr, buf, sizeof buf, 10), -1);
    EXPECT_EQ(T.write(T.ctx, nullptr, "x", 1, 10), -1);
    EXPECT_EQ(T.peer_ip(T.ctx, nullptr, buf, sizeof buf), -1);
}

}  // namespace
