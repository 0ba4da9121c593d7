/* SPDX-License-Identifier: MIT */
/*
 * Compiled as every C and C++ standard from C89 and C++98 on, with every
 * warning an error: the public header must need nothing newer than the
 * language a host writes in. Uses a type, a row and an export of each kind.
 */
#include <QVAPI.h>

static int countValue(void *user, void *value) {
    (void)value;
    ++*(int *)user;
    return 0;
}

int main(void) {
    static const QV_ERR_STRING kNames[] = {{1u, "one"}, {0u, NULL}};
    QV_HASHMAP_CALLBACK callback = countValue;
    QV_HASHMAP *map = QV_HashmapNew();
    int visited = 0;
    int result = QV_HashmapIterate(map, callback, &visited);
    QV_HashmapFree(map);
    return result == -3 && kNames[1].code == 0u && QV_Crc32Init() == 0xFFFFFFFFu ? 0 : 1;
}
