// SPDX-License-Identifier: MIT
// Keeps the process-wide locks consistent across fork: a child has only the
// forking thread, so a lock that another thread held at the fork would stay
// held in the child for ever.
#pragma once

namespace qv::fork_guard {

// Registers, once per process, handlers that take every process-wide lock
// before a fork (in the order the library nests them) and release them after
// it in parent and child. Both registries call this on their first use, so
// that loading the library still runs no code.
void install() noexcept;

}  // namespace qv::fork_guard
