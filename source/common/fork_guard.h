// SPDX-License-Identifier: MIT
// Keeps the process-wide locks consistent across fork: a child has only the
// forking thread, so a lock that another thread held at the fork would stay
// held in the child for ever.
#pragma once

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

}  // namespace qv::common
