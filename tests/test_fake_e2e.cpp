// End to end through the exported calls, as a host drives the library, with the simulated
// server as the transport: listings in every dialect, names that are not plain ASCII, links,
// ranged reads with drops and seeks in each abort style, refusals, and the password kept out
// of every text the library hands out.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every trace line goes to stderr; switched on before the library first looks at it.
const int k_trace = setenv("KXFTPC_TRACE", "1", 1);

constexpr int64_t k_now = 1700000000;
constexpr char k_pass[] = "yfis-vbyrzqzl-4";

struct Item {
    std::string name, path, kind;
    bool folder;
    int64_t size;
};

// The items of the last kxftpc_list, by display name.
std::map<std::string, Item> items(int count)
{
    std::map<std::string, Item> m;
    for (int i = 0; i < count; i++) {
        rapidjson::Document d;
        d.Parse(kxftpc_item_json(i));
        EXPECT_TRUE(d.IsObject()) << kxftpc_item_json(i);
        if (!d.IsObject()) continue;
        Item it{d["name"].GetString(), d["path"].GetString(), d["kind"].GetString(),
                d["folder"].GetBool(), d["size"].GetInt64()};
        m[it.name] = it;
    }
    return m;
}

std::string expect(const std::string &raw, int64_t offset, int64_t n)
{
    std::string s((size_t)n, '\0');
    int32_t got = kxftpc_fake_expect(raw.c_str(), offset, s.data(), (int32_t)n);
    s.resize(got > 0 ? (size_t)got : 0);
    return s;
}

std::string read_at(int32_t h, int64_t offset, int32_t n, int32_t *rc = nullptr)
{
    std::string s((size_t)n, '\0');
    int32_t got = kxftpc_read_at(h, offset, s.data(), n);
    if (rc) *rc = got;
    s.resize(got > 0 ? (size_t)got : 0);
    return s;
}

int32_t connect(int tls = 0)
{
    return kxftpc_connect("ftp.example.net", 21, "fakeuser", k_pass, tls);
}

class FakeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(k_trace, 0);
        kxftpc_use_fake();
        kxftpc_fake_reset();
        kxftpc_set_clock(k_now);
        kxftpc_set_limits(-1, -1, 3, 0);   // no pauses between retries
    }
    void TearDown() override
    {
        kxftpc_disconnect();
        kxftpc_fake_reset();
        kxftpc_use_sockets();
        kxftpc_set_clock(0);
        kxftpc_set_limits(10000, 30000, 3, 1000);
    }
};

// -------------------------------------------------------------------------------------------
// Listings and names
// -------------------------------------------------------------------------------------------

// A player's list shows what it can open; "ListAll" asks for the hidden names and the links
// that lead nowhere too (as links without a size), in every dialect that shows links.
TEST_F(FakeEndToEnd, ListAllKeepsHiddenNamesAndDanglingLinks)
{
    kxftpc_fake_set("anonymous", "1");
    kxftpc_fake_add("/pub/song.mp3", 0, 10, k_now, nullptr);
    kxftpc_fake_add("/pub/dangling", 2, -1, k_now, "gone");
    kxftpc_fake_add("/pub/.hidden", 0, 1, k_now, nullptr);
    const char *plain = R"({"HostName":"h","Path":"/pub"})";
    const char *all = R"({"HostName":"h","Path":"/pub","ListAll":"true"})";
    for (const char *dialect : {"unix", "mlsd"}) {
        SCOPED_TRACE(dialect);
        kxftpc_fake_set("dialect", dialect);
        ASSERT_EQ(kxftpc_list_json(plain, nullptr, nullptr, 0), 0) << kxftpc_last_error();
        std::string shown = kxftpc_result_json();
        ASSERT_EQ(kxftpc_list_json(all, nullptr, nullptr, 0), 0) << kxftpc_last_error();
        std::string everything = kxftpc_result_json();
        EXPECT_NE(shown.find("song.mp3"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("dangling"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(".hidden"), std::string::npos) << shown;
        EXPECT_NE(everything.find("\"name\":\".hidden\""), std::string::npos) << everything;
        EXPECT_NE(everything.find("\"name\":\"dangling\",\"path\":\"/pub/dangling\",\"folder\":false,"
                                  "\"kind\":\"link\",\"size\":-1,"),
                  std::string::npos)
            << everything;
        // The same pooled session lists for a player again, without them.
        ASSERT_EQ(kxftpc_list_json(plain, nullptr, nullptr, 0), 0) << kxftpc_last_error();
        EXPECT_EQ(std::string(kxftpc_result_json()), shown);
    }
}

TEST_F(FakeEndToEnd, EveryDialectRoundTripsNamesPathsAndLinks)
{
    const std::string utf8 = "\xe6\x97\xa5\xe6\x9c\xac.txt", gbk = "\xc4\xe3\xba\xc3.txt",
                      gbk_shown = "\xe4\xbd\xa0\xe5\xa5\xbd.txt", stray = "bad\xff name.bin";
    std::map<std::string, std::string> raw_of = {
        {"with space.mkv", "/pub/with space.mkv"}, {utf8, "/pub/" + utf8},
        {gbk_shown, "/pub/" + gbk}, {"to-file", "/pub/with space.mkv"}};
    for (auto &f : raw_of)
        if (f.first != "to-file") kxftpc_fake_add(f.second.c_str(), 0, 3000 + f.first.size(), k_now, nullptr);
    kxftpc_fake_add(("/pub/" + stray).c_str(), 0, 77, k_now, nullptr);
    kxftpc_fake_add("/pub/folder/inner.bin", 0, 5, k_now, nullptr);
    kxftpc_fake_add("/pub/to-folder", 2, -1, k_now, "folder");
    kxftpc_fake_add("/pub/to-file", 2, -1, k_now, "with space.mkv");
    kxftpc_fake_add("/pub/dangling", 2, -1, k_now, "gone");
    kxftpc_fake_add("/pub/.hidden", 0, 1, k_now, nullptr);

    for (const char *dialect : {"unix", "mlsd", "dos", "eplf"}) {
        SCOPED_TRACE(dialect);
        kxftpc_fake_set("dialect", dialect);
        bool links = strcmp(dialect, "unix") == 0 || strcmp(dialect, "mlsd") == 0;
        ASSERT_EQ(connect(), 0) << kxftpc_last_error();
        int n = kxftpc_list("/pub");
        ASSERT_EQ(n, links ? 7 : 5) << kxftpc_last_error();
        auto m = items(n);
        EXPECT_EQ(m.count("dangling"), 0u);
        EXPECT_EQ(m.count(".hidden"), 0u);
        // Every file item opens by its path and reads the node's bytes.
        for (auto &f : raw_of) {
            if (f.first == "to-file" && !links) continue;
            ASSERT_EQ(m.count(f.first), 1u) << f.first;
            int32_t h = kxftpc_open(m[f.first].path.c_str());
            ASSERT_GT(h, 0) << kxftpc_last_error();
            EXPECT_EQ(kxftpc_size(h), (int64_t)(3000 + (f.first == "to-file" ? 14 : f.first.size())));
            EXPECT_EQ(read_at(h, 17, 100), expect(f.second, 17, 100)) << f.first;
            kxftpc_close(h);
        }
        // The name with a stray byte is shown repaired but its path still leads to the node.
        int stray_seen = 0;
        for (auto &it : m) {
            if (it.second.path.find("bad") == std::string::npos) continue;
            stray_seen++;
            int32_t h = kxftpc_open(it.second.path.c_str());
            ASSERT_GT(h, 0) << kxftpc_last_error();
            EXPECT_EQ(read_at(h, 0, 100), expect("/pub/" + stray, 0, 100));
            kxftpc_close(h);
        }
        EXPECT_EQ(stray_seen, 1);
        std::string folder = m["folder"].path;
        ASSERT_EQ(kxftpc_list(folder.c_str()), 1) << kxftpc_last_error();
        if (links) {
            EXPECT_TRUE(m["to-folder"].folder);
            ASSERT_EQ(kxftpc_list(m["to-folder"].path.c_str()), 1) << kxftpc_last_error();
            EXPECT_EQ(items(1).count("inner.bin"), 1u);
        }
        kxftpc_disconnect();
    }
}

TEST_F(FakeEndToEnd, ServerQuirksAndRefusals)
{
    kxftpc_fake_add("/pub/a.bin", 0, 1000, k_now, nullptr);
    struct {
        const char *name;
        std::vector<std::pair<const char *, const char *>> options;
        int tls, connect_rc, list_rc, read_rc;
    } cases[] = {
        {"EPSV unknown", {{"epsv", "0"}}, 0, 0, 1, 100},
        {"MLSD advertised but broken", {{"mlsd_broken", "1"}}, 0, 0, 1, 100},
        {"SIZE unknown", {{"size", "0"}}, 0, 0, 1, 100},
        {"REST unknown: no ranged reads", {{"rest", "0"}}, 0, 0, 1, KXFTPC_E_UNSUPPORTED},
        {"TLS required and given", {{"tls", "1"}, {"require_tls", "1"}}, 1, 0, 1, 100},
        {"TLS required, not asked for", {{"tls", "1"}, {"require_tls", "1"}}, 0, KXFTPC_E_AUTH, 0, 0},
        {"TLS asked for, not offered", {}, 1, KXFTPC_E_UNSUPPORTED, 0, 0},
        {"control connections refused", {{"connect", "refuse"}}, 0, KXFTPC_E_CONN, 0, 0},
        {"data connections refused", {{"data_connect", "refuse"}}, 0, 0, KXFTPC_E_CONN, 0},
        {"PASV address that is not the server", {{"epsv", "0"}, {"pasv_ip", "93.184.216.34"}}, 0,
         0, 1, 100},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        kxftpc_fake_reset();
        kxftpc_fake_add("/pub/a.bin", 0, 1000, k_now, nullptr);
        for (auto &o : c.options) kxftpc_fake_set(o.first, o.second);
        ASSERT_EQ(connect(c.tls), c.connect_rc) << kxftpc_last_error();
        if (c.connect_rc) {
            EXPECT_STRNE(kxftpc_last_error(), "");
            continue;
        }
        EXPECT_EQ(kxftpc_list("/pub"), c.list_rc) << kxftpc_last_error();
        if (c.list_rc != 1) continue;
        int32_t h = kxftpc_open("/pub/a.bin");
        ASSERT_GT(h, 0) << kxftpc_last_error();
        int32_t rc;
        std::string got = read_at(h, 900, 500, &rc);
        EXPECT_EQ(rc, c.read_rc) << kxftpc_last_error();
        if (rc > 0) {
            EXPECT_EQ(got, expect("/pub/a.bin", 900, 100));
        } else {
            EXPECT_EQ(kxftpc_fake_calls("RETR"), 0);
        }
        kxftpc_close(h);
        kxftpc_disconnect();
    }
}

TEST_F(FakeEndToEnd, The65thConnectionIsRefused)
{
    const kxftpc_transport *t = kxftpc_fake_transport();
    std::vector<void *> held;
    char err[256];
    void *h;
    while (t->connect(nullptr, "192.0.2.21", 21, 0, &h, err, sizeof err) == 0) held.push_back(h);
    EXPECT_EQ(held.size(), 64u);
    EXPECT_EQ(connect(), KXFTPC_E_CONN);
    EXPECT_NE(strstr(kxftpc_last_error(), "fake: too many connections"), nullptr) << kxftpc_last_error();
    t->close(nullptr, held.back());
    held.pop_back();
    EXPECT_EQ(connect(), 0) << kxftpc_last_error();
    kxftpc_disconnect();
    for (void *c : held) t->close(nullptr, c);
}

// -------------------------------------------------------------------------------------------
// Ranged reads
// -------------------------------------------------------------------------------------------

TEST_F(FakeEndToEnd, DroppedTransfersAreRetriedUntilTheDropsRunOut)
{
    const int64_t size = 1 << 20;
    const int64_t offsets[] = {0, 5000, 5001, 300000, 100, size - 50, 700000, 12};
    struct {
        const char *after, *times;
    } cases[] = {{"3000", "1"}, {"3000", "2"}, {"3000", "-1"}, {"0", "-1"}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("drop_after ") + c.after + ", drop_times " + c.times);
        kxftpc_fake_reset();
        kxftpc_fake_add("/f.bin", 0, size, 0, nullptr);
        kxftpc_fake_set("drop_after", c.after);
        kxftpc_fake_set("drop_times", c.times);
        ASSERT_EQ(connect(), 0) << kxftpc_last_error();
        int32_t h = kxftpc_open("/f.bin");
        ASSERT_GT(h, 0) << kxftpc_last_error();
        bool forever = strcmp(c.times, "-1") == 0, nothing = strcmp(c.after, "0") == 0;
        for (int64_t off : offsets) {
            int32_t rc;
            std::string got = read_at(h, off, 8000, &rc);
            if (nothing) {
                // No transfer ever delivers a byte: the retries are spent, then the read fails.
                EXPECT_EQ(rc, KXFTPC_E_CONN);
                EXPECT_NE(strstr(kxftpc_last_error(), "(after 3 retries)"), nullptr)
                    << kxftpc_last_error();
            } else if (forever) {
                // Every transfer stops after 3000 bytes; what arrived is returned.
                ASSERT_GT(rc, 0) << kxftpc_last_error();
                EXPECT_EQ(got, expect("/f.bin", off, rc)) << "offset " << off;
            } else {
                EXPECT_EQ(got, expect("/f.bin", off, 8000)) << "offset " << off << ": "
                                                            << kxftpc_last_error();
            }
        }
        kxftpc_close(h);
        kxftpc_disconnect();
    }
}

TEST_F(FakeEndToEnd, SeeksBackwardsAndFarForwardsInEveryAbortStyle)
{
    const int64_t size = 8 << 20;
    const int64_t offsets[] = {0, 65536, 4096, 6000000, 6000000 + 65536, 6100000, 10, size - 3};
    for (const char *style : {"", "proftpd", "pureftpd", "ftpsrv"}) {
        SCOPED_TRACE(*style ? style : "default");
        kxftpc_fake_reset();
        kxftpc_fake_add("/v/movie.mkv", 0, size, 0, nullptr);
        if (*style) kxftpc_fake_set("abor_style", style);
        ASSERT_EQ(connect(), 0) << kxftpc_last_error();
        int32_t h = kxftpc_open("/v/movie.mkv");
        ASSERT_GT(h, 0) << kxftpc_last_error();
        for (int64_t off : offsets)
            EXPECT_EQ(read_at(h, off, 65536), expect("/v/movie.mkv", off, 65536))
                << "offset " << off << ": " << kxftpc_last_error();
        kxftpc_close(h);
        // The control connection is still in step afterwards. A server that throws away what
        // came behind an ABOR (pure-ftpd) or answers ABOR after the next command (ftp-srv) costs
        // one new login, then gets ABOR alone.
        EXPECT_EQ(kxftpc_list("/v"), 1) << kxftpc_last_error();
        bool alone = strcmp(style, "pureftpd") == 0 || strcmp(style, "ftpsrv") == 0;
        EXPECT_EQ(kxftpc_fake_calls("USER"), alone ? 2 : 1);
        kxftpc_disconnect();
    }
}

// The connection breaks after every command count in turn, across login, listing and
// transfer. Each call ends in success with the right result or in a connection error.
TEST_F(FakeEndToEnd, ConnectionDropsAtEveryPosition)
{
    for (int n = 1; n <= 20; n++) {
        for (bool next : {false, true}) {
            SCOPED_TRACE((next ? "drop_next at command " : "close_after ") + std::to_string(n));
            kxftpc_fake_reset();
            kxftpc_fake_add("/d/f.bin", 0, 50000, 0, nullptr);
            kxftpc_fake_add("/d/ln", 2, -1, 0, "f.bin");
            if (!next) kxftpc_fake_set("close_after", std::to_string(n).c_str());
            std::vector<int32_t> rcs;
            int32_t h = 0;
            // drop_next is armed once, between calls, when n commands have been seen.
            bool armed = false;
            auto arm = [&] {
                if (next && !armed && kxftpc_fake_calls(nullptr) >= n) {
                    kxftpc_fake_set("drop_next", "");
                    armed = true;
                }
            };
            arm();
            int32_t rc = connect();
            rcs.push_back(rc);
            if (rc == 0) {
                arm();
                rc = kxftpc_list("/d");
                EXPECT_TRUE(rc == 2 || rc == KXFTPC_E_CONN) << rc << " " << kxftpc_last_error();
                arm();
                h = kxftpc_open("/d/ln");
                EXPECT_TRUE(h > 0 || h == KXFTPC_E_CONN) << h << " " << kxftpc_last_error();
                for (int64_t off : {0, 40000, 100}) {
                    if (h <= 0) break;
                    arm();
                    int32_t r;
                    std::string got = read_at(h, off, 5000, &r);
                    EXPECT_TRUE(r == KXFTPC_E_CONN || got == expect("/d/f.bin", off, 5000))
                        << off << ": " << r << " " << kxftpc_last_error();
                }
            } else {
                EXPECT_EQ(rc, KXFTPC_E_CONN) << kxftpc_last_error();
            }
            if (h > 0) kxftpc_close(h);
            kxftpc_disconnect();
        }
    }
}

TEST_F(FakeEndToEnd, ResetClosesPooledSessionsAndKeepsTheLockOrder)
{
    kxftpc_fake_add("/d/f", 0, 10, 0, nullptr);
    ASSERT_EQ(connect(), 0) << kxftpc_last_error();
    kxftpc_fake_reset();
    EXPECT_EQ(kxftpc_list("/"), KXFTPC_E_USAGE);   // the current session went with the pool
    kxftpc_fake_add("/d/f", 0, 10, 0, nullptr);
    ASSERT_EQ(connect(), 0) << kxftpc_last_error();
    EXPECT_EQ(kxftpc_fake_calls("USER"), 1);

    // The engine drives the server on one thread while another reconfigures and resets it.
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        for (int i = 0; i < 200; i++) {
            if (connect() == 0) kxftpc_list("/d");
            kxftpc_disconnect();
        }
        stop = true;
    });
    while (!stop) {
        kxftpc_fake_set("dialect", "mlsd");
        kxftpc_fake_add("/d/f", 0, 10, 0, nullptr);
        kxftpc_fake_log();
        kxftpc_fake_calls(nullptr);
        kxftpc_fake_reset();
    }
    engine.join();
}

// -------------------------------------------------------------------------------------------
// The password
// -------------------------------------------------------------------------------------------

TEST_F(FakeEndToEnd, NoPasswordInLogTextsTracesOrReports)
{
    kxftpc_fake_add("/pub/a.bin", 0, 10, 0, nullptr);
    std::string seen;
    testing::internal::CaptureStderr();
    ASSERT_EQ(connect(), 0) << kxftpc_last_error();
    seen += kxftpc_session_json();
    kxftpc_list("/pub");
    seen += kxftpc_result_json();
    seen += kxftpc_item_json(0);
    kxftpc_fake_set("pass", "other");
    kxftpc_fake_set("reply.PASS", (std::string("530 Login incorrect for ") + k_pass).c_str());
    EXPECT_EQ(kxftpc_connect("other.example.net", 21, "fakeuser", k_pass, 0), KXFTPC_E_AUTH);
    seen += kxftpc_last_error();
    const char settings[] = "{\"HostName\":\"ftp.example.net\",\"UserName\":\"fakeuser\","
                            "\"Password\":\"yfis-vbyrzqzl-4\",\"Path\":\"/pub\"}";
    char out[4096];
    kxftpc_fake_set("reply.PASS", nullptr);
    kxftpc_fake_set("pass", nullptr);
    kxftpc_validate(settings, out, sizeof out);
    seen += out;
    kxftpc_list_json(settings, nullptr, out, sizeof out);
    seen += out;
    seen += kxftpc_session_json();
    std::string trace = testing::internal::GetCapturedStderr();
    std::string log = kxftpc_fake_log();
    EXPECT_EQ(seen.find(k_pass), std::string::npos) << seen;
    EXPECT_EQ(trace.find(k_pass), std::string::npos) << trace;
    EXPECT_EQ(log.find(k_pass), std::string::npos) << log;
    EXPECT_NE(trace.find("PASS"), std::string::npos) << "no trace was written";
    EXPECT_NE(log.find("C: PASS ***"), std::string::npos);
}

}  // namespace
