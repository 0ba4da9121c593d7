// SPDX-License-Identifier: MIT
// Inside the tracked allocator: the registry's lock and bookkeeping, which the
// allocator calls, and the layout of a tracked block. Only debug/ and the
// tests include this; the rest of the library sees debug/debug.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/site.h"
#include "debug/debug.h"
#include "platform/sync.h"

namespace qv::debug {

// The registry's one lock: it guards the site map, every record, the index
// of live blocks and changes of the live count. Held for a scope; not
// recursive. Allocation and release hold it for the map work alone, which
// reaches no cancellation point, so the lock leaves cancellation as it is:
// switching it off and on again around every hold cost a fifth of an
// allocation-and-release pair (one thread, perf). Whatever is written while
// it is held goes through say(), and the leak report holds a NoCancel for
// the whole report.
class RegistryLock {
public:
    RegistryLock() noexcept;
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    platform::Mutex& mutex_;
};

// Writes one of the allocator's messages to standard output and flushes it,
// with cancellation off for the write: it may be made under the registry
// lock, and a thread cancelled in it would leave the lock held.
void say(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The operations below run under a RegistryLock that the caller holds.

// Records a finished tracked block, given its payload pointer: counts it at
// its site's record and enters it in the index of live blocks. False when
// the registry has no memory for the site's record or the index: the block
// is then not counted, and the allocation gives it back instead of handing
// out a block that the leak report cannot see and whose release would be
// taken for one the registry never knew.
bool regMalloc(void* payload) noexcept;

// Forgets a live tracked block, given its payload pointer: it is counted out
// at the record it was registered under and leaves the index.
void unregMalloc(void* payload) noexcept;

// The start of the live tracked block whose payload pointer is payload, or
// NULL when no tracked allocation handed that pointer out (or it was
// released since). Reads nothing at payload.
unsigned char* liveBlockStart(const void* payload) noexcept;

// Makes sure that the next regMove cannot fail for want of memory: false
// when it could, and the block must then not be moved.
bool reserveMove() noexcept;

// A re-allocation moved the live block at oldPayload, whose payload is now
// newPayload: the index and the site's newest block follow it. After
// reserveMove, under the same hold of the lock.
void regMove(const void* oldPayload, void* newPayload) noexcept;

// The leak report's callback over the registry's records: prints one line per
// record and returns 0 so that the walk covers every record.
int iteraMap(void* user, void* record) noexcept;

// Registrations minus unregistrations since the process started. Read
// without the lock.
int32_t trackedLiveCount() noexcept;

// Slots of the index of live blocks visited since the process started: the
// index's work, which tests compare between sizes. Read under the lock.
uint64_t indexWork() noexcept;

// What the index of live blocks holds: for the benchmarks at scale. Under
// the lock.
struct IndexFigures {
    size_t liveBlocks;
    size_t bytesHeld;
    size_t largestAllocation;  // the largest single allocation it ever made
    bool moving;               // a growth is moving the entries over
    uint64_t longestStep;      // most slots one insertion or removal visited
};
IndexFigures indexFigures() noexcept;

// Take and release the registry's lock around a fork.
void lockForFork() noexcept;
void unlockAfterFork() noexcept;

// The tracked block, from its start:
//   tag area   F + 10  "src:" + stripped file name + line (at most 5 characters) + NUL
//   length     4       payload length N, native order
//   header     4       header length F + 18, the distance from start to payload
//   payload    N
//   guard      4       four bytes of kGuardByte
constexpr size_t kTagPrefixLength = sizeof("src:") - 1;
constexpr size_t kLineCharacters = 5;  // 0 to 99999, or -9999 to -1
constexpr size_t kTagSlack = kTagPrefixLength + kLineCharacters + 1;
constexpr size_t kWordSize = sizeof(uint32_t);
constexpr size_t kHeaderSlack = kTagSlack + 2 * kWordSize;  // F + 18
constexpr size_t kGuardSize = kWordSize;
constexpr unsigned char kGuardByte = 0x77;
constexpr uint32_t kGuardWord = 0x77777777u;
// A stripped file name of at most 182 bytes keeps every header at or below
// this; anything larger is damage.
constexpr uint32_t kMaxHeaderLength = 200;
constexpr uint32_t kMinHeaderLength = kHeaderSlack;  // an empty file name
constexpr size_t kMaxStrippedNameLength = kMaxHeaderLength - kHeaderSlack;
static_assert(kMaxStrippedNameLength == 182);

inline uint32_t loadWord(const void* at) noexcept {
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

inline void storeWord(void* at, uint32_t v) noexcept { std::memcpy(at, &v, sizeof v); }

inline const unsigned char* bytes(const void* p) noexcept {
    return static_cast<const unsigned char*>(p);
}

// The header words sit just in front of the payload.
inline uint32_t headerLengthOf(const void* payload) noexcept {
    return loadWord(bytes(payload) - kWordSize);
}
inline uint32_t payloadLengthOf(const void* payload) noexcept {
    return loadWord(bytes(payload) - 2 * kWordSize);
}

inline bool beginsWithSiteMarker(const void* start) noexcept {
    return std::memcmp(start, common::kSiteMarker, common::kSiteMarkerLength) == 0;
}

// The guard of a block whose payload length fits it is intact.
inline bool guardIntact(const void* payload) noexcept {
    return loadWord(bytes(payload) + payloadLengthOf(payload)) == kGuardWord;
}

// The header tests of a live block, whose start is known apart from its
// header (liveBlockStart); none reads outside the block.

// The length test: a header length above 200 (or negative, read as signed)
// is damage of the length word itself.
inline bool headerLengthInRange(uint32_t headerLength) noexcept { return headerLength <= kMaxHeaderLength; }

// The head test, for a header length that passed the length test: it leads
// back to the block's start, and the start begins with "src". What follows
// those three letters is the tag's business, not the header's: a changed
// letter of the name or the line is no damage (the block counts where it
// was registered in any case). A length that leads elsewhere fails without
// a read there, which may lie in front of the block.
inline bool headMatches(const void* payload, const unsigned char* start) noexcept {
    return bytes(payload) - headerLengthOf(payload) == start && beginsWithSiteMarker(start);
}

// The payload length, with the header and the guard, lies within what the
// system allocator gave the block: only then is the guard read, and a
// length past the block fails the guard test unread.
bool payloadLengthFits(const void* payload, const unsigned char* start) noexcept;

// The guard test of a live block.
inline bool guardTestPasses(const void* payload, const unsigned char* start) noexcept {
    return payloadLengthFits(payload, start) && guardIntact(payload);
}

// What the header length in front of a pointer that is no live block says,
// read so that it cannot fault: Length when it reads above 200 (or negative,
// read as signed), Head otherwise, unreadable included. Nothing behind it is
// read, and such a pointer is never released or moved.
enum class ForeignHeader { Length, Head };
ForeignHeader foreignHeader(const void* payload) noexcept;

// Most characters a diagnostic prints of the tag at a block start: the tag
// area, so that a tag that lost its NUL is not read past the header.
inline int tagPrintLimit(uint32_t headerLength) noexcept {
    return headerLength > 2 * kWordSize ? static_cast<int>(headerLength - 2 * kWordSize) : 0;
}

}  // namespace qv::debug
