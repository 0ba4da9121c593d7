// SPDX-License-Identifier: MIT
/*
 * A C host built against an installed libqv: the public header must compile
 * as strict C99 and the library must link and run from its install prefix.
 * Exits with the number of the first check that failed.
 */
#include <QVAPI.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    static const char kText[] = "tracked";
    QV_HASHMAP *map = QV_HashmapNew();
    void *found = &found;
    char *block;

    if (map == NULL) return 1;
    block = QV_DebugMalloc(sizeof kText, __FILE__, __LINE__);
    if (block == NULL) return 2;
    memcpy(block, kText, sizeof kText);

    if (QV_HashmapPut(map, "key", block) != 0) return 3;
    if (QV_HashmapGet(map, "key", &found) != 0 || found != block) return 4;
    if (QV_HashmapGet(map, "absent", &found) != -3 || found != NULL) return 5;
    /* The check value of the standard CRC-32. */
    if (QV_Crc32((const uint8_t *)"123456789", 9) != 0xCBF43926u) return 6;

    /* Releases the stored block through QV_DebugFree, so nothing stays live. */
    QV_HashmapFreeAll(map);
    QV_CheckMemLeak();
    puts("C consumer: ok");
    return 0;
}
