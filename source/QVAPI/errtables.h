// SPDX-License-Identifier: MIT
// The library's own error vocabulary: its reason and function-name tables,
// registered under the library name "QVAPI".
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVAPI.h"

namespace qv::api {

// The function codes, each named by its row of the function-name table; the
// file operations report under theirs.
enum FunctionCode : uint16_t {
    kFuncWriteCfg = 1,
    kFuncReadFile = 2,
    kFuncGetPubkeyFromBase64Cert = 3,
    kFuncGetCertCn = 4,
    kFuncLoadFile = 5,
    kFuncWritefile = 6,
    kFuncReadFileOff = 7,
    kFuncGetFileSize = 8,
    kFuncWritefileOff = 9,
    kFuncInsertfileOff = 10,
    kFuncAppendfile = 11,
    kFuncReplacefileOff = 12,
};

// Rows of each table, the end row included.
constexpr size_t kReasonRows = 95 + 1;
constexpr size_t kFunctionRows = 12 + 1;

extern const QV_ERR_STRING kReasonTable[kReasonRows];
extern const QV_ERR_STRING kFunctionTable[kFunctionRows];

// The name under which the function-name table spells a function code, or ""
// when it has no row.
const char* functionName(uint16_t func) noexcept;

// Registers the tables under "QVAPI", taking the library's own id first if
// no call has taken it yet; returns 0.
int32_t loadOwnErrStrings() noexcept;

}  // namespace qv::api
