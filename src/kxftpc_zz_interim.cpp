/* Interim weak stand-ins for the listing and passive-reply modules, so the library links until
 * they land; the real definitions replace these. To be deleted at the merge. */
#include "kxftpc_internal.h"

#include <string.h>

int kxftpc_parse_pasv(const char *, const char *, char *, size_t, int32_t *, char *, size_t);
int kxftpc_parse_epsv(const char *);
int kxftpc_parse_body(const char *, size_t, int32_t, int64_t, kxftpc_entries *, char *, size_t);
void kxftpc_entries_free(kxftpc_entries *);
int kxftpc_hidden(const char *);

__attribute__((weak)) int kxftpc_parse_pasv(const char *, const char *, char *, size_t,
                                            int32_t *, char *, size_t)
{
    return -1;
}
__attribute__((weak)) int kxftpc_parse_epsv(const char *)
{
    return -1;
}
__attribute__((weak)) int kxftpc_parse_body(const char *, size_t, int32_t, int64_t,
                                            kxftpc_entries *, char *, size_t)
{
    return -5;
}
__attribute__((weak)) void kxftpc_entries_free(kxftpc_entries *e)
{
    free(e->items);
    e->items = nullptr;
    e->count = e->cap = 0;
}
__attribute__((weak)) int kxftpc_hidden(const char *n)
{
    return n && (n[0] == '.' || n[0] == '$' || n[0] == '@');
}
