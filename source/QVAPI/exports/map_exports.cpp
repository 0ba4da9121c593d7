// SPDX-License-Identifier: MIT
// The hash map's exports.
#include <QVAPI.h>

#include "hashmap/hashmap.h"

namespace map = qv::hashmap;

// Exposes the hash map through an opaque-style pointer that callers pass to each later call, down
// to one of the two free exports.
extern "C" QV_HASHMAP* QV_HashmapNew(void) noexcept { return map::create(); }

// The parameter map hides the namespace alias, yet map::put still resolves, because a name before
// :: is looked up only among namespaces and types.
extern "C" int QV_HashmapPut(QV_HASHMAP* map, const char* key, void* value) noexcept {
    return map::put(map, key, value);
}

extern "C" int QV_HashmapGet(QV_HASHMAP* map, const char* key, void** value) noexcept {
    return map::get(map, key, value);
}

extern "C" int QV_HashmapRemove(QV_HASHMAP* map, const char* key) noexcept {
    return map::remove(map, key);
}

extern "C" int QV_HashmapIterate(QV_HASHMAP* map, QV_HASHMAP_CALLBACK callback,
                                 void* user) noexcept {
    return map::iterate(map, callback, user);
}

extern "C" void QV_HashmapFree(QV_HASHMAP* map) noexcept { map::freeMap(map); }

extern "C" void QV_HashmapFreeAll(QV_HASHMAP* map) noexcept { map::freeAll(map); }
