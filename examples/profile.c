// SPDX-License-Identifier: MIT
/*
 * Profiles: set two keys of a small INI-style file, read one back, list the
 * keys, then delete one. The exports work on the lines before the first
 * [section] header.
 */
#include <QVAPI.h>

#include <stdio.h>
#include <string.h>

#include "demos.h"

static void show_keys(const char *path) {
    char *list = NULL;
    const char *entry;
    printf("keys:");
    if (QV_ReadCfg(path, NULL, &list) == QV_OK) {
        /* NUL-terminated names, ended by an empty one. */
        for (entry = list; *entry; entry += strlen(entry) + 1) printf(" %s", entry);
        QV_DebugFree(list, __FILE__, __LINE__);
    }
    printf("\n");
}

void demo_profile(void) {
    static const char path[] = "example_profile.ini";
    /* The lock file the library keeps beside a profile it writes: it goes
       when the profile itself goes, never while others may use it. */
    static const char lock[] = "example_profile.ini.qvlock";
    char *value = NULL;

    printf("== profiles ==\n");
    remove(path);
    if (QV_WriteCfg(path, "port", "8080") != 0 || QV_WriteCfg(path, "host", "'a b'") != 0) {
        printf("cannot write %s\n", path);
        return;
    }
    if (QV_ReadCfg(path, "PORT", &value) == QV_OK) {
        printf("port = %s\n", value);
        QV_DebugFree(value, __FILE__, __LINE__);
    }
    if (QV_ReadCfg(path, "host", &value) == QV_OK) {
        printf("host = %s (quotes removed)\n", value);
        QV_DebugFree(value, __FILE__, __LINE__);
    }
    show_keys(path);
    QV_WriteCfg(path, "host", NULL);
    show_keys(path);
    if (QV_ReadCfg(path, "missing", &value) == QV_FAIL) printf("missing: not found\n");
    remove(path);
    remove(lock);
}
