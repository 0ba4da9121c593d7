#include "platform/platform.h"

#include <direct.h>
#include <io.h>
#include <unistd.h>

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

int stricmp(const char* a, const char* b) noexcept { return ::_stricmp(a, b); }

// The C runtime's own conversion already writes lower-case digits, a '-' only
// for negative decimal values and the unsigned 32-bit form otherwise.
char* itoa(int value, char* buf, int radix) noexcept { return ::_itoa(value, buf, radix); }

// mingw-w64's usleep takes any count, a second and more included.
void sleepMicroseconds(uint32_t usec) noexcept { ::usleep(static_cast<useconds_t>(usec)); }

}  // namespace qv::platform
