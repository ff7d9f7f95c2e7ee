// Path escaping: the escaped form is UTF-8 and unescapes to the raw path, for every raw path
// without NUL, CR or LF (the bytes a path can never carry).
#include "fuzz_check.h"
#include "kxftpc_internal.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *raw = (const char *)data;
    if (memchr(raw, 0, size) || memchr(raw, '\r', size) || memchr(raw, '\n', size)) return 0;
    char *esc = kxftpc_path_escape(raw, size);
    FUZZ_CHECK(esc);
    FUZZ_CHECK(kxftpc_utf8_ok(esc, strlen(esc)));
    char msg[128];
    char *back = kxftpc_path_unescape(esc, msg, sizeof msg);
    FUZZ_CHECK(back);
    FUZZ_CHECK(strlen(back) == size && !memcmp(back, raw, size));
    free(back);
    free(esc);
    return 0;
}
