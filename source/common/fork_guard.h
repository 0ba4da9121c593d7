// SPDX-License-Identifier: MIT
// Keeps the process-wide locks consistent across fork: a child has only the
// forking thread, so a lock that another thread held at the fork would stay
// held in the child for ever.
#pragma once

#include <cstdint>

namespace qv::common {

// The process-wide locks by the order in which the library nests them, the
// outer first: holders of the error-string lock call the tracked allocator,
// never the other way round.
enum class ForkLevel : int { ErrorStrings = 0, Allocations = 1 };

// Hands the locks of one level to the fork handlers: before a fork, lock runs
// for every level handed on, outer level first; after it, in parent and
// child, unlock runs for each of them, inner level first. The handlers
// themselves are registered as the library is loaded, and so is every
// level: each registry hands its lock on from a static initialiser, before
// any thread can take it, so no fork can meet a lock that it does not know.
// Forks of several threads take turns through the handlers. Cheap once the
// level is known; true, so that it can initialise a constant.
bool addForkLocks(ForkLevel level, void (*lock)() noexcept, void (*unlock)() noexcept) noexcept;

// Hands one more step to the child after a fork: it runs once the locks
// are released. Up to a few steps in all; cheap once it is known.
void addForkChild(void (*step)() noexcept) noexcept;

// A descriptor opened just before a fork and handed to a child step only
// after it is in that child unknown to the step. Its opener reads the
// sequence before the open and asks, once the step knows the descriptor,
// whether a fork can have come between; the sequence is odd while a fork is
// under way, between its prepare and its parent or child handler.
uint64_t forkSequence() noexcept;
bool noForkSince(uint64_t sequence) noexcept;

}  // namespace qv::common
