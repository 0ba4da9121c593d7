// SPDX-License-Identifier: MIT
// Profiles: the line primitives, the reader and the writer with their
// sections, the two exports, and a rewrite that never loses the old file.
#include <QVAPI.h>

#include "cfgFile/cfgFile.h"
#include "debug/block.h"
#include "support/alloc_hooks.h"
#include "support/capture.h"
#include "support/file_faults.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qv::debug;

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using qv::cfg::cfgRead;
using qv::cfg::cfgWrite;
using qvtest::readFile;
using qvtest::TempDir;

// The read tests size their own buffers by it too, so a case's capacity may not go beyond it; the
// main table's test asserts that before each call.
constexpr uint64_t kBlock = 255;  // the size of QV_ReadCfg's block

// Beside a profile, the library's lock file is expected; nothing else is.
std::set<std::string> namesIn(const fs::path& folder) { return qvtest::namesBesideLocks(folder); }

// ------------------------------------------------------------ line primitives

TEST(LinePrimitives, TrimsWhiteSpaceAtEitherEnd) {
    // left is the text after trimLeft alone, right after trimRight alone, and both after trimLeft
    // followed by trimRight. A text of nothing but white space must come out empty in all three,
    // which catches a trim that runs past the start or the end.
    struct Case {
        const char* text;
        const char* left;
        const char* right;
        const char* both;
    };
    const Case cases[] = {
        {"  a b ", "a b ", "  a b", "a b"},
        {" \t \r\n", "", "", ""},
        {"", "", "", ""},
        {"ab", "ab", "ab", "ab"},
        {"\v\fx y\v\f", "x y\v\f", "\v\fx y", "x y"},
        // Bytes above 0x7F are no white space in the default locale.
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
    };
    // The trims edit their argument in place, so each expectation gets its own copy of the text. A
    // new case must fit the 16-byte copies, terminator included, because strcpy does not check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char left[16], right[16], both[16];
        std::strcpy(left, c.text);
        std::strcpy(right, c.text);
        std::strcpy(both, c.text);
        qv::cfg::trimLeft(left);
        qv::cfg::trimRight(right);
        // The two trims have to work one after the other on the same buffer: "  a b " becomes "a b
        // " here and "a b" after the next line, with the inner space kept.
        qv::cfg::trimLeft(both);
        qv::cfg::trimRight(both);
        EXPECT_STREQ(left, c.left);
        EXPECT_STREQ(right, c.right);
        EXPECT_STREQ(both, c.both);
    }
    // A null text is accepted and ignored; there is no result to compare, so the check is that
    // both calls return.
    qv::cfg::trimLeft(nullptr);
    qv::cfg::trimRight(nullptr);
}

TEST(LinePrimitives, StripsOneMatchingPairOfQuotesOrBrackets) {
    // removed is the functions' return value: 1 when a pair was taken off, 0 when the text was
    // left as it was. It is needed beside result to tell a pair with nothing inside from a text
    // that was empty already.
    struct Case {
        const char* text;
        bool brackets;
        const char* result;
        int32_t removed;
    };
    // The first and last characters decide. "'a'b'" loses its outer quotes and keeps the inner
    // one, giving "a'b". A lone "'" is one character and cannot serve as both ends, so it stays.
    // "[a] x" does not end in a bracket and stays too, and "[ main ]" keeps its inner spaces,
    // which is why section names with spaces compare as different names.
    const Case cases[] = {
        {"'abc'", false, "abc", 1},
        {"\"abc\"", false, "abc", 1},
        {"'abc\"", false, "'abc\"", 0},
        {"'", false, "'", 0},
        {"''", false, "", 1},
        {"'a'b'", false, "a'b", 1},
        {"[net]", false, "[net]", 0},
        {"[net]", true, "net", 1},
        {"[]", true, "", 1},
        {"[net", true, "[net", 0},
        {"net]", true, "net]", 0},
        {"[a] x", true, "[a] x", 0},
        {"[ main ]", true, " main ", 1},
        {"'net'", true, "'net'", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.brackets ? " brackets" : " quotes"));
        char text[16];
        std::strcpy(text, c.text);
        EXPECT_EQ(c.brackets ? qv::cfg::stripBrackets(text) : qv::cfg::stripQuotes(text), c.removed);
        EXPECT_STREQ(text, c.result);
    }
    EXPECT_EQ(qv::cfg::stripQuotes(nullptr), 0);
    EXPECT_EQ(qv::cfg::stripBrackets(nullptr), 0);
}

TEST(LinePrimitives, SplitAtCopiesTheNameAndFindsTheValue) {
    struct Case {
        const char* source;
        uint64_t capacity;
        const char* delimiters;
        const char* name;
        const char* value;  // nullptr: no value
    };
    // The name takes at most capacity - 1 characters, and the value starts where the name stopped,
    // after any delimiters there. "abcdef" with capacity 4 gives "abc" and "def", though it has no
    // delimiter; "abc=def" gives the same pair because the "=" is skipped. In "key==value" the
    // whole run of "=" is skipped. With capacity 1 there is room for the terminator alone, so the
    // name is empty and the value is all of "ab".
    const Case cases[] = {
        {"key=value", 255, "=", "key", "value"},
        {"key==value", 255, "=", "key", "value"},
        {"key=", 255, "=", "key", nullptr},
        {"key", 255, "=", "key", nullptr},
        {"=value", 255, "=", "", "value"},
        {"key = v", 255, "=", "key ", " v"},
        {"a:=b", 255, ":=", "a", "b"},
        {"abcdef", 4, "=", "abc", "def"},
        {"abc", 4, "=", "abc", nullptr},
        {"abc=def", 4, "=", "abc", "def"},
        {"ab", 1, "=", "", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " capacity " + std::to_string(c.capacity));
        char name[255];
        // The filler leaves no NUL in the buffer, so the terminator that the comparison below
        // stops at must have been written by splitAt itself.
        std::memset(name, '#', sizeof name);
        const char* value = qv::cfg::splitAt(c.source, name, c.capacity, c.delimiters);
        EXPECT_STREQ(name, c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
            // The value is a position in the source, not a copy.
            EXPECT_GE(value, c.source);
            // The bound is strict: a value may not point at the source's terminator. That is the
            // rule behind "key=", where nothing follows the delimiter and the result is nullptr,
            // not an empty text.
            EXPECT_LT(value, c.source + std::strlen(c.source));
        }
    }
}

// Null or empty source, null delimiters and zero capacity all return before the first write. The
// four calls share one buffer, so a single look at "kept" afterwards covers them together; the
// last call has no buffer to spoil and must simply return nullptr.
TEST(LinePrimitives, SplitAtLeavesTheBufferAloneWithoutASource) {
    char name[8] = "kept";
    EXPECT_EQ(qv::cfg::splitAt("", name, sizeof name, "="), nullptr);
    EXPECT_EQ(qv::cfg::splitAt(nullptr, name, sizeof name, "="), nullptr);
    EXPECT_EQ(qv::cfg::splitAt("a=b", name, sizeof name, nullptr), nullptr);
    EXPECT_EQ(qv::cfg::splitAt("a=b", name, 0, "="), nullptr);
    EXPECT_STREQ(name, "kept");
    EXPECT_EQ(qv::cfg::splitAt("a=b", nullptr, sizeof name, "="), nullptr);
}

TEST(LinePrimitives, CopyStreamCopiesTheRestFromTheCurrentPosition) {
    constexpr long kSkipped = 10;
    // The sizes lie below, on and between multiples of 512, with an empty rest at one end and
    // several blocks at the other, so a copy loop that drops a short last block or stops one block
    // early shows up.
    for (size_t rest : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{700},
                        size_t{1024}, size_t{5000}}) {
        SCOPED_TRACE(rest);
        std::string bytes(kSkipped + rest, '\0');
        // The pattern repeats after 256 bytes and passes through every byte value, so shifted data
        // is noticed and so is a copy that treats the bytes as text. For example i = 219 gives
        // 1536, which is 6 * 256 and so a NUL byte in the middle of the data.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        std::FILE* source = qvtest::temporaryStream();
        std::FILE* destination = qvtest::temporaryStream();
        ASSERT_NE(source, nullptr);
        ASSERT_NE(destination, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), source);
        // Besides choosing where the copy starts, this seek is what the C library requires between
        // writing to a stream and reading from it. Without it the reads inside copyStream would be
        // undefined.
        std::fseek(source, kSkipped, SEEK_SET);
        std::fputs("head", destination);
        qv::cfg::copyStream(destination, source);
        // The destination has to be left right behind the copied bytes: the 4 of "head" plus the
        // rest, so a caller can go on writing there. It is checked before rewind moves the
        // position.
        EXPECT_EQ(std::ftell(destination), static_cast<long>(4 + rest));
        std::rewind(destination);
        std::string copied(4 + rest, '\0');
        EXPECT_EQ(std::fread(copied.data(), 1, copied.size(), destination), copied.size());
        EXPECT_EQ(copied, "head" + bytes.substr(kSkipped));
        std::fclose(source);
        std::fclose(destination);
    }
    qv::cfg::copyStream(nullptr, nullptr);
}

// ------------------------------------------------------------ reader

struct ReadCase {
    const char* what;
    const char* content;  // nullptr: no file
    // An empty text is the unnamed section, the lines before the first header. nullptr together
    // with a null key asks for the list of section names.
    const char* section;
    // nullptr asks for the list of the section's keys, while an empty text is an ordinary key, the
    // one of a line that begins with "=".
    const char* key;
    const char* fallback;
    uint64_t capacity;
    std::string expected;  // the buffer's first bytes, NULs included
    // The return value leaves out the closing NULs but counts those between names. "a\0b\0\0" has
    // length 3, for a, NUL and b; a plain value such as "9090" has length 4.
    uint64_t length;
};

// Several cases turn on when the fallback is used. "port=" is found and gives an empty text, while
// a bare "port" line ends the search and gives the fallback, even with "port=1" below it. A
// section without keys gives the fallback, yet a file without headers gives an empty section list.
// The fallback is itself trimmed and unquoted. Lists keep two bytes for their closing NULs: with
// capacity 9, "alpha", NUL and "b" use up the 7 that remain.
const ReadCase kReadCases[] = {
    {"key case ignored, spaces and quotes removed", "port = '9090'\n", "", "PORT", "", 255,
     "9090\0"s, 4},
    {"quotes keep the spaces inside", "v = 'a b'  \n", "", "v", "", 255, "a b\0"s, 3},
    {"the value runs from the first =", "a=b=c;d\n", "", "a", "", 255, "b=c;d\0"s, 5},
    {"first occurrence", "a=1\na=2\n", "", "a", "", 255, "1\0"s, 1},
    {"comment never read", ";port=1\nport=2\n", "", "port", "", 255, "2\0"s, 1},
    {"only a comment", ";port=1\n", "", "port", "d", 255, "d\0"s, 1},
    {"missing file", nullptr, "", "port", "  \"dflt\" ", 255, "dflt\0"s, 4},
    {"missing key", "a=1\n", "", "port", "d", 255, "d\0"s, 1},
    {"key only in a named section", "[net]\nport=1\n", "", "port", "d", 255, "d\0"s, 1},
    {"empty value is found, not defaulted", "port=\n", "", "port", "d", 255, "\0"s, 0},
    {"line without =", "port\nport=1\n", "", "port", "d", 255, "d\0"s, 1},
    {"unnamed section ends at [broken", "[broken\nport=1\n", "", "port", "d", 255, "d\0"s, 1},
    {"named section, case ignored", "port=1\n[net]\nport=2\n", "NET", "port", "", 255, "2\0"s, 1},
    {"[ net ] is not net", "[ net ]\nk=1\n", "net", "k", "d", 255, "d\0"s, 1},
    {"[ net ] is ' net '", "[ net ]\nk=1\n", " net ", "k", "", 255, "1\0"s, 1},
    {"section ends at the next header", "[a]\nx=1\n[b]\nk=2\n", "a", "k", "d", 255, "d\0"s, 1},
    {"value cut to the capacity", "k=abcdef\n", "", "k", "", 4, "abc\0"s, 3},
    {"default cut to the capacity", nullptr, "", "k", "abcdef", 4, "abc\0"s, 3},
    {"key list", "a=1\nb=2\n[s]\nc=3\n", "", nullptr, "", 255, "a\0b\0\0"s, 3},
    {"key list passes over empty lines and comments", " a = 1 \n\n;c=1\nb\n", "", nullptr, "",
     255, "a\0b\0\0"s, 3},
    {"key list of a section without keys", "[s]\n;c=1\n\n[t]\nx=1\n", "s", nullptr, "d", 255,
     "d\0"s, 1},
    {"key list of a missing section", "a=1\n", "s", nullptr, "d", 255, "d\0"s, 1},
    {"key list cut at capacity - 2", "[s]\nalpha=1\nbeta=2\n", "s", nullptr, "", 9,
     "alpha\0b\0\0"s, 7},
    {"section list", "[net]\nk=1\n[db]\n[broken\n", nullptr, nullptr, "", 255, "net\0db\0\0"s, 6},
    {"section list keeps the spaces", "[ net ]\n", nullptr, nullptr, "", 255, " net \0\0"s, 5},
    {"section list cut at capacity - 2", "[net]\n[db]\n", nullptr, nullptr, "", 7,
     "net\0d\0\0"s, 5},
    {"section list without headers", "a=1\n", nullptr, nullptr, "d", 255, "\0"s, 0},
    {"section list of a missing file", nullptr, nullptr, nullptr, "d", 255, "d\0"s, 1},
};

TEST(ProfileRead, GivesValuesListsAndDefaultsAsTheFileSays) {
    for (const auto& c : kReadCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // A case without content gets a path in a fresh folder where no such file was made, so
        // "missing file" does not depend on what an earlier case left behind.
        const std::string path = c.content ? dir.write("p.ini", c.content) : dir.file("p.ini");
        char buffer[kBlock];
        std::memset(buffer, '#', sizeof buffer);
        ASSERT_LE(c.capacity, sizeof buffer);
        EXPECT_EQ(cfgRead(c.section, c.key, c.fallback, buffer, c.capacity, path.c_str()),
                  c.length);
        // Building the string with a length keeps the NULs inside it, so separators and the
        // closing pair of a list are compared too. A C-string comparison would stop after the
        // first name.
        EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected);
    }
}

// A line names a key by the whole text before its first "=", trimmed at its
// end: neither a part of it nor more than it, and a key with white space at
// its end or an "=" inside names no line.
TEST(ProfileRead, KeysCompareWhole) {
    // Two cases look alike but fail for different reasons. In "a=b=c" the line's key ends at the
    // first "=", so it is "a", and asking for "a=b" finds nothing. In "port =1" the line's key is
    // trimmed to "port" but the asked key is not, so "port " finds nothing either.
    const ReadCase kCases[] = {
        {"a longer key on an earlier line", "portx=1\nport=2\n", "", "port", "", 255, "2\0"s, 1},
        {"a key ending inside the asked one", "por=1\nport=2\n", "", "port", "", 255, "2\0"s, 1},
        {"a key that holds the asked one", "my port=1\nport=2\n", "", "port", "", 255, "2\0"s, 1},
        {"the asked key is longer", "port=1\n", "", "portx", "d", 255, "d\0"s, 1},
        {"spaces and a tab before the =", "PoRt \t= 1\n", "", "pOrT", "", 255, "1\0"s, 1},
        {"a space inside the line's key", "po rt=1\n", "", "port", "d", 255, "d\0"s, 1},
        {"an asked key ending in a space", "port =1\n", "", "port ", "d", 255, "d\0"s, 1},
        {"an asked key holding an =", "a=b=c\n", "", "a=b", "d", 255, "d\0"s, 1},
        {"the empty key names a line that begins with =", "x=1\n=v\n", "", "", "", 255, "v\0"s, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write("p.ini", c.content);
        char buffer[kBlock];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(cfgRead(c.section, c.key, c.fallback, buffer, c.capacity, path.c_str()),
                  c.length);
        EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected);
    }
}

// A null fallback behaves like an empty one. The buffer starts out filled, so the NUL in its first
// byte must come from the call; otherwise a caller would read its own old bytes as the value.
TEST(ProfileRead, WithoutADefaultGivesTheEmptyText) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n");
    char buffer[8] = "#######";
    EXPECT_EQ(cfgRead("", "b", nullptr, buffer, sizeof buffer, path.c_str()), 0u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(ProfileRead, LeavesTheBufferAloneWithoutBufferPathOrRoom) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n");
    // The same buffer goes through every call, and the key does exist in the file. A missing guard
    // would therefore write "1" or the fallback over the "###" compared at the end.
    char buffer[4] = "###";
    EXPECT_EQ(cfgRead("", "a", "d", buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(cfgRead("", "a", "d", nullptr, sizeof buffer, path.c_str()), 0u);
    // Less than the two bytes of an empty list: nothing may be written at all.
    EXPECT_EQ(cfgRead("", "a", "d", buffer, 1, path.c_str()), 0u);
    EXPECT_EQ(cfgRead("", "a", "d", buffer, 0, path.c_str()), 0u);
    EXPECT_STREQ(buffer, "###");
}

TEST(ProfileRead, ReadsAHandEditedProfile) {
    TempDir dir;
    const std::string path = dir.fixture("hand_edited.ini");
    struct Case {
        const char* section;
        const char* key;
        std::string expected;
    };
    // ";port=1" in [net] is a comment, so net/port comes out empty, and "[broken" ends the unnamed
    // section without appearing in the section list. The fallback here is an empty text and the
    // length is not checked, so these rows do not tell a missing key from an empty value.
    const Case cases[] = {
        {"", "port", "8080\0"s},
        {"", "user", " admin \0"s},
        {"", "host", "\0"s},
        {"net", "host", "a.example\0"s},
        {"net", "port", "\0"s},
        {"db", "name", "main\0"s},
        {"", nullptr, "port\0user\0\0"s},
        {nullptr, nullptr, "net\0db\0\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section ? c.section : "(sections)") + "/" +
                     (c.key ? c.key : "(keys)"));
        char buffer[kBlock];
        cfgRead(c.section, c.key, "", buffer, sizeof buffer, path.c_str());
        EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected);
    }
}

// ------------------------------------------------------------ writer

// A missing profile is created in text mode ("w"): where that turns LF into
// CR LF (Windows), the CR LF of each line reaches the file as CR CR LF.
#ifdef _WIN32
#define QV_CREATED_LINE_END "\r\r\n"
#else
// It has to be a macro for a string literal, because the tables join it to the literals beside it.
// It belongs in cases whose profile does not exist beforehand; a rewritten profile is expected to
// have plain CR LF on every platform.
#define QV_CREATED_LINE_END "\r\n"
#endif

// A missing file has no content; "after" nullptr means it must still be missing.
struct WriteCase {
    const char* what;
    // The contents use bare LF, so an expected text with CR LF also proves that lines the call did
    // not change were written anew.
    const char* before;
    // Used when the case goes through cfgWrite. QV_WriteCfg takes no section, so the rows for the
    // export all leave this empty.
    const char* section;
    // nullptr deletes the whole section, and value is then ignored, as the rows that pass "v" or
    // "x" with it show.
    const char* key;
    // nullptr deletes the key; with a value the key is replaced, or added when the section lacks
    // it.
    const char* value;
    const char* after;
    // Success is 0 through the export and 1 through cfgWrite; the other outcome is -1 and 0. A row
    // moved from one table to the other needs its result translated.
    int result;
};

// The header matters for the results, not just for the text. Deleting the missing key "user" here
// stops at [net] and counts as success, 0. Deleting the missing "c" from "a=1\nb=2\n" runs to the
// end of the file and gives -1, although the file is rewritten in both cases.
constexpr char kNet[] = "port=8080\n[net]\nhost=a\n";

// Through QV_WriteCfg: the unnamed section, results 0 and -1.
const WriteCase kExportWriteCases[] = {
    {"creates a missing file", nullptr, "", "port", "8080", "port=8080" QV_CREATED_LINE_END, 0},
    {"replaces a key, case ignored", kNet, "", "Port", "9090", "Port=9090\r\n[net]\r\nhost=a\r\n",
     0},
    {"adds a key before the first header", kNet, "", "user", "x",
     "port=8080\r\nuser=x\r\n[net]\r\nhost=a\r\n", 0},
    {"never reaches a named section", kNet, "", "host", "b",
     "port=8080\r\nhost=b\r\n[net]\r\nhost=a\r\n", 0},
    {"deletes a key", kNet, "", "port", nullptr, "[net]\r\nhost=a\r\n", 0},
    {"deleting a missing key stops at a header", kNet, "", "user", nullptr,
     "port=8080\r\n[net]\r\nhost=a\r\n", 0},
    {"deleting a missing key without a header", "a=1\nb=2\n", "", "c", nullptr,
     "a=1\r\nb=2\r\n", -1},
    {"deleting a key without a header", "a=1\nb=2\n", "", "a", nullptr, "b=2\r\n", 0},
    {"deletes the section, keeping comments", "a=1\n;note\nb=2\n[s]\nc=3\n", "", nullptr, "v",
     ";note\r\n[s]\r\nc=3\r\n", 0},
    {"deleting the section of a file without a header", "a=1\n;note\n\nb=2\n", "", nullptr,
     nullptr, ";note\r\n", -1},
    {"deleting a key of a missing file", nullptr, "", "port", nullptr, nullptr, -1},
    {"deleting the section of a missing file", nullptr, "", nullptr, "x", nullptr, -1},
    {"rewrites indented lines with CR LF, [broken stays outside",
     "  ;c = 1  \r\n\tport = 1 \r\n\r\n[broken\n  x=2\n", "", "new", "v",
     ";c = 1\r\nport = 1\r\n\r\nnew=v\r\n[broken\r\nx=2\r\n", 0},
    {"replaces a spaced key line", " port = 1 \n", "", "port", "2", "port=2\r\n", 0},
    {"never replaces a comment", ";port=1\nport=2\n", "", "port", "3", ";port=1\r\nport=3\r\n",
     0},
    {"changes the first of two", "a=1\na=2\n", "", "a", "3", "a=3\r\na=2\r\n", 0},
    {"writes the value as given", "", "", "k", " 'spaced' ", "k= 'spaced' \r\n", 0},
    {"rewrites even when nothing changes", "  a = 1\n", "", "b", nullptr, "a = 1\r\n", -1},
};

// Through cfgWrite: named sections, results 1 and 0.
constexpr char kSections[] = "port=1\n[net]\nhost=a\n;keep\n\nuser=u\n[db]\nname=x\n";

// For deletions the result does not say whether something was removed. Deleting "nokey" from [net]
// gives 1 because [db] follows, and from [db] it gives 0 because the file ends. Deleting all of
// [db] gives 0 as well, though its lines are gone. A deleted section leaves its comments behind
// but takes its blank lines along. A new key goes directly before the next header, so after any
// blank lines that precede it.
const WriteCase kSectionWriteCases[] = {
    {"sets a key of a named section, case ignored", kSections, "NET", "HOST", "b",
     "port=1\r\n[net]\r\nHOST=b\r\n;keep\r\n\r\nuser=u\r\n[db]\r\nname=x\r\n", 1},
    {"adds a key before the next header", kSections, "net", "new", "1",
     "port=1\r\n[net]\r\nhost=a\r\n;keep\r\n\r\nuser=u\r\nnew=1\r\n[db]\r\nname=x\r\n", 1},
    {"adds a key at the end of the last section", kSections, "db", "new", "1",
     "port=1\r\n[net]\r\nhost=a\r\n;keep\r\n\r\nuser=u\r\n[db]\r\nname=x\r\nnew=1\r\n", 1},
    {"adds a missing section at the end", "port=1\n", "db", "name", "z",
     "port=1\r\n[db]\r\nname=z\r\n", 1},
    {"deleting a key of a missing section", "port=1\n", "db", "name", nullptr, "port=1\r\n", 0},
    {"deletes a key", kSections, "net", "host", nullptr,
     "port=1\r\n[net]\r\n;keep\r\n\r\nuser=u\r\n[db]\r\nname=x\r\n", 1},
    {"deleting a missing key before a header", kSections, "net", "nokey", nullptr,
     "port=1\r\n[net]\r\nhost=a\r\n;keep\r\n\r\nuser=u\r\n[db]\r\nname=x\r\n", 1},
    {"deleting a missing key at the end", kSections, "db", "nokey", nullptr,
     "port=1\r\n[net]\r\nhost=a\r\n;keep\r\n\r\nuser=u\r\n[db]\r\nname=x\r\n", 0},
    {"deletes a section followed by a header", kSections, "net", nullptr, nullptr,
     "port=1\r\n;keep\r\n[db]\r\nname=x\r\n", 1},
    {"deletes the last section all the same", kSections, "db", nullptr, nullptr,
     "port=1\r\n[net]\r\nhost=a\r\n;keep\r\n\r\nuser=u\r\n", 0},
    {"deleting a missing section", kSections, "mail", nullptr, nullptr,
     "port=1\r\n[net]\r\nhost=a\r\n;keep\r\n\r\nuser=u\r\n[db]\r\nname=x\r\n", 0},
    {"[ net ] is not net", "[ net ]\nk=1\n", "net", "k", "2", "[ net ]\r\nk=1\r\n[net]\r\nk=2\r\n",
     1},
    {"[broken before the section stays", "[broken\n[net]\nhost=a\n", "net", "host", "b",
     "[broken\r\n[net]\r\nhost=b\r\n", 1},
    {"[broken ends the section", "[net]\nhost=a\n[broken\nhost=c\n", "net", "user", "u",
     "[net]\r\nhost=a\r\nuser=u\r\n[broken\r\nhost=c\r\n", 1},
    {"[broken is no section", "[broken\n", "broken", "k", "v", "[broken\r\n[broken]\r\nk=v\r\n",
     1},
    {"the first of two sections", "[s]\na=1\n[s]\na=2\n", "s", "a", "3",
     "[s]\r\na=3\r\n[s]\r\na=2\r\n", 1},
    {"creates a missing file with its header", nullptr, "net", "host", "a",
     "[net]" QV_CREATED_LINE_END "host=a" QV_CREATED_LINE_END,
     1},
    {"deleting a section of a missing file", nullptr, "net", nullptr, nullptr, nullptr, 0},
};

void checkWrite(const WriteCase& c, bool viaExport) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = c.before ? dir.write("p.ini", c.before) : dir.file("p.ini");
    // The file name comes first in the export and last in cfgWrite. The choice also decides which
    // pair of results the row's result is measured against.
    const int result = viaExport ? QV_WriteCfg(path.c_str(), c.key, c.value)
                                 : cfgWrite(c.section, c.key, c.value, path.c_str());
    // The result and the content are checked independently, because a call can report -1 or 0 and
    // still have rewritten the file.
    EXPECT_EQ(result, c.result);
    if (c.after == nullptr) {
        // Deleting from a profile that does not exist must not bring an empty one into being.
        EXPECT_FALSE(fs::exists(path));
    } else {
        EXPECT_EQ(readFile(path), c.after);
    }
    // Whatever happened, only the profile is left in its folder.
    EXPECT_EQ(namesIn(dir.path()).size(), c.after ? 1u : 0u);
}

TEST(ProfileWrite, SetsAndDeletesInTheUnnamedSectionWithTheExportsResults) {
    for (const auto& c : kExportWriteCases) checkWrite(c, true);
}

TEST(ProfileWrite, SetsAndDeletesInNamedSections) {
    for (const auto& c : kSectionWriteCases) checkWrite(c, false);
}

TEST(ProfileWrite, RewritesAHandEditedProfile) {
    TempDir dir;
    const std::string path = dir.fixture("hand_edited.ini");
    // The new key lands before [db], after the blank line that closes [net]. The rest is
    // normalised, not reformatted: "port = 8080" keeps the spaces around its "=", and the quotes
    // of ' admin ' stay, since unquoting belongs to reading.
    EXPECT_EQ(cfgWrite("net", "timeout", "30", path.c_str()), 1);
    EXPECT_EQ(readFile(path),
              "; host settings, written by hand\r\nport = 8080\r\nuser=' admin '\r\n\r\n"
              "[broken\r\n[net]\r\nhost = a.example\r\n;port=1\r\n\r\ntimeout=30\r\n"
              "[db]\r\nname=main\r\n");
}

// A last line of nothing but indentation, with no line end: however many
// pieces of the line buffer it fills, it is one blank line, as a short one is.
TEST(ProfileWrite, AnIndentedLastLineLongerThanTheBufferIsOneBlankLine) {
    // The lengths are one far below the line size, one a single byte short of it, and one that
    // takes several pieces. All three must give the same single "\r\n" before the new key; a blank
    // line for each piece would make the last one longer.
    for (size_t spaces : {size_t{3}, qv::cfg::kLineSize - 1, 3 * qv::cfg::kLineSize}) {
        SCOPED_TRACE(spaces);
        TempDir dir;
        const std::string path = dir.write("p.ini", "a=1\n" + std::string(spaces, ' '));
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "b", "2"), 0);
        EXPECT_EQ(readFile(path), "a=1\r\n\r\nb=2\r\n");
    }
}

TEST(ProfileWrite, NeedsASectionAndAPath) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n");
    // A null section is refused and not taken for the unnamed one, which is the empty text. The
    // same key and value with "" and this path would have changed the file, so the content check
    // at the end would notice.
    EXPECT_EQ(cfgWrite(nullptr, "a", "2", path.c_str()), 0);
    EXPECT_EQ(cfgWrite("", "a", "2", nullptr), 0);
    EXPECT_EQ(QV_WriteCfg(nullptr, "a", "2"), -1);
    EXPECT_EQ(readFile(path), "a=1\n");
}

// A line longer than the line buffer is one line all the same: copied,
// replaced or deleted whole, never split into pieces.
TEST(ProfileWrite, HandlesALongLineWhole) {
    const std::string x300(300, 'x');
    // With "k=" in front, 252 letters end at character 254 of the line and 253 letters at 255.
    // White space after them therefore starts close to the edge of a piece, where what becomes of
    // it depends on what is read later: dropped if the line ends, kept if more text such as "b"
    // follows.
    const std::string a252(252, 'a');
    const std::string a253(253, 'a');
    const std::string spaces300(300, ' ');
    const std::string mixedWhite = std::string(150, ' ') + std::string(150, '\t');
    struct Case {
        const char* what;
        std::string before;
        const char* key;
        const char* value;
        std::string after;
    };
    // The long rows repeat the rules of short lines. Three hundred spaces before "k=1" are
    // indentation, so the key is still found and replaced; three hundred spaces alone are one
    // blank line. A long line that starts with "[" ends the section, so "c=3" goes in front of it.
    const Case cases[] = {
        {"long comment", ";" + x300 + "\na=1\n", "a", "2", ";" + x300 + "\r\na=2\r\n"},
        {"long key line trimmed", "   k=" + x300 + "   \n", "a", "1",
         "k=" + x300 + "\r\na=1\r\n"},
        {"long key line replaced", "k=" + x300 + "\nb=1\n", "K", "v", "K=v\r\nb=1\r\n"},
        {"long key line deleted", "k=" + x300 + "\nb=1\n", "k", nullptr, "b=1\r\n"},
        {"section deletion takes it", "k=" + x300 + "\n;c\n[s]\n", nullptr, nullptr,
         ";c\r\n[s]\r\n"},
        {"indentation longer than the buffer", spaces300 + "k=1\n" + spaces300 + ";c\n", "k", "2",
         "k=2\r\n;c\r\n"},
        {"white space filling the first piece", spaces300 + "\na=1\n", "a", "2", "\r\na=2\r\n"},
        {"end trimmed across pieces", "k=" + a252 + "          \n", "b", "1",
         "k=" + a252 + "\r\nb=1\r\n"},
        {"long trailing white space", "k=" + a253 + mixedWhite + "\r\n", "b", "1",
         "k=" + a253 + "\r\nb=1\r\n"},
        {"inner white space kept", "k=" + a253 + " \t b\n", "b", "1",
         "k=" + a253 + " \t b\r\nb=1\r\n"},
        {"white space between pieces kept", "k=" + a252 + spaces300 + "b \n", "b", "1",
         "k=" + a252 + spaces300 + "b\r\nb=1\r\n"},
        {"long [ line ends the section", "a=1\n[" + x300 + "]\nb=2\n", "c", "3",
         "a=1\r\nc=3\r\n[" + x300 + "]\r\nb=2\r\n"},
        {"long last line without a line end", "a=1\nk=" + x300, "a", "2",
         "a=2\r\nk=" + x300 + "\r\n"},
        {"CR LF just past the buffer", a253 + "\r\n", "b", "1", a253 + "\r\nb=1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write("p.ini", c.before);
        // The result is not looked at here. In every row the expected text differs from the text
        // before, so a write that failed and kept the old file is caught by the comparison.
        QV_WriteCfg(path.c_str(), c.key, c.value);
        EXPECT_EQ(readFile(path), c.after);
    }
}

// ------------------------------------------------------------ a rewrite that loses nothing

#ifndef _WIN32
std::string profileOfLines(int lines) {
    std::string text;
    // Numbers of one, two and three digits make lines of 20, 22 and 24 bytes, so 1000 lines come
    // to 23780 bytes. Rewriting adds a CR to each line, and turning the last value into "changed"
    // saves 9 bytes, which makes 24771.
    for (int i = 0; i < lines; ++i) text += "key" + std::to_string(i) + "=value number " +
                                           std::to_string(i) + "\n";
    return text;
}
#endif

TEST(ProfileWrite, KeepsTheOldFileWhenTheWriteFailsPartWay) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no file-size limit to make a write fail";
#else
    const std::string old = profileOfLines(1000);  // about 25 KB; the rewrite is larger
    // Every limit has to stay below the size of the new content, or the write would succeed. Even
    // old.size(), 23780, falls short of the 24771 bytes needed, so that case fails near the very
    // end, when nearly everything has been written.
    const uint64_t failAt[] = {0, 1, 511, 512, 4095, 4096, 10000, old.size()};
    for (uint64_t bytes : failAt) {
        SCOPED_TRACE(bytes);
        TempDir dir;
        const std::string path = dir.write("p.ini", old);
        // It starts as the success value, so the -1 expected below can only come from the call.
        int result = 0;
        {
            // The inner block confines the limit to the call: it is gone before the checks read
            // the profile and before the next round writes a fresh one.
            qvtest::FileSizeLimit cap(bytes);
            result = QV_WriteCfg(path.c_str(), "key999", "changed");
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(readFile(path), old);
        // A failed rewrite must also clear away whatever it had begun; a leftover partial copy
        // would appear here as a second name.
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
    }
#endif
}

// A hard-linked profile is rewritten in place; a write that cannot get the
// room for its new content stops before it touches the old bytes.
TEST(ProfileWrite, KeepsTheOldFileWhenAnInPlaceWriteFails) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no file-size limit to make a write fail";
#else
    const std::string old = profileOfLines(1000);
    // The last limit lets the file grow by 10 bytes and no further, while the new content needs
    // 991 more. A write that began to overwrite the old bytes and ran out of room later would
    // leave a mixture, which the content check would show.
    const uint64_t failAt[] = {0, 512, 4096, old.size(), old.size() + 10};
    for (uint64_t bytes : failAt) {
        SCOPED_TRACE(bytes);
        TempDir dir;
        const std::string path = dir.write("p.ini", old);
        // A second name for the same file is what calls for rewriting in place: putting a new file
        // under "p.ini" would leave "other.ini" with the old content.
        ASSERT_EQ(link(path.c_str(), dir.file("other.ini").c_str()), 0);
        int result = 0;
        {
            qvtest::FileSizeLimit cap(bytes);
            result = QV_WriteCfg(path.c_str(), "key999", "changed");
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(readFile(path), old);
        // Still 2 means both names refer to one file. Replacing the profile by a renamed copy
        // would have brought the count down to 1.
        EXPECT_EQ(fs::hard_link_count(path), 2u);
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"other.ini", "p.ini"}));
    }
#endif
}

TEST(ProfileWrite, LeavesNoHalfMadeProfileWhenCreationFails) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no file-size limit to make a write fail";
#else
    TempDir dir;
    const std::string path = dir.file("p.ini");
    int result = 0;
    {
        // With a limit of 0 the file can be created but takes no byte, so the call has to remove
        // what it made. An empty profile left behind would later read as one without keys, not as
        // a missing one.
        qvtest::FileSizeLimit cap(0);
        result = QV_WriteCfg(path.c_str(), "port", "8080");
    }
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(fs::exists(path));
#endif
}

TEST(ProfileWrite, KeepsThePermissionBits) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no permission bits beyond read-only, "
                    "and a read-only profile is never rewritten";
#else
    // The modes differ in whom they let in: the group but not others, others but not the group,
    // and everyone. The write bits of 0666 are ones a usual umask removes from a new file, so a
    // replacement left with its creation mode would fail. The test sets them with chmod for the
    // same reason.
    for (mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0666}}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string path = dir.write("p.ini", "a=1\n");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), 0);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The mask drops the file type, which st_mode also holds, and keeps the set-id and sticky
        // bits along with the nine permission bits.
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(readFile(path), "a=2\r\n");
    }
#endif
}

TEST(ProfileWrite, KeepsTheOwnerWhereTheWriterMayHandItOn) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no POSIX owner and group";
#else
    if (geteuid() != 0) GTEST_SKIP() << "only the superuser may give a file away";
    // chown works with plain numbers, so no account or group with these ids has to exist on the
    // machine.
    constexpr uid_t kOwner = 12345;
    constexpr gid_t kGroup = 23456;
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n");
    ASSERT_EQ(chown(path.c_str(), kOwner, kGroup), 0);
    // The mode is set after the owner because a change of owner can clear the set-user-id and
    // set-group-id bits, which 06640 includes. The same order matters to a writer that hands the
    // owner on: a mode set first could lose those bits, and the check of 06640 below would fail.
    ASSERT_EQ(chmod(path.c_str(), 06640), 0);
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), 0);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOwner);
    EXPECT_EQ(info.st_gid, kGroup);
    EXPECT_EQ(info.st_mode & 07777, 06640u);
    EXPECT_EQ(readFile(path), "a=2\r\n");
#endif
}

TEST(ProfileWrite, ReplacesTheFileALinkPointsTo) {
#ifdef _WIN32
    GTEST_SKIP() << "std::filesystem of mingw-w64 makes no symbolic links on Windows";
#endif
    TempDir dir;
    fs::create_directory(dir.path() / "data");
    const std::string real = dir.write("data/real.ini", "a=1\n");
    const std::string link = dir.file("link.ini");
    // The target is relative to the folder that holds the link, not to the current directory of
    // the process. The writer must resolve it that way to reach data/real.ini.
    fs::create_symlink("data/real.ini", link);
    EXPECT_EQ(QV_WriteCfg(link.c_str(), "a", "2"), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    // The link keeps its exact relative text; a link recreated with an absolute path would still
    // work but fail here.
    EXPECT_EQ(fs::read_symlink(link), "data/real.ini");
    EXPECT_EQ(readFile(real), "a=2\r\n");
    // Both folders are examined, since a temporary file could be left beside the link or beside
    // the file it points to.
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"data", "link.ini"}));
    EXPECT_EQ(namesIn(dir.path() / "data"), std::set<std::string>{"real.ini"});
}

TEST(ProfileWrite, LeavesAProfileThatCannotBeUpdatedAlone) {
    TempDir dir;
    // A folder in the profile's place cannot be opened for update.
    fs::create_directory(dir.path() / "p.ini");
    // The call must fail without removing the folder or putting anything in it, which the two
    // checks after it confirm.
    EXPECT_EQ(QV_WriteCfg(dir.file("p.ini").c_str(), "a", "1"), -1);
    EXPECT_TRUE(fs::is_directory(dir.path() / "p.ini"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "p.ini"));
#ifdef _WIN32
    // Windows keeps no pipes among the files of a folder.
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"p.ini"});
#else
    // A pipe opens for update but is no file to be rewritten.
    const std::string pipe = dir.file("pipe.ini");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Nobody has the other end of the pipe open, so the call has to come back by itself; waiting
    // for a reader or a writer would hang the test.
    EXPECT_EQ(QV_WriteCfg(pipe.c_str(), "a", "1"), -1);
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"p.ini", "pipe.ini"}));
#endif
}

TEST(ProfileWrite, LeavesAReadOnlyProfileAlone) {
#ifdef _WIN32
    // The read-only attribute is what Windows has of a file's permissions;
    // folders have none that stop a new file.
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n");
    ASSERT_EQ(_chmod(path.c_str(), _S_IREAD), 0);
    // Opening the file for update shows whether the attribute has any effect on this process. If
    // the open succeeds, the refusal cannot be provoked, so the file is made writable again and
    // the case is skipped.
    if (std::FILE* probe = std::fopen(path.c_str(), "r+")) {
        std::fclose(probe);
        _chmod(path.c_str(), _S_IREAD | _S_IWRITE);
        GTEST_SKIP() << "the read-only attribute does not bind this process "
                        "(Wine run by the superuser)";
    }
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), -1);
    // The attribute is taken off before the comparison, since Windows refuses to delete a
    // read-only file and the temporary folder has to be cleaned up.
    _chmod(path.c_str(), _S_IREAD | _S_IWRITE);
    EXPECT_EQ(readFile(path), "a=1\n");
#else
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), -1);
    EXPECT_EQ(readFile(path), "a=1\n");
    // Writable, but in a folder where no new file can be made: the profile
    // is rewritten in place.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // Without the folder's write permission no entry can be added or renamed, but an existing file
    // still obeys its own mode. The profile can therefore be changed, though not replaced by a new
    // file.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    EXPECT_EQ(QV_WriteCfg(path.c_str(), "a", "2"), 0);
    // The folder gets its write permission back at once, so that its contents can be deleted
    // afterwards. The check before it is an EXPECT for that reason: an ASSERT would leave the
    // function and skip this line.
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(readFile(path), "a=2\r\n");
#endif
}

TEST(ProfileWrite, CallsOnDifferentFilesRunInParallel) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    TempDir dir;
    std::vector<std::thread> threads;
    // Each thread adds to its own element and the elements are read after the joins, so the
    // counters need no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // folder and the counters are captured by reference and outlive the threads, which are
        // joined below.
        threads.emplace_back([&, t] {
            const std::string path = dir.file("p" + std::to_string(t) + ".ini");
            for (int i = 0; i < kRounds; ++i) {
                // The rounds stay below 100, so no two threads write the same number: thread 2 in
                // round 5 writes 205. A value that strayed from another thread's file would not
                // match.
                const std::string value = std::to_string(t * 100 + i);
                if (cfgWrite("s", "k", value.c_str(), path.c_str()) != 1) ++failures[t];
                char buffer[kBlock];
                cfgRead("s", "k", "", buffer, sizeof buffer, path.c_str());
                if (value != buffer) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// ------------------------------------------------------------ QV_ReadCfg

TEST(ProfileExport, ReadCfgHandsOutTheValueInATrackedBlock) {
    struct Case {
        const char* what;
        const char* content;    // nullptr: no file
        const char* key;
        const char* expected;   // nullptr: QV_FAIL
    };
    // An empty value counts as a failure here, unlike in cfgRead, where "port=" is found with
    // length 0. Quotes make no difference, as "port=''" is empty once they are removed.
    const Case cases[] = {
        {"case ignored, quotes removed", "port = '9090'\n", "PORT", "9090"},
        {"spaces inside quotes", "v='a b'\n", "v", "a b"},
        {"value with =", "a=b=c\n", "a", "b=c"},
        {"missing file", nullptr, "port", nullptr},
        {"missing key", "a=1\n", "port", nullptr},
        {"key of a named section", "[net]\nport=1\n", "port", nullptr},
        {"empty value", "port=\n", "port", nullptr},
        {"quoted empty value", "port=''\n", "port", nullptr},
        {"line without =", "port\n", "port", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = c.content ? dir.write("p.ini", c.content) : dir.file("p.ini");
        // The count is taken just before the call and compared as a difference, so blocks that are
        // live for other reasons do not disturb it.
        const int32_t liveBefore = trackedLiveCount();
        // The pointer starts as a value that is neither null nor usable, so a null afterwards
        // proves that the failing call cleared it.
        char* out = reinterpret_cast<char*>(1);
        const uint32_t status = QV_ReadCfg(path.c_str(), c.key, &out);
        if (c.expected == nullptr) {
            EXPECT_EQ(status, QV_FAIL);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(trackedLiveCount(), liveBefore);
            continue;
        }
        EXPECT_EQ(status, QV_OK);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(trackedLiveCount(), liveBefore + 1);
        // The block belongs to the caller, who gives it back through QV_DebugFree. The count
        // returning to its start shows that nothing else was left allocated.
        QV_DebugFree(out, __FILE__, __LINE__);
        EXPECT_EQ(trackedLiveCount(), liveBefore);
    }
}

TEST(ProfileExport, ReadCfgListsTheKeysOfTheUnnamedSection) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\nb=2\n[s]\nc=3\n");
    char* out = nullptr;
    ASSERT_EQ(QV_ReadCfg(path.c_str(), nullptr, &out), QV_OK);
    ASSERT_NE(out, nullptr);
    // Five bytes take in both closing NULs, so the block must hold the complete list and not just
    // the first name.
    EXPECT_EQ(std::string(out, 5), "a\0b\0\0"s);
    QV_DebugFree(out, __FILE__, __LINE__);

    const std::string noKeys = dir.write("q.ini", ";only a comment\n[s]\nc=3\n");
    // out still holds the address freed above, so the call must replace it with nullptr on
    // failure; a caller that released it again would otherwise free the block twice.
    EXPECT_EQ(QV_ReadCfg(noKeys.c_str(), nullptr, &out), QV_FAIL);
    EXPECT_EQ(out, nullptr);
}

TEST(ProfileExport, ReadCfgWithoutAnOutParameterAllocatesNothing) {
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n");
    const int32_t liveBefore = trackedLiveCount();
    // With nowhere to put the block, the call must fail before or without keeping one, even though
    // the key exists; the unchanged count shows that nothing is leaked.
    EXPECT_EQ(QV_ReadCfg(path.c_str(), "a", nullptr), QV_FAIL);
    EXPECT_EQ(trackedLiveCount(), liveBefore);
}

TEST(ProfileExport, ReadCfgWithoutMemoryFailsAndNamesItsSite) {
    QV_REQUIRE_ALLOC_HOOKS();
    TempDir dir;
    const std::string path = dir.write("p.ini", "a=1\n");
    char* out = reinterpret_cast<char*>(1);
    uint32_t status = 0;
    const qvtest::Captured printed = qvtest::capture([&] {
        // The failure is armed inside the captured function and ends with it, so it applies to the
        // first allocation QV_ReadCfg makes and not to those of the capture or of the test.
        qvtest::FailNthAllocation fail(1);
        status = QV_ReadCfg(path.c_str(), "a", &out);
    });
    EXPECT_EQ(status, QV_FAIL);
    EXPECT_EQ(out, nullptr);
    // The source path is fixed by this text but the line number is not, because it moves whenever
    // the file above it is edited. The checks below ask just for a positive decimal number
    // followed by CR LF.
    const std::string prefix = "errFree(NULL ptr):source/QVAPI/profile.cpp\r\nline:";
    ASSERT_EQ(printed.out.compare(0, prefix.size(), prefix), 0) << printed.out;
    const std::string rest = printed.out.substr(prefix.size());
    // Three characters are the least possible, one digit and CR LF. The check has to abort the
    // test, because with fewer than two the subtraction in the next line would wrap around.
    ASSERT_GE(rest.size(), 3u);
    EXPECT_EQ(rest.substr(rest.size() - 2), "\r\n");
    EXPECT_GT(std::stoi(rest), 0);
    // The first character that is no digit must be the CR. For a rest of "123\r\n" that is
    // position 3, which is the size 5 less 2, so nothing else stands between the number and the
    // line end.
    EXPECT_EQ(rest.find_first_not_of("0123456789"), rest.size() - 2);
    EXPECT_EQ(printed.err, "");
}

TEST(ProfileExport, WriteThenReadBack) {
    TempDir dir;
    const std::string path = dir.file("p.ini");
    ASSERT_EQ(QV_WriteCfg(path.c_str(), "port", "8080"), 0);
    // The first call creates the file and this one rewrites it, so both ways of writing are
    // followed by the reads below.
    ASSERT_EQ(QV_WriteCfg(path.c_str(), "host", "'a b'"), 0);
    char* out = nullptr;
    ASSERT_EQ(QV_ReadCfg(path.c_str(), "PORT", &out), QV_OK);
    EXPECT_STREQ(out, "8080");
    QV_DebugFree(out, __FILE__, __LINE__);
    ASSERT_EQ(QV_ReadCfg(path.c_str(), "host", &out), QV_OK);
    // The quotes are stored as given and taken off on reading, so the value that comes back is
    // shorter than the one written.
    EXPECT_STREQ(out, "a b");
    QV_DebugFree(out, __FILE__, __LINE__);
    // Plain CR LF is right on Windows too: the second write trims the end of the line the first
    // one created, so the extra CR of a new file is gone.
    EXPECT_EQ(readFile(path), "port=8080\r\nhost='a b'\r\n");
}

}  // namespace
