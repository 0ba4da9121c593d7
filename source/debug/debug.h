// SPDX-License-Identifier: MIT
// The debug unit as the rest of the library sees it: the tracked allocator
// (the operations behind the memory exports, and what every unit allocates
// with) and the hex dump. The block layout and the registry's bookkeeping are
// debug/block.h, which only this folder and the tests reach.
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

// The one hex-dump layout behind QV_ShowHex and QV_AppendHex: the bytes as
// two hex digits each, groups of four bytes divided by a space, eight groups
// to a line, lines divided by a line feed. No line feed follows the last byte;
// a space follows it exactly when the count is a multiple of four.
constexpr int32_t kDumpGroupBytes = 4;
constexpr int32_t kDumpLineBytes = 8 * kDumpGroupBytes;

// What follows the k-th byte (counted from 1) of a dump of len bytes: a line
// feed, a space, or nothing (an empty text).
constexpr const char* dumpSeparator(int32_t k, int32_t len) noexcept {
    if (k % kDumpLineBytes == 0 && k != len) return "\n";
    if (k % kDumpGroupBytes == 0) return " ";
    return "";
}

// Prints the dump with upper-case digits on standard output, each two-digit
// group and each separator by a print of its own. A len of 0 or below prints
// nothing.
void printHexDump(const uint8_t* data, int32_t len) noexcept;

// Appends the dump with lower-case digits to the NUL-terminated text, which
// stays NUL-terminated after every piece. The buffer must hold the text,
// 2 * len + len / 4 more characters and the NUL. A len of 0 or below leaves
// it untouched.
void appendHexDump(char* text, const uint8_t* data, int32_t len) noexcept;

}  // namespace qv::debug
