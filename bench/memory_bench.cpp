// SPDX-License-Identifier: MIT
// The hash map beside std::unordered_map, and the tracked allocator beside
// plain malloc/free, on the same work in one run. Every figure is in items
// per second: one put, one get, or one allocation with its release.
#include <benchmark/benchmark.h>

#include <QVAPI.h>

#include "alloc_loop.h"

#include <algorithm>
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

}  // namespace
