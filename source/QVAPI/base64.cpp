// Base64 with the standard alphabet and "=" padding. Both directions work on
// the caller's buffers alone: no state, no allocation, no lock.
//
// Size protocol: with a NULL or too small destination nothing is written, the
// room needed goes to *olen and the result is QV_B64_BUF_SMALL_ERR.
#include <QVAPI.h>

#include <array>
#include <climits>
#include <cstring>
#include <limits>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr uint8_t kPadValue = 64;      // the map's value of "="
constexpr uint8_t kInvalidValue = 127; // the map's mark of a character that is not allowed
constexpr uint8_t kSixBits = 63;       // the largest alphabet value

constexpr unsigned kBitsPerChar = 6;
constexpr uint64_t kBytesPerGroup = 3;
constexpr uint64_t kCharsPerGroup = 4;

// 4 * groups + 1 must fit in 64 bits.
constexpr uint64_t kMaxGroups = (uint64_t{1} << 62) - 1;
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// The decode map over every byte value: alphabet characters to their 6-bit
// value, "=" to kPadValue, everything else, bytes of 0x80 and above included,
// to kInvalidValue. Line breaks and spaces are invalid here too; the decoder
// deals with them before it looks a character up.
constexpr size_t kByteValues = 1u << CHAR_BIT;
constexpr std::array<uint8_t, kByteValues> makeDecodeMap() {
    std::array<uint8_t, kByteValues> map{};
    for (auto& v : map) v = kInvalidValue;
    for (uint8_t i = 0; i <= kSixBits; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
    map[static_cast<unsigned char>(kPad)] = kPadValue;
    return map;
}
constexpr auto kDecodeMap = makeDecodeMap();
static_assert(kDecodeMap['A'] == 0 && kDecodeMap['/'] == kSixBits && kDecodeMap['-'] == kInvalidValue);

constexpr unsigned char kSpace = ' ';
constexpr unsigned char kCr = '\r';
constexpr unsigned char kLf = '\n';

uint8_t valueOf(unsigned char c) noexcept { return kDecodeMap[c]; }

// True when all four characters are alphabet characters: every other value
// has a bit above the low six.
bool fourPlain(const uint8_t* s) noexcept {
    return (valueOf(s[0]) | valueOf(s[1]) | valueOf(s[2]) | valueOf(s[3])) <= kSixBits;
}

uint32_t fourValues(const uint8_t* s) noexcept {
    return (uint32_t{valueOf(s[0])} << (3 * kBitsPerChar)) |
           (uint32_t{valueOf(s[1])} << (2 * kBitsPerChar)) |
           (uint32_t{valueOf(s[2])} << kBitsPerChar) | uint32_t{valueOf(s[3])};
}

// The three bytes held in the low 24 bits of an accumulator, top byte first.
constexpr unsigned kHighByteShift = 2 * CHAR_BIT;
constexpr unsigned kMiddleByteShift = CHAR_BIT;

// First pass: checks the whole text and counts its significant characters
// (alphabet and "=") and its pad characters. Returns false at the first
// character that breaks a rule.
bool checkText(const uint8_t* src, uint64_t slen, uint64_t& significant, uint64_t& pads) noexcept {
    uint64_t c = 0;
    uint64_t p = 0;
    uint64_t i = 0;
    while (i < slen) {
        // Most of a text is a run of alphabet characters; before the first
        // "=" such a run needs no other test.
        if (p == 0) {
            const uint64_t runStart = i;
            while (slen - i >= kCharsPerGroup && fourPlain(src + i)) i += kCharsPerGroup;
            while (i < slen && valueOf(src[i]) <= kSixBits) ++i;
            c += i - runStart;
            if (i == slen) break;
        }
        const uint64_t spacesStart = i;
        while (i < slen && src[i] == kSpace) ++i;
        // Spaces may end the input and may stand before a line break.
        if (i == slen) break;
        const unsigned char ch = src[i];
        if (ch == kCr || ch == kLf) {
            ++i;
            continue;
        }
        // A space before anything else is not allowed, also at the start of
        // the input or of a line.
        if (i != spacesStart) return false;
        const uint8_t v = valueOf(ch);
        if (v == kPadValue) {
            if (++p > 2) return false;
        } else if (v == kInvalidValue) {
            return false;
        } else if (p != 0) {
            // After the first "=" only "=", line breaks and trailing spaces.
            return false;
        }
        ++c;
        ++i;
    }
    significant = c;
    pads = p;
    return true;
}

// Second pass over a text that the first pass accepted.
uint64_t decodeText(uint8_t* dst, const uint8_t* src, uint64_t slen) noexcept {
    uint64_t written = 0;
    uint32_t accumulator = 0;
    uint64_t inGroup = 0;
    int remaining = 3;  // lowered by each "=": the bytes a group yields
    uint64_t i = 0;
    while (i < slen) {
        // A whole group of alphabet characters yields its three bytes at once.
        if (inGroup == 0) {
            while (slen - i >= kCharsPerGroup && fourPlain(src + i)) {
                const uint32_t bits = fourValues(src + i);
                dst[written] = static_cast<uint8_t>(bits >> kHighByteShift);
                dst[written + 1] = static_cast<uint8_t>(bits >> kMiddleByteShift);
                dst[written + 2] = static_cast<uint8_t>(bits);
                written += kBytesPerGroup;
                i += kCharsPerGroup;
            }
            if (i == slen) break;
        }
        const unsigned char ch = src[i++];
        if (ch == kCr || ch == kLf || ch == kSpace) continue;
        const uint8_t v = valueOf(ch);
        if (v == kPadValue) --remaining;
        accumulator = (accumulator << kBitsPerChar) | (v & kSixBits);
        if (++inGroup == kCharsPerGroup) {
            if (remaining > 0) dst[written++] = static_cast<uint8_t>(accumulator >> kHighByteShift);
            if (remaining > 1) dst[written++] = static_cast<uint8_t>(accumulator >> kMiddleByteShift);
            if (remaining > 2) dst[written++] = static_cast<uint8_t>(accumulator);
            inGroup = 0;
        }
    }
    return written;
}

}  // namespace

extern "C" int32_t QV_Base64Encode(uint8_t* dst, uint64_t dlen, uint64_t* olen,
                                   const uint8_t* src, uint64_t slen) noexcept {
    if (slen == 0) {
        *olen = 0;
        return 0;
    }
    const uint64_t groups = slen / kBytesPerGroup + (slen % kBytesPerGroup != 0 ? 1 : 0);
    if (groups > kMaxGroups) {
        *olen = kAllOnes;
        return QV_B64_BUF_SMALL_ERR;
    }
    const uint64_t chars = kCharsPerGroup * groups;
    if (dst == nullptr || dlen < chars + 1) {
        *olen = chars + 1;
        return QV_B64_BUF_SMALL_ERR;
    }

    uint8_t* out = dst;
    const uint64_t whole = slen / kBytesPerGroup;
    const uint8_t* in = src;
    for (uint64_t g = 0; g < whole; ++g, in += kBytesPerGroup, out += kCharsPerGroup) {
        const uint32_t bits = (uint32_t{in[0]} << kHighByteShift) |
                              (uint32_t{in[1]} << kMiddleByteShift) | uint32_t{in[2]};
        out[0] = static_cast<uint8_t>(kAlphabet[bits >> (3 * kBitsPerChar)]);
        out[1] = static_cast<uint8_t>(kAlphabet[(bits >> (2 * kBitsPerChar)) & kSixBits]);
        out[2] = static_cast<uint8_t>(kAlphabet[(bits >> kBitsPerChar) & kSixBits]);
        out[3] = static_cast<uint8_t>(kAlphabet[bits & kSixBits]);
    }
    const uint64_t rest = slen % kBytesPerGroup;
    if (rest != 0) {
        const uint32_t bits = (uint32_t{in[0]} << kHighByteShift) |
                              (rest == 2 ? uint32_t{in[1]} << kMiddleByteShift : 0u);
        out[0] = static_cast<uint8_t>(kAlphabet[bits >> (3 * kBitsPerChar)]);
        out[1] = static_cast<uint8_t>(kAlphabet[(bits >> (2 * kBitsPerChar)) & kSixBits]);
        out[2] = rest == 2 ? static_cast<uint8_t>(kAlphabet[(bits >> kBitsPerChar) & kSixBits])
                           : static_cast<uint8_t>(kPad);
        out[3] = static_cast<uint8_t>(kPad);
        out += kCharsPerGroup;
    }
    *out = '\0';
    *olen = chars;
    return 0;
}

extern "C" int32_t QV_Base64Decode(uint8_t* dst, uint64_t dlen, uint64_t* olen,
                                   const uint8_t* src, uint64_t slen) noexcept {
    uint64_t significant = 0;
    uint64_t pads = 0;
    if (!checkText(src, slen, significant, pads)) return QV_B64_INVALID_CHAR_ERR;
    if (significant == 0) {
        *olen = 0;
        return 0;
    }
    // ceil(3c / 4) - p, in a form whose intermediate values cannot overflow:
    // every 8 characters are 6 whole bytes.
    constexpr uint64_t kCharsPerSixBytes = 8;
    constexpr uint64_t kSixBytes = 6;
    const uint64_t required = kSixBytes * (significant / kCharsPerSixBytes) +
                              (kBitsPerChar * (significant % kCharsPerSixBytes) + CHAR_BIT - 1) / CHAR_BIT -
                              pads;
    if (dst == nullptr || dlen < required) {
        *olen = required;
        return QV_B64_BUF_SMALL_ERR;
    }
    *olen = decodeText(dst, src, slen);
    return 0;
}
