/*
 * Where a loopback server of scripts/servers listens, how to log in and which tree it serves,
 * read from the NAME.env it leaves in its state folder ($KXFTPC_SERVERS_DIR, default
 * build/servers). Tests skip a server that is not running, and fail instead when CI=true.
 */
#ifndef KXFTPC_SERVERS_ENV_H
#define KXFTPC_SERVERS_ENV_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kxftpc.h"

struct server_env {
    std::string host, user, password;
    std::string tree;   /* the served tree on disk */
    std::string root;   /* the tree's path on the server, "" when it is the server's root */
    std::string pasv;   /* its passive range, "LO-HI" */
    int port = 0;
    int tls = 0;        /* KXFTPC_TLS_*: the TLS the settings ask for */

    static std::string dir()
    {
        const char *d = getenv("KXFTPC_SERVERS_DIR");
        return d && d[0] ? std::string(d) : std::string(KXFTPC_SOURCE_DIR) + "/build/servers";
    }

    bool load(const std::string &name)
    {
        std::ifstream in(dir() + "/" + name + ".env");
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "KXFTPC_SERVER_HOST") host = value;
            else if (key == "KXFTPC_SERVER_PORT") port = atoi(value.c_str());
            else if (key == "KXFTPC_SERVER_USER") user = value;
            else if (key == "KXFTPC_SERVER_PASSWORD") password = value;
            else if (key == "KXFTPC_SERVER_TREE") tree = value;
            else if (key == "KXFTPC_SERVER_ROOT") root = value;
            else if (key == "KXFTPC_SERVER_PASV") pasv = value;
        }
        return !host.empty() && port > 0 && !tree.empty();
    }

    /* The bytes of a file of the served tree, as the server has them. */
    std::string file(const std::string &rel) const
    {
        std::ifstream in(tree + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    /* The server's path of a path of the tree ("/music" and so on). */
    std::string path(const std::string &rel) const { return root + rel; }

    /* A settings document; anonymous unless with_user. The generated user names and passwords
     * hold nothing JSON would have to escape. extra is appended as further members. */
    std::string settings(bool with_user = false, const std::string &extra = "") const
    {
        std::string s =
            "{\"HostName\":\"" + host + "\",\"ServerPort\":\"" + std::to_string(port) + "\"";
        if (with_user) s += ",\"UserName\":\"" + user + "\",\"Password\":\"" + password + "\"";
        if (!root.empty()) s += ",\"Path\":\"" + root + "\"";
        if (tls) s += tls == KXFTPC_TLS_IMPLICIT ? ",\"FtpEncryption\":\"implicit\""
                                                 : ",\"FtpEncryption\":\"explicit\"";
        return s + extra + "}";
    }
};

/* Reads length bytes at offset of handle h; true when they are the file's bytes there. */
static inline ::testing::AssertionResult read_matches(int32_t h, const std::string &file,
                                                     int64_t offset, int32_t length)
{
    std::vector<char> buf((size_t)length + 1);
    int32_t n = kxftpc_read_at(h, offset, buf.data(), length);
    int64_t left = std::max<int64_t>(0, (int64_t)file.size() - offset);
    int64_t expect = std::min<int64_t>(length, left);
    if (n != expect)
        return ::testing::AssertionFailure() << "read " << length << " at " << offset << " gave "
                                             << n << ", expected " << expect << ": "
                                             << kxftpc_last_error();
    if (n > 0 && memcmp(buf.data(), file.data() + offset, (size_t)n) != 0)
        return ::testing::AssertionFailure() << "wrong bytes in " << length << " at " << offset;
    return ::testing::AssertionSuccess();
}

#define REQUIRE_SERVER(env, name)                                                             \
    do {                                                                                      \
        if (!(env).load(name)) {                                                              \
            const char *ci = getenv("CI");                                                    \
            if (ci && !strcmp(ci, "true")) FAIL() << "the loopback " << (name)                \
                                                  << " is not running";                       \
            GTEST_SKIP() << "the loopback " << (name)                                         \
                         << " is not running (scripts/servers start)";                        \
        }                                                                                     \
    } while (0)

#endif
