// SPDX-License-Identifier: MIT
#include "common/fork_guard.h"

#include <atomic>

#include "platform/sync.h"

namespace qv::common {
namespace {

constexpr int kLevels = 2;

struct Locks {
    // Set once, unlock first: a fork that saw lock sees unlock too. Callers
    // that arrive together store the same values.
    std::atomic<void (*)() noexcept> lock{nullptr};
    std::atomic<void (*)() noexcept> unlock{nullptr};
};
Locks g_levels[kLevels];

// Held from a fork's prepare to its parent or child handler, outside every
// level's lock: forks of several threads take turns through the handlers, so
// the marks below belong to one fork at a time, and what a fork's handlers
// release is exactly what its own prepare took.
platform::Mutex g_forking;

// Which levels the running fork locked. Written and read only under
// g_forking: a level handed on while a fork is under way is left alone by
// that fork's release.
bool g_locked[kLevels];

void prepare() {
    g_forking.lock();
    for (int i = 0; i < kLevels; ++i) {
        void (*lock)() noexcept = g_levels[i].lock.load(std::memory_order_acquire);
        if (lock != nullptr) lock();
        g_locked[i] = lock != nullptr;
    }
}

void release() {
    for (int i = kLevels - 1; i >= 0; --i) {
        const bool locked = g_locked[i];
        g_locked[i] = false;
        if (locked) g_levels[i].unlock.load(std::memory_order_acquire)();
    }
    g_forking.unlock();
}

constexpr int kChildSteps = 4;
std::atomic<void (*)() noexcept> g_childSteps[kChildSteps];

void child() {
    platform::onceAfterFork();
    release();
    for (auto& step : g_childSteps) {
        void (*run)() noexcept = step.load(std::memory_order_acquire);
        if (run != nullptr) run();
    }
}

// Registered as the library is loaded, before a host that has loaded it can
// register handlers of its own. The system runs prepare handlers in the
// reverse order of their registration and the others in that order, so
// these lock after the host's prepare handlers have run and release before
// its parent and child handlers run: all of those may call the library.
[[maybe_unused]] const bool g_registered = platform::onFork(prepare, release, child) == 0;

}  // namespace

bool addForkLocks(ForkLevel level, void (*lock)() noexcept, void (*unlock)() noexcept) noexcept {
    Locks& slot = g_levels[static_cast<int>(level)];
    if (slot.lock.load(std::memory_order_acquire) != nullptr) return true;
    // Not while a fork is under way, so that no fork can see a level's lock
    // without having taken it.
    platform::MutexLock turn(g_forking);
    slot.unlock.store(unlock, std::memory_order_release);
    slot.lock.store(lock, std::memory_order_release);
    return true;
}

void addForkChild(void (*step)() noexcept) noexcept {
    for (auto& slot : g_childSteps) {
        void (*present)() noexcept = slot.load(std::memory_order_acquire);
        if (present == step) return;
        if (present == nullptr && slot.compare_exchange_strong(present, step, std::memory_order_acq_rel)) return;
        if (present == step) return;
    }
}

}  // namespace qv::common
