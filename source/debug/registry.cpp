// SPDX-License-Identifier: MIT
// The allocation registry: a count of all live tracked blocks, and per site
// tag a record with the site's live count and its newest block, from which
// the leak report is printed.
#include "debug/debug.h"

#include "common/console.h"
#include "common/fork_guard.h"
#include "hashmap/hashmap.h"
#include "platform/mutex_lock.h"
#include "platform/spin_lock.h"

#include <pthread.h>

#include <atomic>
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

using hashmap::keyHash;

namespace {

using platform::MutexLock;

// Each on a cache line of its own: the lock word is what waiting threads
// look at, the live count is written by every holder, and the map pointer is
// read by every call before it locks. Sharing a line, each would drag the
// others from core to core.
constexpr size_t kCacheLineSize = 64;
template <class T>
struct alignas(kCacheLineSize) OwnLine {
    T value;
};

// Guards the map, every record and changes of the live count.
OwnLine<platform::SpinLock> g_registryLock;
// Changed only under g_registryLock, by a plain load and store: the lock
// already orders the writers, and a locked add would cost as much again. It
// is atomic so that it can be read without the lock.
OwnLine<std::atomic<int32_t>> g_liveCount{0};
OwnLine<std::atomic<QV_HASHMAP*>> g_map{nullptr};

// Serialises creating and discarding the registry. The registry can be created
// again after it was discarded, which a once-only initialisation cannot do, so
// a lock of its own that is never destroyed does that work.
pthread_mutex_t g_lifecycleMutex = PTHREAD_MUTEX_INITIALIZER;

// Stands in a record's last block while that block is being moved by a
// re-allocation: the report then does not look at it.
char g_blockInMove;

class RegistryGuard {
public:
    RegistryGuard() noexcept { lockRegistry(); }
    ~RegistryGuard() { unlockRegistry(); }
    RegistryGuard(const RegistryGuard&) = delete;
    RegistryGuard& operator=(const RegistryGuard&) = delete;
};

QV_HASHMAP* registryMap() noexcept { return g_map.value.load(std::memory_order_relaxed); }

// Under the lock.
void addToLiveCount(int32_t delta) noexcept {
    std::atomic<int32_t>& live = g_liveCount.value;
    live.store(live.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// Creates the registry unless it exists. A map that cannot be had leaves the
// registry absent, so the next call tries again; the counts stay exact anyway.
void ensureRegistry() noexcept {
    if (g_map.value.load(std::memory_order_acquire)) return;
    // Before the first lock is ever taken: a fork from then on waits for it.
    fork_guard::add(fork_guard::Level::Allocations, lockForFork, unlockAfterFork);
    MutexLock lifecycle(g_lifecycleMutex);
    if (registryMap()) return;
    g_map.value.store(hashmap::create(), std::memory_order_release);
}

// The record of the site tag at blockStart, whose key hash is hash, and the
// map slot that holds it (-1 and NULL when there is none).
struct FoundSite {
    int32_t slot = -1;
    QV_MEM_SITE* site = nullptr;
};

FoundSite findSiteSlot(QV_HASHMAP* map, const void* blockStart, uint32_t hash) noexcept {
    FoundSite found;
    if (!map) return found;
    found.slot = hashmap::findHashed(map, static_cast<const char*>(blockStart), hash);
    if (found.slot >= 0)
        found.site = static_cast<QV_MEM_SITE*>(hashmap::valueAt(map, found.slot));
    return found;
}

QV_MEM_SITE* findSite(QV_HASHMAP* map, const void* blockStart, uint32_t hash) noexcept {
    return findSiteSlot(map, blockStart, hash).site;
}

const char* tagAt(const void* blockStart) noexcept { return static_cast<const char*>(blockStart); }

// The key hash of the last site tag this thread hashed. A thread mostly
// allocates and releases at a few sites over and over; comparing a short tag
// with the last one costs a fraction of hashing it again. Tags longer than
// the copy are hashed every time.
constexpr size_t kCachedTagSize = 96;
struct LastSite {
    size_t length;  // 0: nothing cached yet
    uint32_t hash;
    // The thread's last registration at this site found no record and made
    // one: the site's blocks come and go one at a time, so the next one will
    // likely need a record again.
    bool lastRegistrationMadeRecord;
    char tag[kCachedTagSize];
};
thread_local LastSite t_lastSite;

// The key hash of the tag at blockStart; last is the thread's entry for the
// tag, or NULL when the tag is too long to keep.
uint32_t siteHash(const void* blockStart, LastSite*& last) noexcept {
    const char* tag = tagAt(blockStart);
    const size_t length = std::strlen(tag);
    last = nullptr;
    LastSite& entry = t_lastSite;
    if (length != 0 && length == entry.length && std::memcmp(tag, entry.tag, length) == 0) {
        last = &entry;
        return entry.hash;
    }
    const uint32_t hash = keyHash(std::string_view(tag, length));
    if (length != 0 && length < kCachedTagSize) {
        std::memcpy(entry.tag, tag, length);
        entry.length = length;
        entry.hash = hash;
        entry.lastRegistrationMadeRecord = false;
        last = &entry;
    }
    return hash;
}

uint32_t siteHash(const void* blockStart) noexcept {
    LastSite* last;
    return siteHash(blockStart, last);
}

// A new record for the site tag at blockStart, not yet in the map; NULL when
// there is no memory for it. Made without the lock: the copy of the tag and
// the system allocator's work need no protection.
QV_MEM_SITE* makeSite(const void* blockStart, int32_t count, void* last) noexcept {
    auto* site = static_cast<QV_MEM_SITE*>(std::malloc(sizeof(QV_MEM_SITE)));
    if (!site) return nullptr;
    const char* tag = tagAt(blockStart);
    const size_t n = strnlen(tag, kSiteTextMax);
    std::memcpy(site->siteText, tag, n);
    site->siteText[n] = '\0';
    site->siteCount = count;
    site->lastBlock = last;
    return site;
}

// Under the lock: puts a record made by makeSite into the map, keyed by its
// own site text. False when the map has no room and no memory to grow.
bool putSite(QV_HASHMAP* map, QV_MEM_SITE* site, const void* blockStart, uint32_t hash) noexcept {
    // A tag cut to fit the record is another text, with a hash of its own.
    if (tagAt(blockStart)[std::strlen(site->siteText)] != '\0') hash = keyHash(site->siteText);
    return map && hashmap::putHashed(map, site->siteText, hash, site) == 0;
}

// Under the lock: counts a registration at the site's record, if it has one.
bool countAtKnownSite(const void* blockStart, uint32_t hash, void* payload) noexcept {
    QV_MEM_SITE* site = findSite(registryMap(), blockStart, hash);
    if (!site) return false;
    ++site->siteCount;
    site->lastBlock = payload;
    addToLiveCount(1);
    return true;
}

// Under the lock: counts a release at the site's record, if it has one. Only
// a release that brings a site to exactly 0 forgets it: the slot just found
// is cleared, without a second search, and the record is handed back in
// forgotten for the caller to release once the lock is free.
bool uncountAtKnownSite(const void* blockStart, uint32_t hash, QV_MEM_SITE*& forgotten) noexcept {
    QV_HASHMAP* map = registryMap();
    const FoundSite found = findSiteSlot(map, blockStart, hash);
    if (!found.site) return false;
    QV_MEM_SITE* site = found.site;
    --site->siteCount;
    site->lastBlock = nullptr;
    addToLiveCount(-1);
    if (site->siteCount == 0) {
        hashmap::removeAt(map, found.slot);
        forgotten = site;
    }
    return true;
}

// A block whose tag was damaged in place (a letter of its name, a digit of
// its line) is found under no record, yet the record of its true site may
// still name it as its newest block; once the block is released or moved, a
// leak report would read through that name. So before either, no record may
// name the block at blockStart any longer. Only a search that missed pays for
// this walk; every block a record names is live, so its header can be read.
// Caller holds the registry lock.
void forgetBlockAt(QV_HASHMAP* map, const void* blockStart) noexcept {
    if (!map) return;
    hashmap::iterate(
        map,
        [](void* start, void* record) noexcept -> int {
            auto* site = static_cast<QV_MEM_SITE*>(record);
            const void* last = site != nullptr ? site->lastBlock : nullptr;
            if (last != nullptr && last != &g_blockInMove && bytes(last) - headerLengthOf(last) == start)
                site->lastBlock = nullptr;
            return 0;
        },
        const_cast<void*>(blockStart));
}

int releaseSite(void*, void* record) noexcept {
    if (!record) {
        std::fputs("MEM :NULL\r\n", stdout);
        console::flushOut();
    } else {
        std::free(record);
    }
    return 0;
}

}  // namespace

void lockRegistry() noexcept { g_registryLock.value.lock(); }
void unlockRegistry() noexcept { g_registryLock.value.unlock(); }

namespace {

// A registration or release, made under the lock in one or two tries, and
// its outcome.
enum class ChangeKind : uint8_t { kRegister, kUnregister };
enum class Outcome : uint8_t { kCounted, kNeedsRecord, kNotCounted };

struct SiteChange {
    ChangeKind kind;
    // The first try of a change only looks for the site's record; if there is
    // none, the thread makes one with the lock free and tries again with it.
    bool firstTry;
    bool headerTested;  // a registration's header messages are printed once
    bool freshPut;      // fresh went into the map
    Outcome outcome;
    uint32_t hash;               // of the tag at start
    const unsigned char* start;  // block start: the site tag
    void* payload;               // of a registration
    QV_MEM_SITE* fresh;          // when not the first try: the record made, or NULL
    // Records that left the map, or were made but not needed: released by
    // the caller once the lock is free.
    QV_MEM_SITE* unused[2];
};

constexpr int32_t kUnknownSiteCount = -1;

// Under the lock.
void applyChange(SiteChange& c) noexcept {
    c.unused[0] = c.unused[1] = nullptr;
    if (c.kind == ChangeKind::kRegister) {
        if (!c.headerTested) {
            if (headerLengthOf(c.payload) > kMaxHeaderLength) {
                std::fputs("err regMalloc(len err)\r\n", stdout);
                console::flushOut();
            }
            if (!beginsWithSiteMarker(c.start)) {
                std::fputs("err regMalloc(head err)\r\n", stdout);
                console::flushOut();
            }
            c.headerTested = true;
        }
        if (countAtKnownSite(c.start, c.hash, c.payload)) {
            // Another thread's record of the site came first.
            c.unused[0] = c.fresh;
            c.outcome = Outcome::kCounted;
        } else if (c.firstTry) {
            c.outcome = Outcome::kNeedsRecord;
        } else if (c.fresh && putSite(registryMap(), c.fresh, c.start, c.hash)) {
            addToLiveCount(1);
            c.freshPut = true;
            c.outcome = Outcome::kCounted;
        } else {
            c.unused[0] = c.fresh;
            c.outcome = Outcome::kNotCounted;
        }
        return;
    }
    if (uncountAtKnownSite(c.start, c.hash, c.unused[0])) {
        c.unused[1] = c.fresh;
        c.outcome = Outcome::kCounted;
        return;
    }
    if (c.firstTry) {
        c.outcome = Outcome::kNeedsRecord;
        return;
    }
    addToLiveCount(-1);
    forgetBlockAt(registryMap(), c.start);
    if (c.fresh) {
        c.freshPut = putSite(registryMap(), c.fresh, c.start, c.hash);
        if (!c.freshPut) c.unused[0] = c.fresh;
    }
    std::printf("unregMalloc err(unExist src):%d:%.*s\r\n", static_cast<int>(kUnknownSiteCount),
                static_cast<int>(kSiteTextMax), tagAt(c.start));
    console::flushOut();
    c.outcome = Outcome::kCounted;
}

void submit(SiteChange& change) noexcept {
    RegistryGuard guard;
    applyChange(change);
}

void releaseUnused(const SiteChange& c) noexcept {
    for (QV_MEM_SITE* site : c.unused)
        if (site) std::free(site);
}

// Both tries of a change: the second, with a record made outside the lock,
// only when the registry lacked the site's record.
Outcome submitBothTries(SiteChange& c) noexcept {
    submit(c);
    if (c.outcome != Outcome::kNeedsRecord) {
        releaseUnused(c);
        return c.outcome;
    }
    c.fresh = c.kind == ChangeKind::kRegister ? makeSite(c.start, 1, c.payload)
                                              : makeSite(c.start, kUnknownSiteCount, nullptr);
    c.firstTry = false;
    submit(c);
    releaseUnused(c);
    return c.outcome;
}

}  // namespace

bool regMalloc(void* payload) noexcept {
    ensureRegistry();
    const uint32_t headerLength = headerLengthOf(payload);
    const unsigned char* start = bytes(payload) - headerLength;
    // The tag's hash depends on the tag alone: it is worked out before the
    // lock is taken, which then covers only the map and the counts.
    LastSite* last;
    SiteChange c{};
    c.kind = ChangeKind::kRegister;
    c.firstTry = true;
    c.hash = siteHash(start, last);
    c.start = start;
    c.payload = payload;
    if (last && last->lastRegistrationMadeRecord) {
        // The record is made before the lock is first taken, in the place of
        // the record the second try would make: one round under the lock
        // instead of two, and the same calls of the system allocator when
        // the guess is right.
        c.fresh = makeSite(start, 1, payload);
        c.firstTry = false;
        submit(c);
        releaseUnused(c);
    } else {
        submitBothTries(c);
    }
    if (last) last->lastRegistrationMadeRecord = c.freshPut;
    return c.outcome == Outcome::kCounted;
}

void unregMalloc(void* blockStart) noexcept {
    ensureRegistry();
    const auto* start = static_cast<const unsigned char*>(blockStart);
    SiteChange c{};
    c.kind = ChangeKind::kUnregister;
    c.firstTry = true;
    c.hash = siteHash(start);
    c.start = start;
    submitBothTries(c);
}

int32_t trackedLiveCount() noexcept { return g_liveCount.value.load(std::memory_order_relaxed); }

bool regBeginMove(const void* blockStart, const void* payload) noexcept {
    if (!g_map.value.load(std::memory_order_acquire)) return false;
    const uint32_t hash = siteHash(blockStart);
    RegistryGuard guard;
    QV_MEM_SITE* site = findSite(registryMap(), blockStart, hash);
    if (!site) forgetBlockAt(registryMap(), blockStart);
    if (!site || site->lastBlock != payload) return false;
    site->lastBlock = &g_blockInMove;
    return true;
}

void regEndMove(const void* blockStart, void* payload) noexcept {
    if (!g_map.value.load(std::memory_order_acquire)) return;
    const uint32_t hash = siteHash(blockStart);
    RegistryGuard guard;
    QV_MEM_SITE* site = findSite(registryMap(), blockStart, hash);
    // A registration or release at the site meanwhile has the last word.
    if (site && site->lastBlock == &g_blockInMove) site->lastBlock = payload;
}

int iteraMap(void*, void* record) noexcept {
    if (!record) {
        std::fputs("MEM :NULL\r\n", stdout);
        return 0;
    }
    const auto* site = static_cast<const QV_MEM_SITE*>(record);
    std::printf("mem Leak:%d:%s;", static_cast<int>(site->siteCount), site->siteText);
    const void* payload = site->lastBlock;
    if (!payload || payload == &g_blockInMove) {
        std::fputs("noCheckMem.\r\n", stdout);
        return 0;
    }
    unsigned char* start = nullptr;
    switch (checkHeader(payload, start)) {
    case HeaderCheck::LengthDamaged:
        // The start that header points to is not trustworthy: read nothing there.
        std::fputs("err iteraMap(len err);\r\n", stdout);
        return 0;
    case HeaderCheck::HeadDamaged:
        // Nor is the payload length of a block whose tag is not ours.
        std::fputs("err iteraMap(head err);\r\n", stdout);
        return 0;
    case HeaderCheck::Sound:
        break;
    }
    bool damaged = false;
    if (!guardIntact(payload)) {
        std::printf("err iteraMap(overstackflow):origInfo=%.*s;",
                    tagPrintLimit(headerLengthOf(payload)), reinterpret_cast<const char*>(start));
        damaged = true;
    }
    std::fputs(damaged ? "\r\n" : "checkMemOk.\r\n", stdout);
    return 0;
}

void checkMemLeak() noexcept {
    // One reading, printed and tested.
    const int32_t live = trackedLiveCount();
    std::fprintf(stderr, "mem use cnt:%d\r\n", static_cast<int>(live));
    if (live == 0 || !g_map.value.load(std::memory_order_acquire)) return;
    RegistryGuard guard;
    hashmap::iterate(registryMap(), iteraMap, nullptr);
    // Once for the whole report, not per site line: the order is the same, and
    // a report of many sites makes one write instead of one per line.
    console::flushOut();
}

int freeMemUseHash() noexcept {
    MutexLock lifecycle(g_lifecycleMutex);
    QV_HASHMAP* map = registryMap();
    if (!map) return 0;
    hashmap::iterate(map, releaseSite, nullptr);
    hashmap::freeMap(map);
    g_map.value.store(nullptr, std::memory_order_release);
    return 0;
}

// The lifecycle lock first, as creating and discarding take it, then the
// registry's own.
void lockForFork() noexcept {
    pthread_mutex_lock(&g_lifecycleMutex);
    lockRegistry();
}

void unlockAfterFork() noexcept {
    unlockRegistry();
    pthread_mutex_unlock(&g_lifecycleMutex);
}

}  // namespace qv::debug
