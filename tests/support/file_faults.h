// SPDX-License-Identifier: MIT
// Helpers for the file operations' failure paths: what a failing call left in
// the error queue and on standard output, open descriptors, a file-size limit
// that makes writes fail for real, and short reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/capture.h"

namespace qvtest {

// The newest record of this thread's queue as the getters and the error text
// show it, taken right after one call. The queue is emptied before the call
// and by reading it.
struct Reported {
    uint32_t result = 0;
    bool recorded = false;
    uint32_t lib = 0, func = 0, reason = 0;
    std::string detail;  // empty when the record has none
    std::string file;
    long line = -1;
    std::string out;     // standard output during the call
    std::string text;    // the whole error text
};

// The record of the last failure on this thread, then the queue emptied.
Reported takeRecord();

template <typename Fn>
Reported runReported(Fn&& fn) {
    takeRecord();
    uint32_t result = 0;
    Captured io = capture([&] { result = static_cast<uint32_t>(fn()); });
    Reported r = takeRecord();
    r.result = result;
    r.out = io.out;
    return r;
}

// Descriptors open in the process now (on Windows the lowest free one):
// comparable before and after a call, to show it left nothing open.
int openDescriptorCount();

// Whether the platform lets a test cap the size of written files.
bool fileSizeLimitAvailable();

// Caps the size of files the process writes: a write beyond the cap fails
// with EFBIG instead of raising SIGXFSZ. Restores the limit and the signal.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    uint64_t savedCur_ = 0, savedMax_ = 0;
    void (*savedHandler_)(int) = nullptr;
    bool active_ = false;
};

// Whether fread can be watched and shortened (glibc: the test executable puts
// its own fread in front of the C library's; Windows: the library's calls are
// renamed to it).
bool readFaultsAvailable();

#define QV_REQUIRE_READ_FAULTS()                                              \
    do {                                                                      \
        if (!::qvtest::readFaultsAvailable())                                 \
            GTEST_SKIP() << "read faults are not available in this build";    \
    } while (0)

// The nth fread of this thread from now (counted from 1) delivers at most
// keep bytes, as a read does when the file shrinks underneath; the bytes it
// delivers are really read. Disarms at destruction.
class ShortenNthRead {
public:
    ShortenNthRead(unsigned nth, size_t keep);
    ~ShortenNthRead();
    ShortenNthRead(const ShortenNthRead&) = delete;
    ShortenNthRead& operator=(const ShortenNthRead&) = delete;
    // Where the shortened read put its bytes and how many, once it happened.
    void* buffer() const;
    size_t delivered() const;
    bool happened() const;
};

// One fread of this thread: the stream position before it, bytes asked, got.
struct ReadRecord {
    long position;
    size_t asked;
    size_t got;
};

// Records this thread's freads while it lives (up to kMaxReads of them).
class RecordReads {
public:
    static constexpr size_t kMaxReads = 64;
    RecordReads();
    ~RecordReads();
    RecordReads(const RecordReads&) = delete;
    RecordReads& operator=(const RecordReads&) = delete;
    size_t count() const;
    const ReadRecord& operator[](size_t i) const;
};

}  // namespace qvtest

namespace qvtest {

// A failure row as callers see it, and what the record must show.
struct ExpectedRow {
    uint32_t func;
    uint32_t reason;
    uint32_t result;
    const char* traceName;  // the name on the trace line, or nullptr for none
};

// Checks result, record, detail text, the reporting file and, where the row
// asks for one, the trace line naming the record's own line.
void expectReported(const Reported& r, const ExpectedRow& row, const std::string& detail,
                    const std::string& file);

}  // namespace qvtest
