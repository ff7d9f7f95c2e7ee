/*
 * Explicit FTPS over slow paths: the TLS-only vsftpd (scripts/servers-tls) behind delay_proxy,
 * which adds a round-trip time or trickles the server's bytes one at a time. Logins work far
 * from the server; a trickling server cannot hold a handshake or a record read past the bounds
 * of kxftpc_set_limits; closing, disconnecting and changing the transport end a blocked TLS
 * read at once; and the host's shutdown sequence is safe while other threads read and log in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kxftpc.h"
#include "kxftpc_tls.h"
#include "proxy_env.h"
#include "tls_env.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

/* delay_proxy in front of the TLS vsftpd's control port and passive range. */
struct proxy : delay_proxy {
    bool start(int ctrl_port, const std::vector<std::string> &opts)
    {
        return delay_proxy::start(ctrl_port, "42000-42199", opts);   /* scripts/servers-tls's */
    }
};

/* The bytes the server sends in the clear before the control connection's handshake: its
 * greeting and its answer to AUTH TLS. */
size_t clear_bytes_before_handshake(const tls_env &env)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)env.port);
    inet_pton(AF_INET, env.host.c_str(), &a.sin_addr);
    size_t got = 0;
    int lines = 0;
    if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
        char c;
        while (lines < 2 && recv(fd, &c, 1, 0) == 1) {
            got++;
            if (c != '\n') continue;
            if (++lines == 1) send(fd, "AUTH TLS\r\n", 10, MSG_NOSIGNAL);
        }
    }
    close(fd);
    return lines == 2 ? got : 0;
}

struct tls_slow : ::testing::Test {
    tls_env env;
    proxy px;
    kxftpc_transport *table = nullptr;
    std::string disk;

    void TearDown() override
    {
        kxftpc_use_sockets();
        kxftpc_tls_free(table);
        kxftpc_set_limits(10000, 30000, 3, 1000);
    }

    /* A fresh TLS table that trusts the server's pin, made current. */
    void use_tls()
    {
        char err[256];
        table = kxftpc_tls_new(nullptr, env.pin.c_str(), 0, err, sizeof err);
        ASSERT_NE(table, nullptr) << err;
        ASSERT_EQ(kxftpc_set_transport(table), 0);
    }

    /* The proxy with opts in front of the server, and a TLS session through it. */
    void through(std::vector<std::string> opts)
    {
        ASSERT_TRUE(px.start(env.port, opts)) << "delay_proxy did not start";
        use_tls();
    }

    int32_t connect_tls()
    {
        return kxftpc_connect(px.front.c_str(), env.port, nullptr, nullptr, 1);
    }
};

} // namespace

/* The handshakes wait as long as the limits allow, not one of the engine's short slices. */
TEST_F(tls_slow, logs_in_lists_and_reads_at_long_round_trips)
{
    REQUIRE_TLS_VSFTPD(env);
    disk = env.file("/random.bin");
    for (int rtt : {80, 150}) {
        SCOPED_TRACE("round trip " + std::to_string(rtt) + " ms");
        proxy p;
        ASSERT_TRUE(p.start(env.port, {"--rtt", std::to_string(rtt)}));
        use_tls();
        ASSERT_EQ(kxftpc_connect(p.front.c_str(), env.port, nullptr, nullptr, 1), 0)
            << kxftpc_last_error();
        EXPECT_EQ(kxftpc_list("/music"), 2) << kxftpc_last_error();
        int32_t h = kxftpc_open("/random.bin");
        ASSERT_GT(h, 0) << kxftpc_last_error();
        std::vector<char> buf(65536);
        ASSERT_EQ(kxftpc_read_at(h, 5000000, buf.data(), 65536), 65536) << kxftpc_last_error();
        EXPECT_EQ(0, memcmp(buf.data(), disk.data() + 5000000, buf.size()));
        kxftpc_close(h);
        kxftpc_use_sockets();
        kxftpc_tls_free(table);
        table = nullptr;
    }
}

/* A server that sends one byte every 20-100 ms, in a handshake or inside a record, holds no
 * call past the bound kxftpc_set_limits documents for it. */
TEST_F(tls_slow, trickling_server_holds_no_call_past_its_bound)
{
    REQUIRE_TLS_VSFTPD(env);
    size_t clear = clear_bytes_before_handshake(env);
    ASSERT_GT(clear, 0u);
    const int connect_ms = 1000, io_ms = 500;
    const double step = (6.0 * io_ms + connect_ms) / 1000, slack = 0.5;
    /* Inside a record the bytes come closer than the engine's slices of 50 ms. */
    struct trickle {
        const char *name;
        const char *on, *pace;
        size_t after;
        int what;       /* 0 log in, 1 list, 2 read */
        double bound;   /* seconds, as documented for the call */
    } cases[] = {
        {"control handshake", "control", "20-100", clear, 0, step},
        {"data handshake", "data", "20-100", 0, 1, 4 * step},
        {"data records", "data", "20-40", 8192, 2, 2 * step + 2.0 * connect_ms / 1000},
    };
    for (const trickle &c : cases) {
        SCOPED_TRACE(c.name);
        proxy p;
        ASSERT_TRUE(p.start(env.port, {"--trickle", c.pace, "--trickle-on", c.on,
                                       "--trickle-after", std::to_string(c.after)}));
        use_tls();
        ASSERT_EQ(kxftpc_set_limits(connect_ms, io_ms, 0, 0), 0);
        auto t0 = clock_type::now();
        int32_t rc = kxftpc_connect(p.front.c_str(), env.port, nullptr, nullptr, 1);
        if (c.what == 0) {
            EXPECT_EQ(rc, KXFTPC_E_CONN) << kxftpc_last_error();
        } else {
            ASSERT_EQ(rc, 0) << kxftpc_last_error();
            int32_t h = c.what == 2 ? kxftpc_open("/random.bin") : 0;
            ASSERT_GE(h, 0) << kxftpc_last_error();
            t0 = clock_type::now();
            std::vector<char> buf(1 << 20);
            rc = c.what == 1 ? kxftpc_list("/music")
                             : kxftpc_read_at(h, 0, buf.data(), (int32_t)buf.size());
            EXPECT_EQ(rc, KXFTPC_E_CONN) << kxftpc_last_error();
            if (h > 0) kxftpc_close(h);
        }
        double took = seconds_since(t0);
        EXPECT_LE(took, c.bound + slack) << kxftpc_last_error();
        kxftpc_use_sockets();
        kxftpc_tls_free(table);
        table = nullptr;
    }
}

/* A read blocked in a data connection's handshake or inside a record ends within 0.3 s of
 * kxftpc_close, kxftpc_disconnect or a transport change, which itself returns as quickly. */
TEST_F(tls_slow, close_disconnect_and_transport_change_end_a_blocked_tls_read)
{
    REQUIRE_TLS_VSFTPD(env);
    enum action { k_close, k_disconnect, k_change };
    const char *names[] = {"kxftpc_close", "kxftpc_disconnect", "kxftpc_use_sockets"};
    /* Inside a record the bytes come closer than the engine's slices: a wait that starts
     * afresh with each byte would never see its slice end. */
    for (size_t after : {(size_t)0, (size_t)8192})
        for (action a : {k_close, k_disconnect, k_change}) {
            SCOPED_TRACE(std::string(names[a]) + (after ? " in a record" : " in a handshake"));
            proxy p;
            ASSERT_TRUE(p.start(env.port, {"--trickle", after ? "20-40" : "20-100",
                                           "--trickle-on", "data", "--trickle-after",
                                           std::to_string(after)}));
            use_tls();
            ASSERT_EQ(kxftpc_connect(p.front.c_str(), env.port, nullptr, nullptr, 1), 0)
                << kxftpc_last_error();
            int32_t h = kxftpc_open("/random.bin");
            ASSERT_GT(h, 0) << kxftpc_last_error();
            std::atomic<int32_t> rc{1};
            std::atomic<bool> done{false};
            std::thread reader([&] {
                std::vector<char> buf(1 << 20);
                rc = kxftpc_read_at(h, 0, buf.data(), (int32_t)buf.size());
                done = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            ASSERT_FALSE(done.load()) << "the read should still be blocked";
            auto t0 = clock_type::now();
            if (a == k_close) kxftpc_close(h);
            else if (a == k_disconnect) kxftpc_disconnect();
            else kxftpc_use_sockets();
            double call = seconds_since(t0);
            reader.join();
            double ended = seconds_since(t0);
            EXPECT_LE(call, 0.3);
            EXPECT_LE(ended, 0.3);
            EXPECT_EQ(rc.load(), KXFTPC_E_CONN);
            kxftpc_close(h);
            kxftpc_use_sockets();
            kxftpc_tls_free(table);
            table = nullptr;
        }
}

/* kxftpc_use_sockets(); kxftpc_tls_free(t); while other threads read a film and log in: no
 * call touches the freed table (AddressSanitizer watches), the reads end with KXFTPC_E_CONN. */
TEST_F(tls_slow, host_shutdown_while_reads_and_logins_run)
{
    REQUIRE_TLS_VSFTPD(env);
    std::string settings = "{\"HostName\":\"" + env.host + "\",\"ServerPort\":\"" +
                           std::to_string(env.port) + "\",\"FtpEncryption\":\"explicit\"," +
                           "\"Password\":\"";
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        use_tls();
        ASSERT_EQ(kxftpc_connect(env.host.c_str(), env.port, nullptr, nullptr, 1), 0)
            << kxftpc_last_error();
        int32_t h = kxftpc_open("/random.bin");
        ASSERT_GT(h, 0) << kxftpc_last_error();
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0}, logins{0};
        std::vector<int32_t> last(2, 0);
        std::vector<std::thread> threads;
        for (int r = 0; r < 2; r++)
            threads.emplace_back([&, r] {
                std::vector<char> buf(65536);
                /* Until the change detaches the handle: no read of it can succeed after. */
                for (int64_t at = r * 7777777;; at = (at + 3000017) % 60000000) {
                    last[r] = kxftpc_read_at(h, at, buf.data(), (int32_t)buf.size());
                    if (last[r] < 0) break;
                    reads++;
                }
            });
        threads.emplace_back([&] {
            char out[4096];
            for (int i = 0; !stop; i++) {
                std::string doc = settings + "p" + std::to_string(round * 1000 + i) + "@\"}";
                if (kxftpc_list_json(doc.c_str(), "/music", out, sizeof out) == 0) logins++;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 60 * round));
        kxftpc_use_sockets();
        kxftpc_tls_free(table);
        table = nullptr;
        stop = true;
        for (std::thread &t : threads) t.join();
        EXPECT_GT(reads.load(), 0);
        for (int32_t rc : last) EXPECT_EQ(rc, KXFTPC_E_CONN) << "a read of the old table";
        kxftpc_close(h);
    }
}
