// SPDX-License-Identifier: MIT
// A profile's safe rewrite as POSIX systems do it: the system follows the
// links, locks of the open file description sit on the profile's own bytes,
// an unnamed draft (O_TMPFILE) takes the profile's owner, mode and extended
// attributes before it gets a name, and rename puts it in place.
#include "cfgFile/replace.h"
#include "common/fork_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qv::cfg {

// A look is one stat of the path.
const uint32_t kPollsPerNameLook = 16;

// realpath writes up to PATH_MAX bytes into the target buffer.
static_assert(kMaxPathSize >= PATH_MAX, "the target buffer must hold any resolved path");

namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kReadWriteBits = 0666;
constexpr mode_t kGroupBits = 0070;
constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kNewFileRequest = 0666;
// A profile that is replaced each time it is opened, by writers that keep
// no lock of the library's, is given up after so many opens.
constexpr int kOpenAttempts = 64;
// Fresh draft names tried before a write gives up.
constexpr int kNameAttempts = 32;
// Drafts begun again because a fork came between their open and their hold;
// after so many in a row the write fails.
constexpr int kForkedDraftAttempts = 4;
// A C runtime's guess when the process's umask cannot be read.
constexpr mode_t kUsualUmask = 022;
// The most that a list of attribute names or one attribute's value takes.
constexpr size_t kAttributeSpace = 65536;
constexpr int kDescriptorFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// A named draft's access time: a second after the epoch, at a nanosecond
// that its file id gives, which no ordinary file has.
constexpr time_t kMarkerSeconds = 1;
constexpr uint64_t kNanoseconds = 1000000000;

std::atomic<bool> g_unnamedDrafts{true};

// The marker of a copy in place: "<folder's device>-<folder's id>:<journal>",
// the folder's identity in hexadecimal.
constexpr char kMarkerName[] = "user.qv.journal";

// Whether the last attribute call failed because the file system keeps none
// (a FUSE file system may not have the calls at all).
bool noAttributes() noexcept { return errno == ENOTSUP || errno == ENOSYS; }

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

long markerNanoseconds(ino_t file) noexcept {
    return static_cast<long>((static_cast<uint64_t>(file) * 2654435761u) % kNanoseconds);
}

// Sets the marker (the access time) of a draft before it is named.
bool markDraft(int fd) noexcept {
    struct stat info;
    if (::fstat(fd, &info) != 0) return false;
    const timespec times[2] = {{kMarkerSeconds, markerNanoseconds(info.st_ino)}, {0, UTIME_OMIT}};
    return ::futimens(fd, times) == 0;
}

}  // namespace

uint64_t draftSeed() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec);
}

namespace {

// Gives an unnamed draft a fresh name beside target (draft.name), or the
// name target itself (onlyTarget): Exists where a file has it already.
Result linkUnnamed(int fd, const char* path) noexcept {
    // Linking by descriptor needs a privilege that /proc's name of it does not.
    if (::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return Result::Ok;
    if (errno == EEXIST) return Result::Exists;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return Result::Ok;
    return errno == EEXIST ? Result::Exists : Result::Failed;
}

// Names an unnamed draft beside target, under a name tried afresh while the
// one tried is taken.
Result nameDraft(Draft& draft, const char* target) noexcept {
    const int fd = descriptorOf(draft.stream);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        draftName(draft.name, target, attempt);
        const Result named = linkUnnamed(fd, draft.name);
        if (named != Result::Exists) {
            draft.named = ok(named);
            return named;
        }
    }
    return Result::Failed;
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
        // The marker of a copy in place belongs to the file it was set on.
        if (std::strcmp(names + at, kMarkerName) == 0) continue;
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

// Whether path's folder is the folder of that device and id.
bool folderIs(const char* path, unsigned long long device, unsigned long long file) noexcept {
    char folder[kMaxPathSize];
    folderOf(path, folder);
    struct stat info;
    return ::stat(folder, &info) == 0 && S_ISDIR(info.st_mode) &&
           static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == file;
}

}  // namespace

bool stateOf(int fd, FileState& state) noexcept {
    struct stat info;
    if (::fstat(fd, &info) != 0) return false;
    state.device = static_cast<uint64_t>(info.st_dev);
    state.file = static_cast<uint64_t>(info.st_ino);
    state.size = info.st_size < 0 ? 0 : static_cast<uint64_t>(info.st_size);
    state.changed = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    state.owner = static_cast<uint32_t>(info.st_uid);
    state.links = static_cast<uint32_t>(info.st_nlink);
    state.regular = S_ISREG(info.st_mode);
    return true;
}

uint32_t callerId() noexcept { return static_cast<uint32_t>(::geteuid()); }

Result openProfile(const char* path, bool update, std::FILE*& stream, char* target) noexcept {
    stream = nullptr;
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= kMaxPathSize) return Result::Failed;
    const int flags = (update ? O_RDWR : O_RDONLY) | kDescriptorFlags;
    // The system follows every link, with its own checks of links in shared
    // folders, and the descriptor tells where it arrived: the folders too
    // may be links that change while the call works. A writer whose file
    // was replaced between the open and that look opens the new one; a
    // reader reads what it opened.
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
        bool current = good && ::lstat(target, &named) == 0 && named.st_dev == info.st_dev &&
                       named.st_ino == info.st_ino;
        // A file bind-mounted at the path keeps the name it had where it
        // came from, which may name another file by now: the path names it.
        if (!current && ::lstat(path, &named) == 0 && named.st_dev == info.st_dev && named.st_ino == info.st_ino &&
            ok(resolveMissing(path, target))) {
            good = true;
            current = true;
        }
        if (!update && !current) std::snprintf(target, kMaxPathSize, "%s", path);
        if (current || !update) stream = ::fdopen(fd, update ? "r+b" : "rb");
        if (stream != nullptr) return Result::Ok;
        ::close(fd);
        if (!good || current || !update) return Result::Failed;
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

bool namesProfile(const char* target, std::FILE* profile) noexcept {
    struct stat named, open;
    return ::lstat(target, &named) == 0 && ::fstat(descriptorOf(profile), &open) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::FILE* openBeside(const char* name, FileState& state) noexcept {
    state = FileState{};
    const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | kDescriptorFlags);
    if (fd < 0) {
        // Something is there that is no file to open: a link, say.
        if (errno != ENOENT) state.links = 1;
        return nullptr;
    }
    std::FILE* stream = nullptr;
    if (stateOf(fd, state) && state.regular && state.links == 1) stream = ::fdopen(fd, "rb");
    if (stream == nullptr) {
        if (state.links == 0) state.links = 1;
        ::close(fd);
    }
    return stream;
}

bool lockedByWriter(int fd) noexcept {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(kWriterByte);
    probe.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void removeIfSame(const char* name, const FileState& file) noexcept {
    struct stat named;
    if (::lstat(name, &named) == 0 && static_cast<uint64_t>(named.st_dev) == file.device &&
        static_cast<uint64_t>(named.st_ino) == file.file)
        ::unlink(name);
}

std::FILE* createFresh(const char* name, std::FILE* profile) noexcept {
    struct stat like;
    if (::fstat(descriptorOf(profile), &like) != 0) return nullptr;
    const uint64_t forksBeforeOpen = common::forkSequence();
    const int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | kDescriptorFlags, kOwnerOnly);
    if (fd < 0) return nullptr;
    holdDescriptor(fd);
    // A child forked between the open and the hold has a copy that its fork
    // step does not close, and the lock taken next would be that child's
    // too, for as long as it lives, if this process died: it is not taken.
    if (!common::noForkSince(forksBeforeOpen)) {
        FileState state;
        if (stateOf(fd, state)) removeIfSame(name, state);
        releaseDescriptor(fd);
        ::close(fd);
        return nullptr;
    }
    // The profile's owner and, where this process may give it, its group;
    // else no group may read what only the profile's group may.
    mode_t mode = like.st_mode & kReadWriteBits;
    bool good = ok(platform::tryLockByte(fd, kWriterByte, true));
    struct stat made;
    good = good && ::fstat(fd, &made) == 0;
    if (good && made.st_uid != like.st_uid) good = ::fchown(fd, like.st_uid, static_cast<gid_t>(-1)) == 0;
    const bool sameGroup = good && (made.st_gid == like.st_gid || ::fchown(fd, static_cast<uid_t>(-1), like.st_gid) == 0);
    if (!sameGroup) mode &= static_cast<mode_t>(~kGroupBits);
    // Those the profile's access list lets read it may read this too; one
    // that cannot be carried leaves it narrower, never wider.
    if (good && sameGroup) (void)copyAttributes(descriptorOf(profile), fd);
    good = good && ::fchmod(fd, mode) == 0;
    std::FILE* stream = good ? ::fdopen(fd, "w+b") : nullptr;
    if (stream == nullptr) {
        FileState state;
        if (stateOf(fd, state)) removeIfSame(name, state);
        releaseDescriptor(fd);
        ::close(fd);
    }
    return stream;
}

Result syncFolderOf(const char* target) noexcept {
    char folder[kMaxPathSize];
    folderOf(target, folder);
    return platform::syncFolder(folder);
}

// The file systems stamp a change with the coarse clock, which moves once a
// tick: a change in the tick of the last one could keep its stamp. Where
// the stamp is later than the coarse clock, it was taken from the fine one,
// which the system does for a file whose change time was looked at since
// its last change: the next change gets a later stamp of itself.
Result waitPastChange(int fd) noexcept {
    for (;;) {
        struct stat info;
        timespec now{};
        if (::fstat(fd, &info) != 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return Result::Failed;
        if (now.tv_sec != info.st_ctim.tv_sec || now.tv_nsec != info.st_ctim.tv_nsec) return Result::Ok;
        if (CallDeadline::passed()) return Result::Busy;
        platform::sleepMicroseconds(200);
    }
}

// POSIX text mode is binary.
namespace {

// One try of openDraft: Busy where a fork came before the draft was held.
Result openDraftOnce(const char* target, Draft& draft) noexcept {
    draft = Draft{};
    char folder[kMaxPathSize];
    folderOf(target, folder);
    const uint64_t forksBeforeOpen = common::forkSequence();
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
        // No unnamed files here: a fresh name, locked and marked before it
        // holds a byte.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Result::Failed;
        for (int attempt = 0; fd < 0 && attempt < kNameAttempts; ++attempt) {
            draftName(draft.name, target, attempt);
            fd = ::open(draft.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
            if (fd < 0 && errno != EEXIST) return Result::Failed;
        }
        if (fd < 0) return Result::Failed;
        draft.named = true;
        draft.newFileMode = kNewFileRequest & ~currentUmask();
    }
    draft.stream = ::fdopen(fd, "w+b");
    holdDescriptor(fd);
    // A child forked before the hold keeps a copy that its fork step does
    // not close: locked now, the draft (the profile, once published) would
    // stay locked by that child if this process died. Not locked then.
    const bool forked = !common::noForkSince(forksBeforeOpen);
    if (forked || draft.stream == nullptr || !ok(platform::tryLockByte(fd, kWriterByte, true)) ||
        !markDraft(fd)) {
        releaseDescriptor(fd);
        if (draft.named) ::unlink(draft.name);
        draft.named = false;
        if (draft.stream != nullptr) {
            std::fclose(draft.stream);
        } else {
            ::close(fd);
        }
        draft.stream = nullptr;
        return forked ? Result::Busy : Result::Failed;
    }
    draft.inFolder = true;
    return Result::Ok;
}

}  // namespace

Result openDraft(const char* target, Draft& draft, bool) noexcept {
    for (int attempt = 0; attempt < kForkedDraftAttempts; ++attempt) {
        const Result opened = openDraftOnce(target, draft);
        if (opened != Result::Busy) return opened;
    }
    return Result::Failed;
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
            result = linkUnnamed(fd, target);
        } else if (::link(draft.name, target) != 0) {
            result = errno == EEXIST ? Result::Exists : Result::Failed;
        }
    } else {
        // The unnamed draft has a name only from here to the rename: a crash
        // between leaves it, marked, and the next call removes it.
        if (!draft.named && !ok(nameDraft(draft, target))) {
            result = Result::Failed;
        } else if (std::rename(draft.name, target) != 0) {
            // A mount point, another device, a name this process may not
            // replace: the rewrite goes in place.
            const int error = errno;
            result = error == EBUSY || error == EXDEV || error == EPERM || error == EACCES ? Result::Busy
                                                                                             : Result::Failed;
        } else {
            draft.named = false;  // the name is the target's now
        }
    }
    if (ok(result)) {
        // The marker goes with the name it marked; the access time is now.
        const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
        (void)::futimens(fd, times);
        // The change is made: a folder that fails to sync loses only its durability.
        (void)syncFolderOf(target);
    }
    // The content of a draft that cannot take the target's place goes over
    // the profile instead: it stays open, without a name.
    if (result == Result::Busy) {
        unnameDraft(draft);
        return result;
    }
    discardDraft(draft);
    return result;
}

std::FILE* scratchStream() noexcept { return std::tmpfile(); }

void unnameDraft(Draft& draft) noexcept {
    FileState state;
    if (draft.named && draft.stream != nullptr && stateOf(descriptorOf(draft.stream), state))
        removeIfSame(draft.name, state);
    draft.named = false;
}

void discardDraft(Draft& draft) noexcept {
    unnameDraft(draft);
    if (draft.stream != nullptr && draft.inFolder) releaseDescriptor(descriptorOf(draft.stream));
    if (draft.stream != nullptr) std::fclose(draft.stream);
    draft.stream = nullptr;
    draft.inFolder = false;
}

Result leftDraft(const char* name, uint32_t owner, bool remove) noexcept {
    const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | kDescriptorFlags);
    if (fd < 0) return errno == ENOENT ? Result::Missing : Result::Failed;
    struct stat info;
    FileState state;
    const bool left = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                      (info.st_uid == owner || info.st_uid == ::geteuid()) && info.st_atim.tv_sec == kMarkerSeconds &&
                      info.st_atim.tv_nsec == markerNanoseconds(info.st_ino) && !lockedByWriter(fd) &&
                      stateOf(fd, state);
    ::close(fd);
    if (left && remove) removeIfSame(name, state);
    return left ? Result::Ok : Result::Failed;
}

Marker setMarker(int fd, const char* name) noexcept {
    char folder[kMaxPathSize];
    folderOf(name, folder);
    struct stat info;
    if (name[0] != '/' || ::stat(folder, &info) != 0) return Marker::Failed;
    char value[kMaxPathSize + 40];
    const int length = std::snprintf(value, sizeof value, "%llx-%llx:%s", static_cast<unsigned long long>(info.st_dev),
                                     static_cast<unsigned long long>(info.st_ino), name);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof value) return Marker::Failed;
    if (::fsetxattr(fd, kMarkerName, value, static_cast<size_t>(length), 0) != 0)
        return noAttributes() ? Marker::Unsupported : Marker::Failed;
    // On the disk before the first byte of the copy: else a power loss
    // could keep the copy's bytes and lose what leads to their journal.
    if (::fsync(fd) == 0) return Marker::Set;
    (void)::fremovexattr(fd, kMarkerName);
    return Marker::Failed;
}

bool clearMarker(int fd) noexcept {
    // No sync: a marker that a power loss brings back beside a journal that
    // went leads to nothing, and one beside its journal to a copy already whole.
    return ::fremovexattr(fd, kMarkerName) == 0 || errno == ENODATA || noAttributes();
}

Marker markedJournal(int fd, const char* target, char* name) noexcept {
    char value[kMaxPathSize + 40];
    const ssize_t length = ::fgetxattr(fd, kMarkerName, value, sizeof value - 1);
    if (length < 0) {
        if (errno == ENODATA) return Marker::None;
        return noAttributes() ? Marker::Unsupported : Marker::Failed;
    }
    value[length] = '\0';
    unsigned long long device = 0, file = 0;
    int at = 0;
    if (std::sscanf(value, "%llx-%llx:%n", &device, &file, &at) != 2 || at <= 0 || value[at] != '/' ||
        std::strlen(value + at) >= kMaxPathSize)
        return Marker::Failed;
    std::strcpy(name, value + at);
    // The folder it names here must be the one the writer recorded: a name
    // in another mount namespace finds nothing to prove there.
    if (folderIs(name, device, file)) return Marker::Set;
    const char* own = std::strrchr(target, '/');
    const char* base = std::strrchr(name, '/');
    if (own == nullptr || !folderIs(target, device, file) ||
        static_cast<size_t>(own - target) + std::strlen(base) >= kMaxPathSize)
        return Marker::Failed;
    char moved[kMaxPathSize];
    std::snprintf(moved, sizeof moved, "%.*s%s", static_cast<int>(own - target), target, base);
    std::strcpy(name, moved);
    return Marker::Set;
}

void setUnnamedDrafts(bool allowed) noexcept { g_unnamedDrafts.store(allowed, std::memory_order_relaxed); }

}  // namespace qv::cfg
