// SPDX-License-Identifier: MIT
// Switches the calling thread's cancellation off for the lifetime of the
// guard. Code built without exceptions runs no destructors when a thread is
// cancelled, so a cancellation point reached inside a locked region (a
// printf, a write, a wait) would leave the lock held for ever; every region
// that holds a lock of the library's runs under one of these.
#pragma once

#include <pthread.h>

namespace qv::platform {

class NoCancel {
public:
    NoCancel() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace qv::platform
