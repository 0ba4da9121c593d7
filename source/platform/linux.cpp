// SPDX-License-Identifier: MIT
#include "platform/platform.h"
#include "platform/sync.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qv::platform {

int access(const char* path) noexcept {
    return path != nullptr && ::access(path, F_OK) == 0 ? 0 : -1;
}

int mkdir(const char* path) noexcept {
    return path != nullptr && ::mkdir(path, 0777) == 0 ? 0 : -1;
}

int fileno(std::FILE* stream) noexcept { return ::fileno(stream); }

int chsize(int fd, int32_t size) noexcept {
    if (size < 0) return -1;
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
}

long writeAt(int fd, const void* data, size_t count, int32_t offset) noexcept {
    if (offset < 0) return -1;
    ssize_t written;
    do {
        written = ::pwrite(fd, data, count, static_cast<off_t>(offset));
    } while (written < 0 && errno == EINTR);
    return static_cast<long>(written);
}

size_t usableSize(void* start) noexcept { return ::malloc_usable_size(start); }

std::FILE* openNoWait(const char* path, const char* mode) noexcept {
    if (path == nullptr || mode == nullptr) return nullptr;
    int access;
    if (std::strcmp(mode, "rb") == 0)
        access = O_RDONLY;
    else if (std::strcmp(mode, "rb+") == 0)
        access = O_RDWR;
    else if (std::strcmp(mode, "wb") == 0)
        access = O_WRONLY | O_CREAT | O_TRUNC;
    else
        return nullptr;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a peer; for
    // anything else it changes nothing. It is taken off again at once, so
    // that the stream reads and writes as fopen's would.
    constexpr mode_t kNewFileMode = 0666;  // fopen's, filtered by the umask
    int fd;
    do {
        fd = ::open(path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    std::FILE* stream = nullptr;
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) stream = ::fdopen(fd, mode);
    if (stream == nullptr) ::close(fd);
    return stream;
}

bool isRegularFile(std::FILE* stream) noexcept {
    struct stat info;
    return ::fstat(::fileno(stream), &info) == 0 && S_ISREG(info.st_mode);
}

int64_t seekEndAndTell(std::FILE* stream) noexcept {
    static_assert(sizeof(off_t) == sizeof(int64_t), "files of 2 GiB and more need a 64-bit off_t");
    if (::fseeko(stream, 0, SEEK_END) != 0) return -1;
    return static_cast<int64_t>(::ftello(stream));
}

int onFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
    return ::pthread_atfork(prepare, parent, child) == 0 ? 0 : -1;
}

char* itoa(int value, char* buf, int radix) noexcept {
    constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char* out = buf;
    uint32_t u = static_cast<uint32_t>(value);
    if (radix == 10 && value < 0) {
        *out++ = '-';
        u = 0u - u;
    }
    char tmp[33];
    int n = 0;
    do {
        tmp[n++] = kDigits[u % static_cast<uint32_t>(radix)];
        u /= static_cast<uint32_t>(radix);
    } while (u != 0);
    while (n > 0) *out++ = tmp[--n];
    *out = '\0';
    return buf;
}

void sleepMicroseconds(uint32_t usec) noexcept {
    // nanosleep instead of usleep: usleep may refuse a second or more.
    timespec ts{static_cast<time_t>(usec / 1000000u), static_cast<long>(usec % 1000000u) * 1000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The wait and the wake go to the system with the word's address, which
// must be the address of the 32-bit value itself.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Private futexes: the lock word is never shared with another process.
void waitWhileEquals(std::atomic<uint32_t>& word, uint32_t value) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
              nullptr, 0);
}

void wakeAllWaiters(std::atomic<uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
}

Result reserve(int fd, int32_t size) noexcept {
    struct stat info;
    if (size < 0 || ::fstat(fd, &info) != 0) return Result::Failed;
    if (info.st_size >= size) return Result::Ok;
    const int failed = ::posix_fallocate(fd, 0, size);
    if (failed == 0) return Result::Ok;
    // A file system without the call still takes the write; one that is
    // full or over a limit does not.
    if (failed == EOPNOTSUPP || failed == EINVAL) return Result::Ok;
    // Give back what the call may have added. Should that fail too, the file
    // stays longer than it was: the caller hears of the failure either way.
    const int restored = ::ftruncate(fd, info.st_size);
    static_cast<void>(restored);
    return Result::Failed;
}

int64_t fileSize(int fd) noexcept {
    struct stat info;
    return ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

Result syncFile(int fd) noexcept { return ::fsync(fd) == 0 ? Result::Ok : Result::Failed; }

Result syncFolder(const char* path) noexcept {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Result::Failed;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced ? Result::Ok : Result::Failed;
}

// Locks of the open file description (OFD): not the process's, so a host's
// own fcntl locks of another file never meet them, and two opens in two
// threads of one process exclude each other.
Result tryLockByte(int fd, uint64_t offset, bool exclusive) noexcept {
    struct flock byte {};
    byte.l_type = exclusive ? F_WRLCK : F_RDLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(offset);
    byte.l_len = 1;
    int result;
    do {
        result = ::fcntl(fd, F_OFD_SETLK, &byte);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return Result::Ok;
    return errno == EAGAIN || errno == EACCES ? Result::Busy : Result::Failed;
}

// A lock of the open file description meets the process's own record locks
// too, and the look reports a conflicting record lock with its owner's pid
// (a lock of an open file description with -1).
bool heldByThisProcess(int fd, uint64_t offset, uint64_t count) noexcept {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(offset);
    probe.l_len = static_cast<off_t>(count);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK && probe.l_pid == ::getpid();
}

void unlockByte(int fd, uint64_t offset) noexcept {
    struct flock byte {};
    byte.l_type = F_UNLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(offset);
    byte.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &byte);
}

void closeDescriptor(int fd) noexcept { ::close(fd); }

void actOnPendingCancel(void (*cleanup)(void*), void* arg) noexcept {
    pthread_cleanup_push(cleanup, arg);
    pthread_testcancel();
    pthread_cleanup_pop(0);
}

uint64_t monotonicMilliseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace qv::platform
