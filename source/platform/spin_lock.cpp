// The slow path of SpinLock: bounded spinning, then sleeping in the system.
#include "platform/spin_lock.h"

#include "platform/platform.h"

namespace qv {
namespace {

// A look at the lock word, then a pause that doubles up to kMaxPauses: one
// look per pause would keep the holder's cache line travelling between the
// waiters. The spin ends after kSpinRounds looks, some tens of microseconds
// at most, well past any hold of the map work.
#ifndef QV_EXPERIMENT_SPIN_ROUNDS
#define QV_EXPERIMENT_SPIN_ROUNDS 64
#define QV_EXPERIMENT_MAX_PAUSES 64
#endif
constexpr int kSpinRounds = QV_EXPERIMENT_SPIN_ROUNDS;
constexpr uint32_t kMaxPauses = QV_EXPERIMENT_MAX_PAUSES;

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
        platform::waitWhileEquals(state_, kHeldWithSleepers);
}

void SpinLock::wakeOne() noexcept { platform::wakeOneWaiter(state_); }

}  // namespace qv
