// SPDX-License-Identifier: MIT
/*
 * The hash map and the tracked allocator: a map from names to tracked
 * blocks, a leak report while one block is still live, then a clean one.
 */
#include <QVAPI.h>

#include <stdio.h>
#include <string.h>

#include "demos.h"

static int print_greeting(void *user, void *value) {
    (void)user;
    printf("  %s\n", (const char *)value);
    return 0;
}

void demo_hashmap_and_memory(void) {
    static const char *const names[] = {"alpha", "beta", "gamma"};
    QV_HASHMAP *map = QV_HashmapNew();
    size_t i;
    void *found = NULL;
    char *kept;

    printf("== hash map and tracked memory ==\n");
    if (!map) {
        printf("no memory for a map\n");
        return;
    }
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        char *text = QV_DebugMalloc(32, __FILE__, __LINE__);
        if (!text) continue;
        snprintf(text, 32, "hello, %s", names[i]);
        QV_HashmapPut(map, names[i], text);
    }
    if (QV_HashmapGet(map, "beta", &found) == 0) printf("beta -> %s\n", (const char *)found);
    printf("every value, in slot order:\n");
    QV_HashmapIterate(map, print_greeting, NULL);

    /* One block outlives the map, so the report names its site. */
    kept = QV_DebugZalloc(16, __FILE__, __LINE__);
    QV_HashmapFreeAll(map);
    fflush(stdout);
    QV_CheckMemLeak();
    fflush(stdout);

    QV_DebugFree(kept, __FILE__, __LINE__);
    QV_CheckMemLeak();
    QV_FreeMemUseHash();
}
