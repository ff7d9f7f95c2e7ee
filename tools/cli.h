/*
 * The command line of the kxftpc tool: options, ftp:// URLs, the password sources, the settings
 * document a host would write, the library's escaped path form, exit statuses and the shared
 * ways of printing results. Knows nothing of the library beyond its public texts and codes.
 */
#ifndef KXFTPC_TOOL_CLI_H
#define KXFTPC_TOOL_CLI_H

#include <stdint.h>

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
    O_ENCODING = 1u << 8,
    O_NET = O_FAKE | O_PASSWORD,
};

struct options {
    const char *lib;
    bool trace, fake, json, help;
    const char *password_file;
    const char *output;
    const char *encoding;   /* the settings' NameEncoding; null: the library's default */
    int64_t offset;
    int64_t length;         /* -1: to the end */
    int32_t hint;           /* dialect code; 0 none */
    int64_t clock;          /* 0: the system clock */
    const char *args[4];
    int nargs;
};

/* Parses argv[first..argc) into o for a command that accepts the options in allowed (--lib,
 * --trace and --help are always accepted). 0, or -1 after printing the fault. */
int options_parse(int argc, char **argv, int first, unsigned allowed, options *o);

struct ftp_url {
    std::string user;       /* empty: anonymous */
    std::string host;       /* an IPv6 address without its brackets */
    int port;
    std::string path;       /* raw server bytes, percent-decoded; begins with "/" */
};

/* Reads ftp://[user@]host[:port]/path. 0, or -1 after printing why. A password in the URL is
 * refused: it would sit in the shell history and the process list. */
int url_parse(const char *text, ftp_url *u);

/* The password: the first line of --password-file, else KXFTPC_PASSWORD, else none. 0, or -1
 * after printing why. */
int password_get(const options *o, std::string *password, bool *given);

/* Overwrites the bytes of a secret before it is dropped. */
void secret_wipe(std::string *s);

/* The library's escaped path form: bytes that are not UTF-8, and the bytes of a raw
 * U+EF80..U+EFFF, become U+EF80..U+EFFF. */
std::string path_escape(const std::string &raw);

/* A JSON string literal of s (quotes included). */
std::string json_quote(const std::string &s);

/* The settings document a host writes for this server, start folder "/". */
std::string settings_doc(const ftp_url &u, const std::string &password,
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

/* "2024-05-01 10:00" (UTC) for seconds since 1970, "-" for -1. */
std::string date_text(int64_t seconds);

/* A byte count in a readable unit: "700.0 MiB"; plain bytes below 1 KiB. */
std::string size_text(int64_t bytes);

#endif
