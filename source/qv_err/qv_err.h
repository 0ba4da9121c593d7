// SPDX-License-Identifier: MIT
// Internal interface of the error unit: the per-thread error queue, the
// error-string registry and the renderer that joins them.
#pragma once

#include <cstdint>

#include "QVAPI.h"
#include "platform/sync.h"

// Slots of a thread's error ring. One slot (bottom) never holds a live record,
// so the ring keeps at most kErrRingSlots - 1 records.
constexpr uint16_t kErrRingSlots = 16;

// Bit 0 of a slot's detail flags: the queue owns the text and releases it.
constexpr uint8_t kErrDetailOwned = 0x01;

// Both records below live in tracked blocks, whose payload begins right after
// a header of (file name length + 18) bytes: at any address at all. Packed,
// they have no alignment to miss, and the compiler reads their fields in a way
// that holds at any address.
#pragma pack(push, 1)

// One thread's error queue: parallel arrays, one entry per slot, then the
// ring indices. top is the newest record; bottom the slot just before the
// oldest one, equal to top while nothing has been pushed.
struct QV_ERR_STATE {
    uint16_t libs[kErrRingSlots];
    uint16_t funcs[kErrRingSlots];
    uint32_t reasons[kErrRingSlots];
    uint8_t flags[kErrRingSlots];
    char* data[kErrRingSlots];
    const char* files[kErrRingSlots];
    uint16_t lines[kErrRingSlots];
    uint16_t top;
    uint16_t bottom;
};

// Sizes of the text fields of a registry record.
constexpr size_t kErrLibKeySize = 25;
constexpr size_t kErrLibNameSize = 256;

// One library registered in the error-string registry.
struct QV_ERR_LIB {
    char key[kErrLibKeySize];    // key text of the id; the map's key points here
    char name[kErrLibNameSize];  // the library's name, cut to 255 characters
    const QV_ERR_STRING* functions;
    const QV_ERR_STRING* reasons;
};

#pragma pack(pop)

namespace qv::err {

// The calling thread's state, or NULL. With create = 0 nothing is allocated;
// with create = 1 a missing state is created (zero-filled, tracked).
QV_ERR_STATE* getErrState(int create) noexcept;

// The queue: a new record on the calling thread's ring; a detail text for its
// newest record (flag bit 0: the queue owns and releases it); the queue's
// release; and the newest record's fields (0 without a record).
void putError(uint16_t lib, uint16_t func, uint32_t reason, const char* file,
              int32_t line) noexcept;
void setErrorData(char* data, int32_t flags) noexcept;
void errClean() noexcept;
uint32_t lastErrLib() noexcept;
uint32_t lastErrFunc() noexcept;
uint32_t lastErrReason() noexcept;

// The registry: the next library id, a library's registration (the first
// under a key stands), and the discarding of every record.
int32_t getNextErrorLibId() noexcept;
int32_t loadLibErrStrings(uint16_t lib, const char* name, const QV_ERR_STRING* functions,
                          const QV_ERR_STRING* reasons) noexcept;
int32_t freeLibErrStrings() noexcept;

// The error text of the calling thread's queue into buf (capacity *len), with
// the size query and the clearing of a queue that fitted; and its printing on
// standard error, through a working buffer taken and released at the given
// site (the export's own, in the QVAPI unit).
int32_t getErrors(char* buf, int32_t* len) noexcept;
void printErrors(const char* file, int32_t line) noexcept;

// The mutex that guards the registry's map, its records and the next-id
// counter. Held while the tracked allocator is called, never the other way.
extern platform::Mutex g_errStringMutex;

// Takes g_errStringMutex, with cancellation off while it is held. A fork
// made meanwhile waits for it to be released: the fork guard knows the lock
// from the library's load on.
platform::MutexLock lockErrStrings() noexcept;

// Take and release the error-string mutex around a fork.
void lockForFork() noexcept;
void unlockAfterFork() noexcept;

// Lookups for the renderer; the caller holds g_errStringMutex for as long as
// it uses the names given. Each gives NULL when nothing names the id or code.
const char* getErrLibName(uint16_t lib) noexcept;
const char* getErrFuncName(uint16_t lib, uint16_t func) noexcept;
const char* getErrReasonName(uint16_t lib, uint32_t reason) noexcept;

// The id that QV_GetNextErrorLibID hands out next; caller holds g_errStringMutex.
int32_t nextErrorLibIdLocked() noexcept;

}  // namespace qv::err
