// Display names: always valid UTF-8; a valid UTF-8 name comes back byte for byte.
#include "fuzz_check.h"
#include "kxftpc_internal.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *raw = (const char *)data;
    char *s = kxftpc_name_display(raw, size);
    FUZZ_CHECK(s);
    size_t n = strlen(s);
    FUZZ_CHECK(kxftpc_utf8_ok(s, n));
    if (kxftpc_utf8_ok(raw, size) && !memchr(raw, 0, size))
        FUZZ_CHECK(n == size && !memcmp(s, raw, size));
    free(s);
    return 0;
}
