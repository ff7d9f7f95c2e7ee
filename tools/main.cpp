/*
 * kxftpc: a command-line host for libkxftpc.so. It loads the library with dlopen, as a
 * media-player host does, and drives it through its exports only: the handler operations for
 * listings, stream URLs and validation, the engine's handles for reading files, the parsing
 * probes, and the simulated server for the demo and --fake. This file holds the command table,
 * the help texts and the start-up; the commands are in commands.cpp and demo.cpp.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "commands.h"
#include "host.h"

struct command {
    const char *name;
    const char *synopsis;
    const char *help;
    unsigned accepts;   /* option bits */
    int min_args, max_args;
    int (*run)(host *, const options *);
};

static const char k_url_help[] =
    "URL is ftp://[user@]host[:port]/path (percent-encoded; without a user the login is\n"
    "anonymous). The password is never taken from the command line: it is the first line of\n"
    "--password-file FILE, else the environment variable KXFTPC_PASSWORD, else none.\n"
    "--fake serves the demo media library from the library's simulated server instead of the\n"
    "network: any host name reaches it, anonymous logins and the user demo are accepted\n"
    "(password tour-secret-42).\n";

static const command k_commands[] = {
    {"ls", "ls URL [--json] [--encoding NAME]",
     "Lists the folder URL names, through the handler's list operation, as a table of kind,\n"
     "size, modification time (UTC) and name; hidden names are left out. --json prints the\n"
     "item documents instead, one per line. --encoding names the server's name encoding\n"
     "(auto, utf-8, gbk, latin-1, windows-1252, ...; the settings' NameEncoding).\n",
     O_NET | O_JSON | O_ENCODING, 1, 1, cmd_ls},
    {"cat", "cat URL [--offset N] [--length N] [--output FILE]",
     "Reads the file URL names through the engine's handles (connect, open, ranged reads) and\n"
     "writes it to standard output or to FILE. --offset and --length choose a byte range (N in\n"
     "bytes, or with a suffix K, M or G). With --output, a progress line (bytes, rate, time\n"
     "left) is shown when standard error is a terminal.\n",
     O_NET | O_OFFSET | O_LENGTH | O_OUTPUT, 1, 1, cmd_cat},
    {"url", "url URL [--json]",
     "Prints the stream URL and the size of the file URL names, as the handler's stream URL\n"
     "operation gives them to a player. --json prints the answer document.\n",
     O_NET | O_JSON, 1, 1, cmd_url},
    {"session", "session URL",
     "Connects the engine, lists the folder URL names, and prints the session report (server\n"
     "features, listing dialect, TLS).\n",
     O_NET, 1, 1, cmd_session},
    {"validate", "validate SETTINGS.json",
     "Validates a settings document (a file, or - for standard input) as a host does: logs in\n"
     "and lists the start folder, then prints the answer. With --fake the document's server is\n"
     "the simulated one.\n",
     O_FAKE, 1, 1, cmd_validate},
    {"probe-listing", "probe-listing FILE [--hint DIALECT] [--clock SECONDS] [--json]",
     "Runs the library's listing reader on a LIST or MLSD body saved in FILE (- for standard\n"
     "input) and prints the dialect found, the rejected line count and the entries, hidden\n"
     "ones marked. --hint tries unix, dos, eplf or mlsd first; --clock fixes the library's\n"
     "clock (seconds since 1970), which decides the year of Unix dates that show none. --json\n"
     "prints the probe document.\n",
     O_HINT | O_CLOCK | O_JSON, 1, 1, cmd_probe_listing},
    {"demo", "demo",
     "Fills the simulated server with a small media library (music and video folders, files\n"
     "of a few hundred MiB with generated content, a GBK file name, links) and takes a media\n"
     "player's tour: validate, list, stream URL, then reads at the start, the end and a few\n"
     "seeks, each checked against the server's own bytes. No network is used. --trace shows\n"
     "the FTP exchange.\n",
     0, 0, 0, cmd_demo},
    {"info", "info", "Prints the library's path, version, runtime type and capability bits.\n", 0,
     0, 0, cmd_info},
    {"refusals", "refusals",
     "Shows the download and write refusals with their documents and per-thread texts.\n", 0, 0,
     0, cmd_refusals},
};

static const char k_common_help[] =
    "  --lib PATH             the library to load (default: libkxftpc.so next to this\n"
    "                         program, else the dynamic loader's search)\n"
    "  --trace                trace the FTP exchange on standard error (KXFTPC_TRACE=1)\n"
    "  --help                 this command's help\n";

static const char k_exit_help[] =
    "Exit status:\n"
    "   0  success\n"
    "   1  the tool failed by itself (a file could not be read or written, a demo check)\n"
    "   2  bad command line\n"
    "   3  the library cannot be loaded or lacks an export the command needs\n"
    "  10 + n  the library's result code -n:\n"
    "      11 KXFTPC_E_AUTH         login refused\n"
    "      12 KXFTPC_E_NOT_FOUND    no such file or folder, or the wrong kind\n"
    "      14 KXFTPC_E_CONN         connection failed, closed or timed out\n"
    "      15 KXFTPC_E_FAIL         permanent server error, unreadable reply or listing\n"
    "      16 KXFTPC_E_UNSUPPORTED  not offered (download, writes, resuming, encryption)\n"
    "      17 KXFTPC_E_INTERNAL     internal inconsistency\n"
    "      18 KXFTPC_E_ARG          bad settings, path or entry\n"
    "      19 KXFTPC_E_TOO_SMALL    output buffer too small\n"
    "      20 KXFTPC_E_USAGE        the call was misused\n"
    "Every failure prints the library's message on standard error.\n";

static void help_all(FILE *f)
{
    fprintf(f, "usage: kxftpc COMMAND [ARGUMENTS] [OPTIONS]\n\nCommands:\n");
    for (const command &c : k_commands) fprintf(f, "  %s\n", c.synopsis);
    fprintf(f, "\n%s\nOptions of every command:\n%s\n%s", k_url_help, k_common_help,
            k_exit_help);
    fprintf(f, "\nkxftpc COMMAND --help describes one command.\n");
}

static void help_one(const command *c)
{
    printf("usage: kxftpc %s\n\n%s\n", c->synopsis, c->help);
    if (c->accepts & O_PASSWORD) printf("%s\n", k_url_help);
    printf("Options:\n");
    if (c->accepts & O_FAKE)
        printf("  --fake                 use the simulated server with the demo library\n");
    if (c->accepts & O_PASSWORD)
        printf("  --password-file FILE   the password, on the first line of FILE\n");
    printf("%s\n%s", k_common_help, k_exit_help);
}

static const command *command_find(const char *name)
{
    for (const command &c : k_commands)
        if (strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        help_all(stderr);
        return k_exit_usage;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
        strcmp(argv[1], "help") == 0) {
        const command *c = argc > 2 ? command_find(argv[2]) : nullptr;
        if (c) help_one(c);
        else help_all(stdout);
        return k_exit_ok;
    }
    const command *c = command_find(argv[1]);
    if (!c) {
        fprintf(stderr, "kxftpc: unknown command \"%s\" (kxftpc --help lists them)\n", argv[1]);
        return k_exit_usage;
    }
    options o;
    if (options_parse(argc, argv, 2, c->accepts, &o)) {
        fprintf(stderr, "usage: kxftpc %s\n", c->synopsis);
        return k_exit_usage;
    }
    if (o.help) {
        help_one(c);
        return k_exit_ok;
    }
    if (o.nargs < c->min_args || o.nargs > c->max_args) {
        fprintf(stderr, "usage: kxftpc %s\n", c->synopsis);
        return k_exit_usage;
    }
    /* The library reads the variable once, at its first traced event. Line-buffered output
     * keeps the trace on standard error in step with what the tool prints. */
    if (o.trace) {
        setenv("KXFTPC_TRACE", "1", 1);
        setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    static host h;
    if (host_load(&h, o.lib)) return k_exit_library;
    int status = c->run(&h, &o);
    fflush(stdout);
    return status;
}
