/*
 * Sessions side by side: a stalled or busy server never holds up calls on other sessions,
 * browsing the server a film plays from leaves the film's transfer alone, a blocked read ends
 * as soon as its handle or session goes, a full pool makes a new login wait and then fail, and
 * many threads with transport changes and resets in between never see a wrong byte.
 * The simulated server plays both healthy and stalled servers (its pacing options apply to one
 * host name); the loopback vsftpd joins the stress run when it is up.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kxftpc_internal.h"
#include "servers_env.h"

namespace {

using clock_t_ = std::chrono::steady_clock;

constexpr char k_user[] = "fakeuser";
constexpr char k_pass[] = "yfis-vbyrzqzl-4";
constexpr char k_film[] = "/film.bin";
constexpr int64_t k_film_size = 8 << 20;
constexpr int32_t k_mib = 1 << 20;
constexpr char k_detached[] = "the handle's connection was closed (disconnect / transport change)";
/* Hosts of the simulated server. Loopback addresses where nothing listens on port 21, so a
 * switch to sockets in the middle of the stress run makes their connects fail at once. */
constexpr char k_film_host[] = "127.0.0.2";
constexpr char k_other_host[] = "127.0.0.3";

int64_t ms_since(clock_t_::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_t_::now() - t0).count();
}

std::string settings(const char *host)
{
    return std::string("{\"HostName\":\"") + host + "\",\"UserName\":\"" + k_user +
           "\",\"Password\":\"" + k_pass + "\"}";
}

/* The simulated server's bytes of path from offset on. */
bool fake_bytes_match(const char *path, int64_t offset, const char *got, int32_t n)
{
    std::vector<char> want((size_t)n);
    kxftpc_fake_fill(kxftpc_fake_seed(path), offset, want.data(), (size_t)n);
    return memcmp(want.data(), got, (size_t)n) == 0;
}

/* kxftpc_validate in the shape of the other operations. */
int32_t validate(const char *settings, const char *, char *out, int32_t out_len)
{
    return kxftpc_validate(settings, out, out_len);
}

void add_film()
{
    kxftpc_fake_add(k_film, 0, k_film_size, 0, nullptr);
    kxftpc_fake_add("/music/song.mp3", 0, 4096, 0, nullptr);
}

/* A read running on its own thread, with what its thread was told. */
struct bg_read {
    std::thread th;
    std::atomic<bool> done{false};
    int32_t rc = 0;
    std::string error;
    std::vector<char> buf = std::vector<char>(k_mib);

    explicit bg_read(int32_t h)
    {
        th = std::thread([this, h] {
            rc = kxftpc_read_at(h, 0, buf.data(), k_mib);
            error = kxftpc_last_error();
            done = true;
        });
    }
    /* Milliseconds until the read ended, at most limit_ms (then it is still blocked). */
    int64_t wait_end(int64_t limit_ms)
    {
        auto t0 = clock_t_::now();
        while (!done && ms_since(t0) < limit_ms) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ms_since(t0);
    }
    ~bg_read()
    {
        if (th.joinable()) th.join();
    }
};

struct conc : ::testing::Test {
    kxftpc_limits_t saved = kxftpc_limits;

    void SetUp() override
    {
        kxftpc_use_fake();
        kxftpc_fake_reset();
        add_film();
        /* A blocked read must stay blocked for the whole test unless something ends it. */
        kxftpc_set_limits(10000, 20000, -1, -1);
    }
    void TearDown() override
    {
        for (int h = 1; h <= KXFTPC_HANDLES; h++) kxftpc_close(h);
        kxftpc_disconnect();
        kxftpc_fake_reset();
        kxftpc_use_sockets();
        kxftpc_limits = saved;
    }

    /* Makes the film's server stop sending before its first byte. */
    static void stall_film_server()
    {
        kxftpc_fake_set("slow_host", k_film_host);
        kxftpc_fake_set("data_stall_after", "0");
    }

    /* Connects to the film's server and opens the film: the handle. */
    static int32_t open_film(const char *host = k_film_host)
    {
        if (kxftpc_connect(host, 21, k_user, k_pass, 0) != KXFTPC_OK) return -1;
        return kxftpc_open(k_film);
    }

    /* Until the read has sent its RETR and waits on the silent data connection. */
    static void until_blocked(int retrs)
    {
        auto t0 = clock_t_::now();
        while (kxftpc_fake_calls("RETR") < retrs && ms_since(t0) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
};

TEST_F(conc, another_server_is_browsed_while_a_read_waits_on_a_stalled_one)
{
    stall_film_server();
    int32_t h = open_film();
    ASSERT_GT(h, 0) << kxftpc_last_error();
    std::string report = kxftpc_session_json();
    bg_read rd(h);
    until_blocked(1);
    ASSERT_FALSE(rd.done) << "the stalled read should still be waiting";

    std::string other = settings(k_other_host);
    char out[8192];
    for (auto call : {validate, kxftpc_list_json}) {
        auto t0 = clock_t_::now();
        EXPECT_EQ(call(other.c_str(), "/music", out, (int32_t)sizeof out), KXFTPC_OK)
            << kxftpc_last_error();
        EXPECT_LT(ms_since(t0), 1000) << "a healthy server waited behind the stalled read";
    }
    auto t0 = clock_t_::now();
    EXPECT_EQ(kxftpc_size(h), k_film_size);
    EXPECT_EQ(kxftpc_set_limits(-1, -1, -1, -1), KXFTPC_OK);
    EXPECT_EQ(kxftpc_session_json(), report);
    EXPECT_LT(ms_since(t0), 100) << "calls on the tables alone waited for the stalled read";
    EXPECT_FALSE(rd.done);
    kxftpc_close(h);
    EXPECT_LT(rd.wait_end(2000), 1000);
}

/* Each way of taking a handle or its session away while a read of it waits on the server. */
struct ending {
    const char *name;
    std::function<void(int32_t)> act;
};

TEST_F(conc, a_blocked_read_ends_at_once_when_its_handle_or_session_goes)
{
    const ending cases[] = {
        {"kxftpc_close", [](int32_t h) { kxftpc_close(h); }},
        {"kxftpc_disconnect", [](int32_t) { kxftpc_disconnect(); }},
        {"kxftpc_use_fake", [](int32_t) { kxftpc_use_fake(); }},
        {"kxftpc_use_sockets", [](int32_t) { kxftpc_use_sockets(); }},
        {"kxftpc_fake_reset", [](int32_t) { kxftpc_fake_reset(); }},
    };
    for (const ending &c : cases) {
        SCOPED_TRACE(c.name);
        kxftpc_use_fake();
        kxftpc_fake_reset();
        add_film();
        stall_film_server();
        int32_t h = open_film();
        ASSERT_GT(h, 0) << kxftpc_last_error();
        bg_read rd(h);
        until_blocked(1);
        ASSERT_FALSE(rd.done);
        auto t0 = clock_t_::now();
        c.act(h);
        EXPECT_LT(ms_since(t0), 300) << "the call waited for the blocked read";
        EXPECT_LT(rd.wait_end(2000), 1000) << "the read went on waiting";
        rd.th.join();
        EXPECT_EQ(rd.rc, KXFTPC_E_CONN);
        EXPECT_EQ(rd.error, k_detached);
        kxftpc_close(h);
    }
    /* The engine is whole afterwards. */
    kxftpc_use_fake();
    kxftpc_fake_reset();
    add_film();
    int32_t h = open_film();
    ASSERT_GT(h, 0) << kxftpc_last_error();
    std::vector<char> buf(65536);
    ASSERT_EQ(kxftpc_read_at(h, 4096, buf.data(), 65536), 65536) << kxftpc_last_error();
    EXPECT_TRUE(fake_bytes_match(k_film, 4096, buf.data(), 65536));
}

/* A read that already holds bytes when its handle is closed or its session let go returns
 * them, a short read like any other; the handle's next read fails at once and says which it
 * was: KXFTPC_E_USAGE for a closed handle, KXFTPC_E_CONN for a detached one. */
TEST_F(conc, a_read_cut_short_returns_its_bytes_and_the_next_read_tells_why)
{
    const int32_t got = 256 * 1024;
    const struct {
        ending end;
        int32_t next;
    } cases[] = {
        {{"kxftpc_close", [](int32_t h) { kxftpc_close(h); }}, KXFTPC_E_USAGE},
        {{"kxftpc_disconnect", [](int32_t) { kxftpc_disconnect(); }}, KXFTPC_E_CONN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.end.name);
        kxftpc_fake_reset();
        add_film();
        kxftpc_fake_set("slow_host", k_film_host);
        kxftpc_fake_set("data_stall_after", std::to_string(got).c_str());
        int32_t h = open_film();
        ASSERT_GT(h, 0) << kxftpc_last_error();
        bg_read rd(h);
        until_blocked(1);
        ASSERT_FALSE(rd.done);
        c.end.act(h);
        EXPECT_LT(rd.wait_end(2000), 1000) << "the read went on waiting";
        rd.th.join();
        EXPECT_EQ(rd.rc, got) << rd.error;
        EXPECT_TRUE(fake_bytes_match(k_film, 0, rd.buf.data(), got));
        std::vector<char> buf(4096);
        auto t0 = clock_t_::now();
        EXPECT_EQ(kxftpc_read_at(h, got, buf.data(), 4096), c.next) << kxftpc_last_error();
        EXPECT_LT(ms_since(t0), 300) << "the next read waited on the server";
        kxftpc_close(h);
    }
}

/* Closing a handle whose transfer runs on an idle session sends nothing: a server slow to
 * answer ABOR cannot hold the close. The next call on the session aborts the transfer. */
TEST_F(conc, closing_a_handle_never_waits_on_its_server)
{
    int32_t h = open_film();
    ASSERT_GT(h, 0) << kxftpc_last_error();
    std::vector<char> buf(65536);
    ASSERT_EQ(kxftpc_read_at(h, 0, buf.data(), 65536), 65536) << kxftpc_last_error();
    kxftpc_fake_set("slow_host", k_film_host);
    kxftpc_fake_set("reply_delay_ms", "2000");
    auto t0 = clock_t_::now();
    kxftpc_close(h);
    EXPECT_LT(ms_since(t0), 100) << "the close waited on the server";
    EXPECT_EQ(kxftpc_fake_calls("ABOR"), 0);
    kxftpc_fake_set("reply_delay_ms", "0");
    h = kxftpc_open(k_film);
    ASSERT_GT(h, 0) << kxftpc_last_error();
    ASSERT_EQ(kxftpc_read_at(h, 1 << 20, buf.data(), 65536), 65536) << kxftpc_last_error();
    EXPECT_TRUE(fake_bytes_match(k_film, 1 << 20, buf.data(), 65536));
    EXPECT_EQ(kxftpc_fake_calls("ABOR"), 1) << "the left transfer was not aborted before RETR";
}

/* A handler operation on the server a film is being read from. */
struct browse_op {
    const char *name;
    int32_t (*call)(const char *settings, const char *arg, char *out, int32_t out_len);
    const char *arg;
};

TEST_F(conc, browsing_the_films_server_leaves_the_films_transfer_running)
{
    const browse_op cases[] = {
        {"validate", validate, nullptr},
        {"list", kxftpc_list_json, "/music"},
        {"stream url", kxftpc_stream_url, "{\"path\":\"/music/song.mp3\"}"},
    };
    std::string film_server = settings(k_film_host);
    for (const browse_op &c : cases) {
        SCOPED_TRACE(c.name);
        kxftpc_fake_reset();
        add_film();
        int32_t h = open_film();
        ASSERT_GT(h, 0) << kxftpc_last_error();
        std::vector<char> buf(k_mib);
        ASSERT_EQ(kxftpc_read_at(h, 0, buf.data(), k_mib), k_mib) << kxftpc_last_error();
        /* The simulated server wants the data connection before RETR: the first batch is
         * refused and RETR tried again alone. */
        int retr = kxftpc_fake_calls("RETR");
        char out[8192];
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(c.call(film_server.c_str(), c.arg, out, (int32_t)sizeof out), KXFTPC_OK)
                << kxftpc_last_error();
            int64_t at = (int64_t)(round + 1) * k_mib;
            ASSERT_EQ(kxftpc_read_at(h, at, buf.data(), k_mib), k_mib) << kxftpc_last_error();
            EXPECT_TRUE(fake_bytes_match(k_film, at, buf.data(), k_mib));
        }
        EXPECT_EQ(kxftpc_fake_calls("ABOR"), 0) << "the film's transfer was broken off";
        EXPECT_EQ(kxftpc_fake_calls("RETR"), retr) << "the film's transfer was started again";
        EXPECT_EQ(kxftpc_fake_calls("USER"), 2) << "one second session, reused, was expected";
        kxftpc_close(h);
        kxftpc_disconnect();
    }
}

TEST_F(conc, a_handle_beside_reads_elsewhere_without_breaking_off_the_first_transfer)
{
    EXPECT_EQ(kxftpc_connect_beside(), KXFTPC_E_USAGE) << "no current session yet";
    int32_t h = open_film();
    ASSERT_GT(h, 0) << kxftpc_last_error();
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(kxftpc_connect_beside(), KXFTPC_OK) << kxftpc_last_error();
        EXPECT_EQ(kxftpc_fake_calls("USER"), 2) << "one session beside, logged in once";
    }
    int32_t b = kxftpc_open_beside(h);
    ASSERT_GT(b, 0) << kxftpc_last_error();
    EXPECT_NE(b, h);
    EXPECT_EQ(kxftpc_size(b), kxftpc_size(h));
    EXPECT_EQ(kxftpc_fake_calls("USER"), 2) << "the handle beside is on the session beside";
    std::vector<char> buf(k_mib);
    int retr = 0;
    for (int round = 0; round < 3; round++) {
        int64_t head = (int64_t)round * k_mib, tail = k_film_size - (int64_t)(3 - round) * k_mib;
        ASSERT_EQ(kxftpc_read_at(h, head, buf.data(), k_mib), k_mib) << kxftpc_last_error();
        EXPECT_TRUE(fake_bytes_match(k_film, head, buf.data(), k_mib));
        ASSERT_EQ(kxftpc_read_at(b, tail, buf.data(), k_mib), k_mib) << kxftpc_last_error();
        EXPECT_TRUE(fake_bytes_match(k_film, tail, buf.data(), k_mib));
        if (round == 0) retr = kxftpc_fake_calls("RETR");
    }
    EXPECT_EQ(kxftpc_fake_calls("ABOR"), 0) << "a transfer was broken off";
    EXPECT_EQ(kxftpc_fake_calls("RETR"), retr) << "a transfer was started again";

    /* Readying a handle breaks off its session's transfer, and its reads go on from anywhere. */
    ASSERT_EQ(kxftpc_ready(h), KXFTPC_OK) << kxftpc_last_error();
    EXPECT_EQ(kxftpc_fake_calls("ABOR"), 1);
    ASSERT_EQ(kxftpc_read_at(h, 5 * k_mib, buf.data(), k_mib), k_mib) << kxftpc_last_error();
    EXPECT_TRUE(fake_bytes_match(k_film, 5 * k_mib, buf.data(), k_mib));
    EXPECT_EQ(kxftpc_fake_calls("USER"), 2);

    EXPECT_EQ(kxftpc_open_beside(0), KXFTPC_E_USAGE);
    EXPECT_EQ(kxftpc_open_beside(KXFTPC_HANDLES + 1), KXFTPC_E_USAGE);
    kxftpc_disconnect();
    kxftpc_fake_reset();   /* the sessions leave the pool: the handles are detached */
    EXPECT_EQ(kxftpc_open_beside(h), KXFTPC_E_CONN);
    EXPECT_EQ(kxftpc_ready(b), KXFTPC_E_CONN);
}

TEST_F(conc, with_every_session_in_use_a_new_login_waits_then_fails)
{
    kxftpc_set_limits(300, -1, -1, -1);
    kxftpc_fake_set("data_stall_after", "0");   /* every host stalls */
    const int n = 8;
    std::vector<std::unique_ptr<bg_read>> reads;
    std::vector<int32_t> handles;
    for (int i = 0; i < n; i++) {
        std::string host = "127.0.1." + std::to_string(i + 1);
        int32_t h = open_film(host.c_str());
        ASSERT_GT(h, 0) << kxftpc_last_error();
        handles.push_back(h);
        reads.push_back(std::make_unique<bg_read>(h));
    }
    until_blocked(n);
    std::string ninth = settings("127.0.1.9");
    char out[4096];
    auto t0 = clock_t_::now();
    EXPECT_EQ(kxftpc_validate(ninth.c_str(), out, (int32_t)sizeof out), KXFTPC_E_CONN);
    int64_t waited = ms_since(t0);
    EXPECT_GE(waited, 250) << "it should wait up to the connect time-out for a session";
    EXPECT_LT(waited, 1500);
    EXPECT_STREQ(kxftpc_last_error(), "all 8 pooled sessions are in use: none was let go within "
                                      "the connect time-out (300 ms)");
    kxftpc_close(handles[0]);
    EXPECT_LT(reads[0]->wait_end(2000), 1000);
    kxftpc_fake_set("data_stall_after", nullptr);
    EXPECT_EQ(kxftpc_validate(ninth.c_str(), out, (int32_t)sizeof out), KXFTPC_OK)
        << kxftpc_last_error();
    for (int32_t h : handles) kxftpc_close(h);
}

/* A real server on loopback that logs anyone in and then never sends a byte of any file: its
 * data connections stay open and silent. One client at a time. */
struct silent_server {
    int listen_fd = -1, port = 0;
    std::thread th;
    std::atomic<bool> quit{false};

    static int listener(int *port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd, (sockaddr *)&a, sizeof a) || listen(fd, 4) || getsockname(fd, (sockaddr *)&a, &n))
            return -1;
        *port = ntohs(a.sin_port);
        return fd;
    }
    /* The next connection on fd, or -1 once the server is told to quit. */
    int next(int fd)
    {
        for (pollfd p = {fd, POLLIN, 0}; !quit;)
            if (poll(&p, 1, 20) == 1) return accept(fd, nullptr, nullptr);
        return -1;
    }
    static void say(int fd, const char *text) { send(fd, text, strlen(text), MSG_NOSIGNAL); }

    void serve(int c)
    {
        say(c, "220 silent\r\n");
        std::vector<int> open_fds;
        int data_listen = -1;
        std::string in;
        char buf[512];
        while (!quit) {
            pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, (size_t)n);
            for (size_t eol; (eol = in.find("\r\n")) != std::string::npos; in.erase(0, eol + 2)) {
                std::string verb = in.substr(0, std::min(eol, in.find(' ')));
                if (verb == "USER") say(c, "331 Password.\r\n");
                else if (verb == "PASS") say(c, "230 In.\r\n");
                else if (verb == "FEAT") say(c, "211-Features:\r\n EPSV\r\n SIZE\r\n REST STREAM\r\n211 End\r\n");
                else if (verb == "SYST") say(c, "215 UNIX Type: L8\r\n");
                else if (verb == "TYPE") say(c, "200 Binary.\r\n");
                else if (verb == "SIZE") say(c, "213 1048576\r\n");
                else if (verb == "EPSV") {
                    int dp = 0;
                    data_listen = listener(&dp);
                    say(c, ("229 Passive (|||" + std::to_string(dp) + "|)\r\n").c_str());
                } else if (verb == "RETR") {
                    open_fds.push_back(next(data_listen));
                    close(data_listen);
                    say(c, "150 Here it comes (it does not).\r\n");
                } else {
                    say(c, "502 No.\r\n");
                }
            }
        }
        for (int fd : open_fds) close(fd);
        close(c);
    }
    silent_server()
    {
        listen_fd = listener(&port);
        th = std::thread([this] {
            for (int c; (c = next(listen_fd)) >= 0;) serve(c);
        });
    }
    ~silent_server()
    {
        quit = true;
        th.join();
        close(listen_fd);
    }
};

TEST_F(conc, a_read_waiting_on_a_silent_socket_ends_when_its_handle_is_closed)
{
    silent_server sv;
    ASSERT_GT(sv.port, 0);
    kxftpc_use_sockets();
    ASSERT_EQ(kxftpc_connect("127.0.0.1", sv.port, k_user, k_pass, 0), KXFTPC_OK)
        << kxftpc_last_error();
    int32_t h = kxftpc_open("/film.bin");
    ASSERT_GT(h, 0) << kxftpc_last_error();
    bg_read rd(h);
    EXPECT_GE(rd.wait_end(400), 400) << "the silent server's read ended by itself: " << rd.error;
    auto t0 = clock_t_::now();
    kxftpc_close(h);
    EXPECT_LT(ms_since(t0), 100) << "kxftpc_close waited for the read";
    EXPECT_LT(rd.wait_end(2000), 500) << "the read went on waiting on its socket";
    rd.th.join();
    EXPECT_EQ(rd.rc, KXFTPC_E_CONN);
    EXPECT_EQ(rd.error, k_detached);
    kxftpc_disconnect();
}

/* ---------------------------------------------------------------------------------------- */
/*  Stress                                                                                  */
/* ---------------------------------------------------------------------------------------- */

/* One server of the stress run: where it is, a file whose bytes are known and a folder. */
struct target {
    std::string host;
    int port;
    std::string settings, file, folder;
    std::function<bool(int64_t, const char *, int32_t)> matches;
    int64_t size;
};

struct stress_tally {
    std::atomic<int> wrong{0}, ok_reads{0}, ok_browse{0}, texts{0};
};

/* The per-thread texts must agree with each result. */
void check_texts(int32_t rc, stress_tally &t)
{
    const char *err = kxftpc_last_error();
    if ((rc >= 0) != (err && !err[0])) t.texts++;
}

void browse(const target &s, std::mt19937_64 &rng, stress_tally &t)
{
    std::vector<char> out(1 << 16);
    std::string item = "{\"path\":\"" + s.file + "\"}";
    int32_t rc;
    switch (rng() % 3) {
    case 0: rc = kxftpc_validate(s.settings.c_str(), out.data(), (int32_t)out.size()); break;
    case 1: rc = kxftpc_list_json(s.settings.c_str(), s.folder.c_str(), out.data(), (int32_t)out.size()); break;
    default: rc = kxftpc_stream_url(s.settings.c_str(), item.c_str(), out.data(), (int32_t)out.size());
    }
    check_texts(rc, t);
    if (rc == KXFTPC_OK) t.ok_browse++;
}

void play(const target &s, std::mt19937_64 &rng, stress_tally &t)
{
    int32_t rc = kxftpc_connect(s.host.c_str(), s.port, s.port == 21 ? k_user : nullptr,
                                s.port == 21 ? k_pass : nullptr, 0);
    check_texts(rc, t);
    int32_t h = kxftpc_open(s.file.c_str());
    check_texts(h, t);
    if (h <= 0) return;
    std::vector<char> buf(300000);
    int64_t at = (int64_t)(rng() % (uint64_t)s.size);
    for (int i = 0; i < 6; i++) {
        int32_t len = 1 + (int32_t)(rng() % buf.size());
        int32_t n = kxftpc_read_at(h, at, buf.data(), len);
        check_texts(n, t);
        if (n > 0 && !s.matches(at, buf.data(), n)) t.wrong++;
        if (n > 0) t.ok_reads++;
        /* On, a little ahead, or somewhere else. */
        at = rng() % 3 == 0 ? (int64_t)(rng() % (uint64_t)s.size) : at + (n > 0 ? n : 0) + (int64_t)(rng() % 3) * 50000;
    }
    kxftpc_close(h);
}

TEST_F(conc, stress_many_threads_with_transport_changes_resets_and_disconnects)
{
    server_env env;
    bool vsftpd = env.load("vsftpd");
    const char *ci = getenv("CI");
    if (!vsftpd && ci && !strcmp(ci, "true")) FAIL() << "the loopback vsftpd is not running";

    kxftpc_set_limits(2000, 2000, 2, 20);
    const int64_t fake_size = 3 * k_mib + 7;
    auto add_files = [&] { kxftpc_fake_add("/stress/a.bin", 0, fake_size, 0, nullptr); };
    add_files();
    std::vector<target> servers;
    for (const char *host : {k_film_host, k_other_host})
        servers.push_back({host, 21, settings(host), "/stress/a.bin", "/stress",
                           [](int64_t at, const char *got, int32_t n) {
                               return fake_bytes_match("/stress/a.bin", at, got, n);
                           },
                           fake_size});
    std::string big;
    if (vsftpd) {
        big = env.file("/random.bin");
        ASSERT_FALSE(big.empty());
        servers.push_back({env.host, env.port, env.settings(), env.path("/random.bin"),
                           env.path("/music"),
                           [&big](int64_t at, const char *got, int32_t n) {
                               return at + n <= (int64_t)big.size() &&
                                      memcmp(big.data() + at, got, (size_t)n) == 0;
                           },
                           (int64_t)big.size()});
    }

    const auto deadline = clock_t_::now() + std::chrono::seconds(4);
    stress_tally tally;
    auto worker = [&](int seed) {
        std::mt19937_64 rng((uint64_t)seed);
        while (clock_t_::now() < deadline) {
            const target &s = servers[rng() % servers.size()];
            if (rng() % 2) browse(s, rng, tally);
            else play(s, rng, tally);
        }
    };
    std::atomic<int> changes{0};
    auto chaos = [&] {
        std::mt19937_64 rng(99);
        while (clock_t_::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
            switch (rng() % 4) {
            case 0: kxftpc_use_fake(); break;
            case 1: if (vsftpd) kxftpc_use_sockets(); break;
            case 2: kxftpc_fake_reset(); add_files(); break;
            default: kxftpc_disconnect();
            }
            changes++;
        }
    };
    auto t0 = clock_t_::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back(worker, i + 1);
    threads.emplace_back(chaos);
    for (auto &t : threads) t.join();
    EXPECT_LT(ms_since(t0), 30000) << "a call hung";
    EXPECT_EQ(tally.wrong.load(), 0) << "a read gave wrong bytes";
    EXPECT_EQ(tally.texts.load(), 0) << "a thread's texts disagreed with its result";
    EXPECT_GT(tally.ok_reads.load(), 0);
    EXPECT_GT(tally.ok_browse.load(), 0);
    EXPECT_GT(changes.load(), 3);
}

}  // namespace

/* A login that waited for another login of the same server while the transport changed
 * starts afresh on the new transport: it never makes a session of the old one current. */
TEST_F(conc, a_login_waiting_across_a_transport_change_uses_the_new_transport)
{
    kxftpc_fake_set("reply_delay_ms", "150");
    std::atomic<int32_t> first{1}, late{1};
    std::thread a([&] { first = kxftpc_connect(k_film_host, 21, k_user, k_pass, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    /* Waits for the first login of the same identity rather than log in twice. */
    std::thread b([&] { late = kxftpc_connect(k_film_host, 21, k_user, k_pass, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kxftpc_use_sockets();
    a.join();
    b.join();
    EXPECT_EQ(first.load(), KXFTPC_E_CONN) << "the first login was under way at the change";
    /* Through sockets nothing listens at the film's host: the late login must fail there. */
    EXPECT_EQ(late.load(), KXFTPC_E_CONN) << "the late login used the replaced transport";
    std::string report = kxftpc_session_json();
    EXPECT_EQ(report, "{\"connected\":false}");
}
