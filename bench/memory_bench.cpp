// The hash map beside std::unordered_map, and the tracked allocator beside
// plain malloc/free, on the same work in one run. Every figure is in items
// per second: one put, one get, or one allocation with its release.
#include <benchmark/benchmark.h>

#include <QVAPI.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kKeys = 100000;
constexpr size_t kBlockSize = 32;
constexpr int kThreads = 8;

// "key000000" to "key099999"; the texts stay put, since the map points at them.
const std::vector<std::string>& keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(kKeys);
        char buf[16];
        for (int i = 0; i < kKeys; ++i) {
            std::snprintf(buf, sizeof buf, "key%06d", i);
            v.emplace_back(buf);
        }
        return v;
    }();
    return k;
}

void* valueFor(int i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(i) + 1); }

void perKey(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kKeys);
}

// From an empty map to 100,000 entries, growths included.
void BM_QV_HashmapPut(benchmark::State& state) {
    const auto& k = keys();
    for (auto _ : state) {
        QV_HASHMAP* map = QV_HashmapNew();
        for (int i = 0; i < kKeys; ++i) QV_HashmapPut(map, k[i].c_str(), valueFor(i));
        state.PauseTiming();
        QV_HashmapFree(map);
        state.ResumeTiming();
    }
    perKey(state);
}
BENCHMARK(BM_QV_HashmapPut)->Unit(benchmark::kMillisecond);

void BM_StdUnorderedMapPut(benchmark::State& state) {
    const auto& k = keys();
    for (auto _ : state) {
        auto* map = new std::unordered_map<std::string_view, void*>;
        for (int i = 0; i < kKeys; ++i) (*map)[k[i]] = valueFor(i);
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    perKey(state);
}
BENCHMARK(BM_StdUnorderedMapPut)->Unit(benchmark::kMillisecond);

void BM_QV_HashmapGet(benchmark::State& state) {
    const auto& k = keys();
    QV_HASHMAP* map = QV_HashmapNew();
    for (int i = 0; i < kKeys; ++i) QV_HashmapPut(map, k[i].c_str(), valueFor(i));
    for (auto _ : state) {
        for (int i = 0; i < kKeys; ++i) {
            void* v = nullptr;
            QV_HashmapGet(map, k[i].c_str(), &v);
            benchmark::DoNotOptimize(v);
        }
    }
    QV_HashmapFree(map);
    perKey(state);
}
BENCHMARK(BM_QV_HashmapGet)->Unit(benchmark::kMillisecond);

void BM_StdUnorderedMapGet(benchmark::State& state) {
    const auto& k = keys();
    std::unordered_map<std::string_view, void*> map;
    for (int i = 0; i < kKeys; ++i) map[k[i]] = valueFor(i);
    for (auto _ : state) {
        for (int i = 0; i < kKeys; ++i) {
            auto it = map.find(std::string_view(k[i].c_str()));
            benchmark::DoNotOptimize(it);
        }
    }
    perKey(state);
}
BENCHMARK(BM_StdUnorderedMapGet)->Unit(benchmark::kMillisecond);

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
