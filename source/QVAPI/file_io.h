// Pieces shared by the whole-file and the offset operations: the stream closer
// and the one way of telling a file's size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

namespace qv {

// Streams are binary everywhere: nothing is translated on either platform.
constexpr const char kModeRead[] = "rb";
constexpr const char kModeWrite[] = "wb";
// Read and update without creating or emptying the file.
constexpr const char kModeUpdate[] = "rb+";

// Sizes and offsets are signed 32-bit; this is the largest of them.
constexpr int64_t kMaxFileSize = std::numeric_limits<int32_t>::max();

// What telling the size gives when it cannot be told.
constexpr int32_t kUntoldSize = -1;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

inline File openFile(const char* path, const char* mode) noexcept {
    return File(std::fopen(path, mode));
}

// Seeks to the end and takes the position. A file of 2 GiB or more has no
// signed 32-bit size, so it counts as a size that cannot be told rather than
// being handled with a wrong one.
inline int32_t tellSize(std::FILE* f) noexcept {
    if (std::fseek(f, 0, SEEK_END) != 0) return kUntoldSize;
    const long position = std::ftell(f);
    if (position < 0 || position > kMaxFileSize) return kUntoldSize;
    return static_cast<int32_t>(position);
}

// Writes the bytes with one write call. Nothing to write makes no call, so a
// caller with no bytes may pass no data pointer.
inline bool writeAll(std::FILE* f, const uint8_t* data, uint32_t len) noexcept {
    return len == 0 || std::fwrite(data, 1, len, f) == len;
}

// Closes a stream that was written to. Buffered bytes reach the file only at
// the close, so a full disk shows here and not in the write; a write error
// that an earlier seek met while flushing leaves only the error flag behind.
// True when every byte got through.
inline bool closeWritten(File& f) noexcept {
    // The last flush is asked for on its own: a C runtime may close without
    // reporting that it failed (Wine's msvcrt does).
    const bool flushed = std::fflush(f.get()) == 0;
    const bool clean = !std::ferror(f.get());
    const bool closed = std::fclose(f.release()) == 0;
    return flushed && clean && closed;
}

}  // namespace qv
