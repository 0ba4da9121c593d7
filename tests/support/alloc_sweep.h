// SPDX-License-Identifier: MIT
// The allocation-failure sweep: a call runs with the 1st, 2nd, 3rd ...
// allocation of this thread failing, until a run needs fewer allocations than
// the one that would fail, so that the last run is the call with nothing
// failing. After every run the sweep checks that the tracked live count and
// the system allocator's balance are back where they were before the run, and,
// where the caller asks, that no descriptor was left open and that a failed
// call left the state it describes as it was.
//
//   qvtest::AllocationSweep()
//       .before([&] { lay(); })                     // each run, nothing failing
//       .leavesNoDescriptorOpen()
//       .unchangedOnFailure([&] { return describe(); })
//       .run([&] { return call(); },
//            [&](Result r, const qvtest::SweepRun& run) {
//                ...check r, release what a success handed out...
//                return r != kOk;                   // whether the call failed
//            });
//
// settle() sees every run's result and output; it returns whether the call
// failed when a state is to be kept, and may return void otherwise. A call
// returning void is settled with the run alone.
#pragma once

#include "debug/block.h"
#include "support/alloc_hooks.h"
#include "support/capture.h"
#include "support/file_faults.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace qvtest {

// Makes what the library makes once and keeps for good, so that a sweep does
// not count it as a leak: the allocation registry's map, the key of the
// error queue and the error-string registry's map (made by the first
// rendering). stdio's buffers the sweep warms up itself.
void warmUpLibrary();

// One run of a sweep, as settle() sees it.
struct SweepRun {
    uint64_t n;        // which allocation of the call was made to fail
    bool reached;      // false: the call needed fewer than n, so nothing failed
    Captured output;   // what the call wrote to fds 1 and 2
};

class AllocationSweep {
public:
    // No call of the library needs anywhere near this many allocations; a
    // sweep that gets here is stuck.
    static constexpr uint64_t kLimit = 200;

    // Runs before each call, outside the failures; settle() releases what it
    // made, since the counts are compared with theirs before it.
    AllocationSweep& before(std::function<void()> prepare) {
        prepare_ = std::move(prepare);
        return *this;
    }

    // A failed call must leave what describe() shows as it was: taken after
    // before() and right after the call, compared when settle() says failed.
    AllocationSweep& unchangedOnFailure(std::function<std::string()> describe) {
        describe_ = std::move(describe);
        return *this;
    }

    // The process has as many descriptors open after each run as before it.
    AllocationSweep& leavesNoDescriptorOpen() {
        checkDescriptors_ = true;
        return *this;
    }

    // Runs the sweep and returns the number of allocations the call makes
    // when nothing fails (or the run at which the first check failed).
    template <typename Call, typename Settle>
    uint64_t run(Call call, Settle settle) const {
        warmUpStdio();
        const bool failedBefore = testing::Test::HasFailure();
        for (uint64_t n = 1; n <= kLimit; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n << " of the call fails");
            const int64_t balance = allocationBalance();
            const int32_t live = qv::debug::trackedLiveCount();
            const int descriptors = checkDescriptors_ ? openDescriptorCount() : 0;
            if (prepare_) prepare_();
            const bool reached = runOnce(n, call, settle);
            EXPECT_EQ(qv::debug::trackedLiveCount(), live) << "tracked blocks left live";
            EXPECT_EQ(allocationBalance(), balance) << "system blocks left allocated";
            if (checkDescriptors_) {
                EXPECT_EQ(openDescriptorCount(), descriptors) << "descriptors left open";
            }
            // One failing run tells the fault; the runs after it only repeat it.
            if (!failedBefore && testing::Test::HasFailure()) return n;
            if (!reached) return n - 1;
        }
        ADD_FAILURE() << "the call still allocates after " << kLimit << " allocations";
        return kLimit;
    }

private:
    // stdio buffers its streams on first use, from malloc, for good: print
    // once before the counts are taken, so that this is not seen as a leak.
    static void warmUpStdio() {
        capture([] {
            std::fputs(" ", stdout);
            std::fputs(" ", stderr);
        });
    }

    template <typename Call, typename Settle>
    bool runOnce(uint64_t n, Call& call, Settle& settle) const {
        using Result = decltype(call());
        const std::string stateBefore = describe_ ? describe_() : std::string();
        SweepRun run{n, false, {}};
        std::string stateAfter;
        // The capture's own files are made before the failures begin.
        OutputCapture io;
        if constexpr (std::is_void_v<Result>) {
            failing(n, run, call);
            stateAfter = describe_ ? describe_() : std::string();
            run.output = io.stop();
            settleRun(run, stateBefore, stateAfter, [&] { return settle(std::as_const(run)); });
        } else {
            Result result{};
            failing(n, run, [&] { result = call(); });
            stateAfter = describe_ ? describe_() : std::string();
            run.output = io.stop();
            settleRun(run, stateBefore, stateAfter,
                      [&] { return settle(std::as_const(result), std::as_const(run)); });
        }
        return run.reached;
    }

    template <typename Body>
    static void failing(uint64_t n, SweepRun& run, Body&& body) {
        FailNthAllocation fail(n);
        const uint64_t before = allocationCalls();
        body();
        run.reached = allocationCalls() - before >= n;
    }

    template <typename SettleCall>
    void settleRun(const SweepRun& run, const std::string& stateBefore,
                   const std::string& stateAfter, SettleCall settleCall) const {
        using Verdict = decltype(settleCall());
        if constexpr (std::is_void_v<Verdict>) {
            if (describe_) ADD_FAILURE() << "a kept state needs settle() to say whether the call failed";
            settleCall();
        } else {
            static_assert(std::is_same_v<Verdict, bool>, "settle() returns whether the call failed");
            const bool failed = settleCall();
            if (failed && !run.reached) ADD_FAILURE() << "the call failed with nothing failing";
            if (failed && describe_) {
                EXPECT_EQ(stateAfter, stateBefore) << "a failed call changed the state";
            }
        }
    }

    std::function<void()> prepare_;
    std::function<std::string()> describe_;
    bool checkDescriptors_ = false;
};

}  // namespace qvtest
