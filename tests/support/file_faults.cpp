// SPDX-License-Identifier: MIT
#include "support/file_faults.h"

#include <QVAPI.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace qvtest {

Reported takeRecord() {
    Reported r;
    r.lib = QV_GetLastErrLib();
    r.func = QV_GetLastErrFunc();
    r.reason = QV_GetLastErrReason();
    int32_t size = 0;
    QV_GetErrors(nullptr, &size);
    if (size > 0) {
        std::string buf(static_cast<size_t>(size), '\0');
        QV_GetErrors(&buf[0], &size);
        r.text = buf.c_str();
    }
    // Reading an empty queue leaves an empty state behind; drop it too.
    QV_ErrClean();
    if (r.text.empty()) return r;
    r.recorded = true;

    // The newest line: head[detail]:file:line CR LF.
    const std::string first = r.text.substr(0, r.text.find("\r\n"));
    const size_t lineColon = first.rfind(':');
    const size_t fileColon = first.rfind(':', lineColon - 1);
    r.line = std::strtol(first.c_str() + lineColon + 1, nullptr, 10);
    r.file = first.substr(fileColon + 1, lineColon - fileColon - 1);
    const std::string head = first.substr(0, fileColon);
    const size_t open = head.find('[');
    if (!head.empty() && head.back() == ']' && open != std::string::npos)
        r.detail = head.substr(open + 1, head.size() - open - 2);
    return r;
}

void expectReported(const Reported& r, const ExpectedRow& row, const std::string& detail,
                    const std::string& file) {
    // No strings are loaded in these tests: the library id stays 65535.
    constexpr uint32_t kUnloadedLibraryId = 65535;
    EXPECT_EQ(r.result, row.result);
    ASSERT_TRUE(r.recorded) << "no record";
    EXPECT_EQ(r.lib, kUnloadedLibraryId);
    EXPECT_EQ(r.func, row.func);
    EXPECT_EQ(r.reason, row.reason);
    EXPECT_EQ(r.detail, detail);
    EXPECT_EQ(r.file, file);
    EXPECT_GT(r.line, 0);
    if (row.traceName)
        EXPECT_EQ(r.out, file + "," + row.traceName + "," + std::to_string(r.line) + "\n");
    else
        EXPECT_EQ(r.out, "");
}

int openDescriptorCount() {
#ifdef _WIN32
    // Asking the runtime about a descriptor that is not open may end the
    // process here; the lowest free descriptor rises with every one left open.
    const int probe = _open("NUL", _O_RDONLY);
    if (probe >= 0) _close(probe);
    return probe;
#else
    // Far above anything a test opens; the count only has to be comparable.
    constexpr int kDescriptorsScanned = 4096;
    int open = 0;
    for (int fd = 0; fd < kDescriptorsScanned; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++open;
    return open;
#endif
}

#ifdef _WIN32
bool fileSizeLimitAvailable() { return false; }
FileSizeLimit::FileSizeLimit(uint64_t) {}
FileSizeLimit::~FileSizeLimit() {}
#else
bool fileSizeLimitAvailable() { return true; }

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
    rlimit saved{};
    if (getrlimit(RLIMIT_FSIZE, &saved) != 0) std::abort();
    savedCur_ = saved.rlim_cur;
    savedMax_ = saved.rlim_max;
    savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped{static_cast<rlim_t>(bytes), saved.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &capped) != 0) std::abort();
    active_ = true;
}

FileSizeLimit::~FileSizeLimit() {
    if (!active_) return;
    rlimit saved{static_cast<rlim_t>(savedCur_), static_cast<rlim_t>(savedMax_)};
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler_);
}
#endif

namespace {

thread_local unsigned t_shortenAt = 0;  // 0: disarmed
thread_local unsigned t_readsSeen = 0;
thread_local size_t t_keep = 0;
thread_local void* t_shortBuffer = nullptr;
thread_local size_t t_delivered = 0;
thread_local bool t_shortened = false;
thread_local bool t_recording = false;
thread_local ReadRecord t_reads[RecordReads::kMaxReads];
thread_local size_t t_readCount = 0;

}  // namespace

ShortenNthRead::ShortenNthRead(unsigned nth, size_t keep) {
    t_shortenAt = nth;
    t_readsSeen = 0;
    t_keep = keep;
    t_shortBuffer = nullptr;
    t_delivered = 0;
    t_shortened = false;
}
ShortenNthRead::~ShortenNthRead() { t_shortenAt = 0; }
void* ShortenNthRead::buffer() const { return t_shortBuffer; }
size_t ShortenNthRead::delivered() const { return t_delivered; }
bool ShortenNthRead::happened() const { return t_shortened; }

RecordReads::RecordReads() {
    t_readCount = 0;
    t_recording = true;
}
RecordReads::~RecordReads() { t_recording = false; }
size_t RecordReads::count() const { return t_readCount; }
const ReadRecord& RecordReads::operator[](size_t i) const { return t_reads[i]; }

}  // namespace qvtest

#if defined(__GLIBC__) || defined(QV_TEST_HOOKED_LIBRARY)

#if defined(__GLIBC__)
// glibc's own entry point behind fread, so that the one below can forward.
extern "C" size_t _IO_fread(void* buf, size_t size, size_t count, std::FILE* stream);
#define QV_REAL_FREAD _IO_fread
#define QV_WATCHED_FREAD fread
#else
// Windows: the internal library's calls of fread were renamed to
// qvtest_fread in the copy that the test executable links.
#define QV_REAL_FREAD std::fread
#define QV_WATCHED_FREAD qvtest_fread
#endif

extern "C" size_t QV_WATCHED_FREAD(void* buf, size_t size, size_t count, std::FILE* stream) {
    using namespace qvtest;
    const long position = t_recording ? std::ftell(stream) : -1;
    size_t ask = count;
    const bool shorten = t_shortenAt != 0 && ++t_readsSeen == t_shortenAt;
    if (shorten && size != 0 && t_keep / size < count) ask = t_keep / size;
    const size_t got = QV_REAL_FREAD(buf, size, ask, stream);
    if (shorten) {
        t_shortenAt = 0;
        t_shortened = true;
        t_shortBuffer = buf;
        t_delivered = got * size;
    }
    if (t_recording && t_readCount < RecordReads::kMaxReads)
        t_reads[t_readCount++] = ReadRecord{position, count * size, got * size};
    return got;
}

namespace qvtest {
bool readFaultsAvailable() { return true; }
}  // namespace qvtest

#else

namespace qvtest {
bool readFaultsAvailable() { return false; }
}  // namespace qvtest

#endif
