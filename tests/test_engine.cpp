/*
 * The engine through its exported calls, against scripted servers handed in as the transport:
 * each case states the server's replies and the exact commands the engine must send, and every
 * byte read is compared with the file's content.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_script.h"

using namespace engine_script;

namespace {

// The path every ranged-read case opens; the scripted SIZE and RETR lines are built from it.
const char k_file[] = "/media/f.bin";
// One MiB of known content that each read is compared with, byte for byte, at its own offset.
const std::string k_bytes = file_bytes(1048576);

struct engine : fixture {};

// Fixture for reads: h is the handle the case reads through, and buf is large enough for the 1 MiB
// reads the cases make.
struct engine_reads : fixture {
    int32_t h = 0;
    std::vector<char> buf = std::vector<char>(1 << 20);

    /* Connected, with k_file open at its size. */
    void open_file(size_t size = k_bytes.size())
    {
        // The open is expected to send SIZE and get the given size back, followed by the spare
        // exchange; a case passes a smaller size to move where the file ends.
        std::string sz = script::size_lines(k_file, "213 " + std::to_string(size)) + k_spare;
        connect(sz.c_str());
        h = kxftpc_open(k_file);
        // Each case starts on a fresh session with no handle open, so the first open must get slot
        // 1.
        ASSERT_EQ(h, 1) << kxftpc_last_error();
    }

    /* Reads length bytes at offset and checks them against the file. */
    void read_ok(int64_t offset, int32_t length, int32_t expect)
    {
        // expect is the count the engine must return, which can be less than length when the read
        // meets the end of the file.
        int32_t n = kxftpc_read_at(h, offset, buf.data(), length);
        ASSERT_EQ(n, expect) << "read " << length << " at " << offset << ": "
                             << kxftpc_last_error();
        // Only the n bytes returned are compared, with the file's bytes at the same offset.
        EXPECT_EQ(std::string(buf.data(), (size_t)n), k_bytes.substr((size_t)offset, (size_t)n))
            << "bytes at " << offset;
        // A successful read must leave this thread's error text empty.
        EXPECT_STREQ(kxftpc_last_error(), "");
    }
};

/* -------------------------------------------------------------------- */
/*  Ranged reads                                                        */
/* -------------------------------------------------------------------- */

TEST_F(engine_reads, continue_skip_forward_or_restart_with_rest)
{
    // The reads run 0, 4096, 108192, 500000 and 1000. The read at 108192 is 100000 bytes past
    // where the transfer stands after the second read, inside the 256 KiB window, so it is skipped
    // within the same RETR. The read at 500000 is 387712 bytes past 112288, so the transfer is
    // aborted and restarted there. The read at 1000 lies behind the transfer and also needs a
    // restart.
    open_file();
    retr_spare(sv, k_file, k_bytes, 0);   /* one RETR for the reads, the continuation and the skip */
    sv.add(k_abor);
    retr(sv, k_file, k_bytes, 500000);   /* more than 256 KiB ahead of the transfer */
    sv.add(k_abor);
    retr(sv, k_file, k_bytes, 1000);   /* behind it */

    read_ok(0, 4096, 4096);
    // While a transfer stays open between reads, the report ends with "transfer":true.
    EXPECT_NE(std::string(kxftpc_session_json()).find("\"transfer\":true}"), std::string::npos);
    read_ok(4096, 4096, 4096);
    read_ok(8192 + 100000, 4096, 4096);
    read_ok(500000, 4096, 4096);
    read_ok(1000, 8192, 8192);
    EXPECT_PLAYED(sv);
}

// Readying aborts the running transfer and prepares the next data connection. A second ready right
// after it must not exchange anything, because the script has no line for it to match.
TEST_F(engine_reads, ready_breaks_off_the_transfer_and_opens_the_next_reads_connection)
{
    open_file();
    retr_spare(sv, k_file, k_bytes, 0);
    sv.add(k_abor).add(k_spare);                 /* ABOR rides ahead of EPSV */
    retr_spare(sv, k_file, k_bytes, 700000);     /* REST and RETR only */
    sv.add(k_abor).add(k_spare);                 /* and again, once the spare is taken */
    // A REST that is accepted is followed by a RETR that the server refuses with 425. The read
    // must still succeed through the retr queued after it, starting at 300000.
    sv.add("C: REST 300000\nS: 350 Restart position accepted (300000).");
    sv.add("C: RETR /media/f.bin\nS: 425 Cannot open data connection.");   /* a spare let go */
    retr(sv, k_file, k_bytes, 300000);

    read_ok(0, 4096, 4096);
    ASSERT_EQ(kxftpc_ready(h), KXFTPC_OK) << kxftpc_last_error();
    ASSERT_EQ(kxftpc_ready(h), KXFTPC_OK) << "a fresh spare is kept: " << kxftpc_last_error();
    read_ok(700000, 4096, 4096);
    ASSERT_EQ(kxftpc_ready(h), KXFTPC_OK) << kxftpc_last_error();
    read_ok(300000, 4096, 4096);
    EXPECT_PLAYED(sv);

    // Slot 2 was never opened, and a closed slot counts as bad, so both calls are usage errors.
    EXPECT_EQ(kxftpc_ready(h + 1), KXFTPC_E_USAGE);
    kxftpc_close(h);
    EXPECT_EQ(kxftpc_ready(h), KXFTPC_E_USAGE);
}

TEST_F(engine_reads, skip_window_ends_at_256_kib)
{
    // The first read leaves the transfer at 1000, and 263144 is exactly 262144 bytes ahead, so it
    // is skipped on the same RETR. That read leaves the transfer at 263244. The restart point,
    // 525389, lies 262145 bytes ahead of that, one byte past the window, so it needs ABOR and a
    // new RETR.
    const size_t skipped = 1000 + 262144;             /* exactly the window ahead */
    const size_t restarted = skipped + 100 + 262145;  /* one byte beyond it */
    open_file();
    retr_spare(sv, k_file, k_bytes, 0);
    sv.add(k_abor);
    retr(sv, k_file, k_bytes, restarted);
    read_ok(0, 1000, 1000);
    read_ok(skipped, 100, 100);
    read_ok(restarted, 100, 100);
    EXPECT_PLAYED(sv);
}

TEST_F(engine_reads, end_of_a_known_size)
{
    const size_t size = 10000;
    open_file(size);
    // The transfer starts at 9000 and sends only the last 1000 bytes, then completes.
    retr_spare(sv, k_file, k_bytes, size - 1000, k_done, 1000);
    // The SIZE reply for the next open is queued after the transfer, so the open below checks that
    // the 226 was taken off the control connection.
    size_reply(sv, "/media/next.bin", 5);

    read_ok(size - 1000, 4096, 1000);   /* clipped to the rest; the transfer's end is taken */
    // Reads at or past a known size return 0 without any exchange, as does a read of length 0.
    EXPECT_EQ(kxftpc_read_at(h, size, buf.data(), 10), 0);
    EXPECT_EQ(kxftpc_read_at(h, size + 5, buf.data(), 10), 0);
    EXPECT_EQ(kxftpc_read_at(h, 0, buf.data(), 0), 0);
    /* The next command finds the control connection in step. */
    EXPECT_EQ(kxftpc_open("/media/next.bin"), 2) << kxftpc_last_error();
    EXPECT_PLAYED(sv);
}

TEST_F(engine_reads, unknown_size_reads_until_the_transfer_ends)
{
    /* No SIZE command: the size comes from the listing, which has none (EPLF without "s"). */
    connect(R"(
        C: SIZE /media/f.bin
        S: 502 SIZE not implemented.
        C: CWD /media/f.bin
        S: 550 Failed to change directory.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||40000|)
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||40001|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: +m825718503,r,	f.bin
        S: 226 Directory send OK.
    )");
    // SIZE is refused and the listing entry has no size, so the size stays unknown (-1) and only
    // the transfer's end can tell where the file stops.
    h = kxftpc_open(k_file);
    ASSERT_EQ(h, 1) << kxftpc_last_error();
    EXPECT_EQ(kxftpc_size(h), -1);
    // The first transfer sends 10000 bytes. A second one, started at 10000, sends none, which
    // marks the end.
    retr(sv, k_file, k_bytes, 0, k_done, 10000);
    retr(sv, k_file, k_bytes, 10000, k_done, 0);

    read_ok(0, 4096, 4096);
    read_ok(4096, 4096, 4096);
    // 10000 - 8192 leaves 1808 bytes before the transfer ends.
    read_ok(8192, 4096, 1808);   /* meets the end */
    read_ok(10000, 4096, 0);
    /* No byte can lie at or beyond the largest offset there is. */
    EXPECT_EQ(kxftpc_read_at(h, INT64_MAX, buf.data(), 4096), 0);
    EXPECT_PLAYED(sv);
}

/* A data connection closed exactly where a read ends, before the known size, even with a 226,
 * lost bytes: the read resumes there with REST. Closed at the last byte, it is the real end. */
TEST_F(engine_reads, early_close_at_a_read_boundary_is_a_drop_and_the_last_byte_the_end)
{
    // The first transfer closes with 226 after 4096 of 10000 bytes. Because that is short of the
    // known size, the second read resumes at 4096 with REST and gets the remaining 5904 bytes. The
    // last read gets 10000 - 8192 = 1808 bytes.
    const size_t size = 10000;
    open_file(size);
    retr_spare(sv, k_file, k_bytes, 0, k_done, 4096);
    retr(sv, k_file, k_bytes, 4096, k_done, size - 4096);
    size_reply(sv, "/media/next.bin", 5);
    read_ok(0, 4096, 4096);
    read_ok(4096, 4096, 4096);
    read_ok(8192, 4096, (int32_t)size - 8192);
    EXPECT_EQ(kxftpc_read_at(h, size, buf.data(), 10), 0);
    EXPECT_EQ(kxftpc_open("/media/next.bin"), 2) << kxftpc_last_error();
    EXPECT_PLAYED(sv);
}

/* A transfer that never gets past a point before the known size cannot heal: -4, not the end. */
TEST_F(engine_reads, early_close_that_never_heals_is_an_error)
{
    open_file(10000);
    // One retry with no back-off pause. The resumed transfer at 4096 sends nothing, so the read
    // fails after that single retry.
    kxftpc_set_limits(-1, -1, 1, 0);
    retr_spare(sv, k_file, k_bytes, 0, k_done, 4096);
    retr(sv, k_file, k_bytes, 4096, k_done, 0);
    read_ok(0, 4096, 4096);
    EXPECT_EQ(kxftpc_read_at(h, 4096, buf.data(), 4096), KXFTPC_E_CONN);
    EXPECT_STREQ(kxftpc_last_error(),
                 "RETR: the transfer ended at byte 4096, before the end of the file (10000 bytes) "
                 "(after 1 retry)");
    EXPECT_PLAYED(sv);
}

/* A data connection that trickles a byte at a time cannot hold a read: after one I/O time-out
 * the bytes already in are returned, and they are the file's. */
int trickle_data(void *ctx, void *h, void *buf, int cap, int timeout)
{
    // Control traffic passes through unchanged. Each data read waits 20 ms and hands over at most
    // one byte; a cap of 0 stays 0.
    if (((script::conn *)h)->control) return script::t_read(ctx, h, buf, cap, timeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return script::t_read(ctx, h, buf, cap < 1 ? cap : 1, timeout);
}

TEST_F(engine_reads, trickling_transfer_returns_what_it_has_after_the_io_timeout)
{
    // The table is static and a copy of the scripted one, so only its read entry differs.
    static kxftpc_transport trickle = script::k_script;
    trickle.read = trickle_data;
    kxftpc_set_transport(&trickle);
    open_file();
    retr_spare(sv, k_file, k_bytes, 0);
    // The I/O time-out is set to 300 ms. At one byte per 20 ms, roughly 15 bytes arrive before it
    // fires, well below the 100-byte bound checked below, and well before the 1500 ms limit.
    kxftpc_set_limits(-1, 300, -1, -1);
    auto t0 = std::chrono::steady_clock::now();
    int32_t n = kxftpc_read_at(h, 0, buf.data(), 4096);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    ASSERT_GT(n, 0) << kxftpc_last_error();
    EXPECT_LT(n, 100);
    EXPECT_EQ(std::string(buf.data(), (size_t)n), k_bytes.substr(0, (size_t)n));
    EXPECT_LT(ms, 1500);
}

struct retry_case {
    int retries;
    int backoff_ms;
    // Elapsed time bounds for the failing read as a whole.
    int min_ms, max_ms;   /* the pauses: none before the first retry */
    const char *msg;
};

TEST_F(engine_reads, drops_without_bytes_are_retried_with_back_off)
{
    // No pause comes before the first retry, so with 3 retries at 100 ms the two later pauses must
    // add up to at least 200 ms. With 0 or 1 retry there is no pause at all, and the read must
    // fail within 150 ms.
    const retry_case cases[] = {
        {0, 200, 0, 150, "RETR: data connection error"},
        {1, 200, 0, 150, "RETR: data connection error (after 1 retry)"},
        {3, 100, 200, 1000, "RETR: data connection error (after 3 retries)"},
    };
    for (const retry_case &c : cases) {
        SCOPED_TRACE(c.msg);
        server one;
        script::g_server = &one;
        kxftpc_use_sockets();
        kxftpc_set_transport(&script::k_script);
        one.add(k_login)
            .add(script::size_lines("/media/f.bin", "213 1048576").c_str())
            .add(k_spare);
        ASSERT_EQ(kxftpc_connect("ftp.example.net", 21, nullptr, nullptr, 0), KXFTPC_OK);
        int32_t fh = kxftpc_open(k_file);
        // One scripted attempt per try, retries + 1 in all. Each attempt's data connection errors
        // before any byte and is followed by an ABOR.
        for (int attempt = 0; attempt <= c.retries; attempt++) {
            retr_on(one, attempt == 0, k_file, k_bytes, 0, "D! error", 0);
            one.add(k_abor);
        }
        // Set after the open, so that only the read is limited.
        ASSERT_EQ(kxftpc_set_limits(-1, -1, c.retries, c.backoff_ms), KXFTPC_OK);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(kxftpc_read_at(fh, 0, buf.data(), 4096), KXFTPC_E_CONN);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
        EXPECT_STREQ(kxftpc_last_error(), c.msg);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LT(ms, c.max_ms);
        EXPECT_PLAYED(one);
        kxftpc_close(fh);
        kxftpc_use_sockets();
    }
}

TEST_F(engine_reads, drop_after_some_bytes_returns_them_and_the_next_read_resumes)
{
    open_file();
    // No retries. The dropped transfer's 1000 bytes come back as a short read, and the next read
    // starts a new RETR at 1000.
    kxftpc_set_limits(-1, -1, 0, -1);
    retr_spare(sv, k_file, k_bytes, 0, "D! error", 1000);
    sv.add(k_abor);
    retr(sv, k_file, k_bytes, 1000);
    read_ok(0, 4096, 1000);
    read_ok(1000, 4096, 4096);
    EXPECT_PLAYED(sv);
}

TEST_F(engine_reads, control_connection_drop_is_retried_with_a_new_login)
{
    open_file();
    /* The server goes away in the middle: the abort finds the control connection closed. */
    retr_spare(sv, k_file, k_bytes, 0, "D! error\n! hangup\n! reconnect", 1000);
    sv.add(k_login);
    retr(sv, k_file, k_bytes, 1000);
    read_ok(0, 4096, 4096);
    EXPECT_PLAYED(sv);
}

TEST_F(engine_reads, closing_the_handle_during_a_back_off_pause_ends_the_read)
{
    open_file();
    // Three retries with a 400 ms pause. Only two attempts are scripted: the first and the retry
    // without a pause. The reader is therefore inside the pause before the second retry when the
    // handle is closed.
    kxftpc_set_limits(-1, -1, 3, 400);
    for (int attempt = 0; attempt < 2; attempt++) {
        retr_on(sv, attempt == 0, k_file, k_bytes, 0, "D! error", 0);
        sv.add(k_abor);
    }
    size_reply(sv, "/media/other.bin", 5);
    int32_t rc = 0;
    std::string msg;
    std::thread reader([&] {
        rc = kxftpc_read_at(h, 0, buf.data(), 4096);
        msg = kxftpc_last_error();
    });
    /* Both attempts fail at once; the reader then sleeps without the lock, so these get in.
     * The slot is handed out again, on the same session, for another file. */
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto t0 = std::chrono::steady_clock::now();
    kxftpc_close(h);
    // The freed slot is reused at once for another file on the same session. Both calls must
    // finish within 200 ms, without waiting out the pause.
    EXPECT_EQ(kxftpc_open("/media/other.bin"), h);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    reader.join();
    EXPECT_EQ(rc, KXFTPC_E_CONN);
    // The error counts the one retry made before the close.
    EXPECT_EQ(msg, "handle closed during a retry (after 1 retry)");
    EXPECT_PLAYED(sv);
}

TEST_F(engine_reads, server_that_cannot_resume_is_not_retried)
{
    open_file();
    /* FEAT offered REST STREAM, so RETR went with REST; the transfer from the start it began is
     * broken off. */
    sv.add(R"(
        C: REST 100
        S: 502 REST not implemented.
        C: RETR /media/f.bin
        S: 150 Opening BINARY mode data connection.
        C: ABOR
        S: 426 Failure writing network stream.
        S: 226 Abort successful
    )");
    // A refused REST makes a ranged read impossible. This is reported as unsupported rather than
    // retried, and the transfer that began from byte 0 is aborted.
    EXPECT_EQ(kxftpc_read_at(h, 100, buf.data(), 10), KXFTPC_E_UNSUPPORTED);
    EXPECT_STREQ(kxftpc_last_error(),
                 "REST: 502 REST not implemented. (the server cannot resume: no ranged reads)");
    EXPECT_PLAYED(sv);
}

/* -------------------------------------------------------------------- */
/*  Handles                                                             */
/* -------------------------------------------------------------------- */

TEST_F(engine_reads, bad_handles_and_arguments)
{
    // The handle is closed first, so h itself becomes one of the bad cases.
    open_file();
    kxftpc_close(h);
    char b[4];
    // Handle checks come before argument checks. Each row with handle 1 (the closed h) is still
    // given the argument message, so a bad offset, length or buffer is reported before the handle
    // is looked at.
    struct {
        int32_t handle;
        int64_t offset;
        void *buffer;
        int32_t length;
        const char *msg;
    } cases[] = {
        {0, 0, b, 4, "bad handle"},
        {65, 0, b, 4, "bad handle"},
        {h, 0, b, 4, "bad handle"},   /* closed */
        {-1, 0, b, 4, "bad handle"},
        {1, -1, b, 4, "kxftpc_read_at: NULL buffer or negative length / offset"},
        {1, 0, b, -1, "kxftpc_read_at: NULL buffer or negative length / offset"},
        {1, 0, nullptr, 4, "kxftpc_read_at: NULL buffer or negative length / offset"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kxftpc_read_at(c.handle, c.offset, c.buffer, c.length), KXFTPC_E_USAGE);
        EXPECT_STREQ(kxftpc_last_error(), c.msg);
    }
    // Slot 0 and slot 65 fall outside 1..64, and h is closed, so size gives a usage error for
    // each.
    for (int32_t bad : {0, 65, h}) EXPECT_EQ(kxftpc_size(bad), KXFTPC_E_USAGE);
    // Closing an out-of-range slot must leave the script untouched.
    kxftpc_close(0);
    kxftpc_close(65);
    EXPECT_PLAYED(sv);
}

TEST_F(engine, open_refusals)
{
    // Before any connect, an open fails with "not connected".
    EXPECT_EQ(kxftpc_open("/a"), KXFTPC_E_USAGE);
    EXPECT_STREQ(kxftpc_last_error(), "not connected");
    connect(R"(
        C: SIZE /missing.bin
        S: 550 Could not get file size.
        C: CWD /missing.bin
        S: 550 Failed to change directory.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||40000|)
    )");
    // A path holding "..", a NULL path and a path with CR LF are all refused before anything is
    // sent. Only /missing.bin reaches the server.
    EXPECT_EQ(kxftpc_open("/a/../b"), KXFTPC_E_ARG);
    EXPECT_STREQ(kxftpc_last_error(), "bad path (NULL, \"..\", or longer than 4096 bytes)");
    EXPECT_EQ(kxftpc_open(nullptr), KXFTPC_E_ARG);
    EXPECT_EQ(kxftpc_open("/a\r\nDELE b"), KXFTPC_E_ARG);
    EXPECT_STREQ(kxftpc_last_error(),
                 "a path or credential contains CR or LF: refused (command injection)");
    // SIZE 550 and CWD 550 make the file not found. The error text carries the SIZE reply.
    EXPECT_EQ(kxftpc_open("/missing.bin"), KXFTPC_E_NOT_FOUND);
    EXPECT_STREQ(kxftpc_last_error(), "SIZE: 550 Could not get file size.");
    EXPECT_PLAYED(sv);
}

TEST_F(engine, sixty_fifth_open_is_refused_before_any_exchange)
{
    std::string script;
    // Each file /fi is answered with size i, so handle i+1 has size i, which is why slot 31 has
    // size 30.
    for (int i = 0; i < KXFTPC_HANDLES; i++)
        script += script::size_lines("/f" + std::to_string(i), "213 " + std::to_string(i)) + k_spare + "\n";
    connect(script.c_str());
    for (int i = 0; i < KXFTPC_HANDLES; i++)
        ASSERT_EQ(kxftpc_open(("/f" + std::to_string(i)).c_str()), i + 1) << kxftpc_last_error();
    // The 65th open must be refused without adding a command to what the server was sent.
    size_t sent = sv.sent.size();
    EXPECT_EQ(kxftpc_open("/f64"), KXFTPC_E_USAGE);
    EXPECT_STREQ(kxftpc_last_error(), "too many open handles (64)");
    EXPECT_EQ(sv.sent.size(), sent);
    /* A closed slot is the next one handed out, and its size is the new file's. */
    kxftpc_close(30);
    // A closed slot is the one the next open gets, here 30, and its size is the new file's 77.
    size_reply(sv, "/again", 77);
    EXPECT_EQ(kxftpc_open("/again"), 30);
    EXPECT_EQ(kxftpc_size(30), 77);
    EXPECT_EQ(kxftpc_size(31), 30);
    EXPECT_PLAYED(sv);
}

/* After the session is released, reads fail, the size stays, and close frees the slot. */
TEST_F(engine_reads, handles_of_a_released_session_are_detached)
{
    // Three ways to release the session: disconnect, setting a transport table, and switching to
    // sockets. Each must send QUIT and detach the handle.
    void (*releases[])() = {
        [] { kxftpc_disconnect(); },
        [] { kxftpc_set_transport(&script::k_script); },
        [] { kxftpc_use_sockets(); },
    };
    for (auto release : releases) {
        server one;
        script::g_server = &one;
        kxftpc_set_transport(&script::k_script);
        one.add(k_login)
            .add(script::size_lines("/media/f.bin", "213 1048576").c_str())
            .add(k_spare)
            .add("C: QUIT\nS: 221 Goodbye.");
        ASSERT_EQ(kxftpc_connect("ftp.example.net", 21, nullptr, nullptr, 0), KXFTPC_OK);
        int32_t fh = kxftpc_open(k_file);
        release();
        EXPECT_PLAYED(one);   /* QUIT was sent */
        EXPECT_EQ(kxftpc_read_at(fh, 0, buf.data(), 10), KXFTPC_E_CONN);
        EXPECT_STREQ(kxftpc_last_error(),
                     "the handle's connection was closed (disconnect / transport change)");
        // A detached handle keeps its size until it is closed.
        EXPECT_EQ(kxftpc_size(fh), 1048576);
        EXPECT_EQ(kxftpc_list("/"), KXFTPC_E_USAGE);
        EXPECT_STREQ(kxftpc_last_error(), "not connected");
        EXPECT_STREQ(kxftpc_session_json(), "{\"connected\":false}");
        kxftpc_close(fh);
        EXPECT_EQ(kxftpc_size(fh), KXFTPC_E_USAGE);
    }
}

/* -------------------------------------------------------------------- */
/*  Connect, list, report                                               */
/* -------------------------------------------------------------------- */

TEST_F(engine, connect_refuses_bad_arguments_without_dialling)
{
    // Every row is refused before dialling: a missing, empty or malformed host, a port outside
    // 1..65535, or CR or LF in a credential.
    struct {
        const char *host;
        int32_t port;
        const char *user, *password;
    } cases[] = {
        {nullptr, 21, nullptr, nullptr}, {"", 21, nullptr, nullptr},
        {"a b", 21, nullptr, nullptr},   {"a/b", 21, nullptr, nullptr},
        {"a@b", 21, nullptr, nullptr},   {"a\tb", 21, nullptr, nullptr},
        {"h", 0, nullptr, nullptr},      {"h", 65536, nullptr, nullptr},
        {"h", 21, "u\r", nullptr},       {"h", 21, "u", "p\nQUIT"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kxftpc_connect(c.host, c.port, c.user, c.password, 0), KXFTPC_E_USAGE);
        EXPECT_STREQ(kxftpc_last_error(), "kxftpc_connect: bad host, port or credential");
    }
    EXPECT_TRUE(sv.dials.empty());
}

TEST_F(engine, connect_fills_in_credentials)
{
    /* Anonymous with the guest password; port 65535 is allowed here. */
    sv.add(R"(
        S: 220 ProFTPD Server
        C: USER anonymous
        S: 331 Anonymous login ok, send your complete email address as your password
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 200 Type set to I
        C: PASS guestuser@
        S: 230 Anonymous access granted
        C: TYPE I
        S: 200 Type set to I
        C: SYST
        S: 215 UNIX Type: L8
    )");
    // Empty user and password become anonymous with the guest password seen in the script.
    EXPECT_EQ(kxftpc_connect("ftp.example.net", 65535, "", "", 0), KXFTPC_OK)
        << kxftpc_last_error();
    EXPECT_EQ(sv.dials.at(0), "ftp.example.net:65535");
    /* SYST waits until a report asks for the system type, and is asked once. */
    kxftpc_session_json();
    EXPECT_PLAYED(sv);
    EXPECT_STREQ(kxftpc_session_json(),
                 "{\"connected\":true,\"host\":\"ftp.example.net\",\"port\":65535,\"user\":"
                 "\"anonymous\",\"tls\":false,\"peer\":\"192.0.2.10\",\"syst\":\"UNIX Type: L8\","
                 "\"features\":{\"mlst\":false,\"utf8\":false,\"utf8_on\":false,\"size\":false,"
                 "\"rest_stream\":false,\"epsv\":false,\"auth_tls\":false},\"epsv_refused\":false,"
                 "\"prot_p\":false,\"dialect\":\"none\",\"rejected\":0,\"transfer\":false}");
}

TEST_F(engine, failed_connect_masks_the_password_and_keeps_the_current_session)
{
    // The two servers are told apart by host name, so connects to each reach their own script.
    server &bad = another("other.example.net", "192.0.2.2");
    sv.host = "ftp.example.net";
    sv.peer = "192.0.2.1";
    script::g_servers = {&sv, &bad};
    bad.add(R"(
        S: 220 ready
        C: USER bob
        S: 331 Password required for bob
        C: FEAT
        S: 211 End
        C: TYPE I
        S: 530 Please login with USER and PASS.
        C: PASS s3cret-pw
        S: 530 Login incorrect: s3cret-pw
        C: TYPE I
        S: 530 Please login with USER and PASS.
    )");
    connect((script::size_lines("/x", "213 3") + k_spare).c_str());
    // The password echoed in the server's reply is masked as *** in the error text.
    EXPECT_EQ(kxftpc_connect("other.example.net", 21, "bob", "s3cret-pw", 0), KXFTPC_E_AUTH);
    EXPECT_STREQ(kxftpc_last_error(), "PASS: 530 Login incorrect: ***");
    // The failed login leaves the earlier session current, so the open goes to sv's SIZE script.
    EXPECT_EQ(kxftpc_open("/x"), 1) << "the earlier session stays current";
    EXPECT_PLAYED(sv);
    EXPECT_PLAYED(bad);
}

const char k_listing[] = R"(
    C: CWD /media
    S: 250 Directory successfully changed.
    C: EPSV
    S: 229 Entering Extended Passive Mode (|||40001|)
    C: LIST
    S: 150 Here comes the directory listing.
    D: drwxr-xr-x    2 0        0            4096 Mar 01  2024 sub
    D: -rw-r--r--    1 0        0             123 Mar 01  2024 a b.mp3
    D: -rw-r--r--    1 0        0               1 Mar 01  2024 .hidden
    D: -rw-r--r--    1 0        0               1 Mar 01  2024 $sys
    D: -rw-r--r--    1 0        0               1 Mar 01  2024 @eaDir
    S: 226 Directory send OK.
)";

/* A listed name holding a backslash reaches the server with it, through the item's path. */
TEST_F(engine, name_with_a_backslash_is_streamed_by_its_own_name)
{
    // A 100-byte body with its own content, checked whole after the read.
    const std::string body = file_bytes(100, 7);
    connect(R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||40001|)
        C: LIST
        S: 150 Here comes the directory listing.
        D: -rw-r--r--    1 0        0             100 Mar 01  2024 a\b.mp3
        S: 226 Directory send OK.
        C: SIZE /media/a\b.mp3
        S: 213 100
        C: CWD /media/a\b.mp3
        S: 550 Failed to change directory.
    )");
    retr(sv, "/media/a\\b.mp3", body, 0, k_done);
    ASSERT_EQ(kxftpc_list("/media"), 1) << kxftpc_last_error();
    std::string item = kxftpc_item_json(0);
    // In the item's JSON, the backslash in the name is escaped.
    EXPECT_NE(item.find("\"name\":\"a\\\\b.mp3\""), std::string::npos) << item;
    // The path is taken from the item's text, from just after "path":" up to the next quote.
    size_t at = item.find("\"path\":\"") + 8;
    std::string path = item.substr(at, item.find('"', at) - at);
    int32_t fh = kxftpc_open(path.c_str());
    ASSERT_EQ(fh, 1) << kxftpc_last_error();
    std::vector<char> got(100);
    EXPECT_EQ(kxftpc_read_at(fh, 0, got.data(), 100), 100) << kxftpc_last_error();
    EXPECT_EQ(std::string(got.data(), 100), body);
    EXPECT_PLAYED(sv);
}

/* ftp-srv answers SIZE of an empty file with "213 File status": the listing tells the size. */
TEST_F(engine, size_213_without_a_number_comes_from_the_listing)
{
    // A 213 reply without a number is not taken as the size. The CWD fails, so the path is a file,
    // and the listing's size of 0 is used. A read at 0 then returns 0.
    connect(R"(
        C: SIZE /media/empty.flac
        S: 213 File status
        C: CWD /media/empty.flac
        S: 550 Failed to change directory.
        C: EPSV
        S: 229 EPSV OK (|||40000|)
        C: CWD /media
        S: 250 CWD successful. "/media" is current directory
        C: EPSV
        S: 229 EPSV OK (|||40001|)
        C: LIST
        S: 150 Opening data channel
        D: -rw-r--r-- 1 1000 1000 0 Mar 01 2024 empty.flac
        S: 226 Transfer complete
    )");
    int32_t fh = kxftpc_open("/media/empty.flac");
    ASSERT_EQ(fh, 1) << kxftpc_last_error();
    EXPECT_EQ(kxftpc_size(fh), 0);
    char b[4];
    EXPECT_EQ(kxftpc_read_at(fh, 0, b, sizeof b), 0) << kxftpc_last_error();
    EXPECT_PLAYED(sv);
}

/* A stale reply in front of a command: the listing does not believe anything read after it, and
 * its one retry on a fresh login lists the folder right. */
TEST_F(engine, listing_out_of_step_heals_on_a_fresh_login)
{
    // A stray 226 arrives after the CWD reply and before the EPSV answer. The script then expects
    // a reconnect, and the fresh login's listing finds the two visible entries.
    connect(R"(
        C: CWD /media
        S: 250 Directory successfully changed.
        S: 226 Transfer complete.
        C: EPSV
        C: LIST
        ! reconnect
    )");
    sv.add(k_login).add(k_listing);
    EXPECT_EQ(kxftpc_list("/media"), 2) << kxftpc_last_error();
    EXPECT_PLAYED(sv);
}

/* The name encoding changes what items show, never their paths or identifiers. */
TEST_F(engine, name_encoding_shows_latin_1_names_and_keeps_raw_paths)
{
    // The listing holds one name with a byte that is not UTF-8. It is listed twice: once under
    // auto and once under Latin-1.
    const char listing[] = "C: CWD /media\nS: 250 ok\nC: EPSV\n"
                           "S: 229 Entering Extended Passive Mode (|||40001|)\nC: LIST\n"
                           "S: 150 go\nD: -rw-r--r-- 1 0 0 5 Mar 01  2024 M\xfcller.flac\n"
                           "S: 226 ok\n";
    connect(listing);
    // The second listing sends no CWD, since /media is already the current folder.
    sv.add(strstr(listing, "C: EPSV"));   /* the folder is current already */
    // Only the spelling "Latin-1" is accepted; "latin1" is an argument error with the engine's
    // encoding message.
    EXPECT_EQ(kxftpc_set_name_encoding("latin1"), KXFTPC_E_ARG);
    EXPECT_STREQ(kxftpc_last_error(), kxftpc_msg_enc);
    ASSERT_EQ(kxftpc_list("/media"), 1) << kxftpc_last_error();
    std::string shown_auto = kxftpc_item_json(0);
    ASSERT_EQ(kxftpc_set_name_encoding("Latin-1"), KXFTPC_OK);
    ASSERT_EQ(kxftpc_list("/media"), 1) << kxftpc_last_error();
    std::string shown_latin = kxftpc_item_json(0);
    kxftpc_set_name_encoding("auto");
    EXPECT_NE(shown_auto.find("\"name\":\"M\xe9\xbb\xaeler.flac\""), std::string::npos) << shown_auto;
    EXPECT_NE(shown_latin.find("\"name\":\"M\xc3\xbcller.flac\""), std::string::npos) << shown_latin;
    // The text from "path" onward is identical under both encodings, so only the shown name
    // changes.
    EXPECT_EQ(shown_auto.substr(shown_auto.find("\"path\"")),
              shown_latin.substr(shown_latin.find("\"path\"")));
    EXPECT_PLAYED(sv);
}

TEST_F(engine, list_leaves_hidden_names_out_and_keeps_items_per_thread)
{
    EXPECT_EQ(kxftpc_list("/"), KXFTPC_E_USAGE);
    EXPECT_STREQ(kxftpc_last_error(), "not connected");
    connect(k_listing);
    sv.add("C: SYST\nS: 215 UNIX Type: L8");
    // Of the five listed entries, only sub and "a b.mp3" are kept; .hidden, $sys and @eaDir are
    // left out. The trailing slash in /media/ does not double up in the paths.
    ASSERT_EQ(kxftpc_list("/media/"), 2) << kxftpc_last_error();
    std::string sub = kxftpc_item_json(0), file = kxftpc_item_json(1);
    EXPECT_NE(sub.find("\"name\":\"sub\",\"path\":\"/media/sub\",\"folder\":true"),
              std::string::npos) << sub;
    EXPECT_NE(file.find("\"path\":\"/media/a b.mp3\""), std::string::npos) << file;
    EXPECT_EQ(kxftpc_item_json(2), nullptr);
    EXPECT_EQ(kxftpc_item_json(-1), nullptr);
    EXPECT_NE(std::string(kxftpc_session_json()).find("\"dialect\":\"unix\",\"rejected\":0,"),
              std::string::npos);
    const char *elsewhere = "";
    // Items belong to the thread that listed them, so another thread sees none.
    std::thread([&] { elsewhere = kxftpc_item_json(0); }).join();
    EXPECT_EQ(elsewhere, nullptr);
    /* A failing listing empties this thread's items too. */
    EXPECT_EQ(kxftpc_list("/.."), KXFTPC_E_ARG);
    EXPECT_EQ(kxftpc_item_json(0), nullptr);
    EXPECT_PLAYED(sv);
}

TEST_F(engine, dropped_pooled_session_logs_in_once_more_and_lists)
{
    /* The server closes the control connection after the login; the listing's CWD finds out. */
    connect("! hangup\n! reconnect");
    sv.add(k_login).add(k_listing);
    EXPECT_EQ(kxftpc_list("/media"), 2) << kxftpc_last_error();
    EXPECT_PLAYED(sv);
    // Two logins, the first dropped at the hangup, plus the listing's one data connection.
    EXPECT_EQ(sv.dials.size(), 3u);   /* two logins, one data connection */
}

TEST_F(engine, size_falls_back_to_the_parent_listing)
{
    struct {
        const char *path;
        int32_t rc;
        int64_t size;
        const char *msg;
    } cases[] = {
        {"/media/a b.mp3", 1, 123, ""},
        {"/media/sub", KXFTPC_E_NOT_FOUND, 0, "is a folder, not a file"},
        {"/media/none", KXFTPC_E_NOT_FOUND, 0, "no such file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        server one;
        script::g_server = &one;
        kxftpc_set_transport(&script::k_script);
        one.add(k_login);
        // SIZE is answered with 500, so the size comes from the parent listing. Files get their
        // listed size, a folder is refused, and a missing name is not found.
        std::string size = script::size_lines(c.path, "500 Unknown command.") + k_spare;
        one.add(size.c_str()).add(k_listing);
        ASSERT_EQ(kxftpc_connect("ftp.example.net", 21, nullptr, nullptr, 0), KXFTPC_OK);
        int32_t fh = kxftpc_open(c.path);
        EXPECT_EQ(fh, c.rc);
        EXPECT_STREQ(kxftpc_last_error(), c.msg);
        if (fh > 0) {
            EXPECT_EQ(kxftpc_size(fh), c.size);
        }
        EXPECT_PLAYED(one);
        kxftpc_close(fh);
        kxftpc_use_sockets();
    }
}

/* -------------------------------------------------------------------- */
/*  Pool                                                                */
/* -------------------------------------------------------------------- */

std::string login_as(const char *user, const char *password)
{
    return std::string("S: 220 ready\nC: USER ") + user +
           "\nS: 331 Password required\nC: FEAT\nS: 211 End\nC: TYPE I\nS: 530 Log in first\n" +
           "C: PASS " + password + "\nS: 230 Logged in\nC: TYPE I\nS: 200 ok\n";
}

TEST_F(engine, pool_identity_is_host_in_any_case_user_and_exact_password)
{
    server &other = another("ftp.example.net", "192.0.2.2");
    sv.host = "ftp.example.net";
    sv.peer = "192.0.2.1";
    script::g_servers = {&sv, &other};
    sv.add(login_as("bob", "pw-one").c_str());
    other.add(login_as("bob", "pw-two").c_str());

    EXPECT_EQ(kxftpc_connect("ftp.example.net", 21, "bob", "pw-one", 0), KXFTPC_OK);
    // The host matches regardless of case, so this connect reuses sv's session. A different
    // password is a new identity and dials the other script.
    EXPECT_EQ(kxftpc_connect("FTP.Example.NET", 21, "bob", "pw-one", 0), KXFTPC_OK);
    EXPECT_EQ(sv.dials.size(), 1u) << "another case of the host reuses the session";
    EXPECT_EQ(kxftpc_connect("ftp.example.net", 21, "bob", "pw-two", 0), KXFTPC_OK);
    EXPECT_EQ(other.dials.size(), 1u) << "another password logs in anew";
    EXPECT_EQ(kxftpc_connect("ftp.example.net", 21, "bob", "pw-one", 0), KXFTPC_OK);
    // Returning to pw-one reuses the first session: two dials in all.
    EXPECT_EQ(sv.dials.size() + other.dials.size(), 2u);
    EXPECT_PLAYED(sv);
    EXPECT_PLAYED(other);
}

TEST_F(engine, ninth_login_evicts_the_least_recently_used_only_when_it_succeeds)
{
    std::vector<server *> hosts;
    for (int i = 0; i < 9; i++) {
        std::string host = "h" + std::to_string(i), peer = "192.0.2." + std::to_string(i + 1);
        hosts.push_back(&another(host.c_str(), peer.c_str()));
        // h0 to h7 fill the pool's eight sessions. h8 first refuses anonymous, then logs in on its
        // reconnect.
        if (i < 8) hosts[i]->add(k_login);
    }
    script::g_servers = hosts;
    hosts[0]->add(script::size_lines("/x", "213 3").c_str()).add(k_spare).add("C: QUIT\nS: 221 Goodbye.");
    hosts[7]->add("C: SYST\nS: 215 UNIX Type: L8");
    hosts[8]->add(R"(
        S: 220 ready
        C: USER anonymous
        S: 530 This FTP server is anonymous-free.
        C: FEAT
        S: 530 Please login with USER and PASS.
        C: TYPE I
        S: 530 Please login with USER and PASS.
        ! reconnect
    )").add(k_login);

    ASSERT_EQ(kxftpc_connect("h0", 21, nullptr, nullptr, 0), KXFTPC_OK);
    int32_t fh = kxftpc_open("/x");
    ASSERT_EQ(fh, 1);
    for (int i = 1; i < 8; i++)
        ASSERT_EQ(kxftpc_connect(hosts[i]->host.c_str(), 21, nullptr, nullptr, 0), KXFTPC_OK);
    /* h0 is the least recently used. A failed ninth login changes nothing. */
    EXPECT_EQ(kxftpc_connect("h8", 21, nullptr, nullptr, 0), KXFTPC_E_AUTH);
    // The failed ninth login evicts nothing. h0 still has its last command as the EPSV of its
    // open, with no QUIT.
    EXPECT_EQ(hosts[0]->sent.back(), "EPSV") << "the SIZE, CWD and EPSV sent together, no QUIT";
    EXPECT_EQ(kxftpc_size(fh), 3);
    // The current session stays h7, the last successful connect.
    EXPECT_NE(std::string(kxftpc_session_json()).find("\"host\":\"h7\""), std::string::npos);

    // This time the login succeeds, so h0, the least recently used, is evicted with QUIT, and its
    // handle is detached.
    ASSERT_EQ(kxftpc_connect("h8", 21, nullptr, nullptr, 0), KXFTPC_OK);
    EXPECT_PLAYED(*hosts[0]);   /* QUIT on eviction */
    char b[4];
    EXPECT_EQ(kxftpc_read_at(fh, 0, b, 4), KXFTPC_E_CONN);
    EXPECT_STREQ(kxftpc_last_error(),
                 "the handle's connection was closed (disconnect / transport change)");
    // Connecting to h1 through h8 again reuses every pooled session. h1 to h7 are each dialled
    // only once.
    for (int i = 1; i < 9; i++) {
        EXPECT_EQ(kxftpc_connect(hosts[i]->host.c_str(), 21, nullptr, nullptr, 0), KXFTPC_OK);
        EXPECT_PLAYED(*hosts[i]);
    }
    for (int i = 1; i < 8; i++) EXPECT_EQ(hosts[i]->dials.size(), 1u) << hosts[i]->host;
}

/* -------------------------------------------------------------------- */
/*  Transport selection                                                 */
/* -------------------------------------------------------------------- */

TEST_F(engine, unusable_transport_tables_change_nothing)
{
    connect();
    // A table missing read, or with version 0, is refused with no effect: the pooled session is
    // still reused, without a second dial.
    kxftpc_transport bad = script::k_script;
    bad.read = nullptr;
    EXPECT_EQ(kxftpc_set_transport(&bad), KXFTPC_E_ARG);
    bad = script::k_script;
    bad.version = 0;
    EXPECT_EQ(kxftpc_set_transport(&bad), KXFTPC_E_ARG);
    EXPECT_EQ(kxftpc_connect("ftp.example.net", 21, nullptr, nullptr, 0), KXFTPC_OK);
    EXPECT_EQ(sv.dials.size(), 1u) << "the pooled session survived";
    EXPECT_PLAYED(sv);
}

TEST_F(engine, host_table_is_copied_and_may_be_freed_at_once)
{
    // The table is zeroed and freed right after it is set. The connect and listing that follow can
    // only work if the engine keeps its own copy.
    auto *table = new kxftpc_transport(script::k_script_plain);
    ASSERT_EQ(kxftpc_set_transport(table), KXFTPC_OK);
    memset(table, 0, sizeof *table);
    delete table;
    // With no peer_ip entry, the EPSV port is dialled at the host name, as the second dial shows.
    sv.peer = "";   /* the table has no peer_ip: passive connections go to the host */
    connect(R"(
        C: CWD /media
        S: 250 ok
        C: EPSV
        S: 229 Entering Extended Passive Mode (|||40001|)
        C: LIST
        S: 150 Here comes the directory listing.
        S: 226 Directory send OK.
    )");
    EXPECT_EQ(kxftpc_list("/media"), 0) << kxftpc_last_error();
    EXPECT_EQ(sv.dials.at(1), "ftp.example.net:40001");
    EXPECT_PLAYED(sv);
}

}  // namespace
