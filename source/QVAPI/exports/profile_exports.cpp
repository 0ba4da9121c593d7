// SPDX-License-Identifier: MIT
// The exports of INI-style profiles.
#include <QVAPI.h>

#include "QVAPI/profile.h"

// No noexcept: a cancel is acted on in them, and its unwinding passes through
// to the caller's frames, which a noexcept declaration would leave unwound.
extern "C" uint32_t QV_ReadCfg(const char* path, const char* key, char** out) {
    return qv::api::readProfileValue(path, key, out);
}

extern "C" int32_t QV_WriteCfg(const char* path, const char* key, const char* value) {
    return qv::api::writeProfileValue(path, key, value);
}
