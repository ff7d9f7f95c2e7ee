// Listing bodies: first byte picks the hint (0..4 and one out of range), the rest is the body.
// Every entry must satisfy the record's invariants and write a UTF-8 JSON document.
#include "fuzz_check.h"
#include "kxftpc_internal.h"

#include <string.h>

static void check_entry(const kxftpc_entry &e)
{
    FUZZ_CHECK(e.name);
    size_t n = strlen(e.name);
    FUZZ_CHECK(n >= 1 && n <= 1024);
    FUZZ_CHECK(!strchr(e.name, '/'));
    FUZZ_CHECK(strcmp(e.name, ".") && strcmp(e.name, ".."));
    FUZZ_CHECK(e.kind >= 0 && e.kind <= 2);
    FUZZ_CHECK(e.folder == (e.kind == 1));
    FUZZ_CHECK(e.size >= -1 && (e.kind != 1 || e.size == -1));
    // Dates run from 1900-01-01 to 9999-12-31; those before 1970 are negative times.
    FUZZ_CHECK(e.mtime >= -2208988800LL && e.mtime <= 253402300799LL);
    FUZZ_CHECK(!e.link || e.kind == 2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    int hint = data[0] % 6;
    kxftpc_entries l = {};
    char msg[256];
    int rc = kxftpc_parse_body((const char *)data + 1, size - 1, hint, 1718452800, &l, msg,
                               sizeof msg);
    FUZZ_CHECK(rc == 0 || rc == KXFTPC_E_FAIL);
    FUZZ_CHECK(l.count <= 100000 && l.count <= l.cap && l.rejected >= 0);
    FUZZ_CHECK(l.dialect >= 0 && l.dialect <= 4 && (l.count == 0) == (l.dialect == 0));
    kxftpc_buf doc = {};
    for (size_t i = 0; i < l.count; i++) {
        check_entry(l.items[i]);
        FUZZ_CHECK(kxftpc_entry_json(&doc, &l.items[i], l.items[i].name, "h", 21) == 0);
    }
    FUZZ_CHECK(!doc.len || kxftpc_utf8_ok(doc.data, doc.len));
    kxftpc_buf_free(&doc);
    kxftpc_entries_free(&l);
    return 0;
}
