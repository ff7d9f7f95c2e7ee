// Listing latency: 1000 kxftpc_list_json calls of one folder of the loopback vsftpd on a pooled
// session, against 1000 listings of the same folder by libcurl with one reused easy handle.
// Each side is warmed by one untimed call (the login). Medians and 99th percentiles side by side:
// a ratio of means would let libcurl's occasional one-second stalls decide the comparison.
#include <curl/curl.h>

#include "bench_env.h"

static size_t sink(char *, size_t one, size_t n, void *) { return one * n; }

int main(int, char **argv)
{
    bench::server sv;
    sv.load(argv[0]);
    const int calls = 1000;
    kxftpc_use_sockets();
    std::string settings = "{\"HostName\":\"" + sv.host + "\",\"ServerPort\":\"" +
                           std::to_string(sv.port) + "\"}";
    std::vector<char> out(1 << 16);
    std::vector<double> ours, theirs;
    for (int i = 0; i <= calls; i++) {
        double t0 = bench::now_s();
        if (kxftpc_list_json(settings.c_str(), "/music", out.data(), (int32_t)out.size())) {
            fprintf(stderr, "kxftpc_list_json: %s\n", kxftpc_last_error());
            return 1;
        }
        if (i) ours.push_back(bench::now_s() - t0);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *c = curl_easy_init();
    std::string url = sv.url("/music/");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    for (int i = 0; i <= calls; i++) {
        double t0 = bench::now_s();
        CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK) {
            fprintf(stderr, "libcurl: %s\n", curl_easy_strerror(rc));
            return 1;
        }
        if (i) theirs.push_back(bench::now_s() - t0);
    }
    curl_easy_cleanup(c);
    curl_global_cleanup();
    printf("listing /music (2 entries) from vsftpd on loopback, %d calls each\n", calls);
    for (const auto &[who, v] : {std::pair{"kxftpc_list_json, pooled session", &ours},
                                 std::pair{"libcurl, one reused handle      ", &theirs}})
        printf("  %s : mean %.3f ms  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", who,
               bench::mean(*v) * 1e3, bench::percentile(*v, 0.5) * 1e3,
               bench::percentile(*v, 0.99) * 1e3, bench::percentile(*v, 1.0) * 1e3);
    printf("  libcurl / kxftpc: median %.2f  p99 %.2f\n",
           bench::percentile(theirs, 0.5) / bench::percentile(ours, 0.5),
           bench::percentile(theirs, 0.99) / bench::percentile(ours, 0.99));
    return 0;
}
