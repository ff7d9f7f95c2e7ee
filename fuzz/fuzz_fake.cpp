// The simulated server under hostile clients: the input is "options\0commands". Each option
// line "name=value" is set, then each command line is written to a control connection; a
// passive reply opens the data connection, which is read to its end or closed early. Replies
// stay CR LF terminated, reads stay within their buffers, and every record is released.
#include "fuzz_check.h"
#include "kxftpc_internal.h"

#include <stdio.h>
#include <string.h>

#include <string>

static const kxftpc_transport *T = kxftpc_fake_transport();

static std::string drain(void *h)
{
    std::string s;
    char buf[512];
    int n;
    while ((n = T->read(nullptr, h, buf, sizeof buf, 0)) > 0) {
        FUZZ_CHECK(n <= (int)sizeof buf);
        s.append(buf, (size_t)n);
    }
    FUZZ_CHECK(n == 0 || n == -2);
    return s;
}

static unsigned passive_port(const std::string &r)
{
    unsigned port = 0, a, b, c, d, p1, p2;
    size_t at;
    if ((at = r.find("229 ")) != std::string::npos)
        sscanf(r.c_str() + at, "229 Entering Extended Passive Mode (|||%u|)", &port);
    else if ((at = r.find("227 ")) != std::string::npos &&
             sscanf(r.c_str() + at, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", &a, &b, &c, &d,
                    &p1, &p2) == 6)
        port = p1 * 256 + p2;
    return port;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    size_t cut = in.find('\0');
    std::string opts = in.substr(0, cut), cmds = cut == std::string::npos ? "" : in.substr(cut + 1);

    kxftpc_fake_reset();
    kxftpc_fake_add("/pub/f.bin", 0, 100000, 1700000000, nullptr);
    kxftpc_fake_add("/pub/sub", 1, -1, 0, nullptr);
    kxftpc_fake_add("/pub/ln", 2, -1, 0, "f.bin");
    kxftpc_fake_add("/loop", 2, -1, 0, "/loop");
    for (size_t p = 0; p < opts.size();) {
        size_t e = opts.find('\n', p);
        std::string line = opts.substr(p, e == std::string::npos ? std::string::npos : e - p);
        size_t eq = line.find('=');
        if (eq != std::string::npos) kxftpc_fake_set(line.substr(0, eq).c_str(), line.c_str() + eq + 1);
        p = e == std::string::npos ? opts.size() : e + 1;
    }

    void *ctl = nullptr, *dat = nullptr;
    char err[256] = "";
    if (T->connect(nullptr, "192.0.2.21", 21, 0, &ctl, err, sizeof err) == 0) {
        drain(ctl);
        for (size_t p = 0; p < cmds.size();) {
            size_t e = cmds.find('\n', p);
            size_t n = (e == std::string::npos ? cmds.size() : e + 1) - p;
            int w = T->write(nullptr, ctl, cmds.data() + p, (int)n, 0);
            FUZZ_CHECK(w == (int)n || w == -1);
            std::string r = drain(ctl);
            FUZZ_CHECK(r.empty() || (r.size() >= 2 && r.compare(r.size() - 2, 2, "\r\n") == 0));
            if (unsigned port = passive_port(r)) {
                T->close(nullptr, dat);
                dat = nullptr;
                T->connect(nullptr, "192.0.2.21", port, 0, &dat, err, sizeof err);
            }
            if (dat && (n & 1)) {   /* odd lines read the data to its end, even ones leave it */
                char buf[4096];
                while (T->read(nullptr, dat, buf, sizeof buf, 0) > 0) {
                }
            }
            p += n;
        }
    }
    T->close(nullptr, dat);
    T->close(nullptr, ctl);
    kxftpc_fake_reset();
    return 0;
}
