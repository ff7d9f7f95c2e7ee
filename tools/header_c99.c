/* Compiles the public headers as strict C99; the function only makes the unit non-empty and
 * touches each public type. */
#include "kxftpc.h"
#include "kxftpc_tls.h"

int kxftpc_header_c99_check(const kxftpc_handler *h, const kxftpc_transport *t);

int kxftpc_header_c99_check(const kxftpc_handler *h, const kxftpc_transport *t)
{
    return (h ? (int)h->caps : KXFTPC_OK) + (t ? (int)t->version : KXFTPC_E_USAGE) +
           KXFTPC_TLS_REPORT_MAX;
}
