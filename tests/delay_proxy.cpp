// A TCP proxy that makes loopback look like a distant server, for tests and benchmarks that must
// see what a real path charges. It listens on a front address and carries every connection to
// the same port (or a mapped one) on a back address, delaying each direction by half the
// round-trip time. Give it the server's control port and its passive range: the client always
// sends its data connections to the control connection's peer, so this is all an FTP session
// needs, TLS included (nothing is read or rewritten).
//
//   delay_proxy [options] PORT[:BACKPORT] | LO-HI ...
//     --front IP          address to listen on (default 127.0.0.2)
//     --back IP           address to carry to (default 127.0.0.1)
//     --rtt MS            round-trip time added (default 0)
//     --free-connect      do not charge the TCP handshake (a flattering setup: comparison only)
//     --trickle MIN-MAX   send the server's bytes one at a time, MIN to MAX ms apart
//     --trickle-up        trickle the client's bytes as well
//     --trickle-after N   pass the first N bytes of each direction untouched (default 0)
//     --trickle-on WHICH  control (the first port given), data (the others) or all (default)
//     --rate MBIT         deliver each direction of a connection at most this fast (a link's
//                         bandwidth; default unlimited)
//     --queue BYTES       bytes held in flight per direction before the sender is held back
//                         (default 4 MiB); also the proxy's socket buffers, so a server cannot
//                         push far ahead of what the client takes
//     --mss BYTES         the segment size of both sides' connections (a real path's 1448, say):
//                         loopback's 64 KiB segments otherwise start the server's send buffer at
//                         megabytes, and hold back a window update until a reader has taken 64
//                         KiB (a delayed ACK's wait, tens of ms, that no real path has)
//
//     --count             print "delay_proxy: carried UP DOWN" on standard output as each
//                         connection ends: the bytes it delivered each way (what crossed the
//                         path; a server's own send buffer can hold megabytes more)
//
// Prints "delay_proxy: ready" on standard output once every port listens, then runs until it is
// killed. A listen that fails exits 2 with the reason (another proxy on the same front address:
// choose another 127.0.0.x).
//
// The connect charge: on a real path a client's connect completes one round trip after its SYN,
// and the server sees the connection half a round trip later. So the back connection is made
// 1.5 RTT after the accept, and the client's bytes are delivered no earlier than they could
// have left after a real connect (accept + RTT) plus the one-way delay. Closes travel like data:
// an orderly end as a FIN, a reset as a reset.
#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
    std::string front = "127.0.0.2", back = "127.0.0.1";
    long long one_way_us = 0;
    bool charge_connect = true;
    int trickle_min = 0, trickle_max = 0;   /* ms; max 0: no trickling */
    bool trickle_up = false;
    long long trickle_after = 0;
    int trickle_on = 3;                     /* bit 1: control, bit 2: data */
    double rate = 0;                        /* bytes per second; 0: unlimited */
    size_t queue_max = 4 << 20;
    bool queue_given = false;
    int mss = 0;                            /* 0: the back address's own */
    bool count = false;
};

options g_opt;

long long now_us(void)
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

enum kind { BYTES, END, RESET };

struct chunk {
    long long due;
    kind what;
    std::string bytes;
};

/* One direction of a connection: bytes read from src wait in q until due, then go to dst. */
struct lane {
    int src = -1, dst = -1;
    std::deque<chunk> q;
    size_t queued = 0;          /* bytes in q; reading pauses above g_opt.queue_max */
    long long floor_us = 0;     /* no delivery before this (the connect charge) */
    long long passed = 0;       /* bytes delivered so far */
    bool trickle = false;
    bool read_done = false, done = false;
    double tokens = 0;          /* bytes the link may carry now (with --rate) */
    long long tokens_at = 0;
    long long held_until = 0;   /* the link is busy until then (with --rate) */

    bool may_read() const { return src >= 0 && !read_done && queued < g_opt.queue_max; }
    /* When the front chunk can go out: its due time, or later while the link is busy. */
    long long ready_at() const { return std::max(q.front().due, held_until); }
};

/* How many of want bytes the link carries now; 0 sets held_until. At most 64 KiB at once. */
size_t link_allows(lane &l, size_t want)
{
    if (g_opt.rate <= 0) return want;
    long long now = now_us();
    l.tokens = std::min(65536.0, l.tokens + g_opt.rate * (double)(now - l.tokens_at) / 1e6);
    l.tokens_at = now;
    size_t n = std::min(want, (size_t)l.tokens);
    double need = std::min<double>((double)want, 1460) - l.tokens;
    if (n == 0) l.held_until = now + (long long)(need / g_opt.rate * 1e6) + 1;
    return n;
}

std::mt19937 &rng(void)
{
    thread_local std::mt19937 r{std::random_device{}()};
    return r;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void reset_close(int fd)
{
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

void take_in(lane &l)
{
    char buf[65536];
    ssize_t n = recv(l.src, buf, sizeof buf, 0);
    /* Acknowledged at once, not after the kernel's delayed-ACK timer (40 ms): a server that
     * waits for the acknowledgement of its last bytes before its final reply (vsftpd's
     * lingering close of a data connection) would otherwise answer tens of ms late, at any
     * round-trip time. (A real path acknowledges one round trip after the bytes left; the
     * proxy's own kernel cannot.) */
    int one = 1;
    setsockopt(l.src, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    long long due = std::max(now_us(), l.floor_us) + g_opt.one_way_us;
    if (n > 0) {
        l.q.push_back({due, BYTES, std::string(buf, (size_t)n)});
        l.queued += (size_t)n;
        return;
    }
    l.q.push_back({due, n == 0 ? END : RESET, ""});
    l.read_done = true;
}

/* Delivers what is due; returns false when the connection must end at once (a reset). */
bool give_out(lane &l)
{
    while (!l.q.empty() && l.q.front().due <= now_us()) {
        chunk &c = l.q.front();
        if (c.what == RESET) return false;
        if (c.what == END) {
            shutdown(l.dst, SHUT_WR);
            l.q.pop_front();
            l.done = true;
            continue;
        }
        bool slow = l.trickle && l.passed >= g_opt.trickle_after;
        size_t want = slow ? 1 : c.bytes.size();
        if (!slow && l.trickle) want = std::min<size_t>(want, (size_t)(g_opt.trickle_after - l.passed));
        want = link_allows(l, want);
        if (want == 0) break;
        ssize_t n = send(l.dst, c.bytes.data(), want, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        l.tokens -= (double)n;
        c.bytes.erase(0, (size_t)n);
        l.queued -= (size_t)n;
        l.passed += n;
        if (c.bytes.empty()) {
            l.q.pop_front();
        } else if (slow) {
            std::uniform_int_distribution<int> gap(g_opt.trickle_min, g_opt.trickle_max);
            c.due = now_us() + gap(rng()) * 1000LL;
        }
        if ((size_t)n < want) break;
    }
    return true;
}

int dial(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (g_opt.queue_given) {   /* before the connect, so the window it advertises is small too */
        int size = (int)g_opt.queue_max;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (g_opt.mss > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &g_opt.mss, sizeof g_opt.mss);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, g_opt.back.c_str(), &a.sin_addr);
    if (connect(fd, (sockaddr *)&a, sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

/* Carries one accepted connection both ways until both directions have ended. */
void carry(int client, int back_port, bool is_control)
{
    long long t0 = now_us(), rtt = 2 * g_opt.one_way_us;
    bool charged = g_opt.charge_connect && rtt > 0;
    long long dial_at = charged ? t0 + rtt + g_opt.one_way_us : t0;
    bool trickled = g_opt.trickle_max > 0 && (g_opt.trickle_on & (is_control ? 1 : 2));
    lane up, down;   /* up: client to server */
    up.src = client;
    up.floor_us = charged ? t0 + rtt : 0;
    up.trickle = trickled && g_opt.trickle_up;
    down.dst = client;
    down.trickle = trickled;
    set_nonblocking(client);
    if (g_opt.queue_given) {   /* the proxy's own buffers must not hide the queue's bound */
        int size = (int)g_opt.queue_max;
        setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    int server = -1;
    for (;;) {
        if (server < 0 && now_us() >= dial_at) {
            server = dial(back_port);
            if (server < 0) break;
            set_nonblocking(server);
            up.dst = down.src = server;
        }
        if (!give_out(up) || !give_out(down)) break;
        if (up.done && down.done) break;
        pollfd pf[4];   /* each lane may wait to read and to write */
        int n = 0;
        for (lane *l : {&up, &down}) {
            short ev = 0;
            if (l->may_read()) ev |= POLLIN;
            if (l->dst >= 0 && !l->q.empty() && l->ready_at() <= now_us()) ev |= POLLOUT;
            if (ev & POLLIN) pf[n++] = {l->src, POLLIN, 0};
            if (ev & POLLOUT) pf[n++] = {l->dst, POLLOUT, 0};
        }
        long long next = server < 0 ? dial_at : now_us() + 1000000;
        for (lane *l : {&up, &down})   /* a chunk already due waits for POLLOUT instead */
            if (!l->q.empty() && l->ready_at() > now_us()) next = std::min(next, l->ready_at());
        int wait = (int)std::max(0LL, (next - now_us() + 999) / 1000);
        if (poll(pf, (nfds_t)n, wait) < 0 && errno != EINTR) break;
        if (up.may_read()) take_in(up);
        if (down.may_read()) take_in(down);
    }
    if (g_opt.count) {   /* one call: lines of connections ending together stay whole */
        printf("delay_proxy: carried %lld %lld\n", up.passed, down.passed);
        fflush(stdout);
    }
    bool reset = !(up.done && down.done);
    for (int fd : {client, server}) {
        if (fd < 0) continue;
        if (reset) reset_close(fd);
        else close(fd);
    }
}

int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (g_opt.mss > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &g_opt.mss, sizeof g_opt.mss);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, g_opt.front.c_str(), &a.sin_addr) != 1) {
        fprintf(stderr, "delay_proxy: bad front address %s\n", g_opt.front.c_str());
        exit(2);
    }
    if (bind(fd, (sockaddr *)&a, sizeof a) || listen(fd, 128)) {
        fprintf(stderr, "delay_proxy: cannot listen on %s:%d: %s\n", g_opt.front.c_str(), port,
                strerror(errno));
        exit(2);
    }
    return fd;
}

[[noreturn]] void usage(void)
{
    fprintf(stderr, "usage: delay_proxy [--front IP] [--back IP] [--rtt MS] [--free-connect]\n"
                    "                   [--trickle MIN-MAX] [--trickle-up] [--trickle-after N]\n"
                    "                   [--trickle-on control|data|all] [--rate MBIT] [--queue BYTES]\n"
                    "                   PORT[:BACKPORT]|LO-HI...\n");
    exit(2);
}

struct route {
    int front, back;
};

void add_ports(const char *text, std::vector<route> &routes)
{
    int a = 0, b = 0;
    char sep = 0;
    int n = sscanf(text, "%d%c%d", &a, &sep, &b);
    if (n == 1) routes.push_back({a, a});
    else if (n == 3 && sep == ':') routes.push_back({a, b});
    else if (n == 3 && sep == '-' && a <= b) {
        /* A control port given first may fall inside the passive range: it stays the control. */
        for (int p = a; p <= b; p++)
            if (std::none_of(routes.begin(), routes.end(), [p](const route &r) { return r.front == p; }))
                routes.push_back({p, p});
    } else usage();
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::vector<route> routes;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (++i >= argc) usage();
            return argv[i];
        };
        if (a == "--front") g_opt.front = value();
        else if (a == "--back") g_opt.back = value();
        else if (a == "--rtt") g_opt.one_way_us = (long long)(atof(value()) * 500);
        else if (a == "--free-connect") g_opt.charge_connect = false;
        else if (a == "--trickle") {
            if (sscanf(value(), "%d-%d", &g_opt.trickle_min, &g_opt.trickle_max) != 2 ||
                g_opt.trickle_min < 0 || g_opt.trickle_max < g_opt.trickle_min)
                usage();
        } else if (a == "--trickle-up") g_opt.trickle_up = true;
        else if (a == "--rate") g_opt.rate = atof(value()) * 1e6 / 8;
        else if (a == "--queue") {
            g_opt.queue_max = (size_t)std::max(4096LL, atoll(value()));
            g_opt.queue_given = true;
        }
        else if (a == "--count") g_opt.count = true;
        else if (a == "--mss") g_opt.mss = std::max(536, atoi(value()));
        else if (a == "--trickle-after") g_opt.trickle_after = atoll(value());
        else if (a == "--trickle-on") {
            std::string w = value();
            g_opt.trickle_on = w == "control" ? 1 : w == "data" ? 2 : w == "all" ? 3 : 0;
            if (!g_opt.trickle_on) usage();
        } else if (!a.empty() && a[0] == '-') usage();
        else add_ports(a.c_str(), routes);
    }
    if (routes.empty()) usage();
    std::vector<pollfd> fds;
    for (const route &r : routes) fds.push_back({listen_on(r.front), POLLIN, 0});
    printf("delay_proxy: ready\n");
    fflush(stdout);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) <= 0) continue;
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN)) continue;
            int c = accept(fds[i].fd, nullptr, nullptr);
            if (c >= 0) std::thread(carry, c, routes[i].back, i == 0).detach();
        }
    }
}
