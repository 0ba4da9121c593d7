// SPDX-License-Identifier: MIT
// The exports of the Base64 codec.
#include <QVAPI.h>

#include "QVAPI/base64.h"

// Gives the Base64 codec its C linkage, handing arguments and results through unchanged, so the
// sizing rule by *olen holds for callers of the exports too.
extern "C" int32_t QV_Base64Encode(uint8_t* dst, uint64_t dlen, uint64_t* olen,
                                   const uint8_t* src, uint64_t slen) noexcept {
    return qv::api::base64Encode(dst, dlen, olen, src, slen);
}

// Same argument order as encoding, destination first.
extern "C" int32_t QV_Base64Decode(uint8_t* dst, uint64_t dlen, uint64_t* olen,
                                   const uint8_t* src, uint64_t slen) noexcept {
    return qv::api::base64Decode(dst, dlen, olen, src, slen);
}
