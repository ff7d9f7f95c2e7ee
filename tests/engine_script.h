/*
 * Scripted servers for the engine's exported calls: a vsftpd-style login, transfers of a file
 * whose bytes are known, aborts, and a fixture that hands the scripted transport to the engine
 * and leaves no session, handle or limit behind.
 */
#ifndef KXFTPC_ENGINE_SCRIPT_H
#define KXFTPC_ENGINE_SCRIPT_H

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "script_server.h"

namespace engine_script {

using script::server;

/* vsftpd logs anonymous users in at USER. */
inline const char k_login[] = R"(
    S: 220 (vsFTPd 3.0.3)
    C: USER anonymous
    S: 230 Login successful.
    C: FEAT
    S: 211-Features:
    S:  EPSV
    S:  REST STREAM
    S:  SIZE
    S: 211 End
    C: TYPE I
    S: 200 Switching to Binary mode.
)";

/* What vsftpd answers to ABOR in the middle of a download, and the client's resynchronisation. */
inline const char k_abor[] = R"(
    C: ABOR
    S: 426 Failure writing network stream.
    S: 226 Abort successful.
)";

inline const char k_done[] = "S: 226 Transfer complete.";

/* n bytes that no simple arithmetic slip reproduces. */
inline std::string file_bytes(size_t n, uint32_t seed = 1)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

/* The EPSV a SIZE takes along: its data connection waits for the RETR that follows. */
inline const char k_spare[] = "C: EPSV\nS: 229 Entering Extended Passive Mode (|||40000|)";

/* A download of path from offset: passive mode (unless a SIZE opened the data connection just
 * before: on_spare), REST unless at 0, RETR, and the file's bytes from offset on (at most n of
 * them); then end, a script line such as k_done or "D! error". */
inline void retr_on(server &sv, bool on_spare, const char *path, const std::string &file,
                    size_t offset, const char *end = "", size_t n = std::string::npos)
{
    if (!on_spare) sv.add("C: EPSV\nS: 229 Entering Extended Passive Mode (|||40001|)");
    if (offset) {
        std::string at = std::to_string(offset);
        std::string rest = "C: REST " + at + "\nS: 350 Restart position accepted (" + at + ").";
        sv.add(rest.c_str());
    }
    std::string cmd = std::string("C: RETR ") + path +
                      "\nS: 150 Opening BINARY mode data connection.";
    sv.add(cmd.c_str());
    sv.raw_data(file.substr(offset < file.size() ? offset : file.size(), n));
    sv.add(end);
}

inline void retr(server &sv, const char *path, const std::string &file, size_t offset,
                 const char *end = "", size_t n = std::string::npos)
{
    retr_on(sv, false, path, file, offset, end, n);
}

/* The first download after a SIZE, on the data connection the SIZE opened. */
inline void retr_spare(server &sv, const char *path, const std::string &file, size_t offset,
                       const char *end = "", size_t n = std::string::npos)
{
    retr_on(sv, true, path, file, offset, end, n);
}

/* A SIZE answered, and the EPSV it takes along. */
inline void size_reply(server &sv, const char *path, size_t size)
{
    std::string s = std::string("C: SIZE ") + path + "\nS: 213 " + std::to_string(size);
    sv.add(s.c_str()).add(k_spare);
}

/* Each test starts with an empty pool on the scripted transport and ends with every handle
 * closed, the pool released while its servers still exist, and the limits restored. */
struct fixture : ::testing::Test {
    server sv;
    std::deque<server> others;   /* more servers; they outlive the pool's release below */
    kxftpc_limits_t saved = kxftpc_limits;

    server &another(const char *host, const char *peer)
    {
        server &s = others.emplace_back();
        s.host = host;
        s.peer = peer;
        return s;
    }

    fixture()
    {
        script::g_server = &sv;
        script::g_servers.clear();
        kxftpc_set_transport(&script::k_script);
    }
    ~fixture() override
    {
        for (int h = 1; h <= KXFTPC_HANDLES; h++) kxftpc_close(h);
        kxftpc_use_sockets();
        script::g_servers.clear();
        kxftpc_limits = saved;
    }

    /* Logs in anonymously to ftp.example.net through sv, then plays rest. */
    void connect(const char *rest = "")
    {
        sv.add(k_login).add(rest);
        ASSERT_EQ(kxftpc_connect("ftp.example.net", 21, nullptr, nullptr, 0), KXFTPC_OK)
            << kxftpc_last_error();
    }
};

}  // namespace engine_script

#endif
