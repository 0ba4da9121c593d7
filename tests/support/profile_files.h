// SPDX-License-Identifier: MIT
// Profiles as the trust and crash tests see them from outside the library:
// their values through QV_ReadCfg, every name in their folder, large
// contents in which a copy cut short shows, and a journal laid out as the
// profile page describes one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace qvtest {

// "" when good, else what and a separator: the parts of a failure's text.
std::string complaint(bool good, const std::string& what);

// A profile's bytes as a failure shows them: a large one by its size and start.
std::string briefly(const std::string& bytes);

// The value QV_ReadCfg hands out, or "(fail)".
std::string profileValue(const std::string& path, const char* key);

// Every name in a folder, whatever made it.
std::set<std::string> allNamesIn(const std::filesystem::path& folder);

// A profile of many fixed-length lines after a first line "n=<first>", so
// that a copy that stopped part-way leaves a line cut in two at the place it
// stopped (the first line's length differs between its values).
struct BigProfile {
    static constexpr int kLines = 3000;
    static std::string line(int i);          // "k00042=v000000042" and CR LF
    static std::string key(int i);           // "k00042"
    static std::string value(int i);         // "v000000042"
    static std::string with(const std::string& first);  // the whole content
    // Keys of the lines that cross a multiple of 4096 bytes for either of
    // the two first lines: where a copy in blocks is seen cut.
    static std::vector<int> linesAtBlockEdges(const std::string& first, const std::string& other);
};

// Reads the keys of linesAtBlockEdges and the first line through path; empty
// when every one read as one whole profile with first in firsts has it,
// else what was wrong.
std::string tornReadOf(const std::string& path, const std::vector<std::string>& firsts);

// A complete journal in the layout of the profile page: the 8 bytes
// "qvjrnl01", the content's length and its CRC-32 as 4 bytes each, least
// significant first, then the content.
std::string journalInPageLayout(const std::string& content);

}  // namespace qvtest

// Bytes as expected, shown briefly when not.
#define EXPECT_BYTES(actual, expected)                                                \
    do {                                                                              \
        const std::string qvActual = (actual);                                        \
        EXPECT_TRUE(qvActual == (expected)) << "holds " << qvtest::briefly(qvActual); \
    } while (0)
