/*
 * kxftpc_tls: a TLS transport for kxftpc, in its own library (libkxftpc_tls.so) so that the
 * plug-in itself carries no TLS dependency. It speaks TCP with OpenSSL 3 and gives the
 * protocol client what FTPS needs: explicit TLS ("FtpEncryption":"explicit", or kxftpc_connect
 * with KXFTPC_TLS_EXPLICIT: AUTH TLS on the control connection) and implicit TLS ("implicit",
 * KXFTPC_TLS_IMPLICIT: TLS from the first byte, usually port 990), then PBSZ 0 / PROT P and
 * every data connection in TLS, each resuming the TLS session of its own control connection
 * (servers such as vsftpd and ProFTPD refuse data connections that do not). A data
 * connection's ClientHello leaves right after its connect, beside the transfer command.
 *
 *     char err[256];
 *     kxftpc_transport *t = kxftpc_tls_new(NULL, NULL, 0, err, sizeof err);
 *     if (!t) ...err says why...
 *     kxftpc_set_transport(t);              the library copies the table
 *     ...sessions, listings, reads...
 *     kxftpc_use_sockets();                 returns once no call uses the table any more
 *     kxftpc_tls_free(t);                   safe now, whatever other threads are doing
 *
 * Certificate check, done in the handshake of the control connection before USER and PASS are
 * sent, and again on any data connection that is not a resumption:
 *   - default: the chain must lead to the system's trust store (or to ca_file when given), and
 *     the certificate must name the host as configured (DNS name or IP address);
 *   - pin: the server's certificate must have exactly this SHA-256 fingerprint; chain and host
 *     name are then not looked at (the usual answer for a self-signed certificate);
 *   - insecure: nothing is checked (the connection is still encrypted).
 * A failed check fails the handshake with a message naming the reason and the certificate's
 * fingerprint, in the pin form accepted below; the login stops there with KXFTPC_E_AUTH, which
 * no retry mends.
 *
 * Time: the table is of version 2 (kxftpc.h). Every wait ends within the time-out the call was
 * given: a read returns -2 with a partial record kept for the next call, a write returns what
 * it sent, and start_tls takes the handshake in short steps (KXFTPC_TLS_AGAIN: call again), so
 * the library bounds a handshake by its own limits and ends it at once on a cancel. A host
 * that wraps this table in its own must keep its version and pass these results on.
 *
 * Threads: the table may be used by any thread; a session's exchanges are expected on one
 * thread at a time, as the library makes them. Data connections are matched to the control
 * connection the same thread used last, which is the one whose transfer command was just
 * answered.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef KXFTPC_TLS_H
#define KXFTPC_TLS_H

#include <stdint.h>

#include "kxftpc.h"

#if defined(KXFTPC_TLS_BUILD)
#define KXFTPC_TLS_API __attribute__((visibility("default")))
#else
#define KXFTPC_TLS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a TLS transport table with its own OpenSSL context. ca_file (may be NULL): a PEM file
 * of trusted certificates used instead of the system store. pin (may be NULL): "sha256:" and
 * 64 hexadecimal digits (colons between byte pairs allowed, any case); when given, only that
 * certificate is accepted. insecure non-zero: no check at all (ca_file and pin must then be
 * NULL). Returns the table, owned by the caller until kxftpc_tls_free, or NULL with a message
 * in err (err_size bytes) for a bad pin, an unreadable ca_file, a contradiction or no memory. */
KXFTPC_TLS_API kxftpc_transport *kxftpc_tls_new(const char *ca_file, const char *pin,
                                                int32_t insecure, char *err, int32_t err_size);

/* Frees a table of kxftpc_tls_new and its context; NULL is ignored. Select another transport
 * first (kxftpc_use_sockets or kxftpc_set_transport): once that returns, the library no longer
 * uses the table, and it may be freed while other threads go on reading or logging in. */
KXFTPC_TLS_API void kxftpc_tls_free(kxftpc_transport *table);

/* A JSON report of the table's TLS use, for a host to show:
 *   {"version":"TLSv1.3","cipher":"TLS_AES_256_GCM_SHA384","subject":"CN=nas.local",
 *    "fingerprint":"sha256:<64 hex>","check":"trust store","full_handshakes":1,
 *    "resumed_handshakes":3,"data_connections":3,"data_resumed":3}
 * version to fingerprint describe the last control connection's handshake ("" before the
 * first); check is "trust store", "ca file", "pin" or "none"; the counters cover every
 * handshake of the table so far. The text never exceeds KXFTPC_TLS_REPORT_MAX bytes with its
 * NUL. Copies it into out and returns its length; KXFTPC_E_TOO_SMALL (out[0] set to NUL when
 * out_len > 0) when out is NULL or too small; KXFTPC_E_ARG for a table not made by
 * kxftpc_tls_new. Safe from any thread. */
#define KXFTPC_TLS_REPORT_MAX 1024
KXFTPC_TLS_API int32_t kxftpc_tls_report(const kxftpc_transport *table, char *out,
                                         int32_t out_len);

#ifdef __cplusplus
}
#endif

#endif /* KXFTPC_TLS_H */
