// SPDX-License-Identifier: MIT
// The offset operations under generated files and ranges.
//
// The input gives a file's first contents and a run of reads, replaces,
// overwrites, inserts and appends at offsets, counts and lengths of every
// kind, negative and oversized ones included. A string model of the file
// says what each call must do: within the limits, the model's splice; out of
// them, the range row (QV_READFILEERR) with the file unchanged. After every
// call the file equals the model, no stream is left open and no tracked block
// is left behind once the record is read.
#include <QVAPI.h>

#include "debug/block.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace qv::debug;

namespace {

constexpr size_t kMaxFile = 3000;
constexpr size_t kMaxData = 1500;
constexpr size_t kMaxOps = 8;
constexpr int64_t kMaxSize = INT32_MAX;

std::string g_dir;
std::string g_path;

void removeDir() {
    std::remove(g_path.c_str());
    rmdir(g_dir.c_str());
}

void writeFile(const std::string& bytes) { fuzzsupport::writeFile(g_path, bytes); }

std::string readBack() { return fuzzsupport::readFile(g_path); }

// An offset, count or length: mostly near the file's size, sometimes far off.
int64_t pickNumber(FuzzedDataProvider& in, size_t size) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: return in.ConsumeIntegralInRange<int64_t>(-3, 3);
        case 1: return static_cast<int64_t>(size) + in.ConsumeIntegralInRange<int64_t>(-3, 3);
        case 2: return in.ConsumeIntegral<int32_t>();
        case 3: return in.ConsumeIntegralInRange<int64_t>(INT32_MAX - 3, INT32_MAX);
        default: return in.ConsumeIntegralInRange<int64_t>(0, static_cast<int64_t>(size));
    }
}

bool within(int64_t v) { return v >= 0 && v <= kMaxSize; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fuzzsupport::makeScratchDir("splice");
    g_path = g_dir + "/spliced.bin";
    std::atexit(removeDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string model = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, kMaxFile));
    writeFile(model);
    const int freeBefore = fuzzsupport::lowestFreeDescriptor();
    const int32_t live = trackedLiveCount();

    for (size_t op = 0; op < kMaxOps && in.remaining_bytes() > 0; ++op) {
        const int kind = in.ConsumeIntegralInRange(0, 4);
        const int64_t offset = pickNumber(in, model.size());
        const int64_t count = pickNumber(in, model.size());
        // The data is real bytes; only a length beyond the signed range, which
        // must be refused before anything is read, stands for more.
        const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, kMaxData));
        const bool hugeLength = in.ConsumeIntegralInRange(0, 15) == 0;
        const uint32_t len = hugeLength ? 0x80000000u + in.ConsumeIntegral<uint16_t>()
                                        : static_cast<uint32_t>(bytes.size());
        const auto* src = reinterpret_cast<const uint8_t*>(bytes.data());
        const auto off32 = static_cast<int32_t>(offset);
        const auto count32 = static_cast<int32_t>(count);
        const int64_t fileSize = static_cast<int64_t>(model.size());

        uint32_t rc = 0;
        bool valid = false;
        int64_t at = offset, removed = 0;  // what a valid splice does to the model
        switch (kind) {
            case 0: {  // read a range: a length past the file is refused unread
                const int64_t n = count;
                const bool fits = n >= 0 && n <= fileSize;
                std::vector<uint8_t> buf(fits && n > 0 ? static_cast<size_t>(n) : 1);
                valid = fits && within(offset) && offset + n <= fileSize;
                rc = QV_ReadFileOff(g_path.c_str(), off32, buf.data(), static_cast<int32_t>(n));
                if (valid) {
                    require(rc == QV_OK);
                    require(model.compare(static_cast<size_t>(offset), static_cast<size_t>(n),
                                          reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n)) == 0);
                } else {
                    require(rc == QV_READFILEERR);
                }
                break;
            }
            case 1:  // replace count bytes
                removed = count;
                valid = within(offset) && within(count) && offset + count <= fileSize && !hugeLength;
                rc = QV_ReplacefileOff(g_path.c_str(), off32, count32, src, len);
                break;
            case 2:  // overwrite in place
                removed = len;
                valid = within(offset) && !hugeLength && offset + len <= fileSize;
                rc = QV_WritefileOff(g_path.c_str(), off32, src, len);
                break;
            case 3:  // insert
                valid = within(offset) && !hugeLength && offset <= fileSize;
                rc = QV_InsertfileOff(g_path.c_str(), off32, src, len);
                break;
            default:  // append
                at = fileSize;
                valid = !hugeLength;
                rc = QV_AppendFile(g_path.c_str(), src, len);
                break;
        }
        if (kind != 0) {
            if (valid) {
                require(rc == QV_OK);
                model = model.substr(0, static_cast<size_t>(at)) + bytes + model.substr(static_cast<size_t>(at + removed));
            } else {
                require(rc == QV_READFILEERR);
            }
        }
        require(readBack() == model);
        require(fuzzsupport::lowestFreeDescriptor() == freeBefore);
        // A refusal names the range; reading the record empties the queue.
        if (rc != QV_OK) {
            require(QV_GetLastErrFunc() == (kind == 0 ? 7u : 12u));
            require(QV_GetLastErrReason() == QV_FILEERR);
        }
        QV_ErrClean();
        require(trackedLiveCount() == live);
    }
    return 0;
}
