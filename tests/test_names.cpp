// Display names: UTF-8 kept, whole-name GBK decoded through the generated table, else repaired.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

static std::string display(const std::string &raw)
{
    char *s = kxftpc_name_display(raw.data(), raw.size());
    EXPECT_NE(s, nullptr);
    std::string out = s ? s : "";
    free(s);
    return out;
}

TEST(GbkTable, CountRangeAndKnownPairs)
{
    int mapped = 0;
    unsigned lo = 0xFFFF, hi = 0;
    for (unsigned i = 0; i < 24066; i++) {
        unsigned v = kxftpc_gbk_tab[i];
        if (!v) continue;
        mapped++;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
        EXPECT_FALSE(v >= 0xE000 && v <= 0xF8FF) << "private-use value at " << i;
        EXPECT_NE(i % 191, 0x7Fu - 0x40) << "trail byte 0x7F is never mapped";
    }
    EXPECT_EQ(mapped, 21791);
    EXPECT_EQ(lo, 0x00A4u);
    EXPECT_EQ(hi, 0xFFE5u);
    auto at = [](unsigned lead, unsigned trail) {
        return kxftpc_gbk_tab[(lead - 0x81) * 191 + (trail - 0x40)];
    };
    EXPECT_EQ(at(0xC4, 0xE3), 0x4F60);   // 你
    EXPECT_EQ(at(0xBA, 0xC3), 0x597D);   // 好
    EXPECT_EQ(at(0xA1, 0xA4), 0x00B7);   // middle dot
    EXPECT_EQ(at(0xA1, 0xAA), 0x2014);   // em dash
    EXPECT_EQ(at(0xAA, 0xA1), 0);        // user-defined area
}

TEST(DisplayName, Choices)
{
    const struct {
        std::string raw, want;
    } cases[] = {
        {"", ""},
        {"plain name.mp3", "plain name.mp3"},
        {"caf\xc3\xa9 \xe2\x99\xaa", "caf\xc3\xa9 \xe2\x99\xaa"},        // UTF-8 is never GBK
        {"\xc4\xe3\xba\xc3", "\xe4\xbd\xa0\xe5\xa5\xbd"},                  // GBK
        {"\xc4\xe3\xba\xc3.mkv", "\xe4\xbd\xa0\xe5\xa5\xbd.mkv"},
        {"\x80", "\xe2\x82\xac"},                                          // euro
        {"a\xa1\xa4" "b", "a\xc2\xb7" "b"},                                // U+00B7, two bytes
        {"caf\xe9", "caf\xef\xbf\xbd"},                                    // lead byte at the end
        {"\xff", "\xef\xbf\xbd"},
        {"\xc4\xe3\xff", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc4\x7f", "\xef\xbf\xbd\x7f"},                                  // trail 0x7F
        {"\xaa\xa1", "\xef\xbf\xbd\xef\xbf\xbd"},                          // user-defined area
        // all or nothing: one bad pair sends every byte to repair; valid UTF-8 inside survives
        {"x\xc4\xe3\xaa\xa1", "x\xef\xbf\xbd\xe3\xaa\xa1"},   // ...even across former pairs
        {"\xc3\xa9\xff", "\xc3\xa9\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xe9\xa0\x8e\xe2\x82\xac"},                   // a surrogate is GBK
        {"\xed\xa0\x80\xff", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto &c : cases) {
        std::string got = display(c.raw);
        EXPECT_EQ(got, c.want) << "raw bytes of length " << c.raw.size();
        EXPECT_TRUE(kxftpc_utf8_ok(got.data(), got.size()));
    }
    char *empty = kxftpc_name_display(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
}

/* Each name encoding a host can choose, on the names servers really send. */
TEST(DisplayName, ChosenEncodings)
{
    const struct {
        const char *enc;
        std::string raw, want;
    } cases[] = {
        {"latin-1", "M\xfcller.flac", "M\xc3\xbcller.flac"},
        {"latin-1", "Se\xf1or", "Se\xc3\xb1or"},
        {"latin-1", "caf\xe9", "caf\xc3\xa9"},
        {"latin-1", "\x80", "\xc2\x80"},
        {"latin-1", "caf\xc3\xa9", "caf\xc3\x83\xc2\xa9"},   // the server said so
        {"windows-1252", "\x80 \x93x\x94", "\xe2\x82\xac \xe2\x80\x9cx\xe2\x80\x9d"},
        {"windows-1252", "a\x81", "a\xef\xbf\xbd"},             // unassigned in the code page
        {"iso-8859-15", "\xa4", "\xe2\x82\xac"},
        {"iso-8859-2", "\xb1", "\xc4\x85"},
        {"windows-1250", "\x9a", "\xc5\xa1"},
        {"windows-1251", "\xcf\xf0\xe8", "\xd0\x9f\xd1\x80\xd0\xb8"},
        {"koi8-r", "\xf0\xd2\xc9", "\xd0\x9f\xd1\x80\xd0\xb8"},
        {"cp437", "\x81", "\xc3\xbc"},
        {"cp850", "\x81", "\xc3\xbc"},
        {"cp866", "\x8f", "\xd0\x9f"},
        {"utf-8", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"utf-8", "\xc4\xe3\xba\xc3", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"gbk", "\xc4\xa3", "\xe6\xa8\xa1"},                   // also valid UTF-8 (U+0123)
        {"gbk", "\xe2\xaa\xa1", "\xe2\xaa\xa1"},                  // not GBK: shown as UTF-8
        {"auto", "\xc4\xa3", "\xc4\xa3"},
        {"auto", "M\xfcller", "M\xe9\xbb\xaeler"},              // what Latin-1 needs a choice for
    };
    for (const auto &c : cases) {
        int enc = kxftpc_enc_parse(c.enc, strlen(c.enc));
        ASSERT_GE(enc, 0) << c.enc;
        char *s = kxftpc_name_display_as(c.raw.data(), c.raw.size(), enc);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), c.want) << c.enc << " " << c.raw;
        EXPECT_TRUE(kxftpc_utf8_ok(s, strlen(s)));
        free(s);
    }
    EXPECT_EQ(kxftpc_enc_parse("latin1", 6), -1);
}
