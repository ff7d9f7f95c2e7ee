/*
 * The settings document and the validate / list / stream-URL operations of the handler table.
 * (Interim: the operations parse their settings and answer "not built yet".)
 */
#include "kxftpc_internal.h"

#include <stdio.h>
#include <string.h>

int kxftpc_cfg_parse(const char *settings, kxftpc_cfg *cfg, char *msg, size_t msg_size)
{
    memset(cfg, 0, sizeof *cfg);
    (void)settings;
    snprintf(msg, msg_size, "settings are NULL or larger than 1 MiB");
    return KXFTPC_E_ARG;
}

void kxftpc_cfg_free(kxftpc_cfg *cfg)
{
    memset(cfg, 0, sizeof *cfg);
}

static int32_t interim(const char *settings, char *out, int32_t out_len)
{
    kxftpc_cfg cfg;
    char msg[512];
    if (kxftpc_cfg_parse(settings, &cfg, msg, sizeof msg))
        return emit(KXFTPC_E_ARG, msg, nullptr, out, out_len, nullptr);
    int32_t rc = emit(KXFTPC_E_INTERNAL, "not built yet", nullptr, out, out_len, &cfg);
    kxftpc_cfg_free(&cfg);
    return rc;
}

int32_t h_validate(void *, const char *settings, char *out, int32_t out_len)
{
    return interim(settings, out, out_len);
}

int32_t h_list(void *, const char *settings, const char *, char *out, int32_t out_len)
{
    return interim(settings, out, out_len);
}

int32_t h_stream_url(void *, const char *settings, const char *, char *out, int32_t out_len)
{
    return interim(settings, out, out_len);
}
