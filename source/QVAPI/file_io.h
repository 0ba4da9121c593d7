// SPDX-License-Identifier: MIT
// Pieces shared by the whole-file and the offset operations: the stream closer
// and the one way of telling a file's size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

#include "common/stream.h"
#include "platform/platform.h"

namespace qv::api {

// Streams are binary everywhere: nothing is translated on either platform.
constexpr const char kModeRead[] = "rb";
constexpr const char kModeWrite[] = "wb";
// Read and update without creating or emptying the file.
constexpr const char kModeUpdate[] = "rb+";

// Sizes and offsets are signed 32-bit; this is the largest of them.
constexpr int64_t kMaxFileSize = std::numeric_limits<int32_t>::max();

// What telling the size gives when it cannot be told.
constexpr int32_t kUntoldSize = -1;

using File = common::File;

// Never waits for a FIFO's peer: a caller's path may name one.
inline File openFile(const char* path, const char* mode) noexcept {
    return File(platform::openNoWait(path, mode));
}

// Seeks to the end and takes the position, in 64 bits on every system. A
// file of 2 GiB or more has no signed 32-bit size, so it counts as a size
// that cannot be told rather than being handled with a wrong one; so does
// anything but a regular file (a pipe, a device, a folder), which has no
// size at all and whose reads might wait for ever.
inline int32_t tellSize(std::FILE* f) noexcept {
    if (!platform::isRegularFile(f)) return kUntoldSize;
    const int64_t position = platform::seekEndAndTell(f);
    if (position < 0 || position > kMaxFileSize) return kUntoldSize;
    return static_cast<int32_t>(position);
}

// Writes the bytes with one write call. Nothing to write makes no call, so a
// caller with no bytes may pass no data pointer.
inline bool writeAll(std::FILE* f, const uint8_t* data, uint32_t len) noexcept {
    return len == 0 || std::fwrite(data, 1, len, f) == len;
}

// The bytes count as written only once the close has flushed them.
using common::closeWritten;

}  // namespace qv::api
