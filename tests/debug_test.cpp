// The tracked allocator and its allocation registry.
#include <QVAPI.h>

#include "debug/debug.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(TrackedBlock, LayoutNamesTheSiteAndGuardsTheEnd) {
    constexpr size_t kLen = 10;
    auto* p = static_cast<unsigned char*>(QV_DebugMalloc(kLen, "../src/app/main.c", 42));
    ASSERT_NE(p, nullptr);
    const unsigned char* start = p - 29;
    EXPECT_STREQ(reinterpret_cast<const char*>(start), "src:/app/main.c42");
    uint32_t word;
    std::memcpy(&word, start + 21, 4);
    EXPECT_EQ(word, 10u);
    std::memcpy(&word, start + 25, 4);
    EXPECT_EQ(word, 29u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[kLen + i], 0x77);
    auto out = qvtest::capture([&] { QV_DebugFree(p, "x.c", 1); });
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(trackedLiveCount(), 0);
}

TEST(LeakReport, NamesTheLiveBlocksSite) {
    void* p = QV_DebugMalloc(10, "lib/util.c", 7);
    auto out = qvtest::capture([] { QV_CheckMemLeak(); });
    EXPECT_EQ(out.err, "mem use cnt:1\r\n");
    EXPECT_EQ(out.out, "mem Leak:1:src:lib/util.c7;checkMemOk.\r\n");
    QV_DebugFree(p, "lib/util.c", 8);
    out = qvtest::capture([] { QV_CheckMemLeak(); });
    EXPECT_EQ(out.err, "mem use cnt:0\r\n");
    EXPECT_EQ(out.out, "");
}

}  // namespace
