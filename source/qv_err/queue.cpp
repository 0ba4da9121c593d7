// SPDX-License-Identifier: MIT
// The per-thread error queue: a ring of records in a tracked block that each
// thread reaches through one process-wide thread-specific key.
#include <cstring>

#include "common/site.h"
#include "debug/debug.h"
#include "qv_err/qv_err.h"

namespace qv::err {

namespace {

platform::ThreadKey g_stateKey;
// A creation that fails (the system's keys all taken) is tried again by the
// next call.
platform::Once g_stateKeyOnce;

uint16_t nextSlot(uint16_t slot) noexcept { return static_cast<uint16_t>((slot + 1) % kErrRingSlots); }

// Releases the owned text of one slot and leaves the slot without a text.
void releaseDetail(QV_ERR_STATE* state, uint16_t slot) noexcept {
    // An owned NULL goes to the tracked release like any owned text, which
    // names the queue's site in its NULL-pointer diagnostic.
    if ((state->flags[slot] & kErrDetailOwned) != 0) debug::release(state->data[slot], __FILE__, __LINE__);
    state->data[slot] = nullptr;
    state->flags[slot] = 0;
}

void releaseState(QV_ERR_STATE* state) noexcept {
    for (uint16_t slot = 0; slot < kErrRingSlots; ++slot) releaseDetail(state, slot);
    debug::release(state, __FILE__, __LINE__);
}

// Runs at thread exit with the thread's state; the key already reads NULL then.
// winpthreads also runs it for a key that was set back to NULL (after a clean),
// where POSIX would not: there is nothing to release then.
void destroyErrState(void* state) noexcept {
    if (state == nullptr) return;
    releaseState(static_cast<QV_ERR_STATE*>(state));
}

bool ensureKey() noexcept {
    return g_stateKeyOnce.run([] { return g_stateKey.create(destroyErrState); });
}

}  // namespace

QV_ERR_STATE* getErrState(int create) noexcept {
    if (!ensureKey()) return nullptr;
    auto* state = static_cast<QV_ERR_STATE*>(g_stateKey.get());
    if (state != nullptr || create == 0) return state;
    state = static_cast<QV_ERR_STATE*>(debug::allocateZeroed(sizeof(QV_ERR_STATE), __FILE__, __LINE__));
    if (state == nullptr) return nullptr;
    if (!g_stateKey.set(state)) {
        debug::release(state, __FILE__, __LINE__);
        return nullptr;
    }
    return state;
}

void putError(uint16_t lib, uint16_t func, uint32_t reason, const char* file,
              int32_t line) noexcept {
    QV_ERR_STATE* state = getErrState(1);
    // Without a state the record has nowhere to go; reporting that would need
    // the very queue that is missing.
    if (state == nullptr) return;
    state->top = nextSlot(state->top);
    // A full ring drops its oldest record.
    if (state->top == state->bottom) state->bottom = nextSlot(state->bottom);
    const uint16_t slot = state->top;
    state->libs[slot] = lib;
    state->funcs[slot] = func;
    state->reasons[slot] = reason;
    state->lines[slot] = static_cast<uint16_t>(line);
    // Reporters pass their own source file name; a build tree's prefix does
    // not show.
    state->files[slot] = common::stripSite(file);
    // The slot may still hold a dropped record's text, or one attached while
    // the queue was empty.
    releaseDetail(state, slot);
}

void setErrorData(char* data, int32_t flags) noexcept {
    const auto storedFlags = static_cast<uint8_t>(flags);
    QV_ERR_STATE* state = getErrState(1);
    if (state == nullptr) {
        // The queue took ownership of an owned text even though it cannot keep it.
        if ((storedFlags & kErrDetailOwned) != 0) debug::release(data, __FILE__, __LINE__);
        return;
    }
    const uint16_t slot = state->top;
    releaseDetail(state, slot);
    state->data[slot] = data;
    state->flags[slot] = storedFlags;
}

void errClean() noexcept {
    QV_ERR_STATE* state = getErrState(0);
    if (state == nullptr) return;
    g_stateKey.set(nullptr);
    releaseState(state);
}

uint32_t lastErrLib() noexcept {
    const QV_ERR_STATE* state = getErrState(0);
    return state != nullptr ? state->libs[state->top] : 0;
}

uint32_t lastErrFunc() noexcept {
    const QV_ERR_STATE* state = getErrState(0);
    return state != nullptr ? state->funcs[state->top] : 0;
}

uint32_t lastErrReason() noexcept {
    const QV_ERR_STATE* state = getErrState(0);
    return state != nullptr ? state->reasons[state->top] : 0;
}

}  // namespace qv::err
