#include "platform/platform.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace qv::platform {

int access(const char* path) noexcept { return ::access(path, F_OK) == 0 ? 0 : -1; }

int mkdir(const char* path) noexcept { return ::mkdir(path, 0777) == 0 ? 0 : -1; }

int fileno(std::FILE* stream) noexcept { return ::fileno(stream); }

int chsize(int fd, int32_t size) noexcept {
    if (size < 0) return -1;
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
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

}  // namespace qv::platform
