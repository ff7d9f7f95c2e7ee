/*
 * Engine state: the engine lock, the limits, and which transport carries new sessions. The
 * pool, the current session and the handle table build on this; every global here is read and
 * written only with kxftpc_engine_lock held.
 */
#include "kxftpc_internal.h"

std::mutex kxftpc_engine_lock;

kxftpc_limits_t kxftpc_limits = {10000, 30000, 3, 1000};

/* NULL selects the socket transport. */
static const kxftpc_transport *g_t = nullptr;

const kxftpc_transport *kxftpc_transport_current(void)
{
    return g_t ? g_t : kxftpc_sock_transport();
}

void kxftpc_pool_clear(void)
{
}

void kxftpc_transport_select(const kxftpc_transport *t)
{
    std::lock_guard<std::mutex> lock(kxftpc_engine_lock);
    kxftpc_pool_clear();
    g_t = t;
}

extern "C" KXFTPC_API int32_t kxftpc_set_limits(int32_t connect_ms, int32_t io_ms,
                                                int32_t retries, int32_t backoff_ms)
{
    if (connect_ms != -1 && connect_ms < 1) return KXFTPC_E_ARG;
    if (io_ms != -1 && io_ms < 1) return KXFTPC_E_ARG;
    if (retries < -1 || retries > 100) return KXFTPC_E_ARG;
    if (backoff_ms < -1 || backoff_ms > 600000) return KXFTPC_E_ARG;
    std::lock_guard<std::mutex> lock(kxftpc_engine_lock);
    if (connect_ms != -1) kxftpc_limits.connect_ms = connect_ms;
    if (io_ms != -1) kxftpc_limits.io_ms = io_ms;
    if (retries != -1) kxftpc_limits.retries = retries;
    if (backoff_ms != -1) kxftpc_limits.backoff_ms = backoff_ms;
    return KXFTPC_OK;
}
