// SPDX-License-Identifier: MIT
// A profile's safe rewrite as Windows does it: the library's own handles
// leave the profile to be deleted (FILE_SHARE_DELETE), so that a draft
// written beside it takes its place by MoveFileEx, which writes through.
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

HANDLE handleOf(int fd) noexcept { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }
HANDLE handleOf(std::FILE* stream) noexcept { return handleOf(::_fileno(stream)); }

bool sameFile(HANDLE a, HANDLE b) noexcept {
    BY_HANDLE_FILE_INFORMATION x, y;
    return ::GetFileInformationByHandle(a, &x) != 0 && ::GetFileInformationByHandle(b, &y) != 0 &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

const char* lastSeparator(const char* path) noexcept {
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    return slash > backslash ? slash : backslash;
}

// A descriptor over a handle of the library's own; -1 (the handle closed) when none.
int descriptorOver(HANDLE h, bool readOnly) noexcept {
    if (h == INVALID_HANDLE_VALUE) return -1;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), readOnly ? _O_RDONLY : 0);
    if (fd < 0) ::CloseHandle(h);
    return fd;
}

}  // namespace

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

bool sharesItsFile(std::FILE*) noexcept { return false; }

bool namesProfile(const char* target, std::FILE* profile) noexcept {
    if (profile == nullptr) return true;
    HANDLE named = ::CreateFileA(target, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    const bool same = sameFile(named, handleOf(profile));
    ::CloseHandle(named);
    return same;
}

// Windows has no owner or mode bits to hand on beyond read-only: a lock
// file that a writer could not open for writing is one it may not use.
int openLockFile(const char* target, std::FILE*, bool writer) noexcept {
    char name[kMaxPathSize];
    if (!siblingName(name, target, Sibling::Lock)) return -1;
    HANDLE h = ::CreateFileA(name, GENERIC_READ | (writer ? GENERIC_WRITE : 0), kShareAll, nullptr,
                             writer ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return descriptorOver(h, !writer);
}

void closeLockFile(int fd) noexcept {
    if (fd >= 0) ::_close(fd);
}

std::FILE* createJournal(const char* target, std::FILE*) noexcept {
    char name[kMaxPathSize];
    if (!siblingName(name, target, Sibling::Journal)) return nullptr;
    HANDLE h = ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    const int fd = descriptorOver(h, false);
    if (fd < 0) return nullptr;
    std::FILE* journal = ::_fdopen(fd, "w+b");
    if (journal == nullptr) {
        ::_close(fd);
        ::DeleteFileA(name);
    }
    return journal;
}

Result syncFolderOf(const char*) noexcept { return Result::Ok; }

Result openDraft(const char* target, Draft& draft, bool textMode) noexcept {
    draft = Draft{};
    if (!siblingName(draft.name, target, Sibling::Draft)) return Result::Failed;
    // Only a writer that holds the writers' lock uses the draft name, so
    // one found now is stale.
    ::DeleteFileA(draft.name);
    const int fd = ::_open(draft.name, kNewFileFlags, kNewFileMode);
    if (fd < 0) return Result::Failed;
    if (textMode) ::_setmode(fd, _O_TEXT);
    draft.stream = ::_fdopen(fd, textMode ? "w+" : "w+b");
    if (draft.stream == nullptr) {
        ::_close(fd);
        ::_unlink(draft.name);
        return Result::Failed;
    }
    draft.named = true;
    draft.inFolder = true;
    return Result::Ok;
}

// Windows has no owner or mode bits to hand on beyond read-only, and a
// read-only profile could not have been opened for update; other names of
// the profile would lose it, though.
Result adoptProfile(Draft&, std::FILE* profile) noexcept {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handleOf(profile), &info) == 0) return Result::Failed;
    return info.nNumberOfLinks == 1 ? Result::Ok : Result::Failed;
}

Result adoptNewFile(Draft&) noexcept { return Result::Ok; }

// The draft is on the disk (_commit) before it takes the profile's name,
// and the move writes through (see overwriteJournaled for the whole order).
Result publishDraft(Draft& draft, const char* target, bool replace) noexcept {
    std::FILE* stream = draft.stream;
    draft.stream = nullptr;
    bool good = std::fflush(stream) == 0 && std::ferror(stream) == 0 && ::_commit(::_fileno(stream)) == 0;
    // A failed close can lose buffered data, so it counts as a failure too.
    good = std::fclose(stream) == 0 && good;
    if (!good) {
        discardDraft(draft);
        return Result::Failed;
    }
    const DWORD flags = kMoveFlags | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (::MoveFileExA(draft.name, target, flags) != 0) {
        draft.named = false;
        discardDraft(draft);
        return Result::Ok;
    }
    const DWORD error = ::GetLastError();
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
        discardDraft(draft);
        return Result::Exists;
    }
    // A target that another program holds open without leave to delete it:
    // the content goes over it in place instead, journaled.
    if (replace && (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED)) {
        draft.stream = std::fopen(draft.name, "r+b");
        if (draft.stream != nullptr) return Result::Busy;
    }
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
            if (errno == EEXIST) continue;
            return nullptr;
        }
        std::FILE* stream = ::_fdopen(fd, "w+b");
        if (stream == nullptr) ::_close(fd);
        return stream;
    }
    return nullptr;
}

void discardDraft(Draft& draft) noexcept {
    if (draft.stream != nullptr) std::fclose(draft.stream);
    draft.stream = nullptr;
    if (draft.named) ::_unlink(draft.name);
    draft.named = false;
    draft.inFolder = false;
}

void removeStaleDrafts(const char* target) noexcept {
    char name[kMaxPathSize];
    if (siblingName(name, target, Sibling::Draft)) ::DeleteFileA(name);
    char pattern[kMaxPathSize];
    if (!numberedDraftPattern(pattern, target)) return;
    const char* separator = lastSeparator(target);
    if (separator == nullptr) return;
    const size_t folderLength = static_cast<size_t>(separator - target) + 1;
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        char stale[kMaxPathSize];
        if (!isNumberedDraftOf(found.cFileName, separator + 1) ||
            folderLength + std::strlen(found.cFileName) >= sizeof stale)
            continue;
        std::memcpy(stale, target, folderLength);
        std::strcpy(stale + folderLength, found.cFileName);
        ::DeleteFileA(stale);
    } while (::FindNextFileA(search, &found) != 0);
    ::FindClose(search);
}

bool hasDraft(const char* target) noexcept {
    char name[kMaxPathSize];
    return siblingName(name, target, Sibling::Draft) && ::GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

// Windows makes no unnamed files: every draft is named.
void setUnnamedDrafts(bool) noexcept {}

}  // namespace qv::cfg
