// SPDX-License-Identifier: MIT
// A fork from a multi-threaded host: whichever process-wide lock another
// thread holds at that moment, the child can allocate, report and render at
// once.
#include <QVAPI.h>

#include "debug/block.h"
#include "platform/sync.h"
#include "qv_err/qv_err.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// A fork child has only the forking thread: an initialisation that another
// thread had begun is run again there, instead of being waited for.
TEST(Fork, AChildRunsAnInitialisationThatAnotherThreadHadBegun) {
    static qv::platform::Once once;
    static std::atomic<bool> begun{false};
    static std::atomic<bool> mayFinish{false};
    std::thread runner([] {
        once.run([] {
            begun = true;
            while (!mayFinish) std::this_thread::yield();
            return true;
        });
    });
    while (!begun) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        bool ranHere = false;
        const bool done = once.run([&] { return ranHere = true; });
        _exit(done && ranHere ? kChildOk : kChildNotCleared);
    }
    mayFinish = true;
    runner.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child waited for a thread it does not have, signal "
                                   << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kChildOk);
}

// A host that registers its own fork handlers at start-up, before it first
// calls the library, and calls the library from them. The host runs in a
// process of its own, so that its handlers stay out of every other test, and
// under an alarm, so that a hang fails the test instead of stopping it.
struct HostHandlers {
    const char* name;
    bool prepareAllocates;     // the prepare handler takes a tracked block
    bool childReportsAndAllocates;  // the child handler reports an error and allocates
};

const HostHandlers* g_host = nullptr;
void* g_preparedBlock = nullptr;
bool g_childHandlerOk = true;

void hostPrepare() {
    if (g_host->prepareAllocates) g_preparedBlock = QV_DebugMalloc(8, "host.c", 10);
}

void hostChild() {
    if (!g_host->childReportsAndAllocates) return;
    QV_ErrPutError(3, 4, 0x55u, "host.c", 20);
    void* p = QV_DebugMalloc(16, "host.c", 21);
    g_childHandlerOk = p != nullptr && QV_GetLastErrReason() == 0x55u;
    QV_DebugFree(p, "host.c", 22);
    QV_ErrClean();
}

// What the host process found, as its exit status; a hang ends it by SIGALRM.
enum HostStatus : int {
    kHostOk = 0,
    kHostNoRegistration = 20,
    kHostForkFailed = 21,
    kHostChildHung = 22,
    kHostChildFailed = 23,
    kHostPrepareFailed = 24,
};

[[noreturn]] void runHost(const HostHandlers& host) {
    alarm(20);
    g_host = &host;
    if (pthread_atfork(hostPrepare, nullptr, hostChild) != 0) _exit(kHostNoRegistration);
    // The library's first use comes after the host's registration.
    QV_LoadQVAPIErrStrings();
    void* p = QV_DebugMalloc(8, "host.c", 1);
    QV_ErrPutError(1, 2, 3, "host.c", 2);
    QV_ErrClean();
    const pid_t child = fork();
    if (child < 0) _exit(kHostForkFailed);
    if (child == 0) _exit(g_childHandlerOk ? kHostOk : kHostChildFailed);
    // A child that hangs in its fork handler never gets to set an alarm of
    // its own (a child inherits none): it is waited for a while, then ended.
    int status = 0;
    pid_t waited = 0;
    for (int tries = 0; tries < 10000 && waited == 0; ++tries) {
        waited = waitpid(child, &status, WNOHANG);
        if (waited == 0) usleep(1000);
    }
    if (waited == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        _exit(kHostChildHung);
    }
    if (waited != child || !WIFEXITED(status)) _exit(kHostChildHung);
    if (WEXITSTATUS(status) != kHostOk) _exit(WEXITSTATUS(status));
    if (host.prepareAllocates && g_preparedBlock == nullptr) _exit(kHostPrepareFailed);
    QV_DebugFree(g_preparedBlock, "host.c", 11);
    QV_DebugFree(p, "host.c", 3);
    _exit(kHostOk);
}

TEST(Fork, HandlersAHostRegisteredBeforeFirstUseMayCallTheLibrary) {
    const HostHandlers kHosts[] = {
        {"child handler reports and allocates", false, true},
        {"prepare handler allocates", true, false},
        {"both", true, true},
    };
    for (const HostHandlers& host : kHosts) {
        SCOPED_TRACE(host.name);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) runHost(host);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "the host's fork hung in its prepare handler or crashed, signal "
                                       << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), kHostOk)
            << (WEXITSTATUS(status) == kHostChildHung ? "the child hung in the host's child handler" : "");
    }
}

// Runs body in a process of its own, a fresh copy of this one, and waits at
// most about `seconds` for it: a process still running then has hung, and is
// ended. The wait polls, so that a hang fails the test instead of stopping
// the suite.
struct Watched {
    bool hung;
    int status;
};

template <typename Body>
Watched runWatched(Body&& body, int seconds) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {false, -1};
    if (pid == 0) {
        body();
        _exit(kChildOk);
    }
    int status = 0;
    for (long waited = 0; waited < seconds * 1000L; ++waited) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return {false, status};
        if (done < 0) return {false, -1};
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return {true, status};
}

// Forks a child that ends at once and reaps it; false when the fork failed.
bool forkAndReap() {
    const pid_t child = fork();
    if (child == 0) _exit(kChildOk);
    if (child < 0) return false;
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == kChildOk;
}

constexpr int kForksPerThread = 1000;

enum HostOutcome : int {
    kHostForksFailed = 30,
    kHostNoBlockAfter = 31,
};

// Two threads forking at once: each fork's handlers must release exactly
// what its own prepare took, whatever the other thread's fork did meanwhile.
// A lock left held hangs every later fork and every call that takes it.
TEST(Fork, TwoThreadsForkingAtOnceLeaveNoLockHeld) {
    constexpr int kHosts = 3;
    for (int host = 0; host < kHosts; ++host) {
        SCOPED_TRACE(host);
        const Watched run = runWatched(
            [] {
                // Both registries in use, as in a host that has run for a while.
                QV_LoadQVAPIErrStrings();
                void* held = QV_DebugMalloc(8, "host.c", 1);
                std::atomic<bool> go{false};
                std::atomic<int> failed{0};
                std::atomic<int> finished{0};
                auto forker = [&] {
                    while (!go) std::this_thread::yield();
                    for (int i = 0; i < kForksPerThread; ++i)
                        if (!forkAndReap()) ++failed;
                    // Neither ends while the other still forks: a thread
                    // sanitizer in a child would take a finished thread for
                    // one never joined.
                    ++finished;
                    while (finished < 2) std::this_thread::yield();
                };
                std::thread a(forker), b(forker);
                go = true;
                a.join();
                b.join();
                if (failed != 0) _exit(kHostForksFailed);
                // Both locks are free again in the parent.
                void* after = QV_DebugMalloc(8, "host.c", 2);
                if (after == nullptr) _exit(kHostNoBlockAfter);
                QV_GetNextErrorLibID();
                QV_DebugFree(after, "host.c", 3);
                QV_DebugFree(held, "host.c", 4);
            },
            60);
        ASSERT_FALSE(run.hung) << "the forking process deadlocked: a fork left a lock held";
        ASSERT_TRUE(WIFEXITED(run.status)) << "signal " << WTERMSIG(run.status);
        EXPECT_EQ(WEXITSTATUS(run.status), kChildOk);
    }
}

// A fork made while another thread makes the process's first use of a
// registry: the child must find the registry's lock free, whichever of the
// two came first. Each trial is a fresh process, in which neither registry
// has been used yet.
struct FirstUse {
    const char* name;
    void (*use)();
};

const FirstUse kFirstUses[] = {
    {"error-string registry", [] { QV_GetNextErrorLibID(); }},
    {"allocation registry",
     [] {
         void* p = QV_DebugMalloc(8, "first.c", 1);
         QV_DebugFree(p, "first.c", 2);
     }},
};

enum TrialOutcome : int {
    kTrialChildHung = 40,
    kTrialChildFailed = 41,
    kTrialForkFailed = 42,
};

TEST(Fork, AForkDuringAFirstUseLeavesTheChildTheLock) {
    constexpr int kTrials = 400;
    for (const FirstUse& first : kFirstUses) {
        SCOPED_TRACE(first.name);
        int hung = 0;
        for (int trial = 0; trial < kTrials && hung == 0; ++trial) {
            const Watched run = runWatched(
                [&first] {
                    static const FirstUse* s_first;
                    s_first = &first;
                    std::atomic<bool> go{false};
                    std::atomic<bool> forked{false};
                    std::thread user([&] {
                        // A thread's first malloc sets up its arena, which
                        // takes longer than a fork takes to pass: a thread of
                        // a host has allocated before.
                        std::free(std::malloc(1));
                        while (!go) {
                        }
                        s_first->use();
                        // Still running when the fork is made: a thread
                        // sanitizer in the child would take a finished one
                        // for a thread never joined.
                        while (!forked) std::this_thread::yield();
                    });
                    go = true;
                    const pid_t child = fork();
                    forked = true;
                    if (child == 0) {
                        // Hangs here if the lock came along held.
                        alarm(10);
                        s_first->use();
                        _exit(kChildOk);
                    }
                    user.join();
                    if (child < 0) _exit(kTrialForkFailed);
                    int status = 0;
                    if (waitpid(child, &status, 0) != child) _exit(kTrialForkFailed);
                    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) _exit(kTrialChildHung);
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != kChildOk) _exit(kTrialChildFailed);
                },
                60);
            ASSERT_FALSE(run.hung) << "trial " << trial << ": the process hung";
            ASSERT_TRUE(WIFEXITED(run.status)) << "trial " << trial << ": signal " << WTERMSIG(run.status);
            if (WEXITSTATUS(run.status) == kTrialChildHung) ++hung;
            ASSERT_TRUE(WEXITSTATUS(run.status) == kChildOk || WEXITSTATUS(run.status) == kTrialChildHung)
                << "trial " << trial << ": outcome " << WEXITSTATUS(run.status);
        }
        EXPECT_EQ(hung, 0) << "a child found the registry's lock held by a thread it does not have";
    }
}

}  // namespace
#endif
