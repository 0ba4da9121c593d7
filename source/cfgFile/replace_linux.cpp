// SPDX-License-Identifier: MIT
// A profile's safe rewrite as POSIX systems do it: the system follows the
// links, an unnamed draft (O_TMPFILE) takes the profile's owner, mode and
// extended attributes before it gets a name, and rename puts it in place.
#include "cfgFile/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qv::cfg {

// realpath writes up to PATH_MAX bytes into the target buffer.
static_assert(kMaxPathSize >= PATH_MAX, "the target buffer must hold any resolved path");

namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kReadWriteBits = 0666;
constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kNewFileRequest = 0666;
// A profile that is replaced each time it is opened, by writers that keep
// no lock of the library's, is given up after so many opens.
constexpr int kOpenAttempts = 64;
// A C runtime's guess when the process's umask cannot be read.
constexpr mode_t kUsualUmask = 022;
// The most that a list of attribute names or one attribute's value takes.
constexpr size_t kAttributeSpace = 65536;

std::atomic<bool> g_unnamedDrafts{true};

int descriptorOf(std::FILE* stream) noexcept { return ::fileno(stream); }

// The folder part of a path ("/" for a file at the root, "." for a bare name).
void folderOf(const char* target, char* folder) noexcept {
    const char* slash = std::strrchr(target, '/');
    if (slash == nullptr) {
        std::strcpy(folder, ".");
        return;
    }
    const size_t length = slash == target ? 1 : static_cast<size_t>(slash - target);
    std::memcpy(folder, target, length);
    folder[length] = '\0';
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

// Gives an unnamed draft the name path; Exists where a file has it already.
Result linkUnnamed(Draft& draft, const char* path) noexcept {
    const int fd = descriptorOf(draft.stream);
    // Linking by descriptor needs a privilege that /proc's name of it does not.
    if (::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return Result::Ok;
    if (errno == EEXIST) return Result::Exists;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return Result::Ok;
    return errno == EEXIST ? Result::Exists : Result::Failed;
}

// Where a link that points to nothing would have its file: the path it
// holds, taken from the link's own folder when relative.
Result followDangling(char* path) noexcept {
    // As many links as the system itself follows in one path.
    constexpr int kMaxLinks = 40;
    for (int followed = 0; followed < kMaxLinks; ++followed) {
        struct stat info;
        if (::lstat(path, &info) != 0) return errno == ENOENT ? Result::Ok : Result::Failed;
        if (!S_ISLNK(info.st_mode)) return Result::Ok;
        char link[kMaxPathSize];
        const ssize_t length = ::readlink(path, link, sizeof link - 1);
        if (length < 0) return Result::Failed;
        link[length] = '\0';
        if (link[0] == '/') {
            std::memcpy(path, link, static_cast<size_t>(length) + 1);
            continue;
        }
        char* slash = std::strrchr(path, '/');
        const size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
        if (folder + static_cast<size_t>(length) + 1 > kMaxPathSize) return Result::Failed;
        std::memcpy(path + folder, link, static_cast<size_t>(length) + 1);
    }
    return Result::Failed;
}

// Every extended attribute of from (access lists included) onto to, and
// none that from lacks (a default access list of the folder, say). Failed
// when one cannot be carried.
Result copyAttributes(int from, int to) noexcept {
    const ssize_t listed = ::flistxattr(from, nullptr, 0);
    const ssize_t present = ::flistxattr(to, nullptr, 0);
    // A file system without them has none to carry.
    if (listed < 0 || present < 0) return errno == ENOTSUP ? Result::Ok : Result::Failed;
    if (listed == 0 && present == 0) return Result::Ok;
    char* space = static_cast<char*>(std::malloc(4 * kAttributeSpace));
    if (space == nullptr) return Result::Failed;
    char* names = space;
    char* theirs = space + kAttributeSpace;
    char* value = space + 2 * kAttributeSpace;
    char* mine = space + 3 * kAttributeSpace;
    bool carried = true;
    const ssize_t nameBytes = ::flistxattr(from, names, kAttributeSpace);
    const ssize_t theirBytes = ::flistxattr(to, theirs, kAttributeSpace);
    if (nameBytes < 0 || theirBytes < 0) carried = false;
    for (ssize_t at = 0; carried && at < theirBytes; at += static_cast<ssize_t>(std::strlen(theirs + at)) + 1) {
        if (::fgetxattr(from, theirs + at, nullptr, 0) < 0 && errno == ENODATA)
            carried = ::fremovexattr(to, theirs + at) == 0;
    }
    for (ssize_t at = 0; carried && at < nameBytes; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const ssize_t size = ::fgetxattr(from, names + at, value, kAttributeSpace);
        if (size < 0) {
            carried = false;
            break;
        }
        // One the new file has already (a security label, say) needs no privilege to keep.
        const ssize_t same = ::fgetxattr(to, names + at, mine, kAttributeSpace);
        if (same == size && std::memcmp(mine, value, static_cast<size_t>(size)) == 0) continue;
        carried = ::fsetxattr(to, names + at, value, static_cast<size_t>(size), 0) == 0;
    }
    std::free(space);
    return carried ? Result::Ok : Result::Failed;
}

}  // namespace

Result openProfile(const char* path, bool update, std::FILE*& stream, char* target) noexcept {
    stream = nullptr;
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= kMaxPathSize) return Result::Failed;
    // O_NONBLOCK: opening a pipe without a writer would wait for one. It
    // changes nothing for a regular file, so it may stay.
    const int flags = (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // The system follows every link, with its own checks of links in shared
    // folders, and the descriptor tells where it arrived: the folders too
    // may be links that change while the call works. A file replaced between
    // the open and that look has no name any more: open the new one.
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int fd = ::open(path, flags);
        if (fd < 0) return errno == ENOENT ? Result::Missing : Result::Failed;
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return Result::Failed;
        }
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        const ssize_t length = ::readlink(self, target, kMaxPathSize - 1);
        bool good = true;
        if (length > 0 && target[0] == '/') {
            target[length] = '\0';
        } else {
            // No /proc: the path resolved.
            good = ::realpath(path, target) != nullptr;
        }
        struct stat named;
        const bool current = good && ::lstat(target, &named) == 0 && named.st_dev == info.st_dev &&
                             named.st_ino == info.st_ino;
        if (good && current) stream = ::fdopen(fd, update ? "r+b" : "rb");
        if (stream != nullptr) return Result::Ok;
        ::close(fd);
        if (!good || current) return Result::Failed;
    }
    return Result::Failed;
}

Result resolveMissing(const char* path, char* target) noexcept {
    if (path == nullptr || path[0] == '\0') return Result::Failed;
    // Its folder resolved, its own name as given, or as a link that points
    // to nothing yet gives it.
    char copy[kMaxPathSize];
    const size_t length = std::strlen(path);
    if (length >= sizeof copy) return Result::Failed;
    std::memcpy(copy, path, length + 1);
    if (!ok(followDangling(copy))) return Result::Failed;
    char* slash = std::strrchr(copy, '/');
    const char* name = slash == nullptr ? copy : slash + 1;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return Result::Failed;
    char folder[kMaxPathSize];
    if (slash == nullptr) {
        if (::realpath(".", folder) == nullptr) return Result::Failed;
    } else {
        *slash = '\0';
        if (::realpath(slash == copy ? "/" : copy, folder) == nullptr) return Result::Failed;
    }
    const char* between = std::strcmp(folder, "/") == 0 ? "" : "/";
    const int written = std::snprintf(target, kMaxPathSize, "%s%s%s", folder, between, name);
    return written > 0 && static_cast<size_t>(written) < kMaxPathSize ? Result::Ok : Result::Failed;
}

bool sharesItsFile(std::FILE* profile) noexcept {
    struct stat open;
    const int fd = descriptorOf(profile);
    return ::fstat(fd, &open) == 0 && open.st_nlink > 1 &&
           !platform::heldByThisProcess(fd, kOnProfileBase, kLockByteCount);
}

bool namesProfile(const char* target, std::FILE* profile) noexcept {
    if (profile == nullptr) return true;
    struct stat named, open;
    return ::lstat(target, &named) == 0 && ::fstat(descriptorOf(profile), &open) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

int openLockFile(const char* target, std::FILE* profile, bool writer) noexcept {
    char name[kMaxPathSize];
    if (!siblingName(name, target, Sibling::Lock)) return -1;
    const int flags = (writer ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(name, flags);
    if (fd < 0 && writer && errno == ENOENT) {
        // Made as the profile is, so that whoever may write the profile may
        // write its lock file too, and nobody else.
        struct stat info {};
        const bool likeProfile = profile != nullptr && ::fstat(descriptorOf(profile), &info) == 0;
        const mode_t mode = likeProfile ? (info.st_mode & kReadWriteBits) : kNewFileRequest;
        fd = ::open(name, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0 && likeProfile) {
            // Only the superuser may give a file away, others only to a group
            // of their own; a lock file of the writer's own is as good for
            // everyone who may write the profile.
            if (::fchown(fd, info.st_uid, info.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), info.st_gid) != 0) {
            }
            if (::fchmod(fd, mode) != 0) {
            }
        } else if (fd < 0 && errno == EEXIST) {
            fd = ::open(name, flags);
        }
    }
    if (fd < 0) return -1;
    // A reader's lock file that is no regular file fails its first lock, and
    // the reader reads without: only a writer needs to look.
    if (!writer) return fd;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void closeLockFile(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

std::FILE* createJournal(const char* target, std::FILE* profile) noexcept {
    char name[kMaxPathSize];
    if (!siblingName(name, target, Sibling::Journal)) return nullptr;
    const int fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    if (fd < 0) return nullptr;
    // It holds what the profile will hold: readable by those who may read the profile.
    struct stat info;
    if (::fstat(descriptorOf(profile), &info) == 0) {
        if (::fchown(fd, info.st_uid, info.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), info.st_gid) != 0) {
        }
        if (::fchmod(fd, info.st_mode & kReadWriteBits) != 0) {
        }
    }
    std::FILE* journal = ::fdopen(fd, "w+b");
    if (journal == nullptr) {
        ::close(fd);
        ::unlink(name);
    }
    return journal;
}

Result syncFolderOf(const char* target) noexcept {
    char folder[kMaxPathSize];
    folderOf(target, folder);
    return platform::syncFolder(folder);
}

// POSIX text mode is binary.
Result openDraft(const char* target, Draft& draft, bool) noexcept {
    draft = Draft{};
    if (!siblingName(draft.name, target, Sibling::Draft)) return Result::Failed;
    char folder[kMaxPathSize];
    folderOf(target, folder);
    // Unnamed, nothing can be left behind by a crash until it is published;
    // the mode asked for shows what the umask (and a default ACL) gives a
    // new file here.
    int fd = g_unnamedDrafts.load(std::memory_order_relaxed)
                 ? ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileRequest)
                 : (errno = EOPNOTSUPP, -1);
    if (fd >= 0) {
        struct stat info;
        if (::fstat(fd, &info) != 0 || ::fchmod(fd, kOwnerOnly) != 0) {
            ::close(fd);
            return Result::Failed;
        }
        draft.newFileMode = info.st_mode & 0777;
    } else {
        // No unnamed files here: the draft name, which only a writer that
        // holds the writers' lock uses, so one found now is stale.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Result::Failed;
        ::unlink(draft.name);
        fd = ::open(draft.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
        if (fd < 0) return Result::Failed;
        draft.named = true;
        draft.newFileMode = kNewFileRequest & ~currentUmask();
    }
    draft.stream = ::fdopen(fd, "w+b");
    if (draft.stream == nullptr) {
        ::close(fd);
        if (draft.named) ::unlink(draft.name);
        return Result::Failed;
    }
    draft.inFolder = true;
    return Result::Ok;
}

Result adoptProfile(Draft& draft, std::FILE* profileStream) noexcept {
    const int fd = descriptorOf(draft.stream);
    const int profileFd = descriptorOf(profileStream);
    struct stat profile, made;
    if (::fstat(profileFd, &profile) != 0 || profile.st_nlink != 1) return Result::Failed;
    // Before the mode: a change of owner may clear the set-id bits. Only the
    // superuser may give a file away, others only to a group of their own.
    if (::fchown(fd, profile.st_uid, profile.st_gid) != 0) return Result::Failed;
    // Before the mode too: an access list sets the group bits as its mask.
    if (!ok(copyAttributes(profileFd, fd))) return Result::Failed;
    if (::fchmod(fd, profile.st_mode & kPermissionBits) != 0) return Result::Failed;
    // A set-group-id bit that this process may not set is dropped silently.
    if (::fstat(fd, &made) != 0 || made.st_uid != profile.st_uid || made.st_gid != profile.st_gid ||
        (made.st_mode & kPermissionBits) != (profile.st_mode & kPermissionBits))
        return Result::Failed;
    return Result::Ok;
}

Result adoptNewFile(Draft& draft) noexcept {
    return ::fchmod(descriptorOf(draft.stream), draft.newFileMode) == 0 ? Result::Ok : Result::Failed;
}

// The draft is on the disk before it takes the profile's name, and the
// folder after (see overwriteJournaled for the whole order).
Result publishDraft(Draft& draft, const char* target, bool replace) noexcept {
    const int fd = descriptorOf(draft.stream);
    if (std::fflush(draft.stream) != 0 || std::ferror(draft.stream) != 0 || ::fsync(fd) != 0) {
        discardDraft(draft);
        return Result::Failed;
    }
    Result result = Result::Ok;
    if (!replace) {
        // Linking fails where a file already is: nothing is replaced.
        if (!draft.named) {
            result = linkUnnamed(draft, target);
        } else if (::link(draft.name, target) != 0) {
            result = errno == EEXIST ? Result::Exists : Result::Failed;
        }
    } else {
        // The unnamed draft has a name only from here to the rename: a crash
        // between leaves it, and the next call of any kind removes it.
        if (!draft.named && ok(linkUnnamed(draft, draft.name))) draft.named = true;
        if (!draft.named || std::rename(draft.name, target) != 0) {
            result = Result::Failed;
        } else {
            draft.named = false;  // the name is the target's now
        }
    }
    // The change is made: a folder that fails to sync loses only its durability.
    if (ok(result)) (void)syncFolderOf(target);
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
    char name[kMaxPathSize];
    if (siblingName(name, target, Sibling::Draft)) ::unlink(name);
    char folder[kMaxPathSize];
    folderOf(target, folder);
    const char* slash = std::strrchr(target, '/');
    const char* base = slash == nullptr ? target : slash + 1;
    DIR* entries = ::opendir(folder);
    if (entries == nullptr) return;
    while (const dirent* entry = ::readdir(entries)) {
        if (isNumberedDraftOf(entry->d_name, base)) ::unlinkat(::dirfd(entries), entry->d_name, 0);
    }
    ::closedir(entries);
}

bool hasDraft(const char* target) noexcept {
    char name[kMaxPathSize];
    return siblingName(name, target, Sibling::Draft) && ::access(name, F_OK) == 0;
}

void setUnnamedDrafts(bool allowed) noexcept { g_unnamedDrafts.store(allowed, std::memory_order_relaxed); }

}  // namespace qv::cfg
