// SPDX-License-Identifier: MIT
// The allocation registry: a count of all live tracked blocks, per site tag a
// record with the site's live count and its newest block, from which the leak
// report is printed, and an index of the live blocks themselves.
//
// Everything here is guarded by one mutex, and every operation is straight
// code under it: lock, find or make the record, count, unlock.
#include "debug/block.h"

#include "common/console.h"
#include "common/fork_guard.h"
#include "hashmap/hashmap.h"


#include <atomic>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSiteTextSize = 512;
constexpr size_t kSiteTextMax = kSiteTextSize - 1;

}  // namespace

struct QV_MEM_SITE {
    char siteText[kSiteTextSize];  // also the record's key in the map
    int32_t siteCount;
    void* lastBlock;
};

namespace qv::debug {

namespace {

// Never destroyed: the index of live blocks outlives a discarded registry,
// and this lock guards it too.
platform::Mutex g_registryMutex;

#ifndef NDEBUG
// Whether this thread holds the registry lock: what the asserts check.
thread_local bool t_holdsRegistry = false;
#endif

void assertHeld() noexcept { assert(t_holdsRegistry && "the registry lock is held"); }

// The site map; NULL until first needed, and again after freeMemUseHash.
QV_HASHMAP* g_map = nullptr;

// Changed only under the lock; atomic so that it can be read without it.
std::atomic<int32_t> g_liveCount{0};

void addToLiveCount(int32_t delta) noexcept {
    g_liveCount.store(g_liveCount.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- the index of live blocks

// Every live tracked block, by its payload pointer: the pointer that callers
// hand back. A release or re-allocation finds its block here before it reads
// a byte of it, and counts it at the record it was registered under, whatever
// its tag says by then. The record is NULL once the registry that held it was
// discarded.
//
// Open addressing with linear probing over a power-of-two array from the
// system allocator, at most half full; a removal shifts the entries behind
// it back, so that no tombstones build up.
struct LiveBlock {
    const void* payload;  // NULL: a free slot
    unsigned char* start;
    QV_MEM_SITE* site;
    // The key hash of the record's site text, kept so that a release does
    // not hash the text again to take the record out of the map: 17% more
    // allocation-and-release pairs on one thread (101 ns a pair, not 121).
    uint32_t siteHash;
};

struct BlockIndex {
    LiveBlock* slots = nullptr;
    size_t capacity = 0;  // a power of two, or 0 before the first block
    size_t count = 0;
};

BlockIndex g_index;

constexpr size_t kInitialIndexSlots = 256;

// Fibonacci hashing: the pointer's low bits are the allocator's alignment,
// so the high bits of the product pick the slot.
size_t homeOf(const void* payload, size_t capacity) noexcept {
    constexpr uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ull;
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(payload)) * kGoldenRatio64;
    return static_cast<size_t>(h >> 32) & (capacity - 1);
}

LiveBlock* findLive(const void* payload) noexcept {
    if (g_index.count == 0) return nullptr;
    const size_t mask = g_index.capacity - 1;
    for (size_t i = homeOf(payload, g_index.capacity);; i = (i + 1) & mask) {
        LiveBlock& slot = g_index.slots[i];
        if (slot.payload == payload) return &slot;
        if (slot.payload == nullptr) return nullptr;
    }
}

// Into an index with room, for a payload that is not in it.
void placeLive(LiveBlock* slots, size_t capacity, const LiveBlock& entry) noexcept {
    size_t i = homeOf(entry.payload, capacity);
    while (slots[i].payload != nullptr) i = (i + 1) & (capacity - 1);
    slots[i] = entry;
}

// Room for one more entry; false without memory for a larger array.
bool reserveLive() noexcept {
    if (2 * (g_index.count + 1) <= g_index.capacity) return true;
    const size_t capacity = g_index.capacity ? 2 * g_index.capacity : kInitialIndexSlots;
    auto* slots = static_cast<LiveBlock*>(std::calloc(capacity, sizeof(LiveBlock)));
    if (!slots) return false;
    for (size_t i = 0; i < g_index.capacity; ++i)
        if (g_index.slots[i].payload) placeLive(slots, capacity, g_index.slots[i]);
    std::free(g_index.slots);
    g_index.slots = slots;
    g_index.capacity = capacity;
    return true;
}

void addLive(const LiveBlock& entry) noexcept {
    placeLive(g_index.slots, g_index.capacity, entry);
    ++g_index.count;
}

// Empties the slot and moves back every entry behind it that the gap would
// otherwise cut off from its home slot.
void removeLive(LiveBlock* slot) noexcept {
    const size_t mask = g_index.capacity - 1;
    size_t gap = static_cast<size_t>(slot - g_index.slots);
    for (size_t i = (gap + 1) & mask; g_index.slots[i].payload != nullptr; i = (i + 1) & mask) {
        const size_t home = homeOf(g_index.slots[i].payload, g_index.capacity);
        // The entry stays when its home lies cyclically in (gap, i].
        if (((i - home) & mask) < ((i - gap) & mask)) continue;
        g_index.slots[gap] = g_index.slots[i];
        gap = i;
    }
    g_index.slots[gap] = LiveBlock{};
    --g_index.count;
}

// Every live block is counted once: in the live count and in the index.
void assertCounts() noexcept {
    assert(static_cast<int64_t>(g_index.count) == g_liveCount.load(std::memory_order_relaxed));
    assert(2 * g_index.count <= g_index.capacity);
}

// ---------------------------------------------------------------- the site map

// The key hash of the site tag this thread registered last. A thread mostly
// allocates at a few sites over and over, and comparing a short tag with the
// last one costs less than hashing it again: 15% more allocation-and-release
// pairs on one thread (86 ns a pair, not 101). Tags longer than the copy are
// hashed every time.
// Room for the tag of a name of up to 86 bytes with a five-character line.
constexpr size_t kKeptTagSize = 96;
struct LastTag {
    size_t length = 0;  // 0: nothing kept yet
    uint32_t hash = 0;
    char text[kKeptTagSize];
};
thread_local LastTag t_lastTag;

uint32_t tagHash(const char* tag) noexcept {
    LastTag& last = t_lastTag;
    const size_t length = std::strlen(tag);
    if (length == last.length && std::memcmp(tag, last.text, length) == 0) return last.hash;
    const uint32_t hash = hashmap::keyHash(std::string_view(tag, length));
    if (length < sizeof last.text) {
        std::memcpy(last.text, tag, length);
        last.length = length;
        last.hash = hash;
    }
    return hash;
}

QV_MEM_SITE* findSite(const char* tag, uint32_t hash) noexcept {
    void* site = nullptr;
    return g_map && hashmap::getHashed(g_map, tag, hash, &site) == 0 ? static_cast<QV_MEM_SITE*>(site)
                                                                     : nullptr;
}

// A record is in the map under its own site text.
[[maybe_unused]] bool keyedByItsText(const QV_MEM_SITE* site) noexcept {
    return findSite(site->siteText, hashmap::keyHash(site->siteText)) == site;
}

// A new record for tag, in the map under its own copy of the tag; NULL when
// there is no memory for it. hash comes in as the tag's key hash and goes
// out as that of the copy, which differs only for a tag cut to fit.
QV_MEM_SITE* addSite(const char* tag, uint32_t& hash, int32_t count, void* last) noexcept {
    auto* site = static_cast<QV_MEM_SITE*>(std::malloc(sizeof(QV_MEM_SITE)));
    if (!site) return nullptr;
    const size_t n = strnlen(tag, kSiteTextMax);
    std::memcpy(site->siteText, tag, n);
    site->siteText[n] = '\0';
    site->siteCount = count;
    site->lastBlock = last;
    // A tag cut to fit the record is another text, with a hash of its own.
    if (tag[n] != '\0') hash = hashmap::keyHash(site->siteText);
    if (hashmap::putHashed(g_map, site->siteText, hash, site) != 0) {
        std::free(site);
        return nullptr;
    }
    return site;
}

// One unregistration at a record: a count brought to exactly 0 takes the
// record out of the map.
void uncountAt(QV_MEM_SITE* site, uint32_t hash) noexcept {
    --site->siteCount;
    site->lastBlock = nullptr;
    if (site->siteCount != 0) return;
    hashmap::removeHashed(g_map, site->siteText, hash);
    std::free(site);
}

// A release of a block whose record went with a discarded registry: its
// site is known by its tag alone, which a fresh registry is asked for.
void unregisterByTag(const unsigned char* start) noexcept {
    const char* tag = reinterpret_cast<const char*>(start);
    if (!g_map) g_map = hashmap::create();
    uint32_t hash = hashmap::keyHash(tag);
    QV_MEM_SITE* site = findSite(tag, hash);
    if (site) {
        // This record may be the one that newer blocks of the site were
        // registered under; if it goes, they now belong to no record either,
        // as their tag would find none. Only a release after the registry
        // was discarded walks the index so.
        if (site->siteCount == 1) {
            for (size_t i = 0; i < g_index.capacity; ++i)
                if (g_index.slots[i].site == site) g_index.slots[i].site = nullptr;
        }
        uncountAt(site, hash);
        return;
    }
    constexpr int32_t kUnknownSiteCount = -1;
    // Without memory for the record, the message still says what happened.
    if (g_map) addSite(tag, hash, kUnknownSiteCount, nullptr);
    say("unregMalloc err(unExist src):%d:%.*s\r\n", static_cast<int>(kUnknownSiteCount),
        static_cast<int>(kSiteTextMax), tag);
}

int releaseSite(void*, void* record) noexcept {
    if (!record) {
        say("%s", common::kNullEntryLine);
    } else {
        std::free(record);
    }
    return 0;
}

[[maybe_unused]] const bool g_forkLocksAdded = common::addForkLocks(common::ForkLevel::Allocations, lockForFork, unlockAfterFork);

// Before the lock is first taken: a fork from then on waits for it.
platform::Mutex& registryMutex() noexcept {
    common::addForkLocks(common::ForkLevel::Allocations, lockForFork, unlockAfterFork);
    return g_registryMutex;
}

}  // namespace

RegistryLock::RegistryLock() noexcept : mutex_(registryMutex()) {
    mutex_.lock();
#ifndef NDEBUG
    t_holdsRegistry = true;
#endif
}

RegistryLock::~RegistryLock() {
#ifndef NDEBUG
    t_holdsRegistry = false;
#endif
    mutex_.unlock();
}

void say(const char* format, ...) noexcept {
    platform::NoCancel noCancel;
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    common::flushOut();
}

bool regMalloc(void* payload) noexcept {
    assertHeld();
    if (!g_map) g_map = hashmap::create();
    if (!g_map || !reserveLive()) return false;
    const uint32_t headerLength = headerLengthOf(payload);
    if (headerLength > kMaxHeaderLength) {
        say("err regMalloc(len err)\r\n");
    }
    unsigned char* start = const_cast<unsigned char*>(bytes(payload)) - headerLength;
    if (!beginsWithSiteMarker(start)) {
        say("err regMalloc(head err)\r\n");
    }
    const char* tag = reinterpret_cast<const char*>(start);
    uint32_t hash = tagHash(tag);
    QV_MEM_SITE* site = findSite(tag, hash);
    if (site) {
        ++site->siteCount;
        site->lastBlock = payload;
    } else {
        site = addSite(tag, hash, 1, payload);
        if (!site) return false;
    }
    assert(keyedByItsText(site));
    addLive(LiveBlock{payload, start, site, hash});
    addToLiveCount(1);
    assertCounts();
    return true;
}

void unregMalloc(void* payload) noexcept {
    assertHeld();
    LiveBlock* live = findLive(payload);
    assert(live && "only a live block is unregistered");
    const LiveBlock block = *live;
    removeLive(live);
    addToLiveCount(-1);
    assertCounts();
    if (block.site) {
        assert(keyedByItsText(block.site));
        uncountAt(block.site, block.siteHash);
    } else {
        unregisterByTag(block.start);
    }
}

unsigned char* liveBlockStart(const void* payload) noexcept {
    assertHeld();
    const LiveBlock* live = findLive(payload);
    return live ? live->start : nullptr;
}

void regMove(const void* oldPayload, unsigned char* newStart, void* newPayload) noexcept {
    assertHeld();
    LiveBlock* live = findLive(oldPayload);
    assert(live && "only a live block is moved");
    const LiveBlock block = *live;
    // One entry out, one in: the index needs no more room than it has.
    removeLive(live);
    addLive(LiveBlock{newPayload, newStart, block.site, block.siteHash});
    if (block.site && block.site->lastBlock == oldPayload) block.site->lastBlock = newPayload;
    assertCounts();
}

int32_t trackedLiveCount() noexcept { return g_liveCount.load(std::memory_order_relaxed); }

int iteraMap(void*, void* record) noexcept {
    assertHeld();
    if (!record) {
        std::fputs(common::kNullEntryLine, stdout);
        return 0;
    }
    const auto* site = static_cast<const QV_MEM_SITE*>(record);
    std::printf("mem Leak:%d:%s;", static_cast<int>(site->siteCount), site->siteText);
    const void* payload = site->lastBlock;
    if (!payload) {
        std::fputs("noCheckMem.\r\n", stdout);
        return 0;
    }
    // A record's newest block is live: its release or move would have
    // cleared or moved the name.
    const unsigned char* start = liveBlockStart(payload);
    assert(start && "a record names only a live block");
    // The length test first: after it fails, nothing more is tested.
    if (!headerLengthInRange(headerLengthOf(payload))) {
        std::fputs("err iteraMap(len err);\r\n", stdout);
        return 0;
    }
    const bool fits = payloadLengthFits(payload, start);
    const bool headOk = headMatches(payload, start);
    // A damaged tag does not hide an overrun: the guard is found through the
    // block's known start and its payload length, once that fits the block.
    const bool guardOk = !fits || guardIntact(payload);
    if (!fits) std::fputs("err iteraMap(len err);", stdout);
    if (!headOk) std::fputs("err iteraMap(head err);", stdout);
    if (!guardOk) {
        const auto headerLength = static_cast<uint32_t>(bytes(payload) - start);
        std::printf("err iteraMap(overstackflow):origInfo=%.*s;", tagPrintLimit(headerLength),
                    reinterpret_cast<const char*>(start));
    }
    std::fputs(fits && headOk && guardOk ? "checkMemOk.\r\n" : "\r\n", stdout);
    return 0;
}

void checkMemLeak() noexcept {
    // One reading, printed and tested.
    const int32_t live = trackedLiveCount();
    std::fprintf(stderr, "mem use cnt:%d\r\n", static_cast<int>(live));
    if (live == 0) return;
    // Every line is written under the lock: cancellation stays off from
    // before the lock is taken until after it is given back.
    platform::NoCancel noCancel;
    RegistryLock lock;
    if (!g_map) return;
    hashmap::iterate(g_map, iteraMap, nullptr);
    // Once for the whole report, not per site line: the order is the same, and
    // a report of many sites makes one write instead of one per line.
    common::flushOut();
}

int freeMemUseHash() noexcept {
    RegistryLock lock;
    // The live blocks stay live, and stay known; an index without any goes
    // with the registry, so that the registry leaves nothing allocated.
    if (g_index.capacity != 0 && g_index.count == 0) {
        std::free(g_index.slots);
        g_index = BlockIndex{};
    }
    if (!g_map) return 0;
    hashmap::iterate(g_map, releaseSite, nullptr);
    hashmap::freeMap(g_map);
    g_map = nullptr;
    // Their records are gone.
    for (size_t i = 0; i < g_index.capacity; ++i) g_index.slots[i].site = nullptr;
    return 0;
}

void lockForFork() noexcept { g_registryMutex.lock(); }
void unlockAfterFork() noexcept { g_registryMutex.unlock(); }

}  // namespace qv::debug
