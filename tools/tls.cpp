/*
 * FTPS in the kxftpc tool; see tls.h. Loads libkxftpc_tls.so with dlopen (beside the loaded
 * library, else beside the tool, else the loader's search), as a host would, and hands its
 * transport table to the library. The table lives until the process ends.
 */
#include "tls.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "cli.h"
#include "kxftpc_tls.h"

// The companion's file name: it is looked for beside the loaded library, then beside the tool's
// own executable, and otherwise handed bare to dlopen so the loader's search path decides.
static const char k_tls_name[] = "libkxftpc_tls.so";

const char k_tls_help[] =
    "  --tls                  ftp://: log in over explicit TLS, as ftpes:// does\n"
    "  --cacert FILE          TLS: trust the certificates in FILE (PEM) instead of the\n"
    "                         system's trust store; the host name is still checked\n"
    "  --pin sha256:HEX       TLS: accept exactly the certificate with this SHA-256\n"
    "                         fingerprint (a failed check prints the server's)\n"
    "  --insecure             TLS: check no certificate (still encrypted)\n";

// Values taken from the command line; cacert and pin point straight into argv, and tls records
// --tls.
struct tls_opts {
    const char *cacert, *pin;
    bool insecure, tls;
};
static tls_opts g_opts;

// The loaded companion and its two entry points. table is built at most once by tls_prepare and
// kept until exit, so a later tls_prepare returns at once.
struct tls_lib {
    void *so;
    kxftpc_transport *(*make)(const char *, const char *, int32_t, char *, int32_t);
    int32_t (*report)(const kxftpc_transport *, char *, int32_t);
    kxftpc_transport *table;
};
static tls_lib g_lib;

/* ==================================================================== */
/*  Command line                                                        */
/* ==================================================================== */

/* 1 when argv[i] is one of ours (its value stored, *used the number of arguments it took),
 * 0 when it is not, -1 for a fault. */
static int take_one(int argc, char **argv, int i, int *used)
{
    // Order matters: indices 0 and 1 take a value, 2 and 3 are flags.
    static const char *const k_names[] = {"--cacert", "--pin", "--insecure", "--tls"};
    const char *a = argv[i], *eq = strchr(a, '=');
    // Only the text before "=" is compared, with lengths matched first, so "--pin=sha256:AB"
    // matches "--pin" while "--pinx" matches nothing.
    size_t len = eq ? (size_t)(eq - a) : strlen(a);
    int which = -1;
    for (int k = 0; k < 4; k++)
        if (strlen(k_names[k]) == len && strncmp(a, k_names[k], len) == 0) which = k;
    if (which < 0) return 0;
    *used = 1;
    if (which >= 2) {
        // A flag given "=value" is still set but reported, and -1 makes the whole command line
        // fail.
        if (eq) fprintf(stderr, "kxftpc: %s takes no value\n", k_names[which]);
        (which == 2 ? g_opts.insecure : g_opts.tls) = true;
        return eq ? -1 : 1;
    }
    // The value comes after "=", or else is the next argument, taken whatever it looks like.
    const char *value = eq ? eq + 1 : i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) {
        fprintf(stderr, "kxftpc: %s needs a value\n", k_names[which]);
        return -1;
    }
    // Two arguments used, so the option and its separate value are both removed.
    if (!eq) *used = 2;
    (which == 0 ? g_opts.cacert : g_opts.pin) = value;
    return 1;
}

int tls_options_take(int *argc, char **argv, int first, bool net)
{
    // The callback refuses a taken option for commands that do not talk to a server, printing why.
    return options_pull(argc, argv, first, take_one, [net](const char *option) {
        if (!net) fprintf(stderr, "kxftpc: %s is only for commands that talk to a server\n", option);
        return net;
    });
}

bool tls_options_given(void)
{
    // Unlike tls_prepare's check, --tls counts here too.
    return g_opts.insecure || g_opts.cacert || g_opts.pin || g_opts.tls;
}

/* As curl and lftp read them: ftps:// is implicit TLS; FileZilla's ftpes:// explicit TLS. */
size_t tls_scheme(const char *url, int *tls)
{
    static const struct {
        const char *prefix;
        int tls;
    } k_schemes[] = {{"ftp://", KXFTPC_TLS_NONE},
                     {"ftps://", KXFTPC_TLS_IMPLICIT},
                     {"ftpes://", KXFTPC_TLS_EXPLICIT}};
    for (const auto &sc : k_schemes) {
        size_t n = strlen(sc.prefix);
        if (strncasecmp(url, sc.prefix, n) != 0) continue;
        *tls = sc.tls == KXFTPC_TLS_NONE && g_opts.tls ? KXFTPC_TLS_EXPLICIT : sc.tls;
        return n;
    }
    *tls = KXFTPC_TLS_NONE;
    return 0;
}

/* ==================================================================== */
/*  The companion library                                               */
/* ==================================================================== */

/* The companion beside path (a file name), when there is one. */
static bool beside(const char *path, std::string *out)
{
    // The folder part keeps its trailing slash: "/usr/lib/libkxftpc.so" gives
    // "/usr/lib/libkxftpc_tls.so"; a path with no slash gives no candidate.
    const char *slash = strrchr(path, '/');
    if (!slash) return false;
    *out = std::string(path, (size_t)(slash + 1 - path)) + k_tls_name;
    return access(out->c_str(), R_OK) == 0;
}

static int tls_load(const host *h)
{
    std::string path;
    char self[4096];
    // readlink does not terminate its result, hence the room left for the 0; a failed read skips
    // the executable's folder.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = 0;
    if (!beside(h->path, &path) && !(n > 0 && beside(self, &path))) path = k_tls_name;
    // RTLD_NOW resolves every symbol now, so an unresolvable companion fails here rather than
    // mid-session.
    g_lib.so = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g_lib.so) {
        fprintf(stderr, "kxftpc: TLS needs the TLS transport, and %s cannot be loaded: %s\n",
                path.c_str(), dlerror());
        return k_exit_library;
    }
    void *make = dlsym(g_lib.so, "kxftpc_tls_new"), *report = dlsym(g_lib.so, "kxftpc_tls_report");
    if (!make || !report) {
        fprintf(stderr, "kxftpc: %s does not export kxftpc_tls_new and kxftpc_tls_report\n",
                path.c_str());
        return k_exit_library;
    }
    // memcpy moves the object pointer into a function pointer without casting between the two
    // pointer kinds.
    memcpy(&g_lib.make, &make, sizeof make);
    memcpy(&g_lib.report, &report, sizeof report);
    return k_exit_ok;
}

int tls_prepare(host *h, bool tls, bool fake)
{
    bool given = g_opts.cacert || g_opts.pin || g_opts.insecure;
    if (!tls && given) {
        fprintf(stderr,
                "kxftpc: --cacert, --pin and --insecure need an ftps:// or ftpes:// URL (or --tls)\n");
        return k_exit_usage;
    }
    if (!tls || fake || g_lib.table) return k_exit_ok;   /* the simulated server does TLS itself */
    static const char *const k_needs[] = {"kxftpc_set_transport", nullptr};
    // The library's export is checked before the companion is loaded, so a library without it is
    // reported first.
    void *set = dlsym(h->so, "kxftpc_set_transport");
    if (!set) {
        host_need(h, k_needs);   /* names the missing export */
        return k_exit_library;
    }
    if (int rc = tls_load(h)) return rc;
    char err[256];
    // make writes its reason into err when it returns null, for instance for an unusable --cacert
    // or --pin.
    g_lib.table = g_lib.make(g_opts.cacert, g_opts.pin, g_opts.insecure, err, (int32_t)sizeof err);
    if (!g_lib.table) {
        fprintf(stderr, "kxftpc: TLS: %s\n", err);
        return k_exit_usage;
    }
    int32_t (*set_transport)(const kxftpc_transport *);
    memcpy(&set_transport, &set, sizeof set);
    return set_transport(g_lib.table) == 0 ? k_exit_ok : k_exit_library;
}

void tls_print_report(void)
{
    // Nothing is printed when no transport was built, as for plain FTP or the simulated server.
    if (!g_lib.table) return;
    char text[KXFTPC_TLS_REPORT_MAX];
    // The report is printed only when the companion returns a positive length.
    if (g_lib.report(g_lib.table, text, (int32_t)sizeof text) > 0) printf("%s\n", text);
}
