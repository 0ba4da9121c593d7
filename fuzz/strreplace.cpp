// SPDX-License-Identifier: MIT
// QV_StrReplace under arbitrary texts, patterns and replacements.
//
// Input: text NUL pattern NUL replacement (missing parts are empty). A plain
// model of the documented scan tells the final text; the call gets a buffer
// of exactly that size and must give the same text, NUL-terminated inside
// the buffer. A replacement that holds the pattern past its first character
// would make the text grow without end: the call must refuse it and leave the
// text unchanged. Every call terminates (libFuzzer's -timeout catches a hang).
#include <QVAPI.h>

#include "debug/block.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace qv::debug;

namespace {

constexpr char kCanary = '\x5A';
constexpr size_t kCanarySize = 16;
// The model gives up on texts that would grow past this; the library has no
// such limit, but the harness needs a buffer of the final size.
constexpr size_t kMaxModelLength = 1 << 20;

struct Part {
    std::string text;
    size_t next;
};

Part takePart(const uint8_t* data, size_t size, size_t from) {
    size_t end = from;
    while (end < size && data[end] != 0) ++end;
    return {std::string(reinterpret_cast<const char*>(data) + from, end - from), end + 1};
}

// The documented scan: at each position of the text as it now stands, an
// occurrence is replaced and the scan goes on at the next position.
// Returns false when the text would outgrow the model.
bool model(std::string& text, const std::string& pattern, const std::string& replacement,
           bool& replaced) {
    replaced = false;
    if (pattern.empty()) return true;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, pattern.size(), pattern) == 0) {
            text.replace(i, pattern.size(), replacement);
            replaced = true;
            if (text.size() > kMaxModelLength) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Part text = takePart(data, size, 0);
    const Part pattern = takePart(data, size, text.next);
    const Part replacement = takePart(data, size, pattern.next);
    const std::string& p = pattern.text;
    const std::string& r = replacement.text;

    // Whether the replacement breaks the caller's limit.
    const bool unbounded = !p.empty() && !r.empty() && r.find(p, 1) != std::string::npos;
    std::string expected = text.text;
    bool replaced = false;
    if (!unbounded && !model(expected, p, r, replaced)) return 0;
    // The buffer holds the text as passed and as it ends, whichever is longer.
    const size_t room = std::max(text.text.size(), expected.size()) + 1;

    std::vector<char> buf(room + kCanarySize, kCanary);
    std::memcpy(buf.data(), text.text.c_str(), text.text.size() + 1);
    const int32_t live = trackedLiveCount();
    const uint32_t rc = QV_StrReplace(buf.data(), p.c_str(), r.c_str());

    // The text stays NUL-terminated inside its buffer, and nothing behind it
    // is touched.
    require(std::memchr(buf.data(), '\0', room) != nullptr);
    for (size_t i = room; i < buf.size(); ++i) require(buf[i] == kCanary);
    // Every scratch block went back.
    require(trackedLiveCount() == live);

    if (unbounded) {
        // Refused: some status that is neither success nor "not found", and
        // the text as it was.
        require(rc != QV_OK && rc != QV_STR_NOT_FOUND_ERR);
        require(text.text == buf.data());
        return 0;
    }
    require(rc == (replaced ? QV_OK : QV_STR_NOT_FOUND_ERR));
    require(expected == buf.data());
    return 0;
}
