// SPDX-License-Identifier: MIT
// The platform layer: the C runtime calls that Windows names its own way, as
// the library relies on them on either system.
#include "platform/platform.h"
#include "platform/sync.h"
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
TEST(Once, RunsTheInitialisationOnceForThreadsThatArriveTogether) {
    qv::platform::Once once;
    std::atomic<int> runs{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            const bool done = once.run([&] {
                ++runs;
                // Long enough for the others to arrive while it runs.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return true;
            });
            EXPECT_TRUE(done);
        });
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(runs, 1);
}

TEST(Once, AFailedInitialisationIsTriedAgainByTheNextCall) {
    qv::platform::Once once;
    int runs = 0;
    EXPECT_FALSE(once.run([&] { return ++runs > 1; }));
    EXPECT_TRUE(once.run([&] { return ++runs > 1; }));
    EXPECT_TRUE(once.run([&] { return ++runs > 1; }));
    EXPECT_EQ(runs, 2);
}

}  // namespace
