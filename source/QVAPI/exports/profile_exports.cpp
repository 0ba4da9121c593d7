// SPDX-License-Identifier: MIT
// The exports of INI-style profiles.
#include <QVAPI.h>

#include "QVAPI/profile.h"

// A null out is refused with QV_FAIL before any file access.
extern "C" uint32_t QV_ReadCfg(const char* path, const char* key, char** out) noexcept {
    return qv::api::readProfileValue(path, key, out);
}

// Success is 0; any engine result other than 1 becomes -1.
extern "C" int32_t QV_WriteCfg(const char* path, const char* key, const char* value) noexcept {
    return qv::api::writeProfileValue(path, key, value);
}
