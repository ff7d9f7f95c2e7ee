// Byte buffer, JSON strings, UTF-8, paths, identifiers, GUIDs, scrubbing and the clock.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Owns a heap string returned by the library.
struct owned {
    // Holds a library-allocated string and frees it on scope exit, even when the pointer is null.
    // str() prints "(null)" so a failed call shows up in an assertion message instead of crashing
    // the test.
    char *s;
    ~owned() { free(s); }
    std::string str() const { return s ? std::string(s) : std::string("(null)"); }
};

// Builds the text from data and len rather than as a C string, so embedded NULs and a
// hand-shortened len are compared exactly.
std::string buf_text(const kxftpc_buf &b) { return std::string(b.data, b.len); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Byte buffer

TEST(Buf, GrowsByDoublingFromAFirstBlockOf256)
{
    // An empty append to a zeroed buffer still allocates the first 256-byte block and
    // NUL-terminates it, so data is usable right after any successful add.
    kxftpc_buf b = {};
    // The guard frees the buffer when the test leaves scope, including early exits from a failed
    // ASSERT.
    kxftpc_buf_guard g{&b};
    ASSERT_EQ(kxftpc_buf_add(&b, "", 0), 0);
    EXPECT_STREQ(b.data, "");
    EXPECT_EQ(b.cap, 256u);
    EXPECT_EQ(b.len, 0u);

    // 255 bytes plus the terminator fill 256 exactly. The single extra byte below needs 257, so
    // the capacity doubles to 512, len becomes 256 and data[256] holds the terminator.
    std::string s(255, 'x');
    ASSERT_EQ(kxftpc_buf_add(&b, s.data(), s.size()), 0);
    EXPECT_EQ(b.cap, 256u);
    ASSERT_EQ(kxftpc_buf_add(&b, "y", 1), 0);
    EXPECT_EQ(b.cap, 512u);
    EXPECT_EQ(b.len, 256u);
    EXPECT_EQ(b.data[256], 0);

    // A large first append jumps straight to the first doubling that holds it.
    kxftpc_buf c = {};
    kxftpc_buf_guard gc{&c};
    std::string big(1000, 'z');
    // 1000 bytes plus the terminator need 1001. Both 256 and 512 are too small, so the capacity
    // lands on 1024 in one call.
    ASSERT_EQ(kxftpc_buf_add(&c, big.data(), big.size()), 0);
    EXPECT_EQ(c.cap, 1024u);
}

TEST(Buf, KeepsEmbeddedNulsAndCanBeShortenedByHand)
{
    kxftpc_buf b = {};
    kxftpc_buf_guard g{&b};
    ASSERT_EQ(kxftpc_buf_add(&b, "a\0b", 3), 0);
    EXPECT_EQ(buf_text(b), std::string("a\0b", 3));
    ASSERT_EQ(kxftpc_buf_adds(&b, "{}"), 0);
    // Works because the next append writes from len onward and overwrites the dropped brace.
    // Nothing else records the old end.
    b.len--;   // drop the closing brace, as JSON writers do
    ASSERT_EQ(kxftpc_buf_adds(&b, "\"k\":1}"), 0);
    EXPECT_EQ(buf_text(b), std::string("a\0b{\"k\":1}", 10));
}

TEST(Buf, FormattedAppendGivesTheSameTextAroundTheScratchLimit)
{
    // The lengths straddle 512, so output that fits the scratch space and output that does not,
    // plus a much longer case, must all give identical text. The leading "<" checks that addf
    // appends rather than overwrites.
    for (size_t n : {0, 1, 510, 511, 512, 513, 5000}) {
        std::string want(n, 'q');
        want += "|42";
        kxftpc_buf b = {};
        kxftpc_buf_guard g{&b};
        ASSERT_EQ(kxftpc_buf_adds(&b, "<"), 0);
        ASSERT_EQ(kxftpc_buf_addf(&b, "%s|%lld", std::string(n, 'q').c_str(), 42LL), 0);
        EXPECT_EQ(buf_text(b), "<" + want) << "payload of " << n << " bytes";
    }
}

TEST(Buf, FreeIsRepeatableAndTheBufferReusable)
{
    kxftpc_buf b = {};
    // Freeing a never-used zeroed buffer must be harmless.
    kxftpc_buf_free(&b);
    ASSERT_EQ(kxftpc_buf_adds(&b, "abc"), 0);
    kxftpc_buf_free(&b);
    kxftpc_buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    // After free the buffer is back in its zeroed state, which is why it accepts appends again
    // without reinitialising.
    EXPECT_EQ(b.len + b.cap, 0u);
    ASSERT_EQ(kxftpc_buf_adds(&b, "again"), 0);
    EXPECT_STREQ(b.data, "again");
    kxftpc_buf_free(&b);
}

// ---------------------------------------------------------------------------------------------
// JSON string literals

TEST(JsonStr, EscapesExactlyTheJsonSpecials)
{
    struct { const char *in, *out; } cases[] = {
        {"", "\"\""},
        {"\t\x01", "\"\\t\\u0001\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\x08\x1f", "\"\\n\\r\\u0008\\u001f\""},
        {"\x7f/caf\xc3\xa9 \xe2\x99\xaa", "\"\x7f/caf\xc3\xa9 \xe2\x99\xaa\""},
        {"\xff\x80", "\"\xff\x80\""},   // not validated: callers pass valid UTF-8
    };
    for (auto &c : cases) {
        kxftpc_buf b = {};
        kxftpc_buf_guard g{&b};
        ASSERT_EQ(kxftpc_buf_json_str(&b, c.in), 0);
        EXPECT_EQ(buf_text(b), c.out);
    }
}

// ---------------------------------------------------------------------------------------------
// UTF-8

TEST(Utf8, StrictDecoderAcceptsOnlyShortestFormsOfScalarValues)
{
    // Each row gives the expected sequence length, or 0 for rejection, and the code point.
    // Accepted rows sit at the edges of each length class. Rejected rows cover overlong forms, a
    // surrogate, values above the maximum, impossible lead bytes, truncation and a bad
    // continuation byte.
    struct { std::string bytes; int len; uint32_t cp; } cases[] = {
        {"A", 1, 0x41},
        {"\xc3\xa9", 2, 0xE9},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xef\xbf\xbf", 3, 0xFFFF},
        {"\xf0\x9f\x98\x80", 4, 0x1F600},
        {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
        {"\xc0\xaf", 0, 0},          // overlong slash
        {"\xc1\xbf", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte form
        {"\xed\xa0\x80", 0, 0},      // surrogate
        {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte form
        {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xe2\x82", 0, 0},          // truncated
        {"\x80", 0, 0},
        {"\xc3\x28", 0, 0},          // bad continuation
    };
    for (auto &c : cases) {
        // The sentinel shows whether cp was written. It is checked only for accepted rows, so a
        // rejection may leave it in any state.
        uint32_t cp = 0xDEAD;
        int len = kxftpc_utf8_seq((const unsigned char *)c.bytes.data(), c.bytes.size(), &cp);
        EXPECT_EQ(len, c.len) << "bytes of length " << c.bytes.size() << " starting "
                              << std::hex << (int)(unsigned char)c.bytes[0];
        if (c.len) {
            EXPECT_EQ(cp, c.cp);
        }
        // Every row is exactly one sequence filling the input, so whole-string validation must
        // agree with the decoder row by row.
        EXPECT_EQ(kxftpc_utf8_ok(c.bytes.data(), c.bytes.size()), c.len ? 1 : 0);
    }
    EXPECT_EQ(kxftpc_utf8_ok("", 0), 1);
    // Length 7 covers the embedded NUL, showing that utf8_ok uses the given length rather than
    // strlen.
    EXPECT_EQ(kxftpc_utf8_ok("ok\xc3\xa9\0ok", 7), 1);   // NUL is a valid one-byte sequence
}

TEST(Utf8, RepairReplacesEachBadByteAndKeepsTheLength)
{
    // Each byte not part of a valid sequence becomes one '?'. So the three-byte surrogate yields
    // three and the cut pair two, while valid sequences on either side of a bad byte survive. The
    // repair works in place, so the length never changes.
    struct { const char *in, *out; } cases[] = {
        {"caf\xe9", "caf?"},
        {"\xed\xa0\x80", "???"},
        {"\xe2\x82", "??"},
        {"ok caf\xc3\xa9 \xf0\x9f\x98\x80", "ok caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xc3\xa9\xff\xc3\xa9", "a\xc3\xa9?\xc3\xa9"},
        {"", ""},
    };
    for (auto &c : cases) {
        std::string s = c.in;
        kxftpc_utf8_fix(s.data());
        EXPECT_EQ(s, c.out);
    }
    // A null pointer is accepted and ignored.
    kxftpc_utf8_fix(nullptr);
}

TEST(Utf8, TrimDropsOnlyACharacterCutAtTheEnd)
{
    // Trim shortens only when the string ends in a lead byte followed by fewer continuation bytes
    // than it announces. A byte that cannot start a sequence, such as 0xff, is left for utf8_fix.
    struct { const char *in, *out; } cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},        // whole character kept
        {"caf\xc3", "caf"},                      // two-byte character cut after its lead
        {"x\xe2\x82", "x"},                     // three-byte character cut after two bytes
        {"x\xf0\x9f\x98", "x"},                 // four-byte character cut after three
        {"x\xf0\x9f\x98\x80", "x\xf0\x9f\x98\x80"},
        {"ab\xff", "ab\xff"},                    // not a cut: left to the repair
        {"", ""},
    };
    for (auto &c : cases) {
        std::string s = c.in;
        kxftpc_utf8_trim(s.data());
        // Compares through c_str() because trim writes a NUL inside the std::string without
        // changing its size.
        EXPECT_EQ(s.c_str(), std::string(c.out)) << "input " << c.in;
    }
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(Strings, CaseInsensitiveComparisonFoldsOnlyAsciiLetters)
{
    EXPECT_LT(kxftpc_casecmp("ABC", "abd"), 0);
    EXPECT_EQ(kxftpc_casecmp("Type", "TYPE"), 0);
    // The result is the difference of the first differing bytes after folding. "a" against "ab"
    // meets NUL against 'b', giving -'b'; "ab" against "A" gives 'b' minus 0.
    EXPECT_EQ(kxftpc_casecmp("a", "ab"), -'b');
    EXPECT_EQ(kxftpc_casecmp("ab", "A"), 'b');
    EXPECT_EQ(kxftpc_casecmp("", ""), 0);
    // Bytes above ASCII are not folded and compare as unsigned, so 0xC3 sorts above 'z'.
    EXPECT_NE(kxftpc_casecmp("\xc3\x89", "\xc3\xa9"), 0);   // no folding beyond ASCII
    EXPECT_GT(kxftpc_casecmp("\xc3", "z"), 0);               // bytes compare unsigned
    // At most n bytes are compared. The first 6 match "modify", the seventh pits '=' against NUL,
    // and n of 0 always compares equal.
    EXPECT_EQ(kxftpc_ncasecmp("MODIFY=20240101;", "modify", 6), 0);
    EXPECT_NE(kxftpc_ncasecmp("MODIFY=20240101;", "modify", 7), 0);
    EXPECT_EQ(kxftpc_ncasecmp("x", "y", 0), 0);
}

TEST(Strings, Duplication)
{
    // A null source gives null back.
    EXPECT_EQ(kxftpc_strdup(nullptr), nullptr);
    // A length of 0 still returns a fresh empty string, not null.
    owned e{kxftpc_strndup("abc", 0)};
    ASSERT_NE(e.s, nullptr);
    EXPECT_STREQ(e.s, "");
    // Exactly n bytes are copied, even past an embedded NUL, and then terminated, as the 4-byte
    // memcmp checks.
    owned n{kxftpc_strndup("a\0bc", 3)};
    EXPECT_EQ(memcmp(n.s, "a\0b\0", 4), 0);
    owned d{kxftpc_strdup("hello")};
    EXPECT_STREQ(d.s, "hello");
}

// ---------------------------------------------------------------------------------------------
// Paths

TEST(Path, EscapeCarriesNonUtf8BytesAsPrivateUseCharacters)
{
    // Every byte that is not part of valid UTF-8 becomes its own three-byte private-use sequence,
    // so escaped names always validate while valid sequences stay as they are. A backslash is
    // carried the same way. A raw name that already holds an escaped backslash has each of its
    // bytes escaped in turn, so unescaping restores the raw bytes.
    struct { std::string raw, esc; } cases[] = {
        {"", ""},
        {"fo\x80", "fo\xee\xbe\x80"},
        {"latin\xe9.txt", "latin\xee\xbf\xa9.txt"},
        {"\xc4\xe3\xba\xc3.mkv", "\xee\xbf\x84\xee\xbf\xa3\xee\xbe\xba\xee\xbf\x83.mkv"},
        {"caf\xc3\xa9 \xe2\x99\xaa", "caf\xc3\xa9 \xe2\x99\xaa"},
        {"\xff\xc3\xa9", "\xee\xbf\xbf\xc3\xa9"},
        /* A backslash is part of a server's name; the host's paths split at a real one. */
        {"a\\b.mp3", "a\xee\xbd\x9c" "b.mp3"},
        {"x\xee\xbd\x9c", "x\xee\xbf\xae\xee\xbe\xbd\xee\xbe\x9c"},
    };
    for (auto &c : cases) {
        owned e{kxftpc_path_escape(c.raw.data(), c.raw.size())};
        ASSERT_NE(e.s, nullptr);
        EXPECT_EQ(std::string(e.s), c.esc);
        EXPECT_TRUE(kxftpc_utf8_ok(e.s, strlen(e.s)));
        char msg[128] = "";
        owned r{kxftpc_path_unescape(e.s, msg, sizeof msg)};
        ASSERT_NE(r.s, nullptr) << msg;
        EXPECT_EQ(std::string(r.s), c.raw);
    }
    // The escaped backslash passes normalisation whole; a written one still separates.
    kxftpc_buf n1 = {}, n2 = {};
    // The escaped backslash passes path_norm as part of a name, while the literal backslashes in
    // the second path act as separators.
    ASSERT_EQ(kxftpc_path_norm("/m/a\xee\xbd\x9c" "b.mp3", &n1), 0);
    ASSERT_EQ(kxftpc_path_norm("\\m\\a\\b.mp3", &n2), 0);
    EXPECT_STREQ(n1.data, "/m/a\xee\xbd\x9c" "b.mp3");
    EXPECT_STREQ(n2.data, "/m/a/b.mp3");
    kxftpc_buf_free(&n1);
    kxftpc_buf_free(&n2);
    // A name that is itself valid UTF-8 holding U+EF80 comes back as the byte 0x80.
    char msg[8];
    // Unescape maps such characters back whether or not escape produced them, which is why the
    // random round trip below excludes names containing them. msg can be tiny because no error is
    // expected.
    owned r{kxftpc_path_unescape("a\xee\xbe\x80", msg, sizeof msg)};
    EXPECT_EQ(std::string(r.s), "a\x80");
}

TEST(Path, EscapeRoundTripsArbitraryBytes)
{
    // The fixed seed keeps the 2000 random names the same on every run.
    std::mt19937 rng(20261212);
    for (int round = 0; round < 2000; round++) {
        std::string raw(rng() % 24, ' ');
        for (char &c : raw) {
            // Bytes range from 1 to 255, so no NUL ends the C string early. CR and LF are swapped
            // out because unescape refuses them.
            c = (char)(rng() % 255 + 1);   // no NUL: paths are C strings
            if (c == '\r' || c == '\n') c = 'x';
        }
        owned e{kxftpc_path_escape(raw.data(), raw.size())};
        // Escape output must be valid UTF-8 whatever bytes go in.
        ASSERT_TRUE(kxftpc_utf8_ok(e.s, strlen(e.s)));
        char msg[128];
        owned r{kxftpc_path_unescape(e.s, msg, sizeof msg)};
        ASSERT_NE(r.s, nullptr);
        // A raw name holding the UTF-8 form of U+EF80..U+EFFF itself cannot come back.
        if (raw.find("\xee\xbe") == std::string::npos && raw.find("\xee\xbf") == std::string::npos) {
            ASSERT_EQ(std::string(r.s), raw);
        }
    }
}

TEST(Path, UnescapeRefusesCrAndLfAnywhere)
{
    // CR or LF is refused whether alone, at the end, in the middle or after an escaped character.
    // The same message is given each time.
    const char *bad[] = {"/a\nb", "\r", "/music/\xee\xbe\x80\n", "/x\r\n"};
    for (const char *p : bad) {
        char msg[256] = "";
        EXPECT_EQ(kxftpc_path_unescape(p, msg, sizeof msg), nullptr);
        EXPECT_STREQ(msg, "a path or credential contains CR or LF: refused (command injection)");
    }
    char tiny[6];
    EXPECT_EQ(kxftpc_path_unescape("\n", tiny, sizeof tiny), nullptr);
    // A six-byte buffer receives the first five characters plus a terminator, so the message is
    // cut to fit. A null buffer with size 0 is also accepted.
    EXPECT_STREQ(tiny, "a pat");
    EXPECT_EQ(kxftpc_path_unescape("\n", nullptr, 0), nullptr);
}

TEST(Path, NormaliseCollapsesSeparatorsAndRefusesDotDot)
{
    // Rows with a null out must return -1. Rows whose out starts with a digit check only the
    // resulting length. Both slash kinds separate, empty and "." segments vanish, trailing
    // separators drop and the result always starts with "/". Normalised length 4096 passes and
    // 4097 fails, and the extra slashes in the last row collapse before the limit applies.
    struct { std::string in; const char *out; } cases[] = {
        {"", "/"},
        {"///", "/"},
        {"\\", "/"},
        {"a//./b\\c", "/a/b/c"},
        {"pub/music/", "/pub/music"},
        {"/pub//music/.", "/pub/music"},
        {"\\pub\\\\music\\.", "/pub/music"},
        {"/.../.hidden", "/.../.hidden"},
        {"..", nullptr},
        {"/a/../b", nullptr},
        {"a\\..", nullptr},
        {"/" + std::string(4095, 'x'), "4096"},
        {"/" + std::string(4096, 'x'), nullptr},
        {"//" + std::string(4095, 'x') + "//", "4096"},
    };
    for (auto &c : cases) {
        kxftpc_buf b = {};
        kxftpc_buf_guard g{&b};
        int rc = kxftpc_path_norm(c.in.c_str(), &b);
        if (!c.out) {
            EXPECT_EQ(rc, -1) << c.in.substr(0, 40);
        } else if (isdigit((unsigned char)c.out[0])) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(b.len, (size_t)atoi(c.out));
        } else {
            EXPECT_EQ(rc, 0) << c.in;
            EXPECT_EQ(buf_text(b), c.out);
        }
    }
}

TEST(Path, JoinPutsOneSlashBetween)
{
    // An empty folder counts as root and a folder's trailing slash is not doubled. The name is
    // appended as given, spaces included.
    struct { const char *folder, *name, *out; } cases[] = {
        {"/", "a", "/a"}, {"", "a", "/a"}, {"/x", "a", "/x/a"}, {"/x/", "a b", "/x/a b"},
    };
    for (auto &c : cases) {
        kxftpc_buf b = {};
        kxftpc_buf_guard g{&b};
        ASSERT_EQ(kxftpc_path_join(&b, c.folder, c.name), 0);
        EXPECT_EQ(buf_text(b), c.out);
    }
}

TEST(Path, UrlPathEncodesAllButUnreservedBytes)
{
    // The leading run of slashes becomes one encoded "%2F" after a literal "/", and later slashes
    // stay literal. Every byte other than letters, digits, "-", ".", "_" and "~" becomes uppercase
    // %XX, including space, plus, "?", "#", "%" and each UTF-8 byte.
    struct { const char *in, *out; } cases[] = {
        {"/my dir/a+b", "/%2Fmy%20dir/a%2Bb"},
        {"//x", "/%2Fx"},
        {"/", "/%2F"},
        {"/music/a b.mp3", "/%2Fmusic/a%20b.mp3"},
        {"/AZaz09-._~", "/%2FAZaz09-._~"},
        {"/caf\xc3\xa9?#%", "/%2Fcaf%C3%A9%3F%23%25"},
    };
    for (auto &c : cases) {
        kxftpc_buf b = {};
        kxftpc_buf_guard g{&b};
        ASSERT_EQ(kxftpc_url_path(&b, c.in), 0);
        EXPECT_EQ(buf_text(b), c.out);
    }
}

// ---------------------------------------------------------------------------------------------
// Identifiers

TEST(ItemId, HashesFoldedScopePortAndRawPath)
{
    // Each id is 16 hex digits plus a NUL.
    char id[17], again[17];
    // Reference values from an independent FNV-1a over ":0\n/a.txt" and
    // "srv.example:21\n/music/song one.mp3" with the library's starting state.
    kxftpc_item_id("", 0, "/a.txt", id);
    EXPECT_STREQ(id, "a200394a18d180d4");
    // A null scope hashes the same as an empty one.
    kxftpc_item_id(nullptr, 0, "/a.txt", again);
    EXPECT_STREQ(again, id);
    // The scope is case-folded before hashing, so this mixed-case name matches the lowercase
    // reference input. The port and path are hashed as given.
    kxftpc_item_id("SRV.Example", 21, "/music/song one.mp3", id);
    EXPECT_STREQ(id, "49be014222c23990");

    kxftpc_item_id("srv.example", 21, "/Music/song one.mp3", again);
    EXPECT_STRNE(again, id);   // paths are case-sensitive
    kxftpc_item_id("srv.example", 2121, "/music/song one.mp3", again);
    EXPECT_STRNE(again, id);
    // A null path still yields a full 16-digit id.
    kxftpc_item_id("srv.example", 21, nullptr, again);
    EXPECT_EQ(strlen(again), 16u);
}

namespace {
// Accepts only the 36-character lowercase 8-4-4-4-12 layout, with version digit 4 at index 14 and
// variant digit 8, 9, a or b at index 19.
bool is_v4_guid(const char *g)
{
    if (strlen(g) != 36) return false;
    for (int i = 0; i < 36; i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? g[i] != '-' : !(isdigit((unsigned char)g[i]) || (g[i] >= 'a' && g[i] <= 'f')))
            return false;
    }
    return g[14] == '4' && strchr("89ab", g[19]);
}

// g_calls counts draws, and g_fail_at is the draw index from which the fake source fails.
int g_calls, g_fail_at;
int flaky_random(uint32_t *r)
{
    // Succeeds for the first g_fail_at draws and fails on every later one.
    if (g_calls++ >= g_fail_at) return -1;
    *r = 0x123456AB;   // only the low byte counts
    return 0;
}
}  // namespace

TEST(Guid, RandomVersion4)
{
    char a[37], b[37];
    kxftpc_guid(a);
    kxftpc_guid(b);
    EXPECT_TRUE(is_v4_guid(a)) << a;
    EXPECT_TRUE(is_v4_guid(b)) << b;
    EXPECT_STRNE(a, b);
}

TEST(Guid, FailingRandomSourceFallsBackToDistinctVersion4)
{
    std::vector<std::string> seen;
    // A fail_at of 0 fails on the first draw, and 15 fails just before the last byte. Each
    // repeated value checks that two fallbacks starting from identical random bytes still differ.
    for (int fail_at : {0, 0, 7, 7, 15}) {
        g_calls = 0;
        g_fail_at = fail_at;
        char g[37];
        kxftpc_guid_from(g, flaky_random);
        EXPECT_TRUE(is_v4_guid(g)) << g;
        if (fail_at == 7) {
            // With fail_at 7, the seven bytes already drawn, each 0xAB, are kept. The high nibble
            // of byte 6 is replaced by the version, and only the remaining bytes come from the
            // fallback.
            EXPECT_EQ(std::string(g, 15), "abababab-abab-4");   // bytes 0..6 kept
        }
        // Every GUID must differ from all earlier ones, even though the fake source repeats the
        // same bytes.
        for (auto &s : seen) EXPECT_NE(s, g);
        seen.push_back(g);
    }
}

// ---------------------------------------------------------------------------------------------
// Scrubbing

TEST(Scrub, MasksEveryOccurrenceAndEndsForAnySecret)
{
    // Secrets shorter than three characters are not masked. Each occurrence becomes "***" and the
    // text is searched again until none remains, while a secret equal to the mask is skipped.
    // Worked case: "******" with "****" becomes "*****", then "****", then "***".
    struct { const char *text, *secret, *out; } cases[] = {
        {"PASS ab ab", "ab", "PASS ab ab"},                 // too short to mask
        {"x abc y abc", "abc", "x *** y ***"},
        {"PASS s3cr3t: 530 s3cr3ts3cr3t", "s3cr3t", "PASS ***: 530 ******"},
        {"a***b", "***", "a***b"},                          // its own mask
        {"******", "****", "***"},                          // shrinks until none is left
        {"aa***", "a***", "***"},                           // mask forms a new occurrence
        {"**x*x", "**x", "*****"},
        {"no secret here", "hunter2", "no secret here"},
        {"", "abc", ""},
    };
    for (auto &c : cases) {
        std::string s = c.text;
        kxftpc_scrub(s.data(), c.secret);
        EXPECT_EQ(std::string(s.c_str()), c.out) << "secret " << c.secret;
    }
    char t[] = "abc";
    // A null secret or null text is ignored.
    kxftpc_scrub(t, nullptr);
    kxftpc_scrub(nullptr, "abc");
    EXPECT_STREQ(t, "abc");
}

// ---------------------------------------------------------------------------------------------
// Clock

TEST(Clock, FixedClockAndReturnToSystemTime)
{
    // A nonzero value pins now() to that second.
    EXPECT_EQ(kxftpc_set_clock(1765555860), 0);
    EXPECT_EQ(kxftpc_now(), 1765555860);
    // Setting 0 or a negative value returns now() to system time, within 2 seconds of time().
    for (int64_t off : {0, -5}) {
        EXPECT_EQ(kxftpc_set_clock(off), 0);
        int64_t sys = (int64_t)time(nullptr);
        EXPECT_LE(llabs(kxftpc_now() - sys), 2) << "after setting " << off;
    }
}

TEST(Clock, SleepWaitsAtLeastTheGivenTime)
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // Zero and negative waits return at once, so only the 30 ms wait must show up. The 2000 ms
    // bound catches a wait far longer than asked.
    kxftpc_sleep_ms(0);
    kxftpc_sleep_ms(-3);
    kxftpc_sleep_ms(30);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // Whole milliseconds between the two readings. A negative nanosecond difference is absorbed by
    // the combined expression.
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 30);
    EXPECT_LT(ms, 2000);
}
