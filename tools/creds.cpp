/*
 * Where the kxftpc tool takes a password from, and the rule that keeps it from going anywhere
 * else: a password is sent only to the user the URL names (or the user the ~/.netrc entry for
 * this very host names); an anonymous login never receives one. Reads files, the environment
 * and the terminal; writes only to standard error.
 */
#include "cli.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

static const char k_env_password[] = "KXFTPC_PASSWORD";
static const char k_msg_ignored[] =
    "kxftpc: --password-file is not used: the URL names no user, so the login is anonymous "
    "(write ftp://USER@host/ to log in as USER)\n";
static const char k_msg_netrc_open[] =
    "kxftpc: %s is readable by other users; its passwords are not used (chmod 600 %s)\n";
static const char k_msg_prompt[] = "Password for %s@%s: ";

void secret_wipe(std::string *s)
{
    if (!s->empty()) explicit_bzero(&(*s)[0], s->size());
    s->clear();
}

/* ==================================================================== */
/*  ~/.netrc                                                            */
/* ==================================================================== */

/* The next token of a netrc text: a run of non-blanks, or a "quoted" one with \ escapes. */
static bool netrc_token(const std::string &t, size_t *at, std::string *tok)
{
    tok->clear();
    size_t i = t.find_first_not_of(" \t\r\n", *at);
    if (i == std::string::npos) return false;
    if (t[i] == '"') {
        for (i++; i < t.size() && t[i] != '"'; i++) {
            if (t[i] == '\\' && i + 1 < t.size()) i++;
            tok->push_back(t[i]);
        }
        *at = i < t.size() ? i + 1 : i;
        return true;
    }
    size_t end = t.find_first_of(" \t\r\n", i);
    if (end == std::string::npos) end = t.size();
    tok->assign(t, i, end - i);
    *at = end;
    return true;
}

namespace {

struct netrc_entry {
    std::string machine, login, password;
    ~netrc_entry() { secret_wipe(&password); }
};

} // namespace

/* A macdef body runs to the first empty line; it is not ours to read. */
static void skip_macdef(const std::string &t, size_t *at)
{
    size_t end = t.find("\n\n", *at);
    *at = end == std::string::npos ? t.size() : end + 2;
}

/* The first entry for host (any case) whose login is user (any login when user is empty).
 * "default" entries are skipped on purpose: they would hand a password to every server. */
static bool netrc_find(const std::string &text, const std::string &host, const std::string &user,
                       netrc_entry *out)
{
    size_t at = 0;
    std::string tok;
    netrc_entry cur;
    bool in_entry = false;
    auto matches = [&](const netrc_entry &e) {
        return strcasecmp(e.machine.c_str(), host.c_str()) == 0 && !e.login.empty() &&
               (user.empty() || e.login == user);
    };
    while (netrc_token(text, &at, &tok)) {
        if (tok == "machine" || tok == "default") {
            if (in_entry && matches(cur)) break;
            cur = netrc_entry();
            in_entry = tok == "machine" && netrc_token(text, &at, &cur.machine);
        } else if (tok == "macdef") {
            skip_macdef(text, &at);
        } else if (tok == "login" || tok == "password" || tok == "account") {
            std::string *dst = tok == "login"      ? &cur.login
                               : tok == "password" ? &cur.password
                                                   : nullptr;
            std::string value;
            netrc_token(text, &at, &value);
            if (dst) *dst = value;
            secret_wipe(&value);
        }
    }
    secret_wipe(&tok);
    if (!in_entry || !matches(cur)) return false;
    *out = cur;
    return true;
}

/* The netrc text, or "" when there is none. A file that others may read is not trusted with
 * passwords, as ftp(1) does. */
static int netrc_read(const options *o, std::string *text)
{
    text->clear();
    std::string path;
    if (o->netrc_file) {
        path = o->netrc_file;
    } else {
        const char *home = getenv("HOME");
        if (!home || !home[0]) return 0;
        path = std::string(home) + "/.netrc";
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (!o->netrc_file) return 0;
        fprintf(stderr, "kxftpc: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        fprintf(stderr, k_msg_netrc_open, path.c_str(), path.c_str());
        return 0;
    }
    return file_read(path.c_str(), text);
}

/* ==================================================================== */
/*  The terminal                                                        */
/* ==================================================================== */

/* Asks on the terminal with echo off; false when standard input is no terminal. */
static bool prompt(const ftp_url &u, std::string *password)
{
    if (!isatty(STDIN_FILENO)) return false;
    struct termios old, quiet;
    if (tcgetattr(STDIN_FILENO, &old) != 0) return false;
    quiet = old;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    quiet.c_lflag |= ECHONL;
    /* Echo goes off before the prompt shows: nothing typed in answer may reach the screen. */
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    fprintf(stderr, k_msg_prompt, printable(u.user).c_str(), printable(u.host).c_str());
    fflush(stderr);
    char line[1024];
    bool got = fgets(line, sizeof line, stdin) != nullptr;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    if (got) password->assign(line, strcspn(line, "\r\n"));
    explicit_bzero(line, sizeof line);
    return got;
}

/* ==================================================================== */
/*  The rule                                                            */
/* ==================================================================== */

static int password_file(const char *path, std::string *password)
{
    std::string all;
    if (file_read(path, &all)) return -1;
    size_t n = all.find_first_of("\r\n");
    password->assign(all, 0, n == std::string::npos ? all.size() : n);
    secret_wipe(&all);
    return 0;
}

/* The URL names no user: only a netrc entry for this host may supply one, with its password. */
static int anonymous_or_netrc(const options *o, ftp_url *u, std::string *password, bool *given)
{
    if (o->password_file) fprintf(stderr, k_msg_ignored);
    std::string text;
    if (netrc_read(o, &text)) return -1;
    netrc_entry e;
    if (netrc_find(text, u->host, "", &e)) {
        u->user = e.login;
        *password = e.password;
        *given = true;
    }
    secret_wipe(&text);
    return 0;
}

int credentials_get(const options *o, ftp_url *u, std::string *password, bool *given)
{
    *given = false;
    password->clear();
    if (u->user.empty()) return anonymous_or_netrc(o, u, password, given);
    *given = true;
    if (o->password_file) return password_file(o->password_file, password);
    if (const char *env = getenv(k_env_password)) {
        *password = env;
        return 0;
    }
    std::string text;
    if (netrc_read(o, &text)) return -1;
    netrc_entry e;
    bool found = netrc_find(text, u->host, u->user, &e);
    secret_wipe(&text);
    if (found) {
        *password = e.password;
        return 0;
    }
    *given = prompt(*u, password);
    return 0;
}
