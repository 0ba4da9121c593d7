// SPDX-License-Identifier: MIT
// The tracked-leak check that the test main runs for every test. The two
// disabled cases fail on purpose; CTest runs each on its own and passes when
// it fails with the check's message (tests/CMakeLists.txt).
#include <QVAPI.h>

#include "debug/block.h"
#include "support/leak_check.h"

#include <gtest/gtest.h>

namespace {

TEST(LeakCheck, AStatedOptOutLetsATestKeepABlock) {
    QV_KEEPS_TRACKED_BLOCKS("shows that a stated opt-out is honoured");
    // Held where a leak checker at exit still finds it.
    static void* kept = nullptr;
    const int32_t live = qv::debug::trackedLiveCount();
    kept = QV_DebugMalloc(8, "kept.c", 1);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(qv::debug::trackedLiveCount(), live + 1);
}

TEST(LeakCheck, DISABLED_ABlockLeftLiveFailsTheTest) {
    ASSERT_NE(QV_DebugMalloc(8, "left.c", 1), nullptr);
}

TEST(LeakCheck, DISABLED_AnOptOutThatKeepsNothingFailsTheTest) {
    QV_KEEPS_TRACKED_BLOCKS("nothing, in fact");
    QV_DebugFree(QV_DebugMalloc(8, "released.c", 1), "released.c", 2);
}

}  // namespace
