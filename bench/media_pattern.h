/*
 * A media player's access pattern on a large file, shared by the media benchmarks: 64 KiB at
 * the start, 64 KiB at the end, 200 reads of 64 KiB moving forward by random gaps of up to
 * 200 KiB, then 20 random seeks (the same sequence every run), and the check of read bytes
 * against the file on disk.
 */
#ifndef KXFTPC_BENCH_MEDIA_PATTERN_H
#define KXFTPC_BENCH_MEDIA_PATTERN_H

#include <string.h>
#include <unistd.h>

#include <random>
#include <vector>

namespace bench {

struct range {
    long long at;
    int len;
};

inline std::vector<range> pattern(long long size)
{
    const int k = 65536;
    std::mt19937_64 rng(42);
    std::vector<range> r = {{0, k}, {size - k, k}};
    long long pos = k;
    for (int i = 0; i < 200; i++) {
        pos += (long long)(rng() % (200 * 1024 + 1));
        r.push_back({pos, k});
        pos += k;
    }
    for (int i = 0; i < 20; i++)
        r.push_back({(long long)(rng() % (unsigned long long)(size - k)), k});
    return r;
}

inline bool same_as_disk(int fd, const range &r, const char *got, size_t n)
{
    std::vector<char> disk((size_t)r.len);
    return n == (size_t)r.len && pread(fd, disk.data(), disk.size(), r.at) == r.len &&
           memcmp(disk.data(), got, n) == 0;
}

}  // namespace bench

#endif
