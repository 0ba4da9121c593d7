// SPDX-License-Identifier: MIT
// Thread stress: 16 threads at once allocate, re-allocate and release tracked
// blocks over many sites, push error records with detail texts and render
// them, write, load and fail to load files of their own, and register
// libraries, while another thread prints leak reports
// without pause. Bounded by counts, not time (a few seconds under
// ThreadSanitizer). Every thread's rendering must be exactly its own queue,
// every report must be whole and undamaged, and at a pause and at the end the
// totals must be exact.
#include <QVAPI.h>

#include "debug/block.h"
#include "support/capture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qv::debug;

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 600;
constexpr int kBlocksPerRound = 6;
constexpr int kSites = 64;           // lines 1 to 64 of "stress.c"
constexpr int kHeldPerThread = 10;   // blocks each thread holds at the pause
constexpr int kExtraLibraries = 12;  // registrations per thread beyond its own
constexpr uint16_t kExtraIdBase = 1000;
constexpr int kFileEvery = 10;  // rounds between two uses of the thread's files
constexpr uint16_t kUnregisteredLib = 999;
constexpr uint32_t kReasonBase = 0x0B000000;
constexpr char kSiteFile[] = "stress.c";
constexpr char kDetailFile[] = "detail.c";
// Between two leak reports: about a thousand reports a second, not a flood.
constexpr std::chrono::milliseconds kReportPause{1};

// Waits until every party has arrived (std::barrier is C++20).
class Barrier {
public:
    explicit Barrier(int parties) : left_(parties) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(m_);
        if (--left_ == 0) {
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [&] { return left_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int left_;
};

const QV_ERR_STRING kFunctions[] = {{1, "stressOp"}, {0, ""}};

struct ThreadTables {
    QV_ERR_STRING reasons[2];
    char name[32];
};

unsigned char patternByte(int thread, int round, int j) {
    return static_cast<unsigned char>(thread * 31 + round * 7 + j + 1);
}

bool holdsPattern(const unsigned char* p, size_t n, unsigned char b) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != b) return false;
    return true;
}

struct Worker {
    int index = 0;
    int32_t id = -1;
    ThreadTables tables{};
    uint64_t allocations = 0;
    uint64_t renderings = 0;
    std::vector<std::string> failures;
    std::vector<unsigned char*> held;
    std::string file, missing;

    void fail(const std::string& what) {
        if (failures.size() < 5) failures.push_back(what);
    }

    void registerSelf() {
        id = QV_GetNextErrorLibID();
        std::snprintf(tables.name, sizeof tables.name, "stress%d", id);
        tables.reasons[0] = {kReasonBase + static_cast<uint32_t>(index), "R"};
        tables.reasons[1] = {0, ""};
        QV_LoadLibErrStrings(static_cast<uint16_t>(id), tables.name, kFunctions, tables.reasons);
    }

    // Libraries that nobody renders, so that the registry's map grows while
    // renderings in other threads look names up in it.
    void registerExtra(int k) {
        const auto extra = static_cast<uint16_t>(kExtraIdBase + index * kExtraLibraries + k);
        QV_LoadLibErrStrings(extra, "extra", kFunctions, tables.reasons);
        // A second registration under the same id changes nothing.
        QV_LoadLibErrStrings(extra, "other", kFunctions, tables.reasons);
    }

    void churnBlocks(int round) {
        unsigned char* blocks[kBlocksPerRound];
        size_t sizes[kBlocksPerRound];
        for (int j = 0; j < kBlocksPerRound; ++j) {
            const int line = 1 + (index * 7 + round * 3 + j) % kSites;
            sizes[j] = static_cast<size_t>(1 + (index + round + j) % 97);
            void* p = nullptr;
            switch (j % 3) {
                case 0: p = QV_DebugMalloc(sizes[j], kSiteFile, line); break;
                case 1: p = QV_DebugZalloc(sizes[j], kSiteFile, line); break;
                default: p = QV_DebugRealloc(nullptr, static_cast<int32_t>(sizes[j]), kSiteFile, line);
            }
            blocks[j] = static_cast<unsigned char*>(p);
            if (!blocks[j]) {
                fail("allocation failed");
                return;
            }
            ++allocations;
            std::memset(blocks[j], patternByte(index, round, j), sizes[j]);
        }
        // Grow every other block: the move must keep the bytes and the report
        // must never look at a block in the middle of its move.
        for (int j = 0; j < kBlocksPerRound; j += 2) {
            void* q = QV_DebugRealloc(blocks[j], static_cast<int32_t>(sizes[j] * 4), kSiteFile, 0);
            if (!q) {
                fail("re-allocation failed");
                continue;
            }
            blocks[j] = static_cast<unsigned char*>(q);
        }
        for (int j = kBlocksPerRound - 1; j >= 0; --j) {
            if (!holdsPattern(blocks[j], sizes[j], patternByte(index, round, j)))
                fail("a block's bytes changed under another thread");
            QV_DebugFree(blocks[j], kSiteFile, 0);
        }
    }

    void pushAndRender(int round) {
        static const char kStaticDetail[] = "static";
        const uint32_t reason = kReasonBase + static_cast<uint32_t>(index);
        QV_ErrPutError(static_cast<uint16_t>(id), 1, reason, kSiteFile, round);
        char owned[32];
        std::snprintf(owned, sizeof owned, "t%dr%d", index, round);
        auto* text = static_cast<char*>(QV_DebugMalloc(std::strlen(owned) + 1, kDetailFile, index));
        if (!text) return fail("detail allocation failed");
        std::memcpy(text, owned, std::strlen(owned) + 1);
        QV_ErrSetErrorData(text, 1);
        QV_ErrPutError(kUnregisteredLib, 2, reason, "../src/x.c", index);
        QV_ErrSetErrorData(const_cast<char*>(kStaticDetail), 0);

        // Newest first; the reason of the unregistered library is found in
        // this thread's table by the search over every registered id.
        const std::string expected = "lib999:func2:R[static]:/x.c:" + std::to_string(index) +
                                     "\r\ncaused by " + tables.name + ":stressOp:R[" + owned +
                                     "]:stress.c:" + std::to_string(round) + "\r\n";
        int32_t size = 0;
        if (QV_GetErrors(nullptr, &size) != 0 || size != static_cast<int32_t>(expected.size() + 1))
            return fail("size query: " + std::to_string(size));
        std::vector<char> small(static_cast<size_t>(size / 2));
        int32_t smallSize = static_cast<int32_t>(small.size());
        if (QV_GetErrors(small.data(), &smallSize) != -1 || QV_GetLastErrLib() != kUnregisteredLib)
            return fail("a rendering too small for the text changed the queue");
        std::vector<char> buf(static_cast<size_t>(size));
        if (QV_GetErrors(buf.data(), &size) != 0 || expected != buf.data())
            return fail("rendering: " + std::string(buf.data()));
        if (QV_GetLastErrReason() != 0) return fail("a whole rendering left the queue");
        ++renderings;
    }

    // A file of the thread's own written and loaded back, and a load that
    // fails and reports.
    void useFiles(int round) {
        const std::string data = "round " + std::to_string(round) + " of thread " + std::to_string(index);
        if (QV_Writefile(file.c_str(), reinterpret_cast<const uint8_t*>(data.data()),
                         static_cast<uint32_t>(data.size())) != QV_OK)
            return fail("write failed");
        uint8_t* loaded = nullptr;
        int32_t size = 0;
        if (QV_LoadFile(file.c_str(), &loaded, &size) != QV_OK) return fail("load failed");
        if (std::string(reinterpret_cast<char*>(loaded), static_cast<size_t>(size)) != data)
            fail("loaded other bytes");
        QV_DebugFree(loaded, kSiteFile, 0);

        if (QV_LoadFile(missing.c_str(), &loaded, &size) != QV_FILE_OPEN_ERR) return fail("missing file loaded");
        int32_t needed = 0;
        QV_GetErrors(nullptr, &needed);
        std::vector<char> text(static_cast<size_t>(needed));
        if (QV_GetErrors(text.data(), &needed) != 0) return fail("report did not render");
        const std::string head = "lib65535:func5:reasona000004[fopen(" + missing + ") error]:source/QVAPI/files.cpp:";
        if (std::string(text.data()).rfind(head, 0) != 0) fail("report: " + std::string(text.data()));
    }

    void holdBlocks() {
        for (int k = 0; k < kHeldPerThread; ++k) {
            const int line = 1 + (index + kThreads * k) % kSites;
            auto* p = static_cast<unsigned char*>(QV_DebugMalloc(8, kSiteFile, line));
            if (!p) return fail("held allocation failed");
            std::memset(p, patternByte(index, k, 0), 8);
            held.push_back(p);
        }
    }

    void pushAndLeave() {
        QV_ErrPutError(static_cast<uint16_t>(id), 1, 1, kSiteFile, index);
        auto* text = static_cast<char*>(QV_DebugMalloc(4, kDetailFile, index));
        if (!text) return fail("detail allocation failed");
        std::memcpy(text, "end", 4);
        QV_ErrSetErrorData(text, 1);
    }

    void releaseHeld() {
        for (size_t k = 0; k < held.size(); ++k) {
            if (!holdsPattern(held[k], 8, patternByte(index, static_cast<int>(k), 0)))
                fail("a held block's bytes changed");
            QV_DebugFree(held[k], kSiteFile, 0);
        }
        held.clear();
    }
};

// The live count and the site counts of one leak report.
struct Report {
    int32_t live = 0;
    std::map<std::string, int> sites;
};

Report parseReport(const qvtest::Captured& c) {
    Report r;
    EXPECT_EQ(std::sscanf(c.err.c_str(), "mem use cnt:%d\r\n", &r.live), 1) << c.err;
    static const std::regex kSiteLine("mem Leak:(-?[0-9]+):([^;]*);(checkMemOk\\.|noCheckMem\\.)\r");
    std::istringstream lines(c.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, kSiteLine)) {
            ADD_FAILURE() << "not a whole, undamaged site line: " << line;
            continue;
        }
        r.sites[m[2]] += std::stoi(m[1]);
    }
    return r;
}

TEST(ThreadStress, SixteenThreadsMixEverythingWhileLeakReportsRun) {
    const int32_t liveAtStart = trackedLiveCount();
    qvtest::TempDir dir;
    std::vector<Worker> workers(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        workers[t].index = t;
        workers[t].file = dir.file("thread" + std::to_string(t) + ".bin");
        workers[t].missing = dir.file("missing" + std::to_string(t) + ".bin");
    }
    Barrier start(kThreads + 1), paused(kThreads + 1), resume(kThreads + 1);
    std::atomic<bool> reporting{true};
    std::atomic<uint64_t> reports{0};

    qvtest::OutputCapture churnOutput;
    std::thread reporter([&] {
        while (reporting.load()) {
            QV_CheckMemLeak();
            reports.fetch_add(1);
            std::this_thread::sleep_for(kReportPause);
        }
    });
    std::vector<std::thread> threads;
    for (Worker& w : workers) {
        threads.emplace_back([&] {
            start.arriveAndWait();
            w.registerSelf();
            for (int round = 0; round < kRounds; ++round) {
                w.churnBlocks(round);
                w.pushAndRender(round);
                if (round % kFileEvery == 0) w.useFiles(round);
                if (round % (kRounds / kExtraLibraries) == 0 && round / (kRounds / kExtraLibraries) < kExtraLibraries)
                    w.registerExtra(round / (kRounds / kExtraLibraries));
            }
            w.holdBlocks();
            paused.arriveAndWait();
            resume.arriveAndWait();
            w.releaseHeld();
            // Leave with a record and an owned text in the queue: the
            // thread's exit must release both.
            w.pushAndLeave();
        });
    }
    start.arriveAndWait();
    paused.arriveAndWait();
    reporting.store(false);
    reporter.join();
    const qvtest::Captured churned = churnOutput.stop();

    // Every report printed while the threads worked was whole and found no damage.
    for (const char* damage : {"err iteraMap", "err regMalloc", "errFree", "errReAlloc", "unregMalloc err"})
        EXPECT_EQ(churned.out.find(damage), std::string::npos) << damage;
    std::istringstream siteLines(churned.out);
    std::string line;
    while (std::getline(siteLines, line)) {
        const bool whole = line.rfind("mem Leak:", 0) == 0 &&
                           (line.size() >= 13 && (line.compare(line.size() - 12, 12, "checkMemOk.\r") == 0 ||
                                                  line.compare(line.size() - 12, 12, "noCheckMem.\r") == 0));
        if (!whole) {
            ADD_FAILURE() << "not a whole site line: " << line;
            break;
        }
    }
    std::istringstream counts(churned.err);
    uint64_t countLines = 0;
    while (std::getline(counts, line)) {
        int live = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "mem use cnt:%d\r", &live), 1) << line;
        ++countLines;
    }
    EXPECT_EQ(countLines, reports.load());
    EXPECT_GT(reports.load(), 0u);

    // The pause: exact counts, site by site.
    const Report atPause = parseReport(qvtest::capture([] { QV_CheckMemLeak(); }));
    constexpr int kRecordsPerThread = 1 + kExtraLibraries;
    EXPECT_EQ(atPause.live, liveAtStart + kThreads * (kHeldPerThread + kRecordsPerThread));
    std::map<std::string, int> expectedSites;
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kHeldPerThread; ++k)
            ++expectedSites["src:stress.c" + std::to_string(1 + (t + kThreads * k) % kSites)];
    int registryRecords = 0;
    for (const auto& [site, count] : atPause.sites) {
        if (site.rfind("src:stress.c", 0) == 0) {
            EXPECT_EQ(count, expectedSites[site]) << site;
        } else {
            EXPECT_EQ(site.rfind("src:source/qv_err/registry.cpp", 0), 0u) << "unexpected site " << site;
            registryRecords += count;
        }
    }
    size_t stressSites = 0;
    for (const auto& entry : atPause.sites) stressSites += entry.first.rfind("src:stress.c", 0) == 0;
    EXPECT_EQ(stressSites, expectedSites.size());
    EXPECT_EQ(registryRecords, kThreads * kRecordsPerThread);

    resume.arriveAndWait();
    for (std::thread& t : threads) t.join();

    uint64_t allocations = 0, renderings = 0;
    std::vector<int32_t> ids;
    for (const Worker& w : workers) {
        for (const std::string& f : w.failures) ADD_FAILURE() << "thread " << w.index << ": " << f;
        allocations += w.allocations;
        renderings += w.renderings;
        ids.push_back(w.id);
    }
    EXPECT_EQ(allocations, uint64_t{kThreads} * kRounds * kBlocksPerRound);
    EXPECT_EQ(renderings, uint64_t{kThreads} * kRounds);
    // One id each, none twice, and the count goes on after them.
    std::sort(ids.begin(), ids.end());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ids[t], t);
    EXPECT_EQ(QV_GetNextErrorLibID(), kThreads);

    // Everything went back: the threads' blocks, their queues and texts at
    // their exit, and with the registry the last tracked records.
    EXPECT_EQ(trackedLiveCount(), liveAtStart + kThreads * kRecordsPerThread);
    QV_FreeLibErrStrings();
    EXPECT_EQ(trackedLiveCount(), liveAtStart);
    const auto last = qvtest::capture([] { QV_CheckMemLeak(); });
    EXPECT_EQ(last.err, "mem use cnt:" + std::to_string(liveAtStart) + "\r\n");
}

// Renderings name a library while another thread discards the registry and
// registers it again: each line shows the name or the number, never a
// released name, and nothing is lost.
TEST(ThreadStress, RenderingsWhileTheRegistryIsDiscardedAndRebuilt) {
    constexpr int kRenderers = 8;
    constexpr int kRenderings = 400;
    constexpr uint16_t kLib = 42;
    static const QV_ERR_STRING kReasons[] = {{0x0C000001, "CHURN_REASON"}, {0, ""}};
    const int32_t liveAtStart = trackedLiveCount();
    std::atomic<bool> churning{true};
    std::atomic<int> cycles{0};
    std::thread churner([&] {
        while (churning.load()) {
            QV_LoadLibErrStrings(kLib, "churned", kFunctions, kReasons);
            QV_FreeLibErrStrings();
            cycles.fetch_add(1);
        }
    });
    std::vector<std::thread> renderers;
    std::vector<std::string> failures(kRenderers);
    for (int r = 0; r < kRenderers; ++r) {
        renderers.emplace_back([&, r] {
            const std::string named = "churned:stressOp:CHURN_REASON:c.c:" + std::to_string(r) + "\r\n";
            const std::string numbered = "lib42:func1:reasonc000001:c.c:" + std::to_string(r) + "\r\n";
            for (int i = 0; i < kRenderings && failures[r].empty(); ++i) {
                QV_ErrPutError(kLib, 1, 0x0C000001, "c.c", r);
                char buf[128];
                int32_t size = sizeof buf;
                if (QV_GetErrors(buf, &size) != 0 || (named != buf && numbered != buf))
                    failures[r] = buf;
            }
        });
    }
    for (std::thread& t : renderers) t.join();
    churning.store(false);
    churner.join();
    for (int r = 0; r < kRenderers; ++r) EXPECT_EQ(failures[r], "") << "renderer " << r;
    EXPECT_GT(cycles.load(), 0);
    EXPECT_EQ(trackedLiveCount(), liveAtStart);
}

}  // namespace
