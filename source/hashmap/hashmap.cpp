// String-keyed hash map: open addressing with a short linear probe window.
//
// The map stores the caller's key and value pointers and copies nothing. Its
// own memory (handle and slots) comes from the system allocator, so maps never
// show in the leak report of the tracked allocator.
#include "hashmap/hashmap.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct QV_HASHMAP {
    struct Slot {
        const char* key;  // the caller's text itself; NULL in a free slot
        int32_t inUse;    // 0 free, 1 in use
        void* value;      // opaque; NULL is a valid value
    };
    int32_t capacity;
    int32_t entryCount;
    Slot* slots;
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

// The same walk four bytes at a time ("slicing by four"): table k advances a
// byte through k further zero bytes, so the four look-ups of a word are
// independent and overlap instead of waiting on each other. Still one look-up
// per key byte, and the very same value as the byte-wise walk.
constexpr size_t kSliceBytes = 4;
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
// The largest capacity that can still double inside a signed 32-bit count.
constexpr int32_t kMaxGrowableCapacity = INT32_MAX / kGrowthFactor;

int32_t nextSlot(const QV_HASHMAP* map, int32_t index) noexcept {
    // The window wraps: a key homed near the end continues at slot 0.
    return index + 1 == map->capacity ? 0 : index + 1;
}

int32_t home(const QV_HASHMAP* map, uint32_t hash) noexcept {
    return static_cast<int32_t>(hash % static_cast<uint32_t>(map->capacity));
}

// Index of the first slot in key's window that is in use with that key, or -1.
// Free slots do not end the walk: a removal can leave one in front of the key.
int32_t findKey(const QV_HASHMAP* map, const char* key, uint32_t hash) noexcept {
    int32_t index = home(map, hash);
    for (int32_t step = 0; step < kProbeWindow; ++step, index = nextSlot(map, index)) {
        const Slot& s = map->slots[index];
        if (s.inUse && std::strcmp(s.key, key) == 0) return index;
    }
    return -1;
}

// The slot a put of key takes, or kNoSlot when the map must grow first.
int32_t findSlotForPut(const QV_HASHMAP* map, const char* key, uint32_t hash) noexcept {
    if (map->entryCount >= map->capacity / kLoadDivisor) return kNoSlot;
    int32_t index = home(map, hash);
    for (int32_t step = 0; step < kProbeWindow; ++step, index = nextSlot(map, index)) {
        const Slot& s = map->slots[index];
        // The first free slot ends the search even when the key sits further on.
        if (!s.inUse || std::strcmp(s.key, key) == 0) return index;
    }
    return kNoSlot;
}

// Doubles the slot array and puts every entry in again, in ascending slot
// order. A re-insertion may need a further growth; if any allocation on the
// way fails, the map gets back its old array, capacity and count, so no entry
// is lost and no array leaks.
int grow(QV_HASHMAP* map) noexcept {
    if (map->capacity > kMaxGrowableCapacity) return kNoMemory;
    const int32_t newCapacity = map->capacity * kGrowthFactor;
    auto* fresh = static_cast<Slot*>(std::calloc(static_cast<size_t>(newCapacity), sizeof(Slot)));
    if (!fresh) return kNoMemory;

    Slot* const old = map->slots;
    const int32_t oldCapacity = map->capacity;
    const int32_t oldCount = map->entryCount;
    map->slots = fresh;
    map->capacity = newCapacity;
    map->entryCount = 0;

    for (int32_t i = 0; i < oldCapacity; ++i) {
        if (!old[i].inUse) continue;
        if (putHashed(map, old[i].key, keyHash(old[i].key), old[i].value) != 0) {
            // A nested growth that failed has already put back the array it
            // started from; the one installed now is ours to drop.
            std::free(map->slots);
            map->slots = old;
            map->capacity = oldCapacity;
            map->entryCount = oldCount;
            return kNoMemory;
        }
    }
    std::free(old);
    return 0;
}

int releaseTrackedValue(void*, void* value) noexcept {
    if (!value) {
        std::fputs("MEM :NULL\r\n", stdout);
    } else {
        QV_DebugFree(value, __FILE__, __LINE__);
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
        h ^= uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        h = kSlices[3][h & kByteMask] ^ kSlices[2][(h >> 8) & kByteMask] ^
            kSlices[1][(h >> 16) & kByteMask] ^ kSlices[0][h >> 24];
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
    int32_t index;
    while ((index = findSlotForPut(map, key, hash)) == kNoSlot) {
        if (grow(map) != 0) return kNoMemory;
    }
    Slot& s = map->slots[index];
    if (!s.inUse) ++map->entryCount;
    s.key = key;
    s.inUse = 1;
    s.value = value;
    return 0;
}

int getHashed(QV_HASHMAP* map, const char* key, uint32_t hash, void** value) noexcept {
    const int32_t index = findKey(map, key, hash);
    if (index < 0) {
        *value = nullptr;
        return kAbsent;
    }
    *value = map->slots[index].value;
    return 0;
}

int removeHashed(QV_HASHMAP* map, const char* key, uint32_t hash) noexcept {
    const int32_t index = findKey(map, key, hash);
    if (index < 0) return kAbsent;
    Slot& s = map->slots[index];
    s.key = nullptr;
    s.inUse = 0;
    s.value = nullptr;
    --map->entryCount;
    return 0;
}

int32_t capacity(const QV_HASHMAP* map) noexcept { return map->capacity; }
int32_t entryCount(const QV_HASHMAP* map) noexcept { return map->entryCount; }

}  // namespace qv::hashmap

using namespace qv::hashmap;
using Slot = QV_HASHMAP::Slot;

extern "C" QV_HASHMAP* QV_HashmapNew(void) noexcept {
    auto* map = static_cast<QV_HASHMAP*>(std::malloc(sizeof(QV_HASHMAP)));
    if (!map) return nullptr;
    map->slots = static_cast<Slot*>(std::calloc(kInitialCapacity, sizeof(Slot)));
    if (!map->slots) {
        std::free(map);
        return nullptr;
    }
    map->capacity = kInitialCapacity;
    map->entryCount = 0;
    return map;
}

extern "C" int QV_HashmapPut(QV_HASHMAP* map, const char* key, void* value) noexcept {
    return putHashed(map, key, keyHash(key), value);
}

extern "C" int QV_HashmapGet(QV_HASHMAP* map, const char* key, void** value) noexcept {
    return getHashed(map, key, keyHash(key), value);
}

extern "C" int QV_HashmapRemove(QV_HASHMAP* map, const char* key) noexcept {
    return removeHashed(map, key, keyHash(key));
}

extern "C" int QV_HashmapIterate(QV_HASHMAP* map, QV_HASHMAP_CALLBACK callback,
                                 void* user) noexcept {
    if (!map || map->entryCount < 1) return kAbsent;
    for (int32_t i = 0; i < map->capacity; ++i) {
        if (!map->slots[i].inUse) continue;
        if (const int rc = callback(user, map->slots[i].value); rc != 0) return rc;
    }
    return 0;
}

extern "C" void QV_HashmapFree(QV_HASHMAP* map) noexcept {
    std::free(map->slots);
    std::free(map);
}

extern "C" void QV_HashmapFreeAll(QV_HASHMAP* map) noexcept {
    QV_HashmapIterate(map, releaseTrackedValue, nullptr);
    QV_HashmapFree(map);
}
