// SPDX-License-Identifier: MIT
// The allocation registry: a count of all live tracked blocks, per site tag a
// record with the site's live count and its newest block, from which the leak
// report is printed, and an index of the live blocks themselves.
//
// Everything here is guarded by one mutex, and every operation is straight
// code under it: lock, find or make the record, count, unlock.
#include "debug/block.h"
#include "debug/live_index.h"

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
    // The registry's own bookkeeping behind the record's three fields.
    uint32_t hash;    // the key hash of siteText
    uint32_t number;  // what the index names the record by
    uint32_t blocks;  // live blocks in the index registered under it
    bool inMap;       // false once it left the map; it lives on while blocks name it
    bool ghost;       // out of the map, and the one record of its text among the ghosts
    uint32_t aliases;  // the first of the numbers of records merged into this ghost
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
// its tag says by then.
LiveIndex g_index;

// Every live record by its number, so that an entry of the index names its
// record in 3 bytes. A record that left the map (its count came to 0, or
// the registry was discarded) while blocks registered under it live becomes
// a ghost: their releases go by its site text, as a block of no record
// does, and the last of them gives it back. One ghost serves a text: a
// record that leaves the map where a ghost of its text exists is merged into
// it, its number then naming the ghost, so that rounds of new records that
// leave the map again (releases of blocks from before a discard, each
// bringing the site's new record to 0) leave one record per text behind,
// not one per block.
constexpr unsigned kNumberPageBits = 12;  // 4,096 numbers, 64 KiB a page
constexpr size_t kNumberPageSize = size_t{1} << kNumberPageBits;
constexpr size_t kNumberPages = LiveIndex::kMaxSiteNumbers / kNumberPageSize;
constexpr uint32_t kNoNumber = UINT32_MAX;

struct NumberSlot {
    uintptr_t held;     // its record, or the next free number << 1 | 1
    uint32_t nextAlias;  // of a number merged into a ghost: the ghost's next one
};

struct SiteNumbers {
    NumberSlot* pages[kNumberPages];
    uint32_t handedOut;  // numbers below it were used at some time
    uint32_t firstFree;
    size_t records;
};
SiteNumbers g_numbers = {{}, 0, kNoNumber, 0};

NumberSlot& numberSlot(uint32_t n) noexcept {
    return g_numbers.pages[n >> kNumberPageBits][n & (kNumberPageSize - 1)];
}

QV_MEM_SITE* siteNumbered(uint32_t n) noexcept { return reinterpret_cast<QV_MEM_SITE*>(numberSlot(n).held); }

bool giveNumber(QV_MEM_SITE* site) noexcept {
    uint32_t n = g_numbers.firstFree;
    if (n != kNoNumber) {
        g_numbers.firstFree = static_cast<uint32_t>(numberSlot(n).held >> 1);
    } else {
        n = g_numbers.handedOut;
        if (n >= LiveIndex::kMaxSiteNumbers) return false;
        NumberSlot*& page = g_numbers.pages[n >> kNumberPageBits];
        if (!page) page = static_cast<NumberSlot*>(std::calloc(kNumberPageSize, sizeof(NumberSlot)));
        if (!page) return false;
        ++g_numbers.handedOut;
    }
    numberSlot(n).held = reinterpret_cast<uintptr_t>(site);
    site->number = n;
    ++g_numbers.records;
    return true;
}

void freeNumber(uint32_t n) noexcept {
    numberSlot(n).held = uintptr_t{g_numbers.firstFree} << 1 | 1;
    g_numbers.firstFree = n;
    --g_numbers.records;
}

void takeNumber(const QV_MEM_SITE* site) noexcept { freeNumber(site->number); }

// With no record left, the pages of numbers go too.
void releaseNumbers() noexcept {
    if (g_numbers.records != 0) return;
    for (auto*& page : g_numbers.pages) {
        std::free(page);
        page = nullptr;
    }
    g_numbers.handedOut = 0;
    g_numbers.firstFree = kNoNumber;
}

// Every live block is counted once: in the live count and in the index.
void assertCounts() noexcept {
    assert(static_cast<int64_t>(g_index.count()) == g_liveCount.load(std::memory_order_relaxed));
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
// there is no memory for it. hash is the tag's key hash.
QV_MEM_SITE* addSite(const char* tag, uint32_t hash, int32_t count, void* last) noexcept {
    auto* site = static_cast<QV_MEM_SITE*>(std::malloc(sizeof(QV_MEM_SITE)));
    if (!site) return nullptr;
    const size_t n = strnlen(tag, kSiteTextMax);
    std::memcpy(site->siteText, tag, n);
    site->siteText[n] = '\0';
    site->siteCount = count;
    site->lastBlock = last;
    site->blocks = 0;
    site->inMap = true;
    site->ghost = false;
    site->aliases = kNoNumber;
    // A tag cut to fit the record is another text, with a hash of its own.
    site->hash = tag[n] != '\0' ? hashmap::keyHash(site->siteText) : hash;
    if (!giveNumber(site)) {
        std::free(site);
        return nullptr;
    }
    if (hashmap::putHashed(g_map, site->siteText, site->hash, site) != 0) {
        takeNumber(site);
        std::free(site);
        return nullptr;
    }
    return site;
}

// The ghosts by their text; NULL while there are none.
QV_HASHMAP* g_ghosts = nullptr;
size_t g_ghostCount = 0;

// A record out of the map that no block names any more, with the numbers
// merged into it.
void dropSite(QV_MEM_SITE* site) noexcept {
    assert(!site->inMap && site->blocks == 0);
    if (site->ghost) {
        hashmap::removeHashed(g_ghosts, site->siteText, site->hash);
        if (--g_ghostCount == 0) {
            hashmap::freeMap(g_ghosts);
            g_ghosts = nullptr;
        }
    }
    for (uint32_t n = site->aliases; n != kNoNumber;) {
        const uint32_t next = numberSlot(n).nextAlias;
        freeNumber(n);
        n = next;
    }
    takeNumber(site);
    std::free(site);
}

// A record that left the map: gone when no block names it, else merged into
// the ghost of its text, or that ghost itself. Without memory for the
// ghosts' map it stays a record of its own, which works as well.
void leaveMap(QV_MEM_SITE* site) noexcept {
    site->inMap = false;
    site->lastBlock = nullptr;
    if (site->blocks == 0) {
        dropSite(site);
        return;
    }
    if (!g_ghosts) g_ghosts = hashmap::create();
    if (!g_ghosts) return;
    void* found = nullptr;
    if (hashmap::getHashed(g_ghosts, site->siteText, site->hash, &found) != 0) {
        if (hashmap::putHashed(g_ghosts, site->siteText, site->hash, site) == 0) {
            site->ghost = true;
            ++g_ghostCount;
        } else if (g_ghostCount == 0) {
            hashmap::freeMap(g_ghosts);
            g_ghosts = nullptr;
        }
        return;
    }
    // A record that leaves the map has no aliases: only ghosts take them.
    assert(site->aliases == kNoNumber);
    auto* ghost = static_cast<QV_MEM_SITE*>(found);
    NumberSlot& slot = numberSlot(site->number);
    slot.held = reinterpret_cast<uintptr_t>(ghost);
    slot.nextAlias = ghost->aliases;
    ghost->aliases = site->number;
    ghost->blocks += site->blocks;
    std::free(site);
}

// One unregistration at a record in the map: a count brought to exactly 0
// takes the record out of the map, and blocks still registered under it
// (after releases that the record counted as unknown) go by its text.
void uncountAt(QV_MEM_SITE* site) noexcept {
    --site->siteCount;
    site->lastBlock = nullptr;
    if (site->siteCount != 0) return;
    hashmap::removeHashed(g_map, site->siteText, site->hash);
    leaveMap(site);
}

// A release of a block whose record left the map: its site is known by its
// tag alone, as the record kept it, which the map (a fresh one after a
// discard) is asked for.
void unregisterByTag(const char* tag, uint32_t hash) noexcept {
    if (!g_map) g_map = hashmap::create();
    QV_MEM_SITE* site = findSite(tag, hash);
    if (site) {
        uncountAt(site);
        return;
    }
    constexpr int32_t kUnknownSiteCount = -1;
    // Without memory for the record, the message still says what happened.
    if (g_map) addSite(tag, hash, kUnknownSiteCount, nullptr);
    say("unregMalloc err(unExist src):%d:%s\r\n", static_cast<int>(kUnknownSiteCount), tag);
}

// A discard takes every record out of the map; those that no live block
// names go at once, the others with the last of their blocks.
int releaseSite(void*, void* record) noexcept {
    if (!record) {
        say("%s", common::kNullEntryLine);
        return 0;
    }
    leaveMap(static_cast<QV_MEM_SITE*>(record));
    return 0;
}

// As the library loads, before any thread can take the lock: a fork that a
// first user races then never passes the lock on held.
[[maybe_unused]] const bool g_forkLocksAdded =
    common::addForkLocks(common::ForkLevel::Allocations, lockForFork, unlockAfterFork);

platform::Mutex& registryMutex() noexcept { return g_registryMutex; }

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
    if (!g_map) return false;
    const uint32_t headerLength = headerLengthOf(payload);
    if (headerLength > kMaxHeaderLength) {
        say("err regMalloc(len err)\r\n");
    }
    unsigned char* start = const_cast<unsigned char*>(bytes(payload)) - headerLength;
    if (!beginsWithSiteMarker(start)) {
        say("err regMalloc(head err)\r\n");
    }
    const char* tag = reinterpret_cast<const char*>(start);
    const uint32_t hash = tagHash(tag);
    QV_MEM_SITE* site = findSite(tag, hash);
    const bool made = site == nullptr;
    if (made) {
        site = addSite(tag, hash, 0, nullptr);
        if (!site) return false;
    }
    if (!g_index.insert(LiveBlock{payload, headerLength, site->number})) {
        // A record made for this block alone goes again.
        if (made) {
            hashmap::removeHashed(g_map, site->siteText, site->hash);
            site->inMap = false;
            dropSite(site);
        }
        return false;
    }
    ++site->siteCount;
    ++site->blocks;
    site->lastBlock = payload;
    assert(keyedByItsText(site));
    addToLiveCount(1);
    assertCounts();
    return true;
}

void unregMalloc(void* payload) noexcept {
    assertHeld();
    LiveBlock block;
    const bool live = g_index.remove(payload, &block);
    assert(live && "only a live block is unregistered");
    if (!live) return;
    addToLiveCount(-1);
    assertCounts();
    QV_MEM_SITE* site = siteNumbered(block.site);
    --site->blocks;
    if (site->inMap) {
        assert(keyedByItsText(site));
        uncountAt(site);
    } else {
        unregisterByTag(site->siteText, site->hash);
        if (site->blocks == 0) dropSite(site);
    }
}

unsigned char* liveBlockStart(const void* payload) noexcept {
    assertHeld();
    LiveBlock block;
    if (!g_index.find(payload, &block)) return nullptr;
    return const_cast<unsigned char*>(bytes(payload)) - block.headerLength;
}

bool reserveMove() noexcept {
    assertHeld();
    return g_index.reserve();
}

void regMove(const void* oldPayload, void* newPayload) noexcept {
    assertHeld();
    LiveBlock block;
    const bool live = g_index.remove(oldPayload, &block);
    assert(live && "only a live block is moved");
    if (!live) return;
    // reserveMove made room for the entry.
    block.payload = newPayload;
    const bool entered = g_index.insert(block);
    assert(entered && "the index has room for the moved block");
    (void)entered;
    QV_MEM_SITE* site = siteNumbered(block.site);
    if (site->lastBlock == oldPayload) site->lastBlock = newPayload;
    assertCounts();
}

uint64_t indexWork() noexcept { return g_index.work(); }

IndexFigures indexFigures() noexcept {
    assertHeld();
    return IndexFigures{g_index.count(), g_index.bytesHeld(), g_index.largestAllocation(), g_index.moving(),
                        g_index.longestStep()};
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
    const bool headOk = headMatches(payload, start);
    // A damaged tag does not hide an overrun: the guard is found through the
    // payload length, and a length past the block fails unread.
    const bool guardOk = guardTestPasses(payload, start);
    if (!headOk) std::fputs("err iteraMap(head err);", stdout);
    if (!guardOk) {
        const auto headerLength = static_cast<uint32_t>(bytes(payload) - start);
        std::printf("err iteraMap(overstackflow):origInfo=%.*s;", tagPrintLimit(headerLength),
                    reinterpret_cast<const char*>(start));
    }
    std::fputs(headOk && guardOk ? "checkMemOk.\r\n" : "\r\n", stdout);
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
    // Records that live blocks still name stay until the last of those goes;
    // with none left, the pages of record numbers go too.
    if (g_index.count() == 0) g_index.release();
    if (g_map) {
        hashmap::iterate(g_map, releaseSite, nullptr);
        hashmap::freeMap(g_map);
        g_map = nullptr;
    }
    releaseNumbers();
    return 0;
}

void lockForFork() noexcept { g_registryMutex.lock(); }
void unlockAfterFork() noexcept { g_registryMutex.unlock(); }

}  // namespace qv::debug
