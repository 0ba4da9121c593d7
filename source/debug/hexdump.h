// SPDX-License-Identifier: MIT
// The one hex-dump layout behind QV_ShowHex and QV_AppendHex: the bytes as
// two hex digits each, groups of four bytes divided by a space, eight groups
// to a line, lines divided by a line feed. No line feed follows the last byte;
// a space follows it exactly when the count is a multiple of four.
#pragma once

#include <cstdint>

namespace qv::debug {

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
