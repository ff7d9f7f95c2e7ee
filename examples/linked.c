/*
 * The smallest host that links libkxftpc directly (instead of loading it as a plug-in): it
 * builds with `pkg-config --cflags --libs kxftpc` or with find_package(kxftpc) and the target
 * kxftpc::kxftpc, and shows the library's version and one of its parsing probes.
 */
#include <stdio.h>
#include <string.h>

#include <kxftpc.h>

int main(void)
{
    char name[64];
    /* "你好.mp3" as a Chinese Windows server sends it, in GBK. */
    int32_t n = kxftpc_decode_name("\xC4\xE3\xBA\xC3.mp3", name, (int32_t)sizeof name);
    printf("libkxftpc %s, runtime type %s, GBK name decoded to %s\n", kxftpc_version(),
           kxftpc_runtime_type(), n > 0 ? name : kxftpc_last_error());
    return n == 10 && strcmp(name, "\xE4\xBD\xA0\xE5\xA5\xBD.mp3") == 0 ? 0 : 1;
}
