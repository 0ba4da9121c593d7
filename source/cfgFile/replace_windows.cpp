// SPDX-License-Identifier: MIT
// A profile's safe rewrite as Windows does it: the profile's final path is
// learnt from its handle, so every spelling of it (a link, a short name)
// meets the same lock, which LockFileEx takes on that handle; the library's
// own handles leave the file to be deleted (FILE_SHARE_DELETE), so that a
// draft written beside it takes its place by MoveFileEx, which writes
// through, where the system lets it; else the rewrite goes in place.
#include "cfgFile/replace.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::cfg {

namespace {

constexpr int kNameAttempts = 64;
std::atomic<unsigned long> g_scratchCount{0};

constexpr int kNewFileFlags = _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT;
constexpr int kNewFileMode = _S_IREAD | _S_IWRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The content is on the disk (_commit) before the move; the move itself
// returns only once it is on the disk too.
constexpr DWORD kMoveFlags = MOVEFILE_WRITE_THROUGH;
// A named draft is made hidden and a system file, its marker, which it
// carries from its first moment; the file takes the profile's attributes
// once it is the profile. (Times would not do: the systems set a file's
// access time of themselves.)
constexpr DWORD kMarker = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

HANDLE handleOf(int fd) noexcept { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }
HANDLE handleOf(std::FILE* stream) noexcept { return handleOf(::_fileno(stream)); }

uint64_t fileIdOf(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
    return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

bool sameFile(HANDLE a, HANDLE b) noexcept {
    BY_HANDLE_FILE_INFORMATION x, y;
    return ::GetFileInformationByHandle(a, &x) != 0 && ::GetFileInformationByHandle(b, &y) != 0 &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && fileIdOf(x) == fileIdOf(y);
}

// A descriptor over a handle of the library's own; -1 (the handle closed) when none.
int descriptorOver(HANDLE h, bool readOnly) noexcept {
    if (h == INVALID_HANDLE_VALUE) return -1;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (readOnly ? _O_RDONLY : 0));
    if (fd < 0) ::CloseHandle(h);
    return fd;
}

// The handle's file as the system names it finally: links and short names
// resolved, without the "\\?\" that marks a long path.
bool finalPathOf(HANDLE h, char* target) noexcept {
    char path[kMaxPathSize];
    const DWORD length = ::GetFinalPathNameByHandleA(h, path, sizeof path, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= sizeof path) return false;
    const char* from = path;
    if (std::strncmp(path, "\\\\?\\UNC\\", 8) == 0) {
        from = path + 6;
        path[6] = '\\';
    } else if (std::strncmp(path, "\\\\?\\", 4) == 0) {
        from = path + 4;
    }
    std::snprintf(target, kMaxPathSize, "%s", from);
    return true;
}

}  // namespace

uint64_t draftSeed() noexcept { return (static_cast<uint64_t>(::_getpid()) << 32) ^ ::GetTickCount64(); }

namespace {

HANDLE createNew(const char* name, DWORD attributes = FILE_ATTRIBUTE_NORMAL) noexcept {
    return ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, attributes, nullptr);
}

}  // namespace

// Each look opens the profile, and Wine keeps the descriptor of every
// handle of a file closed while any lock on that file stands: writers that
// waited in turn and looked every few polls ran the one wineserver out of
// descriptors, and every open of every process failed then
// (ERROR_TOO_MANY_OPEN_FILES). A path here comes to name another file only
// where another program replaced it, which the look after the lock sees.
const uint32_t kPollsPerNameLook = 2048;

bool stateOf(int fd, FileState& state) noexcept {
    HANDLE h = handleOf(fd);
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (h == INVALID_HANDLE_VALUE || ::GetFileInformationByHandle(h, &info) == 0 ||
        ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) == 0)
        return false;
    state.device = info.dwVolumeSerialNumber;
    state.file = fileIdOf(info);
    state.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    state.changed = basic.ChangeTime.QuadPart;
    state.owner = 0;
    state.links = info.nNumberOfLinks;
    state.regular = ::GetFileType(h) == FILE_TYPE_DISK &&
                    (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    return true;
}

uint32_t callerId() noexcept { return 0; }

Result openProfile(const char* path, bool update, std::FILE*& stream, char* target) noexcept {
    stream = nullptr;
    if (path == nullptr || path[0] == '\0' || ::_fullpath(target, path, kMaxPathSize) == nullptr)
        return Result::Failed;
    const DWORD access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
    // Shared for deletion too, so that a writer may put a new file in its
    // place while readers hold it open.
    HANDLE h = ::CreateFileA(target, access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? Result::Missing : Result::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileType(h) != FILE_TYPE_DISK || ::GetFileInformationByHandle(h, &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(h);
        return Result::Failed;
    }
    // A writer works at the file's final name, whatever spelling reached it;
    // a reader that cannot learn it reads what it opened all the same.
    char final[kMaxPathSize];
    if (finalPathOf(h, final)) {
        std::memcpy(target, final, std::strlen(final) + 1);
    } else if (update) {
        ::CloseHandle(h);
        return Result::Failed;
    }
    const int fd = descriptorOver(h, !update);
    if (fd < 0) return Result::Failed;
    stream = ::_fdopen(fd, update ? "r+b" : "rb");
    if (stream == nullptr) {
        ::_close(fd);
        return Result::Failed;
    }
    return Result::Ok;
}

Result resolveMissing(const char* path, char* target) noexcept {
    if (path == nullptr || path[0] == '\0') return Result::Failed;
    return ::_fullpath(target, path, kMaxPathSize) == nullptr ? Result::Failed : Result::Ok;
}

bool namesProfile(const char* target, std::FILE* profile) noexcept {
    HANDLE named = ::CreateFileA(target, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    const bool same = sameFile(named, handleOf(profile));
    ::CloseHandle(named);
    return same;
}

std::FILE* openBeside(const char* name, FileState& state) noexcept {
    state = FileState{};
    HANDLE h = ::CreateFileA(name, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) state.links = 1;
        return nullptr;
    }
    const int fd = descriptorOver(h, true);
    if (fd < 0) {
        state.links = 1;
        return nullptr;
    }
    std::FILE* stream = nullptr;
    if (stateOf(fd, state) && state.regular && state.links == 1) stream = ::_fdopen(fd, "rb");

    if (stream == nullptr) {
        if (state.links == 0) state.links = 1;
        ::_close(fd);
    }
    return stream;
}

bool lockedByWriter(int fd) noexcept {
    const Result got = platform::tryLockByte(fd, kWriterByte, true);
    if (ok(got)) platform::unlockByte(fd, kWriterByte);
    return got == Result::Busy;
}

void removeIfSame(const char* name, const FileState& file) noexcept {
    HANDLE named = ::CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    const bool same = ::GetFileInformationByHandle(named, &info) != 0 && info.dwVolumeSerialNumber == file.device &&
                      fileIdOf(info) == file.file;
    ::CloseHandle(named);
    if (same) ::DeleteFileA(name);
}

// Windows has no owner or mode bits to hand on beyond read-only, and a
// read-only profile could not have been opened for update.
std::FILE* createFresh(const char* name, std::FILE*) noexcept {
    HANDLE h = createNew(name);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = descriptorOver(h, false);
    if (fd < 0) {
        ::DeleteFileA(name);
        return nullptr;
    }
    holdDescriptor(fd);
    std::FILE* stream = ok(platform::tryLockByte(fd, kWriterByte, true)) ? ::_fdopen(fd, "w+b") : nullptr;
    if (stream == nullptr) {
        releaseDescriptor(fd);
        ::_close(fd);
        ::DeleteFileA(name);
    }
    return stream;
}

// Moves write through of themselves.
Result syncFolderOf(const char*) noexcept { return Result::Ok; }

Result waitPastChange(int fd) noexcept {
    for (;;) {
        FileState state;
        if (!stateOf(fd, state)) return Result::Failed;
        FILETIME now;
        ::GetSystemTimeAsFileTime(&now);
        const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
        if (ticks > state.changed) return Result::Ok;
        if (CallDeadline::passed()) return Result::Busy;
        platform::sleepMicroseconds(200);
    }
}

// The C runtime reads a file it writes through a stream now and then,
// which sets its access time, the draft's marker: the new content is
// written to a scratch file first, and the named draft is made, marked and
// filled through its handle alone when it is published.
Result openDraft(const char*, Draft& draft, bool textMode) noexcept {
    draft = Draft{};
    draft.stream = scratchStream();
    if (draft.stream == nullptr) return Result::Failed;
    if (textMode) ::_setmode(::_fileno(draft.stream), _O_TEXT);
    draft.inFolder = true;
    return Result::Ok;
}

// The writers' lock is the profile's own handle, which stays open while
// the content changes: Windows does not replace a file that is open, so a
// rewrite goes over the profile, journaled, and owner, attributes, access
// lists and other names all stay as they are.
Result adoptProfile(Draft&, std::FILE*) noexcept { return Result::Failed; }

Result adoptNewFile(Draft& draft) noexcept {
    draft.newFileMode = FILE_ATTRIBUTE_ARCHIVE;
    return Result::Ok;
}

namespace {

// Makes the named draft beside target from the scratch content: fresh,
// locked, marked, on the disk. Its handle, or INVALID_HANDLE_VALUE with
// nothing left.
HANDLE fillDraft(Draft& draft, const char* target) noexcept {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; h == INVALID_HANDLE_VALUE && attempt < kNameAttempts; ++attempt) {
        draftName(draft.name, target, attempt);
        h = createNew(draft.name, kMarker);
        const DWORD error = ::GetLastError();
        if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
    if (h == INVALID_HANDLE_VALUE) return h;
    OVERLAPPED byte{};
    byte.Offset = static_cast<DWORD>(kWriterByte);
    byte.OffsetHigh = static_cast<DWORD>(kWriterByte >> 32);
    // Read back as written: a text-mode draft's CR LF stays.
    bool good = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte) != 0 &&
                std::fseek(draft.stream, 0, SEEK_SET) == 0 && ::_setmode(::_fileno(draft.stream), _O_BINARY) != -1;
    char block[16384];
    size_t got;
    while (good && (got = std::fread(block, 1, sizeof block, draft.stream)) != 0) {
        DWORD written = 0;
        good = ::WriteFile(h, block, static_cast<DWORD>(got), &written, nullptr) != 0 && written == got;
    }
    good = good && std::ferror(draft.stream) == 0 && ::FlushFileBuffers(h) != 0;
    if (good) return h;
    ::CloseHandle(h);
    ::DeleteFileA(draft.name);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

// The draft is on the disk before it takes the profile's name, and the
// move writes through (see overwriteJournaled for the whole order).
Result publishDraft(Draft& draft, const char* target, bool replace) noexcept {
    if (std::fflush(draft.stream) != 0 || std::ferror(draft.stream) != 0) {
        discardDraft(draft);
        return Result::Failed;
    }
    HANDLE h = fillDraft(draft, target);
    if (h == INVALID_HANDLE_VALUE) {
        discardDraft(draft);
        return Result::Failed;
    }
    const DWORD flags = kMoveFlags | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    const bool moved = ::MoveFileExA(draft.name, target, flags) != 0;
    const DWORD error = ::GetLastError();
    if (moved) {
        // The marker goes with the name it marked: the profile's own
        // attributes instead (zero times stay as they are).
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = draft.newFileMode != 0 ? draft.newFileMode : FILE_ATTRIBUTE_NORMAL;
        (void)::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
    ::CloseHandle(h);
    if (moved) {
        discardDraft(draft);
        return Result::Ok;
    }
    ::DeleteFileA(draft.name);
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
        discardDraft(draft);
        return Result::Exists;
    }
    // A target that a program holds open (the library's own writer among
    // them, where the system will not replace an open file), or one on
    // another volume: the content goes over it in place instead, journaled.
    if (replace && (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                    error == ERROR_NOT_SAME_DEVICE || error == ERROR_LOCK_VIOLATION))
        return Result::Busy;
    discardDraft(draft);
    return Result::Failed;
}

// tmpfile may hand two processes the same file and wants the drive's root
// folder: the scratch file is made in the user's temporary folder instead,
// exclusively, and removed by the system when it is closed.
std::FILE* scratchStream() noexcept {
    char folder[MAX_PATH + 1];
    const DWORD length = ::GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return nullptr;
    const unsigned long process = static_cast<unsigned long>(::_getpid());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char name[kMaxPathSize];
        const unsigned long count = g_scratchCount.fetch_add(1, std::memory_order_relaxed);
        const int written = std::snprintf(name, sizeof name, "%sqvscratch-%lx-%lx", folder, process, count);
        if (written < 0 || static_cast<size_t>(written) >= sizeof name) return nullptr;
        const int fd = ::_open(name, kNewFileFlags | _O_TEMPORARY, kNewFileMode);
        if (fd < 0) {
            // Taken, or an earlier one of that name not yet gone: the next name.
            if (errno == EEXIST || errno == EACCES) continue;
            return nullptr;
        }
        std::FILE* stream = ::_fdopen(fd, "w+b");
        if (stream == nullptr) ::_close(fd);
        return stream;
    }
    return nullptr;
}

// The content waits nameless until it is published.
void unnameDraft(Draft&) noexcept {}


void discardDraft(Draft& draft) noexcept {
    if (draft.stream != nullptr) std::fclose(draft.stream);
    draft.stream = nullptr;
    draft.inFolder = false;
}

// Windows has no owners to look at.
Result leftDraft(const char* name, uint32_t, bool remove) noexcept {
    HANDLE h = ::CreateFileA(name, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Result::Missing : Result::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    OVERLAPPED byte{};
    byte.Offset = static_cast<DWORD>(kWriterByte);
    byte.OffsetHigh = static_cast<DWORD>(kWriterByte >> 32);
    bool left = ::GetFileInformationByHandle(h, &info) != 0 && ::GetFileType(h) == FILE_TYPE_DISK &&
                info.nNumberOfLinks == 1 &&
                (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                (info.dwFileAttributes & kMarker) == kMarker;
    // No live writer holds it.
    left = left && ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte) != 0;
    if (left) ::UnlockFileEx(h, 0, 1, 0, &byte);
    ::CloseHandle(h);
    if (left && remove) ::DeleteFileA(name);
    return left ? Result::Ok : Result::Failed;
}

// Windows makes no unnamed files: every draft is named.
void setUnnamedDrafts(bool) noexcept {}

// No user attributes here: a copy in place goes unmarked, and every name of
// the profile in the journal's folder finds its journal.
Marker setMarker(int, const char*) noexcept { return Marker::Unsupported; }
bool clearMarker(int) noexcept { return true; }
Marker markedJournal(int, const char*, char*) noexcept { return Marker::Unsupported; }

}  // namespace qv::cfg
