// SPDX-License-Identifier: MIT
// The exports of the tracked allocator and its leak report.
#include <QVAPI.h>

#include "debug/debug.h"

namespace debug = qv::debug;

// Forwards the allocator's exports to qv::debug. The file and line are the caller's own, passed as
// arguments because __FILE__ here would name this source.
extern "C" void* QV_DebugMalloc(uint64_t len, const char* file, int32_t line) noexcept {
    return debug::allocate(len, file, line);
}

extern "C" void* QV_DebugZalloc(uint64_t len, const char* file, int32_t line) noexcept {
    return debug::allocateZeroed(len, file, line);
}

// len is an int32_t here but a uint64_t when allocating, so a block cannot be resized to more than
// 2147483647 bytes.
extern "C" void* QV_DebugRealloc(void* ptr, int32_t len, const char* file, int32_t line) noexcept {
    return debug::reallocate(ptr, len, file, line);
}

extern "C" void QV_DebugFree(void* ptr, const char* file, int32_t line) noexcept {
    debug::release(ptr, file, line);
}

extern "C" void QV_Zeroize(void* buf, uint64_t len) noexcept { debug::zeroize(buf, len); }

extern "C" void QV_CheckMemLeak(void) noexcept { debug::checkMemLeak(); }

extern "C" int QV_FreeMemUseHash(void) noexcept { return debug::freeMemUseHash(); }
