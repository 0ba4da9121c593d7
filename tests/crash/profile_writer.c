/* SPDX-License-Identifier: MIT */
/* One QV_WriteCfg in a process of its own, for tests that end it before a
 * chosen system call: profile_writer PATH KEY VALUE [UID GID [GROUP...]].
 * A VALUE of "-" deletes the key. With UID and GID the write runs as that
 * account. Two getppid calls, which the library never makes, mark where the
 * write begins and ends in a trace. Exits 0 when the write returned 0, 1
 * when it returned -1, 2 on bad arguments. */
#define _GNU_SOURCE
#include <QVAPI.h>

#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define QV_MOST_GROUPS 16

int main(int argc, char **argv) {
    int result;
    if (argc < 4 || argc == 5) return 2;
    if (argc >= 6) {
        gid_t groups[QV_MOST_GROUPS];
        size_t count = 0;
        int i;
        for (i = 6; i < argc && count < QV_MOST_GROUPS; ++i) groups[count++] = (gid_t)strtoul(argv[i], NULL, 10);
        if (count == 0) groups[count++] = (gid_t)strtoul(argv[5], NULL, 10);
        if (setgroups(count, groups) != 0 || setgid((gid_t)strtoul(argv[5], NULL, 10)) != 0 ||
            setuid((uid_t)strtoul(argv[4], NULL, 10)) != 0)
            return 2;
    }
    (void)getppid();
    result = QV_WriteCfg(argv[1], argv[2], strcmp(argv[3], "-") == 0 ? NULL : argv[3]);
    (void)getppid();
    return result == 0 ? 0 : 1;
}
