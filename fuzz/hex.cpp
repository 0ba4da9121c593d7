// SPDX-License-Identifier: MIT
// Hex text both ways under arbitrary input.
//
// The first byte picks a capacity; the rest is taken as bytes to turn into
// hex text and back (in upper and in lower case), and as text to read as hex.
// QV_Hex2Str writes exactly 2 * len + 1 characters; QV_Str2Hex never writes
// past its capacity, returns min(pairs, capacity) and adds a NUL only when
// there is room; the round trip gives the bytes back.
#include <QVAPI.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr size_t kCanarySize = 16;

bool canaryIntact(const std::vector<uint8_t>& buf, size_t from) {
    for (size_t i = from; i < buf.size(); ++i)
        if (buf[i] != kCanary) return false;
    return true;
}

int digitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// QV_Str2Hex of text with the given capacity, checked against the rule that
// pairs of digits make bytes and any other character counts as 0.
void readHex(const char* text, int32_t capacity) {
    const size_t pairs = std::strlen(text) / 2;
    const size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    std::vector<uint8_t> out(room + kCanarySize, kCanary);
    const int32_t n = QV_Str2Hex(text, out.data(), capacity);
    const size_t expected = pairs < room ? pairs : room;
    require(n >= 0 && static_cast<size_t>(n) == expected);
    for (size_t i = 0; i < expected; ++i) {
        const auto hi = static_cast<unsigned char>(text[2 * i]);
        const auto lo = static_cast<unsigned char>(text[2 * i + 1]);
        require(out[i] == digitValue(hi) * 16 + digitValue(lo));
    }
    if (expected < room) {
        require(out[expected] == 0);
        require(canaryIntact(out, expected + 1));
    } else {
        require(canaryIntact(out, room));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    const uint8_t* bytes = data + 1;
    const size_t len = size - 1;

    // Bytes to hex: exactly 2 * len digits of 0-9 and A-F, then a NUL.
    std::vector<uint8_t> text(2 * len + 1 + kCanarySize, kCanary);
    const uint32_t written = QV_Hex2Str(bytes, static_cast<uint32_t>(len), reinterpret_cast<char*>(text.data()));
    require(written == 2 * len + 1);
    for (size_t i = 0; i < 2 * len; ++i) require(std::isxdigit(text[i]) && !std::islower(text[i]));
    require(text[2 * len] == '\0');
    require(canaryIntact(text, 2 * len + 1));

    // And back, with a capacity around len picked by the first byte.
    const char* hex = reinterpret_cast<const char*>(text.data());
    const int32_t capacity = static_cast<int32_t>(len) + (pick % 5) - 2;
    std::vector<uint8_t> back(len + kCanarySize, kCanary);
    const int32_t n = QV_Str2Hex(hex, back.data(), static_cast<int32_t>(len));
    require(n == static_cast<int32_t>(len) && std::memcmp(back.data(), bytes, len) == 0);
    require(canaryIntact(back, len));
    readHex(hex, capacity);

    std::string lower(hex);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    readHex(lower.c_str(), static_cast<int32_t>(len));

    // The input itself as text, up to its first NUL, with a capacity from
    // the first byte (negative ones included).
    const std::string asText(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), len));
    readHex(asText.c_str(), static_cast<int32_t>(static_cast<int8_t>(pick)));
    readHex(asText.c_str(), static_cast<int32_t>(asText.size()));
    return 0;
}
