/*
 * Throughput of a whole-file RETR through kxftpc_start_retr and kxftpc_xfer_read with 1 MiB
 * reads, against curl fetching the same file to /dev/null from the same server in the same run.
 *
 *   bench_retr HOST PORT PATH [ROUNDS]
 *
 * Both sides are timed from connecting to the last byte (login included), alternating after one
 * untimed warm-up fetch (the first read of a fresh file fills the page cache), and the best and
 * the median round of each are reported, with the ratios ours / curl (throughput).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "kxftpc_internal.h"

static double now_s(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Bytes transferred, or -1. */
static int64_t ours(const char *host, unsigned port, const char *path, char *buf, int32_t len)
{
    kxftpc_sess s = {};
    s.host = kxftpc_strdup(host);
    s.user = kxftpc_strdup("anonymous");
    s.password = kxftpc_strdup("bench@example.net");
    s.port = port;
    s.transport = kxftpc_sock_transport();
    char msg[512];
    int64_t total = -1;
    if (kxftpc_sess_login(&s, msg, sizeof msg) || kxftpc_start_retr(&s, path, 0, 1, msg, sizeof msg)) {
        fprintf(stderr, "bench_retr: %s\n", msg);
    } else {
        total = 0;
        int n;
        while ((n = kxftpc_xfer_read(&s, buf, len, msg, sizeof msg)) > 0) total += n;
        if (n < 0) {
            fprintf(stderr, "bench_retr: %s\n", msg);
            total = -1;
        }
    }
    kxftpc_sess_drop(&s, 1);
    free(s.host);
    free(s.user);
    free(s.password);
    return total;
}

static int curl(const char *host, unsigned port, const char *path)
{
    char url[1024];
    snprintf(url, sizeof url, "ftp://%s:%u%s", host, port, path);
    pid_t pid = fork();
    if (pid == 0) {
        execlp("curl", "curl", "-s", "-S", "-o", "/dev/null", url, (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) < 0) return -1;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s HOST PORT PATH [ROUNDS]\n", argv[0]);
        return 2;
    }
    const char *host = argv[1], *path = argv[3];
    unsigned port = (unsigned)atoi(argv[2]);
    int rounds = argc > 4 ? atoi(argv[4]) : 5;
    if (rounds < 1) rounds = 1;
    const int32_t len = 1 << 20;
    char *buf = (char *)malloc((size_t)len);
    std::vector<double> t_ours, t_curl;
    int64_t bytes = 0;
    if (curl(host, port, path)) {
        fprintf(stderr, "bench_retr: curl failed\n");
        return 1;
    }
    for (int r = 0; r < rounds; r++) {
        double t0 = now_s();
        bytes = ours(host, port, path, buf, len);
        double t1 = now_s();
        if (bytes <= 0) return 1;
        if (curl(host, port, path)) {
            fprintf(stderr, "bench_retr: curl failed\n");
            return 1;
        }
        double t2 = now_s();
        t_ours.push_back(t1 - t0);
        t_curl.push_back(t2 - t1);
        printf("round %d: kxftpc %.3f s, curl %.3f s\n", r + 1, t1 - t0, t2 - t1);
    }
    std::sort(t_ours.begin(), t_ours.end());
    std::sort(t_curl.begin(), t_curl.end());
    double mib = (double)bytes / (1024.0 * 1024.0);
    double med_ours = t_ours[t_ours.size() / 2], med_curl = t_curl[t_curl.size() / 2];
    printf("file: %lld bytes, reads of %d bytes, %d rounds\n", (long long)bytes, len, rounds);
    printf("kxftpc: best %.1f MiB/s, median %.1f MiB/s\n", mib / t_ours[0], mib / med_ours);
    printf("curl:   best %.1f MiB/s, median %.1f MiB/s\n", mib / t_curl[0], mib / med_curl);
    printf("ratio kxftpc/curl: best %.2f, median %.2f\n", t_curl[0] / t_ours[0],
           med_curl / med_ours);
    free(buf);
    return 0;
}
