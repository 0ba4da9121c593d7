// SPDX-License-Identifier: MIT
// The slow path of SpinLock: bounded spinning, then sleeping in the system.
#include "platform/spin_lock.h"

#include "platform/sync.h"

namespace qv::platform {
namespace {

// A look at the lock word, then a pause that doubles, for about as long as
// the map work of one holder takes: a couple of hundred cycles. Spinning
// longer loses under many threads: the spinners keep pulling the lock's
// cache line, and the lines of the records, away from whoever holds the
// lock, and take it in turns where a sleeping waiter would let one thread go
// on with its lines at hand.
constexpr int kSpinRounds = 2;
constexpr uint32_t kMaxPauses = 2;

}  // namespace

void SpinLock::lockContended() noexcept {
    uint32_t pauses = 1;
    for (int round = 0; round < kSpinRounds; ++round) {
        for (uint32_t i = 0; i < pauses; ++i) cpuPause();
        if (pauses < kMaxPauses) pauses *= 2;
        uint32_t expected = kFree;
        // Read before the exchange, so that a busy lock is only looked at.
        if (state_.load(std::memory_order_relaxed) == kFree &&
            state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return;
    }
    // From here on the lock is taken as held with sleepers, whether or not
    // others still sleep: a thread woken up cannot tell, and one wake too many
    // costs less than a sleeper never woken.
    while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
        waitWhileEquals(state_, kHeldWithSleepers);
}

void SpinLock::wakeOne() noexcept { wakeOneWaiter(state_); }

}  // namespace qv::platform
