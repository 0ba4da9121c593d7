// SPDX-License-Identifier: MIT
// One bitwise CRC engine, a template over the register type, serves every
// model of every width. It uses no lookup table: per byte, eight shift-and-XOR
// steps with the model row as its only data.
#include "crc/crc.h"

#include <climits>
#include <iterator>
#include <limits>
#include <type_traits>

namespace qv::crc {

namespace {

template <typename Reg>
constexpr unsigned kWidth = sizeof(Reg) * CHAR_BIT;

// A byte enters the register at its top: shifted left by the width less 8.
template <typename Reg>
constexpr unsigned kByteShift = kWidth<Reg> - CHAR_BIT;

// Reverses the bits by swapping ever smaller halves: first the two halves of
// the whole value, then the halves of each half, down to neighbouring bits.
// The mask of a swap of s-bit fields selects the low half of every 2s-bit
// field; all ones divided by 2^s + 1 is exactly that pattern (0x0F0F... for
// s = 4, 0x5555... for s = 1).
template <typename Reg>
constexpr Reg reflect(Reg value) noexcept {
    // Reckoned in unsigned arithmetic: a register narrower than int would
    // otherwise be promoted to int and mixed with the unsigned shift.
    using Wide = std::common_type_t<Reg, unsigned>;
    constexpr Wide kAllOnes = std::numeric_limits<Reg>::max();
    for (unsigned s = kWidth<Reg> / 2; s > 0; s /= 2) {
        const Reg lowHalves = static_cast<Reg>(kAllOnes / ((Wide{1} << s) + 1u));
        value = static_cast<Reg>(((value >> s) & lowHalves) | ((value & lowHalves) << s));
    }
    return value;
}

static_assert(reflect<uint8_t>(0x01) == 0x80);
static_assert(reflect<uint8_t>(0x31) == 0x8C);
static_assert(reflect<uint16_t>(0x0001) == 0x8000);
static_assert(reflect<uint32_t>(0x12345678u) == 0x1E6A2C48u);

// Steps the register over the bytes. A reflected model feeds each byte in with
// its bit order reversed; the register itself is always shifted towards its
// top bit, so the running value of every model has the same form.
template <bool kReflectInput, typename Reg>
Reg crcSteps(Reg poly, Reg reg, const uint8_t* data, uint16_t len) noexcept {
    for (uint16_t i = 0; i < len; ++i) {
        const uint8_t byte = kReflectInput ? reflect<uint8_t>(data[i]) : data[i];
        reg = static_cast<Reg>(reg ^ (static_cast<Reg>(byte) << kByteShift<Reg>));
        for (unsigned bit = 0; bit < CHAR_BIT; ++bit) {
            // All ones when the top bit is set, else 0: the step takes no branch.
            const Reg topBitMask = static_cast<Reg>(Reg{0} - static_cast<Reg>(reg >> (kWidth<Reg> - 1)));
            reg = static_cast<Reg>(static_cast<Reg>(reg << 1) ^ (poly & topBitMask));
        }
    }
    return reg;
}

template <typename Reg>
Reg crcUpdate(const CrcModel<Reg>& m, Reg reg, const uint8_t* data, uint16_t len) noexcept {
    return m.msbFirst ? crcSteps<false>(m.poly, reg, data, len)
                      : crcSteps<true>(m.poly, reg, data, len);
}

template <typename Reg>
Reg crcFinal(const CrcModel<Reg>& m, Reg reg) noexcept {
    if (!m.msbFirst) reg = reflect<Reg>(reg);
    return static_cast<Reg>(reg ^ m.xorout);
}

template <typename Reg, size_t kCount>
Reg crcCalc(const CrcModel<Reg> (&models)[kCount], uint8_t model, const uint8_t* data,
            uint16_t len) noexcept {
    if (model >= kCount) return 0;
    const CrcModel<Reg>& m = models[model];
    return crcFinal(m, crcUpdate(m, m.init, data, len));
}

}  // namespace

// clang-format off
constexpr QV_CRC8_MODEL kCrc8Models[] = {
    // init  poly  xorout msbFirst
    {0x00, 0x07, 0x00, 1, "CRC8"},
    {0x00, 0x07, 0x55, 1, "CRC8_ITU"},
    {0xFF, 0x07, 0x00, 0, "CRC8_ROHC"},
    {0x00, 0x31, 0x00, 0, "CRC8_MAXIM"},
};

constexpr QV_CRC16_MODEL kCrc16Models[] = {
    // init    poly    xorout  msbFirst
    {0x0000, 0x1021, 0x0000, 0, "CRC16_CCITT"},
    {0xFFFF, 0x1021, 0x0000, 1, "CRC16_CCITT_FLASE"},
    {0x0000, 0x1021, 0x0000, 1, "CRC16_XMODEM"},
    {0xFFFF, 0x1021, 0xFFFF, 0, "CRC16_X25"},
    {0xFFFF, 0x8005, 0x0000, 0, "CRC16_MODBUS"},
    {0x0000, 0x8005, 0x0000, 0, "CRC16_IBM"},
    {0x0000, 0x8005, 0xFFFF, 0, "CRC16_MAXIM"},
    {0xFFFF, 0x8005, 0xFFFF, 0, "CRC16_USB"},
};

constexpr QV_CRC32_MODEL kCrc32Models[] = {
    // init        poly        xorout      msbFirst
    {0xFFFFFFFFu, 0x04C11DB7u, 0xFFFFFFFFu, 0, "CRC32"},
    {0xFFFFFFFFu, 0x04C11DB7u, 0x00000000u, 1, "CRC32_MPEG-2"},
};
// clang-format on

constexpr size_t kCrc8ModelCount = std::size(kCrc8Models);
constexpr size_t kCrc16ModelCount = std::size(kCrc16Models);
constexpr size_t kCrc32ModelCount = std::size(kCrc32Models);

uint8_t reflect8(uint8_t value) noexcept { return reflect<uint8_t>(value); }
uint16_t reflect16(uint16_t value) noexcept { return reflect<uint16_t>(value); }
uint32_t reflect32(uint32_t value) noexcept { return reflect<uint32_t>(value); }

uint8_t crc8Calc(uint8_t model, const uint8_t* data, uint16_t len) noexcept {
    return crcCalc(kCrc8Models, model, data, len);
}

uint16_t crc16Calc(uint8_t model, const uint8_t* data, uint16_t len) noexcept {
    return crcCalc(kCrc16Models, model, data, len);
}

uint32_t crc32Calc(uint8_t model, const uint8_t* data, uint16_t len) noexcept {
    return crcCalc(kCrc32Models, model, data, len);
}

uint32_t crc32Init(uint8_t model) noexcept {
    return model < kCrc32ModelCount ? kCrc32Models[model].init : 0;
}

// An index that names no row covers no byte and finishes to 0, like the
// one-call engine, rather than reading beyond the table.
uint32_t crc32Update(uint8_t model, uint32_t crc, const uint8_t* data, uint16_t len) noexcept {
    return model < kCrc32ModelCount ? crcUpdate(kCrc32Models[model], crc, data, len) : crc;
}

uint32_t crc32Final(uint8_t model, uint32_t crc) noexcept {
    return model < kCrc32ModelCount ? crcFinal(kCrc32Models[model], crc) : 0;
}

}  // namespace qv::crc
