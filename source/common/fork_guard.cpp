// SPDX-License-Identifier: MIT
#include "common/fork_guard.h"

#include <pthread.h>

#include "debug/debug.h"
#include "platform/platform.h"
#include "qv_err/qv_err.h"

namespace qv::fork_guard {
namespace {

pthread_once_t g_installed = PTHREAD_ONCE_INIT;

// The error-string lock is the outer one: its holders call the tracked
// allocator, never the other way round.
void prepare() {
    qv::err::lockForFork();
    qv::debug::lockForFork();
}

void release() {
    qv::debug::unlockAfterFork();
    qv::err::unlockAfterFork();
}

void registerHandlers() { qv::platform::onFork(prepare, release, release); }

}  // namespace

void install() noexcept { pthread_once(&g_installed, registerHandlers); }

}  // namespace qv::fork_guard
