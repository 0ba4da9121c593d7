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

namespace {

// Drafts are named "<profile>.qvnew-" and six letters or digits: nothing
// else makes such names, so a stale one can be told from any other file.
constexpr char kDraftInfix[] = ".qvnew-";
constexpr size_t kDraftLetterCount = 6;
constexpr char kNameAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 64;
std::atomic<unsigned long> g_draftCount{0};

constexpr int kNewFileFlags = _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT;
constexpr int kNewFileMode = _S_IREAD | _S_IWRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The content is on the disk (_commit) before the move; the move itself
// returns only once it is on the disk too.
constexpr DWORD kMoveFlags = MOVEFILE_WRITE_THROUGH;

// Locks of one file taken through two handles of one process exclude each
// other on Windows, but not every emulation agrees: writers of this process
// also take turns here.
pthread_mutex_t g_writers = PTHREAD_MUTEX_INITIALIZER;

HANDLE handleOf(int fd) noexcept { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool sameFile(HANDLE a, HANDLE b) noexcept {
    BY_HANDLE_FILE_INFORMATION x, y;
    return ::GetFileInformationByHandle(a, &x) != 0 && ::GetFileInformationByHandle(b, &y) != 0 &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

bool isDraftOf(const char* entry, const char* base) noexcept {
    const size_t baseLength = std::strlen(base);
    if (_strnicmp(entry, base, baseLength) != 0) return false;
    entry += baseLength;
    if (_strnicmp(entry, kDraftInfix, sizeof kDraftInfix - 1) != 0) return false;
    entry += sizeof kDraftInfix - 1;
    if (std::strlen(entry) != kDraftLetterCount) return false;
    for (; *entry != '\0'; ++entry) {
        if (std::strchr(kNameAlphabet, *entry) == nullptr) return false;
    }
    return true;
}

const char* lastSeparator(const char* path) noexcept {
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    return slash > backslash ? slash : backslash;
}

}  // namespace

int resolve(const char* path, char* target) noexcept {
    if (path == nullptr || path[0] == '\0') return -1;
    return ::_fullpath(target, path, kMaxPathSize) == nullptr ? -1 : 0;
}

std::FILE* openRegular(const char* path, bool update, int& status) noexcept {
    status = -1;
    const DWORD access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
    // Shared for deletion too, so that a writer may put a new file in its
    // place while readers hold it open.
    HANDLE h = ::CreateFileA(path, access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) status = kMissing;
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileType(h) != FILE_TYPE_DISK || ::GetFileInformationByHandle(h, &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), update ? 0 : _O_RDONLY);
    if (fd < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(fd, update ? "r+b" : "rb");
    if (stream == nullptr) {
        ::_close(fd);
        return nullptr;
    }
    status = 0;
    return stream;
}

int lockFile(int fd, bool exclusive) noexcept {
    if (exclusive) pthread_mutex_lock(&g_writers);
    OVERLAPPED whole{};
    if (::LockFileEx(handleOf(fd), exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD,
                     &whole) != 0)
        return 0;
    if (exclusive) pthread_mutex_unlock(&g_writers);
    return -1;
}

void unlockFile(int fd, bool exclusive) noexcept {
    OVERLAPPED whole{};
    ::UnlockFileEx(handleOf(fd), 0, MAXDWORD, MAXDWORD, &whole);
    if (exclusive) pthread_mutex_unlock(&g_writers);
}

bool namesFile(const char* path, int fd) noexcept {
    HANDLE named = ::CreateFileA(path, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    const bool same = sameFile(named, handleOf(fd));
    ::CloseHandle(named);
    return same;
}

int reserve(int fd, int32_t size) noexcept {
    const long old = ::_filelength(fd);
    if (size < 0 || old < 0) return -1;
    if (old >= size) return 0;
    if (::_chsize(fd, size) == 0) return 0;
    ::_chsize(fd, old);
    return -1;
}

int syncFile(int fd) noexcept { return ::_commit(fd) == 0 ? 0 : -1; }

int openDraft(const char* target, Draft& draft, bool textMode) noexcept {
    draft = Draft{};
    const unsigned long process = static_cast<unsigned long>(::_getpid());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        unsigned long long seed = (static_cast<unsigned long long>(process) << 32) ^
                                  (g_draftCount.fetch_add(1, std::memory_order_relaxed) * 2654435761ull) ^
                                  ::GetTickCount();
        char letters[kDraftLetterCount + 1];
        for (size_t i = 0; i < kDraftLetterCount; ++i) {
            letters[i] = kNameAlphabet[seed % (sizeof kNameAlphabet - 1)];
            seed /= sizeof kNameAlphabet - 1;
        }
        letters[kDraftLetterCount] = '\0';
        const int length = std::snprintf(draft.name, sizeof draft.name, "%s%s%s", target, kDraftInfix, letters);
        if (length < 0 || static_cast<size_t>(length) >= sizeof draft.name) return -1;
        const int fd = ::_open(draft.name, kNewFileFlags, kNewFileMode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (textMode) ::_setmode(fd, _O_TEXT);
        draft.stream = ::_fdopen(fd, textMode ? "w+" : "w+b");
        if (draft.stream == nullptr) {
            ::_close(fd);
            ::_unlink(draft.name);
            return -1;
        }
        draft.named = true;
        draft.inFolder = true;
        return 0;
    }
    return -1;
}

// Windows has no owner or mode bits to hand on beyond read-only, and a
// read-only profile could not have been opened for update; other names of
// the profile would lose it, though.
int adoptProfile(Draft&, int profileFd) noexcept {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handleOf(profileFd), &info) == 0) return -1;
    return info.nNumberOfLinks == 1 ? 0 : -1;
}

int adoptNewFile(Draft&) noexcept { return 0; }

int publishDraft(Draft& draft, const char* target, bool replace) noexcept {
    std::FILE* stream = draft.stream;
    draft.stream = nullptr;
    bool ok = std::fflush(stream) == 0 && std::ferror(stream) == 0 && ::_commit(::_fileno(stream)) == 0;
    // A failed close can lose buffered data, so it counts as a failure too.
    ok = std::fclose(stream) == 0 && ok;
    if (!ok) {
        discardDraft(draft);
        return -1;
    }
    const DWORD flags = kMoveFlags | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (::MoveFileExA(draft.name, target, flags) != 0) {
        draft.named = false;
        discardDraft(draft);
        return 0;
    }
    const DWORD error = ::GetLastError();
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
        discardDraft(draft);
        return kExists;
    }
    // A target held open without leave to be replaced: the content goes
    // over it in place instead.
    if (replace && (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED)) {
        draft.stream = std::fopen(draft.name, "rb");
        if (draft.stream != nullptr) return kBusy;
    }
    discardDraft(draft);
    return -1;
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
        const unsigned long count = g_draftCount.fetch_add(1, std::memory_order_relaxed);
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
    char pattern[kMaxPathSize];
    const int length = std::snprintf(pattern, sizeof pattern, "%s%s*", target, kDraftInfix);
    if (length < 0 || static_cast<size_t>(length) >= sizeof pattern) return;
    const char* separator = lastSeparator(target);
    if (separator == nullptr) return;
    const size_t folderLength = static_cast<size_t>(separator - target) + 1;
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        char stale[kMaxPathSize];
        if (!isDraftOf(found.cFileName, separator + 1) ||
            folderLength + std::strlen(found.cFileName) >= sizeof stale)
            continue;
        std::memcpy(stale, target, folderLength);
        std::strcpy(stale + folderLength, found.cFileName);
        ::DeleteFileA(stale);
    } while (::FindNextFileA(search, &found) != 0);
    ::FindClose(search);
}

}  // namespace qv::platform
