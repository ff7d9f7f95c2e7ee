/*
 * Folders as the kxftpc commands see them: one listing, the walk of ls -R and get -r, the
 * kind of a path (its entry in its parent's listing), and shell-style wildcards in a URL's last
 * segment, matched against the names a listing shows. Talks to the server only through the
 * handler's list operation; writes messages to standard error.
 */
#include "remote.h"

#include <fnmatch.h>
#include <locale.h>
#include <string.h>

#include <set>

// The hint arrives as three pieces so that " (", the hint and ")" all print only when a hint is
// given, e.g. "kxftpc: get: /a is a folder (get -r fetches a folder)".
static const char k_msg_wrong_kind[] = "kxftpc: %s: %s is a %s%s%s%s\n";
static const char k_msg_no_match[] = "kxftpc: %s: %s in %s matches \"%s\"\n";

// Trailing slashes are dropped but a lone "/" is kept because the loop stops at n == 1: "/a/b//"
// shows as "/a/b", and "/" stays "/".
std::string shown_path(const std::string &path)
{
    size_t n = path.size();
    while (n > 1 && path[n - 1] == '/') n--;
    return printable(path.substr(0, n));
}

// Only the name is passed through printable; the folder must already be a shown path. The root
// gets no second slash: ("/", "x") gives "/x", ("/a", "x") gives "/a/x".
std::string shown_child(const std::string &folder, const std::string &name)
{
    return (folder == "/" ? folder : folder + "/") + printable(name);
}

// Accepts only a name that stands for one entry inside the local folder it is joined to: it is
// non-empty, is neither "." nor "..", and holds no "/".
bool local_name_ok(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int32_t folder_list(host *h, const std::string &settings, const std::string &escaped,
                    std::vector<item> *items)
{
    // Cleared first, so a failed listing leaves the caller an empty list rather than a stale one.
    items->clear();
    int32_t rc = h->list_json(settings.c_str(), escaped.c_str(), nullptr, 0);
    if (rc < 0) return rc;
    return items_read(h->result_json(), items, nullptr, nullptr) ? KXFTPC_E_FAIL : KXFTPC_OK;
}

// Finds the path's entry by listing its parent. For "/a/b/", trimming gives "/a/b", cut is 2, the
// parent is "/a" and the name is "b". For "/b", cut is 0 and the parent is "/". Returns 0 with
// *out filled, or -1. A failed listing is not reported here.
int entry_of(host *h, const remote &r, const std::string &settings, item *out)
{
    std::string path = r.url.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t cut = path.rfind('/');
    // The root, or a path with no slash at all, has no parent to list.
    if (path.size() <= 1 || cut == std::string::npos) return -1;
    remote parent = r;
    parent.url.path = cut ? path.substr(0, cut) : "/";
    std::string name = path.substr(cut + 1), escaped = path_escape(name), ignored;
    std::vector<item> items;
    int32_t rc = with_path(h, parent, &ignored, [&](const std::string &p) {
        return folder_list(h, settings, p, &items);
    });
    if (rc < 0) return -1;
    // An entry matches if the last segment of its escaped server path equals the escaped typed
    // name, or if its shown name equals the name as typed.
    for (const item &it : items)
        if (it.path.substr(it.path.rfind('/') + 1) == escaped || printable(it.name) == name) {
            *out = it;
            return 0;
        }
    return -1;
}

int wrong_kind(const char *what, const remote &r, bool folder, const char *hint)
{
    fprintf(stderr, k_msg_wrong_kind, what, shown_path(r.url.path).c_str(),
            folder ? "folder" : "file", hint ? " (" : "", hint ? hint : "", hint ? ")" : "");
    return exit_for(KXFTPC_E_NOT_FOUND);
}

// Only a last segment holding "*", "?" or "[" counts as a pattern. The segment is removed and the
// path becomes its folder: "/a/x*" leaves "/a", and "/x*" leaves "/" because cut 0 erases from 1.
// A trailing slash leaves an empty segment, so no pattern.
bool pattern_split(remote *r, std::string *pattern)
{
    std::string &path = r->url.path;
    size_t cut = path.rfind('/');
    std::string last = path.substr(cut + 1);
    if (last.find_first_of("*?[") == std::string::npos) return false;
    *pattern = last;
    path.erase(cut ? cut : 1);
    return true;
}

// Lists the folder r and keeps, in name order, the entries whose shown name equals the pattern or
// fnmatch-matches it. Folders are kept only when folders is true. FNM_PERIOD keeps "*" and "?"
// from matching a leading dot. An empty result prints a message and returns the not-found exit
// status.
int pattern_items(host *h, const remote &r, const std::string &settings,
                  const std::string &pattern, bool folders, const char *what,
                  std::vector<item> *matches)
{
    std::string first_error;
    std::vector<item> items;
    int32_t rc = with_path(h, r, &first_error, [&](const std::string &p) {
        return folder_list(h, settings, p, &items);
    });
    if (rc < 0) return report_saved(h, what, rc, first_error);
    /* Names are UTF-8: "?" stands for one character of them, not one byte. */
    static const bool s_utf8 = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    (void)s_utf8;
    matches->clear();
    for (const item &it : items) {
        if (it.folder && !folders) continue;
        /* A name that holds "*", "?" or "[" of its own is matched as typed too. */
        std::string shown = printable(it.name);
        if (shown == pattern || fnmatch(pattern.c_str(), shown.c_str(), FNM_PERIOD) == 0)
            matches->push_back(it);
    }
    if (matches->empty()) {
        fprintf(stderr, k_msg_no_match, what, folders ? "nothing" : "no file",
                shown_path(r.url.path).c_str(), printable(pattern).c_str());
        return exit_for(KXFTPC_E_NOT_FOUND);
    }
    items_sort(matches, k_sort_name);
    return k_exit_ok;
}

// Visits the folder escaped, whose listing items is passed in already, then every folder under it,
// depth first and each in sort order. Links to folders are never entered. The seen set stops any
// escaped path from being listed twice. A folder whose listing fails is reported, and the walk
// goes on. The result is the status of the first failure.
int walk(host *h, const std::string &settings, const std::string &escaped,
         const std::string &shown, std::vector<item> items, int sort, const char *what,
         const folder_visit &visit)
{
    struct folder {
        std::string escaped, shown;
    };
    std::vector<folder> todo;   /* a stack: the next folder to list is at the back */
    std::set<std::string> seen{escaped};
    auto enter = [&](const std::string &esc, const std::string &sh, std::vector<item> &its) {
        items_sort(&its, sort);
        visit(esc, sh, its);
        // Children are pushed in reverse order, so the first child in sort order is popped first
        // and the walk visits folders in sorted order.
        for (auto it = its.rbegin(); it != its.rend(); ++it)
            if (it->folder && it->kind != "link" && seen.insert(it->path).second)
                todo.push_back({it->path, shown_child(sh, it->name)});
    };
    enter(escaped, shown, items);
    int status = k_exit_ok;
    // Once writing to standard output has failed, no further folders are listed.
    while (!todo.empty() && !ferror(stdout)) {
        folder f = todo.back();
        todo.pop_back();
        // The items vector is reused; folder_list clears it before each listing.
        int32_t rc = folder_list(h, settings, f.escaped, &items);
        if (rc < 0) {
            int s = report(h, (std::string(what) + " " + f.shown).c_str(), rc);
            if (status == k_exit_ok) status = s;
            continue;
        }
        enter(f.escaped, f.shown, items);
    }
    return status;
}
