// SPDX-License-Identifier: MIT
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cfgFile/cfgFile.h"

namespace qv::cfg {

namespace {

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

bool isWhite(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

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

LineReader::~LineReader() { std::free(heap_); }

bool LineReader::grow() noexcept {
    if (capacity_ > SIZE_MAX / 2) return false;
    const size_t bigger = capacity_ * 2;
    char* grown = static_cast<char*>(std::realloc(heap_, bigger));
    if (grown == nullptr) return false;
    if (heap_ == nullptr) std::memcpy(grown, fixed_, capacity_);
    heap_ = grown;
    data_ = grown;
    capacity_ = bigger;
    return true;
}

namespace {

// What one fgets call brought in, at `at`, asked for `ask` bytes (its NUL
// included): how much of it is text, and whether it ended the line.
struct Piece {
    size_t text;   // bytes before the first NUL
    bool cut;      // a NUL stands inside the piece: the rest of it is no text
    bool lineEnd;  // the piece holds the line's LF, or the stream ended
};

// fgets stops after an LF, at the end of the stream, or with the buffer full,
// and copies a NUL of the file like any other byte; only strlen stops at it.
// So a piece whose text is short, whose text does not end in LF and that met
// no end of the stream holds a NUL of the file. Behind that NUL only the LF
// can end the piece early: bytes the piece read before its LF are no LF, and
// a piece that read no LF filled the buffer. The first LF behind the NUL, if
// any, is therefore the piece's own, even though what stands behind the
// piece's end is left over from earlier lines.
Piece classify(const char* at, int ask, std::FILE* in) noexcept {
    const size_t text = std::strlen(at);
    const size_t full = static_cast<size_t>(ask) - 1;
    if (text != 0 && at[text - 1] == '\n') return {text, false, true};
    if (text == full) return {text, false, false};
    // The end of the stream ends the line, NUL or not.
    if (std::feof(in) || std::ferror(in)) return {text, false, true};
    const bool lineEnd = std::memchr(at + text + 1, '\n', full - text - 1) != nullptr;
    return {text, true, lineEnd};
}

}  // namespace

bool LineReader::next() noexcept {
    if (failed_) return false;
    size_t used = 0;
    bool any = false;
    // Once a NUL has cut the line's text, the rest of the line is read only
    // to find its end, each piece into the same place.
    bool cut = false;
    for (;;) {
        // fgets stores at most room - 1 bytes: with one byte left it would
        // read nothing.
        if (capacity_ - used < 2 && !grow()) {
            failed_ = true;
            return false;
        }
        const size_t room = capacity_ - used;
        const int ask = room > INT32_MAX ? INT32_MAX : static_cast<int>(room);
        if (std::fgets(data_ + used, ask, in_) == nullptr) {
            if (!any) return false;
            break;
        }
        any = true;
        const Piece piece = classify(data_ + used, ask, in_);
        if (!cut) used += piece.text;
        cut = cut || piece.cut;
        if (piece.lineEnd) break;
    }
    size_t end = used;
    while (end != 0 && isWhite(data_[end - 1])) --end;
    data_[end] = '\0';
    size_t start = 0;
    while (isWhite(data_[start])) ++start;
    text_ = data_ + start;
    length_ = end - start;
    return true;
}

LineKind LineReader::kind() const noexcept {
    if (length_ == 0) return LineKind::Empty;
    if (text_[0] == ';') return LineKind::Comment;
    if (text_[0] == '[') return LineKind::Header;
    return LineKind::Key;
}

bool LineReader::failed() const noexcept { return failed_ || std::ferror(in_) != 0; }

}  // namespace qv::cfg
