// Listing parser throughput: a 100,000-line Unix body (vsftpd style, about 7 MB), a
// 100,000-line MLSD body (ProFTPD style) and a 100,000-line DOS body (IIS style), parsed by
// kxftpc_parse_body into complete entries with their names copied. For comparison the same
// Unix body goes through two parsers written here that fill fixed fields and copy no name: a
// classic sscanf one and a single-pass one.
//   bench/listing [rounds]      (default 7; the best round is reported)
#include "kxftpc_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

// Every generated body has this many lines, and time_body and main require each parser to yield
// exactly this many entries.
static const int k_lines = 100000;
// Passed to kxftpc_parse_body as the current time, so every run parses against the same moment.
static const int64_t k_now = 1781280000;   // 2026-06-12

static double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Every tenth line is a folder. Of the rest, lines whose index is divisible by 3 carry a year and
// the others an hour:minute, so both time forms appear. For example, i = 3 gives a movie of 111
// bytes from 2003, and i = 20 gives a folder whose name has spaces.
static std::string unix_body()
{
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string b;
    char line[256];
    for (int i = 0; i < k_lines; i++) {
        const char *m = months[i % 12];
        if (i % 10 == 0)
            snprintf(line, sizeof line, "drwxr-xr-x    2 1000     1000         4096 %s %2d %02d:%02d folder number %06d\r\n",
                     m, 1 + i % 28, i % 24, i % 60, i);
        else if (i % 3 == 0)
            snprintf(line, sizeof line, "-rw-r--r--    1 1000     1000     %8d %s %2d  %d movie %06d.mkv\r\n",
                     i * 37, m, 1 + i % 28, 2000 + i % 25, i);
        else
            snprintf(line, sizeof line, "-rw-r--r--    1 1000     1000     %8d %s %2d %02d:%02d track %06d.mp3\r\n",
                     i * 13, m, 1 + i % 28, i % 24, i % 60, i);
        b += line;
    }
    return b;
}

// Facts end with a semicolon and one space before the name, and folders carry no size fact. unique
// is the line index in hex, so every line differs.
static std::string mlsd_body()
{
    std::string b;
    char line[256];
    for (int i = 0; i < k_lines; i++) {
        if (i % 10 == 0)
            snprintf(line, sizeof line, "modify=2026%02d%02d%02d%02d%02d;perm=flcdmpe;type=dir;unique=FD00U%X;UNIX.mode=0755; folder number %06d\r\n",
                     1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, i, i);
        else
            snprintf(line, sizeof line, "modify=2026%02d%02d%02d%02d%02d;perm=adfrw;size=%d;type=file;unique=FD00U%X;UNIX.mode=0644; track %06d.mp3\r\n",
                     1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, i * 13, i, i);
        b += line;
    }
    return b;
}

// Folders show <DIR> in the size column, and files show a size right-aligned in 20 columns. Hours
// run from 1 to 12, with AM on even lines and PM on odd ones, and years are two digits from 00 to
// 24.
static std::string dos_body()
{
    std::string b;
    char line[256];
    for (int i = 0; i < k_lines; i++) {
        int h = 1 + i % 12;
        const char *ampm = i % 2 ? "PM" : "AM";
        if (i % 10 == 0)
            snprintf(line, sizeof line, "%02d-%02d-%02d  %02d:%02d%s       <DIR>          folder number %06d\r\n",
                     1 + i % 12, 1 + i % 28, i % 25, h, i % 60, ampm, i);
        else
            snprintf(line, sizeof line, "%02d-%02d-%02d  %02d:%02d%s %20d track %06d.mp3\r\n",
                     1 + i % 12, 1 + i % 28, i % 25, h, i % 60, ampm, i * 13, i);
        b += line;
    }
    return b;
}

// The classic parser: strtok_r over a copy of each line, sscanf for the numeric columns,
// no name copy (a pointer into the line copy), no year inference beyond the obvious.
struct classic_entry {
    // Holds the at most 11 characters that %11s stores, plus its terminator.
    char perms[12];
    long long size;
    int month, day, hour, minute, year;
    // Not owned. For classic_parse it points into the per-line buffer that the next line
    // overwrites; for single_pass it points into the body.
    const char *name;
};

// out needs room for one entry per line. A line that sscanf cannot read into eight fields is
// skipped without using a slot.
static int classic_parse(const char *body, size_t len, classic_entry *out)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    int count = 0;
    char buf[1024];
    for (const char *s = body, *end = body + len; s < end;) {
        const char *lf = (const char *)memchr(s, '\n', (size_t)(end - s));
        size_t n = (size_t)((lf ? lf : end) - s);
        // A line longer than the buffer is cut to 1023 bytes rather than overrunning it.
        if (n >= sizeof buf) n = sizeof buf - 1;
        memcpy(buf, s, n);
        buf[n] = 0;
        s = lf ? lf + 1 : end;
        if (n && buf[n - 1] == '\r') buf[n - 1] = 0;
        classic_entry &e = out[count];
        char mon[4], when[8], *save = nullptr;
        int links, consumed = 0;
        char owner[64], group[64];
        // %n records where the name starts, after the blanks that follow the time or year.
        // consumed stays 0 if the scan stopped early.
        if (sscanf(buf, "%11s %d %63s %63s %lld %3s %d %7s %n", e.perms, &links, owner, group,
                   &e.size, mon, &e.day, when, &consumed) < 8 || !consumed)
            continue;
        // strstr gives the month's offset in the packed names, so "Mar" at offset 6 becomes 6 / 3
        // + 1 = 3. An unknown name gives 0.
        const char *m = strstr(months, mon);
        e.month = m ? (int)(m - months) / 3 + 1 : 0;
        e.year = 0;
        // A field without a colon is a year: "2003" gives year 2003 with hour and minute 0.
        if (sscanf(when, "%d:%d", &e.hour, &e.minute) != 2) {
            e.hour = e.minute = 0;
            e.year = atoi(when);
        }
        // Only CR and LF end the name, so its inner spaces stay, as in "folder number 000020".
        e.name = strtok_r(buf + consumed, "\r\n", &save);
        count++;
    }
    return count;
}

// A single-pass parser in the style of the classic C listing parsers: one walk over the line,
// fixed column layout (permissions, links, owner, group, size, month, day, time or year),
// a pointer to the name instead of a copy, no validation beyond what the walk needs.
static inline const char *skip_blanks(const char *p, const char *e)
{
    while (p < e && (*p == ' ' || *p == '\t')) p++;
    return p;
}

static inline const char *skip_word(const char *p, const char *e)
{
    while (p < e && *p != ' ' && *p != '\t') p++;
    return p;
}

// Only lines of at least 10 characters starting with -, d or l are taken. Any other line is
// skipped without using an out slot.
static int single_pass(const char *body, size_t len, classic_entry *out)
{
    // Lower case because each month byte is ORed with 32, which lowercases ASCII letters, so "JAN"
    // and "Jan" both match.
    static const char months[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    int count = 0;
    for (const char *s = body, *end = body + len; s < end;) {
        const char *lf = (const char *)memchr(s, '\n', (size_t)(end - s));
        const char *e = lf ? lf : end;
        const char *p = s;
        s = lf ? lf + 1 : end;
        if (e > p && e[-1] == '\r') e--;
        if (e - p < 10 || !strchr("-dl", *p)) continue;
        classic_entry &c = out[count];
        memcpy(c.perms, p, 10);
        c.perms[10] = 0;
        p = skip_word(p, e);
        // Skips links, owner and group, one blank-separated word each, after the permissions word.
        for (int col = 0; col < 3; col++) p = skip_word(skip_blanks(p, e), e);
        p = skip_blanks(p, e);
        long long size = 0;
        while (p < e && *p >= '0' && *p <= '9') size = size * 10 + (*p++ - '0');
        c.size = size;
        p = skip_blanks(p, e);
        if (e - p < 3) continue;
        char m[3] = {(char)(p[0] | 32), (char)(p[1] | 32), (char)(p[2] | 32)};
        c.month = 0;
        for (int i = 0; i < 12; i++)
            if (!memcmp(months + 3 * i, m, 3)) c.month = i + 1;
        p = skip_blanks(p + 3, e);
        c.day = 0;
        while (p < e && *p >= '0' && *p <= '9') c.day = c.day * 10 + (*p++ - '0');
        p = skip_blanks(p, e);
        int a = 0, b = 0;
        while (p < e && *p >= '0' && *p <= '9') a = a * 10 + (*p++ - '0');
        // Digits followed by a colon are hour and minute, so "12:07" gives 12 and 7. Otherwise the
        // digits are a year, as in "2003".
        if (p < e && *p == ':') {
            p++;
            while (p < e && *p >= '0' && *p <= '9') b = b * 10 + (*p++ - '0');
            c.hour = a, c.minute = b, c.year = 0;
        } else {
            c.year = a, c.hour = c.minute = 0;
        }
        // Steps over the one blank before the name. The name is neither copied nor terminated; it
        // runs to the end of the line in the body.
        if (p < e) p++;
        c.name = p;
        count++;
    }
    return count;
}

// Lines per second always uses k_lines, the count every body was built with, while the byte rate
// uses the body's own size.
static void report(const char *what, double secs, size_t bytes, int lines)
{
    printf("%-34s %7.2f M lines/s %8.1f MB/s  (%.1f ms, %d entries)\n", what,
           k_lines / secs / 1e6, bytes / secs / 1e6, secs * 1e3, lines);
}

// Returns the best of rounds, since the fastest run is least disturbed by other load. Each round
// parses into a fresh list, and the program exits unless all k_lines lines become entries and none
// are rejected.
static double time_body(const std::string &body, int hint, int rounds, int *count)
{
    double best = 1e9;
    for (int r = 0; r < rounds; r++) {
        kxftpc_entries l = {};
        char msg[256];
        double t0 = now_s();
        int rc = kxftpc_parse_body(body.data(), body.size(), hint, k_now, &l, msg, sizeof msg);
        double dt = now_s() - t0;
        if (rc || l.count != (size_t)k_lines || l.rejected) {
            fprintf(stderr, "parse failed: rc %d count %zu rejected %d %s\n", rc, l.count,
                    l.rejected, msg);
            exit(1);
        }
        *count = (int)l.count;
        // Freed inside the loop after the count is taken, so each round starts with an empty list.
        kxftpc_entries_free(&l);
        if (dt < best) best = dt;
    }
    return best;
}

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 7;
    // A zero, negative or non-numeric argument still runs one round.
    if (rounds < 1) rounds = 1;
    std::string ub = unix_body(), mb = mlsd_body(), db = dos_body();
    printf("Unix body %.1f MB, MLSD body %.1f MB, DOS body %.1f MB, %d lines each, best of %d "
           "rounds\n", ub.size() / 1e6, mb.size() / 1e6, db.size() / 1e6, k_lines, rounds);

    int n = 0;
    double unix_s = time_body(ub, 0, rounds, &n);
    report("kxftpc_parse_body, Unix (LIST)", unix_s, ub.size(), n);
    double mlsd_s = time_body(mb, 4, rounds, &n);
    report("kxftpc_parse_body, MLSD", mlsd_s, mb.size(), n);
    double dos_s = time_body(db, 0, rounds, &n);
    report("kxftpc_parse_body, DOS (IIS)", dos_s, db.size(), n);

    // One slot per line is enough, since each parser fills at most one entry per line. Both
    // parsers reuse the same buffer.
    classic_entry *ce = (classic_entry *)malloc(sizeof *ce * k_lines);
    double classic_s = 1e9;
    for (int r = 0; r < rounds; r++) {
        double t0 = now_s();
        n = classic_parse(ub.data(), ub.size(), ce);
        double dt = now_s() - t0;
        if (dt < classic_s) classic_s = dt;
    }
    // Only the last round's count is checked; every round parses the same body.
    if (n != k_lines) {
        fprintf(stderr, "classic parser understood %d lines\n", n);
        return 1;
    }
    report("classic sscanf parser, Unix", classic_s, ub.size(), n);
    double single_s = 1e9;
    for (int r = 0; r < rounds; r++) {
        double t0 = now_s();
        n = single_pass(ub.data(), ub.size(), ce);
        double dt = now_s() - t0;
        if (dt < single_s) single_s = dt;
    }
    if (n != k_lines) {
        fprintf(stderr, "single-pass parser understood %d lines\n", n);
        return 1;
    }
    report("single-pass C parser (no copy), Unix", single_s, ub.size(), n);
    free(ce);
    // Ratios of best times: a value above 1 means kxftpc_parse_body finished sooner than that
    // parser.
    printf("Unix: kxftpc runs at %.2fx the sscanf parser's speed and %.2fx the single-pass "
           "parser's (which copies no name)\n", classic_s / unix_s, single_s / unix_s);
    return 0;
}
