// Allocation-failure sweeps: every export that allocates runs its main path
// with the 1st, 2nd, 3rd ... system allocation of the call failing, until the
// call needs no more. Whatever fails, the call must give a clear result (a
// success that holds up, or its documented failure), and afterwards the
// tracked live count and the system allocator's balance must be back where
// they were.
#include <QVAPI.h>

#include "debug/debug.h"
#include "hashmap/hashmap.h"
#include "support/alloc_hooks.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// No call of the library needs anywhere near this many allocations; a sweep
// that gets here is stuck.
constexpr uint64_t kSweepLimit = 200;

// stdio buffers its streams on first use, from malloc, for good: print once
// before a sweep, so that its balance is not taken before that happened.
void warmUpStdio() {
    qvtest::capture([] {
        std::fputs(" ", stdout);
        std::fputs(" ", stderr);
    });
}

struct SweepRun {
    uint64_t n;    // which allocation of the call failed
    bool reached;  // false: the call needed fewer than n, so nothing failed
};

// Runs call() with the nth allocation failing for n = 1, 2, ... and hands its
// result to settle(result, run), which checks it and releases whatever a
// success handed out. Then the counts must be back. Returns the number of
// allocations the call needs when nothing fails.
template <typename Call, typename Settle>
uint64_t sweep(Call call, Settle settle) {
    for (uint64_t n = 1; n <= kSweepLimit; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of the call fails");
        const int64_t balance = qvtest::allocationBalance();
        const int32_t live = trackedLiveCount();
        bool reached = false;
        auto result = [&] {
            qvtest::FailNthAllocation fail(n);
            const uint64_t before = qvtest::allocationCalls();
            auto r = call();
            reached = qvtest::allocationCalls() - before >= n;
            return r;
        }();
        settle(result, SweepRun{n, reached});
        EXPECT_EQ(trackedLiveCount(), live) << "tracked blocks left live";
        EXPECT_EQ(qvtest::allocationBalance(), balance) << "system blocks left allocated";
        if (testing::Test::HasFailure()) return n;
        if (!reached) return n - 1;
    }
    ADD_FAILURE() << "the call still allocates after " << kSweepLimit << " allocations";
    return kSweepLimit;
}

qvtest::Captured leakReport() {
    return qvtest::capture([] { QV_CheckMemLeak(); });
}

// ---------------------------------------------------------------- tracked allocator

// A block that the allocator hands out is a block the registry knows: it is
// listed under its site, and its release is quiet. The registry is discarded
// before and after each run, so that its creation on first use fails too.
void expectTrackedBlock(void* p, const SweepRun& run, const char* siteLine) {
    if (p == nullptr) {
        EXPECT_TRUE(run.reached) << "NULL although no allocation failed";
    } else {
        EXPECT_EQ(leakReport().out, std::string("mem Leak:1:") + siteLine + ";checkMemOk.\r\n");
        const auto released = qvtest::capture([&] { QV_DebugFree(p, "sweep.c", 2); });
        EXPECT_EQ(released.out, "") << "the release of a block the registry should know";
    }
    QV_FreeMemUseHash();
}

TEST(AllocationSweep, TrackedMallocFromAColdRegistry) {
    QV_REQUIRE_ALLOC_HOOKS();
    warmUpStdio();
    QV_FreeMemUseHash();
    const uint64_t needed = sweep([] { return QV_DebugMalloc(10, "sweep.c", 1); },
                                  [](void* p, const SweepRun& run) {
                                      expectTrackedBlock(p, run, "src:sweep.c1");
                                  });
    // The block, the registry's map and slot array, the site's record.
    EXPECT_EQ(needed, 4u);
}

TEST(AllocationSweep, TrackedZallocFromAColdRegistry) {
    QV_REQUIRE_ALLOC_HOOKS();
    warmUpStdio();
    QV_FreeMemUseHash();
    sweep([] { return static_cast<unsigned char*>(QV_DebugZalloc(64, "sweep.c", 1)); },
          [](unsigned char* p, const SweepRun& run) {
              if (p) {
                  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0) << "byte " << i;
              }
              expectTrackedBlock(p, run, "src:sweep.c1");
          });
}

TEST(AllocationSweep, TrackedReallocOfNullFromAColdRegistry) {
    QV_REQUIRE_ALLOC_HOOKS();
    warmUpStdio();
    QV_FreeMemUseHash();
    sweep([] { return QV_DebugRealloc(nullptr, 10, "sweep.c", 1); },
          [](void* p, const SweepRun& run) { expectTrackedBlock(p, run, "src:sweep.c1"); });
}

// A second site while the registry holds a first: the new record, and the
// growth of the registry's map once it holds half its capacity.
TEST(AllocationSweep, TrackedMallocAtANewSiteWhileTheRegistryGrows) {
    QV_REQUIRE_ALLOC_HOOKS();
    warmUpStdio();
    constexpr int kSites = qv::hashmap::kInitialCapacity / 2;
    void* held[kSites];
    for (int i = 0; i < kSites; ++i) held[i] = QV_DebugMalloc(1, "held.c", i);
    const int32_t live = trackedLiveCount();
    sweep([] { return QV_DebugMalloc(10, "sweep.c", 1); },
          [&](void* p, const SweepRun& run) {
              if (!p) {
                  EXPECT_TRUE(run.reached);
                  return;
              }
              EXPECT_EQ(trackedLiveCount(), live + 1);
              const std::string out = leakReport().out;
              EXPECT_NE(out.find("mem Leak:1:src:sweep.c1;checkMemOk.\r\n"), std::string::npos);
              const auto released = qvtest::capture([&] { QV_DebugFree(p, "sweep.c", 2); });
              EXPECT_EQ(released.out, "");
          });
    for (void* p : held) QV_DebugFree(p, "held.c", 0);
}

TEST(AllocationSweep, TrackedReallocOfALiveBlockKeepsItWhenItCannotMove) {
    QV_REQUIRE_ALLOC_HOOKS();
    warmUpStdio();
    auto* p = static_cast<char*>(QV_DebugMalloc(10, "sweep.c", 1));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789", 10);
    sweep([&] { return static_cast<char*>(QV_DebugRealloc(p, 1 << 16, "sweep.c", 2)); },
          [&](char* q, const SweepRun& run) {
              if (!q) {
                  EXPECT_TRUE(run.reached);
                  EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
                  EXPECT_EQ(leakReport().out, "mem Leak:1:src:sweep.c1;checkMemOk.\r\n");
                  return;
              }
              EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
              // Shrink back, so that the next run starts from the same block size.
              p = static_cast<char*>(QV_DebugRealloc(q, 10, "sweep.c", 3));
              ASSERT_NE(p, nullptr);
          });
    QV_DebugFree(p, "sweep.c", 4);
}

// ---------------------------------------------------------------- hash map

TEST(AllocationSweep, HashmapNew) {
    QV_REQUIRE_ALLOC_HOOKS();
    const uint64_t needed = sweep([] { return QV_HashmapNew(); },
                                  [](QV_HASHMAP* map, const SweepRun& run) {
                                      if (!map) {
                                          EXPECT_TRUE(run.reached);
                                          return;
                                      }
                                      EXPECT_EQ(qv::hashmap::capacity(map), 256);
                                      EXPECT_EQ(qv::hashmap::entryCount(map), 0);
                                      QV_HashmapFree(map);
                                  });
    EXPECT_EQ(needed, 2u);
}

// The put that doubles the map: without memory it reports -1 and the map
// keeps every entry it had.
TEST(AllocationSweep, HashmapPutThatGrows) {
    QV_REQUIRE_ALLOC_HOOKS();
    constexpr int kFull = qv::hashmap::kInitialCapacity / 2;
    static char keys[kFull + 1][8];
    QV_HASHMAP* map = QV_HashmapNew();
    ASSERT_NE(map, nullptr);
    for (int i = 0; i <= kFull; ++i) std::snprintf(keys[i], sizeof keys[i], "k%d", i);
    for (int i = 0; i < kFull; ++i) ASSERT_EQ(QV_HashmapPut(map, keys[i], keys[i]), 0);
    sweep([&] { return QV_HashmapPut(map, keys[kFull], keys[kFull]); },
          [&](int rc, const SweepRun& run) {
              void* v = nullptr;
              if (rc == -1) {
                  EXPECT_TRUE(run.reached);
                  EXPECT_EQ(qv::hashmap::capacity(map), 256);
                  EXPECT_EQ(QV_HashmapGet(map, keys[kFull], &v), -3);
              } else {
                  ASSERT_EQ(rc, 0);
                  EXPECT_EQ(qv::hashmap::capacity(map), 512);
                  EXPECT_EQ(QV_HashmapGet(map, keys[kFull], &v), 0);
              }
              EXPECT_EQ(qv::hashmap::entryCount(map), rc == 0 ? kFull + 1 : kFull);
              for (int i = 0; i < kFull; ++i) {
                  ASSERT_EQ(QV_HashmapGet(map, keys[i], &v), 0) << keys[i];
                  EXPECT_EQ(v, keys[i]);
              }
              if (rc == 0) {
                  // Back to the shape the next run starts from.
                  QV_HashmapFree(map);
                  map = QV_HashmapNew();
                  for (int i = 0; i < kFull; ++i) ASSERT_EQ(QV_HashmapPut(map, keys[i], keys[i]), 0);
              }
          });
    QV_HashmapFree(map);
}

}  // namespace
