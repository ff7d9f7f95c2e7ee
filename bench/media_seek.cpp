// A media player's access pattern on a 1 GiB file of the loopback vsftpd: 64 KiB at the start,
// 64 KiB at the end, 200 reads of 64 KiB moving forward by random gaps of up to 200 KiB, then 20
// random seeks. kxftpc_read_at against two libcurl peers: ranged reads with one reused easy
// handle (CURLOPT_RANGE, the weaker way), and the multi interface streaming one transfer and
// skipping or restarting as kxftpc does (the strongest way). Every side's bytes are checked
// against the file on disk; the RETR commands each side sends are counted on the wire.
#include <curl/curl.h>

#include "bench_env.h"
#include "media_pattern.h"
#include "curl_stream.h"

using bench::pattern;
using bench::range;
using bench::same_as_disk;

// Times kxftpc over the whole pattern through a counting transport and checks each read against
// the disk file. It returns seconds or -1, and writes the RETR count to *retr only when every read
// succeeded.
static double ours(const bench::server &sv, const std::string &name, const std::vector<range> &rs,
                   int fd, int *retr)
{
    kxftpc_transport counter = bench::counting();
    kxftpc_set_transport(&counter);
    // The counter is zeroed here and read back at the end, so the figure stored is this run's
    // count alone.
    bench::g_retr = 0;
    std::vector<char> buf(65536);
    // The timer starts before connecting, so the connection and login are part of the measured
    // time.
    double t0 = bench::now_s();
    if (kxftpc_connect(sv.host.c_str(), sv.port, nullptr, nullptr, 0)) return -1;
    int32_t h = kxftpc_open(name.c_str());
    for (const range &r : rs) {
        // A short read gives n below r.len, and same_as_disk then fails on its length check.
        int32_t n = kxftpc_read_at(h, r.at, buf.data(), r.len);
        if (n < 0 || !same_as_disk(fd, r, buf.data(), (size_t)n)) {
            fprintf(stderr, "kxftpc: wrong read at %lld: %d %s\n", r.at, n, kxftpc_last_error());
            return -1;
        }
    }
    kxftpc_close(h);
    kxftpc_disconnect();
    double t = bench::now_s() - t0;
    // Plain sockets are put back after the timer stops, so restoring the transport is not timed.
    kxftpc_use_sockets();
    *retr = bench::g_retr;
    return t;
}

// libcurl write callback: it appends each chunk to the std::string given as WRITEDATA and returns
// the full size, because any other return makes libcurl abort the transfer.
static size_t sink(char *p, size_t one, size_t n, void *user)
{
    ((std::string *)user)->append(p, one * n);
    return one * n;
}

// For FTP, HEADER_OUT carries the commands sent on the control connection, so this counts lines
// that begin with RETR; a debug callback must return 0.
static int debug(CURL *, curl_infotype type, char *data, size_t n, void *user)
{
    if (type == CURLINFO_HEADER_OUT && n >= 4 && memcmp(data, "RETR", 4) == 0) ++*(int *)user;
    return 0;
}

// Each range is its own curl_easy_perform on one reused handle. The time covers creating and
// cleaning up the handle.
static double curl_side(const bench::server &sv, const std::string &name,
                        const std::vector<range> &rs, int fd, int *retr)
{
    *retr = 0;
    std::string got, url = sv.url(name);
    double t0 = bench::now_s();
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, retr);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    for (const range &r : rs) {
        // CURLOPT_RANGE ends are inclusive: at 0 with len 65536 gives "0-65535".
        std::string bytes = std::to_string(r.at) + "-" + std::to_string(r.at + r.len - 1);
        // libcurl copies string options, so bytes may go out of scope after this call.
        curl_easy_setopt(c, CURLOPT_RANGE, bytes.c_str());
        // Cleared so that got holds only this range's bytes when it is compared.
        got.clear();
        CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK || !same_as_disk(fd, r, got.data(), got.size())) {
            fprintf(stderr, "libcurl: wrong read at %lld: %s\n", r.at, curl_easy_strerror(rc));
            curl_easy_cleanup(c);
            return -1;
        }
    }
    curl_easy_cleanup(c);
    return bench::now_s() - t0;
}

// Hook handed to curl_stream with retr; it installs the same RETR-counting debug callback on the
// handle it is given.
static void count_retr(CURL *c, void *retr)
{
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, retr);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
}

static double curl_streaming(const bench::server &sv, const std::string &name,
                             const std::vector<range> &rs, int fd, int *retr)
{
    *retr = 0;
    std::vector<char> buf(65536);
    double t0 = bench::now_s();
    // The stream is built inside the timed span, so its setup counts toward the time.
    bench::curl_stream cs(sv.url(name), count_retr, retr);
    for (const range &r : rs) {
        long n = cs.read(r.at, (size_t)r.len, buf.data());
        if (n < 0 || !same_as_disk(fd, r, buf.data(), (size_t)n)) {
            fprintf(stderr, "libcurl multi: wrong read at %lld\n", r.at);
            return -1;
        }
    }
    return bench::now_s() - t0;
}

int main(int, char **argv)
{
    bench::server sv;
    sv.load(argv[0]);
    // 1 GiB; the tail read therefore starts at 1073741824 - 65536 = 1073676288.
    const long long size = 1LL << 30;
    std::string name = bench::big_file(sv, size);
    // This descriptor, on the server tree's copy of the file, is the reference for every byte
    // check.
    int fd = open((sv.tree + name).c_str(), O_RDONLY);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Built once with a fixed seed, so all three sides and all rounds read the same ranges.
    std::vector<range> rs = pattern(size);
    double best_ours = 1e9, best_curl = 1e9, best_multi = 1e9;
    int retr_ours = 0, retr_curl = 0, retr_multi = 0;
    // Each side keeps its fastest of three rounds, while the RETR counts are those of the last
    // round.
    for (int run = 0; run < 3; run++) {
        double a = ours(sv, name, rs, fd, &retr_ours), b = curl_side(sv, name, rs, fd, &retr_curl);
        double m = curl_streaming(sv, name, rs, fd, &retr_multi);
        // A failed or mismatched read on any side ends the program with status 1.
        if (a < 0 || b < 0 || m < 0) return 1;
        best_ours = std::min(best_ours, a);
        best_curl = std::min(best_curl, b);
        best_multi = std::min(best_multi, m);
    }
    printf("media access pattern on %s (1 GiB): %zu reads of 64 KiB, best of 3\n", name.c_str(),
           rs.size());
    printf("  kxftpc_read_at              : %.3f s  %d RETR\n", best_ours, retr_ours);
    printf("  libcurl ranged, one handle  : %.3f s  %d RETR\n", best_curl, retr_curl);
    printf("  libcurl multi, streaming    : %.3f s  %d RETR\n", best_multi, retr_multi);
    // Ratios above 1 mean libcurl took longer than kxftpc.
    printf("  ratio (libcurl time / kxftpc time): ranged %.2f  streaming %.2f\n",
           best_curl / best_ours, best_multi / best_ours);
    curl_global_cleanup();
    close(fd);
    return 0;
}
