// SPDX-License-Identifier: MIT
// Pieces every harness shares: a property check that stops the run as a
// crash, whole-file helpers for the harnesses that work on files, and a
// capture of what a call prints on standard output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

// A broken property names itself and stops the run as a crash.
#define require(ok)                                                              \
    do {                                                                         \
        if (!(ok)) {                                                             \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #ok); \
            std::abort();                                                        \
        }                                                                        \
    } while (0)

namespace fuzzsupport {

// The descriptor the next open would take: a call that left a stream open
// moves it up.
inline int lowestFreeDescriptor() {
    std::FILE* probe = std::fopen("/dev/null", "rb");
    require(probe != nullptr);
    const int fd = fileno(probe);
    std::fclose(probe);
    return fd;
}

// A new folder of the harness's own under $TMPDIR (or /tmp), named after it.
inline std::string makeScratchDir(const char* harness) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string templ =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-" + harness + "-fuzz-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    require(mkdtemp(name.data()) != nullptr);
    return name.data();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    require(f != nullptr);
    require(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    require(std::fclose(f) == 0);
}

inline std::string readFile(const std::string& path) {
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    require(f != nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

// Runs fn with file descriptor 1 sent to a temporary file and returns the
// bytes it printed there.
template <typename Fn>
std::string captureStdout(Fn&& fn) {
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    require(sink != nullptr);
    const int saved = dup(1);
    require(saved >= 0 && dup2(fileno(sink), 1) == 1);
    fn();
    std::fflush(stdout);
    require(dup2(saved, 1) == 1);
    close(saved);
    std::rewind(sink);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) out.append(buf, n);
    std::fclose(sink);
    return out;
}

}  // namespace fuzzsupport
