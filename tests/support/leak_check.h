// Every test is checked for tracked blocks it leaves behind: a listener notes
// the live count of the tracked allocator when a test starts and fails the
// test if the count grew by its end.
#pragma once

namespace qvtest {

// Exempts the running test from that check, for a test that keeps tracked
// blocks alive on purpose (a thread's error state, registry records, ...).
void keepTrackedBlocks();

}  // namespace qvtest
