// SPDX-License-Identifier: MIT
// The error-string registry: one process-wide map from a library id's key
// text to the library's name and its function and reason name tables.
#include <cstdio>

#include "common/fork_guard.h"
#include "debug/debug.h"
#include "hashmap/hashmap.h"
#include "platform/platform.h"
#include "qv_err/qv_err.h"

namespace qv::err {

platform::Mutex g_errStringMutex;

namespace {

// Created by the first operation that needs it, gone after QV_FreeLibErrStrings.
QV_HASHMAP* g_errStringMap = nullptr;
// Never reset: ids handed out stay distinct for the life of the process.
int32_t g_nextLibId = 0;

constexpr int kKeyRadix = 16;
// Results of the hash map's operations that this unit tests for.
constexpr int kMapOk = 0;

// Caller holds g_errStringMutex. NULL when no map can be had.
QV_HASHMAP* ensureMap() noexcept {
    if (g_errStringMap == nullptr) g_errStringMap = hashmap::create();
    return g_errStringMap;
}

// Key text of an id: its low 16 bits in lower-case hex, no prefix, so ids
// that agree in those bits share one record.
struct KeyText {
    char text[kErrLibKeySize];
    explicit KeyText(uint16_t lib) noexcept { platform::itoa(lib, text, kKeyRadix); }
};

// Caller holds g_errStringMutex.
const QV_ERR_LIB* findLib(uint16_t lib) noexcept {
    QV_HASHMAP* map = ensureMap();
    if (map == nullptr) return nullptr;
    const KeyText key(lib);
    void* value = nullptr;
    if (hashmap::get(map, key.text, &value) != kMapOk) return nullptr;
    return static_cast<const QV_ERR_LIB*>(value);
}

// The first row naming code; the row with code 0 ends the table. A library
// that registered without a table simply names nothing.
const char* findName(const QV_ERR_STRING* table, uint32_t code) noexcept {
    if (table == nullptr) return nullptr;
    for (const QV_ERR_STRING* row = table; row->code != 0; ++row)
        if (row->code == code) return row->text;
    return nullptr;
}

}  // namespace

int32_t nextErrorLibIdLocked() noexcept { return g_nextLibId; }

platform::MutexLock lockErrStrings() noexcept { return platform::MutexLock(g_errStringMutex); }

void lockForFork() noexcept { g_errStringMutex.lock(); }
void unlockAfterFork() noexcept { g_errStringMutex.unlock(); }

namespace {
// As the library is loaded: a lock handed on at its first use could be taken
// by that first user just after a fork's prepare had passed it by, and the
// child would find it held for ever.
[[maybe_unused]] const bool g_forkLocksAdded =
    common::addForkLocks(common::ForkLevel::ErrorStrings, lockForFork, unlockAfterFork);
}  // namespace

const char* getErrLibName(uint16_t lib) noexcept {
    const QV_ERR_LIB* rec = findLib(lib);
    return rec != nullptr ? rec->name : nullptr;
}

const char* getErrFuncName(uint16_t lib, uint16_t func) noexcept {
    const QV_ERR_LIB* rec = findLib(lib);
    return rec != nullptr ? findName(rec->functions, func) : nullptr;
}

const char* getErrReasonName(uint16_t lib, uint32_t reason) noexcept {
    const QV_ERR_LIB* rec = findLib(lib);
    return rec != nullptr ? findName(rec->reasons, reason) : nullptr;
}

int32_t getNextErrorLibId() noexcept {
    platform::MutexLock lock = lockErrStrings();
    ensureMap();
    return g_nextLibId++;
}

int32_t loadLibErrStrings(uint16_t lib, const char* name, const QV_ERR_STRING* functions,
                          const QV_ERR_STRING* reasons) noexcept {
    platform::MutexLock lock = lockErrStrings();
    QV_HASHMAP* map = ensureMap();
    // Out of memory the library stays unregistered and renders with numbers.
    if (map == nullptr) return 0;
    // The first registration under a key stands.
    if (findLib(lib) != nullptr) return 0;
    auto* rec = static_cast<QV_ERR_LIB*>(debug::allocate(sizeof(QV_ERR_LIB), __FILE__, __LINE__));
    if (rec == nullptr) return 0;
    rec->functions = functions;
    rec->reasons = reasons;
    const KeyText key(lib);
    std::snprintf(rec->key, sizeof rec->key, "%s", key.text);
    std::snprintf(rec->name, sizeof rec->name, "%s", name);
    if (hashmap::put(map, rec->key, rec) != kMapOk) debug::release(rec, __FILE__, __LINE__);
    return 0;
}

int32_t freeLibErrStrings() noexcept {
    platform::MutexLock lock = lockErrStrings();
    if (g_errStringMap != nullptr) {
        // Every value is a tracked record, so the map's free-all releases them.
        hashmap::freeAll(g_errStringMap);
        g_errStringMap = nullptr;
    }
    return 0;
}

}  // namespace qv::err
