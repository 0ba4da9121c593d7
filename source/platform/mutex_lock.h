// SPDX-License-Identifier: MIT
// Holds a POSIX mutex for the lifetime of the guard. Both process-wide
// registries lock this way, so an early return can never leave one held, and
// cancellation stays off while it is held (see NoCancel).
#pragma once

#include <pthread.h>

#include "platform/no_cancel.h"

namespace qv::platform {

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t& m) noexcept : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexLock() { pthread_mutex_unlock(&m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    NoCancel noCancel_;  // declared first: switched off before the lock, back on after it
    pthread_mutex_t& m_;
};

}  // namespace qv::platform
