// SPDX-License-Identifier: MIT
// The exports of the hex and text helpers.
#include <QVAPI.h>

#include "QVAPI/text.h"

namespace api = qv::api;

// The NUL counts: 3 bytes return 7, and out needs 2 * len + 1 bytes.
extern "C" uint32_t QV_Hex2Str(const uint8_t* data, uint32_t len, char* out) noexcept {
    return api::hex2Str(data, len, out);
}

// The NUL does not count: "4A5" with capacity 4 stores 0x4A and a NUL, and returns 1.
extern "C" int32_t QV_Str2Hex(const char* text, uint8_t* out, int32_t capacity) noexcept {
    return api::str2Hex(text, out, capacity);
}

extern "C" int32_t QV_ShowHex(const uint8_t* data, int32_t len) noexcept {
    return api::showHex(data, len);
}

extern "C" void QV_AppendHex(char* text, const uint8_t* data, int32_t len) noexcept {
    api::appendHex(text, data, len);
}

// Replacing "a" by "ba" is refused with QV_INVALIDPARAMERR, while "ab" is accepted.
extern "C" uint32_t QV_StrReplace(char* text, const char* pattern,
                                  const char* replacement) noexcept {
    return api::strReplace(text, pattern, replacement);
}

extern "C" int32_t QV_SleepMs(int32_t milliseconds) noexcept { return api::sleepMs(milliseconds); }
