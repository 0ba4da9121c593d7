// The few C runtime calls that Windows offers under its own names and Linux
// does not. Everything system-specific stays behind these functions, so the
// rest of the library compiles unchanged on both.
#pragma once

#include <cstdint>
#include <cstdio>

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

// Case-insensitive comparison of ASCII letters, as strcmp otherwise.
int stricmp(const char* a, const char* b) noexcept;

// Writes value in the given radix (2 to 36) with lower-case digits and a
// leading '-' for negative decimal values only; negative values in other radixes
// are written as their unsigned 32-bit form. Returns buf.
char* itoa(int value, char* buf, int radix) noexcept;

// Suspends the calling thread for the given number of microseconds.
void sleepMicroseconds(uint32_t usec) noexcept;

}  // namespace qv::platform
