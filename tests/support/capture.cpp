// SPDX-License-Identifier: MIT
#include "support/capture.h"

#include "support/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define read _read
#define lseek _lseek
#else
#include <unistd.h>
#endif

namespace qvtest {
namespace {

int anonymousFile() {
    std::FILE* f = temporaryStream();
    if (!f) throw std::runtime_error("no temporary file for the capture");
    // Keep our own descriptor; the FILE goes, the file lives while fd is open.
    int fd = dup(fileno(f));
    std::fclose(f);
    return fd;
}

std::string readAll(int fd) {
    std::string s;
    // The redirected fd shares this offset. Reading through to the end puts it back where writing
    // stopped, so output after arrivedOut() still appends.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        auto n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

}  // namespace

OutputCapture::OutputCapture() {
    // Text still buffered was written before the capture; flushed later, it would land in the
    // capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    fileOut_ = anonymousFile();
    fileErr_ = anonymousFile();
    dup2(fileOut_, 1);
    dup2(fileErr_, 2);
    active_ = true;
}

Captured OutputCapture::stop() {
    Captured c;
    // The destructor calls this again after an explicit stop(); the descriptors are closed by then
    // and must not be touched.
    if (!active_) return c;
    // Must precede the dup2 calls, or text still buffered would go to the restored descriptors and
    // be missing from the result.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    c.out = readAll(fileOut_);
    c.err = readAll(fileErr_);
    close(fileOut_);
    close(fileErr_);
    active_ = false;
    return c;
}

std::string OutputCapture::arrivedOut() const { return active_ ? readAll(fileOut_) : std::string(); }

OutputCapture::~OutputCapture() { stop(); }

}  // namespace qvtest
