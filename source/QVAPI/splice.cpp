// SPDX-License-Identifier: MIT
// Offset operations: reading a range, and replacing a range in place by bytes
// of any length. The splice shifts the tail behind the range through one small
// buffer inside the same file: no temporary file, no copy of the file in memory.
#include "QVAPI/files.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "QVAPI/file_io.h"
#include "QVAPI/report.h"
#include "platform/platform.h"

namespace qv::api {

namespace {

using api::FileFailure;
using api::FileMessage;
using api::RangeFigures;

struct ReadFileOffRows {
    FileFailure open, tell, range, seek, read;
};
constexpr ReadFileOffRows kReadFileOff{
    {api::kFuncReadFileOff, QV_FILEERR, QV_FILEERR, false, FileMessage::Open},
    {api::kFuncReadFileOff, QV_FILEERR, QV_READFILEERR, false, FileMessage::Tell},
    {api::kFuncReadFileOff, QV_FILEERR, QV_READFILEERR, false, FileMessage::Range},
    {api::kFuncReadFileOff, QV_FILEERR, QV_READFILEERR, false, FileMessage::Seek},
    {api::kFuncReadFileOff, QV_FILEERR, QV_READFILEERR, false, FileMessage::Read},
};

// The thin splices (overwrite, insert, append) report through these rows too.
// A move that cannot read its chunk and a failed seek to the offset show the
// range, since the range is what the caller can act on.
struct ReplacefileOffRows {
    FileFailure open, tell, range, shiftRead, seek, write;
};
constexpr ReplacefileOffRows kReplacefileOff{
    {api::kFuncReplacefileOff, QV_FILE_OPEN_ERR, QV_FILE_OPEN_ERR, true, FileMessage::Open},
    {api::kFuncReplacefileOff, QV_FILE_TELL_ERR, QV_FILE_TELL_ERR, false, FileMessage::Tell},
    {api::kFuncReplacefileOff, QV_FILEERR, QV_READFILEERR, false, FileMessage::Range},
    {api::kFuncReplacefileOff, QV_FILEERR, QV_READFILEERR, false, FileMessage::Range},
    {api::kFuncReplacefileOff, QV_FILEERR, QV_READFILEERR, false, FileMessage::Range},
    {api::kFuncReplacefileOff, QV_WRITEFILEERR, QV_WRITEFILEERR, true, FileMessage::Write},
};

// The one move buffer of a splice, reused for every chunk of the shift.
constexpr int32_t kMoveChunk = 512;

constexpr RangeFigures kNoFigures{};

// The limits of the data model, checked in 64 bits so nothing wraps: offsets
// and lengths are non-negative and every end they reach fits a signed 32-bit
// size.
constexpr bool fitsSize(int64_t value) { return value >= 0 && value <= kMaxFileSize; }

constexpr bool rangeWithinLimits(int32_t offset, int64_t length) {
    return fitsSize(offset) && fitsSize(length) && fitsSize(offset + length);
}

enum class Move { Done, ReadShort, WriteShort };

// Reads one chunk. A read that comes back short means the file changed
// underneath or the device failed; the rest of the shift counts on whole
// chunks, so it stops there.
bool readChunk(std::FILE* f, int32_t at, uint8_t* buf, int32_t chunk) {
    // Not checked: a seek that fails leaves the read short, which stops the shift.
    (void)std::fseek(f, at, SEEK_SET);
    return std::fread(buf, 1, static_cast<size_t>(chunk), f) == static_cast<size_t>(chunk);
}

// A chunk goes to its place in one positioned write: the stream is
// unbuffered, so nothing of it is held back, and the next read seeks anyway.
bool writeChunk(std::FILE* f, int32_t at, const uint8_t* buf, int32_t chunk) {
    const int fd = platform::fileno(f);
    return platform::writeAt(fd, buf, static_cast<size_t>(chunk), at) == chunk;
}

constexpr int32_t chunkOf(int32_t left) { return left < kMoveChunk ? left : kMoveChunk; }

// Moves the bytes [tail, end) by distance toward the end of the file. It walks
// from the end backwards, so that no byte is overwritten before it has moved;
// the first chunk written already extends the file.
Move shiftTowardEnd(std::FILE* f, int32_t tail, int32_t end, int32_t distance) {
    uint8_t buf[kMoveChunk] = {};
    for (int32_t at = end; at > tail;) {
        const int32_t chunk = chunkOf(at - tail);
        at -= chunk;
        if (!readChunk(f, at, buf, chunk)) return Move::ReadShort;
        if (!writeChunk(f, at + distance, buf, chunk)) return Move::WriteShort;
    }
    return Move::Done;
}

// Moves the bytes [tail, end) by distance toward the start, from the first
// byte onwards. The old last bytes stay until the length is set.
Move shiftTowardStart(std::FILE* f, int32_t tail, int32_t end, int32_t distance) {
    uint8_t buf[kMoveChunk] = {};
    for (int32_t at = tail; at < end;) {
        const int32_t chunk = chunkOf(end - at);
        if (!readChunk(f, at, buf, chunk)) return Move::ReadShort;
        if (!writeChunk(f, at - distance, buf, chunk)) return Move::WriteShort;
        at += chunk;
    }
    return Move::Done;
}

}  // namespace

uint32_t readFileOff(const char* path, int32_t offset, uint8_t* buf,
                                   int32_t len) noexcept {
    File f = openFile(path, kModeRead);
    if (!f) return QV_REPORT(kReadFileOff.open, path, kNoFigures);
    const int32_t size = tellSize(f.get());
    if (size == kUntoldSize) return QV_REPORT(kReadFileOff.tell, path, kNoFigures);
    const RangeFigures figures{offset, len, size};
    if (!rangeWithinLimits(offset, len) || size < offset + len)
        return QV_REPORT(kReadFileOff.range, path, figures);
    if (std::fseek(f.get(), offset, SEEK_SET) != 0)
        return QV_REPORT(kReadFileOff.seek, path, kNoFigures);
    const size_t want = static_cast<size_t>(len);
    if (std::fread(buf, 1, want, f.get()) != want)
        return QV_REPORT(kReadFileOff.read, path, kNoFigures);
    return QV_OK;
}

uint32_t replaceFileOff(const char* path, int32_t offset, int32_t count,
                                      const uint8_t* data, uint32_t len) noexcept {
    File f = openFile(path, kModeUpdate);
    if (!f) return QV_REPORT(kReplacefileOff.open, path, kNoFigures);
    // The move buffer is the only buffer: every chunk goes straight to the
    // file, so a write that fails shows in its own write call, and the stream
    // reads no block ahead that the next seek throws away.
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
    const int32_t size = tellSize(f.get());
    if (size == kUntoldSize) return QV_REPORT(kReplacefileOff.tell, path, kNoFigures);

    // The message shows the new data's length, whichever test failed.
    const RangeFigures figures{offset, static_cast<int32_t>(len), size};
    const int64_t newSize = int64_t{size} + len - count;
    if (!rangeWithinLimits(offset, count) || !fitsSize(len) || !fitsSize(newSize) ||
        size < offset + count)
        return QV_REPORT(kReplacefileOff.range, path, figures);

    const int32_t tail = offset + count;
    const int32_t length = static_cast<int32_t>(len);
    Move moved = Move::Done;
    if (length > count)
        moved = shiftTowardEnd(f.get(), tail, size, length - count);
    else if (length < count)
        moved = shiftTowardStart(f.get(), tail, size, count - length);
    if (moved == Move::ReadShort) return QV_REPORT(kReplacefileOff.shiftRead, path, figures);
    // A chunk that did not get written is a failed write like the data's own.
    if (moved == Move::WriteShort) return QV_REPORT(kReplacefileOff.write, path, kNoFigures);

    if (std::fseek(f.get(), offset, SEEK_SET) != 0)
        return QV_REPORT(kReplacefileOff.seek, path, figures);
    if (!writeAll(f.get(), data, len))
        return QV_REPORT(kReplacefileOff.write, path, kNoFigures);
    // A length that cannot be set leaves old bytes behind the new end, or the
    // file short of its tail: the splice has failed as much as a lost write.
    if (platform::chsize(platform::fileno(f.get()), static_cast<int32_t>(newSize)) != 0)
        return QV_REPORT(kReplacefileOff.write, path, kNoFigures);
    if (!closeWritten(f)) return QV_REPORT(kReplacefileOff.write, path, kNoFigures);
    return QV_OK;
}

uint32_t writeFileOff(const char* path, int32_t offset, const uint8_t* data,
                                    uint32_t len) noexcept {
    // A length beyond the signed range turns into a negative count here,
    // which the splice refuses like the length itself.
    return replaceFileOff(path, offset, static_cast<int32_t>(len), data, len);
}

uint32_t insertFileOff(const char* path, int32_t offset, const uint8_t* data,
                                     uint32_t len) noexcept {
    return replaceFileOff(path, offset, 0, data, len);
}

uint32_t appendFile(const char* path, const uint8_t* data, uint32_t len) noexcept {
    // The size query has made the only record when it fails.
    const int32_t size = getFileSize(path);
    if (size < 0) return QV_FILEERR;
    return replaceFileOff(path, size, 0, data, len);
}

}  // namespace qv::api
