// SPDX-License-Identifier: MIT
// The few C runtime calls that Windows offers under its own names and Linux
// does not. Everything system-specific stays behind these functions and
// those of platform/sync.h, so the rest of the library compiles unchanged on
// both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// ---- profile files: one file from the first read to the last write

// openRegular's status when nothing is at the path, and publishDraft's when
// a file appeared at the target meanwhile or (kBusy) the target cannot be
// replaced while it is open: the content is still in the draft.
constexpr int kMissing = -2;
constexpr int kExists = -3;
constexpr int kBusy = -4;

// The full path of path with every symbolic link resolved, the last part too
// when it exists; for a missing file its folder's resolved path and its
// name. 0, or -1 when even the folder cannot be resolved.
int resolve(const char* path, char* target) noexcept;

// Opens path for reading or (update) reading and writing, binary. NULL with
// status kMissing when nothing is there, -1 when it cannot be opened or is
// no regular file: a pipe or a device is refused at once, never waited on.
std::FILE* openRegular(const char* path, bool update, int& status) noexcept;

// Waits for an advisory lock on the whole file open on fd, shared (readers)
// or exclusive (writers), that other threads and processes respect; it lasts
// until unlockFile. 0, or -1 when the lock cannot be had.
int lockFile(int fd, bool exclusive) noexcept;
void unlockFile(int fd, bool exclusive) noexcept;

// Whether path, its last part not followed, still names the regular file open on fd.
bool namesFile(const char* path, int fd) noexcept;

// Makes sure the file open on fd has room for size bytes, so that writing
// them cannot run out of space half-way. 0, or -1 (the size is as before).
int reserve(int fd, int32_t size) noexcept;

// Puts what was written to the file open on fd on the disk. 0, or -1.
int syncFile(int fd) noexcept;

// A new file beside a profile, readable and writable by its owner only until
// it is published, and named (if at all) by a pattern of its own that
// removeStaleDrafts knows.
struct Draft {
    std::FILE* stream = nullptr;  // opened for reading and writing, binary
    bool inFolder = false;        // in the target's folder, so it can take the target's place
    bool named = false;           // has a name of its own (else it has none until published)
    unsigned newFileMode = 0;     // the mode a file created here gets
    char name[kMaxPathSize];
};

// Makes an empty draft in target's folder. 0, or -1 when the folder takes no
// new file (nothing is left behind then). A text-mode draft writes lines as
// the C runtime's "w" mode does: on Windows each LF as CR LF.
int openDraft(const char* target, Draft& draft, bool textMode = false) noexcept;

// Gives the draft the owner, group and permission bits of the profile open on
// profileFd. 0, or -1 when this process cannot hand them all on or the
// profile has more than one name: the draft cannot be the profile then.
int adoptProfile(Draft& draft, int profileFd) noexcept;

// Gives the draft the permissions of a file newly created in its folder.
int adoptNewFile(Draft& draft) noexcept;

// Puts the complete draft on the disk and at target in one step: in place of
// the file there (replace), or only where nothing is (else kExists). 0 on
// success, with the draft closed; kBusy with the draft still open; any other
// failure discards the draft and leaves the target as it was.
int publishDraft(Draft& draft, const char* target, bool replace) noexcept;

// A nameless scratch file, opened for reading and writing, binary, that
// goes when closed: where the new content waits when the folder takes no
// draft. NULL when none can be made.
std::FILE* scratchStream() noexcept;

// Closes and removes the draft; a stream that is no draft (inFolder false) is closed.
void discardDraft(Draft& draft) noexcept;

// Removes drafts of the target that a writer killed half-way left behind.
// Only a writer that holds the target's lock may call it.
void removeStaleDrafts(const char* target) noexcept;

}  // namespace qv::platform
