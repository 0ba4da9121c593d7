// SPDX-License-Identifier: MIT
// Base64 decoding against a model of which texts are valid and what they
// decode to.
//
// The first byte picks how the rest is read: as it stands, or each byte
// mapped onto the characters that matter to the decoder (the alphabet, "=",
// space, CR, LF and a few it refuses), so that most texts come near to valid
// ones. The model walks the text line by line as the rules put it: spaces
// only before a line break or at the very end, at most two "=" and nothing
// but "=" after the first, and every group of four significant characters
// gives three bytes less one per "=" seen so far. The decoder must agree on
// the result, the size it asks for and the bytes it writes.
#include <QVAPI.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// What a mapped byte becomes: mostly the alphabet, then the characters with
// rules of their own, then some the decoder refuses.
constexpr char kMapped[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                           "====    \r\r\n\n\n\t-_.";
constexpr size_t kMappedCount = sizeof kMapped - 1;
constexpr uint64_t kUntouched = 0x0123456789ABCDEFull;

int sextet(uint8_t c) {
    const char* at = c != 0 ? std::strchr(kAlphabet, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - kAlphabet) : -1;
}

struct Expected {
    int32_t result = 0;
    bool nothing = false;  // no significant character
    uint64_t required = 0;
    std::vector<uint8_t> bytes;
};

Expected model(const std::vector<uint8_t>& text) {
    Expected e;
    std::vector<int> values;  // significant characters: a sextet, or -1 for "="
    int pads = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t spaces = 0;
        while (i < text.size() && text[i] == ' ') ++i, ++spaces;
        if (i == text.size()) break;
        const uint8_t c = text[i++];
        if (c == '\r' || c == '\n') continue;
        const int v = sextet(c);
        const bool valid = spaces == 0 && (c == '=' ? pads < 2 : v >= 0 && pads == 0);
        if (!valid) {
            e.result = QV_B64_INVALID_CHAR_ERR;
            return e;
        }
        if (c == '=') ++pads;
        values.push_back(c == '=' ? -1 : v);
    }
    if (values.empty()) {
        e.nothing = true;
        return e;
    }
    const uint64_t c = values.size();
    e.required = (3 * c + 3) / 4 - static_cast<uint64_t>(pads);
    int padsSoFar = 0;
    for (size_t g = 0; g + 4 <= values.size(); g += 4) {
        uint32_t acc = 0;
        for (size_t k = 0; k < 4; ++k) {
            if (values[g + k] < 0) ++padsSoFar;
            acc = acc << 6 | static_cast<uint32_t>(values[g + k] < 0 ? 0 : values[g + k]);
        }
        const int emit = 3 - padsSoFar;
        for (int b = 0; b < emit; ++b) e.bytes.push_back(static_cast<uint8_t>(acc >> (16 - 8 * b)));
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> text(data + 1, data + size);
    if (data[0] & 1)
        for (auto& b : text) b = static_cast<uint8_t>(kMapped[b % kMappedCount]);
    const Expected e = model(text);

    uint64_t olen = kUntouched;
    const int32_t query = QV_Base64Decode(nullptr, 0, &olen, text.data(), text.size());
    if (e.result == QV_B64_INVALID_CHAR_ERR) {
        require(query == QV_B64_INVALID_CHAR_ERR && olen == kUntouched);
        return 0;
    }
    if (e.nothing) {
        require(query == 0 && olen == 0);
        return 0;
    }
    require(query == QV_B64_BUF_SMALL_ERR && olen == e.required);

    // Room for exactly the required size (one byte more, so that the pointer
    // is never NULL), and the bytes behind it must stay as they were.
    std::vector<uint8_t> out(e.required + 1 + 8, 0xA5);
    olen = kUntouched;
    require(QV_Base64Decode(out.data(), e.required, &olen, text.data(), text.size()) == 0);
    require(olen == e.bytes.size() && olen <= e.required);
    require(e.bytes.empty() || std::memcmp(out.data(), e.bytes.data(), e.bytes.size()) == 0);
    for (size_t i = e.bytes.size(); i < out.size(); ++i) require(out[i] == 0xA5);
    return 0;
}
