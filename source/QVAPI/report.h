// SPDX-License-Identifier: MIT
// The one way in which the file operations report a failure: an optional trace
// line, a record on the calling thread's error ring, a detail text that the
// queue owns, and the status the operation returns.
#pragma once

#include <QVAPI.h>  // the status codes that the rows return

#include <cstdint>

#include "QVAPI/errtables.h"

namespace qv::api {

// Which detail message describes the failure.
enum class FileMessage : uint8_t {
    Open,    // "fopen(%s) error"
    Tell,    // "ftell(%s) error"
    Seek,    // "fseek(%s) error"
    Read,    // "fread(%s) error"
    Write,   // "fwrite(%s) error"
    Zalloc,  // "qv_zalloc(%s) error"
    Range,   // "(%s)read off(%d),len(%d),size(%d) error"
};

// One failure row: what is recorded and what is returned.
struct FileFailure {
    uint16_t func;        // function code of the record
    uint32_t reason;      // reason code of the record
    uint32_t status;      // the operation's result
    bool trace;           // print the trace line first
    FileMessage message;  // the detail text
};

// Numbers shown by the Range message; ignored by the others.
struct RangeFigures {
    int32_t offset = 0;
    int32_t length = 0;
    int32_t size = 0;
};

// Reports the failure as the reporting site file:line and returns its status.
uint32_t reportFileFailure(const FileFailure& failure, const char* path,
                           const RangeFigures& figures, const char* file,
                           int line) noexcept;

// The low 16 bits of the library's own id (65535 until its strings are loaded).
uint16_t ownLibraryId() noexcept;

}  // namespace qv::api

#define QV_REPORT(failure, path, figures) \
    ::qv::api::reportFileFailure((failure), (path), (figures), __FILE__, __LINE__)
