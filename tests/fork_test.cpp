// SPDX-License-Identifier: MIT
// A fork from a multi-threaded host: whichever process-wide lock another
// thread holds at that moment, the child can allocate, report and render at
// once.
#include <QVAPI.h>

#include "debug/debug.h"
#include "qv_err/qv_err.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// What the child found, as its exit status.
enum ChildStatus : int {
    kChildOk = 0,
    kChildNoBlock = 10,
    kChildRenderedWrong = 11,
    kChildNotCleared = 12,
};

// Runs in the child: its only thread is the one that forked.
[[noreturn]] void childWork() {
    // A lock left held would hang here; the alarm turns that into a failure.
    alarm(20);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    dup2(devNull, 2);
    void* p = QV_DebugMalloc(16, "child.c", 1);
    if (p == nullptr) _exit(kChildNoBlock);
    QV_CheckMemLeak();
    QV_ErrPutError(3, 4, 0x55u, "child.c", 2);
    char text[64];
    int32_t size = sizeof text;
    if (QV_GetErrors(text, &size) != 0 || std::strcmp(text, "lib3:func4:reason55:child.c:2\r\n") != 0)
        _exit(kChildRenderedWrong);
    if (QV_GetLastErrReason() != 0) _exit(kChildNotCleared);
    QV_DebugFree(p, "child.c", 3);
    _exit(kChildOk);
}

struct HeldLock {
    const char* name;
    void (*take)();
    void (*give)();
};

const HeldLock kLocks[] = {
    {"error-string mutex", [] { qv::err::g_errStringMutex.lock(); },
     [] { qv::err::g_errStringMutex.unlock(); }},
    {"allocation registry", [] { qv::debug::lockForFork(); }, [] { qv::debug::unlockAfterFork(); }},
};

TEST(Fork, AChildWorksWhateverLockAnotherThreadHeld) {
    // Both registries in use, as in a host that has run for a while.
    QV_FreeLibErrStrings();
    QV_LoadQVAPIErrStrings();
    void* before = QV_DebugMalloc(8, "parent.c", 1);
    ASSERT_NE(before, nullptr);
    for (const auto& lock : kLocks) {
        SCOPED_TRACE(lock.name);
        std::atomic<bool> held{false};
        std::atomic<bool> forked{false};
        std::thread holder([&] {
            lock.take();
            held = true;
            // Long enough for the fork below to start while the lock is held;
            // the fork then waits for the release.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            lock.give();
            // Still running when the fork is made: a thread sanitizer in the
            // child would take a finished one for a thread never joined.
            while (!forked) std::this_thread::yield();
        });
        while (!held) std::this_thread::yield();
        const pid_t child = fork();
        if (child == 0) childWork();
        forked = true;
        holder.join();
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed, signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), kChildOk);
        // The parent goes on as well.
        void* after = QV_DebugMalloc(8, "parent.c", 2);
        EXPECT_NE(after, nullptr);
        QV_DebugFree(after, "parent.c", 3);
    }
    QV_DebugFree(before, "parent.c", 4);
    QV_FreeLibErrStrings();
}

}  // namespace
#endif
