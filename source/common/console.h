// SPDX-License-Identifier: MIT
// Standard output belongs to this library's own C runtime. A host built on
// another one (a program on the Universal CRT loading a DLL on msvcrt.dll)
// shares the descriptor but not our stream: it cannot flush it, and whatever
// the stream still holds reaches the host's output after the host's own later
// lines. So whatever we write there goes out before the call returns.
// (Standard error is unbuffered and needs nothing.)
#pragma once

#include <cstdio>

namespace qv::common {

// After a write, or after the last of a run of writes that one call makes.
inline void flushOut() noexcept { std::fflush(stdout); }

// The line that a walk over a map writes for an entry that holds no value:
// the map's own release walk and the allocation registry's walks print it.
constexpr char kNullEntryLine[] = "MEM :NULL\r\n";

}  // namespace qv::common
