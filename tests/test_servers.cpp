/*
 * One suite against every real server of scripts/servers (vsftpd, Pure-FTPd, ProFTPD,
 * pyftpdlib, GNU inetutils ftpd, ftp-srv), all serving the same tree, through the exported
 * calls: the engine (connect, list, open, read_at) and the handler operations (validate, list,
 * stream URL). The servers that can do TLS run the suite a second time over explicit TLS,
 * through the TLS transport of libkxftpc_tls.so, trusting the test certificate of
 * scripts/servers-tls as a CA file (so chain and host name are checked), and so does the
 * implicit-TLS vsftpd of scripts/servers-tls. The TLS servers then list and play once more
 * behind delay_proxy at 80 and 150 ms round trips, control and data connections alike. What is expected is
 * read from the tree on disk; where servers really differ
 * (time precision, how they show links and names that are not UTF-8, the dialect) the table of
 * servers says so.
 *
 * A server that is not running is skipped with a message, or fails the test under CI=true.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kxftpc.h"
#include "kxftpc_tls.h"
#include "proxy_env.h"
#include "servers_env.h"
#include "tls_env.h"

namespace {

/* How a server shows a name whose bytes are not UTF-8. */
enum raw_names { k_raw_kept, k_raw_question_marks, k_raw_left_out };

struct server_case {
    const char *name;        /* its NAME.env */
    int tls;                 /* KXFTPC_TLS_*: on the control and data connections */
    const char *dialect;     /* the listing dialect the client settles on */
    bool day_times;          /* LIST lines of old files carry the day, not the time */
    bool follows_links;      /* a link is listed as what it points to */
    raw_names raw;
    int forbidden_list;      /* listing the folder the server refuses */
};

void PrintTo(const server_case &c, std::ostream *os)
{
    *os << c.name << (c.tls == KXFTPC_TLS_IMPLICIT ? " over implicit TLS"
                      : c.tls                      ? " over TLS"
                                                   : "");
}

const server_case k_servers[] = {
    {"vsftpd", false, "unix", true, false, k_raw_kept, KXFTPC_E_NOT_FOUND},
    {"pureftpd", false, "mlsd", false, false, k_raw_kept, KXFTPC_E_NOT_FOUND},
    {"proftpd", false, "mlsd", false, false, k_raw_kept, KXFTPC_E_NOT_FOUND},
    {"pyftpdlib", false, "mlsd", false, true, k_raw_question_marks, KXFTPC_E_NOT_FOUND},
    {"inetutils", false, "unix", true, false, k_raw_kept, KXFTPC_E_NOT_FOUND},
    /* ftp-srv enters any folder it can stat and answers the refused LIST with a transient 451;
     * ftp-srv and Twisted answer SIZE of a folder with the folder's size. */
    {"ftpsrv", false, "unix", true, true, k_raw_left_out, KXFTPC_E_CONN},
    {"vsftpd", true, "unix", true, false, k_raw_kept, KXFTPC_E_NOT_FOUND},
    {"pureftpd", true, "mlsd", false, false, k_raw_kept, KXFTPC_E_NOT_FOUND},
    {"proftpd", true, "mlsd", false, false, k_raw_kept, KXFTPC_E_NOT_FOUND},
    {"pyftpdlib", true, "mlsd", false, true, k_raw_question_marks, KXFTPC_E_NOT_FOUND},
    /* The vsftpd of scripts/servers-tls that speaks TLS from the first byte, on vsftpd's tree. */
    {"vsftpd", KXFTPC_TLS_IMPLICIT, "unix", true, false, k_raw_kept, KXFTPC_E_NOT_FOUND},
    /* Not ftp-srv over TLS: it waits for the data connection's handshake before it answers the
     * transfer command, and the client starts that handshake only after the answer. */
};

/* The tree's names that are not UTF-8: as the default rule shows them, and as servers that
 * put a question mark for each such byte send them. */
struct raw_name {
    const char *raw, *as_auto, *as_question_marks;
};
const raw_name k_raw_names[] = {
    {"caf\xe9.txt", "caf\xef\xbf\xbd.txt", "caf?.txt"},
    {"M\xfcller.flac", "M\xe9\xbb\xaeler.flac", "M?ller.flac"},
    {"\xd6\xd0\xce\xc4.mp3", "\xe4\xb8\xad\xe6\x96\x87.mp3", "????.mp3"},
};

const char *const k_folders[] = {"", "/music", "/names", "/empty", "/deep/a/b/c/d/e/f/g/h"};

/* Every byte as the code point of the same number, in UTF-8. */
std::string from_latin1(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += (char)c;
        } else {
            out += (char)(0xC0 | c >> 6);
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool is_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if (((unsigned char)s[i + k] >> 6) != 2) return false;
        i += n;
    }
    return true;
}

/* One item as the host sees it, written as one comparable line. */
struct item {
    std::string raw;   /* the name on disk ("" for items read from the library) */
    std::string name, kind, link_target;
    bool folder = false;
    long long size = -1, mtime = -1;

    std::string line() const
    {
        return name + " | " + kind + (folder ? " folder" : "") + " | size " +
               std::to_string(size) + " | time " + std::to_string(mtime) +
               (link_target.empty() ? "" : " | -> " + link_target);
    }
};

std::string lines(std::vector<item> v)
{
    std::vector<std::string> l;
    for (const item &i : v) l.push_back(i.line());
    std::sort(l.begin(), l.end());
    std::string out;
    for (const std::string &s : l) out += "  " + s + "\n";
    return out;
}

item from_json(const std::string &doc)
{
    rapidjson::Document d;
    d.Parse(doc.c_str());
    item i;
    if (!d.IsObject()) return i;
    i.name = d["name"].GetString();
    i.kind = d["kind"].GetString();
    i.folder = d["folder"].GetBool();
    i.size = d["size"].GetInt64();
    i.mtime = d["mtime_unix"].GetInt64();
    if (d.HasMember("link_target")) i.link_target = d["link_target"].GetString();
    return i;
}

/* The implicit-TLS vsftpd in place of the plain one: same tree and users, its own port. */
void implicit_instead(server_env &env)
{
    tls_env t;
    REQUIRE_TLS_VSFTPD(t);
    ASSERT_GT(t.implicit_port, 0) << "tls.env names no implicit-TLS vsftpd";
    env.port = t.implicit_port;
    env.pasv = "42200-42399";   /* scripts/servers-tls's implicit range */
}

struct real_server : ::testing::TestWithParam<server_case> {
    server_env env;
    const server_case &srv = GetParam();
    std::string big;   /* random.bin */
    kxftpc_transport *tls = nullptr;

    void SetUp() override
    {
        REQUIRE_SERVER(env, srv.name);
        if (srv.tls == KXFTPC_TLS_IMPLICIT) implicit_instead(env);
        kxftpc_use_sockets();
        env.tls = srv.tls;
        if (srv.tls) {
            char err[256];
            std::string ca = server_env::dir() + "/tls-cert.pem";
            tls = kxftpc_tls_new(ca.c_str(), nullptr, 0, err, sizeof err);
            ASSERT_NE(tls, nullptr) << err;
            ASSERT_EQ(kxftpc_set_transport(tls), KXFTPC_OK);
        }
        ASSERT_EQ(connect(env.password), KXFTPC_OK) << kxftpc_last_error();
    }
    void TearDown() override
    {
        for (int h = 1; h <= 64; h++) kxftpc_close(h);
        kxftpc_use_sockets();   /* releases every pooled session */
        kxftpc_tls_free(tls);
        kxftpc_set_name_encoding("auto");
    }

    int connect(const std::string &password)
    {
        return kxftpc_connect(env.host.c_str(), env.port, env.user.c_str(), password.c_str(),
                              srv.tls);
    }

    /* The settings of the named user, with TLS when the case asks for it. */
    std::string settings(const std::string &extra = "") const
    {
        return env.settings(true, extra);
    }

    const std::string &large()
    {
        if (big.empty()) big = env.file("/random.bin");
        return big;
    }

    /* A name of the tree as the host sees it: the server's bytes for it, shown by the default
     * rule or, when the host says the server's names are Latin-1, byte by byte. */
    std::string shown(const std::string &raw, bool latin1) const
    {
        std::string sent = raw, as_auto = raw;
        for (const raw_name &r : k_raw_names)
            if (raw == r.raw) {
                sent = srv.raw == k_raw_question_marks ? r.as_question_marks : r.raw;
                as_auto = srv.raw == k_raw_question_marks ? r.as_question_marks : r.as_auto;
            }
        if (!is_utf8(as_auto)) return "(a name the tree should not hold)";
        return latin1 ? from_latin1(sent) : as_auto;
    }

    long long shown_time(time_t t) const { return srv.day_times ? t - t % 86400 : t; }

    /* What the server should list for a folder of the tree; hidden names are never shown,
     * a link to nowhere neither. */
    std::vector<item> expected(const std::string &folder, bool latin1) const
    {
        std::vector<item> out;
        std::string dir = env.tree + folder;
        DIR *d = opendir(dir.c_str());
        if (!d) return out;
        while (dirent *de = readdir(d)) {
            std::string raw = de->d_name;
            if (raw[0] == '.') continue;
            if (!is_utf8(raw) && srv.raw == k_raw_left_out) continue;
            struct stat ls, st;
            std::string p = dir + "/" + raw;
            if (lstat(p.c_str(), &ls) || stat(p.c_str(), &st)) continue;
            item i;
            i.raw = raw;
            i.name = shown(raw, latin1);
            i.folder = S_ISDIR(st.st_mode);
            i.size = i.folder ? -1 : (long long)st.st_size;
            bool link = S_ISLNK(ls.st_mode) && !srv.follows_links;
            i.kind = link ? "link" : i.folder ? "dir" : "file";
            i.mtime = shown_time(link ? ls.st_mtime : st.st_mtime);
            if (link && !strcmp(srv.dialect, "unix")) {
                char target[4096];
                ssize_t n = readlink(p.c_str(), target, sizeof target);
                i.link_target.assign(target, n > 0 ? (size_t)n : 0);
            }
            out.push_back(i);
        }
        closedir(d);
        return out;
    }

    /* The folder's items through the engine, as documents. */
    std::vector<std::string> engine_list(const std::string &folder, int *rc)
    {
        std::vector<std::string> docs;
        *rc = kxftpc_list(env.path(folder.empty() ? "/" : folder).c_str());
        for (int i = 0; i < *rc; i++) docs.push_back(kxftpc_item_json(i));
        return docs;
    }

    /* The folder's items through the handler's list operation, as documents. */
    std::vector<std::string> handler_list(const std::string &cfg, const std::string &folder,
                                          int *rc)
    {
        std::vector<char> out(1 << 16);
        std::string id = env.path(folder.empty() ? "/" : folder);
        *rc = kxftpc_list_json(cfg.c_str(), id.c_str(), out.data(), (int32_t)out.size());
        std::vector<std::string> docs;
        rapidjson::Document d;
        if (*rc || d.Parse(out.data()).HasParseError() || !d.HasMember("items")) return docs;
        for (const auto &v : d["items"].GetArray()) {
            rapidjson::StringBuffer sb;
            rapidjson::Writer<rapidjson::StringBuffer> w(sb);
            v.Accept(w);
            docs.push_back(sb.GetString());
        }
        return docs;
    }
};

std::vector<item> items_of(const std::vector<std::string> &docs)
{
    std::vector<item> v;
    for (const std::string &d : docs) v.push_back(from_json(d));
    return v;
}

/* Every folder of the tree, exactly, through the engine and the handler alike; the names that
 * are not UTF-8 once more as Latin-1 when the settings ask for it. */
TEST_P(real_server, folders_list_exactly_the_tree)
{
    std::string cfg = settings();
    for (const char *folder : k_folders) {
        SCOPED_TRACE(std::string("folder \"") + folder + "\"");
        int rc = 0;
        std::vector<std::string> docs = engine_list(folder, &rc);
        ASSERT_GE(rc, 0) << kxftpc_last_error();
        EXPECT_EQ(lines(items_of(docs)), lines(expected(folder, false)));
        std::vector<std::string> via_handler = handler_list(cfg, folder, &rc);
        EXPECT_EQ(rc, 0) << kxftpc_last_error();
        EXPECT_EQ(via_handler, docs) << "the handler and the engine give other items";
    }
    EXPECT_NE(std::string(kxftpc_session_json()).find(std::string("\"dialect\":\"") +
                                                      srv.dialect + "\""),
              std::string::npos)
        << kxftpc_session_json();

    int rc = 0;
    std::vector<std::string> latin1 =
        handler_list(settings(",\"NameEncoding\":\"latin-1\""), "/names", &rc);
    ASSERT_EQ(rc, 0) << kxftpc_last_error();
    EXPECT_EQ(lines(items_of(latin1)), lines(expected("/names", true)));
    ASSERT_EQ(kxftpc_set_name_encoding("latin-1"), KXFTPC_OK);
    EXPECT_EQ(engine_list("/names", &rc), latin1) << kxftpc_last_error();
}

/* Each small file, and the link to one, opens by the path of its item, reads whole and ends
 * at its size; its stream URL carries the same size. */
TEST_P(real_server, small_files_read_through_their_items)
{
    std::string cfg = settings();
    std::vector<char> out(4096);
    int files = 0;
    for (const char *folder : k_folders) {
        int rc = 0;
        std::vector<std::string> docs = engine_list(folder, &rc);
        ASSERT_GE(rc, 0) << kxftpc_last_error();
        std::vector<item> want = expected(folder, false);
        for (const std::string &doc : docs) {
            item it = from_json(doc);
            auto w = std::find_if(want.begin(), want.end(),
                                  [&](const item &x) { return x.name == it.name; });
            if (it.folder || w == want.end() || w->size > (1 << 20)) continue;
            if (srv.raw == k_raw_question_marks && !is_utf8(w->raw)) continue;   // not a name
            SCOPED_TRACE(doc);
            files++;
            std::string bytes = env.file(std::string(folder) + "/" + w->raw);
            rapidjson::Document d;
            d.Parse(doc.c_str());
            int32_t h = kxftpc_open(d["path"].GetString());
            ASSERT_GT(h, 0) << kxftpc_last_error();
            EXPECT_EQ(kxftpc_size(h), (int64_t)bytes.size());
            EXPECT_TRUE(read_matches(h, bytes, 0, 1 << 16));
            EXPECT_TRUE(read_matches(h, bytes, (int64_t)bytes.size(), 10));
            kxftpc_close(h);

            ASSERT_EQ(kxftpc_stream_url(cfg.c_str(), doc.c_str(), out.data(),
                                        (int32_t)out.size()), 0)
                << kxftpc_last_error();
            EXPECT_NE(std::string(out.data()).find(",\"size\":" + std::to_string(bytes.size()) +
                                                   ",\"range\":\"rest\"}"),
                      std::string::npos)
                << out.data();
        }
    }
    EXPECT_GE(files, 7) << "fewer files than even the servers that show the fewest names";
}

TEST_P(real_server, ranged_reads_are_byte_exact)
{
    const std::string &file = large();
    ASSERT_GT(file.size(), 64u << 20);
    int32_t h = kxftpc_open(env.path("/random.bin").c_str());
    ASSERT_GT(h, 0) << kxftpc_last_error();
    ASSERT_EQ(kxftpc_size(h), (int64_t)file.size());
    const int64_t end = (int64_t)file.size();
    const int64_t pattern[][2] = {
        {0, 1 << 20},        {1 << 20, 1 << 20},  /* sequential */
        {(2 << 20) + 100000, 65536},              /* skipped forward within the transfer */
        {40 << 20, 65536},                        /* far ahead */
        {5, 3},                                   /* behind */
        {end - 65536, 65536},                     /* the tail, then at and past the end */
        {end - 10, 100},     {end, 10},           {end + 1000, 10},
        {12345678, 1},       {12345679, 300000},
    };
    for (const auto &p : pattern) EXPECT_TRUE(read_matches(h, file, p[0], (int32_t)p[1]));
    /* A player's seeks: anywhere, forward and back, short and long reads. */
    std::mt19937_64 rng(20211);
    for (int i = 0; i < 40; i++) {
        int64_t at = (int64_t)(rng() % (uint64_t)end);
        int32_t len = (int32_t)(1 + rng() % (i % 4 ? 70000 : 1000000));
        EXPECT_TRUE(read_matches(h, file, at, len));
        EXPECT_TRUE(read_matches(h, file, at + len + (int64_t)(rng() % 300000), 4096));
    }
    kxftpc_close(h);
}

TEST_P(real_server, whole_large_file_reads_to_its_end)
{
    const std::string &file = large();
    int32_t h = kxftpc_open(env.path("/random.bin").c_str());
    ASSERT_GT(h, 0) << kxftpc_last_error();
    for (int64_t at = 0; at < (int64_t)file.size(); at += 1 << 20)
        ASSERT_TRUE(read_matches(h, file, at, 1 << 20));
    char b[16];
    EXPECT_EQ(kxftpc_read_at(h, (int64_t)file.size(), b, sizeof b), 0);
    kxftpc_close(h);
}

/* A transfer cut short by other work on the same session leaves the session in step. */
TEST_P(real_server, abort_then_list_on_the_same_session)
{
    const std::string &file = large();
    int32_t h = kxftpc_open(env.path("/random.bin").c_str());
    ASSERT_GT(h, 0) << kxftpc_last_error();
    const std::vector<item> music = expected("/music", false);
    for (int64_t at : {1000, 5000000, 33333333, 777}) {
        SCOPED_TRACE("read at " + std::to_string(at));
        ASSERT_TRUE(read_matches(h, file, at, 65536));   /* the transfer runs on */
        int rc = 0;
        std::vector<std::string> docs = engine_list("/music", &rc);
        ASSERT_EQ(rc, (int)music.size()) << kxftpc_last_error();
        EXPECT_EQ(lines(items_of(docs)), lines(music));
    }
    ASSERT_TRUE(read_matches(h, file, 5000000, 1 << 20));
    kxftpc_close(h);   /* aborts the running transfer */
    int rc = 0;
    engine_list("/music", &rc);
    EXPECT_EQ(rc, (int)music.size()) << kxftpc_last_error();
    EXPECT_NE(std::string(kxftpc_session_json()).find("\"transfer\":false"), std::string::npos);
}

/* Listed again, with another folder in between and a transfer running, the folder of links
 * gives the same items: its links that only the server can tell are then asked about in the
 * listing's own write. */
TEST_P(real_server, links_keep_their_kind_when_listed_again)
{
    const std::vector<item> root = expected("", false);
    int32_t h = 0;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("listing " + std::to_string(i + 1));
        int rc = 0;
        std::vector<std::string> docs = engine_list("", &rc);
        ASSERT_EQ(rc, (int)root.size()) << kxftpc_last_error();
        EXPECT_EQ(lines(items_of(docs)), lines(root));
        engine_list("/music", &rc);
        ASSERT_GE(rc, 0) << kxftpc_last_error();
        if (i == 1) {
            h = kxftpc_open(env.path("/random.bin").c_str());
            ASSERT_GT(h, 0) << kxftpc_last_error();
            ASSERT_TRUE(read_matches(h, large(), 1000, 65536));
        }
    }
    kxftpc_close(h);
}

TEST_P(real_server, wrong_password_is_refused)
{
    /* Pure-FTPd answers a wrong password after a pause of up to 10 s, within the time-out. */
    std::string wrong = "not-" + env.password;
    EXPECT_EQ(connect(wrong), KXFTPC_E_AUTH);
    std::string msg = kxftpc_last_error();
    EXPECT_NE(msg, "");
    EXPECT_EQ(msg.find(wrong), std::string::npos) << msg;

    std::string refused = settings();
    refused.replace(refused.find(env.password), env.password.size(), wrong);
    char out[512];
    EXPECT_EQ(kxftpc_validate(refused.c_str(), out, sizeof out), KXFTPC_E_AUTH);
    EXPECT_EQ(kxftpc_validate(settings().c_str(), out, sizeof out), KXFTPC_OK)
        << kxftpc_last_error();
    /* The session made before the refusals is still current and works. */
    EXPECT_GE(kxftpc_list(env.path("/music").c_str()), 2) << kxftpc_last_error();
}

TEST_P(real_server, missing_and_forbidden_paths_are_refused)
{
    EXPECT_EQ(kxftpc_list(env.path("/nope").c_str()), KXFTPC_E_NOT_FOUND);
    EXPECT_EQ(kxftpc_open(env.path("/nope.mp3").c_str()), KXFTPC_E_NOT_FOUND);
    /* A folder is no file, whatever SIZE answers for it. */
    EXPECT_EQ(kxftpc_open(env.path("/music").c_str()), KXFTPC_E_NOT_FOUND);
    EXPECT_STREQ(kxftpc_last_error(), "is a folder, not a file");
    EXPECT_EQ(kxftpc_list(env.path("/private").c_str()), srv.forbidden_list);
    EXPECT_EQ(kxftpc_open(env.path("/private/secret.txt").c_str()), KXFTPC_E_NOT_FOUND);
    std::string cfg = settings();
    char out[512];
    EXPECT_EQ(kxftpc_list_json(cfg.c_str(), env.path("/nope").c_str(), out, sizeof out),
              KXFTPC_E_NOT_FOUND);
    EXPECT_EQ(kxftpc_stream_url(cfg.c_str(),
                                ("{\"path\":\"" + env.path("/nope.mp3") + "\"}").c_str(), out,
                                sizeof out),
              KXFTPC_E_NOT_FOUND);
    EXPECT_EQ(kxftpc_stream_url(cfg.c_str(),
                                ("{\"path\":\"" + env.path("/music") + "\"}").c_str(), out,
                                sizeof out),
              KXFTPC_E_NOT_FOUND)
        << "a folder gets no stream URL";
    /* And the session is still good for work. */
    EXPECT_GE(kxftpc_list(env.path("/music").c_str()), 2) << kxftpc_last_error();
}

/* A file every server sizes but none may read: the refusal (a 550 to RETR, or ftp-srv's 150
 * then 551) is final, not a drop to retry with back-off. */
TEST_P(real_server, unreadable_file_is_refused_at_once)
{
    int32_t h = kxftpc_open(env.path("/locked/locked.mp3").c_str());
    ASSERT_GT(h, 0) << kxftpc_last_error();
    char b[16];
    auto t0 = std::chrono::steady_clock::now();
    int32_t rc = kxftpc_read_at(h, 0, b, sizeof b);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(rc == KXFTPC_E_NOT_FOUND || rc == KXFTPC_E_FAIL)
        << rc << ": " << kxftpc_last_error();
    EXPECT_LT(ms, 900) << "retried: " << kxftpc_last_error();
    kxftpc_close(h);
    EXPECT_GE(kxftpc_list(env.path("/music").c_str()), 2) << kxftpc_last_error();
}

INSTANTIATE_TEST_SUITE_P(real, real_server, ::testing::ValuesIn(k_servers),
                         [](const ::testing::TestParamInfo<server_case> &p) {
                             return std::string(p.param.name) +
                                    (p.param.tls == KXFTPC_TLS_IMPLICIT ? "_implicit"
                                     : p.param.tls                      ? "_tls"
                                                                        : "");
                         });

/* ---------------------------------------------------------------------------------------- */
/*  Far away: the TLS servers behind delay_proxy                                            */
/* ---------------------------------------------------------------------------------------- */

struct far_case {
    const char *name;
    int tls;
    int rtt_ms;
};

void PrintTo(const far_case &c, std::ostream *os)
{
    *os << c.name << (c.tls == KXFTPC_TLS_IMPLICIT ? " over implicit TLS" : " over TLS")
        << " at " << c.rtt_ms << " ms";
}

const far_case k_far[] = {
    {"vsftpd", KXFTPC_TLS_EXPLICIT, 80},     {"pureftpd", KXFTPC_TLS_EXPLICIT, 80},
    {"proftpd", KXFTPC_TLS_EXPLICIT, 80},    {"pyftpdlib", KXFTPC_TLS_EXPLICIT, 80},
    {"vsftpd", KXFTPC_TLS_IMPLICIT, 80},     {"vsftpd", KXFTPC_TLS_EXPLICIT, 150},
    {"pureftpd", KXFTPC_TLS_EXPLICIT, 150},  {"proftpd", KXFTPC_TLS_EXPLICIT, 150},
    {"pyftpdlib", KXFTPC_TLS_EXPLICIT, 150}, {"vsftpd", KXFTPC_TLS_IMPLICIT, 150},
};

/* The server through a proxy on a front address of its own, trusted by its pin (the
 * certificate names 127.0.0.1, not the front address). */
struct far_server : ::testing::TestWithParam<far_case> {
    server_env env;
    tls_env pins;
    delay_proxy px;
    kxftpc_transport *tls = nullptr;
    const far_case &srv = GetParam();

    void SetUp() override
    {
        REQUIRE_SERVER(env, srv.name);
        REQUIRE_TLS_VSFTPD(pins);
        if (srv.tls == KXFTPC_TLS_IMPLICIT) implicit_instead(env);
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_FALSE(env.pasv.empty()) << srv.name << ".env names no passive range";
        ASSERT_TRUE(px.start(env.port, env.pasv, {"--rtt", std::to_string(srv.rtt_ms)}))
            << "delay_proxy did not start";
        env.host = px.front;
        env.tls = srv.tls;
        char err[256];
        tls = kxftpc_tls_new(nullptr, pins.pin.c_str(), 0, err, sizeof err);
        ASSERT_NE(tls, nullptr) << err;
        ASSERT_EQ(kxftpc_set_transport(tls), KXFTPC_OK);
    }
    void TearDown() override
    {
        for (int h = 1; h <= 64; h++) kxftpc_close(h);
        kxftpc_use_sockets();
        kxftpc_tls_free(tls);
    }
};

/* What a player does first: log in, list a folder (engine and handler), seek about a film,
 * ask a stream URL, which names the TLS mode. */
TEST_P(far_server, lists_and_plays)
{
    ASSERT_EQ(kxftpc_connect(env.host.c_str(), env.port, env.user.c_str(),
                             env.password.c_str(), srv.tls),
              KXFTPC_OK)
        << kxftpc_last_error();
    std::vector<std::string> names;
    int n = kxftpc_list(env.path("/music").c_str());
    ASSERT_GE(n, 2) << kxftpc_last_error();
    for (int i = 0; i < n; i++) names.push_back(from_json(kxftpc_item_json(i)).name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"song one.mp3", "track.flac"}));

    std::string cfg = env.settings(true);
    std::vector<char> out(1 << 16);
    std::string music = env.path("/music");
    ASSERT_EQ(kxftpc_list_json(cfg.c_str(), music.c_str(), out.data(), (int32_t)out.size()), 0)
        << kxftpc_last_error();
    EXPECT_NE(std::string(out.data()).find("\"name\":\"track.flac\""), std::string::npos);

    std::string file = env.file("/random.bin");
    int32_t h = kxftpc_open(env.path("/random.bin").c_str());
    ASSERT_GT(h, 0) << kxftpc_last_error();
    for (int64_t at : {(int64_t)0, (int64_t)40 << 20, (int64_t)5, (int64_t)file.size() - 1000})
        EXPECT_TRUE(read_matches(h, file, at, 65536));
    kxftpc_close(h);

    std::string item = "{\"path\":\"" + env.path("/music/track.flac") + "\"}";
    ASSERT_EQ(kxftpc_stream_url(cfg.c_str(), item.c_str(), out.data(), (int32_t)out.size()), 0)
        << kxftpc_last_error();
    std::string scheme = srv.tls == KXFTPC_TLS_IMPLICIT ? "ftps://" : "ftpes://";
    EXPECT_EQ(std::string(out.data()).find("{\"url\":\"" + scheme), 0u) << out.data();
}

INSTANTIATE_TEST_SUITE_P(far, far_server, ::testing::ValuesIn(k_far),
                         [](const ::testing::TestParamInfo<far_case> &p) {
                             return std::string(p.param.name) +
                                    (p.param.tls == KXFTPC_TLS_IMPLICIT ? "_implicit" : "_tls") +
                                    "_" + std::to_string(p.param.rtt_ms) + "ms";
                         });

/* ---------------------------------------------------------------------------------------- */
/*  A seek on a handle that stands ready beside the reading one                             */
/* ---------------------------------------------------------------------------------------- */

/* Milliseconds a read of 64 KiB at offset takes, -1 when its bytes are wrong. */
int64_t timed_read(int32_t h, const std::string &file, int64_t offset)
{
    auto t0 = std::chrono::steady_clock::now();
    bool ok = read_matches(h, file, offset, 65536);
    EXPECT_TRUE(ok) << "at " << offset;
    return ok ? std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0).count()
              : -1;
}

/* Behind a 150 ms path: a restart costs about three round trips (EPSV, the data connection,
 * RETR); on a handle made ready beforehand one, and the transfer it did not break off reads
 * on at once. */
TEST(ready_beside, a_seek_costs_one_round_trip_and_the_first_transfer_reads_on)
{
    const int rtt = 150;
    server_env env;
    REQUIRE_SERVER(env, "vsftpd");
    delay_proxy px;
    ASSERT_TRUE(px.start(env.port, env.pasv, {"--rtt", std::to_string(rtt)}));
    kxftpc_use_sockets();
    ASSERT_EQ(kxftpc_connect(px.front.c_str(), env.port, env.user.c_str(), env.password.c_str(),
                             0),
              KXFTPC_OK)
        << kxftpc_last_error();
    ASSERT_EQ(kxftpc_connect_beside(), KXFTPC_OK) << kxftpc_last_error();
    std::string file = env.file("/random.bin");
    ASSERT_GT(file.size(), 48u << 20);
    int32_t h = kxftpc_open(env.path("/random.bin").c_str());
    ASSERT_GT(h, 0) << kxftpc_last_error();
    ASSERT_TRUE(read_matches(h, file, 0, 65536));
    int32_t b = kxftpc_open_beside(h);
    ASSERT_GT(b, 0) << kxftpc_last_error();
    auto settle = [&] {   /* the path's charge for the new data connection */
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * rtt));
    };

    settle();
    int64_t seek = timed_read(b, file, 40 << 20);
    EXPECT_LT(seek, rtt * 8 / 5) << "a seek on the handle beside";
    int64_t on = timed_read(h, file, 65536);
    EXPECT_LT(on, rtt / 2) << "the first transfer reading on";

    ASSERT_EQ(kxftpc_ready(h), KXFTPC_OK) << kxftpc_last_error();
    settle();
    seek = timed_read(h, file, 20 << 20);
    EXPECT_LT(seek, rtt * 8 / 5) << "a seek on the handle made ready again";
    EXPECT_GE(timed_read(b, file, (40 << 20) + 65536), 0);
    kxftpc_close(h);
    kxftpc_close(b);
    kxftpc_disconnect();
}

/* Twisted's FTP server runs beside the suite rather than in it: it has no EPSV, REST, MLSD or
 * ABOR, lists in an ls -l layout of its own, refuses a whole folder that holds a link to
 * nowhere, and answers SIZE of a folder with the folder's size. */
TEST(twisted, lists_reads_from_the_start_and_refuses_folders)
{
    server_env env;
    REQUIRE_SERVER(env, "twisted");
    kxftpc_use_sockets();
    ASSERT_EQ(kxftpc_connect(env.host.c_str(), env.port, env.user.c_str(), env.password.c_str(),
                             0),
              KXFTPC_OK)
        << kxftpc_last_error();
    ASSERT_EQ(kxftpc_list("/music"), 2) << kxftpc_last_error();
    std::vector<std::string> got;
    for (int i = 0; i < 2; i++) {
        item it = from_json(kxftpc_item_json(i));
        got.push_back(it.name + " " + it.kind + " " + std::to_string(it.size));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"song one.mp3 file 14", "track.flac file 5000"}));
    EXPECT_NE(std::string(kxftpc_session_json()).find("\"dialect\":\"unix\""), std::string::npos);

    EXPECT_EQ(kxftpc_open("/music"), KXFTPC_E_NOT_FOUND);
    EXPECT_STREQ(kxftpc_last_error(), "is a folder, not a file");
    char out[1024];
    std::string cfg = env.settings(true);
    EXPECT_EQ(kxftpc_stream_url(cfg.c_str(), "{\"path\":\"/music\"}", out, sizeof out),
              KXFTPC_E_NOT_FOUND);

    /* From the start a file reads, forward by skipping; going back needs REST, which is
     * refused as such. */
    int32_t h = kxftpc_open("/music/track.flac");
    ASSERT_GT(h, 0) << kxftpc_last_error();
    EXPECT_EQ(kxftpc_size(h), 5000);
    std::string bytes = env.file("/music/track.flac");
    EXPECT_TRUE(read_matches(h, bytes, 0, 100));
    EXPECT_TRUE(read_matches(h, bytes, 4000, 100));
    char b[16];
    EXPECT_EQ(kxftpc_read_at(h, 5, b, sizeof b), KXFTPC_E_UNSUPPORTED);
    kxftpc_close(h);
    /* A transfer broken off without ABOR leaves the session fit for the next listing. */
    EXPECT_EQ(kxftpc_list("/names"), 5) << kxftpc_last_error();
    kxftpc_use_sockets();
}

}  // namespace
