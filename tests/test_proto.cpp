/*
 * The FTP protocol client against scripted servers: each case gives the server's replies, the
 * exact command lines the client must send, and the result code and message. Reply texts come
 * from real servers (tests/data/servers).
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "script_server.h"

using script::fixture;
using script::k_proftpd_login;
using script::k_vsftpd_login;
using script::server;
using script::session;

namespace {


/* -------------------------------------------------------------------- */
/*  Login                                                               */
/* -------------------------------------------------------------------- */

struct login_case {
    const char *name;
    const char *script;
    int rc;
    const char *msg;
};

const login_case k_logins[] = {
    {"vsftpd_user_230_skips_pass", k_vsftpd_login, KXFTPC_OK, ""},
    {"proftpd_user_pass", k_proftpd_login, KXFTPC_OK, ""},
    {"pure_ftpd_multiline_greeting", R"(
        S: 220---------- Welcome to Pure-FTPd [privsep] [TLS] ----------
        S: 220-You are user number 1 of 45 allowed.
        S: 220-Local time is now 16:11. Server port: 2123.
        S: 220-Only anonymous FTP is allowed here
        S: 220-IPv6 connections are also welcome on this server.
        S: 220 You will be disconnected after 15 minutes of inactivity.
        C: USER anonymous
        S: 230 Anonymous user logged in
        C: FEAT
        S: 500 Unknown command
        C: TYPE I
        S: 200 TYPE is now 8-bit binary
    )", KXFTPC_OK, ""},
    /* inetutils ftpd answers FEAT only after the login: it is asked again behind PASS, and
     * OPTS UTF8 ON once FEAT has offered it. */
    {"feat_refused_before_login_is_asked_after", R"(
        S: 220 localhost FTP server ready.
        C: USER anonymous
        S: 331 Password required for anonymous.
        C: FEAT
        S: 530 Please login with USER and PASS.
        C: TYPE I
        S: 200 Type set to I.
        C: PASS guest@example.net
        S: 230 User anonymous logged in.
        C: FEAT
        S: 211-Extensions supported:
        S:  EPSV
        S:  UTF8
        S: 211 End.
        C: TYPE I
        S: 200 Type set to I.
        C: OPTS UTF8 ON
        S: 200 UTF8 mode on.
    )", KXFTPC_OK, ""},
    {"type_refused_before_login_and_after", R"(
        S: 220 ready
        C: USER anonymous
        S: 331 Username okay, awaiting password
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 530 Command requires authentication: TYPE
        C: PASS guest@example.net
        S: 230 User logged in, proceed
        C: TYPE I
        S: 504 Command not implemented for that parameter.
    )", KXFTPC_E_FAIL, "TYPE I: 504 Command not implemented for that parameter."},
    {"greeting_120_then_220", R"(
        S: 120 Service ready in 2 minutes.
        S: 220 (vsFTPd 3.0.3)
        C: USER anonymous
        S: 230 Login successful.
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 200 Switching to Binary mode.
    )", KXFTPC_OK, ""},
    {"greeting_120_twice", R"(
        S: 120 Service ready in 2 minutes.
        S: 120 Service ready in 1 minute.
    )", KXFTPC_E_FAIL, "greeting: 120 Service ready in 1 minute."},
    {"greeting_421", "S: 421 Too many connections (8) from this IP",
     KXFTPC_E_CONN, "greeting: 421 Too many connections (8) from this IP"},
    {"greeting_closed", "! close", KXFTPC_E_CONN, "control connection closed by the server"},
    {"greeting_silent", "", KXFTPC_E_CONN, "timed out waiting for the server"},
    {"pass_530", R"(
        S: 220 ProFTPD Server (test) [127.0.0.1]
        C: USER anonymous
        S: 331 Anonymous login ok, send your complete email address as your password
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 200 Type set to I
        C: PASS guest@example.net
        S: 530 Login incorrect.
        C: TYPE I
        S: 530 Please login with USER and PASS
    )", KXFTPC_E_AUTH, "PASS: 530 Login incorrect."},
    {"pass_500", R"(
        S: 220 ProFTPD Server (test) [127.0.0.1]
        C: USER anonymous
        S: 331 Password required
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 200 Type set to I
        C: PASS guest@example.net
        S: 500 PASS not understood
        C: TYPE I
        S: 530 Please login with USER and PASS
    )", KXFTPC_E_AUTH, "PASS: 500 PASS not understood"},
    {"pass_421", R"(
        S: 220 ProFTPD Server (test) [127.0.0.1]
        C: USER anonymous
        S: 331 Password required
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 200 Type set to I
        C: PASS guest@example.net
        S: 421 Service not available, closing control connection
        C: TYPE I
        S: 530 Please login with USER and PASS
    )", KXFTPC_E_CONN, "PASS: 421 Service not available, closing control connection"},
    {"pass_332_account", R"(
        S: 220 ProFTPD Server (test) [127.0.0.1]
        C: USER anonymous
        S: 331 Password required
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 200 Type set to I
        C: PASS guest@example.net
        S: 332 Need account for login.
        C: TYPE I
        S: 530 Please login with USER and PASS
    )", KXFTPC_E_AUTH, "PASS: 332 Need account for login."},
    {"user_refused", R"(
        S: 220 (vsFTPd 3.0.3)
        C: USER anonymous
        S: 530 This FTP server is anonymous only.
        C: FEAT
        S: 530 Please login with USER and PASS.
        C: TYPE I
        S: 530 Please login with USER and PASS.
    )", KXFTPC_E_AUTH, "USER: 530 This FTP server is anonymous only."},
    {"password_echoed_is_masked", R"(
        S: 220 ProFTPD Server (test) [127.0.0.1]
        C: USER anonymous
        S: 331 Password required
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 200 Type set to I
        C: PASS guest@example.net
        S: 530 Login incorrect for guest@example.net, try guest@example.net again
        C: TYPE I
        S: 530 Please login with USER and PASS
    )", KXFTPC_E_AUTH, "PASS: 530 Login incorrect for ***, try *** again"},
    {"type_refused", R"(
        S: 220 (vsFTPd 3.0.3)
        C: USER anonymous
        S: 230 Login successful.
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 504 Command not implemented for that parameter.
    )", KXFTPC_E_FAIL, "TYPE I: 504 Command not implemented for that parameter."},
    {"not_a_reply_first_line", R"(
        S: SSH-2.0-OpenSSH_9.2p1 Debian-2
    )", KXFTPC_E_FAIL, "not an FTP reply: \"SSH-2.0-OpenSSH_9.2p1 Debian-2\""},
};

void PrintTo(const login_case &c, std::ostream *os)
{
    *os << c.name;
}

class login : public fixture, public ::testing::WithParamInterface<login_case> {};

TEST_P(login, script)
{
    const login_case &c = GetParam();
    sv.add(c.script);
    EXPECT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), c.rc);
    if (c.rc) {
        EXPECT_STREQ(msg, c.msg);
    }
    EXPECT_PLAYED(sv);
    EXPECT_EQ(ss.s.connected, c.rc == KXFTPC_OK);
    /* A failed login leaves nothing open; a good one has no data connection. */
    EXPECT_EQ(ss.s.ctrl.handle != nullptr, c.rc == KXFTPC_OK);
    EXPECT_EQ(ss.s.xfer.conn.handle, nullptr);
    EXPECT_EQ(ss.s.xfer.running, 0);
}

INSTANTIATE_TEST_SUITE_P(scripts, login, ::testing::ValuesIn(k_logins),
                         [](const auto &i) { return std::string(i.param.name); });

/* Reply texts show control bytes as spaces, so a password with a tab must be masked in that
 * form too. */
TEST(login_masking, password_with_control_byte_is_masked_as_shown)
{
    server sv;
    script::g_server = &sv;
    session ss(&script::k_script, 0, "pa\tss:word");
    char msg[512];
    sv.add(R"(
        S: 220 ProFTPD Server (test) [127.0.0.1]
        C: USER anonymous
        S: 331 Password required
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 200 Type set to I
    )").add("C: PASS pa\tss:word").raw("530 Wrong password pa\tss:word, shown as pa ss:word\r\n");
    sv.add("C: TYPE I\nS: 530 Please login with USER and PASS");
    EXPECT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_E_AUTH);
    EXPECT_STREQ(msg, "PASS: 530 Wrong password ***, shown as ***");
    EXPECT_PLAYED(sv);
}

/* A server echoing the password where its reply is cut: masking comes before the cut, so no
 * first characters of the password survive in the message, at any position of the cut. */
TEST(login_masking, password_echoed_across_the_cut_is_masked)
{
    for (size_t filler = 495; filler <= 510; filler++) {
        server sv;
        script::g_server = &sv;
        session ss;
        char msg[512];
        sv.add(R"(
            S: 220 ProFTPD Server (test) [127.0.0.1]
            C: USER anonymous
            S: 331 Password required
            C: FEAT
            S: 211 End
            C: TYPE I
            S: 200 Type set to I
            C: PASS guest@example.net
        )").raw("530 " + std::string(filler, 'x') + " guest@example.net\r\n");
        sv.add("C: TYPE I\nS: 530 Please login with USER and PASS");
        EXPECT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_E_AUTH);
        EXPECT_EQ(strstr(msg, " g"), nullptr) << filler << ": " << msg;
    }
}

/* A server that trickles its reply a byte at a time cannot hold a call past the I/O time-out:
 * the whole reply must arrive within it. */
int trickle_read(void *ctx, void *h, void *buf, int cap, int timeout)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 20 ? timeout : 20));
    return script::t_read(ctx, h, buf, cap < 1 ? cap : 1, timeout);
}

TEST(timeouts, trickled_reply_fails_within_the_io_timeout)
{
    kxftpc_transport slow = script::k_script;
    slow.read = trickle_read;
    server sv;
    script::g_server = &sv;
    session ss(&slow);
    char msg[512];
    sv.add("S: 220 a greeting long enough to take a second and a half byte by byte, more or less");
    kxftpc_limits_t saved = kxftpc_limits;
    kxftpc_limits.io_ms = 300;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_E_CONN);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    kxftpc_limits = saved;
    EXPECT_STREQ(msg, "timed out waiting for the server");
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(ss.s.connected, 0);
}

TEST_F(fixture, login_records_peer_and_system_type_once_asked)
{
    logged_in(k_vsftpd_login, "C: SYST\nS: 215 UNIX Type: L8");
    EXPECT_STREQ(ss.s.peer, "192.0.2.10");
    EXPECT_STREQ(ss.s.syst, "") << "SYST waits until a report asks";
    kxftpc_sess_syst(&ss.s);
    kxftpc_sess_syst(&ss.s);
    EXPECT_STREQ(ss.s.syst, "UNIX Type: L8");
    EXPECT_PLAYED(sv);   /* asked once */
    EXPECT_EQ(sv.dials, std::vector<std::string>{"ftp.example.net:21"});
}

TEST_F(fixture, login_without_peer_address_uses_host)
{
    sv.peer = "";
    logged_in(k_vsftpd_login);
    EXPECT_STREQ(ss.s.peer, "ftp.example.net");
}

TEST_F(fixture, connect_failure_is_reported_with_target)
{
    sv.add("! refuse ftp.example.net:21");
    sv.play();
    EXPECT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_E_CONN);
    EXPECT_STREQ(msg, "connect ftp.example.net:21: connection refused");
}

/* Features: each row is the body of a FEAT reply and the flags it must set, in the order
 * mlst utf8 size rest_stream epsv auth_tls. */
struct feat_case {
    const char *name;
    const char *lines;
    const char *flags;
};

const feat_case k_feats[] = {
    {"all_six", R"(
        S:  MLST modify*;perm*;size*;type*;unique*;
        S:  UTF8
        S:  SIZE
        S:  REST STREAM
        S:  EPSV
        S:  AUTH TLS
    )", "111111"},
    {"lower_case", R"(
        S:  mlst type*;size*;
        S:  utf8
        S:  size
        S:  rest stream
        S:  epsv
        S:  auth tls
    )", "111111"},
    {"mlstx_is_not_mlst", R"(
        S:  MLSTX
        S:  MLST
    )", "100000"},
    {"mlstx_alone", "S:  MLSTX", "000000"},
    {"auth_ssl_tls", "S:  AUTH SSL;TLS", "000001"},
    {"auth_ssl_only", "S:  AUTH SSL", "000000"},
    {"tabs_and_no_indent", "S: \tSIZE\nS: EPSV", "001010"},
    {"rest_without_stream", "S:  REST", "000000"},
    {"reply_shaped_line_skipped", "S: 211-UTF8 looks like a reply line", "000000"},
};

void PrintTo(const feat_case &c, std::ostream *os)
{
    *os << c.name;
}

class feat : public fixture, public ::testing::WithParamInterface<feat_case> {};

TEST_P(feat, flags)
{
    const feat_case &c = GetParam();
    sv.add(R"(
        S: 220 (vsFTPd 3.0.3)
        C: USER anonymous
        S: 230 Login successful.
        C: FEAT
        S: 211-Features:
    )").add(c.lines).add("S: 211 End");
    sv.add("C: TYPE I\nS: 200 ok");
    if (c.flags[1] == '1') sv.add("C: OPTS UTF8 ON\nS: 501 Invalid argument.");
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_PLAYED(sv);
    const kxftpc_sess &s = ss.s;
    char got[7] = {char('0' + s.mlst), char('0' + s.utf8), char('0' + s.size),
                   char('0' + s.rest_stream), char('0' + s.epsv), char('0' + s.auth_tls), 0};
    EXPECT_STREQ(got, c.flags);
    EXPECT_EQ(s.utf8_on, 0) << "OPTS was answered 501";
}

INSTANTIATE_TEST_SUITE_P(scripts, feat, ::testing::ValuesIn(k_feats),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(fixture, utf8_switched_on_when_accepted)
{
    logged_in(k_proftpd_login);
    EXPECT_EQ(ss.s.utf8, 1);
    EXPECT_EQ(ss.s.utf8_on, 1);
    EXPECT_EQ(ss.s.mlst, 1);
}

TEST_F(fixture, relogin_forgets_features_and_refusals)
{
    logged_in(k_proftpd_login);
    ss.s.epsv_refused = 1;
    kxftpc_sess_drop(&ss.s, 0);
    sv.add(k_vsftpd_login);
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(ss.s.mlst, 0);
    EXPECT_EQ(ss.s.utf8_on, 0);
    EXPECT_EQ(ss.s.epsv_refused, 0);
    EXPECT_PLAYED(sv);
}

/* -------------------------------------------------------------------- */
/*  Explicit TLS                                                        */
/* -------------------------------------------------------------------- */

TEST(tls, transport_without_tls_refuses_before_connecting)
{
    server sv;
    script::g_server = &sv;
    session ss(&script::k_script_plain, 1);
    char msg[512];
    EXPECT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_E_UNSUPPORTED);
    EXPECT_STREQ(msg, "FtpEncryption=explicit asked for TLS, but the current transport cannot do TLS (give the library a TLS transport with kxftpc_set_transport, such as the table of kxftpc_tls_new in libkxftpc_tls.so); refusing to send the password in the clear");
    EXPECT_TRUE(sv.dials.empty());
}

struct tls_case {
    const char *name;
    const char *script;
    bool handshake_fails;
    int rc;
    const char *msg;
};

const tls_case k_tls[] = {
    {"auth_prot_accepted", R"(
        S: 220 ProFTPD Server (test) [127.0.0.1]
        C: AUTH TLS
        S: 234 AUTH TLS successful
        C: USER anonymous
        S: 331 Password required
        C: PASS guest@example.net
        S: 230 Logged in
        C: PBSZ 0
        S: 200 PBSZ 0 successful
        C: PROT P
        S: 200 Protection set to Private
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 200 Type set to I
    )", false, KXFTPC_OK, ""},
    {"auth_refused_never_sends_user", R"(
        S: 220 (vsFTPd 3.0.3)
        C: AUTH TLS
        S: 502 Command not implemented.
    )", false, KXFTPC_E_UNSUPPORTED,
     "AUTH TLS refused (502 Command not implemented.): not sending the password in the clear"},
    {"auth_421", R"(
        S: 220 (vsFTPd 3.0.3)
        C: AUTH TLS
        S: 421 Timeout.
    )", false, KXFTPC_E_CONN,
     "AUTH TLS refused (421 Timeout.): not sending the password in the clear"},
    {"handshake_fails", R"(
        S: 220 (vsFTPd 3.0.3)
        C: AUTH TLS
        S: 234 Proceed with negotiation.
    )", true, KXFTPC_E_CONN, "TLS handshake on the control connection: certificate rejected"},
    {"prot_refused", R"(
        S: 220 ProFTPD Server (test) [127.0.0.1]
        C: AUTH TLS
        S: 234 AUTH TLS successful
        C: USER anonymous
        S: 230 Logged in
        C: PBSZ 0
        S: 200 PBSZ 0 successful
        C: PROT P
        S: 534 Request denied for policy reasons.
    )", false, KXFTPC_E_UNSUPPORTED,
     "PROT P refused (534 Request denied for policy reasons.): not moving data in the clear"},
};

void PrintTo(const tls_case &c, std::ostream *os)
{
    *os << c.name;
}

class tls : public ::testing::TestWithParam<tls_case> {};

TEST_P(tls, script)
{
    const tls_case &c = GetParam();
    server sv;
    script::g_server = &sv;
    sv.tls_fails = c.handshake_fails;
    session ss(&script::k_script, 1);
    char msg[512] = "";
    sv.add(c.script);
    EXPECT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), c.rc);
    if (c.rc) {
        EXPECT_STREQ(msg, c.msg);
    }
    EXPECT_EQ(ss.s.prot_p, c.rc == KXFTPC_OK);
    EXPECT_PLAYED(sv);
}

INSTANTIATE_TEST_SUITE_P(scripts, tls, ::testing::ValuesIn(k_tls),
                         [](const auto &i) { return std::string(i.param.name); });

/* Bytes the server sent before the handshake must not be read as protected replies. */
TEST(tls, bytes_before_handshake_are_discarded)
{
    server sv;
    script::g_server = &sv;
    session ss(&script::k_script, 1);
    char msg[512] = "";
    sv.add(R"(
        S: 220 (vsFTPd 3.0.3)
        C: AUTH TLS
        S: 234 Proceed with negotiation.
        S: 230 injected before the handshake
        C: USER anonymous
        S: 530 Not logged in.
    )");
    EXPECT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_E_AUTH);
    EXPECT_STREQ(msg, "USER: 530 Not logged in.");
    EXPECT_EQ(sv.tls_calls, 1);
}

/* -------------------------------------------------------------------- */
/*  Replies                                                             */
/* -------------------------------------------------------------------- */

std::string lines(const char *head, int n, const char *tail)
{
    std::string r = std::string(head) + "\r\n";
    for (int i = 0; i < n; i++) r += " line " + std::to_string(i) + "\r\n";
    return r + tail + "\r\n";
}

struct reply_case {
    const char *name;
    std::string bytes;   /* the server's answer to PWD */
    int rc;
    int code;
    std::string text;    /* the reply text, or the message on failure */
};

const reply_case k_replies[] = {
    {"code_alone", "257\r\n", KXFTPC_OK, 257, "257"},
    {"bare_lf", "257 \"/\" is the current directory\n", KXFTPC_OK, 257,
     "257 \"/\" is the current directory"},
    {"cr_cr_lf_keeps_one_cr", "257 \"/\"\r\r\n", KXFTPC_OK, 257, "257 \"/\" "},
    {"only_matching_last_line_ends",
     "257-first\r\n continued\r\n257-still going\r\n258 other code\r\n257 done\r\n", KXFTPC_OK,
     257, "257-first"},
    {"control_bytes_become_spaces", std::string("257 a\tb\x01" "c\x7f" "d\r\n"), KXFTPC_OK,
     257, "257 a b c d"},
    {"invalid_utf8_one_mark_per_byte", "257 caf\xc3\xa9 \xe9t\xe9 \xe2\x99\r\n", KXFTPC_OK, 257,
     "257 caf\xc3\xa9 ?t? ??"},
    {"256_lines", lines("257-start", 254, "257 end"), KXFTPC_OK, 257, "257-start"},
    {"257_lines", lines("257-start", 255, "257 end"), KXFTPC_E_FAIL,
     0, "server reply longer than 256 lines / 65536 bytes"},
    {"line_8192_lf", "257 " + std::string(8188, 'x') + "\n", KXFTPC_OK, 257,
     "257 " + std::string(504, 'x')},
    {"line_8192_cr_counted", "257 " + std::string(8187, 'x') + "\r\n", KXFTPC_OK, 257,
     "257 " + std::string(504, 'x')},
    {"line_8193", "257 " + std::string(8188, 'x') + "\r\n", KXFTPC_E_FAIL, 0,
     "server reply line longer than 8192 bytes"},
    {"not_a_reply", "hello\r\n", KXFTPC_E_FAIL, 0, "not an FTP reply: \"hello\""},
    {"six_hundred", "600 no such class\r\n", KXFTPC_E_FAIL, 0,
     "not an FTP reply: \"600 no such class\""},
    {"letter_after_code", "257x\r\n", KXFTPC_E_FAIL, 0, "not an FTP reply: \"257x\""},
};

void PrintTo(const reply_case &c, std::ostream *os)
{
    *os << c.name;
}

class replies : public fixture,
                public ::testing::WithParamInterface<std::tuple<reply_case, int>> {};

TEST_P(replies, read)
{
    const reply_case &c = std::get<0>(GetParam());
    sv.chunk = std::get<1>(GetParam());
    logged_in(k_vsftpd_login, "C: PWD");
    sv.raw(c.bytes).add("C: PWD\nS: 257 \"/\" next");
    kxftpc_reply r = {};
    int rc = kxftpc_cmd(&ss.s, "PWD", nullptr, &r, msg, sizeof msg);
    EXPECT_EQ(rc, c.rc) << msg;
    if (rc == KXFTPC_OK) {
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(std::string(r.text), c.text);
        /* The reply was read exactly: the next command gets its own answer. */
        ASSERT_EQ(kxftpc_cmd(&ss.s, "PWD", nullptr, &r, msg, sizeof msg), KXFTPC_OK) << msg;
        EXPECT_STREQ(r.text, "257 \"/\" next");
        EXPECT_PLAYED(sv);
    } else {
        EXPECT_EQ(std::string(msg), c.text);
        EXPECT_EQ(ss.s.connected, 0) << "the reply stream is lost after a bad reply";
    }
    kxftpc_reply_free(&r);
}

INSTANTIATE_TEST_SUITE_P(
    scripts, replies, ::testing::Combine(::testing::ValuesIn(k_replies), ::testing::Values(4096, 1)),
    [](const auto &i) {
        return std::string(std::get<0>(i.param).name) + "_read_" +
               std::to_string(std::get<1>(i.param));
    });

/* Every line is kept as received, but for the password, which no copy of the reply keeps. */
TEST_F(fixture, multiline_reply_keeps_every_line_raw)
{
    logged_in(k_vsftpd_login, R"(
        C: PWD
        S: 257-first guest@example.net
        S:  a	b guest@example.net
        S: 257 end
    )");
    kxftpc_reply r = {};
    ASSERT_EQ(kxftpc_cmd(&ss.s, "PWD", nullptr, &r, msg, sizeof msg), KXFTPC_OK);
    EXPECT_STREQ(r.text, "257-first ***");
    EXPECT_EQ(std::string(r.full.data, r.full.len), "257-first ***\n a\tb ***\n257 end\n");
    kxftpc_reply_free(&r);
}

TEST_F(fixture, reply_limit_on_total_bytes)
{
    logged_in(k_vsftpd_login, "C: PWD");
    std::string big = "257-start\r\n";
    for (int i = 0; i < 9; i++) big += " " + std::string(8000, 'y') + "\r\n";
    sv.raw(big + "257 end\r\n");
    kxftpc_reply r = {};
    EXPECT_EQ(kxftpc_cmd(&ss.s, "PWD", nullptr, &r, msg, sizeof msg), KXFTPC_E_FAIL);
    EXPECT_STREQ(msg, "server reply longer than 256 lines / 65536 bytes");
    kxftpc_reply_free(&r);
}

/* Transport read results the control connection must survive. */
TEST_F(fixture, broken_control_reads)
{
    struct {
        const char *end;
        const char *msg;
    } rows[] = {
        {"eof", "control connection closed by the server"},
        {"timeout", "timed out waiting for the server"},
        {"error", "control connection error"},
        {"overflow", "control connection error"},
    };
    for (auto &row : rows) {
        server s2;
        script::g_server = &s2;
        session x;
        s2.add(k_vsftpd_login).add("C: PWD");
        ASSERT_EQ(kxftpc_sess_login(&x.s, msg, sizeof msg), KXFTPC_OK);
        s2.ctrl->end = row.end;
        kxftpc_reply r = {};
        EXPECT_EQ(kxftpc_cmd(&x.s, "PWD", nullptr, &r, msg, sizeof msg), KXFTPC_E_CONN) << row.end;
        EXPECT_STREQ(msg, row.msg);
        EXPECT_EQ(x.s.connected, 0);
        kxftpc_reply_free(&r);
    }
    script::g_server = &sv;
}

/* -------------------------------------------------------------------- */
/*  Commands                                                            */
/* -------------------------------------------------------------------- */

TEST_F(fixture, refused_commands_send_nothing)
{
    logged_in(k_vsftpd_login);
    struct {
        const char *verb, *arg;
        int rc;
        const char *msg;
    } rows[] = {
        {"DELE", "/media/old.avi", KXFTPC_E_INTERNAL,
         "internal: DELE is not in the read-only op table"},
        {"retr", "/x", KXFTPC_E_INTERNAL, "internal: retr is not in the read-only op table"},
        {"CWD", "/media\nDELE /media/old.avi", KXFTPC_E_ARG,
         "a path or credential contains CR or LF: refused (command injection)"},
        {"RETR", "/media/a\rb", KXFTPC_E_ARG,
         "a path or credential contains CR or LF: refused (command injection)"},
    };
    size_t before = sv.sent.size();
    for (auto &row : rows) {
        kxftpc_reply r = {};
        EXPECT_EQ(kxftpc_cmd(&ss.s, row.verb, row.arg, &r, msg, sizeof msg), row.rc);
        EXPECT_STREQ(msg, row.msg);
        kxftpc_reply_free(&r);
    }
    EXPECT_EQ(sv.sent.size(), before);
    EXPECT_EQ(ss.s.connected, 1);
}

TEST_F(fixture, command_on_closed_session)
{
    kxftpc_reply r = {};
    EXPECT_EQ(kxftpc_cmd(&ss.s, "PWD", nullptr, &r, msg, sizeof msg), KXFTPC_E_CONN);
    EXPECT_STREQ(msg, "not connected");
    EXPECT_TRUE(sv.sent.empty());
}

TEST_F(fixture, short_write_loses_the_session)
{
    logged_in(k_vsftpd_login, "! short");
    kxftpc_reply r = {};
    EXPECT_EQ(kxftpc_cmd(&ss.s, "PWD", nullptr, &r, msg, sizeof msg), KXFTPC_E_CONN);
    EXPECT_STREQ(msg, "PWD: control connection error while sending");
    EXPECT_EQ(ss.s.connected, 0);
}

TEST(map_reply, classes)
{
    struct {
        int code, path, rc;
    } rows[] = {
        {450, 1, KXFTPC_E_NOT_FOUND}, {450, 0, KXFTPC_E_CONN},   {421, 1, KXFTPC_E_CONN},
        {451, 0, KXFTPC_E_CONN},      {530, 0, KXFTPC_E_AUTH},   {532, 1, KXFTPC_E_AUTH},
        {332, 0, KXFTPC_E_AUTH},      {550, 1, KXFTPC_E_NOT_FOUND}, {550, 0, KXFTPC_E_FAIL},
        {553, 1, KXFTPC_E_NOT_FOUND}, {501, 1, KXFTPC_E_FAIL},   {226, 0, KXFTPC_E_FAIL},
    };
    for (auto &row : rows)
        EXPECT_EQ(kxftpc_map_reply(row.code, row.path), row.rc) << row.code << "/" << row.path;
}

TEST(reply_code, forms)
{
    EXPECT_EQ(kxftpc_reply_code("220"), 220);
    EXPECT_EQ(kxftpc_reply_code("220-x"), 220);
    EXPECT_EQ(kxftpc_reply_code("599 x"), 599);
    EXPECT_EQ(kxftpc_reply_code("099 x"), -1);
    EXPECT_EQ(kxftpc_reply_code("22a x"), -1);
    EXPECT_EQ(kxftpc_reply_code("2201"), -1);
    EXPECT_EQ(kxftpc_reply_code("22"), -1);
    EXPECT_EQ(kxftpc_reply_code(nullptr), -1);
}

/* -------------------------------------------------------------------- */
/*  Goodbye and folders                                                 */
/* -------------------------------------------------------------------- */

/* The scripted transport, waiting out every read the script leaves unanswered as a socket
 * would, and remembering the longest time-out it was given. */
int g_read_timeout = 0;
int waiting_read(void *ctx, void *h, void *buf, int cap, int timeout)
{
    if (timeout > g_read_timeout) g_read_timeout = timeout;
    int n = script::t_read(ctx, h, buf, cap, timeout);
    if (n == -2) std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    return n;
}

TEST(drop, polite_quit_to_a_silent_server_waits_about_a_second_and_keeps_the_limits)
{
    kxftpc_transport timed = script::k_script;
    timed.read = waiting_read;
    server sv;
    script::g_server = &sv;
    session ss(&timed);
    char msg[512];
    sv.add(k_vsftpd_login);   /* QUIT is not in the script: the server goes silent */
    ASSERT_EQ(kxftpc_sess_login(&ss.s, msg, sizeof msg), KXFTPC_OK) << msg;
    kxftpc_limits_t before = kxftpc_limits;
    g_read_timeout = 0;
    auto t0 = std::chrono::steady_clock::now();
    kxftpc_sess_drop(&ss.s, 1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 900) << "QUIT's answer is awaited for about a second";
    EXPECT_LT(ms, 1500) << "QUIT waits at most one second, not io_ms";
    EXPECT_EQ(sv.write_timeout, 1000);
    EXPECT_LE(g_read_timeout, 1000);
    EXPECT_EQ(memcmp(&kxftpc_limits, &before, sizeof before), 0) << "the cap is the session's own";
    EXPECT_EQ(ss.s.io_cap, 0);
    EXPECT_EQ(ss.s.connected, 0);
    EXPECT_EQ(ss.s.ctrl.handle, nullptr);
    EXPECT_FALSE(sv.ctrl->open);
}

TEST_F(fixture, rude_drop_sends_nothing)
{
    logged_in(k_vsftpd_login);
    size_t before = sv.sent.size();
    kxftpc_sess_drop(&ss.s, 0);
    EXPECT_EQ(sv.sent.size(), before);
    EXPECT_FALSE(sv.ctrl->open);
}

}  // namespace
