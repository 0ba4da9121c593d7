// SPDX-License-Identifier: MIT
// The tracked allocator: every block names its allocation site in a header,
// records its lengths, and carries a guard behind the caller's bytes.
#include "debug/debug.h"
#include "platform/platform.h"

#include "common/console.h"
#include "common/site.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::debug {

namespace {

constexpr char kTagPrefix[] = "src:";
static_assert(sizeof(kTagPrefix) - 1 == kTagPrefixLength);
// "-2147483648": a sign and ten digits.
constexpr size_t kInt32Characters = 11;
constexpr int kDecimal = 10;

// Writes "src:", the name and the line in signed decimal into the zeroed tag
// area, as "src:%s%d" would, cut at the area's end if the line is too long.
// Formatting by hand keeps printf's machinery out of every allocation.
void writeSiteTag(char* area, size_t areaSize, const char* name, size_t nameLength,
                  int32_t line) noexcept {
    char digits[kInt32Characters];
    size_t n = 0;
    // Negated in 64 bits, so that INT32_MIN has a magnitude too.
    uint64_t magnitude = line < 0 ? uint64_t(-int64_t{line}) : uint64_t(line);
    do {
        digits[kInt32Characters - 1 - n++] = static_cast<char>('0' + magnitude % kDecimal);
        magnitude /= kDecimal;
    } while (magnitude != 0);
    if (line < 0) digits[kInt32Characters - 1 - n++] = '-';

    std::memcpy(area, kTagPrefix, kTagPrefixLength);
    std::memcpy(area + kTagPrefixLength, name, nameLength);
    const size_t used = kTagPrefixLength + nameLength;
    const size_t room = areaSize - 1 - used;  // the last byte stays NUL
    std::memcpy(area + used, digits + kInt32Characters - n, n < room ? n : room);
}

// The six bytes behind the name: the line as "src:%s%d" wrote it (at most
// five characters, a '-' first among them), then zeros to the end of the tag
// area, the tag's NUL the first of them.
bool isLineAndPadding(const unsigned char* at) noexcept {
    constexpr size_t kLineArea = kLineCharacters + 1;
    size_t i = at[0] == '-' ? 1 : 0;
    const size_t firstDigit = i;
    while (i < kLineCharacters && at[i] >= '0' && at[i] <= '9') ++i;
    if (i == firstDigit) return false;
    for (; i < kLineArea; ++i)
        if (at[i] != 0) return false;
    return true;
}

unsigned char* payloadOf(void* start, size_t headerLength) noexcept {
    return static_cast<unsigned char*>(start) + headerLength;
}

void writeGuard(unsigned char* payload, uint32_t payloadLength) noexcept {
    std::memset(payload + payloadLength, kGuardByte, kGuardSize);
}

void* allocateBlock(uint64_t len, const char* file, int32_t line) noexcept {
    const char* name = site::strip(file);
    // Length 0 is no error: there is simply nothing to hand out.
    if (len == 0) return nullptr;
    // The header keeps the length in 32 bits; a longer block would wrap it.
    if (len > UINT32_MAX) return nullptr;

    size_t nameLength = std::strlen(name);
    // A deep tree can give a name too long for the header: its end, which
    // names the file, is kept, so that the block can still be released.
    if (nameLength > kMaxStrippedNameLength) {
        name += nameLength - kMaxStrippedNameLength;
        nameLength = kMaxStrippedNameLength;
    }
    const size_t headerLength = nameLength + kHeaderSlack;
    const size_t tagArea = headerLength - 2 * kWordSize;
    void* start = std::malloc(headerLength + len + kGuardSize);
    if (!start) return nullptr;

    std::memset(start, 0, headerLength);
    writeSiteTag(static_cast<char*>(start), tagArea, name, nameLength, line);
    unsigned char* payload = payloadOf(start, headerLength);
    storeWord(payload - 2 * kWordSize, static_cast<uint32_t>(len));
    storeWord(payload - kWordSize, static_cast<uint32_t>(headerLength));
    writeGuard(payload, static_cast<uint32_t>(len));
    // Only a finished block is registered: a leak report may inspect it at once.
    // A block the registry cannot record is no block to hand out.
    if (!regMalloc(payload)) {
        std::free(start);
        return nullptr;
    }
    return payload;
}

}  // namespace

// Each test reads only what the tests before it vouched for: the tag area
// once its length is plausible, the payload length word once the tag proves
// the start, and the guard (the caller's test) once that length fits in what
// the system allocator gave the block.
HeaderCheck checkHeader(const void* payload, unsigned char*& start) noexcept {
    const uint32_t headerLength = headerLengthOf(payload);
    if (headerLength < kMinHeaderLength || headerLength > kMaxHeaderLength)
        return HeaderCheck::LengthDamaged;
    auto* at = const_cast<unsigned char*>(bytes(payload)) - headerLength;
    const size_t nameLength = headerLength - kHeaderSlack;
    if (std::memcmp(at, kTagPrefix, kTagPrefixLength) != 0 ||
        std::memchr(at + kTagPrefixLength, 0, nameLength) != nullptr ||
        !isLineAndPadding(at + kTagPrefixLength + nameLength))
        return HeaderCheck::HeadDamaged;
    const uint64_t blockSize = uint64_t{headerLength} + payloadLengthOf(payload) + kGuardSize;
    if (blockSize > qv::platform::usableSize(at)) return HeaderCheck::LengthDamaged;
    start = at;
    return HeaderCheck::Sound;
}

void* allocate(uint64_t len, const char* file, int32_t line) noexcept {
    return allocateBlock(len, file, line);
}

void* allocateZeroed(uint64_t len, const char* file, int32_t line) noexcept {
    void* payload = allocateBlock(len, file, line);
    if (payload) std::memset(payload, 0, static_cast<size_t>(len));
    return payload;
}

void* reallocate(void* ptr, int32_t len, const char* file, int32_t line) noexcept {
    if (!ptr) return len < 0 ? nullptr : allocateBlock(static_cast<uint64_t>(len), file, line);

    // A negative header length, read as signed, is above 200 read as unsigned.
    unsigned char* start = nullptr;
    switch (checkHeader(ptr, start)) {
    case HeaderCheck::LengthDamaged:
        std::printf("errReAlloc(len err):%s\r\nline:%d\r\n", file, static_cast<int>(line));
        qv::console::flushOut();
        return nullptr;
    case HeaderCheck::HeadDamaged:
        // Not a block of ours: nothing is re-allocated through it.
        std::printf("errReAlloc(head err):%s\r\nline:%d\r\n", file, static_cast<int>(line));
        qv::console::flushOut();
        return nullptr;
    case HeaderCheck::Sound:
        break;
    }
    const auto headerLength = static_cast<int32_t>(headerLengthOf(ptr));
    // The whole block must stay within a signed 32-bit size, or it wraps.
    const int64_t blockSize = int64_t{headerLength} + len + int64_t{kGuardSize};
    if (len < 0 || blockSize > INT32_MAX) return nullptr;

    const bool named = regBeginMove(start, ptr);
    void* moved = std::realloc(start, static_cast<size_t>(blockSize));
    if (!moved) {
        // The old block stays the caller's, unchanged and registered.
        if (named) regEndMove(start, ptr);
        return nullptr;
    }
    unsigned char* payload = payloadOf(moved, static_cast<size_t>(headerLength));
    storeWord(payload - 2 * kWordSize, static_cast<uint32_t>(len));
    writeGuard(payload, static_cast<uint32_t>(len));
    if (named) regEndMove(moved, payload);
    return payload;
}

void release(void* ptr, const char* file, int32_t line) noexcept {
    const char* name = site::strip(file);
    if (!ptr) {
        std::printf("errFree(NULL ptr):%s\r\nline:%d\r\n", name, static_cast<int>(line));
        qv::console::flushOut();
        return;
    }
    // As in re-allocation: a block we did not make is neither unregistered nor
    // released.
    unsigned char* start = nullptr;
    switch (checkHeader(ptr, start)) {
    case HeaderCheck::LengthDamaged:
        std::printf("errFree(len err):%s\r\nline:%d\r\n", name, static_cast<int>(line));
        qv::console::flushOut();
        return;
    case HeaderCheck::HeadDamaged:
        std::printf("errFree(head err):%s\r\nline:%d\r\n", name, static_cast<int>(line));
        qv::console::flushOut();
        return;
    case HeaderCheck::Sound:
        break;
    }
    const uint32_t headerLength = headerLengthOf(ptr);
    // An overrun does not stop the release: the header is intact.
    if (!guardIntact(ptr)) {
        std::printf("errFree(overstackflow):%s\r\nline:%d\r\norigInfo=%.*s\r\n", name,
                    static_cast<int>(line), tagPrintLimit(headerLength),
                    reinterpret_cast<const char*>(start));
        qv::console::flushOut();
    }
    unregMalloc(start);
    std::free(start);
}

void zeroize(void* buf, uint64_t len) noexcept {
    // Through a volatile pointer, so that wiping a secret right before its
    // release is not dropped as a dead store.
    auto* p = static_cast<volatile unsigned char*>(buf);
    for (uint64_t i = 0; i < len; ++i) p[i] = 0;
}

}  // namespace qv::debug
