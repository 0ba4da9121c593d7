// SPDX-License-Identifier: MIT
// The profile entry points over the profile engine: one key of the unnamed
// section, read into a fresh tracked block or written in place.
#pragma once

#include <cstdint>

namespace qv::api {

// The value of key (NULL: the list of keys) into a new tracked block at *out;
// QV_OK, or QV_FAIL with *out NULL for a missing or empty value.
uint32_t readProfileValue(const char* path, const char* key, char** out) noexcept;

// Sets key to value (NULL: deletes the key); 0 or -1.
int32_t writeProfileValue(const char* path, const char* key, const char* value) noexcept;

}  // namespace qv::api
