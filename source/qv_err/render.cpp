// SPDX-License-Identifier: MIT
// Renders the calling thread's error queue, newest record first, into the
// caller's buffer, with names from the error-string registry.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "debug/debug.h"
#include "qv_err/qv_err.h"

namespace qv::err {

namespace {

constexpr char kCausedBy[] = "caused by ";
constexpr char kLineEnd[] = "\r\n";
// Keys are the low 16 bits of an id, so ids above this only repeat keys
// that the search has already tried.
constexpr int32_t kLastDistinctLibId = 0xFFFF;
// The longest number piece, "reason" and eight hex digits, is 14 characters;
// 15 with the NUL.
constexpr size_t kNumberPieceSize = 16;

// Counts the whole text while writing only the leading whole pieces that fit,
// always NUL-terminated. Once a piece misses, the running length has reached
// the capacity and no later piece can be written either.
class TextBuilder {
public:
    TextBuilder(char* buf, size_t capacity) noexcept : buf_(buf), capacity_(capacity) {}

    // Appends the parts as one piece: all of them or none.
    void piece(std::initializer_list<const char*> parts) noexcept {
        size_t n = 0;
        for (const char* p : parts) n += std::strlen(p);
        const size_t start = length_;
        length_ += n;
        if (buf_ == nullptr || length_ >= capacity_) return;
        char* out = buf_ + start;
        for (const char* p : parts) {
            const size_t len = std::strlen(p);
            std::memcpy(out, p, len);
            out += len;
        }
        *out = '\0';
    }

    void piece(const char* text) noexcept { piece({text}); }

    template <typename T>
    void number(const char* format, T value) noexcept {
        char digits[kNumberPieceSize];
        std::snprintf(digits, sizeof digits, format, value);
        piece(digits);
    }

    // A name, or the fallback number when nothing names it.
    template <typename T>
    void nameOr(const char* name, const char* format, T value) noexcept {
        if (name != nullptr) return piece(name);
        number(format, value);
    }

    size_t length() const noexcept { return length_; }

private:
    char* buf_;
    size_t capacity_;
    size_t length_ = 0;
};

// The record's own library first, then every other id up to the next-id
// counter. Caller holds g_errStringMutex.
const char* findReasonName(uint16_t lib, uint32_t reason) noexcept {
    if (const char* name = getErrReasonName(lib, reason)) return name;
    const int32_t last = std::min(nextErrorLibIdLocked(), kLastDistinctLibId);
    for (int32_t j = 0; j <= last; ++j) {
        if (j == lib) continue;
        if (const char* name = getErrReasonName(static_cast<uint16_t>(j), reason)) return name;
    }
    return nullptr;
}

void renderRecord(TextBuilder& text, const QV_ERR_STATE& state, uint16_t slot) noexcept {
    const uint16_t lib = state.libs[slot];
    const uint16_t func = state.funcs[slot];
    const uint32_t reason = state.reasons[slot];
    text.nameOr(getErrLibName(lib), "lib%d", static_cast<int>(lib));
    text.piece(":");
    text.nameOr(getErrFuncName(lib, func), "func%d", static_cast<int>(func));
    text.piece(":");
    text.nameOr(findReasonName(lib, reason), "reason%x", static_cast<unsigned>(reason));
    if (state.data[slot] != nullptr) text.piece({"[", state.data[slot], "]"});
    text.piece(":");
    text.piece(state.files[slot]);
    text.number(":%d", static_cast<int>(state.lines[slot]));
    text.piece(kLineEnd);
}

}  // namespace

int32_t getErrors(char* buf, int32_t* len) noexcept {
    if (len == nullptr) return -1;
    if (buf == nullptr) *len = 0;
    // A negative capacity offers no bytes at all: it is a size query, so the
    // zero-fill below cannot run over memory the caller did not give.
    if (*len < 0) *len = 0;
    const auto capacity = static_cast<size_t>(*len);

    QV_ERR_STATE* state = getErrState(1);
    if (buf != nullptr) std::memset(buf, 0, capacity);
    // Without a state (no memory) there is nothing to render, as for an empty queue.
    if (state == nullptr || state->top == state->bottom) return 0;

    TextBuilder text(buf, capacity);
    {
        // Held until the last name is copied: no registration or release may
        // move or free a name in use.
        platform::MutexLock lock = lockErrStrings();
        uint16_t slot = state->top;
        do {
            if (slot != state->top) text.piece(kCausedBy);
            renderRecord(text, *state, slot);
            slot = static_cast<uint16_t>((slot + kErrRingSlots - 1) % kErrRingSlots);
        } while (slot != state->bottom);
    }
    // The size, text and NUL, must fit the caller's signed 32 bits: a text
    // that long is refused whole rather than reported with a wrapped size.
    if (text.length() >= static_cast<size_t>(INT32_MAX)) return -1;
    *len = static_cast<int32_t>(text.length() + 1);

    if (capacity > text.length()) {
        // Outside the error-string mutex: the clean calls the tracked allocator.
        errClean();
        return 0;
    }
    return capacity == 0 ? 0 : -1;
}

void printErrors(const char* file, int32_t line) noexcept {
    int32_t size = 0;
    getErrors(nullptr, &size);
    // An empty queue renders nothing, and there is no buffer of 0 bytes to
    // fill, print or release.
    if (size == 0) return;
    auto* text = static_cast<char*>(debug::allocateZeroed(static_cast<uint64_t>(size), file, line));
    // Out of memory the queue stays as it was, for a later rendering.
    if (text == nullptr) return;
    getErrors(text, &size);
    std::fprintf(stderr, "%s\r\n", text);
    debug::release(text, file, line);
}

}  // namespace qv::err
