// The exported frame: the result writer, the size-probe wrapper, publishing into per-thread
// texts, the constant exports and the refusals of downloads and writes.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>

namespace {

// The document every succeeding stub returns; sizeof k_doc counts its terminator, so it is the
// smallest out_len that fits it.
const char k_doc[] = "{\"items\":[{\"name\":\"a\"}]}";
// Error text for a buffer that is too short; the SizeProbeRules cases pair it with return code -9.
const char k_small[] = "output buffer too small";
// The exact refusal texts for downloads and for enabling writes; the tests compare them byte for
// byte.
const char k_download[] = "FTP has no download capability (the legacy DownloadAsync returned null)";
const char k_writes[] = "FTP is read-only: the engine has no write operation";

// Forwarder stubs for flat: each ignores both string arguments and answers through emit, so the
// cases test flat's buffer rules apart from any real operation.
int32_t succeeds(const char *, const char *, char *out, int32_t out_len)
{
    return emit(KXFTPC_OK, nullptr, k_doc, out, out_len, nullptr);
}
// Fails with a message but no document, so the published result stays empty.
int32_t fails(const char *, const char *, char *out, int32_t out_len)
{
    return emit(KXFTPC_E_NOT_FOUND, "no such file", nullptr, out, out_len, nullptr);
}
// Succeeds with an empty document; the last SizeProbeRules case shows that probing it gives the
// too-small answer.
int32_t succeeds_empty(const char *, const char *, char *out, int32_t out_len)
{
    return emit(KXFTPC_OK, nullptr, "", out, out_len, nullptr);
}

// Builds the expected error document by plain concatenation, so it only matches messages with
// nothing that needs JSON escaping; the escaping case writes its expected document out by hand.
std::string error_doc(const char *msg) { return std::string("{\"error\":\"") + msg + "\"}"; }

// A buffer with a guard byte after it, so a write past out_len shows.
struct out_buf {
    // 2048 bytes, more than any out_len the tests pass, so the '#' fill beyond out_len acts as the
    // guard.
    char bytes[2048];
    explicit out_buf() { memset(bytes, '#', sizeof bytes); }
    // True when every byte from `from` to the end still holds '#'; from 0 means nothing was
    // written at all.
    bool untouched(size_t from = 0) const
    {
        for (size_t i = from; i < sizeof bytes; i++)
            if (bytes[i] != '#') return false;
        return true;
    }
};

}  // namespace

TEST(Emit, SuccessNeedsRoomForTheTerminator)
{
    const int32_t need = (int32_t)sizeof k_doc;   // length + 1
    out_buf b;
    // With exactly length + 1 bytes, emit writes the document and its terminator and nothing after
    // them.
    EXPECT_EQ(emit(KXFTPC_OK, nullptr, k_doc, b.bytes, need, nullptr), KXFTPC_OK);
    EXPECT_STREQ(b.bytes, k_doc);
    EXPECT_TRUE(b.untouched(need));
    // Success clears the error text and publishes the document, whatever happens to the buffer.
    EXPECT_STREQ(kxftpc_last_error(), "");
    EXPECT_STREQ(kxftpc_result_json(), k_doc);

    out_buf s;
    // One byte short: emit writes only an empty string, sets the too-small text, and still
    // publishes the document so the caller can read it or size a retry.
    EXPECT_EQ(emit(KXFTPC_OK, nullptr, k_doc, s.bytes, need - 1, nullptr), KXFTPC_E_TOO_SMALL);
    EXPECT_EQ(s.bytes[0], 0);
    EXPECT_TRUE(s.untouched(1));
    EXPECT_STREQ(kxftpc_last_error(), k_small);
    EXPECT_STREQ(kxftpc_result_json(), k_doc);   // still available

    // Zero and negative lengths, INT32_MIN included, leave the buffer untouched, without even a
    // terminator.
    for (int32_t len : {0, -1, INT32_MIN}) {
        out_buf n;
        EXPECT_EQ(emit(KXFTPC_OK, nullptr, k_doc, n.bytes, len, nullptr), KXFTPC_E_TOO_SMALL);
        EXPECT_TRUE(n.untouched()) << "out_len " << len;
        EXPECT_STREQ(kxftpc_result_json(), k_doc);
    }
    // A null buffer with a positive length is also answered as too small.
    EXPECT_EQ(emit(KXFTPC_OK, nullptr, k_doc, nullptr, 100, nullptr), KXFTPC_E_TOO_SMALL);
}

TEST(Emit, ErrorDocumentFitsOrLeavesAnEmptyBufferButKeepsItsCode)
{
    // The document escapes the quote as \" and the newline as \n, while the error text keeps them
    // raw.
    const std::string doc = "{\"error\":\"bad \\\"x\\\"\\nline\"}";
    out_buf b;
    // doc.size() + 1 bytes fit; the failure code comes back unchanged rather than a size code.
    EXPECT_EQ(emit(KXFTPC_E_FAIL, "bad \"x\"\nline", nullptr, b.bytes, (int32_t)doc.size() + 1,
                   nullptr),
              KXFTPC_E_FAIL);
    EXPECT_EQ(std::string(b.bytes), doc);
    EXPECT_STREQ(kxftpc_last_error(), "bad \"x\"\nline");
    // A failure publishes an empty result document.
    EXPECT_STREQ(kxftpc_result_json(), "");

    out_buf s;
    // One byte short: the buffer gets only an empty string, yet the return stays KXFTPC_E_FAIL, so
    // a size problem never hides the caller's error.
    EXPECT_EQ(emit(KXFTPC_E_FAIL, "bad \"x\"\nline", nullptr, s.bytes, (int32_t)doc.size(),
                   nullptr),
              KXFTPC_E_FAIL);
    EXPECT_EQ(s.bytes[0], 0);
    EXPECT_TRUE(s.untouched(1));
    EXPECT_STREQ(kxftpc_last_error(), "bad \"x\"\nline");

    // With no message, no buffer and zero length, emit still returns the given code and clears the
    // error text.
    EXPECT_EQ(emit(KXFTPC_E_CONN, nullptr, nullptr, nullptr, 0, nullptr), KXFTPC_E_CONN);
    EXPECT_STREQ(kxftpc_last_error(), "");
}

TEST(Emit, MessagesAreCutTo639BytesAndRepaired)
{
    // Worked cuts: 700 bytes keep the first 639; 638 a's plus the two-byte é is 640 bytes, and the
    // cut leaves é's lead byte alone, repaired to one '?'; 637 a's plus a three-byte character
    // leave two of its bytes, each a '?'; invalid bytes in a short message each become '?'.
    struct { std::string msg, text; } cases[] = {
        {std::string(639, 'm'), std::string(639, 'm')},
        {std::string(700, 'm'), std::string(639, 'm')},
        {std::string(638, 'a') + "\xc3\xa9", std::string(638, 'a') + "?"},   // cut inside é
        {std::string(637, 'a') + "\xe2\x99\xaa", std::string(637, 'a') + "??"},
        {"caf\xe9 \xff", "caf? ?"},
    };
    for (auto &c : cases) {
        out_buf b;
        EXPECT_EQ(emit(KXFTPC_E_FAIL, c.msg.c_str(), nullptr, b.bytes, sizeof b.bytes, nullptr),
                  KXFTPC_E_FAIL);
        EXPECT_EQ(std::string(kxftpc_last_error()), c.text);
        // The error document carries the cut and repaired text, not the original message.
        EXPECT_EQ(std::string(b.bytes), error_doc(c.text.c_str()));
    }
}

TEST(Emit, PasswordIsMaskedInTextAndDocument)
{
    // Only the password is set; emit replaces each occurrence of it with ***.
    kxftpc_cfg cfg = {};
    char pw[] = "s3cretPW!";
    cfg.password = pw;
    out_buf b;
    emit(KXFTPC_E_AUTH, "PASS s3cretPW!: 530 Login incorrect for s3cretPW!", nullptr, b.bytes,
         sizeof b.bytes, &cfg);
    EXPECT_STREQ(kxftpc_last_error(), "PASS ***: 530 Login incorrect for ***");
    EXPECT_EQ(std::string(b.bytes), error_doc("PASS ***: 530 Login incorrect for ***"));

    // A password that straddles the cut must not leave its first bytes behind.
    std::string msg = std::string(634, 'x') + " s3cretPW! tail";
    emit(KXFTPC_E_AUTH, msg.c_str(), nullptr, b.bytes, sizeof b.bytes, &cfg);
    // Masking runs before the cut: the 649-byte message masks to 643 bytes, and cutting to 639
    // keeps the 634 x's and " *** "; cutting first would have left "s3cr" behind.
    EXPECT_EQ(std::string(kxftpc_last_error()), std::string(634, 'x') + " *** ");
    // The document is built from the masked text as well, so no prefix of the password survives in
    // it.
    EXPECT_EQ(strstr(b.bytes, "s3c"), nullptr) << b.bytes + 600;
}

TEST(Flat, SizeProbeRules)
{
    struct {
        const char *name;
        kxftpc_forwarder fw;
        // false passes a null buffer, which makes the call a size probe.
        bool has_out;
        int32_t out_len;
        int32_t rc;
        const char *out, *error, *result;   // out NULL: buffer untouched
    } cases[] = {
        {"probe, success", succeeds, false, 0, 0, nullptr, "", k_doc},
        {"negative length, success", succeeds, true, -1, 0, nullptr, "", k_doc},
        {"zero length, success", succeeds, true, 0, 0, nullptr, "", k_doc},
        {"exact fit", succeeds, true, (int32_t)sizeof k_doc, 0, k_doc, "", k_doc},
        {"one byte short", succeeds, true, (int32_t)sizeof k_doc - 1, -9, "", k_small, k_doc},
        {"probe, failure", fails, false, 0, -2, nullptr, "no such file", ""},
        {"failure into a buffer", fails, true, 100, -2, "{\"error\":\"no such file\"}",
         "no such file", ""},
        {"probe, empty document", succeeds_empty, false, 0, -9, nullptr, k_small, ""},
    };
    for (auto &c : cases) {
        out_buf b;
        // Stale texts are published first, so each case shows that flat replaced both of them.
        kxftpc_publish(KXFTPC_E_FAIL, "stale", "stale");
        // A probe returns the forwarder's code without writing; a successful probe leaves the
        // document in kxftpc_result_json for the caller to size, but an empty success document is
        // answered as too small (-9).
        EXPECT_EQ(flat(c.fw, "a", "b", c.has_out ? b.bytes : nullptr, c.out_len), c.rc) << c.name;
        if (c.out) EXPECT_STREQ(b.bytes, c.out) << c.name;
        else EXPECT_TRUE(b.untouched()) << c.name;
        EXPECT_STREQ(kxftpc_last_error(), c.error) << c.name;
        EXPECT_STREQ(kxftpc_result_json(), c.result) << c.name;
    }
}

TEST(Frame, ConstantsAndTable)
{
    EXPECT_STREQ(kxftpc_version(), "1.0.0");
    EXPECT_STREQ(kxftpc_runtime_type(), "FTP");
    EXPECT_EQ(kxftpc_caps(), 35);
    const kxftpc_handler *h = kxrch_get();
    ASSERT_NE(h, nullptr);
    // Repeated calls return the same table pointer.
    EXPECT_EQ(h, kxrch_get());
    EXPECT_STREQ(h->runtime_type, "FTP");
    EXPECT_EQ(h->caps, 35);
    // All four entry points are set, download included, even though it only refuses.
    EXPECT_TRUE(h->validate && h->list && h->stream_url && h->download);
}

TEST(Frame, DownloadIsRefusedWhateverTheArguments)
{
    const std::string doc = error_doc(k_download);
    // The lengths: 1024 and doc.size() + 1 fit, doc.size() is one byte short, and 0 and -5 are not
    // writable at all.
    struct { const char *settings, *entry; int32_t len; bool fits; } cases[] = {
        {nullptr, nullptr, 1024, true},
        {"{\"HostName\":\"h\"}", "{\"path\":\"/a\"}", (int32_t)doc.size() + 1, true},
        {"not json", "", (int32_t)doc.size(), false},
        {nullptr, nullptr, 0, false},
        {nullptr, nullptr, -5, false},
    };
    for (auto &c : cases) {
        out_buf b;
        // Settings and entry make no difference: every case gets the refusal code and text.
        EXPECT_EQ(kxftpc_download(c.settings, c.entry, b.bytes, c.len), KXFTPC_E_UNSUPPORTED);
        // Three outcomes: the document when it fits, only an empty string when the length is
        // positive but short, and an untouched buffer for zero or negative lengths.
        if (c.fits) EXPECT_EQ(std::string(b.bytes), doc);
        else if (c.len > 0) EXPECT_EQ(b.bytes[0], 0);
        else EXPECT_TRUE(b.untouched());
        EXPECT_STREQ(kxftpc_last_error(), k_download);
        EXPECT_STREQ(kxftpc_result_json(), "");
    }
    EXPECT_EQ(kxftpc_download(nullptr, nullptr, nullptr, 0), KXFTPC_E_UNSUPPORTED);
    // The handler table's download takes one more leading argument and gives the same refusal.
    EXPECT_EQ(kxrch_get()->download(nullptr, nullptr, nullptr, nullptr, 0), KXFTPC_E_UNSUPPORTED);
    EXPECT_STREQ(kxftpc_last_error(), k_download);
}

TEST(Frame, WritesAreRefusedAndNonPublishingCallsKeepTheTexts)
{
    // Any nonzero argument is refused, -7 as well as 1.
    EXPECT_EQ(kxftpc_allow_writes(1), KXFTPC_E_UNSUPPORTED);
    EXPECT_EQ(kxftpc_allow_writes(-7), KXFTPC_E_UNSUPPORTED);
    // None of these publish, so the refusal text from above is still there afterwards.
    kxftpc_version();
    kxftpc_caps();
    kxrch_get();
    kxftpc_set_clock(0);
    EXPECT_STREQ(kxftpc_last_error(), k_writes);
    EXPECT_STREQ(kxftpc_result_json(), "");

    // allow_writes(0) succeeds and publishes empty texts, which replace the "{}" published here.
    kxftpc_publish(KXFTPC_OK, "ignored", "{}");
    EXPECT_EQ(kxftpc_allow_writes(0), KXFTPC_OK);
    EXPECT_STREQ(kxftpc_last_error(), "");
    EXPECT_STREQ(kxftpc_result_json(), "");
}

TEST(Frame, PublishRepairsTheErrorTextButNotTheDocument)
{
    // Invalid bytes in the error text become '?'; the document is stored byte for byte.
    kxftpc_publish(KXFTPC_E_FAIL, "caf\xe9", "{\"x\":\"\xe9\"}");
    EXPECT_STREQ(kxftpc_last_error(), "caf?");
    EXPECT_STREQ(kxftpc_result_json(), "{\"x\":\"\xe9\"}");
    // On success the message is dropped, and a null document is published as empty.
    kxftpc_publish(KXFTPC_OK, "dropped on success", nullptr);
    EXPECT_STREQ(kxftpc_last_error(), "");
    EXPECT_STREQ(kxftpc_result_json(), "");
    // A failure with no message publishes an empty error text.
    kxftpc_publish(KXFTPC_E_FAIL, nullptr, nullptr);
    EXPECT_STREQ(kxftpc_last_error(), "");
}

// Each thread has its own pair; a thread's texts are freed when it ends (the sanitizer build's
// leak check fails this test otherwise).
TEST(Frame, TextsArePerThread)
{
    kxftpc_publish(KXFTPC_E_FAIL, "main thread", "main doc");
    std::string other_before_err = "?", other_before_doc = "?", other_after;
    // A new thread starts with empty texts of its own, not the main thread's.
    std::thread t([&] {
        other_before_err = kxftpc_last_error();
        other_before_doc = kxftpc_result_json();
        // Each refusal replaces the thread's texts; the thread ends still holding one pair, which
        // must be freed with it.
        for (int i = 0; i < 3; i++) kxftpc_allow_writes(1);
        other_after = kxftpc_last_error();
    });
    t.join();
    EXPECT_EQ(other_before_err, "");
    EXPECT_EQ(other_before_doc, "");
    EXPECT_EQ(other_after, k_writes);
    // The other thread's calls left the main thread's texts as they were.
    EXPECT_STREQ(kxftpc_last_error(), "main thread");
    EXPECT_STREQ(kxftpc_result_json(), "main doc");
}

TEST(Frame, OperationsAnswerWithTheSettingsRefusal)
{
    using op = int32_t (*)(const char *, char *, int32_t);
    // The lambdas fit list_json and stream_url to validate's signature by fixing their second
    // argument, so one loop checks the settings refusal shared by all three.
    op ops[] = {
        kxftpc_validate,
        [](const char *s, char *o, int32_t n) { return kxftpc_list_json(s, "/x", o, n); },
        [](const char *s, char *o, int32_t n) { return kxftpc_stream_url(s, "{}", o, n); },
    };
    for (op f : ops) {
        out_buf b;
        EXPECT_EQ(f(nullptr, b.bytes, sizeof b.bytes), KXFTPC_E_ARG);
        EXPECT_EQ(std::string(b.bytes), error_doc("settings are NULL or larger than 1 MiB"));
        // "[]" is JSON but not an object; with a null buffer and zero length the code and the
        // error text still come back.
        EXPECT_EQ(f("[]", nullptr, 0), KXFTPC_E_ARG);
        EXPECT_STREQ(kxftpc_last_error(), "settings are not a JSON object");
    }
}
