// SPDX-License-Identifier: MIT
// Profiles under attack and under load: text that would add lines, lines of
// any length, links switched and files shared, writers racing in threads and
// in processes, and a writer killed half-way.
#include <QVAPI.h>

#include "cfgFile/cfgFile.h"
#include "cfgFile/replace.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using qv::cfg::cfgRead;
using qv::cfg::cfgWrite;
using qvtest::readFile;
using qvtest::TempDir;

// Beside a profile, the library's lock file is expected; nothing else is.
std::set<std::string> namesIn(const fs::path& folder) { return qvtest::namesBesideLocks(folder); }

// The value QV_ReadCfg hands out, or "(fail)".
std::string readValue(const std::string& path, const char* key) {
    char* out = nullptr;
    if (QV_ReadCfg(path.c_str(), key, &out) != QV_OK) return "(fail)";
    std::string value = out;
    QV_DebugFree(out, __FILE__, __LINE__);
    return value;
}

// The entries of QV_ReadCfg's key list.
std::vector<std::string> keyList(const std::string& path) {
    std::vector<std::string> keys;
    char* out = nullptr;
    if (QV_ReadCfg(path.c_str(), nullptr, &out) != QV_OK) return keys;
    for (const char* entry = out; *entry != '\0'; entry += std::strlen(entry) + 1) keys.push_back(entry);
    QV_DebugFree(out, __FILE__, __LINE__);
    return keys;
}

// The lines of a file, each without its CR LF; a line not ending so is
// reported as torn.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back("(torn)" + text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// ------------------------------------------------------------ refusals

// Each of these is text the format cannot hold: written, it would add lines,
// forge a key, or be a line no read ever finds.
struct Refusal {
    const char* what;
    std::string key;
    std::string value;
};

const std::string kA249(249, 'A');

const Refusal kRefusals[] = {
    {"CR LF in the value adds a line", "user", "guest\r\nrole=admin"},
    {"LF in the value", "user", "guest\nrole=admin"},
    {"CR in the value", "user", "guest\rrole=admin"},
    {"a line longer than the reader reads whole", "user", kA249 + "role=admin"},
    {"= in the key forges another key", "role=admin", "1"},
    {"leading space", " k", "1"},
    {"trailing space", "k ", "1"},
    {"trailing tab", "k\t", "1"},
    {"leading vertical tab", "\vk", "1"},
    {"a key that is a comment", ";c", "1"},
    {"a key that is a header", "[x", "1"},
    {"= inside the key", "a=b", "1"},
    {"LF in the key", "k\nrole", "1"},
    {"CR in the key", "k\rrole", "1"},
    // key=value and CR LF make 255 bytes, one more than a whole line.
    {"one byte too long", std::string(100, 'k'), std::string(152, 'v')},
};

TEST(ProfileRefusal, TextTheFormatCannotHoldIsRefusedAndTheFileStaysByteForByte) {
    const std::string before = "a=1\r\n;c\r\n[s]\r\nrole=user\r\n";
    for (const auto& c : kRefusals) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write("p.ini", before);
        EXPECT_EQ(QV_WriteCfg(path.c_str(), c.key.c_str(), c.value.c_str()), -1);
        EXPECT_EQ(readFile(path), before);
        EXPECT_EQ(readValue(path, "role"), "(fail)");
        // Nor is anything created for it.
        const std::string missing = dir.file("new.ini");
        EXPECT_EQ(QV_WriteCfg(missing.c_str(), c.key.c_str(), c.value.c_str()), -1);
        EXPECT_FALSE(fs::exists(missing));
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
    }
}

// A delete writes no text of the caller's, so nothing in its key can forge a
// line: a key that no line can hold is a key that is not found. The file is
// rewritten in the written form all the same, and the result says whether the
// end of the unnamed section was seen.
TEST(ProfileDelete, AKeyNoLineCanHoldIsNotFound) {
    const char* const kKeys[] = {" port", "port ", "port\t", ";c", "[s", "[s]", "port=1",
                                 "a=b",   "k\nrole", "port\r", "port\n", "\rport"};
    struct File {
        const char* what;
        const char* before;
        const char* after;
        int result;
    };
    const File kFiles[] = {
        {"without a header", "  port = 1 \n;c\na=b=c\n", "port = 1\r\n;c\r\na=b=c\r\n", -1},
        {"with a header", "port=1\n;c \n a=b=c\n[s]\nk=1\n",
         "port=1\r\n;c\r\na=b=c\r\n[s]\r\nk=1\r\n", 0},
    };
    for (const auto& f : kFiles) {
        for (const char* key : kKeys) {
            SCOPED_TRACE(std::string(f.what) + ": key \"" + key + "\"");
            TempDir dir;
            const std::string path = dir.write("p.ini", f.before);
            EXPECT_EQ(QV_WriteCfg(path.c_str(), key, nullptr), f.result);
            EXPECT_EQ(readFile(path), f.after);
            EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
        }
    }
}

// Section names are no text of the caller's in a delete either.
TEST(ProfileDelete, ASectionNameNoHeaderCanHoldIsNotFound) {
    TempDir dir;
    const std::string path = dir.write("p.ini", " a=1\n[s]\nk=1\n");
    EXPECT_EQ(cfgWrite("s]\r\n[t", nullptr, nullptr, path.c_str()), 0);
    EXPECT_EQ(cfgWrite("s\n", "k", nullptr, path.c_str()), 0);
    EXPECT_EQ(cfgWrite(std::string(300, 's').c_str(), "k", nullptr, path.c_str()), 0);
    EXPECT_EQ(readFile(path), "a=1\r\n[s]\r\nk=1\r\n");
}

TEST(ProfileRefusal, RepeatedRefusedSetsDoNotGrowTheFile) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\r\n");
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(QV_WriteCfg(path.c_str(), " k", "1"), -1);
    EXPECT_EQ(readFile(path), "a=1\r\n");
}

TEST(ProfileRefusal, TheLongestLineOfTheFormatIsWrittenAndReadWhole) {
    // key=value and CR LF make 254 bytes: the most a read takes whole.
    const std::string key(100, 'k');
    const std::string value(151, 'v');
    TempDir dir;
    const std::string path = dir.file("p.ini");
    ASSERT_EQ(QV_WriteCfg(path.c_str(), key.c_str(), value.c_str()), 0);
    EXPECT_EQ(readValue(path, key.c_str()), value);
#ifdef _WIN32
    // A created profile's line ends as a text-mode stream writes it.
    EXPECT_EQ(readFile(path), key + "=" + value + "\r\r\n");
#else
    EXPECT_EQ(readFile(path), key + "=" + value + "\r\n");
#endif
    // Values may hold white space, quotes, = and ; anywhere but keys only inside.
    ASSERT_EQ(QV_WriteCfg(path.c_str(), "a b", " 'x = ;y' "), 0);
    EXPECT_EQ(readValue(path, "A B"), "x = ;y");
}

TEST(ProfileRefusal, SectionNamesThatWouldAddLinesAreRefused) {
    TempDir dir;
    const std::string before = "a=1\r\n";
    const std::string path = dir.write("p.ini", before);
    EXPECT_EQ(cfgWrite("s]\r\nrole=admin\r\n[t", "k", "v", path.c_str()), 0);
    EXPECT_EQ(cfgWrite("s\n", "k", "v", path.c_str()), 0);
    EXPECT_EQ(cfgWrite(std::string(251, 's').c_str(), "k", "v", path.c_str()), 0);
    EXPECT_EQ(readFile(path), before);
}

// ------------------------------------------------------------ the empty key

// "=old" is the line of the key "": it is read, set and deleted like any
// other key, and only the key list passes over it.
TEST(ProfileEmptyKey, IsReadSetAndDeleted) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n  = 'old' \nb=2\n[s]\n=x\n");
    EXPECT_EQ(readValue(path, ""), "old");
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "", "new"), 0);
    EXPECT_EQ(readFile(path), "a=1\r\n=new\r\nb=2\r\n[s]\r\n=x\r\n");
    EXPECT_EQ(readValue(path, ""), "new");
    EXPECT_EQ(keyList(path), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "", nullptr), 0);
    EXPECT_EQ(readFile(path), "a=1\r\nb=2\r\n[s]\r\n=x\r\n");
    EXPECT_EQ(readValue(path, ""), "(fail)");
    // Missing, it is added at the end of the section.
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "", "v"), 0);
    EXPECT_EQ(readFile(path), "a=1\r\nb=2\r\n=v\r\n[s]\r\n=x\r\n");
    char value[8];
    EXPECT_EQ(cfgRead("s", "", "", value, sizeof value, path.c_str()), 1u);
    EXPECT_STREQ(value, "x");
}

TEST(ProfileEmptyKey, CreatesAMissingProfile) {
    TempDir dir;
    const std::string path = dir.file("p.ini");
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "", "v"), 0);
    EXPECT_EQ(readValue(path, ""), "v");
    EXPECT_TRUE(keyList(path).empty());
}

// ------------------------------------------------------------ a NUL inside a line

// A line runs to its line end, as fgets reads it; its text is what stands
// before its first NUL. What follows the NUL is dropped, and the next line is
// a line of its own.
TEST(ProfileNul, ALineEndsAtItsLineEndAndItsTextAtItsFirstNul) {
    const std::string x300(300, 'x');
    struct Case {
        const char* what;
        std::string before;
        std::map<std::string, std::string> values;
        std::vector<std::string> keys;
        std::string rewritten;  // after a set of z=9
    };
    const Case kCases[] = {
        {"junk after a NUL", "a=1\0junk\nb=2\n"s, {{"a", "1"}, {"b", "2"}}, {"a", "b"},
         "a=1\r\nb=2\r\nz=9\r\n"},
        {"a NUL just before the line end", "a=1\0\r\nb=2\r\n"s, {{"a", "1"}, {"b", "2"}},
         {"a", "b"}, "a=1\r\nb=2\r\nz=9\r\n"},
        {"several NULs", "a=1\0x\0y\0\nb=2\n"s, {{"a", "1"}, {"b", "2"}}, {"a", "b"},
         "a=1\r\nb=2\r\nz=9\r\n"},
        {"trimmed before the NUL", "  a = 1 \0 junk \nb=2\n"s, {{"a", "1"}, {"b", "2"}},
         {"a", "b"}, "a = 1\r\nb=2\r\nz=9\r\n"},
        {"a NUL first makes an empty line", "\0a=1\nb=2\n"s, {{"a", "(fail)"}, {"b", "2"}},
         {"b"}, "\r\nb=2\r\nz=9\r\n"},
        {"the key cut by the NUL", "ab\0c=1\nb=2\n"s, {{"ab", "(fail)"}, {"b", "2"}},
         {"ab", "b"}, "ab\r\nb=2\r\nz=9\r\n"},
        {"the last line without a line end", "a=1\nb=2\0junk"s, {{"a", "1"}, {"b", "2"}},
         {"a", "b"}, "a=1\r\nb=2\r\nz=9\r\n"},
        {"junk longer than a line", "a=1\0"s + x300 + "\nb=2\n", {{"a", "1"}, {"b", "2"}},
         {"a", "b"}, "a=1\r\nb=2\r\nz=9\r\n"},
        {"junk of many lines' length with a NUL in it",
         "a=1\0"s + x300 + "\0"s + x300 + "\nb=2\n", {{"a", "1"}, {"b", "2"}}, {"a", "b"},
         "a=1\r\nb=2\r\nz=9\r\n"},
        {"a NUL past the first piece of a long line", "k=" + x300 + "\0junk\nb=2\n"s,
         {{"k", std::string(254, 'x')}, {"b", "2"}}, {"k", "b"},
         "k=" + x300 + "\r\nb=2\r\nz=9\r\n"},
        {"a NUL right at the end of the first piece", "k=" + std::string(252, 'v') + "\0j\nb=2\n"s,
         {{"k", std::string(252, 'v')}, {"b", "2"}}, {"k", "b"},
         "k=" + std::string(252, 'v') + "\r\nb=2\r\nz=9\r\n"},
        {"a header cut by a NUL", "a=1\n[s]\0junk\nb=2\n"s, {{"a", "1"}, {"b", "(fail)"}},
         {"a"}, "a=1\r\nz=9\r\n[s]\r\nb=2\r\n"},
        {"a comment cut by a NUL", ";c\0\nb=2\n"s, {{"b", "2"}}, {"b"},
         ";c\r\nb=2\r\nz=9\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write("p.ini", c.before);
        for (const auto& [key, value] : c.values) EXPECT_EQ(readValue(path, key.c_str()), value) << key;
        EXPECT_EQ(keyList(path), c.keys);
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "z", "9"), 0);
        EXPECT_EQ(readFile(path), c.rewritten);
    }
}

TEST(ProfileNul, ARewriteKeepsTheLineAfterTheNul) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\0junk\nb=2\n"s);
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "3"), 0);
    EXPECT_EQ(readFile(path), "a=3\r\nb=2\r\n");
    const std::string other = dir.write("q.ini", "a=1\0junk\nb=2\n"s);
    EXPECT_EQ(QV_WriteCfg(other.c_str(), "b", "3"), 0);
    EXPECT_EQ(readFile(other), "a=1\r\nb=3\r\n");
}

TEST(ProfileNul, SectionNamesEndAtTheNul) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "[net]\0x]\n[db]\0\nk=1\n"s);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(cfgRead(nullptr, nullptr, "", buffer, sizeof buffer, path.c_str()), 6u);
    EXPECT_EQ(std::string(buffer, 8), "net\0db\0\0"s);
    EXPECT_EQ(cfgRead("db", "k", "", buffer, sizeof buffer, path.c_str()), 1u);
    EXPECT_STREQ(buffer, "1");
}

// ------------------------------------------------------------ long lines

// A line longer than a reader's piece is still one line: its whole key is
// compared, and it is kept, replaced or deleted whole.
TEST(ProfileLongLine, ReadsTheWholeLine) {
    const std::string spaces300(300, ' ');
    const std::string v300(300, 'v');
    struct Case {
        const char* what;
        std::string content;
        std::string key;
        std::string expected;
    };
    const Case cases[] = {
        {"the key is the whole text before =", "key" + spaces300 + "X=keep me\n", "key", "(fail)"},
        {"and is found by its whole text", "key" + spaces300 + "X=keep me\n",
         "key" + spaces300 + "X", "keep me"},
        {"text past a long comment is no key", ";" + std::string(253, 'c') + "role=admin\n",
         "role", "(fail)"},
        {"text past a long value is no key", "k=" + std::string(252, 'v') + "role=admin\n",
         "role", "(fail)"},
        {"a long value is cut to the block", "k=" + v300 + "\n", "k", std::string(254, 'v')},
        {"quotes around a long value", "k='" + v300 + "'   \n", "k", std::string(254, 'v')},
        {"a long indented line", spaces300 + "k = 1" + spaces300 + "\n", "k", "1"},
        {"a long header ends the section",
         "[" + std::string(300, 'h') + "\nk=1\n", "k", "(fail)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write("p.ini", c.content);
        EXPECT_EQ(readValue(path, c.key.c_str()), c.expected);
    }
}

TEST(ProfileLongLine, ListsAndSectionNamesTakeLongLinesWhole) {
    TempDir dir;
    const std::string h300(300, 'h');
    const std::string path =
        dir.write("p.ini", "a=1\n;" + std::string(300, 'c') + "b=2\n" + "[" + h300 + "]\n" +
                               "x=1\n[" + std::string(253, 'j') + "[z]\n");
    EXPECT_EQ(keyList(path), (std::vector<std::string>{"a"}));
    std::vector<char> buffer(1000, '\x5A');
    const uint64_t length = cfgRead(nullptr, nullptr, "", buffer.data(), buffer.size(), path.c_str());
    // A header is one line however long: "[jjj...[z]" names the section "jjj...[z".
    EXPECT_EQ(std::string(buffer.data(), length + 2),
              h300 + "\0"s + std::string(253, 'j') + "[z\0\0"s);
    char value[16];
    EXPECT_EQ(cfgRead(h300.c_str(), "x", "", value, sizeof value, path.c_str()), 1u);
    EXPECT_STREQ(value, "1");
}

TEST(ProfileLongLine, WritesTheWholeLine) {
    const std::string spaces300(300, ' ');
    const std::string longKey = "key" + spaces300 + "X";
    const std::string longKeyLine = longKey + "=keep me";
    const std::string x300(300, 'x');
    struct Case {
        const char* what;
        std::string before;
        const char* key;
        const char* value;
        int result;
        std::string after;
    };
    const Case cases[] = {
        {"a set of a prefix of its key keeps it", longKeyLine + "\n", "key", "1", 0,
         longKeyLine + "\r\nkey=1\r\n"},
        {"a delete of a prefix of its key keeps it", longKeyLine + "\n[s]\n", "key", nullptr, 0,
         longKeyLine + "\r\n[s]\r\n"},
        {"trailing white space longer than any buffer", "k=" + x300 + std::string(460, ' ') + "\n",
         "b", "1", 0, "k=" + x300 + "\r\nb=1\r\n"},
        {"white space of a thousand tabs and spaces",
         "k=" + x300 + std::string(500, '\t') + std::string(500, ' ') + "\r\nb=1\n", "b", "2", 0,
         "k=" + x300 + "\r\nb=2\r\n"},
        {"a long line is deleted by its whole key", longKeyLine + "\nb=2\n", longKey.c_str(),
         nullptr, 0, "b=2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write("p.ini", c.before);
        EXPECT_EQ(QV_WriteCfg(path.c_str(), c.key, c.value), c.result);
        EXPECT_EQ(readFile(path), c.after);
    }
}

// ------------------------------------------------------------ key lists and odd files

TEST(ProfileKeyList, SkipsEmptyKeys) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n=2\n  = 3\nb=3\n");
    EXPECT_EQ(keyList(path), (std::vector<std::string>{"a", "b"}));
    const std::string onlyEmpty = dir.write("q.ini", "=2\n");
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(QV_ReadCfg(onlyEmpty.c_str(), nullptr, &out), QV_FAIL);
    EXPECT_EQ(out, nullptr);
}

#ifndef _WIN32
// Runs body in a child process and gives its exit status; a child that is
// still running after the given seconds has hung: it is killed and the
// result is -1.
int inChild(const std::function<int()>& body, int seconds = 60) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(ProfileOddFile, AnythingButARegularFileIsRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir.file("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, "/dev/zero"s, "/dev/null"s, dir.path().string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(inChild([&] { return readValue(path, "a") == "(fail)" ? 0 : 1; }, 10), 0);
        EXPECT_EQ(inChild([&] { return keyList(path).empty() ? 0 : 1; }, 10), 0);
        EXPECT_EQ(inChild([&] { return QV_WriteCfg(path.c_str(), "a", "1") == -1 ? 0 : 1; }, 10), 0);
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"fifo.ini"});
}
#endif

// ------------------------------------------------------------ one file

#ifndef _WIN32
// A link switched between two profiles while one is rewritten through it: each
// rewrite works on one of them, never reads one and writes the other.
TEST(ProfileOneFile, ALinkSwitchedDuringRewritesNeverMixesTwoProfiles) {
    TempDir dir;
    fs::create_directory(dir.path() / "A");
    fs::create_directory(dir.path() / "B");
    const std::string a = dir.write("A/p.ini", "owner=A\r\n");
    const std::string b = dir.write("B/p.ini", "owner=B\r\n");
    const std::string link = dir.file("current");
    const std::string next = dir.file("current.next");
    fs::create_directory_symlink("A", link);
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (int i = 0; !stop.load(); ++i) {
            unlink(next.c_str());
            if (symlink(i % 2 ? "A" : "B", next.c_str()) == 0) rename(next.c_str(), link.c_str());
        }
    });
    const std::string through = link + "/p.ini";
    for (int i = 0; i < 3000; ++i) QV_WriteCfg(through.c_str(), "n", std::to_string(i).c_str());
    stop = true;
    switcher.join();
    for (const auto& [path, owner] : {std::pair{a, "A"s}, std::pair{b, "B"s}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(readValue(path, "owner"), owner);
        for (const auto& line : linesOf(readFile(path)))
            EXPECT_TRUE(line == "owner=" + owner || line.rfind("n=", 0) == 0) << line;
    }
    EXPECT_EQ(namesIn(dir.path() / "A"), std::set<std::string>{"p.ini"});
    EXPECT_EQ(namesIn(dir.path() / "B"), std::set<std::string>{"p.ini"});
}

TEST(ProfileOneFile, ALinkToAMissingProfileCreatesTheProfileItPointsTo) {
    TempDir dir;
    fs::create_directory(dir.path() / "release-1");
    const std::string link = dir.file("current.ini");
    fs::create_symlink("release-1/p.ini", link);
    EXPECT_EQ(QV_WriteCfg(link.c_str(), "a", "1"), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(dir.file("release-1/p.ini")), "a=1\r\n");
    // A link in a loop names no file, and nothing is made for it.
    const std::string loop = dir.file("loop.ini");
    fs::create_symlink("loop.ini", loop);
    EXPECT_EQ(QV_WriteCfg(loop.c_str(), "a", "1"), -1);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"current.ini", "loop.ini", "release-1"}));
}

TEST(ProfileOneFile, AHardLinkedProfileStaysOneFile) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n");
    const std::string other = dir.file("other.ini");
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), 0);
    EXPECT_EQ(QV_WriteCfg(other.c_str(), "b", "3"), 0);
    EXPECT_EQ(readFile(path), "a=2\r\nb=3\r\n");
    EXPECT_EQ(readFile(other), "a=2\r\nb=3\r\n");
    EXPECT_EQ(fs::hard_link_count(path), 2u);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"other.ini", "p.ini"}));
}

// ------------------------------------------------------------ other accounts

constexpr uid_t kOwner = 65534;   // the profile's owner
constexpr uid_t kMember = 65533;  // another account in the profile's group
constexpr gid_t kShared = 54321;  // the profile's group
constexpr gid_t kMemberOwn = 54322;

// Runs body as the given account, with the given groups, in a child process.
int asAccount(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<int()>& body) {
    return inChild([&] {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            return 99;
        return body();
    });
}

bool mayDropToOtherAccounts() { return geteuid() == 0; }

// A group member who may write another account's profile can neither
// give a new file that owner (no replace) nor make a journal of that
// owner's (no safe rewrite in place): the write fails and the profile is
// byte for byte as it was. Its owner still writes it.
TEST(ProfileAccounts, AGroupMemberWhoCannotMakeTheOwnersJournalLeavesTheProfileAlone) {
    if (!mayDropToOtherAccounts()) GTEST_SKIP() << "only the superuser can act as other accounts here";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.write("p.ini", "a=1\n");
    ASSERT_EQ(chown(path.c_str(), kOwner, kShared), 0);
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    EXPECT_EQ(asAccount(kMember, kMemberOwn, {kMemberOwn, kShared},
                        [&] { return QV_WriteCfg(path.c_str(), "b", "2") == -1 ? 0 : 1; }),
              0);
    EXPECT_EQ(readFile(path), "a=1\n");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
    EXPECT_EQ(asAccount(kOwner, kShared, {kShared},
                        [&] { return QV_WriteCfg(path.c_str(), "c", "3") == 0 ? 0 : 1; }),
              0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOwner);
    EXPECT_EQ(info.st_gid, kShared);
    EXPECT_EQ(info.st_mode & 07777, 0664u);
    EXPECT_EQ(readFile(path), "a=1\r\nc=3\r\n");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
}

// A folder that takes no new file takes no journal either: without one a
// crash could tear the profile, so the write fails and leaves it byte for byte.
TEST(ProfileAccounts, AProfileInAFolderThatRefusesNewFilesIsLeftByteForByte) {
    if (!mayDropToOtherAccounts()) GTEST_SKIP() << "only the superuser can act as other accounts here";
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n");
    ASSERT_EQ(chown(path.c_str(), kOwner, kShared), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    EXPECT_EQ(asAccount(kOwner, kShared, {kShared}, [&] {
                  return QV_WriteCfg(path.c_str(), "a", "2") == -1 && QV_WriteCfg(path.c_str(), "b", "3") == -1 ? 0 : 1;
              }),
              0);
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(readFile(path), "a=1\n");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
    // A folder that takes no new file takes no new profile either.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    const std::string missing = dir.file("new.ini");
    EXPECT_EQ(asAccount(kOwner, kShared, {kShared},
                        [&] { return QV_WriteCfg(missing.c_str(), "a", "1") == -1 ? 0 : 1; }),
              0);
    chmod(dir.path().c_str(), 0755);
    EXPECT_FALSE(fs::exists(missing));
}
#endif

// ------------------------------------------------------------ concurrent writers

constexpr int kWriters = 8;
constexpr int kKeysEach = 100;

std::string keyOf(int writer, int k) { return "w" + std::to_string(writer) + "_k" + std::to_string(k); }

// Every line must be one the writers wrote, whole, and every key there once.
void expectAllKeys(const std::string& path, int writers, int keysEach, const std::string& also = "") {
    std::map<std::string, int> seen;
    for (const auto& line : linesOf(readFile(path))) {
        if (!also.empty() && line == also) continue;
        ++seen[line];
    }
    int kept = 0;
    for (int w = 0; w < writers; ++w)
        for (int k = 0; k < keysEach; ++k) {
            const std::string line = keyOf(w, k) + "=" + std::to_string(w * 1000 + k);
            auto it = seen.find(line);
            if (it != seen.end() && it->second == 1) {
                ++kept;
                seen.erase(it);
            }
        }
    EXPECT_EQ(kept, writers * keysEach);
    for (const auto& [line, count] : seen) ADD_FAILURE() << "unexpected line " << line << " x" << count;
}

int writeKeys(const std::string& path, int writer) {
    int failures = 0;
    for (int k = 0; k < kKeysEach; ++k) {
        const std::string value = std::to_string(writer * 1000 + k);
        if (QV_WriteCfg(path.c_str(), keyOf(writer, k).c_str(), value.c_str()) != 0) ++failures;
    }
    return failures;
}

TEST(ProfileWriters, EightThreadsKeepEveryKey) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "start=1\r\n");
    std::vector<std::thread> threads;
    std::vector<int> failures(kWriters, 0);
    for (int w = 0; w < kWriters; ++w) threads.emplace_back([&, w] { failures[w] = writeKeys(path, w); });
    for (auto& thread : threads) thread.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], 0) << "writer " << w;
    expectAllKeys(path, kWriters, kKeysEach, "start=1");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
}

// A thread that reads "start" again and again until finish(), counting the
// reads that did not find the "1" every writer leaves in place: a reader that
// met a half-written profile.
class StartWatcher {
public:
    explicit StartWatcher(std::string path) : path_(std::move(path)), thread_([this] {
        while (!stop_.load())
            if (readValue(path_, "start") != "1") ++misses_;
    }) {}
    ~StartWatcher() { finish(); }
    int finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return misses_.load();
    }

private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<int> misses_{0};
    std::thread thread_;
};

// Readers never see a half-written profile, also while a hard-linked one is
// rewritten in place.
TEST(ProfileWriters, ReadersSeeAWholeProfileWhileThreadsRewriteItInPlace) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "start=1\r\n");
#ifndef _WIN32
    ASSERT_EQ(link(path.c_str(), dir.file("other.ini").c_str()), 0);
#endif
    StartWatcher reader(path);
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) threads.emplace_back([&, w] {
        for (int k = 0; k < 50; ++k)
            QV_WriteCfg(path.c_str(), keyOf(w, k).c_str(), std::to_string(w * 1000 + k).c_str());
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(reader.finish(), 0);
    expectAllKeys(path, 4, 50, "start=1");
}

#ifndef _WIN32
// Starts the writers together: each child waits until the pipe closes.
std::vector<pid_t> startTogether(int count, const std::function<int(int)>& body) {
    int gate[2];
    if (pipe(gate) != 0) return {};
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) > 0) {
            }
            _exit(body(i));
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    return children;
}

int failedChildren(const std::vector<pid_t>& children) {
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed;
}

TEST(ProfileWriters, EightProcessesKeepEveryKey) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "start=1\r\n");
    const auto children = startTogether(kWriters, [&](int w) { return writeKeys(path, w) == 0 ? 0 : 1; });
    ASSERT_EQ(children.size(), static_cast<size_t>(kWriters));
    EXPECT_EQ(failedChildren(children), 0);
    expectAllKeys(path, kWriters, kKeysEach, "start=1");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
}

TEST(ProfileWriters, CreatorsInProcessesMakeOneWholeProfile) {
    constexpr int kCreators = 6;
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const std::string path = dir.file("p.ini");
        const auto children = startTogether(kCreators, [&](int c) {
            return QV_WriteCfg(path.c_str(), keyOf(c, 0).c_str(), std::to_string(c * 1000).c_str()) == 0
                       ? 0
                       : 1;
        });
        EXPECT_EQ(failedChildren(children), 0);
        expectAllKeys(path, kCreators, 1);
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
        if (HasFailure()) break;
    }
}

TEST(ProfileWriters, CreatorsInThreadsMakeOneWholeProfile) {
    constexpr int kCreators = 8;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const std::string path = dir.file("p.ini");
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int c = 0; c < kCreators; ++c) threads.emplace_back([&, c] {
            if (QV_WriteCfg(path.c_str(), keyOf(c, 0).c_str(), std::to_string(c * 1000).c_str()) != 0)
                ++failures;
        });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        expectAllKeys(path, kCreators, 1);
        if (HasFailure()) break;
    }
}

// ------------------------------------------------------------ a writer killed half-way

TEST(ProfileCrash, AKilledRewriteLeavesTheProfileWholeAndNoCopyBehind) {
    // About 100 KB: a rewrite takes long enough to be caught in the middle.
    std::string old;
    for (int i = 0; i < 4000; ++i) old += "key" + std::to_string(i) + "=value " + std::to_string(i) + "\r\n";
    old += "secret=s3cr3t\r\n";
    TempDir dir;
    const std::string path = dir.write("p.ini", old);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0;; ++i) QV_WriteCfg(path.c_str(), "n", std::to_string(i % 2).c_str());
        }
        usleep(2000 + 1500 * (round % 7));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const std::string now = readFile(path);
        const bool whole = now == old || now == old + "n=0\r\n" || now == old + "n=1\r\n";
        EXPECT_TRUE(whole) << now.size() << " bytes";
        // The next writer holds the lock: no copy of any earlier one survives it.
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "n", "1"), 0);
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
        if (HasFailure()) break;
    }
}

// Names that look like drafts but were never the library's (no marker) are
// the user's files: a write leaves every one of them alone.
TEST(ProfileCrash, FilesNamedLikeDraftsThatTheLibraryNeverMadeStay) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\r\n");
    const std::set<std::string> others = {"p.ini.qvnew-Ab3xYz", "p.ini.qvnew", "p.ini.bak", "q.ini.qvnew-Ab3xYz"};
    for (const std::string& name : others) dir.write(name, "notes\r\n");
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), 0);
    EXPECT_EQ(readValue(path, "a"), "2");
    std::set<std::string> expected = others;
    expected.insert("p.ini");
    EXPECT_EQ(namesIn(dir.path()), expected);
    for (const std::string& name : others) EXPECT_EQ(readFile(dir.file(name)), "notes\r\n") << name;
}

// ------------------------------------------------------------ crashes on every path

std::string bigProfile(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "key" + std::to_string(i) + "=value " + std::to_string(i) + "\r\n";
    return text;
}

struct CrashPath {
    const char* what;
    bool hardLinked;  // a second name keeps the profile from being replaced: in place
};

// Printed by name: GoogleTest would otherwise print the struct's bytes, its
// padding included, which memcheck rightly calls uninitialised.
void PrintTo(const CrashPath& path, std::ostream* out) { *out << path.what; }

class ProfileCrashPath : public ::testing::TestWithParam<CrashPath> {};

// Twelve kills at twelve moments of a rewrite; after each the profile is the
// old one or the new one, whole, and the next call leaves nothing behind. The
// changed line is the first and changes its length, so that a copy cut short
// would shift every line after it.
TEST_P(ProfileCrashPath, TwelveKillsMidRewriteNeverTearTheProfile) {
    const std::string rest = bigProfile(40000);  // about 1 MB
    auto withFirst = [&](const std::string& value) { return "n=" + value + "\r\n" + rest; };
    TempDir dir;
    const std::string path = dir.write("p.ini", withFirst("0"));
    if (GetParam().hardLinked) {
        ASSERT_EQ(link(path.c_str(), dir.file("other.ini").c_str()), 0);
    }
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0;; ++i) QV_WriteCfg(path.c_str(), "n", i % 2 ? "1" : "22");
        }
        usleep(3000 + 2500 * round);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // What a reader sees, and then what the file holds once a call has
        // finished what the killed one left.
        EXPECT_EQ(readValue(path, "key39999"), "value 39999");
        const std::string now = readFile(path);
        EXPECT_TRUE(now == withFirst("0") || now == withFirst("1") || now == withFirst("22")) << now.size() << " bytes";
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "n", "0"), 0);
        EXPECT_TRUE(readFile(path) == withFirst("0"));
        const std::set<std::string> expected =
            GetParam().hardLinked ? std::set<std::string>{"other.ini", "p.ini"} : std::set<std::string>{"p.ini"};
        EXPECT_EQ(namesIn(dir.path()), expected);
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ProfileCrashPath,
                         ::testing::Values(CrashPath{"replace", false}, CrashPath{"inPlace", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// A journal as a writer killed during its copy leaves it, as the profile
// pages describe it: the magic, the device and file id of the profile it
// was written for, the two lengths, the CRC-32 of all before it and of both
// contents; then the old content and the new.
std::string journalOf(const std::string& forFile, const std::string& old, const std::string& next) {
    struct stat info {};
    if (stat(forFile.c_str(), &info) != 0) return {};
    std::string header = "qvjrnl02";
    auto little = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    little(static_cast<uint64_t>(info.st_dev), 8);
    little(static_cast<uint64_t>(info.st_ino), 8);
    little(old.size(), 4);
    little(next.size(), 4);
    const std::string body = header + old + next;
    std::string crc;
    const uint32_t value =
        QV_Crc32(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()));
    for (int i = 0; i < 4; ++i) crc += static_cast<char>((value >> (8 * i)) & 0xFF);
    return header + crc + old + next;
}

// Where the journal of the profile at path goes: in its folder, named after
// its device and file id.
void writeBytesTo(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string journalPathOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    char name[64];
    std::snprintf(name, sizeof name, "/.qvjournal-%llx-%llx", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    return fs::path(path).parent_path().string() + name;
}

// A journal is finished only where it is the library's record for this very
// profile and the profile is a state its copy can leave (new up to a point,
// old after it); any other journal of the library's own goes, and the
// profile is read and rewritten as it stands.
TEST(ProfileCrash, AJournalIsFinishedOnlyWhereTheProfileIsAStateItsCopyCanLeave) {
    const std::string old = "a=old\r\nb=1\r\n";
    const std::string next = "a=new\r\nb=2\r\n";
    const std::string torn = next.substr(0, 8) + old.substr(8);
    struct Case {
        const char* what;
        std::string profile;
        bool otherFile;     // written for another file's identity
        size_t cut;         // the journal cut short to so many bytes (0: whole)
        bool flipped;       // a byte of its new content changed
        bool finished;
        const char* b;      // what a read of b gives
    };
    const Case cases[] = {
        {"torn where the copy stopped", torn, false, 0, false, true, "2"},
        {"copy not begun", old, false, 0, false, true, "2"},
        {"copy done", next, false, 0, false, true, "2"},
        {"edited after the crash", "edited=8\r\n", false, 0, false, false, "(fail)"},
        {"edited to the same length", "a=old\r\nb=9\r\n", false, 0, false, false, "9"},
        {"for another file", torn, true, 0, false, false, "1"},
        {"cut short", old, false, 40, false, false, "1"},
        {"left empty", old, false, 1, false, false, "1"},
        {"a byte changed", old, false, 0, true, false, "1"},
    };
    for (const Case& c : cases) {
        for (const bool viaRead : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (viaRead ? ", read" : ", write"));
            TempDir dir;
            const std::string path = dir.write("p.ini", c.profile);
            const std::string other = dir.write("other.ini", "x=1\r\n");
            std::string journal = journalOf(c.otherFile ? other : path, old, next);
            if (c.cut != 0) journal.resize(c.cut - (c.cut == 1 ? 1 : 0));
            if (c.flipped) journal[journal.size() - 3] ^= 1;
            writeBytesTo(journalPathOf(path), journal);
            const std::string expected = c.finished ? next : c.profile;
            if (viaRead) {
                EXPECT_EQ(readValue(path, "b"), c.b);
                EXPECT_EQ(readFile(path), expected);
            } else {
                EXPECT_EQ(QV_WriteCfg(path.c_str(), "c", "3"), 0);
                EXPECT_EQ(readFile(path), expected + "c=3\r\n");
            }
            EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"other.ini", "p.ini"}));
        }
    }
}

// ------------------------------------------------------------ locks that never wait for ever

// Runs body in a child and gives its result, or -1 when it had not ended
// after the seconds: a call that waits for ever shows as -1.
TEST(ProfileLocks, AHostsOwnFlockOrFcntlLockNeverMakesACallWait) {
    enum class Kind { Flock, Fcntl };
    for (const Kind kind : {Kind::Flock, Kind::Fcntl}) {
        for (const bool hardLinked : {false, true}) {
            SCOPED_TRACE(std::string(kind == Kind::Flock ? "flock" : "fcntl") + (hardLinked ? ", in place" : ""));
            TempDir dir;
            const std::string path = dir.write("p.ini", "a=1\r\n");
            if (hardLinked) {
                ASSERT_EQ(link(path.c_str(), dir.file("other.ini").c_str()), 0);
            }
            EXPECT_EQ(inChild([&] {
                          const int fd = open(path.c_str(), O_RDWR);
                          struct flock whole {};
                          whole.l_type = F_WRLCK;
                          whole.l_whence = SEEK_SET;
                          const bool locked = kind == Kind::Flock ? flock(fd, LOCK_EX) == 0
                                                                  : fcntl(fd, F_SETLK, &whole) == 0;
                          if (!locked) return 2;
                          qv::cfg::setLockWaitMilliseconds(60000);
                          const bool good = readValue(path, "a") == "1" &&
                                            QV_WriteCfg(path.c_str(), "b", "2") == 0 &&
                                            readValue(path, "b") == "2";
                          return good ? 0 : 1;
                      },
                              20),
                      0);
            EXPECT_EQ(readFile(path), "a=1\r\nb=2\r\n");
        }
    }
}

// A party that may only read the profile can hold a shared lock of the
// writers' byte of the profile itself (no lock type needs less than read
// access): writers wait the bound and fail, leaving the file as it was;
// readers, who take no lock, go on. A shared lock of any other byte (the
// writers' queue) costs nothing.
TEST(ProfileLocks, AReadOnlyPartyHoldingTheLockCostsOnlyTheBoundedWait) {
    qv::cfg::setLockWaitMilliseconds(300);
    for (const bool writersByte : {true, false}) {
        for (const bool hardLinked : {false, true}) {
            SCOPED_TRACE(std::string(writersByte ? "writers' byte" : "queue byte") + (hardLinked ? ", in place" : ""));
            TempDir dir;
            const std::string path = dir.write("p.ini", "a=1\r\n");
            ASSERT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), 0);
            if (hardLinked) {
                ASSERT_EQ(link(path.c_str(), dir.file("other.ini").c_str()), 0);
            }
            const int fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            struct flock one {};
            one.l_type = F_RDLCK;
            one.l_whence = SEEK_SET;
            one.l_start = static_cast<off_t>(writersByte ? qv::cfg::kWriterByte : qv::cfg::kQueueByte);
            one.l_len = 1;
            ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &one), 0);
            const std::string before = readFile(path);
            EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "3"), writersByte ? -1 : 0);
            if (writersByte) {
                EXPECT_EQ(readFile(path), before);
            }
            EXPECT_EQ(readValue(path, "a"), writersByte ? "2" : "3");
            close(fd);
            EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "4"), 0);
            EXPECT_EQ(readValue(path, "a"), "4");
            EXPECT_EQ(namesIn(dir.path()), hardLinked ? (std::set<std::string>{"other.ini", "p.ini"})
                                                      : std::set<std::string>{"p.ini"});
        }
    }
    qv::cfg::setLockWaitMilliseconds(0);
}

// Twelve readers in four processes never leave a writer of a profile that
// is rewritten in place without its turn.
TEST(ProfileLocks, ReadersNeverStarveAWriter) {
    TempDir dir;
    const std::string path = dir.write("p.ini", bigProfile(5000));
    ASSERT_EQ(link(path.c_str(), dir.file("other.ini").c_str()), 0);
    const auto readers = startTogether(4, [&](int) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000000; ++i) readValue(path, "key4999");
            });
        for (auto& thread : threads) thread.join();
        return 0;
    });
    usleep(100000);
    int failures = 0;
    for (int i = 0; i < 5; ++i)
        if (QV_WriteCfg(path.c_str(), "n", std::to_string(i).c_str()) != 0) ++failures;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(readValue(path, "n"), "4");
    for (pid_t pid : readers) kill(pid, SIGKILL);
    for (pid_t pid : readers) waitpid(pid, nullptr, 0);
}

int openDescriptors() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A thread cancelled while it reads or writes leaves no lock held and no
// descriptor open: the next call of another process goes through.
TEST(ProfileLocks, ACancelledThreadLeavesNoLockAndNoDescriptor) {
    for (const bool writing : {true, false}) {
        for (const bool hardLinked : {false, true}) {
            SCOPED_TRACE(std::string(writing ? "QV_WriteCfg" : "QV_ReadCfg") + (hardLinked ? ", in place" : ""));
            TempDir dir;
            const std::string path = dir.write("p.ini", bigProfile(2000));
            if (hardLinked) {
                ASSERT_EQ(link(path.c_str(), dir.file("other.ini").c_str()), 0);
            }
            ASSERT_EQ(QV_WriteCfg(path.c_str(), "n", "0"), 0);
            const int before = openDescriptors();
            for (int round = 0; round < 10; ++round) {
                pthread_t thread;
                struct Job {
                    std::string path;
                    bool writing;
                } job{path, writing};
                ASSERT_EQ(pthread_create(
                              &thread, nullptr,
                              [](void* arg) -> void* {
                                  auto* j = static_cast<Job*>(arg);
                                  for (int i = 0;; ++i) {
                                      if (j->writing) {
                                          QV_WriteCfg(j->path.c_str(), "n", i % 2 ? "1" : "0");
                                      } else {
                                          char* out = nullptr;
                                          if (QV_ReadCfg(j->path.c_str(), "n", &out) == QV_OK) QV_DebugFree(out, "t", 1);
                                      }
                                      pthread_testcancel();
                                  }
                              },
                              &job),
                          0);
                usleep(2000 + 700 * round);
                pthread_cancel(thread);
                pthread_join(thread, nullptr);
            }
            EXPECT_EQ(openDescriptors(), before);
            EXPECT_EQ(inChild([&] { return QV_WriteCfg(path.c_str(), "m", "1") == 0 && readValue(path, "m") == "1" ? 0 : 1; },
                              20),
                      0);
        }
    }
}

// A profile with a second hard link is one file under two names: writers
// through either name take turns at that file, so none loses another's
// update, and a reader through one name never sees a copy half made through
// the other.
TEST(ProfileWriters, WritersThroughTwoNamesOfOneFileKeepEveryUpdate) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "start=1\r\n");
    const std::string other = dir.file("other.ini");
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    constexpr int kWriters = 4;
    constexpr int kKeys = 25;
    const auto children = startTogether(kWriters, [&](int c) {
        const std::string& name = c % 2 ? other : path;
        int failures = 0;
        for (int k = 0; k < kKeys; ++k)
            if (QV_WriteCfg(name.c_str(), keyOf(c, k).c_str(), std::to_string(c * 1000 + k).c_str()) != 0)
                ++failures;
        return failures == 0 ? 0 : 1;
    });
    // Forked first: ThreadSanitizer refuses a fork of a process that runs a thread.
    StartWatcher reader(other);
    EXPECT_EQ(failedChildren(children), 0);
    EXPECT_EQ(reader.finish(), 0);
    expectAllKeys(path, kWriters, kKeys, "start=1");
}

// Eight processes of eight writer threads each keep every update, and a
// reader meanwhile never sees a half-written profile, on either path.
TEST(ProfileWriters, EightProcessesOfEightThreadsKeepEveryUpdate) {
    for (const bool hardLinked : {false, true}) {
        SCOPED_TRACE(hardLinked ? "in place" : "replace");
        TempDir dir;
        const std::string path = dir.write("p.ini", "start=1\r\n");
        if (hardLinked) {
            ASSERT_EQ(link(path.c_str(), dir.file("other.ini").c_str()), 0);
        }
        constexpr int kKeys = 8;
        const auto children = startTogether(8, [&](int c) {
            std::vector<std::thread> threads;
            std::atomic<int> failures{0};
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&, t] {
                    const int w = c * 8 + t;
                    for (int k = 0; k < kKeys; ++k)
                        if (QV_WriteCfg(path.c_str(), keyOf(w, k).c_str(), std::to_string(w * 1000 + k).c_str()) != 0)
                            ++failures;
                });
            for (auto& thread : threads) thread.join();
            return failures.load() == 0 ? 0 : 1;
        });
        // Started once the writers are forked: a fork of a process that
        // runs a thread of its own is what ThreadSanitizer refuses.
        StartWatcher reader(path);
        EXPECT_EQ(failedChildren(children), 0);
        EXPECT_EQ(reader.finish(), 0);
        expectAllKeys(path, 64, kKeys, "start=1");
    }
}

// Where the system checks links in sticky, world-writable folders, a link
// that another account planted there is not followed for this one.
TEST(ProfileLinks, ALinkPlantedInAStickyFolderIsNotFollowed) {
    std::FILE* setting = std::fopen("/proc/sys/fs/protected_symlinks", "r");
    int on = 0;
    if (setting != nullptr) {
        if (std::fscanf(setting, "%d", &on) != 1) on = 0;
        std::fclose(setting);
    }
    if (on != 1) GTEST_SKIP() << "fs.protected_symlinks is off on this machine";
    if (!mayDropToOtherAccounts()) GTEST_SKIP() << "only the superuser can act as other accounts here";
    TempDir dir;
    const std::string shared = dir.file("shared");
    fs::create_directory(shared);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string victim = dir.write("victim.ini", "secret=1\r\n");
    ASSERT_EQ(chmod(victim.c_str(), 0666), 0);
    const std::string planted = shared + "/p.ini";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), kOwner, kOwner), 0);
    EXPECT_EQ(asAccount(kMember, kMemberOwn, {kMemberOwn}, [&] {
                  const bool refused = readValue(planted, "secret") == "(fail)" &&
                                       QV_WriteCfg(planted.c_str(), "secret", "2") == -1;
                  return refused ? 0 : 1;
              }),
              0);
    EXPECT_EQ(readFile(victim), "secret=1\r\n");
}

// ------------------------------------------------------------ drafts and room

// Where the system makes no unnamed file, concurrent creators each make the
// draft under the writers' lock: nobody's cleanup removes another's draft.
TEST(ProfileDrafts, CreatorsWithoutUnnamedFilesMakeOneWholeProfile) {
    qv::cfg::setUnnamedDrafts(false);
    constexpr int kCreators = 8;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const std::string path = dir.file("p.ini");
        const auto children = startTogether(kCreators, [&](int c) {
            std::vector<std::thread> threads;
            std::atomic<int> failures{0};
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&, t] {
                    const int w = c * 8 + t;
                    if (QV_WriteCfg(path.c_str(), keyOf(w, 0).c_str(), std::to_string(w * 1000).c_str()) != 0)
                        ++failures;
                });
            for (auto& thread : threads) thread.join();
            return failures.load() == 0 ? 0 : 1;
        });
        EXPECT_EQ(failedChildren(children), 0);
        expectAllKeys(path, kCreators * 8, 1);
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
        if (HasFailure()) break;
    }
    qv::cfg::setUnnamedDrafts(true);
}

// A named draft left by a writer killed between naming it and the rename
// carries the library's marker (its access time) and no live writer's
// lock: it goes with the next call, a read included. The same file without
// the marker is none of the library's and stays.
TEST(ProfileDrafts, ADraftLeftBeforeTheRenameGoesWithTheNextRead) {
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "unmarked");
        TempDir dir;
        const std::string path = dir.write("p.ini", "a=1\r\n");
        ASSERT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), 0);
        const std::string draft = dir.write("p.ini.qvnew", "a=3\r\n");
        struct stat info {};
        ASSERT_EQ(stat(draft.c_str(), &info), 0);
        const timespec times[2] = {
            {1, static_cast<long>((static_cast<uint64_t>(info.st_ino) * 2654435761u) % 1000000000u)},
            {0, UTIME_OMIT}};
        if (marked) {
            ASSERT_EQ(utimensat(AT_FDCWD, draft.c_str(), times, 0), 0);
        }
        EXPECT_EQ(readValue(path, "a"), "2");
        const std::set<std::string> left =
            marked ? std::set<std::string>{"p.ini"} : std::set<std::string>{"p.ini", "p.ini.qvnew"};
        EXPECT_EQ(namesIn(dir.path()), left);
    }
}

// A copy-on-write file system that is full fails the write part-way even
// where the room was taken first: the profile keeps its length and bytes.
TEST(ProfileDrafts, AFullCopyOnWriteFileSystemLeavesTheProfileByteForByte) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs the superuser";
    TempDir dir;
    const std::string image = dir.file("btrfs.img");
    const std::string mount = dir.file("mnt");
    fs::create_directory(mount);
    const std::string make = "truncate -s 120M " + image + " && mkfs.btrfs -q " + image + " >/dev/null 2>&1 && mount -o loop " +
                             image + " " + mount + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "this machine cannot loop-mount a btrfs";
    const std::string path = mount + "/p.ini";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        const std::string text = bigProfile(20000);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(link(path.c_str(), (mount + "/other.ini").c_str()), 0);  // in place
    // Fill the file system but for a little room: enough to take the room a
    // longer profile needs, not enough to copy the old blocks on write.
    std::system(("dd if=/dev/zero of=" + mount + "/spare bs=64K count=4 >/dev/null 2>&1; dd if=/dev/zero of=" +
                 mount + "/fill bs=64K >/dev/null 2>&1; rm " + mount + "/spare; sync")
                    .c_str());
    const std::string before = readFile(path);
    int failed = 0;
    for (int i = 0; i < 5; ++i) {
        if (QV_WriteCfg(path.c_str(), ("k" + std::to_string(i)).c_str(), std::string(200, 'v').c_str()) != 0) {
            ++failed;
            EXPECT_EQ(readFile(path).size(), before.size());
            EXPECT_EQ(readValue(path, "key19999"), "value 19999");
        }
    }
    std::system(("umount " + mount).c_str());
    if (failed == 0) GTEST_SKIP() << "the full file system still took every write";
}

// ------------------------------------------------------------ what the file carries

TEST(ProfileAttributes, ARewriteKeepsExtendedAttributesAndTheAccessList) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\r\n");
    if (setxattr(path.c_str(), "user.origin", "host", 4, 0) != 0) GTEST_SKIP() << "no user.* attributes here";
    const bool acl = std::system(("setfacl -m u:65534:rw " + path + " 2>/dev/null").c_str()) == 0;
    char before[512];
    const ssize_t aclSize = acl ? getxattr(path.c_str(), "system.posix_acl_access", before, sizeof before) : -1;
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), 0);
    EXPECT_EQ(readFile(path), "a=2\r\n");
    char value[512];
    ASSERT_EQ(getxattr(path.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "host");
    if (acl) {
        ASSERT_GT(aclSize, 0);
        const ssize_t after = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
        ASSERT_EQ(after, aclSize);
        EXPECT_EQ(std::memcmp(before, value, static_cast<size_t>(aclSize)), 0);
    }
    // The replace path was taken all the same: the profile is a new file.
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
}
#endif

// ------------------------------------------------------------ the replace protocol

TEST(ProfileReplace, TheNewFileTakesTheOldOnesPlaceOrLeavesNoTrace) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "old\n");
    char target[qv::platform::kMaxPathSize];
    std::FILE* probe = nullptr;
    ASSERT_EQ(qv::cfg::openProfile(path.c_str(), false, probe, target), qv::cfg::Result::Ok);
    std::fclose(probe);
    qv::cfg::Draft d;

    ASSERT_EQ(qv::cfg::openDraft(target, d), qv::cfg::Result::Ok);
    std::fputs("abandoned\n", d.stream);
    qv::cfg::discardDraft(d);
    EXPECT_EQ(readFile(path), "old\n");

    ASSERT_EQ(qv::cfg::openDraft(target, d), qv::cfg::Result::Ok);
    std::fputs("new\r\n", d.stream);
    EXPECT_EQ(qv::cfg::publishDraft(d, target, true), qv::cfg::Result::Ok);
    // The new file is binary: its CR LF stays CR LF on every system.
    EXPECT_EQ(readFile(path), "new\r\n");

    // Publishing without replacing leaves a file that is there alone.
    ASSERT_EQ(qv::cfg::openDraft(target, d), qv::cfg::Result::Ok);
    std::fputs("other\r\n", d.stream);
    EXPECT_EQ(qv::cfg::publishDraft(d, target, false), qv::cfg::Result::Exists);
    EXPECT_EQ(readFile(path), "new\r\n");

    int entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string(), "p.ini");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(ProfileReplace, OnlyARegularFileIsOpened) {
    TempDir dir;
    std::FILE* stream = nullptr;
    char target[qv::platform::kMaxPathSize];
    EXPECT_EQ(qv::cfg::openProfile(dir.file("missing.ini").c_str(), true, stream, target),
              qv::cfg::Result::Missing);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(qv::cfg::openProfile(dir.path().string().c_str(), false, stream, target),
              qv::cfg::Result::Failed);
    EXPECT_EQ(stream, nullptr);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace

#ifndef _WIN32
namespace {

// ------------------------------------------------------------ cancelled threads, forked children

struct LoopJob {
    std::string path;
    bool writing;
};

// Loops on profile calls and nothing else: no cancellation point of its own.
void* profileLoop(void* arg) {
    auto* job = static_cast<LoopJob*>(arg);
    for (int i = 0;; ++i) {
        if (job->writing) {
            QV_WriteCfg(job->path.c_str(), "n", i % 2 ? "1" : "22");
        } else {
            char* out = nullptr;
            if (QV_ReadCfg(job->path.c_str(), "n", &out) == QV_OK) QV_DebugFree(out, __FILE__, __LINE__);
        }
    }
    return nullptr;
}

// A thread that loops on reads or writes ends within a call of its cancel,
// with no lock held and nothing beside the profile, which is whole and
// readable at once from another process.
TEST(ProfileCancel, AThreadLoopingOnProfileCallsEndsWithinACallOfItsCancel) {
    for (const bool writing : {true, false}) {
        for (const bool hardLinked : {false, true}) {
            SCOPED_TRACE(std::string(writing ? "writes" : "reads") + (hardLinked ? ", in place" : ""));
            TempDir dir;
            const std::string rest = bigProfile(2000);
            const std::string path = dir.write("p.ini", "n=0\r\n" + rest);
            if (hardLinked) {
                ASSERT_EQ(link(path.c_str(), dir.file("other.ini").c_str()), 0);
            }
            const std::set<std::string> names =
                hardLinked ? std::set<std::string>{"other.ini", "p.ini"} : std::set<std::string>{"p.ini"};
            // In a child, so that a thread that never ends fails the case
            // rather than hanging the run.
            EXPECT_EQ(inChild([&] {
                          LoopJob job{path, writing};
                          pthread_t thread;
                          if (pthread_create(&thread, nullptr, profileLoop, &job) != 0) return 2;
                          usleep(20000);
                          pthread_cancel(thread);
                          timespec limit{};
                          clock_gettime(CLOCK_REALTIME, &limit);
                          limit.tv_sec += 1;
                          return pthread_timedjoin_np(thread, nullptr, &limit) == 0 ? 0 : 1;
                      },
                              20),
                      0);
            const std::string now = readFile(path);
            EXPECT_TRUE(now == "n=0\r\n" + rest || now == "n=1\r\n" + rest || now == "n=22\r\n" + rest)
                << now.size() << " bytes";
            EXPECT_EQ(inChild([&] {
                          qv::cfg::setLockWaitMilliseconds(100);
                          return readValue(path, "key1999") == "value 1999" && QV_WriteCfg(path.c_str(), "m", "1") == 0
                                     ? 0
                                     : 1;
                      },
                              20),
                      0);
            EXPECT_EQ(namesIn(dir.path()), names);
        }
    }
}

// A child forked while another thread of its parent writes the profile holds
// none of the parent's locks: once the parent is killed, other processes
// write at once although the child lives on, and the child may use the
// library itself.
TEST(ProfileFork, AChildForkedMidWriteHoldsNoLockOfItsParent) {
    for (const bool hardLinked : {false, true}) {
        SCOPED_TRACE(hardLinked ? "in place" : "replace");
        TempDir dir;
        const std::string path = dir.write("p.ini", "n=0\r\n" + bigProfile(2000));
        if (hardLinked) {
            ASSERT_EQ(link(path.c_str(), dir.file("other.ini").c_str()), 0);
        }
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        std::fflush(nullptr);
        const pid_t host = fork();
        if (host == 0) {
            close(report[0]);
            LoopJob job{path, true};
            pthread_t thread;
            if (pthread_create(&thread, nullptr, profileLoop, &job) != 0) _exit(2);
            std::vector<pid_t> children;
            for (int i = 0; i < 20; ++i) {
                usleep(3000);
                const pid_t child = fork();
                if (child == 0) {
                    // Uses the library at once, then only sleeps.
                    qv::cfg::setLockWaitMilliseconds(2000);
                    const bool good = QV_WriteCfg(path.c_str(), "child", std::to_string(i).c_str()) == 0;
                    if (!good) _exit(3);
                    for (;;) pause();
                }
                if (write(report[1], &child, sizeof child) != sizeof child) _exit(4);
            }
            for (;;) pause();
        }
        close(report[1]);
        std::vector<pid_t> sleepers;
        pid_t child = 0;
        while (sleepers.size() < 20 && read(report[0], &child, sizeof child) == sizeof child) sleepers.push_back(child);
        close(report[0]);
        kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
        EXPECT_EQ(sleepers.size(), 20u);
        usleep(100000);
        int ended = 0;
        for (const pid_t pid : sleepers) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) ++ended;
        }
        EXPECT_EQ(ended, 0) << "children that failed their own write";
        EXPECT_EQ(inChild([&] {
                      qv::cfg::setLockWaitMilliseconds(1000);
                      if (QV_WriteCfg(path.c_str(), "after", "1") != 0) return 1;
                      return readValue(path, "after") == "1" ? 0 : 2;
                  },
                          20),
                  0);
        for (const pid_t pid : sleepers) kill(pid, SIGKILL);
        for (const pid_t pid : sleepers) waitpid(pid, nullptr, 0);
    }
}

}  // namespace
#endif

#ifndef _WIN32
namespace {

// A profile bind-mounted as a single file (as containers mount their
// configuration) cannot be renamed over at the mount point: a write there
// goes in place, journaled, and reads and writes through both names work,
// also once the host's name has been replaced and the mount keeps the file
// it was given.
TEST(ProfileMount, ABindMountedProfileIsWrittenInPlaceAndReadThroughBothNames) {
    TempDir dir;
    const std::string host = dir.write("host.ini", "a=1\r\n");
    const std::string mounted = dir.write("mounted.ini", "");
    if (std::system(("mount --bind " + host + " " + mounted + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine does not let the test bind-mount a file";
    EXPECT_EQ(QV_WriteCfg(mounted.c_str(), "b", "2"), 0);
    EXPECT_EQ(readValue(mounted, "b"), "2");
    EXPECT_EQ(readValue(host, "b"), "2");
    EXPECT_EQ(readFile(host), "a=1\r\nb=2\r\n");
    // The host's name is replaced: the mount keeps the file it had.
    EXPECT_EQ(QV_WriteCfg(host.c_str(), "c", "3"), 0);
    EXPECT_EQ(readValue(host, "c"), "3");
    EXPECT_EQ(readValue(mounted, "b"), "2");
    EXPECT_EQ(QV_WriteCfg(mounted.c_str(), "d", "4"), 0);
    EXPECT_EQ(readValue(mounted, "d"), "4");
    EXPECT_EQ(std::system(("umount " + mounted).c_str()), 0);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"host.ini", "mounted.ini"}));
}

}  // namespace
#endif
