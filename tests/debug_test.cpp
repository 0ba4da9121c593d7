// The tracked allocator and its allocation registry with the leak report.
#include <QVAPI.h>

#include "debug/debug.h"
#include "hashmap/hashmap.h"
#include "support/alloc_hooks.h"
#include "support/capture.h"
#include "support/leak_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

QV_CHECK_TRACKED_LEAKS_IN_THIS_FILE();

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
// stack memory would crash).
struct FakeBlock {
    alignas(8) unsigned char bytes[64] = {};
    unsigned char* payload() { return bytes + 32; }
    void setHeaderLength(uint32_t h) { putWord(payload() - 4, h); }
};

struct DamageCase {
    const char* what;
    uint32_t headerLength;  // written at p - 4
    const char* freeMessage;
    const char* reallocMessage;
};

const DamageCase kDamage[] = {
    // Far beyond the block: reading through that start would fault.
    {"length above 200", 0xF0000000u, "errFree(len err):/app/f.c\r\nline:3\r\n",
     "errReAlloc(len err):../src/app/f.c\r\nline:3\r\n"},
    {"length 201", 201, "errFree(len err):/app/f.c\r\nline:3\r\n",
     "errReAlloc(len err):../src/app/f.c\r\nline:3\r\n"},
    {"no src at the start", 24, "errFree(head err):/app/f.c\r\nline:3\r\n",
     "errReAlloc(head err):../src/app/f.c\r\nline:3\r\n"},
};

TEST(TrackedFree, ADamagedHeaderIsNamedAndNothingMoreDone) {
    QV_REQUIRE_ALLOC_HOOKS();
    for (const auto& c : kDamage) {
        SCOPED_TRACE(c.what);
        FakeBlock block;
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
        EXPECT_EQ(out.out, c.freeMessage);
        EXPECT_EQ(balance, 0);
        EXPECT_LE(calls, 1u);
        EXPECT_EQ(trackedLiveCount(), 0);
    }
}

TEST(TrackedRealloc, ADamagedHeaderIsNamedUnstrippedAndGivesNull) {
    std::vector<DamageCase> cases(std::begin(kDamage), std::end(kDamage));
    // Read as signed, this header is negative.
    cases.push_back({"negative length", 0xFFFFFFFFu, "", "errReAlloc(len err):../src/app/f.c\r\nline:3\r\n"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBlock block;
        block.setHeaderLength(c.headerLength);
        void* result = &block;
        const auto out = capture([&] { result = QV_DebugRealloc(block.payload(), 16, "../src/app/f.c", 3); });
        EXPECT_EQ(out.out, c.reallocMessage);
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
    p[10] = 0;
    EXPECT_EQ(reportOut(),
              "mem Leak:1:src:lib/util.c7;err iteraMap(head err);err iteraMap(overstackflow):origInfo=Src:lib/util.c7;\r\n");
    p[10] = 0x77;
    start[0] = 's';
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
    // A file name of 183 characters is one past the limit of the header.
    const std::string longName(183, 'f');
    void* p = nullptr;
    auto out = capture([&] { p = QV_DebugMalloc(4, longName.c_str(), 1); });
    EXPECT_EQ(out.out, "err regMalloc(len err)\r\n");
    ASSERT_NE(p, nullptr);
    // Such a block fails the release's own test; take it apart by hand.
    unsigned char* start = bytesOf(p) - wordAt(bytesOf(p) - 4);
    unregMalloc(start);
    std::free(start);

    FakeBlock fake;
    std::memcpy(fake.bytes + 8, "xyz", 4);
    fake.setHeaderLength(24);
    out = capture([&] { regMalloc(fake.payload()); });
    EXPECT_EQ(out.out, "err regMalloc(head err)\r\n");
    unregMalloc(fake.bytes + 8);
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

// Each allocation of a scenario fails in turn, until the scenario no longer
// reaches the failing one. Whatever failed, the scenario must end with every
// block counted out and every byte of the system allocator given back.
template <typename Scenario>
void failEachAllocation(Scenario scenario) {
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        const int64_t balance = qvtest::allocationBalance();
        const int32_t live = trackedLiveCount();
        bool reached = false;
        capture([&] {
            const uint64_t before = qvtest::allocationCalls();
            {
                qvtest::FailNthAllocation fail(n);
                scenario();
            }
            reached = qvtest::allocationCalls() - before >= n;
            QV_FreeMemUseHash();
        });
        EXPECT_EQ(trackedLiveCount(), live);
        EXPECT_EQ(qvtest::allocationBalance(), balance);
        if (!reached) break;
    }
}

TEST(TrackedFailure, EveryAllocationOfMallocAndItsRegistryFailingOnce) {
    QV_REQUIRE_ALLOC_HOOKS();
    failEachAllocation([] {
        void* p = QV_DebugMalloc(10, "lib/util.c", 7);
        if (p) QV_DebugFree(p, "lib/util.c", 8);
    });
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

TEST(TrackedFailure, EveryAllocationOfAReleaseAfterTheRegistryWasFreed) {
    QV_REQUIRE_ALLOC_HOOKS();
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        void* p = QV_DebugMalloc(10, "lib/util.c", 7);
        ASSERT_NE(p, nullptr);
        QV_FreeMemUseHash();
        const int64_t balance = qvtest::allocationBalance();
        const int32_t live = trackedLiveCount();
        bool reached = false;
        capture([&] {
            const uint64_t before = qvtest::allocationCalls();
            {
                qvtest::FailNthAllocation fail(n);
                QV_DebugFree(p, "lib/util.c", 8);
            }
            reached = qvtest::allocationCalls() - before >= n;
            QV_FreeMemUseHash();
        });
        EXPECT_EQ(trackedLiveCount(), live - 1);
        EXPECT_EQ(qvtest::allocationBalance(), balance - 1);
        if (!reached) break;
    }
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

}  // namespace
