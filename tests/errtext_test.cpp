// SPDX-License-Identifier: MIT
// The error text, the library's own tables and the reporting convention.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QVAPI.h"
#include "QVAPI/errtables.h"
#include "QVAPI/report.h"
#include "debug/block.h"
#include "qv_err/qv_err.h"
#include "support/alloc_hooks.h"
#include "support/capture.h"

using namespace qv::debug;
using namespace qv::err;

namespace {

// The reason table as the library's documentation prints it: row, code, text.
struct ReasonRow {
    // Counts from 1, so row n sits at index n - 1. The tests use it only to label a failing
    // iteration.
    int row;
    uint32_t code;
    const char* text;
};
// Order matters here. Rows 73 to 92 repeat codes of earlier rows, so 0x0A000004 stands in row 4 as
// SAR_FILEERR and in row 76 as QV_FILEERR, and the error text must show the former. Rows 93 to 95
// bring codes of their own.
constexpr ReasonRow kDocumentedReasons[] = {
    {1, 0x0A000001u, "SAR_FAIL"},
    {2, 0x0A000002u, "SAR_UNKNOWNERR"},
    {3, 0x0A000003u, "SAR_NOTSUPPORTYETERR"},
    {4, 0x0A000004u, "SAR_FILEERR"},
    {5, 0x0A000005u, "SAR_INVALIDHANDLEERR"},
    {6, 0x0A000006u, "SAR_INVALIDPARAMERR"},
    {7, 0x0A000007u, "SAR_READFILEERR"},
    {8, 0x0A000008u, "SAR_WRITEFILEERR"},
    {9, 0x0A000009u, "SAR_NAMELENERR"},
    {10, 0x0A00000Au, "SAR_KEYUSAGEERR"},
    {11, 0x0A00000Bu, "SAR_MODULUSLENERR"},
    {12, 0x0A00000Cu, "SAR_NOTINITIALIZEERR"},
    {13, 0x0A00000Du, "SAR_OBJERR"},
    {14, 0x0A00000Eu, "SAR_MEMORYERR"},
    {15, 0x0A00000Fu, "SAR_TIMEOUTERR"},
    {16, 0x0A000010u, "SAR_INDATALENERR"},
    {17, 0x0A000011u, "SAR_INDATAERR"},
    {18, 0x0A000012u, "SAR_GENRANDERR"},
    {19, 0x0A000013u, "SAR_HASHOBJERR"},
    {20, 0x0A000014u, "SAR_HASHERR"},
    {21, 0x0A000015u, "SAR_GENRSAKEYERR"},
    {22, 0x0A000016u, "SAR_RSAMODULUSLENERR"},
    {23, 0x0A000017u, "SAR_CSPIMPRTPUBKEYERR"},
    {24, 0x0A000018u, "SAR_RSAENCERR"},
    {25, 0x0A000019u, "SAR_RSADECERR"},
    {26, 0x0A00001Au, "SAR_HASHNOTEQUALERR"},
    {27, 0x0A00001Bu, "SAR_KEYNOTFOUNTERR"},
    {28, 0x0A00001Cu, "SAR_CERTNOTFOUNTERR"},
    {29, 0x0A00001Du, "SAR_NOTEXPORTERR"},
    {30, 0x0A00001Eu, "SAR_DECRYPTPADERR"},
    {31, 0x0A00001Fu, "SAR_MACLENERR"},
    {32, 0x0A000020u, "SAR_BUFFER_TOO_SMALL"},
    {33, 0x0A000021u, "SAR_KEYINFOTYPEERR"},
    {34, 0x0A000022u, "SAR_NOT_EVENTERR"},
    {35, 0x0A000023u, "SAR_DEVICE_REMOVED"},
    {36, 0x0A000024u, "SAR_PIN_INCORRECT"},
    {37, 0x0A000025u, "SAR_PIN_LOCKED"},
    {38, 0x0A000026u, "SAR_PIN_INVALID"},
    {39, 0x0A000027u, "SAR_PIN_LEN_RANGE"},
    {40, 0x0A000028u, "SAR_USER_ALREADY_LOGGED_IN"},
    {41, 0x0A000029u, "SAR_USER_PIN_NOT_INITIALIZED"},
    {42, 0x0A00002Au, "SAR_USER_TYPE_INVALID"},
    {43, 0x0A00002Bu, "SAR_APPLICATION_NAME_INVALID"},
    {44, 0x0A00002Cu, "SAR_APPLICATION_EXISTS"},
    {45, 0x0A00002Du, "SAR_USER_NOT_LOGGED_IN"},
    {46, 0x0A00002Eu, "SAR_APPLICATION_NOT_EXISTS"},
    {47, 0x0A00002Fu, "SAR_FILE_ALREADY_EXIST"},
    {48, 0x0A000030u, "SAR_NO_ROOM"},
    {49, 0x0A000031u, "SAR_FILE_NOT_EXIST"},
    {50, 0x0A000032u, "SAR_REACH_MAX_CONTAINER_COUNT"},
    {51, 0x0C006982u, "SAR_SECURITY_INVALID"},
    {52, 0x0C006A82u, "SAR_FILE_NOT_FOUND"},
    {53, 0x0C008F01u, "SAR_PKT_ERROR_HEAD"},
    {54, 0x0C008F02u, "SAR_PKT_ERROR_CMD"},
    {55, 0x0C008F03u, "SAR_PKT_ERROR_PARA"},
    {56, 0x0C008F04u, "SAR_PKT_ERROR_LEN"},
    {57, 0x0C008F05u, "SAR_PKT_ERROR_XOR"},
    {58, 0x0C008F06u, "SAR_PKT_ERROR_CRC"},
    {59, 0x0C008F07u, "SAR_RSP_DATA_NOT_MATCH"},
    {60, 0x0C008F08u, "SAR_CHIP_HARDRESET_FAILED"},
    {61, 0x0C008F09u, "SAR_DEV_OPEN_ERR"},
    {62, 0x0C008F0Au, "SAR_COM_SEND_FAILED"},
    {63, 0x0C008F0Bu, "SAR_COM_RECV_FAILED"},
    {64, 0x0C008F0Cu, "SAR_FILE_SIZE_OVER"},
    {65, 0x0C008F0Du, "SAR_REACH_MAX_APPLICATION_COUNT"},
    {66, 0x0C008F0Eu, "SAR_REACH_MAX_FILE_COUNT"},
    {67, 0x0C008F0Fu, "SAR_CONTAINER_ALREADY_EXIST"},
    {68, 0x0C008F10u, "SAR_CONTAINER_NOT_EXIST"},
    {69, 0x0C008F11u, "SAR_APP_NOT_OPEN"},
    {70, 0x0C008F12u, "SAR_CONTAINER_NOT_OPEN"},
    {71, 0x0C008F13u, "SAR_CONTAINER_TYPE_ERR"},
    {72, 0x0C008F14u, "SAR_FLASH_PROGRAM_ERROR"},
    {73, 0x0A000001u, "QV_FAIL"},
    {74, 0x0A000002u, "QV_UNKNOWNERR"},
    {75, 0x0A000003u, "QV_NOTSUPPORTYETERR"},
    {76, 0x0A000004u, "QV_FILEERR"},
    {77, 0x0A000005u, "QV_INVALIDHANDLEERR"},
    {78, 0x0A000006u, "QV_INVALIDPARAMERR"},
    {79, 0x0A000007u, "QV_READFILEERR"},
    {80, 0x0A000008u, "QV_WRITEFILEERR"},
    {81, 0x0A000009u, "QV_NAMELENERR"},
    {82, 0x0A00000Cu, "QV_NOTINITIALIZEERR"},
    {83, 0x0A00000Du, "QV_OBJERR"},
    {84, 0x0A00000Eu, "QV_MEMORYERR"},
    {85, 0x0A00000Fu, "QV_TIMEOUTERR"},
    {86, 0x0A000010u, "QV_INDATALENERR"},
    {87, 0x0A000011u, "QV_INDATAERR"},
    {88, 0x0A000020u, "QV_BUFFER_TOO_SMALL"},
    {89, 0x0A00002Fu, "QV_FILE_ALREADY_EXIST"},
    {90, 0x0A000030u, "QV_NO_ROOM"},
    {91, 0x0A000031u, "QV_FILE_NOT_EXIST"},
    {92, 0x0C006A82u, "QV_FILE_NOT_FOUND"},
    {93, 0x01000001u, "QV_FILE_OPEN_ERR"},
    {94, 0x01000002u, "QV_MK_DIR_ERR"},
    {95, 0x01000003u, "QV_FILE_TELL_ERR"},
};

// The function-name table as documented: code, text.
struct FunctionRow {
    uint16_t code;
    const char* text;
};
// The codes run from 1 to 12 without a gap, which lets a test use 13 as the first code without a
// name.
constexpr FunctionRow kDocumentedFunctions[] = {
    {1, "writeCFG"},
    {2, "QV_ReadFile"},
    {3, "qv_getPubkeyFromBase64Cert"},
    {4, "qv_getCertCn"},
    {5, "QV_LoadFile"},
    {6, "QV_Writefile"},
    {7, "QV_ReadFileOff"},
    {8, "QV_GetFileSize"},
    {9, "QV_WritefileOff"},
    {10, "QV_InsertfileOff"},
    {11, "QV_Appendfile"},
    {12, "QV_ReplacefileOff"},
};

// The error text names a code by the first row that holds it.
const char* firstDocumentedName(uint32_t code) {
    // Scans from the top and stops at the first match, which gives the earlier of two rows with
    // the same code: 0x0C006A82 yields row 52, SAR_FILE_NOT_FOUND, and not row 92.
    for (const ReasonRow& r : kDocumentedReasons)
        if (r.code == code) return r.text;
    return nullptr;
}

// Renders the calling thread's queue through the two-call protocol.
std::string renderQueue() {
    // The first call asks for the size, terminator included, and the second fills a buffer of just
    // that size. A successful fill also empties the queue, so a test has to push again before it
    // renders again.
    int32_t size = 0;
    EXPECT_EQ(0, QV_GetErrors(nullptr, &size));
    if (size == 0) return "";
    // The filler is a non-zero byte, so a text that came back without its terminator would drag
    // filler into the result and fail the comparison.
    std::string text(static_cast<size_t>(size), '\x7f');
    EXPECT_EQ(0, QV_GetErrors(&text[0], &size));
    return text.substr(0, std::strlen(text.c_str()));
}

// Copies the text into a block of the tracked allocator. A detail handed over with flag 1 is
// released by the queue, so it has to come from this allocator and not from a literal or a
// std::string.
char* trackedText(const char* text) {
    const size_t n = std::strlen(text) + 1;
    auto* p = static_cast<char*>(QV_DebugZalloc(n, __FILE__, __LINE__));
    std::memcpy(p, text, n);
    return p;
}

// Payload length of a tracked block: the 32-bit word just before its header
// length, at payload - 8.
uint32_t trackedPayloadLength(const void* payload) {
    uint32_t len;
    // Copied byte by byte with memcpy, so the read needs no aligned pointer and breaks no aliasing
    // rule.
    std::memcpy(&len, static_cast<const char*>(payload) - 8, sizeof len);
    return len;
}

// The file name as the library is expected to report it for this unit, in records as well as trace
// lines. The Reporting tests therefore depend on the path under which the file is compiled.
const std::string kThisFile = "tests/errtext_test.cpp";

}  // namespace

// ---------------------------------------------------------------- rendering

// The library's strings under id 0, a library "app" under id 1, and two
// records: A (nothing names it) pushed first, then B with an owned detail.
class ErrTextSetting : public ::testing::Test {
protected:
    // A row with code 0 ends a table. The reason table below holds nothing else, so "app" names
    // its function but no reason, and SAR_FILEERR in the expected text has to come from the
    // library's own strings under id 0.
    static constexpr QV_ERR_STRING kAppFuncs[] = {{1, "openStore"}, {0, ""}};
    static constexpr QV_ERR_STRING kAppReasons[] = {{0, ""}};
    // The newest record comes first, so B's line precedes A's although A was pushed earlier. B's
    // line is 57 characters long and A's, with its "caused by ", 43, which makes 100. Without
    // names, library and function appear as decimal numbers and the reason as lower-case hex.
    static constexpr const char* kText =
        "app:openStore:SAR_FILEERR[store missing]:/app/main.c:42\r\n"
        "caused by lib7:func2:reason1234abcd:x.c:7\r\n";

    void SetUp() override {
        ASSERT_EQ(0, QV_LoadQVAPIErrStrings());
        // The library's strings must be loaded first to take id 0, leaving 1 for the app. Freeing
        // the strings does not rewind the id counter, as the OwnStrings tests expect, so this
        // assertion holds only if no other id was handed out earlier in the process.
        const int32_t app = QV_GetNextErrorLibID();
        ASSERT_EQ(1, app);
        QV_LoadLibErrStrings(static_cast<uint16_t>(app), "app", kAppFuncs, kAppReasons);
        pushRecords();
    }
    // The order counts. The queue is emptied before the live blocks are counted, so the count
    // includes neither the state nor a detail text, and a later return to it proves both were
    // released. The detail goes to the newest record, so it must be set right after B is pushed.
    void pushRecords() {
        QV_ErrClean();
        liveBefore_ = trackedLiveCount();
        QV_ErrPutError(7, 2, 0x1234ABCDu, "x.c", 7);
        QV_ErrPutError(1, 1, 0x0A000004u, "../src/app/main.c", 42);
        QV_ErrSetErrorData(trackedText("store missing"), 1);
    }
    void TearDown() override {
        QV_ErrClean();
        QV_FreeLibErrStrings();
    }
    // Checks the queue without changing it. The first push fills slot 1, so two records give top 2
    // with bottom still 0, and slot 2 holds B with its detail. The last library id must be B's, 1.
    bool queueHoldsBoth() {
        const QV_ERR_STATE* s = getErrState(0);
        return s && s->top == 2 && s->bottom == 0 && s->data[2] != nullptr && QV_GetLastErrLib() == 1;
    }
    int32_t liveBefore_ = 0;
};

TEST_F(ErrTextSetting, SizeQueryReports101AndChangesNothing) {
    ASSERT_EQ(100u, std::strlen(kText));
    // An arbitrary value: without a buffer the incoming length has no meaning and is simply
    // overwritten with the needed size.
    int32_t size = 12345;
    EXPECT_EQ(0, QV_GetErrors(nullptr, &size));
    EXPECT_EQ(101, size);
    EXPECT_TRUE(queueHoldsBoth());

    char untouched = 'u';
    size = 0;  // a capacity of 0 is a size query too, with or without a buffer
    EXPECT_EQ(0, QV_GetErrors(&untouched, &size));
    EXPECT_EQ(101, size);
    EXPECT_EQ('u', untouched);
    EXPECT_TRUE(queueHoldsBoth());
}

TEST_F(ErrTextSetting, NegativeCapacityIsASizeQuery) {
    // Regression: a negative capacity must never reach the zero-fill.
    char guard[4] = {'g', 'g', 'g', 'g'};
    // Converted to size_t, -5 would turn into a count near the top of the range, and a zero-fill
    // of that length would run far past the four guard bytes.
    int32_t size = -5;
    EXPECT_EQ(0, QV_GetErrors(guard, &size));
    EXPECT_EQ(101, size);
    EXPECT_EQ(0, std::memcmp(guard, "gggg", 4));
    EXPECT_TRUE(queueHoldsBoth());
}

TEST_F(ErrTextSetting, CapacityDecidesResultBufferAndQueue) {
    struct Case {
        int32_t capacity;
        int32_t result;
        size_t textChars;  // the leading whole pieces that fit
        bool cleared;
    };
    // One byte of the capacity is kept for the terminator. With 100 there is room for 99
    // characters: 98 are written, and the closing CR LF, which would make 100, is left out whole
    // and not cut in half.
    static const Case kCases[] = {
        {101, 0, 100, true},
        {100, -1, 98, false},  // all but the final CR LF
        {60, -1, 57, false},   // B's line; "caused by " would reach 67
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.capacity);
        // Each case starts from the same two records, since a case that succeeds empties the queue
        // and one that fails leaves it full.
        pushRecords();
        // Filled with a non-zero byte, so that the zeros expected behind the text can only come
        // from the library.
        std::vector<char> buf(static_cast<size_t>(c.capacity), '\x7f');
        int32_t size = c.capacity;
        EXPECT_EQ(c.result, QV_GetErrors(buf.data(), &size));
        // The full size is reported even when the buffer is too small, so a caller can allocate
        // 101 bytes and try again with the queue still intact.
        EXPECT_EQ(101, size);
        EXPECT_EQ(std::string(kText, c.textChars), std::string(buf.data()));
        for (size_t i = c.textChars; i < buf.size(); ++i) ASSERT_EQ('\0', buf[i]) << i;
        if (c.cleared) {
            EXPECT_EQ(nullptr, getErrState(0));
            EXPECT_EQ(0u, QV_GetLastErrReason());
            EXPECT_EQ(liveBefore_, trackedLiveCount()) << "detail text and state released";
        } else {
            EXPECT_TRUE(queueHoldsBoth());
        }
    }
}

TEST_F(ErrTextSetting, PrintErrorsWritesTheTextAndAnEmptyLineToStandardError) {
    const auto out = qvtest::capture([] { QV_PrintErrors(); });
    // The text already ends in CR LF, so the second CR LF shows up as an empty line after the last
    // record.
    EXPECT_EQ(std::string(kText) + "\r\n", out.err);
    EXPECT_EQ("", out.out);
    EXPECT_EQ(nullptr, getErrState(0));
    EXPECT_EQ(liveBefore_, trackedLiveCount());
}

#ifdef __GLIBC__
// A stream that stands in for standard error and, at the first write to it,
// takes a leak report: what the tracked allocator holds while QV_PrintErrors
// writes its text, its working buffer among it.
struct ReportDuringWrite {
    std::FILE* realErr;
    std::string text;
    std::string report;
    // Only the first write takes a report, because the working buffer is sure to be held while its
    // text is being written.
    bool taken = false;
};

ssize_t writeAndReport(void* cookie, const char* bytes, size_t n) {
    auto* r = static_cast<ReportDuringWrite*>(cookie);
    if (!r->taken) {
        // Set before the report is taken, so a write that arrived meanwhile could not start a
        // second one.
        r->taken = true;
        std::FILE* standIn = stderr;
        // glibc's stderr is a variable that can be assigned. The real stream is put back while the
        // report is captured, so output to standard error during that time does not come back into
        // this callback.
        stderr = r->realErr;
        r->report = qvtest::capture([] { QV_CheckMemLeak(); }).out;
        stderr = standIn;
    }
    r->text.append(bytes, n);
    // Claims all bytes as written; a smaller count would make stdio treat the write as failed.
    return static_cast<ssize_t>(n);
}

// The line of the one call in source/QVAPI/exports/errors.cpp that names the
// export's own site for QV_PrintErrors, or 0.
int printErrorsExportLine() {
    // The line is looked up in the source at run time, so the test keeps up when the export moves
    // within its file. The call must stay on one line in exactly this spelling. A file that cannot
    // be opened also yields 0, which the caller turns into a failed assertion.
    std::ifstream source(std::string(QV_TEST_FIXTURES) + "/../../source/QVAPI/exports/errors.cpp");
    std::string line;
    // Counts from 1 as __LINE__ does, so the result can be compared directly with the line in the
    // leak report.
    for (int number = 1; std::getline(source, line); ++number)
        if (line.find("err::printErrors(__FILE__, __LINE__)") != std::string::npos) return number;
    return 0;
}
#endif

// The working buffer belongs to the export's own site in source/QVAPI/, as
// every block the library takes for a caller's call names the unit that
// takes it; it used to name source/qv_err/render.cpp.
TEST_F(ErrTextSetting, PrintErrorsTakesItsBufferAtTheExportsOwnSite) {
#ifndef __GLIBC__
    GTEST_SKIP() << "standing in for standard error needs glibc's fopencookie";
#else
    const int exportLine = printErrorsExportLine();
    ASSERT_GT(exportLine, 0);
    ReportDuringWrite r{stderr, "", "", false};
    // Only writing is provided. With no close function, fclose merely discards the stream and
    // leaves the record on the stack alone.
    const cookie_io_functions_t io{nullptr, writeAndReport, nullptr, nullptr};
    std::FILE* standIn = fopencookie(&r, "w", io);
    ASSERT_NE(nullptr, standIn);
    // Unbuffered, so the bytes reach the callback while QV_PrintErrors is still running. With
    // buffering they could wait until fclose, when the working buffer is already released and the
    // report would miss it.
    std::setvbuf(standIn, nullptr, _IONBF, 0);
    stderr = standIn;
    QV_PrintErrors();
    // The real stream has to return before the replacement is closed, or stderr would point to a
    // destroyed stream.
    stderr = r.realErr;
    std::fclose(standIn);

    EXPECT_EQ(std::string(kText) + "\r\n", r.text);
    std::smatch m;
    // The report puts the line number directly behind the file name with no separator, so the
    // digits after "cpp" are captured as the line.
    const std::regex buffer("mem Leak:1:src:source/QVAPI/exports/errors\\.cpp([0-9]+);checkMemOk\\.\r\n");
    ASSERT_TRUE(std::regex_search(r.report, m, buffer)) << r.report;
    EXPECT_EQ(exportLine, std::stoi(m[1]));
    EXPECT_EQ(std::string::npos, r.report.find("mem Leak:1:src:source/qv_err/render.cpp")) << r.report;
    EXPECT_EQ(liveBefore_, trackedLiveCount());
#endif
}

TEST_F(ErrTextSetting, PrintErrorsWithoutMemoryPrintsNothingAndKeepsTheQueue) {
    QV_REQUIRE_ALLOC_HOOKS();
    const auto out = qvtest::capture([] {
        // Created inside the captured function, so the count of allocations starts after the
        // capture is set up and ends before its output is collected.
        qvtest::FailNthAllocation fail(1);  // the working buffer
        QV_PrintErrors();
    });
    EXPECT_EQ("", out.err);
    EXPECT_EQ("", out.out);
    EXPECT_TRUE(queueHoldsBoth());
}

TEST_F(ErrTextSetting, RegistrationsWaitForARenderingInProgress) {
    // Renderings in several threads and registrations beside them: clean
    // under ThreadSanitizer only if the walk holds the error-string mutex.
    static constexpr QV_ERR_STRING kFuncs[] = {{2, "named"}, {0, ""}};
    std::atomic<bool> stop{false};
    // Library 7 is registered on even passes and 8 on odd ones, so the renderers meet id 7 both
    // with and without a name. Each pass also drops the library's own strings and loads them
    // again.
    std::thread registrar([&] {
        for (int n = 0; !stop; ++n) {
            QV_LoadLibErrStrings(static_cast<uint16_t>(7 + n % 2), "seven", kFuncs, kAppReasons);
            QV_FreeLibErrStrings();
            QV_LoadQVAPIErrStrings();
        }
    });
    std::vector<std::thread> renderers;
    for (int t = 0; t < 4; ++t)
        renderers.emplace_back([] {
            for (int n = 0; n < 200; ++n) {
                // The queue belongs to the calling thread, and the successful rendering below
                // empties it, so each pass sees just its own record.
                QV_ErrPutError(7, 2, 0x0A000004u, "x.c", n);
                // One call with room to spare: names may change between a size
                // query and the fill while the registrar runs.
                char text[256];
                int32_t size = sizeof text;
                EXPECT_EQ(0, QV_GetErrors(text, &size));
                const std::string line(text);
                // Either both names are known or neither is. A mixture such as "lib7:named:" would
                // mean that the strings changed in the middle of a record. The reason is not
                // compared, as the library's own strings may be absent at that moment.
                EXPECT_TRUE(line.rfind("lib7:func2:", 0) == 0 || line.rfind("seven:named:", 0) == 0) << line;
            }
        });
    for (auto& r : renderers) r.join();
    // The registrar loops until told to stop, so the flag must be set before its join, and only
    // after the renderers are done, so that they have competition to the end.
    stop = true;
    registrar.join();
}

TEST(ErrText, EmptyQueueRendersNothing) {
    int32_t size = 77;
    EXPECT_EQ(0, QV_GetErrors(nullptr, &size));
    EXPECT_EQ(0, size);

    char buf[10];
    std::memset(buf, 'x', sizeof buf);
    size = sizeof buf;
    EXPECT_EQ(0, QV_GetErrors(buf, &size));
    EXPECT_EQ(10, size) << "the length is left as it was";
    // The whole buffer is cleared even though there is no text, so the caller gets an empty
    // string.
    for (char c : buf) EXPECT_EQ('\0', c);
    EXPECT_NE(nullptr, getErrState(0)) << "an empty state remains";

    const auto out = qvtest::capture([] { QV_PrintErrors(); });
    // With an empty queue not even the closing empty line is written.
    EXPECT_EQ("", out.err);
    EXPECT_EQ("", out.out) << "no release of a buffer that was never obtained";
    QV_ErrClean();
}

TEST(ErrText, MissingLengthIsRefused) {
    char buf[8] = "keep";
    QV_ErrPutError(1, 1, 1, "f.c", 1);
    // Without a length the capacity is unknown, so the call fails before it touches the buffer or
    // the queue.
    EXPECT_EQ(-1, QV_GetErrors(buf, nullptr));
    EXPECT_STREQ("keep", buf);
    EXPECT_EQ(1u, QV_GetLastErrReason()) << "the queue stays";
    QV_ErrClean();
}

// Fifteen records share one detail text that the caller keeps (flags 0): a
// text past 2 GiB has no signed 32-bit size, whether its size would have come
// out negative or, past 4 GiB, as a small wrapped number.
TEST(ErrText, ATextTooLongForItsSizeIsRefusedAndTheQueueKept) {
    // Fifteen details of 150000000 characters make 2250000000, above the signed limit of
    // 2147483647 but below 4 GiB. Fifteen of 286331153 make 4294967295, one short of 4 GiB, and
    // the remaining pieces of the lines carry the sum past it.
    for (size_t detailLength : {150000000u, 286331153u}) {
        SCOPED_TRACE(detailLength);
        std::string detail(detailLength, 'd');
        for (int n = 1; n <= 15; ++n) {
            QV_ErrPutError(9, 1, 0x77u, "f.c", n);
            // The records only point to the string, so it must outlive them; QV_ErrClean at the
            // end of the pass comes before its destruction.
            QV_ErrSetErrorData(detail.data(), 0);
        }
        int32_t size = 5;
        EXPECT_EQ(-1, QV_GetErrors(nullptr, &size));
        // A failed size query sets the length to 0, while the failed fill below leaves the given
        // 64 in place.
        EXPECT_EQ(0, size);
        char buf[64];
        size = sizeof buf;
        EXPECT_EQ(-1, QV_GetErrors(buf, &size));
        EXPECT_EQ(64, size);
        // The pieces before the first detail are all that fit.
        EXPECT_STREQ("lib9:func1:reason77", buf);
        EXPECT_EQ(0x77u, QV_GetLastErrReason()) << "the queue stays";
        QV_ErrClean();
    }
}

TEST(ErrText, SixteenPushesRenderFifteenLinesAcrossTheWrap) {
    for (int n = 1; n <= 16; ++n) QV_ErrPutError(9, 1, 0x77u, "f.c", n);
    // The ring has 16 slots and starts filling at slot 1, so the sixteenth push wraps round to
    // slot 0. It holds at most 15 records, hence record 1 has been dropped.
    ASSERT_EQ(0, static_cast<uint16_t>(getErrState(0)->top));
    std::string expected;
    // Builds the text from the newest record, 16, down to the oldest one kept, 2; all lines but
    // the first carry the "caused by " prefix.
    for (int n = 16; n >= 2; --n)
        expected += (n == 16 ? "" : "caused by ") + std::string("lib9:func1:reason77:f.c:") + std::to_string(n) + "\r\n";
    EXPECT_EQ(expected, renderQueue());
    EXPECT_EQ(nullptr, getErrState(0));
}

TEST(ErrText, ReasonSearchStopsAtTheNextIdCounter) {
    static constexpr QV_ERR_STRING kNone[] = {{0, ""}};
    static constexpr QV_ERR_STRING kReasons[] = {{0x55u, "FAR_NAME"}, {0, ""}};
    // These registrations name their ids outright and take none from the counter, which therefore
    // remains 0. A reason missing from the record's own library is searched for under the ids up
    // to and including the counter, so id 5 is out of reach here.
    QV_LoadLibErrStrings(0, "zero", kNone, kNone);
    QV_LoadLibErrStrings(5, "five", kNone, kReasons);  // above the counter, 0
    QV_ErrPutError(0, 1, 0x55u, "f.c", 1);
    EXPECT_EQ("zero:func1:reason55:f.c:1\r\n", renderQueue());
    // A record's own library is looked up directly by its id, whatever the counter says.
    QV_ErrPutError(5, 1, 0x55u, "f.c", 2);
    EXPECT_EQ("five:func1:FAR_NAME:f.c:2\r\n", renderQueue()) << "its own records still find it";
    // The five calls hand out 0 to 4 and leave 5 as the next id. The search includes that value,
    // so it now gets to "five".
    for (int n = 0; n < 5; ++n) QV_GetNextErrorLibID();  // the counter reaches 5
    QV_ErrPutError(0, 1, 0x55u, "f.c", 3);
    EXPECT_EQ("zero:func1:FAR_NAME:f.c:3\r\n", renderQueue());
    QV_FreeLibErrStrings();
}

// ---------------------------------------------------------------- the tables

TEST(ErrTables, EveryReasonCodeRendersWithItsName) {
    ASSERT_EQ(0, QV_LoadQVAPIErrStrings());
    for (const ReasonRow& r : kDocumentedReasons) {
        SCOPED_TRACE(r.row);
        QV_ErrPutError(0, 2, r.code, "t.c", 1);
        // The name is the one of the first row with this code, so row 76 is expected to render as
        // SAR_FILEERR.
        EXPECT_EQ(std::string("QVAPI:QV_ReadFile:") + firstDocumentedName(r.code) + ":t.c:1\r\n", renderQueue());
    }
    // One past the last documented code. It has no name and falls back to hex without the leading
    // zero.
    QV_ErrPutError(0, 2, 0x01000004u, "t.c", 1);
    EXPECT_EQ("QVAPI:QV_ReadFile:reason1000004:t.c:1\r\n", renderQueue());
    QV_FreeLibErrStrings();
}

TEST(ErrTables, EveryFunctionCodeRendersWithItsName) {
    ASSERT_EQ(0, QV_LoadQVAPIErrStrings());
    for (const FunctionRow& f : kDocumentedFunctions) {
        SCOPED_TRACE(f.code);
        QV_ErrPutError(0, f.code, 0x0A000001u, "t.c", 1);
        EXPECT_EQ(std::string("QVAPI:") + f.text + ":SAR_FAIL:t.c:1\r\n", renderQueue());
    }
    QV_ErrPutError(0, 13, 0x0A000001u, "t.c", 1);
    EXPECT_EQ("QVAPI:func13:SAR_FAIL:t.c:1\r\n", renderQueue());
    QV_FreeLibErrStrings();
}

TEST(ErrTables, TablesHoldTheDocumentedRowsInOrder) {
    // Rows 73 to 92 are never found by a lookup, so only here can they be seen.
    constexpr size_t kRows = sizeof kDocumentedReasons / sizeof kDocumentedReasons[0];
    static_assert(kRows == 95, "the documented reason table has 95 rows");
    // The library's table has one row more than the documentation: the closing row with code 0
    // that marks its end.
    ASSERT_EQ(kRows + 1, qv::api::kReasonRows);
    for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE(kDocumentedReasons[i].row);
        EXPECT_EQ(kDocumentedReasons[i].code, qv::api::kReasonTable[i].code);
        EXPECT_STREQ(kDocumentedReasons[i].text, qv::api::kReasonTable[i].text);
    }
    EXPECT_EQ(0u, qv::api::kReasonTable[kRows].code);

    constexpr size_t kFuncs = sizeof kDocumentedFunctions / sizeof kDocumentedFunctions[0];
    ASSERT_EQ(kFuncs + 1, qv::api::kFunctionRows);
    for (size_t i = 0; i < kFuncs; ++i) {
        SCOPED_TRACE(kDocumentedFunctions[i].code);
        EXPECT_EQ(kDocumentedFunctions[i].code, qv::api::kFunctionTable[i].code);
        EXPECT_STREQ(kDocumentedFunctions[i].text, qv::api::kFunctionTable[i].text);
    }
    EXPECT_EQ(0u, qv::api::kFunctionTable[kFuncs].code);
}

// ---------------------------------------------------------------- own strings

TEST(OwnStrings, LoadTakesOneIdOnceAndRegistersAgainAfterFree) {
    const int32_t live = trackedLiveCount();
    // Until the strings are loaded, the library's own id reads 65535.
    EXPECT_EQ(65535, qv::api::ownLibraryId());
    EXPECT_EQ(0, QV_LoadQVAPIErrStrings());
    EXPECT_EQ(0, QV_LoadQVAPIErrStrings());
    EXPECT_EQ(0, qv::api::ownLibraryId());
    // Had the second load taken an id as well, this would be 2.
    EXPECT_EQ(1, QV_GetNextErrorLibID());
    EXPECT_EQ(live + 1, trackedLiveCount()) << "one record";

    QV_FreeLibErrStrings();
    EXPECT_EQ(live, trackedLiveCount());
    EXPECT_EQ(0, QV_LoadQVAPIErrStrings());
    EXPECT_EQ(0, qv::api::ownLibraryId());
    QV_ErrPutError(qv::api::ownLibraryId(), 5, 0x0A000004u, "t.c", 1);
    EXPECT_EQ("QVAPI:QV_LoadFile:SAR_FILEERR:t.c:1\r\n", renderQueue());
    // Id 1 was handed out above and the reload reused id 0, so 2 is next: neither the free nor the
    // reload moves the counter.
    EXPECT_EQ(2, QV_GetNextErrorLibID());
    QV_FreeLibErrStrings();
}

TEST(OwnStrings, ConcurrentFirstLoadsTakeOneId) {
    constexpr int kLoaders = 8;
    // A starting gate: each thread counts itself off and then spins until the count is 0, so the
    // eight first loads begin as close together as possible.
    std::atomic<int> waiting{kLoaders};
    std::vector<std::thread> threads;
    std::vector<int32_t> results(kLoaders, -1);
    std::vector<int> ids(kLoaders, -1);
    for (int t = 0; t < kLoaders; ++t)
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            // Each thread writes only its own element of vectors sized beforehand, so no lock is
            // needed, and the joins order these writes before the checks.
            results[t] = QV_LoadQVAPIErrStrings();
            ids[t] = qv::api::ownLibraryId();
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kLoaders; ++t) {
        EXPECT_EQ(0, results[t]);
        EXPECT_EQ(0, ids[t]);
    }
    EXPECT_EQ(1, QV_GetNextErrorLibID());
    QV_FreeLibErrStrings();
}

TEST(OwnStrings, RecordsPushedBeforeLoadingKeepLibrary65535) {
    // The id is stored when the record is pushed, and loading the strings later does not rewrite
    // it. Library and function are looked up under 65535 and stay numbers.
    QV_ErrPutError(qv::api::ownLibraryId(), 5, 0x0A000004u, "t.c", 1);
    EXPECT_EQ(65535u, QV_GetLastErrLib());
    EXPECT_EQ(0, QV_LoadQVAPIErrStrings());
    EXPECT_EQ("lib65535:func5:SAR_FILEERR:t.c:1\r\n", renderQueue())
        << "the reason is still found through the search over ids";
    QV_FreeLibErrStrings();
}

// ---------------------------------------------------------------- reporting

TEST(Reporting, FailureWithoutStringsRendersNumbers) {
    const qv::api::FileFailure kOpen{qv::api::kFuncLoadFile, QV_FILEERR, QV_FILEERR, false, qv::api::FileMessage::Open};
    // The expected line is that of the very next source line, so the report must stay directly
    // below and nothing may be put between them.
    const int line = __LINE__ + 1;
    EXPECT_EQ(QV_FILEERR, QV_REPORT(kOpen, "/no/such", qv::api::RangeFigures{}));
    EXPECT_EQ(65535u, QV_GetLastErrLib());
    EXPECT_EQ(5u, QV_GetLastErrFunc());
    EXPECT_EQ(0x0A000004u, QV_GetLastErrReason());
    // The reason is printed in hex without padding, so 0x0A000004 appears as a000004.
    EXPECT_EQ("lib65535:func5:reasona000004[fopen(/no/such) error]:" + kThisFile + ":" + std::to_string(line) + "\r\n",
              renderQueue());
}

TEST(Reporting, TypicalFailureEndToEnd) {
    ASSERT_EQ(0, QV_LoadQVAPIErrStrings());
    // Counted after loading, because the registered strings hold a block that lives on until they
    // are freed.
    const int32_t live = trackedLiveCount();
    // The second member is the reason put in the record and the third the status returned to the
    // caller. They differ here so that the test can tell them apart; the false means no trace
    // line.
    const qv::api::FileFailure kShort{qv::api::kFuncReadFileOff, QV_FILEERR, QV_READFILEERR, false, qv::api::FileMessage::Range};
    const int line = __LINE__ + 1;
    // The parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas between the figures would otherwise split them into extra macro arguments.
    EXPECT_EQ(QV_READFILEERR, QV_REPORT(kShort, "/data/f.bin", (qv::api::RangeFigures{10, 20, 15})));
    EXPECT_EQ(0u, QV_GetLastErrLib());
    EXPECT_EQ(7u, QV_GetLastErrFunc());
    EXPECT_EQ(QV_FILEERR, QV_GetLastErrReason()) << "the record's reason, not the returned status";
    const auto out = qvtest::capture([] { QV_PrintErrors(); });
    EXPECT_EQ("QVAPI:QV_ReadFileOff:SAR_FILEERR[(/data/f.bin)read off(10),len(20),size(15) error]:" + kThisFile +
                  ":" + std::to_string(line) + "\r\n\r\n",
              out.err);
    EXPECT_EQ("", out.out) << "this failure has no trace line";
    EXPECT_EQ(live, trackedLiveCount()) << "detail text and state released";
    QV_FreeLibErrStrings();
}

TEST(Reporting, EveryMessageFormatsIntoATextOfItsDocumentedSize) {
    struct Case {
        qv::api::FileMessage message;
        const char* text;
        size_t slack;  // detail text size = path length + slack
    };
    // The block depends on the kind of message, not on its exact length. For the path of 4
    // characters the first six get 24 bytes, of which the longest, the qv_zalloc one, needs 22
    // with its terminator. The range message gets 69, enough for three figures of full width.
    static const Case kCases[] = {
        {qv::api::FileMessage::Open, "fopen(/p/q) error", 20},
        {qv::api::FileMessage::Tell, "ftell(/p/q) error", 20},
        {qv::api::FileMessage::Seek, "fseek(/p/q) error", 20},
        {qv::api::FileMessage::Read, "fread(/p/q) error", 20},
        {qv::api::FileMessage::Write, "fwrite(/p/q) error", 20},
        {qv::api::FileMessage::Zalloc, "qv_zalloc(/p/q) error", 20},
        {qv::api::FileMessage::Range, "(/p/q)read off(1),len(-2),size(3) error", 65},
    };
    const std::string path = "/p/q";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const qv::api::FileFailure failure{qv::api::kFuncWritefile, QV_FILEERR, QV_WRITEFILEERR, false, c.message};
        QV_REPORT(failure, path.c_str(), (qv::api::RangeFigures{1, -2, 3}));
        const QV_ERR_STATE* s = getErrState(0);
        // The newest record sits at top. The earlier ones stay queued beneath it until the final
        // QV_ErrClean, and seven fit easily.
        const char* detail = s->data[s->top];
        ASSERT_NE(nullptr, detail);
        EXPECT_STREQ(c.text, detail);
        EXPECT_EQ(1, static_cast<uint8_t>(s->flags[s->top])) << "the queue owns the text";
        EXPECT_EQ(path.size() + c.slack, trackedPayloadLength(detail));
    }
    QV_ErrClean();
}

TEST(Reporting, LongestRangeMessageFitsItsDetailText) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{200}}) {
        SCOPED_TRACE(length);
        const std::string path(length, 'p');
        const qv::api::FileFailure failure{qv::api::kFuncReadFileOff, QV_FILEERR, QV_READFILEERR, false, qv::api::FileMessage::Range};
        // INT32_MIN is the widest 32-bit figure, at 11 characters. Three of them make 33, and the
        // fixed wording adds 31, which gives the 64 characters beyond the path; the terminator
        // brings the block to path length + 65, with no byte left over.
        QV_REPORT(failure, path.c_str(), (qv::api::RangeFigures{INT32_MIN, INT32_MIN, INT32_MIN}));
        const char* detail = getErrState(0)->data[getErrState(0)->top];
        EXPECT_EQ("(" + path + ")read off(-2147483648),len(-2147483648),size(-2147483648) error", detail);
        EXPECT_EQ(length + 64, std::strlen(detail));
        EXPECT_EQ(length + 65, trackedPayloadLength(detail));
    }
    QV_ErrClean();
}

TEST(Reporting, TraceLineNamesTheOperationAsTheTableSpellsIt) {
    struct Case {
        uint16_t func;
        const char* name;
    };
    static const Case kCases[] = {{qv::api::kFuncReplacefileOff, "QV_ReplacefileOff"}, {qv::api::kFuncWritefile, "QV_Writefile"},
                                  {qv::api::kFuncGetFileSize, "QV_GetFileSize"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The true asks for the trace line. No strings are loaded in this test, so the operation's
        // name on that line cannot depend on their registration.
        const qv::api::FileFailure failure{c.func, QV_FILE_OPEN_ERR, QV_FILE_OPEN_ERR, true, qv::api::FileMessage::Open};
        int line = 0;
        const auto out = qvtest::capture([&] {
            // Assigned inside the captured function, because the number has to refer to the line
            // right below it.
            line = __LINE__ + 1;
            QV_REPORT(failure, "/x", qv::api::RangeFigures{});
        });
        EXPECT_EQ(kThisFile + "," + c.name + "," + std::to_string(line) + "\n", out.out);
        EXPECT_EQ("", out.err);
        EXPECT_EQ(QV_FILE_OPEN_ERR, QV_GetLastErrReason());
    }
    QV_ErrClean();
}

TEST(Reporting, WithoutMemoryForTheDetailTheRecordStandsAlone) {
    QV_REQUIRE_ALLOC_HOOKS();
    QV_ErrPutError(1, 1, 1, "f.c", 1);  // the state exists: the detail is the next allocation
    const int32_t live = trackedLiveCount();
    const qv::api::FileFailure kOpen{qv::api::kFuncLoadFile, QV_FILEERR, QV_FILEERR, false, qv::api::FileMessage::Open};
    // Declared outside the block so that the forced failure ends before the checks run; their own
    // allocations are then unaffected.
    uint32_t status;
    {
        qvtest::FailNthAllocation fail(1);
        status = QV_REPORT(kOpen, "/no/such", qv::api::RangeFigures{});
    }
    // The missing detail does not change the result: the caller gets the same status and the
    // record is still pushed.
    EXPECT_EQ(QV_FILEERR, status);
    EXPECT_EQ(5u, QV_GetLastErrFunc());
    const QV_ERR_STATE* s = getErrState(0);
    EXPECT_EQ(nullptr, static_cast<char*>(s->data[s->top]));
    // With no text attached, the ownership flag must be clear too, so that the queue has nothing
    // to release for this record.
    EXPECT_EQ(0, static_cast<uint8_t>(s->flags[s->top]));
    EXPECT_EQ(live, trackedLiveCount());
    QV_ErrClean();
}
