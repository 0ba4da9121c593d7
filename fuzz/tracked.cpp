// SPDX-License-Identifier: MIT
// The tracked allocator under random damage, as a faulty host does it.
//
// The input gives a site (a file name, also one far longer than a header
// holds, and a line), a payload length, up to two damaged bytes anywhere in
// the header or the guard, and the entry point that meets the block: release,
// re-allocation or the leak report. A model of the header tests says what
// each must print; every damage to the tag's "src" or to the header length
// must be named, and outside re-allocation (which writes both anew) also
// every damage to the payload length or the guard; a block whose header
// length or head failed is left alone, so that undoing the damage makes it
// an ordinary block again, which then releases without a word. A damaged
// payload length or guard fails the guard test, and the release goes on.
// The rest (the colon, a letter of the name, a digit of the line, the
// padding behind the tag's NUL) is no damage to the header tests; the block
// still counts at the site it was registered at.
#include <QVAPI.h>

#include "debug/block.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace qv::debug;

namespace {

constexpr char kNameChars[] = "abcdefghijklmnopqrtuvwxyz0123456789/._-";
constexpr size_t kMaxName = 300;
constexpr uint32_t kMaxPayload = 64;
constexpr size_t kMaxDamages = 2;
constexpr uint32_t kMinHeader = 18;
constexpr uint32_t kMaxHeader = 200;

uint32_t wordAt(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The header tests, on the block as it now is, whose true start is known.
struct Findings {
    bool lengthInRange;  // the header length word reads 200 or less
    bool fits;           // the payload length word, with the header and guard, fits the block
    bool head;           // the header length leads to the start, which begins with "src"
};

Findings expected(const unsigned char* p, const unsigned char* start, size_t usable) {
    Findings f{};
    const uint32_t h = wordAt(p - 4);
    f.lengthInRange = h <= kMaxHeader;
    const size_t trueHeader = static_cast<size_t>(p - start);
    f.fits = uint64_t{trueHeader} + wordAt(p - 8) + 4 <= usable;
    f.head = f.lengthInRange && p - h == start && std::memcmp(start, "src", 3) == 0;
    return f;
}

std::string tagAt(const unsigned char* start, size_t area) {
    return std::string(reinterpret_cast<const char*>(start),
                       strnlen(reinterpret_cast<const char*>(start), area));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // A fresh registry, holding only this input's site.
    QV_FreeMemUseHash();

    std::string file = in.ConsumeBool() ? "../src" : "";
    const size_t nameLength = in.ConsumeIntegralInRange<size_t>(0, kMaxName);
    for (size_t i = 0; i < nameLength; ++i)
        file += kNameChars[in.ConsumeIntegral<uint8_t>() % (sizeof kNameChars - 1)];
    const auto line = in.ConsumeIntegral<int32_t>();
    const uint32_t len = in.ConsumeIntegralInRange<uint32_t>(1, kMaxPayload);
    const int entry = in.ConsumeIntegralInRange(0, 2);

    auto* p = static_cast<unsigned char*>(QV_DebugMalloc(len, file.c_str(), line));
    require(p != nullptr);
    const uint32_t header = wordAt(p - 4);
    require(header >= kMinHeader && header <= kMaxHeader);
    unsigned char* start = p - header;
    const size_t blockSize = header + len + 4;
    const size_t usable = malloc_usable_size(start);
    require(usable >= blockSize);
    std::memset(p, 0, len);
    const std::string tag = tagAt(start, header - 8);
    const std::vector<unsigned char> sound(start, start + blockSize);
    const int32_t live = trackedLiveCount();

    // Damage: an offset into the header or the guard, and the bits it flips.
    bool structural = false;  // "src:" or the header length
    bool lengthHit = false;   // the payload length, which re-allocation rewrites
    bool guardHit = false;
    for (size_t d = 0, n = in.ConsumeIntegralInRange<size_t>(0, kMaxDamages); d < n; ++d) {
        size_t at = in.ConsumeIntegralInRange<size_t>(0, header + 3);
        if (at >= header) at += len;  // into the guard
        start[at] ^= static_cast<unsigned char>(in.ConsumeIntegralInRange(1, 255));
    }
    // Two damages may undo each other: what counts is what differs now.
    for (size_t at = 0; at < blockSize; ++at) {
        if (start[at] == sound[at] || (at >= header && at < header + len)) continue;
        structural = structural || at < 3 || (at >= header - 4 && at < header);
        lengthHit = lengthHit || (at >= header - 8 && at < header - 4);
        guardHit = guardHit || at >= header;
    }
    const Findings f = expected(p, start, usable);
    const std::vector<unsigned char> before(start, start + blockSize);
    // A payload length past the block fails the guard test unread.
    const bool guardOk = f.fits && wordAt(p + wordAt(p - 8)) == 0x77777777u;
    // The text at the block start, as far as the tag area goes.
    const std::string startText = tagAt(start, header - 8);

    std::string out;
    bool leftAlone = true;
    switch (entry) {
        case 0: {
            out = fuzzsupport::captureStdout([&] { QV_DebugFree(p, "fz.c", 9); });
            std::string want;
            if (!f.lengthInRange) {
                want = "errFree(len err):fz.c\r\nline:9\r\n";
            } else if (!f.head) {
                want = "errFree(head err):fz.c\r\nline:9\r\n";
            } else {
                leftAlone = false;
                if (!guardOk) want = "errFree(overstackflow):fz.c\r\nline:9\r\norigInfo=" + startText + "\r\n";
            }
            require(out == want);
            require(trackedLiveCount() == (leftAlone ? live : live - 1));
            if (structural || lengthHit || guardHit) require(!out.empty());
            break;
        }
        case 1: {
            const int32_t newLen = in.ConsumeIntegralInRange<int32_t>(0, kMaxPayload);
            void* moved = p;
            out = fuzzsupport::captureStdout([&] { moved = QV_DebugRealloc(p, newLen, "fz.c", 9); });
            if (f.lengthInRange && f.head) {
                require(out.empty() && moved != nullptr);
                leftAlone = false;
                const std::string freed = fuzzsupport::captureStdout([&] { QV_DebugFree(moved, "fz.c", 10); });
                require(freed.empty());
            } else {
                require(moved == nullptr);
                require(out == (!f.lengthInRange ? "errReAlloc(len err):fz.c\r\nline:9\r\n"
                                                 : "errReAlloc(head err):fz.c\r\nline:9\r\n"));
            }
            if (structural) require(!out.empty());
            break;
        }
        default: {
            out = fuzzsupport::captureStdout([] { QV_CheckMemLeak(); });
            std::string want = "mem Leak:1:" + tag + ";";
            if (!f.lengthInRange) {
                want += "err iteraMap(len err);\r\n";
            } else {
                if (!f.head) want += "err iteraMap(head err);";
                if (!guardOk) want += "err iteraMap(overstackflow):origInfo=" + startText + ";";
                want += f.head && guardOk ? "checkMemOk.\r\n" : "\r\n";
            }
            require(out == want);
            if (structural || lengthHit || guardHit) require(out.find("checkMemOk") == std::string::npos);
            break;
        }
    }
    if (leftAlone) {
        // Untouched by the call, and whole again once the damage is undone.
        require(std::memcmp(start, before.data(), blockSize) == 0);
        std::memcpy(start, sound.data(), blockSize);
        require(fuzzsupport::captureStdout([&] { QV_DebugFree(p, "fz.c", 11); }).empty());
    }
    // Whatever the records now name must still be there to read.
    fuzzsupport::captureStdout([] { QV_CheckMemLeak(); });
    return 0;
}
