// SPDX-License-Identifier: MIT
// A host built on another C runtime shares our standard output's descriptor
// but not our stdio stream: it can neither flush that stream nor see what it
// holds. Whatever the library writes there must have reached the descriptor
// by the time the call returns, or it lands after the host's own later lines.
#include <QVAPI.h>

#include "debug/block.h"
#include "support/capture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Memory the test owns, dressed as a tracked block whose start lacks the site
// marker: the allocator names it and leaves it alone.
struct UnmarkedBlock {
    alignas(8) unsigned char bytes[64] = {};
    UnmarkedBlock() {
        const uint32_t headerLength = 24;
        std::memcpy(payload() - 4, &headerLength, sizeof headerLength);
    }
    unsigned char* payload() { return bytes + 32; }
};

struct Writer {
    const char* what;
    std::function<void()> call;
};

TEST(ConsoleOrder, EveryStandardOutputWriteHasArrivedWhenTheCallReturns) {
    qvtest::TempDir dir;
    const std::string missing = dir.file("no-such-folder/f.bin");
    void* live = nullptr;
    const Writer kWriters[] = {
        {"a release of NULL", [] { QV_DebugFree(nullptr, "host.c", 7); }},
        {"a release of a block without its marker",
         [] {
             UnmarkedBlock b;
             QV_DebugFree(b.payload(), "host.c", 8);
         }},
        {"a re-allocation of a block without its marker",
         [] {
             UnmarkedBlock b;
             EXPECT_EQ(QV_DebugRealloc(b.payload(), 4, "host.c", 9), nullptr);
         }},
        {"a registration whose header is too long",
         [] {
             // The allocator never makes a header above 200 bytes (long names
             // keep their end); one made by hand, with a site tag in front.
             alignas(8) unsigned char big[256] = {};
             unsigned char* payload = big + 240;
             std::memcpy(payload - 201, "src:big.c1", 11);
             const uint32_t headerLength = 201;
             std::memcpy(payload - 4, &headerLength, sizeof headerLength);
             qv::debug::RegistryLock lock;
             EXPECT_TRUE(qv::debug::regMalloc(payload));
             qv::debug::unregMalloc(payload);
         }},
        {"the leak report's site lines", [] { QV_CheckMemLeak(); }},
        {"a hex dump without a line break", [] {
             const uint8_t data[3] = {1, 2, 3};
             QV_ShowHex(data, 3);
         }},
        {"a map's NULL value on release",
         [] {
             QV_HASHMAP* map = QV_HashmapNew();
             ASSERT_NE(map, nullptr);
             ASSERT_EQ(QV_HashmapPut(map, "k", nullptr), 0);
             QV_HashmapFreeAll(map);
         }},
        {"a file operation's trace line",
         [&] {
             QV_Writefile(missing.c_str(), reinterpret_cast<const uint8_t*>("x"), 1);
             QV_ErrClean();
         }},
    };
    live = QV_DebugMalloc(4, "lib/console.c", 3);
    ASSERT_NE(live, nullptr);
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.what);
        qvtest::OutputCapture capture;
        w.call();
        const std::string arrived = capture.arrivedOut();
        const qvtest::Captured all = capture.stop();
        EXPECT_FALSE(all.out.empty()) << "the case writes nothing to standard output";
        EXPECT_EQ(arrived, all.out);
    }
    QV_DebugFree(live, "lib/console.c", 4);
}

}  // namespace
