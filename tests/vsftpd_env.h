/*
 * Where the loopback vsftpd of scripts/servers listens and which tree it serves, read from the
 * vsftpd.env it leaves in its state folder ($KXFTPC_SERVERS_DIR, default build/servers).
 * Tests skip when it is not running, and fail instead when CI=true.
 */
#ifndef KXFTPC_VSFTPD_ENV_H
#define KXFTPC_VSFTPD_ENV_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

struct vsftpd_env {
    std::string host, tree;
    int port = 0;

    bool load()
    {
        const char *dir = getenv("KXFTPC_SERVERS_DIR");
        std::string path =
            dir && dir[0] ? std::string(dir) : std::string(KXFTPC_SOURCE_DIR) + "/build/servers";
        std::ifstream in(path + "/vsftpd.env");
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "KXFTPC_VSFTPD_HOST") host = value;
            else if (key == "KXFTPC_VSFTPD_PORT") port = atoi(value.c_str());
            else if (key == "KXFTPC_VSFTPD_TREE") tree = value;
        }
        return !host.empty() && port > 0 && !tree.empty();
    }

    /* The bytes of a file of the served tree, as the server has them. */
    std::string file(const std::string &rel) const
    {
        std::ifstream in(tree + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string settings() const
    {
        return "{\"HostName\":\"" + host + "\",\"ServerPort\":\"" + std::to_string(port) + "\"}";
    }
};

#define REQUIRE_VSFTPD(env)                                                                   \
    do {                                                                                      \
        if (!(env).load()) {                                                                  \
            const char *ci = getenv("CI");                                                    \
            if (ci && !strcmp(ci, "true")) FAIL() << "the loopback vsftpd is not running";    \
            GTEST_SKIP() << "the loopback vsftpd is not running (scripts/servers start)";     \
        }                                                                                     \
    } while (0)

#endif
