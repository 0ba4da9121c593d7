#include "platform/platform.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#else
#include <sched.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qv::platform {

int access(const char* path) noexcept { return ::access(path, F_OK) == 0 ? 0 : -1; }

int mkdir(const char* path) noexcept { return ::mkdir(path, 0777) == 0 ? 0 : -1; }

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

int stricmp(const char* a, const char* b) noexcept { return ::strcasecmp(a, b); }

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

#if defined(__linux__)
// Private futexes: the lock word is never shared with another process.
void waitWhileEquals(std::atomic<uint32_t>& word, uint32_t value) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
              nullptr, 0);
}

void wakeOneWaiter(std::atomic<uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}
#else
// Without a wait on an address, a waiter gives its processor away and looks again.
void waitWhileEquals(std::atomic<uint32_t>& word, uint32_t value) noexcept {
    if (word.load(std::memory_order_relaxed) == value) ::sched_yield();
}

void wakeOneWaiter(std::atomic<uint32_t>&) noexcept {}
#endif

// realpath writes up to PATH_MAX bytes into the target buffer.
static_assert(kMaxPathSize >= PATH_MAX, "the target buffer must hold any resolved path");

namespace {

// mkostemp replaces the six X with a unique name.
constexpr char kTempSuffix[] = ".XXXXXX";
constexpr mode_t kPermissionBits = 07777;

}  // namespace

int beginReplace(const char* path, Replacement& replacement) noexcept {
    replacement.stream = nullptr;
    replacement.temp[0] = '\0';
    if (path == nullptr || ::realpath(path, replacement.target) == nullptr) return -1;
    // Only a regular file may be swapped for a new one: a device or a pipe
    // named as a profile must not become a plain file.
    struct stat info;
    if (::stat(replacement.target, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    const size_t length = std::strlen(replacement.target);
    if (length + sizeof kTempSuffix > sizeof replacement.temp) return -1;
    std::memcpy(replacement.temp, replacement.target, length);
    std::memcpy(replacement.temp + length, kTempSuffix, sizeof kTempSuffix);
    const int fd = ::mkostemp(replacement.temp, O_CLOEXEC);
    if (fd < 0) {
        replacement.temp[0] = '\0';
        return -1;
    }
    replacement.stream = ::fdopen(fd, "wb");
    if (replacement.stream == nullptr) {
        ::close(fd);
        ::unlink(replacement.temp);
        replacement.temp[0] = '\0';
        return -1;
    }
    return 0;
}

int commitReplace(Replacement& replacement) noexcept {
    std::FILE* stream = replacement.stream;
    replacement.stream = nullptr;
    if (stream == nullptr) return -1;
    const int fd = ::fileno(stream);
    struct stat info;
    bool ok = std::fflush(stream) == 0 && std::ferror(stream) == 0 &&
              ::stat(replacement.target, &info) == 0;
    // The file keeps its owner and group, as an update in place would, where
    // this process may hand them on. Before the mode: a change of owner may
    // clear the set-id bits.
    if (ok && ::fchown(fd, info.st_uid, info.st_gid) != 0) {
        // Only the superuser may give a file away (others only to a group of
        // their own): the new file then stays the writer's, as a file it
        // created would.
    }
    ok = ok && ::fchmod(fd, info.st_mode & kPermissionBits) == 0 && ::fsync(fd) == 0;
    // A failed close can lose buffered data, so it counts as a failure too.
    ok = std::fclose(stream) == 0 && ok;
    ok = ok && std::rename(replacement.temp, replacement.target) == 0;
    if (!ok) {
        ::unlink(replacement.temp);
        replacement.temp[0] = '\0';
        return -1;
    }
    return 0;
}

void abandonReplace(Replacement& replacement) noexcept {
    if (replacement.stream != nullptr) std::fclose(replacement.stream);
    replacement.stream = nullptr;
    if (replacement.temp[0] != '\0') ::unlink(replacement.temp);
    replacement.temp[0] = '\0';
}

}  // namespace qv::platform
