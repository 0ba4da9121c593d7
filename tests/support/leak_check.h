// SPDX-License-Identifier: MIT
// Every test runs under a check for the tracked blocks it leaves behind: the
// test main installs a listener that notes the tracked allocator's live count
// when a test starts and fails the test if the count grew by its end (after
// the fixture's TearDown, so a fixture may release what its tests share).
//
// A test that keeps tracked blocks alive on purpose says so, and why, in its
// body:
//
//   QV_KEEPS_TRACKED_BLOCKS("the other threads' error states live until they end");
//
// The reason goes into the test's recorded properties. A test that opts out
// and then leaves nothing behind fails too, so that no stale opt-out hides a
// later leak.
#pragma once

namespace qvtest {

void keepTrackedBlocks(const char* why);

}  // namespace qvtest

#define QV_KEEPS_TRACKED_BLOCKS(why) ::qvtest::keepTrackedBlocks(why)
