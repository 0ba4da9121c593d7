// SPDX-License-Identifier: MIT
// File access by path: the whole-file operations and the offset operations.
// Every call opens, uses and closes its own stream, and reports a failure on
// the calling thread's error queue before it returns the failure's status.
#pragma once

#include <cstdint>

namespace qv::api {

// Whole files.
uint32_t existFile(const char* path) noexcept;
uint32_t chkmkdir(const char* path) noexcept;
int32_t getFileSize(const char* path) noexcept;
uint32_t readFile(const char* path, uint8_t* buf, int32_t* size) noexcept;
uint32_t loadFile(const char* path, uint8_t** buf, int32_t* size) noexcept;
uint32_t writeFile(const char* path, const uint8_t* data, uint32_t len) noexcept;

// Ranges, and splices in place: the count bytes at offset become the len
// bytes of data, the tail behind them moved up or down.
uint32_t readFileOff(const char* path, int32_t offset, uint8_t* buf, int32_t len) noexcept;
uint32_t replaceFileOff(const char* path, int32_t offset, int32_t count, const uint8_t* data,
                        uint32_t len) noexcept;
uint32_t writeFileOff(const char* path, int32_t offset, const uint8_t* data,
                      uint32_t len) noexcept;
uint32_t insertFileOff(const char* path, int32_t offset, const uint8_t* data,
                       uint32_t len) noexcept;
uint32_t appendFile(const char* path, const uint8_t* data, uint32_t len) noexcept;

}  // namespace qv::api
