// The simulated FTP server, driven through its transport table the way a client drives a
// server: connect, write command lines, read replies, open data connections to the announced
// passive ports. Protocol behaviour is written as scripts of command lines and the replies
// expected for them.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The fake transport's function table; every call in this file passes nullptr as its first
// argument.
const kxftpc_transport *T = kxftpc_fake_transport();
// SetUp sets the fake clock to this value, so listing dates and the recent-or-old rule below come
// out fixed.
constexpr int64_t k_now = 1700000000;   // 2023-11-14 22:13:20 UTC

// The content rule written out plainly, as a reference for the generator.
uint64_t ref_seed(const std::string &path)
{
    // Each path byte is XORed in and the result multiplied, so the seed depends only on the path
    // text; the EPLF listing shows seed % 1000000 as each entry's id.
    uint64_t h = 0x5a3c9e71d2b8f046ULL;
    for (unsigned char c : path) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

unsigned char ref_byte(const std::string &path, uint64_t k)
{
    // Byte k depends only on the seed and k, never on earlier bytes, so any offset can be produced
    // directly; that is what lets RETR after REST and kxftpc_fake_expect start in mid-file.
    uint64_t z = ref_seed(path) + k * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return (unsigned char)(z ^ (z >> 31));
}

// n bytes of the path's content starting at offset from.
std::string ref_bytes(const std::string &path, uint64_t from, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s += (char)ref_byte(path, from + i);
    return s;
}

// Everything queued on a connection right now; last gets the read result that ended it.
std::string drain(void *h, int *last = nullptr)
{
    std::string s;
    char buf[4096];
    int n;
    while ((n = T->read(nullptr, h, buf, sizeof buf, 1000)) > 0) s.append(buf, (size_t)n);
    if (last) *last = n;
    return s;
}

// Owns one transport handle; copying is deleted so each handle is closed once, and the
// destructor's close is harmless on a null handle.
struct Conn {
    void *h = nullptr;
    Conn() = default;
    Conn(const Conn &) = delete;
    ~Conn() { T->close(nullptr, h); }
    int open(const char *host = "192.0.2.21", unsigned port = 21, std::string *err = nullptr)
    {
        char e[256] = "";
        // Returns 0 on success or -1 with the error text; after a failure h stays null.
        int rc = T->connect(nullptr, host, port, 1000, &h, e, sizeof e);
        if (err) *err = e;
        return rc;
    }
    std::string send(const std::string &line)
    {
        // The fake answers while it processes the write, so draining right after returns this
        // command's replies.
        std::string wire = line + "\r\n";
        EXPECT_EQ(T->write(nullptr, h, wire.data(), (int)wire.size(), 1000), (int)wire.size())
            << "writing " << line;
        return drain(h);
    }
    void close()
    {
        T->close(nullptr, h);
        // Nulling h makes the destructor's later close a call on null, which the transport accepts
        // and ignores.
        h = nullptr;
    }
};

// A control connection past the greeting, logged in unless told otherwise.
struct Session : Conn {
    explicit Session(bool login = true)
    {
        // Draining the greeting means later sends return only their own replies.
        EXPECT_EQ(open(), 0);
        drain(h);
        if (login) {
            // Logs in with the default user and password, which the scripts below also use
            // unchanged.
            send("USER fakeuser");
            EXPECT_EQ(send("PASS yfis-vbyrzqzl-4"), "230 Login successful.\r\n");
        }
    }
    // Sends EPSV and opens the data connection to the announced port.
    void *data(Conn &d)
    {
        std::string r = send("EPSV");
        unsigned port = 0;
        // EPSV announces only a port; the data connection goes to the server address with that
        // port.
        EXPECT_EQ(sscanf(r.c_str(), "229 Entering Extended Passive Mode (|||%u|)", &port), 1) << r;
        EXPECT_EQ(d.open("192.0.2.21", port), 0);
        return d.h;
    }
};

struct Step {
    // The command line without CRLF; send adds it.
    const char *send;
    // The exact expected reply bytes, CRLF included, covering every line when a command gets
    // several.
    const char *reply;
};

void run(Session &s, const std::vector<Step> &steps)
{
    // The replies to each command are compared in order, and the trace names the command whose
    // replies differ.
    for (const Step &st : steps) EXPECT_EQ(s.send(st.send), st.reply) << "after " << st.send;
}

class Fake : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset before and after each test, so files, options, fixed listings, counters and the
        // log never carry over between tests.
        kxftpc_fake_reset();
        kxftpc_set_clock(k_now);
    }
    void TearDown() override
    {
        kxftpc_fake_reset();
        kxftpc_set_clock(0);
    }
};

// A whole transfer: the data bytes and what the control connection says afterwards.
struct Transfer {
    std::string start, body, after;
    // The read result that ended the data: 0 for a clean end, -1 when the transfer was broken off.
    int last = 0;
};

Transfer transfer(Session &s, const std::string &cmd)
{
    // The data connection is opened before the command, because LIST and RETR without one are
    // answered with 425.
    Conn d;
    s.data(d);
    Transfer t;
    t.start = s.send(cmd);
    // Reads the data until it ends, then whatever the control connection said about that end.
    t.body = drain(d.h, &t.last);
    t.after = drain(s.h);
    return t;
}

// -------------------------------------------------------------------------------------------
// Configuration and observation
// -------------------------------------------------------------------------------------------

TEST_F(Fake, AddCreatesAncestorsOutermostFirstAndConvertsFileAncestors)
{
    // Adding the file creates /a and /a/b as folders, outermost first, each with this file's time
    // of 500.
    ASSERT_EQ(kxftpc_fake_add("/a/b/c.bin", 0, 10, 500, nullptr), 0);
    ASSERT_EQ(kxftpc_fake_add("/a", 1, -1, 900, nullptr), 0);       // existing dir: time stays
    ASSERT_EQ(kxftpc_fake_add("/a/b/c.bin", 0, 20, 600, nullptr), 0);   // file: replaced in place
    ASSERT_EQ(kxftpc_fake_add("/x/y", 0, 1, 0, nullptr), 0);
    ASSERT_EQ(kxftpc_fake_add("/x", 0, 5, 0, nullptr), 0);          // /x becomes a file
    ASSERT_EQ(kxftpc_fake_add("/x/y/z", 0, 5, 77, nullptr), 0);     // file /x/y becomes a folder

    // The MLSD dialect shows each entry's type, size and time, which is what the checks below
    // read.
    kxftpc_fake_set("dialect", "mlsd");
    Session s;
    // a keeps time 500 from its creation rather than the 900 of the later add; x is the 5-byte
    // file of the latest add.
    EXPECT_EQ(transfer(s, "LIST /").body,
              "type=cdir;modify=20240101000000;perm=el; .\r\n"
              "type=pdir;modify=20240101000000;perm=el; ..\r\n"
              "type=dir;modify=19700101000820;perm=el; a\r\n"
              "type=file;size=5;modify=19700101000000;perm=r; x\r\n");
    // substr(89) skips the two header lines, 44 bytes for "." and 45 for "..".
    EXPECT_EQ(transfer(s, "LIST /a").body.substr(89), "type=dir;modify=19700101000820;perm=el; b\r\n");
    // The replaced c.bin kept its place but took size 20 and time 600.
    EXPECT_EQ(transfer(s, "LIST /a/b").body.substr(89),
              "type=file;size=20;modify=19700101001000;perm=r; c.bin\r\n");
    // Only the nearest existing ancestor is changed: /x stays the file it was made last.
    EXPECT_EQ(s.send("SIZE /x"), "213 5\r\n");
    // /x/y, a file below the file /x, became a folder when /x/y/z was added.
    EXPECT_EQ(s.send("CWD /x/y"), "250 Directory successfully changed.\r\n");
    EXPECT_EQ(s.send("SIZE /x/y/z"), "213 5\r\n");
}

TEST_F(Fake, AddRefusesBadArguments)
{
    struct {
        const char *path;
        uint32_t kind;
        int64_t size;
        const char *target;
        int32_t rc;
    } cases[] = {
        {nullptr, 0, 1, nullptr, KXFTPC_E_USAGE}, {"a/b", 0, 1, nullptr, KXFTPC_E_USAGE},
        {"/a/../b", 0, 1, nullptr, KXFTPC_E_USAGE}, {"/l", 2, -1, nullptr, KXFTPC_E_USAGE},
        {"/k", 3, 1, nullptr, KXFTPC_E_USAGE},    {"/f", 0, -1, nullptr, KXFTPC_E_USAGE},
        {"/", 1, -1, nullptr, KXFTPC_OK},         {"//./", 0, 5, nullptr, KXFTPC_OK},
    };
    // Refused: a null, relative or ".." path, a link (kind 2) without a target, the unknown kind
    // 3, and a file with negative size. The root, as a folder or spelt "//./", is accepted.
    for (auto &c : cases)
        EXPECT_EQ(kxftpc_fake_add(c.path, c.kind, c.size, 0, c.target), c.rc)
            << (c.path ? c.path : "(null)") << " kind " << c.kind;
    Session s;
    // The accepted root adds stored nothing: the root listing holds only its total line.
    EXPECT_EQ(transfer(s, "LIST").body, "total 8\r\n");   // nothing was stored
}

TEST_F(Fake, OptionsAreSetReplacedRemovedAndReadAsIntegers)
{
    // A null or empty option name is refused; unsetting a name that was never set succeeds.
    EXPECT_EQ(kxftpc_fake_set(nullptr, "1"), KXFTPC_E_USAGE);
    EXPECT_EQ(kxftpc_fake_set("", "1"), KXFTPC_E_USAGE);
    EXPECT_EQ(kxftpc_fake_set("never", nullptr), 0);
    char v[16];
    // kxftpc_fake_option answers 0 for an absent option and 1 when it copies the value.
    EXPECT_EQ(kxftpc_fake_option("never", v, sizeof v), 0);
    kxftpc_fake_set("greeting", "220 one");
    // Setting the same name again replaces its value.
    kxftpc_fake_set("greeting", "220 two");
    EXPECT_EQ(kxftpc_fake_option("greeting", v, sizeof v), 1);
    EXPECT_STREQ(v, "220 two");
    // A null value removes the option.
    kxftpc_fake_set("greeting", nullptr);
    EXPECT_EQ(kxftpc_fake_option("greeting", v, sizeof v), 0);

    // utf8 as an integer option: the answer to OPTS UTF8 ON shows how it was read.
    struct {
        const char *value;
        const char *reply;
    } cases[] = {{nullptr, "200 Always in UTF8 mode.\r\n"}, {"", "200 Always in UTF8 mode.\r\n"},
                 {"no", "501 Option not understood.\r\n"}, {"  -0", "501 Option not understood.\r\n"},
                 {" +7x", "200 Always in UTF8 mode.\r\n"}, {"0", "501 Option not understood.\r\n"}};
    Session s(false);
    // Unset and empty leave the default on; "no" reads as 0; "  -0" is 0 after the spaces and
    // sign; " +7x" reads as 7 with the x ignored; "0" turns it off.
    for (auto &c : cases) {
        kxftpc_fake_set("utf8", c.value);
        EXPECT_EQ(s.send("OPTS UTF8 ON"), c.reply) << "utf8=" << (c.value ? c.value : "(unset)");
    }
}

TEST_F(Fake, CountersIgnoreCaseAndStopAddingWordsAfter64)
{
    Session s(false);
    // Calls are counted by command word without regard to case; arguments are ignored.
    s.send("pwd");
    s.send("PWD");
    s.send("Pwd x");
    EXPECT_EQ(kxftpc_fake_calls("pwd"), 3);
    EXPECT_EQ(kxftpc_fake_calls("PWD"), 3);
    // Sixty-three more distinct words bring the table to 64 words, PWD included.
    for (int i = 0; i < 63; i++) s.send("W" + std::to_string(i));
    // A 65th distinct word finds no free entry and is not counted under its own name.
    s.send("EXTRA");
    EXPECT_EQ(kxftpc_fake_calls("W62"), 1);
    EXPECT_EQ(kxftpc_fake_calls("EXTRA"), 0);
    // The total still counts every command, EXTRA included: 3 + 63 + 1.
    EXPECT_EQ(kxftpc_fake_calls(nullptr), 3 + 63 + 1);
    // A 20-letter word is counted under its first 15 letters and logged whole.
    s.send("ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(kxftpc_fake_calls(nullptr), 68);
    // The log keeps the whole command line.
    EXPECT_NE(strstr(kxftpc_fake_log(), "C: ABCDEFGHIJKLMNOPQRST\n"), nullptr);
}

TEST_F(Fake, ExpectGivesTheContentRuleAtAnyOffset)
{
    // A 100000-byte file; the link below names its target relative to the link's own folder.
    kxftpc_fake_add("/d/f.bin", 0, 100000, 0, nullptr);
    kxftpc_fake_add("/d/ln", 2, -1, 0, "f.bin");
    std::vector<char> buf(70000);
    // n is the smaller of the buffer and what remains: 70000 at offset 0, but only 10 at offset
    // 99990.
    for (int64_t off : {0LL, 1LL, 7LL, 8LL, 4093LL, 99990LL}) {
        int32_t n = kxftpc_fake_expect("/d/f.bin", off, buf.data(), 70000);
        ASSERT_EQ(n, std::min<int64_t>(70000, 100000 - off));
        EXPECT_EQ(std::string(buf.data(), (size_t)n), ref_bytes("/d/f.bin", (uint64_t)off, (size_t)n))
            << "offset " << off;
    }
    char a[16], b[16];
    EXPECT_EQ(kxftpc_fake_expect("/d/ln", 3, a, 16), 16);   // a link gives its target's bytes
    EXPECT_EQ(kxftpc_fake_expect("/d/f.bin", 3, b, 16), 16);
    // A link yields the same bytes as its target at the same offset.
    EXPECT_EQ(memcmp(a, b, 16), 0);

    // At the end of the file, or with no room, the answer is 0 bytes rather than an error.
    EXPECT_EQ(kxftpc_fake_expect("/d/f.bin", 100000, a, 16), 0);
    EXPECT_EQ(kxftpc_fake_expect("/d/f.bin", 0, a, 0), 0);
    // Folders and missing paths are not found; a null path, a negative offset or length, or a null
    // buffer with room are usage errors.
    EXPECT_EQ(kxftpc_fake_expect("/d", 0, a, 16), KXFTPC_E_NOT_FOUND);
    EXPECT_EQ(kxftpc_fake_expect("/nope", 0, a, 16), KXFTPC_E_NOT_FOUND);
    EXPECT_EQ(kxftpc_fake_expect(nullptr, 0, a, 16), KXFTPC_E_USAGE);
    EXPECT_EQ(kxftpc_fake_expect("/d/f.bin", -1, a, 16), KXFTPC_E_USAGE);
    EXPECT_EQ(kxftpc_fake_expect("/d/f.bin", 0, a, -1), KXFTPC_E_USAGE);
    EXPECT_EQ(kxftpc_fake_expect("/d/f.bin", 0, nullptr, 1), KXFTPC_E_USAGE);
}

TEST_F(Fake, LinkChainsResolveUpToSevenHops)
{
    kxftpc_fake_add("/f", 0, 4, 0, nullptr);
    kxftpc_fake_add("/l1", 2, -1, 0, "/f");
    // Each /lN names lN-1 relative to the root, so /l7 takes seven hops to reach /f and /l8 needs
    // eight.
    for (int i = 2; i <= 8; i++)
        kxftpc_fake_add(("/l" + std::to_string(i)).c_str(), 2, -1, 0, ("l" + std::to_string(i - 1)).c_str());
    kxftpc_fake_add("/loop", 2, -1, 0, "loop");
    char b[4];
    EXPECT_EQ(kxftpc_fake_expect("/l7", 0, b, 4), 4);
    EXPECT_EQ(kxftpc_fake_expect("/l8", 0, b, 4), KXFTPC_E_NOT_FOUND);
    // A link to itself never resolves and ends as not found once the hop limit is reached.
    EXPECT_EQ(kxftpc_fake_expect("/loop", 0, b, 4), KXFTPC_E_NOT_FOUND);
}

TEST_F(Fake, ResetForgetsEverythingButPassivePorts)
{
    kxftpc_fake_add("/f", 0, 4, 0, nullptr);
    kxftpc_fake_set("greeting", "220 custom");
    kxftpc_fake_listing("/pub", "x\r\n");
    {
        // The session gives the counters and log something to forget.
        Session s;
        s.send("NOOP");
    }
    kxftpc_fake_reset();
    EXPECT_EQ(kxftpc_fake_calls(nullptr), 0);
    EXPECT_STREQ(kxftpc_fake_log(), "");
    char b[4];
    EXPECT_EQ(kxftpc_fake_expect("/f", 0, b, 4), KXFTPC_E_NOT_FOUND);
    Conn c;
    c.open();
    // The custom greeting was forgotten as well: a new connection gets the default one.
    EXPECT_EQ(drain(c.h), "220 (kxftpc fake FTP server)\r\n");
}

TEST_F(Fake, LogNeverHoldsThePassword)
{
    // Sets the expected password; the log masks every occurrence of it.
    kxftpc_fake_set("pass", "s3cret-Pw");
    Session s(false);
    s.send("USER fakeuser");
    s.send("pass s3cret-Pw");
    // The password inside a longer argument must be masked too, which the search for "s3cret"
    // across the whole log checks.
    s.send("PASS wrong-s3cret-Pw");
    s.send("PaSs");
    // A server that echoes the password: the client still reads it, the log masks it.
    kxftpc_fake_set("reply.PASS", "530 Login incorrect for s3cret-Pw.");
    // The client receives the reply unmasked; only the log masks it.
    EXPECT_EQ(s.send("PASS s3cret-Pw"), "530 Login incorrect for s3cret-Pw.\r\n");
    std::string log = kxftpc_fake_log();
    EXPECT_NE(log.find("S: 530 Login incorrect for ***.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    // The successful lower-case login appears in the log with its argument masked.
    EXPECT_NE(log.find("C: PASS ***\nS: 230 Login successful.\n"), std::string::npos) << log;
}

TEST_F(Fake, LogStopsGrowingAfter256KiBWithoutCuttingEntries)
{
    Session s(false);
    std::string arg(1000, 'x');
    // 300 commands of about 1006 bytes each, plus their replies, pass 256 KiB well before the loop
    // ends.
    for (int i = 0; i < 300; i++) s.send("NOOP " + arg);
    std::string log = kxftpc_fake_log();
    // The log stops after the entry that first passes 262143 bytes, and that entry stays whole, so
    // the size ends less than one entry past the limit and on a newline.
    EXPECT_GT(log.size(), 262143u);
    EXPECT_LT(log.size(), 262143u + 1100);
    EXPECT_EQ(log.back(), '\n');
}

// -------------------------------------------------------------------------------------------
// Command interpreter
// -------------------------------------------------------------------------------------------

struct Script {
    // Traced on failure, so a differing reply names its script.
    const char *name;
    // Set after the shared tree is built and before the session opens; the steps then run without
    // a login.
    std::vector<std::pair<const char *, const char *>> options;
    std::vector<Step> steps;
};

TEST_F(Fake, CommandScripts)
{
    // User names are compared exactly, so a USER in other case starts a new login and PWD then
    // needs one; PASS before USER or after a nameless USER fails; "*" as the password accepts any
    // nonempty one; require_tls refuses USER, anonymous too, before TLS; write commands get 550
    // logged in or not; reply.WORD options answer their word before login, unknown words included;
    // REST reads leading digits and answers 0 for negative or missing numbers.
    const Script scripts[] = {
        {"lower-case words log in; arguments compare exactly",
         {},
         {{"user fakeuser", "331 Please specify the password.\r\n"},
          {"pass yfis-vbyrzqzl-4", "230 Login successful.\r\n"},
          {"PWD", "257 \"/\" is the current directory\r\n"},
          {"USER FAKEUSER", "331 Please specify the password.\r\n"},
          {"PWD", "530 Please login with USER and PASS.\r\n"},
          {"PASS yfis-vbyrzqzl-4", "530 Login incorrect.\r\n"}}},
        {"PASS before USER, USER without argument",
         {},
         {{"PASS yfis-vbyrzqzl-4", "530 Login incorrect.\r\n"},
          {"USER", "331 Please specify the password.\r\n"},
          {"PASS yfis-vbyrzqzl-4", "530 Login incorrect.\r\n"},
          {"USER fakeuser", "331 Please specify the password.\r\n"},
          {"PASS nope", "530 Login incorrect.\r\n"},
          {"PASS yfis-vbyrzqzl-4", "230 Login successful.\r\n"}}},
        {"anonymous refused by default",
         {},
         {{"USER anonymous", "331 Please specify the password.\r\n"},
          {"PASS", "530 Login incorrect.\r\n"}}},
        {"anonymous allowed, any or no password",
         {{"anonymous", "1"}},
         {{"USER anonymous", "331 Please specify the password.\r\n"},
          {"PASS", "230 Login successful.\r\n"}}},
        {"password * takes any password but not none",
         {{"pass", "*"}, {"user", "bob"}},
         {{"USER bob", "331 Please specify the password.\r\n"},
          {"PASS", "530 Login incorrect.\r\n"},
          {"PASS anything", "230 Login successful.\r\n"}}},
        {"require_tls refuses USER until TLS",
         {{"require_tls", "1"}},
         {{"USER fakeuser", "530 Non-anonymous sessions must use encryption.\r\n"},
          {"USER anonymous", "530 Non-anonymous sessions must use encryption.\r\n"},
          {"AUTH TLS", "530 Please login with USER and PASS.\r\n"}}},
        {"writes are refused before and after login",
         {},
         {{"STOR x", "550 Permission denied (the fake server is read-only).\r\n"},
          {"dele x", "550 Permission denied (the fake server is read-only).\r\n"},
          {"USER fakeuser", "331 Please specify the password.\r\n"},
          {"PASS yfis-vbyrzqzl-4", "230 Login successful.\r\n"},
          {"MFF x", "550 Permission denied (the fake server is read-only).\r\n"},
          {"NOOPS", "500 Unknown command.\r\n"},
          {"ABCDEFGHIJKLMNOPQRST", "500 Unknown command.\r\n"}}},
        {"fixed replies answer before login and for unknown words",
         {{"reply.FEAT", "211 nothing here"}, {"reply.XYZZY", "200 plugh"}},
         {{"FEAT", "211 nothing here\r\n"}, {"xyzzy", "200 plugh\r\n"}}},
        {"default features, SYST and OPTS",
         {},
         {{"FEAT", "211-Features:\r\n EPSV\r\n PASV\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n211 End\r\n"},
          {"SYST", "215 UNIX Type: L8\r\n"},
          {"OPTS utf8 on", "200 Always in UTF8 mode.\r\n"},
          {"OPTS UTF8 OFF", "501 Option not understood.\r\n"},
          {"NOOP", "200 NOOP ok.\r\n"}}},
        {"features with mlsd, tls and no utf8; DOS SYST",
         {{"dialect", "dos"}, {"mlsd_broken", "1"}, {"tls", "1"}, {"utf8", "0"}},
         {{"FEAT", "211-Features:\r\n EPSV\r\n PASV\r\n REST STREAM\r\n SIZE\r\n"
                   " MLST type*;size*;modify*;perm*;\r\n AUTH TLS\r\n PBSZ\r\n PROT\r\n211 End\r\n"},
          {"SYST", "215 Windows_NT\r\n"},
          {"OPTS UTF8 ON", "501 Option not understood.\r\n"}}},
        {"feature list from the feat option",
         {{"feat", "A,,B,"}},
         {{"FEAT", "211-Features:\r\n A\r\n \r\n B\r\n211 End\r\n"}}},
        {"feat none", {{"feat", "none"}}, {{"FEAT", "500 Unknown command.\r\n"}}},
        {"after login: folders, sizes, restarts, protection",
         {},
         {{"USER fakeuser", "331 Please specify the password.\r\n"},
          {"PASS yfis-vbyrzqzl-4", "230 Login successful.\r\n"},
          {"CWD ..", "250 Directory successfully changed.\r\n"},
          {"CWD pub/sub", "250 Directory successfully changed.\r\n"},
          {"PWD", "257 \"/pub/sub\" is the current directory\r\n"},
          {"CWD ../nothere", "550 Failed to change directory.\r\n"},
          {"CWD ../../pub/f.bin", "550 Failed to change directory.\r\n"},
          {"CWD /lnk", "250 Directory successfully changed.\r\n"},   // lands on the target
          {"PWD", "257 \"/pub/sub\" is the current directory\r\n"},
          {"SIZE ../f.bin", "213 123\r\n"},
          {"SIZE /flnk", "213 123\r\n"},
          {"SIZE /pub", "550 Could not get file size.\r\n"},
          {"SIZE", "550 Could not get file size.\r\n"},
          {"REST 100", "350 Restart position accepted (100).\r\n"},
          {"REST -5", "350 Restart position accepted (0).\r\n"},
          {"REST 12abc", "350 Restart position accepted (12).\r\n"},
          {"REST", "350 Restart position accepted (0).\r\n"},
          {"TYPE A", "200 Switching to Binary mode.\r\n"},
          {"PBSZ 0", "503 PBSZ needs a secure connection.\r\n"},
          {"PROT P", "503 PROT needs a secure connection.\r\n"},
          {"ABOR", "225 No transfer to ABOR.\r\n"},
          {"QUIT", "221 Goodbye.\r\n"}}},
        {"size and rest switched off",
         {{"size", "0"}, {"rest", "0"}},
         {{"USER fakeuser", "331 Please specify the password.\r\n"},
          {"PASS yfis-vbyrzqzl-4", "230 Login successful.\r\n"},
          {"SIZE /pub/f.bin", "502 SIZE not implemented.\r\n"},
          {"REST 5", "502 REST not implemented.\r\n"}}},
        {"abort replies by style: proftpd",
         {{"abor_style", "proftpd"}},
         {{"ABOR", "226 Abort successful\r\n"}}},
        {"abort replies by style: pureftpd",
         {{"abor_style", "pureftpd"}},
         {{"ABOR", "150 0.301 seconds (measured here), 12.47 Mbytes per second\r\n"
                   "226 Since you see this ABOR must've succeeded\r\n"}}},
    };
    for (const Script &sc : scripts) {
        SCOPED_TRACE(sc.name);
        // Reset for each script, so one script's options never reach the next.
        kxftpc_fake_reset();
        // Shared tree: a 123-byte file, a folder, one link given relative to the root and one
        // given absolute.
        kxftpc_fake_add("/pub/f.bin", 0, 123, 0, nullptr);
        kxftpc_fake_add("/pub/sub", 1, -1, 0, nullptr);
        kxftpc_fake_add("/lnk", 2, -1, 0, "pub/sub");
        kxftpc_fake_add("/flnk", 2, -1, 0, "/pub/f.bin");
        for (auto &o : sc.options) kxftpc_fake_set(o.first, o.second);
        Session s(false);
        run(s, sc.steps);
    }
}

TEST_F(Fake, TlsStartsOnlyAfterAuthAndProtectsDataOnlyAfterProtP)
{
    kxftpc_fake_set("tls", "1");
    kxftpc_fake_set("require_tls", "1");
    kxftpc_fake_add("/f", 0, 10, 0, nullptr);
    Session s(false);
    char err[256] = "";
    // TLS on the control connection fails until AUTH TLS has been answered with 234.
    EXPECT_EQ(T->start_tls(nullptr, s.h, "h", err, sizeof err), -1);
    EXPECT_STREQ(err, "fake: TLS without AUTH TLS");
    EXPECT_EQ(s.send("AUTH tls"), "234 Proceed with negotiation.\r\n");
    EXPECT_EQ(T->start_tls(nullptr, s.h, "h", err, sizeof err), 0);
    // A second start on the same connection fails.
    EXPECT_EQ(T->start_tls(nullptr, s.h, "h", err, sizeof err), -1);
    run(s, {{"USER fakeuser", "331 Please specify the password.\r\n"},
            {"PASS yfis-vbyrzqzl-4", "230 Login successful.\r\n"},
            {"PBSZ 99", "200 PBSZ set to 0.\r\n"},
            {"PROT C", "503 PROT needs a secure connection.\r\n"}});
    Conn d;
    s.data(d);
    // A data connection only starts TLS after PROT P.
    EXPECT_EQ(T->start_tls(nullptr, d.h, "h", err, sizeof err), -1);
    EXPECT_STREQ(err, "fake: TLS on a data connection without PROT P");
    EXPECT_EQ(s.send("PROT P"), "200 PROT now Private.\r\n");
    EXPECT_EQ(T->start_tls(nullptr, d.h, "h", err, sizeof err), 0);
    EXPECT_NE(strstr(kxftpc_fake_log(), "D: TLS on control\n"), nullptr);
}

TEST_F(Fake, DropNextAndCloseAfterEndTheConnection)
{
    {
        // drop_next fires when present, even with an empty value.
        kxftpc_fake_set("drop_next", "");
        Session s(false);
        const char two[] = "NOOP\r\nNOOP\r\n";
        // The write reports both commands taken, but the first NOOP ends the connection and the
        // second is never processed.
        EXPECT_EQ(T->write(nullptr, s.h, two, 12, 0), 12);   // the first NOOP drops
        int last;
        // Nothing queued and a read of 0: the connection has ended.
        EXPECT_EQ(drain(s.h, &last), "");
        EXPECT_EQ(last, 0);
        EXPECT_EQ(T->write(nullptr, s.h, "NOOP\r\n", 6, 0), -1);
        // drop_next removes itself after firing, so only one connection is dropped.
        EXPECT_EQ(kxftpc_fake_option("drop_next", nullptr, 0), 0);
        // Only the dropped NOOP was counted.
        EXPECT_EQ(kxftpc_fake_calls("NOOP"), 1);
        EXPECT_NE(strstr(kxftpc_fake_log(), "C: NOOP\nS: (connection dropped)\n"), nullptr);
    }
    kxftpc_fake_set("close_after", "3");
    for (int conn = 0; conn < 2; conn++) {   // each connection counts from zero
        Session s(false);
        const char three[] = "NOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\n";
        // With close_after 3, three commands are answered and the connection ends before the
        // fourth.
        EXPECT_EQ(T->write(nullptr, s.h, three, 24, 0), 24);
        int last;
        EXPECT_EQ(drain(s.h, &last), "200 NOOP ok.\r\n200 NOOP ok.\r\n200 NOOP ok.\r\n");
        EXPECT_EQ(last, 0);
    }
}

// -------------------------------------------------------------------------------------------
// Passive mode, listings, transfers
// -------------------------------------------------------------------------------------------

TEST_F(Fake, PassivePortsFollowTheSequenceAndOnlyTheLatestListens)
{
    Session s;
    unsigned a[6], b[6], port;
    std::string r1 = s.send("PASV"), r2 = s.send("PASV");
    ASSERT_EQ(sscanf(r1.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", &a[0], &a[1], &a[2],
                     &a[3], &a[4], &a[5]), 6) << r1;
    ASSERT_EQ(sscanf(r2.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", &b[0], &b[1], &b[2],
                     &b[3], &b[4], &b[5]), 6) << r2;
    // The PASV reply carries the server address, followed by the port's high and low bytes.
    EXPECT_EQ(std::vector<unsigned>(a, a + 4), (std::vector<unsigned>{192, 0, 2, 21}));
    unsigned p1 = a[4] * 256 + a[5], p2 = b[4] * 256 + b[5];
    // Each passive command takes the next port, with 40000 following 59999: p1 = 59999 would give
    // p2 = 40000.
    EXPECT_EQ(p2, p1 == 59999 ? 40000 : p1 + 1);
    EXPECT_GE(p1, 40000u);
    EXPECT_LE(p1, 59999u);
    // EPSV takes its port from the same sequence.
    ASSERT_EQ(sscanf(s.send("EPSV").c_str(), "229 Entering Extended Passive Mode (|||%u|)", &port), 1);
    EXPECT_EQ(port, p2 == 59999 ? 40000 : p2 + 1);

    Conn stale;   // the old port no longer listens: this is a new control connection
    // Only the latest announced port accepts data connections; connecting to p1 opens a new
    // control connection, which greets.
    ASSERT_EQ(stale.open("192.0.2.21", p1), 0);
    EXPECT_EQ(drain(stale.h), "220 (kxftpc fake FTP server)\r\n");
}

TEST_F(Fake, PresetPortAndAddressOptions)
{
    // The server object is driven directly, without the transport or a login exchange.
    kxftpc_fsrv *srv = kxftpc_fsrv_new();
    ASSERT_NE(srv, nullptr);
    // Set by hand, so commands that need a login get answered.
    srv->logged_in = 1;
    kxftpc_fxfer fx;
    char *final;
    auto say = [&](const char *line) {
        // The reply is heap memory freed here; null means the server dropped the connection.
        char *r = kxftpc_fsrv_command(srv, line, 0, &fx, &final);
        std::string s = r ? r : "(dropped)";
        free(r);
        return s;
    };
    // A preset port and address for the next passive reply; 2121 is 8 * 256 + 73, hence the final
    // 8,73.
    kxftpc_fsrv_set_pasv_port(srv, 2121, "10.1.2.3");
    EXPECT_EQ(say("PASV"), "227 Entering Passive Mode (10,1,2,3,8,73).\r\n");
    EXPECT_EQ(kxftpc_fsrv_pasv_port(srv), 2121);
    // The preset serves one reply; the next port comes from the sequence.
    EXPECT_NE(say("PASV"), "227 Entering Passive Mode (10,1,2,3,8,73).\r\n");   // from the sequence
    kxftpc_fake_set("server_ip", "198.51.100.7");
    kxftpc_fsrv_set_pasv_port(srv, 2121, nullptr);
    // Without a preset address, the server_ip option supplies it.
    EXPECT_EQ(say("PASV"), "227 Entering Passive Mode (198,51,100,7,8,73).\r\n");
    kxftpc_fake_set("pasv_ip", "10.0.x.9");
    kxftpc_fsrv_set_pasv_port(srv, 2121, "10.1.2.3");
    // pasv_ip wins over the preset address; its parse stops at the x, so the remaining bytes come
    // out 0.
    EXPECT_EQ(say("PASV"), "227 Entering Passive Mode (10,0,0,0,8,73).\r\n");
    kxftpc_fake_set("epsv", "0");
    EXPECT_EQ(say("EPSV"), "500 Unknown command.\r\n");
    // The refused EPSV took no port, so the last preset is still reported.
    EXPECT_EQ(kxftpc_fsrv_pasv_port(srv), 2121);   // unchanged
    kxftpc_fsrv_free(srv);
}

// One folder with a file of each age, a folder and a link, listed in every dialect.
TEST_F(Fake, ListingsInEveryDialect)
{
    // One hour old, so the Unix line shows the time rather than the year.
    kxftpc_fake_add("/pub/a.bin", 0, 10, k_now - 3600, nullptr);
    kxftpc_fake_add("/pub/old.txt", 0, 1234, 946686600, nullptr);   // 2000-01-01 00:30
    kxftpc_fake_add("/pub/sub", 1, -1, 1685621100, nullptr);        // 2023-06-01 12:05
    // The link's time is now; the Unix line's size 5 is the length of its target name.
    kxftpc_fake_add("/pub/ln", 2, -1, k_now, "a.bin");
    // A grandchild of /pub, so no listing of /pub shows it.
    kxftpc_fake_add("/pub/sub/deep", 0, 1, 0, nullptr);             // not a child of /pub
    // EPLF ids are each entry's content seed modulo 1000000.
    std::string id_a = std::to_string(ref_seed("/pub/a.bin") % 1000000);
    std::string id_sub = std::to_string(ref_seed("/pub/sub") % 1000000);
    // The MLSD form always opens with these two lines and their fixed time.
    std::string mlsd_head = "type=cdir;modify=20240101000000;perm=el; .\r\n"
                            "type=pdir;modify=20240101000000;perm=el; ..\r\n";
    std::string mlsd = mlsd_head +
                       "type=file;size=10;modify=20231114211320;perm=r; a.bin\r\n"
                       "type=file;size=1234;modify=20000101003000;perm=r; old.txt\r\n"
                       "type=dir;modify=20230601120500;perm=el; sub\r\n"
                       "type=OS.unix=slink:a.bin;modify=20231114221320; ln\r\n";
    std::string unix_lines = "-rw-r--r--    1 ftp      ftp            10 Nov 14 21:13 a.bin\r\n"
                             "-rw-r--r--    1 ftp      ftp          1234 Jan 01  2000 old.txt\r\n"
                             "drwxr-xr-x    2 ftp      ftp          4096 Jun 01 12:05 sub\r\n"
                             "lrwxrwxrwx    1 ftp      ftp             5 Nov 14 22:13 ln -> a.bin\r\n";
    // Default and unix answer LIST and NLST alike, with a total line; odd drops that line; mlsd
    // answers LIST in MLSD form and dos answers MLSD the same way; dos LIST ignores its options,
    // uses a 12-hour clock and leaves out the link, as eplf does, which marks the folder with '/'.
    struct {
        const char *dialect, *cmd;
        std::string body;
    } cases[] = {
        {nullptr, "LIST", "total 8\r\n" + unix_lines},
        {"unix", "NLST /pub", "total 8\r\n" + unix_lines},
        {"odd", "LIST", unix_lines},
        {"mlsd", "LIST", mlsd},
        {"dos", "MLSD", mlsd},
        {"dos", "LIST -la",
         "11-14-23  09:13PM                   10 a.bin\r\n"
         "01-01-00  12:30AM                 1234 old.txt\r\n"
         "06-01-23  12:05PM       <DIR>          sub\r\n"},
        {"eplf", "LIST .",
         "+i" + id_a + ",m1699996400,r,s10,\ta.bin\r\n"
         "+i" + std::to_string(ref_seed("/pub/old.txt") % 1000000) + ",m946686600,r,s1234,\told.txt\r\n"
         "+i" + id_sub + ",m1685621100,/,\tsub\r\n"},
    };
    for (auto &c : cases) {
        kxftpc_fake_set("dialect", c.dialect);
        Session s;
        // Bare and relative commands list /pub from here on.
        s.send("CWD /pub");
        Transfer t = transfer(s, c.cmd);
        // Every dialect opens with 150, ends the data cleanly and closes with 226.
        EXPECT_EQ(t.start, "150 Here comes the directory listing.\r\n") << c.cmd;
        EXPECT_EQ(t.body, c.body) << "dialect " << (c.dialect ? c.dialect : "(unset)") << ", " << c.cmd;
        EXPECT_EQ(t.last, 0);
        EXPECT_EQ(t.after, "226 Directory send OK.\r\n");
    }
}

TEST_F(Fake, UnixDatesSwitchToTheYearAfter180Days)
{
    kxftpc_fake_add("/d/recent", 0, 1, k_now - 15551999, nullptr);   // 2023-05-18 22:13:21
    // Exactly 180 days old, so shown with its year.
    kxftpc_fake_add("/d/older", 0, 1, k_now - 15552000, nullptr);
    // A day in the future is shown with its year too.
    kxftpc_fake_add("/d/future", 0, 1, k_now + 86400, nullptr);
    // A negative time is shown as the epoch date.
    kxftpc_fake_add("/d/negative", 0, 1, -5, nullptr);
    Session s;
    EXPECT_EQ(transfer(s, "LIST /d").body,
              "total 8\r\n"
              "-rw-r--r--    1 ftp      ftp             1 May 18 22:13 recent\r\n"
              "-rw-r--r--    1 ftp      ftp             1 May 18  2023 older\r\n"
              "-rw-r--r--    1 ftp      ftp             1 Nov 15  2023 future\r\n"
              "-rw-r--r--    1 ftp      ftp             1 Jan 01  1970 negative\r\n");
}

TEST_F(Fake, FixedListingsReplaceGeneratedOnesInEveryFormat)
{
    kxftpc_fake_add("/f", 0, 1, 0, nullptr);
    // A fixed body is sent as given, with nothing added, in every dialect and for LIST, MLSD and
    // NLST alike.
    ASSERT_EQ(kxftpc_fake_listing("/", "anything at all\r\n"), 0);
    ASSERT_EQ(kxftpc_fake_listing("/pub", "pub body"), 0);
    // Setting it again replaces the body.
    ASSERT_EQ(kxftpc_fake_listing("/pub", "pub body 2"), 0);
    // A link to /pub: listing through it sends /pub's fixed body.
    ASSERT_EQ(kxftpc_fake_add("/alias", 2, -1, 0, "/pub"), 0);
    // A null path or body is refused.
    EXPECT_EQ(kxftpc_fake_listing(nullptr, "x"), KXFTPC_E_USAGE);
    EXPECT_EQ(kxftpc_fake_listing("/x", nullptr), KXFTPC_E_USAGE);
    for (const char *d : {"unix", "dos", "eplf", "mlsd"}) {
        kxftpc_fake_set("dialect", d);
        Session s;
        EXPECT_EQ(transfer(s, "LIST").body, "anything at all\r\n") << d;
        EXPECT_EQ(transfer(s, "MLSD /").body, "anything at all\r\n") << d;
        EXPECT_EQ(transfer(s, "NLST /alias").body, "pub body 2") << d;
    }
    // A fixed listing makes its folder, with time 0, in an empty tree.
    kxftpc_fake_reset();
    kxftpc_fake_set("dialect", "mlsd");
    // An empty fixed listing both creates /pub and makes its listing empty.
    kxftpc_fake_listing("/pub", "");
    Session s;
    // substr(89) skips the two MLSD header lines.
    EXPECT_EQ(transfer(s, "LIST /").body.substr(89), "type=dir;modify=19700101000000;perm=el; pub\r\n");
    EXPECT_EQ(transfer(s, "LIST /pub").body, "");
}

TEST_F(Fake, ListingAndRetrRefusals)
{
    kxftpc_fake_add("/d/f", 0, 5, 0, nullptr);
    Session s;
    // A missing folder or a plain file is refused with 550 before the missing data connection is
    // noticed; an existing folder or file gets 425.
    run(s, {{"LIST /d", "425 Use PORT or PASV first.\r\n"},
            {"LIST /nope", "550 No such directory.\r\n"},
            {"LIST /d/f", "550 No such directory.\r\n"},
            {"RETR /d/f", "425 Use PORT or PASV first.\r\n"},
            {"RETR /d", "550 Failed to open file.\r\n"},
            {"RETR", "550 Failed to open file.\r\n"}});
    Conn d;
    s.data(d);
    // With a data connection open, mlsd_broken makes MLSD unknown, while LIST and RETR still
    // refuse missing paths with 550.
    kxftpc_fake_set("mlsd_broken", "1");
    run(s, {{"MLSD /d", "500 Unknown command.\r\n"},
            {"LIST /nope", "550 No such directory.\r\n"},
            {"RETR /nope", "550 Failed to open file.\r\n"}});
}

TEST_F(Fake, RetrDeliversTheContentFromTheRestartOffset)
{
    kxftpc_fake_add("/m/f.bin", 0, 50000, 0, nullptr);
    kxftpc_fake_add("/m/small", 0, 50, 0, nullptr);
    kxftpc_fake_add("/m/ln", 2, -1, 0, "f.bin");
    Session s;
    // REST sets the start offset for the next RETR.
    s.send("REST 12345");
    Transfer t = transfer(s, "RETR /m/f.bin");
    // The 150 reply names the full file size even though sending starts at 12345.
    EXPECT_EQ(t.start, "150 Opening BINARY mode data connection for /m/f.bin (50000 bytes).\r\n");
    // 50000 - 12345 = 37655 bytes, beginning at content byte 12345.
    EXPECT_EQ(t.body, ref_bytes("/m/f.bin", 12345, 50000 - 12345));
    EXPECT_EQ(t.after, "226 Transfer complete.\r\n");
    // The offset was consumed: the next RETR sends all 50000 bytes.
    EXPECT_EQ(transfer(s, "RETR /m/f.bin").body.size(), 50000u);   // REST was consumed

    s.send("CWD /m");
    s.send("REST 100");
    t = transfer(s, "RETR small");
    // The reply names the file as the command gave it.
    EXPECT_EQ(t.start, "150 Opening BINARY mode data connection for small (50 bytes).\r\n");
    // An offset past the 50-byte file sends nothing, yet the transfer still ends cleanly with 226.
    EXPECT_EQ(t.body, "");
    EXPECT_EQ(t.last, 0);
    EXPECT_EQ(t.after, "226 Transfer complete.\r\n");
    // A relative link sends its target's content from offset 0.
    EXPECT_EQ(transfer(s, "RETR ln").body, ref_bytes("/m/f.bin", 0, 50000));

    // A failed RETR consumes the offset too.
    s.send("REST 7");
    s.send("RETR nope");
    EXPECT_EQ(transfer(s, "RETR small").body, ref_bytes("/m/small", 0, 50));
}

TEST_F(Fake, FxferReadStartsAtTheRecordsStart)
{
    kxftpc_fxfer fx = {};
    // A generated transfer of 40 bytes whose record starts at content offset 5.
    fx.active = fx.generated = 1;
    fx.seed = ref_seed("/x");
    fx.size = 40;
    fx.start = 5;
    char buf[64];
    // Read positions count from the record's start: position 0 reads content byte 5, and 35 bytes
    // remain.
    EXPECT_EQ(kxftpc_fxfer_read(&fx, 0, buf, 64), 35);
    EXPECT_EQ(std::string(buf, 35), ref_bytes("/x", 5, 35));
    // Position 30 leaves 5 bytes; position 35 is the end.
    EXPECT_EQ(kxftpc_fxfer_read(&fx, 30, buf, 64), 5);
    EXPECT_EQ(kxftpc_fxfer_read(&fx, 35, buf, 64), 0);
    EXPECT_EQ(kxftpc_fxfer_read(&fx, 0, buf, 0), 0);
}

// -------------------------------------------------------------------------------------------
// Transport
// -------------------------------------------------------------------------------------------

TEST_F(Fake, ControlConnectionsGreetQueueAndEnd)
{
    Conn c;
    // Any host and port open a control connection to the fake server.
    ASSERT_EQ(c.open("anything", 2121), 0);
    char buf[8];
    // A read returns only what fits, here the first 8 bytes of the greeting.
    EXPECT_EQ(T->read(nullptr, c.h, buf, 8, 0), 8);   // reads return what fits
    int last;
    EXPECT_EQ(std::string(buf, 8) + drain(c.h, &last), "220 (kxftpc fake FTP server)\r\n");
    // -2: still open, with nothing queued.
    EXPECT_EQ(last, -2);
    char ip[64] = "";
    // peer_ip reports the server address, whatever host was asked for.
    EXPECT_EQ(T->peer_ip(nullptr, c.h, ip, sizeof ip), 0);
    EXPECT_STREQ(ip, "192.0.2.21");

    // A command split over several writes is answered once its LF arrives.
    EXPECT_EQ(T->write(nullptr, c.h, "NO", 2, 0), 2);
    // No LF yet, so no reply; a bare LF then ends the line just as CRLF does.
    EXPECT_EQ(drain(c.h), "");
    EXPECT_EQ(T->write(nullptr, c.h, "OP\n", 3, 0), 3);
    EXPECT_EQ(drain(c.h), "200 NOOP ok.\r\n");
    EXPECT_EQ(c.send("QUIT"), "221 Goodbye.\r\n");
    // After QUIT's reply the connection has ended: reads give 0 and writes -1.
    EXPECT_EQ(T->read(nullptr, c.h, buf, 8, 0), 0);
    EXPECT_EQ(T->write(nullptr, c.h, "NOOP\r\n", 6, 0), -1);

    kxftpc_fake_set("greeting", std::string(600, 'g').c_str());
    Conn g;
    g.open();
    // Greetings longer than 511 bytes are cut to 511 before CRLF is added.
    EXPECT_EQ(drain(g.h), std::string(511, 'g') + "\r\n");
    T->close(nullptr, nullptr);   // accepted and ignored
}

TEST_F(Fake, The65thConnectionIsRefusedUntilOneCloses)
{
    // Conn cannot be copied, so the vector builds all 64 in place, which fills the fake's
    // connection limit.
    std::vector<Conn> conns(64);
    for (Conn &c : conns) ASSERT_EQ(c.open(), 0);
    Conn extra;
    std::string err;
    // The 65th open fails with the limit text.
    EXPECT_EQ(extra.open("192.0.2.21", 21, &err), -1);
    EXPECT_EQ(err, "fake: too many connections");
    // The failed open leaves the handle null.
    EXPECT_EQ(extra.h, nullptr);
    conns[17].close();
    // Closing any one connection frees a slot.
    EXPECT_EQ(extra.open(), 0);
}

TEST_F(Fake, RefusedAndUnreachableConnections)
{
    std::string err;
    // connect=refuse fails every connect with this text until it is unset.
    kxftpc_fake_set("connect", "refuse");
    Conn c;
    EXPECT_EQ(c.open("192.0.2.21", 21, &err), -1);
    EXPECT_EQ(err, "Connection refused (fake connect=refuse)");
    kxftpc_fake_set("connect", nullptr);

    // A passive address other than the server's makes data connections to it unreachable.
    kxftpc_fake_set("pasv_ip", "10.9.9.9");
    Session s;
    unsigned a[6];
    ASSERT_EQ(sscanf(s.send("PASV").c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", &a[0],
                     &a[1], &a[2], &a[3], &a[4], &a[5]), 6);
    unsigned port = a[4] * 256 + a[5];
    Conn d;
    EXPECT_EQ(d.open("10.9.9.9", port, &err), -1);
    EXPECT_EQ(err, "No route to host (fake: 10.9.9.9 is not the server)");
    // The unreachable attempt is logged with its host and port.
    EXPECT_NE(strstr(kxftpc_fake_log(), ("D: connect 10.9.9.9:" + std::to_string(port) + " unreachable\n").c_str()),
              nullptr);
    // A long host name reaches the log entry and the error text whole.
    std::string far(1000, 'h');
    char long_err[2048] = "";
    void *h = nullptr;
    // The long host name passes uncut into both texts, given a buffer large enough for it.
    EXPECT_EQ(T->connect(nullptr, far.c_str(), port, 0, &h, long_err, sizeof long_err), -1);
    EXPECT_EQ(long_err, "No route to host (fake: " + far + " is not the server)");
    EXPECT_NE(strstr(kxftpc_fake_log(), ("D: connect " + far + ":" + std::to_string(port) + " unreachable\n").c_str()),
              nullptr);
    // data_connect=refuse refuses the data connection with a text of its own.
    kxftpc_fake_set("data_connect", "refuse");
    EXPECT_EQ(d.open("192.0.2.21", port, &err), -1);
    EXPECT_EQ(err, "Connection refused (fake data_connect=refuse)");
    kxftpc_fake_set("data_connect", nullptr);
    // Once unset, the data connection opens and is logged.
    EXPECT_EQ(d.open("192.0.2.21", port), 0);
    EXPECT_NE(strstr(kxftpc_fake_log(), ("D: connect 192.0.2.21:" + std::to_string(port) + "\n").c_str()),
              nullptr);
    // Only one data connection per control connection: a second one is a new control connection.
    Conn d2;
    ASSERT_EQ(d2.open("192.0.2.21", port), 0);
    EXPECT_EQ(drain(d2.h), "220 (kxftpc fake FTP server)\r\n");

    char buf[16];
    // A data connection with no transfer has nothing to read yet, and writing to it fails.
    EXPECT_EQ(T->read(nullptr, d.h, buf, 16, 0), -2);   // no transfer yet
    EXPECT_EQ(T->write(nullptr, d.h, "x", 1, 0), -1);
    s.close();
    // Once its control connection closes, the data connection reads as broken.
    EXPECT_EQ(T->read(nullptr, d.h, buf, 16, 0), -1);   // its control connection is gone
}

TEST_F(Fake, DropAfterLimitsTheConfiguredNumberOfTransfers)
{
    kxftpc_fake_add("/f", 0, 100, 0, nullptr);
    // drop_after breaks a transfer off after that many bytes, for drop_times transfers: 1 when
    // unset, every transfer when negative. An empty drop_after limits nothing, and "100" with "-1"
    // delivers all 100 bytes yet still ends each transfer broken.
    struct {
        const char *after, *times;
        std::vector<size_t> sizes;   // delivered by successive transfers
    } cases[] = {
        {"40", nullptr, {40, 100}},
        {"10", "2", {10, 10, 100}},
        {"100", "-1", {100, 100, 100}},
        {"0", "1", {0, 100}},
        {"", "1", {100}},
    };
    for (auto &c : cases) {
        kxftpc_fake_reset();
        kxftpc_fake_add("/f", 0, 100, 0, nullptr);
        kxftpc_fake_set("drop_after", c.after);
        kxftpc_fake_set("drop_times", c.times);
        Session s;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            SCOPED_TRACE("drop_after " + std::string(c.after) + ", transfer " + std::to_string(i));
            Transfer t = transfer(s, "RETR /f");
            EXPECT_EQ(t.body, ref_bytes("/f", 0, c.sizes[i]));
            // An unset drop_times counts as 1.
            int times = c.times ? atoi(c.times) : 1;
            // Limited transfers end with a data read of -1 and a 426 on control; the others end
            // with 0 and 226.
            bool limited = strcmp(c.after, "") != 0 && (times < 0 || i < (size_t)times);
            EXPECT_EQ(t.last, limited ? -1 : 0);
            EXPECT_EQ(t.after, limited ? "426 Connection closed; transfer aborted.\r\n"
                                       : "226 Transfer complete.\r\n");
        }
    }
    char done[8];
    // Read after the last case, whose reset left only that case's single transfer to count.
    ASSERT_EQ(kxftpc_fake_option("drops_done", done, sizeof done), 1);
    EXPECT_STREQ(done, "1");   // an empty drop_after still counts, but limits nothing
}

TEST_F(Fake, AbortStylesAtTheEndOfTransfers)
{
    kxftpc_fake_add("/f", 0, 100, 0, nullptr);
    // This style answers a broken transfer with all three of these lines at once.
    const std::string pure_abort = "426 ABORT\r\n226-Transfer aborted\r\n"
                                   "226 0.302 seconds (measured here), 13.25 Mbytes per second\r\n";
    // Per abort style: the control reply after a broken transfer, the reply to ABOR, the end of a
    // complete RETR and the end of a LIST.
    struct {
        const char *style;
        std::string broken, abor, complete, listing;
    } cases[] = {
        {nullptr, "426 Failure writing network stream.\r\n", "225 No transfer to ABOR.\r\n",
         "226 Transfer complete.\r\n", "226 Directory send OK.\r\n"},
        {"proftpd", "426 Failure writing network stream.\r\n", "226 Abort successful\r\n",
         "226 Transfer complete.\r\n", "226 Directory send OK.\r\n"},
        {"pureftpd", pure_abort, "",
         "150 0.101 seconds (measured here), 9.90 Mbytes per second\r\n226 Transfer complete.\r\n",
         "226 Directory send OK.\r\n"},
        /* ABOR's answer was held back; it comes when the client waits for it. */
        {"ftpsrv", "551 read ECONNRESET\r\n", "225 ABOR command successful\r\n",
         "226 Transfer complete.\r\n", "226 Directory send OK.\r\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.style ? c.style : "default");
        kxftpc_fake_set("abor_style", c.style);
        Session s;
        {   // broken off after 10 bytes, then ABOR
            Conn d;
            s.data(d);
            s.send("RETR /f");
            char buf[10];
            // Reading 10 of 100 bytes and closing the data connection breaks the transfer off.
            EXPECT_EQ(T->read(nullptr, d.h, buf, 10, 0), 10);
        }
        EXPECT_EQ(drain(s.h), c.broken);
        // The style whose break reply already holds its abort lines answers this ABOR with
        // nothing.
        EXPECT_EQ(s.send("ABOR"), c.abor);
        {   // every byte read, but closed before the end was seen: still broken off
            Conn d;
            s.data(d);
            s.send("RETR /f");
            char buf[100];
            // All 100 bytes were read, but the data connection closed before a read saw the end.
            EXPECT_EQ(T->read(nullptr, d.h, buf, 100, 0), 100);
        }
        EXPECT_EQ(drain(s.h), c.broken);
        // This ABOR's reply is drained by send and not checked.
        s.send("ABOR");
        // A complete transfer ends with the style's own completion reply; a listing ends with the
        // same 226 in every style.
        EXPECT_EQ(transfer(s, "RETR /f").after, c.complete);
        EXPECT_EQ(transfer(s, "LIST").after, c.listing);
    }
}

/* ftp-srv answers concurrently: a command sent right behind ABOR gets its reply before ABOR's. */
TEST_F(Fake, FtpSrvAnswersAborAfterTheNextCommand)
{
    kxftpc_fake_add("/f", 0, 100, 0, nullptr);
    kxftpc_fake_set("abor_style", "ftpsrv");
    Session s;
    {
        Conn d;
        s.data(d);
        s.send("RETR /f");
        char buf[10];
        EXPECT_EQ(T->read(nullptr, d.h, buf, 10, 0), 10);
    }
    EXPECT_EQ(drain(s.h), "551 read ECONNRESET\r\n");
    const char two[] = "ABOR\r\nPWD\r\n";
    // ABOR and PWD arrive in one write; this style answers PWD first and only then the held-back
    // ABOR.
    EXPECT_EQ(T->write(nullptr, s.h, two, 11, 0), 11);
    EXPECT_EQ(drain(s.h), "257 \"/\" is the current directory\r\n225 ABOR command successful\r\n");
}

TEST_F(Fake, PureFtpdDiscardsInputAfterAbor)
{
    for (const char *style : {"pureftpd", "proftpd"}) {
        kxftpc_fake_reset();
        kxftpc_fake_set("abor_style", style);
        Session s(false);
        const char two[] = "ABOR\r\nNOOP\r\n";
        // ABOR and NOOP in one write: the first style drops the rest of that input after ABOR, so
        // NOOP is neither answered nor counted, while the other answers both in order.
        EXPECT_EQ(T->write(nullptr, s.h, two, 12, 0), 12);
        bool pure = strcmp(style, "pureftpd") == 0;
        EXPECT_EQ(drain(s.h), pure ? "150 0.301 seconds (measured here), 12.47 Mbytes per second\r\n"
                                     "226 Since you see this ABOR must've succeeded\r\n"
                                   : "226 Abort successful\r\n200 NOOP ok.\r\n");
        EXPECT_EQ(kxftpc_fake_calls("NOOP"), pure ? 0 : 1);
        // The log records the discard only for the style that drops the input.
        EXPECT_EQ(strstr(kxftpc_fake_log(), "D: input after ABOR discarded (pure-ftpd)\n") != nullptr,
                  pure);
    }
}

}  // namespace
