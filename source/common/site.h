// SPDX-License-Identifier: MIT
// How the library names a source site. Allocation tags and error records keep
// only what follows the first "src" of a file name, so that they do not depend
// on where a tree was checked out.
#pragma once

#include <cstddef>
#include <cstring>

namespace qv::site {

constexpr char kMarker[] = "src";
constexpr size_t kMarkerLength = sizeof(kMarker) - 1;

// The part of file after its first "src", or file itself when it has none.
// The "src" is found by its first letter and then the other two: quicker in a
// short name than the general substring search, which first sizes up the
// pattern. Each letter is read only after the one before it matched, so
// nothing past the name's NUL is read.
inline const char* strip(const char* file) noexcept {
    static_assert(kMarkerLength == 3, "the test below spells out the marker's letters");
    for (const char* p = std::strchr(file, kMarker[0]); p != nullptr;
         p = std::strchr(p + 1, kMarker[0])) {
        if (p[1] == kMarker[1] && p[2] == kMarker[2]) return p + kMarkerLength;
    }
    return file;
}

}  // namespace qv::site
