#include <cctype>
#include <cstring>

#include "cfgFile/cfgFile.h"

namespace qv::cfg {

namespace {

// isspace takes the byte as an unsigned value: a plain char above 0x7F would
// be negative and out of its domain.
bool isWhite(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isQuote(char c) noexcept { return c == '\'' || c == '"'; }

// The outermost pair goes when its two ends match; what lies between moves to
// the front in one go.
int32_t stripPair(char* text, bool matches(char first, char last)) noexcept {
    if (text == nullptr) return 0;
    const size_t length = std::strlen(text);
    if (length < 2 || !matches(text[0], text[length - 1])) return 0;
    std::memmove(text, text + 1, length - 2);
    text[length - 2] = '\0';
    return 1;
}

}  // namespace

void trimLeft(char* text) noexcept {
    if (text == nullptr) return;
    const char* first = text;
    while (isWhite(*first)) ++first;
    if (first != text) std::memmove(text, first, std::strlen(first) + 1);
}

void trimRight(char* text) noexcept {
    if (text == nullptr || *text == '\0') return;
    char* end = text + std::strlen(text);
    while (end != text && isWhite(end[-1])) --end;
    *end = '\0';
}

int32_t stripQuotes(char* text) noexcept {
    return stripPair(text, [](char first, char last) { return isQuote(first) && first == last; });
}

int32_t stripBrackets(char* text) noexcept {
    return stripPair(text, [](char first, char last) { return first == '[' && last == ']'; });
}

const char* splitAt(const char* source, char* buffer, uint64_t capacity,
                    const char* delimiters) noexcept {
    // A zero capacity has no room even for the NUL: treated like no buffer.
    if (source == nullptr || buffer == nullptr || capacity == 0 || delimiters == nullptr ||
        *source == '\0')
        return nullptr;
    // The profile code splits at one character only: compare with it directly
    // rather than search the set for every character of the name.
    const char only = delimiters[0] != '\0' && delimiters[1] == '\0' ? delimiters[0] : '\0';
    auto isDelimiter = [delimiters, only](char c) {
        if (only != '\0') return c == only;
        return c != '\0' && std::strchr(delimiters, c) != nullptr;
    };
    // The buffer's last byte is kept for the NUL.
    const uint64_t room = capacity - 1;
    uint64_t copied = 0;
    while (*source != '\0' && !isDelimiter(*source) && copied < room) buffer[copied++] = *source++;
    buffer[copied] = '\0';
    // A delimiter right where the name filled the buffer still ends the name:
    // the value then begins after it, as it would have with more room.
    if (isDelimiter(*source)) {
        while (isDelimiter(*source)) ++source;
    }
    return *source == '\0' ? nullptr : source;
}

void copyStream(std::FILE* destination, std::FILE* source) noexcept {
    if (destination == nullptr || source == nullptr) return;
    unsigned char block[kCopyBlockSize];
    size_t got = 0;
    do {
        got = std::fread(block, 1, sizeof block, source);
        std::fwrite(block, 1, got, destination);
    } while (got == sizeof block);
}

}  // namespace qv::cfg
