// SPDX-License-Identifier: MIT
// Hex text and hex dumps. The conversions work on the caller's buffers alone;
// the dumps are printed by the debug unit, which owns their one layout.
#include "QVAPI/text.h"

#include <array>
#include <climits>
#include <cstring>

#include "debug/debug.h"

namespace qv::api {

namespace {

constexpr unsigned kNibbleBits = 4;
constexpr unsigned kNibbleMask = (1u << kNibbleBits) - 1;
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr size_t kByteValues = 1u << CHAR_BIT;

// Both digits of every byte value, high nibble first, so that each byte costs
// one look-up.
constexpr std::array<std::array<char, 2>, kByteValues> makeDigitPairs() {
    std::array<std::array<char, 2>, kByteValues> pairs{};
    for (size_t b = 0; b < kByteValues; ++b) {
        pairs[b][0] = kUpperDigits[b >> kNibbleBits];
        pairs[b][1] = kUpperDigits[b & kNibbleMask];
    }
    return pairs;
}
constexpr auto kDigitPairs = makeDigitPairs();
static_assert(kDigitPairs[0xA5][0] == 'A' && kDigitPairs[0xA5][1] == '5');

// The value of every character as a hex digit; any character that is not one,
// white space included, counts as 0.
constexpr std::array<uint8_t, kByteValues> makeDigitValues() {
    std::array<uint8_t, kByteValues> values{};
    constexpr uint8_t kFirstLetterValue = 10;
    for (size_t c = '0'; c <= '9'; ++c) values[c] = static_cast<uint8_t>(c - '0');
    for (size_t c = 'a'; c <= 'f'; ++c) values[c] = static_cast<uint8_t>(c - 'a' + kFirstLetterValue);
    for (size_t c = 'A'; c <= 'F'; ++c) values[c] = static_cast<uint8_t>(c - 'A' + kFirstLetterValue);
    return values;
}
constexpr auto kDigitValues = makeDigitValues();
static_assert(kDigitValues['f'] == 15 && kDigitValues['F'] == 15 && kDigitValues['g'] == 0);

uint8_t digitValue(char c) noexcept { return kDigitValues[static_cast<unsigned char>(c)]; }

}  // namespace

uint32_t hex2Str(const uint8_t* data, uint32_t len, char* out) noexcept {
    for (size_t i = 0; i < len; ++i) std::memcpy(out + 2 * i, kDigitPairs[data[i]].data(), 2);
    out[2 * size_t{len}] = '\0';
    return 2 * len + 1;
}

int32_t str2Hex(const char* text, uint8_t* out, int32_t capacity) noexcept {
    if (capacity <= 0) return 0;
    // An odd last character is ignored; a text of more pairs than out holds
    // fills out and gets no NUL.
    const size_t pairs = std::strlen(text) / 2;
    const size_t room = static_cast<size_t>(capacity);
    const size_t count = pairs < room ? pairs : room;
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>((digitValue(text[2 * i]) << kNibbleBits) |
                                      digitValue(text[2 * i + 1]));
    }
    if (count < room) out[count] = '\0';
    return static_cast<int32_t>(count);
}

int32_t showHex(const uint8_t* data, int32_t len) noexcept {
    debug::printHexDump(data, len);
    return 0;
}

void appendHex(char* text, const uint8_t* data, int32_t len) noexcept {
    debug::appendHexDump(text, data, len);
}

}  // namespace qv::api
