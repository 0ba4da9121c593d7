// SPDX-License-Identifier: MIT
// Allocation-failure sweeps: every export that allocates runs its main path
// with the 1st, 2nd, 3rd ... system allocation of the call failing, until the
// call needs no more. Whatever fails, the call must give a clear result (a
// success that holds up, or its documented failure), and afterwards the
// tracked live count and the system allocator's balance must be back where
// they were.
#include <QVAPI.h>

#include "debug/block.h"
#include "hashmap/hashmap.h"
#include "support/bytes.h"
#include "support/alloc_hooks.h"
#include "support/alloc_sweep.h"
#include "support/capture.h"
#include "support/file_faults.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace qv::debug;

namespace {

using qvtest::bytesOf;
using qvtest::lengthOf;

using qvtest::SweepRun;

qvtest::Captured leakReport() {
    return qvtest::capture([] { QV_CheckMemLeak(); });
}

// ---------------------------------------------------------------- tracked allocator

// A block that the allocator hands out is a block the registry knows: it is
// listed under its site, and its release is quiet. The registry is discarded
// before and after each run, so that its creation on first use fails too.
void expectTrackedBlock(void* p, const SweepRun& run, const char* siteLine) {
    if (p == nullptr) {
        EXPECT_TRUE(run.reached) << "NULL although no allocation failed";
    } else {
        EXPECT_EQ(leakReport().out, std::string("mem Leak:1:") + siteLine + ";checkMemOk.\r\n");
        const auto released = qvtest::capture([&] { QV_DebugFree(p, "sweep.c", 2); });
        EXPECT_EQ(released.out, "") << "the release of a block the registry should know";
    }
    QV_FreeMemUseHash();
}

TEST(AllocationSweep, TrackedMallocFromAColdRegistry) {
    QV_REQUIRE_ALLOC_HOOKS();
    QV_FreeMemUseHash();
    const uint64_t needed = qvtest::AllocationSweep().run(
        [] { return QV_DebugMalloc(10, "sweep.c", 1); },
        [](void* p, const SweepRun& run) {
            expectTrackedBlock(p, run, "src:sweep.c1");
        });
    // The block, the registry's map and slot array, the site's record, the
    // page of record numbers, the index's page table and its first page.
    EXPECT_EQ(needed, 7u);
}

TEST(AllocationSweep, TrackedZallocFromAColdRegistry) {
    QV_REQUIRE_ALLOC_HOOKS();
    QV_FreeMemUseHash();
    qvtest::AllocationSweep().run(
        [] { return static_cast<unsigned char*>(QV_DebugZalloc(64, "sweep.c", 1)); },
        [](unsigned char* p, const SweepRun& run) {
            if (p) {
                for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0) << "byte " << i;
            }
            expectTrackedBlock(p, run, "src:sweep.c1");
        });
}

TEST(AllocationSweep, TrackedReallocOfNullFromAColdRegistry) {
    QV_REQUIRE_ALLOC_HOOKS();
    QV_FreeMemUseHash();
    qvtest::AllocationSweep().run(
        [] { return QV_DebugRealloc(nullptr, 10, "sweep.c", 1); },
        [](void* p, const SweepRun& run) { expectTrackedBlock(p, run, "src:sweep.c1"); });
}

// A second site while the registry holds a first: the new record, and the
// growth of the registry's map once it holds half its capacity.
TEST(AllocationSweep, TrackedMallocAtANewSiteWhileTheRegistryGrows) {
    QV_REQUIRE_ALLOC_HOOKS();
    constexpr int kSites = qv::hashmap::kInitialCapacity / 2;
    void* held[kSites];
    for (int i = 0; i < kSites; ++i) held[i] = QV_DebugMalloc(1, "held.c", i);
    const int32_t live = trackedLiveCount();
    qvtest::AllocationSweep().run(
        [] { return QV_DebugMalloc(10, "sweep.c", 1); },
        [&](void* p, const SweepRun& run) {
            if (!p) {
                EXPECT_TRUE(run.reached);
                return;
            }
            EXPECT_EQ(trackedLiveCount(), live + 1);
            const std::string out = leakReport().out;
            EXPECT_NE(out.find("mem Leak:1:src:sweep.c1;checkMemOk.\r\n"), std::string::npos);
            const auto released = qvtest::capture([&] { QV_DebugFree(p, "sweep.c", 2); });
            EXPECT_EQ(released.out, "");
        });
    for (void* p : held) QV_DebugFree(p, "held.c", 0);
}

// A site that still holds a block has its record: a new block there needs
// one system allocation, the block, even when the thread's last block at the
// site made the record.
TEST(AllocationSweep, TrackedMallocAtALiveSiteWhoseLastBlockMadeItsRecord) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    void* held = nullptr;
    const uint64_t needed =
        qvtest::AllocationSweep()
            .before([&] { held = QV_DebugMalloc(10, "sweep.c", 1); })
            .run([] { return QV_DebugMalloc(10, "sweep.c", 1); },
                 [&](void* p, const SweepRun& run) {
                     if (!p) {
                         EXPECT_TRUE(run.reached);
                     } else {
                         EXPECT_EQ(leakReport().out, "mem Leak:2:src:sweep.c1;checkMemOk.\r\n");
                         QV_DebugFree(p, "sweep.c", 2);
                     }
                     QV_DebugFree(held, "sweep.c", 3);
                     EXPECT_EQ(leakReport().out, "");
                 });
    EXPECT_EQ(needed, 1u);
}

TEST(AllocationSweep, TrackedReallocOfALiveBlockKeepsItWhenItCannotMove) {
    QV_REQUIRE_ALLOC_HOOKS();
    auto* p = static_cast<char*>(QV_DebugMalloc(10, "sweep.c", 1));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789", 10);
    qvtest::AllocationSweep().run(
        [&] { return static_cast<char*>(QV_DebugRealloc(p, 1 << 16, "sweep.c", 2)); },
        [&](char* q, const SweepRun& run) {
            if (!q) {
                EXPECT_TRUE(run.reached);
                EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
                EXPECT_EQ(leakReport().out, "mem Leak:1:src:sweep.c1;checkMemOk.\r\n");
                return;
            }
            EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
            // Shrink back, so that the next run starts from the same block size.
            p = static_cast<char*>(QV_DebugRealloc(q, 10, "sweep.c", 3));
            ASSERT_NE(p, nullptr);
        });
    QV_DebugFree(p, "sweep.c", 4);
}

// ---------------------------------------------------------------- hash map

TEST(AllocationSweep, HashmapNew) {
    QV_REQUIRE_ALLOC_HOOKS();
    const uint64_t needed = qvtest::AllocationSweep().run(
        [] { return QV_HashmapNew(); },
        [](QV_HASHMAP* map, const SweepRun& run) {
            if (!map) {
                EXPECT_TRUE(run.reached);
                return;
            }
            EXPECT_EQ(qv::hashmap::capacity(map), 256);
            EXPECT_EQ(qv::hashmap::entryCount(map), 0);
            QV_HashmapFree(map);
        });
    EXPECT_EQ(needed, 2u);
}

// The put that doubles the map: without memory it reports -1 and the map
// keeps every entry it had.
TEST(AllocationSweep, HashmapPutThatGrows) {
    QV_REQUIRE_ALLOC_HOOKS();
    constexpr int kFull = qv::hashmap::kInitialCapacity / 2;
    static char keys[kFull + 1][8];
    QV_HASHMAP* map = QV_HashmapNew();
    ASSERT_NE(map, nullptr);
    for (int i = 0; i <= kFull; ++i) std::snprintf(keys[i], sizeof keys[i], "k%d", i);
    for (int i = 0; i < kFull; ++i) ASSERT_EQ(QV_HashmapPut(map, keys[i], keys[i]), 0);
    qvtest::AllocationSweep().run(
        [&] { return QV_HashmapPut(map, keys[kFull], keys[kFull]); },
        [&](int rc, const SweepRun& run) {
            void* v = nullptr;
            if (rc == -1) {
                EXPECT_TRUE(run.reached);
                EXPECT_EQ(qv::hashmap::capacity(map), 256);
                EXPECT_EQ(QV_HashmapGet(map, keys[kFull], &v), -3);
            } else {
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(qv::hashmap::capacity(map), 512);
                EXPECT_EQ(QV_HashmapGet(map, keys[kFull], &v), 0);
            }
            EXPECT_EQ(qv::hashmap::entryCount(map), rc == 0 ? kFull + 1 : kFull);
            for (int i = 0; i < kFull; ++i) {
                ASSERT_EQ(QV_HashmapGet(map, keys[i], &v), 0) << keys[i];
                EXPECT_EQ(v, keys[i]);
            }
            if (rc == 0) {
                // Back to the shape the next run starts from.
                QV_HashmapFree(map);
                map = QV_HashmapNew();
                for (int i = 0; i < kFull; ++i) ASSERT_EQ(QV_HashmapPut(map, keys[i], keys[i]), 0);
            }
        });
    QV_HashmapFree(map);
}

// ---------------------------------------------------------------- error queue

// The newest record's reason, then the thread's queue emptied.
uint32_t takeReason() {
    const uint32_t reason = QV_GetLastErrReason();
    QV_ErrClean();
    return reason;
}

TEST(AllocationSweep, ErrPutErrorMakesTheThreadsStateOrKeepsNothing) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    const uint64_t needed = qvtest::AllocationSweep().run(
        [] { QV_ErrPutError(3, 5, QV_FILEERR, "x.c", 1); },
        [](const SweepRun& run) {
            const uint32_t reason = takeReason();
            if (reason == 0) {
                EXPECT_TRUE(run.reached) << "the record was lost with memory to spare";
            } else {
                EXPECT_EQ(reason, QV_FILEERR);
            }
        });
    EXPECT_GT(needed, 0u);
}

// A text handed over with flag 1 belongs to the queue even when the queue
// cannot be made: it must not be lost.
TEST(AllocationSweep, ErrSetErrorDataWithoutAStateStillReleasesAnOwnedText) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    const uint64_t needed = qvtest::AllocationSweep().run(
        [] {
            // As a reporter runs it: the text, then the state on attachment.
            auto* text = static_cast<char*>(QV_DebugMalloc(6, "detail.c", 1));
            if (text) {
                std::memcpy(text, "owned", 6);
                QV_ErrSetErrorData(text, 1);
            }
            return text != nullptr;
        },
        [](bool, const SweepRun&) { QV_ErrClean(); });
    EXPECT_GT(needed, 1u);
}

TEST(AllocationSweep, GetErrorsOnAThreadWithoutAState) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    const uint64_t needed = qvtest::AllocationSweep().run(
        [] {
            int32_t size = 7;
            const int32_t rc = QV_GetErrors(nullptr, &size);
            return rc == 0 && size == 0;
        },
        [](bool ok, const SweepRun&) {
            EXPECT_TRUE(ok) << "an empty queue renders as nothing, with or without memory";
            QV_ErrClean();
        });
    EXPECT_GT(needed, 0u);
}

TEST(AllocationSweep, PrintErrorsPrintsAllOrKeepsTheQueue) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    const std::string text = "lib7:func2:reason1234abcd:x.c:7\r\n";
    const uint64_t needed = qvtest::AllocationSweep()
        .before([] { QV_ErrPutError(7, 2, 0x1234ABCD, "x.c", 7); })
        .run([] { QV_PrintErrors(); },
             [&](const SweepRun& run) {
                 const qvtest::Captured& out = run.output;
                 if (out.err.empty()) {
                     EXPECT_TRUE(run.reached);
                 } else {
                     EXPECT_EQ(out.err, text + "\r\n");
                 }
                 EXPECT_EQ(out.out, "");
                 // Printed: the queue is gone; not printed: it stays for later.
                 EXPECT_EQ(QV_GetLastErrReason(), out.err.empty() ? 0x1234ABCDu : 0u);
                 QV_ErrClean();
             });
    EXPECT_GT(needed, 0u);
}

// ---------------------------------------------------------------- error-string registry

// What a record of the library renders as: its name when registered.
std::string renderedLibrary(uint16_t lib) {
    QV_ErrPutError(lib, 1, 0x77, "x.c", 1);
    int32_t size = 0;
    QV_GetErrors(nullptr, &size);
    std::string text(static_cast<size_t>(size), '\0');
    QV_GetErrors(&text[0], &size);
    QV_ErrClean();
    return text.substr(0, text.find(':'));
}

const QV_ERR_STRING kNoNames[] = {{0, ""}};

TEST(AllocationSweep, LoadLibErrStringsFromAnEmptyRegistry) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    QV_FreeLibErrStrings();
    const uint64_t needed = qvtest::AllocationSweep().run(
        [] { return QV_LoadLibErrStrings(5, "five", kNoNames, kNoNames); },
        [](int32_t rc, const SweepRun& run) {
            EXPECT_EQ(rc, 0);
            const std::string name = renderedLibrary(5);
            if (name != "five") {
                EXPECT_TRUE(run.reached);
                EXPECT_EQ(name, "lib5") << "unregistered, the library renders by number";
            }
            QV_FreeLibErrStrings();
        });
    EXPECT_GT(needed, 0u);
}

// The registration that makes the registry's map grow.
TEST(AllocationSweep, LoadLibErrStringsWhileTheRegistryGrows) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    constexpr int kFull = qv::hashmap::kInitialCapacity / 2;
    const auto fill = [] {
        for (int id = 0; id < kFull; ++id)
            QV_LoadLibErrStrings(static_cast<uint16_t>(id), "x", kNoNames, kNoNames);
    };
    fill();
    constexpr uint16_t kNewcomer = 4000;
    const uint64_t needed =
        qvtest::AllocationSweep().run(
            [] { return QV_LoadLibErrStrings(kNewcomer, "newcomer", kNoNames, kNoNames); },
            [&](int32_t rc, const SweepRun& run) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(renderedLibrary(kFull - 1), "x") << "an earlier registration was lost";
                const std::string name = renderedLibrary(kNewcomer);
                if (name == "newcomer") {
                    // Back to the full registry without the newcomer.
                    QV_FreeLibErrStrings();
                    fill();
                } else {
                    EXPECT_TRUE(run.reached);
                    EXPECT_EQ(name, "lib4000");
                }
            });
    // The record and the map's larger slot array.
    EXPECT_EQ(needed, 2u);
    QV_FreeLibErrStrings();
}

TEST(AllocationSweep, GetNextErrorLibIdCountsOnWithoutMemory) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    QV_FreeLibErrStrings();
    int32_t expected = QV_GetNextErrorLibID() + 1;
    QV_FreeLibErrStrings();
    qvtest::AllocationSweep().run(
        [] { return QV_GetNextErrorLibID(); },
        [&](int32_t id, const SweepRun&) {
            EXPECT_EQ(id, expected++);
            QV_FreeLibErrStrings();
        });
}

TEST(AllocationSweep, LoadQVAPIErrStrings) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    QV_FreeLibErrStrings();
    const uint64_t needed = qvtest::AllocationSweep().run(
        [] { return QV_LoadQVAPIErrStrings(); },
        [](int32_t rc, const SweepRun& run) {
            EXPECT_EQ(rc, 0);
            const std::string name = renderedLibrary(0);
            if (name != "QVAPI") {
                EXPECT_TRUE(run.reached);
                EXPECT_EQ(name, "lib0");
            }
            QV_FreeLibErrStrings();
        });
    EXPECT_GT(needed, 0u);
}

// ---------------------------------------------------------------- text

// Each replacement takes a scratch block. Without one the call stops with
// the replacements made so far and the text whole.
TEST(AllocationSweep, StrReplace) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    char text[16];
    const uint64_t needed = qvtest::AllocationSweep()
        .before([&] { std::strcpy(text, "a-b-c"); })
        .run([&] { return QV_StrReplace(text, "-", "+"); },
             [&](uint32_t rc, const SweepRun& run) {
                 if (rc == QV_OK) {
                     EXPECT_STREQ(text, "a+b+c");
                     return;
                 }
                 EXPECT_TRUE(run.reached);
                 EXPECT_EQ(rc, QV_MEMORYERR);
                 const std::string now = text;
                 EXPECT_TRUE(now == "a-b-c" || now == "a+b-c") << now;
             });
    EXPECT_GT(needed, 1u);
}

// ---------------------------------------------------------------- files and profiles

// What a failing file operation may report: for each result, the reason it
// records and the messages its detail text may carry.
struct FailureRow {
    uint32_t result;
    uint32_t reason;
    std::vector<std::string> calls;  // "fopen", "fread", ... or "range"
};

// A result is clear when it is success or one of the operation's own rows;
// a record, when one could be made, matches that row (a detail text that
// could not be had is missing, never wrong).
void expectClearFileResult(uint32_t result, const qvtest::Reported& r,
                           const std::vector<FailureRow>& rows, const std::string& path,
                           const SweepRun& run) {
    if (result == QV_OK) {
        EXPECT_FALSE(r.recorded) << r.text;
        return;
    }
    EXPECT_TRUE(run.reached) << "a failure with memory to spare: " << std::hex << result;
    const FailureRow* row = nullptr;
    for (const FailureRow& candidate : rows)
        if (candidate.result == result) row = &candidate;
    ASSERT_NE(row, nullptr) << "not a result of this operation: " << std::hex << result;
    if (!r.recorded || row->calls.empty()) return;  // no memory for the queue, or no report
    EXPECT_EQ(r.reason, row->reason);
    if (r.detail.empty()) return;
    bool known = false;
    for (const std::string& call : row->calls)
        known |= call == "range" ? r.detail.rfind("(" + path + ")read off(", 0) == 0
                                 : r.detail == call + "(" + path + ") error";
    EXPECT_TRUE(known) << r.detail;
}

// One file operation swept: lay() puts the file down before each run,
// call() runs the operation, check() looks at what a success left.
struct FileSweep {
    std::vector<FailureRow> rows;
    std::function<void()> lay;
    std::function<uint32_t()> call;
    std::function<void()> check;
};

uint64_t sweepFileOperation(const std::string& path, const FileSweep& s) {
    qvtest::warmUpLibrary();
    // A first run outside the sweep: stdio and the queue's first uses. What
    // it hands out is released like a swept success's.
    s.lay();
    if (qvtest::runReported(s.call).result == QV_OK && s.check) s.check();
    return qvtest::AllocationSweep().before(s.lay).leavesNoDescriptorOpen().run(
        [&] { return s.call(); },
        [&](uint32_t result, const SweepRun& run) {
            const qvtest::Reported r = qvtest::takeRecord();
            expectClearFileResult(result, r, s.rows, path, run);
            if (result == QV_OK && s.check) s.check();
        });
}

std::string contents(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Allocations of a stream's own that a sweep sees: glibc's fopen takes its
// FILE from malloc, and the hooks see that; the Windows runtime allocates
// inside msvcrt.dll, out of their reach, so there a sweep meets only the
// library's own allocations.
#ifdef _WIN32
constexpr uint64_t kStreamAllocationsSeen = 0;
#else
constexpr uint64_t kStreamAllocationsSeen = 1;
#endif

class FileSweepTest : public testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::allocHooksAvailable()) GTEST_SKIP() << "allocation hooks are not available in this build";
        path_ = dir_.file("data.bin");
    }
    std::function<void()> layer(const std::string& bytes) {
        return [this, bytes] { dir_.write("data.bin", bytes); };
    }
    std::set<std::string> names() const {
        return qvtest::namesBesideLocks(dir_.path());
    }
    qvtest::TempDir dir_;
    std::string path_;
    const std::string old_ = contents(1300);
};

TEST_F(FileSweepTest, LoadFile) {
    uint8_t* buf = nullptr;
    int32_t size = -1;
    EXPECT_GE(sweepFileOperation(path_, {{{QV_FILE_OPEN_ERR, QV_FILEERR, {"fopen"}},
                                          {QV_FILE_TELL_ERR, QV_FILE_TELL_ERR, {"ftell"}},
                                          {QV_MEMORYERR, QV_MEMORYERR, {"qv_zalloc"}},
                                          {QV_READFILEERR, QV_READFILEERR, {"fread"}}},
                                         layer(old_),
                                         [&] { return QV_LoadFile(path_.c_str(), &buf, &size); },
                                         [&] {
                                             ASSERT_EQ(size, 1300);
                                             EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 1300), old_);
                                             EXPECT_EQ(buf[1300], 0);
                                             QV_DebugFree(buf, "sweep.c", 1);
                                         }}),
              kStreamAllocationsSeen + 1);
}

TEST_F(FileSweepTest, ReadFileAndItsSizeQuery) {
    std::vector<uint8_t> buf(1300);
    int32_t size = -1;
    const std::vector<FailureRow> rows{{QV_FILEERR, QV_FILEERR, {"fopen"}},
                                       {QV_READFILEERR, QV_FILEERR, {"ftell", "fread"}}};
    EXPECT_GE(sweepFileOperation(path_, {rows, layer(old_),
                                         [&] { return QV_ReadFile(path_.c_str(), nullptr, &size); },
                                         [&] { EXPECT_EQ(size, 1300); }}),
              kStreamAllocationsSeen);
    EXPECT_GE(sweepFileOperation(path_, {rows, layer(old_),
                                         [&] { return QV_ReadFile(path_.c_str(), buf.data(), &size); },
                                         [&] { EXPECT_EQ(std::string(buf.begin(), buf.end()), old_); }}),
              kStreamAllocationsSeen);
}

TEST_F(FileSweepTest, GetFileSize) {
    // -1 is the failure result here; as a status it reads 0xFFFFFFFF.
    EXPECT_GE(sweepFileOperation(path_, {{{0xFFFFFFFFu, QV_FILEERR, {"fopen", "ftell"}}},
                                         layer(old_),
                                         [&] {
                                             const int32_t size = QV_GetFileSize(path_.c_str());
                                             return size == 1300 ? QV_OK : static_cast<uint32_t>(size);
                                         },
                                         nullptr}),
              kStreamAllocationsSeen);
}

TEST_F(FileSweepTest, Writefile) {
    const std::string data = contents(700);
    EXPECT_GE(sweepFileOperation(path_, {{{QV_FILE_OPEN_ERR, QV_FILE_OPEN_ERR, {"fopen"}},
                                          {QV_WRITEFILEERR, QV_WRITEFILEERR, {"fwrite"}}},
                                         layer(old_),
                                         [&] { return QV_Writefile(path_.c_str(), bytesOf(data), lengthOf(data)); },
                                         [&] { EXPECT_EQ(qvtest::readFile(path_), data); }}),
              kStreamAllocationsSeen);
}

TEST_F(FileSweepTest, ReadFileOff) {
    std::vector<uint8_t> buf(100);
    EXPECT_GE(sweepFileOperation(path_, {{{QV_FILEERR, QV_FILEERR, {"fopen"}},
                                          {QV_READFILEERR, QV_FILEERR, {"ftell", "fseek", "fread", "range"}}},
                                         layer(old_),
                                         [&] { return QV_ReadFileOff(path_.c_str(), 1000, buf.data(), 100); },
                                         [&] {
                                             EXPECT_EQ(std::string(buf.begin(), buf.end()), old_.substr(1000, 100));
                                         }}),
              kStreamAllocationsSeen);
}

// Every splice, growing, shrinking and in place: a success gives the
// model's bytes.
TEST_F(FileSweepTest, Splices) {
    const std::string data = contents(90);
    const std::vector<FailureRow> rows{{QV_FILE_OPEN_ERR, QV_FILE_OPEN_ERR, {"fopen"}},
                                       {QV_FILE_TELL_ERR, QV_FILE_TELL_ERR, {"ftell"}},
                                       {QV_READFILEERR, QV_FILEERR, {"range"}},
                                       {QV_WRITEFILEERR, QV_WRITEFILEERR, {"fwrite"}}};
    struct Case {
        const char* name;
        std::function<uint32_t()> call;
        std::string expected;
    };
    const Case kCases[] = {
        {"replace", [&] { return QV_ReplacefileOff(path_.c_str(), 100, 600, bytesOf(data), lengthOf(data)); },
         old_.substr(0, 100) + data + old_.substr(700)},
        {"overwrite", [&] { return QV_WritefileOff(path_.c_str(), 100, bytesOf(data), lengthOf(data)); },
         old_.substr(0, 100) + data + old_.substr(190)},
        {"insert", [&] { return QV_InsertfileOff(path_.c_str(), 100, bytesOf(data), lengthOf(data)); },
         old_.substr(0, 100) + data + old_.substr(100)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_GE(sweepFileOperation(path_, {rows, layer(old_), c.call,
                                             [&] { EXPECT_EQ(qvtest::readFile(path_), c.expected); }}),
                  kStreamAllocationsSeen);
    }
    // Append fails through the size query's row (function 8) or the splice's.
    std::vector<FailureRow> appendRows = rows;
    appendRows.push_back({QV_FILEERR, QV_FILEERR, {"fopen", "ftell"}});
    EXPECT_GE(sweepFileOperation(path_, {appendRows, layer(old_),
                                         [&] { return QV_AppendFile(path_.c_str(), bytesOf(data), lengthOf(data)); },
                                         [&] { EXPECT_EQ(qvtest::readFile(path_), old_ + data); }}),
              kStreamAllocationsSeen);
}

// The reporting path itself: the thread's queue and the detail text are
// allocated for the report of a failure; without them the failure is still
// returned, its record is kept when the queue could be made, and a detail
// text is whole or missing.
TEST_F(FileSweepTest, ReportOfAFailure) {
    qvtest::warmUpLibrary();
    const std::string missing = dir_.file("missing.bin");
    uint8_t* buf = nullptr;
    int32_t size = -1;
    const uint64_t needed = qvtest::AllocationSweep().run(
        [&] { return QV_LoadFile(missing.c_str(), &buf, &size); },
        [&](uint32_t result, const SweepRun&) {
            EXPECT_EQ(result, QV_FILE_OPEN_ERR);
            const qvtest::Reported r = qvtest::takeRecord();
            if (!r.recorded) return;
            EXPECT_EQ(r.func, 5u);
            EXPECT_EQ(r.reason, QV_FILEERR);
            if (!r.detail.empty()) {
                EXPECT_EQ(r.detail, "fopen(" + missing + ") error");
            }
        });
    // The queue (block and site record) and the detail text.
    EXPECT_GE(needed, 3u);
}

TEST_F(FileSweepTest, ReadCfg) {
    char* value = nullptr;
    // The profile operations report by their result alone.
    EXPECT_GE(sweepFileOperation(path_, {{{QV_FAIL, 0, {}}},
                                         layer("; p\nport = '9090'\n[net]\nhost=a\n"),
                                         [&] { return QV_ReadCfg(path_.c_str(), "PORT", &value); },
                                         [&] {
                                             ASSERT_NE(value, nullptr);
                                             EXPECT_STREQ(value, "9090");
                                             QV_DebugFree(value, "sweep.c", 1);
                                         }}),
              kStreamAllocationsSeen);
}

// A profile write that runs out of memory anywhere fails as a whole: the old
// profile stays byte for byte, and no new file is left beside it.
TEST_F(FileSweepTest, WriteCfg) {
    const std::string profile = "; p\nport=8080\n[net]\nhost=a\n";
    const std::string expected = "; p\r\nport=9090\r\n[net]\r\nhost=a\r\n";
    qvtest::warmUpLibrary();
    const auto lay = layer(profile);
    lay();
    ASSERT_EQ(QV_WriteCfg(path_.c_str(), "port", "9090"), 0);
    const uint64_t needed =
        qvtest::AllocationSweep()
            .before(lay)
            .leavesNoDescriptorOpen()
            .unchangedOnFailure([&] {
                std::string folder = qvtest::readFile(path_);
                for (const std::string& name : names()) folder += "\n" + name;
                return folder;
            })
            .run([&] { return QV_WriteCfg(path_.c_str(), "port", "9090"); },
                 [&](int32_t rc, const SweepRun&) {
                     if (rc == 0) {
                         EXPECT_EQ(qvtest::readFile(path_), expected);
                     } else {
                         EXPECT_EQ(rc, -1);
                     }
                     EXPECT_EQ(names(), std::set<std::string>{"data.bin"});
                     return rc != 0;
                 });
    EXPECT_GE(needed, kStreamAllocationsSeen);
}

}  // namespace
