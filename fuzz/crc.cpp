// SPDX-License-Identifier: MIT
// The CRC engine under arbitrary data: every model row of every width against
// a plain bit-at-a-time reference driven by the same row, and the CRC-32
// exports, whole and in generated pieces, against the standard CRC-32. Only
// the low 16 bits of an export's length count, and a negative one counts as
// no bytes.
#include <QVAPI.h>

#include "crc/crc.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "fuzz_support.h"

using namespace qv::crc;

namespace {

template <typename Reg>
Reg reflect(Reg v) {
    Reg r = 0;
    for (unsigned i = 0; i < sizeof(Reg) * 8; ++i)
        if (v & (Reg{1} << i)) r |= Reg{1} << (sizeof(Reg) * 8 - 1 - i);
    return r;
}

// The textbook form: each byte (reflected for a reflected model) enters the
// register's top, one bit at a time, most significant first.
template <typename Reg>
Reg reference(const CrcModel<Reg>& m, const uint8_t* data, size_t len) {
    constexpr unsigned kWidth = sizeof(Reg) * 8;
    constexpr Reg kTop = Reg{1} << (kWidth - 1);
    Reg reg = m.init;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t byte = m.msbFirst ? data[i] : reflect<uint8_t>(data[i]);
        reg = static_cast<Reg>(reg ^ (static_cast<Reg>(byte) << (kWidth - 8)));
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<Reg>((reg & kTop) ? static_cast<Reg>(reg << 1) ^ m.poly : reg << 1);
    }
    if (!m.msbFirst) reg = reflect<Reg>(reg);
    return static_cast<Reg>(reg ^ m.xorout);
}

uint32_t standardCrc32(const uint8_t* data, size_t len) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        c ^= data[i];
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t cuts = in.ConsumeIntegralInRange<size_t>(0, 4);
    std::vector<size_t> pieces;
    for (size_t i = 0; i < cuts; ++i) pieces.push_back(in.ConsumeIntegralInRange<size_t>(0, 64));
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    const uint8_t* p = bytes.data();
    const size_t len = bytes.size() > 0xFFFF ? 0xFFFF : bytes.size();
    const auto len16 = static_cast<uint16_t>(len);

    for (size_t m = 0; m < kCrc8ModelCount; ++m)
        require(crc8Calc(static_cast<uint8_t>(m), p, len16) == reference(kCrc8Models[m], p, len));
    for (size_t m = 0; m < kCrc16ModelCount; ++m)
        require(crc16Calc(static_cast<uint8_t>(m), p, len16) == reference(kCrc16Models[m], p, len));
    for (size_t m = 0; m < kCrc32ModelCount; ++m)
        require(crc32Calc(static_cast<uint8_t>(m), p, len16) == reference(kCrc32Models[m], p, len));
    // An index past the tables names no model.
    require(crc8Calc(static_cast<uint8_t>(kCrc8ModelCount), p, len16) == 0);
    require(crc32Init(static_cast<uint8_t>(kCrc32ModelCount)) == 0);

    const uint32_t whole = standardCrc32(p, len);
    const auto len32 = static_cast<int32_t>(len);
    require(QV_Crc32(p, len32) == whole);
    require(QV_Crc32(p, len32 + 0x10000) == whole);
    require(QV_Crc32(p, -1 - len32) == 0);

    uint32_t running = QV_Crc32Init();
    size_t at = 0;
    for (size_t piece : pieces) {
        const size_t n = piece < len - at ? piece : len - at;
        running = QV_Crc32Update(running, p + at, static_cast<int32_t>(n));
        at += n;
    }
    running = QV_Crc32Update(running, p + at, static_cast<int32_t>(len - at));
    require(QV_Crc32Final(running) == whole);
    return 0;
}
