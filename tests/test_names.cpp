// Display names: UTF-8 kept, whole-name GBK decoded through the generated table, else repaired.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>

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
