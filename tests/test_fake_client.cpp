// The protocol client against the simulated server: login, listings in every dialect, sizes
// and ranged transfers run through the simulated transport, with the server's options steering
// what the client has to cope with.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

constexpr int64_t k_now = 1700000000;   // 2023-11-14 22:13:20 UTC
// Every session logs in with this password. The last test searches the fake's log and a failure
// message for this exact string, so it must be a string that no reply or log line could contain
// for any other reason.
constexpr char k_pass[] = "yfis-vbyrzqzl-4";

// Owns one client session pointed at the fake transport. The host, user and password are heap
// copies freed in the destructor, so a Session must not be copied; a bitwise copy would free them
// twice. The vector of 64 below builds each one in place.
struct Session {
    kxftpc_sess s = {};
    char msg[512] = "";
    // Only the TLS test passes a nonzero tls; every other test logs in plainly.
    explicit Session(int tls = 0)
    {
        s.host = kxftpc_strdup("ftp.example.net");
        s.user = kxftpc_strdup("fakeuser");
        s.password = kxftpc_strdup(k_pass);
        s.port = 21;
        s.tls = tls;
        s.transport = kxftpc_fake_transport();
    }
    ~Session()
    {
        {
            // The session is dropped under the engine lock before its strings are freed, so
            // teardown still sees a valid host, user and password.
            std::lock_guard<std::mutex> hold(kxftpc_engine_lock);
            kxftpc_sess_drop(&s, 1);
        }
        free(s.host);
        free(s.user);
        free(s.password);
    }
    int login() { return kxftpc_sess_login(&s, msg, sizeof msg); }
    // Clearing *out first means a failed listing still leaves an empty list that
    // kxftpc_entries_free can take. ListingsSurviveServerQuirks frees l after failing calls as
    // well.
    int list(const char *folder, kxftpc_entries *out)
    {
        *out = {};
        return kxftpc_do_list(&s, folder, out, msg, sizeof msg);
    }
    // Starts a retrieval at offset; read then pulls its bytes.
    int start(const char *path, int64_t offset)
    {
        return kxftpc_start_retr(&s, path, offset, 1, msg, sizeof msg);
    }
    // Reads the running transfer until its end or until limit bytes; the last read's result.
    int read(std::string *out, size_t limit = SIZE_MAX, int piece = 70000)
    {
        std::vector<char> buf((size_t)piece);
        while (out->size() < limit) {
            // want is capped by what is left of limit. With limit 20000 and piece 70000, one read
            // asks for 20000, the loop ends with exactly limit bytes, and it returns 1, not the
            // end-of-data 0.
            int want = (int)std::min<size_t>((size_t)piece, limit - out->size());
            int got = kxftpc_xfer_read(&s, buf.data(), want, msg, sizeof msg);
            // Zero for the end of data or a negative error code is returned as is. Bytes already
            // appended stay in out, which the drop test checks.
            if (got <= 0) return got;
            out->append(buf.data(), (size_t)got);
        }
        return 1;
    }
};

// Asks the fake for n bytes of its generated content from offset, cut to what it returns. For a
// 300000-byte file, offset 299999 with n 300000 gives 1 byte, and an offset equal to the size
// gives an empty string.
std::string expect(const char *path, int64_t offset, int64_t n)
{
    std::string s((size_t)n, '\0');
    int32_t got = kxftpc_fake_expect(path, offset, s.data(), (int32_t)n);
    s.resize(got > 0 ? (size_t)got : 0);
    return s;
}

class FakeClient : public ::testing::Test {
protected:
    // Each test starts from an empty fake server and a fixed clock. TearDown resets both again so
    // nothing carries into the next test.
    void SetUp() override
    {
        kxftpc_fake_reset();
        kxftpc_set_clock(k_now);
    }
    void TearDown() override
    {
        kxftpc_fake_reset();
        kxftpc_set_clock(0);
    }
};

struct Seen {
    int32_t kind, folder;
    int64_t size;
};

// Keys entries by name; a repeated name keeps only the last entry, so size() counts distinct
// names.
std::map<std::string, Seen> by_name(const kxftpc_entries &l)
{
    std::map<std::string, Seen> m;
    for (size_t i = 0; i < l.count; i++)
        m[l.items[i].name] = {l.items[i].kind, l.items[i].folder, l.items[i].size};
    return m;
}

// -------------------------------------------------------------------------------------------
// Listings
// -------------------------------------------------------------------------------------------

// Names with spaces, UTF-8, GBK and stray bytes, a folder and links of every sort, in each
// dialect; every name found lists or reads the same node again.
TEST_F(FakeClient, EveryDialectListsTheTreeAndNamesLeadBackToTheirNodes)
{
    const std::string gbk = "\xc4\xe3\xba\xc3.txt", stray = "bad\xff\xfe name.bin";
    // 5000000000 does not fit in 32 bits, so this size checks that listings carry 64-bit sizes.
    kxftpc_fake_add("/pub/with space.mkv", 0, 5000000000LL, 946686600, nullptr);
    kxftpc_fake_add("/pub/\xe6\x97\xa5\xe6\x9c\xac.txt", 0, 7, k_now, nullptr);
    kxftpc_fake_add(("/pub/" + gbk).c_str(), 0, 11, k_now, nullptr);
    kxftpc_fake_add(("/pub/" + stray).c_str(), 0, 13, k_now, nullptr);
    kxftpc_fake_add("/pub/folder/inner.bin", 0, 3, k_now, nullptr);
    kxftpc_fake_add("/pub/to-folder", 2, -1, k_now, "folder");
    kxftpc_fake_add("/pub/to-file", 2, -1, k_now, "/pub/with space.mkv");
    kxftpc_fake_add("/pub/dangling", 2, -1, k_now, "nowhere");

    // Only the unix and mlsd dialects carry links. Without them the listing holds 5 names: the
    // four files plus folder. With them, to-folder and to-file make 7, and dangling never appears
    // in either case.
    for (const char *dialect : {"unix", "mlsd", "dos", "eplf"}) {
        SCOPED_TRACE(dialect);
        kxftpc_fake_set("dialect", dialect);
        bool links = strcmp(dialect, "unix") == 0 || strcmp(dialect, "mlsd") == 0;
        Session ss;
        ASSERT_EQ(ss.login(), KXFTPC_OK) << ss.msg;
        kxftpc_entries l;
        ASSERT_EQ(ss.list("/pub", &l), KXFTPC_OK) << ss.msg;
        auto m = by_name(l);
        kxftpc_entries_free(&l);
        EXPECT_EQ(m.size(), links ? 7u : 5u);
        EXPECT_EQ(m.count("dangling"), 0u);
        EXPECT_EQ(m["with space.mkv"].size, 5000000000LL);
        EXPECT_EQ(m["folder"].kind, KXFTPC_K_DIR);
        // Each odd name must lead back to its node through its exact bytes. The 100 requested
        // bytes from offset 2 are cut by expect to the file's length, so 7, 11 and 13 bytes give
        // 5, 9 and 11 bytes.
        for (const std::string &name : {std::string("\xe6\x97\xa5\xe6\x9c\xac.txt"), gbk, stray}) {
            ASSERT_EQ(m.count(name), 1u) << name;
            std::string got;
            ASSERT_EQ(ss.start(("/pub/" + name).c_str(), 2), KXFTPC_OK) << ss.msg;
            EXPECT_EQ(ss.read(&got), 0) << ss.msg;
            EXPECT_EQ(got, expect(("/pub/" + name).c_str(), 2, 100)) << name;
        }
        if (links) {
            // The folder link is reported as a folder, the file link carries its target's size,
            // and listing through the folder link shows the one entry inner.bin.
            EXPECT_EQ(m["to-folder"].folder, 1);
            EXPECT_EQ(m["to-file"].size, 5000000000LL);
            ASSERT_EQ(ss.list("/pub/to-folder", &l), KXFTPC_OK) << ss.msg;
            EXPECT_EQ(l.count, 1u);
            kxftpc_entries_free(&l);
        }
    }
}

TEST_F(FakeClient, ListingsSurviveServerQuirks)
{
    kxftpc_fake_add("/pub/a.bin", 0, 10, k_now, nullptr);
    // Each case names the fake's options to set, the listing result expected, a log line that must
    // appear and, optionally, one that must not.
    struct {
        const char *name;
        std::vector<std::pair<const char *, const char *>> options;
        int rc;
        const char *in_log;   // a line the log must show
        const char *not_in_log = nullptr;
    } cases[] = {
        {"MLSD advertised but unknown", {{"mlsd_broken", "1"}}, KXFTPC_OK, "C: LIST\n"},
        {"EPSV unknown", {{"epsv", "0"}}, KXFTPC_OK, "C: PASV\n"},
        {"PASV names a private address", {{"epsv", "0"}, {"pasv_ip", "10.0.0.5"}}, KXFTPC_OK,
         "D: connect 192.0.2.21:"},
        {"PASV names a public host that is not the server", {{"epsv", "0"}, {"pasv_ip", "93.184.216.34"}},
         KXFTPC_OK, "D: connect 192.0.2.21:", "unreachable"},
        {"data connections refused", {{"data_connect", "refuse"}}, KXFTPC_E_CONN, "C: EPSV\n"},
        {"fixed listing in the DOS format", {{"dialect", "unix"}}, KXFTPC_OK, "C: LIST\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the fake and re-adds the file, so options from an earlier case never
        // carry over.
        kxftpc_fake_reset();
        kxftpc_fake_add("/pub/a.bin", 0, 10, k_now, nullptr);
        // This case sets dialect unix yet supplies a canned DOS-format listing for /pub. It passes
        // only if a.bin with size 10 is still parsed out of that text.
        if (strcmp(c.name, "fixed listing in the DOS format") == 0)
            kxftpc_fake_listing("/pub", "11-14-23  09:13PM                   10 a.bin\r\n");
        for (auto &o : c.options) kxftpc_fake_set(o.first, o.second);
        Session ss;
        ASSERT_EQ(ss.login(), KXFTPC_OK) << ss.msg;
        kxftpc_entries l;
        EXPECT_EQ(ss.list("/pub", &l), c.rc) << ss.msg;
        if (c.rc == KXFTPC_OK) {
            ASSERT_EQ(l.count, 1u);
            EXPECT_STREQ(l.items[0].name, "a.bin");
            EXPECT_EQ(l.items[0].size, 10);
        } else {
            // A failed listing only has to leave a non-empty message.
            EXPECT_NE(ss.msg[0], 0);
        }
        kxftpc_entries_free(&l);
        // Log lines are prefixed C: for client, S: for server and D: for transport events. in_log
        // shows which command the client fell back to or where it opened the data connection. The
        // second PASV case also forbids "unreachable" anywhere in the log.
        EXPECT_NE(strstr(kxftpc_fake_log(), c.in_log), nullptr) << kxftpc_fake_log();
        if (c.not_in_log) {
            EXPECT_EQ(strstr(kxftpc_fake_log(), c.not_in_log), nullptr) << kxftpc_fake_log();
        }
    }
}

// -------------------------------------------------------------------------------------------
// Ranged transfers
// -------------------------------------------------------------------------------------------

TEST_F(FakeClient, ReadsAtAnyOffsetDeliverTheGeneratedContent)
{
    const int64_t size = 300000;
    kxftpc_fake_add("/m/f.bin", 0, size, 0, nullptr);
    kxftpc_fake_add("/m/ln", 2, -1, 0, "f.bin");
    Session ss;
    ASSERT_EQ(ss.login(), KXFTPC_OK) << ss.msg;
    // The offsets cover the start, just below a 4096 boundary, just past 65536, the last byte, and
    // the size itself, which must give an empty read. Reading in 4093-byte pieces keeps chunks off
    // those boundaries. Every read goes through /m/ln, whose target f.bin is relative to /m.
    for (int64_t off : {(int64_t)0, (int64_t)1, (int64_t)4095, (int64_t)65539, size - 1, size}) {
        std::string got;
        ASSERT_EQ(ss.start("/m/ln", off), KXFTPC_OK) << ss.msg;
        EXPECT_EQ(ss.read(&got, SIZE_MAX, 4093), 0) << ss.msg;
        EXPECT_EQ(got, expect("/m/f.bin", off, size)) << "offset " << off;
    }
    int64_t sz = -1;
    // SIZE through the link reports the target's 300000 bytes.
    EXPECT_EQ(kxftpc_do_size(&ss.s, "/m/ln", &sz, ss.msg, sizeof ss.msg), KXFTPC_OK);
    EXPECT_EQ(sz, size);
}

// Abandoning a transfer midway, backwards or far forwards, in each server's abort style: the
// next transfer starts cleanly and the control connection stays in step.
TEST_F(FakeClient, RestartsAfterAbortsInEveryStyle)
{
    kxftpc_fake_add("/m/f.bin", 0, 1 << 20, 0, nullptr);
    for (const char *style : {"", "proftpd", "pureftpd"}) {
        SCOPED_TRACE(*style ? style : "default");
        // The empty style clears the option with nullptr, giving the fake's default abort
        // behaviour.
        kxftpc_fake_set("abor_style", *style ? style : nullptr);
        Session ss;
        ASSERT_EQ(ss.login(), KXFTPC_OK) << ss.msg;
        // The offsets jump back and forth, so each start abandons an unfinished transfer. read
        // stops at the 20000 limit and returns 1, never reaching the end.
        for (int64_t off : {500000LL, 1000LL, 900000LL, 0LL}) {
            std::string got;
            int rc = ss.start("/m/f.bin", off);
            /* A server that drops what came behind an ABOR (pure-ftpd) costs one new login;
             * from then on ABOR travels alone. */
            if (rc == KXFTPC_E_CONN && !strcmp(style, "pureftpd") && ss.s.abor_alone) {
                ASSERT_EQ(ss.login(), KXFTPC_OK) << ss.msg;
                rc = ss.start("/m/f.bin", off);
            }
            ASSERT_EQ(rc, KXFTPC_OK) << ss.msg;
            EXPECT_EQ(ss.read(&got, 20000), 1) << ss.msg;
            EXPECT_EQ(got, expect("/m/f.bin", off, 20000)) << "offset " << off;
        }
        // The last transfer is aborted explicitly. The SIZE after it passes only if replies still
        // pair with their commands.
        ASSERT_EQ(kxftpc_abort_xfer(&ss.s, ss.msg, sizeof ss.msg), KXFTPC_OK) << ss.msg;
        int64_t sz = -1;
        EXPECT_EQ(kxftpc_do_size(&ss.s, "/m/f.bin", &sz, ss.msg, sizeof ss.msg), KXFTPC_OK) << ss.msg;
        EXPECT_EQ(sz, 1 << 20);
    }
}

TEST_F(FakeClient, DroppedTransfersFailAsConnectionErrors)
{
    kxftpc_fake_add("/f", 0, 100000, 0, nullptr);
    // The data connection breaks after 40000 bytes. From offset 100 the client gets bytes 100 to
    // 40099, and the break falls mid-chunk: 40000 is 2 × 16384 + 7232.
    kxftpc_fake_set("drop_after", "40000");
    Session ss;
    ASSERT_EQ(ss.login(), KXFTPC_OK) << ss.msg;
    std::string got;
    ASSERT_EQ(ss.start("/f", 100), KXFTPC_OK) << ss.msg;
    EXPECT_EQ(ss.read(&got, SIZE_MAX, 16384), KXFTPC_E_CONN);
    EXPECT_EQ(got, expect("/f", 100, 40000));
    EXPECT_NE(ss.msg[0], 0);
    // The drop was the only one: the next transfer is whole.
    got.clear();
    ASSERT_EQ(ss.start("/f", 0), KXFTPC_OK) << ss.msg;
    EXPECT_EQ(ss.read(&got), 0) << ss.msg;
    EXPECT_EQ(got.size(), 100000u);
}

TEST_F(FakeClient, MissingSizeAndRestAreReportedAsUnsupported)
{
    kxftpc_fake_add("/f", 0, 1000, 0, nullptr);
    // With SIZE and REST both off, SIZE is unsupported, and a nonzero offset fails before any RETR
    // is sent.
    kxftpc_fake_set("size", "0");
    kxftpc_fake_set("rest", "0");
    Session ss;
    ASSERT_EQ(ss.login(), KXFTPC_OK) << ss.msg;
    int64_t sz = 0;
    EXPECT_EQ(kxftpc_do_size(&ss.s, "/f", &sz, ss.msg, sizeof ss.msg), KXFTPC_E_UNSUPPORTED);
    EXPECT_EQ(ss.start("/f", 10), KXFTPC_E_UNSUPPORTED);
    EXPECT_EQ(kxftpc_fake_calls("RETR"), 0);
    std::string got;
    ASSERT_EQ(ss.start("/f", 0), KXFTPC_OK) << ss.msg;   // from the start REST is not needed
    EXPECT_EQ(ss.read(&got), 0);
    EXPECT_EQ(got, expect("/f", 0, 1000));
}

// -------------------------------------------------------------------------------------------
// Login, TLS, refusals, drops
// -------------------------------------------------------------------------------------------

TEST_F(FakeClient, TlsIsNegotiatedOnControlAndDataConnections)
{
    // The server offers TLS and refuses a plain login as an authentication error. The TLS session
    // must log in, list the single entry /f at the root, and show both TLS on control and a PROT
    // reply for data.
    kxftpc_fake_set("tls", "1");
    kxftpc_fake_set("require_tls", "1");
    kxftpc_fake_add("/f", 0, 100, 0, nullptr);
    {
        Session plain;
        EXPECT_EQ(plain.login(), KXFTPC_E_AUTH) << plain.msg;
    }
    Session ss(1);
    ASSERT_EQ(ss.login(), KXFTPC_OK) << ss.msg;
    kxftpc_entries l;
    ASSERT_EQ(ss.list("/", &l), KXFTPC_OK) << ss.msg;
    EXPECT_EQ(l.count, 1u);
    kxftpc_entries_free(&l);
    std::string log = kxftpc_fake_log();
    EXPECT_NE(log.find("D: TLS on control\n"), std::string::npos);
    EXPECT_NE(log.find("S: 200 PROT now Private.\n"), std::string::npos) << log;
}

TEST_F(FakeClient, RefusedControlConnectionsAndTooManyConnections)
{
    kxftpc_fake_set("connect", "refuse");
    {
        Session ss;
        EXPECT_EQ(ss.login(), KXFTPC_E_CONN);
        // The whole message text is checked, host and port included.
        EXPECT_STREQ(ss.msg, "connect ftp.example.net:21: Connection refused (fake connect=refuse)");
    }
    kxftpc_fake_set("connect", nullptr);
    // All 64 sessions stay logged in at once, and the test expects the next connection to be
    // refused with the fake's own message.
    std::vector<Session> many(64);
    for (Session &s : many) ASSERT_EQ(s.login(), KXFTPC_OK) << s.msg;
    Session extra;
    EXPECT_EQ(extra.login(), KXFTPC_E_CONN);
    EXPECT_STREQ(extra.msg, "connect ftp.example.net:21: fake: too many connections");
}

// The connection breaks at every command of a login, a listing and a transfer in turn: each
// step fails as a connection error with a message, never a crash, a hang or a wrong result.
TEST_F(FakeClient, ConnectionDropsAtEveryCommand)
{
    // close_after n drops command n + 1; drop_next set before phase p drops its first command.
    // A clean run (close_after 0) counts the commands there are to break.
    int commands = 0;
    // The first pass, with n 0, runs before commands is known. Its clean run sets commands, and n
    // then counts up to it.
    for (int n = 0; n == 0 || n <= commands; n++) {
        for (int phase = -1; phase < 3; phase++) {
            // The drop_next phases run only once, on the n 0 pass.
            if (phase >= 0 && n > 0) continue;
            SCOPED_TRACE(phase < 0 ? "close_after " + std::to_string(n)
                                   : "drop_next before phase " + std::to_string(phase));
            kxftpc_fake_reset();
            kxftpc_fake_add("/d/f", 0, 5000, 0, nullptr);
            kxftpc_fake_add("/d/ln", 2, -1, 0, "f");
            if (phase < 0) kxftpc_fake_set("close_after", std::to_string(n).c_str());
            Session ss;
            kxftpc_entries l = {};
            std::string got;
            int rc = KXFTPC_OK;
            // Login, list and start run in that order and stop at the first failure. drop_next is
            // armed just before the chosen phase.
            for (int p = 0; p < 3 && rc == KXFTPC_OK; p++) {
                if (p == phase) kxftpc_fake_set("drop_next", "");
                rc = p == 0 ? ss.login() : p == 1 ? ss.list("/d", &l) : ss.start("/d/ln", 10);
            }
            if (rc == KXFTPC_OK) rc = ss.read(&got);
            kxftpc_entries_free(&l);
            EXPECT_TRUE(rc == KXFTPC_OK || rc == KXFTPC_E_CONN) << rc << " " << ss.msg;
            if (rc == KXFTPC_E_CONN) {
                EXPECT_NE(ss.msg[0], 0);
            } else {
                EXPECT_EQ(got, expect("/d/f", 10, 5000));
            }
            if (phase < 0 && n == 0) {
                ASSERT_EQ(rc, KXFTPC_OK);   // 0 means never
                // kxftpc_fake_calls(nullptr) counts every command of the clean run.
                commands = kxftpc_fake_calls(nullptr);
            }
            // Every drop_next run must fail. close_after n must fail for n from 1 to commands - 1,
            // while n equal to commands drops a command that never comes. With 12 commands,
            // close_after 11 breaks command 12, but close_after 12 completes.
            EXPECT_EQ(rc, phase >= 0 || (n > 0 && n < commands) ? KXFTPC_E_CONN : KXFTPC_OK);
        }
    }
}

TEST_F(FakeClient, NoPasswordInTheLog)
{
    kxftpc_fake_add("/f", 0, 10, 0, nullptr);
    {
        Session ss;
        ASSERT_EQ(ss.login(), KXFTPC_OK) << ss.msg;
    }
    // The server's password changes, so the second login fails. Neither its message nor the log
    // may hold k_pass, and the first login must show PASS masked as ***.
    kxftpc_fake_set("pass", "other");
    {
        Session ss;
        EXPECT_EQ(ss.login(), KXFTPC_E_AUTH);
        EXPECT_EQ(std::string(ss.msg).find(k_pass), std::string::npos) << ss.msg;
    }
    std::string log = kxftpc_fake_log();
    EXPECT_EQ(log.find(k_pass), std::string::npos) << log;
    EXPECT_NE(log.find("C: PASS ***\nS: 230 Login successful.\n"), std::string::npos) << log;
}

}  // namespace
