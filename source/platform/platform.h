// The few C runtime calls that Windows offers under its own names and Linux
// does not. Everything system-specific stays behind these functions, so the
// rest of the library compiles unchanged on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <atomic>

namespace qv::platform {

// 0 when the path exists (file or directory), -1 otherwise.
int access(const char* path) noexcept;

// Creates one directory; 0 on success, -1 otherwise. On POSIX the mode is 0777
// filtered by the umask; Windows has no mode.
int mkdir(const char* path) noexcept;

// The descriptor behind a stream.
int fileno(std::FILE* stream) noexcept;

// Sets the length of the file open on the descriptor; 0 on success, -1 otherwise.
int chsize(int fd, int32_t size) noexcept;

// Writes count bytes at the given offset of the file open on the descriptor,
// in one call that leaves the descriptor's own position alone. Returns the
// bytes written, which fall short of count only when the write fails part of
// the way (a full device, a size limit), or -1 when none could be written.
long writeAt(int fd, const void* data, size_t count, int32_t offset) noexcept;

// Case-insensitive comparison of ASCII letters, as strcmp otherwise.
int stricmp(const char* a, const char* b) noexcept;

// Writes value in the given radix (2 to 36) with lower-case digits and a
// leading '-' for negative decimal values only; negative values in other radixes
// are written as their unsigned 32-bit form. Returns buf.
char* itoa(int value, char* buf, int radix) noexcept;

// Suspends the calling thread for the given number of microseconds.
void sleepMicroseconds(uint32_t usec) noexcept;

// Sleeps while word holds value, in the system's wait on an address; returns
// at once if it holds another value already, and may return without cause:
// the caller looks again.
void waitWhileEquals(std::atomic<uint32_t>& word, uint32_t value) noexcept;

// Wakes one thread sleeping in waitWhileEquals on word, if there is one.
void wakeOneWaiter(std::atomic<uint32_t>& word) noexcept;

// Longest path, its NUL included, that a file replacement handles.
constexpr size_t kMaxPathSize = 4096;

// A new file that takes the place of an existing regular file in one step, so
// that the old content stays whole until the new content is complete and on
// disk: beginReplace, write the stream, then commitReplace or abandonReplace.
struct Replacement {
    std::FILE* stream = nullptr;  // the new file, empty, opened "wb"
    char target[kMaxPathSize];    // the file to replace, symbolic links followed
    char temp[kMaxPathSize];      // where the new file lies meanwhile: the target's folder
};

// Creates the new file beside the file that path names. 0 on success; -1 when
// path names no regular file or the new file cannot be made (nothing is left
// behind then).
int beginReplace(const char* path, Replacement& replacement) noexcept;

// Flushes the new file to the disk, gives it the target's permission bits
// (and its owner, where this process may), closes it and puts it in the
// target's place. 0 on success; -1 otherwise, with
// the new file removed and the target unchanged. The stream is closed either way.
int commitReplace(Replacement& replacement) noexcept;

// Closes and removes the new file; the target stays as it was.
void abandonReplace(Replacement& replacement) noexcept;

}  // namespace qv::platform
