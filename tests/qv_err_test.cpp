// SPDX-License-Identifier: MIT
// The per-thread error queue and the error-string registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QVAPI.h"
#include "debug/block.h"
#include "qv_err/qv_err.h"
#include "support/alloc_hooks.h"
#include "support/alloc_sweep.h"
#include "support/capture.h"

using namespace qv::debug;
using namespace qv::err;

namespace {

// Drives the error queue and the name registry through the QV_ calls, then looks inside the queue
// through getErrState(0). Ownership is measured as a difference in trackedLiveCount(): a test
// takes the count first, pushes records or registers names, and expects the count back once
// QV_ErrClean(), thread exit or QV_FreeLibErrStrings() has released everything. Names are read
// through small helpers that hold g_errStringMutex. Queue state belongs to a thread, but the id
// counter belongs to the process and outlives a free. Several registry tests expect that counter
// to start at zero, so each of them needs a process in which no id was handed out before.
constexpr int kThreads = 16;

// A detail text the queue may take over: a tracked block holding text.
char* trackedText(const char* text) {
    // The terminator counts too: "first" takes 6 bytes, and the memcpy below copies all of them.
    const size_t n = std::strlen(text) + 1;
    // Raises trackedLiveCount() by one. Attached with bit 0 of the flags set, the block becomes
    // the queue's to release; otherwise the caller must pass it to QV_DebugFree.
    auto* p = static_cast<char*>(QV_DebugZalloc(n, __FILE__, __LINE__));
    std::memcpy(p, text, n);
    return p;
}

// Releases every thread at once, so that first uses really do overlap.
class StartLine {
public:
    // The count must not exceed the number of threads that will arrive, or those waiting spin
    // forever.
    explicit StartLine(int parties) : waiting_(parties) {}
    void arriveAndWait() {
        // Each arrival counts itself before it waits, so the last one brings the count to 0 and
        // lets all go. With two parties the first sees 1 and spins, and the second makes it 0. The
        // count is never set back, so an object serves for one start only.
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

// Runs fn(0) to fn(count - 1), each on its own thread, and returns when all have ended. The worker
// captures `start` and `fn` by reference but `t` by value, since the loop goes on changing `t`
// while threads start.
template <typename Fn>
void runThreads(int count, Fn fn) {
    StartLine start(count);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            fn(t);
        });
    // Joining keeps the captured locals alive long enough, and lets callers compare live counts
    // right afterwards, with what the threads release on exit already included.
    for (auto& th : threads) th.join();
}

// The registry's lookups expect the error-string mutex held by their caller.
std::string libName(uint16_t lib) {
    qv::platform::MutexLock lock(g_errStringMutex);
    const char* name = getErrLibName(lib);
    // The text is copied into the returned string while the lock is still held, so the result
    // stays valid after the record is freed. "(none)" stands for a null result.
    return name ? name : "(none)";
}
std::string funcName(uint16_t lib, uint16_t func) {
    qv::platform::MutexLock lock(g_errStringMutex);
    const char* name = getErrFuncName(lib, func);
    return name ? name : "(none)";
}
std::string reasonName(uint16_t lib, uint32_t reason) {
    qv::platform::MutexLock lock(g_errStringMutex);
    const char* name = getErrReasonName(lib, reason);
    return name ? name : "(none)";
}
// Gets from the name back to the record around it by subtracting the member's offset. This works
// only because getErrLibName returns a pointer into the record itself. The key is returned as a
// bare pointer, so it must be used before QV_FreeLibErrStrings discards the record.
const char* keyText(uint16_t lib) {
    qv::platform::MutexLock lock(g_errStringMutex);
    const char* name = getErrLibName(lib);
    if (!name) return nullptr;
    return reinterpret_cast<const QV_ERR_LIB*>(name - offsetof(QV_ERR_LIB, name))->key;
}

// A table made of the end row alone: code 0 ends a table, so lookups in it find nothing.
constexpr QV_ERR_STRING kNoNames[] = {{0, ""}};

}  // namespace

// ---------------------------------------------------------------- the queue

TEST(ErrQueue, ThreadThatNeverReportedHasNoState) {
    const int32_t live = trackedLiveCount();
    EXPECT_EQ(0u, QV_GetLastErrLib());
    EXPECT_EQ(0u, QV_GetLastErrFunc());
    EXPECT_EQ(0u, QV_GetLastErrReason());
    // Cleaning a thread that has no state must not create one, which the null state and the
    // unchanged count below confirm.
    QV_ErrClean();
    EXPECT_EQ(nullptr, getErrState(0));
    EXPECT_EQ(live, trackedLiveCount());
}

TEST(ErrQueue, PushStoresFieldsLowLineBitsAndStrippedFileName) {
    struct Case {
        const char* file;
        size_t keptFrom;  // where the stored name begins in the text passed
        int32_t line;
        uint16_t storedLine;
    };
    static const Case kCases[] = {
        {"../src/app/main.c", 6, 42, 42},  // reads /app/main.c
        {"lib/util.c", 0, 7, 7},           // no "src": whole
        {"a/src/b/src/c.c", 5, 1, 1},      // cut after the first "src" only
        {"x.c", 0, 70000, 4464},           // the low 16 bits of the line
        {"x.c", 0, -1, 65535},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        // There is no clean between cases, so each push lands one slot further on, and the checks
        // read the slot at `top`.
        QV_ErrPutError(3, 5, 0x0A000004u, c.file, c.line);
        EXPECT_EQ(3u, QV_GetLastErrLib());
        EXPECT_EQ(5u, QV_GetLastErrFunc());
        EXPECT_EQ(0x0A000004u, QV_GetLastErrReason());
        const QV_ERR_STATE* s = getErrState(0);
        ASSERT_NE(nullptr, s);
        // Compares addresses, not characters. For "../src/app/main.c" the stored pointer is the
        // passed one plus 6, just behind the first "src", so the text passed must live as long as
        // the record.
        EXPECT_EQ(c.file + c.keptFrom, static_cast<const char*>(s->files[s->top])) << "stored by pointer, never copied";
        // 70000 - 65536 = 4464, and -1 keeps its low 16 bits as 65535.
        EXPECT_EQ(c.storedLine, static_cast<uint16_t>(s->lines[s->top]));
    }
    // A fresh ring puts its first record in slot 1, and five pushes do not wrap, so slot 1 still
    // holds the first case.
    EXPECT_STREQ("/app/main.c", getErrState(0)->files[1]);
    QV_ErrClean();
}

// The ring has 16 slots, and the one at `bottom` is never a current record, which leaves room for
// 15. Push n goes to slot n % 16; when `top` runs into `bottom`, `bottom` moves on by one.
TEST(ErrQueue, RingKeepsFifteenRecordsAndDropsTheOldest) {
    const int32_t live = trackedLiveCount();
    QV_ErrPutError(1, 1, 1, "f.c", 1);
    // Attaches to the newest record, here the one in slot 1, so the release of this text shows
    // when that slot is reused.
    QV_ErrSetErrorData(trackedText("first"), 1);
    for (int n = 2; n <= 15; ++n) QV_ErrPutError(1, static_cast<uint16_t>(n), n, "f.c", n);
    const QV_ERR_STATE* s = getErrState(0);
    EXPECT_EQ(15, static_cast<uint16_t>(s->top));
    EXPECT_EQ(0, static_cast<uint16_t>(s->bottom));

    QV_ErrPutError(16, 16, 16, "f.c", 16);
    EXPECT_EQ(0, static_cast<uint16_t>(s->top)) << "the 16th record stands in slot 0";
    EXPECT_EQ(1, static_cast<uint16_t>(s->bottom)) << "the first record is dropped";
    EXPECT_EQ(16u, QV_GetLastErrLib());
    EXPECT_EQ(16u, QV_GetLastErrFunc());
    EXPECT_EQ(16u, QV_GetLastErrReason());
    // The two blocks are the thread's state and the text "first".
    EXPECT_EQ(live + 2, trackedLiveCount()) << "the dropped record's slot still holds its text";

    QV_ErrPutError(17, 17, 17, "f.c", 17);
    EXPECT_EQ(2, static_cast<uint16_t>(s->bottom));
    EXPECT_EQ(live + 1, trackedLiveCount()) << "reusing slot 1 released the first record's text";
    for (uint16_t slot = s->top, n = 17; slot != s->bottom;
         slot = static_cast<uint16_t>((slot + 15) % 16), --n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(n, static_cast<uint16_t>(s->lines[slot]));
    }
    QV_ErrClean();
    EXPECT_EQ(live, trackedLiveCount());
}

TEST(ErrQueue, OwnedTextsAreReleasedByTheQueueOthersAreLeftAlone) {
    struct Case {
        int32_t flags;
        bool owned;
    };
    // Only the low 8 bits are stored, and only bit 0 of them is tested.
    static const Case kCases[] = {{1, true}, {0, false}, {3, true}, {2, false}, {0x100, false}, {0x101, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.flags);
        // Taken before the text is allocated, so the final comparison covers the text as well as
        // the state.
        const int32_t live = trackedLiveCount();
        char* text = trackedText("detail");
        QV_ErrPutError(1, 2, 3, "f.c", 4);
        QV_ErrSetErrorData(text, c.flags);
        EXPECT_EQ(static_cast<uint8_t>(c.flags), static_cast<uint8_t>(getErrState(0)->flags[getErrState(0)->top]));
        QV_ErrClean();
        EXPECT_EQ(nullptr, getErrState(0));
        // An owned text is already released here and must not be read; the live count alone
        // vouches for it. A text not owned is still the test's to free, or the count would stay
        // one too high.
        if (!c.owned) {
            EXPECT_STREQ("detail", text) << "the caller's text is untouched";
            QV_DebugFree(text, __FILE__, __LINE__);
        }
        EXPECT_EQ(live, trackedLiveCount());
    }
}

TEST(ErrQueue, SecondAttachmentReplacesTheFirst) {
    const int32_t live = trackedLiveCount();
    QV_ErrPutError(1, 2, 3, "f.c", 4);
    QV_ErrSetErrorData(trackedText("one"), 1);
    char* second = trackedText("two");
    QV_ErrSetErrorData(second, 1);
    const QV_ERR_STATE* s = getErrState(0);
    EXPECT_EQ(second, static_cast<char*>(s->data[s->top]));
    // State, "one" and "two" make three blocks, less the released "one".
    EXPECT_EQ(live + 2, trackedLiveCount()) << "the first owned text was released: state and \"two\" remain";

    // Not a tracked block, so it adds nothing to the count and must be attached with flags 0.
    static char callers[] = "caller's";
    QV_ErrSetErrorData(callers, 0);
    EXPECT_EQ(callers, static_cast<char*>(s->data[s->top]));
    EXPECT_EQ(live + 1, trackedLiveCount()) << "\"two\" was released";

    QV_ErrSetErrorData(nullptr, 0);
    EXPECT_EQ(nullptr, static_cast<char*>(s->data[s->top])) << "NULL with flags 0 removes the text";
    QV_ErrClean();
    EXPECT_EQ(live, trackedLiveCount());
}

// How many times the output holds the tracked release's NULL diagnostic, as
// the queue's own release of an owned text prints it; -1 for any other output.
// Every one of them names the same line.
int queueNullReleases(const std::string& out) {
    static const std::regex kLine("errFree\\(NULL ptr\\):source/qv_err/queue\\.cpp\r\nline:([1-9][0-9]*)\r\n");
    int count = 0;
    std::string line;
    auto at = out.cbegin();
    for (std::smatch m; std::regex_search(at, out.cend(), m, kLine, std::regex_constants::match_continuous);
         at = m[0].second) {
        // The first match fixes the line number that the later ones must repeat.
        if (count++ == 0) line = m[1];
        if (m[1] != line) return -1;
    }
    return at == out.cend() ? count : -1;
}

// An owned text is released through the tracked release wherever the queue
// lets it go, NULL included: NULL prints the release's own diagnostic with
// the queue's site.
TEST(ErrQueue, AnOwnedNullTextIsReleasedLikeAnyOther) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*run)();
        int releases;
    };
    const Case kCases[] = {
        {"clean", [] {
             QV_ErrPutError(1, 2, 3, "f.c", 4);
             QV_ErrSetErrorData(nullptr, 1);
             QV_ErrClean();
         }, 1},
        {"clean, flags with more bits than bit 0", [] {
             QV_ErrPutError(1, 2, 3, "f.c", 4);
             // The stored flags are the low 8 bits, 0x03, in which bit 0 is set.
             QV_ErrSetErrorData(nullptr, 0x103);
             QV_ErrClean();
         }, 1},
        {"a second attachment", [] {
             QV_ErrPutError(1, 2, 3, "f.c", 4);
             QV_ErrSetErrorData(nullptr, 1);
             // Replacing the NULL prints the one diagnostic; the later release of "two" is not a
             // NULL release and prints nothing.
             QV_ErrSetErrorData(trackedText("two"), 1);
             QV_ErrClean();
         }, 1},
        {"a push that reuses the slot", [] {
             QV_ErrSetErrorData(nullptr, 1);  // slot 0 of an empty queue
             // The first 15 pushes fill slots 1 to 15, and the 16th comes round to slot 0 and
             // releases the NULL there.
             for (int n = 0; n < 16; ++n) QV_ErrPutError(1, 2, 3, "f.c", n);
             QV_ErrClean();
         }, 1},
        {"a rendering that fits", [] {
             QV_ErrPutError(1, 2, 3, "f.c", 4);
             QV_ErrSetErrorData(nullptr, 1);
             char text[256];
             int32_t size = sizeof text;
             // No clean follows: a rendering that fits empties the queue itself, as the null state
             // checked after each case requires.
             QV_GetErrors(text, &size);
         }, 1},
        {"thread exit", [] {
             // The join lies inside the captured function, so what the thread prints while exiting
             // is still captured.
             std::thread([] {
                 QV_ErrPutError(1, 2, 3, "f.c", 4);
                 QV_ErrSetErrorData(nullptr, 1);
             }).join();
         }, 1},
        {"not owned", [] {
             QV_ErrPutError(1, 2, 3, "f.c", 4);
             QV_ErrSetErrorData(nullptr, 0);
             QV_ErrPutError(1, 2, 3, "f.c", 5);
             QV_ErrClean();
         }, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const int32_t live = trackedLiveCount();
        const auto out = qvtest::capture(c.run);
        EXPECT_EQ(c.releases, queueNullReleases(out.out)) << out.out;
        EXPECT_EQ("", out.err);
        EXPECT_EQ(nullptr, getErrState(0));
        EXPECT_EQ(live, trackedLiveCount());
    }
}

TEST(ErrQueue, TextAttachedToAnEmptyQueueIsReleasedByClean) {
    const int32_t live = trackedLiveCount();
    QV_ErrSetErrorData(trackedText("no record"), 1);
    EXPECT_EQ(0u, QV_GetLastErrReason());
    // The attachment alone creates the state, so two blocks are live although no record exists and
    // the last reason is still 0.
    EXPECT_EQ(live + 2, trackedLiveCount());
    QV_ErrClean();
    EXPECT_EQ(live, trackedLiveCount());
}

TEST(ErrQueue, CleanReleasesTheStateAndTheNextPushStartsAtSlotOne) {
    const int32_t live = trackedLiveCount();
    // Twenty pushes wrap the ring, so the clean starts from a state whose `bottom` has moved. The
    // push after it must find a new state, not the old positions.
    for (int n = 0; n < 20; ++n) QV_ErrPutError(1, 2, 3, "f.c", n);
    QV_ErrClean();
    EXPECT_EQ(nullptr, getErrState(0));
    EXPECT_EQ(live, trackedLiveCount());
    EXPECT_EQ(0u, QV_GetLastErrLib());
    EXPECT_EQ(0u, QV_GetLastErrFunc());
    EXPECT_EQ(0u, QV_GetLastErrReason());

    QV_ErrPutError(4, 5, 6, "f.c", 7);
    const QV_ERR_STATE* s = getErrState(0);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, static_cast<uint16_t>(s->top));
    EXPECT_EQ(0, static_cast<uint16_t>(s->bottom));
    QV_ErrClean();
}

TEST(ErrQueue, ThreadThatExitsWithRecordsLeavesNoLiveBlock) {
    const int32_t live = trackedLiveCount();
    std::thread([] {
        for (int n = 0; n < 5; ++n) {
            QV_ErrPutError(1, 2, 3, "f.c", n);
            QV_ErrSetErrorData(trackedText("owned"), 1);
        }
        // Shows that a state existed just before the thread ended; without it the unchanged count
        // would prove nothing. A failed ASSERT in a lambda leaves only the lambda.
        ASSERT_NE(nullptr, getErrState(0));
    }).join();
    EXPECT_EQ(live, trackedLiveCount());
}

TEST(ErrQueue, PushOntoAnExistingRingAllocatesNothingAndTakesNoLock) {
    QV_REQUIRE_ALLOC_HOOKS();
    QV_ErrPutError(1, 2, 3, "f.c", 4);  // the first push creates the state

    // Another thread holds the error-string mutex all along: a push that
    // took it would never finish.
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        qv::platform::MutexLock lock(g_errStringMutex);
        // Set once the lock is taken. The main thread waits for this flag, since otherwise its
        // pushes could be over before the mutex was held.
        held = true;
        while (!done) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();

    static char callers[] = "caller's text";
    const uint64_t before = qvtest::allocationCalls();
    for (int n = 0; n < 100; ++n) {  // wraps the ring several times
        // The path contains "src", so the shortening of file names is covered by the no-allocation
        // check too.
        QV_ErrPutError(1, 2, static_cast<uint32_t>(n), "../src/f.c", n);
        QV_ErrSetErrorData(callers, 0);
    }
    const uint64_t after = qvtest::allocationCalls();
    // Must come before the join, because the holder spins until it sees this flag.
    done = true;
    holder.join();
    EXPECT_EQ(before, after);
    EXPECT_EQ(99u, QV_GetLastErrReason());
    QV_ErrClean();
}

TEST(ErrQueue, WithoutMemoryForTheStateRecordsAreDroppedAndOwnedTextsReleased) {
    QV_REQUIRE_ALLOC_HOOKS();
    QV_ErrClean();  // creates the key, so the next allocation is the state's
    const int32_t live = trackedLiveCount();
    {
        // The failure is confined to this scope, so the checks after it allocate normally.
        qvtest::FailNthAllocation fail(1);
        QV_ErrPutError(1, 2, 3, "f.c", 4);
    }
    EXPECT_EQ(nullptr, getErrState(0));
    EXPECT_EQ(0u, QV_GetLastErrReason());

    // Allocated outside the failing scope, so that the allocation that fails is the state's and
    // not the text's.
    char* text = trackedText("owned");
    {
        qvtest::FailNthAllocation fail(1);
        QV_ErrSetErrorData(text, 1);
    }
    EXPECT_EQ(nullptr, getErrState(0));
    // `live` was taken before the text existed, so equality means that the text was released even
    // though no state could hold it.
    EXPECT_EQ(live, trackedLiveCount()) << "the queue owned the text it could not keep";

    QV_ErrPutError(1, 2, 3, "f.c", 4);  // memory is back: the queue works again
    EXPECT_EQ(3u, QV_GetLastErrReason());
    QV_ErrClean();
}

TEST(ErrQueueThreads, SixteenThreadsEachSeeOnlyTheirOwnRecords) {
    // The threads' first pushes are the process's first uses of the key: a
    // second key would lose the states attached under the first.
    const int32_t live = trackedLiveCount();
    std::atomic<int> mismatches{0};
    runThreads(kThreads, [&](int t) {
        // Values never overlap between threads: with n below 500, thread 3 uses library 103 and
        // reasons 3000 to 3499. A record from another thread would therefore show as a mismatch.
        const auto lib = static_cast<uint16_t>(100 + t);
        for (int n = 0; n < 500; ++n) {
            const auto reason = static_cast<uint32_t>(t * 1000 + n);
            QV_ErrPutError(lib, static_cast<uint16_t>(n), reason, "f.c", n);
            // Every third record owns a text, so once the ring has wrapped, pushes keep releasing
            // texts from the slots they reuse.
            if (n % 3 == 0) QV_ErrSetErrorData(trackedText("owned"), 1);
            if (QV_GetLastErrLib() != lib || QV_GetLastErrFunc() != static_cast<uint32_t>(n) ||
                QV_GetLastErrReason() != reason)
                ++mismatches;
        }
        if (t % 2 == 0) QV_ErrClean();  // the others exit with full rings
    });
    EXPECT_EQ(0, mismatches.load());
    EXPECT_EQ(live, trackedLiveCount()) << "every state and owned text was released";
}

// ---------------------------------------------------------------- the registry

TEST(ErrRegistry, IdsCountFromZeroAndContinueAfterFree) {
    EXPECT_EQ(0, QV_GetNextErrorLibID());
    EXPECT_EQ(1, QV_GetNextErrorLibID());
    EXPECT_EQ(0, QV_FreeLibErrStrings());
    // Freeing the strings empties the registry but does not wind the counter back.
    EXPECT_EQ(2, QV_GetNextErrorLibID());
}

TEST(ErrRegistry, ConcurrentFirstCallsHandOutDistinctIds) {
    // Sized beforehand so that each thread writes only its own element and no lock is needed.
    std::vector<int32_t> ids(kThreads);
    runThreads(kThreads, [&](int t) { ids[t] = QV_GetNextErrorLibID(); });
    std::sort(ids.begin(), ids.end());
    // After sorting, position t must hold t, which rules out both a duplicate and a gap among the
    // 16 ids.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(t, ids[t]);
}

TEST(ErrRegistry, ConcurrentFirstRegistrationsShareOneMap) {
    const int32_t live = trackedLiveCount();
    static const std::string kNames[kThreads] = {"l0", "l1", "l2",  "l3",  "l4",  "l5",  "l6",  "l7",
                                                 "l8", "l9", "l10", "l11", "l12", "l13", "l14", "l15"};
    runThreads(kThreads, [&](int t) {
        EXPECT_EQ(0, QV_LoadLibErrStrings(static_cast<uint16_t>(t), kNames[t].c_str(), kNoNames, kNoNames));
    });
    // A second map would have lost the records put into the first.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kNames[t], libName(static_cast<uint16_t>(t)));
    // One tracked block for each record; the map itself does not show in this count.
    EXPECT_EQ(live + kThreads, trackedLiveCount());
    QV_FreeLibErrStrings();
    EXPECT_EQ(live, trackedLiveCount());
}

TEST(ErrRegistry, FirstRegistrationUnderAKeyStands) {
    static constexpr QV_ERR_STRING kFuncsA[] = {{1, "fromA"}, {0, ""}};
    static constexpr QV_ERR_STRING kFuncsB[] = {{1, "fromB"}, {0, ""}};
    const int32_t live = trackedLiveCount();
    EXPECT_EQ(0, QV_LoadLibErrStrings(1, "A", kFuncsA, kNoNames));
    EXPECT_EQ(0, QV_LoadLibErrStrings(1, "B", kFuncsB, kNoNames));
    EXPECT_EQ("A", libName(1));
    EXPECT_EQ("fromA", funcName(1, 1));
    // The second call also returns 0, so the return value does not tell whether a registration
    // took effect. Only the names and the count do.
    EXPECT_EQ(live + 1, trackedLiveCount()) << "one record only";
    EXPECT_EQ(0, QV_GetNextErrorLibID()) << "registering does not advance the counter";
    QV_FreeLibErrStrings();
}

TEST(ErrRegistry, KeyTextIsTheLowSixteenBitsInLowerCaseHex) {
    struct Case {
        uint32_t id;  // as the caller holds it
        const char* key;
    };
    static const Case kCases[] = {{0, "0"}, {10, "a"}, {16, "10"}, {255, "ff"},
                                  {4096, "1000"}, {65535, "ffff"}, {65537, "1"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        // 65537 is 0x10001, so the cast leaves 1 and the key text is "1".
        QV_LoadLibErrStrings(static_cast<uint16_t>(c.id), c.key, kNoNames, kNoNames);
        const char* key = keyText(static_cast<uint16_t>(c.id));
        ASSERT_NE(nullptr, key);
        EXPECT_STREQ(c.key, key);
        QV_FreeLibErrStrings();
    }
    // 65537 acts as 1: after a registration under 1 it changes nothing.
    QV_LoadLibErrStrings(1, "one", kNoNames, kNoNames);
    QV_LoadLibErrStrings(static_cast<uint16_t>(65537), "other", kNoNames, kNoNames);
    EXPECT_EQ("one", libName(1));
    QV_FreeLibErrStrings();
}

TEST(ErrRegistry, LongNameIsCutTo255Characters) {
    const std::string name(300, 'n');
    QV_LoadLibErrStrings(3, name.c_str(), kNoNames, kNoNames);
    // 300 characters go in and the first 255 come back.
    EXPECT_EQ(name.substr(0, 255), libName(3));
    QV_FreeLibErrStrings();
}

TEST(ErrRegistry, LookupsTakeTheFirstRowAndStopAtTheEndRow) {
    // The "wide" row stands first on purpose: its low 16 bits are 5, so a lookup that shortened
    // the row's code would return "wide" for 5.
    static constexpr QV_ERR_STRING kFuncs[] = {
        {0x10005u, "wide"}, {5, "five"}, {0, "end"}, {9, "pastTheEnd"}, {0, ""}};
    static constexpr QV_ERR_STRING kReasons[] = {
        {0x0A000004u, "SAR_FILEERR"}, {0x0A000004u, "QV_FILEERR"}, {0x1000A000u, "wide"}, {0, ""}};
    QV_LoadLibErrStrings(2, "lib", kFuncs, kReasons);
    EXPECT_EQ("five", funcName(2, 5)) << "a row above 65535 never matches a 16-bit code";
    EXPECT_EQ("(none)", funcName(2, 0)) << "code 0 cannot be named";
    EXPECT_EQ("(none)", funcName(2, 9)) << "rows after the end row are never read";
    EXPECT_EQ("SAR_FILEERR", reasonName(2, 0x0A000004u));
    EXPECT_EQ("wide", reasonName(2, 0x1000A000u)) << "reason codes compare in all 32 bits";
    // 0xA000 is the low half of 0x1000A000 and must not match it.
    EXPECT_EQ("(none)", reasonName(2, 0xA000u));
    EXPECT_EQ("(none)", funcName(3, 5)) << "no record for the id";
    EXPECT_EQ("(none)", libName(3));
    QV_FreeLibErrStrings();
}

TEST(ErrRegistry, LibraryWithoutTablesNamesNothing) {
    // A host that registers only a name must not make lookups read through NULL.
    QV_LoadLibErrStrings(4, "bare", nullptr, nullptr);
    EXPECT_EQ("bare", libName(4));
    EXPECT_EQ("(none)", funcName(4, 1));
    EXPECT_EQ("(none)", reasonName(4, 1));
    QV_FreeLibErrStrings();
}

TEST(ErrRegistry, FreeDiscardsEveryRecordAndANewRegistrationStartsAgain) {
    static constexpr QV_ERR_STRING kFuncs[] = {{1, "f"}, {0, ""}};
    EXPECT_EQ(0, QV_FreeLibErrStrings()) << "no map yet";
    const int32_t live = trackedLiveCount();
    QV_LoadLibErrStrings(1, "one", kFuncs, kNoNames);
    QV_LoadLibErrStrings(2, "two", kFuncs, kNoNames);
    EXPECT_EQ(live + 2, trackedLiveCount());
    EXPECT_EQ(0, QV_FreeLibErrStrings());
    EXPECT_EQ(live, trackedLiveCount());
    EXPECT_EQ("(none)", libName(1));
    EXPECT_EQ("(none)", funcName(2, 1));
    // The lookups just above ran on an emptied registry, and freeing again after them must still
    // succeed.
    EXPECT_EQ(0, QV_FreeLibErrStrings());
    QV_LoadLibErrStrings(1, "again", kFuncs, kNoNames);
    EXPECT_EQ("again", libName(1));
    QV_FreeLibErrStrings();
}

TEST(ErrRegistry, OutOfMemoryLeavesTheLibraryUnregisteredAndLeaksNothing) {
    QV_REQUIRE_ALLOC_HOOKS();
    qvtest::warmUpLibrary();
    // Starts the sweep without a map, so that the first case has to allocate one.
    QV_FreeLibErrStrings();
    const auto fill = [](int count) {
        for (int lib = 0; lib < count; ++lib)
            QV_LoadLibErrStrings(static_cast<uint16_t>(lib), "filler", kNoNames, kNoNames);
    };
    // Fails each allocation of one registration over `fillers` earlier ones
    // in turn until it goes through; returns how many runs failed. Each run
    // ends with the registry rebuilt as it began, since even a lookup of the
    // missing library makes a map when there was none.
    const auto sweep = [&](uint16_t lib, const char* name, int fillers) {
        SCOPED_TRACE(name);
        fill(fillers);
        const uint64_t failures = qvtest::AllocationSweep().run(
            [&] { return QV_LoadLibErrStrings(lib, name, kNoNames, kNoNames); },
            [&](int32_t result, const qvtest::SweepRun&) {
                EXPECT_EQ(0, result);
                for (int earlier = 0; earlier < fillers; ++earlier)
                    EXPECT_EQ("filler", libName(static_cast<uint16_t>(earlier))) << earlier;
                // Registration returns 0 even when memory ran out, so a failed run is recognised
                // by the name not being found. The earlier records are checked first because a
                // failed growth must not lose them.
                const bool failed = libName(lib) != name;
                QV_FreeLibErrStrings();
                fill(fillers);
                return failed;
            });
        QV_FreeLibErrStrings();
        return failures;
    };
    EXPECT_GE(sweep(0, "first", 0), 1u) << "at least the map";
    // The map holds 256 slots and grows when half of them are taken.
    constexpr int kRecordsBeforeGrowth = 256 / 2;
    // Ids 0 to 127 are already registered, so id 128 is the 129th record and its registration has
    // to grow the map. The two expected failures come from separate allocations, each failed in
    // its own run.
    EXPECT_GE(sweep(kRecordsBeforeGrowth, "grower", kRecordsBeforeGrowth), 2u)
        << "the record and the growth";
}
