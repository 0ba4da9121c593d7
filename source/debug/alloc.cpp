// SPDX-License-Identifier: MIT
// The tracked allocator: every block names its allocation site in a header,
// records its lengths, and carries a guard behind the caller's bytes.
#include "debug/block.h"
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

// Writes "src:", the name and the line in signed decimal into the tag area,
// as "src:%s%d" would, cut at the area's end if the line is too long, and
// zeroes the rest of the area. Formatting by hand keeps printf's machinery
// out of every allocation. Every byte of the header is written here or as
// one of its two words, so only the line's field behind the name needs
// zeroing, not the whole header (a fill that cost about 6 % of an
// allocation-and-release pair, one thread).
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
    static_assert(kTagSlack - kTagPrefixLength == kLineCharacters + 1);
    std::memset(area + used, 0, kLineCharacters + 1);
    std::memcpy(area + used, digits + kInt32Characters - n, n < room ? n : room);
}

unsigned char* payloadOf(void* start, size_t headerLength) noexcept {
    return static_cast<unsigned char*>(start) + headerLength;
}

void writeGuard(unsigned char* payload, uint32_t payloadLength) noexcept {
    std::memset(payload + payloadLength, kGuardByte, kGuardSize);
}

void* allocateBlock(uint64_t len, const char* file, int32_t line) noexcept {
    const char* name = common::stripSite(file);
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

    writeSiteTag(static_cast<char*>(start), tagArea, name, nameLength, line);
    unsigned char* payload = payloadOf(start, headerLength);
    storeWord(payload - 2 * kWordSize, static_cast<uint32_t>(len));
    storeWord(payload - kWordSize, static_cast<uint32_t>(headerLength));
    writeGuard(payload, static_cast<uint32_t>(len));
    // Only a finished block is registered: a leak report may inspect it at once.
    // A block the registry cannot record is no block to hand out.
    bool registered;
    {
        RegistryLock lock;
        registered = regMalloc(payload);
    }
    if (!registered) {
        std::free(start);
        return nullptr;
    }
    return payload;
}

}  // namespace

ForeignHeader foreignHeader(const void* payload) noexcept {
    uint32_t headerLength = 0;
    const auto at = reinterpret_cast<uintptr_t>(payload);
    if (at < kWordSize || !platform::readOwnMemory(bytes(payload) - kWordSize, &headerLength, sizeof headerLength))
        return ForeignHeader::Head;
    return headerLengthInRange(headerLength) ? ForeignHeader::Head : ForeignHeader::Length;
}

bool payloadLengthFits(const void* payload, const unsigned char* start) noexcept {
    const uint64_t headerLength = static_cast<uint64_t>(bytes(payload) - start);
    const uint64_t blockSize = headerLength + payloadLengthOf(payload) + kGuardSize;
    return blockSize <= qv::platform::usableSize(const_cast<unsigned char*>(start));
}

void* allocate(uint64_t len, const char* file, int32_t line) noexcept {
    return allocateBlock(len, file, line);
}

void* allocateZeroed(uint64_t len, const char* file, int32_t line) noexcept {
    void* payload = allocateBlock(len, file, line);
    if (payload) std::memset(payload, 0, static_cast<size_t>(len));
    return payload;
}

// Release and re-allocation first find the block among the live ones. Of a
// pointer that is not there (a host's own block, a block released before, a
// pointer into the middle of something) only the header length word in
// front of it is read, by a read that cannot fault, to tell a length from a
// head message; it is never released or moved. Of a live block the start is
// known, so a damaged header length is found out without a read through it.
// A block whose header fails its tests is reported and left alone: neither
// unregistered, nor released, nor moved.
void* reallocate(void* ptr, int32_t len, const char* file, int32_t line) noexcept {
    if (!ptr) return len < 0 ? nullptr : allocateBlock(static_cast<uint64_t>(len), file, line);

    // Under the lock from the look-up to the index's new entry, so that a
    // leak report never meets the block half moved.
    RegistryLock lock;
    unsigned char* start = liveBlockStart(ptr);
    // A negative header length, read as signed, is above 200 read as unsigned.
    const bool lengthDamaged = start ? !headerLengthInRange(headerLengthOf(ptr))
                                     : foreignHeader(ptr) == ForeignHeader::Length;
    if (lengthDamaged) {
        say("errReAlloc(len err):%s\r\nline:%d\r\n", file, static_cast<int>(line));
        return nullptr;
    }
    // The payload length word is not read: the move writes it anew.
    if (!start || !headMatches(ptr, start)) {
        say("errReAlloc(head err):%s\r\nline:%d\r\n", file, static_cast<int>(line));
        return nullptr;
    }
    const auto headerLength = static_cast<int32_t>(headerLengthOf(ptr));
    // The whole block must stay within a signed 32-bit size, or it wraps.
    const int64_t blockSize = int64_t{headerLength} + len + int64_t{kGuardSize};
    if (len < 0 || blockSize > INT32_MAX) return nullptr;

    // The index must be able to follow the block before it moves.
    if (!reserveMove()) return nullptr;
    void* moved = std::realloc(start, static_cast<size_t>(blockSize));
    // Without memory the old block stays the caller's, unchanged and registered.
    if (!moved) return nullptr;
    unsigned char* payload = payloadOf(moved, static_cast<size_t>(headerLength));
    storeWord(payload - 2 * kWordSize, static_cast<uint32_t>(len));
    writeGuard(payload, static_cast<uint32_t>(len));
    regMove(ptr, payload);
    return payload;
}

void release(void* ptr, const char* file, int32_t line) noexcept {
    // The stripped name is for the messages alone: found only when one is
    // printed, not with every release.
    const auto name = [file] { return common::stripSite(file); };
    if (!ptr) {
        say("errFree(NULL ptr):%s\r\nline:%d\r\n", name(), static_cast<int>(line));
        return;
    }
    unsigned char* start = nullptr;
    {
        // One hold from the look-up to the unregistration: one round of the
        // lock per release.
        RegistryLock lock;
        start = liveBlockStart(ptr);
        const bool lengthDamaged = start ? !headerLengthInRange(headerLengthOf(ptr))
                                         : foreignHeader(ptr) == ForeignHeader::Length;
        if (lengthDamaged) {
            say("errFree(len err):%s\r\nline:%d\r\n", name(), static_cast<int>(line));
            return;
        }
        if (!start || !headMatches(ptr, start)) {
            say("errFree(head err):%s\r\nline:%d\r\n", name(), static_cast<int>(line));
            return;
        }
        // An overrun does not stop the release: the header is intact. A
        // payload length past the block fails the guard test unread.
        if (!guardTestPasses(ptr, start)) {
            say("errFree(overstackflow):%s\r\nline:%d\r\norigInfo=%.*s\r\n", name(),
                static_cast<int>(line), tagPrintLimit(headerLengthOf(ptr)),
                reinterpret_cast<const char*>(start));
        }
        unregMalloc(ptr);
    }
    std::free(start);
}

void zeroize(void* buf, uint64_t len) noexcept {
    // Through a volatile pointer, so that wiping a secret right before its
    // release is not dropped as a dead store.
    auto* p = static_cast<volatile unsigned char*>(buf);
    for (uint64_t i = 0; i < len; ++i) p[i] = 0;
}

}  // namespace qv::debug
