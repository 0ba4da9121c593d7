// SPDX-License-Identifier: MIT
// A lock for holds of a few dozen nanoseconds, taken by many threads at once.
// Taking and leaving a free lock is one atomic instruction each, inline. A
// waiter spins for about one such hold, backing off between looks, since the
// holder is about to leave; a longer wait (a queue of waiters, a leak report
// walking the registry, a holder that lost its processor) puts it to sleep in
// the system until an unlock wakes it.
//
// Constant-initialised and needs no destruction, so a process-wide lock is
// usable before any constructor has run. lock() and unlock() pair as a
// mutex's do (std::lock_guard works); the lock is not recursive.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::platform {

// Tells the processor that the thread is waiting in a loop: it yields its
// resources to a sibling thread and stops flooding the memory system.
inline void cpuPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class SpinLock {
public:
    constexpr SpinLock() noexcept = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() noexcept {
        uint32_t expected = kFree;
        if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            return;
        lockContended();
    }

    // Takes the lock only if it is free, without waiting.
    bool try_lock() noexcept {
        uint32_t expected = kFree;
        return state_.load(std::memory_order_relaxed) == kFree &&
               state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    void unlock() noexcept {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) wakeOne();
    }

private:
    // Held with sleepers: some thread may wait in the system, so the unlock
    // that sees this state wakes one.
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kHeldWithSleepers = 2;

    void lockContended() noexcept;
    void wakeOne() noexcept;

    std::atomic<uint32_t> state_{kFree};
};

}  // namespace qv::platform
