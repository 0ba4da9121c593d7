#include "platform/platform.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <unistd.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::platform {

// Mode 0 of _access tests existence only, for files and directories alike.
constexpr int kExistenceOnly = 0;

int access(const char* path) noexcept { return ::_access(path, kExistenceOnly) == 0 ? 0 : -1; }

// Windows directories have no permission bits to give.
int mkdir(const char* path) noexcept { return ::_mkdir(path) == 0 ? 0 : -1; }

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

int stricmp(const char* a, const char* b) noexcept { return ::_stricmp(a, b); }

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

void wakeOneWaiter(std::atomic<uint32_t>& word) noexcept {
    ::WakeByAddressSingle(reinterpret_cast<PVOID>(&word));
}

namespace {

// The new file is named after the target, the process and a count of this
// process's replacements, so that writers in several threads or processes do
// not meet; _O_EXCL makes sure, and a name that is taken all the same is
// followed by the next.
constexpr char kTempNameFormat[] = "%s.%lx-%lx~";
constexpr int kTempNameAttempts = 64;
std::atomic<unsigned long> g_replacementCount{0};

constexpr int kNewFileFlags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT;
constexpr int kNewFileMode = _S_IREAD | _S_IWRITE;

// The content is on the disk (_commit) before the move; the move itself
// returns only once it is on the disk too.
constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

int openNewFile(Replacement& replacement) noexcept {
    const unsigned long process = static_cast<unsigned long>(::_getpid());
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        const unsigned long count = g_replacementCount.fetch_add(1, std::memory_order_relaxed);
        const int length = std::snprintf(replacement.temp, sizeof replacement.temp,
                                         kTempNameFormat, replacement.target, process, count);
        if (length < 0 || static_cast<size_t>(length) >= sizeof replacement.temp) return -1;
        const int fd = ::_open(replacement.temp, kNewFileFlags, kNewFileMode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

int beginReplace(const char* path, Replacement& replacement) noexcept {
    replacement.stream = nullptr;
    replacement.temp[0] = '\0';
    if (path == nullptr || ::_fullpath(replacement.target, path, sizeof replacement.target) == nullptr)
        return -1;
    // Only a regular file may be swapped for a new one: a device named as a
    // profile must not become a plain file.
    struct _stat64 info;
    if (::_stat64(replacement.target, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return -1;
    const int fd = openNewFile(replacement);
    if (fd < 0) {
        replacement.temp[0] = '\0';
        return -1;
    }
    replacement.stream = ::_fdopen(fd, "wb");
    if (replacement.stream == nullptr) {
        ::_close(fd);
        ::_unlink(replacement.temp);
        replacement.temp[0] = '\0';
        return -1;
    }
    return 0;
}

// Windows has no owner or mode bits to hand on beyond read-only, and a
// read-only target could not have been opened for update: the new file keeps
// the permissions that its folder gives it, as a file the writer created would.
int commitReplace(Replacement& replacement) noexcept {
    std::FILE* stream = replacement.stream;
    replacement.stream = nullptr;
    if (stream == nullptr) return -1;
    bool ok = std::fflush(stream) == 0 && std::ferror(stream) == 0 &&
              ::_commit(::_fileno(stream)) == 0;
    // A failed close can lose buffered data, so it counts as a failure too.
    ok = std::fclose(stream) == 0 && ok;
    ok = ok && ::MoveFileExA(replacement.temp, replacement.target, kMoveFlags) != 0;
    if (!ok) {
        ::_unlink(replacement.temp);
        replacement.temp[0] = '\0';
        return -1;
    }
    return 0;
}

void abandonReplace(Replacement& replacement) noexcept {
    if (replacement.stream != nullptr) std::fclose(replacement.stream);
    replacement.stream = nullptr;
    if (replacement.temp[0] != '\0') ::_unlink(replacement.temp);
    replacement.temp[0] = '\0';
}

}  // namespace qv::platform
