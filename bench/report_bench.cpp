// SPDX-License-Identifier: MIT
// The leak report over many live sites beside a plain printf of lines of the
// same length, both into /dev/null: the report's own cost per site, with its
// writes to standard output as they are.
#include <benchmark/benchmark.h>

#include <QVAPI.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Standard output and error go to /dev/null for the timed loop only, so that
// the benchmark's own console output stays where it was.
class QuietStreams {
public:
    QuietStreams() {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = dup(STDOUT_FILENO);
        savedErr_ = dup(STDERR_FILENO);
        const int sink = open("/dev/null", O_WRONLY);
        dup2(sink, STDOUT_FILENO);
        dup2(sink, STDERR_FILENO);
        close(sink);
    }
    ~QuietStreams() {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(savedOut_, STDOUT_FILENO);
        dup2(savedErr_, STDERR_FILENO);
        close(savedOut_);
        close(savedErr_);
    }
    QuietStreams(const QuietStreams&) = delete;
    QuietStreams& operator=(const QuietStreams&) = delete;

private:
    int savedOut_;
    int savedErr_;
};

// Names that stay put: a site's tag is made from the file name it is given.
const std::vector<std::string>& siteNames(int n) {
    static std::vector<std::string> names;
    while (static_cast<int>(names.size()) < n) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "site%05d.c", static_cast<int>(names.size()));
        names.emplace_back(buf);
    }
    return names;
}

// One item is one site's line.
void BM_QV_CheckMemLeak(benchmark::State& state) {
    const int sites = static_cast<int>(state.range(0));
    const auto& names = siteNames(sites);
    std::vector<void*> blocks;
    blocks.reserve(static_cast<size_t>(sites));
    for (int i = 0; i < sites; ++i) blocks.push_back(QV_DebugMalloc(16, names[static_cast<size_t>(i)].c_str(), 1));
    {
        QuietStreams quiet;
        for (auto _ : state) QV_CheckMemLeak();
    }
    for (void* p : blocks) QV_DebugFree(p, __FILE__, __LINE__);
    state.SetItemsProcessed(state.iterations() * sites);
}
BENCHMARK(BM_QV_CheckMemLeak)->Arg(1000);

void BM_PrintfReportLines(benchmark::State& state) {
    const int sites = static_cast<int>(state.range(0));
    const auto& names = siteNames(sites);
    QuietStreams quiet;
    for (auto _ : state) {
        std::fprintf(stderr, "mem use cnt:%d\r\n", sites);
        for (int i = 0; i < sites; ++i)
            std::printf("mem Leak:%d:%s:%d;checkMemOk.\r\n", 1, names[static_cast<size_t>(i)].c_str(), 1);
    }
    state.SetItemsProcessed(state.iterations() * sites);
}
BENCHMARK(BM_PrintfReportLines)->Arg(1000);

}  // namespace
