// Sequential throughput: a 1 GiB file of the loopback vsftpd read with kxftpc_read_at in 1 MiB
// reads, against `curl -o /dev/null` fetching the same file. Best of three runs each, taken in
// turns; the ratio is curl's time over ours (above 1: we are faster).
#include "bench_env.h"

static double ours(const bench::server &sv, const std::string &name, long long size)
{
    static std::vector<char> buf(1 << 20);
    double t0 = bench::now_s();
    if (kxftpc_connect(sv.host.c_str(), sv.port, nullptr, nullptr, 0)) return -1;
    int32_t h = kxftpc_open(name.c_str());
    if (h <= 0) return -1;
    long long total = 0;
    for (int32_t n; (n = kxftpc_read_at(h, total, buf.data(), (int32_t)buf.size())) > 0;)
        total += n;
    kxftpc_close(h);
    kxftpc_disconnect();
    double t = bench::now_s() - t0;
    if (total != size) {
        fprintf(stderr, "read %lld of %lld bytes: %s\n", total, size, kxftpc_last_error());
        return -1;
    }
    return t;
}

static double curl_tool(const bench::server &sv, const std::string &name)
{
    std::string cmd = "curl -s -S -o /dev/null '" + sv.url(name) + "'";
    double t0 = bench::now_s();
    if (system(cmd.c_str()) != 0) return -1;
    return bench::now_s() - t0;
}

int main(int, char **argv)
{
    bench::server sv;
    sv.load(argv[0]);
    const long long size = 1LL << 30;
    std::string name = bench::big_file(sv, size);
    curl_tool(sv, name);   /* the file into the page cache */
    double best_ours = 1e9, best_curl = 1e9;
    for (int run = 0; run < 3; run++) {
        double a = ours(sv, name, size), b = curl_tool(sv, name);
        if (a < 0 || b < 0) return 1;
        best_ours = std::min(best_ours, a);
        best_curl = std::min(best_curl, b);
    }
    const double mib = (double)size / (1 << 20);
    printf("sequential read of %s (1 GiB) from vsftpd on loopback, best of 3\n", name.c_str());
    printf("  kxftpc_read_at, 1 MiB reads : %.3f s  %.0f MiB/s\n", best_ours, mib / best_ours);
    printf("  curl -o /dev/null           : %.3f s  %.0f MiB/s\n", best_curl, mib / best_curl);
    printf("  ratio (curl time / kxftpc time): %.2f  (aim: at least 0.95)\n",
           best_curl / best_ours);
    return 0;
}
