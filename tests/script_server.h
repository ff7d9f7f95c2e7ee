/*
 * A scripted FTP server behind a transport table, for protocol tests written the way curl
 * writes its FTP test cases: a script states what the server sends and which command lines the
 * client must send, nothing else.
 *
 * Script lines:
 *   S: text      the server sends text + CRLF on the control connection
 *   C: text      the client must send exactly text + CRLF next
 *   D: text      text + CRLF is served on the data connection opened last
 *   D! timeout   after its data, that data connection times out (also: error, overflow)
 *   ! refuse H:P connecting to host H, port P fails
 *   ! close      the server closes the control connection after what it has sent
 *   ! short      the client's next write is cut short by one byte
 * Server bytes that are not lines (long lines, bare LF, odd bytes) are added with raw().
 *
 * After a client line that the script does not expect, the server goes silent (reads time out)
 * and the mismatch is recorded. Every connect is logged as "host:port" in dials.
 */
#ifndef KXFTPC_SCRIPT_SERVER_H
#define KXFTPC_SCRIPT_SERVER_H

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "kxftpc_internal.h"

namespace script {

struct step {
    char kind;          /* 'S' server bytes, 'C' client line, 'D' data bytes, '!' directive */
    std::string text;   /* bytes as sent (with line ends) or the directive */
};

struct conn {
    bool control = false;
    bool open = true;
    std::string out;           /* bytes the client has yet to read */
    std::string end = "eof";   /* what a read returns once out is empty */
};

struct server {
    std::vector<step> steps;
    size_t at = 0;                /* next step to play */
    std::deque<conn *> conns;     /* every connection ever opened (owned) */
    conn *data = nullptr;         /* the data connection opened last */
    conn *ctrl = nullptr;
    std::vector<std::string> sent, dials, refused;
    std::string mismatch;
    std::string peer = "192.0.2.10";   /* "" makes peer_ip fail */
    int chunk = 4096;                  /* at most this many bytes per read */
    bool short_write = false;
    bool tls_fails = false;
    int tls_calls = 0;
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
            if (st.kind == 'S' && ctrl) ctrl->out += st.text;
            else if (st.kind == 'D' && data) data->out += st.text;
            else if (st.kind == 'E' && data) data->end = st.text;
            else if (st.kind == '!') directive(st.text);
        }
    }
    void directive(const std::string &d)
    {
        if (d.rfind("refuse ", 0) == 0) refused.push_back(d.substr(7));
        else if (d == "close" && ctrl) ctrl->end = "eof";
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

/* The server the transport table below plays; set by each test. */
inline server *g_server = nullptr;

inline int t_connect(void *, const char *host, unsigned port, int, void **handle_out, char *err,
                     int err_size)
{
    server &sv = *g_server;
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
    sv.conns.push_back(c);
    if (!sv.ctrl || !sv.ctrl->open) {
        c->control = true;
        c->end = "silent";
        sv.ctrl = c;
        sv.play();
    } else {
        sv.data = c;
    }
    *handle_out = c;
    return 0;
}

inline int t_write(void *, void *handle, const void *data, int len, int timeout)
{
    server &sv = *g_server;
    sv.write_timeout = timeout;
    conn *c = (conn *)handle;
    if (!c->control || !c->open) return -1;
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
    server &sv = *g_server;
    conn *c = (conn *)handle;
    if (!c->open) return -1;
    if (!c->out.empty()) {
        int n = (int)c->out.size();
        if (n > cap) n = cap;
        if (c->control && n > sv.chunk) n = sv.chunk;
        memcpy(buf, c->out.data(), (size_t)n);
        c->out.erase(0, (size_t)n);
        return n;
    }
    if (c->control && !sv.mismatch.empty()) return -2;
    if (c->end == "eof") return 0;
    if (c->end == "timeout" || c->end == "silent") return -2;
    if (c->end == "overflow") return cap + 1;
    return -1;
}

inline void t_close(void *, void *handle)
{
    if (handle) ((conn *)handle)->open = false;
}

inline int t_peer_ip(void *, void *, char *out, int out_size)
{
    if (g_server->peer.empty()) return -1;
    snprintf(out, (size_t)out_size, "%s", g_server->peer.c_str());
    return 0;
}

inline int t_start_tls(void *, void *, const char *, char *err, int err_size)
{
    g_server->tls_calls++;
    if (!g_server->tls_fails) return 0;
    snprintf(err, (size_t)err_size, "certificate rejected");
    return -1;
}

inline const kxftpc_transport k_script = {1, nullptr, t_connect, t_write, t_read,
                                          t_close, t_peer_ip, t_start_tls};
inline const kxftpc_transport k_script_plain = {1, nullptr, t_connect, t_write, t_read,
                                                t_close, nullptr, nullptr};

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

}  // namespace script

#endif
