// SPDX-License-Identifier: MIT
// The hex dumps under arbitrary bytes: QV_ShowHex on standard output and
// QV_AppendHex into a caller's text, against the dump layout written out
// afresh (two digits a byte; after the k-th byte a line feed when k is a
// multiple of 32 short of the end, else a space when k is a multiple of 4).
// QV_AppendHex writes exactly the dump and its NUL behind the text, nothing
// further; both take a length of 0 or below as nothing to dump.
#include <QVAPI.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr char kCanary = '\x5A';
constexpr size_t kCanarySize = 16;

std::string layout(const uint8_t* data, size_t len, bool upper) {
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    const char* digits = upper ? kUpper : kLower;
    std::string out;
    for (size_t k = 1; k <= len; ++k) {
        out += digits[data[k - 1] >> 4];
        out += digits[data[k - 1] & 15];
        if (k % 32 == 0 && k != len)
            out += '\n';
        else if (k % 4 == 0)
            out += ' ';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte: a prefix length for the text, and whether to pass a
    // negative length instead of the real one.
    const size_t prefix = data[0] % 8;
    const bool negative = (data[0] & 0x80) != 0;
    const uint8_t* bytes = data + 1;
    const size_t len = size - 1;
    const auto len32 = static_cast<int32_t>(len);
    const int32_t given = negative ? -1 - len32 : len32;
    const std::string expected = negative ? std::string() : layout(bytes, len, true);

    int32_t rc = -1;
    const std::string shown = fuzzsupport::captureStdout([&] { rc = QV_ShowHex(bytes, given); });
    require(rc == 0);
    require(shown == expected);
    require(expected.size() == (negative ? 0 : 2 * len + len / 4));

    const std::string lower = negative ? std::string() : layout(bytes, len, false);
    std::vector<char> text(prefix + lower.size() + 1 + kCanarySize, kCanary);
    for (size_t i = 0; i < prefix; ++i) text[i] = static_cast<char>('a' + i);
    text[prefix] = '\0';
    QV_AppendHex(text.data(), bytes, given);
    require(std::strlen(text.data()) == prefix + lower.size());
    require(std::memcmp(text.data() + prefix, lower.data(), lower.size()) == 0);
    for (size_t i = prefix + lower.size() + 1; i < text.size(); ++i) require(text[i] == kCanary);
    return 0;
}
