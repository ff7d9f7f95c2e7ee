/*
 * kxftpc: a command-line host for libkxftpc.so. It loads the library with dlopen, as a
 * media-player host does, and drives it through its exports only: the handler operations for
 * listings, stream URLs and validation, the engine's handles for reading files, the parsing
 * probes, and the simulated server for the demo and --fake. This file holds the command table,
 * the help texts and the start-up; the commands are in commands.cpp and demo.cpp.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "commands.h"
#include "host.h"
#include "mount.h"
#include "tls.h"

// Each entry is matched by name against the first word after the options. The other arguments are
// checked against min_args and max_args, and run receives them with the command name already
// removed.
struct command {
    const char *name;
    const char *synopsis;
    const char *help;
    // Checked by options_check in run. The O_PASSWORD bit also decides whether help_one prints the
    // URL and network help, and whether the TLS options are allowed for the command.
    unsigned accepts;   /* option bits */
    // Bounds on the arguments after the command name. For get (1, 2), "kxftpc get URL DEST" leaves
    // nargs 2 and passes; a third argument prints get's synopsis and exits with the usage status.
    int min_args, max_args;
    int (*run)(host *, const options *);
};

// Printed by version() before the library is loaded, so -V shows it even when loading fails.
static const char k_tool_version[] = "1.0.0";

// Shared by help_all and by help_one, which prints it only for commands whose accepts has
// O_PASSWORD.
static const char k_url_help[] =
    "URL is ftp://[user@]host[:port]/path, ftps://... (implicit TLS, port 990 by default) or\n"
    "ftpes://... (explicit TLS, AUTH TLS on port 21); --tls asks for explicit TLS on an ftp://\n"
    "URL. TLS goes through libkxftpc_tls.so. The path is percent-encoded (%20 for a space); a\n"
    "\"%\" that two hexadecimal digits do not follow is the name's own (50% off.txt). A name may\n"
    "also be typed the way ls shows it. A shell-style wildcard (*, ?, [...]) in the last\n"
    "segment of ls, cat and get matches the names of its folder: quote it from the shell.\n"
    "The password is never taken from the command line, and it goes only to the user the URL\n"
    "names: it is the first line of --password-file FILE, else the environment variable\n"
    "KXFTPC_PASSWORD, else the ~/.netrc entry for that host and user, else it is asked for\n"
    "when standard input is a terminal. Without a user the ~/.netrc entry for the host\n"
    "supplies user and password; without one the login is anonymous and no password is sent.\n"
    "--fake serves the demo media library from the library's simulated server instead of the\n"
    "network: any host name reaches it, anonymous logins and the user demo are accepted\n"
    "(password tour-secret-42).\n";

static const char k_net_help[] =
    "  --fake                 use the simulated server with the demo library\n"
    "  --password-file FILE   the password, on the first line of FILE\n"
    "  --netrc-file FILE      read FILE instead of ~/.netrc\n"
    "  --connect-timeout S    give up connecting after S seconds (default 10)\n"
    "  --timeout S            give up when the server is silent for S seconds (default 30)\n"
    "  --retries N            retry a dropped read N times, 0..100 (default 3)\n";

// help_all lists the synopses in this order. command_find returns the first entry whose name
// matches exactly, so every name must be distinct.
static const command k_commands[] = {
    {"ls", "ls URL [-R] [-a] [-h] [--sort KEY] [--encoding NAME] [-j]",
     "Lists the folder URL names, through the handler's list operation, as a table of kind,\n"
     "size, modification time (UTC) and name: folders first, then by name. A header and the\n"
     "item count are shown only on a terminal. A file shows its own entry; a wildcard shows\n"
     "the matching entries.\n"
     "  -R, -r, --recursive    also every folder under it (links to folders are not followed),\n"
     "                         each under a heading \"PATH:\"; with -j the items alone, which\n"
     "                         carry their paths\n"
     "  -a, --all              also the hidden names (starting with \".\", \"$\" or \"@\")\n"
     "  -h, --human-readable   sizes in KiB, MiB, GiB\n"
     "  --sort KEY             name (the default), size (largest first), time (newest first)\n"
     "                         or none (the server's order)\n"
     "  --encoding NAME        the server's name encoding: auto (the default), utf-8, gbk,\n"
     "                         latin-1, windows-1252, ... (the settings' NameEncoding)\n"
     "  -j, --json             the item documents instead, one per line\n",
     O_NET | O_JSON | O_LISTING | O_ENCODING | O_RECURSIVE, 1, 1, cmd_ls},
    {"cat", "cat URL [--offset N] [--length N] [-o FILE] [-c]",
     "Reads the file URL names through the engine's handles (connect, open, ranged reads) and\n"
     "writes it to standard output or to FILE. With -o FILE, a progress line (bytes, rate, time\n"
     "left) is shown when standard error is a terminal. A binary file is not written to a\n"
     "terminal unless asked for with -o -. A wildcard writes every matching file, one after\n"
     "the other, or with -o FOLDER/ each under its own name. A closed pipe (cat ... | head)\n"
     "ends the command quietly.\n"
     "  --offset N             start at byte N (bytes, or with a suffix K, M or G)\n"
     "  --length N             at most N bytes\n"
     "  -o, --output FILE      write to FILE (- for standard output, even a terminal)\n"
     "  -c, --continue         resume FILE: keep what it holds and fetch only the rest\n",
     O_NET | O_OFFSET | O_LENGTH | O_OUTPUT | O_CONTINUE, 1, 1, cmd_cat},
    {"get", k_get_synopsis, k_get_help, O_NET | O_RECURSIVE | O_CONTINUE | O_ENCODING, 1, 2,
     cmd_get},
    {"url", "url URL [-j]",
     "Prints the stream URL and the size of the file URL names, as the handler's stream URL\n"
     "operation gives them to a player. -j, --json prints the answer document.\n",
     O_NET | O_JSON, 1, 1, cmd_url},
    {"session", "session URL",
     "Connects the engine, lists the folder URL names, and prints the session report (server\n"
     "features, listing dialect, TLS).\n",
     O_NET, 1, 1, cmd_session},
    {"validate", "validate SETTINGS.json",
     "Validates a settings document (a file, or - for standard input) as a host does: logs in\n"
     "and lists the start folder, then prints the answer. With --fake the document's server is\n"
     "the simulated one.\n",
     O_FAKE | O_LIMITS, 1, 1, cmd_validate},
    {"probe-listing", "probe-listing FILE [--hint DIALECT] [--clock SECONDS] [-j]",
     "Runs the library's listing reader on a LIST or MLSD body saved in FILE (- for standard\n"
     "input) and prints the dialect found, the rejected line count and the entries, hidden\n"
     "ones marked. --hint tries unix, dos, eplf or mlsd first; --clock fixes the library's\n"
     "clock (seconds since 1970), which decides the year of Unix dates that show none.\n"
     "-j, --json prints the probe document.\n",
     O_HINT | O_CLOCK | O_JSON, 1, 1, cmd_probe_listing},
    {"demo", "demo",
     "Fills the simulated server with a small media library (music and video folders, files\n"
     "of a few hundred MiB with generated content, a GBK file name, links) and takes a media\n"
     "player's tour: validate, list, stream URL, then reads at the start, the end and a few\n"
     "seeks, each checked against the server's own bytes. No network is used. --trace shows\n"
     "the FTP exchange.\n",
     0, 0, 0, cmd_demo},
    {"mount", k_mount_synopsis, k_mount_help, O_NET, 2, 2, cmd_mount},
    {"umount", k_umount_synopsis, k_umount_help, 0, 1, 1, cmd_umount},
    {"info", "info", "Prints the library's path, version, runtime type and capability bits.\n", 0,
     0, 0, cmd_info},
    {"refusals", "refusals",
     "Shows the download and write refusals with their documents and per-thread texts.\n", 0, 0,
     0, cmd_refusals},
};

static const char k_common_help[] =
    "  --lib PATH             the library to load (default: libkxftpc.so.1, then libkxftpc.so,\n"
    "                         next to this program, else the dynamic loader's search)\n"
    "  -t, --trace            trace the FTP exchange on standard error (KXFTPC_TRACE=1)\n"
    "  -V, --version          the versions of this tool and of the library\n"
    "  --help                 this command's help\n"
    "Options may stand before or after the command; -- ends them.\n";

static const char k_exit_help[] =
    "Exit status:\n"
    "   0  success\n"
    "   1  the tool failed by itself (a file could not be read or written, a demo check)\n"
    "   2  bad command line\n"
    "   3  the library cannot be loaded or lacks an export the command needs\n"
    " 141  standard output was closed by its reader (... | head): the tool stops quietly, as\n"
    "      cat does\n"
    "  10 + n  the library's result code -n:\n"
    "      11 KXFTPC_E_AUTH         login or the server's certificate refused\n"
    "      12 KXFTPC_E_NOT_FOUND    no such file or folder, or the wrong kind\n"
    "      14 KXFTPC_E_CONN         connection failed, closed or timed out\n"
    "      15 KXFTPC_E_FAIL         permanent server error, unreadable reply or listing\n"
    "      16 KXFTPC_E_UNSUPPORTED  not offered (download, writes, resuming, encryption)\n"
    "      17 KXFTPC_E_INTERNAL     internal inconsistency\n"
    "      18 KXFTPC_E_ARG          bad settings, path or entry\n"
    "      19 KXFTPC_E_TOO_SMALL    output buffer too small\n"
    "      20 KXFTPC_E_USAGE        the call was misused\n"
    "Every failure prints the library's message on standard error.\n";

// Takes a stream so that a bare "kxftpc" can print the full help to standard error as a usage
// failure, while --help prints it to standard output.
static void help_all(FILE *f)
{
    fprintf(f, "usage: kxftpc [OPTIONS] COMMAND [ARGUMENTS]\n\nCommands:\n");
    for (const command &c : k_commands) fprintf(f, "  %s\n", c.synopsis);
    fprintf(f, "\n%s\nNetwork options (ls, cat, get, url, session):\n%s%s\nOptions of every "
               "command:\n%s\n%s",
            k_url_help, k_net_help, k_tls_help, k_common_help, k_exit_help);
    fprintf(f, "\nkxftpc COMMAND --help describes one command; man kxftpc has it all.\n");
}

// Always prints to standard output. The network sections are added only for commands that accept a
// password.
static void help_one(const command *c)
{
    printf("usage: kxftpc %s\n\n%s\n", c->synopsis, c->help);
    if (c->accepts & O_PASSWORD)
        printf("%s\nNetwork options:\n%s%s\n", k_url_help, k_net_help, k_tls_help);
    printf("Options of every command:\n%s\n%s", k_common_help, k_exit_help);
}

// A linear search over the table. help() turns nullptr into the full help; run() turns it into an
// unknown-command error.
static const command *command_find(const char *name)
{
    for (const command &c : k_commands)
        if (strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

/* The tool's version always; the library's when it loads. */
static int version(const options *o)
{
    printf("kxftpc %s\n", k_tool_version);
    // Static, so the host and its path buffer live outside the stack. When run() calls this after
    // its command checks, this is the only load, because run loads its own host only after this
    // point.
    static host h;
    if (host_load(&h, o->lib)) return k_exit_library;
    // Only the version export is required, so -V works with a library that lacks every other
    // export.
    static const char *const k_need[] = {"kxftpc_version", nullptr};
    if (host_need(&h, k_need)) return k_exit_library;
    printf("libkxftpc %s (%s)\n", h.version(), h.path);
    return k_exit_ok;
}

/* kxftpc, kxftpc --help, kxftpc help [COMMAND], kxftpc -h. */
static int help(const options *o)
{
    // In "kxftpc help ls" args is {"help", "ls"}, so args[1] selects ls. "kxftpc help nosuch"
    // falls back to the full help and still exits with 0.
    const command *c = o->nargs > 1 ? command_find(o->args[1]) : nullptr;
    if (c) help_one(c);
    else help_all(stdout);
    return k_exit_ok;
}

/* The time-outs and retries asked for, through the library's own setter. */
static int limits(host *h, const options *o)
{
    // A negative value means the option was not given. When none was given, kxftpc_set_limits is
    // not required, so a library without it still runs every command.
    if (o->connect_ms < 0 && o->io_ms < 0 && o->retries < 0) return k_exit_ok;
    static const char *const k_need[] = {"kxftpc_set_limits", nullptr};
    if (host_need(h, k_need)) return k_exit_library;
    int32_t rc = h->set_limits(o->connect_ms, o->io_ms, o->retries, -1);
    // Only 0 is accepted. Any other code is reported with its name and turned into the exit
    // status.
    if (rc == 0) return k_exit_ok;
    fprintf(stderr, "kxftpc: the library refused the time-outs or retries (code %d %s)\n", (int)rc,
            code_name(rc));
    return exit_for(rc);
}

static int run(const options *o)
{
    // Covers both --help and the word help used as a command.
    bool asked_help = o->help || (o->nargs > 0 && strcmp(o->args[0], "help") == 0);
    // A bare "kxftpc" is a usage failure. "kxftpc -h" sets human instead, skips this branch, and
    // reaches the full help below with status 0.
    if (o->nargs == 0 && !o->help && !o->version && !o->human) {
        help_all(stderr);
        return k_exit_usage;
    }
    // -V with no command prints the versions and does nothing else.
    if (o->version && o->nargs == 0) return version(o);
    if (o->nargs == 0 || asked_help) {
        // "kxftpc ls --help" shows only ls's help. "kxftpc help ls" has help unset, so it goes
        // through help(), which reads args[1].
        const command *c = o->nargs ? command_find(o->args[0]) : nullptr;
        if (c && o->help) help_one(c);
        else help(o);
        return k_exit_ok;
    }
    const command *c = command_find(o->args[0]);
    if (!c) {
        fprintf(stderr, "kxftpc: unknown command \"%s\" (kxftpc --help lists them)\n", o->args[0]);
        return k_exit_usage;
    }
    // The TLS options are rejected rather than ignored for commands without the O_PASSWORD bit,
    // such as demo or probe-listing.
    if (tls_options_given() && !(c->accepts & O_PASSWORD)) {
        fprintf(stderr, "kxftpc: --cacert, --pin and --insecure are only for commands that talk "
                        "to a server\n");
        return k_exit_usage;
    }
    // The check uses the run pointer, so only the mount entry accepts -f and --dir-cache.
    if (mount_options_given() && c->run != cmd_mount) {
        fprintf(stderr, "kxftpc: -f and --dir-cache are only for kxftpc mount\n");
        return k_exit_usage;
    }
    // The number of arguments after the command name. For "kxftpc cat URL" it is 1.
    int nargs = o->nargs - 1;
    // options_check rejects any option whose bit is not in accepts. In every failure case only the
    // command's synopsis is printed, not its full help.
    if (options_check(o, c->accepts, c->name) || nargs < c->min_args || nargs > c->max_args) {
        fprintf(stderr, "usage: kxftpc %s\n", c->synopsis);
        return k_exit_usage;
    }
    // With a valid command line, -V still wins: "kxftpc ls URL -V" prints the versions and never
    // lists.
    if (o->version) return version(o);
    /* The library reads the variable once, at its first traced event. Line-buffered output
     * keeps the trace on standard error in step with what the tool prints. */
    if (o->trace) {
        setenv("KXFTPC_TRACE", "1", 1);
        setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    // The library is loaded only after the whole command line has passed its checks, so usage
    // errors exit with status 2 even when no library is present.
    static host h;
    if (host_load(&h, o->lib)) return k_exit_library;
    // Applied before the command runs, so its first connection already uses the requested
    // time-outs and retries.
    if (int rc = limits(&h, o)) return rc;
    /* The commands see their own arguments from args[0] on. */
    options mine = *o;
    // "ls URL -R" arrives as args {"ls", "URL"}. After the shift the command sees {"URL"} with
    // nargs 1.
    for (int i = 0; i < nargs; i++) mine.args[i] = o->args[i + 1];
    mine.nargs = nargs;
    return c->run(&h, &mine);
}

int main(int argc, char **argv)
{
    /* A reader that goes away (kxftpc cat ... | head) shows as EPIPE on the next write, which
     * ends the tool quietly (stdout_failed) rather than killing it in the middle. */
    signal(SIGPIPE, SIG_IGN);
    stdout_install();
    options o{};   /* read below even when an early step refused the line */
    // The TLS options are taken first, then the mount options, then the rest. Each parser sees
    // argc as the previous one left it, and a failure in any of them skips run and gives the usage
    // status.
    int status = tls_options_take(&argc, argv, 1, true) || mount_options_take(&argc, argv, 1) ||
                         options_parse(argc, argv, &o)
                     ? k_exit_usage
                     : run(&o);
    // A short hint appears when the line was refused before any command word was found but
    // something was typed. A bare "kxftpc" (argc 1) already got the full help from run.
    if (status == k_exit_usage && o.nargs == 0 && argc > 1)
        fprintf(stderr, "usage: kxftpc [OPTIONS] COMMAND [ARGUMENTS] (kxftpc --help)\n");
    return stdout_finish(status);
}
