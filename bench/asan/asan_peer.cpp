// SPDX-License-Identifier: MIT
// The debugging allocator people reach for: this program is built with
// -fsanitize=address, so malloc and free below are AddressSanitizer's, with
// its redzones, quarantine and shadow memory, on the very loop of qv_bench.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "../alloc_loop.h"

namespace {

void BM_AsanMallocFree32(benchmark::State& state) {
    qvbench::allocFreeLoop(state, [](size_t n) { return std::malloc(n); },
                           [](void* p) { std::free(p); });
}
BENCHMARK(BM_AsanMallocFree32)->Apply(qvbench::allocatorThreads);

}  // namespace

BENCHMARK_MAIN();
