/*
 * The records and internal calls shared between the library's modules. Each module keeps its
 * private helpers to itself; what appears here is the seam between two modules.
 *
 * Conventions: low-level text routines return 0 / -1 or a null pointer and leave messages to
 * their callers; operations return result codes (KXFTPC_OK, KXFTPC_E_*) with a message in a
 * caller's buffer. Heap strings handed from one module to another are released with free().
 */
#ifndef KXFTPC_INTERNAL_H
#define KXFTPC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "kxftpc.h"

/* ==================================================================== */
/*  Text: byte buffer, JSON strings, UTF-8 (kxftpc_util.cpp)            */
/* ==================================================================== */

/* A growable byte buffer. A zeroed record is empty.
 * Invariants: data == NULL exactly when cap == 0 (and then len == 0);
 *             otherwise len < cap and data[len] == 0.
 * data comes from malloc/realloc, so an owner may detach it and hand it out for free(). */
struct kxftpc_buf {
    char  *data;
    size_t len;
    size_t cap;
};

int  kxftpc_buf_add(kxftpc_buf *b, const void *src, size_t n);
int  kxftpc_buf_adds(kxftpc_buf *b, const char *s);
int  kxftpc_buf_addf(kxftpc_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int  kxftpc_buf_json_str(kxftpc_buf *b, const char *s);
void kxftpc_buf_free(kxftpc_buf *b);

/* Length (1..4) of the strict UTF-8 sequence at s, storing its code point; 0 if none starts
 * there. avail >= 1. */
int  kxftpc_utf8_seq(const unsigned char *s, size_t avail, uint32_t *cp);
int  kxftpc_utf8_ok(const char *s, size_t n);
void kxftpc_utf8_fix(char *s);
void kxftpc_utf8_trim(char *s);   /* drops a character cut at the end */

char *kxftpc_strndup(const char *s, size_t n);
char *kxftpc_strdup(const char *s);
int   kxftpc_casecmp(const char *a, const char *b);
int   kxftpc_ncasecmp(const char *a, const char *b, size_t n);

/* Frees a kxftpc_buf or a heap string on every return path. */
struct kxftpc_buf_guard {
    kxftpc_buf *b;
    ~kxftpc_buf_guard() { kxftpc_buf_free(b); }
};
struct kxftpc_str_guard {
    char *s;
    ~kxftpc_str_guard() { free(s); }
};

/* ==================================================================== */
/*  Paths, identifiers, clock (kxftpc_util.cpp)                         */
/* ==================================================================== */

#define KXFTPC_PATH_MAX 4096u

extern const char kxftpc_msg_crlf[];   /* "a path or credential contains CR or LF: ..." */

char *kxftpc_path_escape(const char *raw, size_t n);
char *kxftpc_path_unescape(const char *esc, char *msg, size_t msg_size);
int   kxftpc_path_norm(const char *path, kxftpc_buf *out);
int   kxftpc_path_join(kxftpc_buf *out, const char *folder, const char *name);
void  kxftpc_item_id(const char *scope, int number, const char *path, char out[17]);
void  kxftpc_guid(char out[37]);
/* kxftpc_guid with its random source given: random32 returns 0 with 32 random bits, or -1,
 * after which the remaining bytes come from the fallback generator. */
void  kxftpc_guid_from(char out[37], int (*random32)(uint32_t *));
void  kxftpc_scrub(char *text, const char *secret);
int   kxftpc_url_path(kxftpc_buf *out, const char *path);
int64_t kxftpc_now(void);
void  kxftpc_sleep_ms(int ms);

/* ==================================================================== */
/*  Publishing (kxftpc_exports.cpp)                                     */
/* ==================================================================== */

/* Installs the calling thread's error text (message when code != 0, repaired to UTF-8) and
 * result document (result, or ""). */
void kxftpc_publish(int code, const char *message, const char *result);

/* One handler operation as the flat exports call it. */
typedef int32_t (*kxftpc_forwarder)(const char *a, const char *b, char *out, int32_t out_len);

/* The size-probe wrapper of the flat exports: with a usable buffer it calls fw unchanged;
 * without one it calls fw(a, b, NULL, 0) and turns a -9 that left a result document into 0. */
int32_t flat(kxftpc_forwarder fw, const char *a, const char *b, char *out, int32_t out_len);

/* ==================================================================== */
/*  Settings document (kxftpc_handler.cpp)                              */
/* ==================================================================== */

/* The parsed settings; a zeroed record is empty. Texts are owned by the record. */
struct kxftpc_cfg {
    char   *host;       /* never empty; an IPv6 address without brackets */
    int32_t port;       /* 1..65534, 21 by default */
    char   *user;       /* never empty; "anonymous" by default */
    char   *password;   /* possibly ""; wiped before it is freed */
    char   *path;       /* normalised, escaped; begins with "/" */
    char   *id;         /* NULL unless the document gives a non-empty ID */
    int32_t tls;        /* KXFTPC_TLS_NONE, _EXPLICIT or _IMPLICIT */
    int32_t name_enc;   /* NameEncoding: a name encoding code, 0 "auto" */
    int32_t list_all;   /* "ListAll": lists keep hidden names and dangling links */
};

/* ==================================================================== */
/*  Handler operations (kxftpc_handler.cpp) and their result writer     */
/* ==================================================================== */

/* The table slots. Each answers through emit. */
int32_t h_validate(void *context, const char *settings, char *out, int32_t out_len);
int32_t h_list(void *context, const char *settings, const char *folder_id, char *out,
               int32_t out_len);
int32_t h_stream_url(void *context, const char *settings, const char *entry_json, char *out,
                     int32_t out_len);

/* The handler result writer (kxftpc_exports.cpp): fills out with result or an error document,
 * masks the settings' password in message, publishes, and returns code or -9. settings may be
 * NULL when the operation did not get that far. */
int32_t emit(int32_t code, const char *message, const char *result, char *out, int32_t out_len,
             const kxftpc_cfg *settings);

/* Parses the host's settings document into cfg: 0, or KXFTPC_E_ARG with the reason in msg (cut
 * to msg_size) and cfg left zeroed. Documents are read through kxftpc_json.h, which the other
 * readers of host documents share. */
int  kxftpc_cfg_parse(const char *settings, kxftpc_cfg *cfg, char *msg, size_t msg_size);
/* Frees the texts, zeroing the password first, and zeroes the record; safe on a zeroed one. */
void kxftpc_cfg_free(kxftpc_cfg *cfg);

/* ==================================================================== */
/*  Listing entries (kxftpc_list.cpp)                                   */
/* ==================================================================== */

enum { KXFTPC_D_NONE = 0, KXFTPC_D_UNIX = 1, KXFTPC_D_DOS = 2, KXFTPC_D_EPLF = 3,
       KXFTPC_D_MLSD = 4 };
enum { KXFTPC_K_FILE = 0, KXFTPC_K_DIR = 1, KXFTPC_K_LINK = 2 };

/* One parsed listing line. name: raw bytes, 1..1024, no '/' or NUL, never "." or "..".
 * In a kxftpc_entries, name and link live in the listing's name store and stay valid until
 * kxftpc_entries_free: never free them one by one, and copy them to keep them longer. An entry
 * from kxftpc_parse_line owns its own heap strings (kxftpc_entry_free). */
struct kxftpc_entry {
    char   *name;
    char   *link;      /* link target (raw) when the listing shows one, else NULL */
    int32_t kind;      /* 0 file, 1 dir, 2 link; -1 marks an entry for removal */
    int32_t folder;    /* 1 when it can be entered as a folder */
    int64_t size;      /* bytes, -1 when absent */
    int64_t mtime;     /* seconds since 1970 UTC, -1 when absent */
};

struct kxftpc_names;

/* A listing: count <= cap, count <= 100000. A zeroed record is empty. Items may be reordered or
 * dropped in place; their strings belong to names. */
struct kxftpc_entries {
    kxftpc_entry *items;
    size_t        count;
    size_t        cap;
    int32_t       rejected;   /* non-blank lines no dialect understood, or too long */
    int32_t       dialect;    /* dialect of the first entry, KXFTPC_D_NONE before it */
    kxftpc_names *names;      /* the blocks holding every item's name and link target */
};

/* Frees a single entry's strings (one from kxftpc_parse_line), never a listing's item. */
void kxftpc_entry_free(kxftpc_entry *e);
/* Frees the items and their name store and leaves the listing empty; safe on a zeroed one. */
void kxftpc_entries_free(kxftpc_entries *l);

/* Parses one listing line (trailing CR/LF allowed) into e, which need not be initialised.
 * hint: a dialect code to try first (0 none). Result: -1 rejected (e holds nothing), 0/1/2
 * an entry of that kind, 3 nothing to list. *dialect_out (optional) gets the deciding
 * dialect or 0. now is kxftpc_now(), used to infer years of Unix dates. */
int kxftpc_parse_line(const char *line, size_t len, int hint, int64_t now, kxftpc_entry *e,
                      int *dialect_out);

/* Parses a whole LIST (hint 0) or MLSD (hint 4) body into out (zeroed). 0, or KXFTPC_E_FAIL
 * with a message; the entries gathered so far stay in out either way. */
int kxftpc_parse_body(const char *body, size_t len, int hint, int64_t now, kxftpc_entries *out,
                      char *msg, size_t msg_size);

/* Appends the entry's JSON item document; path (raw, optional) adds "path" and "id" from
 * scope and number; names are shown in name encoding enc. -1 when memory runs out (the buffer
 * may then hold a partial object). */
int kxftpc_entry_json(kxftpc_buf *b, const kxftpc_entry *e, const char *path, const char *scope,
                      int number, int enc = 0);

int kxftpc_hidden(const char *name);          /* names starting with '.', '$' or '@' */
const char *kxftpc_dialect_name(int code);    /* "unix", "dos", "eplf", "mlsd" or "none" */

/* ==================================================================== */
/*  Display names (kxftpc_names.cpp, kxftpc_gbk.cpp)                    */
/* ==================================================================== */

/* The GBK two-byte table, generated: index (lead - 0x81) * 191 + (trail - 0x40), 0 unmapped. */
extern const uint16_t kxftpc_gbk_tab[24066];

/* The UTF-8 text shown for a raw name: UTF-8 as is, else GBK when every byte decodes, else
 * U+FFFD for each byte that starts no valid sequence. Heap string (free), null if out of
 * memory. */
char *kxftpc_name_display(const char *raw, size_t n);

/* Name encodings (the settings' NameEncoding): an index into the library's table, 0 "auto"
 * being the rule above. "utf-8" shows UTF-8 and repairs the rest, "gbk" decodes every name as
 * GBK where it can, and each single-byte code page decodes every name byte by byte. */
enum { KXFTPC_ENC_AUTO = 0, KXFTPC_ENC_UTF8 = 1, KXFTPC_ENC_GBK = 2 };
extern const char kxftpc_msg_enc[];   /* the refusal, listing the allowed names */
/* The encoding named by n bytes of name (ASCII case ignored), or -1. */
int   kxftpc_enc_parse(const char *name, size_t n);
const char *kxftpc_enc_name(int enc);
/* The display name in encoding enc (an unknown code counts as "auto"). */
char *kxftpc_name_display_as(const char *raw, size_t n, int enc);

/* ==================================================================== */
/*  Passive replies (kxftpc_pasv.cpp)                                   */
/* ==================================================================== */

/* 1 when text is exactly a dotted IPv4 address in a private or reserved block, else 0. */
int kxftpc_ip_private(const char *text);

/* The port (1..65535) of a PASV reply line, or -1. Writes the address to connect to into
 * host_out: the control peer whatever the reply says (the address said only when there is no
 * peer); *nat_out = 1 when the said address could not have been reached anyway (private and
 * not the peer, or a peer that is not dotted IPv4). said_out (optional) gets the address as
 * said. */
int kxftpc_parse_pasv(const char *line, const char *peer, char *host_out, size_t host_size,
                      int32_t *nat_out, char *said_out, size_t said_size);

/* The port (1..65535) of an EPSV reply line "(|||port|)", or -1. */
int kxftpc_parse_epsv(const char *line);

/* ==================================================================== */
/*  Engine state, lock, limits and transport choice (kxftpc_engine.cpp) */
/* ==================================================================== */

/* Time-outs and retry policy. Written by kxftpc_set_limits under the engine lock and read by
 * exchanges that run without it, so every field is atomic; a copy is a plain snapshot. */
struct kxftpc_limits_t {
    std::atomic<int32_t> connect_ms;   /* connect time-out of control and data connections; 10000 */
    std::atomic<int32_t> io_ms;        /* every read and write on control and data connections; 30000 */
    std::atomic<int32_t> retries;      /* retries of a ranged read after a connection failure; 3 */
    std::atomic<int32_t> backoff_ms;   /* pause before the second and later retries; 1000 */

    constexpr kxftpc_limits_t(int32_t c, int32_t i, int32_t r, int32_t b)
        : connect_ms(c), io_ms(i), retries(r), backoff_ms(b) {}
    kxftpc_limits_t(const kxftpc_limits_t &o)
        : connect_ms(o.connect_ms.load()), io_ms(o.io_ms.load()), retries(o.retries.load()),
          backoff_ms(o.backoff_ms.load()) {}
    kxftpc_limits_t &operator=(const kxftpc_limits_t &o)
    {
        connect_ms = o.connect_ms.load();
        io_ms = o.io_ms.load();
        retries = o.retries.load();
        backoff_ms = o.backoff_ms.load();
        return *this;
    }
};
extern kxftpc_limits_t kxftpc_limits;

/* The engine lock: guards the engine's tables (transport choice, pool, current session, handle
 * table) and the engine's bookkeeping in each session; never held while waiting on a server.
 * The locking rules are written out at the top of kxftpc_engine.cpp. */
extern std::mutex kxftpc_engine_lock;

struct kxftpc_sess;

/* One slot of the handle table; a free slot is all zero. Handle number = slot + 1. */
#define KXFTPC_HANDLES 64
struct kxftpc_handle {
    int32_t      used;
    kxftpc_sess *sess;   /* session current at open; NULL once released (detached) */
    char        *path;   /* raw server path, owned by the slot */
    int64_t      size;   /* size at open, -1 when the server gave none */
};

/* The transport of every new session: the selected table, or the socket transport. */
const kxftpc_transport *kxftpc_transport_current(void);

/* Makes t (NULL = sockets) the transport of new sessions. Takes the engine lock itself and
 * releases every pooled session first, so no handle outlives the table that made it. */
void kxftpc_transport_select(const kxftpc_transport *t);

/* Empties every pool slot and clears the current session, when only is NULL or the current
 * transport: idle sessions are released here (QUIT, capped at one second), sessions in use are
 * cancelled and released by their last user. Takes the engine lock itself. */
void kxftpc_pool_clear(const kxftpc_transport *only);

/* A caller's TLS choice as a session's mode: implicit stays, any other non-zero is explicit. */
inline int32_t kxftpc_tls_mode(int32_t tls)
{
    return tls == KXFTPC_TLS_IMPLICIT ? KXFTPC_TLS_IMPLICIT : tls ? KXFTPC_TLS_EXPLICIT : 0;
}

/* Session pool. Eight logged-in sessions, matched on transport, port, TLS choice, host (any
 * case), user and password. 0 gives a connected session held for the caller's exchanges (let
 * go with kxftpc_pool_put); otherwise the login's code and message and no session. A new
 * login evicts the least recently used idle session only once it has succeeded; with all eight
 * in use it waits for one up to the connect time-out. browse: a handler operation, which takes
 * a second session of the same identity rather than wait behind a busy one or break off a
 * running transfer; avoid (browse only) is taken only when no other session of the identity
 * can be had. Waits on the server (login) and for busy sessions; takes the engine lock itself,
 * never holding it across those waits. */
int  kxftpc_pool_get(const char *host, int port, const char *user, const char *password, int tls,
                     int browse, kxftpc_sess **out, char *msg, size_t msg_size,
                     const kxftpc_sess *avoid = nullptr);
/* Lets go of a session from kxftpc_pool_get; frees it when it left the pool meanwhile. */
void kxftpc_pool_put(kxftpc_sess *s);
/* Caller holds the engine lock. Detaches s from the handle table and the current session. */
void kxftpc_handles_drop_sess(kxftpc_sess *s);
/* Lists folder (raw) on a pooled session; one new login and one more try after a -4. */
int  kxftpc_eng_list(kxftpc_sess *s, const char *folder, kxftpc_entries *out, char *msg,
                     size_t msg_size);
/* Size of path (raw) on a pooled session, -1 when the server gives none; one new login after a
 * -4, and the parent folder's listing when the server has no SIZE. */
int  kxftpc_eng_size(kxftpc_sess *s, const char *path, int64_t *size_out, char *msg,
                     size_t msg_size);

/* ==================================================================== */
/*  Protocol client (kxftpc_proto.cpp)                                  */
/* ==================================================================== */

/* One connection of a session. Invariant: pos <= fill <= sizeof buf. pos and fill are 0
 * whenever handle is closed or replaced, and on the control connection right after a TLS
 * handshake. Data connections are read straight into the caller's memory, so their read-ahead
 * stays empty. */
struct kxftpc_conn {
    const kxftpc_transport *transport;   /* not owned; always the session's transport */
    void                   *handle;      /* NULL while closed */
    char                    buf[4096];   /* read-ahead of the control connection */
    size_t                  pos;         /* next unread byte in buf */
    size_t                  fill;        /* valid bytes in buf */
    int32_t                 tls;         /* start_tls done on handle */
};

/* The data connection and the running transfer of a session. */
struct kxftpc_xfer {
    kxftpc_conn conn;      /* open only between passive mode and the end of the transfer */
    int32_t     running;   /* a final reply is still owed: complete or abort before anything else */
    int32_t     owner;     /* handle number whose RETR is running */
    int64_t     pos;       /* file offset of the next byte the data connection delivers */
};

/* One FTP session. Created zero-filled by the engine's pool, which sets host, user, password,
 * port, tls and transport; login fills the rest. Owns its texts and its two transport handles,
 * never the transport table. Flags hold 0 or 1. */
struct kxftpc_sess {
    char                   *host;
    char                   *user;
    char                   *password;      /* zero-filled before it is freed */
    uint32_t                port;
    int32_t                 tls;           /* KXFTPC_TLS_*: the TLS the login requires */
    const kxftpc_transport *transport;     /* not owned */
    kxftpc_conn             ctrl;
    int32_t                 connected;     /* control connection up and in step; logged-in mark */
    char                    peer[64];      /* control peer's numeric address, or host */
    int32_t                 mlst;          /* FEAT features ... */
    int32_t                 utf8;
    int32_t                 utf8_on;       /* OPTS UTF8 ON accepted */
    int32_t                 size;
    int32_t                 rest_stream;
    int32_t                 epsv;
    int32_t                 auth_tls;
    int32_t                 epsv_refused;  /* EPSV got a 5xx: PASV only until the next login */
    int32_t                 prot_p;        /* PROT P accepted: data connections use TLS */
    char                    syst[128];
    int32_t                 dialect;       /* dialect of the last listing */
    int32_t                 rejected;      /* rejected lines of the last listing */
    int32_t                 keep_dangling; /* set around one listing: links that lead nowhere stay
                                              in it (kind link, size -1) instead of dropping out */
    uint64_t                lru;           /* the pool's use stamp */
    int64_t                 until_ms;      /* deadline of the running protocol call
                                              (steady clock, ms); 0 outside calls */
    kxftpc_xfer             xfer;
    /* Set (atomically) by another thread to end this session's waits on the server: every read
     * of either connection then fails at once with -3 until the mark is cleared. */
    int32_t                 cancel;
    /* Caps io_ms for one exchange (QUIT on the way out); 0 for none. */
    int32_t                 io_cap;
    /* The engine's bookkeeping, guarded by the engine lock (see kxftpc_engine.cpp). */
    int32_t                 users;         /* callers holding the session */
    int32_t                 busy;          /* one of them is exchanging with the server */
    int32_t                 pooled;        /* in a pool slot */
    int32_t                 reader;        /* handle whose read runs the exchange, or 0 */
    int32_t                 streaming;     /* a handle's transfer was left running */
    uint32_t                owner_gen;     /* generation of the handle that owns xfer */
    const kxftpc_transport *origin;        /* the table chosen when the session was made */
    uint64_t                t_gen;         /* the engine's transport generation at that time */
    kxftpc_buf              shown;         /* session report as of the last release */
    kxftpc_transport        own_t;         /* copy of a host's table, which may be replaced */
    /* What the client already knows, so it need not ask again; login forgets all but careful. */
    int32_t                 careful;       /* a shortcut went wrong once: one command at a time */
    int32_t                 tls_late;      /* an early data handshake failed once: TLS starts
                                              after the transfer command's reply */
    int32_t                 abor_first;    /* the server hung up on an abort over TLS once: ABOR
                                              goes before the data connection is closed */
    int32_t                 epsv_ok;       /* EPSV was answered 229 since login */
    int32_t                 rest_ok;       /* REST was answered 350 since login */
    int32_t                 abor_alone;    /* an ABOR ahead of a batch went wrong once: ABOR
                                              travels alone from now on, across logins */
    int32_t                 abor_owed;     /* 1: ABOR rides ahead of the next batch; 2: it was
                                              written and its answer is still to be read */
    int32_t                 abor_late;     /* a late 225/226 of that abort may still come */
    int64_t                 abor_by;       /* steady clock (ms): the answer to the command
                                              behind the ABOR is due by then; 0 for none */
    const char             *list_owed;     /* "MLSD" or "LIST": that listing's final reply is
                                              still to be read (the link probes went first) */
    int32_t                 probes_after;  /* link probes sent with a listing went wrong
                                              once: they wait for the listing, across logins */
    int32_t                 ahead_owed;    /* links probed in the listing's own write whose
                                              answers are still to be read */
    char                    ahead[2048];   /* "folder\0name\0...name\0\0": the links of the
                                              folder last listed whose kind only the server
                                              could tell; "" for none */
    int64_t                 spare_at;      /* steady clock (ms) when the data connection was
                                              opened ahead of its RETR (with a SIZE); 0: none */
    int32_t                 syst_asked;    /* SYST is asked when a report first wants it */
    char                    cwd[1024];     /* the server's current folder, "" when unknown */
    char                    sized[1024];   /* the path whose size was just asked, "" for none */
    int64_t                 sized_size;    /* its answer */
    int64_t                 sized_at;      /* steady clock (ms) when it was asked */
};

/* The cancel mark, read and written across threads. */
inline int kxftpc_cancelled(const kxftpc_sess *s)
{
    return __atomic_load_n(&s->cancel, __ATOMIC_ACQUIRE);
}
inline void kxftpc_set_cancel(kxftpc_sess *s, int on)
{
    __atomic_store_n(&s->cancel, on, __ATOMIC_RELEASE);
}

/* One complete reply. Belongs to its caller (usually a zeroed local, reusable; each read resets
 * it but keeps the storage of full). */
struct kxftpc_reply {
    int32_t    code;        /* 100..599; 0 until a reply has been read */
    char       text[512];   /* first line, cleaned, password masked */
    kxftpc_buf full;        /* every line as received, each followed by "\n" */
};

/* The code 100..599 when line starts an FTP reply, else -1. */
int  kxftpc_reply_code(const char *line);

/* Sends verb (only words of the read-only table) with arg (NULL for none, never CR or LF) and
 * reads the reply. 0 means a reply that can answer verb arrived (callers judge the code); a
 * reply that cannot, or bytes waiting before the command, drop the session: KXFTPC_E_CONN. */
int  kxftpc_cmd(kxftpc_sess *s, const char *verb, const char *arg, kxftpc_reply *r, char *msg,
                size_t msg_size);
void kxftpc_reply_free(kxftpc_reply *r);

/* The result code for a refusing reply; path is 1 when the command named a file or folder. */
int  kxftpc_map_reply(int code, int path);

/* Connects, greets, optionally AUTH TLS, logs in and negotiates; 0 leaves connected set. */
int  kxftpc_sess_login(kxftpc_sess *s, char *msg, size_t msg_size);
/* Closes both connections; polite sends QUIT with io_ms capped at one second for this session
 * alone (waits on the server for at most that long). */
void kxftpc_sess_drop(kxftpc_sess *s, int polite);

/* Asks SYST once per login, when a session report first wants it; failures leave syst "". */
void kxftpc_sess_syst(kxftpc_sess *s);

/* Closes the data connection; if a transfer is running, sends ABOR and waits for its answer,
 * then confirms the stream with PWD unless the transfer's own final reply came before ABOR's. */
int  kxftpc_abort_xfer(kxftpc_sess *s, char *msg, size_t msg_size);
/* Lists folder (raw, absolute) into out (zeroed on entry), probing links. */
int  kxftpc_do_list(kxftpc_sess *s, const char *folder, kxftpc_entries *out, char *msg,
                    size_t msg_size);
/* SIZE of path; *size_out is -1 unless 0 is returned. KXFTPC_E_UNSUPPORTED: no SIZE command. */
int  kxftpc_do_size(kxftpc_sess *s, const char *path, int64_t *size_out, char *msg,
                    size_t msg_size);
/* Breaks off the running transfer and, where batches go and data moves in the clear, opens the
 * data connection of the next RETR (the spare a SIZE also leaves), so that a restart anywhere
 * costs one round trip. A refused EPSV or a failed connection only leaves no spare. */
int  kxftpc_do_ready(kxftpc_sess *s, char *msg, size_t msg_size);
/* Starts RETR of path at offset for handle owner; on success a transfer is running. */
int  kxftpc_start_retr(kxftpc_sess *s, const char *path, int64_t offset, int32_t owner,
                       char *msg, size_t msg_size);
/* Reads up to len bytes of the running transfer straight into dst: bytes read (> 0), 0 at the
 * end of the file (final reply consumed), or a negative result code. */
int  kxftpc_xfer_read(kxftpc_sess *s, void *dst, int32_t len, char *msg, size_t msg_size);

/* ==================================================================== */
/*  Socket transport (kxftpc_sock.cpp)                                  */
/* ==================================================================== */

/* The static socket transport table (plain TCP, no TLS). */
const kxftpc_transport *kxftpc_sock_transport(void);

/* ==================================================================== */
/*  Simulated server (kxftpc_fake*.cpp)                                 */
/* ==================================================================== */

/* One transfer that a listing or RETR command started, carried by a data connection.
 * Invariants: active == 0 describes nothing (body NULL, drop_limit -1);
 *             generated: 0 <= start <= size, bytes come from the content rule under seed;
 *             otherwise body holds body_len bytes (body may be NULL when body_len == 0). */
struct kxftpc_fxfer {
    int32_t  active;
    int32_t  generated;
    char    *body;         /* owned listing text */
    int64_t  body_len;
    int64_t  start;        /* file offset of the first byte delivered */
    int64_t  size;         /* whole file size */
    uint64_t seed;         /* content seed of the file's own path */
    int64_t  drop_limit;   /* bytes after which the data connection fails; -1 none */
};

/* One simulated server instance, owned by one simulated control connection. */
struct kxftpc_fsrv {
    int32_t logged_in;
    int32_t user_ok;          /* the last USER that counted named an acceptable user */
    int32_t tls_on;
    int32_t prot_p;
    int32_t auth_pending;     /* AUTH TLS accepted, TLS start still to come */
    int32_t quit_seen;
    int32_t abor_answered;    /* the coming ABOR was answered at the end of a transfer */
    int32_t abor_late;        /* ftp-srv style: 1 a transfer was broken off, so ABOR's answer
                                 is held back; 2 that answer is held */
    int32_t commands_seen;
    int64_t rest_offset;      /* >= 0; consumed by the next RETR */
    int32_t preset_pasv_port;
    char    preset_pasv_ip[64];
    int32_t pasv_port;        /* 0: not listening */
    char    cwd[KXFTPC_PATH_MAX + 1];   /* absolute, normalised */
    char    user_name[128];
    char   *secret;           /* argument of the last PASS, masked in logged replies; wiped */
};

/* Content rule of generated files: byte k of the file at path P is the low byte of
 * mix(seed(P) + k * golden). */
uint64_t kxftpc_fake_seed(const char *path);
void     kxftpc_fake_fill(uint64_t seed, int64_t offset, void *dst, size_t n);

/* Copies option name's value into buf (at most size - 1 bytes) and returns 1; 0 when unset. */
int kxftpc_fake_option(const char *name, char *buf, size_t size);

/* Command interpreter. Replies and final texts are heap strings for the caller to free;
 * kxftpc_fsrv_command returns NULL when the connection is to be dropped. */
kxftpc_fsrv *kxftpc_fsrv_new(void);
void  kxftpc_fsrv_free(kxftpc_fsrv *srv);
char *kxftpc_fsrv_greeting(void);
char *kxftpc_fsrv_command(kxftpc_fsrv *srv, const char *line, int has_data,
                          kxftpc_fxfer *xfer_out, char **final_out);
int   kxftpc_fsrv_tls(kxftpc_fsrv *srv, int on);
int   kxftpc_fsrv_pasv_port(const kxftpc_fsrv *srv);
void  kxftpc_fsrv_set_pasv_port(kxftpc_fsrv *srv, int port, const char *ip);
char *kxftpc_fsrv_xfer_end(kxftpc_fsrv *srv, int completed, int generated, const char *final);
int   kxftpc_fsrv_swallows_after_abor(void);
/* The ABOR answer an ftp-srv style server holds back, or NULL: it comes after the next
 * command's reply, or when the client waits with nothing else to read. */
char *kxftpc_fsrv_take_held(kxftpc_fsrv *srv);

/* Up to n bytes of the transfer from transfer position pos into dst; 0 at the end. */
int64_t kxftpc_fxfer_read(const kxftpc_fxfer *fx, int64_t pos, void *dst, int64_t n);
void    kxftpc_fxfer_free(kxftpc_fxfer *fx);

/* The simulated transport table (static, never freed). */
const kxftpc_transport *kxftpc_fake_transport(void);

#endif /* KXFTPC_INTERNAL_H */
