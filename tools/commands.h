/*
 * The commands of the kxftpc tool. Each takes the loaded library and the parsed command line
 * and returns an exit status (cli.h). They drive the library only through its exports.
 */
#ifndef KXFTPC_TOOL_COMMANDS_H
#define KXFTPC_TOOL_COMMANDS_H

#include <string>
#include <vector>

#include "cli.h"
#include "host.h"

int cmd_info(host *h, const options *o);
int cmd_refusals(host *h, const options *o);
int cmd_validate(host *h, const options *o);
int cmd_ls(host *h, const options *o);
int cmd_cat(host *h, const options *o);
int cmd_get(host *h, const options *o);   /* get.cpp, with its help */
extern const char k_get_synopsis[], k_get_help[];
int cmd_url(host *h, const options *o);
int cmd_session(host *h, const options *o);
int cmd_probe_listing(host *h, const options *o);
int cmd_demo(host *h, const options *o);

/* Fills the simulated server with the demo media library and makes it the library's
 * transport. Returns an exit status. */
int demo_serve(host *h);

/* The password the simulated server accepts for the user "demo". */
extern const char k_demo_user[];
extern const char k_demo_password[];

/* One item of a list answer, as a host reads it. */
struct item {
    std::string doc;        /* the item document, compact JSON */
    std::string name, path, kind, link_target;
    bool folder, hidden;    /* hidden: marked by the listing probe */
    int64_t size, mtime;
};

/* Reads the items of a list answer ({"items":[...]}) or of a probe document. 0, or -1 when the
 * document is not such an answer. */
int items_read(const char *doc, std::vector<item> *out, std::string *dialect, int *rejected);

/* How a table of items is printed: the header and the count only for a person at a terminal,
 * sizes in bytes or in readable units. */
struct listing_style {
    bool header;
    bool human;
};

/* Sorts items in the order k_sort_* names (cli.h). */
void items_sort(std::vector<item> *items, int sort);

/* Prints items as a table: kind, size, date, name. */
void items_print(const std::vector<item> &items, const listing_style &st);

/* Reads a stream URL answer. 0, or -1. */
int stream_read(const char *doc, std::string *url, int64_t *size);

#endif
