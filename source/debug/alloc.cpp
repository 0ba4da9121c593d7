// The tracked allocator: every block names its allocation site in a header,
// records its lengths, and carries a guard behind the caller's bytes.
#include "debug/debug.h"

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

    const size_t nameLength = std::strlen(name);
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

    // The header is read as signed here, so a negative one counts as damage too.
    const auto headerLength = static_cast<int32_t>(headerLengthOf(ptr));
    if (headerLength < 0 || headerLength > static_cast<int32_t>(kMaxHeaderLength)) {
        std::printf("errReAlloc(len err):%s\r\nline:%d\r\n", file, static_cast<int>(line));
        qv::console::flushOut();
        return nullptr;
    }
    // A start computed from a damaged header is not a block of ours: nothing is
    // re-allocated through it.
    unsigned char* start = static_cast<unsigned char*>(ptr) - headerLength;
    if (!beginsWithSiteMarker(start)) {
        std::printf("errReAlloc(head err):%s\r\nline:%d\r\n", file, static_cast<int>(line));
        qv::console::flushOut();
        return nullptr;
    }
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
    const uint32_t headerLength = headerLengthOf(ptr);
    if (headerLength > kMaxHeaderLength) {
        std::printf("errFree(len err):%s\r\nline:%d\r\n", name, static_cast<int>(line));
        qv::console::flushOut();
        return;
    }
    // As in re-allocation: a block we did not make is neither unregistered nor
    // released.
    unsigned char* start = static_cast<unsigned char*>(ptr) - headerLength;
    if (!beginsWithSiteMarker(start)) {
        std::printf("errFree(head err):%s\r\nline:%d\r\n", name, static_cast<int>(line));
        qv::console::flushOut();
        return;
    }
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
