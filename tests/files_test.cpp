// SPDX-License-Identifier: MIT
// Whole-file operations by path: existence, directories, size, load, read and
// write, with every failure row as the caller sees it.
#include <QVAPI.h>

#include "debug/block.h"
#include "support/alloc_hooks.h"
#include "support/alloc_sweep.h"
#include "support/file_faults.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <atomic>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace qv::debug;

namespace {

namespace fs = std::filesystem;
using qvtest::ExpectedRow;
using qvtest::Reported;
using qvtest::runReported;

// Runs whole-file calls against real temporary files and checks both what they do and what they
// report on failure. A failing call usually goes through runReported, and expectReported then
// compares the outcome with an ExpectedRow, a detail text built by message() and the source unit
// named in the record. Many tests also count open descriptors and tracked blocks before and after,
// so an error path that forgets to close or free shows up. Harder failures are forced with
// shortened reads, failing allocations, a file-size cap or a full device. The release hook and its
// test share g_released.
constexpr char kUnit[] = "source/QVAPI/files.cpp";

// One call of a file export, the record it must leave and the unit that
// makes it.
struct ReportCase {
    // Goes into SCOPED_TRACE, so a failed check inside a loop says which case it belongs to.
    const char* name;
    // The lambdas stored here capture test locals by reference, so a case must not outlive the
    // test body. A signed result is converted on return: -1 arrives as 0xFFFFFFFF, which is the
    // value of kNoSize.
    std::function<uint32_t()> call;
    ExpectedRow row;
    // Held per case because one table can mix calls whose records name files.cpp with calls whose
    // records name splice.cpp.
    const char* unit;
};

// The failure rows as callers see them: function code, reason
// recorded, result, trace line.
constexpr uint32_t kNoSize = 0xFFFFFFFFu;  // QV_GetFileSize's -1
// Has the same values as kSizeTell; what tells the two failures apart is the detail text,
// "fopen(...)" against "ftell(...)".
constexpr ExpectedRow kSizeOpen{8, 0x0A000004, kNoSize, nullptr};
constexpr ExpectedRow kSizeTell{8, 0x0A000004, kNoSize, nullptr};
constexpr ExpectedRow kReadOpen{2, 0x0A000004, 0x0A000004, nullptr};
// Recorded reason and returned result differ here: 0x0A000004 is recorded while the caller gets
// 0x0A000007. A change that makes them equal breaks this row.
constexpr ExpectedRow kReadTell{2, 0x0A000004, 0x0A000007, nullptr};
constexpr ExpectedRow kReadRead{2, 0x0A000004, 0x0A000007, nullptr};
constexpr ExpectedRow kLoadOpen{5, 0x0A000004, 0x01000001, nullptr};
// Loading reports an untellable size with its own code, 0x01000003, both recorded and returned,
// unlike the read row for the same failure.
constexpr ExpectedRow kLoadTell{5, 0x01000003, 0x01000003, nullptr};
constexpr ExpectedRow kLoadZalloc{5, 0x0A00000E, 0x0A00000E, nullptr};
constexpr ExpectedRow kLoadRead{5, 0x0A000007, 0x0A000007, nullptr};
// The write rows also expect a trace line with the function's name; the read, load and size rows
// expect none.
constexpr ExpectedRow kWriteOpen{6, 0x01000001, 0x01000001, "QV_Writefile"};
constexpr ExpectedRow kWriteWrite{6, 0x0A000008, 0x0A000008, "QV_Writefile"};

// Builds the detail text a record must carry: message("fopen", "a/b") gives "fopen(a/b) error".
// The path must match the one passed to the call character for character.
std::string message(const char* call, const std::string& path) {
    return std::string(call) + "(" + path + ") error";
}

// Borrows the string's storage without copying, so the string must stay alive and unchanged while
// the pointer is in use.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Bytes that differ from zero everywhere, so a leftover shows.
std::string patterned(size_t n) {
    std::string s(n, '\0');
    // Cycles through 'A' to 'Z': index 25 gives 'Z' and index 26 gives 'A' again, so no byte is
    // ever zero.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
    return s;
}

// The largest file whose size fits the signed 32-bit size, and the smallest
// one that does not; sparse, so they cost no disk.
constexpr uint64_t kLargestTellable = 0x7FFFFFFFull;
// One more than kLargestTellable: 0x7FFFFFFF + 1 = 2147483648, the first size an int32_t cannot
// hold.
constexpr uint64_t kTwoGiB = 0x80000000ull;

// Creates an empty file and then extends its length without writing data. This resize_file
// overload throws on failure, so a test cannot carry on with a file of the wrong size.
std::string sparseFile(const qvtest::TempDir& dir, const char* name, uint64_t size) {
    const std::string path = dir.write(name, "");
    fs::resize_file(path, size);
    return path;
}

TEST(FileExistence, FilesAndDirectoriesExistMissingPathsDoNot) {
    qvtest::TempDir dir;
    const std::string file = dir.write("present.bin", "x");
    EXPECT_EQ(QV_ExistFile(file.c_str()), 0u);
    EXPECT_EQ(QV_ExistFile(dir.path().string().c_str()), 0u);
    EXPECT_EQ(QV_ExistFile(dir.file("absent.bin").c_str()), 0x0A000001u);
    // A missing path is an ordinary answer here: it comes back as a result code and must leave no
    // error record.
    EXPECT_FALSE(qvtest::takeRecord().recorded);
}

TEST(MakeDirectory, AnythingPresentCountsAndOnlyOneLevelIsMade) {
    qvtest::TempDir dir;
    // The content is checked again after the call, which shows that an existing plain file is
    // neither replaced by a directory nor truncated.
    const std::string plain = dir.write("plain", "keep");
    EXPECT_EQ(QV_chkmkdir(plain.c_str()), 0u);
    EXPECT_TRUE(fs::is_regular_file(plain));
    EXPECT_EQ(qvtest::readFile(plain), "keep");

    const std::string made = dir.file("made");
    EXPECT_EQ(QV_chkmkdir(made.c_str()), 0u);
    EXPECT_TRUE(fs::is_directory(made));
    // Repeating the call on the directory just made must succeed too, so callers need not check
    // for it first.
    EXPECT_EQ(QV_chkmkdir(made.c_str()), 0u);

    // The parent "missing" does not exist. The call must fail rather than create both levels, and
    // the parent must still be absent afterwards.
    const std::string orphan = dir.file("missing/child");
    EXPECT_EQ(QV_chkmkdir(orphan.c_str()), 0x01000002u);
    EXPECT_FALSE(fs::exists(dir.file("missing")));
    EXPECT_FALSE(qvtest::takeRecord().recorded);
}

TEST(MakeDirectory, ModeIsEverythingTheUmaskAllows) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows folders have no mode and no umask";
#else
    qvtest::TempDir dir;
    struct Case {
        mode_t umask;
        mode_t expected;
    };
    // The expected mode is 0777 with the umask bits removed: for 027, 0777 & ~027 = 0750.
    constexpr Case kCases[] = {{022, 0755}, {027, 0750}, {0, 0777}};
    // umask() has no read-only form, so setting it to 0 is how the current value is obtained for
    // restoring after the loop.
    const mode_t saved = ::umask(0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.umask);
        ::umask(c.umask);
        // Each mask gets its own directory; to_string prints decimal, so 022 becomes "d18". With a
        // shared name the second call would find the directory present and succeed with the old
        // mode.
        const std::string path = dir.file("d" + std::to_string(c.umask));
        EXPECT_EQ(QV_chkmkdir(path.c_str()), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Masking with 0777 drops the file-type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, c.expected);
    }
    ::umask(saved);
#endif
}

TEST(FileSize, CountsBytesAndReportsAnUnopenedPath) {
    qvtest::TempDir dir;
    // Zero is a valid size for an empty file and must stay distinct from the failure value -1.
    EXPECT_EQ(QV_GetFileSize(dir.write("empty.bin", "").c_str()), 0);
    EXPECT_EQ(QV_GetFileSize(dir.write("five.bin", "12345").c_str()), 5);
    // The upper boundary: the largest size a signed 32-bit result can express must still be
    // returned as a size, with no record left.
    EXPECT_EQ(QV_GetFileSize(sparseFile(dir, "largest.bin", kLargestTellable).c_str()),
              0x7FFFFFFF);
    EXPECT_FALSE(qvtest::takeRecord().recorded);
}

TEST(ReadFile, SizeQueryThenReadIntoABufferOfThatSize) {
    qvtest::TempDir dir;
    const std::string content = patterned(300);
    const std::string path = dir.write("data.bin", content);
    // -7 cannot be a file size, so reading 300 afterwards proves that the call wrote the value. It
    // is set again before the second call for the same reason.
    int32_t size = -7;
    // A null buffer turns the call into a size query.
    EXPECT_EQ(QV_ReadFile(path.c_str(), nullptr, &size), 0u);
    // Must stop the test on a mismatch, because the size is used next to allocate the buffer; a
    // leftover -7 cast to size_t would be enormous.
    ASSERT_EQ(size, 300);
    std::string buf(static_cast<size_t>(size), '\0');
    size = -7;
    EXPECT_EQ(QV_ReadFile(path.c_str(), reinterpret_cast<uint8_t*>(&buf[0]), &size), 0u);
    EXPECT_EQ(size, 300);
    EXPECT_EQ(buf, content);
}

TEST(LoadFile, HandsOutATrackedBlockOfSizePlusOneEndingInNul) {
    qvtest::TempDir dir;
    const int32_t liveBefore = trackedLiveCount();
    // The empty file is the edge case: it must still yield a non-null block, one byte long and
    // holding just the NUL.
    for (const std::string& content : {std::string("12345"), std::string()}) {
        SCOPED_TRACE(content.size());
        const std::string path = dir.write("load.bin", content);
        uint8_t* block = nullptr;
        int32_t size = -1;
        ASSERT_EQ(QV_LoadFile(path.c_str(), &block, &size), 0u);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(size, static_cast<int32_t>(content.size()));
        // The payload is one byte longer than the reported size: 6 for "12345" and 1 for the empty
        // file. The size handed to the caller excludes the NUL.
        EXPECT_EQ(qv::debug::payloadLengthOf(block), content.size() + 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block), content.size()), content);
        EXPECT_EQ(block[content.size()], 0);
        // The block names this unit as its allocation site.
        const char* tag = reinterpret_cast<const char*>(block) - qv::debug::headerLengthOf(block);
        // rfind with position 0 can match only at the start, so this is a prefix test; whatever
        // follows the unit name in the tag is left open.
        EXPECT_EQ(std::string(tag).rfind(std::string("src:") + kUnit, 0), 0u) << tag;
        EXPECT_EQ(trackedLiveCount(), liveBefore + 1);
        // The caller owns the loaded block and has to release it. Without this the live count
        // would be off in the next round.
        QV_DebugFree(block, __FILE__, __LINE__);
    }
    EXPECT_EQ(trackedLiveCount(), liveBefore);
}

TEST(Writefile, ReplacesTheContentsAndLengthZeroLeavesAnEmptyFile) {
    qvtest::TempDir dir;
    const std::string path = dir.file("out.bin");
    const std::string content = patterned(5000);
    EXPECT_EQ(QV_Writefile(path.c_str(), bytes(content), 5000), 0u);
    EXPECT_EQ(qvtest::readFile(path), content);
    // Length zero with a valid pointer must still truncate: the 5000 bytes written before have to
    // be gone.
    EXPECT_EQ(QV_Writefile(path.c_str(), bytes(content), 0), 0u);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    const std::string fresh = dir.file("fresh.bin");
    // With length zero the data pointer may be null, and a file that did not exist is created.
    EXPECT_EQ(QV_Writefile(fresh.c_str(), nullptr, 0), 0u);
    EXPECT_TRUE(fs::exists(fresh));
}

// Each failure the operations can meet without fault injection: a path that
// cannot be opened, and a file too large for a signed 32-bit size.
TEST(WholeFileFailures, EveryRowRecordsAndReturnsAsListed) {
    qvtest::TempDir dir;
    // The folder "no" is absent as well, so writing fails too. With only the file missing, a write
    // would simply create it.
    const std::string missing = dir.file("no/such");
    const std::string huge = sparseFile(dir, "huge.bin", kTwoGiB);
    // One byte is enough because each case that is given it has to fail before any data is moved.
    uint8_t one[1];
    uint8_t* block = nullptr;
    int32_t size = 0;
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
        ExpectedRow row;
        std::string detail;
    };
    const Case kCases[] = {
        {"size, missing", [&] { return QV_GetFileSize(missing.c_str()); }, kSizeOpen,
         message("fopen", missing)},
        {"size, 2 GiB", [&] { return QV_GetFileSize(huge.c_str()); }, kSizeTell,
         message("ftell", huge)},
        {"read, missing", [&] { return QV_ReadFile(missing.c_str(), one, &size); }, kReadOpen,
         message("fopen", missing)},
        {"read, 2 GiB", [&] { return QV_ReadFile(huge.c_str(), one, &size); }, kReadTell,
         message("ftell", huge)},
        {"load, missing", [&] { return QV_LoadFile(missing.c_str(), &block, &size); },
         kLoadOpen, message("fopen", missing)},
        {"load, 2 GiB", [&] { return QV_LoadFile(huge.c_str(), &block, &size); }, kLoadTell,
         message("ftell", huge)},
        {"write, missing folder",
         [&] { return QV_Writefile(missing.c_str(), one, sizeof one); }, kWriteOpen,
         message("fopen", missing)},
    };
    // Both baselines are taken after the files are set up, so a later difference comes from the
    // calls in the loop.
    const int32_t liveBefore = trackedLiveCount();
    const int fdsBefore = qvtest::openDescriptorCount();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        qvtest::expectReported(runReported(c.call), c.row, c.detail, kUnit);
        // Matters most for the 2 GiB rows: there the open succeeds and the size check fails, so
        // the stream has to be closed on the way out.
        EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
        EXPECT_EQ(trackedLiveCount(), liveBefore);
    }
    EXPECT_FALSE(fs::exists(dir.file("no")));
    // The read-side failures must leave the large file at its full length.
    EXPECT_EQ(fs::file_size(huge), kTwoGiB);
}

// Sizes past 32 bits: a C runtime whose long holds 32 bits would tell
// 4 GiB + 10 bytes as 10 and 4 GiB as 0, so that a load read 10 bytes and an
// append cut the file to 11. Every call refuses such a file as it refuses one
// of 2 GiB, and leaves it as it was.
TEST(WholeFileFailures, FilesOfFourGiBAndMoreAreRefusedAndLeftAlone) {
    qvtest::TempDir dir;
    constexpr uint64_t kFourGiB = 0x100000000ull;
    constexpr char kSpliceUnit[] = "source/QVAPI/splice.cpp";
    constexpr ExpectedRow kReadOffTell{7, 0x0A000004, 0x0A000007, nullptr};
    constexpr ExpectedRow kSpliceTell{12, 0x01000003, 0x01000003, nullptr};
    constexpr ExpectedRow kAppendSizeTell{8, 0x0A000004, 0x0A000004, nullptr};
    for (const uint64_t fileSize : {kFourGiB + 10, kFourGiB}) {
        SCOPED_TRACE(fileSize);
        const std::string big = sparseFile(dir, "big.bin", fileSize);
        ASSERT_EQ(fs::file_size(big), fileSize);
        uint8_t buf[4] = {'a', 'b', 'c', 'd'};
        uint8_t* block = nullptr;
        int32_t size = 0;
        struct Case {
            const char* name;
            std::function<uint32_t()> call;
            ExpectedRow row;
            const char* unit;
        };
        const Case kCases[] = {
            {"size", [&] { return QV_GetFileSize(big.c_str()); }, kSizeTell, kUnit},
            {"read", [&] { return QV_ReadFile(big.c_str(), buf, &size); }, kReadTell, kUnit},
            {"load", [&] { return QV_LoadFile(big.c_str(), &block, &size); }, kLoadTell, kUnit},
            {"read a range", [&] { return QV_ReadFileOff(big.c_str(), 0, buf, 1); }, kReadOffTell,
             kSpliceUnit},
            {"append", [&] { return QV_AppendFile(big.c_str(), buf, 1); }, kAppendSizeTell, kUnit},
            {"insert", [&] { return QV_InsertfileOff(big.c_str(), 0, buf, 2); }, kSpliceTell,
             kSpliceUnit},
            {"overwrite", [&] { return QV_WritefileOff(big.c_str(), 0, buf, 2); }, kSpliceTell,
             kSpliceUnit},
        };
        const int32_t liveBefore = trackedLiveCount();
        const int fdsBefore = qvtest::openDescriptorCount();
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            qvtest::expectReported(runReported(c.call), c.row, message("ftell", big), c.unit);
            EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
            EXPECT_EQ(trackedLiveCount(), liveBefore);
            EXPECT_EQ(fs::file_size(big), fileSize);
        }
        fs::remove(big);
    }
}

TEST(WholeFileFailures, ShortReadsReportTheFreadRow) {
    QV_REQUIRE_READ_FAULTS();
    qvtest::TempDir dir;
    const std::string path = dir.write("short.bin", patterned(64));
    {
        std::string buf(64, '\0');
        int32_t size = -1;
        // Cuts the first read to 10 of the 64 bytes. The enclosing braces end this shortening
        // before the next one is set up.
        qvtest::ShortenNthRead shorten(1, 10);
        const Reported r = runReported(
            [&] { return QV_ReadFile(path.c_str(), reinterpret_cast<uint8_t*>(&buf[0]), &size); });
        qvtest::expectReported(r, kReadRead, message("fread", path), kUnit);
        EXPECT_TRUE(shorten.happened());
        EXPECT_EQ(size, 64);  // known before the read failed
    }
    {
        uint8_t* block = nullptr;
        int32_t size = -1;
        qvtest::ShortenNthRead shorten(1, 10);
        const Reported r = runReported([&] { return QV_LoadFile(path.c_str(), &block, &size); });
        qvtest::expectReported(r, kLoadRead, message("fread", path), kUnit);
        EXPECT_EQ(size, 64);
        // On a failed load the size may already be set, but no block is handed out, so the caller
        // has nothing to free.
        EXPECT_EQ(block, nullptr);
    }
}

// What the block held when it went back, as seen by the release hook. The
// short read tells where the payload is; the release follows it.
struct ReleasedBlock {
    // Not owned: points at the shortener in the running test, which must still exist whenever the
    // hook fires.
    const qvtest::ShortenNthRead* read = nullptr;
    // Set at the first match, so a later release at a nearby address cannot overwrite the copy.
    bool seen = false;
    // Copied while the block is being released, since its memory may not be read afterwards.
    uint8_t held[64] = {};
};
// Global because the release hook receives nothing but the block pointer and has no other way to
// reach the test's state.
ReleasedBlock g_released;

// Receives the start of an allocation, while the file's bytes went to a payload behind a header. A
// block matches when the payload address lies from its start up to kMaxHeaderLength beyond it;
// other releases, and those before any read was seen, are ignored.
void noteRelease(void* block) {
    const auto* payload = static_cast<const uint8_t*>(g_released.read->buffer());
    const auto* start = static_cast<const uint8_t*>(block);
    if (g_released.seen || payload == nullptr || payload < start ||
        payload > start + qv::debug::kMaxHeaderLength)
        return;
    std::memcpy(g_released.held, payload, sizeof g_released.held);
    g_released.seen = true;
}

TEST(LoadFile, AFailedReadReleasesTheBlockWipedOfTheFilesBytes) {
    QV_REQUIRE_ALLOC_HOOKS();
    QV_REQUIRE_READ_FAULTS();
    qvtest::TempDir dir;
    // Tied to the size of the held array so that the hook's copy covers exactly the file's bytes;
    // the block itself has one more for the NUL.
    constexpr size_t kFileSize = sizeof g_released.held;
    constexpr size_t kDelivered = 40;
    const std::string path = dir.write("secret.bin", patterned(kFileSize));
    const int32_t liveBefore = trackedLiveCount();

    uint8_t* block = nullptr;
    int32_t size = -1;
    qvtest::ShortenNthRead shorten(1, kDelivered);
    // Resets the whole state: seen becomes false and held all zeros, with the shortener attached
    // before the hook is installed.
    g_released = ReleasedBlock{&shorten};
    // The hook is active for this one call. The checks come after it is removed, so frees made by
    // the test framework are not observed.
    qvtest::observeFrees(noteRelease);
    const uint32_t result = QV_LoadFile(path.c_str(), &block, &size);
    qvtest::observeFrees(nullptr);

    EXPECT_EQ(result, 0x0A000007u);
    ASSERT_TRUE(shorten.happened());
    EXPECT_EQ(shorten.delivered(), kDelivered);  // file bytes did reach the block
    // Must hold before the comparison below: held starts as zeros, so if the hook had never
    // matched, the wipe check would pass without proving anything.
    ASSERT_TRUE(g_released.seen);
    const uint8_t zeros[kFileSize] = {};
    EXPECT_EQ(std::memcmp(g_released.held, zeros, kFileSize), 0);
    EXPECT_EQ(block, nullptr);
    qvtest::takeRecord();
    EXPECT_EQ(trackedLiveCount(), liveBefore);
}

// A stream that cannot seek has no position to tell: a pipe. Holding its
// other end open lets every open return at once.
TEST(SizeTelling, AStreamWithoutAPositionReportsTheFtellRow) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no named pipes among the files of a folder";
#else
    qvtest::TempDir dir;
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int holder = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    // The range read and the insertion leave records naming this unit, while the three whole-file
    // calls name kUnit.
    constexpr char kSpliceUnit[] = "source/QVAPI/splice.cpp";
    constexpr ExpectedRow kReadOffTell{7, 0x0A000004, 0x0A000007, nullptr};
    constexpr ExpectedRow kSpliceTell{12, 0x01000003, 0x01000003, nullptr};
    uint8_t buf[4];
    uint8_t* block = nullptr;
    int32_t size = 0;
    const ReportCase kCases[] = {
        {"size", [&] { return QV_GetFileSize(pipe.c_str()); }, kSizeTell, kUnit},
        {"read", [&] { return QV_ReadFile(pipe.c_str(), buf, &size); }, kReadTell, kUnit},
        {"load", [&] { return QV_LoadFile(pipe.c_str(), &block, &size); }, kLoadTell, kUnit},
        {"read a range", [&] { return QV_ReadFileOff(pipe.c_str(), 0, buf, 1); }, kReadOffTell,
         kSpliceUnit},
        {"splice", [&] { return QV_InsertfileOff(pipe.c_str(), 0, buf, 1); }, kSpliceTell,
         kSpliceUnit},
    };
    // Counted after the holder is open, so that descriptor is in both totals. The holder is closed
    // only after the loop, because opening a pipe with no other end open could block.
    const int fdsBefore = qvtest::openDescriptorCount();
    for (const ReportCase& c : kCases) {
        SCOPED_TRACE(c.name);
        qvtest::expectReported(runReported(c.call), c.row, message("ftell", pipe), c.unit);
        EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
    }
    ::close(holder);
#endif
}

// Writes that fail for real. Data smaller than the stream's buffer is all
// accepted by the write and only fails when the close flushes it: that must
// not count as written.
TEST(Writefile, FailedWritesReportTheFwriteRowAndCloseTheStream) {
    if (!qvtest::fileSizeLimitAvailable()) GTEST_SKIP() << "no file-size limit here";
    qvtest::TempDir dir;
    constexpr uint64_t kLimit = 100;
    struct Case {
        const char* name;
        size_t length;
    };
    // Both lengths exceed the 100-byte cap but fail at different moments: 200 bytes can wait in
    // the stream's buffer until the close, while 1 MiB overflows it and fails during the write.
    // Both must give the same row.
    constexpr Case kCases[] = {{"fails at the close", 200}, {"fails in the write", 1 << 20}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("capped.bin");
        const std::string content = patterned(c.length);
        const int fdsBefore = qvtest::openDescriptorCount();
        // Declared outside the inner scope so that the result outlives the cap and the checks run
        // without a size limit on the process.
        Reported r;
        {
            qvtest::FileSizeLimit cap(kLimit);
            r = runReported([&] {
                return QV_Writefile(path.c_str(), bytes(content), static_cast<uint32_t>(c.length));
            });
        }
        qvtest::expectReported(r, kWriteWrite, message("fwrite", path), kUnit);
        EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
        // A failed write may leave a partial file behind; what is required is that it holds no
        // more than the 100 bytes the cap allowed.
        EXPECT_LE(fs::file_size(path), kLimit);
    }
}

TEST(Writefile, AFullDeviceReportsTheFwriteRow) {
#ifdef _WIN32
    // Under Wine the host's device shows on drive Z:; Windows itself has none.
    // (std::filesystem cannot tell a device exists there; opening can.)
    constexpr char kFull[] = "Z:\\dev\\full";
    std::FILE* probe = std::fopen(kFull, "rb");
    if (probe == nullptr) GTEST_SKIP() << "no " << kFull << " here";
    std::fclose(probe);
#else
    // This device opens normally and refuses data with "no space left", so the failure must give
    // the write row and not the open row.
    constexpr char kFull[] = "/dev/full";
    if (!fs::exists(kFull)) GTEST_SKIP() << "no /dev/full here";
#endif
    // Ten bytes fit in the stream's buffer, so the error appears when the buffer is flushed and
    // has to be noticed there.
    const std::string content = patterned(10);
    const int fdsBefore = qvtest::openDescriptorCount();
    const Reported r = runReported([&] { return QV_Writefile(kFull, bytes(content), 10); });
    qvtest::expectReported(r, kWriteWrite, message("fwrite", kFull), kUnit);
    EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
}

// A FIFO that nobody holds open: opening it the way fopen does waits for a
// peer for ever. Every call must answer at once with the row of a file that
// cannot be sized (or, for a write, opened). Each call runs in a thread of
// its own; one that still waits after a while is freed by opening the other
// end, and fails.
TEST(SizeTelling, NoCallWaitsForTheOtherEndOfAFifo) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no named pipes among the files of a folder";
#else
    qvtest::TempDir dir;
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    constexpr char kSpliceUnit[] = "source/QVAPI/splice.cpp";
    constexpr ExpectedRow kReadOffTell{7, 0x0A000004, 0x0A000007, nullptr};
    constexpr ExpectedRow kSpliceTell{12, 0x01000003, 0x01000003, nullptr};
    constexpr ExpectedRow kAppendSizeTell{8, 0x0A000004, 0x0A000004, nullptr};
    uint8_t buf[4] = {'a', 'b', 'c', 'd'};
    struct FifoCase {
        const char* name;
        std::function<uint32_t()> call;
        ExpectedRow row;
        const char* step;
        const char* unit;
    };
    const FifoCase kCases[] = {
        {"size", [&] { return QV_GetFileSize(pipe.c_str()); }, kSizeTell, "ftell", kUnit},
        {"read", [&] { int32_t n = 0; return QV_ReadFile(pipe.c_str(), buf, &n); }, kReadTell,
         "ftell", kUnit},
        {"size query", [&] { int32_t n = 0; return QV_ReadFile(pipe.c_str(), nullptr, &n); },
         kReadTell, "ftell", kUnit},
        {"load",
         [&] {
             uint8_t* block = nullptr;
             int32_t n = 0;
             return QV_LoadFile(pipe.c_str(), &block, &n);
         },
         kLoadTell, "ftell", kUnit},
        {"write", [&] { return QV_Writefile(pipe.c_str(), buf, sizeof buf); }, kWriteOpen, "fopen",
         kUnit},
        {"read a range", [&] { return QV_ReadFileOff(pipe.c_str(), 0, buf, 1); }, kReadOffTell,
         "ftell", kSpliceUnit},
        {"replace", [&] { return QV_ReplacefileOff(pipe.c_str(), 0, 0, buf, 1); }, kSpliceTell,
         "ftell", kSpliceUnit},
        {"overwrite", [&] { return QV_WritefileOff(pipe.c_str(), 0, buf, 1); }, kSpliceTell,
         "ftell", kSpliceUnit},
        {"insert", [&] { return QV_InsertfileOff(pipe.c_str(), 0, buf, 1); }, kSpliceTell, "ftell",
         kSpliceUnit},
        {"append", [&] { return QV_AppendFile(pipe.c_str(), buf, 1); }, kAppendSizeTell, "ftell",
         kUnit},
    };
    const int fdsBefore = qvtest::openDescriptorCount();
    for (const FifoCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        Reported r;
        std::thread caller([&] {
            r = runReported(c.call);
            done = true;
        });
        bool waited = false;
        for (int tick = 0; tick < 5000 && !done; ++tick) usleep(1000);
        if (!done) {
            waited = true;
            // A peer on both ends lets the waiting open go on.
            const int peer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
            caller.join();
            ::close(peer);
        } else {
            caller.join();
        }
        EXPECT_FALSE(waited) << "the call waited for the FIFO's other end";
        qvtest::expectReported(r, c.row, message(c.step, pipe), c.unit);
        EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
    }
    // With a reader at the other end, a write goes through as before.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(QV_Writefile(pipe.c_str(), buf, sizeof buf), 0u);
    char got[8] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "abcd");
    ::close(reader);
#endif
}

// Every allocation of the call fails once in turn: the ones the stream needs,
// the block and what the registry keeps. Each outcome is success or a listed
// row, and nothing is left open or allocated.
TEST(LoadFile, EveryAllocationFailureEndsCleanlyAndTheBlockOneIsReported) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::TempDir dir;
    const std::string content = patterned(100);
    const std::string path = dir.write("load.bin", content);
    qvtest::warmUpLibrary();
    // Remembers whether the sweep reached the block's own allocation. Otherwise runs ending in
    // success or in the open row alone would let the test pass.
    bool blockFailureSeen = false;
    uint8_t* block = nullptr;
    int32_t size = -1;
    qvtest::AllocationSweep()
        .before([&] {
            // Clears the results of an earlier run; a pointer already freed would otherwise pass
            // for a new block.
            block = nullptr;
            size = -1;
        })
        .leavesNoDescriptorOpen()
        .run([&] { return QV_LoadFile(path.c_str(), &block, &size); },
             [&](uint32_t result, const qvtest::SweepRun&) {
                 const Reported r = qvtest::takeRecord();
                 if (result == 0) {
                     ASSERT_NE(block, nullptr);
                     EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 100), content);
                     // Released inside the check, so a successful run also ends with nothing
                     // allocated.
                     QV_DebugFree(block, __FILE__, __LINE__);
                 } else if (result == 0x0A00000Eu) {
                     blockFailureSeen = true;
                     EXPECT_EQ(block, nullptr);
                     // Fields are compared one by one here because the sweep makes the call itself
                     // and the record is fetched afterwards, without runReported.
                     EXPECT_EQ(r.func, kLoadZalloc.func);
                     EXPECT_EQ(r.reason, kLoadZalloc.reason);
                     EXPECT_EQ(r.detail, message("qv_zalloc", path));
                     EXPECT_EQ(r.file, kUnit);
                 } else {
                     // Without memory for the stream itself the path cannot be opened.
                     EXPECT_EQ(result, kLoadOpen.result);
                     EXPECT_EQ(r.reason, kLoadOpen.reason);
                 }
             });
    EXPECT_TRUE(blockFailureSeen);
}

}  // namespace

namespace {

// A NULL path opens nothing: every export that takes a path reports its own
// open row, with the path shown as "(null)", and touches no file.
TEST(NullPath, EveryFileExportRefusesItWithItsOpenRow) {
    constexpr char kSpliceUnit[] = "source/QVAPI/splice.cpp";
    constexpr ExpectedRow kReadOffOpen{7, 0x0A000004, 0x0A000004, nullptr};
    // Replace, write at offset and insert all expect this one row, including the trace name
    // "QV_ReplacefileOff", whichever of the three was called.
    constexpr ExpectedRow kSpliceOpen{12, 0x01000001, 0x01000001, "QV_ReplacefileOff"};
    // Appending asks for the size first; its record is the size query's.
    constexpr ExpectedRow kAppendOpen{8, 0x0A000004, 0x0A000004, nullptr};
    uint8_t four[4] = {1, 2, 3, 4};
    // Points at itself simply to have a recognisable non-null value; it is never dereferenced. A
    // null start could not show that the call left the variable alone.
    uint8_t* block = reinterpret_cast<uint8_t*>(&block);
    int32_t size = 7;
    const ReportCase kCases[] = {
        {"size", [&] { return QV_GetFileSize(nullptr); }, kSizeOpen, kUnit},
        {"read", [&] { return QV_ReadFile(nullptr, four, &size); }, kReadOpen, kUnit},
        {"load", [&] { return QV_LoadFile(nullptr, &block, &size); }, kLoadOpen, kUnit},
        {"write", [&] { return QV_Writefile(nullptr, four, sizeof four); }, kWriteOpen, kUnit},
        {"read at offset", [&] { return QV_ReadFileOff(nullptr, 0, four, 2); }, kReadOffOpen, kSpliceUnit},
        {"replace", [&] { return QV_ReplacefileOff(nullptr, 0, 1, four, 2); }, kSpliceOpen, kSpliceUnit},
        {"write at offset", [&] { return QV_WritefileOff(nullptr, 0, four, 2); }, kSpliceOpen, kSpliceUnit},
        {"insert", [&] { return QV_InsertfileOff(nullptr, 0, four, 2); }, kSpliceOpen, kSpliceUnit},
        {"append", [&] { return QV_AppendFile(nullptr, four, 2); }, kAppendOpen, kUnit},
    };
    const int32_t liveBefore = trackedLiveCount();
    const int fdsBefore = qvtest::openDescriptorCount();
    for (const ReportCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // The text is written out because message() takes a std::string, which must not be built
        // from a null pointer.
        qvtest::expectReported(runReported(c.call), c.row, "fopen((null)) error", c.unit);
        EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
        EXPECT_EQ(trackedLiveCount(), liveBefore);
    }
    // The out-parameters of a call that opened nothing stay as they were.
    EXPECT_EQ(size, 7);
    EXPECT_EQ(block, reinterpret_cast<uint8_t*>(&block));
    // The escapes are the bytes 1 to 4 of the initial array: the refused reads must not have
    // stored anything in the buffer they were given.
    EXPECT_EQ(std::memcmp(four, "\1\2\3\4", 4), 0);
    // These two are kept out of the table because they are checked by their result code alone, not
    // by a reported row.
    EXPECT_EQ(QV_ExistFile(nullptr), QV_FAIL);
    EXPECT_EQ(QV_chkmkdir(nullptr), QV_MK_DIR_ERR);
}

}  // namespace
