// SPDX-License-Identifier: MIT
#include "support/leak_check.h"

#include "debug/block.h"

#include <gtest/gtest.h>

using namespace qv::debug;

namespace {

// Set by the running test's opt-out; the listener clears it at each start.
const char* g_keepsTrackedBlocks = nullptr;

class TrackedLeakListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        g_keepsTrackedBlocks = nullptr;
        liveAtStart_ = qv::debug::trackedLiveCount();
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        // A skipped test may stop before its opt-out or before its cleanup.
        if (info.result()->Skipped()) return;
        const int grown = qv::debug::trackedLiveCount() - liveAtStart_;
        if (g_keepsTrackedBlocks) {
            EXPECT_GT(grown, 0) << "the test says it keeps tracked blocks (" << g_keepsTrackedBlocks
                                << ") but left none: drop its QV_KEEPS_TRACKED_BLOCKS";
            return;
        }
        EXPECT_LE(grown, 0) << "the test left " << grown
                            << " tracked block(s) live; release them, or say why it keeps "
                               "them with QV_KEEPS_TRACKED_BLOCKS (support/leak_check.h)";
    }
    int liveAtStart_ = 0;
};

}  // namespace

namespace qvtest {
void keepTrackedBlocks(const char* why) {
    g_keepsTrackedBlocks = why;
    ::testing::Test::RecordProperty("keeps_tracked_blocks", why);
}
}  // namespace qvtest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TrackedLeakListener);
    return RUN_ALL_TESTS();
}
