/*
 * Simulated server, command interpreter: one kxftpc_fsrv per simulated control connection
 * turns each command line into its reply. Every line goes through the same pipeline
 * (counting, logging, drops, fixed replies, write refusals, the login gate) under g_lock,
 * then to its command. Login, features, folders, sizes, restarts and aborts live here; the
 * passive-mode, listing and transfer commands are in kxftpc_fake_xfer.cpp. Reads the store
 * of kxftpc_fake.cpp afresh for every command; never calls into the engine.
 */
#include "kxftpc_fake.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* The replies of this file, each spelled once. */
static constexpr char k_r_goodbye[] = "221 Goodbye.";
static constexpr char k_r_auth_ok[] = "234 Proceed with negotiation.";
static constexpr char k_r_login_first[] = "530 Please login with USER and PASS.";
static constexpr char k_r_need_pass[] = "331 Please specify the password.";
static constexpr char k_r_need_tls[] = "530 Non-anonymous sessions must use encryption.";
static constexpr char k_r_login_ok[] = "230 Login successful.";
static constexpr char k_r_login_bad[] = "530 Login incorrect.";
static constexpr char k_r_unknown[] = "500 Unknown command.";
static constexpr char k_r_syst_dos[] = "215 Windows_NT";
static constexpr char k_r_syst_unix[] = "215 UNIX Type: L8";
static constexpr char k_r_utf8_ok[] = "200 Always in UTF8 mode.";
static constexpr char k_r_opts_bad[] = "501 Option not understood.";
static constexpr char k_r_noop[] = "200 NOOP ok.";
static constexpr char k_r_read_only[] = "550 Permission denied (the fake server is read-only).";
static constexpr char k_r_pbsz_ok[] = "200 PBSZ set to 0.";
static constexpr char k_r_pbsz_bad[] = "503 PBSZ needs a secure connection.";
static constexpr char k_r_prot_ok[] = "200 PROT now Private.";
static constexpr char k_r_prot_bad[] = "503 PROT needs a secure connection.";
static constexpr char k_r_type[] = "200 Switching to Binary mode.";
static constexpr char k_r_pwd[] = "257 \"%s\" is the current directory";
static constexpr char k_r_cwd_ok[] = "250 Directory successfully changed.";
static constexpr char k_r_cwd_bad[] = "550 Failed to change directory.";
static constexpr char k_r_size[] = "213 %lld";
static constexpr char k_r_size_off[] = "502 SIZE not implemented.";
static constexpr char k_r_size_bad[] = "550 Could not get file size.";
static constexpr char k_r_rest[] = "350 Restart position accepted (%lld).";
static constexpr char k_r_rest_off[] = "502 REST not implemented.";
static constexpr char k_r_abor_pure[] =
    "150 0.301 seconds (measured here), 12.47 Mbytes per second\r\n"
    "226 Since you see this ABOR must've succeeded";
static constexpr char k_r_abor_pro[] = "226 Abort successful";
static constexpr char k_r_abor_none[] = "225 No transfer to ABOR.";
/* ftp-srv answers commands concurrently: the broken-off RETR gets 551, and ABOR's own answer
 * comes after the reply to whatever the client sends next. */
static constexpr char k_r_broken_ftpsrv[] = "551 read ECONNRESET";
static constexpr char k_r_abor_ftpsrv[] = "225 ABOR command successful";
static constexpr char k_r_xfer_pure[] = "150 0.101 seconds (measured here), 9.90 Mbytes per second";
static constexpr char k_r_broken[] = "426 Failure writing network stream.";
static constexpr char k_r_broken_pure[] =
    "426 ABORT\r\n226-Transfer aborted\r\n"
    "226 0.302 seconds (measured here), 13.25 Mbytes per second";
static constexpr char k_r_final_default[] = "226 OK";
static constexpr char k_greeting[] = "220 (kxftpc fake FTP server)";
static constexpr char k_default_user[] = "fakeuser";
static constexpr char k_default_pass[] = "yfis-vbyrzqzl-4";
static constexpr char k_feat_mlst[] = " MLST type*;size*;modify*;perm*;";

/* The server is read-only: these words are refused before and after login. */
static constexpr const char *k_writes[] = {"STOR", "APPE", "STOU", "DELE", "RMD", "XRMD", "MKD",
                                           "XMKD", "RNFR", "RNTO", "SITE", "MFMT", "MFF"};

// Measures the text with a first vsnprintf, then allocates n + 3 bytes for the text, CR LF and the
// NUL. The va_list is started again because the first pass used it up. For example, "213 %lld"
// with 42 gives n = 6 and a 9-byte "213 42\r\n".
char *replyf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return nullptr;
    char *r = (char *)malloc((size_t)n + 3);
    if (!r) return nullptr;
    va_start(ap, fmt);
    vsnprintf(r, (size_t)n + 1, fmt, ap);
    va_end(ap);
    // Copies CR, LF and the terminating NUL, writing over the NUL that vsnprintf left at r[n].
    memcpy(r + n, "\r\n", 3);
    return r;
}

// Goes through "%s" so that a '%' inside a reply constant is never read as a conversion.
static char *plain(const char *text)
{
    return replyf("%s", text);
}

// calloc starts every flag, counter and offset at zero. Only cwd needs a value: "/", already
// terminated by the zeroed bytes after it.
kxftpc_fsrv *kxftpc_fsrv_new(void)
{
    kxftpc_fsrv *srv = (kxftpc_fsrv *)calloc(1, sizeof *srv);
    if (srv) srv->cwd[0] = '/';
    return srv;
}

// Overwrites the password through a volatile pointer so the stores are kept before free. Leaving
// secret NULL makes any later call return at once.
static void forget_secret(kxftpc_fsrv *srv)
{
    if (!srv->secret) return;
    volatile char *p = srv->secret;
    while (*p) *p++ = 0;
    free(srv->secret);
    srv->secret = nullptr;
}

void kxftpc_fsrv_free(kxftpc_fsrv *srv)
{
    if (srv) forget_secret(srv);
    free(srv);
}

// A configured greeting is cut to 511 characters. Without one, the built-in greeting is used.
char *kxftpc_fsrv_greeting(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const char *g = opt_locked("greeting");
    return g ? replyf("%.511s", g) : plain(k_greeting);
}

// Switching on needs a pending AUTH TLS and fails with -1 otherwise. Either way auth_pending is
// cleared, so one AUTH allows one switch. Switching off always succeeds.
int kxftpc_fsrv_tls(kxftpc_fsrv *srv, int on)
{
    if (on && !srv->auth_pending) return -1;
    srv->auth_pending = 0;
    srv->tls_on = on ? 1 : 0;
    return 0;
}

int kxftpc_fsrv_pasv_port(const kxftpc_fsrv *srv)
{
    return srv->pasv_port;
}

// Only fills the preset fields, not pasv_port. A NULL ip is stored as empty and a longer one is
// cut to 63 characters.
void kxftpc_fsrv_set_pasv_port(kxftpc_fsrv *srv, int port, const char *ip)
{
    srv->preset_pasv_port = port;
    snprintf(srv->preset_pasv_ip, sizeof srv->preset_pasv_ip, "%.63s", ip ? ip : "");
}

/* Caller holds g_lock. */
static bool style_is(const char *name)
{
    // An unset abor_style matches no name, so every style-dependent branch falls back to its
    // default.
    const char *style = opt_locked("abor_style");
    return style && strcmp(style, name) == 0;
}

int kxftpc_fsrv_swallows_after_abor(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    return style_is("pureftpd");
}

char *kxftpc_fsrv_xfer_end(kxftpc_fsrv *srv, int completed, int generated, const char *final)
{
    const char *f = final ? final : k_r_final_default;
    std::lock_guard<std::mutex> hold(g_lock);
    bool pure = style_is("pureftpd");
    if (!completed && style_is("ftpsrv")) {
        srv->abor_late = 1;
        return plain(k_r_broken_ftpsrv);
    }
    if (!completed && pure) srv->abor_answered = 1;
    if (!completed) return plain(pure ? k_r_broken_pure : k_r_broken);
    // The final reply comes from the transfer command, or is "226 OK" when it set none.
    if (pure && generated) return replyf("%s\r\n%s", k_r_xfer_pure, f);
    return plain(f);
}

/* -------------------------------------------------------------------- */
/*  Commands that need no login                                         */
/* -------------------------------------------------------------------- */

static char *cmd_quit(kxftpc_fsrv *srv, const fake_cmd *)
{
    // The transport reads quit_seen after queuing this reply and marks the connection closed, so
    // reads drain the goodbye and then return 0.
    srv->quit_seen = 1;
    return plain(k_r_goodbye);
}

static char *cmd_auth(kxftpc_fsrv *srv, const fake_cmd *c)
{
    // AUTH is refused with the login prompt unless the tls option is nonzero and the argument is
    // TLS in any case.
    if (!opt_ll("tls", 0) || !c->arg || kxftpc_casecmp(c->arg, "TLS") != 0)
        return plain(k_r_login_first);
    srv->auth_pending = 1;
    return plain(k_r_auth_ok);
}

static char *cmd_user(kxftpc_fsrv *srv, const fake_cmd *c)
{
    // Any USER clears logged_in, even one that is refused afterwards. The reply is 331 whether or
    // not the name matched, so a wrong name shows only at PASS.
    srv->logged_in = 0;
    if (opt_ll("require_tls", 0) && !srv->tls_on) return plain(k_r_need_tls);
    const char *accepted = opt_locked("user");
    if (!accepted) accepted = k_default_user;
    // The stored name is cut to 127 characters, but user_ok compares the full argument.
    snprintf(srv->user_name, sizeof srv->user_name, "%.127s", c->arg ? c->arg : "");
    srv->user_ok = c->arg && (strcmp(c->arg, accepted) == 0 ||
                              (strcmp(c->arg, "anonymous") == 0 && opt_ll("anonymous", 0)));
    return plain(k_r_need_pass);
}

static char *cmd_pass(kxftpc_fsrv *srv, const fake_cmd *c)
{
    const char *accepted = opt_locked("pass");
    if (!accepted) accepted = k_default_pass;
    // Anonymous takes any password or none, yet still needs user_ok, which USER sets only for the
    // accepted name or for anonymous with the anonymous option on. A pass of "*" accepts any
    // argument but not a missing one.
    bool ok = srv->user_ok &&
              (strcmp(srv->user_name, "anonymous") == 0 ||
               (c->arg && (strcmp(accepted, "*") == 0 || strcmp(accepted, c->arg) == 0)));
    if (!ok) return plain(k_r_login_bad);
    srv->logged_in = 1;
    return plain(k_r_login_ok);
}

/* Appends " item" lines for each comma-separated item of list; a trailing comma adds none. */
static int feat_items(kxftpc_buf *b, const char *list)
{
    // For example, "A,B," gives " A" and " B" lines; after the last comma p points at the NUL and
    // the loop ends. An empty list adds nothing.
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (kxftpc_buf_add(b, " ", 1) || kxftpc_buf_add(b, p, n) || kxftpc_buf_add(b, "\r\n", 2))
            return -1;
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

static char *cmd_feat(kxftpc_fsrv *, const fake_cmd *)
{
    const char *feat = opt_locked("feat");
    // "none" makes FEAT unknown. Any other value replaces the generated list outright.
    if (feat && strcmp(feat, "none") == 0) return plain(k_r_unknown);
    const char *dialect = opt_locked("dialect");
    kxftpc_buf b = {};
    // Each append is chained with ||, so after the first failure nothing more is appended and the
    // partial buffer is freed below. On success the buffer's data becomes the reply.
    int rc = kxftpc_buf_adds(&b, "211-Features:\r\n");
    if (feat) {
        rc = rc || feat_items(&b, feat);
    } else {
        /* A server offers what it does: REST STREAM and SIZE only while they are on. */
        rc = rc || kxftpc_buf_adds(&b, " EPSV\r\n PASV\r\n");
        if (opt_ll("rest", 1)) rc = rc || kxftpc_buf_adds(&b, " REST STREAM\r\n");
        if (opt_ll("size", 1)) rc = rc || kxftpc_buf_adds(&b, " SIZE\r\n");
        if (opt_ll("utf8", 1)) rc = rc || kxftpc_buf_adds(&b, " UTF8\r\n");
        // The MLST line appears for the mlsd dialect and also whenever mlsd_broken is set.
        if ((dialect && strcmp(dialect, "mlsd") == 0) || opt_ll("mlsd_broken", 0))
            rc = rc || kxftpc_buf_addf(&b, "%s\r\n", k_feat_mlst);
        if (opt_ll("tls", 0)) rc = rc || kxftpc_buf_adds(&b, " AUTH TLS\r\n PBSZ\r\n PROT\r\n");
    }
    rc = rc || kxftpc_buf_adds(&b, "211 End\r\n");
    if (rc) {
        kxftpc_buf_free(&b);
        return nullptr;
    }
    return b.data;
}

static char *cmd_syst(kxftpc_fsrv *, const fake_cmd *)
{
    const char *dialect = opt_locked("dialect");
    return plain(dialect && strcmp(dialect, "dos") == 0 ? k_r_syst_dos : k_r_syst_unix);
}

static char *cmd_opts(kxftpc_fsrv *, const fake_cmd *c)
{
    // Only "UTF8 ON", in any case, is accepted, and only while the utf8 option is on (default 1).
    bool ok = c->arg && kxftpc_casecmp(c->arg, "UTF8 ON") == 0 && opt_ll("utf8", 1);
    return plain(ok ? k_r_utf8_ok : k_r_opts_bad);
}

static char *cmd_noop(kxftpc_fsrv *, const fake_cmd *)
{
    return plain(k_r_noop);
}

// An empty reply adds nothing to the control queue. It is given when the broken transfer's end
// already stood in for ABOR's answer. For the ftpsrv style it also moves abor_late to 2, so the
// 225 is held until take_held.
static char *cmd_abor(kxftpc_fsrv *srv, const fake_cmd *)
{
    if (srv->abor_answered) {
        srv->abor_answered = 0;
        return kxftpc_strdup("");
    }
    if (srv->abor_late == 1) {
        srv->abor_late = 2;
        return kxftpc_strdup("");
    }
    if (style_is("pureftpd")) return plain(k_r_abor_pure);
    if (style_is("proftpd")) return plain(k_r_abor_pro);
    if (style_is("ftpsrv")) return plain(k_r_abor_ftpsrv);
    return plain(k_r_abor_none);
}

// Releases the held 225 once, only in state 2, and resets the state. The transport calls this
// before each command and when a control read finds its queue empty.
char *kxftpc_fsrv_take_held(kxftpc_fsrv *srv)
{
    if (srv->abor_late != 2) return nullptr;
    srv->abor_late = 0;
    return plain(k_r_abor_ftpsrv);
}

/* -------------------------------------------------------------------- */
/*  Commands after login                                                */
/* -------------------------------------------------------------------- */

static char *cmd_pbsz(kxftpc_fsrv *srv, const fake_cmd *)
{
    // The answer depends only on whether TLS is on for control; the argument is ignored.
    return plain(srv->tls_on ? k_r_pbsz_ok : k_r_pbsz_bad);
}

static char *cmd_prot(kxftpc_fsrv *srv, const fake_cmd *c)
{
    // Only PROT P is accepted. Nothing here clears prot_p, and the transport allows TLS on data
    // connections only while it is set.
    if (!srv->tls_on || !c->arg || kxftpc_casecmp(c->arg, "P") != 0) return plain(k_r_prot_bad);
    srv->prot_p = 1;
    return plain(k_r_prot_ok);
}

static char *cmd_type(kxftpc_fsrv *, const fake_cmd *)
{
    return plain(k_r_type);
}

static char *cmd_pwd(kxftpc_fsrv *srv, const fake_cmd *)
{
    return replyf(k_r_pwd, srv->cwd);
}

static char *cmd_cwd(kxftpc_fsrv *srv, const fake_cmd *c)
{
    char *path = abs_path(srv->cwd, c->arg);
    kxftpc_str_guard pg{path};
    if (!path) return plain(k_r_cwd_bad);
    // "/" is never stored in the tree, so the root skips resolve_locked.
    const char *own = "/";
    if (strcmp(path, "/") != 0) {
        kxftpc_fnode *n = resolve_locked(path, &own);
        /* A folder reached through links may have a longer path than cwd can hold. */
        if (!n || n->kind != KXFTPC_K_DIR || strlen(own) > KXFTPC_PATH_MAX)
            return plain(k_r_cwd_bad);
    }
    // cwd becomes the resolved path, so links are replaced by their target. For example, CWD to a
    // link /l pointing at /d leaves cwd "/d".
    snprintf(srv->cwd, sizeof srv->cwd, "%s", own);
    return plain(k_r_cwd_ok);
}

static char *cmd_size(kxftpc_fsrv *srv, const fake_cmd *c)
{
    // Links are followed, so SIZE of a link to a file reports the file's size; folders and
    // unresolved paths get 550.
    if (opt_ll("size", 1) == 0) return plain(k_r_size_off);
    char *path = abs_path(srv->cwd, c->arg);
    kxftpc_str_guard pg{path};
    kxftpc_fnode *n = path ? resolve_locked(path, nullptr) : nullptr;
    if (!n || n->kind != KXFTPC_K_FILE) return plain(k_r_size_bad);
    return replyf(k_r_size, (long long)n->size);
}

static char *cmd_rest(kxftpc_fsrv *srv, const fake_cmd *c)
{
    if (opt_ll("rest", 1) == 0) return plain(k_r_rest_off);
    // A missing argument means 0 and a negative value is clamped to 0; for example, "REST -5"
    // answers "(0)". fake_atoll saturates, so an oversized number gives its largest value.
    long long v = c->arg ? fake_atoll(c->arg) : 0;
    srv->rest_offset = v < 0 ? 0 : v;
    return replyf(k_r_rest, (long long)srv->rest_offset);
}

/* -------------------------------------------------------------------- */
/*  Pipeline                                                            */
/* -------------------------------------------------------------------- */

struct fake_verb {
    const char *word;
    bool        needs_login;
    char *(*run)(kxftpc_fsrv *, const fake_cmd *);
};

// Each word appears once. A login-gated word reaches its handler only after PASS succeeded.
static constexpr fake_verb k_verbs[] = {
    {"QUIT", false, cmd_quit}, {"AUTH", false, cmd_auth}, {"USER", false, cmd_user},
    {"PASS", false, cmd_pass}, {"FEAT", false, cmd_feat}, {"SYST", false, cmd_syst},
    {"OPTS", false, cmd_opts}, {"NOOP", false, cmd_noop}, {"ABOR", false, cmd_abor},
    {"PBSZ", true, cmd_pbsz},  {"PROT", true, cmd_prot},  {"TYPE", true, cmd_type},
    {"PWD", true, cmd_pwd},    {"CWD", true, cmd_cwd},    {"SIZE", true, cmd_size},
    {"REST", true, cmd_rest},  {"EPSV", true, cmd_epsv},  {"PASV", true, cmd_pasv},
    {"LIST", true, cmd_list},  {"NLST", true, cmd_list},  {"MLSD", true, cmd_list},
    {"RETR", true, cmd_retr},
};

/* The command word (at most 15 bytes, a-z upper-cased) and the argument after its space. */
static const char *split(const char *line, char word[16])
{
    // The word stops at 15 bytes or the first space. For example, "retr a.txt" gives "RETR" and
    // "a.txt". A word longer than 15 bytes is cut, and its argument is NULL because line[15] is no
    // space.
    size_t n = 0;
    for (; n < 15 && line[n] && line[n] != ' '; n++)
        word[n] = line[n] >= 'a' && line[n] <= 'z' ? (char)(line[n] - 32) : line[n];
    word[n] = 0;
    return line[n] == ' ' ? line + n + 1 : nullptr;
}

// Order matters: a reply.WORD option overrides everything, even the write refusal and the login
// gate. Writes are refused before the login check. A gated word seen before login falls through to
// the 530 prompt. The 32-byte key holds "reply." plus a 15-byte word.
static char *respond(kxftpc_fsrv *srv, const fake_cmd *c)
{
    char key[32];
    snprintf(key, sizeof key, "reply.%s", c->word);
    if (const char *fixed = opt_locked(key)) return replyf("%s", fixed);
    for (const char *w : k_writes)
        if (strcmp(c->word, w) == 0) return plain(k_r_read_only);
    for (const fake_verb &v : k_verbs) {
        if (strcmp(c->word, v.word) != 0) continue;
        if (v.needs_login && !srv->logged_in) break;
        return v.run(srv, c);
    }
    return plain(srv->logged_in ? k_r_unknown : k_r_login_first);
}

static bool drops_now(kxftpc_fsrv *srv)
{
    // drop_next is one-shot: it is removed as it fires.
    if (opt_locked("drop_next")) {
        opt_set_locked("drop_next", nullptr);
        return true;
    }
    // commands_seen is already counted, so close_after 3 drops the fourth command and every later
    // one.
    long long after = opt_ll("close_after", 0);
    return after > 0 && srv->commands_seen > after;
}

/* The first line of a reply. A fixed reply may echo what the client sent, so the password
 * of this connection is masked: the log never holds it. */
static void log_reply(kxftpc_fsrv *srv, const char *r)
{
    // Only the first line is logged. If the copy cannot be made, an empty entry is logged rather
    // than the unmasked line.
    size_t n = strcspn(r, "\r\n");
    if (!srv->secret || !*srv->secret) return log_locked("S: ", r, n);
    char *line = kxftpc_strndup(r, n);
    if (!line) return log_locked("S: ", "", 0);
    kxftpc_scrub(line, srv->secret);
    log_locked("S: ", line, strlen(line));
    free(line);
}

char *kxftpc_fsrv_command(kxftpc_fsrv *srv, const char *line, int has_data,
                          kxftpc_fxfer *xfer_out, char **final_out)
{
    *xfer_out = {};
    // -1 means no drop limit; the transport applies a limit only when it is 0 or more.
    xfer_out->drop_limit = -1;
    *final_out = nullptr;
    char word[16];
    const char *arg = split(line, word);
    fake_cmd c = {word, arg, has_data, xfer_out, final_out};

    // The password is kept before the lock is taken, and the one from an earlier PASS is wiped
    // first. Every PASS is logged masked.
    if (strcmp(word, "PASS") == 0) {
        forget_secret(srv);
        srv->secret = kxftpc_strdup(arg);   /* without memory the mask is merely lost */
    }
    std::lock_guard<std::mutex> hold(g_lock);
    // Counting, logging and the command tally happen before the drop check, so a dropped command
    // still shows in all three.
    count_locked(word);
    if (strcmp(word, "PASS") == 0) log_locked("C: ", "PASS ***", 8);
    else log_locked("C: ", line, strlen(line));
    srv->commands_seen++;
    if (drops_now(srv)) {
        log_locked("S: ", "(connection dropped)", 20);
        return nullptr;
    }
    char *r = respond(srv, &c);
    // A handler may already have set up a transfer or a final reply; both are released so the NULL
    // leaves nothing behind, just like a drop.
    if (!r) {   /* out of memory: the transport drops the connection */
        kxftpc_fxfer_free(xfer_out);
        free(*final_out);
        *final_out = nullptr;
        return nullptr;
    }
    log_reply(srv, r);
    return r;
}
