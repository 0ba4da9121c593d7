#include "support/leak_check.h"

#include "debug/debug.h"

#include <gtest/gtest.h>

namespace {

bool g_keepTrackedBlocks = false;

class TrackedLeakListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        g_keepTrackedBlocks = false;
        liveAtStart_ = trackedLiveCount();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        const int grown = trackedLiveCount() - liveAtStart_;
        if (g_keepTrackedBlocks) return;
        EXPECT_LE(grown, 0) << "the test left " << grown
                            << " tracked block(s) live; release them, or call "
                               "qvtest::keepTrackedBlocks() (support/leak_check.h) if it keeps "
                               "them on purpose";
    }
    int liveAtStart_ = 0;
};

}  // namespace

namespace qvtest {
void keepTrackedBlocks() { g_keepTrackedBlocks = true; }
}  // namespace qvtest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TrackedLeakListener);
    return RUN_ALL_TESTS();
}
