/*
 * The command line of the kxftpc tool: options, ftp:// URLs, the password sources (creds.cpp),
 * the settings document a host would write, the library's escaped path form, exit statuses and
 * the shared ways of printing results. Knows nothing of the library beyond its public texts
 * and codes.
 */
#ifndef KXFTPC_TOOL_CLI_H
#define KXFTPC_TOOL_CLI_H

#include <stdint.h>

#include <functional>
#include <string>

#include "host.h"

/* Exit statuses. A result code c of the library (negative) exits with k_exit_code_base - c,
 * so -1 gives 11 and -10 gives 20. */
enum {
    k_exit_ok = 0,
    k_exit_failed = 1,      /* the tool itself: a file, a content check */
    k_exit_usage = 2,       /* a bad command line */
    k_exit_library = 3,     /* the library cannot be loaded or lacks an export */
    k_exit_code_base = 10,
    k_exit_pipe = 141,      /* standard output's reader went away: 128 + SIGPIPE, as for cat */
};

/* Option bits: which options a command accepts. */
enum : unsigned {
    O_FAKE = 1u << 0,
    O_PASSWORD = 1u << 1,
    O_JSON = 1u << 2,
    O_OFFSET = 1u << 3,
    O_LENGTH = 1u << 4,
    O_OUTPUT = 1u << 5,
    O_HINT = 1u << 6,
    O_CLOCK = 1u << 7,
    O_LIMITS = 1u << 8,     /* --connect-timeout, --timeout, --retries */
    O_LISTING = 1u << 9,    /* ls: --all, --human-readable, --sort */
    O_RECURSIVE = 1u << 10, /* ls -R, get -r */
    O_CONTINUE = 1u << 11,  /* cat -o FILE -c, get -c */
    O_ENCODING = 1u << 12,  /* ls, get: --encoding */
    O_NET = O_FAKE | O_PASSWORD | O_LIMITS,
};

/* The order ls prints a folder in; folders come first in every order but k_sort_none. */
enum { k_sort_name, k_sort_size, k_sort_time, k_sort_none };

struct options {
    const char *lib;
    bool trace, fake, json, help, version;
    bool all, human;
    bool recursive, resume;
    int sort;
    const char *password_file;
    const char *netrc_file;     /* null: ~/.netrc */
    const char *output;
    const char *encoding;   /* the settings' NameEncoding; null: the library's default */
    int64_t offset;
    int64_t length;         /* -1: to the end */
    int32_t hint;           /* dialect code; 0 none */
    int64_t clock;          /* 0: the system clock */
    int32_t connect_ms, io_ms, retries;   /* -1: the library's own */
    const char *args[5];    /* args[0] is the command */
    int nargs;
    uint64_t given;         /* bit i: option i of the table was given */
};

/* Parses the whole command line into o: options may stand before or after the command and its
 * arguments, "--" ends them. 0, or -1 after printing the fault. */
int options_parse(int argc, char **argv, options *o);

/* Takes out of argv[first..*argc), up to a "--", the options one of the tool's parts knows, and
 * closes the gaps. take_one(argc, argv, i, &used) says 1 for one of its own (used: how many
 * arguments it took), 0 for another's, -1 after printing a fault; taken, when given, may refuse
 * an option it took (false after printing why). 0, or -1. */
int options_pull(int *argc, char **argv, int first, int (*take_one)(int, char **, int, int *),
                 const std::function<bool(const char *)> &taken = nullptr);

/* 0 when every option given is one the command accepts (allowed bits; --lib, --trace, --help
 * and --version always are), else -1 after naming the first that is not. */
int options_check(const options *o, unsigned allowed, const char *command);

struct ftp_url {
    std::string user;       /* empty: anonymous */
    std::string host;       /* an IPv6 address without its brackets */
    int port;
    std::string path;       /* raw server bytes, percent-decoded; begins with "/" */
    int tls = 0;            /* KXFTPC_TLS_*: ftps:// implicit, ftpes:// or --tls explicit */
};

/* Reads ftp://[user@]host[:port]/path (or ftps://, ftpes://). 0, or -1 after printing why. A password in the URL is
 * refused: it would sit in the shell history and the process list. */
int url_parse(const char *text, ftp_url *u);

/* The credentials for u, so that a password only ever goes to the server and user it was
 * meant for. With a user in the URL: the first line of --password-file, else KXFTPC_PASSWORD,
 * else the ~/.netrc entry for this host and user, else a prompt when standard input is a
 * terminal, else none. Without one: the ~/.netrc entry that names this host gives user and
 * password; otherwise the login is anonymous and no password is sent at all. 0, or -1 after
 * printing why. */
int credentials_get(const options *o, ftp_url *u, std::string *password, bool *given);

/* Overwrites the bytes of a secret before it is dropped. */
void secret_wipe(std::string *s);

/* The library's escaped path form: bytes that are not UTF-8, and the bytes of a raw
 * U+EF80..U+EFFF, become U+EF80..U+EFFF. */
std::string path_escape(const std::string &raw);

/* true when n bytes of text are valid UTF-8 (a character cut off at the very end allowed). */
bool utf8_text(const char *text, size_t n);

/* A JSON string literal of s (quotes included). */
std::string json_quote(const std::string &s);

/* The settings document a host writes for this server, start folder "/"; all asks for the
 * hidden names and the links that lead nowhere too ("ListAll"). */
std::string settings_doc(const ftp_url &u, const std::string &password, bool all = false,
                         const char *encoding = nullptr);

/* The exit status for a library result code (0 for success or a count). */
int exit_for(int64_t code);

/* Prints "kxftpc: what: <last error> (code N NAME)" to standard error and returns the exit
 * status for the code. The message is the library's per-thread error text. */
int report(const host *h, const char *what, int64_t code);

const char *code_name(int64_t code);

/* Whole file into out (NUL bytes kept). 0, or -1 after printing why. "-" reads standard input. */
int file_read(const char *path, std::string *out);

/* A server-chosen text made safe for a terminal: control characters (C0, DEL and the C1
 * range U+0080..U+009F) become "?", so a file name cannot move the cursor or retitle the
 * window. Expects valid UTF-8, which the library's texts are. */
std::string printable(const std::string &text);

/* Makes stdout a stream over the same descriptor that remembers why its first write failed,
 * for stdout_failed. Called once, before anything is printed. */
void stdout_install(void);

/* A write to standard output failed with errno e. When its reader has gone (the other end of
 * a pipe closed, as head does), the tool ends quietly with k_exit_pipe; any other fault (a full
 * disk) gives k_exit_failed after the system's reason on standard error, said once however
 * often this is called. Unwritten output is dropped. */
int stdout_failed(int e);

/* Flushes standard output; a write error turns status k_exit_ok into stdout_failed's. */
int stdout_finish(int status);

/* "2024-05-01 10:00" (UTC) for seconds since 1970, "-" for -1. */
std::string date_text(int64_t seconds);

/* A byte count in a readable unit: "700.0 MiB"; plain bytes below 1 KiB. */
std::string size_text(int64_t bytes);

#endif
