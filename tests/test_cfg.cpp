// The settings document: defaults, the host name forms, ports, paths, credentials, encryption,
// and every refusal in the order the parser tests them.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Wraps one parse of a settings document. The constructor runs kxftpc_cfg_parse and the destructor
// always frees. cfg starts zeroed, so the refusal test can check that a refused parse leaves host,
// password and port unset. That check needs the struct to begin at zero and not hold leftovers.
struct parsed {
    kxftpc_cfg cfg = {};
    // Holds the parser's return code: KXFTPC_OK when the document is accepted, KXFTPC_E_ARG for
    // every refusal below.
    int rc;
    // Starts empty and has room for the longest refusal text, so EXPECT_STREQ compares the whole
    // message and not a truncated one.
    char msg[512] = "";
    // The size passed is the full 512 bytes; MessageAreaIsCutToItsSize shows what the parser does
    // when this size is smaller.
    explicit parsed(const char *doc) { rc = kxftpc_cfg_parse(doc, &cfg, msg, sizeof msg); }
    ~parsed() { kxftpc_cfg_free(&cfg); }
};

// Turns a null char* into "(null)" so optional fields compare as std::string. A null expected id
// then equals a null parsed id. It also lets the null first refusal document be streamed into a
// failure message.
std::string s(const char *p) { return p ? p : "(null)"; }

// The messages below are shared by several rows. EXPECT_STREQ compares them byte for byte with the
// parser's text, so any change to a message has to be made in both places.
const char k_type[] =
    "a setting (HostName, ServerPort, UserName, Password, Path, ID, FtpEncryption, ListAll) is "
    "not a string";
// Both limits are refused at the host's port: "h:65535" and "h:0/x" fail, and so do an empty port
// after "]:" and a second colon as in "h:1:2".
const char k_host_port[] = "HostName: the port after ':' is not 1..65534";
const char k_path[] = "Path: a \"..\" segment or longer than 4096 bytes";
const char k_cred[] = "UserName or Password contains CR or LF";
const char k_scheme[] =
    "FtpEncryption contradicts the HostName's scheme (ftps:// is implicit TLS, ftpes:// explicit TLS)";

}  // namespace

TEST(Settings, AcceptedDocuments)
{
    struct {
        const char *doc;
        // id is nullptr in the rows where the document has no ID or an empty one. An integer ID
        // such as 42 comes back as the text "42".
        const char *host; int port; const char *user, *password, *path, *id; int tls;
    } cases[] = {
        {R"({"HostName":"srv1"})", "srv1", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"ftp://srv1:990/pub/music"})", "srv1", 990, "anonymous", "guestuser@", "/pub/music", nullptr, 0},
        {R"({"HostName":"ftp://srv1:990/pub/music","ServerPort":"21"})", "srv1", 21, "anonymous", "guestuser@", "/pub/music", nullptr, 0},
        {R"({"HostName":"ftp://srv1:990/pub/music","Path":"/video"})", "srv1", 990, "anonymous", "guestuser@", "/video", nullptr, 0},
        {R"({"HostName":"FTP://srv1/a//b/./"})", "srv1", 21, "anonymous", "guestuser@", "/a/b", nullptr, 0},
        {"{\"HostName\":\" \\t\\r\\nmy_host.caf\xc3\xa9 \\n\"}", "my_host.caf\xc3\xa9", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"[::1]:990"})", "::1", 990, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"[::ffff:10.0.0.1]/x"})", "::ffff:10.0.0.1", 21, "anonymous", "guestuser@", "/x", nullptr, 0},
        // IPv6 without brackets: two colons or more are never host:port
        {R"({"HostName":"::1"})", "::1", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"ftp://fe80::1/x","ServerPort":2121})", "fe80::1", 2121, "anonymous", "guestuser@", "/x", nullptr, 0},
        {R"({"HostName":"::ffff:10.0.0.1"})", "::ffff:10.0.0.1", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"h:+21"})", "h", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        // ServerPort as text with sign and blanks, and as a JSON integer; it beats the host's port.
        {R"({"HostName":"h","ServerPort":"65534"})", "h", 65534, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"h","ServerPort":"+21"})", "h", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"h:2121","ServerPort":" 21\t"})", "h", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"h","ServerPort":2121})", "h", 2121, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"h","ServerPort":null})", "h", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        // Key lookup: exact spelling first, then case-folded; the first of duplicates wins.
        {R"({"hostname":"low"})", "low", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"hostname":"low","HostName":"exact"})", "exact", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HOSTNAME":"up","hostname":"low"})", "up", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"one","HostName":"two"})", "one", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        // Credentials.
        {R"({"HostName":"h","UserName":null,"Password":""})", "h", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"h","Password":"pw"})", "h", 21, "anonymous", "pw", "/", nullptr, 0},
        {R"({"HostName":"h","UserName":"bob"})", "h", 21, "bob", "", "/", nullptr, 0},
        {R"({"HostName":"h","UserName":" bob ","Password":" p w "})", "h", 21, " bob ", " p w ", "/", nullptr, 0},
        // Paths, with either separator.
        {R"({"HostName":"h","Path":"pub/music/"})", "h", 21, "anonymous", "guestuser@", "/pub/music", nullptr, 0},
        {R"({"HostName":"h","Path":"/pub//music/."})", "h", 21, "anonymous", "guestuser@", "/pub/music", nullptr, 0},
        {R"({"HostName":"h","Path":"\\pub\\\\music\\."})", "h", 21, "anonymous", "guestuser@", "/pub/music", nullptr, 0},
        {"{\"HostName\":\"h\",\"Path\":\"/latin\xee\xbf\xa9\"}", "h", 21, "anonymous", "guestuser@", "/latin\xee\xbf\xa9", nullptr, 0},
        // Identifier and encryption.
        {R"({"HostName":"h","ID":"abc-1"})", "h", 21, "anonymous", "guestuser@", "/", "abc-1", 0},
        {R"({"HostName":"h","ID":""})", "h", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        {R"({"HostName":"h","ID":42})", "h", 21, "anonymous", "guestuser@", "/", "42", 0},
        {R"({"HostName":"h","FtpEncryption":"Explicit"})", "h", 21, "anonymous", "guestuser@", "/", nullptr, 1},
        {R"({"HostName":"h","FtpEncryption":"NONE"})", "h", 21, "anonymous", "guestuser@", "/", nullptr, 0},
        // Implicit TLS has port 990 by default; ftps:// and ftpes:// (TLS stream URLs) choose
        // the mode when FtpEncryption does not.
        {R"({"HostName":"h","FtpEncryption":"implicit"})", "h", 990, "anonymous", "guestuser@", "/", nullptr, 2},
        {R"({"HostName":"h:2990","FtpEncryption":"Implicit"})", "h", 2990, "anonymous", "guestuser@", "/", nullptr, 2},
        {R"({"HostName":"FTPS://h/music"})", "h", 990, "anonymous", "guestuser@", "/music", nullptr, 2},
        {R"({"HostName":"ftpes://h:2121","FtpEncryption":"explicit"})", "h", 2121, "anonymous", "guestuser@", "/", nullptr, 1},
        {R"({"HostName":"ftp://h","FtpEncryption":"implicit"})", "h", 990, "anonymous", "guestuser@", "/", nullptr, 2},
        {R"( {"Other":[1,{"x":null}],"HostName":"h"} )", "h", 21, "anonymous", "guestuser@", "/", nullptr, 0},
    };
    // A fresh parsed is built for each row and freed at the end of the iteration. The ASSERT ends
    // the test at the first refused document, because the field checks would otherwise read a
    // config that was never filled.
    for (auto &c : cases) {
        parsed p(c.doc);
        ASSERT_EQ(p.rc, KXFTPC_OK) << c.doc << ": " << p.msg;
        EXPECT_EQ(s(p.cfg.host), c.host) << c.doc;
        EXPECT_EQ(p.cfg.port, c.port) << c.doc;
        EXPECT_EQ(s(p.cfg.user), c.user) << c.doc;
        EXPECT_EQ(s(p.cfg.password), c.password) << c.doc;
        EXPECT_EQ(s(p.cfg.path), c.path) << c.doc;
        // Both sides go through s, so an expected nullptr and a null parsed id both become
        // "(null)" and compare equal.
        EXPECT_EQ(s(p.cfg.id), s(c.id)) << c.doc;
        EXPECT_EQ(p.cfg.tls, c.tls) << c.doc;
    }
}

// The order of the rows matches the order of the parser's checks. A document with several faults
// must report the fault that is checked first. {"HostName":"","FtpEncryption":{}} reports the type
// error and not the empty host, because all types are checked before any value. A Path holding LF
// together with a bad FtpEncryption reports the CR/LF fault.
TEST(Settings, RefusalsInTheirOrder)
{
    // The ServerPort messages quote at most 32 bytes of the text: the 36-character value is cut
    // after 'v'. 4294967317, which is 2^32 + 21, is refused rather than wrapped to 21.
    // "00000000021" is refused even though its digits read as 21. The JSON integer 2^64 − 1 is
    // quoted as -1.
    struct { const char *doc, *msg; } cases[] = {
        {nullptr, "settings are NULL or larger than 1 MiB"},
        // Strict JSON only, and the root must be an object.
        {"", "settings are not a JSON object"},
        {"[]", "settings are not a JSON object"},
        {"\"HostName\"", "settings are not a JSON object"},
        {R"({"HostName":"h",})", "settings are not a JSON object"},
        {R"({"HostName":"h"} // c)", "settings are not a JSON object"},
        {R"({"HostName":"h","ServerPort":NaN})", "settings are not a JSON object"},
        {R"({"HostName":"h"} {})", "settings are not a JSON object"},
        {"{'HostName':'h'}", "settings are not a JSON object"},
        {"{\"HostName\":\"\xe9\"}", "settings are not a JSON object"},          // not UTF-8
        {"{\"HostName\":\"a\tb\"}", "settings are not a JSON object"},         // raw control byte
        {R"({"HostName":"h","ServerPort":021})", "settings are not a JSON object"},
        {R"({"HostName":"h","ServerPort":1e400})", "settings are not a JSON object"},
        {R"({"HostName":"\udc00"})", "settings are not a JSON object"},          // lone surrogate
        {"\xef\xbb\xbf{\"HostName\":\"h\"}", "settings are not a JSON object"},  // byte order mark
        // Types: checked for all seven keys before any value is looked at.
        {R"({"HostName":true})", k_type},
        {R"({"HostName":"h","ServerPort":21.5})", k_type},
        {R"({"HostName":"h","ServerPort":2e1})", k_type},
        {R"({"HostName":"h","ServerPort":123456789012345678901234567890})", k_type},
        {R"({"HostName":"","FtpEncryption":{}})", k_type},
        {R"({"HostName":"h","path":[]})", k_type},
        // The host name.
        {R"({})", "HostName is empty"},
        {R"({"HostName":" \t "})", "HostName is empty"},
        {R"({"HostName":"ftp://"})", "HostName is empty"},
        {R"({"HostName":":21"})", "HostName is empty"},
        {R"({"HostName":"ftp:///pub"})", "HostName is empty"},
        {R"({"HostName":"ftp:/"})", k_host_port},
        {R"({"HostName":"[::1"})", "HostName: bad IPv6 literal"},
        {R"({"HostName":"[]"})", "HostName: bad IPv6 literal"},
        {R"({"HostName":"[::g]"})", "HostName: bad IPv6 literal"},
        {R"({"HostName":"[fe80::1%eth0]"})", "HostName: bad IPv6 literal"},
        {R"({"HostName":"[::1]x"})", "HostName: unexpected text after the host"},
        {R"({"HostName":"[::1]:"})", k_host_port},
        {R"({"HostName":"a b"})", "HostName contains a character a host name cannot have"},
        {R"({"HostName":"h@x"})", "HostName contains a character a host name cannot have"},
        {R"({"HostName":"h\u0000x"})", "HostName contains a character a host name cannot have"},
        {R"({"HostName":"h:65535"})", k_host_port},
        {R"({"HostName":"h:0/x"})", k_host_port},
        {R"({"HostName":"h:1:2"})", k_host_port},
        // ServerPort.
        {R"({"HostName":"h","ServerPort":"65535"})", "ServerPort \"65535\" is not 1..65534 (the legacy check; it silently used 21)"},
        {R"({"HostName":"h","ServerPort":"0"})", "ServerPort \"0\" is not 1..65534 (the legacy check; it silently used 21)"},
        {R"({"HostName":"h","ServerPort":"-21"})", "ServerPort \"-21\" is not 1..65534 (the legacy check; it silently used 21)"},
        {R"({"HostName":"h","ServerPort":-21})", "ServerPort \"-21\" is not 1..65534 (the legacy check; it silently used 21)"},
        {R"({"HostName":"h","ServerPort":"21.0"})", "ServerPort \"21.0\" is not 1..65534 (the legacy check; it silently used 21)"},
        {R"({"HostName":"h","ServerPort":" "})", "ServerPort \" \" is not 1..65534 (the legacy check; it silently used 21)"},
        {R"({"HostName":"h","ServerPort":"+-2"})", "ServerPort \"+-2\" is not 1..65534 (the legacy check; it silently used 21)"},
        {R"({"HostName":"h","ServerPort":"00000000021"})", "ServerPort \"00000000021\" is not 1..65534 (the legacy check; it silently used 21)"},
        {R"({"HostName":"h","ServerPort":"4294967317"})", "ServerPort \"4294967317\" is not 1..65534 (the legacy check; it silently used 21)"},
        {R"({"HostName":"h","ServerPort":"0123456789abcdefghijklmnopqrstuvwxyz"})", "ServerPort \"0123456789abcdefghijklmnopqrstuv\" is not 1..65534 (the legacy check; it silently used 21)"},
        {R"({"HostName":"h","ServerPort":18446744073709551615})", "ServerPort \"-1\" is not 1..65534 (the legacy check; it silently used 21)"},
        // The host's path is checked before the credentials, Path after them.
        {R"({"HostName":"h/a/../b","UserName":"x\n"})", k_path},
        {R"({"HostName":"h","UserName":"x\n","Path":".."})", k_cred},
        {R"({"HostName":"h","Password":"p\rw"})", k_cred},
        {R"({"HostName":"h","UserName":"a\u0000\r\nDELE x"})", k_cred},
        {R"({"HostName":"h","Path":"/a/../b"})", k_path},
        {R"({"HostName":"h/ok","Path":"a\\.."})", k_path},
        {R"({"HostName":"h","Path":"/a\nb","FtpEncryption":"bad"})",
         "a path or credential contains CR or LF: refused (command injection)"},
        {R"({"HostName":"h","FtpEncryption":"tls"})", "FtpEncryption must be \"none\", \"explicit\" or \"implicit\""},
        {R"({"HostName":"h","FtpEncryption":"none "})", "FtpEncryption must be \"none\", \"explicit\" or \"implicit\""},
        {R"({"HostName":"h","FtpEncryption":1})", "FtpEncryption must be \"none\", \"explicit\" or \"implicit\""},
        {R"({"HostName":"ftps://h","FtpEncryption":"none"})", k_scheme},
        {R"({"HostName":"ftpes://h","FtpEncryption":"implicit"})", k_scheme},
        {R"({"HostName":"h","NameEncoding":"latin1"})", kxftpc_msg_enc},
        {R"({"HostName":"h","NameEncoding":" gbk"})", kxftpc_msg_enc},
        {R"({"HostName":"h","NameEncoding":true})", kxftpc_msg_enc},
        {R"({"HostName":"h","ListAll":"yes"})", "ListAll must be \"true\" or \"false\""},
        {R"({"HostName":"h","ListAll":true})", k_type},
    };
    // EXPECT rather than ASSERT, so every row that fails is reported in one run. A refused parse
    // must leave host and password null and port 0, whatever stage it stopped at, so no
    // half-filled config is left behind.
    for (auto &c : cases) {
        parsed p(c.doc);
        EXPECT_EQ(p.rc, KXFTPC_E_ARG) << s(c.doc);
        EXPECT_STREQ(p.msg, c.msg) << s(c.doc);
        EXPECT_EQ(p.cfg.host, nullptr);
        EXPECT_EQ(p.cfg.password, nullptr);
        EXPECT_EQ(p.cfg.port, 0);
    }
}

// Only the text "true", in any letter case, turns ListAll on. Absence, "" and "False" all leave it
// at 0. The key itself is matched case-folded ("listall"). A JSON true is refused as a type error
// in the refusal test.
TEST(Settings, ListAllIsOffUnlessAskedFor)
{
    const std::pair<const char *, int32_t> cases[] = {
        {R"({"HostName":"h"})", 0},
        {R"({"HostName":"h","ListAll":""})", 0},
        {R"({"HostName":"h","ListAll":"False"})", 0},
        {R"({"HostName":"h","ListAll":"true"})", 1},
        {R"({"HostName":"h","listall":"TRUE"})", 1},
    };
    // The ASSERT stops the test at a refused document, since list_all would mean nothing there.
    for (const auto &[doc, want] : cases) {
        parsed p(doc);
        ASSERT_EQ(p.rc, KXFTPC_OK) << doc << ": " << p.msg;
        EXPECT_EQ(p.cfg.list_all, want) << doc;
    }
}

// The path limit counts the leading slash.
TEST(Settings, PathsFromTheHostNameAndPathAreLimitedTo4096Bytes)
{
    // "/" plus 4095 bytes is exactly 4096 bytes, the largest path accepted.
    std::string seg(4095, 'x');
    parsed ok(("{\"HostName\":\"h/" + seg + "\"}").c_str());
    ASSERT_EQ(ok.rc, KXFTPC_OK) << ok.msg;
    EXPECT_EQ(std::string(ok.cfg.path), "/" + seg);
    // One byte more in the host's path gives 4097 bytes, which is refused with k_path.
    parsed host_long(("{\"HostName\":\"h/" + seg + "y\"}").c_str());
    EXPECT_STREQ(host_long.msg, k_path);
    // This Path is already 4097 bytes before any slash is added, so it is over the limit whether
    // or not the parser counts the slash it prepends.
    parsed path_long(("{\"HostName\":\"h\",\"Path\":\"" + seg + "yz\"}").c_str());
    EXPECT_STREQ(path_long.msg, k_path);
}

// A document of exactly 1048576 bytes is accepted and one of 1048577 bytes is refused. Deep
// nesting must end in an ordinary refusal rather than exhausting the stack.
TEST(Settings, SizeLimitIsOneMebibyteAndDeepNestingIsRefusedSafely)
{
    const size_t mib = 1048576;
    // "Pad" is not a setting the parser reads. Its value only sets the document's size.
    std::string head = R"({"HostName":"h","Pad":")", tail = "\"}";
    // The p run fills the gap so that head, pad and tail come to exactly one MiB.
    std::string exact = head + std::string(mib - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(exact.size(), mib);
    parsed at_limit(exact.c_str());
    EXPECT_EQ(at_limit.rc, KXFTPC_OK) << at_limit.msg;
    // The byte goes inside the pad string, so the document stays valid JSON and only its size
    // changes.
    exact.insert(exact.size() - tail.size(), "p");
    parsed over(exact.c_str());
    EXPECT_STREQ(over.msg, "settings are NULL or larger than 1 MiB");

    // Nesting a recursive parser could not survive: as the root, as a value, and unclosed.
    std::string deep = std::string(mib / 2, '[') + std::string(mib / 2, ']');
    parsed root(deep.c_str());
    EXPECT_STREQ(root.msg, "settings are not a JSON object");
    // Here n is 524278. The document is then 12 bytes of {"HostName": plus 1048556 brackets plus
    // "}", which makes 1048569 bytes and keeps it under the limit.
    size_t n = (mib - 20) / 2;
    std::string member = "{\"HostName\":" + std::string(n, '[') + std::string(n, ']') + "}";
    ASSERT_LE(member.size(), mib);
    parsed value(member.c_str());
    // The nesting is valid JSON, so it fails only as a HostName that is not a string.
    EXPECT_STREQ(value.msg, k_type);
    // One MiB of '{' never closes. It is refused as not a JSON object, just as the root array
    // above was.
    std::string open = std::string(mib, '{');
    parsed unclosed(open.c_str());
    EXPECT_STREQ(unclosed.msg, "settings are not a JSON object");
}

// With a message size of 6, the parser writes five characters and a terminator ("setti"). small[7]
// still holds '#', which shows that nothing past the given size is written.
TEST(Settings, MessageAreaIsCutToItsSize)
{
    // cfg is not zeroed here, so the two frees depend on the refused parse having set its fields.
    // Freeing a second time must also be accepted.
    kxftpc_cfg cfg;
    char small[9] = "########";
    EXPECT_EQ(kxftpc_cfg_parse("[]", &cfg, small, 6), KXFTPC_E_ARG);
    EXPECT_STREQ(small, "setti");
    EXPECT_EQ(small[7], '#');
    // With no message area and a size of 0, the call still returns the refusal code.
    EXPECT_EQ(kxftpc_cfg_parse("[]", &cfg, nullptr, 0), KXFTPC_E_ARG);
    kxftpc_cfg_free(&cfg);
    kxftpc_cfg_free(&cfg);
}

/* NameEncoding is optional: absent or empty is "auto"; names are taken in any case. */
TEST(CfgParse, NameEncodingChoices)
{
    // kxftpc_enc_name maps the stored encoding back to a lower-case name, so "Latin-1" reads back
    // as "latin-1". Other spellings such as "latin1" and " gbk" are refused with kxftpc_msg_enc in
    // the refusal test.
    const struct {
        const char *doc;
        const char *enc;
    } cases[] = {
        {R"({"HostName":"h"})", "auto"},
        {R"({"HostName":"h","NameEncoding":""})", "auto"},
        {R"({"HostName":"h","NameEncoding":"Latin-1"})", "latin-1"},
        {R"({"HostName":"h","NameEncoding":"WINDOWS-1252"})", "windows-1252"},
        {R"({"HostName":"h","NameEncoding":"gbk"})", "gbk"},
    };
    for (auto &c : cases) {
        // This cfg is not zeroed. The parse fills it before it is read, and it is freed at the end
        // of each iteration.
        kxftpc_cfg cfg;
        char msg[512] = "";
        ASSERT_EQ(kxftpc_cfg_parse(c.doc, &cfg, msg, sizeof msg), KXFTPC_OK) << msg;
        EXPECT_STREQ(kxftpc_enc_name(cfg.name_enc), c.enc) << c.doc;
        kxftpc_cfg_free(&cfg);
    }
}
