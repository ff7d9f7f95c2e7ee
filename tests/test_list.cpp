// Listing lines in the four dialects, the dispatcher, whole bodies (with real server captures)
// and the JSON item document.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string.h>
#include <time.h>
#include <vector>

namespace {

int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return (int64_t)timegm(&tm);
}

const int64_t k_now = utc(2024, 6, 15, 12, 0, 0);

struct Parsed {
    int r = -1, dialect = 0;
    std::string name, link;
    bool has_link = false;
    int kind = 0, folder = 0;
    int64_t size = -1, mtime = -1;
};

Parsed parse(const std::string &line, int hint = 0, int64_t now = k_now)
{
    kxftpc_entry e;
    Parsed p;
    p.r = kxftpc_parse_line(line.data(), line.size(), hint, now, &e, &p.dialect);
    if (e.name) p.name = e.name;
    if (e.link) p.link = e.link, p.has_link = true;
    p.kind = e.kind;
    p.folder = e.folder;
    p.size = e.size;
    p.mtime = e.mtime;
    kxftpc_entry_free(&e);
    return p;
}

// One expected line outcome; for rejections and skips only r and dialect are compared.
struct LineCase {
    std::string line;
    int r;
    std::string name;
    int64_t size;
    int64_t mtime;
    const char *link;   // nullptr: no link target
    int dialect;
};

void check(const LineCase &c, int hint = 0, int64_t now = k_now)
{
    Parsed p = parse(c.line, hint, now);
    SCOPED_TRACE("line: [" + c.line + "] hint " + std::to_string(hint));
    EXPECT_EQ(p.r, c.r);
    EXPECT_EQ(p.dialect, c.r == -1 ? 0 : c.dialect);
    if (c.r < 0 || c.r == 3) return;
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.kind, c.r);
    EXPECT_EQ(p.folder, c.r == 1 ? 1 : 0);
    EXPECT_EQ(p.size, c.size);
    EXPECT_EQ(p.mtime, c.mtime);
    EXPECT_EQ(p.has_link, c.link != nullptr);
    if (c.link) {
        EXPECT_EQ(p.link, c.link);
    }
}

const int U = KXFTPC_D_UNIX, D = KXFTPC_D_DOS, E = KXFTPC_D_EPLF, M = KXFTPC_D_MLSD;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Unix long listings, as real servers print them
// ---------------------------------------------------------------------------------------------

TEST(Unix, RealServerLines)
{
    const int64_t jan15 = utc(2024, 1, 15, 10, 30);
    const LineCase cases[] = {
        // vsftpd: numeric owner and group
        {"-rw-r--r--    1 0        0            1234 Jan 15 10:30 song one.mp3", 0,
         "song one.mp3", 1234, jan15, nullptr, U},
        {"drwxr-xr-x    2 0        0            4096 Jan 15 10:30 video clips", 1, "video clips",
         -1, jan15, nullptr, U},
        {"-rw-r--r--    1 0        0             100 Mar 04  2019 old.avi", 0, "old.avi", 100,
         utc(2019, 3, 4), nullptr, U},
        // ProFTPD: names, padded day
        {"lrwxrwxrwx   1 root     root           18 Jan 15 10:30 linkfile.mp3 -> music/song one.mp3",
         2, "linkfile.mp3", -1, jan15, "music/song one.mp3", U},
        {"-rw-r--r--   1 root     root          100 Mar  4  2019 old.avi", 0, "old.avi", 100,
         utc(2019, 3, 4), nullptr, U},
        // Pure-FTPd: wide columns
        {"-rw-r--r--    1 0          0                  77 Jan 15 10:30 caf\xc3\xa9.mp3", 0,
         "caf\xc3\xa9.mp3", 77, jan15, nullptr, U},
        // busybox: no group column
        {"-rw-r--r--    1 root        5368709120 Jan 15 10:30 huge movie.mkv", 0,
         "huge movie.mkv", 5368709120LL, jan15, nullptr, U},
        // permissions, size, date, name only
        {"-rw-r--r-- 1234 Jan 15 10:30 a", 0, "a", 1234, jan15, nullptr, U},
        // ls --time-style=full-iso / long-iso
        {"-rw-r--r-- 1 user group 42 2024-01-15 10:30:59.123456789 +0100 iso file", 0,
         "iso file", 42, jan15, nullptr, U},
        {"-rw-r--r-- 1 user group 42 2024-01-15 10:30 -0500 x", 0, "x", 42, jan15, nullptr, U},
        {"drwxr-xr-x 2 user group 4096 2024-01-15 10:30 d", 1, "d", -1, jan15, nullptr, U},
        // macOS extended attributes / ACL / SELinux markers
        {"-rw-r--r--@ 1 user staff 5 Jan 15 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rw-r--r--+ 1 user staff 5 Jan 15 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rw-r--r--. 1 user staff 5 Jan 15 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rw-r--r--# 1 user staff 5 Jan 15 10:30 x", -1, "", 0, 0, nullptr, 0},
        // thousands separators in the size column
        {"-rw-r--r-- 1 u g 1,234 Jan 15 10:30 x", 0, "x", 1234, jan15, nullptr, U},
        {"-rw-r--r-- 1 u g 1.5K Jan 15 10:30 x", -1, "", 0, 0, nullptr, 0},
        // blanks: two blanks after the time keep a leading blank; trailing blanks stay too
        {"-rw-r--r-- 1 u g 10 Jan 15 10:30  leading space.flac", 0, " leading space.flac", 10,
         jan15, nullptr, U},
        {"-rw-r--r-- 1 u g 10 Jan 15 10:30 tail  ", 0, "tail  ", 10, jan15, nullptr, U},
        {"-rw-r--r--\t1\tu\tg\t10\tJan\t15\t10:30\ttabbed", 0, "tabbed", 10, jan15, nullptr, U},
        // an owner called like a month does not derail the date search
        {"-rw-r--r-- 1 jan feb 10 Jan 15 10:30 m", 0, "m", 10, jan15, nullptr, U},
        // links: no arrow, arrow at the end, two arrows
        {"lrwxrwxrwx 1 u g 4 Jan 15 10:30 a -> b", 2, "a", -1, jan15, "b", U},
        {"lrwxrwxrwx 1 u g 4 Jan 15 10:30 a", 2, "a", -1, jan15, nullptr, U},
        {"lrwxrwxrwx 1 u g 4 Jan 15 10:30 a -> ", 2, "a", -1, jan15, nullptr, U},
        {"lrwxrwxrwx 1 u g 4 Jan 15 10:30 a -> b -> c", 2, "a", -1, jan15, "b -> c", U},
        // skipped: devices, pipes, sockets, dot entries, total lines
        {"crw-rw-rw- 1 root root 1, 3 Jan 15 10:30 null", 3, "", 0, 0, nullptr, U},
        {"brw-rw---- 1 root disk 8, 0 Jan 15 10:30 sda", 3, "", 0, 0, nullptr, U},
        {"prw-r--r-- 1 0 0 0 Jan 15 10:30 pipe", 3, "", 0, 0, nullptr, U},
        {"srwxrwxrwx 1 0 0 0 Jan 15 10:30 sock", 3, "", 0, 0, nullptr, U},
        {"drwxr-xr-x 2 0 0 4096 Jan 15 10:30 .", 3, "", 0, 0, nullptr, U},
        {"drwxr-xr-x 2 0 0 4096 Jan 15 10:30 ..", 3, "", 0, 0, nullptr, U},
        {"total 1,234", 3, "", 0, 0, nullptr, U},
        {"TOTAL 12", 3, "", 0, 0, nullptr, U},
        {"total", -1, "", 0, 0, nullptr, 0},
        {"total  x", -1, "", 0, 0, nullptr, 0},
        // rejected: bad names, no name, no date, bad permissions
        {"-rw-r--r-- 1 u g 10 Jan 15 10:30 a/b", -1, "", 0, 0, nullptr, 0},
        {"-rw-r--r-- 1 u g 10 Jan 15 10:30", -1, "", 0, 0, nullptr, 0},
        {"-rw-r--r-- 1 u g 10 Jan 15 10:30 ", -1, "", 0, 0, nullptr, 0},
        {"-rw-r--r-- 1 u g 10 Jan 32 10:30 x", -1, "", 0, 0, nullptr, 0},
        {"-rw-r--r-- 1 u g 10 Jan 15 24:00 x", -1, "", 0, 0, nullptr, 0},
        {"-rwxr-xr-xz 1 u g 10 Jan 15 10:30 x", -1, "", 0, 0, nullptr, 0},
        {"xrw-r--r-- 1 u g 10 Jan 15 10:30 x", -1, "", 0, 0, nullptr, 0},
        // an impossible date with a year is kept, without a time
        {"-rw-r--r-- 1 u g 10 Apr 31 2020 x", 0, "x", 10, -1, nullptr, U},
        {"-rw-r--r-- 1 u g 10 Jan 15 1899 x", 0, "x", 10, -1, nullptr, U},
        {"-rw-r--r-- 1 u g 10 Jan 15, 2020 x", 0, "x", 10, utc(2020, 1, 15), nullptr, U},
        {"-rw-r--r-- 1 u g 10 Jan 15 2020 x", 0, "x", 10, utc(2020, 1, 15), nullptr, U},
    };
    for (const LineCase &c : cases) check(c);

    std::string longname(1025, 'n');
    check({"-rw-r--r-- 1 u g 1 Jan 15 10:30 " + longname, -1, "", 0, 0, nullptr, 0});
    longname.pop_back();
    check({"-rw-r--r-- 1 u g 1 Jan 15 10:30 " + longname, 0, longname, 1, jan15, nullptr, U});
    // A NUL inside the name is refused: names are C strings from here on.
    check({std::string("-rw-r--r-- 1 u g 1 Jan 15 10:30 a\0b", 34), -1, "", 0, 0, nullptr, 0});
    // Only 16 tokens are ever split: a date starting at token 13 is the last one found.
    check({"-rw-r--r-- a b c d e f g h i j k 7 Jan 15 10:30 x", 0, "x", 7, jan15, nullptr, U});
    check({"-rw-r--r-- a b c d e f g h i j k l 7 Jan 15 10:30 x", -1, "", 0, 0, nullptr, 0});
    // "Jan 15," with the day comma (some ls variants) is a day.
    check({"-rw-r--r-- 1 u g 1 Jan 15, 10:30 a", 0, "a", 1, jan15, nullptr, U});
}

// Dates without a year: the latest year that does not put them more than a day ahead of now.
TEST(Unix, YearInference)
{
    const struct {
        int64_t now;
        const char *date;
        int64_t want;
    } cases[] = {
        {utc(2024, 6, 15), "Jan 15 10:30", utc(2024, 1, 15, 10, 30)},
        {utc(2024, 1, 10), "Jan 15 10:30", utc(2023, 1, 15, 10, 30)},
        {utc(2024, 1, 15, 10, 30) - 86400, "Jan 15 10:30", utc(2024, 1, 15, 10, 30)},
        {utc(2024, 1, 15, 10, 30) - 86401, "Jan 15 10:30", utc(2023, 1, 15, 10, 30)},
        {utc(2024, 12, 31, 23, 59), "Jan  1 00:00", utc(2024, 1, 1)},
        {utc(2025, 1, 1, 0, 0), "Dec 31 23:59", utc(2024, 12, 31, 23, 59)},
        {utc(2025, 3, 1), "Feb 29 10:00", utc(2024, 2, 29, 10)},
        {utc(2024, 1, 10), "Feb 29 10:00", utc(2020, 2, 29, 10)},
        {utc(2026, 6, 1), "Feb 29 10:00", -1},
        {utc(2024, 6, 15), "Apr 31 10:00", -1},
    };
    for (const auto &c : cases) {
        Parsed p = parse(std::string("-rw-r--r-- 1 u g 1 ") + c.date + " f", 0, c.now);
        EXPECT_EQ(p.r, 0) << c.date;
        EXPECT_EQ(p.mtime, c.want) << c.date << " with now " << c.now;
    }
}

// The everyday ls -l shape is read in one walk; these lines have that shape but something in
// them (a column that reads as a date, a size too large, a month in another language, a year
// or day out of range, glued text) must come out exactly as the general reading has it.
TEST(Unix, EverydayShapeReadsAsTheGeneralReader)
{
    const LineCase cases[] = {
        // owner, group and size that read as a date before the real one
        {"-rw-r--r--    1 jan      12           2004 Jan 15 10:00 odd", 0, "odd", 2004,
         utc(2024, 1, 15, 10), nullptr, U},
        {"-rw-r--r--    1 24.04.2003 g           100 OCT  3 12:00 z", 0, "z", 100,
         utc(2023, 10, 3, 12), nullptr, U},
        {"-rw-r--r--    1 u        2004-07-15    100 Sep  3 12:00 y", 0, "y", 100,
         utc(2023, 9, 3, 12), nullptr, U},
        {"-rw-r--r--    1 u        g   99999999999999999999 Nov  3 12:00 big", 0, "big", -1,
         utc(2023, 11, 3, 12), nullptr, U},
        {"-rw-r--r--    1 u        g            100 Mai  3 12:00 de", 0, "de", 100,
         utc(2024, 5, 3, 12), nullptr, U},
        {"-rw-r--r--+   1 u        g              5 jUL  3  2020 acl", 0, "acl", 5,
         utc(2020, 7, 3), nullptr, U},
        {"-rw-r--r--    1 u        g              5 Jan  3 1:05 t", 0, "t", 5,
         utc(2024, 1, 3, 1, 5), nullptr, U},
        {"-rw-r--r--    1 u        g              5 Feb 29 10:00 leap", 0, "leap", 5,
         utc(2024, 2, 29, 10), nullptr, U},
        {"-rw-r--r--    1 u        g              5 Jan  3 10:00  lead", 0, " lead", 5,
         utc(2024, 1, 3, 10), nullptr, U},
        {"lrwxrwxrwx    1 u        g              5 Jan  3 10:00 a -> b", 2, "a", -1,
         utc(2024, 1, 3, 10), "b", U},
        {"-rw-r--r--    1 u        g              5 Jan  3  1899 old", 0, "old", 5, -1, nullptr,
         U},
        {"-rw-r--r--    1 u        g              5 Jan 00 10:00 zero day", -1, "", -1, -1,
         nullptr, U},
        {"-rw-r--r--    1 u        g              5 Jan  3 10:00 ", -1, "", -1, -1, nullptr, U},
        {"-rw-r--r--    1 u        g              5 Jan  3 10:00x name", -1, "", -1, -1, nullptr,
         U},
    };
    for (const auto &c : cases) check(c);
}

// Line shapes seen from servers around the world (NAS boxes in CJK, European and Russian
// locales, embedded servers with run-together columns): every entry whose name, kind and size
// the line states is kept; a date that cannot be read leaves the time unknown.
TEST(Unix, LinesOfTheWorld)
{
    const int64_t mar14 = utc(2024, 3, 14, 10, 30), jun3 = utc(2003, 6, 3);
    const int64_t jan15 = utc(2024, 1, 15, 10, 30);
    const LineCase cases[] = {
        // Chinese / Japanese / Korean NAS listings, UTF-8, GBK and Shift_JIS
        {"drwxr-xr-x   2 admin users  4096 6\xe6\x9c\x88 3\xe6\x97\xa5 2003\xe5\xb9\xb4 \xe9\x9f\xb3\xe4\xb9\x90",
         1, "\xe9\x9f\xb3\xe4\xb9\x90", -1, jun3, nullptr, U},
        {"-rw-r--r--   1 admin users  1234 3\xe6\x9c\x88 14\xe6\x97\xa5 10:30 a.mp3", 0, "a.mp3",
         1234, mar14, nullptr, U},
        {"-rw-r--r--   1 admin users  1234  6\xe6\x9c\x88  3  2003 b.mp3", 0, "b.mp3", 1234, jun3,
         nullptr, U},
        {"-rw-r--r-- 1 admin users 5 6\xec\x9b\x94 3\xec\x9d\xbc 2003\xeb\x85\x84 c", 0, "c", 5,
         jun3, nullptr, U},
        {"-rw-r--r-- 1 admin users 5 6\xd4\xc2 3\xc8\xd5 2003\xc4\xea \xc4\xe3\xba\xc3.mkv", 0,
         "\xc4\xe3\xba\xc3.mkv", 5, jun3, nullptr, U},
        {"-rw-r--r-- 1 admin users 5 3\x8c\x8e 14\x93\xfa 10:30 d", 0, "d", 5, mar14, nullptr, U},
        // German (day first, with a point), French, Spanish, Italian
        {"-rw-r--r-- 1 user group 5 14. M\xc3\xa4r 10:30 lied.mp3", 0, "lied.mp3", 5, mar14,
         nullptr, U},
        {"-rw-r--r-- 1 user group 5  3. Jun 2003 x", 0, "x", 5, jun3, nullptr, U},
        {"-rw-r--r-- 1 user group 5 14 mars 10:30 x", 0, "x", 5, mar14, nullptr, U},
        {"-rw-r--r-- 1 user group 5 15 janv. 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rw-r--r-- 1 user group 5  1 ao\xc3\xbbt 2003 x", 0, "x", 5, utc(2003, 8, 1), nullptr, U},
        {"-rw-r--r-- 1 user group 5 24 D\xc3\x89" "C. 2003 x", 0, "x", 5, utc(2003, 12, 24), nullptr, U},
        {"-rw-r--r-- 1 user group 5 ene 15 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rw-r--r-- 1 user group 5 24 dic 2003 x", 0, "x", 5, utc(2003, 12, 24), nullptr, U},
        {"-rw-r--r-- 1 user group 5 giu  3 2003 x", 0, "x", 5, jun3, nullptr, U},
        // Hungarian, Russian (either case), Polish
        {"-rw-r--r-- 1 user group 5 m\xc3\xa1rc 14 10:30 x", 0, "x", 5, mar14, nullptr, U},
        {"-rw-r--r-- 1 user group 5 szept. 3. 2003 x", 0, "x", 5, utc(2003, 9, 3), nullptr, U},
        {"-rw-r--r-- 1 user group 5 15 \xd1\x8f\xd0\xbd\xd0\xb2 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rw-r--r-- 1 user group 5 \xd0\x98\xd1\x8e\xd0\xbd  3 2003 x", 0, "x", 5, jun3, nullptr, U},
        {"-rw-r--r-- 1 user group 5 15 sty 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rw-r--r-- 1 user group 5  3 pa\xc5\xba 2003 x", 0, "x", 5, utc(2003, 10, 3), nullptr, U},
        // a month name we do not know: the entry stays, its time is unknown
        {"-rw-r--r-- 1 user group 5 \xc5\x99\xc3\xadj  3 2003 czech.txt", 0, "czech.txt", 5, -1,
         nullptr, U},
        {"-rw-r--r-- 1 u g 10 Jam 15 10:30 x", 0, "x", 10, -1, nullptr, U},
        // numeric dates
        {"-rw-r--r-- 1 user group 5 2004-07-15 17:12 x", 0, "x", 5, utc(2004, 7, 15, 17, 12),
         nullptr, U},
        {"-rw-r--r-- 1 user group 5 1999/10/12 x y", 0, "x y", 5, utc(1999, 10, 12), nullptr, U},
        {"-rw-r--r-- 1 user group 5 24.04.2003 10:30 x", 0, "x", 5, utc(2003, 4, 24, 10, 30),
         nullptr, U},
        {"-rw-r--r-- 1 user group 5 01-jun-99 x", 0, "x", 5, utc(1999, 6, 1), nullptr, U},
        {"-rw-r--r-- 1 user group 5 01-Jun-2003 12:00 x", 0, "x", 5, utc(2003, 6, 1, 12), nullptr, U},
        {"-rw-r--r-- 1 u g 10 2024-02-30 10:30 x", 0, "x", 10, -1, nullptr, U},
        {"-rw-r--r-- 1 u g 10 2024-01-15 10:30", 0, "10:30", 10, utc(2024, 1, 15), nullptr, U},
        // a day with a comma, a year and a time
        {"-rwxr-xr-x 1 user group 9 Oct 08, 2002 09:47 song.mp3", 0, "song.mp3", 9,
         utc(2002, 10, 8, 9, 47), nullptr, U},
        {"-rwxr-xr-x 1 user group 9 Oct 8, 2002 09:47 song.mp3", 0, "song.mp3", 9,
         utc(2002, 10, 8, 9, 47), nullptr, U},
        {"-rwxr-xr-x 1 user group 9 Oct 8, 2002 09:47", 0, "09:47", 9, utc(2002, 10, 8), nullptr, U},
        // before 1970: a real, negative time; before 1900 (NTFS shows a zero time as 1601): the
        // entry stays, its time is unknown
        {"-rw-r--r-- 1 u g 5 Jul 20 1969 moon.mov", 0, "moon.mov", 5, utc(1969, 7, 20), nullptr, U},
        {"-rw-r--r-- 1 owner group 7 Jan  1  1601 zero time.txt", 0, "zero time.txt", 7, -1,
         nullptr, U},
        {"drwxr-xr-x 2 admin users 4096 6\xe6\x9c\x88 3\xe6\x97\xa5 1899\xe5\xb9\xb4 old", 1, "old",
         -1, -1, nullptr, U},
        // columns before the date that read as a date themselves: the reading laid out as ls -l
        // lays out its columns names the item; a name that holds a date keeps it; with no
        // reading laid out so, or the name uncertain, no item
        {"drwxr-xr-x 3 jan 12 2004 Jan 15 10:30 d", 1, "d", -1, jan15, nullptr, U},
        {"-rw-r--r-- 1 01.02.2003 staff 5 Jan 15 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rw-r--r-- 1 mar 3 1999 2004-01-15 10:30 x", 0, "x", 1999, utc(2004, 1, 15, 10, 30),
         nullptr, U},
        {"-rw-r--r-- 1 u g 5 Jan 15 10:30 live 5 Feb 1 2004 x", 0, "live 5 Feb 1 2004 x", 5,
         jan15, nullptr, U},
        {"-rw-r--r-- 1 Domain Admins Group 5 Jan 15 10:30 a 5 Feb 1 2004 b", -1, "", 0, 0,
         nullptr, 0},
        // columns run together, short mode strings, many-word groups
        {"drwxr-x---+1464 user group 4096 Jan 15 10:30 d", 1, "d", -1, jan15, nullptr, U},
        {"drwxr-xr-x1732 user group 4096 Jan 15 10:30 d", 1, "d", -1, jan15, nullptr, U},
        {"-rw-r--r--   1 root  other1234567 Jan 15 10:30 x", 0, "x", 1234567, jan15, nullptr, U},
        {"-rw-r--r- 1 u g 5 Jan 15 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rwxrwx 1 u g 5 Jan 15 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rw-r--r-- 1 user Domain Users 5 Jan 15 10:30 x", 0, "x", 5, jan15, nullptr, U},
        {"-rw-r--r-- 1 John Smith Domain Admins Group 5 Jan 15 10:30 x", 0, "x", 5, jan15,
         nullptr, U},
        // sizes of 2^63 and more: the entry stays, its size is unknown
        {"-rw-r--r-- 1 u g 9223372036854775808 Jan 15 10:30 VIDEO_TS.VOB", 0, "VIDEO_TS.VOB", -1,
         jan15, nullptr, U},
        {"-rw-r--r-- 1 u g 9223372036854775807 Jan 15 10:30 max", 0, "max", 9223372036854775807LL,
         jan15, nullptr, U},
        // still refused: too short a mode, a day that is none, no name
        {"-rwxrw 1 u g 5 Jan 15 10:30 x", -1, "", 0, 0, nullptr, 0},
        {"-rw-r--r--x 1 u g 5 Jan 15 10:30 x", -1, "", 0, 0, nullptr, 0},
        {"-rw-r--r-- 1 u g 5 xyz 32 10:30 x", -1, "", 0, 0, nullptr, 0},
        {"-rw-r--r-- 1 u g 5 6\xe6\x9c\x88 3\xe6\x97\xa5 2003\xe5\xb9\xb4", -1, "", 0, 0, nullptr, 0},
    };
    for (const LineCase &c : cases) check(c);
}

// Dialects the reader does not claim give no item, whatever words of a Unix or DOS line
// they hold.
TEST(Dispatch, UnclaimedDialectsGiveNoItem)
{
    const char *lines[] = {
        // VMS
        "CII-MANUAL.TEX;1  213/216  29-JAN-1996 03:33:12  [ANONYMOU,ANONYMOUS]   (RWED,RWED,,)",
        "DATA.DIR;1           1/3        12-JUN-2003 10:30:00  [USER]  (RWE,RWE,RE,)",
        // MVS data sets and PDS members
        "WYOSPT 3420   2003/05/21  1  200  FB      80  8053  PS  48-MVS.FILE",
        "Pseudo Directory                                              Sep 12 2002 DIR",
        "  CHAMPION  01.00 2002/09/12 2002/09/12 12:20    11    11     0 USER01",
        // AS/400
        "QSYS            77824 02/23/00 15:09:55 *DIR       QSYS/",
        "QDOC           118784 12/15/00 12:10:47 *FLR       QDOC/",
        // NetWare
        "d [R----F--] supervisor            512       Jan 16 18:53    login",
        "- [R----F--] rhesus             214059       Oct 20 15:27    cx.exe",
    };
    for (const char *l : lines) {
        Parsed p = parse(l);
        EXPECT_EQ(p.r, -1) << l << " gave " << p.name;
    }
}

// ---------------------------------------------------------------------------------------------
// MLSD, DOS, EPLF
// ---------------------------------------------------------------------------------------------

TEST(Mlsd, FactsAsServersSendThem)
{
    const int64_t t = utc(2024, 1, 15, 10, 30);
    const LineCase cases[] = {
        {"type=file;size=1024;modify=20240115103000; report.pdf", 0, "report.pdf", 1024, t,
         nullptr, M},
        {"type=file;size=1024;modify=20240115103000.123; report.pdf", 0, "report.pdf", 1024, t,
         nullptr, M},
        // ProFTPD: modify first, many facts, UNIX.* facts
        {"modify=20240115103000;perm=adfr;size=100;type=file;unique=FE00UA720EE;UNIX.group=0;"
         "UNIX.mode=0644; two  spaces ",
         0, "two  spaces ", 100, t, nullptr, M},
        {"modify=20240115103000;perm=adfr;size=18;type=OS.unix=symlink;unique=X; l", 2, "l", 18,
         t, nullptr, M},
        // Pure-FTPd: sizd on folders, slink with target, unknown types
        {"type=dir;sizd=4096;modify=20240115103000;UNIX.mode=0755; music", 1, "music", -1, t,
         nullptr, M},
        {"type=OS.unix=slink:/srv/data;size=12;modify=20240115103000; dangling", 2, "dangling",
         12, t, "/srv/data", M},
        // a target with a space (Pure-FTPd does not quote it) runs to the next ';'
        {"type=OS.unix=slink:music/song one.mp3;size=18; linkfile.mp3", 2, "linkfile.mp3", 18,
         -1, "music/song one.mp3", M},
        {"type=OS.unix=slink:a b c", 2, "b c", -1, -1, "a", M},
        {"type=OS.unix=slink;size=5; l", 2, "l", 5, -1, nullptr, M},
        {"type=OS.unix=slink:;size=5; l", 2, "l", 5, -1, nullptr, M},
        {"type=unknown;size=0;modify=20261212161056; pipe", 3, "", 0, 0, nullptr, M},
        {"type=cdir;sizd=4096;modify=20261212161056; .", 3, "", 0, 0, nullptr, M},
        {"type=pdir; ..", 3, "", 0, 0, nullptr, M},
        {"type=dir; ..", 3, "", 0, 0, nullptr, M},
        // case of names and values does not matter; a later type fact wins
        {"TYPE=FILE;SIZE=7; x", 0, "x", 7, -1, nullptr, M},
        {"type=cdir;type=file; x", 0, "x", -1, -1, nullptr, M},
        {"type=OS.unix=slink:t;type=file; x", 0, "x", -1, -1, nullptr, M},
        {"type=file;size=1,024; x", 0, "x", 1024, -1, nullptr, M},
        {"type=file;size=abc;modify=2024; x", 0, "x", -1, -1, nullptr, M},
        {"type=file;modify=20240230000000; x", 0, "x", -1, -1, nullptr, M},
        {"type=file x", 0, "x", -1, -1, nullptr, M},
        // a TAB between the facts and the name
        {"type=file;size=5;modify=20240115103000;\tname with tab", 0, "name with tab", 5, t,
         nullptr, M},
        {"type=dir;modify=20240115103000\t d", 1, " d", -1, t, nullptr, M},
        // rejected
        {"size=1;type; x", -1, "", 0, 0, nullptr, 0},
        {"perm=r;size=1; x", -1, "", 0, 0, nullptr, 0},
        {"type=file;;size=1; x", -1, "", 0, 0, nullptr, 0},
        {" type=file; x", -1, "", 0, 0, nullptr, 0},
        {"type=file;", -1, "", 0, 0, nullptr, 0},
        {"type=file; a/b", -1, "", 0, 0, nullptr, 0},
    };
    for (const LineCase &c : cases) check(c, M);
    // A fact name that holds a NUL is not "type" (and is not read past its own end).
    check({std::string("type\0xyz=file; x", 16), -1, "", 0, 0, nullptr, 0}, M);
    check({std::string("type=file;size\0\0\0\0=5; x", 23), 0, "x", -1, -1, nullptr, M}, M);
    // Without a hint the same lines are still found by their '=' and ';'.
    check(cases[0], 0);
    check(cases[4], U);
}

TEST(Dos, IisLines)
{
    const LineCase cases[] = {
        {"01-15-24  10:30AM       <DIR>          docs", 1, "docs", -1, utc(2024, 1, 15, 10, 30),
         nullptr, D},
        {"12-31-99  11:59PM                 1,024 a b.txt", 0, "a b.txt", 1024,
         utc(1999, 12, 31, 23, 59), nullptr, D},
        {"01-15-2024  12:00 AM        5 midnight", 0, "midnight", 5, utc(2024, 1, 15), nullptr, D},
        {"01/15/2024  12:00 PM        5 noon", 0, "noon", 5, utc(2024, 1, 15, 12), nullptr, D},
        {"01-15-24  9:05AM        5 early", 0, "early", 5, utc(2024, 1, 15, 9, 5), nullptr, D},
        {"01-15-24  21:05        5   x", 0, "  x", 5, utc(2024, 1, 15, 21, 5), nullptr, D},
        {"01-15-24  21:05  12 y z", 0, "y z", 12, utc(2024, 1, 15, 21, 5), nullptr, D},
        {"01-15-70  00:00  1 epoch", 0, "epoch", 1, utc(1970, 1, 15), nullptr, D},
        {"01-15-69  00:00  1 y2k", 0, "y2k", 1, utc(2069, 1, 15), nullptr, D},
        // a four-digit year before 1970 is a real date, only an impossible one is refused
        {"01-15-1965  10:30  1 old", 0, "old", 1, utc(1965, 1, 15, 10, 30), nullptr, D},
        {"01-15-24  10:30AM  <dir>  .", 3, "", 0, 0, nullptr, D},
        // ISO dates; names keep their own leading blanks (IIS pads <DIR> with ten blanks)
        {"2002-09-02  18:48       <DIR>          DVD", 1, "DVD", -1, utc(2002, 9, 2, 18, 48),
         nullptr, D},
        {"2002-09-02  18:48             12345 x.txt", 0, "x.txt", 12345, utc(2002, 9, 2, 18, 48),
         nullptr, D},
        {"01-15-24  10:30AM                   10  leading space.txt", 0, " leading space.txt", 10,
         utc(2024, 1, 15, 10, 30), nullptr, D},
        {"01-15-24  10:30AM       <DIR>            two", 1, "  two", -1, utc(2024, 1, 15, 10, 30),
         nullptr, D},
        {"01-15-24  10:30AM  99999999999999999999 VIDEO_TS.VOB", 0, "VIDEO_TS.VOB", -1,
         utc(2024, 1, 15, 10, 30), nullptr, D},
        {"01-15-24  10:30AM  5    ", -1, "", 0, 0, nullptr, 0},
        // rejected
        {"01-15-24  13:00PM  1 x", -1, "", 0, 0, nullptr, 0},
        {"01-15-24  00:30AM  1 x", -1, "", 0, 0, nullptr, 0},
        {"13-15-24  10:30  1 x", -1, "", 0, 0, nullptr, 0},
        {"01-15-24  10:60  1 x", -1, "", 0, 0, nullptr, 0},
        {"01-15-24  24:00  1 x", -1, "", 0, 0, nullptr, 0},
        {"01-15-24  10:30XM  1 x", -1, "", 0, 0, nullptr, 0},
        {"01-15-24  10:3  1 x", -1, "", 0, 0, nullptr, 0},
        {"01-15/24  10:30  1 x", -1, "", 0, 0, nullptr, 0},
        {"01-15-24  10:30AM  <DIR>     ", -1, "", 0, 0, nullptr, 0},
        {"01-15-24  10:30AM  <DIR>", -1, "", 0, 0, nullptr, 0},
        {"02-30-24  10:30  1 x", -1, "", 0, 0, nullptr, 0},
    };
    for (const LineCase &c : cases) check(c, D);
    // A DOS line after a unix hint: unix refuses it, dos takes it.
    check(cases[0], U);
}

TEST(Eplf, Lines)
{
    const LineCase cases[] = {
        {"+i8388621.48594,m824255902,/,\tdev", 1, "dev", -1, 824255902, nullptr, E},
        {"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF", 0, "RFCEPLF", 10376, 839956783,
         nullptr, E},
        {"+r,s1,000,\tsep", 0, "sep", 1, -1, nullptr, E},   // ',' splits facts: s1 then 000
        {"+r,m253402300800,\tlate", 0, "late", -1, -1, nullptr, E},
        {"+r,m253402300799,\tmax", 0, "max", -1, 253402300799, nullptr, E},
        {"+r,\tname with\ttab", 0, "name with\ttab", -1, -1, nullptr, E},
        {"+s10,\tno r", 3, "", 0, 0, nullptr, E},
        {"+\tnothing", 3, "", 0, 0, nullptr, E},
        {"+/,\t..", 3, "", 0, 0, nullptr, E},
        {"+r,s10", -1, "", 0, 0, nullptr, 0},
        {"+r,\t", -1, "", 0, 0, nullptr, 0},
    };
    for (const LineCase &c : cases) check(c, E);
    check(cases[0], 0);
}

// ---------------------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------------------

TEST(Dispatch, LineEndsHintsAndCandidateOrder)
{
    const std::string unix_line = "-rw-r--r-- 1 u g 10 Jan 15 10:30 x";
    for (const char *tail : {"\r\n", "\n\r\r", "\n", ""}) {
        Parsed p = parse(unix_line + tail);
        EXPECT_EQ(p.r, 0);
        EXPECT_EQ(p.name, "x") << "a line ending must not reach the name";
    }
    for (const char *only : {"", "\r\n", "\n\r\n\r"}) {
        Parsed p = parse(only);
        EXPECT_EQ(p.r, 3);
        EXPECT_EQ(p.dialect, 0);
    }
    // An mlsd hint admits nothing else; other hints still try the rest.
    EXPECT_EQ(parse(unix_line, M).r, -1);
    for (int hint : {0, 1, 2, 3, 99, -7}) EXPECT_EQ(parse(unix_line, hint).dialect, U) << hint;
    // A line that reads as EPLF and as MLSD: eplf comes first without a hint, mlsd with one.
    const std::string both = "+r,s1;a=b\tx y";
    EXPECT_EQ(parse(both).dialect, E);
    EXPECT_EQ(parse(both, M).r, -1);   // "+r,s1;a=b\tx" has no type fact
    // Garbage is rejected by every dialect and leaves nothing allocated (checked by ASan).
    for (const char *junk : {"hello world", "01-01-01 garbage", "+garbage", "a=b;c=d x/y"}) {
        Parsed p = parse(junk);
        EXPECT_EQ(p.r, -1) << junk;
        EXPECT_EQ(p.dialect, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Bodies
// ---------------------------------------------------------------------------------------------

namespace {

struct Body {
    int rc = 0;
    kxftpc_entries l = {};
    std::string msg;
    ~Body() { kxftpc_entries_free(&l); }
};

void parse_body(Body &b, const std::string &text, int hint = 0, int64_t now = k_now)
{
    char msg[256] = "";
    b.rc = kxftpc_parse_body(text.data(), text.size(), hint, now, &b.l, msg, sizeof msg);
    b.msg = msg;
}

std::vector<std::string> names(const kxftpc_entries &l)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < l.count; i++) v.push_back(l.items[i].name);
    return v;
}

}  // namespace

TEST(Body, LinesBlanksAndRememberedDialect)
{
    Body b;
    parse_body(b, "total 8\r\n"
                  "drwxr-xr-x 2 u g 4096 Jan 15 10:30 d\r\n"
                  "   \t \r\n"
                  "\r\n"
                  "this is not a listing line\r\n"
                  "-rw-r--r-- 1 u g 5 Jan 15 10:30 f");
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(names(b.l), (std::vector<std::string>{"d", "f"}));
    EXPECT_EQ(b.l.dialect, U);
    EXPECT_EQ(b.l.rejected, 1);

    // A DOS body remembers dos; an MLSD body found without a hint remembers mlsd but keeps
    // trying every dialect, so a stray Unix line after it still parses.
    Body dos;
    parse_body(dos, "01-15-24  10:30AM  <DIR>  d\n01-15-24  10:30AM  7 f\n");
    EXPECT_EQ(dos.l.dialect, D);
    EXPECT_EQ(dos.l.count, 2u);
    Body mixed;
    parse_body(mixed, "type=file;size=1; a\n-rw-r--r-- 1 u g 5 Jan 15 10:30 b\n");
    EXPECT_EQ(mixed.l.dialect, M);
    EXPECT_EQ(names(mixed.l), (std::vector<std::string>{"a", "b"}));
    // With the MLSD hint the Unix line is refused.
    Body strict;
    parse_body(strict, "type=file;size=1; a\n-rw-r--r-- 1 u g 5 Jan 15 10:30 b\n", M);
    EXPECT_EQ(strict.l.count, 1u);
    EXPECT_EQ(strict.l.rejected, 1);
}

TEST(Body, EmptyBlankSkippedAndUnknownBodies)
{
    const struct {
        std::string text;
        int rc;
        const char *msg;
    } cases[] = {
        {"", 0, ""},
        {"\r\n \n\t\n", 0, ""},
        {"total 0\r\n", 0, ""},
        {"type=cdir; .\r\ntype=pdir; ..\r\n", 0, ""},
        {"garbage\r\n", -5, "listing is in no known dialect (1 line rejected)"},
        {"a\nb\n\nc", -5, "listing is in no known dialect (3 lines rejected)"},
    };
    for (const auto &c : cases) {
        Body b;
        parse_body(b, c.text);
        EXPECT_EQ(b.rc, c.rc) << c.text;
        EXPECT_EQ(b.msg, c.msg);
        EXPECT_EQ(b.l.count, 0u);
        EXPECT_EQ(b.l.dialect, 0);
    }
}

TEST(Body, LineAndEntryLimits)
{
    // 8192 bytes (after the CR is dropped) is parsed; 8193 is rejected unparsed. Long facts
    // make a long line that is still a valid entry.
    auto sized = [](size_t n) {
        std::string l = "type=file;pad=";
        l += std::string(n - l.size() - 3, 'p');
        return l + "; x";
    };
    Body b;
    parse_body(b, sized(8192) + "\r\n" + sized(8193) + "\n", M);
    EXPECT_EQ(b.l.count, 1u);
    EXPECT_EQ(b.l.rejected, 1);

    std::string line = "type=file; x\n";
    std::string body;
    body.reserve(100001 * line.size());
    for (int i = 0; i < 100000; i++) body += line;
    Body full;
    parse_body(full, body, M);
    EXPECT_EQ(full.rc, 0);
    EXPECT_EQ(full.l.count, 100000u);
    Body over;
    parse_body(over, body + "type=cdir; .\n" + line, M);
    EXPECT_EQ(over.rc, -5);
    EXPECT_EQ(over.msg, "listing has more than 100000 entries");
    EXPECT_EQ(over.l.count, 100000u);
}

// The captures in tests/data/servers: every body parses with no rejected line and gives the
// entries the captured tree implies.
namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Want {
    const char *name;
    int kind;
    int64_t size;
    int64_t mtime;   // -2: not checked
    const char *link;
};

const int64_t k_capture = utc(2026, 12, 12, 16, 11);
const int64_t k_stamp = utc(2026, 12, 12, 16, 10, 56);
const int64_t k_minute = utc(2026, 12, 12, 16, 10);

}  // namespace

// A listing's names and link targets live in blocks the listing owns: names of every length up
// to the limit and link targets longer than a block all come back whole, and a short name at
// the very end of a body (no line end after it) is read from within the body.
TEST(Body, NamesOfEveryLengthComeBackWhole)
{
    std::vector<std::string> want, targets;
    std::string text;
    for (size_t n = 1; n <= 1024; n += (n < 64 ? 1 : 37)) {
        std::string name = std::to_string(n) + std::string(n, 'a').substr(std::to_string(n).size());
        want.push_back(name);
        targets.push_back(n % 3 ? "" : std::string(n * 7, 't'));
        text += (targets.back().empty() ? "-rw-r--r-- 1 u g 5 Jan 15 10:30 "
                                        : "lrwxrwxrwx 1 u g 5 Jan 15 10:30 ") +
                name + (targets.back().empty() ? "" : " -> " + targets.back()) + "\r\n";
    }
    want.push_back("z");
    targets.push_back("");
    text += "-rw-r--r-- 1 u g 5 Jan 15 10:30 z";
    // an exact-size copy, so that a read past the body's end is one a sanitizer sees
    std::unique_ptr<char[]> exact(new char[text.size()]);
    memcpy(exact.get(), text.data(), text.size());
    Body b;
    char msg[256] = "";
    b.rc = kxftpc_parse_body(exact.get(), text.size(), 0, k_now, &b.l, msg, sizeof msg);
    ASSERT_EQ(b.rc, 0) << msg;
    ASSERT_EQ(b.l.count, want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(b.l.items[i].name, want[i]);
        EXPECT_EQ(b.l.items[i].link ? std::string(b.l.items[i].link) : "", targets[i])
            << want[i].size() << "-byte name";
    }
    // a first entry larger than a first block
    Body big;
    parse_body(big, "lrwxrwxrwx 1 u g 5 Jan 15 10:30 l -> " + std::string(6000, 't') + "\n");
    ASSERT_EQ(big.l.count, 1u);
    EXPECT_EQ(strlen(big.l.items[0].link), 6000u);
}

// An everyday line is read from masks of its first 64 bytes when the body holds that many from
// the line's start, else byte by byte. Owners of every width move the date across that edge and
// sizes of every length cross the eight-digit steps; each line reads the same first in a long
// body, last in an exact-size one and alone.
TEST(Body, EverydayColumnsReadAlikeAtEveryWidth)
{
    struct Row {
        std::string line;
        int kind;   // -1: no item
        int64_t size, mtime;
    };
    std::vector<Row> rows;
    for (int w = 1; w <= 44; w++) {
        std::string owner(w, 'o'), n = std::to_string(w);
        rows.push_back({"-rw-r--r--    1 " + owner + " g   123456 Jan  5 10:20 f" + n, 0, 123456,
                        utc(2024, 1, 5, 10, 20)});
        rows.push_back({"drwxr-xr-x+ 12 " + owner + "\tgrp 4096 dec 31  2019 d" + n, 1, -1,
                        utc(2019, 12, 31)});
        rows.push_back({"-rw-r--r-- 1 " + owner + " g 7 Jan 5 10:20" + (w % 2 ? " " : ""), -1, 0,
                        0});   /* no name */
    }
    for (int n = 1; n <= 20; n++) {
        std::string digits;
        for (int i = 0; i < n; i++) digits += (char)('1' + i % 9);
        rows.push_back({"-rw-r--r-- 1 u g " + digits + " Feb 29  2024 s" + std::to_string(n), 0,
                        n < 20 ? std::stoll(digits) : -1, utc(2024, 2, 29)});
    }
    const std::string next = "\r\n-rw-r--r-- 1 u g 1 Jan  1 00:00 " + std::string(80, 'n') + "\r\n";
    for (const Row &row : rows) {
        SCOPED_TRACE("line: [" + row.line + "]");
        Parsed alone = parse(row.line);
        EXPECT_EQ(alone.r, row.kind);
        if (row.kind >= 0) {
            EXPECT_EQ(alone.size, row.size);
            EXPECT_EQ(alone.mtime, row.mtime);
        }
        std::unique_ptr<char[]> exact(new char[row.line.size()]);
        memcpy(exact.get(), row.line.data(), row.line.size());
        Body first, last;
        parse_body(first, row.line + next);
        char msg[256] = "";
        last.rc = kxftpc_parse_body(exact.get(), row.line.size(), 0, k_now, &last.l, msg,
                                    sizeof msg);
        for (Body *b : {&first, &last}) {
            EXPECT_EQ(b->l.rejected, row.kind < 0 ? 1 : 0);
            if (row.kind < 0 || b->l.count == 0) continue;
            const kxftpc_entry &e = b->l.items[0];
            EXPECT_EQ(e.name, alone.name);
            EXPECT_EQ(e.kind, alone.kind);
            EXPECT_EQ(e.size, alone.size);
            EXPECT_EQ(e.mtime, alone.mtime);
        }
        EXPECT_EQ(first.l.count, row.kind < 0 ? 1u : 2u);
        EXPECT_EQ(last.l.count, row.kind < 0 ? 0u : 1u);
    }
}

TEST(Body, RealServerCaptures)
{
    const std::string gbk = "\xc4\xe3\xba\xc3.mkv", latin = "latin\xe9.txt";
    const std::string cafe = "caf\xc3\xa9 \xe2\x99\xaa.mp3";
    struct Capture {
        const char *server, *file;
        int hint, dialect;
        std::vector<Want> want;   // in listing order
    };
    const int64_t song = utc(2026, 11, 20, 13, 45);
    const int64_t old_day = utc(2019, 3, 4), old_full = utc(2019, 3, 4, 5, 6, 7);
    const int64_t future_full = utc(2031, 1, 2, 3, 4, 5);
    // ls without a year: a date more than a day ahead of the capture goes back a year.
    const int64_t future_guess = utc(2026, 1, 2, 3, 4);
    const std::vector<Want> music_list = {{" leading space.flac", 0, 10, k_minute, nullptr},
                                          {"song one.mp3", 0, 1234, song, nullptr}};
    const std::vector<Want> video_list = {{"huge movie.mkv", 0, 5368709120LL, k_minute, nullptr}};
    const Capture caps[] = {
        {"vsftpd-3.0.3", "list_media.txt", 0, U,
         {{cafe.c_str(), 0, 77, k_minute, nullptr},
          {"dangling", 2, -1, k_minute, "/nonexistent"},
          {"future.avi", 0, 100, utc(2031, 1, 2), nullptr},
          {latin.c_str(), 0, 33, k_minute, nullptr},
          {"linkdir", 2, -1, k_minute, "music"},
          {"linkfile.mp3", 2, -1, k_minute, "music/song one.mp3"},
          {"music", 1, -1, k_minute, nullptr},
          {"old.avi", 0, 100, old_day, nullptr},
          {"sub", 1, -1, k_minute, nullptr},
          {"video clips", 1, -1, k_minute, nullptr},
          {gbk.c_str(), 0, 55, k_minute, nullptr}}},
        {"vsftpd-3.0.3", "list_media_music.txt", 0, U, music_list},
        {"vsftpd-3.0.3", "list_media_video-clips.txt", 0, U, video_list},
        {"proftpd-1.3.8", "list_media.txt", 0, U,
         {{cafe.c_str(), 0, 77, k_minute, nullptr},
          {"dangling", 2, -1, k_minute, "/nonexistent"},
          {"future.avi", 0, 100, future_guess, nullptr},
          {latin.c_str(), 0, 33, k_minute, nullptr},
          {"linkdir", 2, -1, k_minute, "music"},
          {"linkfile.mp3", 2, -1, k_minute, "music/song one.mp3"},
          {"music", 1, -1, k_minute, nullptr},
          {"old.avi", 0, 100, old_day, nullptr},
          {"sub", 1, -1, k_minute, nullptr},
          {"video clips", 1, -1, k_minute, nullptr},
          {gbk.c_str(), 0, 55, k_minute, nullptr}}},
        {"proftpd-1.3.8", "list_media_music.txt", 0, U, music_list},
        {"proftpd-1.3.8", "list_media_video-clips.txt", 0, U, video_list},
        {"proftpd-1.3.8", "mlsd_media.txt", 4, M,
         {{".cache", 1, -1, k_stamp, nullptr},
          {"pipe", 0, 0, k_stamp, nullptr},   // ProFTPD lists FIFOs and devices as files
          {"future.avi", 0, 100, future_full, nullptr},
          {"linkfile.mp3", 2, 18, k_stamp, nullptr},
          {"video clips", 1, -1, k_stamp, nullptr},
          {"old.avi", 0, 100, old_full, nullptr},
          {"music", 1, -1, k_stamp, nullptr},
          {gbk.c_str(), 0, 55, k_stamp, nullptr},
          {latin.c_str(), 0, 33, k_stamp, nullptr},
          {"sub", 1, -1, k_stamp, nullptr},
          {".hidden.nfo", 0, 9, k_stamp, nullptr},
          {"chardev", 0, 0, k_stamp, nullptr},
          {"linkdir", 2, 5, k_stamp, nullptr},
          {cafe.c_str(), 0, 77, k_stamp, nullptr}}},
        {"proftpd-1.3.8", "mlsd_media_music.txt", 4, M,
         {{" leading space.flac", 0, 10, k_stamp, nullptr}, {"song one.mp3", 0, 1234, song, nullptr}}},
        {"pure-ftpd-1.0.50", "list_media.txt", 0, U,
         {{cafe.c_str(), 0, 77, k_minute, nullptr},
          {"dangling", 2, -1, k_minute, "/nonexistent"},
          {"future.avi", 0, 100, future_guess, nullptr},
          {latin.c_str(), 0, 33, k_minute, nullptr},
          {"linkdir", 2, -1, k_minute, "music"},
          {"linkfile.mp3", 2, -1, k_minute, "music/song one.mp3"},
          {"music", 1, -1, k_minute, nullptr},
          {"old.avi", 0, 100, old_day, nullptr},
          {"sub", 1, -1, k_minute, nullptr},
          {"video clips", 1, -1, k_minute, nullptr},
          {gbk.c_str(), 0, 55, k_minute, nullptr}}},
        {"pure-ftpd-1.0.50", "list_media_music.txt", 0, U, music_list},
        {"pure-ftpd-1.0.50", "mlsd_media.txt", 4, M,
         {{".cache", 1, -1, k_stamp, nullptr},
          {"future.avi", 0, 100, future_full, nullptr},
          {"linkfile.mp3", 2, 18, k_stamp, "music/song one.mp3"},
          {"dangling", 2, 12, k_stamp, "/nonexistent"},
          {"video clips", 1, -1, k_stamp, nullptr},
          {"old.avi", 0, 100, old_full, nullptr},
          {"music", 1, -1, k_stamp, nullptr},
          {gbk.c_str(), 0, 55, k_stamp, nullptr},
          {latin.c_str(), 0, 33, k_stamp, nullptr},
          {"sub", 1, -1, k_stamp, nullptr},
          {".hidden.nfo", 0, 9, k_stamp, nullptr},
          {"linkdir", 2, 5, k_stamp, "music"},
          {cafe.c_str(), 0, 77, k_stamp, nullptr}}},
        {"pure-ftpd-1.0.50", "mlsd_media_video-clips.txt", 4, M,
         {{"huge movie.mkv", 0, 5368709120LL, k_stamp, nullptr}}},
        {"pyftpdlib-1.5.7", "list_media.txt", 0, U,
         {{".cache", 1, -1, k_minute, nullptr},
          {".hidden.nfo", 0, 9, k_minute, nullptr},
          {cafe.c_str(), 0, 77, k_minute, nullptr},
          {"dangling", 2, -1, k_minute, "/nonexistent"},
          {"future.avi", 0, 100, future_guess, nullptr},
          {"latin?.txt", 0, 33, k_minute, nullptr},
          {"linkdir", 2, -1, k_minute, "music"},
          {"linkfile.mp3", 2, -1, k_minute, "music/song one.mp3"},
          {"music", 1, -1, k_minute, nullptr},
          {"old.avi", 0, 100, old_day, nullptr},
          {"sub", 1, -1, k_minute, nullptr},
          {"video clips", 1, -1, k_minute, nullptr},
          {"????.mkv", 0, 55, k_minute, nullptr}}},
        {"pyftpdlib-1.5.7", "mlsd_media_music.txt", 4, M,
         {{" leading space.flac", 0, 10, k_stamp, nullptr}, {"song one.mp3", 0, 1234, song, nullptr}}},
    };
    for (const Capture &c : caps) {
        std::string path = std::string(KXFTPC_TESTDATA) + "/servers/" + c.server + "/" + c.file;
        std::string text = slurp(path);
        ASSERT_FALSE(text.empty()) << path;
        Body b;
        parse_body(b, text, c.hint, k_capture);
        SCOPED_TRACE(path);
        EXPECT_EQ(b.rc, 0) << b.msg;
        EXPECT_EQ(b.l.rejected, 0);
        EXPECT_EQ(b.l.dialect, c.dialect);
        ASSERT_EQ(b.l.count, c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            const kxftpc_entry &e = b.l.items[i];
            const Want &w = c.want[i];
            EXPECT_STREQ(e.name, w.name);
            EXPECT_EQ(e.kind, w.kind) << w.name;
            EXPECT_EQ(e.folder, w.kind == 1 ? 1 : 0) << w.name;
            EXPECT_EQ(e.size, w.size) << w.name;
            EXPECT_EQ(e.mtime, w.mtime) << w.name;
            if (w.link) {
                EXPECT_STREQ(e.link, w.link) << w.name;
            } else {
                EXPECT_EQ(e.link, nullptr) << w.name;
            }
        }
    }

    // Every other capture (the remaining folders, pyftpdlib's root MLSD) parses cleanly too.
    for (const char *server : {"vsftpd-3.0.3", "proftpd-1.3.8", "pure-ftpd-1.0.50", "pyftpdlib-1.5.7"})
        for (const char *file : {"list_media.txt", "list_media_music.txt",
                                 "list_media_video-clips.txt", "mlsd_media.txt",
                                 "mlsd_media_music.txt", "mlsd_media_video-clips.txt"}) {
            std::string text = slurp(std::string(KXFTPC_TESTDATA) + "/servers/" + server + "/" + file);
            if (text.rfind("(refused", 0) == 0) continue;   // the server has no MLSD
            Body b;
            parse_body(b, text, file[0] == 'm' ? 4 : 0, k_capture);
            EXPECT_EQ(b.rc, 0) << server << "/" << file << ": " << b.msg;
            EXPECT_EQ(b.l.rejected, 0) << server << "/" << file;
            EXPECT_GT(b.l.count, 0u) << server << "/" << file;
        }
}

// ---------------------------------------------------------------------------------------------
// Entry document, hidden names, dialect names
// ---------------------------------------------------------------------------------------------

TEST(EntryJson, ExactBytes)
{
    char a_txt[] = "a.txt";
    kxftpc_entry e = {a_txt, nullptr, 0, 0, 5, 1700000000};
    char id[17];
    kxftpc_item_id("", 0, "/a.txt", id);
    kxftpc_buf b = {};
    kxftpc_buf_guard g{&b};
    ASSERT_EQ(kxftpc_entry_json(&b, &e, "/a.txt", "", 0), 0);
    EXPECT_EQ(std::string(b.data),
              std::string("{\"name\":\"a.txt\",\"path\":\"/a.txt\",\"folder\":false,\"kind\":\"file\","
                          "\"size\":5,\"mtime_ms\":1700000000000,\"mtime_unix\":1700000000,\"id\":\"") +
                  id + "\"}");

    // A link made a folder by a probe, without a path, with a GBK target and no time.
    char name[] = "l\xe9", target[] = "\xc4\xe3";
    kxftpc_entry l = {name, target, 2, 1, -1, -1};
    kxftpc_buf c = {};
    kxftpc_buf_guard gc{&c};
    ASSERT_EQ(kxftpc_entry_json(&c, &l, nullptr, "", 0), 0);
    EXPECT_STREQ(c.data, "{\"name\":\"l\xef\xbf\xbd\",\"folder\":true,\"kind\":\"link\",\"size\":-1,"
                         "\"mtime_ms\":-1,\"mtime_unix\":-1,\"link_target\":\"\xe4\xbd\xa0\"}");

    // Raw bytes in the path travel escaped; the identifier hashes the raw bytes.
    char raw[] = "\xe9\"";
    kxftpc_entry r = {raw, nullptr, 7, 0, 1, 0};
    kxftpc_buf d = {};
    kxftpc_buf_guard gd{&d};
    ASSERT_EQ(kxftpc_entry_json(&d, &r, "/\xe9\"", "host", 21), 0);
    kxftpc_item_id("host", 21, "/\xe9\"", id);
    EXPECT_EQ(std::string(d.data),
              std::string("{\"name\":\"\xef\xbf\xbd\\\"\",\"path\":\"/\xee\xbf\xa9\\\"\",\"folder\":false,"
                          "\"kind\":\"file\",\"size\":1,\"mtime_ms\":0,\"mtime_unix\":0,\"id\":\"") +
                  id + "\"}");
}

TEST(EntryJson, HiddenAndDialectNames)
{
    for (const char *n : {".x", "$RECYCLE.BIN", "@eaDir"}) EXPECT_EQ(kxftpc_hidden(n), 1) << n;
    for (const char *n : {"#x", "~x", "a.", ""}) EXPECT_EQ(kxftpc_hidden(n), 0) << n;
    EXPECT_EQ(kxftpc_hidden(nullptr), 0);
    const char *want[] = {"none", "unix", "dos", "eplf", "mlsd", "none"};
    for (int i = 0; i <= 5; i++) EXPECT_STREQ(kxftpc_dialect_name(i), want[i]);
    EXPECT_STREQ(kxftpc_dialect_name(-1), "none");
}

// The escaped path of an item must unescape to the raw path, also when the raw name already
// holds one of the characters used for escaping (U+EF80..U+EFFF).
TEST(EntryJson, EscapedPathsComeBack)
{
    for (const char *raw : {"/a\xee\xbe\x80" "b", "/\xee\xbf\xbf\xe9", "/caf\xc3\xa9", "/\xe9"}) {
        char *esc = kxftpc_path_escape(raw, strlen(raw));
        ASSERT_NE(esc, nullptr);
        EXPECT_TRUE(kxftpc_utf8_ok(esc, strlen(esc)));
        char msg[128];
        char *back = kxftpc_path_unescape(esc, msg, sizeof msg);
        ASSERT_NE(back, nullptr) << msg;
        EXPECT_STREQ(back, raw);
        free(back);
        free(esc);
    }
}
