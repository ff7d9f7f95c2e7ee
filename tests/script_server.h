/*
 * A scripted FTP server behind a transport table, for protocol tests written the way curl
 * writes its FTP test cases: a script states what the server sends and which command lines the
 * client must send, nothing else.
 *
 * Script lines:
 *   S: text      the server sends text + CRLF on the control connection
 *   C: text      the client must send exactly text + CRLF next
 *   D: text      text + CRLF is served on the data connection opened last (or, when it is
 *                closed, on the next one: a client may send RETR before it connects)
 *   D! timeout   after its data, that data connection times out (also: error, overflow, cut:
 *                a TLS stream that ends without its close_notify)
 *   ! refuse H:P connecting to host H, port P fails
 *   ! close      the server closes the control connection after what it has sent
 *   ! hangup     the same, and the client's writes on it fail from now on
 *   ! reconnect  the rest of the script waits for the client's next control connection
 *   ! short      the client's next write is cut short by one byte
 * Server bytes that are not lines (long lines, bare LF, odd bytes) are added with raw().
 *
 * After a client line that the script does not expect, the server goes silent (reads time out)
 * and the mismatch is recorded. Every connect is logged as "host:port" in dials.
 *
 * Several servers can be up at once (the engine keeps a pool of sessions): list them in
 * g_servers. A connect to a server's host opens its control connection, a connect to its peer
 * address (where its passive replies lead) its data connection. With g_servers empty, every
 * connect goes to g_server.
 */
#ifndef KXFTPC_SCRIPT_SERVER_H
#define KXFTPC_SCRIPT_SERVER_H

#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>

#include <deque>
#include <string>
#include <vector>

#include "kxftpc_internal.h"

namespace script {

struct step {
    char kind;          /* 'S' server bytes, 'C' client line, 'D' data bytes, '!' directive */
    std::string text;   /* bytes as sent (with line ends) or the directive */
};

struct server;

struct conn {
    server *sv = nullptr;
    bool control = false;
    bool open = true;
    bool hung = false;         /* the server hung up: writes fail */
    std::string out;           /* bytes for the client; out[off..] not read yet */
    size_t off = 0;
    std::string end = "eof";   /* what a read returns once out is empty */
};

struct server {
    std::vector<step> steps;
    size_t at = 0;                /* next step to play */
    std::deque<conn *> conns;     /* every connection ever opened (owned) */
    conn *data = nullptr;         /* the data connection opened last */
    conn pending;                 /* data for a connection the client has yet to open (it sent
                                     the transfer command before connecting) */
    conn *ctrl = nullptr;
    std::vector<std::string> sent, dials, refused;
    std::string mismatch;
    std::string peer = "192.0.2.10";   /* "" makes peer_ip fail */
    std::string host;                  /* the host name it answers to in g_servers */
    int chunk = 4096;                  /* at most this many bytes per read */
    bool short_write = false;
    bool tls_fails = false;
    int tls_calls = 0;
    int data_tls_drops = 0;   /* this many data handshakes find the connection closed */
    int write_timeout = 0;   /* time-out of the client's last write */

    ~server()
    {
        for (conn *c : conns) delete c;
    }

    server &add(const char *text)
    {
        for (const char *p = text; *p;) {
            const char *nl = strchr(p, '\n');
            std::string line(p, nl ? (size_t)(nl - p) : strlen(p));
            p += line.size() + (nl ? 1 : 0);
            size_t b = line.find_first_not_of(" ");
            if (b == std::string::npos) continue;
            line.erase(0, b);
            if (line.size() < 2) continue;
            std::string body = line.size() > 3 ? line.substr(3) : "";
            if (line[0] == 'D' && line[1] == '!') steps.push_back({'E', body});
            else if (line[0] == '!') steps.push_back({'!', line.substr(2)});
            else if (line[1] == ':') steps.push_back({line[0], line[0] == 'C' ? body : body + "\r\n"});
        }
        return *this;
    }
    server &raw(const std::string &bytes)
    {
        steps.push_back({'S', bytes});
        return *this;
    }
    server &raw_data(const std::string &bytes)
    {
        steps.push_back({'D', bytes});
        return *this;
    }

    /* Plays the script up to the next client line. */
    void play()
    {
        for (; at < steps.size() && steps[at].kind != 'C'; at++) {
            const step &st = steps[at];
            if (st.kind == '!' && st.text == "reconnect") break;
            if (st.kind == 'S' && ctrl) ctrl->out += st.text;
            else if (st.kind == 'D' && data && data->open) data->out += st.text;
            else if (st.kind == 'D') pending.out += st.text;
            else if (st.kind == 'E' && data && data->open) data->end = st.text;
            else if (st.kind == 'E') pending.end = st.text;
            else if (st.kind == '!') directive(st.text);
        }
    }
    void directive(const std::string &d)
    {
        if (d.rfind("refuse ", 0) == 0) refused.push_back(d.substr(7));
        else if (d == "close" && ctrl) ctrl->end = "eof";
        else if (d == "hangup" && ctrl) ctrl->end = "eof", ctrl->hung = true;
        else if (d == "short") short_write = true;
    }

    /* Every client line expected and played. */
    bool finished() const
    {
        return mismatch.empty() && at == steps.size();
    }
    std::string expected_lines() const
    {
        std::string all;
        for (const step &st : steps)
            if (st.kind == 'C') all += st.text + "\n";
        return all;
    }
    std::string sent_lines() const
    {
        std::string all;
        for (const std::string &l : sent) all += l + "\n";
        return all;
    }

    void client_line(const std::string &line)
    {
        sent.push_back(line);
        if (!mismatch.empty()) return;
        if (at < steps.size() && steps[at].kind == 'C' && steps[at].text == line) {
            at++;
            play();
        } else {
            mismatch = line;
        }
    }
};

/* SIZE path answered with reply, and the CWD that travels with it to tell a folder apart,
 * refused as vsftpd refuses it for a file. */
inline std::string size_lines(const std::string &path, const std::string &reply)
{
    return "C: SIZE " + path + "\nS: " + reply + "\nC: CWD " + path +
           "\nS: 550 Failed to change directory.\n";
}

/* The server the transport table below plays; set by each test. */
inline server *g_server = nullptr;
inline std::vector<server *> g_servers;

/* The server a connect to host reaches; control is set when it is a control connection. */
inline server *route(const char *host, bool *control)
{
    *control = false;
    if (g_servers.empty()) {
        *control = !g_server->ctrl || !g_server->ctrl->open;
        return g_server;
    }
    for (server *s : g_servers)
        if (s->peer == host) return s;
    for (server *s : g_servers) {
        if (strcasecmp(s->host.c_str(), host) == 0 && (!s->ctrl || !s->ctrl->open)) {
            *control = true;
            return s;
        }
    }
    return nullptr;
}

inline int t_connect(void *, const char *host, unsigned port, int, void **handle_out, char *err,
                     int err_size)
{
    bool control;
    server *to = route(host, &control);
    *handle_out = nullptr;
    if (!to) {
        snprintf(err, (size_t)err_size, "no such host");
        return -1;
    }
    server &sv = *to;
    std::string target = std::string(host) + ":" + std::to_string(port);
    sv.dials.push_back(target);
    *handle_out = nullptr;
    for (const std::string &r : sv.refused) {
        if (r == target) {
            snprintf(err, (size_t)err_size, "connection refused");
            return -1;
        }
    }
    conn *c = new conn;
    c->sv = to;
    sv.conns.push_back(c);
    if (control) {
        c->control = true;
        c->end = "silent";
        sv.ctrl = c;
        if (sv.at < sv.steps.size() && sv.steps[sv.at].kind == '!' &&
            sv.steps[sv.at].text == "reconnect")
            sv.at++;
        sv.play();
    } else {
        sv.data = c;
        c->out = sv.pending.out;
        c->end = sv.pending.end;
        sv.pending = conn();
    }
    *handle_out = c;
    return 0;
}

inline int t_write(void *, void *handle, const void *data, int len, int timeout)
{
    conn *c = (conn *)handle;
    server &sv = *c->sv;
    sv.write_timeout = timeout;
    if (!c->control || !c->open || c->hung) return -1;
    std::string bytes((const char *)data, (size_t)len);
    if (sv.short_write) {
        sv.short_write = false;
        sv.sent.push_back("(cut short) " + bytes.substr(0, bytes.size() - 1));
        return len - 1;
    }
    for (size_t p = 0; p < bytes.size();) {
        size_t e = bytes.find("\r\n", p);
        if (e == std::string::npos) {
            sv.client_line("(no CRLF) " + bytes.substr(p));
            break;
        }
        sv.client_line(bytes.substr(p, e - p));
        p = e + 2;
    }
    return len;
}

inline int t_read(void *, void *handle, void *buf, int cap, int)
{
    conn *c = (conn *)handle;
    server &sv = *c->sv;
    if (!c->open) return -1;
    if (c->off < c->out.size()) {
        size_t n = c->out.size() - c->off;
        if (n > (size_t)cap) n = (size_t)cap;
        if (c->control && n > (size_t)sv.chunk) n = (size_t)sv.chunk;
        memcpy(buf, c->out.data() + c->off, n);
        c->off += n;
        return (int)n;
    }
    if (c->control && !sv.mismatch.empty()) return -2;
    if (c->end == "eof") return 0;
    if (c->end == "timeout" || c->end == "silent") return -2;
    if (c->end == "overflow") return cap + 1;
    if (c->end == "cut") return KXFTPC_READ_CUT;
    return -1;
}

inline void t_close(void *, void *handle)
{
    if (handle) ((conn *)handle)->open = false;
}

inline int t_peer_ip(void *, void *handle, char *out, int out_size)
{
    const server &sv = *((conn *)handle)->sv;
    if (sv.peer.empty()) return -1;
    snprintf(out, (size_t)out_size, "%s", sv.peer.c_str());
    return 0;
}

inline int t_start_tls(void *, void *handle, const char *, char *err, int err_size)
{
    server &sv = *((conn *)handle)->sv;
    sv.tls_calls++;
    if (!((conn *)handle)->control && sv.data_tls_drops > 0) {
        sv.data_tls_drops--;
        snprintf(err, (size_t)err_size, "the server closed the connection");
        return -1;
    }
    if (!sv.tls_fails) return 0;
    snprintf(err, (size_t)err_size, "certificate rejected");
    return -1;
}

inline const kxftpc_transport k_script = {1, nullptr, t_connect, t_write, t_read,
                                          t_close, t_peer_ip, t_start_tls};
/* A table of version 2: a data connection's handshake may begin before the transfer command. */
inline const kxftpc_transport k_script_v2 = {2, nullptr, t_connect, t_write, t_read,
                                             t_close, t_peer_ip, t_start_tls};
inline const kxftpc_transport k_script_plain = {1, nullptr, t_connect, t_write, t_read,
                                                t_close, nullptr, nullptr};

/* vsftpd logs anonymous users in at USER and advertises neither UTF8 nor MLST. USER, FEAT and
 * TYPE I are sent together; SYST waits for a session report. */
inline const char k_vsftpd_login[] = R"(
    S: 220 (vsFTPd 3.0.3)
    C: USER anonymous
    S: 230 Login successful.
    C: FEAT
    S: 211-Features:
    S:  EPRT
    S:  EPSV
    S:  MDTM
    S:  PASV
    S:  REST STREAM
    S:  SIZE
    S:  TVFS
    S: 211 End
    C: TYPE I
    S: 200 Switching to Binary mode.
)";

/* A server whose FEAT offers neither EPSV nor REST STREAM: until EPSV and REST have been
 * answered, the commands of a transfer travel one at a time. */
inline const char k_plain_login[] = R"(
    S: 220 FTP server ready.
    C: USER anonymous
    S: 230 Login successful.
    C: FEAT
    S: 211-Features:
    S:  MDTM
    S:  SIZE
    S: 211 End
    C: TYPE I
    S: 200 Switching to Binary mode.
)";

/* ProFTPD asks for a password and offers MLST and UTF8. FEAT and TYPE I travel with USER;
 * TYPE I again and OPTS UTF8 ON with PASS. */
inline const char k_proftpd_login[] = R"(
    S: 220 ProFTPD Server (test) [127.0.0.1]
    C: USER anonymous
    S: 331 Anonymous login ok, send your complete email address as your password
    C: FEAT
    S: 211-Features:
    S:  EPSV
    S:  MLST modify*;perm*;size*;type*;unique*;UNIX.group*;UNIX.mode*;
    S:  REST STREAM
    S:  SIZE
    S:  UTF8
    S: 211 End
    C: TYPE I
    S: 200 Type set to I
    C: PASS guest@example.net
    S: 230 Anonymous access granted, restrictions apply
    C: TYPE I
    S: 200 Type set to I
    C: OPTS UTF8 ON
    S: 200 UTF8 set to on
)";

/* A session as the engine's pool makes it. */
struct session {
    kxftpc_sess s = {};
    explicit session(const kxftpc_transport *t = &k_script, int tls = 0,
                     const char *password = "guest@example.net", const char *user = "anonymous")
    {
        s.host = kxftpc_strdup("ftp.example.net");
        s.user = kxftpc_strdup(user);
        s.password = kxftpc_strdup(password);
        s.port = 21;
        s.tls = tls;
        s.transport = t;
    }
    ~session()
    {
        kxftpc_sess_drop(&s, 0);
        free(s.host);
        free(s.user);
        free(s.password);
    }
};

struct fixture : ::testing::Test {
    server sv;
    session ss;
    char msg[512] = "";
    fixture() { script::g_server = &sv; }

    /* Logs in with a known-good script, then plays the rest. */
    void logged_in(const char *login, const char *rest = "")
    {
        sv.add(login).add(rest);
        ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    }
};

}  // namespace script

#define EXPECT_PLAYED(sv)                                                                     \
    EXPECT_TRUE((sv).finished()) << "expected commands:\n"                                    \
                                 << (sv).expected_lines() << "sent:\n"                        \
                                 << (sv).sent_lines()

#endif
