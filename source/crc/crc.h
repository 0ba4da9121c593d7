// SPDX-License-Identifier: MIT
// The CRC engine: one bitwise algorithm for CRCs of 8, 16 and 32 bits, driven
// by rows of constant model tables. Only the CRC-32 family is exported; the
// other widths and the second CRC-32 model are reached from here alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::crc {

// A CRC model of the register type Reg, whose width is the CRC's width.
template <typename Reg>
struct CrcModel {
    Reg init;          // start value of the register
    Reg poly;          // generator polynomial, most significant bit first, top term implicit
    Reg xorout;        // XORed into the register last
    uint8_t msbFirst;  // 1: bytes and register as they are; 0: a reflected model
    const char* name;  // for people; the computation does not use it
};

using QV_CRC8_MODEL = CrcModel<uint8_t>;
using QV_CRC16_MODEL = CrcModel<uint16_t>;
using QV_CRC32_MODEL = CrcModel<uint32_t>;

// Model indexes of the CRC-32 table.
constexpr uint8_t kCrc32Standard = 0;  // "CRC32", the model of the exports
constexpr uint8_t kCrc32Mpeg2 = 1;     // "CRC32_MPEG-2"

// The three model tables. An index at or above a table's count names no row.
extern const QV_CRC8_MODEL kCrc8Models[];
extern const QV_CRC16_MODEL kCrc16Models[];
extern const QV_CRC32_MODEL kCrc32Models[];
extern const size_t kCrc8ModelCount;
extern const size_t kCrc16ModelCount;
extern const size_t kCrc32ModelCount;

// The value with its bit order reversed.
uint8_t reflect8(uint8_t value) noexcept;
uint16_t reflect16(uint16_t value) noexcept;
uint32_t reflect32(uint32_t value) noexcept;

// The finished CRC of the model over len bytes; 0 when the index names no row.
uint8_t crc8Calc(uint8_t model, const uint8_t* data, uint16_t len) noexcept;
uint16_t crc16Calc(uint8_t model, const uint8_t* data, uint16_t len) noexcept;
uint32_t crc32Calc(uint8_t model, const uint8_t* data, uint16_t len) noexcept;

// CRC-32 in pieces. The running value is the register of the most-significant-
// bit-first algorithm before the final reflection and XOR; callers hold it
// between calls, so its form is part of the interface.
uint32_t crc32Init(uint8_t model) noexcept;  // the row's init; 0 when no row
uint32_t crc32Update(uint8_t model, uint32_t crc, const uint8_t* data, uint16_t len) noexcept;
uint32_t crc32Final(uint8_t model, uint32_t crc) noexcept;

}  // namespace qv::crc
