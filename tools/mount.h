/*
 * kxftpc mount and kxftpc umount: a read-only FUSE filesystem over the library's handles and
 * listings (mount.cpp). The command's help and its own options (-f, --dir-cache) live beside
 * it; main.cpp only lists the command and hands the options over.
 */
#ifndef KXFTPC_TOOL_MOUNT_H
#define KXFTPC_TOOL_MOUNT_H

#include "cli.h"
#include "host.h"

extern const char k_mount_synopsis[];
extern const char k_mount_help[];
extern const char k_umount_synopsis[];
extern const char k_umount_help[];

/* Takes -f/--foreground and --dir-cache SECONDS (with "=value" or the next argument) out of
 * argv[first..*argc), compacting the rest, as tls_options_take does. 0, or -1 after printing
 * the fault. */
int mount_options_take(int *argc, char **argv, int first);

/* True when any option of the mount was taken: other commands refuse them. */
bool mount_options_given(void);

int cmd_mount(host *h, const options *o);
int cmd_umount(host *h, const options *o);

#endif
