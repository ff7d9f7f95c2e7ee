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
 */
#include <curl/curl.h>
#include <sys/wait.h>

#include "bench_env.h"
#include "kxftpc_tls.h"
#include "media_pattern.h"

namespace {

struct tls_server : bench::server {
    std::string cert, pin;

    void load_tls(const char *argv0)
    {
        const char *dir = getenv("KXFTPC_SERVERS_DIR");
        std::string path =
            dir && dir[0] ? dir : std::string(KXFTPC_BENCH_SOURCE_DIR) + "/build/servers";
        std::ifstream in(path + "/tls.env");
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "KXFTPC_TLS_HOST") host = v;
            else if (k == "KXFTPC_TLS_PORT") port = atoi(v.c_str());
            else if (k == "KXFTPC_TLS_TREE") tree = v;
            else if (k == "KXFTPC_TLS_CERT") cert = v;
            else if (k == "KXFTPC_TLS_PIN") pin = v;
        }
        if (host.empty() || !port || tree.empty() || cert.empty()) {
            fprintf(stderr, "%s: the TLS vsftpd is not running; start it with scripts/servers "
                            "start\n", argv0);
            exit(2);
        }
    }
};

struct handshakes {
    int full = 0, resumed = 0;
};

/* Our handshakes so far, from the transport's report. */
handshakes counted(const kxftpc_transport *t)
{
    char text[KXFTPC_TLS_REPORT_MAX];
    handshakes h;
    if (kxftpc_tls_report(t, text, sizeof text) < 0) return h;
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
    if (line.find("SSL connection using") != std::string::npos) h->full++;
    if (line.find("SSL re-using session ID") != std::string::npos) {
        h->resumed++;
        h->full--;   /* its "SSL connection using" line follows */
    }
}

/* A fresh TLS table checking the server by its pin, made the engine's transport. */
kxftpc_transport *use_tls(const tls_server &sv)
{
    char err[256];
    kxftpc_transport *t = kxftpc_tls_new(nullptr, sv.pin.c_str(), 0, err, sizeof err);
    if (!t) {
        fprintf(stderr, "kxftpc_tls_new: %s\n", err);
        exit(1);
    }
    kxftpc_set_transport(t);
    return t;
}

void done_tls(kxftpc_transport *t)
{
    kxftpc_use_sockets();
    kxftpc_tls_free(t);
}

/* ==================================================================== */
/*  1 GiB whole                                                         */
/* ==================================================================== */

/* Seconds for the whole file, or -1. */
double ours_whole(const tls_server &sv, const std::string &name, long long size, handshakes *hs)
{
    kxftpc_transport *t = use_tls(sv);
    std::vector<char> buf(1 << 20);
    double t0 = bench::now_s();
    long long got = 0;
    int32_t h = -1;
    if (kxftpc_connect(sv.host.c_str(), sv.port, nullptr, nullptr, 1) == 0)
        h = kxftpc_open(name.c_str());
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
    std::string url = sv.url(name), log = "/tmp/kxftpc-bench-tls-" + std::to_string(getpid());
    double t0 = bench::now_s();
    pid_t pid = fork();
    if (pid == 0) {
        FILE *e = freopen(log.c_str(), "w", stderr);
        (void)e;
        execlp("curl", "curl", "-s", "-S", "-v", "--ssl-reqd", "--cacert", sv.cert.c_str(), "-o",
               "/dev/null", url.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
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
    if (curl_whole(sv, name, &hc) < 0) return 1;   /* warm-up: the page cache */
    std::vector<double> t_ours, t_curl;
    for (int r = 0; r < 3; r++) {
        double a = ours_whole(sv, name, size, &ho), b = curl_whole(sv, name, &hc);
        if (a < 0 || b < 0) return 1;
        t_ours.push_back(a);
        t_curl.push_back(b);
    }
    double mib = (double)size / (1 << 20);
    double bo = *std::min_element(t_ours.begin(), t_ours.end());
    double bc = *std::min_element(t_curl.begin(), t_curl.end());
    double mo = bench::percentile(t_ours, 0.5), mc = bench::percentile(t_curl, 0.5);
    printf("1 GiB over explicit TLS (%s), 3 rounds alternating\n", name.c_str());
    printf("  kxftpc_read_at, 1 MiB reads : best %.0f MiB/s, median %.0f MiB/s; handshakes "
           "%d full, %d resumed\n", mib / bo, mib / mo, ho.full, ho.resumed);
    printf("  curl --ssl-reqd             : best %.0f MiB/s, median %.0f MiB/s; handshakes "
           "%d full, %d resumed\n", mib / bc, mib / mc, hc.full, hc.resumed);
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
        int32_t n = h > 0 ? kxftpc_read_at(h, r.at, buf.data(), r.len) : -1;
        if (n < 0 || !bench::same_as_disk(fd, r, buf.data(), (size_t)n)) {
            fprintf(stderr, "kxftpc: wrong read at %lld: %d %s\n", r.at, n, kxftpc_last_error());
            h = -1;
            break;
        }
    }
    if (h > 0) s = bench::now_s() - t0;
    kxftpc_close(h);
    kxftpc_disconnect();
    *hs = counted(t);
    done_tls(t);
    return s;
}

size_t sink(char *p, size_t one, size_t n, void *user)
{
    ((std::string *)user)->append(p, one * n);
    return one * n;
}

int on_text(CURL *, curl_infotype type, char *data, size_t n, void *user)
{
    if (type == CURLINFO_TEXT) count_curl_text(data, n, (handshakes *)user);
    return 0;
}

double curl_media(const tls_server &sv, const std::string &name,
                  const std::vector<bench::range> &rs, int fd, handshakes *hs)
{
    *hs = handshakes();
    std::string got, url = sv.url(name);
    double t0 = bench::now_s();
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USE_SSL, (long)CURLUSESSL_ALL);
    curl_easy_setopt(c, CURLOPT_CAINFO, sv.cert.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_text);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, hs);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    for (const bench::range &r : rs) {
        std::string bytes = std::to_string(r.at) + "-" + std::to_string(r.at + r.len - 1);
        curl_easy_setopt(c, CURLOPT_RANGE, bytes.c_str());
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
    int fd = open((sv.tree + name).c_str(), O_RDONLY);
    std::vector<bench::range> rs = bench::pattern(size);
    double bo = 1e9, bc = 1e9;
    handshakes ho, hc;
    for (int run = 0; run < 3; run++) {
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
    printf("  ratio (libcurl time / kxftpc time): %.2f  (aim: at least 3)\n", bc / bo);
    return 0;
}

} // namespace

int main(int, char **argv)
{
    tls_server sv;
    sv.load_tls(argv[0]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = whole(sv);
    if (!rc) rc = media(sv);
    curl_global_cleanup();
    return rc;
}
