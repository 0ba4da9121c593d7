// The library's own error vocabulary: its reason and function-name tables,
// registered under the library name "QVAPI".
#pragma once

#include <cstddef>
#include <cstdint>

#include "QVAPI.h"

namespace qv {

// Rows of each table, the end row included.
constexpr size_t kReasonRows = 95 + 1;
constexpr size_t kFunctionRows = 12 + 1;

extern const QV_ERR_STRING kReasonTable[kReasonRows];
extern const QV_ERR_STRING kFunctionTable[kFunctionRows];

// The name under which the function-name table spells a function code, or ""
// when it has no row.
const char* functionName(uint16_t func) noexcept;

}  // namespace qv
