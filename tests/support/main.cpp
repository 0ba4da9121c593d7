#include "support/leak_check.h"

#include "debug/debug.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace qv::debug;

namespace {

// Built on first use: files register from their static initialisers.
std::set<std::string>& checkedFiles() {
    static std::set<std::string> files;
    return files;
}

bool g_keepTrackedBlocks = false;

class TrackedLeakListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        g_keepTrackedBlocks = false;
        liveAtStart_ = trackedLiveCount();
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (g_keepTrackedBlocks || !info.file() || checkedFiles().count(info.file()) == 0) return;
        const int grown = trackedLiveCount() - liveAtStart_;
        EXPECT_LE(grown, 0) << "the test left " << grown
                            << " tracked block(s) live; release them, or call "
                               "qvtest::keepTrackedBlocks() (support/leak_check.h) if it keeps "
                               "them on purpose";
    }
    int liveAtStart_ = 0;
};

}  // namespace

namespace qvtest {
bool checkTrackedLeaksIn(const char* file) { return checkedFiles().insert(file).second; }
void keepTrackedBlocks() { g_keepTrackedBlocks = true; }
}  // namespace qvtest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TrackedLeakListener);
    return RUN_ALL_TESTS();
}
