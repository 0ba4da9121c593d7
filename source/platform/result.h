// SPDX-License-Identifier: MIT
// The one result of the library's own file and lock operations. Success is
// spelled Result::Ok and nothing else; the exports turn it into their 0/-1 or
// 1/0 at the edge. Not to be ignored: a lost failure is a lost profile.
#pragma once

#include <cstdint>

namespace qv::platform {

enum class [[nodiscard]] Result : uint8_t {
    Ok,
    Failed,    // the operation could not be done; nothing of it is left
    Missing,   // nothing is at the path
    Exists,    // a file appeared where only nothing may be replaced
    Busy,      // another party holds it: try again, or give up after the bound
};

constexpr bool ok(Result r) noexcept { return r == Result::Ok; }

}  // namespace qv::platform
