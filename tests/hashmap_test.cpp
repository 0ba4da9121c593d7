// SPDX-License-Identifier: MIT
// The string-keyed hash map: key hash, probe window, growth, the duplicate
// left by a put after a removal, walk order, and allocation failures.
#include <QVAPI.h>

#include "debug/block.h"
#include "hashmap/hashmap.h"
#include "support/alloc_hooks.h"
#include "support/alloc_sweep.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

using namespace qv::debug;

namespace {

using qv::hashmap::capacity;
using qv::hashmap::entryCount;

// The key hash written out afresh from its description: the CRC walk of the
// reflected polynomial (its table computed bit by bit here), then the mixing
// steps. A table, so that the searches for keys of a chosen home slot in maps
// of millions of slots take a fraction of a second.
uint32_t referenceHash(const std::string& key) {
    static const std::array<uint32_t, 256> kTable = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t h = 0;
    for (const char c : key) h = kTable[(h ^ static_cast<unsigned char>(c)) & 0xFF] ^ (h >> 8);
    h *= 4097;
    h ^= h >> 22;
    h *= 17;
    h ^= h >> 9;
    h *= 1025;
    h ^= h >> 2;
    h *= 129;
    h ^= h >> 12;
    return (h >> 3) * 2654435761u;
}

uint32_t referenceHome(const std::string& key, uint32_t slots) { return referenceHash(key) % slots; }

// Keys "k0", "k1", ... whose home slot in a map of `slots` slots is `home`.
// A deque keeps every text where it is: the map points at them.
class KeyPool {
public:
    const char* withHome(uint32_t home, uint32_t slots) {
        for (;; ++next_) {
            std::string key = "k" + std::to_string(next_);
            if (referenceHome(key, slots) == home) {
                ++next_;
                return keys_.emplace_back(std::move(key)).c_str();
            }
        }
    }
    const char* any() { return keys_.emplace_back("any" + std::to_string(next_++)).c_str(); }

private:
    std::deque<std::string> keys_;
    unsigned next_ = 0;
};

struct MapDeleter {
    void operator()(QV_HASHMAP* m) const { QV_HashmapFree(m); }
};
using Map = std::unique_ptr<QV_HASHMAP, MapDeleter>;

Map newMap() {
    Map m(QV_HashmapNew());
    if (!m) ADD_FAILURE() << "QV_HashmapNew failed";
    return m;
}

void* valueOf(QV_HASHMAP* map, const char* key) {
    void* v = &v;  // anything but NULL, to see the NULL written out
    EXPECT_EQ(QV_HashmapGet(map, key, &v), 0) << key;
    return v;
}

// The values in walk order.
std::vector<void*> walk(QV_HASHMAP* map) {
    std::vector<void*> seen;
    QV_HashmapIterate(
        map,
        [](void* user, void* value) {
            static_cast<std::vector<void*>*>(user)->push_back(value);
            return 0;
        },
        &seen);
    return seen;
}

void* tag(uintptr_t n) { return reinterpret_cast<void*>(n); }

TEST(KeyHash, AbcHasItsDocumentedValues) {
    EXPECT_EQ(qv::hashmap::keyCrc("abc"), 0xCA6598D0u);
    EXPECT_EQ(qv::hashmap::mixKeyHash(0xCA6598D0u), 0xD24E99D4u);
    EXPECT_EQ(qv::hashmap::homeSlot("abc", 256), 212u);
    EXPECT_EQ(qv::hashmap::homeSlot("abc", 512), 468u);
}

TEST(KeyHash, EmptyKeyIsHomedAtSlotZeroAtEveryCapacity) {
    for (uint32_t slots : {256u, 512u, 1024u, 1u << 20}) EXPECT_EQ(qv::hashmap::homeSlot("", slots), 0u);
}

TEST(KeyHash, AgreesWithAReferenceOverManyKeys) {
    ASSERT_EQ(referenceHash("abc"), 0xD24E99D4u);
    for (int i = 0; i < 2000; ++i) {
        const std::string key = "key" + std::to_string(i) + std::string(i % 7, '\xE9');
        SCOPED_TRACE(key);
        EXPECT_EQ(qv::hashmap::homeSlot(key, 256), referenceHome(key, 256));
        EXPECT_EQ(qv::hashmap::homeSlot(key, 4096), referenceHome(key, 4096));
    }
}

// The hash walks a key in steps of several bytes and then byte by byte:
// every length up to well past a step, with every byte value in turn.
TEST(KeyHash, AgreesWithAReferenceAtEveryLength) {
    for (size_t length = 0; length <= 64; ++length) {
        std::string key;
        for (size_t i = 0; i < length; ++i)
            key += static_cast<char>((length * 37 + i * 101) % 255 + 1);  // 1 to 255, never NUL
        SCOPED_TRACE(length);
        EXPECT_EQ(qv::hashmap::homeSlot(key, 1u << 20), referenceHome(key, 1u << 20));
    }
}

TEST(Hashmap, NewMapIsEmptyWith256Slots) {
    Map m = newMap();
    EXPECT_EQ(capacity(m.get()), 256);
    EXPECT_EQ(entryCount(m.get()), 0);
    int calls = 0;
    auto count = [](void* user, void*) { return ++*static_cast<int*>(user), 0; };
    EXPECT_EQ(QV_HashmapIterate(m.get(), count, &calls), -3);
    EXPECT_EQ(QV_HashmapIterate(nullptr, count, &calls), -3);
    EXPECT_EQ(calls, 0);
}

TEST(Hashmap, GetOfAnAbsentKeyWritesNull) {
    Map m = newMap();
    void* v = &v;
    EXPECT_EQ(QV_HashmapGet(m.get(), "nothing", &v), -3);
    EXPECT_EQ(v, nullptr);
}

TEST(Hashmap, PutOfAPresentKeyReplacesKeyPointerAndValue) {
    Map m = newMap();
    char first[] = "same";
    char second[] = "same";
    ASSERT_EQ(QV_HashmapPut(m.get(), first, tag(1)), 0);
    ASSERT_EQ(QV_HashmapPut(m.get(), second, tag(2)), 0);
    EXPECT_EQ(entryCount(m.get()), 1);
    // The map must point at the newer text now: the older one may change.
    first[0] = 'X';
    EXPECT_EQ(valueOf(m.get(), "same"), tag(2));
}

TEST(Hashmap, NullIsAValidValue) {
    Map m = newMap();
    ASSERT_EQ(QV_HashmapPut(m.get(), "k", nullptr), 0);
    void* v = &v;
    EXPECT_EQ(QV_HashmapGet(m.get(), "k", &v), 0);
    EXPECT_EQ(v, nullptr);
}

TEST(Hashmap, RemoveThenGetIsAbsentAndASecondRemoveChangesNothing) {
    Map m = newMap();
    ASSERT_EQ(QV_HashmapPut(m.get(), "a", tag(1)), 0);
    ASSERT_EQ(QV_HashmapPut(m.get(), "b", tag(2)), 0);
    EXPECT_EQ(QV_HashmapRemove(m.get(), "a"), 0);
    void* v = &v;
    EXPECT_EQ(QV_HashmapGet(m.get(), "a", &v), -3);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(QV_HashmapRemove(m.get(), "a"), -3);
    EXPECT_EQ(entryCount(m.get()), 1);
    EXPECT_EQ(valueOf(m.get(), "b"), tag(2));
}

TEST(Hashmap, KeysCompareCaseSensitively) {
    Map m = newMap();
    ASSERT_EQ(QV_HashmapPut(m.get(), "Key", tag(1)), 0);
    void* v;
    EXPECT_EQ(QV_HashmapGet(m.get(), "key", &v), -3);
}

TEST(HashmapGrowth, The129thDistinctKeyDoublesTheCapacity) {
    Map m = newMap();
    std::vector<std::string> keys;
    for (int i = 0; i < 129; ++i) keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 128; ++i) ASSERT_EQ(QV_HashmapPut(m.get(), keys[i].c_str(), tag(i + 1)), 0);
    ASSERT_EQ(capacity(m.get()), 256) << "a window filled up; pick other keys";
    EXPECT_EQ(entryCount(m.get()), 128);
    ASSERT_EQ(QV_HashmapPut(m.get(), keys[128].c_str(), tag(129)), 0);
    EXPECT_EQ(capacity(m.get()), 512);
    EXPECT_EQ(entryCount(m.get()), 129);
    for (int i = 0; i < 129; ++i) EXPECT_EQ(valueOf(m.get(), keys[i].c_str()), tag(i + 1));
}

TEST(HashmapGrowth, AReplacingPutAtHalfLoadGrowsFirst) {
    Map m = newMap();
    std::vector<std::string> keys;
    for (int i = 0; i < 128; ++i) keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 128; ++i) ASSERT_EQ(QV_HashmapPut(m.get(), keys[i].c_str(), tag(i + 1)), 0);
    ASSERT_EQ(capacity(m.get()), 256);
    ASSERT_EQ(QV_HashmapPut(m.get(), keys[0].c_str(), tag(1000)), 0);
    EXPECT_EQ(capacity(m.get()), 512);
    EXPECT_EQ(entryCount(m.get()), 128);
    EXPECT_EQ(valueOf(m.get(), keys[0].c_str()), tag(1000));
}

TEST(HashmapGrowth, AFullWindowGrowsTheMapUnderHalfLoad) {
    Map m = newMap();
    KeyPool pool;
    constexpr uint32_t kHome = 40;
    std::vector<const char*> keys;
    for (int i = 0; i < 9; ++i) keys.push_back(pool.withHome(kHome, 256));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(QV_HashmapPut(m.get(), keys[i], tag(i + 1)), 0);
    EXPECT_EQ(capacity(m.get()), 256);
    ASSERT_EQ(QV_HashmapPut(m.get(), keys[8], tag(9)), 0);
    EXPECT_EQ(capacity(m.get()), 512);
    EXPECT_EQ(entryCount(m.get()), 9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(valueOf(m.get(), keys[i]), tag(i + 1));
}

// The key hash's CRC step is linear and fully determined by its last four
// bytes' table indices: four bytes chosen from the end backwards bring any
// prefix to any CRC value. Nine keys with one CRC share their whole hash, so
// they share one probe window at every capacity.
std::string withCrc(const std::string& prefix, uint32_t target) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    // The table index of each of the four steps, last step first: the index
    // whose entry has the top byte that the state after the step must have.
    uint8_t index[4];
    uint32_t state = target;
    for (int k = 3; k >= 0; --k) {
        for (uint32_t i = 0; i < 256; ++i) {
            if (table[i] >> 24 == state >> 24) {
                index[k] = static_cast<uint8_t>(i);
                state = (state ^ table[i]) << 8;
                break;
            }
        }
    }
    uint32_t h = qv::hashmap::keyCrc(prefix);
    std::string key = prefix;
    for (int k = 0; k < 4; ++k) {
        key.push_back(static_cast<char>((h ^ index[k]) & 0xFF));
        h = table[index[k]] ^ (h >> 8);
    }
    return key;
}

// Keys of one CRC with no NUL among their chosen bytes.
std::deque<std::string> collidingKeys(size_t count, uint32_t crc) {
    std::deque<std::string> keys;
    for (unsigned n = 0; keys.size() < count; ++n) {
        std::string key = withCrc("collide" + std::to_string(n) + ":", crc);
        if (key.find('\0') == std::string::npos) keys.push_back(std::move(key));
    }
    return keys;
}

// The slots a map may grow to for keys that share their low bits: growth
// stops once the grown array would pass both this bound and 64 slots per
// entry.
constexpr int32_t kGrowthBound = 1 << 20;

// Nine keys of one CRC share their whole hash, which no growth parts: the
// ninth put is refused at once, with the eight kept and the map as it was.
void putNineOfOneCrc(QV_HASHMAP* map, const std::deque<std::string>& keys) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(QV_HashmapPut(map, keys[i].c_str(), tag(i + 1)), 0);
    EXPECT_EQ(capacity(map), 256);
    EXPECT_EQ(QV_HashmapPut(map, keys[8].c_str(), tag(9)), -1);
}

TEST(HashmapGrowth, NineKeysOfOneHashAreRefusedWithoutGrowing) {
    const std::deque<std::string> keys = collidingKeys(9, 0x5EED1E55u);
    for (const auto& k : keys) ASSERT_EQ(qv::hashmap::keyCrc(k), 0x5EED1E55u) << k;
    Map m = newMap();
    putNineOfOneCrc(m.get(), keys);
    EXPECT_EQ(capacity(m.get()), 256);
    EXPECT_EQ(entryCount(m.get()), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(valueOf(m.get(), keys[i].c_str()), tag(i + 1));
    void* v;
    EXPECT_EQ(QV_HashmapGet(m.get(), keys[8].c_str(), &v), -3);
    // The map still takes other keys, and the eight colliding ones again,
    // without growing for them.
    EXPECT_EQ(QV_HashmapPut(m.get(), "other", tag(10)), 0);
    EXPECT_EQ(QV_HashmapPut(m.get(), keys[3].c_str(), tag(11)), 0);
    EXPECT_EQ(valueOf(m.get(), keys[3].c_str()), tag(11));
    EXPECT_EQ(capacity(m.get()), 256);
    // A second put of the ninth stops at once as well.
    EXPECT_EQ(QV_HashmapPut(m.get(), keys[8].c_str(), tag(12)), -1);
    EXPECT_EQ(capacity(m.get()), 256);
}

// The refusal is for a key that would need a slot of its own: a put that
// replaces one of the eight at half load still doubles the map first, as any
// put at half load does, and then finds its key.
TEST(HashmapGrowth, AReplacingPutIntoAWindowOfOneHashStillGrowsAtHalfLoad) {
    const std::deque<std::string> keys = collidingKeys(8, 0xFEEDF00Du);
    Map m = newMap();
    for (size_t i = 0; i < 8; ++i) ASSERT_EQ(QV_HashmapPut(m.get(), keys[i].c_str(), tag(i + 1)), 0);
    // 120 keys more, each at a home slot of its own well away from the
    // window, so that none of them probes: the map stands at half load.
    const uint32_t window = referenceHome(keys[0], 256);
    KeyPool pool;
    int added = 0;
    for (uint32_t home = 0; home < 256 && added < 120; ++home) {
        const uint32_t distance = (home - window + 256) % 256;
        if (distance < 16 || distance > 256 - 16) continue;
        ASSERT_EQ(QV_HashmapPut(m.get(), pool.withHome(home, 256), tag(100)), 0);
        ++added;
    }
    ASSERT_EQ(added, 120);
    ASSERT_EQ(entryCount(m.get()), 128);
    ASSERT_EQ(capacity(m.get()), 256);
    EXPECT_EQ(QV_HashmapPut(m.get(), keys[2].c_str(), tag(42)), 0);
    EXPECT_EQ(capacity(m.get()), 512);
    EXPECT_EQ(entryCount(m.get()), 128);
    EXPECT_EQ(valueOf(m.get(), keys[2].c_str()), tag(42));
}

// Only a window whose every key has the new key's whole hash is hopeless: with
// one key of another hash among seven of one hash, growth moves that key out
// and the eighth of the hash gets its slot; a ninth then meets eight of its
// own hash and is refused where the map stands.
TEST(HashmapGrowth, OneKeyOfAnotherHashInTheWindowIsPartedByGrowth) {
    const std::deque<std::string> keys = collidingKeys(9, 0x0DDBA11u);
    Map m = newMap();
    KeyPool pool;
    const uint32_t home = referenceHome(keys[0], 256);
    const char* other = pool.withHome(home, 256);
    ASSERT_NE(referenceHash(other), referenceHash(keys[0]));
    ASSERT_EQ(QV_HashmapPut(m.get(), other, tag(100)), 0);
    for (size_t i = 0; i < 7; ++i) ASSERT_EQ(QV_HashmapPut(m.get(), keys[i].c_str(), tag(i + 1)), 0);
    ASSERT_EQ(capacity(m.get()), 256);
    EXPECT_EQ(QV_HashmapPut(m.get(), keys[7].c_str(), tag(8)), 0);
    const int32_t grown = capacity(m.get());
    EXPECT_GT(grown, 256);
    EXPECT_EQ(QV_HashmapPut(m.get(), keys[8].c_str(), tag(9)), -1);
    EXPECT_EQ(capacity(m.get()), grown);
    EXPECT_EQ(entryCount(m.get()), 9);
    EXPECT_EQ(valueOf(m.get(), other), tag(100));
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(valueOf(m.get(), keys[i].c_str()), tag(i + 1));
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The bytes of address space the process holds now.
uint64_t addressSpaceInUse() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long pages = 0;
    const int got = std::fscanf(statm, "%lu", &pages);
    std::fclose(statm);
    return got == 1 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}
#endif

// Without the refusal the nine keys would double the map until the system
// said no: here, in a child whose address space has 32 MiB to spare, the put
// must end with -1 where the map stands rather than wherever memory ran out.
TEST(HashmapGrowth, NineKeysOfOneCrcFitASmallMemoryLimit) {
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs fork and an address-space limit that the sanitizer runtimes leave alone";
#else
    const std::deque<std::string> keys = collidingKeys(9, 0xC0FFEE11u);
    const uint64_t inUse = addressSpaceInUse();
    ASSERT_NE(inUse, 0u);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{inUse + (32u << 20), inUse + (32u << 20)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        QV_HASHMAP* map = QV_HashmapNew();
        if (map == nullptr) _exit(3);
        for (int i = 0; i < 8; ++i)
            if (QV_HashmapPut(map, keys[i].c_str(), tag(i + 1)) != 0) _exit(4);
        if (QV_HashmapPut(map, keys[8].c_str(), tag(9)) != -1) _exit(5);
        _exit(capacity(map) == 256 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit, 3: no map, 4: a put of the eight failed, "
                                          "5: the ninth put did not fail, 6: the map grew";
#endif
}

// Keys that share their low bits but not their whole hash share a home slot
// only up to a capacity: growth parts them there, however sparse the map.
// Each row puts nine keys of one home slot at 2^bits slots, five and four of
// them at two home slots of 2^(bits + 1), so that the ninth put doubles the
// map until they part. With a key of another home slot in their window first,
// eight of them fill it.
TEST(HashmapGrowth, AFullWindowGrowsTheMapUntilItsKeysPart) {
    struct Row {
        const char* what;
        uint32_t sharedBits;
        int colliding;
        bool neighbour;  // an unrelated key put first, 3 slots into their window
        int result;
        int32_t capacity;
    };
    const Row kRows[] = {
        {"nine keys parted at 512 slots", 8, 9, false, 0, 512},
        {"the cascade: nine keys of one home at 256, 512 and 1024", 10, 9, false, 0, 2048},
        {"eight keys sharing 10 bits and a key in their window", 10, 8, true, 0, 2048},
        {"nine keys sharing 15 bits parted at 65,536 slots", 15, 9, false, 0, 65536},
        {"nine keys sharing 16 bits parted at 131,072 slots", 16, 9, false, 0, 131072},
        {"nine keys sharing 19 bits parted at the bound", 19, 9, false, 0, kGrowthBound},
        {"nine keys sharing 20 bits meet the bound", 20, 9, false, -1, kGrowthBound},
    };
    for (const auto& r : kRows) {
        SCOPED_TRACE(r.what);
        const uint32_t shared = 1u << r.sharedBits;
        constexpr uint32_t kHome = 100;
        KeyPool pool;
        std::vector<const char*> keys;
        if (r.neighbour) keys.push_back(pool.withHome(kHome + 3, shared * 2));
        for (int i = 0; i < r.colliding; ++i)
            keys.push_back(pool.withHome(kHome + (i % 2 ? shared : 0), shared * 2));
        Map m = newMap();
        const size_t last = keys.size() - 1;
        for (size_t i = 0; i < last; ++i) ASSERT_EQ(QV_HashmapPut(m.get(), keys[i], tag(i + 1)), 0);
        ASSERT_EQ(capacity(m.get()), 256);
        EXPECT_EQ(QV_HashmapPut(m.get(), keys[last], tag(last + 1)), r.result);
        EXPECT_EQ(capacity(m.get()), r.capacity);
        const size_t kept = r.result == 0 ? keys.size() : last;
        EXPECT_EQ(entryCount(m.get()), static_cast<int32_t>(kept));
        for (size_t i = 0; i < kept; ++i) EXPECT_EQ(valueOf(m.get(), keys[i]), tag(i + 1));
    }
}

// The allocation registry counts blocks per site tag in a map of its own:
// nine sites whose tags agree in the low 16 bits of their hash, and in no
// more than 19, each get their blocks, since growth parts them.
TEST(HashmapGrowth, NineSitesWhoseTagsShare16HashBitsEachGetABlock) {
    std::unordered_map<uint32_t, std::vector<std::string>> byLow16;
    std::vector<std::string> names;
    for (unsigned n = 0; names.empty(); ++n) {
        std::string name = "n" + std::to_string(n) + ".c";
        const uint32_t hash = referenceHash("src:" + name + "7");
        std::vector<std::string>& bucket = byLow16[hash & 0xFFFFu];
        // Homes of their own at 2^20 slots, so that the bound is never met.
        const bool parted = std::none_of(bucket.begin(), bucket.end(), [&](const std::string& other) {
            return ((referenceHash("src:" + other + "7") ^ hash) & 0xFFFFFu) == 0;
        });
        if (parted) bucket.push_back(std::move(name));
        if (bucket.size() == 9) names = bucket;
    }
    std::vector<void*> blocks;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        void* block = QV_DebugMalloc(8, name.c_str(), 7);
        EXPECT_NE(block, nullptr);
        blocks.push_back(block);
    }
    for (void* block : blocks)
        if (block != nullptr) QV_DebugFree(block, __FILE__, __LINE__);
    QV_FreeMemUseHash();
}

TEST(HashmapWalk, VisitsSlotsInAscendingOrder) {
    Map m = newMap();
    KeyPool pool;
    // Put in descending slot order; the walk must still go upwards.
    for (uint32_t home : {200u, 150u, 90u, 3u}) ASSERT_EQ(QV_HashmapPut(m.get(), pool.withHome(home, 256), tag(home)), 0);
    EXPECT_EQ(walk(m.get()), (std::vector<void*>{tag(3), tag(90), tag(150), tag(200)}));
}

TEST(HashmapWalk, TheWindowWrapsFromTheLastSlotToSlotZero) {
    Map m = newMap();
    KeyPool pool;
    const char* last = pool.withHome(255, 256);
    const char* wrapped = pool.withHome(255, 256);
    ASSERT_EQ(QV_HashmapPut(m.get(), last, tag(1)), 0);
    ASSERT_EQ(QV_HashmapPut(m.get(), wrapped, tag(2)), 0);
    // The second key went on to slot 0, so the walk meets it first.
    EXPECT_EQ(walk(m.get()), (std::vector<void*>{tag(2), tag(1)}));
    EXPECT_EQ(valueOf(m.get(), wrapped), tag(2));
    EXPECT_EQ(QV_HashmapRemove(m.get(), wrapped), 0);
    EXPECT_EQ(walk(m.get()), (std::vector<void*>{tag(1)}));
}

TEST(HashmapWalk, ANullCallbackIsRefusedWithoutAWalk) {
    Map m = newMap();
    ASSERT_EQ(QV_HashmapPut(m.get(), "a", tag(1)), 0);
    EXPECT_EQ(QV_HashmapIterate(m.get(), nullptr, nullptr), -3);
    EXPECT_EQ(entryCount(m.get()), 1);
    EXPECT_EQ(walk(m.get()), (std::vector<void*>{tag(1)}));
}

TEST(HashmapWalk, TheFirstNonzeroCallbackResultEndsTheWalk) {
    Map m = newMap();
    ASSERT_EQ(QV_HashmapPut(m.get(), "a", tag(1)), 0);
    ASSERT_EQ(QV_HashmapPut(m.get(), "b", tag(2)), 0);
    int calls = 0;
    EXPECT_EQ(QV_HashmapIterate(
                  m.get(), [](void* user, void*) { return ++*static_cast<int*>(user), 7; }, &calls),
              7);
    EXPECT_EQ(calls, 1);
}

// Key K shares its home slot s with key A, which was put first: K sits in s + 1.
class PutAfterRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        map_ = newMap();
        a_ = pool_.withHome(kHome, 256);
        k_ = pool_.withHome(kHome, 256);
        ASSERT_EQ(QV_HashmapPut(map_.get(), a_, tag(1)), 0);
        ASSERT_EQ(QV_HashmapPut(map_.get(), k_, tag(2)), 0);
        ASSERT_EQ(QV_HashmapRemove(map_.get(), a_), 0);
        // Slot s is free now; this put takes it while the old K stays in s + 1.
        ASSERT_EQ(QV_HashmapPut(map_.get(), k_, tag(3)), 0);
    }
    static constexpr uint32_t kHome = 100;
    KeyPool pool_;
    Map map_;
    const char* a_ = nullptr;
    const char* k_ = nullptr;
};

TEST_F(PutAfterRemoval, HoldsTheKeyTwiceAndFindsTheNewerFirst) {
    EXPECT_EQ(entryCount(map_.get()), 2);
    EXPECT_EQ(valueOf(map_.get(), k_), tag(3));
    EXPECT_EQ(walk(map_.get()), (std::vector<void*>{tag(3), tag(2)}));
}

TEST_F(PutAfterRemoval, RemoveUncoversTheOlderEntry) {
    ASSERT_EQ(QV_HashmapRemove(map_.get(), k_), 0);
    EXPECT_EQ(entryCount(map_.get()), 1);
    EXPECT_EQ(valueOf(map_.get(), k_), tag(2));
    ASSERT_EQ(QV_HashmapRemove(map_.get(), k_), 0);
    void* v;
    EXPECT_EQ(QV_HashmapGet(map_.get(), k_, &v), -3);
}

TEST_F(PutAfterRemoval, GrowthFoldsTheTwoIntoTheLaterOne) {
    std::deque<std::string> fill;  // stays in place: the map points into it
    for (int i = 0; capacity(map_.get()) == 256; ++i) {
        fill.push_back("fill" + std::to_string(i));
        ASSERT_EQ(QV_HashmapPut(map_.get(), fill.back().c_str(), nullptr), 0);
    }
    EXPECT_EQ(entryCount(map_.get()), static_cast<int32_t>(fill.size()) + 1);
    // The entry that stood later in the old slot order wins.
    EXPECT_EQ(valueOf(map_.get(), k_), tag(2));
    ASSERT_EQ(QV_HashmapRemove(map_.get(), k_), 0);
    void* v;
    EXPECT_EQ(QV_HashmapGet(map_.get(), k_, &v), -3);
}

// A layout whose re-insertion into 512 slots needs a second growth: 8 keys
// homed at 250 (also at 512), two of them wrapped to slots 0 and 1, and 6 keys
// homed at slot 0 of 256 but at 256 of 512, in slots 2 to 7. Re-inserted in
// slot order, the wrapped pair and the six come first and take 250, 251 and
// 256 to 261, so the fifth of the others finds its window 250..257 full.
class NestedGrowth : public ::testing::Test {
protected:
    void SetUp() override {
        map_ = newMap();
        // Homes are picked at 1024 slots (250 or 762 there is 250 at 512), so
        // that the second growth is also the last.
        for (int i = 0; i < 8; ++i) keys_.push_back(pool_.withHome(i % 2 ? 762 : 250, 1024));
        for (int i = 0; i < 6; ++i) keys_.push_back(pool_.withHome(256, 1024));
        for (size_t i = 0; i < keys_.size(); ++i) ASSERT_EQ(QV_HashmapPut(map_.get(), keys_[i], tag(i + 1)), 0);
        ASSERT_EQ(capacity(map_.get()), 256);
        trigger_ = pool_.withHome(250, 1024);
    }
    void expectUnchanged() {
        EXPECT_EQ(capacity(map_.get()), 256);
        EXPECT_EQ(entryCount(map_.get()), 14);
        for (size_t i = 0; i < keys_.size(); ++i) EXPECT_EQ(valueOf(map_.get(), keys_[i]), tag(i + 1));
        void* v;
        EXPECT_EQ(QV_HashmapGet(map_.get(), trigger_, &v), -3);
    }
    KeyPool pool_;
    Map map_;
    std::vector<const char*> keys_;
    const char* trigger_ = nullptr;
};

TEST_F(NestedGrowth, GrowsTwiceAndKeepsEveryEntry) {
    ASSERT_EQ(QV_HashmapPut(map_.get(), trigger_, tag(99)), 0);
    EXPECT_EQ(capacity(map_.get()), 1024);
    EXPECT_EQ(entryCount(map_.get()), 15);
    for (size_t i = 0; i < keys_.size(); ++i) EXPECT_EQ(valueOf(map_.get(), keys_[i]), tag(i + 1));
    EXPECT_EQ(valueOf(map_.get(), trigger_), tag(99));
}

// Regression: a growth that failed part-way used to lose the entries not yet
// re-inserted and leak the old slot array.
TEST_F(NestedGrowth, FailureOfEitherGrowthLosesNothingAndLeaksNothing) {
    QV_REQUIRE_ALLOC_HOOKS();
    const uint64_t needed = qvtest::AllocationSweep().run(
        [&] { return QV_HashmapPut(map_.get(), trigger_, tag(99)); },
        [&](int rc, const qvtest::SweepRun&) {
            if (rc == 0) {
                EXPECT_EQ(capacity(map_.get()), 1024);
                return false;
            }
            EXPECT_EQ(rc, -1);
            expectUnchanged();
            return true;
        });
    EXPECT_EQ(needed, 2u) << "a slot array for each growth";
}

TEST(HashmapFailure, NewFailsCleanlyWhenEitherAllocationFails) {
    QV_REQUIRE_ALLOC_HOOKS();
    const uint64_t needed =
        qvtest::AllocationSweep().run([] { return QV_HashmapNew(); },
                                      [](QV_HASHMAP* m, const qvtest::SweepRun&) {
                                          if (!m) return true;
                                          QV_HashmapFree(m);
                                          return false;
                                      });
    EXPECT_EQ(needed, 2u) << "the map and its slot array";
}

TEST(HashmapFailure, PutThatCannotGrowLeavesTheMapAsItWas) {
    QV_REQUIRE_ALLOC_HOOKS();
    Map m = newMap();
    std::vector<std::string> keys;
    for (int i = 0; i < 129; ++i) keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 128; ++i) ASSERT_EQ(QV_HashmapPut(m.get(), keys[i].c_str(), tag(i + 1)), 0);
    const int64_t balance = qvtest::allocationBalance();
    {
        qvtest::FailNthAllocation fail(1);
        EXPECT_EQ(QV_HashmapPut(m.get(), keys[128].c_str(), tag(129)), -1);
    }
    EXPECT_EQ(qvtest::allocationBalance(), balance);
    EXPECT_EQ(capacity(m.get()), 256);
    EXPECT_EQ(entryCount(m.get()), 128);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(valueOf(m.get(), keys[i].c_str()), tag(i + 1));
    // With memory back, the same put succeeds.
    EXPECT_EQ(QV_HashmapPut(m.get(), keys[128].c_str(), tag(129)), 0);
    EXPECT_EQ(capacity(m.get()), 512);
}

TEST(HashmapFreeAll, ReleasesTrackedValuesAndNamesNullOnes) {
    QV_HASHMAP* m = QV_HashmapNew();
    ASSERT_NE(m, nullptr);
    const int32_t live = trackedLiveCount();
    void* block = QV_DebugMalloc(16, "owner.c", 1);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(QV_HashmapPut(m, "n1", nullptr), 0);
    ASSERT_EQ(QV_HashmapPut(m, "block", block), 0);
    ASSERT_EQ(QV_HashmapPut(m, "n2", nullptr), 0);
    const auto out = qvtest::capture([&] { QV_HashmapFreeAll(m); });
    EXPECT_EQ(out.out, "MEM :NULL\r\nMEM :NULL\r\n");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(trackedLiveCount(), live);
}

TEST(HashmapFreeAll, ReleasesThroughTheMapsOwnSite) {
    QV_HASHMAP* m = QV_HashmapNew();
    ASSERT_NE(m, nullptr);
    auto* block = static_cast<unsigned char*>(QV_DebugMalloc(4, "owner.c", 1));
    ASSERT_NE(block, nullptr);
    block[4] = 0;  // an overrun makes the release name its caller
    ASSERT_EQ(QV_HashmapPut(m, "block", block), 0);
    const auto out = qvtest::capture([&] { QV_HashmapFreeAll(m); });
    std::smatch match;
    ASSERT_TRUE(std::regex_match(out.out, match,
                                 std::regex("errFree\\(overstackflow\\):source/hashmap/hashmap\\.cpp\r\n"
                                            "line:([0-9]+)\r\norigInfo=src:owner\\.c1\r\n")))
        << out.out;
    EXPECT_GT(std::stoi(match[1]), 0);
    EXPECT_EQ(trackedLiveCount(), 0);
}

}  // namespace
