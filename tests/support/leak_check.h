// A check for tracked blocks that a test leaves behind: a listener notes the
// live count of the tracked allocator when a test starts and fails the test
// if the count grew by its end.
//
// A test file opts in with QV_CHECK_TRACKED_LEAKS_IN_THIS_FILE() at namespace
// scope. Opting in is per file because some families keep tracked blocks by
// design (a thread's error state lives until it is cleared or the thread ends).
#pragma once

namespace qvtest {

// Puts the tests defined in the named source file under the check.
bool checkTrackedLeaksIn(const char* file);

// Exempts the running test from the check, for a test that keeps tracked
// blocks alive on purpose.
void keepTrackedBlocks();

}  // namespace qvtest

#define QV_CHECK_TRACKED_LEAKS_IN_THIS_FILE() \
    [[maybe_unused]] static const bool qvTrackedLeakCheck_ = ::qvtest::checkTrackedLeaksIn(__FILE__)
