/*
 * The library loader of the kxftpc tool: opens libkxftpc.so with dlopen and resolves its
 * exports by name, exactly as a media-player host does. Nothing here links against the library;
 * the function types are the C ABI's own, written out so the tool builds against any version
 * of the header. An export the library lacks stays null until a command asks for it, and
 * host_need then names it instead of letting the call crash.
 */
#ifndef KXFTPC_TOOL_HOST_H
#define KXFTPC_TOOL_HOST_H

#include <stdint.h>

#include "kxftpc.h"

struct host {
    void *so;
    char path[4096];

    const kxftpc_handler *(*get)(void);
    const char *(*version)(void);
    const char *(*runtime_type)(void);
    int32_t (*caps)(void);
    const char *(*result_json)(void);
    const char *(*last_error)(void);
    int32_t (*allow_writes)(int32_t);
    int32_t (*validate)(const char *, char *, int32_t);
    int32_t (*list_json)(const char *, const char *, char *, int32_t);
    int32_t (*stream_url)(const char *, const char *, char *, int32_t);
    int32_t (*download)(const char *, const char *, char *, int32_t);

    int32_t (*parse_list_line)(const char *, int32_t);
    int32_t (*parse_listing)(const char *, int32_t, char *, int32_t);
    int32_t (*pasv_target)(const char *, const char *, char *, int32_t);
    int32_t (*decode_name)(const char *, char *, int32_t);

    int32_t (*set_limits)(int32_t, int32_t, int32_t, int32_t);
    int32_t (*connect)(const char *, int32_t, const char *, const char *, int32_t);
    int32_t (*list)(const char *);
    const char *(*item_json)(int32_t);
    void (*disconnect)(void);
    const char *(*session_json)(void);
    int32_t (*open)(const char *);
    int64_t (*size)(int32_t);
    int32_t (*read_at)(int32_t, int64_t, void *, int32_t);
    void (*close)(int32_t);
    int32_t (*connect_beside)(void);
    int32_t (*open_beside)(int32_t);
    int32_t (*ready)(int32_t);
    int32_t (*set_clock)(int64_t);
    int32_t (*use_sockets)(void);

    void (*fake_reset)(void);
    int32_t (*fake_set)(const char *, const char *);
    int32_t (*fake_add)(const char *, uint32_t, int64_t, int64_t, const char *);
    int32_t (*fake_listing)(const char *, const char *);
    int32_t (*fake_calls)(const char *);
    const char *(*fake_log)(void);
    int32_t (*fake_expect)(const char *, int64_t, void *, int32_t);
    int32_t (*use_fake)(void);
};

/* Opens the library (given: a path; null: libkxftpc.so.1, then libkxftpc.so, next to the tool,
 * then through the loader's search) and resolves every export it has; path becomes the file
 * that was loaded. Returns 0, or -1 after printing why. */
int host_load(host *h, const char *given);

/* 0 when every named export (a null-terminated list of names) is present, otherwise -1 after
 * printing the first missing one. */
int host_need(const host *h, const char *const *names);

#endif
