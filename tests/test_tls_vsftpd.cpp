/*
 * Explicit FTPS against a real TLS-only vsftpd on loopback (scripts/servers-tls), through the
 * engine's exports and the TLS transport of libkxftpc_tls.so: listings and ranged reads with
 * every way of trusting the server's self-signed certificate, pooled sessions whose data
 * connections each resume their own control connection's session (vsftpd refuses any that do
 * not), and the refusals, each of which must stop before a user name or password is sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kxftpc.h"
#include "kxftpc_tls.h"
#include "tls_env.h"
#include "servers_env.h"

namespace {

struct tls_vsftpd : ::testing::Test {
    tls_env env;
    kxftpc_transport *table = nullptr;
    kxftpc_transport rec = {};

    void TearDown() override
    {
        kxftpc_use_sockets();
        kxftpc_tls_free(table);
    }

    /* Makes the engine use a fresh TLS table (through the recorder); false with the reason. */
    bool use(const char *ca, const char *pin, int insecure)
    {
        char err[256];
        table = kxftpc_tls_new(ca, pin, insecure, err, sizeof err);
        EXPECT_NE(table, nullptr) << err;
        if (!table) return false;
        rec = recorder::wrap(table);
        return kxftpc_set_transport(&rec) == 0;
    }

    std::string report() const
    {
        char out[KXFTPC_TLS_REPORT_MAX];
        return kxftpc_tls_report(table, out, sizeof out) > 0 ? out : "";
    }

    int number(const char *key) const
    {
        std::string r = report(), k = std::string("\"") + key + "\":";
        size_t at = r.find(k);
        return at == std::string::npos ? -1 : atoi(r.c_str() + at + k.size());
    }

    /* Reads [at, at+len) through handle h and compares it with the file on disk; a range
     * beyond the end gets the bytes up to the end. */
    void read_same(int32_t h, const std::string &disk, int64_t at, int32_t len)
    {
        std::vector<char> buf((size_t)len);
        int32_t n = kxftpc_read_at(h, at, buf.data(), len);
        if ((int64_t)disk.size() - at < len) len = (int32_t)((int64_t)disk.size() - at);
        ASSERT_EQ(n, len) << "read at " << at << ": " << kxftpc_last_error();
        EXPECT_EQ(0, memcmp(buf.data(), disk.data() + at, (size_t)len)) << "bytes at " << at;
    }
};

} // namespace

/* Each way to trust the certificate lists and reads; seeks abort transfers and start new
 * ones, and every data connection resumes the control connection's session. */
TEST_F(tls_vsftpd, lists_and_reads_with_each_kind_of_trust)
{
    REQUIRE_TLS_VSFTPD(env);
    struct trust {
        const char *name;
        bool ca, pin;
        int insecure;
        const char *check;
    } cases[] = {
        {"CA file", true, false, 0, "ca file"},
        {"pin", false, true, 0, "pin"},
        {"no check", false, false, 1, "none"},
    };
    std::string disk = env.file("/random.bin");
    ASSERT_GT(disk.size(), 64u << 20);
    for (const trust &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(use(c.ca ? env.cert.c_str() : nullptr, c.pin ? env.pin.c_str() : nullptr,
                        c.insecure));
        ASSERT_EQ(kxftpc_connect(env.host.c_str(), env.port, nullptr, nullptr, 1), 0)
            << kxftpc_last_error();
        EXPECT_EQ(kxftpc_list("/music"), 2) << kxftpc_last_error();
        int32_t h = kxftpc_open("/random.bin");
        ASSERT_GT(h, 0) << kxftpc_last_error();
        read_same(h, disk, 0, 1 << 20);
        read_same(h, disk, 12345678, 300000);
        /* To the end of the file: the server's close_notify ends it and 226 follows. */
        read_same(h, disk, (int64_t)disk.size() - 4096, 65536);
        kxftpc_close(h);
        EXPECT_GE(kxftpc_list("/"), 6) << kxftpc_last_error();
        std::string session = kxftpc_session_json();
        EXPECT_NE(session.find("\"tls\":true"), std::string::npos) << session;
        EXPECT_NE(session.find("\"prot_p\":true"), std::string::npos) << session;
        std::string r = report();
        EXPECT_NE(r.find(std::string("\"check\":\"") + c.check + "\""), std::string::npos) << r;
        EXPECT_NE(r.find("\"fingerprint\":\"" + env.pin + "\""), std::string::npos) << r;
        EXPECT_NE(r.find("CN=kxftpc.test"), std::string::npos) << r;
        EXPECT_EQ(number("full_handshakes"), 1) << r;
        EXPECT_GE(number("data_connections"), 5) << r;
        EXPECT_EQ(number("data_resumed"), number("data_connections")) << r;
        kxftpc_disconnect();
        kxftpc_use_sockets();
        kxftpc_tls_free(table);
        table = nullptr;
    }
}

/* The settings document's "FtpEncryption":"explicit" takes the same road. */
TEST_F(tls_vsftpd, settings_document_with_explicit_encryption_lists)
{
    REQUIRE_TLS_VSFTPD(env);
    ASSERT_TRUE(use(nullptr, env.pin.c_str(), 0));
    std::string settings = "{\"HostName\":\"" + env.host + "\",\"ServerPort\":\"" +
                           std::to_string(env.port) + "\",\"FtpEncryption\":\"explicit\"}";
    std::vector<char> out(1 << 16);
    ASSERT_EQ(kxftpc_list_json(settings.c_str(), "/music", out.data(), (int32_t)out.size()), 0)
        << kxftpc_last_error();
    EXPECT_NE(std::string(out.data()).find("song one.mp3"), std::string::npos) << out.data();
}

/* Two pooled sessions to one server, read in turns: each data connection must resume the
 * session of its own control connection, or vsftpd refuses it. */
TEST_F(tls_vsftpd, pooled_sessions_read_in_turns)
{
    REQUIRE_TLS_VSFTPD(env);
    ASSERT_TRUE(use(nullptr, env.pin.c_str(), 0));
    std::string disk = env.file("/random.bin");
    int32_t h[2];
    const char *passwords[2] = {"one@", "two@"};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(kxftpc_connect(env.host.c_str(), env.port, "anonymous", passwords[i], 1), 0)
            << kxftpc_last_error();
        h[i] = kxftpc_open("/random.bin");
        ASSERT_GT(h[i], 0) << kxftpc_last_error();
    }
    for (int round = 0; round < 6; round++)
        for (int i = 0; i < 2; i++) read_same(h[i], disk, (round * 2 + i) * 3000000LL, 65536);
    EXPECT_EQ(number("full_handshakes"), 2) << report();
    EXPECT_EQ(number("data_resumed"), number("data_connections")) << report();
    kxftpc_close(h[0]);
    kxftpc_close(h[1]);
}

/* Every refusal happens before USER or PASS leaves the client and says why; certificate
 * refusals name the certificate's fingerprint and are KXFTPC_E_AUTH, which nobody retries:
 * one connection, whether the engine, a handler operation or a read meets it. */
TEST_F(tls_vsftpd, refusals_stop_before_the_credentials)
{
    REQUIRE_TLS_VSFTPD(env);
    const std::string wrong_pin = "sha256:" + std::string(64, '0');
    struct refusal {
        const char *name;
        const char *host;   /* null: the server's address */
        bool ca, plain_server;
        const char *pin;
        int insecure;
        int code;
        const char *says;
    } cases[] = {
        {"untrusted certificate", nullptr, false, false, nullptr, 0, KXFTPC_E_AUTH,
         "certificate not trusted (self-signed certificate); its fingerprint is "},
        {"wrong host name", "localhost", true, false, nullptr, 0, KXFTPC_E_AUTH,
         "certificate is not valid for host \"localhost\" (hostname mismatch); its "
         "fingerprint is "},
        {"pin mismatch", nullptr, false, false, wrong_pin.c_str(), 0, KXFTPC_E_AUTH,
         "does not match the pinned fingerprint"},
        {"server without AUTH TLS", nullptr, false, true, nullptr, 1, KXFTPC_E_UNSUPPORTED,
         "AUTH TLS refused (502 AUTH command not implemented.): not sending the password in the "
         "clear"},
    };
    server_env plain;   /* GNU inetutils ftpd offers no TLS */
    int plain_port = plain.load("inetutils") ? plain.port : 0;
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plain_server && !plain_port) continue;
        ASSERT_TRUE(use(c.ca ? env.cert.c_str() : nullptr, c.pin, c.insecure));
        int rc = kxftpc_connect(c.host ? c.host : env.host.c_str(),
                                c.plain_server ? plain_port : env.port, "alice", "s3cret-pw", 1);
        std::string msg = kxftpc_last_error();
        EXPECT_EQ(rc, c.code) << msg;
        EXPECT_EQ(recorder::g_connects, 1) << "a refusal is not retried";
        if (!c.plain_server) {
            std::string settings = "{\"HostName\":\"" + std::string(c.host ? c.host : env.host.c_str()) +
                                   "\",\"ServerPort\":\"" + std::to_string(env.port) +
                                   "\",\"FtpEncryption\":\"explicit\"}";
            char out[1024];
            EXPECT_EQ(kxftpc_list_json(settings.c_str(), "/", out, sizeof out), c.code) << out;
            std::string said = kxftpc_last_error();
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
            EXPECT_EQ(recorder::g_connects, 2) << "the handler's refusal is not retried";
        }
        EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
        if (!c.plain_server) {
            EXPECT_NE(msg.find(env.pin), std::string::npos) << msg;
        }
        EXPECT_EQ(recorder::g_sent.find("USER"), std::string::npos) << recorder::g_sent;
        EXPECT_EQ(recorder::g_sent.find("s3cret-pw"), std::string::npos) << recorder::g_sent;
        kxftpc_use_sockets();
        kxftpc_tls_free(table);
        table = nullptr;
    }
}
