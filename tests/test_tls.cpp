/*
 * The TLS transport of libkxftpc_tls.so against a small OpenSSL server in the test process.
 * The server tells each connection the id of the TLS session it runs (a control connection
 * right after its handshake, a data connection as its payload), so the client side can see
 * whether a data connection resumed the session of its own control connection, also with
 * several control connections on several threads. Also: how a data connection ends (the
 * server's close_notify is the end, a bare TCP close is an error, our close sends
 * close_notify), the pin syntax and the report.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "kxftpc_tls.h"

namespace {

enum data_mode { k_clean, k_unclean };

/* Accepts on 127.0.0.1. A connection whose first byte is a TLS record is a data connection;
 * any other starts as a control connection that says "ok" in the clear before its handshake.
 * TLS 1.2 with session ids, so that a resumed session keeps the id of the one it resumes. */
struct mini_server {
    int lfd = -1, port = 0;
    SSL_CTX *ctx = nullptr;
    std::string pin;
    std::atomic<int> mode{k_clean}, notified{0};
    std::thread acceptor;
    std::vector<std::thread> conns;

    mini_server()
    {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *x = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   (const unsigned char *)"mini", -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(x));
        X509_sign(x, key, EVP_sha256());
        unsigned char md[32];
        unsigned n = 0;
        X509_digest(x, EVP_sha256(), md, &n);
        pin = "sha256:";
        for (unsigned i = 0; i < n; i++) pin += "0123456789abcdef"[md[i] >> 4],
                                           pin += "0123456789abcdef"[md[i] & 15];
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, x);
        SSL_CTX_use_PrivateKey(ctx, key);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_id_context(ctx, (const unsigned char *)"t", 1);
        X509_free(x);
        EVP_PKEY_free(key);

        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(lfd, (sockaddr *)&a, sizeof a);
        listen(lfd, 64);
        getsockname(lfd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] { accept_all(); });
    }

    ~mini_server()
    {
        shutdown(lfd, SHUT_RDWR);
        acceptor.join();
        for (std::thread &t : conns) t.join();
        close(lfd);
        SSL_CTX_free(ctx);
    }

    void accept_all()
    {
        for (;;) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            conns.emplace_back([this, fd] { serve(fd); });
        }
    }

    static std::string session_id(SSL *ssl)
    {
        unsigned len = 0;
        const unsigned char *id = SSL_SESSION_get_id(SSL_get_session(ssl), &len);
        std::string hex;
        for (unsigned i = 0; i < len; i++) hex += "0123456789abcdef"[id[i] >> 4],
                                            hex += "0123456789abcdef"[id[i] & 15];
        return hex;
    }

    void serve(int fd)
    {
        unsigned char first = 0;
        if (recv(fd, &first, 1, MSG_PEEK) == 1 && first != 0x16) {
            char line[3];
            if (recv(fd, line, 2, MSG_WAITALL) != 2 || send(fd, "ok\n", 3, MSG_NOSIGNAL) != 3) {
                close(fd);
                return;
            }
        }
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string hello = session_id(ssl) + (SSL_session_reused(ssl) ? " resumed\n" : " new\n");
            SSL_write(ssl, hello.data(), (int)hello.size());
            if (first == 0x16) finish_data(ssl, fd);
            else echo(ssl);
        }
        SSL_free(ssl);
        close(fd);
    }

    /* A control connection answers every line with "r"; at "q" the server goes away without
     * a word (no close_notify). */
    static void echo(SSL *ssl)
    {
        char buf[256];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
            if (buf[0] == 'q') {
                shutdown(SSL_get_fd(ssl), SHUT_RDWR);
                return;
            }
            SSL_write(ssl, "r\n", 2);
        }
    }

    void finish_data(SSL *ssl, int fd)
    {
        if (mode == k_unclean) {
            shutdown(fd, SHUT_RDWR);   /* gone without a close_notify */
            return;
        }
        SSL_shutdown(ssl);
        char buf[16];
        if (SSL_read(ssl, buf, sizeof buf) <= 0 && SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN)
            notified++;
    }
};

struct tls_transport : ::testing::Test {
    mini_server srv;
    kxftpc_transport *t = nullptr;

    void SetUp() override
    {
        char err[256];
        t = kxftpc_tls_new(nullptr, srv.pin.c_str(), 0, err, sizeof err);
        ASSERT_NE(t, nullptr) << err;
    }
    void TearDown() override { kxftpc_tls_free(t); }

    void *dial()
    {
        void *h = nullptr;
        char err[256];
        EXPECT_EQ(t->connect(t->ctx, "127.0.0.1", (unsigned)srv.port, 5000, &h, err, sizeof err), 0)
            << err;
        return h;
    }

    /* Everything up to and including the next "\n" (or the end), and the last read's result. */
    std::string line(void *h, int *last = nullptr)
    {
        std::string got;
        char c;
        int n;
        while ((n = t->read(t->ctx, h, &c, 1, 5000)) == 1) {
            got += c;
            if (c == '\n') break;
        }
        if (last) *last = n;
        return got;
    }

    /* start_tls as the library drives it: called again while the handshake waits. */
    int start(void *h, char *err, int err_size)
    {
        int rc;
        while ((rc = t->start_tls(t->ctx, h, "127.0.0.1", err, err_size)) == KXFTPC_TLS_AGAIN) {
        }
        return rc;
    }

    /* A control connection after its handshake, with the session id the server gave it. */
    void *control(std::string *id)
    {
        void *h = dial();
        char err[256];
        EXPECT_EQ(t->write(t->ctx, h, "C\n", 2, 5000), 2);
        EXPECT_EQ(line(h), "ok\n");
        EXPECT_EQ(start(h, err, sizeof err), 0) << err;
        *id = line(h);
        return h;
    }

    /* A line on the control connection and its answer: what a command and its reply are. */
    void exchange(void *ctrl)
    {
        EXPECT_EQ(t->write(t->ctx, ctrl, "x\n", 2, 5000), 2);
        EXPECT_EQ(line(ctrl), "r\n");
    }

    /* A data connection's handshake and the server's line about its session. */
    std::string data(void **out = nullptr)
    {
        void *h = dial();
        char err[256];
        EXPECT_EQ(start(h, err, sizeof err), 0) << err;
        std::string said = line(h);
        if (out) *out = h;
        else t->close(t->ctx, h);
        return said;
    }

    std::string report()
    {
        char out[KXFTPC_TLS_REPORT_MAX];
        return kxftpc_tls_report(t, out, sizeof out) > 0 ? out : "";
    }
};

std::string resumed(std::string control_line)
{
    return control_line.substr(0, control_line.find(' ')) + " resumed\n";
}

} // namespace

/* Data connections resume the session of the control connection used last on their thread,
 * not simply the newest one. */
TEST_F(tls_transport, data_connection_resumes_its_own_control_session)
{
    std::string a_id, b_id;
    void *a = control(&a_id);
    void *b = control(&b_id);
    ASSERT_NE(a_id, b_id);
    for (int i = 0; i < 3; i++) {
        exchange(a);
        EXPECT_EQ(data(), resumed(a_id)) << "after a";
        exchange(b);
        EXPECT_EQ(data(), resumed(b_id)) << "after b";
    }
    t->close(t->ctx, a);
    t->close(t->ctx, b);
    std::string r = report();
    EXPECT_NE(r.find("\"full_handshakes\":2,\"resumed_handshakes\":6,\"data_connections\":6,"
                     "\"data_resumed\":6"), std::string::npos) << r;
}

/* Sessions on several threads at once, each with its own control connection. */
TEST_F(tls_transport, threads_keep_their_sessions_apart)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            std::string id;
            void *c = control(&id);
            for (int k = 0; k < 15; k++) {
                exchange(c);
                if (data() != resumed(id)) wrong++;
            }
            t->close(t->ctx, c);
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

/* A control connection closed in the meantime is not resumed from: the data connection makes
 * a full, checked handshake of its own. */
TEST_F(tls_transport, closed_control_connection_is_not_resumed)
{
    std::string id;
    void *c = control(&id);
    exchange(c);
    t->close(t->ctx, c);
    std::string said = data();
    EXPECT_NE(said.find(" new\n"), std::string::npos) << said;
    EXPECT_NE(said.substr(0, said.find(' ')), id.substr(0, id.find(' ')));
}

/* The server's close_notify ends a data stream (0) and ours follows at close; a bare TCP
 * close is a cut-off stream (KXFTPC_READ_CUT), never a short file. */
TEST_F(tls_transport, end_of_data_needs_close_notify)
{
    std::string id;
    void *c = control(&id);
    struct ending {
        data_mode mode;
        int last;
        int notified;
    } cases[] = {{k_clean, 0, 1}, {k_unclean, KXFTPC_READ_CUT, 0}};
    for (const ending &e : cases) {
        SCOPED_TRACE(e.mode == k_clean ? "close_notify" : "bare close");
        srv.mode = e.mode;
        srv.notified = 0;
        exchange(c);
        void *d = nullptr;
        EXPECT_EQ(data(&d), resumed(id));
        int last = 1;
        EXPECT_EQ(line(d, &last), "");
        EXPECT_EQ(last, e.last);
        t->close(t->ctx, d);
        for (int i = 0; i < 200 && srv.notified < e.notified; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(srv.notified.load(), e.notified);
    }
    t->close(t->ctx, c);
}

/* Writing to a server that has gone fails without SIGPIPE, which would end the host process;
 * reading then fails too: no close_notify came. */
TEST_F(tls_transport, vanished_server_fails_writes_and_reads_quietly)
{
    std::string id;
    void *c = control(&id);
    ASSERT_EQ(t->write(t->ctx, c, "q\n", 2, 5000), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<char> big(1 << 16, 'x');
    int rc = 0;
    for (int i = 0; i < 8 && rc >= 0; i++) {
        rc = t->write(t->ctx, c, big.data(), (int)big.size(), 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rc, -1);
    int last = 1;
    line(c, &last);
    EXPECT_EQ(last, KXFTPC_READ_CUT);
    t->close(t->ctx, c);
}

TEST_F(tls_transport, handshake_happens_once_per_connection)
{
    std::string id;
    void *c = control(&id);
    char err[256];
    EXPECT_NE(t->start_tls(t->ctx, c, "127.0.0.1", err, sizeof err), 0);
    EXPECT_STREQ(err, "TLS already started on this connection");
    t->close(t->ctx, c);
    t->close(t->ctx, nullptr);
}

/* The handshake of h to its end: start_tls's last answer, its message in err. */
static int handshake_all(kxftpc_transport *t, void *h, char *err, int err_size)
{
    int rc = KXFTPC_TLS_AGAIN;
    for (int step = 0; step < 200 && rc == KXFTPC_TLS_AGAIN; step++)
        rc = t->start_tls(t->ctx, h, "127.0.0.1", err, err_size);
    return rc;
}

/* Handshake failures a user can act on say what they are: a server that stops at TLS 1.1, and
 * a clear FTP greeting where an implicit-TLS control connection (asked its peer, no byte moved
 * yet) expected the server's TLS answer. */
TEST_F(tls_transport, handshake_failures_name_their_cause)
{
    SSL_CTX_set_security_level(srv.ctx, 0);
    SSL_CTX_set_min_proto_version(srv.ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(srv.ctx, TLS1_1_VERSION);
    char err[256] = "", ip[64];
    void *old_tls = dial();
    EXPECT_EQ(t->peer_ip(t->ctx, old_tls, ip, sizeof ip), 0);
    EXPECT_EQ(handshake_all(t, old_tls, err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("the server offers only TLS 1.0 or 1.1"), std::string::npos)
        << err;
    t->close(t->ctx, old_tls);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    ASSERT_EQ(bind(lfd, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    getsockname(lfd, (sockaddr *)&a, &al);
    std::thread clear([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        send(fd, "220 (vsFTPd 3.0.3)\r\n", 20, MSG_NOSIGNAL);
        char scrap[512];
        while (recv(fd, scrap, sizeof scrap, 0) > 0) {
        }
        close(fd);
    });
    void *h = nullptr;
    ASSERT_EQ(t->connect(t->ctx, "127.0.0.1", ntohs(a.sin_port), 5000, &h, err, sizeof err), 0);
    EXPECT_EQ(t->peer_ip(t->ctx, h, ip, sizeof ip), 0);
    EXPECT_EQ(handshake_all(t, h, err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("the server answered in clear text, not TLS"),
              std::string::npos)
        << err;
    t->close(t->ctx, h);
    clear.join();
    close(lfd);
}

TEST(tls_table, bad_options_are_refused_with_a_reason)
{
    const std::string good = "sha256:" + std::string(64, 'a'), longer = good + "aa";
    struct bad {
        const char *ca, *pin;
        int insecure;
        const char *says;
    } cases[] = {
        {nullptr, "aaaa", 0, "the pin must be \"sha256:\" and 64 hexadecimal digits"},
        {nullptr, "sha256:abc", 0, "the pin must be"},
        {nullptr, "md5:0123", 0, "the pin must be"},
        {nullptr, longer.c_str(), 0, "the pin must be"},
        {nullptr, good.c_str(), 1, "choose either no certificate check or a CA file / pin"},
        {"/nonexistent/ca.pem", nullptr, 0, "cannot read the CA file /nonexistent/ca.pem"},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.pin ? c.pin : c.ca);
        char err[256] = "x";
        EXPECT_EQ(kxftpc_tls_new(c.ca, c.pin, c.insecure, err, sizeof err), nullptr);
        EXPECT_NE(std::string(err).find(c.says), std::string::npos) << err;
    }
    /* Colons between the pairs and upper case are the form browsers show. */
    std::string colons = "SHA256:AA";
    for (int i = 1; i < 32; i++) colons += ":AA";
    kxftpc_transport *t = kxftpc_tls_new(nullptr, colons.c_str(), 0, nullptr, 0);
    EXPECT_NE(t, nullptr);
    kxftpc_tls_free(t);
}

TEST(tls_table, report_needs_a_table_and_room)
{
    kxftpc_transport *t = kxftpc_tls_new(nullptr, nullptr, 1, nullptr, 0);
    ASSERT_NE(t, nullptr);
    char small[8] = "x", big[KXFTPC_TLS_REPORT_MAX];
    EXPECT_EQ(kxftpc_tls_report(t, small, sizeof small), KXFTPC_E_TOO_SMALL);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(kxftpc_tls_report(t, nullptr, 0), KXFTPC_E_TOO_SMALL);
    int n = kxftpc_tls_report(t, big, sizeof big);
    EXPECT_EQ(std::string(big, (size_t)(n > 0 ? n : 0)),
              "{\"version\":\"\",\"cipher\":\"\",\"subject\":\"\",\"fingerprint\":\"\","
              "\"check\":\"none\",\"full_handshakes\":0,\"resumed_handshakes\":0,"
              "\"data_connections\":0,\"data_resumed\":0}");
    kxftpc_transport copy = *t;
    EXPECT_EQ(kxftpc_tls_report(&copy, big, sizeof big), KXFTPC_E_ARG);
    EXPECT_EQ(kxftpc_tls_report(nullptr, big, sizeof big), KXFTPC_E_ARG);
    kxftpc_tls_free(t);
    kxftpc_tls_free(nullptr);
}
