// SPDX-License-Identifier: MIT
// Test data as bytes: std::string buffers handed to the byte-pointer API, and
// generated contents in which a byte moved to the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvtest {

inline const uint8_t* bytesOf(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

inline uint32_t lengthOf(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Bytes from a small linear congruential generator; seed tells two strings apart.
inline std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace qvtest
