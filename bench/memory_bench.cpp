// The hash map beside std::unordered_map, and the tracked allocator beside
// plain malloc/free, on the same work in one run. Every figure is in items
// per second: one put, one get, or one allocation with its release.
#include <benchmark/benchmark.h>

#include <QVAPI.h>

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
constexpr size_t kBlockSize = 32;
constexpr int kThreads = 8;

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

// One 32-byte block made and released per item; with 8 threads every thread
// goes through the one registry.
void BM_QV_DebugMallocFree32(benchmark::State& state) {
    for (auto _ : state) {
        void* p = QV_DebugMalloc(kBlockSize, __FILE__, __LINE__);
        benchmark::DoNotOptimize(p);
        QV_DebugFree(p, __FILE__, __LINE__);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QV_DebugMallocFree32)->Threads(1)->Threads(kThreads)->UseRealTime();

void BM_MallocFree32(benchmark::State& state) {
    for (auto _ : state) {
        void* p = std::malloc(kBlockSize);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree32)->Threads(1)->Threads(kThreads)->UseRealTime();

}  // namespace
