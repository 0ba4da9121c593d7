// SPDX-License-Identifier: MIT
// Internal interface of the profile unit: the line primitives and the one
// reader and one writer that the profile exports stand on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qv::cfg {

// A profile line is read into a buffer of this size: a line is whole when it
// has at most 254 bytes, its line end included, plus the NUL.
constexpr size_t kLineSize = 255;

// The only delimiter between a key and its value.
constexpr char kKeyDelimiters[] = "=";

// copyStream moves data in blocks of this size through a buffer of its own.
constexpr size_t kCopyBlockSize = 512;

// White space as the C library classifies it, the byte taken as unsigned: a
// plain char above 0x7F would be negative and out of isspace's domain.
bool isWhite(char c) noexcept;

// Removes the white space at the start of text (NULL: nothing).
void trimLeft(char* text) noexcept;

// Removes the white space at the end of text (NULL: nothing).
void trimRight(char* text) noexcept;

// Removes one pair of matching quotes (both ' or both ") around text: 1 if it
// did, else 0 with text unchanged.
int32_t stripQuotes(char* text) noexcept;

// Turns "[name]" into "name", nothing inside trimmed: 1 if it did, else 0.
int32_t stripBrackets(char* text) noexcept;

// Copies the text of source before its first delimiter into buffer (at most
// capacity - 1 bytes and a NUL; capacity at least 1) and returns where the
// value begins: past the delimiter and any delimiters directly after it, or
// past the copied part when the name did not fit. NULL when there is no value
// (or source, buffer or delimiters is NULL, or source is empty: buffer then
// stays as it was).
const char* splitAt(const char* source, char* buffer, uint64_t capacity,
                    const char* delimiters) noexcept;

// Copies the rest of source into destination from their current positions,
// up to the first short read. Either stream NULL: nothing.
void copyStream(std::FILE* destination, std::FILE* source) noexcept;

// What a profile line is, once trimmed.
enum class LineKind : uint8_t { Empty, Comment, Header, Key };

// The one reader of profile lines: every line whole up to its line end,
// whatever its length, its text up to its first NUL (as fgets and then a C
// string see it), trimmed at both ends. A line that fits the fixed buffer costs no
// allocation; a longer one moves to a heap buffer that the reader keeps for
// the lines after it.
class LineReader {
public:
    explicit LineReader(std::FILE* in) noexcept : in_(in) {}
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line; false at the end of the stream or when it cannot be had
    // (failed() then tells).
    bool next() noexcept;
    // The trimmed line, writable up to its NUL.
    char* text() noexcept { return text_; }
    size_t length() const noexcept { return length_; }
    LineKind kind() const noexcept;
    // A read error, or a long line that found no memory: what was read is
    // not the whole profile.
    bool failed() const noexcept;

private:
    bool grow() noexcept;

    std::FILE* in_;
    char fixed_[kLineSize];
    char* heap_ = nullptr;
    size_t capacity_ = kLineSize;
    char* data_ = fixed_;
    char* text_ = fixed_;
    size_t length_ = 0;
    bool failed_ = false;
};

// Whether the format can hold the lines a set would write: see QV_WriteCfg
// for the rule. section may be "" (the unnamed section). A delete (key or
// value NULL) writes none of the caller's text and is always allowed.
bool writable(const char* section, const char* key, const char* value) noexcept;

// Sets (key and value given), deletes a key (value NULL) or deletes the whole
// section (key NULL) of the profile at path; section "" is the part before the
// first header. Returns 1 or 0 as the profile write results describe; on any
// failure the profile keeps its old bytes and the result is 0.
uint8_t cfgWrite(const char* section, const char* key, const char* value,
                 const char* path) noexcept;

// Reads a key's value (key given), the key list of a section (key NULL) or the
// list of all section names (section NULL) into buffer, of capacity bytes
// (at least 2); falls back to the trimmed, unquoted default text. A list is a
// run of NUL-terminated entries ended by an empty one. Returns the length.
uint64_t cfgRead(const char* section, const char* key, const char* defaultText,
                 char* buffer, uint64_t capacity, const char* path) noexcept;

}  // namespace qv::cfg
