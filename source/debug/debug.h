// SPDX-License-Identifier: MIT
// Internal interface of the tracked allocator and its allocation registry:
// the operations behind the memory exports, the block layout, and the
// registry's bookkeeping that the allocator calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/site.h"

namespace qv::debug {

// The tracked allocator. Each names its caller's site by file and line; the
// file name counts from just after its first "src".
void* allocate(uint64_t len, const char* file, int32_t line) noexcept;
void* allocateZeroed(uint64_t len, const char* file, int32_t line) noexcept;
void* reallocate(void* ptr, int32_t len, const char* file, int32_t line) noexcept;
void release(void* ptr, const char* file, int32_t line) noexcept;
// Zero-fills through a volatile pointer, so that no wipe is dropped as dead.
void zeroize(void* buf, uint64_t len) noexcept;

// The leak report, and the discarding of the registry.
void checkMemLeak() noexcept;
int freeMemUseHash() noexcept;

// Records a finished tracked block, given its payload pointer. False when the
// registry has no memory for the block's site record: the block is then not
// counted, and the allocation gives it back instead of handing out a block
// that the leak report cannot see and whose release would be taken for one
// the registry never knew.
bool regMalloc(void* payload) noexcept;

// Forgets a tracked block, given its block start (the site tag text).
void unregMalloc(void* blockStart) noexcept;

// Registrations minus unregistrations since the process started.
int32_t trackedLiveCount() noexcept;

// Take and release the registry's one lock, for work that must not overlap
// any registration, release or report (the registry's own operations take it
// themselves). Not recursive.
void lockRegistry() noexcept;
void unlockRegistry() noexcept;

// The leak report: the live count on standard error, then a line per site
// record on standard output.
void checkMemLeak() noexcept;

// Discards the registry's records and map; the live count keeps its value.
// Always 0.
int freeMemUseHash() noexcept;

// The leak report's callback over the registry's records: prints one line per
// record and returns 0 so that the walk covers every record.
int iteraMap(void* user, void* record) noexcept;

// A re-allocation that may move a block brackets the move with these two, so
// that a site record never names a released payload, not even while the move
// is under way. regBeginMove returns whether the record named payload; only
// then is regEndMove needed, with the block's start and payload after the move
// (or the old ones, when the move failed).
bool regBeginMove(const void* blockStart, const void* payload) noexcept;
void regEndMove(const void* blockStart, void* payload) noexcept;


// Take and release every lock of the allocation registry, around a fork.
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
    return std::memcmp(start, site::kMarker, site::kMarkerLength) == 0;
}

// The guard of a block whose header passed its tests is intact.
inline bool guardIntact(const void* payload) noexcept {
    return loadWord(bytes(payload) + payloadLengthOf(payload)) == kGuardWord;
}

// What the header in front of a payload pointer turned out to be. A header
// that fails a test gives a block start that is no block of ours: nothing is
// read, released or re-allocated through it beyond the test that failed.
enum class HeaderCheck {
    Sound,          // start, tag and lengths agree with a block this allocator made
    LengthDamaged,  // the header length is impossible, or the payload length overruns the block
    HeadDamaged,    // the tag area is not a single site tag of the length the header says
};

// Tests the header length, then the tag area it points to, then the payload
// length against what the system allocator knows of the block, in that order,
// each only after the one before passed. Sets start when the header is sound.
HeaderCheck checkHeader(const void* payload, unsigned char*& start) noexcept;

// Most characters a diagnostic prints of the tag at a block start: the tag
// area, so that a tag that lost its NUL is not read past the header.
inline int tagPrintLimit(uint32_t headerLength) noexcept {
    return headerLength > 2 * kWordSize ? static_cast<int>(headerLength - 2 * kWordSize) : 0;
}

}  // namespace qv::debug
