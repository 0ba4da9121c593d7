// SPDX-License-Identifier: MIT
// The tracked allocator as the rest of the library sees it: the operations
// behind the memory exports, and what every unit allocates with. The block
// layout and the registry's bookkeeping are debug/block.h, which only this
// folder and the tests reach.
#pragma once

#include <cstdint>

namespace qv::debug {

// The tracked allocator. Each names its caller's site by file and line; the
// file name counts from just after its first "src".
void* allocate(uint64_t len, const char* file, int32_t line) noexcept;
void* allocateZeroed(uint64_t len, const char* file, int32_t line) noexcept;
void* reallocate(void* ptr, int32_t len, const char* file, int32_t line) noexcept;
void release(void* ptr, const char* file, int32_t line) noexcept;
// Zero-fills through a volatile pointer, so that no wipe is dropped as dead.
void zeroize(void* buf, uint64_t len) noexcept;

// The leak report, and the discarding of the registry.
void checkMemLeak() noexcept;
int freeMemUseHash() noexcept;

}  // namespace qv::debug
