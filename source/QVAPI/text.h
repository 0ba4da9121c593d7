// SPDX-License-Identifier: MIT
// Hex text, hex dumps, substring replacement and the millisecond sleep.
#pragma once

#include <cstdint>

namespace qv::api {

// The bytes as upper-case hex digits and a NUL; returns 2 * len + 1.
uint32_t hex2Str(const uint8_t* data, uint32_t len, char* out) noexcept;
// Pairs of hex digits into bytes, at most capacity; returns the bytes made.
int32_t str2Hex(const char* text, uint8_t* out, int32_t capacity) noexcept;
// The hex dump on standard output; returns 0.
int32_t showHex(const uint8_t* data, int32_t len) noexcept;
// The hex dump appended to a NUL-terminated text.
void appendHex(char* text, const uint8_t* data, int32_t len) noexcept;
// Every occurrence of pattern in text replaced, in place; a status.
uint32_t strReplace(char* text, const char* pattern, const char* replacement) noexcept;
// Suspends the calling thread; returns 0.
int32_t sleepMs(int32_t milliseconds) noexcept;

}  // namespace qv::api
