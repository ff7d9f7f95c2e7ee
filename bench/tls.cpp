/*
 * Explicit FTPS from the TLS-only vsftpd of scripts/servers-tls, through the TLS transport of
 * libkxftpc_tls.so, against curl over the same server in the same run:
 *   1. a 1 GiB file read whole with kxftpc_read_at (1 MiB reads) against the curl tool with
 *      --ssl-reqd writing it to /dev/null; both timed from connecting to the last byte,
 *      alternating, after one untimed warm-up;
 *   2. the media player's pattern of bench/media_seek against libcurl with one reused handle
 *      (CURLOPT_RANGE), every read checked against the file on disk.
 * For each side and pattern: the full and the resumed TLS handshakes it cost (ours from the
 * transport's report, curl's from its verbose lines).
 *   3. ("tls far" runs only this) the operations of a player at 20 ms round-trip time through
 *      delay_proxy, which charges every TCP connect: a login with a listing, a small file, a
 *      ranged read, each from a cold start, and a listing and a seek on a live session; beside
 *      the curl tool (--ssl-reqd) and lftp, each run as a user would, timed side by side. A
 *      live-session cost of the tools is the time of the operation done twice in one run less
 *      the time of once. Round trips are the median time over the round-trip time.
 */
#include <curl/curl.h>
#include <sys/wait.h>

#include "../tests/proxy_env.h"
#include "bench_env.h"
#include "kxftpc_tls.h"
#include "media_pattern.h"

namespace {

// Adds to bench::server the CA certificate path that curl and libcurl verify against and the pin
// that our TLS transport checks the server by.
struct tls_server : bench::server {
    std::string cert, pin;

    void load_tls(const char *argv0)
    {
        // KXFTPC_SERVERS_DIR, when set and non-empty, overrides the default build/servers
        // directory under the source tree.
        const char *dir = getenv("KXFTPC_SERVERS_DIR");
        std::string path =
            dir && dir[0] ? dir : std::string(KXFTPC_BENCH_SOURCE_DIR) + "/build/servers";
        std::ifstream in(path + "/tls.env");
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            // Lines without '=' are skipped; a key seen twice keeps its last value, since each
            // match simply overwrites the field.
            if (eq == std::string::npos) continue;
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "KXFTPC_TLS_HOST") host = v;
            else if (k == "KXFTPC_TLS_PORT") port = atoi(v.c_str());
            else if (k == "KXFTPC_TLS_TREE") tree = v;
            else if (k == "KXFTPC_TLS_CERT") cert = v;
            else if (k == "KXFTPC_TLS_PIN") pin = v;
        }
        // The pin is not checked here, so an empty pin still reaches kxftpc_tls_new; exit code 2
        // tells a missing server apart from a failed measurement (1).
        if (host.empty() || !port || tree.empty() || cert.empty()) {
            fprintf(stderr, "%s: the TLS vsftpd is not running; start it with scripts/servers "
                            "start\n", argv0);
            exit(2);
        }
    }
};

// Both counts start at zero, so a failed report or an absent log reads as no handshakes.
struct handshakes {
    int full = 0, resumed = 0;
};

/* Our handshakes so far, from the transport's report. */
handshakes counted(const kxftpc_transport *t)
{
    // KXFTPC_TLS_REPORT_MAX sizes the buffer the report is written into; a negative return leaves
    // h at zeros.
    char text[KXFTPC_TLS_REPORT_MAX];
    handshakes h;
    if (kxftpc_tls_report(t, text, sizeof text) < 0) return h;
    // The report is JSON-like text found by plain substring search; the offsets skip the key with
    // its quotes and colon: "\"full_handshakes\":" is 18 characters and "\"resumed_handshakes\":"
    // is 21, so atoi starts at the number.
    const char *f = strstr(text, "\"full_handshakes\":"), *r = strstr(text, "\"resumed_handshakes\":");
    if (f) h.full = atoi(f + 18);
    if (r) h.resumed = atoi(r + 21);
    return h;
}

/* curl's verbose text: every handshake prints "SSL connection using", a resumption also
 * "SSL re-using session ID". */
void count_curl_text(const char *text, size_t n, handshakes *h)
{
    std::string line(text, n);
    // Each line is tested for both phrases independently, so one line carrying both still counts
    // once as resumed and not as full.
    if (line.find("SSL connection using") != std::string::npos) h->full++;
    if (line.find("SSL re-using session ID") != std::string::npos) {
        h->resumed++;
        // A resumed handshake also prints "SSL connection using", so the full count is lowered
        // here to cancel it; net effect per resumption is full +0, resumed +1, whichever of the
        // two lines comes first.
        h->full--;   /* its "SSL connection using" line follows */
    }
}

/* A fresh TLS table checking the server by its pin, made the engine's transport. */
kxftpc_transport *use_tls(const tls_server &sv)
{
    char err[256];
    // On failure err holds the reason and the run stops with exit code 1.
    kxftpc_transport *t = kxftpc_tls_new(nullptr, sv.pin.c_str(), 0, err, sizeof err);
    if (!t) {
        fprintf(stderr, "kxftpc_tls_new: %s\n", err);
        exit(1);
    }
    // From here every connect of the engine goes through this table until done_tls.
    kxftpc_set_transport(t);
    return t;
}

void done_tls(kxftpc_transport *t)
{
    // Plain sockets are restored before the table is freed, so the engine is switched off the
    // table first.
    kxftpc_use_sockets();
    kxftpc_tls_free(t);
}

/* ==================================================================== */
/*  1 GiB whole                                                         */
/* ==================================================================== */

/* Seconds for the whole file, or -1. */
double ours_whole(const tls_server &sv, const std::string &name, long long size, handshakes *hs)
{
    // Each timed run builds a new table, so its handshake counts start from zero and are not
    // carried over between rounds.
    kxftpc_transport *t = use_tls(sv);
    std::vector<char> buf(1 << 20);
    double t0 = bench::now_s();
    long long got = 0;
    int32_t h = -1;
    if (kxftpc_connect(sv.host.c_str(), sv.port, nullptr, nullptr, 1) == 0)
        h = kxftpc_open(name.c_str());
    // n starts at 1 only to enter the loop; it stops when the open failed (h not positive) or a
    // read returns 0 or an error, and only positive n is added to got, which is also the next read
    // offset.
    for (int32_t n = 1; h > 0 && n > 0; got += n > 0 ? n : 0)
        n = kxftpc_read_at(h, got, buf.data(), (int32_t)buf.size());
    kxftpc_close(h);
    kxftpc_disconnect();
    double s = bench::now_s() - t0;
    *hs = counted(t);
    done_tls(t);
    if (got != size) {
        fprintf(stderr, "kxftpc: read %lld of %lld bytes: %s\n", got, size, kxftpc_last_error());
        return -1;
    }
    return s;
}

double curl_whole(const tls_server &sv, const std::string &name, handshakes *hs)
{
    // The pid in the log name keeps concurrent benchmark processes from sharing a file.
    std::string url = sv.url(name), log = "/tmp/kxftpc-bench-tls-" + std::to_string(getpid());
    double t0 = bench::now_s();
    pid_t pid = fork();
    if (pid == 0) {
        // curl's -v output goes to stderr, so this redirect captures the lines count_curl_text
        // looks for.
        FILE *e = freopen(log.c_str(), "w", stderr);
        (void)e;
        execlp("curl", "curl", "-s", "-S", "-v", "--ssl-reqd", "--cacert", sv.cert.c_str(), "-o",
               "/dev/null", url.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    // Success needs a normal exit with status 0; a signal, a failed exec (127) or a failed fork
    // all give -1.
    bool ok = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    double s = bench::now_s() - t0;
    *hs = handshakes();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) count_curl_text(line.data(), line.size(), hs);
    unlink(log.c_str());
    return ok ? s : -1;
}

int whole(const tls_server &sv)
{
    const long long size = 1LL << 30;
    std::string name = bench::big_file(sv, size);
    handshakes ho, hc;
    // The warm-up's handshake counts are overwritten by the first timed round.
    if (curl_whole(sv, name, &hc) < 0) return 1;   /* warm-up: the page cache */
    std::vector<double> t_ours, t_curl;
    for (int r = 0; r < 3; r++) {
        // Each call overwrites ho and hc, so the printed handshakes are those of the last round.
        double a = ours_whole(sv, name, size, &ho), b = curl_whole(sv, name, &hc);
        if (a < 0 || b < 0) return 1;
        t_ours.push_back(a);
        t_curl.push_back(b);
    }
    double mib = (double)size / (1 << 20);
    double bo = *std::min_element(t_ours.begin(), t_ours.end());
    double bc = *std::min_element(t_curl.begin(), t_curl.end());
    // With three samples the median is the middle time.
    double mo = bench::percentile(t_ours, 0.5), mc = bench::percentile(t_curl, 0.5);
    printf("1 GiB over explicit TLS (%s), 3 rounds alternating\n", name.c_str());
    printf("  kxftpc_read_at, 1 MiB reads : best %.0f MiB/s, median %.0f MiB/s; handshakes "
           "%d full, %d resumed\n", mib / bo, mib / mo, ho.full, ho.resumed);
    printf("  curl --ssl-reqd             : best %.0f MiB/s, median %.0f MiB/s; handshakes "
           "%d full, %d resumed\n", mib / bc, mib / mc, hc.full, hc.resumed);
    // Throughput ratio equals curl's time over ours: best times 1.00 s for us and 0.90 s for curl
    // print 0.90.
    printf("  ratio kxftpc/curl throughput: best %.2f, median %.2f  (aim: at least 0.9)\n",
           bc / bo, mc / mo);
    return 0;
}

/* ==================================================================== */
/*  Media pattern                                                       */
/* ==================================================================== */

double ours_media(const tls_server &sv, const std::string &name,
                  const std::vector<bench::range> &rs, int fd, handshakes *hs)
{
    kxftpc_transport *t = use_tls(sv);
    std::vector<char> buf(65536);
    double t0 = bench::now_s(), s = -1;
    int32_t h = -1;
    if (kxftpc_connect(sv.host.c_str(), sv.port, nullptr, nullptr, 1) == 0)
        h = kxftpc_open(name.c_str());
    for (const bench::range &r : rs) {
        // A failed connect or open leaves h at -1, which turns the first range into a read of -1
        // and so into the error path; each range's len must fit the 65536-byte buffer.
        int32_t n = h > 0 ? kxftpc_read_at(h, r.at, buf.data(), r.len) : -1;
        if (n < 0 || !bench::same_as_disk(fd, r, buf.data(), (size_t)n)) {
            fprintf(stderr, "kxftpc: wrong read at %lld: %d %s\n", r.at, n, kxftpc_last_error());
            // Clearing h marks the run as failed, so s stays -1.
            h = -1;
            break;
        }
    }
    // The time stops after the last verified read, before close and disconnect.
    if (h > 0) s = bench::now_s() - t0;
    kxftpc_close(h);
    kxftpc_disconnect();
    *hs = counted(t);
    done_tls(t);
    return s;
}

// Returning the full byte count tells libcurl every byte was taken; any smaller value would make
// it abort the transfer.
size_t sink(char *p, size_t one, size_t n, void *user)
{
    ((std::string *)user)->append(p, one * n);
    return one * n;
}

int on_text(CURL *, curl_infotype type, char *data, size_t n, void *user)
{
    // Only informational text lines are counted; header and data traces are ignored, and the
    // callback must return 0.
    if (type == CURLINFO_TEXT) count_curl_text(data, n, (handshakes *)user);
    return 0;
}

double curl_media(const tls_server &sv, const std::string &name,
                  const std::vector<bench::range> &rs, int fd, handshakes *hs)
{
    *hs = handshakes();
    std::string got, url = sv.url(name);
    double t0 = bench::now_s();
    // One easy handle serves every range, which lets libcurl keep its control connection and TLS
    // session between requests.
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // CURLUSESSL_ALL requires TLS on control and data connections, the library counterpart of
    // --ssl-reqd.
    curl_easy_setopt(c, CURLOPT_USE_SSL, (long)CURLUSESSL_ALL);
    curl_easy_setopt(c, CURLOPT_CAINFO, sv.cert.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_text);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, hs);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    for (const bench::range &r : rs) {
        // CURLOPT_RANGE takes an inclusive end: at 1000 with len 65536 gives "1000-66535".
        std::string bytes = std::to_string(r.at) + "-" + std::to_string(r.at + r.len - 1);
        curl_easy_setopt(c, CURLOPT_RANGE, bytes.c_str());
        // Cleared per range so the comparison sees only this transfer's bytes.
        got.clear();
        CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK || !bench::same_as_disk(fd, r, got.data(), got.size())) {
            fprintf(stderr, "libcurl: wrong read at %lld: %s\n", r.at, curl_easy_strerror(rc));
            curl_easy_cleanup(c);
            return -1;
        }
    }
    curl_easy_cleanup(c);
    return bench::now_s() - t0;
}

int media(const tls_server &sv)
{
    const long long size = 1LL << 30;
    std::string name = bench::big_file(sv, size);
    // Both sides check every read against this descriptor, the file as it lies under the server's
    // tree.
    int fd = open((sv.tree + name).c_str(), O_RDONLY);
    std::vector<bench::range> rs = bench::pattern(size);
    double bo = 1e9, bc = 1e9;
    handshakes ho, hc;
    for (int run = 0; run < 3; run++) {
        // Runs alternate ours then libcurl; ho and hc end up holding the last run's counts.
        double a = ours_media(sv, name, rs, fd, &ho), b = curl_media(sv, name, rs, fd, &hc);
        if (a < 0 || b < 0) return 1;
        bo = std::min(bo, a);
        bc = std::min(bc, b);
    }
    close(fd);
    printf("media access pattern over explicit TLS: %zu reads of 64 KiB, best of 3\n", rs.size());
    printf("  kxftpc_read_at              : %.3f s; handshakes %d full, %d resumed\n", bo,
           ho.full, ho.resumed);
    printf("  libcurl, one reused handle  : %.3f s; handshakes %d full, %d resumed\n", bc,
           hc.full, hc.resumed);
    // Time ratio: libcurl 3.0 s against our 1.0 s prints 3.00.
    printf("  ratio (libcurl time / kxftpc time): %.2f  (aim: at least 3)\n", bc / bo);
    return 0;
}

/* ==================================================================== */
/*  Far away: operations at 20 ms                                       */
/* ==================================================================== */

constexpr int k_far_rtt_ms = 20;
constexpr int k_far_rounds = 5;
// The passive port range the proxy must also forward for data connections.
constexpr const char *k_far_pasv = "42000-42199";   /* scripts/servers-tls's range */

/* One measured operation: seconds (median) and handshakes of one run (-1: not counted). */
struct op_cost {
    // Both fields at -1 mean failed or not counted, and print_cost and minus treat a negative
    // value that way.
    double s = -1;
    int handshakes = -1;
};

// An empty sample set yields -1, the failure value of op_cost.
double median(std::vector<double> v)
{
    return v.empty() ? -1 : bench::percentile(v, 0.5);
}

/* A command's seconds and its standard error; -1 when it failed. */
double run_timed(const std::vector<std::string> &args, std::string *err)
{
    // stderr of the child lands here and is read back whole after the wait.
    std::string log = "/tmp/kxftpc-bench-far-" + std::to_string(getpid());
    double t0 = bench::now_s();
    pid_t pid = fork();
    if (pid == 0) {
        FILE *e = freopen(log.c_str(), "w", stderr);
        FILE *o = freopen("/dev/null", "w", stdout);
        (void)e, (void)o;
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        // execvp searches PATH; if it fails the child exits 127, which the parent reports as
        // failure.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    bool ok = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    double s = bench::now_s() - t0;
    std::ifstream in(log);
    // All of stderr is returned, both for the error message and for counting handshakes.
    err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(log.c_str());
    return ok ? s : -1;
}

int lines_with(const std::string &text, const char *what)
{
    int n = 0;
    // Counts every occurrence, not lines; searching again from at + 1 also counts overlapping
    // matches.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

/* A tool's operation k_far_rounds times; twice: the operation given twice in one run. */
op_cost tool_cost(const std::vector<std::string> &args, bool curl)
{
    std::vector<double> t;
    op_cost c;
    for (int r = 0; r < k_far_rounds; r++) {
        std::string err;
        double s = run_timed(args, &err);
        if (s < 0) {
            fprintf(stderr, "%s failed: %s\n", args[0].c_str(), err.c_str());
            // One failed round makes the whole cost failed, printed as "-".
            return op_cost();
        }
        t.push_back(s);
        /* curl prints a line per handshake; lftp (GnuTLS) loads its CAs for each. */
        c.handshakes = curl ? lines_with(err, "SSL connection using") : lines_with(err, " CAs");
    }
    c.s = median(t);
    return c;
}

struct far_server {
    tls_server sv;
    std::string front;
    int port = 0;
};

std::vector<std::string> curl_args(const far_server &f, const std::vector<std::string> &paths,
                                   const char *range = nullptr)
{
    // -k skips certificate checks, as lftp's ssl:verify-certificate no does, while --ssl-reqd
    // still forces TLS.
    std::vector<std::string> a = {"curl", "-s", "-S", "-v", "--ssl-reqd", "-k"};
    if (range) a.insert(a.end(), {"-r", range});
    for (const std::string &p : paths)
        a.push_back("ftp://" + f.front + ":" + std::to_string(f.port) + p);
    return a;
}

std::vector<std::string> lftp_args(const far_server &f, const std::string &commands)
{
    // -d sends lftp's debug text to stderr for counting, and cache:enable no keeps a repeated
    // listing from being answered locally.
    return {"lftp", "-d", "-c",
            "set ftp:ssl-force true; set ftp:ssl-protect-data true; "
            "set ssl:verify-certificate no; set net:max-retries 1; set cache:enable no; "
            "open ftp://anonymous:x@" +
                f.front + ":" + std::to_string(f.port) + "; " + commands};
}

/* Ours: a fresh table and session per round; op runs on it after the login, live (if given)
 * once more on the same session. */
template <class Op, class Live>
void ours_cost(const far_server &f, Op op, Live live, op_cost *cold, op_cost *warm)
{
    std::vector<double> tc, tw;
    for (int r = 0; r < k_far_rounds; r++) {
        kxftpc_transport *t = use_tls(f.sv);
        double t0 = bench::now_s();
        // op runs only after a successful connect, and the cold time covers connect, login and op
        // together.
        bool ok = kxftpc_connect(f.front.c_str(), f.port, nullptr, nullptr, 1) == 0 && op();
        double t1 = bench::now_s();
        handshakes h = counted(t);
        // The live step runs only if the cold part worked, on the same session without
        // reconnecting.
        bool ok2 = ok && live();
        double t2 = bench::now_s();
        handshakes h2 = counted(t);
        kxftpc_disconnect();
        done_tls(t);
        if (!ok || !ok2) {
            fprintf(stderr, "kxftpc: %s\n", kxftpc_last_error());
            return;
        }
        tc.push_back(t1 - t0);
        tw.push_back(t2 - t1);
        // Warm handshakes are the difference of the two reports: 2 after the cold part and 3 after
        // live give 1 for live.
        cold->handshakes = h.full + h.resumed;
        warm->handshakes = h2.full + h2.resumed - cold->handshakes;
    }
    cold->s = median(tc);
    warm->s = median(tw);
}

void print_cost(const op_cost &c)
{
    if (c.s < 0) {
        printf("  %-22s", "-");
        return;
    }
    // Example cell: 0.090 s with 3 handshakes prints "  90 ms  4.5 RTT, 3 TLS".
    char hs[24] = "";
    if (c.handshakes >= 0) snprintf(hs, sizeof hs, ", %d TLS", c.handshakes);
    char cell[64];
    snprintf(cell, sizeof cell, "%4.0f ms %4.1f RTT%s", c.s * 1000,
             c.s * 1000 / k_far_rtt_ms, hs);
    printf("  %-22s", cell);
}

op_cost minus(const op_cost &twice, const op_cost &once)
{
    op_cost d;
    // If either side failed, the difference is failed too; handshakes are subtracted only when
    // both were counted.
    if (twice.s < 0 || once.s < 0) return d;
    d.s = twice.s - once.s;
    if (twice.handshakes >= 0 && once.handshakes >= 0)
        d.handshakes = twice.handshakes - once.handshakes;
    return d;
}

int far(const tls_server &sv)
{
    far_server f;
    f.sv = sv;
    // Clients reach the proxy at its front host on the server's port number; the proxy charges the
    // round-trip time on every connect.
    f.port = sv.port;
    delay_proxy px;
    if (!px.start(sv.port, k_far_pasv, {"--rtt", std::to_string(k_far_rtt_ms)})) {
        fprintf(stderr, "delay_proxy did not start\n");
        return 1;
    }
    f.front = px.front;
    std::vector<char> buf(65536);
    int32_t h = 0;
    // The listing counts as working when kxftpc_list returns 2 or more.
    auto list = [] { return kxftpc_list("/music") >= 2; };
    auto small = [&] {
        int32_t fh = kxftpc_open("/music/track.flac");
        bool ok = fh > 0 && kxftpc_read_at(fh, 0, buf.data(), (int32_t)buf.size()) > 0;
        kxftpc_close(fh);
        return ok;
    };
    // range stores its handle in h for seek, which reads on the same session and closes it, so
    // seek must follow range.
    auto range = [&] {
        h = kxftpc_open("/random.bin");
        // 40 << 20 is 41943040, the same start as curl's range rg, whose end 42008575 is 41943040
        // + 65535.
        return h > 0 && kxftpc_read_at(h, 40 << 20, buf.data(), 65536) == 65536;
    };
    auto seek = [&] {
        bool ok = kxftpc_read_at(h, 10 << 20, buf.data(), 65536) == 65536;
        kxftpc_close(h);
        return ok;
    };
    op_cost o_list, o_list2, o_small, o_none, o_range, o_seek;
    ours_cost(f, list, list, &o_list, &o_list2);
    // With a live step that does nothing, this measures only the cold cost of the small file.
    ours_cost(f, small, [] { return true; }, &o_small, &o_none);
    ours_cost(f, range, seek, &o_range, &o_seek);

    const char *rg = "41943040-42008575";
    op_cost c_list = tool_cost(curl_args(f, {"/music/"}), true);
    op_cost c_list2 = tool_cost(curl_args(f, {"/music/", "/music/"}), true);
    op_cost c_small = tool_cost(curl_args(f, {"/music/track.flac"}), true);
    op_cost c_range = tool_cost(curl_args(f, {"/random.bin"}, rg), true);
    // Two identical ranges in one curl run less one range give the cost of a second read on a live
    // connection.
    op_cost c_seek = minus(tool_cost(curl_args(f, {"/random.bin", "/random.bin"}, rg), true), c_range);
    op_cost l_list = tool_cost(lftp_args(f, "cls /music"), false);
    op_cost l_list2 = tool_cost(lftp_args(f, "cls /music; cls /music"), false);
    op_cost l_small = tool_cost(lftp_args(f, "cat /music/track.flac"), false);

    printf("FTPS at %d ms round-trip time through delay_proxy (connect charged), the TLS-only "
           "vsftpd,\nmedian of %d; TLS: handshakes of the operation (a tool's: of the run)\n",
           k_far_rtt_ms, k_far_rounds);
    printf("  %-30s  %-22s  %-22s  %-22s\n", "operation", "kxftpc", "curl --ssl-reqd", "lftp");
    // Cells built with op_cost() print "-" for operations the tool does not run.
    struct row {
        const char *name;
        op_cost a, b, c;
    } rows[] = {
        {"login + list a folder", o_list, c_list, l_list},
        {"login + a 5 KB file", o_small, c_small, l_small},
        {"login + 64 KiB at 40 MiB", o_range, c_range, op_cost()},
        {"list again, same session", o_list2, minus(c_list2, c_list), minus(l_list2, l_list)},
        {"seek: 64 KiB at 10 MiB, same", o_seek, c_seek, op_cost()},
    };
    for (const row &r : rows) {
        printf("  %-30s", r.name);
        print_cost(r.a);
        print_cost(r.b);
        print_cost(r.c);
        printf("\n");
    }
    printf("  (lftp reads no byte range; curl's second range is the same range again)\n");
    return 0;
}

} // namespace

// Stages run whole, media, far, each only if the one before returned 0; the argument "far" skips
// the first two.
int main(int argc, char **argv)
{
    tls_server sv;
    sv.load_tls(argv[0]);
    // libcurl's global setup must precede curl_easy_init in curl_media and is undone after the
    // last stage.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bool only_far = argc > 1 && !strcmp(argv[1], "far");
    int rc = only_far ? 0 : whole(sv);
    if (!rc && !only_far) rc = media(sv);
    if (!rc) rc = far(sv);
    curl_global_cleanup();
    return rc;
}
