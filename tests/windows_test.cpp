// SPDX-License-Identifier: MIT
// What differs on Windows: the text-mode standard streams and profile files,
// binary file access, paths with backslashes and folders made without a mode.
#ifdef _WIN32

#include <QVAPI.h>

#include "cfgFile/cfgFile.h"
#include "cfgFile/replace.h"
#include "debug/block.h"
#include "qv_err/qv_err.h"
#include "support/file_faults.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qv::debug;
using namespace qv::err;

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using qvtest::readFile;
using qvtest::TempDir;

struct HostOutput {
    std::string out;  // standard output, as the bytes reached the file
    std::string err;  // standard error, likewise
};

// Runs fn with standard output and error leading to files opened in text mode,
// as a host's streams are when the C runtime starts it, and returns the bytes
// that arrived. (qvtest::capture takes them in binary mode, as written.)
template <typename Fn>
HostOutput asAHostReceivesIt(const TempDir& dir, Fn&& fn) {
    constexpr int kFlags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT;
    const std::string outPath = dir.file("stdout.txt");
    const std::string errPath = dir.file("stderr.txt");
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = _dup(1);
    const int savedErr = _dup(2);
    const int outFd = _open(outPath.c_str(), kFlags, _S_IREAD | _S_IWRITE);
    const int errFd = _open(errPath.c_str(), kFlags, _S_IREAD | _S_IWRITE);
    EXPECT_GE(outFd, 0);
    EXPECT_GE(errFd, 0);
    // A descriptor made by _dup2 takes the mode of the one it copies.
    _dup2(outFd, 1);
    _dup2(errFd, 2);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    _dup2(savedOut, 1);
    _dup2(savedErr, 2);
    for (int fd : {savedOut, savedErr, outFd, errFd}) _close(fd);
    return {readFile(outPath), readFile(errPath)};
}

TEST(WindowsStreams, StandardOutputAndErrorStartInTextMode) {
    // Setting the mode hands back the one before; setting text keeps it.
    EXPECT_EQ(_setmode(_fileno(stdout), _O_TEXT), _O_TEXT);
    EXPECT_EQ(_setmode(_fileno(stderr), _O_TEXT), _O_TEXT);
}

TEST(WindowsStreams, AHostReceivesCrCrLfForCrLfAndCrLfForLf) {
    TempDir dir;
    struct Case {
        const char* what;
        void (*call)(const std::string& dir);
        std::string out;
        std::string err;
    };
    const Case kCases[] = {
        {"a diagnostic line pair on standard output",
         [](const std::string&) { QV_DebugFree(nullptr, "host.c", 7); },
         "errFree(NULL ptr):host.c\r\r\nline:7\r\r\n", ""},
        {"the leak report's count on standard error", [](const std::string&) { QV_CheckMemLeak(); },
         "", "mem use cnt:0\r\r\n"},
        {"the error text and its closing line end on standard error",
         [](const std::string&) {
             QV_ErrPutError(7, 2, 0x0A000004u, "x.c", 5);
             QV_PrintErrors();
         },
         "", "lib7:func2:reasona000004:x.c:5\r\r\n\r\r\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.path().string();
        const HostOutput got = asAHostReceivesIt(dir, [&] { c.call(folder); });
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }

    // A trace line ends with LF alone, which arrives as CR LF.
    const std::string path = dir.file("missing\\f.bin");
    const HostOutput got = asAHostReceivesIt(dir, [&] {
        QV_Writefile(path.c_str(), reinterpret_cast<const uint8_t*>("x"), 1);
    });
    QV_ErrClean();
    const std::string prefix = "source/QVAPI/files.cpp,QV_Writefile,";
    EXPECT_EQ(got.out.rfind(prefix, 0), 0u) << got.out;
    ASSERT_GT(got.out.size(), prefix.size() + 2);
    EXPECT_EQ(got.out.substr(got.out.size() - 2), "\r\n");
    EXPECT_EQ(got.out.find('\r'), got.out.size() - 2) << "one CR, before the LF";
}

std::string readValue(const std::string& path, const char* key) {
    char* out = nullptr;
    if (QV_ReadCfg(path.c_str(), key, &out) != QV_OK) return "(none)";
    std::string value = out;
    QV_DebugFree(out, __FILE__, __LINE__);
    return value;
}

TEST(WindowsProfile, CreatedLinesEndCrCrLfARewriteWritesCrLfBothReadAlike) {
    TempDir dir;
    const std::string path = dir.file("p.ini");
    // The text-mode "w" that creates the file turns the LF of CR LF into CR LF.
    ASSERT_EQ(QV_WriteCfg(path.c_str(), "port", "8080"), 0);
    EXPECT_EQ(readFile(path), "port=8080\r\r\n");
    EXPECT_EQ(readValue(path, "port"), "8080");
    char* keys = nullptr;
    ASSERT_EQ(QV_ReadCfg(path.c_str(), nullptr, &keys), QV_OK);
    EXPECT_EQ(std::string(keys, 6), "port\0\0"s);
    QV_DebugFree(keys, __FILE__, __LINE__);

    // The rewrite goes through a binary stream: plain CR LF, old lines too.
    ASSERT_EQ(QV_WriteCfg(path.c_str(), "user", "x"), 0);
    EXPECT_EQ(readFile(path), "port=8080\r\nuser=x\r\n");
    EXPECT_EQ(readValue(path, "port"), "8080");
    EXPECT_EQ(readValue(path, "user"), "x");

    // A named section is created the same way.
    const std::string named = dir.file("n.ini");
    ASSERT_EQ(qv::cfg::cfgWrite("net", "host", "a", named.c_str()), 1);
    EXPECT_EQ(readFile(named), "[net]\r\r\nhost=a\r\r\n");
    char buf[32];
    EXPECT_EQ(qv::cfg::cfgRead("net", "host", "", buf, sizeof buf, named.c_str()), 1u);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(qv::cfg::cfgRead(nullptr, nullptr, "", buf, sizeof buf, named.c_str()), 3u);
    EXPECT_EQ(std::string(buf, 5), "net\0\0"s);
}

TEST(WindowsFiles, BinaryStreamsKeepEveryByte) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    // LF, CR LF, a lone CR and Ctrl-Z (the end of a text-mode file on Windows).
    const std::string bytes = "a\nb\r\nc\rd\x1a" "e\0\xff"s;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    ASSERT_EQ(QV_Writefile(path.c_str(), data, static_cast<uint32_t>(bytes.size())), QV_OK);
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_EQ(QV_GetFileSize(path.c_str()), static_cast<int32_t>(bytes.size()));

    uint8_t* block = nullptr;
    int32_t size = 0;
    ASSERT_EQ(QV_LoadFile(path.c_str(), &block, &size), QV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), static_cast<size_t>(size)), bytes);
    QV_DebugFree(block, __FILE__, __LINE__);

    uint8_t range[5];
    ASSERT_EQ(QV_ReadFileOff(path.c_str(), 3, range, sizeof range), QV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(range), sizeof range), "\r\nc\rd");

    const auto* lf = reinterpret_cast<const uint8_t*>("\n\x1a");
    ASSERT_EQ(QV_InsertfileOff(path.c_str(), 1, lf, 2), QV_OK);
    ASSERT_EQ(QV_AppendFile(path.c_str(), lf, 1), QV_OK);
    EXPECT_EQ(readFile(path), "a\n\x1a\nb\r\nc\rd\x1a" "e\0\xff\n"s);
}

TEST(WindowsPaths, BackslashesAndSlashesNameTheSameFiles) {
    TempDir dir;
    const std::string base = dir.path().string();
    ASSERT_NE(base.find('\\'), std::string::npos) << base;
    const std::string sub = base + "\\sub";
    ASSERT_EQ(QV_chkmkdir(sub.c_str()), QV_OK);
    EXPECT_TRUE(fs::is_directory(sub));

    const std::string back = sub + "\\data.bin";
    const std::string slash = base + "/sub/data.bin";
    ASSERT_EQ(QV_Writefile(back.c_str(), reinterpret_cast<const uint8_t*>("abc"), 3), QV_OK);
    EXPECT_EQ(QV_ExistFile(slash.c_str()), QV_OK);
    EXPECT_EQ(QV_GetFileSize(slash.c_str()), 3);
    ASSERT_EQ(QV_AppendFile(slash.c_str(), reinterpret_cast<const uint8_t*>("d"), 1), QV_OK);
    EXPECT_EQ(readFile(back), "abcd");

    // A profile is rewritten beside itself, whichever separator names it.
    const std::string profile = sub + "\\p.ini";
    ASSERT_EQ(QV_WriteCfg(profile.c_str(), "k", "1"), 0);
    ASSERT_EQ(QV_WriteCfg((base + "/sub/p.ini").c_str(), "k", "2"), 0);
    EXPECT_EQ(readValue(profile, "k"), "2");
    // Nothing stays beside it, no lock file either.
    EXPECT_EQ(qvtest::namesBesideLocks(sub), (std::set<std::string>{"data.bin", "p.ini"}));
    EXPECT_EQ(qvtest::lockFilesOf(sub), std::set<std::string>{});

    // A failure names the path as the caller spelled it.
    const std::string missing = sub + "\\missing.bin";
    const qvtest::Reported r = qvtest::runReported([&] {
        uint8_t* block = nullptr;
        int32_t size = 0;
        return QV_LoadFile(missing.c_str(), &block, &size);
    });
    EXPECT_EQ(r.result, QV_FILE_OPEN_ERR);
    EXPECT_EQ(r.detail, "fopen(" + missing + ") error");
}

TEST(WindowsDirectories, MkdirTakesNoModeAndTheFolderTakesFiles) {
    TempDir dir;
    const std::string folder = dir.file("made");
    ASSERT_EQ(QV_chkmkdir(folder.c_str()), QV_OK);
    struct _stat64 info {};
    ASSERT_EQ(_stat64(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & _S_IFMT, _S_IFDIR);
    EXPECT_NE(info.st_mode & _S_IWRITE, 0) << "a folder made without a mode is not read-only";
    const std::string inside = folder + "\\f.bin";
    EXPECT_EQ(QV_Writefile(inside.c_str(), reinterpret_cast<const uint8_t*>("x"), 1), QV_OK);
    EXPECT_EQ(QV_chkmkdir(folder.c_str()), QV_OK) << "an existing folder is fine";
    EXPECT_EQ(readFile(inside), "x");
}

// Five records, each with a detail text that the queue owns.
void reportFiveFailures() {
    for (int n = 0; n < 5; ++n) {
        QV_ErrPutError(1, 2, 3, "f.c", n);
        char* text = static_cast<char*>(QV_DebugZalloc(8, __FILE__, __LINE__));
        if (text != nullptr) std::strcpy(text, "owned");
        QV_ErrSetErrorData(text, 1);
    }
}

unsigned __stdcall hostThread(void*) {
    reportFiveFailures();
    return getErrState(0) != nullptr ? 0 : 1;
}

// A host's own thread, made by the C runtime rather than by winpthreads: its
// error state still goes when it ends.
TEST(WindowsThreads, AHostThreadLeavesNoErrorStateBehind) {
    const int32_t live = trackedLiveCount();
    const uintptr_t handle = _beginthreadex(nullptr, 0, hostThread, nullptr, 0, nullptr);
    ASSERT_NE(handle, 0u);
    const HANDLE thread = reinterpret_cast<HANDLE>(handle);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u) << "the thread had an error state";
    EXPECT_EQ(trackedLiveCount(), live);
}

// winpthreads runs a key's destructor at thread exit even when the key was
// set back to NULL, as a clean does; that must release nothing twice.
TEST(WindowsThreads, AThreadThatCleanedItsQueueEndsQuietly) {
    const int32_t live = trackedLiveCount();
    std::thread([] {
        reportFiveFailures();
        QV_ErrClean();
    }).join();
    EXPECT_EQ(trackedLiveCount(), live);
}

// The file index of what path names now.
uint64_t fileIndexOf(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// The writers' lock is the profile's own handle, so a rewrite goes over the
// profile itself, journaled, whoever else holds it open: the file stays
// the same file, and nothing is left beside it.
TEST(WindowsProfile, ARewriteGoesOverTheProfileWhoeverHoldsIt) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\r\n");
    struct Case {
        const char* what;
        DWORD share;
    };
    const Case cases[] = {
        {"nobody holds it", 0},
        {"held with delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"held without delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE},
    };
    int value = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.share != 0) {
            held = CreateFileA(path.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        const uint64_t before = fileIndexOf(path);
        ++value;
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", std::to_string(value).c_str()), 0);
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        EXPECT_EQ(fileIndexOf(path), before);
        EXPECT_EQ(readFile(path), "a=" + std::to_string(value) + "\r\n");
        EXPECT_EQ(qvtest::namesBesideLocks(dir.path()), std::set<std::string>{"p.ini"});
    }
}

// The journal as the profile pages describe it, for the file at forFile:
// magic, volume serial and file index, the two lengths, the CRC-32 of all
// before it and of both contents; then the old content and the new.
std::string journalFor(const std::string& forFile, const std::string& old, const std::string& next) {
    HANDLE h = CreateFileA(forFile.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    std::string header = "qvjrnl02";
    auto little = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    little(info.dwVolumeSerialNumber, 8);
    little((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, 8);
    little(old.size(), 4);
    little(next.size(), 4);
    const std::string body = header + old + next;
    const uint32_t crc = QV_Crc32(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()));
    std::string tail;
    for (int i = 0; i < 4; ++i) tail += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return header + tail + old + next;
}

// The journal's name in the profile's folder: after its volume serial and file index.
std::string journalNameFor(const std::string& forFile) {
    HANDLE h = CreateFileA(forFile.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    char name[64];
    std::snprintf(name, sizeof name, ".qvjournal-%llx-%llx", static_cast<unsigned long long>(info.dwVolumeSerialNumber),
                  (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    return name;
}

// A journal left by a writer that was ended half-way is copied over the
// profile by the next call where the profile is a state its copy can leave;
// one the profile was edited after, or one cut short, goes, and the profile
// stays as it stands.
TEST(WindowsProfile, AJournalLeftBehindIsFinishedOnlyWhereTheProfileAgrees) {
    const std::string old = "a=old\r\n";
    const std::string next = "a=new\r\n";
    struct Case {
        const char* what;
        std::string profile;
        size_t cut;
        std::string after;
    };
    const Case cases[] = {
        {"torn", "a=ne" + old.substr(4), 0, next},
        {"edited since", "edited=8\r\n", 0, "edited=8\r\n"},
        {"cut short", old, 40, old},
        {"empty", old, 0, old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write("p.ini", c.profile);
        std::string journal = journalFor(path, old, next);
        if (c.cut != 0) journal.resize(c.cut);
        if (std::string(c.what) == "empty") journal.clear();
        dir.write(journalNameFor(path), journal);
        EXPECT_EQ(readValue(path, "edited"), c.after == next || c.after == old ? "(none)" : "8");
        EXPECT_EQ(readFile(path), c.after);
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "b", "1"), 0);
        EXPECT_EQ(readFile(path), c.after + "b=1\r\n");
        EXPECT_EQ(qvtest::namesBesideLocks(dir.path()), std::set<std::string>{"p.ini"});
    }
}

// A host that serialises its calls with LockFileEx of its own (Windows
// locks keep others from the locked bytes, so past the profile's end, away
// from the library's byte at 2^62) is never made to wait by the library; a
// party that may only read the profile and holds the library's byte costs a
// writer the bounded wait, after which the write fails and the file is as
// it was, while reads go on.
TEST(WindowsProfile, LocksOfAHostOrAReaderNeverMakeACallWaitForEver) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\r\n");
    HANDLE host = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(host, INVALID_HANDLE_VALUE);
    OVERLAPPED pastTheEnd{};
    pastTheEnd.OffsetHigh = 0x100;
    ASSERT_NE(LockFileEx(host, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &pastTheEnd), 0);
    EXPECT_EQ(readValue(path, "a"), "1");
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), 0);
    EXPECT_EQ(readValue(path, "a"), "2");
    CloseHandle(host);

    qv::cfg::setLockWaitMilliseconds(300);
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    OVERLAPPED writersByte{};
    writersByte.Offset = static_cast<DWORD>(qv::cfg::kWriterByte);
    writersByte.OffsetHigh = static_cast<DWORD>(qv::cfg::kWriterByte >> 32);
    ASSERT_NE(LockFileEx(reader, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &writersByte), 0);
    const std::string before = readFile(path);
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "3"), -1);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(readValue(path, "a"), "2");
    CloseHandle(reader);
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "3"), 0);
    qv::cfg::setLockWaitMilliseconds(0);
}

// The writer that the kill test ends: rewrites the profile named by
// QV_TEST_PROFILE until it is terminated.
TEST(WindowsProfile, DISABLED_RewriteUntilTerminated) {
    const char* path = std::getenv("QV_TEST_PROFILE");
    ASSERT_NE(path, nullptr);
    for (int i = 0;; ++i) QV_WriteCfg(path, "n", i % 2 ? "1" : "22");
}

std::string profileOfLines(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "key" + std::to_string(i) + "=value " + std::to_string(i) + "\r\n";
    return text;
}

// A writer ended by TerminateProcess at twelve moments leaves the profile
// whole, replaced or rewritten in place (another program holds it without
// leave to delete it), and the next call leaves nothing behind. The changed
// line is the first and changes its length, so that a copy cut short would
// shift every line after it.
TEST(WindowsProfile, TwelveTerminationsMidRewriteNeverTearTheProfile) {
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
    const std::string rest = profileOfLines(40000);
    auto withFirst = [&](const std::string& value) { return "n=" + value + "\r\n" + rest; };
    const std::string old = withFirst("0");
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "in place" : "replace");
        TempDir dir;
        const std::string path = dir.write("p.ini", old);
        HANDLE holder = INVALID_HANDLE_VALUE;
        if (held) {
            holder = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        }
        SetEnvironmentVariableA("QV_TEST_PROFILE", path.c_str());
        std::string command = std::string("\"") + self +
                              "\" --gtest_also_run_disabled_tests --gtest_filter=WindowsProfile.DISABLED_RewriteUntilTerminated";
        int caught = 0;
        int changed = 0;
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(round);
            STARTUPINFOA startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION child{};
            std::vector<char> line(command.begin(), command.end());
            line.push_back('\0');
            ASSERT_NE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                     &child),
                      0);
            // Past the child's start (Wine takes a while), then on into a rewrite.
            Sleep(400 + 60 * round);
            TerminateProcess(child.hProcess, 9);
            WaitForSingleObject(child.hProcess, INFINITE);
            CloseHandle(child.hThread);
            CloseHandle(child.hProcess);
            // The writer got going: it left its draft or journal, or its change.
            if (fs::directory_iterator(dir.path()) != fs::directory_iterator() &&
                qvtest::namesBesideLocks(dir.path()).size() > 1)
                ++caught;
            EXPECT_EQ(readValue(path, "key39999"), "value 39999");
            const std::string now = readFile(path);
            if (now != old) ++changed;
            EXPECT_TRUE(now == old || now == withFirst("1") || now == withFirst("22")) << now.size() << " bytes";
            EXPECT_EQ(QV_WriteCfg(path.c_str(), "n", "0"), 0);
            EXPECT_TRUE(readFile(path) == old);
            EXPECT_EQ(qvtest::namesBesideLocks(dir.path()), std::set<std::string>{"p.ini"});
            if (HasFailure()) break;
        }
        std::printf("%d of 12 terminations caught a rewrite half-way, %d found one done\n", caught, changed);
        EXPECT_GT(caught + changed, 0);
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    }
}

// A draft that a terminated writer left carries the library's marker
// (hidden and a system file) and no live writer's lock: the next call
// removes it. Locked, it is a live writer's; unmarked, it is the user's.
TEST(WindowsProfile, OnlyAMarkedDraftThatNoWriterHoldsIsRemoved) {
    TempDir dir;
    const std::string name = dir.write("p.ini.qvnew", "a=2\r\n");
    EXPECT_EQ(qv::cfg::leftDraft(name.c_str(), 0, true), qv::cfg::Result::Failed);
    EXPECT_EQ(readFile(name), "a=2\r\n");
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    ASSERT_NE(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic), 0);
    OVERLAPPED byte{};
    byte.Offset = static_cast<DWORD>(qv::cfg::kWriterByte);
    byte.OffsetHigh = static_cast<DWORD>(qv::cfg::kWriterByte >> 32);
    ASSERT_NE(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &byte), 0);
    EXPECT_EQ(qv::cfg::leftDraft(name.c_str(), 0, true), qv::cfg::Result::Failed);
    CloseHandle(h);
    EXPECT_EQ(qv::cfg::leftDraft(name.c_str(), 0, false), qv::cfg::Result::Ok);
    EXPECT_EQ(qv::cfg::leftDraft(name.c_str(), 0, true), qv::cfg::Result::Ok);
    EXPECT_EQ(qv::cfg::leftDraft(name.c_str(), 0, true), qv::cfg::Result::Missing);
    EXPECT_EQ(qvtest::namesBesideLocks(dir.path()), std::set<std::string>{});
}

}  // namespace

#endif  // _WIN32
