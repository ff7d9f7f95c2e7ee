/*
 * kxftpc: a command-line host for libkxftpc.so. It loads the library with dlopen and takes
 * the handler table from kxrch_get exactly as a media-player host does, then drives the table
 * and the flat exports and prints what comes back: result codes, the caller's buffer, and the
 * per-thread texts (kxftpc_result_json, kxftpc_last_error). It touches nothing of the library
 * but its public header and its exported names.
 *
 * Usage: kxftpc [--lib PATH] [COMMAND [ARGUMENT]]
 *   info                version, runtime type and capability bits
 *   refusals            the download and write refusals with their documents
 *   validate SETTINGS   validate a JSON settings document (a size probe, as hosts do)
 * Without a command: info, then refusals. The library is PATH, else libkxftpc.so next to this
 * program, else whatever the dynamic loader finds under that name.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kxftpc.h"

#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

static const char k_lib_name[] = "libkxftpc.so";

typedef struct host {
    void *so;
    char path[PATH_MAX];
    const kxftpc_handler *table;
    const kxftpc_handler *(*get)(void);
    const char *(*version)(void);
    const char *(*runtime_type)(void);
    int32_t (*caps)(void);
    const char *(*result_json)(void);
    const char *(*last_error)(void);
    int32_t (*allow_writes)(int32_t);
    int32_t (*validate)(const char *, char *, int32_t);
    int32_t (*download)(const char *, const char *, char *, int32_t);
} host;

/* -------------------------------------------------------------------- */
/*  Loading                                                             */
/* -------------------------------------------------------------------- */

/* dlsym hands out an object pointer; copying its bytes is the portable way to a function
 * pointer in ISO C. */
static int bind(host *h, void *fn, size_t size, const char *name)
{
    void *p = dlsym(h->so, name);
    if (!p) {
        fprintf(stderr, "kxftpc: %s does not export %s\n", h->path, name);
        return -1;
    }
    memcpy(fn, &p, size);
    return 0;
}

#define BIND(h, field, name) bind((h), (void *)&(h)->field, sizeof (h)->field, (name))

static void locate(host *h, const char *given)
{
    if (given) {
        snprintf(h->path, sizeof h->path, "%s", given);
        return;
    }
    ssize_t n = readlink("/proc/self/exe", h->path, sizeof h->path - 1);
    if (n > 0) {
        h->path[n] = 0;
        char *slash = strrchr(h->path, '/');
        size_t room = sizeof h->path - (size_t)(slash + 1 - h->path);
        if (slash && (size_t)snprintf(slash + 1, room, "%s", k_lib_name) < room &&
            access(h->path, R_OK) == 0)
            return;
    }
    snprintf(h->path, sizeof h->path, "%s", k_lib_name);
}

static int load(host *h, const char *given)
{
    locate(h, given);
    h->so = dlopen(h->path, RTLD_NOW | RTLD_LOCAL);
    if (!h->so) {
        fprintf(stderr, "kxftpc: cannot load %s: %s\n", h->path, dlerror());
        return -1;
    }
    if (BIND(h, get, "kxrch_get") || BIND(h, version, "kxftpc_version") ||
        BIND(h, runtime_type, "kxftpc_runtime_type") || BIND(h, caps, "kxftpc_caps") ||
        BIND(h, result_json, "kxftpc_result_json") || BIND(h, last_error, "kxftpc_last_error") ||
        BIND(h, allow_writes, "kxftpc_allow_writes") || BIND(h, validate, "kxftpc_validate") ||
        BIND(h, download, "kxftpc_download"))
        return -1;
    h->table = h->get();
    if (!h->table) {
        fprintf(stderr, "kxftpc: kxrch_get returned no table\n");
        return -1;
    }
    return 0;
}

/* -------------------------------------------------------------------- */
/*  Printing                                                            */
/* -------------------------------------------------------------------- */

static const char *code_name(int32_t rc)
{
    static const char *const names[] = {
        "KXFTPC_OK",          "KXFTPC_E_AUTH",     "KXFTPC_E_NOT_FOUND", "(unused)",
        "KXFTPC_E_CONN",      "KXFTPC_E_FAIL",     "KXFTPC_E_UNSUPPORTED",
        "KXFTPC_E_INTERNAL",  "KXFTPC_E_ARG",      "KXFTPC_E_TOO_SMALL", "KXFTPC_E_USAGE",
    };
    return rc <= 0 && rc >= -10 ? names[-rc] : "(a count)";
}

/* buf: the caller's buffer after the call, or NULL when none was passed. */
static void show(const host *h, const char *what, int32_t rc, const char *buf)
{
    printf("%s\n", what);
    printf("  code         %d %s\n", (int)rc, code_name(rc));
    if (buf) printf("  buffer       %s\n", buf[0] ? buf : "(first byte NUL)");
    printf("  last_error   \"%s\"\n", h->last_error());
    printf("  result_json  \"%s\"\n", h->result_json());
}

/* -------------------------------------------------------------------- */
/*  Commands                                                            */
/* -------------------------------------------------------------------- */

static int cmd_info(host *h, const char *arg)
{
    (void)arg;
    int32_t caps = h->caps();
    printf("library      %s\n", h->path);
    printf("version      %s\n", h->version());
    printf("runtime type %s (table: %s)\n", h->runtime_type(), h->table->runtime_type);
    printf("caps         %d (bits:", (int)caps);
    for (int bit = 0; bit < 31; bit++)
        if (caps & (1 << bit)) printf(" %d", bit);
    printf(")\n\n");
    return 0;
}

static int cmd_refusals(host *h, const char *arg)
{
    (void)arg;
    char big[512], small[16];
    int bad = 0;
    int32_t rc = h->table->download(NULL, NULL, NULL, big, (int32_t)sizeof big);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "download through the handler table, 512-byte buffer", rc, big);

    rc = h->download(NULL, NULL, small, (int32_t)sizeof small);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "kxftpc_download, 16-byte buffer (the error document does not fit)", rc, small);

    rc = h->download(NULL, NULL, NULL, 0);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "kxftpc_download without a buffer (size probe)", rc, NULL);

    rc = h->allow_writes(1);
    bad |= rc != KXFTPC_E_UNSUPPORTED;
    show(h, "kxftpc_allow_writes(1)", rc, NULL);

    rc = h->allow_writes(0);
    bad |= rc != KXFTPC_OK;
    show(h, "kxftpc_allow_writes(0)", rc, NULL);
    return bad;
}

static int cmd_validate(host *h, const char *settings)
{
    int32_t rc = h->validate(settings, NULL, 0);
    show(h, "kxftpc_validate (size probe)", rc, NULL);
    return rc != KXFTPC_OK;
}

typedef struct command {
    const char *name;
    int takes_argument;
    int (*run)(host *, const char *);
} command;

static const command k_commands[] = {
    {"info", 0, cmd_info},
    {"refusals", 0, cmd_refusals},
    {"validate", 1, cmd_validate},
};

static int usage(void)
{
    fprintf(stderr, "usage: kxftpc [--lib PATH] [info | refusals | validate SETTINGS]\n");
    return 2;
}

int main(int argc, char **argv)
{
    const char *lib = NULL;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "--lib") == 0) {
        lib = argv[i + 1];
        i += 2;
    }
    const command *cmd = NULL;
    if (i < argc) {
        for (size_t k = 0; k < sizeof k_commands / sizeof k_commands[0]; k++)
            if (strcmp(argv[i], k_commands[k].name) == 0) cmd = &k_commands[k];
        if (!cmd || argc - i - 1 != cmd->takes_argument) return usage();
    }
    static host h;
    if (load(&h, lib)) return 1;
    if (cmd) return cmd->run(&h, cmd->takes_argument ? argv[i + 1] : NULL) ? 1 : 0;
    return cmd_info(&h, NULL) | cmd_refusals(&h, NULL);
}
