#include "support/alloc_hooks.h"

#include <atomic>
#include <cstddef>

#if defined(QV_TEST_ALLOC_HOOKS)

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
