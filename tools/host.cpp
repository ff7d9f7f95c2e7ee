/*
 * Loading libkxftpc.so and resolving its exports; see host.h. Touches only the dynamic loader
 * and the host record.
 */
#include "host.h"

#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The run-time name first (what an installed library provides), then the development name
 * (what a build tree or a -dev package adds). */
static const char *const k_lib_names[] = {"libkxftpc.so.1", "libkxftpc.so"};

struct export_slot {
    const char *name;
    size_t offset;
};

#define SLOT(field, name) {name, offsetof(host, field)}

static const export_slot k_exports[] = {
    SLOT(get, "kxrch_get"),
    SLOT(version, "kxftpc_version"),
    SLOT(runtime_type, "kxftpc_runtime_type"),
    SLOT(caps, "kxftpc_caps"),
    SLOT(result_json, "kxftpc_result_json"),
    SLOT(last_error, "kxftpc_last_error"),
    SLOT(allow_writes, "kxftpc_allow_writes"),
    SLOT(validate, "kxftpc_validate"),
    SLOT(list_json, "kxftpc_list_json"),
    SLOT(stream_url, "kxftpc_stream_url"),
    SLOT(download, "kxftpc_download"),
    SLOT(parse_list_line, "kxftpc_parse_list_line"),
    SLOT(parse_listing, "kxftpc_parse_listing"),
    SLOT(pasv_target, "kxftpc_pasv_target"),
    SLOT(decode_name, "kxftpc_decode_name"),
    SLOT(set_limits, "kxftpc_set_limits"),
    SLOT(connect, "kxftpc_connect"),
    SLOT(list, "kxftpc_list"),
    SLOT(item_json, "kxftpc_item_json"),
    SLOT(disconnect, "kxftpc_disconnect"),
    SLOT(session_json, "kxftpc_session_json"),
    SLOT(open, "kxftpc_open"),
    SLOT(size, "kxftpc_size"),
    SLOT(read_at, "kxftpc_read_at"),
    SLOT(close, "kxftpc_close"),
    SLOT(connect_beside, "kxftpc_connect_beside"),
    SLOT(open_beside, "kxftpc_open_beside"),
    SLOT(ready, "kxftpc_ready"),
    SLOT(set_clock, "kxftpc_set_clock"),
    SLOT(use_sockets, "kxftpc_use_sockets"),
    SLOT(fake_reset, "kxftpc_fake_reset"),
    SLOT(fake_set, "kxftpc_fake_set"),
    SLOT(fake_add, "kxftpc_fake_add"),
    SLOT(fake_listing, "kxftpc_fake_listing"),
    SLOT(fake_calls, "kxftpc_fake_calls"),
    SLOT(fake_log, "kxftpc_fake_log"),
    SLOT(fake_expect, "kxftpc_fake_expect"),
    SLOT(use_fake, "kxftpc_use_fake"),
};

/* Function pointers and object pointers share one representation on every platform with
 * dlsym, so the bytes are copied as they are. */
static void *slot_get(const host *h, const export_slot *s)
{
    void *p;
    memcpy(&p, (const char *)h + s->offset, sizeof p);
    return p;
}

static const export_slot *slot_named(const char *name)
{
    for (const export_slot &s : k_exports)
        if (strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

/* Opens the first name that loads: next to this program (a build tree), then through the
 * loader's search (the installed tool's run path leads it to ../lib). */
static void *open_default(host *h)
{
    char dir[4096];
    ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
    char *slash = n > 0 ? (char *)memrchr(dir, '/', (size_t)n) : nullptr;
    if (slash) *slash = 0;
    for (const char *name : k_lib_names) {
        if (!slash) break;
        if ((size_t)snprintf(h->path, sizeof h->path, "%s/%s", dir, name) >= sizeof h->path)
            continue;
        if (access(h->path, R_OK) == 0)
            if (void *so = dlopen(h->path, RTLD_NOW | RTLD_LOCAL)) return so;
    }
    for (const char *name : k_lib_names) {
        snprintf(h->path, sizeof h->path, "%s", name);
        if (void *so = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return so;
    }
    return nullptr;
}

/* The path the loader really used, so info and --version name the file. */
static void loaded_path(host *h)
{
    Dl_info info;
    void *sym = dlsym(h->so, "kxrch_get");
    if (sym && dladdr(sym, &info) && info.dli_fname && info.dli_fname[0] == '/')
        snprintf(h->path, sizeof h->path, "%s", info.dli_fname);
}

int host_load(host *h, const char *given)
{
    memset(h, 0, sizeof *h);
    if (given) {
        snprintf(h->path, sizeof h->path, "%s", given);
        h->so = dlopen(h->path, RTLD_NOW | RTLD_LOCAL);
    } else {
        h->so = open_default(h);
    }
    if (!h->so) {
        fprintf(stderr, "kxftpc: cannot load %s: %s\n", h->path, dlerror());
        return -1;
    }
    loaded_path(h);
    for (const export_slot &s : k_exports) {
        void *p = dlsym(h->so, s.name);
        memcpy((char *)h + s.offset, &p, sizeof p);
    }
    static const char *const k_frame[] = {"kxrch_get", "kxftpc_result_json",
                                          "kxftpc_last_error", nullptr};
    if (host_need(h, k_frame)) return -1;
    if (!h->get()) {
        fprintf(stderr, "kxftpc: kxrch_get returned no handler table\n");
        return -1;
    }
    return 0;
}

int host_need(const host *h, const char *const *names)
{
    for (; *names; names++) {
        const export_slot *s = slot_named(*names);
        if (!s || !slot_get(h, s)) {
            fprintf(stderr, "kxftpc: %s does not export %s, which this command needs\n",
                    h->path, *names);
            return -1;
        }
    }
    return 0;
}
