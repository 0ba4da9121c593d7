// SPDX-License-Identifier: MIT
// The string-keyed hash map, the one container of the library: its
// operations, the key hash and the map's shape. The exports, both registries
// and tests all stand on this one interface.
#pragma once

#include <QVAPI.h>

#include <cstdint>
#include <string_view>

namespace qv::hashmap {

// Slots of a new map; every growth doubles it.
constexpr int32_t kInitialCapacity = 256;
// Slots a put, get or remove inspects, starting at the key's home slot.
constexpr int32_t kProbeWindow = 8;

// The CRC step of the key hash: the reflected CRC-32 table walk with neither
// an initial nor a final inversion.
uint32_t keyCrc(std::string_view key) noexcept;

// The mixing that follows the CRC step.
uint32_t mixKeyHash(uint32_t crc) noexcept;

// The key hash, CRC step and mixing; its remainder by the capacity is the
// slot where the key's probe window begins.
uint32_t keyHash(std::string_view key) noexcept;
uint32_t homeSlot(std::string_view key, uint32_t capacity) noexcept;

// A new empty map, or NULL without memory.
QV_HASHMAP* create() noexcept;

// Put (a new key, or a new value for a present key), get and remove. 0 on
// success; -3 when get or remove finds no key. A put gives -1 when a growth
// finds no memory for its larger array; at once, when every slot of the key's
// window holds a key of the very same hash, which no growth parts; and when
// the window is full and doubling once more would take the map past both
// 2^20 slots and 64 slots per entry. Every entry stays in the map either way.
int put(QV_HASHMAP* map, const char* key, void* value) noexcept;
int get(QV_HASHMAP* map, const char* key, void** value) noexcept;
int remove(QV_HASHMAP* map, const char* key) noexcept;

// Calls callback with user and each stored value, in slot order, until one
// returns non-zero; that result, else 0; -3 for an empty or absent map.
int iterate(QV_HASHMAP* map, QV_HASHMAP_CALLBACK callback, void* user) noexcept;

// Releases the map's own memory; the keys and values stay the caller's.
void freeMap(QV_HASHMAP* map) noexcept;

// Releases every value as a tracked block, then the map.
void freeAll(QV_HASHMAP* map) noexcept;

// Get, put and remove, given the key's hash (keyHash of the same text) as
// well: a caller that looks a key up and then puts or removes it hashes once.
int getHashed(QV_HASHMAP* map, const char* key, uint32_t hash, void** value) noexcept;
int putHashed(QV_HASHMAP* map, const char* key, uint32_t hash, void* value) noexcept;
int removeHashed(QV_HASHMAP* map, const char* key, uint32_t hash) noexcept;

// The same search in two steps, for a caller that looks an entry up and may
// then remove it: the slot of the first entry of key in its window, or -1;
// the value of an entry found so; and its removal, as removeHashed would do
// it. An index stays good until the map is next changed.
int32_t findHashed(const QV_HASHMAP* map, const char* key, uint32_t hash) noexcept;
void* valueAt(const QV_HASHMAP* map, int32_t index) noexcept;
void removeAt(QV_HASHMAP* map, int32_t index) noexcept;

// Number of slots, and number of slots in use.
int32_t capacity(const QV_HASHMAP* map) noexcept;
int32_t entryCount(const QV_HASHMAP* map) noexcept;

}  // namespace qv::hashmap
