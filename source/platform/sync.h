// SPDX-License-Identifier: MIT
// Synchronisation, the one place where the library meets POSIX threads:
// mutexes that need no constructor to run, their guard, once-only
// initialisation, thread-specific keys, the fork handlers and the wait on an
// address. Both systems have POSIX threads (winpthreads on Windows), so all
// of it but the fork handlers and the wait on an address is written here
// once; those two live in each system's file.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace qv::platform {

// Switches the calling thread's cancellation off for the lifetime of the
// guard. Code built without exceptions runs no destructors when a thread is
// cancelled, so a cancellation point reached inside a locked region (a
// printf, a write, a wait) would leave the lock held for ever; every region
// that holds a lock of the library's runs under one of these.
class NoCancel {
public:
    NoCancel() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

// Acts on a cancel that is pending for the calling thread, where its
// cancellation is on: the end of a call that ran under a NoCancel, once
// every lock is given back and every file is whole.
inline void actOnPendingCancel() noexcept { pthread_testcancel(); }

// The same, where the call has something of the caller's to hand over:
// cleanup(arg) gives it back if the thread ends here.
void actOnPendingCancel(void (*cleanup)(void*), void* arg) noexcept;

// A process-wide mutex, usable before any constructor of the library has
// run: it is constant-initialised, and never destroyed. Not recursive.
class Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept { pthread_mutex_lock(&native_); }
    void unlock() noexcept { pthread_mutex_unlock(&native_); }

private:
    friend class MutexLock;
    pthread_mutex_t native_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a mutex for the lifetime of the guard, so an early return can never
// leave it held, and cancellation stays off while it is held.
class MutexLock {
public:
    explicit MutexLock(Mutex& m) noexcept : m_(m.native_) { pthread_mutex_lock(&m_); }
    ~MutexLock() { pthread_mutex_unlock(&m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    NoCancel noCancel_;  // declared first: switched off before the lock, back on after it
    pthread_mutex_t& m_;
};

// Sleeps while word holds value, in the system's wait on an address; returns
// at once if it holds another value already, and may return without cause:
// the caller looks again.
void waitWhileEquals(std::atomic<uint32_t>& word, uint32_t value) noexcept;

// Wakes every thread sleeping in waitWhileEquals on word.
void wakeAllWaiters(std::atomic<uint32_t>& word) noexcept;

// Counts the forks that made this process, to the child handler's
// knowledge: an initialisation that a Once began before one of them was
// begun by a thread that this process does not have.
inline std::atomic<uint32_t> g_forkGeneration{0};

// For the child handler of a fork.
inline void onceAfterFork() noexcept { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Once-only initialisation that is safe when threads arrive together, and
// that a failure leaves undone: the next call tries again (a thread key that
// the system could not give yet, say). Threads that arrive while another
// runs the initialisation wait for its outcome; a fork child, which has only
// the forking thread, runs an initialisation again that another thread had
// begun. Needs no constructor to run. An initialisation must not run its
// own Once again.
class Once {
public:
    constexpr Once() noexcept = default;
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    // Runs init (a callable that returns true on success) unless an earlier
    // call succeeded; true once the initialisation is done.
    template <typename Init>
    bool run(Init&& init) noexcept {
        for (;;) {
            uint32_t seen = state_.load(std::memory_order_acquire);
            if (seen == kDone) return true;
            const uint32_t mine = runningMark();
            if (seen == mine) {
                waitWhileEquals(state_, seen);
                continue;
            }
            // Not begun, or begun before a fork by a thread that is gone.
            if (!state_.compare_exchange_strong(seen, mine, std::memory_order_acquire)) continue;
            bool done;
            {
                // A cancellation half-way would leave the waiters waiting for ever.
                NoCancel noCancel;
                done = init();
            }
            state_.store(done ? kDone : kNotBegun, std::memory_order_release);
            wakeAllWaiters(state_);
            return done;
        }
    }

private:
    static constexpr uint32_t kNotBegun = 0;
    static constexpr uint32_t kDone = 1;

    // What the state holds while a thread of this process runs the
    // initialisation: an even number from 2 on, one for each fork generation.
    static uint32_t runningMark() noexcept {
        return 2 + (g_forkGeneration.load(std::memory_order_relaxed) % 0x7FFFFFFFu) * 2;
    }

    std::atomic<uint32_t> state_{kNotBegun};
};

// A process-wide thread-specific key: one value per thread, NULL in a thread
// that has set none. The destructor runs at a thread's exit with its value
// when that is not NULL. Created once (see Once) and never deleted.
class ThreadKey {
public:
    constexpr ThreadKey() noexcept = default;
    ThreadKey(const ThreadKey&) = delete;
    ThreadKey& operator=(const ThreadKey&) = delete;

    bool create(void (*destructor)(void*)) noexcept { return pthread_key_create(&key_, destructor) == 0; }
    void* get() const noexcept { return pthread_getspecific(key_); }
    bool set(const void* value) noexcept { return pthread_setspecific(key_, value) == 0; }

private:
    pthread_key_t key_{};
};

// Has prepare run in the forking thread before every fork, and parent and
// child after it in the two processes; nothing where there is no fork.
// 0 on success, -1 otherwise.
int onFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

}  // namespace qv::platform
