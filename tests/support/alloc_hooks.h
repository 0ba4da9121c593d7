// SPDX-License-Identifier: MIT
// Control over the system allocator seen by the library, for failure paths.
//
// The test executable interposes malloc, calloc, realloc and free (not under
// a sanitizer, whose runtime owns malloc; on Windows only for the library's own
// calls, see tests/CMakeLists.txt). Counting and failure
// injection apply to the calling thread only, so GoogleTest's own bookkeeping
// in other threads does not disturb a test.
#pragma once

#include <cstdint>

namespace qvtest {

// False where the hooks are not built in; tests that need them skip.
bool allocHooksAvailable();

// Makes the nth allocation call (malloc, calloc or realloc) of this thread,
// counted from now and starting at 1, return NULL. 0 disarms.
void failAllocationAt(uint64_t n);

// Allocation calls (malloc, calloc, realloc) made by this thread so far.
uint64_t allocationCalls();

// Successful allocations minus releases, over the whole process.
int64_t allocationBalance();

// Called with every non-null block this thread releases, just before it goes
// back to the system, so a test can see what a released block still held.
// nullptr stops it. Does nothing where the hooks are not built in.
using FreeObserver = void (*)(void* block);
void observeFrees(FreeObserver observer);

// Fails the nth allocation for as long as it lives, then disarms.
class FailNthAllocation {
public:
    explicit FailNthAllocation(uint64_t n) { failAllocationAt(n); }
    ~FailNthAllocation() { failAllocationAt(0); }
    FailNthAllocation(const FailNthAllocation&) = delete;
    FailNthAllocation& operator=(const FailNthAllocation&) = delete;
};

}  // namespace qvtest

#define QV_REQUIRE_ALLOC_HOOKS()                                              \
    do {                                                                      \
        if (!::qvtest::allocHooksAvailable())                                 \
            GTEST_SKIP() << "allocation hooks are not available in this build"; \
    } while (0)
