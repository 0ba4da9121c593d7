// SPDX-License-Identifier: MIT
// File faults: writes that fail for real, at every byte a call writes, under
// a cap on the file size (RLIMIT_FSIZE, with SIGXFSZ ignored). A splice that
// cannot write must say so with its write row and record, leave the bytes in
// front of the offset alone and no stream open; a profile write that cannot
// write its new content must leave the old profile exactly as it was.
#include <QVAPI.h>

#include "cfgFile/cfgFile.h"
#include "debug/block.h"
#include "support/bytes.h"
#include "support/file_faults.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

using namespace qv::debug;

namespace {

using qvtest::noise;
using qvtest::bytesOf;
using qvtest::lengthOf;

namespace fs = std::filesystem;

constexpr char kSpliceUnit[] = "source/QVAPI/splice.cpp";
// Function code 12, reason and result QV_WRITEFILEERR, with the trace line.
constexpr qvtest::ExpectedRow kSpliceWrite{12, QV_WRITEFILEERR, QV_WRITEFILEERR, "QV_ReplacefileOff"};

// The descriptor an open would get now: a stream left open takes the lowest
// free one, so this rises with it. (Cheaper than counting every descriptor,
// which each case still does once at its end.)
int lowestFreeDescriptor() {
    std::FILE* probe = std::fopen("/dev/null", "rb");
    if (!probe) return -1;
    const int fd = fileno(probe);
    std::fclose(probe);
    return fd;
}

// Beside a profile, the library's lock file is expected; nothing else is.
std::set<std::string> namesIn(const fs::path& folder) { return qvtest::namesBesideLocks(folder); }

// ---------------------------------------------------------------- splices

struct SpliceCase {
    const char* name;
    int32_t offset;
    int32_t count;     // bytes replaced at the offset
    size_t dataSize;   // bytes put in their place
    std::function<uint32_t(const char* path, const std::string& data, int32_t offset, int32_t count)> call;
};

TEST(FileFaults, SpliceWriteFailingAtEveryByteGivesTheWriteRow) {
    if (!qvtest::fileSizeLimitAvailable()) GTEST_SKIP() << "no file-size limit here";
    constexpr size_t kOldSize = 1300;  // tails of several 512-byte chunks
    const std::string old = noise(kOldSize, 1);
    const SpliceCase kCases[] = {
        {"insert: the tail moves 100 bytes toward the end in three chunks", 200, 0, 100,
         [](const char* p, const std::string& d, int32_t o, int32_t) {
             return QV_InsertfileOff(p, o, bytesOf(d), lengthOf(d));
         }},
        {"replace: a short tail grows", 1190, 10, 150,
         [](const char* p, const std::string& d, int32_t o, int32_t c) {
             return QV_ReplacefileOff(p, o, c, bytesOf(d), lengthOf(d));
         }},
        {"replace: the tail moves 650 bytes toward the start", 100, 700, 50,
         [](const char* p, const std::string& d, int32_t o, int32_t c) {
             return QV_ReplacefileOff(p, o, c, bytesOf(d), lengthOf(d));
         }},
        {"overwrite: nothing moves", 600, 64, 64,
         [](const char* p, const std::string& d, int32_t o, int32_t) {
             return QV_WritefileOff(p, o, bytesOf(d), lengthOf(d));
         }},
        {"append", static_cast<int32_t>(kOldSize), 0, 77,
         [](const char* p, const std::string& d, int32_t, int32_t) {
             return QV_AppendFile(p, bytesOf(d), lengthOf(d));
         }},
    };
    for (const SpliceCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string data = noise(c.dataSize, 2);
        const std::string expected =
            old.substr(0, c.offset) + data + old.substr(static_cast<size_t>(c.offset + c.count));
        const bool moves = c.dataSize != static_cast<size_t>(c.count);
        // The write phase touches the bytes from the offset up to the new end
        // (or, when nothing moves, up to the end of the data).
        const size_t writeEnd = moves ? expected.size() : c.offset + c.dataSize;
        qvtest::TempDir dir;
        const std::string path = dir.file("spliced.bin");
        const int fdsBefore = qvtest::openDescriptorCount();
        const int freeBefore = lowestFreeDescriptor();
        const int32_t live = trackedLiveCount();
        for (size_t cap = c.offset - 1; cap <= writeEnd; ++cap) {
            SCOPED_TRACE(testing::Message() << "writes fail from byte " << cap);
            dir.write("spliced.bin", old);
            qvtest::Reported r;
            {
                qvtest::FileSizeLimit limit(cap);
                r = qvtest::runReported([&] { return c.call(path.c_str(), data, c.offset, c.count); });
            }
            EXPECT_EQ(lowestFreeDescriptor(), freeBefore) << "a stream was left open";
            EXPECT_EQ(trackedLiveCount(), live);
            const std::string now = qvtest::readFile(path);
            if (cap >= writeEnd) {
                EXPECT_EQ(r.result, QV_OK);
                EXPECT_FALSE(r.recorded);
                EXPECT_TRUE(now == expected) << "the splice that fitted gave other bytes";
                continue;
            }
            qvtest::expectReported(r, kSpliceWrite, "fwrite(" + path + ") error", kSpliceUnit);
            EXPECT_EQ(now.compare(0, c.offset, old, 0, c.offset), 0)
                << "the bytes in front of the offset changed";
            if (testing::Test::HasFailure()) return;
        }
        EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore) << "a stream was left open";
    }
}

// ---------------------------------------------------------------- profiles

struct ProfileCase {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
};

TEST(FileFaults, ProfileWriteFailingAtEveryByteKeepsTheOldProfile) {
    if (!qvtest::fileSizeLimitAvailable()) GTEST_SKIP() << "no file-size limit here";
    const std::string old =
        "; settings\nport=8080\n  host = a  \n[net]\n;keep\nmtu=1500\n[db]\nname=z\nuser=u\n";
    const ProfileCase kCases[] = {
        {"set a key of the unnamed section", "", "port", "9090"},
        {"add a key to the unnamed section", "", "user", "x"},
        {"delete a key", "", "host", nullptr},
        {"delete the unnamed section", "", nullptr, nullptr},
        {"set a key of a named section", "net", "mtu", "9000"},
        {"add a section at the end", "cache", "size", "64"},
        {"delete a named section", "net", nullptr, nullptr},
    };
    for (const ProfileCase& c : kCases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        const std::string path = dir.write("p.ini", old);
        // The content a write that goes through gives.
        const uint8_t fullResult = qv::cfg::cfgWrite(c.section, c.key, c.value, path.c_str());
        const std::string rewritten = qvtest::readFile(path);
        ASSERT_NE(rewritten, old);
        const int fdsBefore = qvtest::openDescriptorCount();
        const int freeBefore = lowestFreeDescriptor();
        for (size_t cap = 0; cap <= rewritten.size(); ++cap) {
            SCOPED_TRACE(testing::Message() << "writes fail from byte " << cap);
            dir.write("p.ini", old);
            uint8_t result;
            {
                qvtest::FileSizeLimit limit(cap);
                result = qv::cfg::cfgWrite(c.section, c.key, c.value, path.c_str());
            }
            EXPECT_EQ(lowestFreeDescriptor(), freeBefore) << "a stream was left open";
            EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"}) << "a stray file";
            if (cap == rewritten.size()) {
                EXPECT_EQ(result, fullResult);
                EXPECT_EQ(qvtest::readFile(path), rewritten);
            } else {
                EXPECT_EQ(result, 0) << "a write that did not go through";
                EXPECT_EQ(qvtest::readFile(path), old) << "the old profile was not kept";
            }
            if (testing::Test::HasFailure()) return;
        }
        EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore) << "a stream was left open";
    }
}

// A profile that does not exist yet is made whole or not at all.
TEST(FileFaults, ProfileCreationFailingAtEveryByteLeavesNoHalfProfile) {
    if (!qvtest::fileSizeLimitAvailable()) GTEST_SKIP() << "no file-size limit here";
    qvtest::TempDir dir;
    const std::string path = dir.file("new.ini");
    const std::string made = "[net]\r\nhost=a.example\r\n";
    for (size_t cap = 0; cap <= made.size(); ++cap) {
        SCOPED_TRACE(testing::Message() << "writes fail from byte " << cap);
        fs::remove(path);
        uint8_t result;
        {
            qvtest::FileSizeLimit limit(cap);
            result = qv::cfg::cfgWrite("net", "host", "a.example", path.c_str());
        }
        if (cap == made.size()) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(qvtest::readFile(path), made);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_FALSE(fs::exists(path)) << "a half-made profile was left";
        }
        if (testing::Test::HasFailure()) return;
    }
}

}  // namespace
