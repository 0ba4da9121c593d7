// SPDX-License-Identifier: MIT
// Offset operations: reading a range and splicing bytes in place, checked
// against a plain in-memory model of the file, and every failure row.
#include <QVAPI.h>

#include "support/bytes.h"
#include "support/file_faults.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using qvtest::noise;

namespace fs = std::filesystem;
using qvtest::ExpectedRow;
using qvtest::Reported;
using qvtest::runReported;

// The unit the failure tests expect to be named for the splice and read operations, whichever
// entry point was called. The append rows whose size query fails expect kSizeUnit instead.
constexpr char kUnit[] = "source/QVAPI/splice.cpp";

// The failure rows as callers see them: function code, reason
// recorded, result, trace line.
constexpr ExpectedRow kReadOffOpen{7, 0x0A000004, 0x0A000004, nullptr};
// From here on the read rows record one code and return another: 0x0A000004 goes into the record
// while the caller gets 0x0A000007. In the open row above both are the same, so a test must check
// the record and the result separately.
constexpr ExpectedRow kReadOffTell{7, 0x0A000004, 0x0A000007, nullptr};
constexpr ExpectedRow kReadOffRange{7, 0x0A000004, 0x0A000007, nullptr};
constexpr ExpectedRow kReadOffRead{7, 0x0A000004, 0x0A000007, nullptr};
// Among the splice rows, this one and kSpliceWrite carry a trace line; in the others nullptr
// stands for none.
constexpr ExpectedRow kSpliceOpen{12, 0x01000001, 0x01000001, "QV_ReplacefileOff"};
constexpr ExpectedRow kSpliceTell{12, 0x01000003, 0x01000003, nullptr};
// The same codes as kSpliceShiftRead below, and both are reported with the rangeMessage text. A
// refused range and a tail read that came back short therefore look alike to a caller, and the
// tests tell them apart by how they provoke the failure.
constexpr ExpectedRow kSpliceRange{12, 0x0A000004, 0x0A000007, nullptr};
constexpr ExpectedRow kSpliceShiftRead{12, 0x0A000004, 0x0A000007, nullptr};
// Also the row for a length that cannot be set after the data was written, see the last test.
constexpr ExpectedRow kSpliceWrite{12, 0x0A000008, 0x0A000008, "QV_ReplacefileOff"};
// QV_AppendFile passes on the size query's record and adds none.
constexpr ExpectedRow kAppendSizeOpen{8, 0x0A000004, 0x0A000004, nullptr};
// Unlike kReadOffTell, the result here equals the recorded reason, because the failure comes from
// the size query and not from the offset code.
constexpr ExpectedRow kAppendSizeTell{8, 0x0A000004, 0x0A000004, nullptr};
constexpr char kSizeUnit[] = "source/QVAPI/files.cpp";

// The pointer borrows from s, so the string must outlive the call and stay unchanged. For an empty
// string it is still not null; the null pointer with length 0 is covered separately in
// TheTenByteExamples.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t len(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// message("fopen", "a.bin") gives "fopen(a.bin) error".
std::string message(const char* call, const std::string& path) {
    return std::string(call) + "(" + path + ") error";
}

// rangeMessage("f", 4, 16, 10) gives "(f)read off(4),len(16),size(10) error". The wording says
// "read" for splices too. The figures are signed, so an unsigned data length above 0x7FFFFFFF has
// to be passed as the negative number it appears as in the text.
std::string rangeMessage(const std::string& path, long offset, long length, long size) {
    return "(" + path + ")read off(" + std::to_string(offset) + "),len(" +
           std::to_string(length) + "),size(" + std::to_string(size) + ") error";
}

// The model: the file as it must be after replacing count bytes at offset.
std::string spliced(const std::string& old, size_t offset, size_t count, const std::string& data) {
    // With "0123456789", offset 2, count 3 and "AB" this joins "01", "AB" and "56789". A count of
    // 0 is an insertion, and a count equal to the data's length is an overwrite. offset + count
    // may equal the old size, which leaves an empty tail, but beyond it substr throws
    // std::out_of_range, so the model serves valid ranges alone.
    return old.substr(0, offset) + data + old.substr(offset + count);
}

// Crosses seven tail lengths with seven changes, 49 splices in all, and compares the whole file
// with the model each time.
TEST(Splice, MatchesTheModelForEveryTailLengthAndDirection) {
    qvtest::TempDir dir;
    const std::string path = dir.file("splice.bin");
    // Lengths around the 512-byte chunk: nothing to move, one byte, one less than a chunk, exactly
    // one, one more, then several chunks with a remainder (1300 = 2 * 512 + 276, 5000 = 9 * 512 +
    // 392).
    constexpr size_t kTails[] = {0, 1, 511, 512, 513, 1300, 5000};
    struct Change {
        const char* name;
        // count bytes are taken out and length bytes put in, so the tail moves by length - count:
        // 3 to 20 moves it 17 bytes up, 20 to 3 moves it 17 bytes down.
        size_t count;
        size_t length;
    };
    // A shift of 1 or 17 makes a chunk's source and destination overlap, and a shift of 700 moves
    // it clear of itself. Equal lengths leave the tail where it is.
    constexpr Change kChanges[] = {
        {"grow by 1", 4, 5},        {"grow by 17", 3, 20},  {"grow beyond a chunk", 0, 700},
        {"shrink by 1", 5, 4},      {"shrink by 17", 20, 3}, {"shrink beyond a chunk", 700, 0},
        {"keep the length", 10, 10}};
    // Not zero, so that damage to the bytes before the range would show, and not a multiple of
    // 512, so that the tail does not begin at a chunk boundary by accident.
    constexpr size_t kPrefix = 37;
    const int fdsBefore = qvtest::openDescriptorCount();
    for (size_t tail : kTails) {
        for (const Change& c : kChanges) {
            SCOPED_TRACE(std::string(c.name) + ", tail " + std::to_string(tail));
            // The size is exactly prefix, range and tail. With tail 0 the replaced range ends at
            // the end of the file.
            const std::string old = noise(kPrefix + c.count + tail, static_cast<uint32_t>(tail));
            const std::string data = noise(c.length, 7);
            // Starts each combination from fresh content, so a wrong splice cannot carry over into
            // the next one. The comparison confirms that the file written is the one named by
            // path.
            ASSERT_EQ(dir.write("splice.bin", old), path);
            const Reported r = runReported([&] {
                return QV_ReplacefileOff(path.c_str(), kPrefix, static_cast<int32_t>(c.count),
                                         bytes(data), len(data));
            });
            EXPECT_EQ(r.result, 0u);
            // Success must leave no error record behind, not just return 0.
            EXPECT_FALSE(r.recorded) << r.text;
            EXPECT_EQ(qvtest::readFile(path), spliced(old, kPrefix, c.count, data));
        }
    }
    // Compared once after the whole loop: a stream left open by any of the splices raises the
    // count.
    EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
}

// The operations that are special cases of a replacement: overwriting takes out as many bytes as
// it puts in, inserting takes out none, and appending inserts at the file's size.
TEST(Splice, TheThinOperationsMatchTheModel) {
    qvtest::TempDir dir;
    const std::string old = noise(1300, 3);
    const std::string data = noise(600, 4);
    struct Case {
        const char* name;
        // Takes the path as an argument because the loop writes the file anew for each case. The
        // lambdas hold data by reference, so it must be declared before the table and outlive it.
        std::function<uint32_t(const char*)> call;
        std::string expected;
    };
    const Case kCases[] = {
        {"overwrite", [&](const char* p) { return QV_WritefileOff(p, 100, bytes(data), len(data)); },
         spliced(old, 100, 600, data)},
        {"insert", [&](const char* p) { return QV_InsertfileOff(p, 100, bytes(data), len(data)); },
         spliced(old, 100, 0, data)},
        {"insert at the end",
         [&](const char* p) { return QV_InsertfileOff(p, 1300, bytes(data), len(data)); },
         old + data},
        {"append", [&](const char* p) { return QV_AppendFile(p, bytes(data), len(data)); },
         old + data},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The previous case has changed the content and perhaps the size, while the expected
        // strings all start from old.
        const std::string path = dir.write("thin.bin", old);
        EXPECT_EQ(c.call(path.c_str()), 0u);
        EXPECT_EQ(qvtest::readFile(path), c.expected);
    }
}

// Expected results are written out by hand here, so a mistake in spliced() cannot hide a matching
// mistake in the library.
TEST(Splice, TheTenByteExamples) {
    qvtest::TempDir dir;
    const std::string kDigits = "0123456789";
    struct Case {
        const char* name;
        std::function<uint32_t(const char*)> call;
        const char* expected;
    };
    const auto text = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
    const Case kCases[] = {
        {"replace 3 at 2 by AB",
         [&](const char* p) { return QV_ReplacefileOff(p, 2, 3, text("AB"), 2); }, "01AB56789"},
        {"insert XY at 2", [&](const char* p) { return QV_InsertfileOff(p, 2, text("XY"), 2); },
         "01XY23456789"},
        {"overwrite 2 at 8", [&](const char* p) { return QV_WritefileOff(p, 8, text("AB"), 2); },
         "01234567AB"},
        {"append Z", [&](const char* p) { return QV_AppendFile(p, text("Z"), 1); },
         "0123456789Z"},
        {"insert at the size appends",
         [&](const char* p) { return QV_InsertfileOff(p, 10, text("XY"), 2); }, "0123456789XY"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("f.bin", kDigits);
        EXPECT_EQ(c.call(path.c_str()), 0u);
        EXPECT_EQ(qvtest::readFile(path), c.expected);
    }
    // Offset 10 equals the file size and is still valid; an insertion at 11 is refused in
    // OffsetFailures. Replacing nothing by nothing must succeed with a null data pointer and leave
    // the content alone.
    for (int32_t offset = 0; offset <= 10; ++offset) {
        SCOPED_TRACE(offset);
        const std::string path = dir.write("f.bin", kDigits);
        EXPECT_EQ(QV_ReplacefileOff(path.c_str(), offset, 0, nullptr, 0), 0u);
        EXPECT_EQ(qvtest::readFile(path), kDigits);
    }
}

// A 1300-byte tail moves in chunks of 512, 512 and 276 bytes: growing from
// the end of the file backwards, shrinking from the range onwards.
TEST(Splice, MovesTheTailInChunksOf512InTheSafeOrder) {
    QV_REQUIRE_READ_FAULTS();
    qvtest::TempDir dir;
    // The range is bytes 100 to 109, the tail starts at 110 and the file ends at 1410.
    constexpr long kOffset = 100, kCount = 10, kTail = kOffset + kCount, kEnd = kTail + 1300;
    struct Chunk {
        // Where the read starts, counted in the old file.
        long position;
        size_t bytes;
    };
    struct Case {
        const char* name;
        uint32_t length;
        Chunk chunks[3];
    };
    // Growing by 20 reads at 898, 386 and 110, and the last chunk is the remaining 386 - 110 = 276
    // bytes. Going forwards would write 110..621 to 130..641 and destroy 622..641 before they were
    // read. Shrinking by 6 reads at 110, 622 and 1134. Going backwards there would write the last
    // chunk from 1128 on and destroy six bytes not yet read.
    const Case kCases[] = {
        {"grows", 30, {{kEnd - 512, 512}, {kEnd - 1024, 512}, {kTail, 276}}},
        {"shrinks", 4, {{kTail, 512}, {kTail + 512, 512}, {kTail + 1024, 276}}},
    };
    const std::string data = noise(30, 9);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string old = noise(static_cast<size_t>(kEnd), 5);
        const std::string path = dir.write("order.bin", old);
        // Created after the file is written, and its entries are checked before readFile opens the
        // file again, so the three reads counted are those of the splice.
        qvtest::RecordReads reads;
        ASSERT_EQ(QV_ReplacefileOff(path.c_str(), kOffset, kCount, bytes(data), c.length), 0u);
        // Stops the test on a mismatch, because the loop below indexes three entries.
        ASSERT_EQ(reads.count(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reads[i].position, c.chunks[i].position);
            // The last request must be for the 276 bytes left, not for a full chunk that comes
            // back short: a short read counts as a failure.
            EXPECT_EQ(reads[i].asked, c.chunks[i].bytes);
            EXPECT_EQ(reads[i].got, c.chunks[i].bytes);
        }
        // The call was given the first c.length bytes of data, so the model gets the same prefix.
        EXPECT_EQ(qvtest::readFile(path), spliced(old, kOffset, kCount, data.substr(0, c.length)));
    }
}

TEST(ReadFileOff, ReadsTheRangeAndAnEmptyRangeAtTheEnd) {
    qvtest::TempDir dir;
    const std::string content = noise(2000, 1);
    const std::string path = dir.write("read.bin", content);
    std::string buf(700, '\0');
    EXPECT_EQ(QV_ReadFileOff(path.c_str(), 1000, reinterpret_cast<uint8_t*>(&buf[0]), 700), 0u);
    EXPECT_EQ(buf, content.substr(1000, 700));
    // A marker that shows whether the empty read at offset 2000, the file's size, touches the
    // buffer.
    std::string untouched(4, '#');
    EXPECT_EQ(QV_ReadFileOff(path.c_str(), 2000, reinterpret_cast<uint8_t*>(&untouched[0]), 0),
              0u);
    EXPECT_EQ(untouched, "####");
    EXPECT_EQ(QV_ReadFileOff(path.c_str(), 1999, reinterpret_cast<uint8_t*>(&buf[0]), 1), 0u);
    EXPECT_EQ(buf[0], content[1999]);
}

// The failures that need no fault injection: missing files, ranges beyond
// the file, values outside the limits, and a file too large for its size.
// None of them may change or create a file.
TEST(OffsetFailures, EveryRowRecordsReturnsAndLeavesTheFileAsItWas) {
    qvtest::TempDir dir;
    const std::string kDigits = "0123456789";
    const std::string f = dir.write("f.bin", kDigits);
    const std::string missing = dir.file("missing.bin");
    const std::string huge = dir.write("huge.bin", "");
    constexpr uint64_t kTwoGiB = 0x80000000ull;
    // One byte more than a signed 32-bit size can hold. The file is extended rather than filled,
    // so the test need not write 2 GiB.
    fs::resize_file(huge, kTwoGiB);
    const std::string largest = dir.write("largest.bin", "");
    constexpr int32_t kMax = 0x7FFFFFFF;
    // The largest size that is still accepted: the file opens and passes the size check, but
    // growing it by a single byte goes beyond 32 bits.
    fs::resize_file(largest, static_cast<uint64_t>(kMax));
    // Holds two bytes while some cases claim lengths up to 0xFFFFFFFF, and buf below is likewise
    // shorter than the kMax bytes one case asks for. Those calls have to be refused before any
    // data is touched.
    const auto* data = reinterpret_cast<const uint8_t*>("AB");
    uint8_t buf[16];
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
        ExpectedRow row;
        // For a splice the length in the text is that of the data, not the count taken out:
        // replacing 4 at 8 fails because 12 is beyond 10, yet it reports len(2). Data lengths of
        // 0x80000000 and 0xFFFFFFFF appear as INT32_MIN and -1.
        std::string detail;
        // An append can fail in two units. A missing or 2 GiB file fails in the size query, with
        // function code 8. A full-size file passes the query and is refused by the splice, with
        // function code 12 and the offset equal to the size.
        const char* unit;
    };
    const Case kCases[] = {
        {"read, missing", [&] { return QV_ReadFileOff(missing.c_str(), 0, buf, 1); },
         kReadOffOpen, message("fopen", missing), kUnit},
        {"read, beyond the size", [&] { return QV_ReadFileOff(f.c_str(), 4, buf, 16); },
         kReadOffRange, rangeMessage(f, 4, 16, 10), kUnit},
        {"read, negative offset", [&] { return QV_ReadFileOff(f.c_str(), -1, buf, 2); },
         kReadOffRange, rangeMessage(f, -1, 2, 10), kUnit},
        {"read, negative length", [&] { return QV_ReadFileOff(f.c_str(), 5, buf, -3); },
         kReadOffRange, rangeMessage(f, 5, -3, 10), kUnit},
        {"read, end beyond 32 bits", [&] { return QV_ReadFileOff(largest.c_str(), 2, buf, kMax); },
         kReadOffRange, rangeMessage(largest, 2, kMax, kMax), kUnit},
        {"read, 2 GiB", [&] { return QV_ReadFileOff(huge.c_str(), 0, buf, 1); }, kReadOffTell,
         message("ftell", huge), kUnit},
        {"replace, missing", [&] { return QV_ReplacefileOff(missing.c_str(), 0, 0, data, 2); },
         kSpliceOpen, message("fopen", missing), kUnit},
        {"overwrite, missing", [&] { return QV_WritefileOff(missing.c_str(), 0, data, 2); },
         kSpliceOpen, message("fopen", missing), kUnit},
        {"insert, missing", [&] { return QV_InsertfileOff(missing.c_str(), 0, data, 2); },
         kSpliceOpen, message("fopen", missing), kUnit},
        {"append, missing", [&] { return QV_AppendFile(missing.c_str(), data, 2); },
         kAppendSizeOpen, message("fopen", missing), kSizeUnit},
        {"insert 2 at 11", [&] { return QV_InsertfileOff(f.c_str(), 11, data, 2); }, kSpliceRange,
         rangeMessage(f, 11, 2, 10), kUnit},
        {"overwrite 2 at 9", [&] { return QV_WritefileOff(f.c_str(), 9, data, 2); }, kSpliceRange,
         rangeMessage(f, 9, 2, 10), kUnit},
        {"replace 4 at 8", [&] { return QV_ReplacefileOff(f.c_str(), 8, 4, data, 2); },
         kSpliceRange, rangeMessage(f, 8, 2, 10), kUnit},
        {"replace, negative offset", [&] { return QV_ReplacefileOff(f.c_str(), -2, 1, data, 2); },
         kSpliceRange, rangeMessage(f, -2, 2, 10), kUnit},
        {"replace, negative count", [&] { return QV_ReplacefileOff(f.c_str(), 5, -1, data, 2); },
         kSpliceRange, rangeMessage(f, 5, 2, 10), kUnit},
        {"replace, end beyond 32 bits",
         [&] { return QV_ReplacefileOff(f.c_str(), 5, kMax, data, 2); }, kSpliceRange,
         rangeMessage(f, 5, 2, 10), kUnit},
        {"replace, data length beyond 32 bits",
         [&] { return QV_ReplacefileOff(f.c_str(), 0, 0, data, 0x80000000u); }, kSpliceRange,
         rangeMessage(f, 0, INT32_MIN, 10), kUnit},
        {"overwrite, length beyond 32 bits",
         [&] { return QV_WritefileOff(f.c_str(), 0, data, 0xFFFFFFFFu); }, kSpliceRange,
         rangeMessage(f, 0, -1, 10), kUnit},
        {"insert, new size beyond 32 bits",
         [&] { return QV_InsertfileOff(largest.c_str(), 0, data, 2); }, kSpliceRange,
         rangeMessage(largest, 0, 2, kMax), kUnit},
        {"append, new size beyond 32 bits",
         [&] { return QV_AppendFile(largest.c_str(), data, 1); }, kSpliceRange,
         rangeMessage(largest, kMax, 1, kMax), kUnit},
        {"replace, 2 GiB", [&] { return QV_ReplacefileOff(huge.c_str(), 0, 0, data, 2); },
         kSpliceTell, message("ftell", huge), kUnit},
        {"append, 2 GiB", [&] { return QV_AppendFile(huge.c_str(), data, 2); }, kAppendSizeTell,
         message("ftell", huge), kSizeUnit},
    };
    const int fdsBefore = qvtest::openDescriptorCount();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        qvtest::expectReported(runReported(c.call), c.row, c.detail, c.unit);
        // Checked after each case, so that a leaked stream is reported under the name of the case
        // that left it open.
        EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
        EXPECT_EQ(qvtest::readFile(f), kDigits);
    }
    // Opening for a splice must not create the file, even when there is nothing to take out.
    EXPECT_FALSE(fs::exists(missing));
    // The two large files are checked by size alone, as reading them back would mean 2 GiB each.
    EXPECT_EQ(fs::file_size(huge), kTwoGiB);
    EXPECT_EQ(fs::file_size(largest), static_cast<uint64_t>(kMax));
}

// Reads that come back short, as when the file shrinks underneath: a shift
// stops at the first short chunk, whether it got no byte or some.
TEST(OffsetFailures, ShortReadsStopAndReport) {
    QV_REQUIRE_READ_FAULTS();
    qvtest::TempDir dir;
    const std::string old = noise(1410, 2);
    const std::string data = noise(30, 3);
    uint8_t buf[64];
    struct Case {
        const char* name;
        std::function<uint32_t(const char*)> call;
        // How many bytes the shortened read still delivers.
        size_t keep;
        ExpectedRow row;
        long offset, length;  // figures of the offset message, or -1 for fread
    };
    // The tails here are 1300, 1310 and 1280 bytes, so the first read of each shift asks for 512.
    // The kept amounts cover nothing, a part, and 511, which is one byte short of a full chunk.
    const Case kCases[] = {
        {"read range", [&](const char* p) { return QV_ReadFileOff(p, 100, buf, 64); }, 20,
         kReadOffRead, -1, -1},
        {"growing shift, no byte",
         [&](const char* p) { return QV_ReplacefileOff(p, 100, 10, bytes(data), 30); }, 0,
         kSpliceShiftRead, 100, 30},
        {"growing shift, some bytes",
         [&](const char* p) { return QV_InsertfileOff(p, 100, bytes(data), 30); }, 100,
         kSpliceShiftRead, 100, 30},
        {"shrinking shift, some bytes",
         [&](const char* p) { return QV_ReplacefileOff(p, 100, 30, bytes(data), 10); }, 511,
         kSpliceShiftRead, 100, 10},
    };
    const int fdsBefore = qvtest::openDescriptorCount();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("short.bin", old);
        // Set up after the file is written, so that the read it shortens is the first one of the
        // call under test.
        qvtest::ShortenNthRead shorten(1, c.keep);
        const Reported r = runReported([&] { return c.call(path.c_str()); });
        // Without this check a case could pass or fail without its fault ever having taken place.
        EXPECT_TRUE(shorten.happened());
        EXPECT_EQ(shorten.delivered(), c.keep);
        // The size in the text is 1410, the size measured before the shift, although the read
        // behaved as if the file had become shorter.
        const std::string detail =
            c.offset < 0 ? message("fread", path) : rangeMessage(path, c.offset, c.length, 1410);
        qvtest::expectReported(r, c.row, detail, kUnit);
        EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
    }
}

// Writes that fail for real, under a cap on the file size: in the shift, in
// the data itself, and a growth that the data write alone takes past the cap.
TEST(OffsetFailures, FailedWritesReportTheFwriteRowAndCloseTheStream) {
    if (!qvtest::fileSizeLimitAvailable()) GTEST_SKIP() << "no file-size limit here";
    qvtest::TempDir dir;
    // The file has 1000 bytes, so 24 more fit under the cap and the 100 bytes of data do not.
    constexpr uint64_t kLimit = 1024;
    const std::string old = noise(1000, 6);
    const std::string data = noise(100, 7);
    struct Case {
        const char* name;
        std::function<uint32_t(const char*)> call;
    };
    // Inserting at 0 moves the last chunk first, from 488..999 to 588..1099, so the shift itself
    // crosses 1024. Appending has no tail and writes 1000..1099. Replacing 990..999 has no tail
    // either, and its data would reach 1089.
    const Case kCases[] = {
        {"the shift passes the cap",
         [&](const char* p) { return QV_InsertfileOff(p, 0, bytes(data), len(data)); }},
        {"the appended data passes the cap",
         [&](const char* p) { return QV_AppendFile(p, bytes(data), len(data)); }},
        {"a replaced range grows past the cap",
         [&](const char* p) { return QV_ReplacefileOff(p, 990, 10, bytes(data), len(data)); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("capped.bin", old);
        const int fdsBefore = qvtest::openDescriptorCount();
        Reported r;
        {
            // Kept in its own block so that the cap is lifted before the results are checked and
            // before the next case writes its file. That is why r is declared outside.
            qvtest::FileSizeLimit cap(kLimit);
            r = runReported([&] { return c.call(path.c_str()); });
        }
        qvtest::expectReported(r, kSpliceWrite, message("fwrite", path), kUnit);
        EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
    }
}

// A file that refuses to shrink: the bytes move and the data lands, but the
// length cannot be set, so the old last bytes stay. That must not pass as
// success.
TEST(OffsetFailures, ALengthThatCannotBeSetReportsTheFwriteRow) {
#if !defined(__linux__)
    GTEST_SKIP() << "a file sealed against shrinking needs Linux's memfd";
#else
    // Without MFD_ALLOW_SEALING the file could not be sealed below.
    const int fd = ::memfd_create("qv-no-shrink", MFD_ALLOW_SEALING);
    if (fd < 0) GTEST_SKIP() << "no memfd here";
    const std::string old = noise(1300, 8);
    ASSERT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    // Added after the content is written. This seal forbids reducing the size but still allows
    // writes, so the splice gets as far as setting the length.
    ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    // Opening this path reaches the same memory file through a second descriptor. fd must stay
    // open until the end, since the path exists no longer than it does.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Already includes fd itself, so an equal count afterwards means the splice closed its own
    // stream.
    const int fdsBefore = qvtest::openDescriptorCount();
    // Taking out 100 bytes and putting in 1 should leave 1201 bytes: the 1190-byte tail moves from
    // 110 to 11, and the seal then refuses to cut the last 99.
    const Reported r = runReported([&] {
        return QV_ReplacefileOff(path.c_str(), 10, 100, bytes(old), 1);
    });
    qvtest::expectReported(r, kSpliceWrite, message("fwrite", path), kUnit);
    EXPECT_EQ(qvtest::openDescriptorCount(), fdsBefore);
    ::close(fd);
#endif
}

}  // namespace
