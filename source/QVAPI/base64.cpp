// SPDX-License-Identifier: MIT
// Base64 with the standard alphabet and "=" padding. Both directions work on
// the caller's buffers alone: no state, no allocation, no lock.
//
// Size protocol: with a NULL or too small destination nothing is written, the
// room needed goes to *olen and the result is QV_B64_BUF_SMALL_ERR.
#include "QVAPI/base64.h"

#include <QVAPI.h>  // the status codes

#include <array>
#include <climits>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::api {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr uint8_t kPadValue = 64;      // the map's value of "="
constexpr uint8_t kInvalidValue = 127; // the map's mark of a character that is not allowed
constexpr uint8_t kSixBits = 63;       // the largest alphabet value

constexpr unsigned kBitsPerChar = 6;
constexpr uint64_t kBytesPerGroup = 3;
constexpr uint64_t kCharsPerGroup = 4;
constexpr uint64_t kMaxPads = 2;  // "=" stands for one or two missing bytes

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

// The two characters of every 12-bit value, so that a group of three bytes
// costs two look-ups.
constexpr unsigned kPairBits = 2 * kBitsPerChar;
constexpr size_t kPairValues = size_t{1} << kPairBits;
constexpr std::array<std::array<char, 2>, kPairValues> makeCharPairs() {
    std::array<std::array<char, 2>, kPairValues> pairs{};
    for (size_t v = 0; v < kPairValues; ++v) {
        pairs[v][0] = kAlphabet[v >> kBitsPerChar];
        pairs[v][1] = kAlphabet[v & kSixBits];
    }
    return pairs;
}
constexpr auto kCharPairs = makeCharPairs();
static_assert(kCharPairs[0xFFF][0] == '/' && kCharPairs[0x01A][1] == 'a');

// The decode map once per position of a run of characters, each value already
// shifted to its place among the run's bits; a character that is not an
// alphabet character sets the run's flag instead, outside those bits. One OR
// of the look-ups of a run then yields both its bits and whether it is plain.
// shift(position) gives the place of a character's six bits.
template <typename Word, typename Shift>
constexpr std::array<Word, kByteValues> makePlacedMap(unsigned position, Shift shift,
                                                      Word notPlain) {
    std::array<Word, kByteValues> placed{};
    for (size_t c = 0; c < kByteValues; ++c) {
        const uint8_t v = kDecodeMap[c];
        placed[c] = v <= kSixBits ? Word{v} << shift(position) : notPlain;
    }
    return placed;
}

// One group of four characters: its 24 bits at the bottom of a 32-bit word,
// the flag kNotPlain just above them.
constexpr unsigned kGroupBits = 24;
constexpr uint32_t kNotPlain = uint32_t{1} << kGroupBits;
constexpr unsigned groupShift(unsigned position) {
    return static_cast<unsigned>(kCharsPerGroup - 1 - position) * kBitsPerChar;
}
using PlacedMap = std::array<uint32_t, kByteValues>;
constexpr PlacedMap groupMap(unsigned position) {
    return makePlacedMap<uint32_t>(position, groupShift, kNotPlain);
}
constexpr PlacedMap kPlaced[kCharsPerGroup] = {groupMap(0), groupMap(1), groupMap(2), groupMap(3)};

// The group's 24 bits, or a value with kNotPlain set.
uint32_t groupBits(const uint8_t* s) noexcept {
    return kPlaced[0][s[0]] | kPlaced[1][s[1]] | kPlaced[2][s[2]] | kPlaced[3][s[3]];
}

// Whether eight characters are all alphabet characters, tested on all eight
// at once in one 64-bit word. For a byte x below 0x80, x + (0x80 - lo) sets
// the byte's top bit exactly when x >= lo, and x + (0x7F - hi) exactly when
// x > hi, without a carry into the next byte. The alphabet is four such
// ranges: "+"; "/" and the digits, which are neighbours; and the letters,
// which setting bit 5 folds onto the lower-case range.
constexpr uint64_t kCheckRun = sizeof(uint64_t);
constexpr unsigned kByteTopBit = 1u << (CHAR_BIT - 1);  // 0x80
constexpr uint64_t kEveryByte = ~uint64_t{0} / std::numeric_limits<uint8_t>::max();  // 0x0101...01
constexpr uint64_t kTopBits = kEveryByte * kByteTopBit;
constexpr uint64_t kCaseBits = kEveryByte * ('a' - 'A');

constexpr uint64_t byteInRange(uint64_t x, uint8_t lo, uint8_t hi) noexcept {
    const uint64_t atLeastLo = x + kEveryByte * (kByteTopBit - lo);
    const uint64_t aboveHi = x + kEveryByte * (kByteTopBit - 1 - hi);
    return atLeastLo & ~aboveHi & kTopBits;
}
static_assert(byteInRange(kEveryByte * '9', '/', '9') == kTopBits);
static_assert(byteInRange(kEveryByte * ':', '/', '9') == 0);
static_assert(byteInRange(kEveryByte * '.', '/', '9') == 0);

// The top bit of every byte of x that is an alphabet character. A byte of
// 0x80 or above is none; its top bit is cleared before the range tests so
// that no sum carries into the next byte.
constexpr uint64_t plainBytes(uint64_t x) noexcept {
    const uint64_t low = x & ~kTopBits;
    const uint64_t alphabet = byteInRange(low, '+', '+') | byteInRange(low, '/', '9') |
                              byteInRange(low | kCaseBits, 'a', 'z');
    return alphabet & ~x;
}
static_assert(plainBytes(kEveryByte * 'Q') == kTopBits && plainBytes(kEveryByte * 0xD1) == 0);

uint64_t loadWord(const uint8_t* s) noexcept {
    uint64_t x;
    std::memcpy(&x, s, sizeof x);
    return x;
}

// Whether the next 8, or 16, characters are all alphabet characters.
bool eightPlain(const uint8_t* s) noexcept { return plainBytes(loadWord(s)) == kTopBits; }

#if defined(__SSE2__)
// Every x86-64 processor has SSE2: the four ranges tested on 16 characters in
// one go. The compares are signed, so bytes of 0x80 and above, being
// negative, fall below every range.
constexpr int kAllSixteen = 0xFFFF;  // one movemask bit per byte
bool sixteenPlain(const uint8_t* s) noexcept {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const auto inRange = [](__m128i v, char lo, char hi) {
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    const __m128i letters = inRange(_mm_or_si128(x, _mm_set1_epi8('a' - 'A')), 'a', 'z');
    const __m128i plain = _mm_or_si128(_mm_or_si128(letters, inRange(x, '/', '9')),
                                       _mm_cmpeq_epi8(x, _mm_set1_epi8('+')));
    return _mm_movemask_epi8(plain) == kAllSixteen;
}
#else
bool sixteenPlain(const uint8_t* s) noexcept {
    return (plainBytes(loadWord(s)) & plainBytes(loadWord(s + kCheckRun))) == kTopBits;
}
#endif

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
            while (slen - i >= 2 * kCheckRun && sixteenPlain(src + i)) i += 2 * kCheckRun;
            while (slen - i >= kCheckRun && eightPlain(src + i)) i += kCheckRun;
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
            if (++p > kMaxPads) return false;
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

// Two groups of four characters and their six bytes, placed at the top of a
// 64-bit word that is stored most significant byte first. As for one group,
// the decode map once per position, each value already at its place among
// the word's top 48 bits; a character that is not an alphabet character sets
// kPairNotPlain, below them.
constexpr uint64_t kPairChars = 2 * kCharsPerGroup;
constexpr uint64_t kPairBytes = 2 * kBytesPerGroup;
constexpr uint64_t kWideStore = sizeof(uint64_t);
constexpr unsigned kWordBits = 64;
constexpr uint64_t kPairNotPlain = 1;
constexpr unsigned pairShift(unsigned position) { return kWordBits - kBitsPerChar * (position + 1); }
using WidePlacedMap = std::array<uint64_t, kByteValues>;
constexpr WidePlacedMap pairMap(unsigned position) {
    return makePlacedMap<uint64_t>(position, pairShift, kPairNotPlain);
}
constexpr WidePlacedMap kWidePlaced[kPairChars] = {pairMap(0), pairMap(1), pairMap(2), pairMap(3),
                                                   pairMap(4), pairMap(5), pairMap(6), pairMap(7)};
static_assert(kPairChars * kBitsPerChar <= kWordBits - 1, "the flag must stay below the bits");

// The 48 bits of eight characters, or a value with kPairNotPlain set.
uint64_t pairBits(const uint8_t* s) noexcept {
    uint64_t bits = 0;
    for (size_t k = 0; k < kPairChars; ++k) bits |= kWidePlaced[k][s[k]];
    return bits;
}

void storeBigEndian(uint8_t* dst, uint64_t word) noexcept {
#if defined(__GNUC__)
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    std::memcpy(dst, &word, sizeof word);
#else
    for (size_t b = 0; b < sizeof word; ++b)
        dst[b] = static_cast<uint8_t>(word >> (kWordBits - CHAR_BIT * (b + 1)));
#endif
}

// Second pass over a text that the first pass accepted; it writes exactly
// `total` bytes, the count that the first pass's figures give.
uint64_t decodeText(uint8_t* dst, const uint8_t* src, uint64_t slen, uint64_t total) noexcept {
    uint64_t written = 0;
    uint32_t accumulator = 0;
    uint64_t inGroup = 0;
    // The bytes a group yields, lowered by each "=".
    uint64_t remaining = kBytesPerGroup;
    uint64_t i = 0;
    while (i < slen) {
        // A whole group of alphabet characters yields its three bytes at once.
        if (inGroup == 0) {
            // Two groups at a time go out in one 8-byte store, of which only
            // 6 bytes are theirs: the other 2 lie below `total`, so later
            // groups write them again, and nothing outside the result is
            // ever touched.
            while (slen - i >= kPairChars && total - written >= kWideStore) {
                const uint64_t bits = pairBits(src + i);
                if (bits & kPairNotPlain) break;
                storeBigEndian(dst + written, bits);
                written += kPairBytes;
                i += kPairChars;
            }
            while (slen - i >= kCharsPerGroup) {
                const uint32_t bits = groupBits(src + i);
                if (bits & kNotPlain) break;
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

int32_t base64Encode(uint8_t* dst, uint64_t dlen, uint64_t* olen, const uint8_t* src,
                     uint64_t slen) noexcept {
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
        std::memcpy(out, kCharPairs[bits >> kPairBits].data(), 2);
        std::memcpy(out + 2, kCharPairs[bits & (kPairValues - 1)].data(), 2);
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

int32_t base64Decode(uint8_t* dst, uint64_t dlen, uint64_t* olen, const uint8_t* src,
                     uint64_t slen) noexcept {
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
    // Groups of four significant characters yield three bytes each, less
    // one per "="; the "=" stand in the last whole group or, when the
    // characters do not fill whole groups, in the part that yields nothing.
    const uint64_t wholeGroups = significant / kCharsPerGroup;
    const bool padsInLastGroup = significant % kCharsPerGroup == 0;
    const uint64_t total = kBytesPerGroup * wholeGroups - (padsInLastGroup ? pads : 0);
    *olen = decodeText(dst, src, slen, total);
    return 0;
}

}  // namespace qv::api
