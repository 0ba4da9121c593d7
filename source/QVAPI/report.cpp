// SPDX-License-Identifier: MIT
#include "QVAPI/report.h"
#include "common/console.h"

#include <cstdio>
#include <cstring>

#include "QVAPI/errtables.h"
#include "debug/debug.h"
#include "qv_err/qv_err.h"

namespace qv::api {

namespace {

// The longest fixed text of a path message, "qv_zalloc() error", is 17
// characters; with the NUL that is 18, and 20 leaves room.
constexpr size_t kPathDetailSlack = 20;
// "()read off(),len(),size() error" is 31 fixed characters; three signed
// 32-bit numbers of up to 11 characters each ("-2147483648"); the NUL.
constexpr size_t kRangeFixedChars = 31;
constexpr size_t kRangeNumbers = 3;
constexpr size_t kInt32DecimalChars = 11;
constexpr size_t kRangeDetailSlack = kRangeFixedChars + kRangeNumbers * kInt32DecimalChars + 1;
static_assert(kRangeDetailSlack == 65, "path length + 65 bytes hold the longest range message");

constexpr char kNoPath[] = "(null)";

// The queue owns and releases the detail texts that reporters attach.
constexpr int32_t kDetailOwnedByQueue = 1;

struct MessageRow {
    FileMessage message;
    const char* format;  // the path first, then (Range only) the numbers
    size_t slack;        // detail text size = path length + slack
};

constexpr MessageRow kMessages[] = {
    {FileMessage::Open, "fopen(%s) error", kPathDetailSlack},
    {FileMessage::Tell, "ftell(%s) error", kPathDetailSlack},
    {FileMessage::Seek, "fseek(%s) error", kPathDetailSlack},
    {FileMessage::Read, "fread(%s) error", kPathDetailSlack},
    {FileMessage::Write, "fwrite(%s) error", kPathDetailSlack},
    {FileMessage::Zalloc, "qv_zalloc(%s) error", kPathDetailSlack},
    {FileMessage::Range, "(%s)read off(%d),len(%d),size(%d) error", kRangeDetailSlack},
};

constexpr bool rowsFollowEnum() {
    for (size_t i = 0; i < sizeof kMessages / sizeof kMessages[0]; ++i)
        if (static_cast<size_t>(kMessages[i].message) != i) return false;
    return true;
}
static_assert(rowsFollowEnum(), "kMessages is indexed by FileMessage");

}  // namespace

uint32_t reportFileFailure(const FileFailure& failure, const char* path,
                           const RangeFigures& figures, const char* file, int line) noexcept {
    if (failure.trace) {
        std::printf("%s,%s,%d\n", file, functionName(failure.func), line);
        qv::common::flushOut();
    }

    err::putError(ownLibraryId(), failure.func, failure.reason, file, line);

    // A missing path is named as such; printf may not be given NULL for %s.
    if (path == nullptr) path = kNoPath;
    const MessageRow& row = kMessages[static_cast<size_t>(failure.message)];
    const size_t size = std::strlen(path) + row.slack;
    auto* text = static_cast<char*>(debug::allocateZeroed(size, file, line));
    // Without a detail text the record stands on its own.
    if (text == nullptr) return failure.status;
    if (failure.message == FileMessage::Range)
        std::snprintf(text, size, row.format, path, figures.offset, figures.length, figures.size);
    else
        std::snprintf(text, size, row.format, path);
    err::setErrorData(text, kDetailOwnedByQueue);
    return failure.status;
}

}  // namespace qv::api
