// Passive replies: the input is "reply\0control peer" (the peer optional). Ports stay in range,
// host texts stay inside their areas, and the exported probe agrees with the parsers.
#include "fuzz_check.h"
#include "kxftpc_internal.h"

#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    size_t cut = in.find('\0');
    std::string reply = in.substr(0, cut);
    bool has_peer = cut != std::string::npos;
    std::string peer = has_peer ? in.substr(cut + 1).c_str() : "";

    char host[64], said[32];
    memset(host, 'X', sizeof host);
    int32_t nat = 5;
    int port = kxftpc_parse_pasv(reply.c_str(), has_peer ? peer.c_str() : nullptr, host,
                                 sizeof host, &nat, said, sizeof said);
    FUZZ_CHECK(port == -1 || (port >= 1 && port <= 65535));
    FUZZ_CHECK(nat == 0 || nat == 1);
    if (port > 0) {
        FUZZ_CHECK(memchr(host, 0, sizeof host));
        FUZZ_CHECK(kxftpc_ip_private(said) == 0 || kxftpc_ip_private(said) == 1);
        /* Only the port is the server's: the data connection goes to the control peer. */
        if (!peer.empty()) FUZZ_CHECK(!strncmp(host, peer.c_str(), sizeof host - 1));
        else FUZZ_CHECK(!strcmp(host, said));
    }
    int ep = kxftpc_parse_epsv(reply.c_str());
    FUZZ_CHECK(ep == -1 || (ep >= 1 && ep <= 65535));
    kxftpc_ip_private(reply.c_str());

    char out[16];
    int32_t r = kxftpc_pasv_target(reply.c_str(), has_peer ? peer.c_str() : nullptr, out,
                                   sizeof out);
    FUZZ_CHECK(r == KXFTPC_E_FAIL || r == KXFTPC_E_TOO_SMALL || (r >= 1 && r <= 65535));
    if (reply.compare(0, 3, "229") != 0) {
        if (port > 0) FUZZ_CHECK(r == port || r == KXFTPC_E_TOO_SMALL);
        else FUZZ_CHECK(r == KXFTPC_E_FAIL);
    }
    const char *doc = kxftpc_result_json();
    FUZZ_CHECK(kxftpc_utf8_ok(doc, strlen(doc)));
    return 0;
}
