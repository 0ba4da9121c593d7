// SPDX-License-Identifier: MIT
// The whole-file exports under generated contents and paths.
//
// The input's first byte picks the path: the test file, a file in a folder
// that does not exist, the folder itself, or none (NULL); the rest is the
// contents. A write to the test file must leave exactly those bytes, whose
// size, read and load then agree with them (the loaded block ends in a NUL);
// every other path fails with its open row or, for a folder, without writing
// anything. After each call no stream stays open, and once the record is
// read no tracked block is left.
#include <QVAPI.h>

#include "debug/block.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace qv::debug;

namespace {

std::string g_dir;
std::string g_file;
std::string g_missing;

void removeDir() {
    std::remove(g_file.c_str());
    rmdir(g_dir.c_str());
}

void setUp() {
    g_dir = fuzzsupport::makeScratchDir("wholefile");
    g_file = g_dir + "/f.bin";
    g_missing = g_dir + "/no/such";
    std::atexit(removeDir);
}

// The newest record's reason, then the queue cleared (releasing its texts).
uint32_t takeReason() {
    const uint32_t reason = QV_GetLastErrReason();
    QV_ErrClean();
    return reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_dir.empty()) setUp();
    if (size == 0) return 0;
    const std::string contents(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto len = static_cast<uint32_t>(contents.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(contents.data());
    const int fds = fuzzsupport::lowestFreeDescriptor();
    const int32_t live = trackedLiveCount();

    const char* path = nullptr;
    switch (data[0] % 4) {
        case 0: path = g_file.c_str(); break;
        case 1: path = g_missing.c_str(); break;
        case 2: path = g_dir.c_str(); break;
        default: path = nullptr; break;
    }
    const bool theFile = path == g_file.c_str();
    // A failed write prints its trace line; kept off the fuzzer's output.
    uint32_t wrote = 1;
    fuzzsupport::captureStdout([&] { wrote = QV_Writefile(path, bytes, len); });
    if (theFile) {
        require(wrote == QV_OK);
        require(fuzzsupport::readFile(g_file) == contents);
    } else {
        require(wrote == QV_FILE_OPEN_ERR);
        require(takeReason() == QV_FILE_OPEN_ERR);
    }

    const int32_t fileSize = QV_GetFileSize(path);
    int32_t readSize = -7;
    const uint32_t queried = QV_ReadFile(path, nullptr, &readSize);
    std::vector<uint8_t> buf(contents.size() + 1, 0xA5);
    int32_t readAgain = -7;
    const uint32_t read = QV_ReadFile(path, buf.data(), &readAgain);
    uint8_t* block = nullptr;
    int32_t loadSize = -7;
    const uint32_t loaded = QV_LoadFile(path, &block, &loadSize);
    if (theFile) {
        require(fileSize == static_cast<int32_t>(len));
        require(queried == QV_OK && readSize == fileSize);
        require(read == QV_OK && readAgain == fileSize);
        require(std::memcmp(buf.data(), contents.data(), len) == 0 && buf[len] == 0xA5);
        require(loaded == QV_OK && loadSize == fileSize && block != nullptr);
        require(std::memcmp(block, contents.data(), len) == 0 && block[len] == 0);
        QV_DebugFree(block, "wholefile.cpp", 1);
        require(QV_ExistFile(path) == QV_OK);
    } else if (path == g_dir.c_str()) {
        // A folder opens for reading on Linux; what it then tells depends on
        // the file system. Whatever the calls say, they must say it cleanly.
        if (loaded == QV_OK) QV_DebugFree(block, "wholefile.cpp", 2);
        else require(block == nullptr);
        QV_ErrClean();
    } else {
        require(fileSize == -1);
        require(queried == QV_FILEERR && readSize == -7);
        require(read == QV_FILEERR && readAgain == -7);
        require(loaded == QV_FILE_OPEN_ERR && block == nullptr && loadSize == -7);
        QV_ErrClean();
        require(QV_ExistFile(path) == QV_FAIL);
    }
    require(fuzzsupport::lowestFreeDescriptor() == fds);
    require(trackedLiveCount() == live);
    return 0;
}
