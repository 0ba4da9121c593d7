// Pieces every harness shares: a property check that stops the run as a
// crash, and whole-file helpers for the harnesses that work on files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// A broken property names itself and stops the run as a crash.
#define require(ok)                                                              \
    do {                                                                         \
        if (!(ok)) {                                                             \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #ok); \
            std::abort();                                                        \
        }                                                                        \
    } while (0)

namespace fuzzsupport {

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

}  // namespace fuzzsupport
