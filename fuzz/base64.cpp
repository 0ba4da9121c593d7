// SPDX-License-Identifier: MIT
// Base64 under arbitrary input.
//
// The input is decoded as Base64 text: the size query, a destination of
// exactly the required size, and one a byte short. The decoder never writes
// past the required size, and invalid text leaves the destination and the
// length untouched. The input is also encoded as bytes, and the text decodes
// back to them, as it stands and with line breaks in it.
#include <QVAPI.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

// What a byte outside the call's reach must still hold.
constexpr uint8_t kCanary = 0xA5;
// Bytes of canary behind each destination.
constexpr size_t kCanarySize = 16;
// olen before a call that must not write it.
constexpr uint64_t kUntouched = 0xDEADBEEFCAFEF00Dull;
// Where line breaks go when the encoded text is broken up, as MIME does.
constexpr size_t kLineLength = 76;

// A destination of size bytes and a canary behind it, filled with the canary.
struct Destination {
    explicit Destination(size_t size) : size(size), bytes(size + kCanarySize, kCanary) {}
    uint8_t* data() { return bytes.data(); }
    bool untouchedFrom(size_t from) const {
        for (size_t i = from; i < bytes.size(); ++i)
            if (bytes[i] != kCanary) return false;
        return true;
    }
    size_t size;
    std::vector<uint8_t> bytes;
};

// Decodes text with every kind of destination and returns the result and the
// decoded bytes.
int32_t decodeEveryWay(const uint8_t* text, size_t len, std::vector<uint8_t>& decoded) {
    uint64_t required = kUntouched;
    const int32_t query = QV_Base64Decode(nullptr, 0, &required, text, len);
    require(query == 0 || query == QV_B64_BUF_SMALL_ERR || query == QV_B64_INVALID_CHAR_ERR);
    if (query == QV_B64_INVALID_CHAR_ERR) {
        require(required == kUntouched);
        // Invalid text writes nothing, whatever room it is given.
        Destination roomy(len + 8);
        uint64_t olen = kUntouched;
        require(QV_Base64Decode(roomy.data(), roomy.size, &olen, text, len) ==
                QV_B64_INVALID_CHAR_ERR);
        require(olen == kUntouched);
        require(roomy.untouchedFrom(0));
        return query;
    }
    if (query == 0) {
        // No significant character: nothing to decode, also with a NULL dst.
        require(required == 0);
        decoded.clear();
        return query;
    }
    require(required <= len);  // four characters give at most three bytes

    if (required > 0) {
        Destination shortOne(required - 1);
        uint64_t olen = kUntouched;
        require(QV_Base64Decode(shortOne.data(), shortOne.size, &olen, text, len) ==
                QV_B64_BUF_SMALL_ERR);
        require(olen == required);
        require(shortOne.untouchedFrom(0));
    }

    Destination exact(required);
    uint64_t olen = kUntouched;
    const int32_t rc = QV_Base64Decode(exact.data(), exact.size, &olen, text, len);
    require(rc == 0);
    require(olen <= required);
    require(exact.untouchedFrom(required));
    decoded.assign(exact.bytes.begin(), exact.bytes.begin() + static_cast<ptrdiff_t>(olen));
    return rc;
}

void roundTrip(const uint8_t* data, size_t len) {
    uint64_t needed = kUntouched;
    const int32_t query = QV_Base64Encode(nullptr, 0, &needed, data, len);
    if (len == 0) {
        require(query == 0 && needed == 0);
        return;
    }
    const uint64_t chars = 4 * ((len + 2) / 3);
    require(query == QV_B64_BUF_SMALL_ERR && needed == chars + 1);

    Destination shortOne(chars);
    uint64_t olen = kUntouched;
    require(QV_Base64Encode(shortOne.data(), shortOne.size, &olen, data, len) ==
            QV_B64_BUF_SMALL_ERR);
    require(olen == chars + 1);
    require(shortOne.untouchedFrom(0));

    Destination text(chars + 1);
    olen = kUntouched;
    require(QV_Base64Encode(text.data(), text.size, &olen, data, len) == 0);
    require(olen == chars);
    require(text.bytes[chars] == '\0');
    require(text.untouchedFrom(chars + 1));

    std::vector<uint8_t> back;
    require(decodeEveryWay(text.data(), chars, back) == 0);
    require(back.size() == len && std::memcmp(back.data(), data, len) == 0);

    // The same text in lines of 76 characters, CR LF between them.
    std::vector<uint8_t> lines;
    for (size_t i = 0; i < chars; ++i) {
        if (i > 0 && i % kLineLength == 0) {
            lines.push_back('\r');
            lines.push_back('\n');
        }
        lines.push_back(text.bytes[i]);
    }
    lines.push_back('\r');
    lines.push_back('\n');
    require(decodeEveryWay(lines.data(), lines.size(), back) == 0);
    require(back.size() == len && std::memcmp(back.data(), data, len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> ignored;
    decodeEveryWay(data, size, ignored);
    roundTrip(data, size);
    return 0;
}
