// SPDX-License-Identifier: MIT
// The exported CRC-32 family: the standard reflected model of the CRC engine.
#include <QVAPI.h>

#include "crc/crc.h"

namespace {

// Callers pass a signed length of which only the low 16 bits count. A negative
// length would name bytes the caller never offered, so it covers none.
uint16_t coveredLength(int32_t len) noexcept {
    return len < 0 ? 0 : static_cast<uint16_t>(len);
}

}  // namespace

extern "C" uint32_t QV_Crc32(const uint8_t* data, int32_t len) noexcept {
    return qv::crc::crc32Calc(qv::crc::kCrc32Standard, data, coveredLength(len));
}

extern "C" uint32_t QV_Crc32Init(void) noexcept { return qv::crc::crc32Init(qv::crc::kCrc32Standard); }

extern "C" uint32_t QV_Crc32Update(uint32_t crc, const uint8_t* data, int32_t len) noexcept {
    return qv::crc::crc32Update(qv::crc::kCrc32Standard, crc, data, coveredLength(len));
}

extern "C" uint32_t QV_Crc32Final(uint32_t crc) noexcept {
    return qv::crc::crc32Final(qv::crc::kCrc32Standard, crc);
}
