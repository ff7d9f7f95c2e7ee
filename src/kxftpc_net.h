/*
 * Socket helpers shared by the socket transport and the TLS transport beside the library:
 * resolving and connecting with a time-out, waiting on one descriptor, plain reads and writes
 * that honour the time-out conventions of the transport table, and the peer's numeric address.
 * Plain POSIX; no state. Every descriptor is non-blocking and close-on-exec from birth, and no
 * send ever raises SIGPIPE in the host process.
 */
#ifndef KXFTPC_NET_H
#define KXFTPC_NET_H

#include <stdint.h>

/* Resolves host and connects to the first address that answers within timeout ms each.
 * 0 with the descriptor in *fd_out (TCP_NODELAY set); -1 with a message in err. */
int kxftpc_net_connect(const char *host, unsigned port, int timeout, int *fd_out, char *err,
                       int err_size);

/* Waits for events (poll flags) on fd: 1 ready, 0 timed out, -1 failed. */
int kxftpc_net_wait(int fd, short events, int timeout);

/* Reads up to cap bytes within timeout ms: n > 0 read, 0 orderly close, -2 time-out, -1 failure. */
int kxftpc_net_read(int fd, void *buf, int cap, int timeout);

/* Writes len bytes within timeout ms in all: len, the bytes sent so far (0..len-1) when the time
 * ran out, or -1 on a failure. */
int kxftpc_net_write(int fd, const void *data, int len, int timeout);

/* The monotonic clock in milliseconds, and the milliseconds left until end on it (0 when
 * passed): a wait made of several polls gives each only what is left of its time-out. */
int64_t kxftpc_net_now_ms(void);
int kxftpc_net_left(int64_t end);

/* The peer's numeric address (an IPv4-mapped address in dotted form): 0, or -1. */
int kxftpc_net_peer_ip(int fd, char *out, int out_size);

#endif
