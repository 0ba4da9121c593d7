// The allocation registry: a count of all live tracked blocks, and per site
// tag a record with the site's live count and its newest block, from which
// the leak report is printed.
#include "debug/debug.h"

#include "common/console.h"
#include "common/fork_guard.h"
#include "hashmap/hashmap.h"
#include "platform/mutex_lock.h"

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

using qv::MutexLock;

// Guards the map, every record and changes of the live count.
pthread_mutex_t g_registryMutex = PTHREAD_MUTEX_INITIALIZER;
// Serialises creating and discarding the registry. The registry can be created
// again after it was discarded, which a once-only initialisation cannot do, so
// a lock of its own that is never destroyed does that work.
pthread_mutex_t g_lifecycleMutex = PTHREAD_MUTEX_INITIALIZER;
bool g_registryMutexDestroyed = false;  // under g_lifecycleMutex

std::atomic<QV_HASHMAP*> g_map{nullptr};
// Changed only under g_registryMutex; atomic so that it can also be read
// without it.
std::atomic<int32_t> g_liveCount{0};

// Stands in a record's last block while that block is being moved by a
// re-allocation: the report then does not look at it.
char g_blockInMove;

// Creates the registry unless it exists. A map that cannot be had leaves the
// registry absent, so the next call tries again; the counts stay exact anyway.
void ensureRegistry() noexcept {
    if (g_map.load(std::memory_order_acquire)) return;
    // Before the first lock is ever taken: a fork from then on waits for it.
    qv::fork_guard::install();
    MutexLock lifecycle(g_lifecycleMutex);
    if (g_map.load(std::memory_order_relaxed)) return;
    if (g_registryMutexDestroyed) {
        // Default attributes: the state the static initialiser gives.
        pthread_mutex_init(&g_registryMutex, nullptr);
        g_registryMutexDestroyed = false;
    }
    g_map.store(hashmap::create(), std::memory_order_release);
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

// A new record for the site tag at blockStart, put into the map; NULL when
// there is no memory for it, which leaves that site unrecorded.
QV_MEM_SITE* addSite(QV_HASHMAP* map, const void* blockStart, uint32_t hash, int32_t count,
                     void* last) noexcept {
    auto* site = static_cast<QV_MEM_SITE*>(std::malloc(sizeof(QV_MEM_SITE)));
    if (!site) return nullptr;
    const char* tag = static_cast<const char*>(blockStart);
    const size_t n = strnlen(tag, kSiteTextMax);
    std::memcpy(site->siteText, tag, n);
    site->siteText[n] = '\0';
    site->siteCount = count;
    site->lastBlock = last;
    // A tag cut to fit the record is another text, with a hash of its own.
    if (tag[n] != '\0') hash = keyHash(site->siteText);
    if (!map || hashmap::putHashed(map, site->siteText, hash, site) != 0) {
        std::free(site);
        return nullptr;
    }
    return site;
}

// A block whose tag was damaged in place (a letter of its name, a digit of
// its line) is found under no record, yet the record of its true site may
// still name it as its newest block; once the block is released or moved, a
// leak report would read through that name. So before either, no record may
// name the block at blockStart any longer. Only a search that missed pays for
// this walk; every block a record names is live, so its header can be read.
// Caller holds g_registryMutex.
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
        qv::console::flushOut();
    } else {
        std::free(record);
    }
    return 0;
}

}  // namespace

bool regMalloc(void* payload) noexcept {
    ensureRegistry();
    const uint32_t headerLength = headerLengthOf(payload);
    const unsigned char* start = bytes(payload) - headerLength;
    // The tag's hash depends on the tag alone: it is worked out before the
    // lock is taken, which then covers only the map and the counts.
    const uint32_t hash = keyHash(tagAt(start));
    MutexLock lock(g_registryMutex);
    if (headerLength > kMaxHeaderLength) {
        std::fputs("err regMalloc(len err)\r\n", stdout);
        qv::console::flushOut();
    }
    if (!beginsWithSiteMarker(start)) {
        std::fputs("err regMalloc(head err)\r\n", stdout);
        qv::console::flushOut();
    }

    QV_HASHMAP* map = g_map.load(std::memory_order_relaxed);
    if (QV_MEM_SITE* site = findSite(map, start, hash)) {
        ++site->siteCount;
        site->lastBlock = payload;
    } else if (!addSite(map, start, hash, 1, payload)) {
        return false;
    }
    g_liveCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void unregMalloc(void* blockStart) noexcept {
    ensureRegistry();
    const uint32_t hash = keyHash(tagAt(blockStart));
    MutexLock lock(g_registryMutex);
    g_liveCount.fetch_sub(1, std::memory_order_relaxed);
    QV_HASHMAP* map = g_map.load(std::memory_order_relaxed);
    if (const FoundSite found = findSiteSlot(map, blockStart, hash); found.site) {
        QV_MEM_SITE* site = found.site;
        --site->siteCount;
        site->lastBlock = nullptr;
        // Only an unregistration that brings a site to exactly 0 forgets it:
        // the slot just found, without a second search.
        if (site->siteCount == 0) {
            hashmap::removeAt(map, found.slot);
            std::free(site);
        }
        return;
    }
    constexpr int32_t kUnknownSiteCount = -1;
    forgetBlockAt(map, blockStart);
    addSite(map, blockStart, hash, kUnknownSiteCount, nullptr);
    std::printf("unregMalloc err(unExist src):%d:%.*s\r\n", static_cast<int>(kUnknownSiteCount),
                static_cast<int>(kSiteTextMax), static_cast<const char*>(blockStart));
    qv::console::flushOut();
}

// The lifecycle lock first, as creating and discarding take it; a registry
// lock that was destroyed is not taken (and no one else can hold it).
void lockForFork() noexcept {
    pthread_mutex_lock(&g_lifecycleMutex);
    if (!g_registryMutexDestroyed) pthread_mutex_lock(&g_registryMutex);
}

void unlockAfterFork() noexcept {
    if (!g_registryMutexDestroyed) pthread_mutex_unlock(&g_registryMutex);
    pthread_mutex_unlock(&g_lifecycleMutex);
}

int32_t trackedLiveCount() noexcept { return g_liveCount.load(std::memory_order_acquire); }

bool regBeginMove(const void* blockStart, const void* payload) noexcept {
    if (!g_map.load(std::memory_order_acquire)) return false;
    MutexLock lock(g_registryMutex);
    QV_MEM_SITE* site =
        findSite(g_map.load(std::memory_order_relaxed), blockStart, keyHash(tagAt(blockStart)));
    if (!site) forgetBlockAt(g_map.load(std::memory_order_relaxed), blockStart);
    if (!site || site->lastBlock != payload) return false;
    site->lastBlock = &g_blockInMove;
    return true;
}

void regEndMove(const void* blockStart, void* payload) noexcept {
    if (!g_map.load(std::memory_order_acquire)) return;
    MutexLock lock(g_registryMutex);
    QV_MEM_SITE* site =
        findSite(g_map.load(std::memory_order_relaxed), blockStart, keyHash(tagAt(blockStart)));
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
    const int32_t live = g_liveCount.load(std::memory_order_acquire);
    std::fprintf(stderr, "mem use cnt:%d\r\n", static_cast<int>(live));
    if (live == 0 || !g_map.load(std::memory_order_acquire)) return;
    MutexLock lock(g_registryMutex);
    hashmap::iterate(g_map.load(std::memory_order_relaxed), iteraMap, nullptr);
    // Once for the whole report, not per site line: the order is the same, and
    // a report of many sites makes one write instead of one per line.
    qv::console::flushOut();
}

int freeMemUseHash() noexcept {
    MutexLock lifecycle(g_lifecycleMutex);
    QV_HASHMAP* map = g_map.load(std::memory_order_acquire);
    if (!map) return 0;
    pthread_mutex_destroy(&g_registryMutex);
    g_registryMutexDestroyed = true;
    hashmap::iterate(map, releaseSite, nullptr);
    hashmap::freeMap(map);
    g_map.store(nullptr, std::memory_order_release);
    return 0;
}

}  // namespace qv::debug
