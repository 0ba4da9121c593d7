// SPDX-License-Identifier: MIT
// A host thread cancelled while the library writes to a stream that blocks
// (a pipe nobody reads): whatever lock the write happens under, the
// library's next calls from other threads return.
#include <QVAPI.h>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/tempdir.h"

namespace {

// How far the case process got, as its exit status when the alarm ends it;
// 0 when every call after the cancellation returned.
enum Phase : int {
    kPhaseSetUp = 30,
    kPhaseWaitingForTheWrite = 31,
    kPhaseWaitingForTheThread = 32,
    kPhaseCallingAgain = 33,
    kCallFailed = 34,
};
volatile sig_atomic_t g_phase = kPhaseSetUp;

void onAlarm(int) { _exit(g_phase); }

struct CancelCase {
    const char* testName;
    int fd;             // the descriptor the call writes to
    void (*before)();   // on the main thread, first
    void (*call)();     // on the thread that is cancelled
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.testName; }

void* g_liveBlock = nullptr;

const CancelCase kCases[] = {
    // The site lines, under the allocation registry's lock, which must keep
    // cancellation off while it is held, as MutexLock does.
    {"LeakReport", 1, [] { g_liveBlock = QV_DebugMalloc(16, "cancel.c", 1); },
     [] { QV_CheckMemLeak(); }},
    // The error text on standard error, after the error-string mutex.
    {"ErrorText", 2, [] { QV_LoadQVAPIErrStrings(); },
     [] {
         QV_ErrPutError(0, 7, QV_FILEERR, "cancel.c", 2);
         QV_PrintErrors();
     }},
    // With the allocation registry discarded, the release of each record
    // reports an unknown site, under the error-string mutex.
    {"ErrorStringRegistry", 1,
     [] {
         QV_LoadQVAPIErrStrings();
         QV_FreeMemUseHash();
     },
     [] { QV_FreeLibErrStrings(); }},
};

std::atomic<pid_t> g_callerTid{0};
const CancelCase* g_case = nullptr;

void* callThenReturn(void*) {
    g_callerTid = static_cast<pid_t>(syscall(SYS_gettid));
    g_case->call();
    return nullptr;
}

// Whether the thread sits in a write to fd, as the system shows it.
bool isBlockedInWrite(pid_t tid, int fd) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string argument;
    if (!(in >> number >> argument)) return false;
    return number == SYS_write && std::strtol(argument.c_str(), nullptr, 16) == fd;
}

[[noreturn]] void runCase(const CancelCase& c) {
    signal(SIGALRM, onAlarm);
    alarm(20);
    g_case = &c;
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    dup2(devNull, 2);
    // Every line goes straight to the descriptor, as the host's choice.
    setvbuf(stdout, nullptr, _IONBF, 0);
    c.before();

    // A pipe filled to the brim: the next write to it waits for a reader.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) _exit(kCallFailed);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char filler[4096] = {};
    while (write(fds[1], filler, sizeof filler) > 0) {
    }
    while (write(fds[1], filler, 1) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    dup2(fds[1], c.fd);

    pthread_t caller;
    if (pthread_create(&caller, nullptr, callThenReturn, nullptr) != 0) _exit(kCallFailed);
    g_phase = kPhaseWaitingForTheWrite;
    while (g_callerTid == 0 || !isBlockedInWrite(g_callerTid, c.fd)) usleep(1000);
    pthread_cancel(caller);

    // A reader, so that a thread that cannot be cancelled there may go on.
    g_phase = kPhaseWaitingForTheThread;
    std::thread reader([&] {
        char buf[4096];
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
    });
    pthread_join(caller, nullptr);
    dup2(devNull, c.fd);
    close(fds[1]);
    reader.join();

    // Each lock in turn: the allocation registry's, the error-string mutex
    // (registration and rendering).
    g_phase = kPhaseCallingAgain;
    void* p = QV_DebugMalloc(8, "cancel.c", 3);
    if (p == nullptr) _exit(kCallFailed);
    QV_DebugFree(p, "cancel.c", 4);
    if (QV_GetNextErrorLibID() < 0) _exit(kCallFailed);
    QV_LoadQVAPIErrStrings();
    QV_ErrPutError(5, 6, 7, "cancel.c", 5);
    char text[64];
    int32_t size = sizeof text;
    if (QV_GetErrors(text, &size) != 0) _exit(kCallFailed);
    _exit(0);
}

const char* whatHung(int status) {
    switch (status) {
    case kPhaseSetUp: return "the set-up hung";
    case kPhaseWaitingForTheWrite: return "the call never wrote to the full pipe";
    case kPhaseWaitingForTheThread: return "the cancelled thread never ended";
    case kPhaseCallingAgain: return "a lock was left held: a later call never returned";
    case kCallFailed: return "a call failed";
    default: return "";
    }
}

class CancelledInAWrite : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelledInAWrite, LeavesNoLockHeld) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer does not follow the unwinding of a cancelled thread: the "
                    "stale shadow of its stack makes the thread's own exit report an overflow";
#endif
    // A process of its own: a lock left held stays there, and the alarm ends it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) runCase(GetParam());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << whatHung(WEXITSTATUS(status));
}

INSTANTIATE_TEST_SUITE_P(Cancel, CancelledInAWrite, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                             return std::string(info.param.testName);
                         });


// ------------------------------------------------------------ loops of calls

// A host thread that does nothing but call the library is still ended by a
// cancel: a call that keeps cancellation off while it holds files and locks
// acts on the cancel at its end, with nothing held.
struct LoopCase {
    const char* testName;
    void (*call)(const char* path);  // called in a loop on the thread that is cancelled
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.testName; }

// A C++ caller's object, live across the call, as a host's RAII guard is:
// the cancel's unwinding must pass through the call to run its destructor,
// not end the process.
std::atomic<int> g_liveObjects{0};
struct LiveObject {
    LiveObject() { ++g_liveObjects; }
    ~LiveObject() { --g_liveObjects; }
    LiveObject(const LiveObject&) = delete;
};

const LoopCase kLoops[] = {
    {"WriteCfg",
     [](const char* path) {
         LiveObject alive;
         QV_WriteCfg(path, "n", "2");
     }},
    {"ReadCfg",
     [](const char* path) {
         LiveObject alive;
         char* value = nullptr;
         if (QV_ReadCfg(path, "n", &value) == QV_OK) QV_DebugFree(value, "cancel.c", 6);
     }},
    {"CheckMemLeak", [](const char*) { QV_CheckMemLeak(); }},
};

const char* g_loopPath = nullptr;
const LoopCase* g_loop = nullptr;
std::atomic<bool> g_looping{false};

void* loopForEver(void*) {
    for (;;) {
        g_loop->call(g_loopPath);
        g_looping = true;
    }
    return nullptr;
}

[[noreturn]] void runLoop(const LoopCase& c, const std::string& path) {
    signal(SIGALRM, onAlarm);
    alarm(10);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    dup2(devNull, 2);
    // A live block, so that the leak report has a site line to write.
    g_liveBlock = QV_DebugMalloc(16, "cancel.c", 7);
    g_loopPath = path.c_str();
    g_loop = &c;
    pthread_t caller;
    if (pthread_create(&caller, nullptr, loopForEver, nullptr) != 0) _exit(kCallFailed);
    g_phase = kPhaseWaitingForTheWrite;
    while (!g_looping) usleep(1000);
    pthread_cancel(caller);
    g_phase = kPhaseWaitingForTheThread;
    pthread_join(caller, nullptr);
    _exit(g_liveObjects == 0 ? 0 : kCallFailed);
}

class CancelledInALoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(CancelledInALoop, EndsWithTheProfileWholeAndNoLockHeld) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer does not follow the unwinding of a cancelled thread";
#endif
    qvtest::TempDir dir;
    const std::string path = dir.write("p.ini", "n=1\r\nkeep=1\r\n");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) runLoop(GetParam(), path);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << whatHung(WEXITSTATUS(status));
    // Whole, alone in its folder, and at once writable by another process.
    const std::string now = qvtest::readFile(path);
    EXPECT_TRUE(now == "n=1\r\nkeep=1\r\n" || now == "n=2\r\nkeep=1\r\n") << now;
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "n", "3"), 0);
    EXPECT_EQ(qvtest::readFile(path), "n=3\r\nkeep=1\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cancel, CancelledInALoop, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                             return std::string(info.param.testName);
                         });

}  // namespace
#endif
