// SPDX-License-Identifier: MIT
// The stdio pieces that every unit touching files shares: the stream owner
// and the one way of closing a stream that was written to. Streams on a
// caller's path are opened by the platform layer, which never waits for a
// FIFO's peer.
#pragma once

#include <cstdio>
#include <memory>

namespace qv::common {

struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, Closer>;

// Closes a stream that was written to; true when every byte got through.
// Buffered bytes reach the file only at the flush, so a full disk shows there
// and not in the write; a write error that an earlier seek met while flushing
// leaves only the error flag behind. The last flush is asked for on its own: a
// C runtime may close without reporting that it failed (Wine's msvcrt does).
inline bool closeWritten(std::FILE* f) noexcept {
    const bool flushed = std::fflush(f) == 0;
    const bool clean = !std::ferror(f);
    const bool closed = std::fclose(f) == 0;
    return flushed && clean && closed;
}

inline bool closeWritten(File& f) noexcept { return closeWritten(f.release()); }

}  // namespace qv::common
