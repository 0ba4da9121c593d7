// SPDX-License-Identifier: MIT
// The exports of file access by path.
#include <QVAPI.h>

#include "QVAPI/files.h"

namespace files = qv::files;

// Forwards the C exports for files to qv::files, one call each. Nothing is checked, converted or
// kept here, so argument rules and result codes are those of the functions called.
extern "C" uint32_t QV_ExistFile(const char* path) noexcept { return files::existFile(path); }

extern "C" uint32_t QV_chkmkdir(const char* path) noexcept { return files::chkmkdir(path); }

extern "C" int32_t QV_GetFileSize(const char* path) noexcept { return files::getFileSize(path); }

// size is a pointer, so the callee can both read the caller's value and write one back.
extern "C" uint32_t QV_ReadFile(const char* path, uint8_t* buf, int32_t* size) noexcept {
    return files::readFile(path, buf, size);
}

extern "C" uint32_t QV_LoadFile(const char* path, uint8_t** buf, int32_t* size) noexcept {
    return files::loadFile(path, buf, size);
}

// Lengths to write are unsigned, while sizes read are int32_t.
extern "C" uint32_t QV_Writefile(const char* path, const uint8_t* data, uint32_t len) noexcept {
    return files::writeFile(path, data, len);
}

extern "C" uint32_t QV_ReadFileOff(const char* path, int32_t offset, uint8_t* buf,
                                   int32_t len) noexcept {
    return files::readFileOff(path, offset, buf, len);
}

// Argument order matters: count belongs to the file's existing bytes and len to data, and swapping
// them would still compile.
extern "C" uint32_t QV_ReplacefileOff(const char* path, int32_t offset, int32_t count,
                                      const uint8_t* data, uint32_t len) noexcept {
    return files::replaceFileOff(path, offset, count, data, len);
}

extern "C" uint32_t QV_WritefileOff(const char* path, int32_t offset, const uint8_t* data,
                                    uint32_t len) noexcept {
    return files::writeFileOff(path, offset, data, len);
}

extern "C" uint32_t QV_InsertfileOff(const char* path, int32_t offset, const uint8_t* data,
                                     uint32_t len) noexcept {
    return files::insertFileOff(path, offset, data, len);
}

// The one write at a position that takes no offset, since the end of the file sets it.
extern "C" uint32_t QV_AppendFile(const char* path, const uint8_t* data, uint32_t len) noexcept {
    return files::appendFile(path, data, len);
}
