// SPDX-License-Identifier: MIT
// The tracked allocator and its allocation registry with the leak report.
#include <QVAPI.h>

#include "debug/block.h"
#include "debug/live_index.h"
#include "platform/platform.h"
#include "hashmap/hashmap.h"
#include "support/alloc_hooks.h"
#include "support/alloc_sweep.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

using namespace qv::debug;

namespace {

using qvtest::capture;

uint32_t wordAt(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void putWord(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

unsigned char* bytesOf(void* p) { return static_cast<unsigned char*>(p); }

std::string reportOut() { return capture([] { QV_CheckMemLeak(); }).out; }

// ---------------------------------------------------------------- layout

struct LayoutCase {
    const char* file;
    int32_t line;
    const char* tag;
    size_t headerLength;
};

constexpr LayoutCase kLayouts[] = {
    {"../src/app/main.c", 42, "src:/app/main.c42", 29},
    {"lib/util.c", 7, "src:lib/util.c7", 28},
    {"a.c", 99999, "src:a.c99999", 21},
    {"a.c", -9999, "src:a.c-9999", 21},
    {"x/src/y/src/z.c", 1, "src:/y/src/z.c1", 28},
    {"a.c", 0, "src:a.c0", 21},
    // Beyond the five characters of the tag area: cut, never written past it.
    {"a.c", 123456, "src:a.c12345", 21},
    {"a.c", INT32_MIN, "src:a.c-2147", 21},
};

TEST(TrackedBlock, HeaderNamesTheSiteAndAGuardFollowsThePayload) {
    constexpr uint64_t kLen = 10;
    for (const auto& c : kLayouts) {
        SCOPED_TRACE(c.tag);
        auto* p = bytesOf(QV_DebugMalloc(kLen, c.file, c.line));
        ASSERT_NE(p, nullptr);
        const unsigned char* start = p - c.headerLength;
        const size_t tagArea = c.headerLength - 8;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(start)), c.tag);
        for (size_t i = std::strlen(c.tag); i < tagArea; ++i) EXPECT_EQ(start[i], 0) << i;
        EXPECT_EQ(wordAt(start + tagArea), kLen);
        EXPECT_EQ(wordAt(start + tagArea + 4), c.headerLength);
        EXPECT_EQ(wordAt(p + kLen), 0x77777777u);
        const auto out = capture([&] { QV_DebugFree(p, "x.c", 1); });
        EXPECT_EQ(out.out, "");
    }
    EXPECT_EQ(trackedLiveCount(), 0);
}

TEST(TrackedBlock, LengthZeroGivesNullAndTouchesNothing) {
    const auto out = capture([] {
        EXPECT_EQ(QV_DebugMalloc(0, "a.c", 1), nullptr);
        EXPECT_EQ(QV_DebugZalloc(0, "a.c", 1), nullptr);
        EXPECT_EQ(QV_DebugRealloc(nullptr, 0, "a.c", 1), nullptr);
    });
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(trackedLiveCount(), 0);
}

TEST(TrackedBlock, ZallocClearsThePayloadOfAReusedBlock) {
    constexpr size_t kLen = 64;
    void* dirty = QV_DebugMalloc(kLen, "lib/util.c", 7);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, kLen);
    QV_DebugFree(dirty, "lib/util.c", 8);
    auto* p = bytesOf(QV_DebugZalloc(kLen, "lib/util.c", 7));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < kLen; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_STREQ(reinterpret_cast<const char*>(p - 28), "src:lib/util.c7");
    EXPECT_EQ(wordAt(p + kLen), 0x77777777u);
    QV_DebugFree(p, "lib/util.c", 9);
}

// Regression: a length of 2^32 or more wrapped in the 32-bit length word, and
// the header, payload and guard were written past a short block.
TEST(TrackedBlock, LengthBeyondTheLengthWordAllocatesNothing) {
    QV_REQUIRE_ALLOC_HOOKS();
    for (uint64_t len : {uint64_t{1} << 32, (uint64_t{1} << 32) + 1, UINT64_MAX}) {
        SCOPED_TRACE(len);
        const uint64_t calls = qvtest::allocationCalls();
        EXPECT_EQ(QV_DebugMalloc(len, "a.c", 1), nullptr);
        EXPECT_EQ(QV_DebugZalloc(len, "a.c", 1), nullptr);
        EXPECT_EQ(qvtest::allocationCalls(), calls);
    }
    EXPECT_EQ(trackedLiveCount(), 0);
}

// ---------------------------------------------------------------- release

TEST(TrackedFree, NullPointerIsNamedWithTheStrippedCallerSite) {
    const auto out = capture([] { QV_DebugFree(nullptr, "../src/app/main.c", 5); });
    EXPECT_EQ(out.out, "errFree(NULL ptr):/app/main.c\r\nline:5\r\n");
    EXPECT_EQ(trackedLiveCount(), 0);
}

TEST(TrackedFree, AOneByteOverrunIsNamedAndTheBlockStillReleased) {
    auto* p = bytesOf(QV_DebugMalloc(10, "../src/app/main.c", 42));
    ASSERT_NE(p, nullptr);
    p[10] = 'x';
    const int64_t balance = qvtest::allocationBalance();
    int64_t released = 0;  // taken before the captured text holds blocks of its own
    const auto out = capture([&] {
        QV_DebugFree(p, "../src/app/free.c", 77);
        released = balance - qvtest::allocationBalance();
    });
    EXPECT_EQ(out.out, "errFree(overstackflow):/app/free.c\r\nline:77\r\norigInfo=src:/app/main.c42\r\n");
    EXPECT_EQ(trackedLiveCount(), 0);
    if (qvtest::allocHooksAvailable()) {
        // The block, and the record of its site, whose only block it was.
        EXPECT_EQ(released, 2);
    }
    EXPECT_EQ(reportOut(), "");
}

// A stand-in for a damaged block, in memory the test owns: the allocator must
// print its message and neither unregister nor release it (a release of this
// stack memory would crash). No tracked allocation made it, so only the
// header length in front of the pointer is read, by a read that cannot
// fault: above 200 (or negative) it is named with the length message, and
// otherwise with the head message, whatever lies where it leads.
struct FakeBlock {
    alignas(8) unsigned char bytes[64] = {};
    unsigned char* payload() { return bytes + 32; }
    void setHeaderLength(uint32_t h) { putWord(payload() - 4, h); }
};

struct DamageCase {
    const char* what;
    uint32_t headerLength;  // written at p - 4
    bool lengthMessage;     // named with the length message, not the head message
};

const DamageCase kDamage[] = {
    // Far beyond the block: reading through that start would fault.
    {"length above 200", 0xF0000000u, true},
    {"length 201", 201, true},
    {"no src at the start", 24, false},
    // A site tag where the length leads: still no block of ours.
    {"src at the start", 8, false},
    // Read as signed, this header is negative.
    {"negative length", 0xFFFFFFFFu, true},
};

constexpr char kForeignFreeMessage[] = "errFree(head err):/app/f.c\r\nline:3\r\n";
constexpr char kForeignReallocMessage[] = "errReAlloc(head err):../src/app/f.c\r\nline:3\r\n";
constexpr char kLengthFreeMessage[] = "errFree(len err):/app/f.c\r\nline:3\r\n";
constexpr char kLengthReallocMessage[] = "errReAlloc(len err):../src/app/f.c\r\nline:3\r\n";

TEST(TrackedFree, ADamagedHeaderIsNamedAndNothingMoreDone) {
    QV_REQUIRE_ALLOC_HOOKS();
    for (const auto& c : kDamage) {
        SCOPED_TRACE(c.what);
        FakeBlock block;
        std::memcpy(block.payload() - 8, "src:", 4);
        block.setHeaderLength(c.headerLength);
        int64_t balance = 0;
        uint64_t calls = 0;
        const auto out = capture([&] {
            balance = qvtest::allocationBalance();
            calls = qvtest::allocationCalls();
            QV_DebugFree(block.payload(), "../src/app/f.c", 3);
            // stdout may take a buffer of its own at its first use.
            std::fflush(stdout);
            balance -= qvtest::allocationBalance();
            calls = qvtest::allocationCalls() - calls;
        });
        EXPECT_EQ(out.out, c.lengthMessage ? kLengthFreeMessage : kForeignFreeMessage);
        EXPECT_EQ(balance, 0);
        EXPECT_LE(calls, 1u);
        EXPECT_EQ(trackedLiveCount(), 0);
    }
}

TEST(TrackedRealloc, ADamagedHeaderIsNamedUnstrippedAndGivesNull) {
    for (const auto& c : kDamage) {
        SCOPED_TRACE(c.what);
        FakeBlock block;
        std::memcpy(block.payload() - 8, "src:", 4);
        block.setHeaderLength(c.headerLength);
        void* result = &block;
        const auto out = capture([&] { result = QV_DebugRealloc(block.payload(), 16, "../src/app/f.c", 3); });
        EXPECT_EQ(out.out, c.lengthMessage ? kLengthReallocMessage : kForeignReallocMessage);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(trackedLiveCount(), 0);
    }
}

// ---------------------------------------------------------------- re-allocation

TEST(TrackedRealloc, NullPointerAllocatesAndRegisters) {
    auto* p = bytesOf(QV_DebugRealloc(nullptr, 10, "lib/util.c", 7));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(p - 28), "src:lib/util.c7");
    EXPECT_EQ(trackedLiveCount(), 1);
    QV_DebugFree(p, "lib/util.c", 8);
    EXPECT_EQ(trackedLiveCount(), 0);
}

TEST(TrackedRealloc, KeepsContentsAndTheFirstSitesTag) {
    auto* p = bytesOf(QV_DebugMalloc(8, "lib/util.c", 7));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "12345678", 8);
    auto* q = bytesOf(QV_DebugRealloc(p, 4000, "other/site.c", 99));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::memcmp(q, "12345678", 8), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(q - 28), "src:lib/util.c7");
    EXPECT_EQ(wordAt(q - 8), 4000u);
    EXPECT_EQ(wordAt(q + 4000), 0x77777777u);
    EXPECT_EQ(trackedLiveCount(), 1);
    EXPECT_EQ(reportOut(), "mem Leak:1:src:lib/util.c7;checkMemOk.\r\n");
    const auto out = capture([&] { QV_DebugFree(q, "x.c", 1); });
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(trackedLiveCount(), 0);
}

TEST(TrackedRealloc, LengthZeroLeavesAnEmptyPayloadWithItsGuard) {
    auto* p = bytesOf(QV_DebugMalloc(10, "lib/util.c", 7));
    ASSERT_NE(p, nullptr);
    auto* q = bytesOf(QV_DebugRealloc(p, 0, "lib/util.c", 8));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(wordAt(q - 8), 0u);
    EXPECT_EQ(wordAt(q), 0x77777777u);
    const auto out = capture([&] { QV_DebugFree(q, "x.c", 1); });
    EXPECT_EQ(out.out, "");
}

// Regression: a move used to leave the site record naming the released
// payload, which the leak report then read. The report must inspect the
// moved block: an overrun there shows.
TEST(TrackedRealloc, AMoveRefreshesTheSitesNewestBlock) {
    auto* p = bytesOf(QV_DebugMalloc(16, "lib/util.c", 7));
    ASSERT_NE(p, nullptr);
    // Large enough to come from elsewhere: the block moves.
    constexpr int32_t kLarge = 1 << 20;
    auto* q = bytesOf(QV_DebugRealloc(p, kLarge, "lib/util.c", 8));
    ASSERT_NE(q, nullptr);
    ASSERT_NE(q, p);
    EXPECT_EQ(reportOut(), "mem Leak:1:src:lib/util.c7;checkMemOk.\r\n");
    q[kLarge] = 0;
    EXPECT_EQ(reportOut(),
              "mem Leak:1:src:lib/util.c7;err iteraMap(overstackflow):origInfo=src:lib/util.c7;\r\n");
    q[kLarge] = 0x77;
    QV_DebugFree(q, "lib/util.c", 9);
}

TEST(TrackedRealloc, AMoveLeavesANewerBlockOfTheSiteNamed) {
    void* older = QV_DebugMalloc(16, "lib/util.c", 7);
    auto* newer = bytesOf(QV_DebugMalloc(16, "lib/util.c", 7));
    ASSERT_NE(older, nullptr);
    ASSERT_NE(newer, nullptr);
    void* moved = QV_DebugRealloc(older, 1 << 20, "lib/util.c", 8);
    ASSERT_NE(moved, nullptr);
    newer[16] = 0;  // only the newest block is inspected
    EXPECT_EQ(reportOut(),
              "mem Leak:2:src:lib/util.c7;err iteraMap(overstackflow):origInfo=src:lib/util.c7;\r\n");
    newer[16] = 0x77;
    QV_DebugFree(moved, "lib/util.c", 9);
    QV_DebugFree(newer, "lib/util.c", 9);
}

// Regression: a negative length, or one whose block would pass the signed
// 32-bit size, wrapped the block size and wrote past a short block.
TEST(TrackedRealloc, ALengthTheBlockSizeCannotHoldChangesNothing) {
    QV_REQUIRE_ALLOC_HOOKS();
    auto* p = bytesOf(QV_DebugMalloc(8, "lib/util.c", 7));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "contents", 8);
    constexpr int32_t kHeader = 28;
    constexpr int32_t kGuard = 4;
    for (int32_t len : {-1, INT32_MIN, INT32_MAX - kHeader - kGuard + 1, INT32_MAX}) {
        SCOPED_TRACE(len);
        const uint64_t calls = qvtest::allocationCalls();
        EXPECT_EQ(QV_DebugRealloc(p, len, "lib/util.c", 8), nullptr);
        EXPECT_EQ(qvtest::allocationCalls(), calls);
    }
    EXPECT_EQ(QV_DebugRealloc(nullptr, -1, "lib/util.c", 8), nullptr);
    EXPECT_EQ(std::memcmp(p, "contents", 8), 0);
    EXPECT_EQ(wordAt(p - 8), 8u);
    EXPECT_EQ(wordAt(p + 8), 0x77777777u);
    EXPECT_EQ(trackedLiveCount(), 1);
    const auto out = capture([&] { QV_DebugFree(p, "x.c", 1); });
    EXPECT_EQ(out.out, "");
}

TEST(TrackedRealloc, WithoutMemoryTheOldBlockStaysValidAndRegistered) {
    QV_REQUIRE_ALLOC_HOOKS();
    auto* p = bytesOf(QV_DebugMalloc(8, "lib/util.c", 7));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "contents", 8);
    const int64_t balance = qvtest::allocationBalance();
    void* q;
    {
        qvtest::FailNthAllocation fail(1);
        q = QV_DebugRealloc(p, 1 << 20, "lib/util.c", 8);
    }
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(qvtest::allocationBalance(), balance);
    EXPECT_EQ(std::memcmp(p, "contents", 8), 0);
    EXPECT_EQ(wordAt(p + 8), 0x77777777u);
    EXPECT_EQ(reportOut(), "mem Leak:1:src:lib/util.c7;checkMemOk.\r\n");
    QV_DebugFree(p, "lib/util.c", 9);
    EXPECT_EQ(trackedLiveCount(), 0);
}

// ---------------------------------------------------------------- zeroize

TEST(Zeroize, ClearsExactlyTheGivenBytes) {
    unsigned char buf[8];
    std::memset(buf, 0xCC, sizeof buf);
    QV_Zeroize(buf + 1, 0);
    EXPECT_EQ(buf[1], 0xCC);
    QV_Zeroize(buf + 1, 6);
    const unsigned char expected[8] = {0xCC, 0, 0, 0, 0, 0, 0, 0xCC};
    EXPECT_EQ(std::memcmp(buf, expected, sizeof buf), 0);
}

// ---------------------------------------------------------------- leak report

TEST(LeakReport, WithNothingLivePrintsOnlyTheCount) {
    EXPECT_EQ(capture([] { QV_CheckMemLeak(); }).err, "mem use cnt:0\r\n");
    void* p = QV_DebugMalloc(4, "a.c", 1);
    QV_DebugFree(p, "a.c", 2);
    const auto out = capture([] { QV_CheckMemLeak(); });
    EXPECT_EQ(out.err, "mem use cnt:0\r\n");
    EXPECT_EQ(out.out, "");
}

TEST(LeakReport, NamesALiveBlocksSiteOnStdoutAndTheCountOnStderr) {
    void* p = QV_DebugMalloc(10, "lib/util.c", 7);
    const auto out = capture([] { QV_CheckMemLeak(); });
    EXPECT_EQ(out.err, "mem use cnt:1\r\n");
    EXPECT_EQ(out.out, "mem Leak:1:src:lib/util.c7;checkMemOk.\r\n");
    QV_DebugFree(p, "lib/util.c", 8);
}

TEST(LeakReport, AReleaseAtASiteLeavesItsNewestBlockUnchecked) {
    void* first = QV_DebugMalloc(10, "lib/util.c", 7);
    void* second = QV_DebugMalloc(10, "lib/util.c", 7);
    QV_DebugFree(first, "lib/util.c", 8);
    EXPECT_EQ(reportOut(), "mem Leak:1:src:lib/util.c7;noCheckMem.\r\n");
    QV_DebugFree(second, "lib/util.c", 8);
    // Every block of the site released: the site is gone from the report.
    void* other = QV_DebugMalloc(10, "b.c", 1);
    EXPECT_EQ(reportOut(), "mem Leak:1:src:b.c1;checkMemOk.\r\n");
    QV_DebugFree(other, "b.c", 2);
}

TEST(LeakReport, SitesWithEqualTagsShareARecord) {
    void* p = QV_DebugMalloc(10, "a.c1", 2);
    void* q = QV_DebugMalloc(10, "a.c", 12);
    EXPECT_EQ(reportOut(), "mem Leak:2:src:a.c12;checkMemOk.\r\n");
    QV_DebugFree(p, "x.c", 1);
    QV_DebugFree(q, "x.c", 1);
}

TEST(LeakReport, NamesAnOverrunOfTheNewestBlock) {
    auto* p = bytesOf(QV_DebugMalloc(10, "lib/util.c", 7));
    p[10] = 0;
    EXPECT_EQ(reportOut(),
              "mem Leak:1:src:lib/util.c7;err iteraMap(overstackflow):origInfo=src:lib/util.c7;\r\n");
    p[10] = 0x77;
    QV_DebugFree(p, "lib/util.c", 8);
}

TEST(LeakReport, NamesADamagedHeaderOfTheNewestBlock) {
    auto* p = bytesOf(QV_DebugMalloc(10, "lib/util.c", 7));
    const uint32_t header = wordAt(p - 4);
    // A header length pointing far outside: reading through it would fault.
    putWord(p - 4, 0xF0000000u);
    EXPECT_EQ(reportOut(), "mem Leak:1:src:lib/util.c7;err iteraMap(len err);\r\n");
    putWord(p - 4, header);
    unsigned char* start = p - header;
    start[0] = 'S';
    EXPECT_EQ(reportOut(), "mem Leak:1:src:lib/util.c7;err iteraMap(head err);\r\n");
    // The block is known, so its payload length is tested against it even
    // though its tag is damaged: the guard it leads to is tested too.
    p[10] = 0;
    EXPECT_EQ(reportOut(),
              "mem Leak:1:src:lib/util.c7;err iteraMap(head err);"
              "err iteraMap(overstackflow):origInfo=Src:lib/util.c7;\r\n");
    start[0] = 's';
    EXPECT_EQ(reportOut(),
              "mem Leak:1:src:lib/util.c7;err iteraMap(overstackflow):origInfo=src:lib/util.c7;\r\n");
    p[10] = 0x77;
    QV_DebugFree(p, "lib/util.c", 8);
}

TEST(LeakReport, ListsSitesInSlotOrderNotAllocationOrder) {
    const char* tags[] = {"src:a.c1", "src:b.c1"};
    const bool aFirst = qv::hashmap::homeSlot(tags[0], 256) < qv::hashmap::homeSlot(tags[1], 256);
    ASSERT_NE(qv::hashmap::homeSlot(tags[0], 256), qv::hashmap::homeSlot(tags[1], 256));
    // Allocate the later slot first.
    void* p = QV_DebugMalloc(4, aFirst ? "b.c" : "a.c", 1);
    void* q = QV_DebugMalloc(4, aFirst ? "a.c" : "b.c", 1);
    const std::string a = "mem Leak:1:src:a.c1;checkMemOk.\r\n";
    const std::string b = "mem Leak:1:src:b.c1;checkMemOk.\r\n";
    EXPECT_EQ(reportOut(), aFirst ? a + b : b + a);
    QV_DebugFree(p, "x.c", 1);
    QV_DebugFree(q, "x.c", 1);
}

// ---------------------------------------------------------------- registry

TEST(Registry, NamesHeadersThatFailTheirTestsAtRegistration) {
    // The allocator itself never makes a header above 200 bytes (long names
    // are cut); one made by hand, with a site tag in front.
    alignas(8) unsigned char big[256] = {};
    unsigned char* payload = big + 240;
    std::memcpy(payload - 201, "src:big.c1", 11);
    putWord(payload - 4, 201);
    auto out = capture([&] {
        RegistryLock lock;
        EXPECT_TRUE(regMalloc(payload));
    });
    EXPECT_EQ(out.out, "err regMalloc(len err)\r\n");
    {
        RegistryLock lock;
        unregMalloc(payload);
    }

    FakeBlock fake;
    std::memcpy(fake.bytes + 8, "xyz", 4);
    fake.setHeaderLength(24);
    out = capture([&] {
        RegistryLock lock;
        regMalloc(fake.payload());
    });
    EXPECT_EQ(out.out, "err regMalloc(head err)\r\n");
    {
        RegistryLock lock;
        unregMalloc(fake.payload());
    }
    EXPECT_EQ(trackedLiveCount(), 0);
}

TEST(Registry, FreeWithoutARegistryReturnsZeroAndDoesNothing) {
    EXPECT_EQ(QV_FreeMemUseHash(), 0);
    EXPECT_EQ(QV_FreeMemUseHash(), 0);
    void* p = QV_DebugMalloc(4, "a.c", 1);
    EXPECT_EQ(QV_FreeMemUseHash(), 0);
    EXPECT_EQ(QV_FreeMemUseHash(), 0);
    EXPECT_EQ(trackedLiveCount(), 1);
    capture([&] { QV_DebugFree(p, "a.c", 2); });
    QV_FreeMemUseHash();
}

TEST(Registry, AReleaseAfterTheRegistryWasFreedIsNamedAndCounted) {
    void* p = QV_DebugMalloc(10, "lib/util.c", 7);
    ASSERT_EQ(QV_FreeMemUseHash(), 0);
    EXPECT_EQ(trackedLiveCount(), 1);  // the count survives the registry
    void* keep = QV_DebugMalloc(10, "b.c", 1);
    const auto out = capture([&] { QV_DebugFree(p, "lib/util.c", 8); });
    EXPECT_EQ(out.out, "unregMalloc err(unExist src):-1:src:lib/util.c7\r\n");
    EXPECT_EQ(trackedLiveCount(), 1);
    const std::string minus = "mem Leak:-1:src:lib/util.c7;noCheckMem.\r\n";
    const std::string b = "mem Leak:1:src:b.c1;checkMemOk.\r\n";
    const bool minusFirst =
        qv::hashmap::homeSlot("src:lib/util.c7", 256) < qv::hashmap::homeSlot("src:b.c1", 256);
    EXPECT_EQ(reportOut(), minusFirst ? minus + b : b + minus);
    // Bringing a negative site back to 0 keeps its record.
    void* again = QV_DebugMalloc(10, "lib/util.c", 7);
    const std::string zero = "mem Leak:0:src:lib/util.c7;checkMemOk.\r\n";
    EXPECT_EQ(reportOut(), minusFirst ? zero + b : b + zero);
    QV_DebugFree(again, "x.c", 1);
    QV_DebugFree(keep, "x.c", 1);
    QV_FreeMemUseHash();
}

// A block made before the registry was discarded is found by its site tag,
// as before; when that brings the site's new record to 0, the record goes,
// and the site's newer block meets no record at its release either.
TEST(Registry, ABlockOfADiscardedRegistryCountsAtItsSitesNewRecord) {
    void* old = QV_DebugMalloc(10, "lib/util.c", 7);
    ASSERT_EQ(QV_FreeMemUseHash(), 0);
    void* newer = QV_DebugMalloc(10, "lib/util.c", 7);
    EXPECT_EQ(capture([&] { QV_DebugFree(old, "x.c", 1); }).out, "");
    EXPECT_EQ(reportOut(), "");
    EXPECT_EQ(capture([&] { QV_DebugFree(newer, "x.c", 2); }).out,
              "unregMalloc err(unExist src):-1:src:lib/util.c7\r\n");
    EXPECT_EQ(trackedLiveCount(), 0);
    QV_FreeMemUseHash();
}

// Two sites' lines in the order of their records in a fresh registry's map.
std::string inSlotOrder(const char* tagA, const std::string& lineA, const char* tagB,
                        const std::string& lineB) {
    return qv::hashmap::homeSlot(tagA, 256) < qv::hashmap::homeSlot(tagB, 256) ? lineA + lineB
                                                                                : lineB + lineA;
}

// Regression: a release after a discard made the site's new record count -1;
// two new blocks brought it to 0 and then 1 under that record, and the
// release of the second took the record out of the map and freed it while
// the first still named it. The first's release then wrote into the freed
// record (a heap use after free, or a count in a newer site's record). A
// block whose record left the map is counted by its tag, as one from a
// discarded registry is.
TEST(Registry, ABlockWhoseRecordLeftTheMapIsCountedByItsTag) {
    const std::string unknown = "unregMalloc err(unExist src):-1:src:x.c1\r\n";
    void* a = QV_DebugMalloc(8, "x.c", 1);
    ASSERT_EQ(QV_FreeMemUseHash(), 0);
    EXPECT_EQ(capture([&] { QV_DebugFree(a, "x.c", 2); }).out, unknown);
    void* b = QV_DebugMalloc(8, "x.c", 1);  // the record's count: 0
    void* c = QV_DebugMalloc(8, "x.c", 1);  // 1
    EXPECT_EQ(capture([&] { QV_DebugFree(c, "x.c", 3); }).out, "");  // 0: the record goes
    void* y = QV_DebugMalloc(8, "y.c", 1);
    EXPECT_EQ(capture([&] { QV_DebugFree(b, "x.c", 4); }).out, unknown);
    const auto out = capture([] { QV_CheckMemLeak(); });
    EXPECT_EQ(out.err, "mem use cnt:1\r\n");
    EXPECT_EQ(out.out, inSlotOrder("src:y.c1", "mem Leak:1:src:y.c1;checkMemOk.\r\n", "src:x.c1",
                                   "mem Leak:-1:src:x.c1;noCheckMem.\r\n"));
    QV_DebugFree(y, "y.c", 2);
    QV_FreeMemUseHash();
}

// The index work of one release, on average over count releases that work()
// makes.
template <typename Work>
double workPerRelease(size_t count, Work work) {
    uint64_t before;
    {
        RegistryLock lock;
        before = indexWork();
    }
    capture(work);
    RegistryLock lock;
    return double(indexWork() - before) / double(count);
}

// Regression: a release of a block that outlived a discard walked the whole
// index whenever the record it met had a count of 1, so that releasing them
// all took time in the square of their number. A release costs the same at
// any number of live blocks: the index work of one at 8n blocks stays within
// a small factor of that at n (a walk would make it 8).
TEST(Registry, AReleaseAfterADiscardCostsTheSameAtEightTimesTheBlocks) {
    constexpr size_t kSmall = 1000;
    constexpr size_t kFactor = 8;
    // n sites, each with a block from before the discard and one from after;
    // the old ones are released.
    const auto oldBlocksOfManySites = [](size_t n) {
        std::vector<void*> old(n), newer(n);
        for (size_t i = 0; i < n; ++i) old[i] = QV_DebugMalloc(8, "many.c", static_cast<int32_t>(i));
        EXPECT_EQ(QV_FreeMemUseHash(), 0);
        for (size_t i = 0; i < n; ++i) newer[i] = QV_DebugMalloc(8, "many.c", static_cast<int32_t>(i));
        const double work = workPerRelease(n, [&] {
            for (void* p : old) QV_DebugFree(p, "many.c", -1);
        });
        for (void* p : newer) QV_DebugFree(p, "many.c", -2);
        QV_FreeMemUseHash();
        return work;
    };
    // One site with n blocks from before the discard: a round makes a new
    // block and releases the oldest.
    const auto roundsAtOneSite = [](size_t n) {
        std::vector<void*> live(n);
        for (size_t i = 0; i < n; ++i) live[i] = QV_DebugMalloc(8, "one.c", 1);
        EXPECT_EQ(QV_FreeMemUseHash(), 0);
        const double work = workPerRelease(n, [&] {
            for (size_t i = 0; i < n; ++i) {
                void* oldest = live[i];
                live[i] = QV_DebugMalloc(8, "one.c", 1);
                QV_DebugFree(oldest, "one.c", 2);
            }
        });
        capture([&] {
            for (void* p : live) QV_DebugFree(p, "one.c", 3);
        });
        QV_FreeMemUseHash();
        return work;
    };
    const struct {
        const char* what;
        double (*cost)(size_t);
    } kCases[] = {{"an old block at each of n sites", +oldBlocksOfManySites},
                  {"rounds at one site of n old blocks", +roundsAtOneSite}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const double small = c.cost(kSmall);
        const double large = c.cost(kSmall * kFactor);
        EXPECT_GT(small, 0.0);
        EXPECT_LT(large, 3.0 * small) << "n: " << small << " slots a release, 8n: " << large;
    }
}

// Rounds at one site whose blocks all come from before a discard: each
// release of an old block brings the site's new record to 0, while the new
// block still names it. Those records are merged into one per site, so that
// the rounds hold no more memory at their end than after the first few.
TEST(Registry, RoundsAfterADiscardLeaveOneRecordPerSite) {
    QV_REQUIRE_ALLOC_HOOKS();
    constexpr size_t kBlocks = 2000;
    std::vector<void*> live(kBlocks);
    for (auto& p : live) p = QV_DebugMalloc(8, "round.c", 1);
    ASSERT_EQ(QV_FreeMemUseHash(), 0);
    int64_t early = 0;
    capture([&] {
        for (size_t i = 0; i < kBlocks; ++i) {
            void* oldest = live[i];
            live[i] = QV_DebugMalloc(8, "round.c", 1);
            QV_DebugFree(oldest, "round.c", 2);
            if (i == 10) early = qvtest::allocationBalance();
        }
    });
    // The blocks come and go one for one; records would add one a round.
    EXPECT_LE(qvtest::allocationBalance(), early + 2);
    capture([&] {
        for (void* p : live) QV_DebugFree(p, "round.c", 3);
    });
    EXPECT_EQ(trackedLiveCount(), 0);
    QV_FreeMemUseHash();
}

// Each allocation of a scenario fails in turn, until the scenario no longer
// reaches the failing one. Whatever failed, the scenario must end with every
// block counted out and every byte of the system allocator given back; the
// registry is discarded after each run, so that its creation fails too.
// Returns how many allocations the scenario makes when nothing fails.
template <typename Scenario>
uint64_t failEachAllocation(Scenario scenario) {
    return qvtest::AllocationSweep().run(scenario,
                                         [](const qvtest::SweepRun&) { QV_FreeMemUseHash(); });
}

TEST(TrackedFailure, EveryAllocationOfMallocAndItsRegistryFailingOnce) {
    QV_REQUIRE_ALLOC_HOOKS();
    // The block, the registry's map and slot array, the site's record, the
    // page of record numbers, and the index's page table and first page.
    EXPECT_EQ(failEachAllocation([] {
                  void* p = QV_DebugMalloc(10, "lib/util.c", 7);
                  if (p) QV_DebugFree(p, "lib/util.c", 8);
              }),
              7u);
}

TEST(TrackedFailure, EveryAllocationOfZallocAndItsRegistryFailingOnce) {
    QV_REQUIRE_ALLOC_HOOKS();
    failEachAllocation([] {
        auto* p = bytesOf(QV_DebugZalloc(10, "lib/util.c", 7));
        if (!p) return;
        for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
        QV_DebugFree(p, "lib/util.c", 8);
    });
}

TEST(TrackedFailure, EveryAllocationOfReallocAndItsRegistryFailingOnce) {
    QV_REQUIRE_ALLOC_HOOKS();
    failEachAllocation([] {
        void* p = QV_DebugRealloc(nullptr, 10, "lib/util.c", 7);
        if (!p) return;
        std::memcpy(p, "0123456789", 10);
        void* q = QV_DebugRealloc(p, 1 << 16, "lib/util.c", 8);
        if (q) p = q;
        EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
        QV_DebugFree(p, "lib/util.c", 9);
    });
}

// The block is made before the registry is discarded, so its release meets a
// registry that has to be made again: the block must go back to the system
// however that goes.
TEST(TrackedFailure, EveryAllocationOfAReleaseAfterTheRegistryWasFreed) {
    QV_REQUIRE_ALLOC_HOOKS();
    QV_FreeMemUseHash();
    void* p = nullptr;
    qvtest::AllocationSweep()
        .before([&] {
            p = QV_DebugMalloc(10, "lib/util.c", 7);
            ASSERT_NE(p, nullptr);
            QV_FreeMemUseHash();
        })
        .run([&] { QV_DebugFree(p, "lib/util.c", 8); },
             [](const qvtest::SweepRun&) { QV_FreeMemUseHash(); });
}

// ---------------------------------------------------------------- the index of live blocks

// Payload pointers of no real block: the index never reads through them.
const void* fakePayload(uint64_t i) { return reinterpret_cast<const void*>(uintptr_t{0x10000} + 48 * i + 29); }

LiveBlock fakeBlock(uint64_t i) {
    return LiveBlock{fakePayload(i), static_cast<uint32_t>(18 + i % 183), static_cast<uint32_t>(i % LiveIndex::kMaxSiteNumbers)};
}

// Every entry of the model is found with what was entered, and a removed
// one is not.
void expectIndexHolds(LiveIndex& index, const std::unordered_map<uint64_t, bool>& model) {
    ASSERT_EQ(index.count(), size_t(std::count_if(model.begin(), model.end(), [](auto& e) { return e.second; })));
    for (const auto& [i, live] : model) {
        LiveBlock found;
        if (!live) {
            EXPECT_FALSE(index.find(fakePayload(i), &found)) << i;
            continue;
        }
        ASSERT_TRUE(index.find(fakePayload(i), &found)) << i;
        const LiveBlock want = fakeBlock(i);
        EXPECT_EQ(found.payload, want.payload);
        EXPECT_EQ(found.headerLength, want.headerLength);
        EXPECT_EQ(found.site, want.site);
    }
}

// Lookups and removals while a growth moves the entries over, at every
// point of the move: the growth from 256 slots begins at the 205th entry,
// and each step of the move is checked against a model.
TEST(LiveIndex, EveryEntryIsFoundAtEveryStepOfAGrowth) {
    LiveIndex index;
    std::unordered_map<uint64_t, bool> model;
    uint64_t next = 0;
    while (!index.moving()) {
        ASSERT_TRUE(index.insert(fakeBlock(next)));
        model[next++] = true;
    }
    EXPECT_EQ(next, 205u);
    // A step at each insertion and each removal, by turns.
    for (int step = 0; index.moving(); ++step) {
        SCOPED_TRACE(step);
        expectIndexHolds(index, model);
        if (step % 2) {
            ASSERT_TRUE(index.insert(fakeBlock(next)));
            model[next++] = true;
        } else {
            LiveBlock out;
            const uint64_t victim = uint64_t(step) * 7 % next;
            EXPECT_EQ(index.remove(fakePayload(victim), &out), model[victim]);
            model[victim] = false;
        }
    }
    expectIndexHolds(index, model);
    for (auto& [i, live] : model) {
        LiveBlock out;
        if (live) {
            EXPECT_TRUE(index.remove(fakePayload(i), &out));
        }
        live = false;
    }
    expectIndexHolds(index, model);
    index.release();
    EXPECT_EQ(index.bytesHeld(), 0u);
}

// Random insertions and removals through several growths, with pages of
// the largest size: against a model, and within the index's bounds of
// memory: no allocation above one page of 768 KiB, at most 48 bytes per
// entry while it fills.
TEST(LiveIndex, RandomWorkThroughSeveralGrowthsMatchesAModel) {
    LiveIndex index;
    std::unordered_map<uint64_t, bool> model;
    std::vector<uint64_t> live;
    std::mt19937_64 random(30);
    uint64_t next = 0;
    size_t checks = 0, checksWhileMoving = 0;
    constexpr size_t kEntries = 400000;
    while (index.count() < kEntries) {
        // Two insertions to one removal.
        if (live.empty() || random() % 3 != 0) {
            ASSERT_TRUE(index.insert(fakeBlock(next)));
            live.push_back(next);
            model[next++] = true;
        } else {
            const size_t k = random() % live.size();
            LiveBlock out;
            ASSERT_TRUE(index.remove(fakePayload(live[k]), &out));
            EXPECT_EQ(out.payload, fakePayload(live[k]));
            model[live[k]] = false;
            live[k] = live.back();
            live.pop_back();
        }
        if (index.count() >= 1000) {
            ASSERT_LE(index.bytesHeld(), 48 * index.count()) << index.count() << " entries";
        }
        if (next % 49999 == 0 || (index.moving() && random() % 20000 == 0)) {
            ++checks;
            checksWhileMoving += index.moving();
            expectIndexHolds(index, model);
        }
    }
    EXPECT_GT(checksWhileMoving, 0u);
    EXPECT_LE(index.largestAllocation(), size_t{768} << 10);
    expectIndexHolds(index, model);
    for (uint64_t i : live) {
        LiveBlock out;
        ASSERT_TRUE(index.remove(fakePayload(i), &out));
    }
    EXPECT_EQ(index.count(), 0u);
    index.release();
    EXPECT_EQ(index.bytesHeld(), 0u);
}

// A discard while the registry's index is moving its entries: the blocks
// stay known, and each is released by its tag.
TEST(LiveIndex, ADiscardDuringAGrowthLeavesEveryBlockKnown) {
    std::vector<void*> blocks;
    for (;;) {
        blocks.push_back(QV_DebugMalloc(8, "grow.c", int32_t(blocks.size() % 3)));
        RegistryLock lock;
        if (indexFigures().moving) break;
    }
    ASSERT_EQ(QV_FreeMemUseHash(), 0);
    EXPECT_EQ(trackedLiveCount(), int32_t(blocks.size()));
    void* newer = QV_DebugMalloc(8, "grow.c", 0);
    const auto out = capture([&] {
        for (void* p : blocks) QV_DebugFree(p, "grow.c", 9);
    });
    // Line 0's record counts the newer block, then the old ones down to
    // below 0; lines 1 and 2 meet no record at their first release.
    EXPECT_EQ(out.out, "unregMalloc err(unExist src):-1:src:grow.c1\r\nunregMalloc err(unExist src):-1:src:grow.c2\r\n"
                       "unregMalloc err(unExist src):-1:src:grow.c0\r\n");
    EXPECT_EQ(trackedLiveCount(), 1);
    QV_DebugFree(newer, "grow.c", 10);
    QV_FreeMemUseHash();
}

// ---------------------------------------------------------------- threads

constexpr int kThreads = 16;

// Runs work(i) for i = 0 to kThreads - 1, each in a thread of its own, all
// released at the same moment.
template <typename Work>
void runTogether(Work work) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            work(i);
        });
    }
    while (ready.load() != kThreads) {
    }
    go.store(true);
    for (auto& t : threads) t.join();
}

// Each thread keeps one block at a site of its own (line i of thread.c) and
// makes and releases another at a shared site. A second registry made by a
// racing first use would lose the records made in the first.
std::vector<void*> allocateFromEveryThreadAtOnce() {
    std::vector<void*> kept(kThreads);
    runTogether([&](int i) {
        kept[i] = QV_DebugMalloc(16, "thread.c", i);
        void* temp = QV_DebugMalloc(16, "temp.c", 1);
        QV_DebugFree(temp, "temp.c", 2);
    });
    return kept;
}

void expectEveryThreadsSiteOnce() {
    EXPECT_EQ(trackedLiveCount(), kThreads);
    const auto out = capture([] { QV_CheckMemLeak(); });
    EXPECT_EQ(out.err, "mem use cnt:16\r\n");
    for (int i = 0; i < kThreads; ++i) {
        const std::string line = "mem Leak:1:src:thread.c" + std::to_string(i) + ";checkMemOk.\r\n";
        EXPECT_NE(out.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(std::count(out.out.begin(), out.out.end(), '\n'), kThreads);
}

void releaseFromEveryThreadAtOnce(const std::vector<void*>& kept) {
    runTogether([&](int i) { QV_DebugFree(kept[i], "thread.c", i); });
    EXPECT_EQ(trackedLiveCount(), 0);
}

TEST(RegistryThreads, SixteenFirstAllocationsAtOnceShareOneRegistry) {
    const auto kept = allocateFromEveryThreadAtOnce();
    expectEveryThreadsSiteOnce();
    releaseFromEveryThreadAtOnce(kept);
    EXPECT_EQ(capture([] { QV_CheckMemLeak(); }).out, "");
}

// After the registry is discarded, the first uses that come together again
// must share one new registry.
TEST(RegistryThreads, SixteenFirstUsesAfterTheRegistryWasFreedShareANewOne) {
    auto kept = allocateFromEveryThreadAtOnce();
    ASSERT_EQ(QV_FreeMemUseHash(), 0);
    // Releases without records, all at once: they make the new registry.
    capture([&] { releaseFromEveryThreadAtOnce(kept); });
    ASSERT_EQ(QV_FreeMemUseHash(), 0);
    kept = allocateFromEveryThreadAtOnce();
    expectEveryThreadsSiteOnce();
    releaseFromEveryThreadAtOnce(kept);
    QV_FreeMemUseHash();
}

// A site whose blocks come and go one at a time loses its record at every
// release and needs a new one at the next allocation. Threads that race to
// make the record of one site must leave a single record that counts every
// block, and give back each record that lost the race; threads on sites of
// their own must not disturb each other's records.
TEST(RegistryThreads, RecordsThatLoseTheRaceForANewSiteGoBack) {
    constexpr int kRounds = 3000;
    // What is made once for good: stdio's buffers, the registry's map, and
    // whatever the first threads leave behind in the runtime.
    runTogether([](int i) { QV_DebugFree(QV_DebugMalloc(16, "warm.c", i), "warm.c", i); });
    reportOut();
    const int64_t balance = qvtest::allocationBalance();
    const int32_t live = trackedLiveCount();
    const auto out = capture([&] {
        runTogether([&](int i) {
            for (int r = 0; r < kRounds; ++r) {
                void* shared = QV_DebugMalloc(16, "race.c", 1);
                void* own = QV_DebugMalloc(16, "own.c", i);
                QV_DebugFree(shared, "race.c", 2);
                QV_DebugFree(own, "own.c", i);
            }
        });
    });
    // No release found its site unknown, and no header was taken for damaged.
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(trackedLiveCount(), live);
    EXPECT_EQ(reportOut(), "");
    if (qvtest::allocHooksAvailable()) {
        EXPECT_EQ(qvtest::allocationBalance(), balance);
    }
}

// A report running beside re-allocations must never read a moved block.
TEST(RegistryThreads, AReportBesideMovingBlocksSeesOnlyLiveOnes) {
    constexpr int kMovers = 4;
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::vector<std::thread> movers;
    for (int i = 0; i < kMovers; ++i) {
        movers.emplace_back([i] {
            void* p = QV_DebugMalloc(16, "mover.c", i);
            for (int r = 0; r < kRounds; ++r) {
                void* q = QV_DebugRealloc(p, (r % 2) ? 16 : 64 * 1024, "mover.c", 100);
                if (q) p = q;
            }
            QV_DebugFree(p, "mover.c", 101);
        });
    }
    const auto out = capture([&] {
        std::thread reporter([&] {
            while (!done.load()) QV_CheckMemLeak();
        });
        for (auto& t : movers) t.join();
        done.store(true);
        reporter.join();
    });
    EXPECT_EQ(out.out.find("err"), std::string::npos);
    EXPECT_EQ(trackedLiveCount(), 0);
}

// Regression: a host whose main thread discarded the registry and printed
// reports while other threads allocated and released died of a double free
// (a record freed while blocks still named it). Every record a report names
// must be a site of the workers, and every block is counted out at the end.
TEST(RegistryThreads, DiscardsAndReportsBesideAllocatingThreads) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 50000;
    constexpr size_t kKept = 8;
    std::atomic<int> running{kWorkers};
    const int32_t live = trackedLiveCount();
    const auto out = capture([&] {
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                void* kept[kKept] = {};
                for (int r = 0; r < kRounds; ++r) {
                    const size_t k = size_t(r) % kKept;
                    // A shared site and one of the worker's own, by turns.
                    void* p = r % 2 ? QV_DebugMalloc(16, "shared.c", 1) : QV_DebugMalloc(16, "own.c", w);
                    if (kept[k]) QV_DebugFree(kept[k], "w.c", 2);
                    kept[k] = p;
                }
                for (void* p : kept) QV_DebugFree(p, "w.c", 3);
                running.fetch_sub(1);
            });
        }
        while (running.load() != 0) {
            QV_FreeMemUseHash();
            QV_CheckMemLeak();
        }
        for (auto& t : workers) t.join();
    });
    EXPECT_EQ(trackedLiveCount(), live);
    size_t lines = 0;
    for (size_t at = out.out.find("mem Leak:"); at != std::string::npos; at = out.out.find("mem Leak:", at + 1)) {
        const size_t site = out.out.find(":src:", at);
        ASSERT_NE(site, std::string::npos);
        const std::string tag = out.out.substr(site + 1, out.out.find(';', site) - site - 1);
        EXPECT_TRUE(tag == "src:shared.c1" || tag.rfind("src:own.c", 0) == 0) << tag;
        ++lines;
    }
    QV_FreeMemUseHash();
}

}  // namespace

// ---------------------------------------------------------------- damage by a faulty host

// A live block of 10 bytes from ../src/app/main.c line 42 (header 29 bytes)
// and what the host's fault did to it. A block the call leaves alone is
// restored after it, so that it can then be released as usual: had the call
// released it, the restore would write into freed memory.
enum class DamageKind {
    Length,         // "len err" everywhere: the header length reads above 200
    Head,           // "head err" everywhere: it reads 0 to 200 but not the block's, or no "src" at the start
    PayloadLength,  // the guard test fails (unread when the length leads past the block);
                    // the release goes on, and re-allocation writes the word anew
    TagBody,        // behind "src": no damage to the header tests
};

struct HostDamage {
    const char* what;
    void (*apply)(unsigned char* payload);
    DamageKind kind;
};

const HostDamage kHostDamage[] = {
    {"header length far above 200", [](unsigned char* p) { putWord(p - 4, 0xF0000000u); }, DamageKind::Length},
    {"header length 201", [](unsigned char* p) { putWord(p - 4, 201); }, DamageKind::Length},
    {"header length 0: an underrun of four zero bytes", [](unsigned char* p) { putWord(p - 4, 0); },
     DamageKind::Head},
    {"header length 10", [](unsigned char* p) { putWord(p - 4, 10); }, DamageKind::Head},
    {"header length 17, below the smallest real one", [](unsigned char* p) { putWord(p - 4, 17); },
     DamageKind::Head},
    // An underrun of 5 to 8 bytes whose last byte lands on the payload length
    // word, from its top byte (a length 16 MiB past the block) to its lowest.
    {"underrun of 5 bytes", [](unsigned char* p) { p[-5] = 'A'; }, DamageKind::PayloadLength},
    {"underrun of 6 bytes", [](unsigned char* p) { p[-6] = 'A'; }, DamageKind::PayloadLength},
    {"underrun of 7 bytes", [](unsigned char* p) { p[-7] = 'A'; }, DamageKind::PayloadLength},
    {"underrun of 8 bytes", [](unsigned char* p) { p[-8] = 'A'; }, DamageKind::PayloadLength},
    {"payload length at its maximum", [](unsigned char* p) { putWord(p - 8, 0xFFFFFFFFu); },
     DamageKind::PayloadLength},
    // Within the block: the guard is read one byte early, and fails.
    {"payload length one short", [](unsigned char* p) { putWord(p - 8, 9); }, DamageKind::PayloadLength},
    {"header length one short", [](unsigned char* p) { putWord(p - 4, 28); }, DamageKind::Head},
    {"header length of an empty name", [](unsigned char* p) { putWord(p - 4, 18); }, DamageKind::Head},
    {"first letter of the tag", [](unsigned char* p) { p[-29] = 'S'; }, DamageKind::Head},
    {"third letter of the tag", [](unsigned char* p) { p[-27] = 'x'; }, DamageKind::Head},
    {"the colon of the tag", [](unsigned char* p) { p[-26] = '/'; }, DamageKind::TagBody},
    {"a NUL inside the name", [](unsigned char* p) { p[-23] = 0; }, DamageKind::TagBody},
    {"the line number", [](unsigned char* p) { p[-29 + 15] = 'x'; }, DamageKind::TagBody},
    // Found by fuzzing: a sixth line character in place of the tag's NUL
    // left a tag area without one (the site tag is src:/app/main.c-9999).
    {"a sixth line character over the NUL",
     [](unsigned char* p) { std::memcpy(p - 29 + 15, "-99999", 6); }, DamageKind::TagBody},
    {"underrun of 9 bytes", [](unsigned char* p) { std::memset(p - 9, 'A', 9); }, DamageKind::Length},
};

constexpr size_t kDamagedLength = 10;
constexpr size_t kDamagedHeader = 29;
constexpr size_t kDamagedBlock = kDamagedHeader + kDamagedLength + 4;

enum class EntryPoint { Release, Reallocation, LeakReport };

struct DamagedEntry {
    EntryPoint entry;
    const char* name;
    const char* lengthMessage;
    const char* headMessage;
    const char* guardMessage;  // none for re-allocation, which tests no guard
    const char* soundMessage;
};

const DamagedEntry kDamagedEntries[] = {
    {EntryPoint::Release, "release", "errFree(len err):/app/f.c\r\nline:3\r\n",
     "errFree(head err):/app/f.c\r\nline:3\r\n",
     "errFree(overstackflow):/app/f.c\r\nline:3\r\norigInfo=src:/app/main.c42\r\n", ""},
    {EntryPoint::Reallocation, "re-allocation", "errReAlloc(len err):../src/app/f.c\r\nline:3\r\n",
     "errReAlloc(head err):../src/app/f.c\r\nline:3\r\n", "", ""},
    {EntryPoint::LeakReport, "leak report", "mem Leak:1:src:/app/main.c42;err iteraMap(len err);\r\n",
     "mem Leak:1:src:/app/main.c42;err iteraMap(head err);\r\n",
     "mem Leak:1:src:/app/main.c42;err iteraMap(overstackflow):origInfo=src:/app/main.c42;\r\n",
     "mem Leak:1:src:/app/main.c42;checkMemOk.\r\n"},
};

// Calls the entry point on p with stdout captured; a re-allocation's result
// goes to result.
std::string callEntry(EntryPoint entry, unsigned char* p, void*& result) {
    return capture([&] {
               switch (entry) {
               case EntryPoint::Release: QV_DebugFree(p, "../src/app/f.c", 3); break;
               case EntryPoint::Reallocation: result = QV_DebugRealloc(p, 64, "../src/app/f.c", 3); break;
               case EntryPoint::LeakReport: QV_CheckMemLeak(); break;
               }
           })
        .out;
}

const char* expectedMessage(const DamagedEntry& entry, DamageKind kind) {
    switch (kind) {
    case DamageKind::Length: return entry.lengthMessage;
    case DamageKind::Head: return entry.headMessage;
    case DamageKind::PayloadLength: return entry.guardMessage;
    case DamageKind::TagBody: break;
    }
    return entry.soundMessage;
}

TEST(HostDamage, EachDamageAtEachEntryPointIsNamedAsTheHeaderTestsSay) {
    for (const auto& entry : kDamagedEntries) {
        for (const auto& damage : kHostDamage) {
            SCOPED_TRACE(std::string(entry.name) + ": " + damage.what);
            auto* p = bytesOf(QV_DebugMalloc(kDamagedLength, "../src/app/main.c", 42));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(wordAt(p - 4), kDamagedHeader);
            std::memset(p, 'p', kDamagedLength);
            unsigned char* start = p - kDamagedHeader;
            unsigned char sound[kDamagedBlock];
            std::memcpy(sound, start, kDamagedBlock);
            damage.apply(p);
            unsigned char damaged[kDamagedBlock];
            std::memcpy(damaged, start, kDamagedBlock);

            void* result = p;
            const std::string out = callEntry(entry.entry, p, result);
            EXPECT_EQ(out, expectedMessage(entry, damage.kind));
            const bool headerSound = damage.kind == DamageKind::PayloadLength || damage.kind == DamageKind::TagBody;
            if (headerSound && entry.entry == EntryPoint::Release) {
                EXPECT_EQ(trackedLiveCount(), 0);  // released
                continue;
            }
            if (headerSound && entry.entry == EntryPoint::Reallocation) {
                // The block moves, with its length and guard written anew.
                ASSERT_NE(result, nullptr);
                EXPECT_EQ(wordAt(bytesOf(result) - 8), 64u);
                EXPECT_EQ(capture([&] { QV_DebugFree(result, "x.c", 1); }).out, "");
                EXPECT_EQ(trackedLiveCount(), 0);
                continue;
            }
            if (entry.entry == EntryPoint::Reallocation) {
                EXPECT_EQ(result, nullptr);
            }
            EXPECT_EQ(trackedLiveCount(), 1);
            // Nothing written, moved or released: the block is as the fault left it.
            EXPECT_EQ(std::memcmp(start, damaged, kDamagedBlock), 0);

            std::memcpy(start, sound, kDamagedBlock);
            EXPECT_EQ(capture([&] { QV_DebugFree(p, "x.c", 1); }).out, "");
            EXPECT_EQ(trackedLiveCount(), 0);
        }
    }
}

// Regression: a stray byte behind the tag's NUL made the block's header count
// as damaged, although no test reads there: the report said "head err" and
// the release kept the block.
TEST(HostDamage, AStrayByteInThePaddingBehindTheTagIsNoDamage) {
    for (const auto& entry : kDamagedEntries) {
        SCOPED_TRACE(entry.name);
        auto* p = bytesOf(QV_DebugMalloc(kDamagedLength, "../src/app/main.c", 42));
        ASSERT_NE(p, nullptr);
        p[-9] = 'x';  // the last byte of the tag area, three behind the NUL
        void* result = nullptr;
        const std::string out = callEntry(entry.entry, p, result);
        switch (entry.entry) {
        case EntryPoint::Release:
            EXPECT_EQ(out, "");
            EXPECT_EQ(trackedLiveCount(), 0);
            continue;
        case EntryPoint::Reallocation:
            EXPECT_EQ(out, "");
            ASSERT_NE(result, nullptr);
            p = bytesOf(result);
            break;
        case EntryPoint::LeakReport: EXPECT_EQ(out, "mem Leak:1:src:/app/main.c42;checkMemOk.\r\n"); break;
        }
        EXPECT_EQ(capture([&] { QV_DebugFree(p, "x.c", 1); }).out, "");
        EXPECT_EQ(trackedLiveCount(), 0);
    }
}

// The report runs each of its tests that it can run without reading outside
// the block: a damaged tag does not hide an overrun, and a payload length
// that overruns the block fails the guard test without a read.
TEST(LeakReport, NamesEveryDamageOfTheNewestBlockInTheOrderLenHeadOverrun) {
    struct Case {
        const char* what;
        void (*apply)(unsigned char* payload);
        const char* findings;
    };
    const Case kCases[] = {
        {"first tag byte and guard", [](unsigned char* p) { p[-29] = 'X'; p[10] = 0; },
         "err iteraMap(head err);err iteraMap(overstackflow):origInfo=Xrc:/app/main.c42;"},
        {"header length within range and guard", [](unsigned char* p) { putWord(p - 4, 60); p[10] = 0; },
         "err iteraMap(head err);err iteraMap(overstackflow):origInfo=src:/app/main.c42;"},
        // A payload length past the block fails the guard test unread.
        {"tag and payload length", [](unsigned char* p) { p[-29] = 'X'; putWord(p - 8, 0xFFFFFFFFu); },
         "err iteraMap(head err);err iteraMap(overstackflow):origInfo=Xrc:/app/main.c42;"},
        {"header length above 200 and guard", [](unsigned char* p) { putWord(p - 4, 201); p[10] = 0; },
         "err iteraMap(len err);"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto* p = bytesOf(QV_DebugMalloc(kDamagedLength, "../src/app/main.c", 42));
        ASSERT_NE(p, nullptr);
        unsigned char sound[kDamagedBlock];
        std::memcpy(sound, p - kDamagedHeader, kDamagedBlock);
        c.apply(p);
        EXPECT_EQ(reportOut(), std::string("mem Leak:1:src:/app/main.c42;") + c.findings + "\r\n");
        std::memcpy(p - kDamagedHeader, sound, kDamagedBlock);
        QV_DebugFree(p, "x.c", 1);
    }
}

// Pointers that no tracked allocation made, in memory the test owns: each
// names what it is, but in front of the payload there is no header of ours,
// and nothing there is read.
struct ForeignBlock {
    const char* what;
    uint32_t headerWord;  // the four bytes in front of the pointer
    size_t textAt;        // where the text lies, counted back from the pointer
    const char* text;
};

const ForeignBlock kForeign[] = {
    // What a C library's own block shows in front of its bytes.
    {"a host's string, a zero word in front", 0, 0, "src/main.c"},
    {"a buffer that begins with src, 16 bytes in front", 16, 16, "src/main.c"},
    {"a site tag of no line", 24, 24, "src:main.c"},
    {"a site tag whose name is longer than the header says", 24, 24, "src:main.cpp1"},
    {"a sound site tag", 24, 24, "src:main.c12"},
};

TEST(HostDamage, PointersOfOtherAllocatorsAreNamedAndLeftAlone) {
    for (const auto& c : kForeign) {
        SCOPED_TRACE(c.what);
        alignas(8) unsigned char host[96] = {};
        unsigned char* p = host + 48;
        std::memcpy(p - c.textAt, c.text, std::strlen(c.text) + 1);
        putWord(p - 4, c.headerWord);
        unsigned char before[sizeof host];
        std::memcpy(before, host, sizeof host);
        void* moved = host;
        const auto out = capture([&] {
            QV_DebugFree(p, "../src/app/f.c", 3);
            moved = QV_DebugRealloc(p, 32, "../src/app/f.c", 3);
        });
        EXPECT_EQ(out.out, std::string(kForeignFreeMessage) + kForeignReallocMessage);
        EXPECT_EQ(moved, nullptr);
        EXPECT_EQ(std::memcmp(host, before, sizeof host), 0);
        EXPECT_EQ(trackedLiveCount(), 0);
    }
    // No release was counted either.
    EXPECT_EQ(capture([] { QV_CheckMemLeak(); }).err, "mem use cnt:0\r\n");
}

// Regression: a header length changed to another value within range made the
// release, the re-allocation and the report read a tag up to 182 bytes in
// front of the block: a fault for a block of its own mapping, a heap overflow
// for a small one. The block's start is known apart from its header, so the
// header length is found damaged without a read in front of it.
TEST(HostDamage, AHeaderLengthChangedWithinRangeIsNamedWithoutAReadInFrontOfTheBlock) {
    struct Case {
        uint64_t payloadLength;
        std::vector<uint32_t> headerLengths;
    };
    const Case kCases[] = {
        {1u << 20, {60, 100, 200}},
        {32, {19, 30, 50, 120, 160, 199}},
    };
    const std::string site = "mem Leak:1:src:lib/util.c7;";
    for (const auto& c : kCases) {
        for (uint32_t header : c.headerLengths) {
            SCOPED_TRACE(std::to_string(c.payloadLength) + " bytes, header length " + std::to_string(header));
            auto* p = bytesOf(QV_DebugMalloc(c.payloadLength, "lib/util.c", 7));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(wordAt(p - 4), 28u);
            putWord(p - 4, header);
            void* moved = p;
            const auto out = capture([&] {
                QV_DebugFree(p, "../src/app/f.c", 3);
                moved = QV_DebugRealloc(p, 64, "../src/app/f.c", 3);
            });
            EXPECT_EQ(out.out, std::string(kForeignFreeMessage) + kForeignReallocMessage);
            EXPECT_EQ(moved, nullptr);
            EXPECT_EQ(reportOut(), site + "err iteraMap(head err);\r\n");
            EXPECT_EQ(trackedLiveCount(), 1);
            putWord(p - 4, 28);
            EXPECT_EQ(capture([&] { QV_DebugFree(p, "x.c", 1); }).out, "");
            EXPECT_EQ(trackedLiveCount(), 0);
        }
    }
}

#ifndef _WIN32
// Regression: a pointer 4 bytes into a mapping, whose first word reads as a
// plausible header length, made the release read in front of the mapping.
TEST(HostDamage, APointerIntoAForeignMappingIsNotRead) {
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    // A guard page in front, so that any read in front of the mapping faults.
    void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area, page, PROT_NONE), 0);
    unsigned char* mapping = bytesOf(area) + page;
    for (uint32_t header : {28u, 100u, 200u}) {
        SCOPED_TRACE(header);
        putWord(mapping, header);
        void* moved = mapping;
        const auto out = capture([&] {
            QV_DebugFree(mapping + 4, "../src/app/f.c", 3);
            moved = QV_DebugRealloc(mapping + 4, 16, "../src/app/f.c", 3);
        });
        EXPECT_EQ(out.out, std::string(kForeignFreeMessage) + kForeignReallocMessage);
        EXPECT_EQ(moved, nullptr);
        EXPECT_EQ(wordAt(mapping), header);
    }
    // A pointer at the mapping's start: its header length lies in the page
    // that cannot be read, and the read of it fails instead of faulting.
    void* moved = mapping;
    const auto out = capture([&] {
        QV_DebugFree(mapping, "../src/app/f.c", 3);
        moved = QV_DebugRealloc(mapping, 16, "../src/app/f.c", 3);
    });
    EXPECT_EQ(out.out, std::string(kForeignFreeMessage) + kForeignReallocMessage);
    EXPECT_EQ(moved, nullptr);
    EXPECT_EQ(trackedLiveCount(), 0);
    munmap(area, 2 * page);
}
#endif

// Regression: a second release of a block read its freed header (a fault for
// a block of its own mapping, a use after free for a small one).
TEST(HostDamage, ASecondReleaseIsNamedAndReadsNothing) {
    for (uint64_t length : {uint64_t{1} << 20, uint64_t{32}}) {
        SCOPED_TRACE(length);
        void* keep = QV_DebugMalloc(16, "lib/util.c", 7);
        void* p = QV_DebugMalloc(length, "lib/util.c", 7);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(capture([&] { QV_DebugFree(p, "../src/app/f.c", 3); }).out, "");
        const auto out = capture([&] {
            QV_DebugFree(p, "../src/app/f.c", 3);
            EXPECT_EQ(QV_DebugRealloc(p, 16, "../src/app/f.c", 3), nullptr);
        });
        EXPECT_EQ(out.out, std::string(kForeignFreeMessage) + kForeignReallocMessage);
        EXPECT_EQ(trackedLiveCount(), 1);
        EXPECT_EQ(reportOut(), "mem Leak:1:src:lib/util.c7;noCheckMem.\r\n");
        QV_DebugFree(keep, "x.c", 1);
    }
}

// Regression: a digit of a live block's tag changed so that it named another
// live site. Its release counted against that other site, and the record of
// its true site went on naming the released block, which the next report
// read. A block counts where it was registered, whatever its tag says later.
TEST(HostDamage, ARetaggedBlockCountsAtTheSiteItWasRegisteredAt) {
    const std::string seven = "mem Leak:1:src:lib/util.c7;checkMemOk.\r\n";
    const bool sevenFirst =
        qv::hashmap::homeSlot("src:lib/util.c7", 256) < qv::hashmap::homeSlot("src:lib/util.c8", 256);
    for (bool release : {true, false}) {
        SCOPED_TRACE(release ? "release" : "re-allocation");
        void* other = QV_DebugMalloc(10, "lib/util.c", 7);
        void* keep = QV_DebugMalloc(10, "lib/util.c", 8);
        auto* p = bytesOf(QV_DebugMalloc(10, "lib/util.c", 8));
        ASSERT_NE(p, nullptr);
        (p - 28)[14] = '7';  // now reads src:lib/util.c7
        if (release) {
            EXPECT_EQ(capture([&] { QV_DebugFree(p, "x.c", 1); }).out, "");
            const std::string eight = "mem Leak:1:src:lib/util.c8;noCheckMem.\r\n";
            EXPECT_EQ(reportOut(), sevenFirst ? seven + eight : eight + seven);
        } else {
            void* moved = nullptr;
            EXPECT_EQ(capture([&] { moved = QV_DebugRealloc(p, 1 << 20, "x.c", 1); }).out, "");
            ASSERT_NE(moved, nullptr);
            // The moved block is its site's newest, and it is inspected.
            bytesOf(moved)[1 << 20] = 0;
            const std::string eight =
                "mem Leak:2:src:lib/util.c8;err iteraMap(overstackflow):origInfo=src:lib/util.c7;\r\n";
            EXPECT_EQ(reportOut(), sevenFirst ? seven + eight : eight + seven);
            bytesOf(moved)[1 << 20] = 0x77;
            EXPECT_EQ(capture([&] { QV_DebugFree(moved, "x.c", 2); }).out, "");
        }
        QV_DebugFree(keep, "x.c", 3);
        QV_DebugFree(other, "x.c", 4);
        EXPECT_EQ(trackedLiveCount(), 0);
        EXPECT_EQ(reportOut(), "");
    }
}

// The C library's own block: only the word in front of it is read, by a read
// that cannot fault and that no sanitizer sees, and what it holds (the C
// library's own bookkeeping, which differs between allocators) picks the
// message.
TEST(HostDamage, AStringOfTheCLibraryIsNotReleased) {
    char* host = strdup("src/main.c");
    ASSERT_NE(host, nullptr);
    uint32_t inFront = 0;
    ASSERT_TRUE(qv::platform::readOwnMemory(host - 4, &inFront, sizeof inFront));
    const auto out = capture([&] {
        QV_DebugFree(host, "../src/app/f.c", 3);
        EXPECT_EQ(QV_DebugRealloc(host, 64, "../src/app/f.c", 4), nullptr);
        QV_CheckMemLeak();
    });
    const std::string kind = inFront > 200 ? "len err" : "head err";
    EXPECT_EQ(out.out, "errFree(" + kind + "):/app/f.c\r\nline:3\r\nerrReAlloc(" + kind +
                           "):../src/app/f.c\r\nline:4\r\n");
    EXPECT_EQ(out.err, "mem use cnt:0\r\n");
    // Still the host's own: the next block of its size is another one.
    char* next = strdup("0123456789");
    EXPECT_NE(next, host);
    EXPECT_STREQ(host, "src/main.c");
    std::free(next);
    std::free(host);
}

// ---------------------------------------------------------------- long site names

TEST(LongSiteNames, KeepTheirLast182BytesAndCanBeReleased) {
    for (size_t length : {182u, 183u, 250u, 4096u}) {
        SCOPED_TRACE(length);
        // A deep tree without "src" in it: only the end names the file.
        std::string name = "/" + std::to_string(length) + "/";
        while (name.size() + 7 < length) name += "deep/";
        name.resize(length - 7, 'd');
        name += "/file.c";
        ASSERT_EQ(name.size(), length);
        const std::string kept = name.substr(name.size() - std::min<size_t>(length, 182));

        void* p = nullptr;
        auto out = capture([&] { p = QV_DebugMalloc(10, name.c_str(), 7); });
        EXPECT_EQ(out.out, "");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(wordAt(bytesOf(p) - 4), kept.size() + 18);
        const std::string tag = "src:" + kept + "7";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytesOf(p) - kept.size() - 18)), tag);
        EXPECT_EQ(reportOut(), "mem Leak:1:" + tag + ";checkMemOk.\r\n");

        out = capture([&] { QV_DebugFree(p, name.c_str(), 8); });
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(trackedLiveCount(), 0);
        EXPECT_EQ(capture([] { QV_CheckMemLeak(); }).out, "");
    }
}
