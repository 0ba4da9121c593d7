// SPDX-License-Identifier: MIT
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#endif

namespace qvtest {

// The folder is named after the running test, or "qv" when none is running, and a random number
// keeps runs of the same test apart. A folder that cannot be made throws.
TempDir::TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "qv";
    for (auto& c : name)
        if (c == '/') c = '_';
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("qvtest-" + name + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // An exception leaving a destructor would end the process, so a failed removal is ignored and
    // the folder stays.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string p = file(name);
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // its path is returned. Binary mode keeps line ends as given.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

std::string TempDir::fixture(const std::string& name) const {
    std::string p = file(name);
    std::filesystem::copy_file(std::filesystem::path(QV_TEST_FIXTURES) / name, p,
                               std::filesystem::copy_options::overwrite_existing);
    return p;
}

std::FILE* temporaryStream() {
#ifdef _WIN32
    // A name of this process's own, made exclusively; the runtime removes the
    // file when its last descriptor closes.
    constexpr int kAttempts = 100;
    constexpr int kFlags =
        _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT;
    // Shared by all threads, so no two calls in this process try the same number.
    static std::atomic<unsigned> count{0};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::filesystem::path name =
            std::filesystem::temp_directory_path() /
            ("qvtest-" + std::to_string(_getpid()) + "-" + std::to_string(count++) + ".tmp");
        const int fd = _wopen(name.c_str(), kFlags, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            std::FILE* stream = _fdopen(fd, "w+b");
            // A successful _fdopen hands the descriptor to the stream; after a failed one it is
            // still ours to close.
            if (stream == nullptr) _close(fd);
            return stream;
        }
        // Only a taken name is worth another attempt; other errors would likely repeat.
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
#else
    return std::tmpfile();
#endif
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // An unopened file inserts nothing, so a missing file and an empty one look alike.
    s << in.rdbuf();
    return s.str();
}

namespace {
constexpr char kLockSuffix[] = ".qvlock";
bool isLockFile(const std::string& name) {
    const size_t n = sizeof kLockSuffix - 1;
    // The strict comparison leaves out a file named just ".qvlock": something must precede the
    // 7-character suffix.
    return name.size() > n && name.compare(name.size() - n, n, kLockSuffix) == 0;
}
}  // namespace

std::set<std::string> namesBesideLocks(const std::filesystem::path& folder) {
    std::set<std::string> names;
    // Unlike allNamesIn, this throws when the folder cannot be opened, so a wrong path does not
    // pass for an empty folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        names.insert(name);
    }
    return names;
}

std::set<std::string> lockFilesOf(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (isLockFile(name)) names.insert(name);
    }
    return names;
}

}  // namespace qvtest
