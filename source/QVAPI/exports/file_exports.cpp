// SPDX-License-Identifier: MIT
// The exports of file access by path.
#include <QVAPI.h>

#include "QVAPI/files.h"

namespace api = qv::api;

// Puts the path-based file operations of qv::api behind C linkage. Each call names its file by
// path, so no handle passes between calls, and arguments and results go through unchanged.
extern "C" uint32_t QV_ExistFile(const char* path) noexcept { return api::existFile(path); }

extern "C" uint32_t QV_chkmkdir(const char* path) noexcept { return api::chkmkdir(path); }

// Signed, unlike its neighbours' uint32_t: the result carries the size itself, not just a status.
extern "C" int32_t QV_GetFileSize(const char* path) noexcept { return api::getFileSize(path); }

extern "C" uint32_t QV_ReadFile(const char* path, uint8_t* buf, int32_t* size) noexcept {
    return api::readFile(path, buf, size);
}

// Takes the address of the caller's pointer, where QV_ReadFile takes the buffer itself.
extern "C" uint32_t QV_LoadFile(const char* path, uint8_t** buf, int32_t* size) noexcept {
    return api::loadFile(path, buf, size);
}

extern "C" uint32_t QV_Writefile(const char* path, const uint8_t* data, uint32_t len) noexcept {
    return api::writeFile(path, data, len);
}

// The length goes in by value, so there is no parameter to hand back a different count.
extern "C" uint32_t QV_ReadFileOff(const char* path, int32_t offset, uint8_t* buf,
                                   int32_t len) noexcept {
    return api::readFileOff(path, offset, buf, len);
}

// count and len are separate, so the replaced range and the new data may differ in length.
extern "C" uint32_t QV_ReplacefileOff(const char* path, int32_t offset, int32_t count,
                                      const uint8_t* data, uint32_t len) noexcept {
    return api::replaceFileOff(path, offset, count, data, len);
}

extern "C" uint32_t QV_WritefileOff(const char* path, int32_t offset, const uint8_t* data,
                                    uint32_t len) noexcept {
    return api::writeFileOff(path, offset, data, len);
}

extern "C" uint32_t QV_InsertfileOff(const char* path, int32_t offset, const uint8_t* data,
                                     uint32_t len) noexcept {
    return api::insertFileOff(path, offset, data, len);
}

extern "C" uint32_t QV_AppendFile(const char* path, const uint8_t* data, uint32_t len) noexcept {
    return api::appendFile(path, data, len);
}
