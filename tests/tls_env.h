/*
 * The TLS-only vsftpd of scripts/servers-tls: where it listens (and where the implicit-TLS
 * vsftpd beside it does), the tree it serves (the plain vsftpd's), its certificate file and pin, read from tls.env in the servers' state folder.
 * Also a transport that wraps another and keeps every byte written in the clear, so a test can
 * tell whether a credential ever left the client. Tests skip without the server, and fail
 * instead when CI=true.
 */
#ifndef KXFTPC_TLS_ENV_H
#define KXFTPC_TLS_ENV_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <mutex>
#include <string>

#include "kxftpc.h"

struct tls_env {
    std::string host, tree, cert, pin;
    int port = 0;
    int implicit_port = 0;   /* the implicit-TLS vsftpd beside it */

    bool load()
    {
        const char *dir = getenv("KXFTPC_SERVERS_DIR");
        std::string path =
            dir && dir[0] ? std::string(dir) : std::string(KXFTPC_SOURCE_DIR) + "/build/servers";
        std::ifstream in(path + "/tls.env");
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "KXFTPC_TLS_HOST") host = value;
            else if (key == "KXFTPC_TLS_PORT") port = atoi(value.c_str());
            else if (key == "KXFTPC_TLS_TREE") tree = value;
            else if (key == "KXFTPC_TLS_CERT") cert = value;
            else if (key == "KXFTPC_TLS_PIN") pin = value;
            else if (key == "KXFTPC_TLS_IMPLICIT_PORT") implicit_port = atoi(value.c_str());
        }
        return !host.empty() && port > 0 && !tree.empty() && !cert.empty() && !pin.empty();
    }

    std::string file(const std::string &rel) const
    {
        std::ifstream in(tree + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

#define REQUIRE_TLS_VSFTPD(env)                                                                \
    do {                                                                                       \
        if (!(env).load()) {                                                                   \
            const char *ci = getenv("CI");                                                     \
            if (ci && !strcmp(ci, "true")) FAIL() << "the TLS vsftpd is not running";          \
            GTEST_SKIP() << "the TLS vsftpd is not running (scripts/servers start)";           \
        }                                                                                      \
    } while (0)

/* Wraps a transport; every byte handed to write (before any encryption) is kept. */
namespace recorder {

inline const kxftpc_transport *g_inner;
inline std::mutex g_lock;
inline std::string g_sent;

inline int connect(void *, const char *host, unsigned port, int t, void **h, char *e, int es)
{
    return g_inner->connect(g_inner->ctx, host, port, t, h, e, es);
}
inline int write(void *, void *h, const void *d, int n, int t)
{
    if (n > 0) {
        std::lock_guard<std::mutex> g(g_lock);
        g_sent.append((const char *)d, (size_t)n);
    }
    return g_inner->write(g_inner->ctx, h, d, n, t);
}
inline int read(void *, void *h, void *b, int cap, int t)
{
    return g_inner->read(g_inner->ctx, h, b, cap, t);
}
inline void close(void *, void *h) { g_inner->close(g_inner->ctx, h); }
inline int peer_ip(void *, void *h, char *o, int os)
{
    return g_inner->peer_ip(g_inner->ctx, h, o, os);
}
inline int start_tls(void *, void *h, const char *host, char *e, int es)
{
    return g_inner->start_tls(g_inner->ctx, h, host, e, es);
}

inline int g_connects;   /* connections opened through the wrapper */

inline int connect_counted(void *x, const char *host, unsigned port, int t, void **h, char *e,
                           int es)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_connects++;
    }
    return connect(x, host, port, t, h, e, es);
}

/* A table that records through inner (which must stay alive while it is used); of inner's
 * version, whose results it passes on. */
inline kxftpc_transport wrap(const kxftpc_transport *inner)
{
    g_inner = inner;
    g_sent.clear();
    g_connects = 0;
    return {inner->version, nullptr, connect_counted, write, read, close, peer_ip, start_tls};
}

} // namespace recorder

#endif
