// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QVAPI.h>

#include <chrono>
#include <cstring>
#include <string>

#include "debug/block.h"
#include "support/alloc_hooks.h"
#include "support/alloc_sweep.h"

using namespace qv::debug;

namespace {

struct Replace {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* result;
    uint32_t status;
};

void runReplace(const Replace& r) {
    SCOPED_TRACE(testing::Message() << '"' << r.text << "\" \"" << r.pattern << "\" -> \""
                                    << r.replacement << '"');
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    std::strcpy(buffer, r.text);
    EXPECT_EQ(r.status, QV_StrReplace(buffer, r.pattern, r.replacement));
    EXPECT_STREQ(r.result, buffer);
    EXPECT_EQ(0, trackedLiveCount()) << "the scratch block is released";
}

TEST(StrReplace, ReplacesEveryOccurrenceInPlace) {
    const Replace cases[] = {
        {"a-b-c", "-", "+", "a+b+c", QV_OK},
        {"hello world", "o", "0", "hell0 w0rld", QV_OK},
        {"a.b.", ".", "<->", "a<->b<->", QV_OK},      // grows, also at the very end
        {"one two", "one two", "x", "x", QV_OK},     // the whole text
        {"ab", "a", "a", "ab", QV_OK},               // the pattern as the first character
        {"abc", "x", "y", "abc", QV_STR_NOT_FOUND_ERR},
        {"abc", "", "y", "abc", QV_STR_NOT_FOUND_ERR},  // an empty pattern never matches
        {"", "a", "b", "", QV_STR_NOT_FOUND_ERR},
        {"Abc", "a", "x", "Abc", QV_STR_NOT_FOUND_ERR},  // case-sensitive
    };
    for (const Replace& r : cases) runReplace(r);
}

// The scan resumes one position after the start of each replacement.
TEST(StrReplace, ScanResumesInsideTheInsertedReplacement) {
    const Replace cases[] = {
        {"aaa", "aa", "b", "ba", QV_OK},       // overlapping occurrences: the first only
        {"abb", "ab", "xa", "xxa", QV_OK},     // begins in the replacement, ends after it
        {"aXa", "a", "ab", "abXab", QV_OK},
        {"aaaa", "a", "", "aa", QV_OK},        // the character after a removal is skipped
        {"aab", "a", "", "ab", QV_OK},
        {"xa", "a", "", "x", QV_OK},           // removal at the very end ends the scan
        {"a", "a", "", "", QV_OK},
        {"abX", "abc", "z", "abX", QV_STR_NOT_FOUND_ERR},  // the pattern outruns the text
        {"ab", "abc", "z", "ab", QV_STR_NOT_FOUND_ERR},
        {"xyzab", "abc", "z", "xyzab", QV_STR_NOT_FOUND_ERR},
    };
    for (const Replace& r : cases) runReplace(r);
}

// Such a replacement would create a fresh occurrence at every step and grow
// the text without end; it is refused before anything changes.
TEST(StrReplace, RefusesAReplacementHoldingThePatternBeyondItsStart) {
    const Replace cases[] = {
        {"xax", "a", "ba", "xax", QV_INVALIDPARAMERR},
        {"ab", "a", "aa", "ab", QV_INVALIDPARAMERR},
        {"abab", "ab", "xabx", "abab", QV_INVALIDPARAMERR},
        {"zzz", "a", "ba", "zzz", QV_INVALIDPARAMERR},  // refused whatever the text
    };
    for (const Replace& r : cases) runReplace(r);
}

// The scratch block of the k-th replacement cannot be had: the call stops
// there, with the replacements before it complete and the text whole.
TEST(StrReplace, ScratchFailureStopsWithTheTextWhole) {
    QV_REQUIRE_ALLOC_HOOKS();
    // Warm up the allocation registry, then count the allocation calls that
    // one replacement makes.
    char warm[8] = "a-b";
    ASSERT_EQ(QV_OK, QV_StrReplace(warm, "-", "+"));
    const uint64_t before = qvtest::allocationCalls();
    std::strcpy(warm, "a-b");
    ASSERT_EQ(QV_OK, QV_StrReplace(warm, "-", "+"));
    const uint64_t perReplacement = qvtest::allocationCalls() - before;
    ASSERT_GE(perReplacement, 1u);

    const char* const expected[] = {"a-b-c-d", "a+b-c-d", "a+b+c-d"};
    bool stoppedAt[3] = {false, false, false};
    char buffer[16];
    qvtest::AllocationSweep()
        .before([&] {
            std::memset(buffer, '#', sizeof buffer);
            std::strcpy(buffer, "a-b-c-d");
        })
        .run([&] { return QV_StrReplace(buffer, "-", "+"); },
             [&](uint32_t status, const qvtest::SweepRun& run) {
                 EXPECT_EQ('#', buffer[8]);
                 EXPECT_EQ(0, trackedLiveCount());
                 if (status == QV_OK) {
                     EXPECT_STREQ("a+b+c+d", buffer);
                     return;
                 }
                 // Allocation n belongs to replacement (n - 1) / perReplacement.
                 const uint64_t k = (run.n - 1) / perReplacement;
                 ASSERT_LT(k, 3u);
                 EXPECT_EQ(QV_MEMORYERR, status);
                 EXPECT_STREQ(expected[k], buffer);
                 stoppedAt[k] = true;
             });
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(stoppedAt[k]) << "replacement " << k << " never stopped the call";
}

TEST(SleepMs, ZeroAndNegativeCountsReturnAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, QV_SleepMs(0));
    // As microseconds these would wrap to over an hour.
    EXPECT_EQ(0, QV_SleepMs(-1));
    EXPECT_EQ(0, QV_SleepMs(INT32_MIN));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SleepMs, SleepsAtLeastTheGivenMilliseconds) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, QV_SleepMs(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
