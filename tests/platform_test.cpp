// SPDX-License-Identifier: MIT
// The platform layer: the C runtime calls that Windows names its own way, as
// the library relies on them on either system.
#include "platform/platform.h"
#include "platform/spin_lock.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvtest::TempDir;

int sign(int v) { return (v > 0) - (v < 0); }

TEST(Platform, AccessTellsWhetherAPathExists) {
    TempDir dir;
    const std::string file = dir.write("f.bin", "x");
    EXPECT_EQ(qv::platform::access(file.c_str()), 0);
    EXPECT_EQ(qv::platform::access(dir.path().string().c_str()), 0);
    EXPECT_EQ(qv::platform::access(dir.file("missing").c_str()), -1);
}

TEST(Platform, MkdirMakesOneFolderAndNoParents) {
    TempDir dir;
    const std::string folder = dir.file("made");
    EXPECT_EQ(qv::platform::mkdir(folder.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(qv::platform::mkdir(folder.c_str()), -1) << "it exists already";
    EXPECT_EQ(qv::platform::mkdir(dir.file("missing/child").c_str()), -1);
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST(Platform, ChsizeCutsAndExtendsTheOpenFile) {
    TempDir dir;
    const std::string path = dir.write("f.bin", "0123456789");
    std::FILE* f = std::fopen(path.c_str(), "rb+");
    ASSERT_NE(f, nullptr);
    const int fd = qv::platform::fileno(f);
    EXPECT_EQ(qv::platform::chsize(fd, 4), 0);
    EXPECT_EQ(qv::platform::chsize(fd, 6), 0);
    EXPECT_EQ(qv::platform::chsize(fd, -1), -1);
    std::fclose(f);
    // Growth fills with zero bytes.
    EXPECT_EQ(qvtest::readFile(path), std::string("0123\0\0", 6));
}

TEST(Platform, StricmpFoldsAsciiLettersToLowerCaseOnly) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    constexpr Case kCases[] = {
        {"Port", "pORT", 0},
        {"", "", 0},
        {"a", "B", -1},
        {"B", "a", 1},
        {"ab", "A", 1},
        // Compared as lower case: '_' (0x5F) sorts before 'a' (0x61), though
        // after 'A' (0x41).
        {"_", "A", -1},
        // Bytes above 0x7F have no case here.
        {"\xC4", "\xE4", -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(sign(qv::platform::stricmp(c.a, c.b)), c.sign);
    }
}

TEST(Platform, ItoaWritesLowerCaseDigitsAndASignForNegativeDecimalsOnly) {
    struct Case {
        int value;
        int radix;
        const char* text;
    };
    constexpr Case kCases[] = {
        {0, 10, "0"},
        {255, 16, "ff"},
        {-1, 10, "-1"},
        {INT_MIN, 10, "-2147483648"},
        {INT_MAX, 36, "zik0zj"},
        {-1, 16, "ffffffff"},
        {-2, 2, "11111111111111111111111111111110"},
        {35, 36, "z"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        char buf[40];
        EXPECT_EQ(qv::platform::itoa(c.value, buf, c.radix), buf);
        EXPECT_STREQ(buf, c.text);
    }
}

// Threads that add to one plain counter under the lock lose no addition and
// never meet another thread inside; under ThreadSanitizer the counter also
// shows that the lock orders what its holders write.
TEST(SpinLock, LetsOneThreadInAtATime) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    qv::platform::SpinLock lock;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> meetings{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                lock.lock();
                if (inside.fetch_add(1) != 0) meetings.fetch_add(1);
                ++counter;
                inside.fetch_sub(1);
                lock.unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(meetings.load(), 0);
}

// A hold far longer than any spin puts the waiters to sleep in the system;
// none may get in before the unlock, and the unlocks must wake every one.
TEST(SpinLock, WaitersOfALongHoldSleepAndAreWokenInTurn) {
    constexpr int kWaiters = 4;
    // Not a measurement: long enough for every waiter to give up spinning.
    constexpr std::chrono::milliseconds kLongHold{100};
    qv::platform::SpinLock lock;
    std::atomic<int> started{0};
    int entered = 0;  // under the lock
    lock.lock();
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            started.fetch_add(1);
            lock.lock();
            ++entered;
            lock.unlock();
        });
    }
    while (started.load() != kWaiters) std::this_thread::yield();
    std::this_thread::sleep_for(kLongHold);
    EXPECT_EQ(entered, 0);
    lock.unlock();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(entered, kWaiters);
}

TEST(SpinLock, TryLockTakesOnlyAFreeLock) {
    qv::platform::SpinLock lock;
    ASSERT_TRUE(lock.try_lock());
    bool second = true;
    std::thread([&] { second = lock.try_lock(); }).join();
    EXPECT_FALSE(second);
    lock.unlock();
    std::thread([&] { second = lock.try_lock(); }).join();
    EXPECT_TRUE(second);
    lock.unlock();
}

}  // namespace
