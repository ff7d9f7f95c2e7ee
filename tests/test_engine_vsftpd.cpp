/*
 * The engine and the handler operations against vsftpd's anonymous login on loopback, serving
 * a tree whose files the test reads from disk to compare every byte. What every server is
 * asked alike (folders, ranged reads, refusals) is in test_servers.cpp.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kxftpc.h"
#include "servers_env.h"

namespace {

struct engine_vsftpd : ::testing::Test {
    server_env env;
    std::string big;   /* random.bin */

    void SetUp() override
    {
        REQUIRE_SERVER(env, "vsftpd");
        kxftpc_use_sockets();
        big = env.file("/random.bin");
        ASSERT_GT(big.size(), 64u << 20);
        ASSERT_EQ(kxftpc_connect(env.host.c_str(), env.port, nullptr, nullptr, 0), KXFTPC_OK)
            << kxftpc_last_error();
    }
    void TearDown() override
    {
        for (int h = 1; h <= 64; h++) kxftpc_close(h);
        kxftpc_use_sockets();
    }
};

/* The item object of an answer whose display name is name (items hold no nested objects). */
std::string item_named(const std::string &answer, const std::string &name)
{
    size_t at = answer.find("{\"name\":\"" + name + "\"");
    return at == std::string::npos ? "" : answer.substr(at, answer.find('}', at) + 1 - at);
}

std::string member(const std::string &item, const std::string &key)
{
    size_t at = item.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    return item.substr(at, item.find('"', at) - at);
}

TEST_F(engine_vsftpd, items_lead_to_subfolders_streams_and_bytes)
{
    std::string settings = env.settings();
    std::vector<char> out(1 << 16);
    ASSERT_EQ(kxftpc_list_json(settings.c_str(), nullptr, out.data(), (int32_t)out.size()), 0)
        << kxftpc_last_error();
    std::string root = out.data();
    EXPECT_EQ(root.find(".hidden.nfo"), std::string::npos);
    EXPECT_EQ(root.find("dangling"), std::string::npos) << "a link to nowhere is left out";
    std::string music = item_named(root, "music");
    ASSERT_NE(music, "") << root;

    ASSERT_EQ(kxftpc_list_json(settings.c_str(), member(music, "path").c_str(), out.data(),
                               (int32_t)out.size()), 0);
    std::string song = item_named(out.data(), "song one.mp3");
    ASSERT_NE(song, "") << out.data();
    ASSERT_EQ(kxftpc_stream_url(settings.c_str(), song.c_str(), out.data(), (int32_t)out.size()),
              0) << kxftpc_last_error();
    EXPECT_EQ(std::string(out.data()), "{\"url\":\"ftp://" + env.host + ":" +
                                           std::to_string(env.port) +
                                           "/%2Fmusic/song%20one.mp3\",\"size\":14,"
                                           "\"range\":\"rest\"}");

    /* A name whose bytes are not UTF-8 comes back as the same file. */
    std::string cafe;
    for (const char *p = root.c_str(); (p = strstr(p, "{\"name\":")); p++) {
        std::string it = std::string(p, strchr(p, '}') + 1);
        if (it.rfind("{\"name\":\"caf", 0) == 0) cafe = it;   // not "caf" inside an id
    }
    ASSERT_NE(cafe, "") << root;
    ASSERT_EQ(kxftpc_stream_url(settings.c_str(), cafe.c_str(), out.data(), (int32_t)out.size()),
              0) << kxftpc_last_error();
    EXPECT_NE(std::string(out.data()).find("/%2Fcaf%E9.txt\""), std::string::npos) << out.data();
    int32_t h = kxftpc_open(member(cafe, "path").c_str());
    ASSERT_GT(h, 0) << kxftpc_last_error();
    EXPECT_TRUE(read_matches(h, env.file("/caf\xE9.txt"), 0, 100));

    /* The same listing gives the same identifiers, on this or another session. */
    ASSERT_EQ(kxftpc_list_json(settings.c_str(), "/", out.data(), (int32_t)out.size()), 0);
    EXPECT_EQ(std::string(out.data()), root);
    kxftpc_use_sockets();
    ASSERT_EQ(kxftpc_list_json(settings.c_str(), "", out.data(), (int32_t)out.size()), 0);
    EXPECT_EQ(std::string(out.data()), root);
}

TEST_F(engine_vsftpd, validation_of_an_empty_folder)
{
    std::string settings = env.settings();
    settings.insert(settings.size() - 1, ",\"Path\":\"/empty\"");
    char out[512];
    EXPECT_EQ(kxftpc_validate(settings.c_str(), out, sizeof out), KXFTPC_E_NOT_FOUND);
    EXPECT_EQ(kxftpc_validate(env.settings().c_str(), out, sizeof out), KXFTPC_OK);
}

/* Several threads list and read through one pool: every byte right, no handle lost. */
TEST_F(engine_vsftpd, threads_list_and_read_at_once)
{
    const int threads = 4, rounds = 25;
    std::atomic<int> bad{0};
    std::string settings = env.settings();
    auto work = [&](int seed) {
        std::mt19937_64 rng((uint64_t)seed);
        std::vector<char> out(1 << 16);
        for (int r = 0; r < rounds; r++) {
            if (kxftpc_list_json(settings.c_str(), "/music", out.data(), (int32_t)out.size()) ||
                !strstr(out.data(), "track.flac"))
                bad++;
            int32_t h = kxftpc_open("/random.bin");
            if (h <= 0) {
                bad++;
                continue;
            }
            for (int i = 0; i < 4; i++) {
                int64_t at = (int64_t)(rng() % big.size());
                if (!read_matches(h, big, at, 65536)) bad++;
                if (!read_matches(h, big, at + 65536 + (int64_t)(rng() % 200000), 65536)) bad++;
            }
            kxftpc_close(h);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) pool.emplace_back(work, t + 1);
    for (auto &t : pool) t.join();
    EXPECT_EQ(bad.load(), 0);
    for (int h = 1; h <= 64; h++) EXPECT_EQ(kxftpc_size(h), KXFTPC_E_USAGE) << "handle " << h;
    for (int i = 1; i <= 64; i++) ASSERT_EQ(kxftpc_open("/music/track.flac"), i);
}

}  // namespace
