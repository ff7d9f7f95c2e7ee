// Round trips of the media player's operations, kxftpc beside libcurl (easy handle, nocwd, the
// multi interface) and, where installed, lftp (plain and with ftp:sync-mode off), through
// tests/delay_proxy in front of a loopback vsftpd. The proxy charges what a real path charges: a
// fixed delay each way, and one round trip for every TCP connect a client waits for, control and
// data. Each operation is timed at several round-trip times and shown in round trips (RT) with
// the commands kxftpc and libcurl sent, then summed up in one table. A benchmark: it reports and
// fails nothing.
//
//   round_trips DELAY_PROXY FRONT_IP PORT PASV_LO PASV_HI [RTT_MS...]   (default RTTs 2 20 80)
//
// scripts/round_trips starts the vsftpd this needs (its own instance and tree) and runs it; the
// proxy listens on FRONT_IP with the server's own port numbers.
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include <curl/curl.h>

#include "bench_env.h"
#include "curl_stream.h"

namespace {

/* ==================================================================== */
/*  The delaying proxy                                                  */
/* ==================================================================== */

/* tests/delay_proxy in front of the server's control port and passive range, restarted for each
 * round-trip time. It charges what a real path charges: a TCP connect costs a round trip before
 * either side can use the connection, on control and on every data connection. */
struct proxy {
    pid_t pid = -1;

    bool start(const char *bin, const std::string &front, int port, int lo, int hi, int rtt)
    {
        int fd[2];
        if (pipe(fd)) return false;
        std::string rt = std::to_string(rtt), ctl = std::to_string(port),
                    range = std::to_string(lo) + "-" + std::to_string(hi);
        pid = fork();
        if (pid == 0) {
            dup2(fd[1], 1);
            close(fd[0]);
            close(fd[1]);
            execl(bin, "delay_proxy", "--front", front.c_str(), "--rtt", rt.c_str(), ctl.c_str(),
                  range.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(fd[1]);
        FILE *out = fdopen(fd[0], "r");
        char line[128] = "";
        bool ready = out && fgets(line, sizeof line, out) && strstr(line, "ready");
        if (out) fclose(out);
        if (!ready) fprintf(stderr, "round_trips: %s did not start\n", bin);
        return ready;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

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

/* Where the seek of repetition i goes: far from the transfer at 0, never twice the same. */
long long seek_at(int i)
{
    return (512LL << 20) + (long long)i * (3 << 20);
}

/* The operations, in the order of the table; every peer answers the same list. */
enum op_id { COLD_LIST, WARM_LIST, WARM_LINKS, COLD_64K, WARM_64K, SEEK, PLAY, MEDIA, OPS };

const char *const k_op_names[OPS] = {
    "cold: connect, log in, list a folder of 50",
    "warm: list another folder",
    "warm: list a folder holding 5 links",
    "cold: connect, log in, first 64 KiB of a file",
    "warm: first 64 KiB of a file",
    "warm: 64 KiB at another offset while a transfer runs",
    "host play path: stream URL, open, first 64 KiB",
    "media pattern: 42 reads of 64 KiB (head, tail, forward gaps, seeks)",
};

/* One client's way of doing an operation: prepare (untimed), act (timed), tidy (untimed). An
 * empty act: the client has no counterpart. */
struct step {
    std::function<bool(int)> prepare, act, tidy;
};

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

int32_t g_h = 0;

std::vector<step> kxftpc_steps(env &e)
{
    auto yes = [](int) { return true; };
    auto fresh = [&e](int) { return kxftpc_set_transport(&e.rec) == 0; };
    auto warm = [&e](int) { return list_json(e, "/d50a") && connect_pooled(e); };
    auto close_h = [](int) {
        kxftpc_close(g_h);
        return true;
    };
    auto first64 = [&e](int) { return (g_h = kxftpc_open("/big.bin")) > 0 && read64(g_h, 0, e); };
    std::vector<step> v(OPS);
    v[COLD_LIST] = {fresh, [&e](int) { return list_json(e, "/d50a"); }, yes};
    v[WARM_LIST] = {warm, [&e](int) { return list_json(e, "/d50b"); }, yes};
    v[WARM_LINKS] = {warm, [&e](int) { return list_json(e, "/links"); }, yes};
    v[COLD_64K] = {fresh, [&e, first64](int i) { return connect_pooled(e) && first64(i); }, close_h};
    v[WARM_64K] = {warm, first64, close_h};
    v[SEEK] = {[warm, first64](int i) { return warm(i) && first64(i); },
               [&e](int i) { return read64(g_h, seek_at(i), e); }, close_h};
    v[PLAY] = {warm,
               [&e, first64](int i) {
                   static const char item[] = "{\"path\":\"/big.bin\",\"folder\":false}";
                   return kxftpc_stream_url(e.settings.c_str(), item, e.out.data(),
                                            (int32_t)e.out.size()) == 0 &&
                          connect_pooled(e) && first64(i);
               },
               close_h};
    v[MEDIA] = {warm,
                [&e](int) {
                    if ((g_h = kxftpc_open("/big.bin")) <= 0) return false;
                    for (const auto &[at, len] : media_pattern())
                        if (kxftpc_read_at(g_h, at, e.buf.data(), len) != len) return false;
                    return true;
                },
                close_h};
    return v;
}

/* libcurl with one reused easy handle; nocwd asks for CURLOPT_FTP_FILEMETHOD nocwd. */
struct curl_side {
    CURL *c = nullptr;
    bool nocwd = false;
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
    bool fresh()
    {
        if (c) curl_easy_cleanup(c);
        c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
        setup(c, &nocwd);
        return true;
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

std::string range_at(long long at)
{
    return std::to_string(at) + "-" + std::to_string(at + k_k - 1);
}

std::vector<step> curl_steps(curl_side &s)
{
    auto yes = [](int) { return true; };
    auto fresh = [&s](int) { return s.fresh(); };
    auto warm = [&s](int) { return s.get("/d50a/"); };
    auto first64 = [&s](int) { return s.get("/big.bin", range_at(0).c_str()); };
    std::vector<step> v(OPS);
    v[COLD_LIST] = {fresh, [&s](int) { return s.get("/d50a/"); }, yes};
    v[WARM_LIST] = {warm, [&s](int) { return s.get("/d50b/"); }, yes};
    v[WARM_LINKS] = {warm, [&s](int) { return s.get("/links/"); }, yes};
    v[COLD_64K] = {fresh, first64, yes};
    v[WARM_64K] = {warm, first64, yes};
    v[SEEK] = {first64, [&s](int i) { return s.get("/big.bin", range_at(seek_at(i)).c_str()); },
               yes};
    return v;
}

/* libcurl through the multi interface, reading the file as kxftpc_read_at does (one running
 * transfer, continued or restarted): the strongest way libcurl offers for random access. */
struct multi_side {
    std::string url;
    std::unique_ptr<bench::curl_stream> cs;
    std::vector<char> buf = std::vector<char>(k_k);
    bool nocwd = false;

    bool open()
    {
        cs = std::make_unique<bench::curl_stream>(url, curl_side::setup, &nocwd);
        return true;
    }
    bool read(long long at)
    {
        return cs->read(at, (size_t)k_k, buf.data()) == k_k;
    }
};

std::vector<step> multi_steps(multi_side &m)
{
    auto yes = [](int) { return true; };
    std::vector<step> v(OPS);
    v[COLD_64K] = {[&m](int) { return m.open(); }, [&m](int) { return m.read(0); }, yes};
    v[SEEK] = {[&m](int) { return m.open() && m.read(0); },
               [&m](int i) { return m.read(seek_at(i)); }, yes};
    v[MEDIA] = {[&m](int) { return m.open(); },
                [&m](int) {
                    for (const auto &[at, len] : media_pattern())
                        if (m.cs->read(at, (size_t)len, m.buf.data()) != len) return false;
                    return true;
                },
                yes};
    return v;
}

/* lftp driven through its standard input, one command line at a time; a marker echoed after
 * each line tells when it is done. Tuned: ftp:sync-mode off, which sends commands without
 * waiting for each reply. A region of a file is read with get1 --source-region. */
struct lftp_side {
    pid_t pid = -1;
    FILE *to = nullptr, *from = nullptr;
    std::string tmp;

    bool start(const std::string &front, int port, bool tuned)
    {
        int in[2], out[2];
        if (pipe(in) || pipe(out)) return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            execlp("lftp", "lftp", (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
        tmp = "/tmp/kxftpc-rt-lftp-" + std::to_string(getpid());
        std::string set = "set cmd:interactive false; set cache:enable no; set net:max-retries 1; "
                          "set ftp:ssl-allow no; set xfer:clobber on; set ftp:sync-mode " +
                          std::string(tuned ? "off" : "on") + "; open ftp://anonymous:x@" +
                          front + ":" + std::to_string(port);
        return run(set);
    }
    bool run(const std::string &line)
    {
        fprintf(to, "%s\necho @@done@@\n", line.c_str());
        fflush(to);
        bool ok = true;
        char got[4096];
        while (fgets(got, sizeof got, from)) {
            if (strcmp(got, "@@done@@\n") == 0) return ok;
            if (strstr(got, "rror") || strstr(got, "failed")) {
                fprintf(stderr, "lftp: %s", got);
                ok = false;
            }
        }
        return false;
    }
    std::string get64(long long at)
    {
        return "get1 --source-region=" + std::to_string(at) + "-" + std::to_string(at + k_k) +
               " -o " + tmp + " /big.bin";
    }
    ~lftp_side()
    {
        if (to) fclose(to);
        if (from) fclose(from);
        if (pid > 0) waitpid(pid, nullptr, 0);
        unlink(tmp.c_str());
    }
};

std::vector<step> lftp_steps(lftp_side &l)
{
    auto yes = [](int) { return true; };
    auto fresh = [&l](int) { return l.run("close -a"); };
    auto warm = [&l](int) { return l.run("cls -1 /d50a/"); };
    auto first64 = [&l](int) { return l.run(l.get64(0)); };
    /* get1 of a region leaves the server sending the rest of the file through the proxy for a
     * while; it would load the proxy and the server during the next client's operation. */
    auto settle = [&l](int) { return l.run("close -a"); };
    std::vector<step> v(OPS);
    v[COLD_LIST] = {fresh, [&l](int) { return l.run("cls -1 /d50a/"); }, yes};
    v[WARM_LIST] = {warm, [&l](int) { return l.run("cls -1 /d50b/"); }, yes};
    v[WARM_LINKS] = {warm, [&l](int) { return l.run("cls -1 /links/"); }, yes};
    v[COLD_64K] = {fresh, first64, settle};
    v[WARM_64K] = {warm, first64, settle};
    /* No seek or media pattern: get1 of a region stands for neither (it waits on the transfer
     * behind it for seconds). */
    return v;
}

/* ==================================================================== */
/*  Timing and the table                                                */
/* ==================================================================== */

struct figure {
    double median = -1;   /* seconds */
    std::string cmds;
};

figure time_it(int reps, const step &s)
{
    std::vector<double> t;
    figure f;
    for (int i = 0; i < reps; i++) {
        if (!s.prepare(i)) return f;
        forget_cmds();
        double t0 = bench::now_s();
        bool ok = s.act(i);
        double dt = bench::now_s() - t0;
        std::string cmds = take_cmds();
        if (!ok) return f;
        if (i == 0) f.cmds = cmds;
        t.push_back(dt);
        s.tidy(i);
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

struct peer {
    std::string name;
    std::vector<step> steps;
};

/* One row of the summary: kxftpc and the best peer, in round trips. */
struct row {
    double ours = -1, best = -1;
    std::string best_name;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s DELAY_PROXY FRONT_IP PORT PASV_LO PASV_HI [RTT_MS...]\n",
                argv[0]);
        return 2;
    }
    const char *proxy_bin = argv[1];
    std::string front = argv[2];
    int port = atoi(argv[3]), lo = atoi(argv[4]), hi = atoi(argv[5]);
    std::vector<int> rtts;
    for (int i = 6; i < argc; i++) rtts.push_back(atoi(argv[i]));
    if (rtts.empty()) rtts = {2, 20, 80};
    curl_global_init(CURL_GLOBAL_DEFAULT);
    signal(SIGPIPE, SIG_IGN);

    env e;
    e.host = front;
    e.port = port;
    e.settings = "{\"HostName\":\"" + front + "\",\"ServerPort\":\"" + std::to_string(port) + "\"}";
    e.rec = *kxftpc_sock_transport();
    e.rec.write = rec_write;
    kxftpc_set_transport(&e.rec);

    std::string base = "ftp://" + front + ":" + std::to_string(port);
    curl_side plain, nocwd;
    plain.base = nocwd.base = base;
    nocwd.nocwd = true;
    multi_side multi;
    multi.url = base + "/big.bin";
    bool have_lftp = system("command -v lftp >/dev/null 2>&1") == 0;

    std::vector<step> ours = kxftpc_steps(e);
    std::map<int, std::vector<row>> summary;
    printf("kxftpc beside libcurl %s%s through tests/delay_proxy (TCP connects charged) in front of "
           "vsftpd; medians\n",
           curl_version_info(CURLVERSION_NOW)->version, have_lftp ? " and lftp" : "");
    for (int rtt : rtts) {
        proxy px;
        if (!px.start(proxy_bin, front, port, lo, hi, rtt)) return 2;
        int reps = rtt >= 80 ? 3 : rtt >= 20 ? 5 : 9;
        lftp_side lp, lt;
        std::vector<peer> peers = {{"libcurl", curl_steps(plain)},
                                   {"libcurl nocwd", curl_steps(nocwd)},
                                   {"libcurl multi", multi_steps(multi)}};
        if (have_lftp && lp.start(front, port, false)) peers.push_back({"lftp", lftp_steps(lp)});
        if (have_lftp && lt.start(front, port, true)) peers.push_back({"lftp tuned", lftp_steps(lt)});
        printf("\nRTT %d ms\n", rtt);
        std::vector<row> &rows = summary[rtt];
        rows.resize(OPS);
        for (int k = 0; k < OPS; k++) {
            int n = k == MEDIA ? std::max(1, reps / 3) : reps;
            figure f = time_it(n, ours[k]);
            printf("  %s\n    %-14s %-10s %s\n", k_op_names[k], "kxftpc", shown(f.median, rtt).c_str(),
                   f.cmds.c_str());
            row &r = rows[k];
            r.ours = f.median * 1e3 / rtt;
            for (peer &p : peers) {
                if (!p.steps[k].act) continue;
                figure g = time_it(n, p.steps[k]);
                printf("    %-14s %-10s %s\n", p.name.c_str(), shown(g.median, rtt).c_str(),
                       g.cmds.c_str());
                double rt = g.median * 1e3 / rtt;
                if (g.median > 0 && (r.best < 0 || rt < r.best)) r.best = rt, r.best_name = p.name;
            }
            if (r.best > 0 && f.median > 0)
                printf("    kxftpc / best peer: %.2f (below 1: kxftpc faster)\n", r.ours / r.best);
        }
        px.stop();
    }

    printf("\n| operation |");
    for (int rtt : rtts) printf(" %d ms: kxftpc | best peer | ratio |", rtt);
    printf("\n|---|");
    for (size_t i = 0; i < rtts.size(); i++) printf("---|---|---|");
    printf("\n");
    for (int k = 0; k < OPS; k++) {
        printf("| %s |", k_op_names[k]);
        for (int rtt : rtts) {
            const row &r = summary[rtt][k];
            if (r.best > 0) printf(" %.1f | %s %.1f | %.2f |", r.ours, r.best_name.c_str(), r.best, r.ours / r.best);
            else printf(" %.1f | – | – |", r.ours);
        }
        printf("\n");
    }
    printf("| links above the same folder without, RT |");
    for (int rtt : rtts)
        printf(" %.1f | | |", summary[rtt][WARM_LINKS].ours - summary[rtt][WARM_LIST].ours);
    printf("\n");
    kxftpc_use_sockets();
    curl_global_cleanup();
    return 0;
}
