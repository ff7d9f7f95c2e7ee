/*
 * FTPS in the kxftpc tool: ftps:// URLs, the options --cacert FILE, --pin sha256:HEX and
 * --insecure, and the TLS transport of libkxftpc_tls.so, loaded beside the library as the
 * library itself is loaded. Kept apart from the general command line; the other files call in
 * through the few hooks below.
 */
#ifndef KXFTPC_TOOL_TLS_H
#define KXFTPC_TOOL_TLS_H

#include <stddef.h>

#include "host.h"

/* Help lines for the TLS options, printed by commands that talk to a server. */
extern const char k_tls_help[];

/* Takes --cacert, --pin and --insecure (with "=value" or the next argument) out of
 * argv[first..*argc), compacting the rest. net: the command talks to a server; other commands
 * refuse the options. 0, or -1 after printing the fault. */
int tls_options_take(int *argc, char **argv, int first, bool net);

/* True when any of --cacert, --pin or --insecure was taken. */
bool tls_options_given(void);

/* The length of the URL's scheme with its "//" (6 for ftp://, 7 for ftps://, any case), with
 * *tls set for ftps://; 0 when it is neither. */
size_t tls_scheme(const char *url, int *tls);

/* Before a command talks to the server: for an ftps:// URL (tls) loads the TLS companion and
 * makes its transport the library's, unless the simulated server (fake) serves; TLS options
 * with an ftp:// URL are a mistake. Returns an exit status. */
int tls_prepare(host *h, bool tls, bool fake);

/* Prints the TLS transport's report (version, cipher, certificate subject and fingerprint,
 * handshakes, resumed data connections) as a JSON line, when a TLS transport is in use. */
void tls_print_report(void);

#endif
