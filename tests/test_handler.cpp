/*
 * The validate, list and stream-URL operations of the handler table, through the flat exports,
 * against scripted servers: the answers' exact texts, the folder rule, and what the host hands
 * back from one answer into the next call.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_script.h"
#include "kxftpc_json.h"

using namespace engine_script;

namespace {

const char k_settings[] = R"({"HostName":"ftp.example.net","Path":"/media"})";

/* A listing of folder; a folder that is current already is not entered again. */
std::string listing_of(const char *folder, const char *lines, bool current = false)
{
    std::string enter = std::string("C: CWD ") + folder + "\nS: 250 Directory successfully changed.";
    return (current ? "" : enter) + R"(
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||40001|)
        C: LIST
        S: 150 Here comes the directory listing.
    )" + lines + "\nS: 226 Directory send OK.\n";
}

const char k_media[] = R"(
    D: drwxr-xr-x    2 0        0            4096 Mar 01  2024 sub
    D: -rw-r--r--    1 0        0             123 Mar 01  2024 a b.mp3
    D: -rw-r--r--    1 0        0               1 Mar 01  2024 .hidden
    D: -rw-r--r--    1 0        0               1 Mar 01  2024 $sys
    D: -rw-r--r--    1 0        0               1 Mar 01  2024 @eaDir
)";

struct handler_ops : fixture {
    char out[8192] = "";

    std::string id_of(const char *path)
    {
        char id[17];
        kxftpc_item_id("ftp.example.net", 21, path, id);
        return id;
    }
};

/* {"RuntimeType":"FTP","ID":"<lower-case version 4 GUID>"} */
bool is_guid_answer(const std::string &a)
{
    const std::string head = "{\"RuntimeType\":\"FTP\",\"ID\":\"";
    if (a.size() != head.size() + 36 + 2 || a.compare(0, head.size(), head) ||
        a.substr(a.size() - 2) != "\"}")
        return false;
    std::string g = a.substr(head.size(), 36);
    for (size_t i = 0; i < g.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? g[i] != '-' : !strchr("0123456789abcdef", g[i])) return false;
    }
    return g[14] == '4' && strchr("89ab", g[19]);
}

TEST_F(handler_ops, validate_answers_the_runtime_type_and_a_new_id_without_one)
{
    sv.add(k_login);
    for (int i = 0; i < 3; i++) sv.add(listing_of("/media", k_media, i > 0).c_str());
    const char with_id[] = R"({"HostName":"ftp.example.net","Path":"/media","ID":"mine"})";
    ASSERT_EQ(kxftpc_validate(with_id, out, sizeof out), KXFTPC_OK) << kxftpc_last_error();
    EXPECT_STREQ(out, "{\"RuntimeType\":\"FTP\"}");

    ASSERT_EQ(kxftpc_validate(k_settings, out, sizeof out), KXFTPC_OK) << kxftpc_last_error();
    std::string first = out;
    ASSERT_EQ(kxftpc_validate(k_settings, out, sizeof out), KXFTPC_OK) << kxftpc_last_error();
    EXPECT_TRUE(is_guid_answer(first)) << first;
    EXPECT_TRUE(is_guid_answer(out)) << out;
    EXPECT_NE(first, out);
    EXPECT_PLAYED(sv);   /* one login served all three */
}

TEST_F(handler_ops, validate_refuses_an_empty_start_folder_but_not_one_of_hidden_names)
{
    struct {
        const char *lines;
        int32_t rc;
    } cases[] = {
        {"", KXFTPC_E_NOT_FOUND},
        {"D: -rw-r--r--    1 0        0               1 Mar 01  2024 .hidden", KXFTPC_OK},
    };
    for (const auto &c : cases) {
        server &one = another("ftp.example.net", "192.0.2.10");
        script::g_server = &one;
        kxftpc_use_sockets();
        kxftpc_set_transport(&script::k_script);
        one.add(k_login).add(listing_of("/media", c.lines).c_str());
        EXPECT_EQ(kxftpc_validate(k_settings, out, sizeof out), c.rc) << out;
        EXPECT_STREQ(kxftpc_last_error(),
                     c.rc ? "connected and logged in, but Path lists no entries (legacy rule: "
                            "an empty folder does not validate)"
                          : "");
        EXPECT_PLAYED(one);
    }
}

TEST_F(handler_ops, list_answers_visible_items_whose_paths_come_back)
{
    sv.add(k_login).add(listing_of("/media", k_media).c_str());
    ASSERT_EQ(kxftpc_list_json(k_settings, nullptr, out, sizeof out), KXFTPC_OK)
        << kxftpc_last_error();
    std::string expected =
        "{\"items\":[{\"name\":\"sub\",\"path\":\"/media/sub\",\"folder\":true,\"kind\":\"dir\","
        "\"size\":-1,\"mtime_ms\":1709251200000,\"mtime_unix\":1709251200,\"id\":\"" +
        id_of("/media/sub") +
        "\"},{\"name\":\"a b.mp3\",\"path\":\"/media/a b.mp3\",\"folder\":false,\"kind\":"
        "\"file\",\"size\":123,\"mtime_ms\":1709251200000,\"mtime_unix\":1709251200,\"id\":\"" +
        id_of("/media/a b.mp3") + "\"}]}";
    EXPECT_EQ(std::string(out), expected);

    /* The item's path lists the subfolder, and the same listing gives the same identifiers. */
    const char sub_lines[] = "D: -rw-r--r--    1 0        0             123 Mar 01  2024 a b.mp3";
    sv.add(listing_of("/media/sub", sub_lines).c_str());
    sv.add(listing_of("/media/sub", sub_lines, true).c_str());
    ASSERT_EQ(kxftpc_list_json(k_settings, "/media/sub", out, sizeof out), KXFTPC_OK);
    std::string again = out;
    EXPECT_NE(again.find("\"id\":\"" + id_of("/media/sub/a b.mp3") + "\""), std::string::npos);
    ASSERT_EQ(kxftpc_list_json(k_settings, "sub", out, sizeof out), KXFTPC_OK);
    EXPECT_EQ(std::string(out), again);
    EXPECT_PLAYED(sv);
}

TEST_F(handler_ops, folder_rule)
{
    struct {
        const char *folder_id;
        const char *cwd;   /* NULL: refused before any exchange */
    } cases[] = {
        {"", "/media"},           {"sub/deeper", "/media/sub/deeper"},
        {"/other", "/other"},     {"\\other\\.\\x", "/media/other/x"},
        {"sub/../..", nullptr},   {"/a\r\nDELE x", nullptr},
    };
    sv.add(k_login);
    for (const auto &c : cases)
        if (c.cwd) sv.add(listing_of(c.cwd, "").c_str());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder_id);
        if (c.cwd) {
            EXPECT_EQ(kxftpc_list_json(k_settings, c.folder_id, out, sizeof out), KXFTPC_OK);
            EXPECT_STREQ(out, "{\"items\":[]}");
        } else {
            EXPECT_EQ(kxftpc_list_json(k_settings, c.folder_id, out, sizeof out), KXFTPC_E_ARG);
        }
    }
    EXPECT_EQ(kxftpc_list_json(k_settings, "../x", out, sizeof out), KXFTPC_E_ARG);
    EXPECT_STREQ(kxftpc_last_error(), "folder_id: a \"..\" segment or longer than 4096 bytes");
    EXPECT_PLAYED(sv);
}

std::string login_script(const char *user, const char *password)
{
    if (!strcmp(user, "anonymous")) return k_login;
    return std::string("S: 220 ready\nC: USER ") + user +
           "\nS: 331 Password required\nC: FEAT\nS: 211-Features:\nS:  EPSV\nS: 211 End\n" +
           "C: TYPE I\nS: 530 Log in first\n" +
           "C: PASS " + password + "\nS: 230 Logged in\nC: TYPE I\nS: 200 ok\n";
}

TEST_F(handler_ops, stream_url_encodes_user_host_and_path)
{
    struct {
        const char *settings;
        const char *entry;
        const char *user, *raw_path;
        const char *url;
    } cases[] = {
        {R"({"HostName":"ftp.example.net"})", R"({"path":"/music/a b.mp3"})", "anonymous",
         "/music/a b.mp3", "ftp://ftp.example.net:21/%2Fmusic/a%20b.mp3"},
        {R"({"HostName":"ftp.example.net","UserName":"bob","Password":"pw"})",
         R"({"name":"x","path":"/a.mp3","folder":false})", "bob", "/a.mp3",
         "ftp://bob@ftp.example.net:21/%2Fa.mp3"},
        {R"({"HostName":"ftp.example.net:2121","UserName":"a@b:c","Password":"pw"})",
         R"({"folder":"true","path":"/a.mp3"})", "a@b:c", "/a.mp3",
         "ftp://a%40b%3Ac@ftp.example.net:2121/%2Fa.mp3"},
        {R"({"HostName":"[::1]"})", R"({"path":"/a.mp3"})", "anonymous", "/a.mp3",
         "ftp://[::1]:21/%2Fa.mp3"},
        /* Relative to the start folder; a byte that is not UTF-8 travels escaped as U+EFE9. */
        {R"({"HostName":"ftp.example.net","Path":"/music"})", "{\"path\":\"caf\xEE\xBF\xA9.txt\"}",
         "anonymous", "/music/caf\xE9.txt", "ftp://ftp.example.net:21/%2Fmusic/caf%E9.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        server &one = another("", "192.0.2.10");
        script::g_server = &one;
        kxftpc_use_sockets();
        kxftpc_set_transport(&script::k_script);
        one.add(login_script(c.user, "pw").c_str());
        std::string size = std::string("C: SIZE ") + c.raw_path +
                           "\nS: 213 4242\nC: EPSV\nS: 229 Entering Extended Passive Mode (|||40000|)";
        one.add(size.c_str());
        ASSERT_EQ(kxftpc_stream_url(c.settings, c.entry, out, sizeof out), KXFTPC_OK)
            << kxftpc_last_error();
        EXPECT_EQ(std::string(out),
                  std::string("{\"url\":\"") + c.url + "\",\"size\":4242,\"range\":\"rest\"}");
        EXPECT_PLAYED(one);
    }
}

TEST_F(handler_ops, stream_url_refuses_entries_that_are_not_files)
{
    struct {
        const char *entry;
        int32_t rc;
        const char *msg;
    } cases[] = {
        {nullptr, KXFTPC_E_ARG, "entry_json is not an item with a \"path\""},
        {"not json", KXFTPC_E_ARG, "entry_json is not an item with a \"path\""},
        {"[\"/a\"]", KXFTPC_E_ARG, "entry_json is not an item with a \"path\""},
        {"{}", KXFTPC_E_ARG, "entry_json is not an item with a \"path\""},
        {R"({"Path":"/a"})", KXFTPC_E_ARG, "entry_json is not an item with a \"path\""},
        {R"({"path":""})", KXFTPC_E_ARG, "entry_json is not an item with a \"path\""},
        {R"({"path":7})", KXFTPC_E_ARG, "entry_json is not an item with a \"path\""},
        {R"({"path":"/a\u0000b"})", KXFTPC_E_ARG, "entry_json is not an item with a \"path\""},
        {R"({"path":"/a","folder":true})", KXFTPC_E_NOT_FOUND,
         "entry is a folder: a folder has no stream URL"},
        {R"({"path":"/a/../.."})", KXFTPC_E_ARG,
         "folder_id: a \"..\" segment or longer than 4096 bytes"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kxftpc_stream_url(k_settings, c.entry, out, sizeof out), c.rc);
        EXPECT_STREQ(kxftpc_last_error(), c.msg);
    }
    EXPECT_TRUE(sv.dials.empty());
}

TEST_F(handler_ops, failures_reach_the_host_with_the_password_masked)
{
    sv.add(R"(
        S: 220 ready
        C: USER bob
        S: 331 Password required
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 530 Please login with USER and PASS.
        C: PASS pw-secret
        S: 530 Login incorrect for bob with pw-secret
        C: TYPE I
        S: 530 Please login with USER and PASS.
    )");
    const char settings[] =
        R"({"HostName":"ftp.example.net","UserName":"bob","Password":"pw-secret"})";
    EXPECT_EQ(kxftpc_list_json(settings, nullptr, out, sizeof out), KXFTPC_E_AUTH);
    EXPECT_STREQ(out, "{\"error\":\"PASS: 530 Login incorrect for bob with ***\"}");
    EXPECT_STREQ(kxftpc_result_json(), "");
    EXPECT_PLAYED(sv);
}

}  // namespace
