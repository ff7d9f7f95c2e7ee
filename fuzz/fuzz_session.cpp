// A whole session against a hostile server: the input is everything the server sends on the
// control connection, then "\0\0\0", then what every data connection serves. The client logs
// in, lists a folder (with link probes), asks a size, reads a range and aborts, whatever the
// replies say. Messages stay valid UTF-8 and never show the password; no transfer is left half
// open; the read-ahead keeps its invariant.
#include "fuzz_check.h"
#include "kxftpc_internal.h"

#include <string.h>

#include <string>

namespace {

const char k_password[] = "s3cr3t-pw";

struct stream {
    std::string bytes;
    size_t off = 0;
    bool control = false;
    int reads = 0;
};

std::string g_ctrl, g_data;
bool g_ctrl_open = false;

/* The first connection is the control connection; every later one serves the data part. */
int f_connect(void *, const char *, unsigned, int, void **out, char *, int)
{
    stream *s = new stream;
    s->control = !g_ctrl_open;
    s->bytes = s->control ? g_ctrl : g_data;
    g_ctrl_open = true;
    *out = s;
    return 0;
}

int f_write(void *, void *, const void *, int len, int)
{
    return len;
}

int f_read(void *, void *h, void *buf, int cap, int)
{
    stream *s = (stream *)h;
    if (s->off >= s->bytes.size()) return s->control ? -2 : 0;
    /* Vary the piece sizes so that lines straddle reads. */
    size_t n = 1 + (size_t)(s->reads++ * 131 + 7) % 600;
    if (n > s->bytes.size() - s->off) n = s->bytes.size() - s->off;
    if (n > (size_t)cap) n = (size_t)cap;
    memcpy(buf, s->bytes.data() + s->off, n);
    s->off += n;
    return (int)n;
}

void f_close(void *, void *h)
{
    delete (stream *)h;
}

const kxftpc_transport k_t = {1, nullptr, f_connect, f_write, f_read, f_close, nullptr, nullptr};

void check(const kxftpc_sess &s, const char *msg)
{
    FUZZ_CHECK(memchr(msg, 0, 512));
    FUZZ_CHECK(kxftpc_utf8_ok(msg, strlen(msg)));
    FUZZ_CHECK(!strstr(msg, k_password));
    FUZZ_CHECK(s.ctrl.pos <= s.ctrl.fill && s.ctrl.fill <= sizeof s.ctrl.buf);
    FUZZ_CHECK(s.xfer.running || !s.xfer.conn.handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    size_t cut = in.find(std::string("\0\0\0", 3));
    g_ctrl = in.substr(0, cut);
    g_data = cut == std::string::npos ? "" : in.substr(cut + 3);
    g_ctrl_open = false;

    kxftpc_sess s = {};
    s.host = kxftpc_strdup("ftp.example.net");
    s.user = kxftpc_strdup("anonymous");
    s.password = kxftpc_strdup(k_password);
    s.port = 21;
    s.transport = &k_t;
    char msg[512] = "";
    if (kxftpc_sess_login(&s, msg, sizeof msg) == KXFTPC_OK) {
        check(s, msg);
        kxftpc_entries e = {};
        kxftpc_do_list(&s, "/m", &e, msg, sizeof msg);
        check(s, msg);
        for (size_t i = 0; i < e.count; i++) FUZZ_CHECK(e.items[i].name && e.items[i].kind >= 0);
        kxftpc_entries_free(&e);
        int64_t size;
        kxftpc_do_size(&s, "/m/f", &size, msg, sizeof msg);
        check(s, msg);
        if (kxftpc_start_retr(&s, "/m/f", 5, 1, msg, sizeof msg) == KXFTPC_OK) {
            char buf[64];
            int n = kxftpc_xfer_read(&s, buf, sizeof buf, msg, sizeof msg);
            FUZZ_CHECK(n <= (int)sizeof buf);
            check(s, msg);
        }
        kxftpc_abort_xfer(&s, msg, sizeof msg);
        check(s, msg);
    }
    check(s, msg);
    kxftpc_sess_drop(&s, 1);
    FUZZ_CHECK(!s.connected && !s.ctrl.handle && !s.xfer.conn.handle);
    free(s.host);
    free(s.user);
    free(s.password);
    return 0;
}
