// SPDX-License-Identifier: MIT
// String-keyed hash map: open addressing with a short linear probe window.
//
// The map stores the caller's key and value pointers and copies nothing. Its
// own memory (handle and slots) comes from the system allocator, so maps never
// show in the leak report of the tracked allocator.
#include "hashmap/hashmap.h"
#include "common/console.h"

#include "debug/debug.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The slots hold the caller's key and value pointers side by side; a slot
// is in use exactly when its key is set, since a put always stores a key and
// a removal clears it. Each slot's key hash sits in a second array in the
// same block, so that a probe scans eight compact hashes and reads a slot,
// and its key text, only where a hash agrees; a growth puts its entries in
// again without hashing their keys anew.
struct QV_HASHMAP {
    struct Slot {
        const char* key;  // the caller's text itself; NULL in a free slot
        void* value;      // opaque; NULL is a valid value
    };
    int32_t capacity;
    int32_t entryCount;
    Slot* slots;       // capacity slots, then capacity hashes, in one block
    uint32_t* hashes;  // keyHash of the key in the slot of the same index
};

namespace qv::hashmap {
namespace {

using Slot = QV_HASHMAP::Slot;

// Results the map reports besides 0.
constexpr int kNoMemory = -1;
constexpr int kNoSlot = -2;  // never leaves this file: a put grows instead
constexpr int kAbsent = -3;

constexpr uint32_t kReflectedCrc32Poly = 0xEDB88320u;
constexpr int kBitsPerByte = 8;
constexpr size_t kCrcTableSize = 256;
constexpr uint32_t kByteMask = 0xFFu;

constexpr std::array<uint32_t, kCrcTableSize> makeCrcTable() {
    std::array<uint32_t, kCrcTableSize> t{};
    for (uint32_t i = 0; i < kCrcTableSize; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < kBitsPerByte; ++bit) c = (c & 1u) ? (c >> 1) ^ kReflectedCrc32Poly : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = makeCrcTable();
static_assert(kCrcTable[1] == 0x77073096u, "not the common CRC-32 table");
static_assert(kCrcTable[255] == 0x2D02EF8Du, "not the common CRC-32 table");

// The same walk eight bytes at a time ("slicing by eight"): table k advances
// a byte through k further zero bytes, so the eight look-ups of a word are
// independent and overlap instead of waiting on each other. Still one look-up
// per key byte, and the very same value as the byte-wise walk.
constexpr size_t kSliceBytes = 8;
constexpr size_t kHalfSlice = kSliceBytes / 2;
using SliceTables = std::array<std::array<uint32_t, kCrcTableSize>, kSliceBytes>;
constexpr SliceTables makeSliceTables() {
    SliceTables t{};
    t[0] = makeCrcTable();
    for (size_t k = 1; k < kSliceBytes; ++k)
        for (size_t i = 0; i < kCrcTableSize; ++i)
            t[k][i] = (t[k - 1][i] >> kBitsPerByte) ^ t[0][t[k - 1][i] & kByteMask];
    return t;
}
constexpr auto kSlices = makeSliceTables();
static_assert(kSlices[0][1] == kCrcTable[1]);

// Knuth's multiplicative constant, 2^32 divided by the golden ratio.
constexpr uint32_t kGoldenRatio32 = 0x9E3779B1u;

// The load limit: after any put at most half the slots are in use.
constexpr int32_t kLoadDivisor = 2;
constexpr int32_t kGrowthFactor = 2;
// Keys that share their whole hash share one window at every capacity: no
// growth parts them, so a put whose window holds nothing but keys of its own
// hash is refused where the map stands (see windowHoldsOnlyOthersOfHash). Keys that
// share only their low bits do part, at the capacity whose next bit tells
// them apart; a put grows for them until the grown array would pass both of
// these: 2^20 slots (20 MiB of slots and hashes), which parts keys that
// agree in up to 19 low bits, and 64 slots per entry. An ordinary map never
// meets the bound: a window of eight taken slots in a map less than 1/32
// full, as a grown array past 64 slots per entry needs, comes up of the
// order of once in 32^8 = 2^40 puts.
constexpr int64_t kGrowthFloor = int64_t{1} << 20;
constexpr int64_t kSlotsPerEntryBound = 64;
// The largest capacity that can still double inside a signed 32-bit count.
constexpr int32_t kMaxGrowableCapacity = INT32_MAX / kGrowthFactor;

// The capacity is always a power of two (256, doubled by every growth), so
// the remainder by it is the hash's low bits, and stepping on wraps by the
// same mask: a key homed near the end continues at slot 0.
uint32_t slotMask(const QV_HASHMAP* map) noexcept {
    return static_cast<uint32_t>(map->capacity) - 1;
}

bool inUse(const Slot& s) noexcept { return s.key != nullptr; }

// Equal keys have equal hashes: only a slot whose hash agrees has its key
// text read.
bool holdsKey(const QV_HASHMAP* map, uint32_t index, const char* key, uint32_t hash) noexcept {
    return map->hashes[index] == hash && inUse(map->slots[index]) &&
           std::strcmp(map->slots[index].key, key) == 0;
}

// Index of the first slot in key's window that is in use with that key, or -1.
// Free slots do not end the walk: a removal can leave one in front of the key.
int32_t findKey(const QV_HASHMAP* map, const char* key, uint32_t hash) noexcept {
    const uint32_t mask = slotMask(map);
    uint32_t index = hash & mask;
    for (int32_t step = 0; step < kProbeWindow; ++step, index = (index + 1) & mask) {
        if (holdsKey(map, index, key, hash)) return static_cast<int32_t>(index);
    }
    return -1;
}

// The slot a put of key takes, or kNoSlot when the map must grow first.
int32_t findSlotForPut(const QV_HASHMAP* map, const char* key, uint32_t hash) noexcept {
    if (map->entryCount >= map->capacity / kLoadDivisor) return kNoSlot;
    const uint32_t mask = slotMask(map);
    uint32_t index = hash & mask;
    for (int32_t step = 0; step < kProbeWindow; ++step, index = (index + 1) & mask) {
        // The first free slot ends the search even when the key sits further on.
        if (!inUse(map->slots[index]) || holdsKey(map, index, key, hash))
            return static_cast<int32_t>(index);
    }
    return kNoSlot;
}

// One zero-filled block for the slots and their hashes.
constexpr size_t kSlotBytes = sizeof(Slot) + sizeof(uint32_t);
static_assert(alignof(Slot) % alignof(uint32_t) == 0, "the hashes follow the slots unpadded");

bool installSlots(QV_HASHMAP* map, int32_t capacity) noexcept {
    void* block = std::calloc(static_cast<size_t>(capacity), kSlotBytes);
    if (!block) return false;
    map->slots = static_cast<Slot*>(block);
    map->hashes = reinterpret_cast<uint32_t*>(map->slots + capacity);
    map->capacity = capacity;
    return true;
}

// Doubles the slot array and puts every entry in again, in ascending slot
// order. A re-insertion may need a further growth; if any allocation on the
// way fails, the map gets back its old array, capacity and count, so no entry
// is lost and no array leaks.
int insert(QV_HASHMAP* map, const char* key, uint32_t hash, void* value, bool bounded) noexcept;

int grow(QV_HASHMAP* map) noexcept {
    if (map->capacity > kMaxGrowableCapacity) return kNoMemory;
    const QV_HASHMAP old = *map;
    if (!installSlots(map, old.capacity * kGrowthFactor)) return kNoMemory;
    map->entryCount = 0;

    for (int32_t i = 0; i < old.capacity; ++i) {
        if (!inUse(old.slots[i])) continue;
        // Unbounded: the count is still climbing back to the old one, and
        // these entries all had a window before.
        if (insert(map, old.slots[i].key, old.hashes[i], old.slots[i].value, false) != 0) {
            // A nested growth that failed has already put back the array it
            // started from; the one installed now is ours to drop.
            std::free(map->slots);
            *map = old;
            return kNoMemory;
        }
    }
    std::free(old.slots);
    return 0;
}

// Whether every slot of key's window is in use by another key of the very
// same hash: then no growth, however far, gives key a slot. A key that is
// there itself needs none (a put at half load that replaces it grows and
// then finds it).
bool windowHoldsOnlyOthersOfHash(const QV_HASHMAP* map, const char* key, uint32_t hash) noexcept {
    const uint32_t mask = slotMask(map);
    uint32_t index = hash & mask;
    for (int32_t step = 0; step < kProbeWindow; ++step, index = (index + 1) & mask) {
        if (!inUse(map->slots[index]) || map->hashes[index] != hash) return false;
        if (std::strcmp(map->slots[index].key, key) == 0) return false;
    }
    return true;
}

// Whether a put may double the map once more (see kGrowthFloor).
bool mayGrow(const QV_HASHMAP* map) noexcept {
    const int64_t grown = int64_t{map->capacity} * kGrowthFactor;
    return grown <= std::max(kGrowthFloor, kSlotsPerEntryBound * map->entryCount);
}

int insert(QV_HASHMAP* map, const char* key, uint32_t hash, void* value, bool bounded) noexcept {
    int32_t index;
    while ((index = findSlotForPut(map, key, hash)) == kNoSlot) {
        if (bounded && (windowHoldsOnlyOthersOfHash(map, key, hash) || !mayGrow(map))) return kNoMemory;
        if (grow(map) != 0) return kNoMemory;
    }
    Slot& s = map->slots[index];
    if (!inUse(s)) ++map->entryCount;
    s.key = key;
    s.value = value;
    map->hashes[index] = hash;
    return 0;
}

int releaseTrackedValue(void*, void* value) noexcept {
    if (!value) {
        std::fputs(qv::common::kNullEntryLine, stdout);
        qv::common::flushOut();
    } else {
        debug::release(value, __FILE__, __LINE__);
    }
    return 0;
}

}  // namespace

uint32_t keyCrc(std::string_view key) noexcept {
    uint32_t h = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    size_t n = key.size();
    for (; n >= kSliceBytes; n -= kSliceBytes, p += kSliceBytes) {
        // Little-endian by construction: the first byte meets the low bits.
        const uint32_t low = (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24) ^ h;
        h = kSlices[7][low & kByteMask] ^ kSlices[6][(low >> 8) & kByteMask] ^
            kSlices[5][(low >> 16) & kByteMask] ^ kSlices[4][low >> 24] ^ kSlices[3][p[4]] ^
            kSlices[2][p[5]] ^ kSlices[1][p[6]] ^ kSlices[0][p[7]];
    }
    // Four of the last seven bytes in one step of the same kind, through the
    // tables that advance a byte by three, two, one and no further bytes.
    if (n >= kHalfSlice) {
        const uint32_t low = (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24) ^ h;
        h = kSlices[3][low & kByteMask] ^ kSlices[2][(low >> 8) & kByteMask] ^
            kSlices[1][(low >> 16) & kByteMask] ^ kSlices[0][low >> 24];
        n -= kHalfSlice;
        p += kHalfSlice;
    }
    for (; n > 0; --n, ++p) h = kCrcTable[(h ^ *p) & kByteMask] ^ (h >> kBitsPerByte);
    return h;
}

// The shift counts below are the mixing sequence itself, not tunables.
uint32_t mixKeyHash(uint32_t h) noexcept {
    h += h << 12;
    h ^= h >> 22;
    h += h << 4;
    h ^= h >> 9;
    h += h << 10;
    h ^= h >> 2;
    h += h << 7;
    h ^= h >> 12;
    return (h >> 3) * kGoldenRatio32;
}

uint32_t keyHash(std::string_view key) noexcept { return mixKeyHash(keyCrc(key)); }

uint32_t homeSlot(std::string_view key, uint32_t capacity) noexcept { return keyHash(key) % capacity; }

int putHashed(QV_HASHMAP* map, const char* key, uint32_t hash, void* value) noexcept {
    return insert(map, key, hash, value, true);
}

int32_t findHashed(const QV_HASHMAP* map, const char* key, uint32_t hash) noexcept {
    return findKey(map, key, hash);
}

void* valueAt(const QV_HASHMAP* map, int32_t index) noexcept { return map->slots[index].value; }

void removeAt(QV_HASHMAP* map, int32_t index) noexcept {
    Slot& s = map->slots[index];
    s.key = nullptr;
    s.value = nullptr;
    map->hashes[index] = 0;
    --map->entryCount;
}

int getHashed(QV_HASHMAP* map, const char* key, uint32_t hash, void** value) noexcept {
    const int32_t index = findKey(map, key, hash);
    if (index < 0) {
        *value = nullptr;
        return kAbsent;
    }
    *value = valueAt(map, index);
    return 0;
}

int removeHashed(QV_HASHMAP* map, const char* key, uint32_t hash) noexcept {
    const int32_t index = findKey(map, key, hash);
    if (index < 0) return kAbsent;
    removeAt(map, index);
    return 0;
}

int32_t capacity(const QV_HASHMAP* map) noexcept { return map->capacity; }
int32_t entryCount(const QV_HASHMAP* map) noexcept { return map->entryCount; }

QV_HASHMAP* create() noexcept {
    auto* map = static_cast<QV_HASHMAP*>(std::malloc(sizeof(QV_HASHMAP)));
    if (!map) return nullptr;
    if (!installSlots(map, kInitialCapacity)) {
        std::free(map);
        return nullptr;
    }
    map->entryCount = 0;
    return map;
}

int put(QV_HASHMAP* map, const char* key, void* value) noexcept {
    return putHashed(map, key, keyHash(key), value);
}

int get(QV_HASHMAP* map, const char* key, void** value) noexcept {
    return getHashed(map, key, keyHash(key), value);
}

int remove(QV_HASHMAP* map, const char* key) noexcept {
    return removeHashed(map, key, keyHash(key));
}

int iterate(QV_HASHMAP* map, QV_HASHMAP_CALLBACK callback, void* user) noexcept {
    if (!map || !callback || map->entryCount < 1) return kAbsent;
    for (int32_t i = 0; i < map->capacity; ++i) {
        if (!inUse(map->slots[i])) continue;
        if (const int rc = callback(user, map->slots[i].value); rc != 0) return rc;
    }
    return 0;
}

void freeMap(QV_HASHMAP* map) noexcept {
    std::free(map->slots);
    std::free(map);
}

void freeAll(QV_HASHMAP* map) noexcept {
    iterate(map, releaseTrackedValue, nullptr);
    freeMap(map);
}

}  // namespace qv::hashmap
