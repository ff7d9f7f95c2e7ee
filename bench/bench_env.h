/*
 * Shared by the engine's benchmarks: where the loopback vsftpd of scripts/servers listens, a
 * large file in its tree (made once), a clock, and a transport that counts the RETR commands
 * the engine sends. Each benchmark prints both sides of one run and their ratio.
 */
#ifndef KXFTPC_BENCH_ENV_H
#define KXFTPC_BENCH_ENV_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kxftpc_internal.h"

namespace bench {

inline double now_s(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

struct server {
    std::string host, tree;
    int port = 0;

    /* Reads build/servers/vsftpd.env (or $KXFTPC_SERVERS_DIR/vsftpd.env); exits when absent. */
    void load(const char *argv0)
    {
        const char *dir = getenv("KXFTPC_SERVERS_DIR");
        std::string path =
            dir && dir[0] ? dir : std::string(KXFTPC_BENCH_SOURCE_DIR) + "/build/servers";
        std::ifstream in(path + "/vsftpd.env");
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "KXFTPC_SERVER_HOST") host = v;
            else if (k == "KXFTPC_SERVER_PORT") port = atoi(v.c_str());
            else if (k == "KXFTPC_SERVER_TREE") tree = v;
        }
        if (host.empty() || !port || tree.empty()) {
            fprintf(stderr, "%s: the loopback vsftpd is not running; "
                            "start it with scripts/servers start\n", argv0);
            exit(2);
        }
    }

    std::string url(const std::string &path) const
    {
        return "ftp://" + host + ":" + std::to_string(port) + path;
    }
};

/* A file of `size` pseudo-random bytes in the served tree, written once and kept. */
inline std::string big_file(const server &sv, long long size)
{
    std::string name = "/bench-" + std::to_string(size >> 20) + "m.bin";
    std::string path = sv.tree + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size == size) return name;
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        perror(tmp.c_str());
        exit(2);
    }
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (long long done = 0; done < size;) {
        for (uint64_t &w : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            w = x;
        }
        size_t n = (size_t)std::min<long long>(size - done, (long long)(block.size() * 8));
        fwrite(block.data(), 1, n, f);
        done += (long long)n;
    }
    fclose(f);
    chmod(tmp.c_str(), 0644);
    rename(tmp.c_str(), path.c_str());
    return name;
}

/* The socket transport, counting the RETR commands written on control connections (a write may
 * carry several command lines). */
inline int g_retr = 0;
inline int count_write(void *ctx, void *h, const void *data, int len, int timeout)
{
    const char *p = (const char *)data, *end = p + len;
    for (const char *line = p; line < end;) {
        if (end - line >= 4 && memcmp(line, "RETR", 4) == 0) g_retr++;
        const char *lf = (const char *)memchr(line, '\n', (size_t)(end - line));
        line = lf ? lf + 1 : end;
    }
    return kxftpc_sock_transport()->write(ctx, h, data, len, timeout);
}
inline kxftpc_transport counting(void)
{
    kxftpc_transport t = *kxftpc_sock_transport();
    t.write = count_write;
    return t;
}

inline double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

inline double mean(const std::vector<double> &v)
{
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / (double)v.size();
}

}  // namespace bench

#endif
