/*
 * The demo: fills the library's simulated FTP server with a small media library and takes the
 * tour a media player takes through it: validate the settings, list folders, ask a stream URL,
 * then play a large file through the engine's handles (start, end, seeks), every read checked
 * against the bytes the simulated server says the file holds. Needs no network and no server.
 * Drives the library only through its exports; writes to standard output.
 */
#include "commands.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

// The demo's login, used both to configure the simulated server and to connect to it;
// tour_stream_url and tour_refusals search for this password text to prove it is not leaked in a
// URL and to swap it for a wrong one.
const char k_demo_user[] = "demo";
const char k_demo_password[] = "tour-secret-42";

/* The host name of the simulated server; any name reaches it. */
static const char k_demo_host[] = "media.example";

/* ==================================================================== */
/*  The library                                                         */
/* ==================================================================== */

enum { K_FILE = 0, K_DIR = 1, K_LINK = 2 };

// One entry of the simulated server's tree: path and kind go to fake_add unchanged, links carry
// size -1 and name their target, relative to the link's own folder.
struct demo_node {
    const char *path;   /* raw bytes, as the server stores them */
    uint32_t kind;
    int64_t size;
    int64_t mtime;
    const char *target;
};

static const int64_t k_mib = 1024 * 1024;

/* Sizes are odd on purpose: a player's last read never lands on a round boundary. Times are
 * fixed so the listings read the same on every run. */
static const demo_node k_library[] = {
    {"/music/Aurora Quartet/01 Overture.flac", K_FILE, 31 * k_mib + 4093, 1710505800, nullptr},
    {"/music/Aurora Quartet/02 Night Train.flac", K_FILE, 44 * k_mib + 77, 1710505860, nullptr},
    {"/music/Aurora Quartet/cover.jpg", K_FILE, 245760 + 311, 1710505900, nullptr},
    {"/music/Lo-fi Mornings/rain on glass.mp3", K_FILE, 7 * k_mib + 1234, 1699000000, nullptr},
    /* A name in GBK, as Chinese Windows servers still send it: "你好.mp3". */
    {"/music/\xC4\xE3\xBA\xC3.mp3", K_FILE, 5 * k_mib + 999, 1705000000, nullptr},
    {"/music/favourites", K_LINK, -1, 1710600000, "Aurora Quartet"},
    {"/video/Films/Big Journey (2024).mkv", K_FILE, 700 * k_mib + 12345, 1714557600, nullptr},
    {"/video/Films/Night Harbour.mp4", K_FILE, 350 * k_mib + 54321, 1717236000, nullptr},
    /* A trailer that was deleted, its link left behind. */
    {"/video/Films/trailer.mkv", K_LINK, -1, 1717236100, "../Trailers/trailer.mkv"},
    {"/video/Concerts/Aurora Quartet live.mkv", K_FILE, 256 * k_mib + 1, 1719900000, nullptr},
    {"/video/.thumbnails/big-journey.jpg", K_FILE, 40960, 1714557600, nullptr},
    {"/latest movie.mkv", K_LINK, -1, 1714557700, "video/Films/Big Journey (2024).mkv"},
    {"/README.txt", K_FILE, 1234, 1700000000, nullptr},
};

// The film's raw server path, which tour_read passes to fake_expect so the engine's bytes are
// compared with the server's copy of this file.
static const char k_movie[] = "/video/Films/Big Journey (2024).mkv";

int demo_serve(host *h)
{
    // host_need takes a nullptr-terminated list of exports and fails with k_exit_library when any
    // is missing.
    static const char *const k_fake[] = {"kxftpc_fake_reset", "kxftpc_fake_set", "kxftpc_fake_add",
                                         "kxftpc_fake_calls", "kxftpc_fake_expect",
                                         "kxftpc_use_fake", nullptr};
    if (host_need(h, k_fake)) return k_exit_library;
    // use_fake runs first so the simulated server becomes the library's transport; fake_reset then
    // empties it before the options and files below are added.
    if (int32_t rc = h->use_fake(); rc != 0) {
        fprintf(stderr, "kxftpc: kxftpc_use_fake failed (code %d %s)\n", (int)rc, code_name(rc));
        return exit_for(rc);
    }
    h->fake_reset();
    /* An MLSD server: exact times, and modern servers list that way. */
    static const char *const k_opts[][2] = {
        {"dialect", "mlsd"}, {"anonymous", "1"}, {"user", k_demo_user},
        {"pass", k_demo_password}, {"greeting", "220 kxftpc demo media server"},
    };
    // Any refused option stops the setup, so the tour never runs against a half-configured server.
    for (const auto &kv : k_opts)
        if (h->fake_set(kv[0], kv[1]) != 0) {
            fprintf(stderr, "kxftpc: the simulated server refused the option %s\n", kv[0]);
            return k_exit_failed;
        }
    for (const demo_node &n : k_library)
        if (int32_t rc = h->fake_add(n.path, n.kind, n.size, n.mtime, n.target); rc != 0) {
            fprintf(stderr, "kxftpc: the simulated server refused %s (code %d)\n", n.path, (int)rc);
            return k_exit_failed;
        }
    return k_exit_ok;
}

/* ==================================================================== */
/*  The tour                                                            */
/* ==================================================================== */

namespace {

// State shared by every tour step: the settings document all calls reuse, the pass and fail
// tallies printed at the end, and the server's command counts at the last mark, which
// commands_since turns into a per-read cost.
struct tour {
    host *h;
    std::string settings;
    int checks = 0, failed = 0;
    int32_t retr = 0, rest = 0, abor = 0;   /* command counts at the last mark */
};

} // namespace

static void step(const char *title)
{
    printf("\n== %s\n", title);
}

// Every check, passed or not, counts toward the "N checks, M failed" summary.
static void check(tour *t, bool ok, const char *what)
{
    t->checks++;
    if (!ok) t->failed++;
    printf("   %-58s %s\n", what, ok ? "ok" : "FAILED");
}

/* What the server was asked since the last call: the commands a read cost. */
static std::string commands_since(tour *t)
{
    // Deltas are printed in the order ABOR, REST, RETR; for example RETR going from 3 to 5 and
    // REST from 2 to 3 gives "REST, RETR x2". The new counts become the mark, so each call reports
    // only what happened since the previous one.
    int32_t retr = t->h->fake_calls("RETR"), rest = t->h->fake_calls("REST"),
            abor = t->h->fake_calls("ABOR");
    std::string s;
    auto add = [&s](const char *verb, int32_t n) {
        if (n <= 0) return;
        s += (s.empty() ? "" : ", ") + std::string(verb) + (n > 1 ? " x" + std::to_string(n) : "");
    };
    add("ABOR", abor - t->abor);
    add("REST", rest - t->rest);
    add("RETR", retr - t->retr);
    t->retr = retr;
    t->rest = rest;
    t->abor = abor;
    // When nothing was sent, the read was served from a transfer already in progress.
    return s.empty() ? "(no command: the running transfer reads on)" : s;
}

// Counts the failure and returns what report gives back, which each caller passes up unchanged as
// its exit status.
static int fail_call(tour *t, const char *what, int64_t rc)
{
    t->failed++;
    return report(t->h, what, rc);
}

static int tour_validate(tour *t)
{
    step("validate the settings (log in, list the start folder)");
    int32_t rc = t->h->validate(t->settings.c_str(), nullptr, 0);
    if (rc < 0) return fail_call(t, "validate", rc);
    printf("   %s\n", t->h->result_json());
    return 0;
}

static int tour_list(tour *t, const char *folder, std::vector<item> *items)
{
    char title[128];
    // An empty folder means the settings' start folder; "music" is relative to it and
    // "/video/Films" is absolute, so both forms are exercised.
    snprintf(title, sizeof title, "list %s", folder[0] ? folder : "the start folder");
    step(title);
    int32_t rc = t->h->list_json(t->settings.c_str(), folder, nullptr, 0);
    if (rc < 0) return fail_call(t, "list", rc);
    if (items_read(t->h->result_json(), items, nullptr, nullptr)) {
        check(t, false, "the answer is {\"items\":[...]}");
        return k_exit_failed;
    }
    // Header on and human off: the table shows exact byte sizes, which can be compared with the
    // sizes in k_library.
    items_print(*items, listing_style{true, false});
    return 0;
}

// Returns the first item with exactly this name, or nullptr; the pointer stays valid only while
// the vector is not changed.
static const item *find(const std::vector<item> &items, const char *name)
{
    for (const item &it : items)
        if (it.name == name) return &it;
    return nullptr;
}

static int tour_stream_url(tour *t, const item &movie)
{
    step("stream URL for the item, handed back as the list gave it");
    printf("   item %s\n", movie.doc.c_str());
    // The item's own JSON from the listing is passed back as is, so the library gets the same
    // fields it produced.
    int32_t rc = t->h->stream_url(t->settings.c_str(), movie.doc.c_str(), nullptr, 0);
    if (rc < 0) return fail_call(t, "stream URL", rc);
    std::string url;
    int64_t size = -1;
    if (stream_read(t->h->result_json(), &url, &size)) {
        check(t, false, "the answer has a url");
        return k_exit_failed;
    }
    printf("   url  %s\n   size %lld (%s)\n", url.c_str(), (long long)size, size_text(size).c_str());
    check(t, size == movie.size, "the size matches the listing");
    check(t, url.find(k_demo_password) == std::string::npos, "the URL carries no password");
    return 0;
}

/* One read of the player, compared with the simulated server's own bytes of the file, and
 * the commands it cost. */
static void tour_read(tour *t, int32_t handle, const char *expect_path, int64_t offset,
                      int32_t length, const char *why)
{
    // The read passes only when the engine returns as many bytes as fake_expect reports for the
    // same range and those bytes are equal; for the read at size - 1000, both sides should return
    // 1000 bytes.
    std::vector<char> got((size_t)length), want((size_t)length);
    int32_t n = t->h->read_at(handle, offset, got.data(), length);
    int32_t m = t->h->fake_expect(expect_path, offset, want.data(), length);
    bool ok = n >= 0 && n == m && memcmp(got.data(), want.data(), (size_t)n) == 0;
    t->checks++;
    t->failed += !ok;
    printf("   %-24s %7d bytes at %10lld  %-6s %s\n", why, (int)(n < 0 ? 0 : n),
           (long long)offset, ok ? "ok" : "FAILED", commands_since(t).c_str());
    // A failed read is counted above and also reported, but the tour goes on with the next read.
    if (n < 0) report(t->h, "read", n);
}

/* A path with the escaped bytes (U+EF80..U+EFFF, invisible on a terminal) written as \uEFxx. */
static std::string visible(const std::string &path)
{
    std::string out;
    for (size_t i = 0; i < path.size(); i++) {
        unsigned char c = (unsigned char)path[i];
        if (c == 0xEE && i + 2 < path.size() && ((unsigned char)path[i + 1] & 0xFE) == 0xBE) {
            char esc[8];
            unsigned cp = 0xE000 | ((unsigned char)path[i + 1] & 0x3F) << 6 |
                          ((unsigned char)path[i + 2] & 0x3F);
            snprintf(esc, sizeof esc, "\\u%04X", cp);
            out += esc;
            i += 2;
        } else {
            out.push_back((char)c);
        }
    }
    return out;
}

static int tour_play(tour *t, const item &movie)
{
    step("play the film through the engine: open, then read where a player reads");
    // Port 21 is used, but the simulated transport answers whatever host and port are given.
    int32_t rc = t->h->connect(k_demo_host, 21, k_demo_user, k_demo_password, 0);
    if (rc < 0) return fail_call(t, "connect", rc);
    int32_t fh = t->h->open(movie.path.c_str());
    if (fh < 0) return fail_call(t, "open", fh);
    int64_t size = t->h->size(fh);
    printf("   handle %d, size %lld\n", (int)fh, (long long)size);
    // Sets the mark after connect and open, so their commands are not charged to the first read.
    commands_since(t);
    // With the listed 734015545 bytes, the reads below cover the start, the next block, a short
    // forward skip, the last 262144 bytes at 733753401, the middle at 367007772, a backward jump
    // to 10 MiB, and a request that runs past the end of the file.
    tour_read(t, fh, k_movie, 0, 65536, "header");
    tour_read(t, fh, k_movie, 65536, 65536, "next block");
    tour_read(t, fh, k_movie, 65536 * 2 + 100000, 65536, "short seek forward");
    tour_read(t, fh, k_movie, size - 262144, 262144, "index at the end");
    tour_read(t, fh, k_movie, size / 2, 131072, "seek to the middle");
    tour_read(t, fh, k_movie, 10 * k_mib, 65536, "seek back");
    tour_read(t, fh, k_movie, size - 1000, 65536, "past the end (clipped)");
    t->h->close(fh);
    return 0;
}

static int tour_names(tour *t, const std::vector<item> &music, const std::vector<item> &root)
{
    step("a GBK file name and two links");
    // The listing is expected to show the GBK name converted, while the item's path keeps the raw
    // bytes escaped, and open takes that path back unchanged.
    const item *gbk = find(music, "\xE4\xBD\xA0\xE5\xA5\xBD.mp3");
    check(t, gbk != nullptr, "the GBK name is listed as \xE4\xBD\xA0\xE5\xA5\xBD.mp3");
    if (gbk) {
        printf("   path %s (the GBK bytes escaped; handed back unchanged)\n",
               visible(gbk->path).c_str());
        int32_t fh = t->h->open(gbk->path.c_str());
        if (fh < 0) return fail_call(t, "open", fh);
        tour_read(t, fh, "/music/\xC4\xE3\xBA\xC3.mp3", 0, 4096, "start of the song");
        t->h->close(fh);
    }
    const item *fav = find(music, "favourites");
    // favourites points to "Aurora Quartet" in the same folder, so the listing should mark it as a
    // folder.
    check(t, fav && fav->folder, "favourites is a link to a folder");
    const item *latest = find(root, "latest movie.mkv");
    check(t, latest && !latest->folder, "latest movie.mkv is a link to a file");
    if (latest) {
        int32_t fh = t->h->open(latest->path.c_str());
        if (fh < 0) return fail_call(t, "open", fh);
        tour_read(t, fh, k_movie, 1000, 8192, "the link gives the film");
        t->h->close(fh);
    }
    return 0;
}

static void tour_session(tour *t)
{
    step("session report");
    printf("   %s\n", t->h->session_json());
}

static void tour_refusals(tour *t)
{
    step("what a host is refused");
    std::string wrong = t->settings;
    size_t at = wrong.find(k_demo_password);
    // Swaps the password in a copy of the settings; the check then expects an authentication error
    // whose message does not contain the wrong password.
    if (at != std::string::npos) wrong.replace(at, strlen(k_demo_password), "wrong-password-1");
    int32_t rc = t->h->validate(wrong.c_str(), nullptr, 0);
    printf("   wrong password: %d %s: %s\n", (int)rc, code_name(rc), t->h->last_error());
    check(t, rc == KXFTPC_E_AUTH && !strstr(t->h->last_error(), "wrong-password-1"),
          "refused as -1; the message carries no password");
    // A download request should be refused with KXFTPC_E_UNSUPPORTED.
    rc = t->h->download(t->settings.c_str(), "{\"path\":\"/README.txt\"}", nullptr, 0);
    printf("   download: %d %s: %s\n", (int)rc, code_name(rc), t->h->last_error());
    check(t, rc == KXFTPC_E_UNSUPPORTED, "download is refused");
}

int cmd_demo(host *h, const options *o)
{
    (void)o;
    static const char *const k_need[] = {
        "kxftpc_validate", "kxftpc_list_json", "kxftpc_stream_url", "kxftpc_download",
        "kxftpc_connect",  "kxftpc_open",      "kxftpc_size",       "kxftpc_read_at",
        "kxftpc_close",    "kxftpc_disconnect", "kxftpc_session_json", nullptr};
    if (host_need(h, k_need)) return k_exit_library;
    // Fills the simulated server before anything is printed, so a setup failure leaves only its
    // error on standard error.
    if (int rc = demo_serve(h)) return rc;
    printf("kxftpc demo: a media player's tour of a simulated FTP server (no network)\n");
    printf("library %s, version %s\n", h->path, h->version());
    printf("server  ftp://%s@%s:21/ (simulated, MLSD listings)\n", k_demo_user, k_demo_host);

    tour t;
    t.h = h;
    ftp_url u;
    u.user = k_demo_user;
    u.host = k_demo_host;
    u.port = 21;
    u.path = "/";
    t.settings = settings_doc(u, k_demo_password);

    std::vector<item> root, music, films;
    // Each step runs only while bad is still 0, and the first non-zero exit status is kept. Steps
    // that merely record failed checks return 0, so the tour continues after them.
    int bad = tour_validate(&t);
    bad = bad ? bad : tour_list(&t, "", &root);
    bad = bad ? bad : tour_list(&t, "music", &music);
    bad = bad ? bad : tour_list(&t, "/video/Films", &films);
    // movie points into films, which is not changed afterwards, so the pointer stays valid until
    // the end.
    const item *movie = bad ? nullptr : find(films, "Big Journey (2024).mkv");
    if (!bad && !movie) check(&t, false, "the film is listed");
    bad = bad || !movie ? bad : tour_stream_url(&t, *movie);
    bad = bad || !movie ? bad : tour_play(&t, *movie);
    bad = bad ? bad : tour_names(&t, music, root);
    if (!bad) tour_session(&t);
    if (!bad) tour_refusals(&t);
    // Disconnect and wiping the settings run on every path, including after a failed step.
    h->disconnect();
    secret_wipe(&t.settings);

    printf("\n%d check%s, %d failed\n", t.checks, t.checks == 1 ? "" : "s", t.failed);
    if (bad) return bad;
    // A step's exit status comes first; otherwise any failed check, or a film missing from the
    // listing, gives k_exit_failed.
    return t.failed || !movie ? k_exit_failed : k_exit_ok;
}
