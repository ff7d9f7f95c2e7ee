/*
 * What the commands that talk to a server share: the server a URL names, the way a path typed
 * by a person reaches the server's name, folder walks, wildcards, the kind of a path, and
 * copying a file's bytes with a progress line. commands.cpp holds the server half,
 * folders.cpp the folders and wildcards, get.cpp the copying.
 */
#ifndef KXFTPC_TOOL_REMOTE_H
#define KXFTPC_TOOL_REMOTE_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "host.h"

/* The server a command names, with the password wiped on every way out. */
struct remote {
    ftp_url url;
    std::string password;
    bool have_password = false;
    ~remote() { secret_wipe(&password); }

    const char *user() const { return url.user.empty() ? nullptr : url.user.c_str(); }
    const char *pass() const { return have_password ? password.c_str() : nullptr; }
    std::string settings(bool all = false, const char *encoding = nullptr) const
    {
        return settings_doc(url, password, all, encoding);
    }
    std::string escaped_path() const { return path_escape(url.path); }
};

/* Wipes a secret text (a settings document) on every way out of a scope. */
struct wipe_on_exit {
    std::string *text;
    ~wipe_on_exit() { secret_wipe(text); }
};

/* Parses the URL, finds the password and chooses the transport: an exit status. */
int remote_get(host *h, const options *o, const char *url, remote *r);

/* The escaped path of the URL's path with each segment typed as ls shows it replaced by its
 * item's path; true when some segment was mapped. */
bool display_map(host *h, const remote &r, std::string *escaped);

/* Runs op on the escaped path, and once more on the display-mapped path when the first was
 * not found; a failed mapping leaves the first failure's message to report. */
template <class Op>
int32_t with_path(host *h, const remote &r, std::string *message, Op op)
{
    int32_t rc = op(r.escaped_path());
    if (rc != KXFTPC_E_NOT_FOUND) return rc;
    *message = h->last_error();
    std::string mapped;
    return display_map(h, r, &mapped) ? op(mapped) : rc;
}

/* k_exit_ok when the library has every named export, else k_exit_library after naming one. */
int need(const host *h, std::initializer_list<const char *> names);

/* Reports a failure whose own message was saved before a retry overwrote the library's. */
int report_saved(const host *h, const char *what, int32_t rc, const std::string &saved);

/* Connects the engine for the handle-based commands: an exit status. */
int engine_connect(host *h, const remote &r);

/* Opens the file r names (as typed, then display-mapped), hands its handle to use, closes it
 * and disconnects: use's status. A folder gets wrong_kind(what, r, true, hint); any other
 * failure is reported as failed_as's. */
int with_file(host *h, const remote &r, const std::string &settings, const char *what,
              const char *failed_as, const char *hint, const std::function<int(int32_t)> &use);

/* ---- folders.cpp ---- */

/* Lists the folder of an escaped path into items: the library's code (0 on success). */
int32_t folder_list(host *h, const std::string &settings, const std::string &escaped,
                    std::vector<item> *items);

/* The URL's own entry, found in its parent folder's listing: 0, or -1 when it is not there
 * (or the URL names the root). */
int entry_of(host *h, const remote &r, const std::string &settings, item *out);

/* Prints "kxftpc: what: PATH is a file|folder (hint)" and returns the wrong-kind status. */
int wrong_kind(const char *what, const remote &r, bool folder, const char *hint);

/* A shell-style pattern ("*", "?", "[...]") in the URL's last path segment: true, with r's
 * path cut to the parent folder and the pattern in *pattern. */
bool pattern_split(remote *r, std::string *pattern);

/* The items of r's folder (the parent of a pattern) whose names match pattern, in name order;
 * files only unless folders. An exit status: no match reports and gives k_exit_code_base + 2. */
int pattern_items(host *h, const remote &r, const std::string &settings,
                  const std::string &pattern, bool folders, const char *what,
                  std::vector<item> *matches);

/* A path as a person reads it: without trailing slashes (but "/"), control characters shown
 * as "?"; child appends one name. */
std::string shown_path(const std::string &path);
std::string shown_child(const std::string &folder, const std::string &name);

/* Called for each folder of a walk: its escaped path, its path as shown, its items. */
using folder_visit = std::function<void(const std::string &escaped, const std::string &shown,
                                        const std::vector<item> &items)>;

/* Visits the folder escaped (items already listed) and then, depth first in name order, every
 * folder under it that is not a link (a link could lead back up). A folder that cannot be
 * listed is reported and left out. Returns the status of the first failure, else k_exit_ok;
 * stops early when standard output has failed. */
int walk(host *h, const std::string &settings, const std::string &escaped,
         const std::string &shown, std::vector<item> items, int sort, const char *what,
         const folder_visit &visit);

/* folder/name, without a doubled "/". */
std::string local_join(const std::string &folder, const std::string &name);

/* True when path is an existing local folder. */
bool local_folder(const char *path);

/* A name a server gave, safe as one local file name: not empty, ".", ".." or holding "/". */
bool local_name_ok(const std::string &name);

/* ---- get.cpp ---- */

/* The progress line of long work, on standard error when it is a terminal: files done (of a
 * fetch of several), bytes with the total, rate and time left. */
struct progress {
    bool on = false;
    double start = 0, last = 0;
    int files = 0, files_total = 0;   /* files_total 0: one file, no count shown */
    int64_t done = 0, total = -1;     /* bytes of the whole work; total -1: unknown */
};

void progress_begin(progress *p, bool on);
void progress_show(progress *p, bool final);

/* Copies the bytes [from, end) of an open handle (end clipped to its size) to out, named name
 * in messages (null: standard output), counting them in p. guard_tty refuses binary data
 * before any reaches a terminal. An exit status. */
int copy_out(host *h, int32_t handle, int64_t from, int64_t end, FILE *out, const char *name,
             progress *p, bool guard_tty);

/* Opens the local file for an item of size bytes (-1: unknown); with resume, appends to what
 * it holds and sets *from to its length. *out null with k_exit_ok: nothing is left to fetch.
 * An exit status, after printing why. */
int local_open(const char *name, bool resume, int64_t size, FILE **out, int64_t *from);

/* Closes a local file written by copy_out: status, or the write failure of the close. */
int local_close(FILE *f, const char *name, int status);

#endif
