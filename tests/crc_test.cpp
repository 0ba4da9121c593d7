// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QVAPI.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crc/crc.h"

using namespace qv::crc;

namespace {

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Every caller passes the length itself, so the terminating NUL never enters a CRC: nine digits,
// nine bytes.
constexpr char kCheckInput[] = "123456789";
constexpr uint16_t kCheckLength = 9;

// The standard CRC-32 computed the other way round, least significant bit
// first with the reversed polynomial: a reference independent of the engine.
uint32_t referenceCrc32(const uint8_t* data, size_t len) {
    // Starting from all ones makes leading zero bytes change the result; from a zero register they
    // would leave no trace.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        c ^= data[i];
        // The bit shifted out decides whether the polynomial is folded in. 0xEDB88320 is
        // 0x04C11DB7 with its bits reversed, as the reflect test below confirms.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    // The standard fixes the mt19937 sequence for a given seed, so a failing case repeats with the
    // same bytes on every run.
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

TEST(CrcModels, EveryRowGivesItsCheckValue) {
    // The width picks the model table and the index is the position within it, so indexes restart
    // at 0 for each width.
    struct Row { int width; uint8_t index; const char* name; uint32_t check; };
    const Row rows[] = {
        {16, 0, "CRC16_CCITT", 0x2189},       {16, 1, "CRC16_CCITT_FLASE", 0x29B1},
        {16, 2, "CRC16_XMODEM", 0x31C3},      {16, 3, "CRC16_X25", 0x906E},
        {16, 4, "CRC16_MODBUS", 0x4B37},      {16, 5, "CRC16_IBM", 0xBB3D},
        {16, 6, "CRC16_MAXIM", 0x44C2},       {16, 7, "CRC16_USB", 0xB4C8},
        {8, 0, "CRC8", 0xF4},                 {8, 1, "CRC8_ITU", 0xA1},
        {8, 2, "CRC8_ROHC", 0xD0},            {8, 3, "CRC8_MAXIM", 0xA1},
        {32, 0, "CRC32", 0xCBF43926u},        {32, 1, "CRC32_MPEG-2", 0x0376E6E7u},
    };
    // These are assertions, not expectations: the loop below indexes the tables directly, so a
    // shorter table must end the test first. A model added without a row here also stops it.
    ASSERT_EQ(8u, kCrc16ModelCount);
    ASSERT_EQ(4u, kCrc8ModelCount);
    ASSERT_EQ(2u, kCrc32ModelCount);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const uint8_t* in = bytes(kCheckInput);
        switch (r.width) {
        case 8:
            EXPECT_STREQ(r.name, kCrc8Models[r.index].name);
            EXPECT_EQ(r.check, crc8Calc(r.index, in, kCheckLength));
            break;
        case 16:
            EXPECT_STREQ(r.name, kCrc16Models[r.index].name);
            EXPECT_EQ(r.check, crc16Calc(r.index, in, kCheckLength));
            break;
        default:
            EXPECT_STREQ(r.name, kCrc32Models[r.index].name);
            EXPECT_EQ(r.check, crc32Calc(r.index, in, kCheckLength));
            // The pieces give the same as one call, for either model.
            EXPECT_EQ(r.check, crc32Final(r.index, crc32Update(r.index, crc32Init(r.index), in,
                                                               kCheckLength)));
        }
    }
}

TEST(CrcModels, AnIndexThatNamesNoRowGivesZero) {
    const uint8_t* in = bytes(kCheckInput);
    // 4 is the first index past the four CRC-8 rows and 255 the largest a uint8_t holds; the loops
    // below pair 255 with their own table's size in the same way.
    for (uint8_t index : {uint8_t{4}, uint8_t{255}}) EXPECT_EQ(0, crc8Calc(index, in, kCheckLength));
    for (uint8_t index : {uint8_t{8}, uint8_t{255}}) EXPECT_EQ(0, crc16Calc(index, in, kCheckLength));
    for (uint8_t index : {uint8_t{2}, uint8_t{255}}) {
        EXPECT_EQ(0u, crc32Calc(index, in, kCheckLength));
        EXPECT_EQ(0u, crc32Init(index));
        // The pieces read nothing beyond the table either.
        EXPECT_EQ(0x9B63D02Cu, crc32Update(index, 0x9B63D02Cu, in, kCheckLength));
        EXPECT_EQ(0u, crc32Final(index, 0x9B63D02Cu));
    }
}

TEST(CrcReflect, ReversesTheBitOrderOverTheFullWidth) {
    EXPECT_EQ(0x80, reflect8(0x01));
    // 0x31 is 00110001, which read backwards is 10001100, or 0x8C.
    EXPECT_EQ(0x8C, reflect8(0x31));
    EXPECT_EQ(0xFF, reflect8(0xFF));
    EXPECT_EQ(0x8000, reflect16(0x0001));
    EXPECT_EQ(0x0408, reflect16(0x1020));
    EXPECT_EQ(0x1E6A2C48u, reflect32(0x12345678u));
    EXPECT_EQ(0xEDB88320u, reflect32(0x04C11DB7u));
    EXPECT_EQ(0x00000001u, reflect32(0x80000000u));
}

TEST(Crc32, OneCallGivesTheStandardCrc) {
    EXPECT_EQ(0xCBF43926u, QV_Crc32(bytes(kCheckInput), kCheckLength));
    EXPECT_EQ(0xE8B7BE43u, QV_Crc32(bytes("a"), 1));
    EXPECT_EQ(0u, QV_Crc32(bytes("a"), 0));
    const auto data = randomBytes(65535, 7);
    // 65535 is the longest length one call covers in full, since only the low 16 bits count.
    EXPECT_EQ(referenceCrc32(data.data(), data.size()), QV_Crc32(data.data(), 65535));
}

TEST(Crc32, RunningRegisterHasTheMostSignificantBitFirstForm) {
    EXPECT_EQ(0xFFFFFFFFu, QV_Crc32Init());
    const uint32_t afterFirst = QV_Crc32Update(QV_Crc32Init(), bytes("1234"), 4);
    EXPECT_EQ(0x3AF83826u, afterFirst);
    const uint32_t afterAll = QV_Crc32Update(afterFirst, bytes("56789"), 5);
    EXPECT_EQ(0x9B63D02Cu, afterAll);
    // The final step reverses the register and then inverts it: 0x9B63D02C becomes 0x340BC6D9,
    // whose complement is 0xCBF43926.
    EXPECT_EQ(0xCBF43926u, QV_Crc32Final(afterAll));
    EXPECT_EQ(0x9B63D02Cu, QV_Crc32Update(0xFFFFFFFFu, bytes(kCheckInput), kCheckLength));

    // All ones reversed is still all ones, and inverting gives 0, the same value as a one-call CRC
    // over no bytes.
    EXPECT_EQ(0u, QV_Crc32Final(QV_Crc32Init()));
    EXPECT_EQ(0xFFFFFFFFu, QV_Crc32Final(0));
    EXPECT_EQ(0x12345678u, QV_Crc32Update(0x12345678u, bytes("abc"), 0));
}

TEST(Crc32, PiecesChainedOverRandomSplitsEqualOneCall) {
    const auto data = randomBytes(65535, 11);
    const uint32_t whole = QV_Crc32(data.data(), static_cast<int32_t>(data.size()));
    // The generator lives outside the loop, so each round goes on with new split points while the
    // whole run stays repeatable.
    std::mt19937 gen(12345);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        uint32_t reg = QV_Crc32Init();
        size_t at = 0;
        while (at < data.size()) {
            // Pieces of 0 bytes included: they must change nothing.
            const size_t piece = std::min<size_t>(gen() % 5000, data.size() - at);
            reg = QV_Crc32Update(reg, data.data() + at, static_cast<int32_t>(piece));
            at += piece;
        }
        EXPECT_EQ(whole, QV_Crc32Final(reg));
    }
}

TEST(Crc32, DataBeyondOneCallIsCoveredInPieces) {
    constexpr size_t kMaxPiece = 65535;
    const auto data = randomBytes(200000, 3);
    uint32_t reg = QV_Crc32Init();
    // 200000 bytes make three full pieces of 65535 and a last one of 3395.
    for (size_t at = 0; at < data.size(); at += kMaxPiece) {
        const size_t piece = std::min(kMaxPiece, data.size() - at);
        reg = QV_Crc32Update(reg, data.data() + at, static_cast<int32_t>(piece));
    }
    EXPECT_EQ(referenceCrc32(data.data(), data.size()), QV_Crc32Final(reg));
}

TEST(Crc32, LengthCountsOnlyItsLow16Bits) {
    // 65541 is 0x10005, so its low 16 bits are 5, while 65536 leaves 0. The buffer really holds
    // 65541 bytes, so a change that honoured the full length would fail the comparison rather than
    // read out of bounds.
    const auto data = randomBytes(65541, 5);
    EXPECT_EQ(0u, QV_Crc32(data.data(), 65536));
    EXPECT_EQ(referenceCrc32(data.data(), 5), QV_Crc32(data.data(), 65541));
    EXPECT_EQ(0xFFFFFFFFu, QV_Crc32Update(0xFFFFFFFFu, data.data(), 65536));
    EXPECT_EQ(QV_Crc32Update(0xFFFFFFFFu, data.data(), 5),
              QV_Crc32Update(0xFFFFFFFFu, data.data(), 65541));
}

// A negative length would name bytes the caller never offered: it covers none.
TEST(Crc32, NegativeLengthCoversNoByte) {
    const auto data = randomBytes(16, 9);
    // The low 16 bits of -65531 are 5 and those of -1 are 65535, so the sign has to be tested
    // before the length is cut down; otherwise -1 would run far past these 16 bytes.
    for (int32_t len : {-1, -65531, INT32_MIN}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(0u, QV_Crc32(data.data(), len));
        EXPECT_EQ(0x9B63D02Cu, QV_Crc32Update(0x9B63D02Cu, data.data(), len));
    }
}

}  // namespace
