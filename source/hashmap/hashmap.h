// Internal view of the string-keyed hash map: the key hash and the map's
// shape, for the registries that stand on it and for tests.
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

// The slot where the probe window of key begins in a map of capacity slots.
uint32_t homeSlot(std::string_view key, uint32_t capacity) noexcept;

// Number of slots, and number of slots in use.
int32_t capacity(const QV_HASHMAP* map) noexcept;
int32_t entryCount(const QV_HASHMAP* map) noexcept;

}  // namespace qv::hashmap
