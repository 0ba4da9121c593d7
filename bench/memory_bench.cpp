// SPDX-License-Identifier: MIT
// The hash map beside std::unordered_map, and the tracked allocator beside
// plain malloc/free, on the same work in one run. Every figure is in items
// per second: one put, one get, or one allocation with its release.
#include <benchmark/benchmark.h>

#include <QVAPI.h>

#include "alloc_loop.h"
#include "debug/block.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kFewKeys = 1000;
constexpr int kManyKeys = 100000;
// Lines of the per-thread sites: thread i allocates at line kFirstSiteLine + i.
constexpr int32_t kFirstSiteLine = 1000;

// "key000000" to "key099999"; the texts stay put, since the map points at them.
const std::vector<std::string>& keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(kManyKeys);
        char buf[16];
        for (int i = 0; i < kManyKeys; ++i) {
            std::snprintf(buf, sizeof buf, "key%06d", i);
            v.emplace_back(buf);
        }
        return v;
    }();
    return k;
}

// The first n keys in a fixed shuffled order, so that lookups do not walk
// the slots (or the nodes) in the order they were filled.
std::vector<const char*> lookupOrder(int n) {
    std::vector<const char*> order;
    order.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) order.push_back(keys()[static_cast<size_t>(i)].c_str());
    std::shuffle(order.begin(), order.end(), std::mt19937(20261222));
    return order;
}

void* valueFor(int i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(i) + 1); }

int keyCount(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

void perKey(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * keyCount(state));
}

// From an empty map to n entries, growths included.
void BM_QV_HashmapPut(benchmark::State& state) {
    const auto& k = keys();
    const int n = keyCount(state);
    for (auto _ : state) {
        QV_HASHMAP* map = QV_HashmapNew();
        for (int i = 0; i < n; ++i) QV_HashmapPut(map, k[static_cast<size_t>(i)].c_str(), valueFor(i));
        state.PauseTiming();
        QV_HashmapFree(map);
        state.ResumeTiming();
    }
    perKey(state);
}

void BM_StdUnorderedMapPut(benchmark::State& state) {
    const auto& k = keys();
    const int n = keyCount(state);
    for (auto _ : state) {
        auto* map = new std::unordered_map<std::string_view, void*>;
        for (int i = 0; i < n; ++i) (*map)[k[static_cast<size_t>(i)]] = valueFor(i);
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    perKey(state);
}

void BM_QV_HashmapGet(benchmark::State& state) {
    const auto& k = keys();
    const int n = keyCount(state);
    const auto order = lookupOrder(n);
    QV_HASHMAP* map = QV_HashmapNew();
    for (int i = 0; i < n; ++i) QV_HashmapPut(map, k[static_cast<size_t>(i)].c_str(), valueFor(i));
    for (auto _ : state) {
        for (const char* key : order) {
            void* v = nullptr;
            QV_HashmapGet(map, key, &v);
            benchmark::DoNotOptimize(v);
        }
    }
    QV_HashmapFree(map);
    perKey(state);
}

// The peer is handed a C text as the map's callers hand one: its length is
// found as part of the lookup.
void BM_StdUnorderedMapGet(benchmark::State& state) {
    const auto& k = keys();
    const int n = keyCount(state);
    const auto order = lookupOrder(n);
    std::unordered_map<std::string_view, void*> map;
    for (int i = 0; i < n; ++i) map[k[static_cast<size_t>(i)]] = valueFor(i);
    for (auto _ : state) {
        for (const char* key : order) {
            auto it = map.find(std::string_view(key));
            benchmark::DoNotOptimize(it);
        }
    }
    perKey(state);
}

void keyCounts(benchmark::internal::Benchmark* b) {
    b->Arg(kFewKeys)->Arg(kManyKeys)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_QV_HashmapPut)->Apply(keyCounts);
BENCHMARK(BM_StdUnorderedMapPut)->Apply(keyCounts);
BENCHMARK(BM_QV_HashmapGet)->Apply(keyCounts);
BENCHMARK(BM_StdUnorderedMapGet)->Apply(keyCounts);

// With several threads, all of them on one site go through the registry's
// one record; on a site each, every release brings its site to 0, so each
// pair also makes and forgets a record, and the map changes all the time.
void BM_QV_DebugMallocFree32(benchmark::State& state) {
    qvbench::allocFreeLoop(state, [](size_t n) { return QV_DebugMalloc(n, __FILE__, __LINE__); },
                           [](void* p) { QV_DebugFree(p, __FILE__, __LINE__); });
}
BENCHMARK(BM_QV_DebugMallocFree32)->Apply(qvbench::allocatorThreads);

// The site tag ends in the line number, so a line per thread is a site per thread.
void BM_QV_DebugMallocFree32_SitePerThread(benchmark::State& state) {
    const int32_t line = kFirstSiteLine + state.thread_index();
    qvbench::allocFreeLoop(state, [line](size_t n) { return QV_DebugMalloc(n, __FILE__, line); },
                           [](void* p) { QV_DebugFree(p, __FILE__, __LINE__); });
}
BENCHMARK(BM_QV_DebugMallocFree32_SitePerThread)->Threads(2)->Threads(8)->Threads(16)->UseRealTime();

void BM_MallocFree32(benchmark::State& state) {
    qvbench::allocFreeLoop(state, [](size_t n) { return std::malloc(n); },
                           [](void* p) { std::free(p); });
}
BENCHMARK(BM_MallocFree32)->Apply(qvbench::allocatorThreads);

// ---------------------------------------------------------------- releases after a discard

// One site with n live blocks; a round makes a block and releases the
// oldest. With a discard first, every release meets a block whose record went
// with the registry and is counted by its tag; the discard comes again
// whenever the blocks from before it are used up, outside the timing.
void roundsAtOneSite(benchmark::State& state, bool discard) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<void*> live(n);
    for (auto& p : live) p = QV_DebugMalloc(16, "round.c", 1);
    // Releases without a record print a line each: not to the console.
    std::FILE* saved = stdout;
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink) stdout = sink;
    size_t next = 0;
    if (discard) QV_FreeMemUseHash();
    for (auto _ : state) {
        void* p = QV_DebugMalloc(16, "round.c", 1);
        QV_DebugFree(live[next], "round.c", 2);
        live[next] = p;
        if (++next == n) {
            next = 0;
            if (discard) {
                state.PauseTiming();
                QV_FreeMemUseHash();
                state.ResumeTiming();
            }
        }
    }
    for (void* p : live) QV_DebugFree(p, "round.c", 3);
    QV_FreeMemUseHash();
    stdout = saved;
    if (sink) std::fclose(sink);
    state.SetItemsProcessed(state.iterations());
}

void BM_QV_RoundAtOneSite(benchmark::State& state) { roundsAtOneSite(state, false); }
void BM_QV_RoundAtOneSiteAfterDiscard(benchmark::State& state) { roundsAtOneSite(state, true); }
BENCHMARK(BM_QV_RoundAtOneSite)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_QV_RoundAtOneSiteAfterDiscard)->Arg(100000)->Arg(1000000);

// ---------------------------------------------------------------- the index at scale

double maxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double minOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// n live 16-byte blocks, made one by one: the longest single allocation (the
// wait on the index included, a growth's moves among it), the index's bytes
// per live block at n and at its worst from n / 10 on, and the largest single
// allocation the index made. Each figure is the worst of the repetitions
// (the "max" statistic); of the longest allocation also the best (the "min"
// statistic): a wait of the index's own comes back at the same allocation in
// every repetition, while one that the machine causes (a preemption, the
// system allocator's page faults) comes and goes.
void BM_QV_IndexAtScale(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<void*> blocks(n);
    double longestNs = 0, worstPerBlock = 0, perBlock = 0, largest = 0, steps = 0;
    for (auto _ : state) {
        QV_FreeMemUseHash();
        int64_t longest = 0;
        for (size_t i = 0; i < n; ++i) {
            const auto t0 = Clock::now();
            blocks[i] = QV_DebugMalloc(16, "scale.c", 1);
            const auto t1 = Clock::now();
            longest = std::max<int64_t>(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
            if (!blocks[i]) {
                state.SkipWithError("out of memory");
                return;
            }
            if (i >= n / 10 && i % 4096 == 0) {
                qv::debug::RegistryLock lock;
                const auto f = qv::debug::indexFigures();
                worstPerBlock = std::max(worstPerBlock, double(f.bytesHeld) / double(f.liveBlocks));
            }
        }
        {
            qv::debug::RegistryLock lock;
            const auto f = qv::debug::indexFigures();
            perBlock = double(f.bytesHeld) / double(f.liveBlocks);
            largest = double(f.largestAllocation);
            steps = double(f.longestStep);
        }
        longestNs = double(longest);
        state.PauseTiming();
        for (void* p : blocks) QV_DebugFree(p, "scale.c", 2);
        QV_FreeMemUseHash();
        state.ResumeTiming();
    }
    state.counters["longest_alloc_us"] = longestNs / 1000.0;
    state.counters["index_bytes_per_block"] = perBlock;
    state.counters["worst_index_bytes_per_block"] = std::max(worstPerBlock, perBlock);
    state.counters["largest_index_alloc_KiB"] = largest / 1024.0;
    state.counters["longest_index_step_slots"] = steps;
    state.SetItemsProcessed(int64_t(n) * state.iterations());
}
BENCHMARK(BM_QV_IndexAtScale)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("max", maxOf)
    ->ComputeStatistics("min", minOf);

// The peer of the longest allocation: malloc of the same blocks (16 bytes
// and the 25 of a tracked header and guard for this file name), as the
// longest wait that the system allocator and the machine alone give.
void BM_MallocAtScale(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<void*> blocks(n);
    double longestNs = 0;
    for (auto _ : state) {
        int64_t longest = 0;
        for (size_t i = 0; i < n; ++i) {
            const auto t0 = Clock::now();
            blocks[i] = std::malloc(41);
            const auto t1 = Clock::now();
            longest = std::max<int64_t>(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
            benchmark::DoNotOptimize(blocks[i]);
        }
        longestNs = double(longest);
        state.PauseTiming();
        for (void* p : blocks) std::free(p);
        state.ResumeTiming();
    }
    state.counters["longest_alloc_us"] = longestNs / 1000.0;
    state.SetItemsProcessed(int64_t(n) * state.iterations());
}
BENCHMARK(BM_MallocAtScale)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("max", maxOf)
    ->ComputeStatistics("min", minOf);

}  // namespace
