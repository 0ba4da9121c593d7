// SPDX-License-Identifier: MIT
// The few C runtime calls that Windows offers under its own names and Linux
// does not. Everything system-specific stays behind these functions and
// those of platform/sync.h, so the rest of the library compiles unchanged on
// both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/result.h"

namespace qv::platform {

// 0 when the path exists (file or directory), -1 otherwise (a NULL path too).
int access(const char* path) noexcept;

// Creates one directory; 0 on success, -1 otherwise (a NULL path too). On POSIX the mode is 0777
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

// Writes value in the given radix (2 to 36) with lower-case digits and a
// leading '-' for negative decimal values only; negative values in other radixes
// are written as their unsigned 32-bit form. Returns buf.
char* itoa(int value, char* buf, int radix) noexcept;

// Suspends the calling thread for the given number of microseconds.
void sleepMicroseconds(uint32_t usec) noexcept;

// Bytes that the block at start offers, at least as many as were asked for;
// start must be a pointer that the system allocator handed out and that is
// still live.
size_t usableSize(void* start) noexcept;

// Longest path, its NUL included, that a file replacement handles.
constexpr size_t kMaxPathSize = 4096;

// ---- files and locks

// Opens path as std::fopen opens it with mode ("rb", "rb+" or "wb"), but
// never waits for another party: a FIFO that nobody holds open at its other
// end opens at once for reading, and fails at once (NULL) for writing only,
// instead of blocking until a peer comes. The stream itself blocks as
// streams do. NULL for a NULL path or any mode but these three.
std::FILE* openNoWait(const char* path, const char* mode) noexcept;

// Whether the stream is open on a regular file: not a pipe, a device or a
// folder, none of which has a size.
bool isRegularFile(std::FILE* stream) noexcept;

// Seeks the stream to its end and tells the position there, in 64 bits on
// every system (a C runtime's long may hold 32); -1 when it cannot be told.
int64_t seekEndAndTell(std::FILE* stream) noexcept;

// Makes sure the file open on fd has room for size bytes, so that writing
// them cannot run out of space half-way. Failed leaves the size as before.
Result reserve(int fd, int32_t size) noexcept;

// The length of the file open on fd, or -1.
int64_t fileSize(int fd) noexcept;

// Puts what was written to the file open on fd on the disk.
Result syncFile(int fd) noexcept;

// Puts the names in the folder at path on the disk: after a rename, so
// that the new name survives a power loss. Where the system's moves write
// through of themselves, nothing to do.
Result syncFolder(const char* path) noexcept;

// Takes one byte's lock of the file open on fd, shared or exclusive, at
// once or not at all (Busy: another open of the file holds it). The lock
// belongs to this open of the file alone, so two opens in one process, in
// two threads, exclude each other as two processes do; closing the
// descriptor drops it. An exclusive lock needs fd open for writing.
Result tryLockByte(int fd, uint64_t offset, bool exclusive) noexcept;

// Whether this very process holds a lock of the process's own kind (fcntl's
// classic record lock) on any of the count bytes from offset of the file
// open on fd. The library takes no such lock, so it is the host's. Windows
// has no lock of that kind: false.
bool heldByThisProcess(int fd, uint64_t offset, uint64_t count) noexcept;
void unlockByte(int fd, uint64_t offset) noexcept;

// Closes a descriptor (of a forked child's copy, say).
void closeDescriptor(int fd) noexcept;

// Milliseconds of a clock that never goes back.
uint64_t monotonicMilliseconds() noexcept;

}  // namespace qv::platform
