// SPDX-License-Identifier: MIT
// The allocate-and-release loop that every allocator row of the table runs:
// the tracked allocator and malloc in qv_bench, AddressSanitizer's allocator
// in qv_bench_asan, so that their figures differ by the allocator alone.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>

namespace qvbench {

constexpr size_t kBlockSize = 32;

// Threads the allocator rows run with; each figure is the total of all of them.
inline void allocatorThreads(benchmark::internal::Benchmark* b) {
    b->Threads(1)->Threads(2)->Threads(8)->Threads(16)->UseRealTime();
}

// One block of kBlockSize bytes made and released per item.
template <class Allocate, class Release>
void allocFreeLoop(benchmark::State& state, Allocate allocate, Release release) {
    for (auto _ : state) {
        void* p = allocate(kBlockSize);
        benchmark::DoNotOptimize(p);
        release(p);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace qvbench
