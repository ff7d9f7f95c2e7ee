/*
 * A complete small media-player host for libkxftpc, in plain C99: it loads the plug-in with
 * dlopen, browses a server through the handler table and plays a file through the engine's
 * handles. It runs against the library's simulated server, so it needs no network; a real host
 * would leave out the "server" step and put its user's settings in k_settings.
 *
 *   cc host.c $(pkg-config --cflags kxftpc) -ldl -o host && ./host [path/to/libkxftpc.so.1]
 *
 * docs/host-guide.md walks through it. Exits 0 when every step worked.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kxftpc.h"

/* The exports this host uses, resolved by name as a plug-in host does. */
static struct {
    const kxftpc_handler *(*get)(void);
    const char *(*result_json)(void);
    const char *(*last_error)(void);
    int32_t (*list_json)(const char *, const char *, char *, int32_t);
    int32_t (*connect)(const char *, int32_t, const char *, const char *, int32_t);
    int32_t (*open)(const char *);
    int64_t (*size)(int32_t);
    int32_t (*read_at)(int32_t, int64_t, void *, int32_t);
    void (*close)(int32_t);
    void (*disconnect)(void);
    int32_t (*use_fake)(void);
    void (*fake_reset)(void);
    int32_t (*fake_set)(const char *, const char *);
    int32_t (*fake_add)(const char *, uint32_t, int64_t, int64_t, const char *);
    int32_t (*fake_expect)(const char *, int64_t, void *, int32_t);
} kx;

static const char k_settings[] = "{\"HostName\":\"media.example\",\"Path\":\"/music\",\"ID\":\"ex-1\"}";
static const char k_song[] = "/music/Night Train.flac";
static const int64_t k_song_size = 3 * 1024 * 1024 + 77;

/* dlsym returns an object pointer; this copy gives it to a function pointer portably. */
static int resolve(void *so, const char *name, void *slot)
{
    void *p = dlsym(so, name);
    if (!p) {
        fprintf(stderr, "host: the library lacks %s\n", name);
        return -1;
    }
    memcpy(slot, &p, sizeof p);
    return 0;
}

/* Step 1: load the plug-in and take what we need from it. */
static int load(const char *path)
{
    void *so = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!so) {
        fprintf(stderr, "host: cannot load %s: %s\n", path, dlerror());
        return -1;
    }
    return resolve(so, "kxrch_get", &kx.get) | resolve(so, "kxftpc_result_json", &kx.result_json) |
           resolve(so, "kxftpc_last_error", &kx.last_error) |
           resolve(so, "kxftpc_list_json", &kx.list_json) |
           resolve(so, "kxftpc_connect", &kx.connect) | resolve(so, "kxftpc_open", &kx.open) |
           resolve(so, "kxftpc_size", &kx.size) | resolve(so, "kxftpc_read_at", &kx.read_at) |
           resolve(so, "kxftpc_close", &kx.close) |
           resolve(so, "kxftpc_disconnect", &kx.disconnect) |
           resolve(so, "kxftpc_use_fake", &kx.use_fake) |
           resolve(so, "kxftpc_fake_reset", &kx.fake_reset) |
           resolve(so, "kxftpc_fake_set", &kx.fake_set) |
           resolve(so, "kxftpc_fake_add", &kx.fake_add) |
           resolve(so, "kxftpc_fake_expect", &kx.fake_expect);
}

/* Step 2 (only here): a server to talk to, inside the library. */
static int serve(void)
{
    kx.use_fake();
    kx.fake_reset();
    return kx.fake_set("anonymous", "1") | kx.fake_add(k_song, 0, k_song_size, 1710505860, NULL) |
           kx.fake_add("/music/Live", 1, 0, 1710505900, NULL) |
           kx.fake_add("/music/.thumbnails", 1, 0, 1710505900, NULL);
}

/* Step 3: validate the settings through the handler table, with a buffer of our own. */
static int validate(void)
{
    char answer[256];
    int32_t rc = kx.get()->validate(NULL, k_settings, answer, (int32_t)sizeof answer);
    if (rc != KXFTPC_OK) {
        fprintf(stderr, "host: validate: %s (%d)\n", kx.last_error(), (int)rc);
        return -1;
    }
    printf("validate  %s\n", answer);
    return 0;
}

/* Step 4: browse the start folder. Without a buffer the call is a size probe: the whole answer
 * waits in kxftpc_result_json, so no guess at its size is needed. */
static int browse(void)
{
    int32_t rc = kx.list_json(k_settings, NULL, NULL, 0);
    if (rc != KXFTPC_OK) {
        fprintf(stderr, "host: list: %s (%d)\n", kx.last_error(), (int)rc);
        return -1;
    }
    const char *items = kx.result_json();
    printf("list      %s\n", items);
    /* A real host reads the items with its JSON library; the song's path is what we play. */
    return strstr(items, "\"path\":\"/music/Night Train.flac\"") ? 0 : -1;
}

/* Step 5: ask the stream URL of the item, handing back its document (its "path" suffices). */
static int stream_url(void)
{
    char answer[512];
    const char *entry = "{\"path\":\"/music/Night Train.flac\"}";
    int32_t rc = kx.get()->stream_url(NULL, k_settings, entry, answer, (int32_t)sizeof answer);
    if (rc != KXFTPC_OK) {
        fprintf(stderr, "host: stream URL: %s (%d)\n", kx.last_error(), (int)rc);
        return -1;
    }
    printf("stream    %s\n", answer);
    return 0;
}

/* Reads length bytes at offset and checks them against what the server holds. */
static int play_at(int32_t handle, int64_t offset, int32_t length)
{
    static char got[65536], want[65536];
    int32_t n = kx.read_at(handle, offset, got, length);
    int32_t m = kx.fake_expect(k_song, offset, want, length);
    if (n < 0) {
        fprintf(stderr, "host: read at %lld: %s (%d)\n", (long long)offset, kx.last_error(), (int)n);
        return -1;
    }
    printf("read      %d bytes at %lld%s\n", (int)n, (long long)offset,
           n == m && memcmp(got, want, (size_t)n) == 0 ? "" : " WRONG");
    return n == m && memcmp(got, want, (size_t)n) == 0 ? 0 : -1;
}

/* Step 6: play: connect the engine, open the file, read the start, seek, read the end. */
static int play(void)
{
    int32_t rc = kx.connect("media.example", 21, NULL, NULL, 0);
    if (rc != KXFTPC_OK) {
        fprintf(stderr, "host: connect: %s (%d)\n", kx.last_error(), (int)rc);
        return -1;
    }
    int32_t handle = kx.open(k_song);
    if (handle < 0) {
        fprintf(stderr, "host: open: %s (%d)\n", kx.last_error(), (int)handle);
        kx.disconnect();
        return -1;
    }
    int64_t size = kx.size(handle);
    printf("open      handle %d, %lld bytes\n", (int)handle, (long long)size);
    int bad = size != k_song_size || play_at(handle, 0, 65536) || play_at(handle, 65536, 65536) ||
              play_at(handle, size - 1000, 65536) || play_at(handle, 1000000, 4096);
    kx.close(handle);
    kx.disconnect();
    return bad ? -1 : 0;
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "libkxftpc.so.1";
    if (load(path) || serve() || validate() || browse() || stream_url() || play()) {
        printf("host: FAILED\n");
        return 1;
    }
    printf("host: every step worked\n");
    return 0;
}
