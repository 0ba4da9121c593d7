// SPDX-License-Identifier: MIT
// Whole-file operations by path. Each call opens, uses and closes its own
// stream; nothing stays open between calls.
#include "QVAPI/files.h"

#include <cstdint>
#include <cstdio>

#include "QVAPI/file_io.h"
#include "QVAPI/report.h"
#include "debug/debug.h"
#include "platform/platform.h"

namespace qv::api {

namespace {

using api::FileFailure;
using api::FileMessage;
using api::RangeFigures;

// QV_GetFileSize answers with a size, not a status: its rows carry -1.
constexpr uint32_t kNoSizeResult = static_cast<uint32_t>(kUntoldSize);

struct GetFileSizeRows {
    FileFailure open, tell;
};
constexpr GetFileSizeRows kGetFileSize{
    {api::kFuncGetFileSize, QV_FILEERR, kNoSizeResult, false, FileMessage::Open},
    {api::kFuncGetFileSize, QV_FILEERR, kNoSizeResult, false, FileMessage::Tell},
};

struct ReadFileRows {
    FileFailure open, tell, read;
};
constexpr ReadFileRows kReadFile{
    {api::kFuncReadFile, QV_FILEERR, QV_FILEERR, false, FileMessage::Open},
    {api::kFuncReadFile, QV_FILEERR, QV_READFILEERR, false, FileMessage::Tell},
    {api::kFuncReadFile, QV_FILEERR, QV_READFILEERR, false, FileMessage::Read},
};

// The record and the result differ for an unopened file: callers tell it
// from the other failures by the result.
struct LoadFileRows {
    FileFailure open, tell, zalloc, read;
};
constexpr LoadFileRows kLoadFile{
    {api::kFuncLoadFile, QV_FILEERR, QV_FILE_OPEN_ERR, false, FileMessage::Open},
    {api::kFuncLoadFile, QV_FILE_TELL_ERR, QV_FILE_TELL_ERR, false, FileMessage::Tell},
    {api::kFuncLoadFile, QV_MEMORYERR, QV_MEMORYERR, false, FileMessage::Zalloc},
    {api::kFuncLoadFile, QV_READFILEERR, QV_READFILEERR, false, FileMessage::Read},
};

struct WritefileRows {
    FileFailure open, write;
};
constexpr WritefileRows kWritefile{
    {api::kFuncWritefile, QV_FILE_OPEN_ERR, QV_FILE_OPEN_ERR, true, FileMessage::Open},
    {api::kFuncWritefile, QV_WRITEFILEERR, QV_WRITEFILEERR, true, FileMessage::Write},
};

// The loaded block ends in one NUL behind the file's bytes.
constexpr uint64_t kLoadTerminator = 1;

constexpr RangeFigures kNoFigures{};

}  // namespace

uint32_t existFile(const char* path) noexcept {
    return platform::access(path) == 0 ? QV_OK : QV_FAIL;
}

uint32_t chkmkdir(const char* path) noexcept {
    // Whatever already stands at the path counts, a plain file too.
    if (platform::access(path) == 0) return QV_OK;
    return platform::mkdir(path) == 0 ? QV_OK : QV_MK_DIR_ERR;
}

int32_t getFileSize(const char* path) noexcept {
    int32_t size;
    {
        File f = openFile(path, kModeRead);
        if (!f) {
            QV_REPORT(kGetFileSize.open, path, kNoFigures);
            return kUntoldSize;
        }
        size = tellSize(f.get());
    }
    if (size == kUntoldSize) {
        QV_REPORT(kGetFileSize.tell, path, kNoFigures);
        return kUntoldSize;
    }
    return size;
}

uint32_t readFile(const char* path, uint8_t* buf, int32_t* size) noexcept {
    File f = openFile(path, kModeRead);
    if (!f) return QV_REPORT(kReadFile.open, path, kNoFigures);
    const int32_t fileSize = tellSize(f.get());
    if (fileSize == kUntoldSize) return QV_REPORT(kReadFile.tell, path, kNoFigures);
    std::rewind(f.get());
    *size = fileSize;
    if (buf == nullptr) return QV_OK;  // the size query
    const size_t want = static_cast<size_t>(fileSize);
    if (std::fread(buf, 1, want, f.get()) != want) return QV_REPORT(kReadFile.read, path, kNoFigures);
    return QV_OK;
}

uint32_t loadFile(const char* path, uint8_t** buf, int32_t* size) noexcept {
    File f = openFile(path, kModeRead);
    if (!f) return QV_REPORT(kLoadFile.open, path, kNoFigures);
    const int32_t fileSize = tellSize(f.get());
    if (fileSize == kUntoldSize) return QV_REPORT(kLoadFile.tell, path, kNoFigures);
    std::rewind(f.get());
    *size = fileSize;

    const size_t want = static_cast<size_t>(fileSize);
    auto* block = static_cast<uint8_t*>(
        debug::allocateZeroed(static_cast<uint64_t>(want) + kLoadTerminator, __FILE__, __LINE__));
    *buf = block;
    if (block == nullptr) return QV_REPORT(kLoadFile.zalloc, path, kNoFigures);
    if (std::fread(block, 1, want, f.get()) == want) return QV_OK;

    f.reset();
    // A partial read may hold secrets: wipe with the allocator's own wipe,
    // which the compiler cannot drop as a dead store before the release.
    debug::zeroize(block, want);
    debug::release(block, __FILE__, __LINE__);
    // The caller owns nothing now; leave it no pointer to release twice.
    *buf = nullptr;
    return QV_REPORT(kLoadFile.read, path, kNoFigures);
}

uint32_t writeFile(const char* path, const uint8_t* data, uint32_t len) noexcept {
    File f = openFile(path, kModeWrite);
    if (!f) return QV_REPORT(kWritefile.open, path, kNoFigures);
    const bool accepted = writeAll(f.get(), data, len);
    // The bytes count as written only once the close has flushed them.
    const bool closed = closeWritten(f);
    if (!accepted || !closed) return QV_REPORT(kWritefile.write, path, kNoFigures);
    return QV_OK;
}

}  // namespace qv::api
