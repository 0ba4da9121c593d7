// SPDX-License-Identifier: MIT
// Profiles on Windows among parties that do not trust each other, as Wine
// runs them: a writer ended by TerminateProcess part-way through an in-place
// rewrite and an editor after it, writers that reach one file through other
// spellings (an 8.3 short name, a Unix symbolic link, another case), names
// that outlive a call, parties that may only read and a program that keeps
// opening names with read sharing only. Seen from outside the library only:
// its exports, Windows' file functions, and other processes.
#ifdef _WIN32

#include <QVAPI.h>

#include "support/profile_files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvtest::allNamesIn;
using qvtest::profileValue;
using qvtest::readFile;
using qvtest::TempDir;
using qvtest::briefly;

// The longest a call waits for another party, as the profile page gives it.
constexpr DWORD kBoundMilliseconds = 5000;
// How long a process may take to start under Wine on a busy machine.
constexpr DWORD kStartMilliseconds = 30000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What the child processes are told, by their environment.
constexpr char kEnvPath[] = "QV_TRUST_PATH";
constexpr char kEnvKey[] = "QV_TRUST_KEY";
constexpr char kEnvValue[] = "QV_TRUST_VALUE";
constexpr char kEnvWriter[] = "QV_TRUST_WRITER";
constexpr char kEnvKeys[] = "QV_TRUST_KEYS";
constexpr char kEnvResults[] = "QV_TRUST_RESULTS";
constexpr char kEnvGate[] = "QV_TRUST_GATE";

std::string envOr(const char* name, const std::string& otherwise = "") {
    const char* value = std::getenv(name);
    return value != nullptr ? value : otherwise;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A profile of many lines after a first line "n=<first>", large enough that
// copying it over itself takes a while: a copy cut short leaves the new first
// line before old lines shifted out of place.
std::string bigProfile(const std::string& first) {
    std::string text = "n=" + first + "\r\n";
    char line[32];
    for (int i = 0; i < 200000; ++i) {
        std::snprintf(line, sizeof line, "k%06d=v%09d\r\n", i, i);
        text += line;
    }
    return text;
}

const std::string kOld = bigProfile("0");
const std::string kNew = bigProfile("22222");

// A handle of another program on path: read access, the given sharing.
HANDLE holdOpen(const std::string& path, DWORD share) {
    return CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct FileId {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const FileId& o) const { return volume == o.volume && high == o.high && low == o.low; }
};

std::ostream& operator<<(std::ostream& out, const FileId& id) {
    return out << "volume " << id.volume << ", file " << id.high << ":" << id.low;
}

// Which file path names now; all zero when it names none.
FileId fileIdOf(const std::string& path) {
    FileId id;
    HANDLE h = CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return id;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) != 0) id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    CloseHandle(h);
    return id;
}

// ------------------------------------------------------------ other processes

// This test program, run again with a filter and an environment of its own:
// the processes that the tests start and end.
class Child {
public:
    Child(const char* test, const std::map<std::string, std::string>& env) {
        char self[MAX_PATH];
        if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return;
        std::string line = std::string("\"") + self + "\" --gtest_also_run_disabled_tests --gtest_filter=" + test;
        // The child copies the environment as it is at its start.
        for (const auto& [name, value] : env) SetEnvironmentVariableA(name.c_str(), value.c_str());
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        std::vector<char> text(line.begin(), line.end());
        text.push_back('\0');
        if (CreateProcessA(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) != 0) {
            CloseHandle(info.hThread);
            process_ = info.hProcess;
        }
        for (const auto& entry : env) SetEnvironmentVariableA(entry.first.c_str(), nullptr);
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return process_ != nullptr; }
    bool ended() const { return process_ == nullptr || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
    // True when it ended by itself within the time, with status 0.
    bool waitFor(DWORD milliseconds) {
        if (process_ == nullptr || WaitForSingleObject(process_, milliseconds) != WAIT_OBJECT_0) return false;
        DWORD code = 1;
        return GetExitCodeProcess(process_, &code) != 0 && code == 0;
    }
    // TerminateProcess, as a crash or a user's kill ends it.
    void end() {
        if (process_ == nullptr) return;
        TerminateProcess(process_, 9);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
        process_ = nullptr;
    }

private:
    HANDLE process_ = nullptr;
};

// An event the writers wait for, so that they start their writes together
// rather than one after the other as Wine gets them going.
class Gate {
public:
    Gate() : name_("Local\\qvtrust-gate-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count_)) {
        event_ = CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
    }
    ~Gate() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    const std::string& name() const { return name_; }
    void open() { SetEvent(event_); }

private:
    static inline int count_ = 0;
    std::string name_;
    HANDLE event_ = nullptr;
};

std::string keyOf(int writer, int k) { return "w" + std::to_string(writer) + "_k" + std::to_string(k); }
std::string valueOf(int writer, int k) { return std::to_string(writer * 1000 + k); }

// A writer process: sets QV_TRUST_KEYS distinct keys of writer
// QV_TRUST_WRITER through QV_TRUST_PATH, once the gate QV_TRUST_GATE (if
// any) opens, and notes each write and its result in QV_TRUST_RESULTS.
TEST(WindowsProfileTrustChild, DISABLED_SetKeys) {
    const std::string path = envOr(kEnvPath);
    const std::string results = envOr(kEnvResults);
    ASSERT_FALSE(path.empty());
    ASSERT_FALSE(results.empty());
    const int writer = std::atoi(envOr(kEnvWriter, "0").c_str());
    const int keys = std::atoi(envOr(kEnvKeys, "1").c_str());
    const std::string gate = envOr(kEnvGate);
    if (!gate.empty()) {
        HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, gate.c_str());
        ASSERT_NE(event, nullptr);
        ASSERT_EQ(WaitForSingleObject(event, 120000), WAIT_OBJECT_0);
        CloseHandle(event);
    }
    std::ofstream done(results);
    for (int k = 0; k < keys; ++k) {
        const int rc = QV_WriteCfg(path.c_str(), keyOf(writer, k).c_str(), valueOf(writer, k).c_str());
        done << k << " " << rc << "\n" << std::flush;
    }
}

// A writer process that sets QV_TRUST_KEY to QV_TRUST_VALUE through
// QV_TRUST_PATH once: the one that the crash tests end part-way.
TEST(WindowsProfileTrustChild, DISABLED_SetOneKey) {
    const std::string path = envOr(kEnvPath);
    ASSERT_FALSE(path.empty());
    QV_WriteCfg(path.c_str(), envOr(kEnvKey).c_str(), envOr(kEnvValue).c_str());
}

struct WriteResult {
    int key;
    int rc;
};

std::vector<WriteResult> resultsOf(const std::string& file) {
    std::vector<WriteResult> got;
    std::ifstream in(file);
    WriteResult r{};
    while (in >> r.key >> r.rc) got.push_back(r);
    return got;
}

struct Kept {
    int succeeded = 0;
    int kept = 0;
    std::string lost;  // the first few
};

// Which of the writes that returned 0 the profile holds, each line once.
Kept keptWrites(const std::string& profile, const std::vector<std::string>& results) {
    std::map<std::string, int> lines;
    std::istringstream in(readFile(profile));
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        ++lines[line];
    }
    Kept k;
    int shown = 0;
    for (size_t w = 0; w < results.size(); ++w) {
        for (const WriteResult& r : resultsOf(results[w])) {
            if (r.rc != 0) continue;
            ++k.succeeded;
            const int writer = static_cast<int>(w);
            if (lines[keyOf(writer, r.key) + "=" + valueOf(writer, r.key)] == 1) {
                ++k.kept;
            } else if (shown++ < 5) {
                k.lost += keyOf(writer, r.key) + " ";
            }
        }
    }
    return k;
}

// ------------------------------------------------------------ the Unix side of Wine

using UnixNameOf = char*(CDECL*)(LPCWSTR);

// Wine's own function for the host path of a Windows path; null elsewhere.
UnixNameOf unixNameFunction() {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<UnixNameOf>(
                                   reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
}

// The host's path of a Windows path; empty when it has none (not under Wine).
std::string hostPathOf(const std::string& path) {
    const UnixNameOf unixName = unixNameFunction();
    if (unixName == nullptr) return "";
    char* name = unixName(fs::path(path).wstring().c_str());
    if (name == nullptr) return "";
    std::string host = name;
    HeapFree(GetProcessHeap(), 0, name);
    return host;
}

// Runs a shell command on the host (Wine starts Unix programs too, but
// hands back no handle that tells when or how they ended): its exit status,
// which the command leaves in a file beside status, or -1 when none came
// within the time. Paths in the command are the host's, single-quoted.
int runOnHost(const std::string& command, const std::string& status) {
    const std::string at = hostPathOf(status);
    if (at.empty()) return -1;
    const std::string script = command + "; echo $? > '" + at + ".part' && mv '" + at + ".part' '" + at + "'";
    std::string line = "/bin/sh -c \"" + script + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    if (CreateProcessA(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) == 0)
        return -1;
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    const DWORD started = GetTickCount();
    while (GetTickCount() - started < kStartMilliseconds) {
        std::ifstream in(status);
        int code = -1;
        if (in >> code) {
            in.close();
            DeleteFileA(status.c_str());
            return code;
        }
        Sleep(10);
    }
    return -1;
}

// A symbolic link made on the host, at the host path of link, to the host
// path of target: what a user's `ln -s` beside a profile makes. status
// names a scratch file outside the profile's folder.
bool makeHostSymlink(const std::string& target, const std::string& link, const std::string& status) {
    const std::string from = hostPathOf(target);
    const std::string at = hostPathOf(link);
    if (from.empty() || at.empty()) return false;
    return runOnHost("ln -s '" + from + "' '" + at + "'", status) == 0;
}

bool isHostSymlink(const std::string& path, const std::string& status) {
    const std::string at = hostPathOf(path);
    return !at.empty() && runOnHost("test -L '" + at + "'", status) == 0;
}

// Removes a host link made in a test's folder when the test ends, before
// the folder goes: once its target is gone, std::filesystem::remove_all
// under Wine never gets past the dangling link and the test never ends.
class HostLinkRemoval {
public:
    HostLinkRemoval() = default;
    HostLinkRemoval(const HostLinkRemoval&) = delete;
    HostLinkRemoval& operator=(const HostLinkRemoval&) = delete;
    ~HostLinkRemoval() {
        const std::string at = link_.empty() ? "" : hostPathOf(link_);
        if (!at.empty()) runOnHost("rm -f '" + at + "'", status_);
    }
    void set(const std::string& link, const std::string& status) {
        link_ = link;
        status_ = status;
    }

private:
    std::string link_, status_;
};

// The 8.3 short name of an existing path; empty when the drive gives none.
std::string shortNameOf(const std::string& path) {
    const std::wstring wide = fs::path(path).wstring();
    wchar_t out[MAX_PATH];
    const DWORD length = GetShortPathNameW(wide.c_str(), out, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "";
    const std::string name = fs::path(std::wstring(out, length)).string();
    return name == path ? "" : name;
}

// ------------------------------------------------------------ a writer ended part-way

struct Interruption {
    bool found = false;  // the writer left a name beside the profile
    bool torn = false;   // and the profile is cut: the new first line before old lines
    int rounds = 0;
};

// Leftovers of a write beside the profile: names but the profile's own and
// lock files, which the library keeps beside a profile today for good.
std::set<std::string> leftoversBeside(const std::string& profile) {
    const fs::path at(profile);
    std::set<std::string> left;
    const std::string lockSuffix = ".qvlock";
    for (const auto& name : allNamesIn(at.parent_path())) {
        const bool lock = name.size() > lockSuffix.size() &&
                          name.compare(name.size() - lockSuffix.size(), lockSuffix.size(), lockSuffix) == 0;
        if (name != at.filename().string() && !lock) left.insert(name);
    }
    return left;
}

// Ends a writer of n=22222 (through the spelling through, if given) of the
// profile at path by TerminateProcess as soon as its copy over the profile has begun
// (the profile's first line is the new one): the profile holds kOld and is
// held open by another program without leave to delete it (setup makes it
// so afresh for every round), so that the write goes in place. Rounds go on
// until one leaves a name beside the profile: a writer killed between its
// copy's start and its end.
Interruption interruptInPlaceWrite(const std::string& path, const std::function<void()>& setup,
                                   const std::string& through = "") {
    Interruption got;
    for (got.rounds = 1; got.rounds <= 12; ++got.rounds) {
        setup();
        Child writer("WindowsProfileTrustChild.DISABLED_SetOneKey",
                     {{kEnvPath, through.empty() ? path : through}, {kEnvKey, "n"}, {kEnvValue, "22222"}});
        if (!writer.started()) {
            ADD_FAILURE() << "the writer did not start";
            return got;
        }
        // One handle, read again and again at its start: no new open each
        // time, which would keep the wineserver that every test shares busy.
        HANDLE watch = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD started = GetTickCount();
        bool begun = false;
        while (watch != INVALID_HANDLE_VALUE && !begun && !writer.ended() &&
               GetTickCount() - started < 2 * kStartMilliseconds) {
            char first[8] = {};
            DWORD read = 0;
            OVERLAPPED atStart{};
            begun = ReadFile(watch, first, sizeof first, &read, &atStart) != 0 && read == sizeof first &&
                    std::memcmp(first, "n=22222\r", sizeof first) == 0;
        }
        writer.end();
        if (watch != INVALID_HANDLE_VALUE) CloseHandle(watch);
        if (!begun) continue;
        got.found = !leftoversBeside(path).empty();
        if (!got.found) continue;
        const std::string now = readFile(path);
        got.torn = now != kNew;
        return got;
    }
    return got;
}

// ------------------------------------------------------------ journals

// Guards against a journal left by a writer ended part-way through an
// in-place rewrite outliving a later edit of the profile: the edit, in place
// or by an editor's save under a new file, wins over the old write the
// journal holds, for reads and for the next write.
TEST(WindowsProfileTrust, AStaleJournalNeverUndoesALaterEdit) {
    for (const bool byRename : {false, true}) {
        SCOPED_TRACE(byRename ? "an editor saves by rename" : "an editor rewrites the file in place");
        TempDir dir;
        const fs::path folder = dir.path() / "p";
        const std::string path = (folder / "p.ini").string();
        HANDLE holder = INVALID_HANDLE_VALUE;
        const Interruption got = interruptInPlaceWrite(path, [&] {
            if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
            fs::remove_all(folder);
            fs::create_directory(folder);
            writeBytes(path, kOld);
            holder = holdOpen(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
        });
        if (!got.found) {
            if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
            GTEST_SKIP() << "no writer of " << got.rounds - 1
                         << " ended part-way through its copy left anything beside the profile";
        }
        SCOPED_TRACE(got.torn ? "ended during the copy: the profile is cut" : "ended after the copy, before its end");
        std::printf("the writer was ended part-way in round %d; %s\n", got.rounds,
                    got.torn ? "the profile was cut" : "its copy was done");
        const std::string edited = "edited=8\r\n";
        if (byRename) {
            // Another program's handle would stop the rename: the editor's user closed it.
            CloseHandle(holder);
            holder = INVALID_HANDLE_VALUE;
            const std::string saved = (folder / "p.ini.swp").string();
            writeBytes(saved, edited);
            ASSERT_NE(MoveFileExA(saved.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), 0)
                << GetLastError();
        } else {
            HANDLE editor = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(editor, INVALID_HANDLE_VALUE) << GetLastError();
            DWORD written = 0;
            ASSERT_NE(WriteFile(editor, edited.data(), static_cast<DWORD>(edited.size()), &written, nullptr), 0);
            ASSERT_NE(SetEndOfFile(editor), 0);
            CloseHandle(editor);
        }
        ASSERT_EQ(readFile(path), edited);
        EXPECT_EQ(profileValue(path, "edited"), "8");
        EXPECT_EQ(profileValue(path, "n"), "(fail)");
        EXPECT_BYTES(readFile(path), edited);
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "x", "1"), 0);
        EXPECT_BYTES(readFile(path), edited + "x=1\r\n");
        EXPECT_EQ(profileValue(path, "edited"), "8");
        if (!byRename) {
            // Still held, so written in place once more; what the dead writer
            // left is its own and goes.
            EXPECT_EQ(QV_WriteCfg(path.c_str(), "y", "1"), 0);
            EXPECT_BYTES(readFile(path), edited + "x=1\r\ny=1\r\n");
            EXPECT_EQ(allNamesIn(folder), std::set<std::string>{"p.ini"});
        }
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    }
}

// The key of the line of kNew in which a cut at offset at falls, and its
// value: the line that a torn profile holds broken.
std::pair<std::string, std::string> lineOfNewAt(size_t at) {
    const size_t firstLine = std::strlen("n=22222\r\n");
    const size_t lineSize = std::strlen("k000000=v000000000\r\n");
    if (at < firstLine) return {"n", "22222"};
    const int i = static_cast<int>((at - firstLine) / lineSize);
    char key[16];
    char value[16];
    std::snprintf(key, sizeof key, "k%06d", i);
    std::snprintf(value, sizeof value, "v%09d", i);
    return {key, value};
}

// Guards against a write through another spelling of a profile whose writer
// was ended part-way through an in-place rewrite: reads through that
// spelling see a whole profile, and a write through it is kept, never undone
// by what the dead writer left.
TEST(WindowsProfileTrust, AWriteThroughAnotherSpellingAfterACrashIsNeverLost) {
    TempDir dir;
    const fs::path folder = dir.path() / "p";
    fs::create_directory(folder);
    const std::string longName = (folder / "Long Profile Name.ini").string();
    writeBytes(longName, "");
    const std::string shortName = shortNameOf(longName);
    if (shortName.empty()) GTEST_SKIP() << "this drive gives no 8.3 short names";
    HANDLE holder = INVALID_HANDLE_VALUE;
    const Interruption got = interruptInPlaceWrite(
        longName,
        [&] {
            if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
            writeBytes(longName, kOld);
            for (const auto& name : leftoversBeside(longName)) fs::remove(folder / name);
            holder = holdOpen(longName, FILE_SHARE_READ | FILE_SHARE_WRITE);
        },
        shortName);
    if (!got.found) {
        CloseHandle(holder);
        GTEST_SKIP() << "no writer of " << got.rounds - 1
                     << " ended part-way through its copy left anything beside the profile";
    }
    std::printf("the writer through the short name was ended part-way in round %d; %s\n", got.rounds,
                got.torn ? "the profile was cut" : "its copy was done");
    if (got.torn) {
        // The line where the copy stopped reads whole through the long name.
        const std::string now = readFile(longName);
        size_t cut = 0;
        while (cut < now.size() && cut < kNew.size() && now[cut] == kNew[cut]) ++cut;
        const auto [key, value] = lineOfNewAt(cut);
        SCOPED_TRACE("the copy stopped at byte " + std::to_string(cut) + ", in the line of " + key);
        EXPECT_EQ(profileValue(longName, key.c_str()), value);
    }
    const std::string first = profileValue(longName, "n");
    EXPECT_TRUE(first == "0" || first == "22222") << first;
    ASSERT_EQ(QV_WriteCfg(longName.c_str(), "viaLong", "1"), 0);
    const std::string afterLong = readFile(longName);
    EXPECT_TRUE(afterLong == kOld + "viaLong=1\r\n" || afterLong == kNew + "viaLong=1\r\n")
        << "holds " << briefly(afterLong);
    // The next calls through the short name keep it.
    EXPECT_EQ(profileValue(shortName, "viaLong"), "1");
    EXPECT_EQ(QV_WriteCfg(shortName.c_str(), "viaShort", "1"), 0);
    EXPECT_EQ(profileValue(longName, "viaLong"), "1");
    EXPECT_BYTES(readFile(longName), afterLong + "viaShort=1\r\n");
    CloseHandle(holder);
    EXPECT_EQ(allNamesIn(folder), std::set<std::string>{"Long Profile Name.ini"});
}

// ------------------------------------------------------------ one lock whatever the name

enum class Spelling { ShortName, HostSymlink, OtherCase };

struct AliasCase {
    const char* name;
    Spelling spelling;
    bool held;  // another program holds the profile open, so every write goes in place
};

void PrintTo(const AliasCase& c, std::ostream* out) { *out << c.name; }

class WindowsProfileTrustAliases : public ::testing::TestWithParam<AliasCase> {};

// Guards against writers that reach one file through different spellings
// locking different things: two or three writer processes, each through a
// spelling of its own, set distinct keys at once, and every write that
// returned 0 is in the profile at the end, seen alike through every spelling.
TEST_P(WindowsProfileTrustAliases, WritersThroughEverySpellingMeetAtOneLock) {
    constexpr int kKeys = 150;
    // Well past what the writers take, well inside the test's own time limit.
    constexpr DWORD kWritersMilliseconds = 90000;
    TempDir dir;
    const fs::path folder = dir.path() / "config folder";
    fs::create_directory(folder);
    const std::string real = (folder / "Long Profile Name.ini").string();
    writeBytes(real, "start=1\r\n");
    std::vector<std::string> spellings = {real};
    HostLinkRemoval linkRemoval;  // after dir: it goes first
    switch (GetParam().spelling) {
        case Spelling::ShortName: {
            const std::string shortName = shortNameOf(real);
            if (shortName.empty()) GTEST_SKIP() << "this drive gives no 8.3 short names";
            ASSERT_EQ(fileIdOf(shortName), fileIdOf(real)) << shortName;
            spellings.push_back(shortName);
            break;
        }
        case Spelling::HostSymlink: {
            if (unixNameFunction() == nullptr) GTEST_SKIP() << "not under Wine: no host to make a Unix link on";
            const std::string link = (folder / "current.ini").string();
            linkRemoval.set(link, dir.file("link-removal-status"));
            ASSERT_TRUE(makeHostSymlink(real, link, dir.file("status"))) << "ln -s on the host failed";
            ASSERT_TRUE(isHostSymlink(link, dir.file("status")));
            ASSERT_EQ(fileIdOf(link), fileIdOf(real));
            spellings.push_back(link);
            break;
        }
        case Spelling::OtherCase:
            spellings.push_back((folder / "LONG PROFILE NAME.INI").string());
            spellings.push_back((folder / "long profile name.ini").string());
            break;
    }
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (GetParam().held) {
        holder = holdOpen(real, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    }
    std::vector<std::string> results;
    std::vector<std::unique_ptr<Child>> writers;
    Gate gate;
    for (size_t w = 0; w < spellings.size(); ++w) {
        results.push_back(dir.file("results-" + std::to_string(w)));
        writers.push_back(std::make_unique<Child>("WindowsProfileTrustChild.DISABLED_SetKeys",
                                                  std::map<std::string, std::string>{{kEnvPath, spellings[w]},
                                                                                     {kEnvWriter, std::to_string(w)},
                                                                                     {kEnvKeys, std::to_string(kKeys)},
                                                                                     {kEnvResults, results[w]},
                                                                                     {kEnvGate, gate.name()}}));
        ASSERT_TRUE(writers.back()->started());
    }
    gate.open();
    for (size_t w = 0; w < writers.size(); ++w)
        EXPECT_TRUE(writers[w]->waitFor(kWritersMilliseconds)) << "writer through " << spellings[w];
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    const Kept k = keptWrites(real, results);
    EXPECT_GT(k.succeeded, 0);
    EXPECT_EQ(k.kept, k.succeeded) << "lost, among others: " << k.lost;
    EXPECT_EQ(profileValue(real, "start"), "1");
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(fileIdOf(spelling), fileIdOf(real)) << "the spelling names another file now";
        EXPECT_TRUE(readFile(spelling) == readFile(real)) << "the spelling reads other bytes";
        // The last key of the first writer, written through the real name.
        EXPECT_EQ(profileValue(spelling, keyOf(0, kKeys - 1).c_str()), valueOf(0, kKeys - 1));
    }
    if (GetParam().spelling == Spelling::HostSymlink) {
        EXPECT_TRUE(isHostSymlink(spellings[1], dir.file("status"))) << "the link was replaced by a file of its own";
    }
}

const AliasCase kAliasCases[] = {
    {"AnEightDotThreeShortNameBesideItsLongName", Spelling::ShortName, false},
    {"AnEightDotThreeShortNameBesideItsLongNameEveryWriteInPlace", Spelling::ShortName, true},
    {"AUnixSymlinkMadeOnTheHostBesideTheRealName", Spelling::HostSymlink, false},
    {"ThreeSpellingsInOtherCases", Spelling::OtherCase, false},
};

INSTANTIATE_TEST_SUITE_P(Spellings, WindowsProfileTrustAliases, ::testing::ValuesIn(kAliasCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ------------------------------------------------------------ nothing stays beside a profile

// Guards against names that outlive a call: after any read or write, failed
// or not, through any spelling, the profile's folder holds the profile and
// nothing else.
TEST(WindowsProfileTrust, NoNameIsLeftBesideAProfileAfterAnyCall) {
    constexpr char kName[] = "Long Profile Name.ini";
    enum class Hold { Nobody, WithoutDeleteSharing };
    struct Case {
        const char* what;
        bool exists;    // the profile is there before the call
        bool creates;   // and after it, though not before
        Hold hold;      // another program holds it open during the call
        std::function<bool(const std::string&)> call;  // as expected
    };
    auto read = [](const std::string& p) { return profileValue(p, "a") == "1"; };
    auto write = [](const std::string& p) { return QV_WriteCfg(p.c_str(), "b", "2") == 0; };
    auto deleteAbsent = [](const std::string& p) { return QV_WriteCfg(p.c_str(), "absent", nullptr) == -1; };
    const Case kCases[] = {
        {"a read of a missing profile", false, false, Hold::Nobody,
         [](const std::string& p) { return profileValue(p, "a") == "(fail)"; }},
        {"a delete on a missing profile", false, false, Hold::Nobody,
         [](const std::string& p) { return QV_WriteCfg(p.c_str(), "a", nullptr) == -1; }},
        {"a write that creates the profile", false, true, Hold::Nobody,
         [](const std::string& p) { return QV_WriteCfg(p.c_str(), "a", "1") == 0; }},
        {"a read", true, false, Hold::Nobody, read},
        {"a read of the key list", true, false, Hold::Nobody,
         [](const std::string& p) {
             char* out = nullptr;
             const bool got = QV_ReadCfg(p.c_str(), nullptr, &out) == QV_OK;
             if (got) QV_DebugFree(out, __FILE__, __LINE__);
             return got;
         }},
        {"a write that replaces the profile", true, false, Hold::Nobody, write},
        {"a write in place", true, false, Hold::WithoutDeleteSharing, write},
        {"a read while another program holds it", true, false, Hold::WithoutDeleteSharing, read},
        {"a refused write", true, false, Hold::Nobody,
         [](const std::string& p) { return QV_WriteCfg(p.c_str(), " k", "1") == -1; }},
        {"a delete of an absent key, which returns -1 in a file without a header", true, false, Hold::Nobody,
         deleteAbsent},
        {"a delete of an absent key in place", true, false, Hold::WithoutDeleteSharing, deleteAbsent},
        {"a write through its 8.3 short name", true, false, Hold::Nobody,
         [](const std::string& p) {
             const std::string shortName = shortNameOf(p);
             return QV_WriteCfg((shortName.empty() ? p : shortName).c_str(), "b", "2") == 0;
         }},
        {"a write through its name in capitals", true, false, Hold::Nobody,
         [](const std::string& p) {
             std::string upper = p;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return QV_WriteCfg(upper.c_str(), "b", "2") == 0;
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path folder = dir.path() / "config";
        fs::create_directory(folder);
        const std::string path = (folder / kName).string();
        std::set<std::string> names;
        if (c.exists) {
            writeBytes(path, "a=1\r\n");
            names.insert(kName);
        }
        HANDLE holder = INVALID_HANDLE_VALUE;
        if (c.hold == Hold::WithoutDeleteSharing) {
            holder = holdOpen(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        }
        EXPECT_TRUE(c.call(path));
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        if (c.creates) names.insert(kName);
        EXPECT_EQ(allNamesIn(folder), names);
    }
}

// ------------------------------------------------------------ parties that may only read

// Guards against a party that may only read stopping the profile's writers.
// Handles on whatever lies beside the profile, with read sharing only or
// with a lock of all their bytes, stop no write. The profile itself such a
// party may hold so that a write waits the bound at most and then goes
// through or leaves the profile as it was; reads go on meanwhile, and once
// the party lets go the next write goes through. No write that returned 0
// is lost.
TEST(WindowsProfileTrust, AReadOnlyPartyNeverStopsWritersNorLosesAWrite) {
    constexpr int kKeys = 3;
    struct Case {
        const char* what;
        bool onTheProfile;  // else on every name beside it
        DWORD share;
        bool lockAllBytes;  // a shared lock of every byte, through its read handle
    };
    const Case kCases[] = {
        {"every name beside the profile, held with read sharing only", false, FILE_SHARE_READ, false},
        {"every name beside the profile, each byte of it locked through a read handle", false, kShareAll, true},
        {"the profile, held with read sharing only", true, FILE_SHARE_READ, false},
        {"the profile, each byte of it locked through a read handle", true, kShareAll, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path folder = dir.path() / "home";
        fs::create_directory(folder);
        const std::string path = (folder / "p.ini").string();
        writeBytes(path, "a=1\r\n");
        // A first write, so that whatever a write keeps beside the profile is
        // there for the party to hold too.
        ASSERT_EQ(QV_WriteCfg(path.c_str(), "a", "1"), 0);
        std::vector<HANDLE> party;
        for (const auto& name : allNamesIn(folder)) {
            if ((name == "p.ini") != c.onTheProfile) continue;
            HANDLE h = holdOpen((folder / name).string(), c.share);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
            OVERLAPPED everything{};
            if (c.lockAllBytes) {
                ASSERT_NE(LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &everything), 0) << name;
            }
            party.push_back(h);
        }
        const std::string results = dir.file("results");
        Child writer("WindowsProfileTrustChild.DISABLED_SetKeys",
                     {{kEnvPath, path}, {kEnvWriter, "0"}, {kEnvKeys, std::to_string(kKeys)}, {kEnvResults, results}});
        ASSERT_TRUE(writer.started());
        // Each write may wait the bound, and no longer: the watchdog allows
        // several times that.
        EXPECT_TRUE(writer.waitFor(kStartMilliseconds + 3 * kKeys * kBoundMilliseconds)) << "a write hung";
        writer.end();
        const std::vector<WriteResult> done = resultsOf(results);
        EXPECT_EQ(done.size(), static_cast<size_t>(kKeys));
        std::string expected = "a=1\r\n";
        for (const WriteResult& r : done) {
            if (!c.onTheProfile) {
                EXPECT_EQ(r.rc, 0) << "the write of " << keyOf(0, r.key) << " returned -1";
            }
            if (r.rc == 0) expected += keyOf(0, r.key) + "=" + valueOf(0, r.key) + "\r\n";
        }
        // Every write that returned 0 is there, and one that returned -1 changed nothing.
        EXPECT_BYTES(readFile(path), expected);
        EXPECT_EQ(profileValue(path, "a"), "1") << "a read did not go on";
        for (HANDLE h : party) CloseHandle(h);
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "e", "1"), 0) << "a write after the party let go";
        EXPECT_EQ(profileValue(path, "e"), "1");
        EXPECT_BYTES(readFile(path), expected + "e=1\r\n");
    }
}

// Guards against a program that keeps opening and closing names with read
// sharing only (a backup or an indexer, say) splitting the writers: two
// writer processes set distinct keys at once while it does so to every name
// beside the profile, or to the profile itself, and every write that
// returned 0 is in the profile at the end. Names beside the profile stop no
// write; the profile itself, while it is held so, may make a write fail.
TEST(WindowsProfileTrust, AProgramOpeningNamesWithReadSharingOnlyLosesNoWrite) {
    constexpr int kWriters = 3;
    constexpr int kKeys = 150;
    for (const bool onTheProfile : {false, true}) {
        SCOPED_TRACE(onTheProfile ? "the profile itself" : "every name beside the profile");
        TempDir dir;
        const fs::path folder = dir.path() / "home";
        fs::create_directory(folder);
        const std::string path = (folder / "p.ini").string();
        writeBytes(path, "start=1\r\n");
        // A first write, so that whatever a write keeps beside the profile is
        // there for the program to open too.
        ASSERT_EQ(QV_WriteCfg(path.c_str(), "start", "1"), 0);
        std::vector<std::string> names;
        for (const auto& name : allNamesIn(folder))
            if ((name == "p.ini") == onTheProfile) names.push_back((folder / name).string());
        std::atomic<bool> stop{false};
        // Each name held for a moment, then let go and taken again.
        std::thread program([&] {
            while (!stop.load()) {
                std::vector<HANDLE> held;
                for (const std::string& name : names) {
                    HANDLE h = holdOpen(name, FILE_SHARE_READ);
                    if (h != INVALID_HANDLE_VALUE) held.push_back(h);
                }
                Sleep(2);
                for (HANDLE h : held) CloseHandle(h);
                Sleep(0);
            }
        });
        std::vector<std::string> results;
        std::vector<std::unique_ptr<Child>> writers;
        Gate gate;
        for (int w = 0; w < kWriters; ++w) {
            results.push_back(dir.file("results-" + std::to_string(w)));
            writers.push_back(std::make_unique<Child>(
                "WindowsProfileTrustChild.DISABLED_SetKeys",
                std::map<std::string, std::string>{{kEnvPath, path},
                                                   {kEnvWriter, std::to_string(w)},
                                                   {kEnvKeys, std::to_string(kKeys)},
                                                   {kEnvResults, results.back()},
                                                   {kEnvGate, gate.name()}}));
        }
        gate.open();
        for (auto& writer : writers) EXPECT_TRUE(writer->waitFor(90000)) << "a writer did not end by itself";
        stop = true;
        program.join();
        const Kept k = keptWrites(path, results);
        EXPECT_GT(k.succeeded, 0);
        if (!onTheProfile) {
            EXPECT_EQ(k.succeeded, kWriters * kKeys) << "writes returned -1";
        }
        EXPECT_EQ(k.kept, k.succeeded) << "lost, among others: " << k.lost;
        EXPECT_EQ(profileValue(path, "start"), "1");
    }
}

}  // namespace

#endif  // _WIN32
