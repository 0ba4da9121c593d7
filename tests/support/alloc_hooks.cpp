// SPDX-License-Identifier: MIT
#include "support/alloc_hooks.h"

#include <atomic>
#include <cstddef>

#if defined(QV_TEST_ALLOC_HOOKS) && defined(_WIN32)

// Windows has no interposition of a DLL's functions. The test executable
// links a copy of the internal library whose calls of malloc, calloc, realloc
// and free were renamed to the qvtest_ functions below (tests/CMakeLists.txt),
// so the library's own allocations are counted and can fail; those that the C
// runtime makes inside msvcrt.dll (a stream's buffer) are not seen.
#include <cstdlib>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// Per-thread counts without thread_local: mingw-w64 emulates that with
// storage it takes from malloc on a thread's first touch. A Win32 TLS slot
// and a block from the process heap keep the counts off the allocator.
struct ThreadCounts {
    uint64_t calls;
    uint64_t failAt;
    qvtest::FreeObserver freeObserver;
};
std::atomic<DWORD> g_slot{TLS_OUT_OF_INDEXES};
std::atomic<int64_t> g_balance{0};

ThreadCounts* counts() {
    DWORD slot = g_slot.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES) {
        const DWORD made = TlsAlloc();
        if (!g_slot.compare_exchange_strong(slot, made, std::memory_order_acq_rel)) TlsFree(made);
        else slot = made;
    }
    auto* c = static_cast<ThreadCounts*>(TlsGetValue(slot));
    if (c == nullptr) {
        c = static_cast<ThreadCounts*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *c));
        TlsSetValue(slot, c);
    }
    return c;
}

bool shouldFail() {
    ThreadCounts* c = counts();
    ++c->calls;
    if (c->failAt != 0 && c->calls == c->failAt) {
        c->failAt = 0;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

void* qvtest_malloc(size_t n) {
    if (shouldFail()) return nullptr;
    void* p = std::malloc(n);
    if (p) g_balance.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* qvtest_calloc(size_t n, size_t size) {
    if (shouldFail()) return nullptr;
    void* p = std::calloc(n, size);
    if (p) g_balance.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* qvtest_realloc(void* old, size_t n) {
    if (shouldFail()) return nullptr;
    void* p = std::realloc(old, n);
    if (!old && p) g_balance.fetch_add(1, std::memory_order_relaxed);
    if (old && n == 0 && !p) g_balance.fetch_sub(1, std::memory_order_relaxed);
    return p;
}

void qvtest_free(void* p) {
    if (p) {
        if (qvtest::FreeObserver observe = counts()->freeObserver) observe(p);
        g_balance.fetch_sub(1, std::memory_order_relaxed);
    }
    std::free(p);
}

}  // extern "C"

namespace qvtest {
bool allocHooksAvailable() { return true; }
void failAllocationAt(uint64_t n) {
    ThreadCounts* c = counts();
    c->failAt = n == 0 ? 0 : c->calls + n;
}
uint64_t allocationCalls() { return counts()->calls; }
int64_t allocationBalance() { return g_balance.load(); }
void observeFrees(FreeObserver observer) { counts()->freeObserver = observer; }
}  // namespace qvtest

#elif defined(QV_TEST_ALLOC_HOOKS)

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {

// Initial-exec TLS: touching these never calls the allocator itself.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_calls = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_failAt = 0;
__attribute__((tls_model("initial-exec"))) thread_local qvtest::FreeObserver t_freeObserver =
    nullptr;
std::atomic<int64_t> g_balance{0};

bool shouldFail() {
    ++t_calls;
    if (t_failAt != 0 && t_calls == t_failAt) {
        t_failAt = 0;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
    if (shouldFail()) return nullptr;
    void* p = __libc_malloc(n);
    if (p) g_balance.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* calloc(size_t n, size_t size) {
    if (shouldFail()) return nullptr;
    void* p = __libc_calloc(n, size);
    if (p) g_balance.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* realloc(void* old, size_t n) {
    if (shouldFail()) return nullptr;
    void* p = __libc_realloc(old, n);
    if (!old && p) g_balance.fetch_add(1, std::memory_order_relaxed);
    if (old && n == 0 && !p) g_balance.fetch_sub(1, std::memory_order_relaxed);
    return p;
}

void free(void* p) {
    if (p && t_freeObserver) t_freeObserver(p);
    if (p) g_balance.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}

}  // extern "C"

namespace qvtest {
bool allocHooksAvailable() { return true; }
void failAllocationAt(uint64_t n) { t_failAt = n == 0 ? 0 : t_calls + n; }
uint64_t allocationCalls() { return t_calls; }
int64_t allocationBalance() { return g_balance.load(); }
void observeFrees(FreeObserver observer) { t_freeObserver = observer; }
}  // namespace qvtest

#else

namespace qvtest {
bool allocHooksAvailable() { return false; }
void failAllocationAt(uint64_t) {}
uint64_t allocationCalls() { return 0; }
int64_t allocationBalance() { return 0; }
void observeFrees(FreeObserver) {}
}  // namespace qvtest

#endif
