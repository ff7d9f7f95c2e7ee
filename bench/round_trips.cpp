// Round trips of the media player's operations, kxftpc against libcurl, through a latency proxy
// of our own in front of a loopback vsftpd. The kernels here have no netem, so the proxy adds a
// fixed delay each way in user space, on the control connection and on every data connection
// (vsftpd's pasv_address names the proxy's address, whose passive ports the proxy also serves).
// Each operation is timed at several round-trip times and shown in round trips (RT) with the
// commands each client sent. A benchmark: it reports and fails nothing.
//
//   round_trips FRONT_IP VSFTPD_PORT PASV_LO PASV_HI [RTT_MS...]   (default RTTs 0 2 20 80)
//
// scripts/round_trips starts the vsftpd this needs (its own instance and tree) and runs it. The
// proxy accepts connections at once, so a TCP handshake costs no time here; on a real path
// every data connection a client waits for costs one more RT than shown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <curl/curl.h>

#include "bench_env.h"
#include "curl_stream.h"

namespace {

/* ==================================================================== */
/*  The latency proxy                                                   */
/* ==================================================================== */

std::atomic<long> g_delay_us{0};   /* one way */

long long now_us(void)
{
    return (long long)(bench::now_s() * 1e6);
}

/* Both directions of one proxied connection; the last direction out closes the sockets. */
struct pair {
    int client, server;
    ~pair()
    {
        /* A reset, not a goodbye: the server must see an abandoned data connection at once. */
        linger lg = {1, 0};
        setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(client);
        close(server);
    }
};

struct chunk {
    long long due;
    std::string bytes;   /* empty: the end of the stream */
};

/* Carries src to dst, each chunk delivered a fixed delay after it arrived. */
void carry(std::shared_ptr<pair> hold, int src, int dst)
{
    (void)hold;   /* keeps both sockets open until both directions are done */
    std::deque<chunk> q;
    bool eof = false;
    char buf[65536];
    for (;;) {
        long long now = now_us();
        while (!q.empty() && q.front().due <= now) {
            if (q.front().bytes.empty()) {
                shutdown(dst, SHUT_WR);
                return;
            }
            const std::string &b = q.front().bytes;
            for (size_t off = 0; off < b.size();) {
                ssize_t n = send(dst, b.data() + off, b.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    shutdown(src, SHUT_RDWR);
                    shutdown(dst, SHUT_RDWR);
                    return;
                }
                off += (size_t)n;
            }
            q.pop_front();
        }
        int wait = q.empty() ? -1 : (int)((q.front().due - now + 999) / 1000);
        if (eof) {
            if (wait > 0) usleep((useconds_t)(q.front().due - now));
            continue;
        }
        pollfd pf = {src, POLLIN, 0};
        if (poll(&pf, 1, wait) <= 0) continue;
        ssize_t n = recv(src, buf, sizeof buf, 0);
        q.push_back({now_us() + g_delay_us.load(), n > 0 ? std::string(buf, (size_t)n) : ""});
        if (n <= 0) eof = true;
    }
}

void start_pair(int client, int server)
{
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto p = std::make_shared<pair>();
    p->client = client;
    p->server = server;
    std::thread([p] { carry(p, p->client, p->server); }).detach();
    std::thread([p] { carry(p, p->server, p->client); }).detach();
}

int listen_on(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, (sockaddr *)&a, sizeof a) || listen(fd, 64)) {
        fprintf(stderr, "round_trips: cannot listen on %s:%d\n", ip, port);
        exit(2);
    }
    return fd;
}

int dial(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(fd, (sockaddr *)&a, sizeof a)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Listens on front:front_port for the control connection and on front:lo..hi for the passive
 * ports; each accepted connection is carried to 127.0.0.1 on the matching port. */
void run_proxy(std::string front, int front_port, int back_port, int lo, int hi)
{
    std::vector<pollfd> fds;
    std::vector<int> to;
    fds.push_back({listen_on(front.c_str(), front_port), POLLIN, 0});
    to.push_back(back_port);
    for (int p = lo; p <= hi; p++) {
        fds.push_back({listen_on(front.c_str(), p), POLLIN, 0});
        to.push_back(p);
    }
    std::thread([fds, to]() mutable {
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) <= 0) continue;
            for (size_t i = 0; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                int c = accept(fds[i].fd, nullptr, nullptr);
                if (c < 0) continue;
                int s = dial("127.0.0.1", to[i]);
                if (s < 0) close(c);
                else start_pair(c, s);
            }
        }
    }).detach();
}

/* ==================================================================== */
/*  What each client sent                                               */
/* ==================================================================== */

std::mutex g_cmd_lock;
std::vector<std::string> g_cmds;

void note_lines(const char *data, size_t n)
{
    std::lock_guard<std::mutex> l(g_cmd_lock);
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && data[j] != ' ' && data[j] != '\r' && data[j] != '\n') j++;
        if (j > i) g_cmds.emplace_back(data + i, j - i);
        while (j < n && data[j] != '\n') j++;
        i = j + 1;
    }
}

int rec_write(void *ctx, void *h, const void *data, int len, int timeout)
{
    note_lines((const char *)data, (size_t)len);
    return kxftpc_sock_transport()->write(ctx, h, data, len, timeout);
}

int curl_note(CURL *, curl_infotype type, char *data, size_t n, void *)
{
    if (type == CURLINFO_HEADER_OUT) note_lines(data, n);
    return 0;
}

std::string take_cmds(void)
{
    std::lock_guard<std::mutex> l(g_cmd_lock);
    std::string out;
    if (g_cmds.size() <= 12) {
        for (const std::string &c : g_cmds) out += (out.empty() ? "" : " ") + c;
    } else {
        std::map<std::string, int> n;
        for (const std::string &c : g_cmds) n[c]++;
        out = std::to_string(g_cmds.size()) + " commands:";
        for (const auto &[verb, k] : n) out += " " + verb + "x" + std::to_string(k);
    }
    g_cmds.clear();
    return out;
}

void forget_cmds(void)
{
    std::lock_guard<std::mutex> l(g_cmd_lock);
    g_cmds.clear();
}

/* ==================================================================== */
/*  The operations                                                      */
/* ==================================================================== */

struct env {
    std::string host;
    int port;
    std::string settings;
    kxftpc_transport rec;
    std::vector<char> out = std::vector<char>(1 << 20);
    std::vector<char> buf = std::vector<char>(65536);
};

const long long k_big = 1LL << 30;
const int k_k = 65536;

/* The media player's pattern: head, tail, 20 reads forward by gaps of up to 200 KiB, 20 seeks. */
std::vector<std::pair<long long, int>> media_pattern(void)
{
    std::mt19937_64 rng(42);
    std::vector<std::pair<long long, int>> r = {{0, k_k}, {k_big - k_k, k_k}};
    long long pos = k_k;
    for (int i = 0; i < 20; i++) {
        pos += (long long)(rng() % (200 * 1024 + 1));
        r.push_back({pos, k_k});
        pos += k_k;
    }
    for (int i = 0; i < 20; i++) r.push_back({(long long)(rng() % (unsigned long long)(k_big - k_k)), k_k});
    return r;
}

bool list_json(env &e, const char *folder)
{
    int rc = kxftpc_list_json(e.settings.c_str(), folder, e.out.data(), (int32_t)e.out.size());
    if (rc) fprintf(stderr, "kxftpc_list_json %s: %s\n", folder, kxftpc_last_error());
    return rc == 0;
}

bool connect_pooled(env &e)
{
    return kxftpc_connect(e.host.c_str(), e.port, nullptr, nullptr, 0) == 0;
}

bool read64(int32_t h, long long at, env &e)
{
    int32_t n = kxftpc_read_at(h, at, e.buf.data(), k_k);
    if (n != k_k) fprintf(stderr, "kxftpc_read_at %lld: %d %s\n", at, n, kxftpc_last_error());
    return n == k_k;
}

/* One kxftpc operation: prepare (untimed), act (timed), tidy (untimed). */
struct op {
    const char *name;
    std::function<bool(env &, int)> prepare, act, tidy;
};

int32_t g_h = 0;

std::vector<op> kxftpc_ops(void)
{
    auto nothing = [](env &, int) { return true; };
    auto warm = [](env &e, int) { return list_json(e, "/d50a") && connect_pooled(e); };
    auto close_h = [](env &, int) {
        kxftpc_close(g_h);
        return true;
    };
    return {
        {"cold: connect, log in, list a folder of 50",
         [](env &e, int) { return kxftpc_set_transport(&e.rec) == 0; },
         [](env &e, int) { return list_json(e, "/d50a"); }, nothing},
        {"warm: list another folder", warm,
         [](env &e, int) { return list_json(e, "/d50b"); }, nothing},
        {"warm: list a folder holding 5 links", warm,
         [](env &e, int) { return list_json(e, "/links"); }, nothing},
        {"warm: first 64 KiB of a file", warm,
         [](env &e, int) { return (g_h = kxftpc_open("/big.bin")) > 0 && read64(g_h, 0, e); },
         close_h},
        {"warm: 64 KiB at another offset while a transfer runs",
         [warm](env &e, int) { return warm(e, 0) && (g_h = kxftpc_open("/big.bin")) > 0 && read64(g_h, 0, e); },
         [](env &e, int i) { return read64(g_h, (512LL << 20) + (long long)i * (3 << 20), e); },
         close_h},
        {"host play path: stream URL, open, first 64 KiB", warm,
         [](env &e, int) {
             static const char item[] = "{\"path\":\"/big.bin\",\"folder\":false}";
             return kxftpc_stream_url(e.settings.c_str(), item, e.out.data(),
                                      (int32_t)e.out.size()) == 0 &&
                    connect_pooled(e) && (g_h = kxftpc_open("/big.bin")) > 0 && read64(g_h, 0, e);
         },
         close_h},
        {"media pattern: 42 reads of 64 KiB (head, tail, forward gaps, seeks)", warm,
         [](env &e, int) {
             if ((g_h = kxftpc_open("/big.bin")) <= 0) return false;
             for (const auto &[at, len] : media_pattern())
                 if (kxftpc_read_at(g_h, at, e.buf.data(), len) != len) return false;
             return true;
         },
         close_h},
    };
}

/* libcurl with one reused easy handle; nocwd asks for CURLOPT_FTP_FILEMETHOD nocwd. */
struct curl_side {
    CURL *c = nullptr;
    bool nocwd;
    std::string base;
    std::string got;

    static size_t sink(char *p, size_t one, size_t n, void *user)
    {
        ((std::string *)user)->append(p, one * n);
        return one * n;
    }
    static void setup(CURL *c, void *nocwd)
    {
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, curl_note);
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
        if (*(bool *)nocwd) curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, (long)CURLFTPMETHOD_NOCWD);
    }
    void fresh()
    {
        if (c) curl_easy_cleanup(c);
        c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
        setup(c, &nocwd);
    }
    bool get(const std::string &path, const char *range = nullptr)
    {
        if (!c) fresh();
        std::string url = base + path;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_RANGE, range);
        got.clear();
        CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK) fprintf(stderr, "libcurl %s: %s\n", path.c_str(), curl_easy_strerror(rc));
        return rc == CURLE_OK;
    }
    ~curl_side()
    {
        if (c) curl_easy_cleanup(c);
    }
};

struct curl_op {
    std::function<bool(curl_side &, int)> prepare, act;
};

std::string range_at(long long at)
{
    return std::to_string(at) + "-" + std::to_string(at + k_k - 1);
}

/* In the order of kxftpc_ops; an empty act marks an operation libcurl has no counterpart for. */
std::vector<curl_op> curl_ops(void)
{
    auto warm = [](curl_side &s, int) { return s.get("/d50a/"); };
    return {
        {[](curl_side &s, int) {
             s.fresh();
             return true;
         },
         [](curl_side &s, int) { return s.get("/d50a/"); }},
        {warm, [](curl_side &s, int) { return s.get("/d50b/"); }},
        {warm, [](curl_side &s, int) { return s.get("/links/"); }},
        {warm, [](curl_side &s, int) { return s.get("/big.bin", range_at(0).c_str()); }},
        {[](curl_side &s, int) { return s.get("/big.bin", range_at(0).c_str()); },
         [](curl_side &s, int i) {
             return s.get("/big.bin", range_at((512LL << 20) + (long long)i * (3 << 20)).c_str());
         }},
        {nullptr, nullptr},
        {warm,
         [](curl_side &s, int) {
             bench::curl_stream cs(s.base + "/big.bin", curl_side::setup, &s.nocwd);
             std::vector<char> buf(k_k);
             for (const auto &[at, len] : media_pattern())
                 if (cs.read(at, (size_t)len, buf.data()) != len) return false;
             return true;
         }},
    };
}

/* ==================================================================== */
/*  Timing and the table                                                */
/* ==================================================================== */

struct figure {
    double median = -1;   /* seconds */
    std::string cmds;
};

template <class Prep, class Act, class Tidy>
figure time_it(int reps, Prep prep, Act act, Tidy tidy)
{
    std::vector<double> t;
    figure f;
    for (int i = 0; i < reps; i++) {
        if (!prep(i)) return f;
        forget_cmds();
        double t0 = bench::now_s();
        bool ok = act(i);
        double dt = bench::now_s() - t0;
        std::string cmds = take_cmds();
        if (!ok) return f;
        if (i == 0) f.cmds = cmds;
        t.push_back(dt);
        tidy(i);
    }
    f.median = bench::percentile(t, 0.5);
    return f;
}

std::string shown(double s, int rtt_ms)
{
    char b[32];
    if (s < 0) return "failed";
    if (rtt_ms == 0) snprintf(b, sizeof b, "%.2f ms", s * 1e3);
    else snprintf(b, sizeof b, "%.1f RT", s * 1e3 / rtt_ms);
    return b;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s FRONT_IP VSFTPD_PORT PASV_LO PASV_HI [RTT_MS...]\n", argv[0]);
        return 2;
    }
    std::string front = argv[1];
    int back = atoi(argv[2]), lo = atoi(argv[3]), hi = atoi(argv[4]);
    int front_port = hi + 1;
    std::vector<int> rtts;
    for (int i = 5; i < argc; i++) rtts.push_back(atoi(argv[i]));
    if (rtts.empty()) rtts = {0, 2, 20, 80};
    run_proxy(front, front_port, back, lo, hi);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    env e;
    e.host = front;
    e.port = front_port;
    e.settings = "{\"HostName\":\"" + front + "\",\"ServerPort\":\"" + std::to_string(front_port) +
                 "\"}";
    e.rec = *kxftpc_sock_transport();
    e.rec.write = rec_write;
    kxftpc_set_transport(&e.rec);

    std::vector<op> ours = kxftpc_ops();
    std::vector<curl_op> theirs = curl_ops();
    printf("kxftpc and libcurl %s through a latency proxy in front of vsftpd (medians)\n",
           curl_version_info(CURLVERSION_NOW)->version);
    for (int rtt : rtts) {
        g_delay_us = rtt * 500L;
        int reps = rtt >= 80 ? 3 : rtt >= 20 ? 5 : 9;
        printf("\nRTT %d ms\n", rtt);
        for (size_t k = 0; k < ours.size(); k++) {
            const op &o = ours[k];
            int media = strncmp(o.name, "media", 5) == 0;
            int n = media ? std::max(1, reps / 3) : reps;
            figure f = time_it(
                n, [&](int i) { return o.prepare(e, i); }, [&](int i) { return o.act(e, i); },
                [&](int i) { return o.tidy(e, i); });
            printf("  %s\n    %-14s %-10s %s\n", o.name, "kxftpc", shown(f.median, rtt).c_str(),
                   f.cmds.c_str());
            if (!theirs[k].act) continue;
            double best = -1;
            for (bool nocwd : {false, true}) {
                curl_side s;
                s.nocwd = nocwd;
                s.base = "ftp://" + front + ":" + std::to_string(front_port);
                const curl_op &c = theirs[k];
                figure g = time_it(
                    n, [&](int i) { return c.prepare(s, i); }, [&](int i) { return c.act(s, i); },
                    [](int) { return true; });
                printf("    %-14s %-10s %s\n", nocwd ? "libcurl nocwd" : "libcurl",
                       shown(g.median, rtt).c_str(), g.cmds.c_str());
                if (g.median > 0 && (best < 0 || g.median < best)) best = g.median;
            }
            if (best > 0 && f.median > 0)
                printf("    kxftpc / best libcurl: %.2f (below 1: kxftpc faster)\n",
                       f.median / best);
        }
    }
    kxftpc_use_sockets();
    curl_global_cleanup();
    return 0;
}
