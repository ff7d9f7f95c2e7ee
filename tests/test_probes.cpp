// The parsing probes: one listing line, a whole listing, a passive reply and a raw name, with
// their published documents and the output-buffer rule.
#include "kxftpc_internal.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct FixedClock {
    FixedClock() { kxftpc_set_clock(1718452800); }   // 2024-06-15 12:00 UTC
    ~FixedClock() { kxftpc_set_clock(0); }
};

std::string doc() { return kxftpc_result_json(); }
std::string err() { return kxftpc_last_error(); }

}  // namespace

TEST(ProbeLine, KindsDocumentsAndFailures)
{
    FixedClock clock;
    EXPECT_EQ(kxftpc_parse_list_line("drwxr-xr-x 2 u g 4096 Jan 15 10:30 music", 0), 1);
    EXPECT_EQ(doc(), "{\"name\":\"music\",\"folder\":true,\"kind\":\"dir\",\"size\":-1,"
                     "\"mtime_ms\":1705314600000,\"mtime_unix\":1705314600,\"dialect\":\"unix\"}");
    EXPECT_EQ(err(), "");

    EXPECT_EQ(kxftpc_parse_list_line("lrwxrwxrwx 1 u g 5 Jan 15 10:30 l -> \xc4\xe3", 1), 2);
    EXPECT_EQ(doc(), "{\"name\":\"l\",\"folder\":false,\"kind\":\"link\",\"size\":-1,"
                     "\"mtime_ms\":1705314600000,\"mtime_unix\":1705314600,"
                     "\"link_target\":\"\xe4\xbd\xa0\",\"dialect\":\"unix\"}");

    for (const char *skip : {"", "\r\n", "total 12"}) {
        EXPECT_EQ(kxftpc_parse_list_line(skip, 0), 3);
        EXPECT_EQ(doc(), "{\"skip\":true}");
    }

    EXPECT_EQ(kxftpc_parse_list_line("drwxr-xr-x 2 u g 4096 Jan 15 10:30 music", 4), -5);
    EXPECT_EQ(err(), "no listing dialect accepts this line");
    EXPECT_EQ(doc(), "");
    EXPECT_EQ(kxftpc_parse_list_line(nullptr, 0), -10);
    EXPECT_EQ(err(), "line is NULL");
}

TEST(ProbeListing, DocumentHiddenItemsAndBuffer)
{
    FixedClock clock;
    const char *body = "total 8\r\n"
                       "drwxr-xr-x 2 u g 4096 Jan 15 10:30 .hidden\r\n"
                       "-rw-r--r-- 1 u g 5 Jan 15 10:30 a.txt\r\n";
    char id_hidden[17], id_a[17];
    kxftpc_item_id("", 0, "/.hidden", id_hidden);
    kxftpc_item_id("", 0, "/a.txt", id_a);
    const std::string want =
        std::string("{\"dialect\":\"unix\",\"rejected\":0,\"items\":[") +
        "{\"name\":\".hidden\",\"path\":\"/.hidden\",\"folder\":true,\"kind\":\"dir\",\"size\":-1,"
        "\"mtime_ms\":1705314600000,\"mtime_unix\":1705314600,\"id\":\"" + id_hidden +
        "\",\"hidden\":true},"
        "{\"name\":\"a.txt\",\"path\":\"/a.txt\",\"folder\":false,\"kind\":\"file\",\"size\":5,"
        "\"mtime_ms\":1705314600000,\"mtime_unix\":1705314600,\"id\":\"" + id_a + "\"}]}";

    EXPECT_EQ(kxftpc_parse_listing(body, 0, nullptr, 0), 0);
    EXPECT_EQ(doc(), want);

    std::string out(want.size() + 1, 'x');
    EXPECT_EQ(kxftpc_parse_listing(body, 0, out.data(), (int32_t)out.size()), 0);
    EXPECT_STREQ(out.c_str(), want.c_str());
    EXPECT_EQ(kxftpc_parse_listing(body, 0, out.data(), (int32_t)want.size()), -9);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(err(), "output buffer too small");
    EXPECT_EQ(doc(), want) << "the document is published even when the buffer is too small";

    EXPECT_EQ(kxftpc_parse_listing("", 0, nullptr, -1), 0);
    EXPECT_EQ(doc(), "{\"dialect\":\"none\",\"rejected\":0,\"items\":[]}");
    EXPECT_EQ(kxftpc_parse_listing("junk\njunk 2\n", 0, out.data(), 10), -5);
    EXPECT_EQ(err(), "listing is in no known dialect (2 lines rejected)");
    EXPECT_EQ(doc(), "");
    EXPECT_EQ(kxftpc_parse_listing(nullptr, 0, nullptr, 0), -10);
    EXPECT_EQ(err(), "body is NULL");
}

TEST(ProbePasv, TargetsAndFailures)
{
    const struct {
        const char *reply, *control;
        int port;
        const char *doc;
    } cases[] = {
        {"227 Entering Passive Mode (10,0,0,5,4,1).", "203.0.113.7", 1025,
         "{\"host\":\"203.0.113.7\",\"port\":1025,\"pasv_ip\":\"10.0.0.5\",\"nat_fixed\":true}"},
        {"227 Entering Passive Mode (10,0,0,5,4,1).", "10.0.0.5", 1025,
         "{\"host\":\"10.0.0.5\",\"port\":1025,\"pasv_ip\":\"10.0.0.5\",\"nat_fixed\":false}"},
        {"229 Entering Extended Passive Mode (|||2121|)", nullptr, 2121,
         "{\"host\":\"\",\"port\":2121,\"pasv_ip\":\"\",\"nat_fixed\":false}"},
        {"229 Entering Extended Passive Mode (|||2121|)", "ftp.example.org", 2121,
         "{\"host\":\"ftp.example.org\",\"port\":2121,\"pasv_ip\":\"\",\"nat_fixed\":false}"},
        {"227 nothing here", "1.2.3.4", -5, ""},
        {"229 (|||0|)", "1.2.3.4", -5, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kxftpc_pasv_target(c.reply, c.control, nullptr, 0), c.port) << c.reply;
        EXPECT_EQ(doc(), c.doc);
        if (c.port < 0) {
            EXPECT_EQ(err(), "no passive address in the reply");
        }
    }

    char host[12];
    EXPECT_EQ(kxftpc_pasv_target("227 (10,0,0,5,4,1)", "203.0.113.7", host, sizeof host), 1025);
    EXPECT_STREQ(host, "203.0.113.7");
    EXPECT_EQ(kxftpc_pasv_target("227 (10,0,0,5,4,1)", "203.0.113.7", host, 11), -9);
    EXPECT_EQ(host[0], 0);
    EXPECT_EQ(err(), "output buffer too small");
    EXPECT_EQ(doc(), "");
    EXPECT_EQ(kxftpc_pasv_target(nullptr, "x", host, sizeof host), -10);
    EXPECT_EQ(err(), "reply is NULL");

    // A control host longer than the host area is cut, and the document stays UTF-8.
    std::string longhost(62, 'h');
    longhost += "\xc3\xa9";
    EXPECT_EQ(kxftpc_pasv_target("229 (|||21|)", longhost.c_str(), nullptr, 0), 21);
    std::string d = doc();
    EXPECT_TRUE(kxftpc_utf8_ok(d.data(), d.size())) << d;
}

TEST(ProbeName, DecodesAndCopies)
{
    char out[8];
    EXPECT_EQ(kxftpc_decode_name("\xc4\xe3\xba\xc3", out, sizeof out), 6);
    EXPECT_STREQ(out, "\xe4\xbd\xa0\xe5\xa5\xbd");
    EXPECT_EQ(doc(), "\xe4\xbd\xa0\xe5\xa5\xbd");
    EXPECT_EQ(kxftpc_decode_name("caf\xc3\xa9", nullptr, 0), 5);
    EXPECT_EQ(kxftpc_decode_name("\xc4\xe3\xba\xc3", out, 6), -9);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(doc(), "");
    EXPECT_EQ(err(), "output buffer too small");
    EXPECT_EQ(kxftpc_decode_name(nullptr, out, sizeof out), -10);
    EXPECT_EQ(err(), "raw is NULL");
}

TEST(Probes, ExportedByTheSharedObject)
{
    void *so = dlopen(KXFTPC_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(so, nullptr) << dlerror();
    for (const char *sym : {"kxftpc_parse_list_line", "kxftpc_parse_listing", "kxftpc_pasv_target",
                            "kxftpc_decode_name"})
        EXPECT_NE(dlsym(so, sym), nullptr) << sym;
    for (const char *hidden : {"kxftpc_parse_line", "kxftpc_parse_body", "kxftpc_name_display",
                               "kxftpc_parse_pasv", "kxftpc_gbk_tab"})
        EXPECT_EQ(dlsym(so, hidden), nullptr) << hidden << " must stay internal";
    dlclose(so);
}
