// SPDX-License-Identifier: MIT
// Substring replacement in place, and the millisecond sleep.
#include "QVAPI/text.h"

#include <QVAPI.h>  // the status codes

#include <cstring>

#include "debug/debug.h"
#include "platform/platform.h"

namespace qv::api {

namespace {

constexpr uint32_t kMicrosecondsPerMillisecond = 1000;

}  // namespace

// The scan resumes one position after the start of each replacement, inside
// the inserted text. A replacement holding the pattern anywhere but at its
// first character would therefore create a fresh occurrence at every step and
// grow the text without end, so such a call is refused before anything
// changes. Any other replacement consumes at least one character of the text
// that followed it each time, so the scan always ends.
uint32_t strReplace(char* text, const char* pattern, const char* replacement) noexcept {
    const size_t patternLength = std::strlen(pattern);
    if (patternLength == 0) return QV_STR_NOT_FOUND_ERR;
    const size_t replacementLength = std::strlen(replacement);
    if (replacementLength > 0 && std::strstr(replacement + 1, pattern) != nullptr) {
        return QV_INVALIDPARAMERR;
    }

    uint32_t status = QV_STR_NOT_FOUND_ERR;
    size_t length = std::strlen(text);
    for (size_t i = 0; text[i] != '\0';) {
        // strncmp stops at the text's NUL, which no pattern character equals.
        if (std::strncmp(text + i, pattern, patternLength) == 0) {
            const size_t tailLength = length - i - patternLength;
            auto* scratch = static_cast<char*>(debug::allocate(length + 1, __FILE__, __LINE__));
            // Every replacement so far is complete and the text is whole.
            if (scratch == nullptr) return QV_MEMORYERR;
            std::memcpy(scratch, text + i + patternLength, tailLength + 1);
            std::memcpy(text + i, replacement, replacementLength);
            std::memcpy(text + i + replacementLength, scratch, tailLength + 1);
            debug::release(scratch, __FILE__, __LINE__);
            length = i + replacementLength + tailLength;
            status = QV_OK;
        }
        ++i;
        // An empty replacement at the very end leaves i past the NUL.
        if (i > length) break;
    }
    return status;
}

// A negative count returns at once: as microseconds it would wrap to more
// than an hour.
int32_t sleepMs(int32_t milliseconds) noexcept {
    if (milliseconds <= 0) return 0;
    const uint32_t microseconds = static_cast<uint32_t>(milliseconds) * kMicrosecondsPerMillisecond;
    if (microseconds != 0) platform::sleepMicroseconds(microseconds);
    return 0;
}

}  // namespace qv::api
