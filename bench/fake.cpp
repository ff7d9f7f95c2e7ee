// Throughput of the simulated server: a 4 GiB generated file read sequentially in 1 MiB reads
// over the simulated transport, straight through the table and through the protocol client,
// against memcpy of the same amount as the peer; and a folder of 100,000 generated entries
// listed and parsed. Prints the figures; run from the build tree.
#include "kxftpc_internal.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <vector>

static const kxftpc_transport *T;

static double seconds(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void say(void *h, const char *line)
{
    char wire[512];
    int n = snprintf(wire, sizeof wire, "%s\r\n", line);
    T->write(nullptr, h, wire, n, 0);
}

static void drain(void *h, char *last, size_t size)
{
    char buf[4096];
    int n;
    while ((n = T->read(nullptr, h, buf, sizeof buf, 0)) > 0)
        snprintf(last, size, "%.*s", n, buf);
}

static void *open_data(void *ctl)
{
    char r[4096] = "";
    say(ctl, "EPSV");
    drain(ctl, r, sizeof r);
    unsigned port = 0;
    sscanf(r, "229 Entering Extended Passive Mode (|||%u|)", &port);
    void *d = nullptr;
    char err[256];
    T->connect(nullptr, "192.0.2.21", port, 0, &d, err, sizeof err);
    return d;
}

/* Reads the transfer cmd starts until its end; returns the bytes delivered, kept in keep when
 * given. */
static int64_t pump(void *ctl, const char *cmd, char *buf, int cap, kxftpc_buf *keep = nullptr)
{
    char r[4096];
    void *d = open_data(ctl);
    say(ctl, cmd);
    drain(ctl, r, sizeof r);
    int64_t total = 0;
    int n;
    while ((n = T->read(nullptr, d, buf, cap, 0)) > 0) {
        total += n;
        if (keep) kxftpc_buf_add(keep, buf, (size_t)n);
    }
    T->close(nullptr, d);
    drain(ctl, r, sizeof r);
    return total;
}

int main(void)
{
    T = kxftpc_fake_transport();
    kxftpc_fake_reset();
    const int64_t big = 4LL << 30;
    kxftpc_fake_add("/bench/big.bin", 0, big, 0, nullptr);
    char err[256], r[4096];
    void *ctl = nullptr;
    if (T->connect(nullptr, "192.0.2.21", 21, 0, &ctl, err, sizeof err)) return 1;
    drain(ctl, r, sizeof r);
    say(ctl, "USER fakeuser");
    say(ctl, "PASS yfis-vbyrzqzl-4");
    drain(ctl, r, sizeof r);

    const int chunk = 1 << 20;
    std::vector<char> buf(chunk), src(chunk, 'x');
    double t0 = seconds();
    int64_t got = pump(ctl, "RETR /bench/big.bin", buf.data(), chunk);
    double t_table = seconds() - t0;

    /* The same file through the protocol client, as a ranged read runs it. */
    kxftpc_sess s = {};
    s.host = kxftpc_strdup("bench.example.net");
    s.user = kxftpc_strdup("fakeuser");
    s.password = kxftpc_strdup("yfis-vbyrzqzl-4");
    s.port = 21;
    s.transport = T;
    char msg[512];
    int64_t got_client = 0;
    t0 = seconds();
    if (kxftpc_sess_login(&s, msg, sizeof msg) == 0 &&
        kxftpc_start_retr(&s, "/bench/big.bin", 0, 1, msg, sizeof msg) == 0) {
        int n;
        while ((n = kxftpc_xfer_read(&s, buf.data(), chunk, msg, sizeof msg)) > 0) got_client += n;
    }
    double t_client = seconds() - t0;
    {
        std::lock_guard<std::mutex> hold(kxftpc_engine_lock);
        kxftpc_sess_drop(&s, 1);
    }

    t0 = seconds();
    for (int64_t done = 0; done < big; done += chunk) {
        src[(size_t)(done >> 20) % chunk] ^= 1;   /* keeps the copies from being folded away */
        memcpy(buf.data(), src.data(), chunk);
        __asm__ volatile("" ::"r"(buf.data()) : "memory");
    }
    double t_copy = seconds() - t0;
    printf("memcpy peer: 4 GiB in 1 MiB copies at %.2f GB/s\n", (double)big / t_copy / 1e9);
    printf("sequential read, transport table: %lld bytes in %.3f s = %.2f GB/s (%.2f of memcpy)\n",
           (long long)got, t_table, (double)got / t_table / 1e9, t_copy / t_table);
    printf("sequential read, protocol client: %lld bytes in %.3f s = %.2f GB/s (%.2f of memcpy)\n",
           (long long)got_client, t_client, (double)got_client / t_client / 1e9, t_copy / t_client);

    for (int i = 0; i < 100000; i++) {
        char path[64];
        snprintf(path, sizeof path, "/bench/many/file-%06d.bin", i);
        kxftpc_fake_add(path, 0, i * 1000LL, 1600000000 + i, nullptr);
    }
    for (const char *dialect : {"unix", "mlsd", "dos", "eplf"}) {
        kxftpc_fake_set("dialect", dialect);
        kxftpc_buf body = {};
        kxftpc_entries list = {};
        char msg[512];
        t0 = seconds();
        pump(ctl, "LIST /bench/many", buf.data(), 16384, &body);
        double t_list = seconds() - t0;
        int rc = kxftpc_parse_body(body.data, body.len, 0, kxftpc_now(), &list, msg, sizeof msg);
        double t_all = seconds() - t0;
        printf("listing 100000 entries (%s): %zu bytes listed in %.3f s, parsed into %zu entries "
               "(rc %d) in %.3f s total\n",
               dialect, body.len, t_list, list.count, rc, t_all);
        kxftpc_entries_free(&list);
        kxftpc_buf_free(&body);
    }
    /* The whole road of a listing: CWD, passive mode, LIST or MLSD, parsing, link probes. */
    for (const char *dialect : {"unix", "mlsd"}) {
        kxftpc_fake_set("dialect", dialect);
        kxftpc_entries list = {};
        t0 = seconds();
        int rc = -1;
        if (kxftpc_sess_login(&s, msg, sizeof msg) == 0)
            rc = kxftpc_do_list(&s, "/bench/many", &list, msg, sizeof msg);
        printf("protocol client lists 100000 entries (%s): %zu entries (rc %d) in %.3f s\n",
               dialect, list.count, rc, seconds() - t0);
        kxftpc_entries_free(&list);
        std::lock_guard<std::mutex> hold(kxftpc_engine_lock);
        kxftpc_sess_drop(&s, 1);
    }
    free(s.host), free(s.user), free(s.password);
    T->close(nullptr, ctl);
    kxftpc_fake_reset();
    return 0;
}
