// Browsing while a film plays: a player thread streams a 1 GiB file in 1 MiB kxftpc_read_at
// calls from server A while an interface thread lists a folder every 100 ms on server B (the
// loopback vsftpd) and on server A itself. Server A is a small FTP server inside this program
// whose data connections run at full speed, at about 20 MB/s, or stop sending (a stall); its
// control connection always answers. Printed per case: the listings' p50 / p99 beside the same
// listings with nothing else running, and the film's throughput beside the film alone.
//   browse_while_playing [SECONDS_PER_PHASE]   (default 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bench_env.h"

namespace {

// The film's advertised size, answered to SIZE; send_film ends each transfer there, and play stops
// reading there too.
constexpr int64_t k_film = 1LL << 30;
constexpr int32_t k_read = 1 << 20;
constexpr int k_period = 65521;   /* the film's bytes repeat with this period */

enum class pace { fast, slow, stalled };
// Read by send_film before every chunk, so main, or the thread that starts a stall, can change the
// pace of a transfer that is already running.
std::atomic<pace> g_pace{pace::fast};
constexpr int64_t k_slow_rate = 20000000;   /* bytes per second */
// Filled once in main before server A starts. send_film builds the data from it, and play checks
// the first byte of each read against it.
unsigned char g_pattern[k_period];

/* ------------------------------------------------------------------------------------------ */
/*  Server A                                                                                  */
/* ------------------------------------------------------------------------------------------ */

int listener(int *port)
{
    // Binds to port 0 on loopback so the kernel picks a free port, which getsockname reads back
    // into *port. Used for the control listener and for every EPSV listener; returns -1 if bind or
    // listen fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof a) || listen(fd, 16)) return -1;
    socklen_t n = sizeof a;
    getsockname(fd, (sockaddr *)&a, &n);
    *port = ntohs(a.sin_port);
    return fd;
}

// One control connection of server A. say can be called from the control thread and from the
// sender thread when a transfer ends, hence the write mutex. data and sender belong to the
// transfer started by the last RETR.
struct ctl_conn {
    int fd;
    std::mutex wr;
    int pasv = -1;           /* passive listener */
    // Offset from the last REST. The next RETR takes it and resets it to 0.
    int64_t rest = 0;
    std::thread sender;
    // Set by end_transfer so send_film leaves its loop, even while stalled, and skips its 226
    // reply.
    std::atomic<bool> stop{false};
    int data = -1;

    void say(const std::string &s)
    {
        std::lock_guard<std::mutex> hold(wr);
        std::string line = s + "\r\n";
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    }
    // Waits up to 5 s for the client to connect to the listener opened by EPSV. Each listener
    // serves one connection and is closed after accept. Returns -1 if nothing connects in time.
    int accept_data()
    {
        pollfd p = {pasv, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        int d = accept(pasv, nullptr, nullptr);
        close(pasv);
        pasv = -1;
        return d;
    }
    /* The film from offset on, paced; the final reply unless the transfer was aborted. */
    void send_film(int d, int64_t from)
    {
        std::vector<char> chunk(1 << 16);
        double t0 = bench::now_s();
        int64_t sent = 0;
        // stop is checked on every pass, so an abort ends the loop within one 64 KiB chunk or one
        // 10 ms stall sleep.
        for (int64_t at = from; at < k_film && !stop;) {
            pace p = g_pace;
            if (p == pace::stalled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            size_t n = (size_t)std::min<int64_t>((int64_t)chunk.size(), k_film - at);
            // The byte at film offset x is always g_pattern[x % k_period], so a transfer started
            // at any REST offset continues the same stream the client checks.
            for (size_t i = 0; i < n; i++) chunk[i] = (char)g_pattern[(at + (int64_t)i) % k_period];
            // A short or failed send ends the transfer. This covers a client that closed and a
            // socket shut down by end_transfer.
            if (send(d, chunk.data(), n, MSG_NOSIGNAL) != (ssize_t)n) break;
            at += (int64_t)n;
            sent += (int64_t)n;
            if (p == pace::slow) {
                // Keeps the running average at k_slow_rate by sleeping until each byte is due. For
                // example, 64 KiB sent 1 ms after t0 is due at about 3.3 ms, so the thread sleeps
                // about 2.3 ms.
                double due = t0 + (double)sent / (double)k_slow_rate - bench::now_s();
                if (due > 0) std::this_thread::sleep_for(std::chrono::duration<double>(due));
            }
        }
        shutdown(d, SHUT_RDWR);
        if (!stop) say("226 Transfer complete.");
    }
    // Shuts the data socket down first, which wakes a sender blocked in send. The descriptor is
    // closed only after join, so the sender never writes to a closed fd. stop is cleared again for
    // the next transfer.
    void end_transfer()
    {
        stop = true;
        if (data >= 0) shutdown(data, SHUT_RDWR);
        if (sender.joinable()) sender.join();
        if (data >= 0) close(data);
        data = -1;
        stop = false;
    }
};

// Runs one control connection on its own thread. Lines are split on CRLF, the verb is the text
// before the first space, and each verb gets a fixed reply. If recv returns 0 or an error, any
// transfer is ended and the connection is closed.
void serve(int fd)
{
    ctl_conn c;
    c.fd = fd;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.say("220 film server");
    std::string buf;
    char tmp[4096];
    for (;;) {
        size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
            ssize_t n = recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) {
                c.end_transfer();
                close(fd);
                return;
            }
            buf.append(tmp, (size_t)n);
        }
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        std::string verb = line.substr(0, line.find(' '));
        // A line without a space has an empty argument. For example, "REST 1048576" gives verb
        // REST and arg 1048576.
        std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
        if (verb == "USER") c.say("331 Please specify the password.");
        else if (verb == "PASS") c.say("230 Login successful.");
        else if (verb == "FEAT") c.say("211-Features:\r\n EPSV\r\n REST STREAM\r\n SIZE\r\n211 End");
        else if (verb == "SYST") c.say("215 UNIX Type: L8");
        else if (verb == "TYPE") c.say("200 Switching to Binary mode.");
        else if (verb == "CWD") c.say("250 Directory successfully changed.");
        else if (verb == "PWD") c.say("257 \"/\" is the current directory");
        else if (verb == "SIZE") c.say("213 " + std::to_string(k_film));
        else if (verb == "REST") {
            // A non-numeric argument gives 0, so the next RETR starts from the beginning.
            c.rest = atoll(arg.c_str());
            c.say("350 Restart position accepted (" + arg + ").");
        } else if (verb == "EPSV") {
            int port = 0;
            // Each EPSV opens a fresh listener, which the next LIST or RETR uses up through
            // accept_data.
            c.pasv = listener(&port);
            c.say("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
        } else if (verb == "LIST") {
            int d = c.accept_data();
            c.say("150 Here comes the directory listing.");
            std::string body;
            for (int i = 0; i < 20; i++)
                body += "-rw-r--r--    1 1000     1000     1073741824 Jan 01  2024 film" +
                        std::to_string(i) + ".mkv\r\n";
            send(d, body.data(), body.size(), MSG_NOSIGNAL);
            close(d);
            c.say("226 Directory send OK.");
        } else if (verb == "RETR") {
            c.end_transfer();   /* the previous one has ended: collect its thread */
            c.data = c.accept_data();
            c.say("150 Opening BINARY mode data connection.");
            int64_t from = c.rest;
            c.rest = 0;
            // The sender runs on its own thread so the control loop keeps answering ABOR and LIST
            // while the film flows. The lambda holds c by reference; every return from serve calls
            // end_transfer first, which joins this thread.
            c.sender = std::thread([&c, from] { c.send_film(c.data, from); });
        } else if (verb == "ABOR") {
            // Sends the 426 and 226 pair whether or not a transfer was running.
            c.end_transfer();
            c.say("426 Failure writing network stream.");
            c.say("226 Abort successful.");
        } else if (verb == "QUIT") {
            c.say("221 Goodbye.");
            c.end_transfer();
            close(fd);
            return;
        } else {
            c.say("502 Command not implemented.");
        }
    }
}

// The accept loop runs on a detached thread for the rest of the process, and each control
// connection gets its own detached serve thread. Returns the listening port.
int start_server_a(void)
{
    int port = 0;
    int fd = listener(&port);
    std::thread([fd] {
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c >= 0) std::thread(serve, c).detach();
        }
    }).detach();
    return port;
}

/* ------------------------------------------------------------------------------------------ */
/*  Player and interface                                                                      */
/* ------------------------------------------------------------------------------------------ */

struct figures {
    std::vector<double> a, b;   /* listing times of server A and server B */
    // Calls of kxftpc_list_json that returned nonzero, counted over both servers.
    int failed = 0;
};

/* Lists both servers every 100 ms until stop. */
void interface(const std::string &sa, const std::string &sb, std::atomic<bool> &stop, figures &f)
{
    std::vector<char> out(1 << 16);
    while (!stop) {
        double tick = bench::now_s();
        // Each tick lists B and then A one after the other, so a slow A listing delays the next
        // tick.
        for (auto [s, v] : {std::pair{&sb, &f.b}, std::pair{&sa, &f.a}}) {
            double t0 = bench::now_s();
            int rc = kxftpc_list_json(s->c_str(), "/", out.data(), (int32_t)out.size());
            if (rc) f.failed++;
            else v->push_back(bench::now_s() - t0);
        }
        // The wait is measured from the tick's start. A tick that takes over 100 ms starts the
        // next one at once, so listings never pile up.
        double rest = tick + 0.1 - bench::now_s();
        if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
    }
}

/* Reads the film in 1 MiB pieces for up to seconds (or to its end): bytes per second. */
double play(int port_a, double seconds, std::atomic<int32_t> &handle)
{
    if (kxftpc_connect("127.0.0.1", port_a, nullptr, nullptr, 0)) {
        fprintf(stderr, "connect A: %s\n", kxftpc_last_error());
        exit(1);
    }
    int32_t h = kxftpc_open("/film.mkv");
    if (h <= 0) {
        fprintf(stderr, "open: %s\n", kxftpc_last_error());
        exit(1);
    }
    // The handle is published so main can close it from its own thread to release a stalled read.
    // It is zeroed here before kxftpc_close.
    handle = h;
    std::vector<char> buf(k_read);
    double t0 = bench::now_s();
    int64_t got = 0;
    // Reading stops at the film's end, at the time limit, or at the first read returning 0 or
    // less, such as one released when main closes the handle.
    while (got < k_film && bench::now_s() - t0 < seconds) {
        int32_t n = kxftpc_read_at(h, got, buf.data(), k_read);
        if (n <= 0) break;
        // Only the first byte of each read is checked. For example, at got = 1048576 the expected
        // byte is g_pattern[1048576 % 65521] = g_pattern[240].
        if ((unsigned char)buf[0] != g_pattern[got % k_period]) {
            fprintf(stderr, "wrong byte at %lld\n", (long long)got);
            exit(1);
        }
        got += n;
    }
    // Elapsed wall time includes any stall, so a stalled film shows a low rate rather than none.
    double rate = (double)got / (bench::now_s() - t0);
    handle = 0;
    kxftpc_close(h);
    return rate;
}

// Times are in seconds and printed in milliseconds. A p99 ratio above 1 means listings took longer
// than with nothing else running.
void print_listing(const char *what, std::vector<double> &v, std::vector<double> &idle)
{
    if (v.empty()) {
        printf("    %-26s: no listing completed\n", what);
        return;
    }
    double p99 = bench::percentile(v, 0.99), idle99 = bench::percentile(idle, 0.99);
    printf("    %-26s: p50 %8.2f ms  p99 %8.2f ms  (idle p50 %.2f ms, p99 %.2f ms; p99 ratio %.2f), "
           "%zu calls\n",
           what, bench::percentile(v, 0.5) * 1e3, p99 * 1e3, bench::percentile(idle, 0.5) * 1e3,
           idle99 * 1e3, p99 / idle99, v.size());
}

}  // namespace

int main(int argc, char **argv)
{
    bench::server b;
    b.load(argv[0]);
    double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    // The pattern is filled before server A starts, so no sender can read it half-written.
    for (int i = 0; i < k_period; i++) g_pattern[i] = (unsigned char)((i * 2654435761u) >> 13);
    int port_a = start_server_a();
    kxftpc_use_sockets();
    /* A stall must not hold the run for the default 30 s and its retries. */
    kxftpc_set_limits(-1, 5000, 0, -1);
    // Settings are JSON passed to kxftpc_list_json on every call, with ServerPort given as a
    // string.
    std::string sa = "{\"HostName\":\"127.0.0.1\",\"ServerPort\":\"" + std::to_string(port_a) + "\"}";
    std::string sb = "{\"HostName\":\"" + b.host + "\",\"ServerPort\":\"" +
                     std::to_string(b.port) + "\"}";

    /* Idle listings, after one untimed login each. */
    figures idle;
    {
        // The interface runs alone for one phase. These times are the baseline each later case is
        // compared with.
        std::atomic<bool> stop{false};
        std::thread t([&] { interface(sa, sb, stop, idle); });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        t.join();
    }
    printf("browse while playing: film from server A (in-process, loopback), listings of \"/\" "
           "on A and on vsftpd (B) every 100 ms; %.0f s per phase\n", seconds);
    for (pace p : {pace::fast, pace::slow, pace::stalled}) {
        const char *name = p == pace::fast ? "fast" : p == pace::slow ? "slow (20 MB/s)" : "stalled";
        /* Alone and with listings take turns, twice, so neither gets the quieter moments. */
        int rounds = p == pace::stalled ? 1 : 2;
        double alone = 0, with = 0;
        figures f;
        for (int r = 0; r < rounds; r++) {
            std::atomic<int32_t> handle{0};
            // A stalled case starts at full speed so the player opens the film and gets its first
            // bytes before the detached thread stalls the server 300 ms later.
            g_pace = p == pace::stalled ? pace::fast : p;
            // Each round adds its rate divided by rounds, so alone and with end up as means. For
            // example, 400 and 600 MB/s over two rounds give 500 MB/s.
            if (p != pace::stalled) alone += play(port_a, seconds / rounds, handle) / rounds;
            std::atomic<bool> stop{false};
            std::thread player([&] {
                if (p == pace::stalled) {
                    /* The server stops sending once the film has started. */
                    std::thread([&] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        g_pace = pace::stalled;
                    }).detach();
                }
                // with is written only by the player thread and read by main only after
                // player.join.
                with += play(port_a, seconds / rounds, handle) / rounds;
            });
            std::thread ui([&] { interface(sa, sb, stop, f); });
            double t0 = bench::now_s();
            // main times the phase on its own, whether or not play has returned.
            while (bench::now_s() - t0 < seconds / rounds)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stop = true;
            // The interface is joined before the handle is touched, so its figures are complete
            // before they are printed.
            ui.join();
            if (int32_t h = handle) kxftpc_close(h);   /* a stalled read is let go here */
            player.join();
            // Restores full speed for the next round's alone run and for any sender still running.
            g_pace = pace::fast;
        }
        printf("  %s\n", name);
        print_listing("server B listing", f.b, idle.b);
        print_listing("server A listing", f.a, idle.a);
        // No throughput is printed for the stall: there is no alone run, and the rate only
        // reflects the time up to the stall.
        if (p != pace::stalled)
            printf("    film throughput           : %.1f MB/s with listings, %.1f MB/s alone "
                   "(ratio %.2f)\n", with / 1e6, alone / 1e6, with / alone);
        if (f.failed) printf("    failed listings           : %d\n", f.failed);
    }
    // Ends the connection made by kxftpc_connect in play.
    kxftpc_disconnect();
    return 0;
}
