// SPDX-License-Identifier: MIT
// The exports of the hex and text helpers.
#include <QVAPI.h>

#include "QVAPI/text.h"

namespace text = qv::text;

// No size for out is passed on, so the caller must provide enough room beforehand.
extern "C" uint32_t QV_Hex2Str(const uint8_t* data, uint32_t len, char* out) noexcept {
    return text::hex2Str(data, len, out);
}

extern "C" int32_t QV_Str2Hex(const char* text, uint8_t* out, int32_t capacity) noexcept {
    // The parameter text does not hide the namespace alias, because a name before :: is looked up
    // only among namespaces and types.
    return text::str2Hex(text, out, capacity);
}

extern "C" int32_t QV_ShowHex(const uint8_t* data, int32_t len) noexcept {
    return text::showHex(data, len);
}

extern "C" void QV_AppendHex(char* text, const uint8_t* data, int32_t len) noexcept {
    text::appendHex(text, data, len);
}

// The replacement works without knowing the capacity of text, so the caller must allow for growth.
extern "C" uint32_t QV_StrReplace(char* text, const char* pattern,
                                  const char* replacement) noexcept {
    return text::strReplace(text, pattern, replacement);
}

extern "C" int32_t QV_SleepMs(int32_t milliseconds) noexcept { return text::sleepMs(milliseconds); }
