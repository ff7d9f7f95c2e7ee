/*
 * The protocol client against a real vsftpd on loopback, over the socket transport: login,
 * LIST with link probes, sizes, ranged reads compared byte for byte with the file on disk, an
 * abort in the middle of a transfer followed by more work on the same session, and goodbye.
 *
 * The server is started by scripts/servers (scripts/test does it), which writes vsftpd.env.
 * Without it these tests skip, except under CI=true, where a missing server is a failure.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kxftpc_internal.h"
#include "servers_env.h"


namespace {

struct vsftpd : ::testing::Test {
    server_env env;
    kxftpc_sess s = {};
    char msg[512] = "";

    void SetUp() override
    {
        bool ci = getenv("CI") && strcmp(getenv("CI"), "true") == 0;
        REQUIRE_SERVER(env, "vsftpd");
        s.host = kxftpc_strdup(env.host.c_str());
        s.user = kxftpc_strdup("anonymous");
        s.password = kxftpc_strdup("guest@example.net");
        s.port = env.port;
        s.transport = kxftpc_sock_transport();
        int rc = kxftpc_sess_login(&s, msg, sizeof msg);
        if (rc == KXFTPC_E_CONN && !ci) GTEST_SKIP() << "vsftpd does not answer: " << msg;
        ASSERT_EQ(rc, KXFTPC_OK) << msg;
    }
    void TearDown() override
    {
        kxftpc_sess_drop(&s, 1);
        free(s.host);
        free(s.user);
        free(s.password);
    }

    std::string on_disk(const char *name) { return env.tree + "/" + name; }

    /* Reads len bytes (or to the end) from offset through a fresh RETR and compares them with
     * the file on disk. */
    void read_and_compare(const char *name, int64_t offset, size_t len, size_t piece)
    {
        SCOPED_TRACE("offset " + std::to_string(offset));
        int fd = open(on_disk(name).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat st;
        fstat(fd, &st);
        size_t expect = offset >= st.st_size ? 0 : std::min(len, (size_t)(st.st_size - offset));
        std::string want(expect, 0);
        ASSERT_EQ(pread(fd, want.data(), expect, offset), (ssize_t)expect);
        close(fd);

        ASSERT_EQ(kxftpc_start_retr(&s, (std::string("/") + name).c_str(), offset, 7, msg,
                                    sizeof msg),
                  KXFTPC_OK)
            << msg;
        std::string got(expect, 0);
        size_t have = 0;
        while (have < expect) {
            int n = kxftpc_xfer_read(&s, got.data() + have,
                                     (int32_t)std::min(piece, expect - have), msg, sizeof msg);
            ASSERT_GT(n, 0) << msg;
            have += (size_t)n;
        }
        EXPECT_TRUE(got == want) << "bytes differ from the file on disk";
        EXPECT_EQ(s.xfer.pos, offset + (int64_t)expect);
    }
};

TEST_F(vsftpd, login_learns_the_server)
{
    EXPECT_EQ(s.connected, 1);
    EXPECT_STREQ(s.peer, "127.0.0.1");
    EXPECT_STREQ(s.syst, "") << "SYST waits for a report";
    kxftpc_sess_syst(&s);
    EXPECT_STREQ(s.syst, "UNIX Type: L8");
    EXPECT_EQ(s.size, 1);
    EXPECT_EQ(s.epsv, 1);
    EXPECT_EQ(s.mlst, 0) << "vsftpd has no MLSD";
}

TEST_F(vsftpd, list_probes_links)
{
    kxftpc_entries e = {};
    ASSERT_EQ(kxftpc_do_list(&s, "/", &e, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_STREQ(msg, "");
    std::map<std::string, kxftpc_entry> by;
    for (size_t i = 0; i < e.count; i++) by[e.items[i].name] = e.items[i];
    struct stat st;
    ASSERT_EQ(stat(on_disk("random.bin").c_str(), &st), 0);
    EXPECT_EQ(by["random.bin"].size, st.st_size);
    EXPECT_EQ(by["music"].kind, KXFTPC_K_DIR);
    EXPECT_EQ(by["linkdir"].kind, KXFTPC_K_LINK);
    EXPECT_EQ(by["linkdir"].folder, 1);
    EXPECT_EQ(by["linkfile.mp3"].folder, 0);
    EXPECT_EQ(by["linkfile.mp3"].size, 14);
    EXPECT_EQ(by.count("dangling"), 0u) << "a link to nowhere is dropped";
    EXPECT_EQ(by.count("caf\xe9.txt"), 1u) << "names that are not UTF-8 keep their bytes";
    EXPECT_EQ(s.dialect, KXFTPC_D_UNIX);
    kxftpc_entries_free(&e);

    kxftpc_entries m = {};
    ASSERT_EQ(kxftpc_do_list(&s, "/music", &m, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(m.count, 2u);
    kxftpc_entries_free(&m);
    EXPECT_EQ(kxftpc_do_list(&s, "/nope", &m, msg, sizeof msg), KXFTPC_E_NOT_FOUND);
    EXPECT_STREQ(msg, "CWD: 550 Failed to change directory.");
}

TEST_F(vsftpd, sizes)
{
    struct stat st;
    ASSERT_EQ(stat(on_disk("random.bin").c_str(), &st), 0);
    int64_t size = 0;
    ASSERT_EQ(kxftpc_do_size(&s, "/random.bin", &size, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(size, st.st_size);
    ASSERT_EQ(kxftpc_do_size(&s, "/music/song one.mp3", &size, msg, sizeof msg), KXFTPC_OK);
    EXPECT_EQ(size, 14);
    EXPECT_EQ(kxftpc_do_size(&s, "/music", &size, msg, sizeof msg), KXFTPC_E_NOT_FOUND);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(kxftpc_do_size(&s, "/nope", &size, msg, sizeof msg), KXFTPC_E_NOT_FOUND);
    EXPECT_STREQ(msg, "SIZE: 550 Could not get file size.");
}

TEST_F(vsftpd, ranged_reads_match_the_file)
{
    struct stat st;
    ASSERT_EQ(stat(on_disk("random.bin").c_str(), &st), 0);
    int64_t end = st.st_size;
    const int64_t offsets[] = {0, 1, 4095, (1 << 20) + 7, end / 2 + 3, end - 100, end - 1};
    for (int64_t off : offsets) read_and_compare("random.bin", off, 3 << 20, 65536 + 11);
    /* Each new start aborted the previous transfer; the session stays in step. */
    EXPECT_EQ(s.connected, 1);
}

TEST_F(vsftpd, whole_file_to_the_end)
{
    read_and_compare("random.bin", 0, SIZE_MAX, 1 << 20);
    char b[16];
    EXPECT_EQ(kxftpc_xfer_read(&s, b, sizeof b, msg, sizeof msg), 0) << msg;
    EXPECT_EQ(s.xfer.running, 0);
    EXPECT_EQ(s.xfer.conn.handle, nullptr);
    EXPECT_EQ(kxftpc_xfer_read(&s, b, sizeof b, msg, sizeof msg), KXFTPC_E_CONN);
    EXPECT_STREQ(msg, "no transfer running");
}

TEST_F(vsftpd, abort_mid_transfer_then_list_on_same_session)
{
    read_and_compare("random.bin", 1000, 1 << 20, 1 << 16);
    ASSERT_EQ(s.xfer.running, 1);
    kxftpc_entries m = {};
    ASSERT_EQ(kxftpc_do_list(&s, "/music", &m, msg, sizeof msg), KXFTPC_OK) << msg;
    EXPECT_EQ(m.count, 2u);
    kxftpc_entries_free(&m);
    EXPECT_EQ(s.xfer.running, 0);
    /* And an explicit abort, then a read from the middle again. */
    read_and_compare("random.bin", 5000000, 1 << 20, 1 << 16);
    ASSERT_EQ(kxftpc_abort_xfer(&s, msg, sizeof msg), KXFTPC_OK) << msg;
    read_and_compare("random.bin", 777, 4096, 4096);
    EXPECT_EQ(s.connected, 1);
}

TEST_F(vsftpd, goodbye)
{
    kxftpc_sess_drop(&s, 1);
    EXPECT_EQ(s.connected, 0);
    EXPECT_EQ(s.ctrl.handle, nullptr);
    char b[4];
    EXPECT_EQ(kxftpc_xfer_read(&s, b, sizeof b, msg, sizeof msg), KXFTPC_E_CONN);
}

}  // namespace
