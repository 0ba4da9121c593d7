// SPDX-License-Identifier: MIT
// Base64 with the standard alphabet and "=" padding, on the caller's buffers
// alone. With a NULL or too small destination nothing is written, the room
// needed goes to *olen and the result is QV_B64_BUF_SMALL_ERR.
#pragma once

#include <cstdint>

namespace qv::api {

int32_t base64Encode(uint8_t* dst, uint64_t dlen, uint64_t* olen, const uint8_t* src,
                     uint64_t slen) noexcept;
int32_t base64Decode(uint8_t* dst, uint64_t dlen, uint64_t* olen, const uint8_t* src,
                     uint64_t slen) noexcept;

}  // namespace qv::api
