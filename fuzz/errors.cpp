// SPDX-License-Identifier: MIT
// QV_GetErrors over generated queues and capacities.
//
// The input drives a thread's queue: pushes with assorted libraries,
// functions, reasons, files and lines; detail texts (owned by the queue, or
// the caller's, or removed); cleans; and renderings into buffers of assorted
// capacities. A model of the queue and of the documented text gives what
// every rendering must show: the size reported is the whole text + 1; a
// buffer too small holds the leading whole pieces that fit and keeps the
// queue; nothing is ever written past the capacity; a whole rendering clears
// the queue and releases every owned detail text.
#include <QVAPI.h>

#include "debug/block.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace qv::debug;

namespace {

constexpr char kCanary = '\x5A';
constexpr size_t kCanarySize = 16;
constexpr size_t kRingRecords = 15;  // a ring of 16 slots keeps 15 records
constexpr size_t kMaxDetail = 300;
constexpr size_t kMaxOps = 64;

// ---------------------------------------------------------------- registry

// Two libraries take ids 0 and 1; a third registers under an id above the
// next-id counter, so only its own records are named from its tables.
constexpr uint16_t kHighLib = 300;
constexpr int32_t kNextIdAfterSetup = 2;

// A function-table row whose code needs more than 16 bits is never found.
const QV_ERR_STRING kZeroFunctions[] = {{0x10001, "never"}, {1, "zeroOpen"}, {0, ""}};
// Of two rows for one code, the first names it.
const QV_ERR_STRING kZeroReasons[] = {{0x0A000004, "ZERO_FILEERR"}, {0x0A000004, "DUP"}, {0, ""}};
const QV_ERR_STRING kAppFunctions[] = {{1, "openStore"}, {2, "%s%n"}, {0, ""}};
const QV_ERR_STRING kAppReasons[] = {{0x1234ABCD, "APP_ODD"}, {0, ""}};
const QV_ERR_STRING kHighFunctions[] = {{0, ""}};
const QV_ERR_STRING kHighReasons[] = {{0x0BADF00D, "HIGH_ONLY"}, {0, ""}};

struct Library {
    uint16_t id;
    const char* name;
    const QV_ERR_STRING* functions;
    const QV_ERR_STRING* reasons;
};
// Names holding printf directives: they must come out as they are.
const Library kLibraries[] = {
    {0, "zero", kZeroFunctions, kZeroReasons},
    {1, "app%d", kAppFunctions, kAppReasons},
    {kHighLib, "high%s%n", kHighFunctions, kHighReasons},
};

const Library* findLibrary(uint16_t id) {
    for (const Library& l : kLibraries)
        if (l.id == id) return &l;
    return nullptr;
}

const char* findName(const QV_ERR_STRING* table, uint32_t code) {
    for (; table->code != 0; ++table)
        if (table->code == code) return table->text;
    return nullptr;
}

// ---------------------------------------------------------------- model

struct Record {
    uint16_t lib, func;
    uint32_t reason;
    const char* file;  // as stored: after the first "src"
    uint16_t line;
    bool hasDetail = false;
    std::string detail;
};

const char* const kFiles[] = {"../src/app/main.c", "x.c", "", "src", "a/src/b/src/c.c", "%s.c"};

const char* storedFile(const char* file) {
    const char* cut = std::strstr(file, "src");
    return cut ? cut + 3 : file;
}

std::vector<std::string> pieces(const std::deque<Record>& queue) {
    std::vector<std::string> out;
    char number[32];
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        const Record& r = *it;
        if (it != queue.rbegin()) out.emplace_back("caused by ");
        const Library* lib = findLibrary(r.lib);
        if (lib) {
            out.emplace_back(lib->name);
        } else {
            std::snprintf(number, sizeof number, "lib%d", r.lib);
            out.emplace_back(number);
        }
        out.emplace_back(":");
        const char* func = lib ? findName(lib->functions, r.func) : nullptr;
        if (func) {
            out.emplace_back(func);
        } else {
            std::snprintf(number, sizeof number, "func%d", r.func);
            out.emplace_back(number);
        }
        out.emplace_back(":");
        const char* reason = lib ? findName(lib->reasons, r.reason) : nullptr;
        for (int32_t j = 0; !reason && j <= kNextIdAfterSetup; ++j) {
            if (j == r.lib) continue;
            if (const Library* other = findLibrary(static_cast<uint16_t>(j)))
                reason = findName(other->reasons, r.reason);
        }
        if (reason) {
            out.emplace_back(reason);
        } else {
            std::snprintf(number, sizeof number, "reason%x", r.reason);
            out.emplace_back(number);
        }
        if (r.hasDetail) out.push_back("[" + r.detail + "]");
        out.emplace_back(":");
        out.emplace_back(r.file);
        std::snprintf(number, sizeof number, ":%d", r.line);
        out.emplace_back(number);
        out.emplace_back("\r\n");
    }
    return out;
}

std::string whole(const std::vector<std::string>& ps) {
    std::string s;
    for (const auto& p : ps) s += p;
    return s;
}

// What a buffer of the given capacity holds: the pieces whose running length
// stays below it.
std::string leading(const std::vector<std::string>& ps, size_t capacity) {
    std::string s;
    size_t total = 0;
    for (const auto& p : ps) {
        total += p.size();
        if (total >= capacity) break;
        s += p;
    }
    return s;
}

// ---------------------------------------------------------------- checks

struct Harness {
    std::deque<Record> queue;
    // Caller-owned detail texts must outlive their records.
    std::list<std::string> callerTexts;
    int32_t liveAtStart = trackedLiveCount();

    void expectNewest() const {
        if (queue.empty()) {
            require(QV_GetLastErrLib() == 0 && QV_GetLastErrFunc() == 0 && QV_GetLastErrReason() == 0);
            return;
        }
        const Record& r = queue.back();
        require(QV_GetLastErrLib() == r.lib);
        require(QV_GetLastErrFunc() == r.func);
        require(QV_GetLastErrReason() == r.reason);
    }

    // One rendering into a buffer of capacity bytes, or with a NULL buffer.
    void render(int32_t capacity, bool nullBuffer = false) {
        const std::vector<std::string> ps = pieces(queue);
        const std::string text = whole(ps);
        const size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 0;
        std::vector<char> buf(room + kCanarySize, kCanary);
        int32_t len = capacity;
        const int32_t rc = QV_GetErrors(nullBuffer ? nullptr : buf.data(), &len);
        for (size_t i = room; i < buf.size(); ++i) require(buf[i] == kCanary);

        if (queue.empty()) {
            require(rc == 0);
            // The length stays, except that NULL and a negative capacity mean 0.
            require(len == (nullBuffer || capacity < 0 ? 0 : capacity));
            if (!nullBuffer)
                for (size_t i = 0; i < room; ++i) require(buf[i] == 0);
            return;
        }
        require(len == static_cast<int32_t>(text.size() + 1));
        if (room == 0 || nullBuffer) {
            require(rc == 0);  // a size query changes nothing
        } else if (room > text.size()) {
            require(rc == 0);
            require(std::memcmp(buf.data(), text.data(), text.size()) == 0);
            for (size_t i = text.size(); i < room; ++i) require(buf[i] == 0);
            queue.clear();
            callerTexts.clear();
            require(trackedLiveCount() == liveAtStart);
        } else {
            require(rc == -1);
            const std::string part = leading(ps, room);
            require(std::memcmp(buf.data(), part.data(), part.size()) == 0);
            for (size_t i = part.size(); i < room; ++i) require(buf[i] == 0);
        }
        expectNewest();
    }

    void finish() {
        if (queue.empty()) {
            render(10);
            render(7, true);
        } else {
            const int32_t size = static_cast<int32_t>(whole(pieces(queue)).size() + 1);
            render(size, true);
            render(0);
            render(-1);
            render(size - 1);
            render(size);
        }
        require(queue.empty());
        QV_ErrClean();
        require(trackedLiveCount() == liveAtStart);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    require(QV_GetNextErrorLibID() == 0);
    require(QV_GetNextErrorLibID() == 1);
    for (const Library& l : kLibraries) QV_LoadLibErrStrings(l.id, l.name, l.functions, l.reasons);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Harness h;
    static const uint16_t kLibs[] = {0, 1, 2, 7, kHighLib, 65535};
    static const uint32_t kReasons[] = {0x0A000004, 0x1234ABCD, 0x0BADF00D, 0, 0xFFFFFFFF};

    for (size_t op = 0; op < kMaxOps && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0:
            case 1: {  // push
                Record r;
                r.lib = in.ConsumeBool() ? kLibs[in.ConsumeIntegralInRange<size_t>(0, 5)]
                                         : in.ConsumeIntegral<uint16_t>();
                r.func = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 3)
                                          : in.ConsumeIntegral<uint16_t>();
                r.reason = in.ConsumeBool() ? kReasons[in.ConsumeIntegralInRange<size_t>(0, 4)]
                                            : in.ConsumeIntegral<uint32_t>();
                const char* file = kFiles[in.ConsumeIntegralInRange<size_t>(0, 5)];
                const int32_t line = in.ConsumeIntegral<int32_t>();
                r.file = storedFile(file);
                r.line = static_cast<uint16_t>(line);
                QV_ErrPutError(r.lib, r.func, r.reason, file, line);
                h.queue.push_back(r);
                if (h.queue.size() > kRingRecords) h.queue.pop_front();
                break;
            }
            case 2: {  // detail text for the newest record
                const int kind = in.ConsumeIntegralInRange(0, 2);
                const std::string text = in.ConsumeRandomLengthString(kMaxDetail);
                if (kind == 0) {
                    auto* owned = static_cast<char*>(QV_DebugMalloc(text.size() + 1, "fuzz.c", 1));
                    require(owned != nullptr);
                    std::memcpy(owned, text.c_str(), text.size() + 1);
                    QV_ErrSetErrorData(owned, 1);
                } else if (kind == 1) {
                    h.callerTexts.push_back(text);
                    QV_ErrSetErrorData(const_cast<char*>(h.callerTexts.back().c_str()), 0);
                } else {
                    QV_ErrSetErrorData(nullptr, 0);
                }
                if (!h.queue.empty()) {
                    h.queue.back().hasDetail = kind != 2;
                    h.queue.back().detail = std::string(text.c_str());
                }
                break;
            }
            case 3:
                QV_ErrClean();
                h.queue.clear();
                h.callerTexts.clear();
                require(trackedLiveCount() == h.liveAtStart);
                break;
            case 4:
            case 5: {  // a rendering into some capacity
                const int32_t size = static_cast<int32_t>(whole(pieces(h.queue)).size() + 1);
                int32_t capacity;
                switch (in.ConsumeIntegralInRange(0, 3)) {
                    case 0: capacity = in.ConsumeIntegralInRange<int32_t>(-2, 0); break;
                    case 1: capacity = in.ConsumeIntegralInRange<int32_t>(1, size); break;
                    case 2: capacity = size + in.ConsumeIntegralInRange<int32_t>(-3, 3); break;
                    default: capacity = in.ConsumeIntegralInRange<int32_t>(1, 64); break;
                }
                h.render(capacity);
                break;
            }
        }
        h.expectNewest();
    }
    h.finish();
    return 0;
}
