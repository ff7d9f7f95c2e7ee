/*
 * Private seam of the simulated server, shared only by its own files (kxftpc_fake*.cpp):
 * the store that configuration, interpreter and transport all read, and the helpers that
 * expect the server lock to be held. Nothing outside the simulated server includes this.
 */
#ifndef KXFTPC_FAKE_H
#define KXFTPC_FAKE_H

#include "kxftpc_internal.h"

#include <mutex>

/* Guards every store below and the log. Lock order: the engine lock first, never the other
 * way round. */
extern std::mutex g_lock;

/* One node of the virtual tree. path is unique, absolute and normalised; "/" is never stored. */
struct kxftpc_fnode {
    char   *path;
    int32_t kind;      /* KXFTPC_K_FILE, KXFTPC_K_DIR or KXFTPC_K_LINK */
    int64_t size;      /* file length; -1 for a directory or link */
    int64_t mtime;
    char   *target;    /* link target, absolute or relative to the link's folder; else NULL */
};

/* A fixed listing body, sent verbatim for the folder whose resolved path equals path. */
struct kxftpc_flisting {
    char *path;
    char *text;
};

/* The tree in order of creation (generated listings follow it): g_nn <= g_ncap. */
extern kxftpc_fnode *g_nodes;
extern size_t g_nn;
extern kxftpc_flisting *g_lists;
extern size_t g_ln;

/* The helpers below expect g_lock held. */

const char *opt_locked(const char *name);
long long   opt_ll(const char *name, long long def);
/* Sets (value non-NULL) or removes one option: 0, or -1 when the store cannot grow. */
int         opt_set_locked(const char *name, const char *value);
int         add_locked(const char *path, int32_t kind, int64_t size, int64_t mtime,
                       const char *target);
/* The node path designates, links followed (at most 7); resolved_out gets its own path. */
kxftpc_fnode *resolve_locked(const char *path, const char **resolved_out);
/* The fixed listing for exactly this folder path, or NULL. */
const char *listing_locked(const char *path);
void        count_locked(const char *word);
/* One log entry: prefix, n bytes of text, LF; dropped once the log has passed 256 KiB. */
void        log_locked(const char *prefix, const char *text, size_t n);
void        logf_locked(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Needs no lock. A new heap path, or NULL when memory runs out. */
char *abs_path(const char *cwd, const char *arg);

/* Decimal reading shared by options and REST: blanks, one sign, digits; saturates. */
long long fake_atoll(const char *s);

/* A heap reply: the formatted text and CR LF; NULL when memory runs out. */
char *replyf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* What a command handler sees besides its server instance. The passive-mode, listing and
 * transfer commands fill xfer and final (kxftpc_fake_xfer.cpp); all run under g_lock. */
struct fake_cmd {
    const char   *word;    /* upper-cased, at most 15 characters */
    const char   *arg;     /* NULL when the line has no argument */
    int           has_data;
    kxftpc_fxfer *xfer;
    char        **final;
};

char *cmd_pasv(kxftpc_fsrv *srv, const fake_cmd *c);
char *cmd_epsv(kxftpc_fsrv *srv, const fake_cmd *c);
char *cmd_list(kxftpc_fsrv *srv, const fake_cmd *c);   /* LIST, NLST and MLSD */
char *cmd_retr(kxftpc_fsrv *srv, const fake_cmd *c);

#endif /* KXFTPC_FAKE_H */
