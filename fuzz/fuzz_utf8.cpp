// UTF-8 repair in place: the result is valid UTF-8 of the same length, and valid text is kept.
#include "fuzz_check.h"
#include "kxftpc_internal.h"

#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s((const char *)data, size);
    s = s.c_str();   /* a C text ends at its first NUL */
    std::string before = s;
    kxftpc_utf8_fix(s.data());
    FUZZ_CHECK(strlen(s.c_str()) == before.size());
    FUZZ_CHECK(kxftpc_utf8_ok(s.data(), s.size()));
    if (kxftpc_utf8_ok(before.data(), before.size())) FUZZ_CHECK(s == before);
    return 0;
}
