/*
 * Socket helpers of the two socket-based transports; see kxftpc_net.h. The only code that calls
 * the operating system's network interface. Built into the library and, on its own, into the
 * TLS companion, so it includes nothing of the library's internals.
 */
#include <chrono>
#include "kxftpc_net.h"

#include <errno.h>
#include <stdint.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static constexpr char k_msg_resolve[] = "cannot resolve host";
static constexpr char k_msg_failed[] = "connection failed";
// Filled with the timeout in milliseconds; the messages are copied with "%s" elsewhere so none is
// read as a format.
static constexpr char k_msg_timeout[] = "connect timed out after %d ms";

// Returns 1 when an event is ready, 0 on time-out and -1 on error; a signal interruption restarts
// the poll.
int kxftpc_net_wait(int fd, short events, int timeout)
{
    for (;;) {
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, timeout);
        if (r >= 0) return r > 0;
        if (errno != EINTR) return -1;
    }
}

/* 0 connected; otherwise the errno of the failure, or -1 for a time-out. */
static int try_one(const addrinfo *ai, int timeout, int *fd_out)
{
    // Non-blocking, so the connect below can be bounded by poll instead of the system's own
    // connect time-out.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    ai->ai_protocol);
    if (fd < 0) return errno;
    // Turns off Nagle's algorithm so short writes leave without delay.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        // A connect still in progress finishes later; writability marks the end, and SO_ERROR then
        // gives its outcome.
        if (err == EINPROGRESS || err == EWOULDBLOCK || err == EAGAIN || err == EINTR) {
            int w = kxftpc_net_wait(fd, POLLOUT, timeout);
            if (w == 0) {
                // -1 stands for a time-out because every errno value is positive.
                err = -1;
            } else if (w < 0) {
                err = errno;
            } else {
                int so = 0;
                socklen_t sl = sizeof so;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl) != 0) err = errno;
                else err = so;
            }
        }
    }
    // The socket is closed on each failure, so the caller owns a descriptor only on success.
    if (err) {
        close(fd);
        return err;
    }
    *fd_out = fd;
    return 0;
}

int kxftpc_net_connect(const char *host, unsigned port, int timeout, int *fd_out, char *err,
                       int err_size)
{
    *fd_out = -1;
    // A zero or negative size means there is no message buffer to write.
    size_t esz = err_size > 0 ? (size_t)err_size : 0;
    char service[16];
    snprintf(service, sizeof service, "%d", (int)port);
    addrinfo hints = {};
    // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    if (!host || getaddrinfo(host, service, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        if (esz) snprintf(err, esz, "%s", k_msg_resolve);
        return -1;
    }
    // Preset message, kept when no attempt leaves a reason.
    if (esz) snprintf(err, esz, "%s", k_msg_failed);
    int fd = -1, last = 0;
    // Addresses are tried in resolver order, each with the full timeout. For example, if the first
    // times out and the second is refused, last holds ECONNREFUSED and the message becomes the
    // system's text.
    for (const addrinfo *ai = list; ai && fd < 0; ai = ai->ai_next) {
        int e = try_one(ai, timeout, &fd);
        if (e == -1) {
            if (esz) snprintf(err, esz, k_msg_timeout, timeout);
            // Clearing last keeps the time-out message from being overwritten below.
            last = 0;
        } else {
            last = e;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) {
        /* The system's own words ("Connection refused"), as every other tool on the host says. */
        char text[128];
        if (last && esz) snprintf(err, esz, "%s", strerror_r(last, text, sizeof text));
        return -1;
    }
    *fd_out = fd;
    return 0;
}

// Returns the byte count, 0 when the peer closes, -1 on error or -2 on time-out; the timeout is
// one deadline shared by all retries.
int kxftpc_net_read(int fd, void *buf, int cap, int timeout)
{
    if (cap < 0) return -1;
    int64_t end = kxftpc_net_now_ms() + timeout;
    for (;;) {
        ssize_t n = recv(fd, buf, (size_t)cap, 0);
        if (n >= 0) return (int)n;
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) return -1;
        int w = kxftpc_net_wait(fd, POLLIN | POLLPRI, kxftpc_net_left(end));
        if (w == 0) return -2;
        if (w < 0) return -1;
    }
}

// Returns len when all is sent, -1 on error, or the bytes sent so far when the deadline passes;
// MSG_NOSIGNAL stops a closed peer raising SIGPIPE.
int kxftpc_net_write(int fd, const void *data, int len, int timeout)
{
    // A zero or negative length is returned unchanged without sending.
    if (len <= 0) return len;
    const char *p = (const char *)data;
    int sent = 0;
    int64_t end = kxftpc_net_now_ms() + timeout;
    while (sent < len) {
        ssize_t n = send(fd, p + sent, (size_t)(len - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += (int)n;
            continue;
        }
        if (n == 0) return -1;
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) return -1;
        int w = kxftpc_net_wait(fd, POLLOUT, kxftpc_net_left(end));
        if (w < 0) return -1;
        if (w == 0) return sent;
    }
    return len;
}

int64_t kxftpc_net_now_ms(void)
{
    using namespace std::chrono;
    // The steady clock keeps deadlines unaffected by changes to the wall clock.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int kxftpc_net_left(int64_t end)
{
    int64_t left = end - kxftpc_net_now_ms();
    // Clamped for poll: a passed deadline gives 0, so poll returns at once, and 500 ms left gives
    // 500.
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : (int)left;
}

int kxftpc_net_peer_ip(int fd, char *out, int out_size)
{
    if (!out || out_size <= 0) return -1;
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (getpeername(fd, (sockaddr *)&ss, &sl) != 0) return -1;
    char text[NI_MAXHOST];
    // NI_NUMERICHOST gives the address text without a reverse lookup.
    if (getnameinfo((sockaddr *)&ss, sl, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return -1;
    const char *shown = text;
    /* An IPv4 peer reached over a dual-stack socket: show it as the address the user knows. */
    if (strncmp(text, "::ffff:", 7) == 0 && strchr(text + 7, '.')) shown = text + 7;
    // The address is truncated to fit out_size.
    snprintf(out, (size_t)out_size, "%s", shown);
    return 0;
}
