// SPDX-License-Identifier: MIT
// Inserting 16 bytes at the start of a file moves its whole tail. The splice
// beside the same moves done with a plain loop of 512-byte pread/pwrite pairs
// (the reference), and beside one read and one write of the whole tail (for
// scale). Throughput is the tail moved per second; the files sit in the page
// cache after the first pass.
#include <benchmark/benchmark.h>

#include <QVAPI.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr uint32_t kInserted = 16;
constexpr size_t kChunk = 512;  // the splice's move buffer
constexpr uint8_t kData[kInserted] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// A file of the given size in a folder of its own, removed at the end.
class BenchFile {
public:
    explicit BenchFile(int64_t size) {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("qvbench-files-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "tail.bin").string();
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        std::mt19937 gen(20261222);
        for (auto& b : bytes) b = static_cast<uint8_t>(gen());
        QV_Writefile(path_.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
        size_ = size;
    }
    ~BenchFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const char* path() const { return path_.c_str(); }
    // The size now: every pass grows the file by the inserted bytes.
    int64_t& current() { return size_; }

private:
    std::filesystem::path dir_;
    std::string path_;
    int64_t size_ = 0;
};

bool fail(benchmark::State& state, const char* what) {
    state.SkipWithError(what);
    return false;
}

void BM_InsertfileOff(benchmark::State& state) {
    BenchFile file(state.range(0));
    int64_t moved = 0;
    for (auto _ : state) {
        if (QV_InsertfileOff(file.path(), 0, kData, kInserted) != 0) {
            fail(state, "QV_InsertfileOff failed");
            break;
        }
        moved += file.current();
        file.current() += kInserted;
    }
    state.SetBytesProcessed(moved);
}

// The same moves: chunks of 512 from the end backwards, each 16 bytes further
// on, then the new bytes at the start.
bool preadPwriteInsert(benchmark::State& state, const char* path, int64_t size) {
    const int fd = ::open(path, O_RDWR);
    if (fd < 0) return fail(state, "open failed");
    uint8_t buf[kChunk];
    for (int64_t at = size; at > 0;) {
        const size_t chunk = at < static_cast<int64_t>(kChunk) ? static_cast<size_t>(at) : kChunk;
        at -= static_cast<int64_t>(chunk);
        if (::pread(fd, buf, chunk, at) != static_cast<ssize_t>(chunk) ||
            ::pwrite(fd, buf, chunk, at + kInserted) != static_cast<ssize_t>(chunk)) {
            ::close(fd);
            return fail(state, "pread/pwrite failed");
        }
    }
    const bool ok = ::pwrite(fd, kData, kInserted, 0) == kInserted;
    return ::close(fd) == 0 && ok ? true : fail(state, "pwrite failed");
}

void BM_PreadPwriteLoop(benchmark::State& state) {
    BenchFile file(state.range(0));
    int64_t moved = 0;
    for (auto _ : state) {
        if (!preadPwriteInsert(state, file.path(), file.current())) break;
        moved += file.current();
        file.current() += kInserted;
    }
    state.SetBytesProcessed(moved);
}

void BM_WholeTailCopy(benchmark::State& state) {
    BenchFile file(state.range(0));
    std::vector<uint8_t> tail;
    int64_t moved = 0;
    for (auto _ : state) {
        const int fd = ::open(file.path(), O_RDWR);
        if (fd < 0) {
            fail(state, "open failed");
            break;
        }
        const size_t n = static_cast<size_t>(file.current());
        tail.resize(n);
        const bool ok = ::pread(fd, tail.data(), n, 0) == static_cast<ssize_t>(n) &&
                        ::pwrite(fd, tail.data(), n, kInserted) == static_cast<ssize_t>(n) &&
                        ::pwrite(fd, kData, kInserted, 0) == kInserted;
        if (::close(fd) != 0 || !ok) {
            fail(state, "read-and-write copy failed");
            break;
        }
        moved += file.current();
        file.current() += kInserted;
    }
    state.SetBytesProcessed(moved);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_InsertfileOff)->Apply(sizes);
BENCHMARK(BM_PreadPwriteLoop)->Apply(sizes);
BENCHMARK(BM_WholeTailCopy)->Apply(sizes);

}  // namespace

#endif
