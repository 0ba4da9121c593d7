// SPDX-License-Identifier: MIT
// How the library names a source site. Allocation tags and error records keep
// only what follows the first "src" of a file name, so that they do not depend
// on where a tree was checked out.
#pragma once

#include <cstddef>
#include <cstring>

namespace qv::common {

constexpr char kSiteMarker[] = "src";
constexpr size_t kSiteMarkerLength = sizeof(kSiteMarker) - 1;

// The part of file after its first "src", or file itself when it has none.
// The "src" is found by its first letter and then the other two: quicker in a
// short name than the general substring search, which first sizes up the
// pattern. Each letter is read only after the one before it matched, so
// nothing past the name's NUL is read.
inline const char* stripSite(const char* file) noexcept {
    static_assert(kSiteMarkerLength == 3, "the test below spells out the marker's letters");
    for (const char* p = std::strchr(file, kSiteMarker[0]); p != nullptr;
         p = std::strchr(p + 1, kSiteMarker[0])) {
        if (p[1] == kSiteMarker[1] && p[2] == kSiteMarker[2]) return p + kSiteMarkerLength;
    }
    return file;
}

}  // namespace qv::common
