// SPDX-License-Identifier: MIT
#include "platform/platform.h"
#include "platform/sync.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <process.h>
#include <sys/stat.h>
#include <unistd.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::platform {

// Mode 0 of _access tests existence only, for files and directories alike.
constexpr int kExistenceOnly = 0;

// NULL would reach the runtime's invalid-parameter handler, which ends the process.
int access(const char* path) noexcept {
    return path != nullptr && ::_access(path, kExistenceOnly) == 0 ? 0 : -1;
}

// Windows directories have no permission bits to give.
int mkdir(const char* path) noexcept { return path != nullptr && ::_mkdir(path) == 0 ? 0 : -1; }

int fileno(std::FILE* stream) noexcept { return ::_fileno(stream); }

int chsize(int fd, int32_t size) noexcept {
    if (size < 0) return -1;
    return ::_chsize(fd, static_cast<long>(size)) == 0 ? 0 : -1;
}

// The C runtime has no positioned write: a seek and a write on the
// descriptor do the same, and every caller positions its stream again before
// it next reads or writes through it.
long writeAt(int fd, const void* data, size_t count, int32_t offset) noexcept {
    if (offset < 0 || ::_lseek(fd, offset, SEEK_SET) != offset) return -1;
    return ::_write(fd, data, static_cast<unsigned>(count));
}

size_t usableSize(void* start) noexcept { return ::_msize(start); }

// Windows keeps no FIFOs among the files of a folder, and a named pipe
// without a server fails to open at once: the runtime's own open never waits.
std::FILE* openNoWait(const char* path, const char* mode) noexcept {
    if (path == nullptr || mode == nullptr) return nullptr;
    if (std::strcmp(mode, "rb") != 0 && std::strcmp(mode, "rb+") != 0 && std::strcmp(mode, "wb") != 0)
        return nullptr;
    return std::fopen(path, mode);
}

bool isRegularFile(std::FILE* stream) noexcept {
    struct _stat64 info;
    return ::_fstat64(::_fileno(stream), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFREG;
}

// The runtime's ftell tells a long, 32 bits here: a file of 4 GiB + 10 bytes
// would tell 10.
int64_t seekEndAndTell(std::FILE* stream) noexcept {
    if (::_fseeki64(stream, 0, SEEK_END) != 0) return -1;
    return ::_ftelli64(stream);
}

// Windows creates processes afresh: no fork copies a lock that another
// thread holds.
int onFork(void (*)(), void (*)(), void (*)()) noexcept { return 0; }

// The C runtime's own conversion already writes lower-case digits, a '-' only
// for negative decimal values and the unsigned 32-bit form otherwise.
char* itoa(int value, char* buf, int radix) noexcept { return ::_itoa(value, buf, radix); }

// mingw-w64's usleep takes any count, a second and more included.
void sleepMicroseconds(uint32_t usec) noexcept { ::usleep(static_cast<useconds_t>(usec)); }

// WaitOnAddress compares the word at the address with the given value, so the
// address must be that of the 32-bit value itself.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

void waitWhileEquals(std::atomic<uint32_t>& word, uint32_t value) noexcept {
    ::WaitOnAddress(reinterpret_cast<volatile VOID*>(&word), &value, sizeof value, INFINITE);
}

void wakeAllWaiters(std::atomic<uint32_t>& word) noexcept {
    ::WakeByAddressAll(reinterpret_cast<PVOID>(&word));
}

Result reserve(int fd, int32_t size) noexcept {
    const long old = ::_filelength(fd);
    if (size < 0 || old < 0) return Result::Failed;
    if (old >= size) return Result::Ok;
    if (::_chsize(fd, size) == 0) return Result::Ok;
    ::_chsize(fd, old);
    return Result::Failed;
}

Result syncFile(int fd) noexcept { return ::_commit(fd) == 0 ? Result::Ok : Result::Failed; }

// Moves write through on Windows (MOVEFILE_WRITE_THROUGH): there is no
// folder of its own to flush.
Result syncFolder(const char*) noexcept { return Result::Ok; }

int64_t fileSize(int fd) noexcept { return ::_filelengthi64(fd); }

// LockFileEx locks belong to the handle: two handles in one process exclude
// each other as two processes do.
Result tryLockByte(int fd, uint64_t offset, bool exclusive) noexcept {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (::LockFileEx(h, flags, 0, 1, 0, &at) != 0) return Result::Ok;
    const DWORD error = ::GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? Result::Busy : Result::Failed;
}

bool heldByThisProcess(int, uint64_t, uint64_t) noexcept { return false; }

void unlockByte(int fd, uint64_t offset) noexcept {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    ::UnlockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), 0, 1, 0, &at);
}

void closeDescriptor(int fd) noexcept { ::_close(fd); }

void actOnPendingCancel(void (*cleanup)(void*), void* arg) noexcept {
    pthread_cleanup_push(cleanup, arg);
    pthread_testcancel();
    pthread_cleanup_pop(0);
}

uint64_t monotonicMilliseconds() noexcept { return ::GetTickCount64(); }

}  // namespace qv::platform
