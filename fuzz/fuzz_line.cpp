// One listing line through the dispatcher: first byte picks the hint, the rest is the line.
#include "fuzz_check.h"
#include "kxftpc_internal.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    int hint = (int)data[0] - 1;   /* -1..254: hints in and out of range */
    kxftpc_entry e;
    int dialect = -9;
    int r = kxftpc_parse_line((const char *)data + 1, size - 1, hint, 1718452800, &e, &dialect);
    FUZZ_CHECK(r >= -1 && r <= 3);
    FUZZ_CHECK(dialect >= 0 && dialect <= 4);
    if (r == -1) FUZZ_CHECK(dialect == 0 && !e.name && !e.link);
    if (r >= 0 && r <= 2) {
        FUZZ_CHECK(e.name && e.kind == r && strlen(e.name) >= 1 && strlen(e.name) <= 1024);
        FUZZ_CHECK(!strchr(e.name, '/') && strcmp(e.name, ".") && strcmp(e.name, ".."));
        FUZZ_CHECK(dialect >= 1);
    }
    kxftpc_entry_free(&e);
    return 0;
}
