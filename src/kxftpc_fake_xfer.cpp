/*
 * Simulated server, passive mode and transfers: PASV and EPSV with the passive port sequence,
 * the listing commands (LIST, NLST, MLSD) in four dialects or from fixed listing texts, RETR
 * with restart offsets and configured drops, and the transfer record a data connection reads
 * from. The commands run inside the interpreter's pipeline under g_lock and only describe a
 * transfer; the simulated transport (kxftpc_fake_net.cpp) delivers it.
 */
#include "kxftpc_fake.h"

#include <stdio.h>
#include <string.h>

static constexpr char k_r_unknown[] = "500 Unknown command.";
static constexpr char k_r_epsv[] = "229 Entering Extended Passive Mode (|||%d|)";
static constexpr char k_r_pasv[] = "227 Entering Passive Mode (%u,%u,%u,%u,%d,%d).";
static constexpr char k_r_no_dir[] = "550 No such directory.";
static constexpr char k_r_no_pasv[] = "425 Use PORT or PASV first.";
static constexpr char k_r_local_error[] = "451 Local error.";
static constexpr char k_r_list_start[] = "150 Here comes the directory listing.";
static constexpr char k_r_list_done[] = "226 Directory send OK.";
static constexpr char k_r_no_file[] = "550 Failed to open file.";
static constexpr char k_r_retr_start[] = "150 Opening BINARY mode data connection for %s (%lld bytes).";
static constexpr char k_r_retr_done[] = "226 Transfer complete.";
static constexpr char k_default_ip[] = "192.0.2.21";

static constexpr const char *mon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* Advanced under g_lock; never reset, so ports keep moving across resets. */
static uint32_t g_port_seq;

/* -------------------------------------------------------------------- */
/*  Passive mode                                                        */
/* -------------------------------------------------------------------- */

static int take_port(kxftpc_fsrv *srv)
{
    // A preset port is used once and then cleared; otherwise the sequence gives ports 40000..59999
    // and wraps, so sequence values 0 and 20000 both give 40000. The port is stored in pasv_port,
    // which LIST and RETR require and then clear.
    int port = srv->preset_pasv_port ? srv->preset_pasv_port : (int)(g_port_seq++ % 20000 + 40000);
    srv->pasv_port = port;
    srv->preset_pasv_port = 0;
    return port;
}

char *cmd_epsv(kxftpc_fsrv *srv, const fake_cmd *)
{
    // With the option epsv set to 0, EPSV is answered as an unknown command. The option defaults
    // to 1, so EPSV works unless it is turned off.
    if (opt_ll("epsv", 1) == 0) return replyf("%s", k_r_unknown);
    return replyf(k_r_epsv, take_port(srv));
}

/* Four dotted decimal numbers; a number that cannot be read is 0 and ends the reading. */
static void dotted(const char *s, unsigned out[4])
{
    // All four parts start at 0, so an early return leaves the rest as 0. For example, "10.1"
    // gives 10,1,0,0.
    for (int i = 0; i < 4; i++) out[i] = 0;
    for (int i = 0; i < 4; i++) {
        if (*s < '0' || *s > '9') return;
        while (*s >= '0' && *s <= '9') out[i] = out[i] * 10 + (unsigned)(*s++ - '0');
        // The fourth number ends at the terminator instead of a dot. The function returns there
        // without reading past it.
        if (*s++ != '.') return;
    }
}

char *cmd_pasv(kxftpc_fsrv *srv, const fake_cmd *)
{
    int port = take_port(srv);
    // The address comes from the first of these that is set: the pasv_ip option, the server's
    // preset address, the server_ip option, or the fixed default.
    const char *ip = opt_locked("pasv_ip");
    if (!ip && srv->preset_pasv_ip[0]) ip = srv->preset_pasv_ip;
    if (!ip) ip = opt_locked("server_ip");
    if (!ip) ip = k_default_ip;
    unsigned a[4];
    dotted(ip, a);
    // The port is sent as a high byte and a low byte. For example, port 40000 is sent as 156,64,
    // because 156*256+64 = 40000.
    return replyf(k_r_pasv, a[0], a[1], a[2], a[3], port / 256, port % 256);
}

/* -------------------------------------------------------------------- */
/*  Listings                                                            */
/* -------------------------------------------------------------------- */

enum fmt { F_UNIX, F_OTHER, F_MLSD, F_DOS, F_EPLF };

struct civil {
    long long year;
    int month, day, hour, minute, second;
};

/* UTC on the proleptic Gregorian calendar; negative times count as 1970-01-01 00:00:00. */
static civil civil_of(int64_t t)
{
    if (t < 0) t = 0;
    int64_t days = t / 86400, secs = t % 86400;
    // A 400-year Gregorian cycle has 146097 days, so era counts whole cycles and doe is the day
    // within the cycle. The count is shifted so that each computed year starts in March.
    int64_t z = days + 719468, era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    civil c;
    c.day = (int)(doy - (153 * mp + 2) / 5 + 1);
    c.month = (int)(mp < 10 ? mp + 3 : mp - 9);
    // Worked through for t = 86400: z is 719469, era is 4, doe is 135081, yoe is 369, doy is 307,
    // and mp is 10. That gives day 2, month 1 and year 369+1600+1 = 1970, which is 1970-01-02
    // 00:00:00.
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = (int)(secs / 3600);
    c.minute = (int)(secs / 60 % 60);
    c.second = (int)(secs % 60);
    return c;
}

static int unix_line(kxftpc_buf *b, const kxftpc_fnode *n, const char *name, int64_t now)
{
    int64_t t = n->mtime < 0 ? 0 : n->mtime;
    civil c = civil_of(t);
    char date[48];
    // Times from 15551999 seconds before now up to 86399 seconds after now show hour and minute.
    // Any other time shows the year instead, as the ls style does.
    if (now - 15551999 <= t && t <= now + 86399)
        snprintf(date, sizeof date, "%s %02d %02d:%02d", mon[c.month - 1], c.day, c.hour, c.minute);
    else
        snprintf(date, sizeof date, "%s %02d  %04lld", mon[c.month - 1], c.day, c.year);
    if (n->kind == KXFTPC_K_LINK) {
        const char *target = n->target ? n->target : "";
        // For a link, the size column is the length of the target text, and a missing target
        // counts as empty.
        return kxftpc_buf_addf(b, "lrwxrwxrwx    1 ftp      ftp      %8lu %s %s -> %s\r\n",
                               (unsigned long)strlen(target), date, name, target);
    }
    bool dir = n->kind == KXFTPC_K_DIR;
    // A directory always shows link count 2 and size 4096. A file shows its own size.
    return kxftpc_buf_addf(b, "%s    %s ftp      ftp      %8lld %s %s\r\n",
                           dir ? "drwxr-xr-x" : "-rw-r--r--", dir ? "2" : "1",
                           dir ? 4096LL : (long long)n->size, date, name);
}

static int mlsd_line(kxftpc_buf *b, const kxftpc_fnode *n, const char *name)
{
    civil c = civil_of(n->mtime);
    char when[40];
    snprintf(when, sizeof when, "%04lld%02d%02d%02d%02d%02d", c.year, c.month, c.day, c.hour,
             c.minute, c.second);
    if (n->kind == KXFTPC_K_DIR) return kxftpc_buf_addf(b, "type=dir;modify=%s;perm=el; %s\r\n", when, name);
    if (n->kind == KXFTPC_K_LINK)
        return kxftpc_buf_addf(b, "type=OS.unix=slink:%s;modify=%s; %s\r\n",
                               n->target ? n->target : "", when, name);
    return kxftpc_buf_addf(b, "type=file;size=%lld;modify=%s;perm=r; %s\r\n", (long long)n->size,
                           when, name);
}

static int dos_line(kxftpc_buf *b, const kxftpc_fnode *n, const char *name)
{
    // DOS and EPLF have no form for links, so a link writes nothing. The 0 it returns lets
    // generate go on to the next child.
    if (n->kind == KXFTPC_K_LINK) return 0;
    civil c = civil_of(n->mtime);
    // Hours become 12-hour time: hour 0 is 12AM, hour 12 is 12PM and hour 13 is 1PM.
    int h12 = c.hour % 12 ? c.hour % 12 : 12;
    const char *suffix = c.hour < 12 ? "AM" : "PM";
    int yy = (int)(c.year % 100);
    if (n->kind == KXFTPC_K_DIR)
        return kxftpc_buf_addf(b, "%02d-%02d-%02d  %02d:%02d%s       <DIR>          %s\r\n", c.month,
                               c.day, yy, h12, c.minute, suffix, name);
    return kxftpc_buf_addf(b, "%02d-%02d-%02d  %02d:%02d%s %20lld %s\r\n", c.month, c.day, yy, h12,
                           c.minute, suffix, (long long)n->size, name);
}

static int eplf_line(kxftpc_buf *b, const kxftpc_fnode *n, const char *name)
{
    if (n->kind == KXFTPC_K_LINK) return 0;
    // The id is the seed of the node's path reduced to at most six digits. It is computed from the
    // path at each listing.
    unsigned long long id = kxftpc_fake_seed(n->path) % 1000000;
    long long t = n->mtime < 0 ? 0 : (long long)n->mtime;
    if (n->kind == KXFTPC_K_DIR) return kxftpc_buf_addf(b, "+i%llu,m%lld,/,\t%s\r\n", id, t, name);
    return kxftpc_buf_addf(b, "+i%llu,m%lld,r,s%lld,\t%s\r\n", id, t, (long long)n->size, name);
}

static int header(kxftpc_buf *b, fmt f)
{
    // Only MLSD adds the fixed cdir and pdir lines. The UNIX dialect adds a total line, and the
    // other dialects add nothing.
    if (f == F_MLSD)
        return kxftpc_buf_adds(b, "type=cdir;modify=20240101000000;perm=el; .\r\n"
                                  "type=pdir;modify=20240101000000;perm=el; ..\r\n");
    return f == F_UNIX ? kxftpc_buf_adds(b, "total 8\r\n") : kxftpc_buf_add(b, "", 0);
}

/* The children of dir in tree order, one line each. */
static int generate(kxftpc_buf *b, const char *dir, fmt f)
{
    if (header(b, f)) return -1;
    size_t dn = strcmp(dir, "/") == 0 ? 0 : strlen(dir);
    int64_t now = kxftpc_now();
    for (size_t i = 0; i < g_nn; i++) {
        const kxftpc_fnode *n = &g_nodes[i];
        if (strncmp(n->path, dir, dn) != 0 || n->path[dn] != '/') continue;
        const char *name = n->path + dn + 1;
        // An empty name skips the node that is the directory itself, such as "/" when the root is
        // listed. A name that still contains a slash is a deeper descendant and is skipped too.
        if (!*name || strchr(name, '/')) continue;
        // F_OTHER, the value for an unknown dialect, falls through to UNIX lines. However, header
        // gives it no total line.
        int rc = f == F_MLSD  ? mlsd_line(b, n, name)
                 : f == F_DOS  ? dos_line(b, n, name)
                 : f == F_EPLF ? eplf_line(b, n, name)
                               : unix_line(b, n, name, now);
        if (rc) return -1;
    }
    return 0;
}

static fmt format_of(const char *word)
{
    // The MLSD command always gets machine lines, whatever dialect is set. The dialect only
    // changes the format for LIST and NLST.
    if (strcmp(word, "MLSD") == 0) return F_MLSD;
    const char *d = opt_locked("dialect");
    if (!d || strcmp(d, "unix") == 0) return F_UNIX;
    if (strcmp(d, "mlsd") == 0) return F_MLSD;
    if (strcmp(d, "dos") == 0) return F_DOS;
    if (strcmp(d, "eplf") == 0) return F_EPLF;
    return F_OTHER;
}

char *cmd_list(kxftpc_fsrv *srv, const fake_cmd *c)
{
    /* Options such as -la are not paths: the current folder is listed. */
    const char *target = c->arg && c->arg[0] != '-' ? c->arg : nullptr;
    char *path = abs_path(srv->cwd, target);
    kxftpc_str_guard pg{path};
    bool mlsd = strcmp(c->word, "MLSD") == 0;
    // With mlsd_broken set, MLSD is refused before the path is checked at all.
    if (mlsd && opt_ll("mlsd_broken", 0)) return replyf("%s", k_r_unknown);
    if (!path) return replyf("%s", k_r_no_dir);
    const char *dir = "/";
    // The root is never resolved. Any other path must resolve to a directory, and resolve_locked
    // supplies the name in dir that is used for the listing.
    if (strcmp(path, "/") != 0) {
        kxftpc_fnode *n = resolve_locked(path, &dir);
        if (!n || n->kind != KXFTPC_K_DIR) return replyf("%s", k_r_no_dir);
    }
    // The directory is checked before the data channel. A missing folder therefore gets 550 even
    // when no PASV or EPSV came first.
    if (!c->has_data || !srv->pasv_port) return replyf("%s", k_r_no_pasv);

    kxftpc_buf body = {};
    const char *fixed = listing_locked(dir);
    // A fixed listing text set for this directory replaces the generated lines.
    int rc = fixed ? kxftpc_buf_adds(&body, fixed) : generate(&body, dir, format_of(c->word));
    char *final = rc ? nullptr : kxftpc_strdup(k_r_list_done);
    if (!final) {
        kxftpc_buf_free(&body);
        return replyf("%s", k_r_local_error);
    }
    // Clearing the port means one PASV or EPSV serves one transfer only.
    srv->pasv_port = 0;
    c->xfer->active = 1;
    // The buffer's data now belongs to the transfer record, and kxftpc_fxfer_free releases it.
    c->xfer->body = body.data;
    c->xfer->body_len = (int64_t)body.len;
    *c->final = final;
    return replyf("%s", k_r_list_start);
}

/* -------------------------------------------------------------------- */
/*  File transfer                                                       */
/* -------------------------------------------------------------------- */

/* Limits this transfer when drop_after still has drops to give, and counts the drop. */
static void arm_drop(kxftpc_fxfer *fx)
{
    // Without drop_after nothing is limited, and the drop count is left as it is.
    if (!opt_locked("drop_after")) return;
    long long times = opt_ll("drop_times", 1), done = opt_ll("drops_done", 0);
    // A negative drop_times never runs out of drops. With the default of 1, only the first
    // transfer after drop_after is set is cut.
    if (times >= 0 && done >= times) return;
    fx->drop_limit = opt_ll("drop_after", -1);
    char count[24];
    snprintf(count, sizeof count, "%lld", done + 1);
    opt_set_locked("drops_done", count);   /* a full store only loses the count */
}

char *cmd_retr(kxftpc_fsrv *srv, const fake_cmd *c)
{
    char *path = abs_path(srv->cwd, c->arg);
    kxftpc_str_guard pg{path};
    // The restart offset is taken and cleared before any check. A REST therefore applies only to
    // the next RETR, even when that RETR fails.
    int64_t offset = srv->rest_offset;
    srv->rest_offset = 0;
    const char *own = nullptr;
    kxftpc_fnode *n = path ? resolve_locked(path, &own) : nullptr;
    // Only a regular file can be retrieved, so directories and links get 550.
    if (!n || n->kind != KXFTPC_K_FILE) return replyf("%s", k_r_no_file);
    if (!c->has_data || !srv->pasv_port) return replyf("%s", k_r_no_pasv);

    srv->pasv_port = 0;
    kxftpc_fxfer *fx = c->xfer;
    fx->active = 1;
    fx->generated = 1;
    // The seed is made from the name resolve_locked reports, so the generated content is tied to
    // that file.
    fx->seed = kxftpc_fake_seed(own);
    fx->size = n->size;
    // An offset past the end is clamped to the size. For example, size 100 with REST 150 gives
    // start 100 and zero bytes to read.
    fx->start = offset < n->size ? offset : n->size;
    arm_drop(fx);
    *c->final = kxftpc_strdup(k_r_retr_done);
    return replyf(k_r_retr_start, c->arg ? c->arg : "", (long long)n->size);
}

/* -------------------------------------------------------------------- */
/*  Transfer records                                                    */
/* -------------------------------------------------------------------- */

int64_t kxftpc_fxfer_read(const kxftpc_fxfer *fx, int64_t pos, void *dst, int64_t n)
{
    // A generated transfer offers only the bytes after the restart point, while a listing offers
    // its whole body.
    int64_t avail = fx->generated ? fx->size - fx->start : fx->body_len;
    if (pos < 0 || n <= 0 || pos >= avail) return 0;
    // For example, with 100 bytes available, pos 90 and n 32, the read returns 10 bytes.
    int64_t r = n < avail - pos ? n : avail - pos;
    // Generated bytes are requested at the file offset start+pos, so a restarted transfer asks for
    // the same offsets a full transfer would.
    if (fx->generated) kxftpc_fake_fill(fx->seed, fx->start + pos, dst, (size_t)r);
    else memcpy(dst, fx->body + pos, (size_t)r);
    return r;
}

void kxftpc_fxfer_free(kxftpc_fxfer *fx)
{
    // Zeroing the record after the free leaves it inactive and with no body pointer.
    free(fx->body);
    *fx = {};
}
