/*
 * kxftpc: a read-only FTP client behind a plain C interface, loaded by a media-player host
 * as a plug-in (libkxftpc.so.1; every export in the version node KXFTPC_1).
 *
 * This header is the whole contract; it compiles as C99 and as C++. docs/host-guide.md walks a
 * host through it with a complete small C host (examples/host.c).
 *
 * ---- Results ----------------------------------------------------------------------------
 * Every call returns a 32-bit result code (below); calls that return a count, a handle, a size
 * or a port return it as a non-negative value instead of 0. Texts are NUL-terminated UTF-8.
 * A null pointer is accepted wherever a value may be absent and never crashes the library.
 *
 * Publishing calls leave two per-thread texts behind: the result document
 * (kxftpc_result_json) and the error text (kxftpc_last_error). Success leaves the error text
 * "", failure leaves the result document "". The pointers stay valid until the next
 * publishing call on the same thread; each thread sees only its own texts. A password never
 * appears in either text: it is shown as "***". Only KXFTPC_E_CONN is worth retrying.
 *
 * ---- Threads ----------------------------------------------------------------------------
 * Any call may be made from any thread. The library has no thread of its own: every call runs
 * on the caller's. Calls on different sessions run side by side (a read from one server never
 * holds up a listing of another); calls on one session, and reads of its handles, take turns.
 * The handler operations take a second session of the same server rather than wait behind a
 * read or break off its transfer (at most two per server, eight in all; with all eight in use,
 * a new login waits up to the connect time-out, then fails with KXFTPC_E_CONN).
 * kxftpc_close, kxftpc_disconnect, kxftpc_size, kxftpc_set_limits and kxftpc_session_json
 * never wait for another call: a read blocked on a handle or session they take away ends at
 * once. It returns the bytes it already holds as a short read (a count below its length,
 * like any short read), or KXFTPC_E_CONN when it holds none. A short read is never the end of
 * the file (that is 0): read on, and a cancelled handle's next read fails at once, KXFTPC_E_USAGE when it was closed, KXFTPC_E_CONN when its session was let go. The
 * transport changes end such calls the same way and return once they have left the old table
 * (below). Calls marked "waits on the server" below can block for up to the time-outs
 * (kxftpc_set_limits).
 *
 * ---- The settings document --------------------------------------------------------------
 * The handler operations take the host's settings as a JSON object (at most 1 MiB) whose
 * members are strings; a JSON integer is taken as its decimal text (ServerPort 2121), a null
 * member counts as absent, a key is matched exactly first and then without regard to case.
 * Every key may be left out:
 *
 *   "HostName"       host name, IPv4 or IPv6 address ("::1", or "[::1]" to add a port); may
 *                    carry "ftp://", ":port" and a "/path" (used when "Path" is empty).
 *                    Required in practice. "ftps://" (implicit TLS) and "ftpes://" (explicit
 *                    TLS), as in TLS stream URLs, choose the encryption when "FtpEncryption" is
 *                    empty, and must agree with it otherwise.
 *   "ServerPort"     "1".."65534" or 1..65534; wins over a port in HostName; default 21 (990
 *                    for implicit TLS).
 *   "UserName"       default "anonymous".
 *   "Password"       the user's password; for anonymous logins default "guestuser@".
 *   "Path"           the start folder (escaped form, below); default "/".
 *   "ID"             the host's identifier of this server; validate hands out a new GUID when
 *                    it is absent.
 *   "FtpEncryption"  "none" (default), "explicit" (AUTH TLS on a plain connection) or
 *                    "implicit" (TLS from the first byte, usually port 990). Both TLS modes
 *                    need a transport with start_tls, else KXFTPC_E_UNSUPPORTED.
 *   "ListAll"        "false" (default) or "true": list answers keep the hidden names and the
 *                    links that lead nowhere (kind "link", "folder" false, "size" -1), for a
 *                    file manager rather than a player.
 *   "NameEncoding"   how names that servers send as raw bytes are shown: "auto" (default:
 *                    UTF-8, else GBK, else repaired), "utf-8", "gbk", "latin-1",
 *                    "windows-1252", "iso-8859-15", "iso-8859-2", "windows-1250",
 *                    "windows-1251", "koi8-r", "cp437", "cp850" or "cp866". Display names
 *                    only; an unknown value is refused with the list of allowed ones.
 *
 *   {"HostName":"ftp://media.example:2121/music","UserName":"bob","Password":"s3cret",
 *    "ID":"9b2f0c4e-1f1a-4c55-9a53-2f4b6f0f7c21","FtpEncryption":"none"}
 *
 * Any other value type (true, 1.5, an array or object) gives KXFTPC_E_ARG with "a setting
 * (HostName, ServerPort, UserName, Password, Path, ID, FtpEncryption, ListAll) is not a
 * string"; a CR or LF in a credential, or a bad host, port or other value gives KXFTPC_E_ARG
 * with a message that names the key.
 *
 * ---- The answer documents ---------------------------------------------------------------
 * Compact JSON, members in the order shown, written as UTF-8.
 *
 *   error (any failing operation; the same text is kxftpc_last_error)
 *     {"error":"CWD: 550 Failed to change directory."}
 *   validate
 *     {"RuntimeType":"FTP"}                       settings with an "ID"
 *     {"RuntimeType":"FTP","ID":"<new GUID>"}     settings without one
 *   list: the visible items of the folder, in the server's order
 *     {"items":[ITEM,...]}
 *   item (also kxftpc_item_json): "link_target" only for links with a known target; "folder"
 *   is true for folders and for links that lead to one; "size" and the times are -1 when the
 *   server gave none; "id" is stable for the same host (any case), port and path.
 *     {"name":"Night Train.flac","path":"/music/Night Train.flac","folder":false,
 *      "kind":"file","size":3145805,"mtime_ms":1710460800000,"mtime_unix":1710460800,
 *      "id":"29c6b97f46e4ddc6"}
 *     "kind" is "file", "dir" or "link"; "name" is the display form, "path" the escaped form.
 *   stream URL: the file's size (-1 when unknown); byte ranges are served with FTP REST. The
 *   URL names the user (never the password) unless the login is anonymous. Its scheme is
 *   "ftp://", or "ftps://" (implicit TLS) and "ftpes://" (explicit TLS) for a TLS login, as
 *   curl, lftp and FileZilla read them.
 *     {"url":"ftp://bob@media.example:21/%2Fmusic/Night%20Train.flac","size":3145805,
 *      "range":"rest"}
 *   session report (kxftpc_session_json); {"connected":false} without a current session:
 *     {"connected":true,"host":"media.example","port":21,"user":"anonymous","tls":false,
 *      "peer":"192.0.2.10","syst":"UNIX Type: L8","features":{"mlst":true,"utf8":true,
 *      "utf8_on":true,"size":true,"rest_stream":true,"epsv":true,"auth_tls":false},
 *      "epsv_refused":false,"prot_p":false,"dialect":"mlsd","rejected":0,"transfer":false}
 *
 * ---- Paths ------------------------------------------------------------------------------
 *   raw      the server's bytes, in whatever encoding it uses; only ever sent on the wire.
 *   escaped  valid UTF-8: each byte of the raw path that is not part of valid UTF-8 is carried
 *            as one character U+EF80..U+EFFF (U+EF00 + the byte), and a backslash that is
 *            part of a server's name as U+EF5C (a backslash written by the host separates
 *            folders, as "/" does). Every "path" the library
 *            hands out is escaped, and every path a host hands in (folder_id, an item's
 *            "path", kxftpc_list, kxftpc_open) must be; pass them back unchanged.
 *   display  "name": decoded as "NameEncoding" says (by default UTF-8, else GBK, else
 *            repaired to UTF-8). For people only; never send it back.
 * Paths handed in are normalised: "/" and "\" both separate, "." is dropped, ".." is refused,
 * at most 4096 bytes; a CR or LF anywhere is refused (command injection). A folder_id or item
 * path that does not begin with "/" is relative to the settings' "Path".
 *
 * ---- Limits -----------------------------------------------------------------------------
 *   connect time-out 10000 ms, read/write time-out 30000 ms, 3 retries of a dropped ranged read
 *   with 1000 ms between retries (all four: kxftpc_set_limits); 8 pooled logged-in sessions
 *   (the least recently used one is logged out for a new server); 64 open file handles;
 *   listings up to 64 MiB; paths up to 4096 bytes; settings up to 1 MiB; messages up to 639
 *   bytes.
 *
 * ---- The engine's current session -------------------------------------------------------
 * kxftpc_connect chooses one current session for the whole process, not per thread: the
 * handle-based calls (kxftpc_list, kxftpc_open) of every thread use the session of the last
 * successful kxftpc_connect. Open handles stay with the session they were opened on.
 *
 * ---- Trace ------------------------------------------------------------------------------
 * With the environment variable KXFTPC_TRACE set to anything but "" or "0" (read once, at the
 * first traced event), the library writes every command (the password as ***), every line of
 * every reply, data connections and aborts to the host process's standard error. There is no
 * other logging.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef KXFTPC_H
#define KXFTPC_H

#include <stdint.h>

#if defined(KXFTPC_BUILD)
#define KXFTPC_API __attribute__((visibility("default")))
#else
#define KXFTPC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==================================================================== */
/*  Result codes                                                        */
/* ==================================================================== */

#define KXFTPC_OK             0   /* success */
#define KXFTPC_E_AUTH        -1   /* login refused, not logged in / account needed, or the
                                     server's TLS certificate refused (untrusted, wrong host
                                     name, pin mismatch) */
#define KXFTPC_E_NOT_FOUND   -2   /* no such file or folder, or the item has the wrong kind */
#define KXFTPC_E_CONN        -4   /* connection failed, closed or timed out; transient 4xx */
#define KXFTPC_E_FAIL        -5   /* permanent server error, unreadable reply, no memory */
#define KXFTPC_E_UNSUPPORTED -6   /* download, writes, resuming, required encryption */
#define KXFTPC_E_INTERNAL    -7   /* internal inconsistency */
#define KXFTPC_E_ARG         -8   /* invalid settings, path, entry document, table or limit */
#define KXFTPC_E_TOO_SMALL   -9   /* output buffer absent or too small; see kxftpc_result_json */
#define KXFTPC_E_USAGE      -10   /* the call itself was misused */

/* The tls argument of kxftpc_connect (and "FtpEncryption"). */
#define KXFTPC_TLS_NONE       0
#define KXFTPC_TLS_EXPLICIT   1   /* AUTH TLS on the plain control connection */
#define KXFTPC_TLS_IMPLICIT   2   /* TLS from the first byte (port 990) */

/* ==================================================================== */
/*  Handler descriptor table                                            */
/* ==================================================================== */

/* The four operations take the host's JSON settings document and write a JSON answer (or an
 * error document {"error":"..."}) into out, which holds out_len bytes. context is never read.
 * A missing or too small buffer gives KXFTPC_E_TOO_SMALL with the first byte of out set to NUL
 * (when there is one); the whole answer is then in kxftpc_result_json. */
typedef struct kxftpc_handler {
    const char *runtime_type;   /* "FTP" */
    int32_t     caps;           /* 35 */
    int32_t (*validate)(void *context, const char *settings, char *out, int32_t out_len);
    int32_t (*list)(void *context, const char *settings, const char *folder_id,
                    char *out, int32_t out_len);
    int32_t (*stream_url)(void *context, const char *settings, const char *entry_json,
                          char *out, int32_t out_len);
    int32_t (*download)(void *context, const char *settings, const char *entry_json,
                        char *out, int32_t out_len);
} kxftpc_handler;

/* ==================================================================== */
/*  Transport table                                                     */
/* ==================================================================== */

/* A replaceable byte-stream transport (kxftpc_set_transport): the only way the library reaches
 * the network. Results are the transport's own small integers, not result codes:
 *   connect    0 connected, *handle_out set; anything else failed, with a message in err
 *              (err_size bytes, handed in as ""). timeout_ms bounds the wait.
 *   write      exactly len: all bytes sent; any other value is a failure (no partial writes).
 *              Version 2: 0..len-1 when timeout_ms ran out first (the bytes sent so far); the
 *              library sends the rest with another call.
 *   read       n in 1..cap: n bytes stored; 0 the peer closed in order; -2 nothing arrived
 *              within timeout_ms; any other negative value (or more than cap) a broken
 *              connection, of which KXFTPC_READ_CUT (a TLS stream ended without its
 *              close_notify: what came may be cut off) is named in the library's messages.
 *              Returns as soon as any bytes are there. The library waits in short slices (tens
 *              of milliseconds) so that a blocked call can be cancelled: every operation must
 *              return within the timeout_ms it is given.
 *   close      releases the handle; a null handle does nothing.
 *   peer_ip    0 with the peer's numeric address in out (IPv4-mapped addresses as dotted
 *              IPv4); non-zero: none. May be NULL (the host name is used instead).
 *   start_tls  0: every later read and write on the handle carries TLS; non-zero failed, with
 *              a message in err. NULL: no TLS, and "FtpEncryption" "explicit" or "implicit" is
 *              refused. The built-in socket transport has none; libkxftpc_tls.so
 *              (kxftpc_tls.h) makes a table that has. For implicit TLS it is called on the
 *              control connection right after connect and peer_ip, before any byte has moved.
 *              Version 2 adds two results: KXFTPC_TLS_AGAIN, the handshake still waits on the
 *              server after a short step (tens of milliseconds): call again to go on;
 *              KXFTPC_TLS_REFUSED, the server's certificate failed the check, which no retry
 *              mends (the login fails with KXFTPC_E_AUTH). On a data connection of a version 2
 *              table the library takes the first step right after the connect, before the
 *              transfer command: that step should send the ClientHello and answer
 *              KXFTPC_TLS_AGAIN without waiting (the server answers only after the command);
 *              the next steps follow the command's preliminary reply.
 * version is 1 or 2 (below). A handle is opaque and never null while open. ctx is handed to
 * each operation. Operations on
 * different sessions may run at once on different threads; the two connections of one session
 * are used by one thread at a time, which opens a data connection (and starts its TLS) right
 * after using that session's control connection. */
#define KXFTPC_READ_CUT     -5   /* read: a TLS stream ended without its close_notify */

typedef struct kxftpc_transport {
    int32_t version;
    void   *ctx;
    int  (*connect)(void *ctx, const char *host, unsigned port, int timeout_ms,
                    void **handle_out, char *err, int err_size);
    int  (*write)(void *ctx, void *handle, const void *data, int len, int timeout_ms);
    int  (*read)(void *ctx, void *handle, void *buf, int cap, int timeout_ms);
    void (*close)(void *ctx, void *handle);
    int  (*peer_ip)(void *ctx, void *handle, char *out, int out_size);     /* may be NULL */
    int  (*start_tls)(void *ctx, void *handle, const char *host,
                      char *err, int err_size);                           /* may be NULL */
} kxftpc_transport;

#define KXFTPC_TLS_AGAIN    -2   /* start_tls of a version 2 table: not finished, call again */
#define KXFTPC_TLS_REFUSED  -3   /* start_tls of a version 2 table: certificate refused */

/* ==================================================================== */
/*  Plug-in surface                                                     */
/* ==================================================================== */

/* The static handler table; never null, never freed. */
KXFTPC_API const kxftpc_handler *kxrch_get(void);

/* Constant texts owned by the library: "1.0.0" and "FTP". */
KXFTPC_API const char *kxftpc_version(void);
KXFTPC_API const char *kxftpc_runtime_type(void);

/* The handler's capability bits (35); the library never interprets them. */
KXFTPC_API int32_t kxftpc_caps(void);

/* The calling thread's result document / error text of its last publishing call, or "".
 * Owned by the library; valid until the thread's next publishing call. */
KXFTPC_API const char *kxftpc_result_json(void);
KXFTPC_API const char *kxftpc_last_error(void);

/* Writes are never offered: a non-zero allow publishes and returns KXFTPC_E_UNSUPPORTED;
 * zero publishes success and returns 0. */
KXFTPC_API int32_t kxftpc_allow_writes(int32_t allow);

/* The handler operations as flat calls, with the same answers as the table's slots. A null out
 * or an out_len <= 0 makes the call a size probe: a successful operation returns 0 and its
 * document is in kxftpc_result_json (its length + 1 is the buffer a second call needs; or just
 * read it there); a failing one returns its own code. With a buffer, the answer or the error
 * document is copied into out, or KXFTPC_E_TOO_SMALL with out[0] = NUL. All three wait on the
 * server (a pooled, logged-in session is reused for the same host, port, user, password and
 * encryption) and publish. Failures common to them: KXFTPC_E_ARG for bad settings,
 * KXFTPC_E_AUTH for a refused login, KXFTPC_E_CONN for a connection that failed or timed out,
 * KXFTPC_E_UNSUPPORTED for encryption the transport cannot do. */

/* Logs in and lists the start folder ("Path"): the validate answer. KXFTPC_E_NOT_FOUND when
 * the folder is missing or lists no entries at all (hidden ones count). */
KXFTPC_API int32_t kxftpc_validate(const char *settings, char *out, int32_t out_len);

/* The list answer for folder_id (escaped; null or "" for the start folder, relative to it
 * unless it begins with "/"); hidden names (starting with ".", "$" or "@") and links that lead
 * nowhere are left out unless the settings say "ListAll":"true".
 * KXFTPC_E_ARG for a bad folder_id, KXFTPC_E_NOT_FOUND for a missing folder, KXFTPC_E_FAIL for
 * a listing in no known dialect or over 64 MiB. */
KXFTPC_API int32_t kxftpc_list_json(const char *settings, const char *folder_id,
                                    char *out, int32_t out_len);

/* The stream URL answer for entry_json: an item document of a list answer, handed back as it
 * came (only "path" is required; "folder":true is refused). Asks the server for the size.
 * KXFTPC_E_ARG for an entry without a string "path", KXFTPC_E_NOT_FOUND for a folder or a
 * missing file. */
KXFTPC_API int32_t kxftpc_stream_url(const char *settings, const char *entry_json,
                                     char *out, int32_t out_len);
/* FTP offers no download: always KXFTPC_E_UNSUPPORTED, with its error document. */
KXFTPC_API int32_t kxftpc_download(const char *settings, const char *entry_json,
                                   char *out, int32_t out_len);

/* ==================================================================== */
/*  Parsing probes                                                      */
/* ==================================================================== */

/* These run the library's own interpreters on text the host already has; no connection, no
 * engine state. Each publishes: on success the result document named below, on failure the
 * error text. hint is a dialect: 1 unix, 2 dos, 3 eplf, 4 mlsd; anything else means none.
 * Where out is taken, a null out or out_len <= 0 copies nothing; a positive out_len smaller
 * than the text + 1 gives KXFTPC_E_TOO_SMALL with out[0] = NUL. */

/* One listing line: its kind (0 file, 1 dir, 2 link) with the entry document {"name",...,
 * "dialect"}, or 3 with {"skip":true} for a line with nothing to list. KXFTPC_E_FAIL when no
 * dialect accepts it, KXFTPC_E_USAGE for a null line. */
KXFTPC_API int32_t kxftpc_parse_list_line(const char *line, int32_t hint);

/* A whole listing body: 0 with {"dialect","rejected","items":[...]} copied into out (and
 * published even when out is too small). KXFTPC_E_FAIL when no line is understood or the
 * listing is too long, KXFTPC_E_USAGE for a null body. */
KXFTPC_API int32_t kxftpc_parse_listing(const char *body, int32_t hint, char *out,
                                        int32_t out_len);

/* A 227 or 229 reply: the data port (1..65535), the host to connect to copied into out, and
 * {"host","port","pasv_ip","nat_fixed"}. control_host (may be NULL) is the control
 * connection's peer. KXFTPC_E_FAIL when the reply holds no usable address. */
KXFTPC_API int32_t kxftpc_pasv_target(const char *reply, const char *control_host, char *out,
                                      int32_t out_len);

/* The display form (UTF-8, GBK decoded, else repaired) of a raw name: its length in bytes,
 * the text copied into out and published as the result itself (not JSON). */
KXFTPC_API int32_t kxftpc_decode_name(const char *raw, char *out, int32_t out_len);

/* ==================================================================== */
/*  Engine                                                              */
/* ==================================================================== */

/* Sets the time-outs (milliseconds) and the retry policy of ranged reads; -1 leaves a field
 * unchanged. connect_ms and io_ms must be -1 or >= 1, retries -1..100, backoff_ms -1..600000;
 * any other value returns KXFTPC_E_ARG and changes nothing. Takes effect from the next
 * exchange. Publishes nothing.
 *
 * What the time-outs bound, whatever a server trickles (TLS handshakes and records included;
 * a blocked call also ends within a fraction of a second of a close, a disconnect or a transport
 * change that takes its session away): a whole reply (all its lines) arrives
 * within io_ms; one protocol step (a login, a listing with its link probes, a size, the start
 * of a transfer, an abort, one read of a transfer) takes at most 6 x io_ms plus connect_ms per
 * connection it opens, and link probing stops after io_ms: the links not probed by then are
 * listed as links of unknown kind ("kind":"link", "folder":false, "size":-1, never as files),
 * and a session still owed probe answers is let go; kxftpc_read_at returns the bytes it
 * has once io_ms has passed. A call that logs in again and retries is bounded by the sum of its
 * steps: at most (retries + 1) x (2 steps + 2 x connect_ms) + retries x backoff_ms for a read,
 * two logins and two listings for a list. */
KXFTPC_API int32_t kxftpc_set_limits(int32_t connect_ms, int32_t io_ms, int32_t retries,
                                     int32_t backoff_ms);

/* Chooses how kxftpc_list shows names that servers send as raw bytes (the settings key
 * NameEncoding does the same for the JSON operations): "auto" (the default: UTF-8, else GBK,
 * else repaired), "utf-8", "gbk", "latin-1", "windows-1252", "iso-8859-15", "iso-8859-2",
 * "windows-1250", "windows-1251", "koi8-r", "cp437", "cp850" or "cp866", in any case. Display
 * names only: paths and identifiers keep the raw bytes. KXFTPC_E_ARG with the allowed names for
 * any other value. Never waits on a server. Publishes. */
KXFTPC_API int32_t kxftpc_set_name_encoding(const char *name);

/* Waits on the server. Logs in (or reuses the pooled session for the same host in any case,
 * port, user, password and TLS choice) and makes it the current session of the calls below. A
 * null or empty user logs in as "anonymous" with the password "guestuser@" unless one is
 * given. KXFTPC_E_USAGE
 * for a null or empty host, a host with blanks, "/" or "@", a port outside 1..65535, or CR/LF
 * in a credential; otherwise the login's code (KXFTPC_E_AUTH, KXFTPC_E_CONN, ...). A failure
 * leaves the current session as it was. The current session is one per process: every thread's
 * kxftpc_list and kxftpc_open use it. tls: KXFTPC_TLS_NONE, KXFTPC_TLS_EXPLICIT (any other
 * non-zero value too, as before) or KXFTPC_TLS_IMPLICIT. Publishes. */
KXFTPC_API int32_t kxftpc_connect(const char *host, int32_t port, const char *user,
                                  const char *password, int32_t tls);

/* Waits on the server. Lists a folder (escaped form as in the items' "path"; null for "/") on
 * the current session and returns the number of visible items, fetched with kxftpc_item_json;
 * names starting with ".", "$" or "@" are left out. KXFTPC_E_USAGE without a current session,
 * KXFTPC_E_ARG for a bad path. Publishes. */
KXFTPC_API int32_t kxftpc_list(const char *path);

/* The calling thread's item number index of its last kxftpc_list, as a JSON item document, or
 * null when index is out of range. Owned by the library; valid until the thread's next
 * kxftpc_list or kxftpc_disconnect. */
KXFTPC_API const char *kxftpc_item_json(int32_t index);

/* Closes the current session and clears the thread's items; never waits for a call in
 * progress (a read blocked on that session ends at once, with the bytes it holds, else
 * KXFTPC_E_CONN), and an idle session is told QUIT, waiting at most a second. Handles opened on it stay open but their
 * reads fail with KXFTPC_E_CONN until they are closed. */
KXFTPC_API void kxftpc_disconnect(void);

/* A JSON report of the current session ({"connected":false} without one); never contains the
 * password. Never waits for another call: while one runs on the session, the report is as the
 * session's last call left it; a free session is asked its system type once per login (SYST,
 * the report's "syst"). Owned by the library; valid until the thread's next
 * kxftpc_session_json. */
KXFTPC_API const char *kxftpc_session_json(void);

/* Waits on the server. Opens a file of the current session (escaped path) and returns its
 * handle (1..64), which any thread may use and which stays bound to that session. Asks the
 * size once, now. KXFTPC_E_USAGE without a current session or with 64 handles open,
 * KXFTPC_E_ARG for a bad path, KXFTPC_E_NOT_FOUND for a missing file or a folder. Publishes. */
KXFTPC_API int32_t kxftpc_open(const char *path);

/* The handle's size at open, -1 when the server gave none; KXFTPC_E_USAGE for a handle that is
 * not open. */
KXFTPC_API int64_t kxftpc_size(int32_t handle);

/* Waits on the server. Reads up to length bytes at offset into buffer (the caller's) and
 * returns how many were read (0 at the end of the file). Sequential reads continue the running
 * transfer and short forward seeks skip within it; dropped connections are retried
 * (kxftpc_set_limits). Bytes read before a failure, a time-out or a cancel (Threads, above)
 * are returned as a success: a short count, after which the next read tells. KXFTPC_E_USAGE
 * for a bad handle or argument, KXFTPC_E_CONN for a handle whose session was closed or after
 * the last retry, KXFTPC_E_UNSUPPORTED when the server cannot resume at an offset (no REST).
 * Publishes. */
KXFTPC_API int32_t kxftpc_read_at(int32_t handle, int64_t offset, void *buffer, int32_t length);

/* Closes a handle; never waits on a server: a read blocked on it ends at once (with the bytes
 * it holds, else KXFTPC_E_CONN), and a transfer still running for it is aborted by the next call that uses its
 * session. A handle that is not open is ignored. */
KXFTPC_API void kxftpc_close(int32_t handle);

/* Waits on the server. Logs in a second pooled session of the current session's server, unless
 * it has one, so that kxftpc_open_beside finds it ready; the current session stays current.
 * KXFTPC_E_USAGE without a current session, otherwise the login's code. Publishes. */
KXFTPC_API int32_t kxftpc_connect_beside(void);

/* Waits on the server. Opens the file of an open handle once more on another pooled session of
 * the same server (logged in now when there is none; the handle's own session only when no
 * other can be had) and returns the new handle, which stays bound to that session. Two handles
 * on two sessions let a player read at two places without breaking off either transfer: the
 * head of a film while its index at the end is fetched, say. Asks the size once, like
 * kxftpc_open. KXFTPC_E_USAGE for a handle that is not open or with 64 handles open,
 * KXFTPC_E_CONN for a handle whose session was closed, otherwise as kxftpc_open or the login.
 * Publishes. */
KXFTPC_API int32_t kxftpc_open_beside(int32_t handle);

/* Waits on the server. Readies a handle for its next read at any offset: breaks off the
 * transfer its session is running (any handle's) and, where the server takes batched commands
 * and data moves in the clear, opens the data connection that read will use. A read that
 * follows within a few seconds then costs one round trip instead of about three. Call it on a
 * handle that stands idle (on its own session, kxftpc_open_beside) before the player seeks.
 * A refused EPSV or a connection that fails leaves nothing ready and is no failure.
 * KXFTPC_E_USAGE for a handle that is not open, KXFTPC_E_CONN for a handle whose session was
 * closed or lost. Publishes. */
KXFTPC_API int32_t kxftpc_ready(int32_t handle);

/* Makes the host's transport carry every new session; the table is copied, so the caller may
 * free it at once. Null selects sockets. KXFTPC_E_ARG, changing nothing, for a version of 0
 * or a missing connect, write, read or close. Any change closes every pooled session and the
 * current one; open handles stay open but their reads fail. The change returns once no call
 * uses the old table any more (calls on it are cancelled and end within a fraction of a
 * second; a connect under way within the connect time-out), so the host may then free what
 * that table uses (kxftpc_tls_free), while other threads go on. Publishes nothing. */
KXFTPC_API int32_t kxftpc_set_transport(const kxftpc_transport *table);

/* Selects the built-in socket transport (no TLS), with the same release as above; returns 0. */
KXFTPC_API int32_t kxftpc_use_sockets(void);

/* Fixes the library's clock to seconds since 1970 UTC (used to infer the year of listing
 * dates); 0 or a negative value returns to the system clock. Always returns 0. */
KXFTPC_API int32_t kxftpc_set_clock(int64_t seconds);

/* ==================================================================== */
/*  Simulated server                                                    */
/* ==================================================================== */

/* An FTP server inside the process, reached through the simulated transport. These calls
 * configure and observe it; they return their codes directly and publish nothing. All of it
 * is process-wide and safe to call from any thread. */

/* Forgets every option, node, fixed listing, counter and log entry; first closes the pooled
 * sessions when the simulated transport is current. */
KXFTPC_API void kxftpc_fake_reset(void);

/* Sets option name to a copy of value; a null value removes it. KXFTPC_E_USAGE for a null or
 * empty name, KXFTPC_E_FAIL when memory runs out.
 * Pacing options (unset by default) make a slow or stalled server; they apply to connections
 * opened to the host named by "slow_host" (any case), or to all when it is unset:
 *   "data_rate"         bytes per second a data connection delivers at most
 *   "data_stall_after"  a data connection delivers this many bytes of each transfer, then
 *                       nothing: reads wait out their time-out (the control side answers on)
 *   "reply_delay_ms"    each read of the control connection that finds a reply waits this long */
KXFTPC_API int32_t kxftpc_fake_set(const char *name, const char *value);

/* Adds or changes the node at an absolute path (kind 0 file of size bytes, 1 folder, 2 link to
 * target) and creates its missing folders. KXFTPC_E_USAGE for a bad path, kind, size or a link
 * without target; KXFTPC_E_FAIL when memory runs out. */
KXFTPC_API int32_t kxftpc_fake_add(const char *path, uint32_t kind, int64_t size,
                                   int64_t mtime, const char *target);

/* Makes text the verbatim listing body of the folder at path (absolute, normalised) and
 * creates that folder. KXFTPC_E_USAGE for a null argument, KXFTPC_E_FAIL without memory. */
KXFTPC_API int32_t kxftpc_fake_listing(const char *path, const char *text);

/* Commands received since the last reset: all of them for a null verb, else that command word
 * (any case); 0 for a word never seen. */
KXFTPC_API int32_t kxftpc_fake_calls(const char *verb);

/* A copy of the call log (one line per command, reply and connection event; passwords shown
 * as "***"). Owned by the library; valid until this thread calls kxftpc_fake_log again. */
KXFTPC_API const char *kxftpc_fake_log(void);

/* Makes the simulated server the transport of every new session: releases every pooled
 * session (also when it was current already) and detaches open handles. Returns 0. */
KXFTPC_API int32_t kxftpc_use_fake(void);

/* Writes the bytes the file at path (absolute, normalised; links followed) delivers from
 * offset on, at most length, into buffer and returns their number (0 at or past the end).
 * KXFTPC_E_USAGE for a null or negative argument, KXFTPC_E_NOT_FOUND for no such file. */
KXFTPC_API int32_t kxftpc_fake_expect(const char *path, int64_t offset, void *buffer,
                                      int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* KXFTPC_H */
