// SPDX-License-Identifier: MIT
#include "platform/platform.h"
#include "platform/sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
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

// realpath writes up to PATH_MAX bytes into the target buffer.
static_assert(kMaxPathSize >= PATH_MAX, "the target buffer must hold any resolved path");

namespace {

// Drafts are named "<profile>.qvnew-" and six letters or digits: nothing
// else makes such names, so a stale one can be told from any other file.
constexpr char kDraftInfix[] = ".qvnew-";
constexpr char kDraftLetters[] = "XXXXXX";
constexpr size_t kDraftLetterCount = sizeof kDraftLetters - 1;
constexpr char kNameAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 64;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kNewFileRequest = 0666;
// A C runtime's guess when the process's umask cannot be read.
constexpr mode_t kUsualUmask = 022;

// The folder part of a resolved path ("/" for a file at the root).
bool folderOf(const char* target, char* folder) noexcept {
    const char* slash = std::strrchr(target, '/');
    if (slash == nullptr) return false;
    const size_t length = slash == target ? 1 : static_cast<size_t>(slash - target);
    std::memcpy(folder, target, length);
    folder[length] = '\0';
    return true;
}

bool withSuffix(char* out, const char* target, const char* suffix) noexcept {
    const int length = std::snprintf(out, kMaxPathSize, "%s%s", target, suffix);
    return length > 0 && static_cast<size_t>(length) < kMaxPathSize;
}

// The umask without changing it: reading it through umask() would set it for
// every thread for a moment.
mode_t currentUmask() noexcept {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return kUsualUmask;
    char line[128];
    unsigned long mask = kUsualUmask;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Umask: %lo", &mask) == 1) break;
    }
    std::fclose(status);
    return static_cast<mode_t>(mask) & 0777;
}

void fillRandomLetters(char* letters) noexcept {
    static std::atomic<unsigned> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long seed = static_cast<unsigned long>(now.tv_nsec) ^
                         (static_cast<unsigned long>(::getpid()) << 16) ^
                         (counter.fetch_add(1, std::memory_order_relaxed) * 2654435761u);
    for (size_t i = 0; i < kDraftLetterCount; ++i) {
        letters[i] = kNameAlphabet[seed % (sizeof kNameAlphabet - 1)];
        seed = seed / (sizeof kNameAlphabet - 1) + seed * 6364136223846793005ull + 1;
    }
}

bool isDraftOf(const char* entry, const char* base) noexcept {
    const size_t baseLength = std::strlen(base);
    if (std::strncmp(entry, base, baseLength) != 0) return false;
    entry += baseLength;
    if (std::strncmp(entry, kDraftInfix, sizeof kDraftInfix - 1) != 0) return false;
    entry += sizeof kDraftInfix - 1;
    if (std::strlen(entry) != kDraftLetterCount) return false;
    for (; *entry != '\0'; ++entry) {
        if (std::strchr(kNameAlphabet, *entry) == nullptr) return false;
    }
    return true;
}

// Gives an unnamed draft a draft name of its own; 0, or -1.
int linkUnnamed(Draft& draft, const char* path) noexcept {
    const int fd = ::fileno(draft.stream);
    // Linking by descriptor needs a privilege that /proc's name of it does not.
    if (::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return -1;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0 ? 0 : -1;
}

// A fresh draft name beside the target, linked to the unnamed draft.
int nameUnnamed(Draft& draft, const char* target) noexcept {
    char suffix[sizeof kDraftInfix + kDraftLetterCount];
    std::memcpy(suffix, kDraftInfix, sizeof kDraftInfix - 1);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        fillRandomLetters(suffix + sizeof kDraftInfix - 1);
        suffix[sizeof suffix - 1] = '\0';
        if (!withSuffix(draft.name, target, suffix)) return -1;
        if (linkUnnamed(draft, draft.name) == 0) {
            draft.named = true;
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Where a link that points to nothing would have its file: the path it
// holds, taken from the link's own folder when relative. 0, or -1.
int followDangling(char* path) noexcept {
    // As many links as the system itself follows in one path.
    constexpr int kMaxLinks = 40;
    for (int followed = 0; followed < kMaxLinks; ++followed) {
        struct stat info;
        if (::lstat(path, &info) != 0) return errno == ENOENT ? 0 : -1;
        if (!S_ISLNK(info.st_mode)) return 0;
        char link[kMaxPathSize];
        const ssize_t length = ::readlink(path, link, sizeof link - 1);
        if (length < 0) return -1;
        link[length] = '\0';
        if (link[0] == '/') {
            std::memcpy(path, link, static_cast<size_t>(length) + 1);
            continue;
        }
        char* slash = std::strrchr(path, '/');
        const size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
        if (folder + static_cast<size_t>(length) + 1 > kMaxPathSize) return -1;
        std::memcpy(path + folder, link, static_cast<size_t>(length) + 1);
    }
    return -1;
}

}  // namespace

int resolve(const char* path, char* target) noexcept {
    if (path == nullptr || path[0] == '\0') return -1;
    if (::realpath(path, target) != nullptr) return 0;
    if (errno != ENOENT) return -1;
    // A missing file: its folder resolved, its own name as given, or as a
    // link that points to nothing yet gives it.
    char copy[kMaxPathSize];
    const size_t length = std::strlen(path);
    if (length >= sizeof copy) return -1;
    std::memcpy(copy, path, length + 1);
    if (followDangling(copy) != 0) return -1;
    char* slash = std::strrchr(copy, '/');
    const char* name = slash == nullptr ? copy : slash + 1;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return -1;
    char folder[kMaxPathSize];
    if (slash == nullptr) {
        if (::realpath(".", folder) == nullptr) return -1;
    } else {
        *slash = '\0';
        if (::realpath(slash == copy ? "/" : copy, folder) == nullptr) return -1;
    }
    const char* between = std::strcmp(folder, "/") == 0 ? "" : "/";
    const int written = std::snprintf(target, kMaxPathSize, "%s%s%s", folder, between, name);
    return written > 0 && static_cast<size_t>(written) < kMaxPathSize ? 0 : -1;
}

std::FILE* openRegular(const char* path, bool update, int& status) noexcept {
    status = -1;
    // O_NONBLOCK: opening a pipe without a writer would wait for one.
    const int fd = ::open(path, (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) status = kMissing;
        return nullptr;
    }
    // O_NONBLOCK changes nothing for a regular file, so it may stay.
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, update ? "r+b" : "rb");
    if (stream == nullptr) {
        ::close(fd);
        return nullptr;
    }
    status = 0;
    return stream;
}

// flock locks belong to the open file, not the process: two threads that
// opened the profile each wait for the other, as two processes do.
int lockFile(int fd, bool exclusive) noexcept {
    int result;
    do {
        result = ::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

void unlockFile(int fd, bool) noexcept { ::flock(fd, LOCK_UN); }

bool namesFile(const char* path, int fd) noexcept {
    struct stat named, open;
    return ::lstat(path, &named) == 0 && ::fstat(fd, &open) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

int reserve(int fd, int32_t size) noexcept {
    struct stat info;
    if (size < 0 || ::fstat(fd, &info) != 0) return -1;
    if (info.st_size >= size) return 0;
    const int failed = ::posix_fallocate(fd, 0, size);
    if (failed == 0) return 0;
    // A file system without the call still takes the write; one that is
    // full or over a limit does not.
    if (failed == EOPNOTSUPP || failed == EINVAL) return 0;
    // Give back what the call may have added. Should that fail too, the file
    // stays longer than it was: the caller hears of the failure either way.
    const int restored = ::ftruncate(fd, info.st_size);
    static_cast<void>(restored);
    return -1;
}

int syncFile(int fd) noexcept { return ::fsync(fd) == 0 ? 0 : -1; }

// POSIX text mode is binary.
int openDraft(const char* target, Draft& draft, bool) noexcept {
    draft = Draft{};
    draft.name[0] = '\0';
    char folder[kMaxPathSize];
    if (!folderOf(target, folder)) return -1;
    // Unnamed, nothing can be left behind by a crash; the mode asked for
    // shows what the umask (and a default ACL) gives a new file here.
    int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileRequest);
    if (fd >= 0) {
        struct stat info;
        if (::fstat(fd, &info) != 0 || ::fchmod(fd, kOwnerOnly) != 0) {
            ::close(fd);
            return -1;
        }
        draft.newFileMode = info.st_mode & 0777;
    } else {
        // No unnamed files here: a named draft, removed by the next writer
        // if this one does not live to do it.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
        if (!withSuffix(draft.name, target, kDraftInfix) ||
            std::strlen(draft.name) + kDraftLetterCount >= kMaxPathSize)
            return -1;
        std::strcat(draft.name, kDraftLetters);
        fd = ::mkostemp(draft.name, O_CLOEXEC);  // 0600
        if (fd < 0) return -1;
        draft.named = true;
        draft.newFileMode = kNewFileRequest & ~currentUmask();
    }
    draft.stream = ::fdopen(fd, "w+b");
    if (draft.stream == nullptr) {
        ::close(fd);
        if (draft.named) ::unlink(draft.name);
        return -1;
    }
    draft.inFolder = true;
    return 0;
}

int adoptProfile(Draft& draft, int profileFd) noexcept {
    const int fd = ::fileno(draft.stream);
    struct stat profile, made;
    if (::fstat(profileFd, &profile) != 0 || profile.st_nlink != 1) return -1;
    // Before the mode: a change of owner may clear the set-id bits. Only the
    // superuser may give a file away, others only to a group of their own.
    if (::fchown(fd, profile.st_uid, profile.st_gid) != 0) return -1;
    if (::fchmod(fd, profile.st_mode & kPermissionBits) != 0) return -1;
    // A set-group-id bit that this process may not set is dropped silently.
    if (::fstat(fd, &made) != 0 || made.st_uid != profile.st_uid ||
        made.st_gid != profile.st_gid || (made.st_mode & kPermissionBits) != (profile.st_mode & kPermissionBits))
        return -1;
    return 0;
}

int adoptNewFile(Draft& draft) noexcept {
    return ::fchmod(::fileno(draft.stream), draft.newFileMode) == 0 ? 0 : -1;
}

int publishDraft(Draft& draft, const char* target, bool replace) noexcept {
    const int fd = ::fileno(draft.stream);
    if (std::fflush(draft.stream) != 0 || std::ferror(draft.stream) != 0 || ::fsync(fd) != 0) {
        discardDraft(draft);
        return -1;
    }
    int result = 0;
    if (!replace && !draft.named) {
        // Linking fails where a file already is: nothing is replaced.
        if (linkUnnamed(draft, target) != 0) result = errno == EEXIST ? kExists : -1;
    } else if (!replace) {
        if (::link(draft.name, target) != 0) result = errno == EEXIST ? kExists : -1;
    } else if ((!draft.named && nameUnnamed(draft, target) != 0) ||
               std::rename(draft.name, target) != 0) {
        result = -1;
    } else {
        draft.named = false;  // the name is the target's now
    }
    discardDraft(draft);
    return result;
}

std::FILE* scratchStream() noexcept { return std::tmpfile(); }

void discardDraft(Draft& draft) noexcept {
    if (draft.stream != nullptr) std::fclose(draft.stream);
    draft.stream = nullptr;
    if (draft.named) ::unlink(draft.name);
    draft.named = false;
    draft.inFolder = false;
}

void removeStaleDrafts(const char* target) noexcept {
    char folder[kMaxPathSize];
    if (!folderOf(target, folder)) return;
    const char* base = std::strrchr(target, '/') + 1;
    DIR* entries = ::opendir(folder);
    if (entries == nullptr) return;
    while (const dirent* entry = ::readdir(entries)) {
        if (isDraftOf(entry->d_name, base)) ::unlinkat(::dirfd(entries), entry->d_name, 0);
    }
    ::closedir(entries);
}

}  // namespace qv::platform
