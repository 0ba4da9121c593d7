// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QVAPI.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

// Output buffers are filled with this before a call, so one that survives just past the expected
// output shows that the call stopped there.
constexpr char kUntouched = '#';

TEST(Hex2Str, WritesUpperCaseDigitsAndANul) {
    // The result counts the closing NUL as well as the digits: three bytes give 6 + 1 = 7, and no
    // bytes still give 1.
    struct Case { std::vector<uint8_t> data; const char* text; uint32_t result; };
    const Case cases[] = {
        {{0x00, 0xAB, 0xFF}, "00ABFF", 7},
        {{}, "", 1},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789ABCDEF", 17},
        {{0xF0, 0x0F}, "F00F", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[40];
        std::memset(out, kUntouched, sizeof out);
        const uint32_t len = static_cast<uint32_t>(c.data.size());
        EXPECT_EQ(c.result, QV_Hex2Str(c.data.data(), len, out));
        EXPECT_STREQ(c.text, out);
        // This is the first position after the NUL: three bytes use indexes 0 to 6, so index 7
        // must still hold the fill.
        EXPECT_EQ(kUntouched, out[2 * len + 1]);
    }
}

TEST(Str2Hex, ConvertsPairsUpToTheCapacity) {
    // The capacity counts output bytes, while the result counts converted bytes without the NUL.
    // "A1B2" gives 2 at capacity 3, where a NUL follows, and also at capacity 2, where none fits.
    struct Case {
        const char* text;
        int32_t capacity;
        std::vector<uint8_t> stored;  // what the call writes, a NUL included
        int32_t result;
    };
    const Case cases[] = {
        {"0aFf", 10, {0x0A, 0xFF, 0x00}, 2},
        {"ABC", 10, {0xAB, 0x00}, 1},          // an odd last character is ignored
        {"zz12", 10, {0x00, 0x12, 0x00}, 2},   // non-hex characters count as 0
        {"x-9Z", 10, {0x00, 0x90, 0x00}, 2},
        {" 1\t2", 10, {0x01, 0x02, 0x00}, 2},  // white space too
        {"\xC1" "5", 10, {0x05, 0x00}, 1},     // and bytes of 0x80 and above
        {"A1B2", 3, {0xA1, 0xB2, 0x00}, 2},
        {"A1B2", 2, {0xA1, 0xB2}, 2},          // exactly full: no room for a NUL
        {"A1B2", 1, {0xA1}, 1},
        {"A1B2", 0, {}, 0},
        {"A1B2", -5, {}, 0},
        {"", 4, {0x00}, 0},
        {"", 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" capacity " << c.capacity);
        uint8_t out[16];
        std::memset(out, kUntouched, sizeof out);
        EXPECT_EQ(c.result, QV_Str2Hex(c.text, out, c.capacity));
        // Comparing by the stored size checks the NUL where one is due. For a capacity of 0 or
        // less the list is empty, and the next check then demands that out[0] is unchanged.
        EXPECT_EQ(c.stored, std::vector<uint8_t>(out, out + c.stored.size()));
        EXPECT_EQ(static_cast<uint8_t>(kUntouched), out[c.stored.size()]);
    }
}

// Bytes 0x00, 0x01, ... so that every position shows in the dump.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

// The two full lines must stay above kDumps, whose initialiser copies them: objects in one source
// file are initialised in order of definition.
const std::string kLine1 = "00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F";
const std::string kLine2 = "20212223 24252627 28292A2B 2C2D2E2F 30313233 34353637 38393A3B 3C3D3E3F";

// Each byte takes two digits, and every fourth byte is followed by one separator. That is a space,
// or a newline after the 32nd byte when more follow, so 32 bytes end in a space but 33 give a
// newline and "20".
struct DumpCase { int32_t len; std::string upper; };
const DumpCase kDumps[] = {
    {0, ""},
    {1, "00"},
    {4, "00010203 "},
    {5, "00010203 04"},
    {8, "00010203 04050607 "},
    {31, "00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E"},
    {32, kLine1 + " "},
    {33, kLine1 + "\n20"},
    {64, kLine1 + "\n" + kLine2 + " "},
    {65, kLine1 + "\n" + kLine2 + "\n40"},
};

std::string lower(std::string s) {
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

TEST(HexDump, ShowHexPrintsTheLayoutInUpperCase) {
    for (const DumpCase& c : kDumps) {
        SCOPED_TRACE(c.len);
        // Checks the table itself before the library: 33 bytes need 66 digits and 8 separators, 74
        // characters.
        ASSERT_EQ(static_cast<size_t>(2 * c.len + c.len / 4), c.upper.size());
        const auto data = counting(static_cast<size_t>(c.len));
        int32_t result = -1;
        const auto out = qvtest::capture([&] { result = QV_ShowHex(data.data(), c.len); });
        EXPECT_EQ(0, result);
        EXPECT_EQ(c.upper, out.out);
        EXPECT_EQ("", out.err);
    }
    const uint8_t one = 0xAB;
    const auto out = qvtest::capture([&] { EXPECT_EQ(0, QV_ShowHex(&one, -1)); });
    EXPECT_EQ("", out.out);
}

TEST(HexDump, AppendHexExtendsTheTextInLowerCase) {
    for (const DumpCase& c : kDumps) {
        SCOPED_TRACE(c.len);
        const auto data = counting(static_cast<size_t>(c.len));
        const std::string expected = "ID:" + lower(c.upper);
        // Exactly the room the dump needs, then a guard.
        std::vector<char> buffer(expected.size() + 2, kUntouched);
        // Four bytes take the NUL along, which marks where the appended text starts.
        std::memcpy(buffer.data(), "ID:", 4);
        QV_AppendHex(buffer.data(), data.data(), c.len);
        EXPECT_EQ(expected, std::string(buffer.data()));
        EXPECT_EQ(kUntouched, buffer.back());
    }
}

TEST(HexDump, AppendHexOfNothingLeavesTheBufferUntouched) {
    const uint8_t one = 0xAB;
    for (int32_t len : {0, -1}) {
        char buffer[8] = {'I', 'D', ':', '\0', kUntouched, kUntouched, kUntouched, kUntouched};
        QV_AppendHex(buffer, &one, len);
        // memcmp also compares the bytes behind the NUL, which a string comparison would miss.
        EXPECT_EQ(0, std::memcmp(buffer, "ID:\0####", 8));
    }
    char buffer[16] = "ID:";
    const uint8_t dead[] = {0xDE, 0xAD, 0xBE, 0xEF};
    QV_AppendHex(buffer, dead, 2);
    EXPECT_STREQ("ID:dead", buffer);
    // Resets the text, since a second append would otherwise continue after "dead".
    std::strcpy(buffer, "ID:");
    QV_AppendHex(buffer, dead, 4);
    EXPECT_STREQ("ID:deadbeef ", buffer);
}

}  // namespace
