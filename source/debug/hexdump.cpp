// SPDX-License-Identifier: MIT
#include "debug/debug.h"
#include "common/console.h"

#include <cstdio>
#include <cstring>

namespace qv::debug {

void printHexDump(const uint8_t* data, int32_t len) noexcept {
    for (int32_t k = 1; k <= len; ++k) {
        std::printf("%02X", data[k - 1]);
        // At k = 32 a len of 33 gives a line feed, while a len of 32 gives a space.
        const char* separator = dumpSeparator(k, len);
        if (*separator != '\0') std::printf("%s", separator);
    }
    qv::common::flushOut();
}

void appendHexDump(char* text, const uint8_t* data, int32_t len) noexcept {
    if (len <= 0) return;
    // The end is searched for once; each later piece moves it on, so the growing text is not
    // scanned again.
    char* end = text + std::strlen(text);
    for (int32_t k = 1; k <= len; ++k) {
        // snprintf writes the two digits and their NUL; the size bounds it to
        // exactly that.
        constexpr size_t kDigitsAndNul = 3;
        end += std::snprintf(end, kDigitsAndNul, "%02x", data[k - 1]);
        const char* separator = dumpSeparator(k, len);
        const size_t separatorLength = std::strlen(separator);
        // The extra byte is the separator's NUL, which the next digits overwrite because end stops
        // on it.
        std::memcpy(end, separator, separatorLength + 1);
        end += separatorLength;
    }
}

}  // namespace qv::debug
