/*
 * The socket transport: plain TCP without TLS, over the socket helpers of kxftpc_net.cpp
 * (non-blocking, close-on-exec descriptors; every wait a poll() with the caller's time-out; no
 * SIGPIPE). Keeps no state.
 */
#include "kxftpc_internal.h"
#include "kxftpc_net.h"

#include <stdio.h>
#include <unistd.h>

static constexpr char k_msg_oom[] = "out of memory";

/* The handle is a heap cell holding the descriptor. */
struct sock_cell {
    int fd;
};

static int s_connect(void *, const char *host, unsigned port, int timeout, void **handle_out,
                     char *err, int err_size)
{
    *handle_out = nullptr;
    int fd = -1;
    if (kxftpc_net_connect(host, port, timeout, &fd, err, err_size)) return -1;
    sock_cell *cell = (sock_cell *)malloc(sizeof *cell);
    if (!cell) {
        close(fd);
        if (err_size > 0) snprintf(err, (size_t)err_size, "%s", k_msg_oom);
        return -1;
    }
    cell->fd = fd;
    *handle_out = cell;
    if (err_size > 0) err[0] = 0;
    return 0;
}

static int s_read(void *, void *handle, void *buf, int cap, int timeout)
{
    if (!handle) return -1;
    return kxftpc_net_read(((sock_cell *)handle)->fd, buf, cap, timeout);
}

static int s_write(void *, void *handle, const void *data, int len, int timeout)
{
    if (len <= 0) return len;
    if (!handle) return -1;
    return kxftpc_net_write(((sock_cell *)handle)->fd, data, len, timeout);
}

static void s_close(void *, void *handle)
{
    if (!handle) return;
    close(((sock_cell *)handle)->fd);
    free(handle);
}

static int s_peer_ip(void *, void *handle, char *out, int out_size)
{
    if (!handle) return -1;
    return kxftpc_net_peer_ip(((sock_cell *)handle)->fd, out, out_size);
}

/* Version 2: a write that runs out of time returns the bytes it sent, and the library writes
 * the rest. */
static const kxftpc_transport k_sock = {
    2, nullptr, s_connect, s_write, s_read, s_close, s_peer_ip, nullptr,
};

const kxftpc_transport *kxftpc_sock_transport(void)
{
    return &k_sock;
}
