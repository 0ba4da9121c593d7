// SPDX-License-Identifier: MIT
#include "support/profile_files.h"

#include <QVAPI.h>

#include <cstdint>
#include <cstdio>

namespace qvtest {

std::string complaint(bool good, const std::string& what) { return good ? "" : what + "; "; }

// Up to 80 bytes come back whole in quotes; a longer text is cut to its first 40, so 5000 bytes
// read as "5000 bytes, starting ..." and a failed comparison stays readable.
std::string briefly(const std::string& bytes) {
    if (bytes.size() <= 80) return "\"" + bytes + "\"";
    return std::to_string(bytes.size()) + " bytes, starting \"" + bytes.substr(0, 40) + "\"";
}

// The value is copied before the library's block is released, so the caller owns nothing. A
// profile that really holds the text "(fail)" cannot be told from a failed read.
std::string profileValue(const std::string& path, const char* key) {
    char* out = nullptr;
    if (QV_ReadCfg(path.c_str(), key, &out) != QV_OK) return "(fail)";
    std::string value = out;
    QV_DebugFree(out, __FILE__, __LINE__);
    return value;
}

std::set<std::string> allNamesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty set instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

namespace {
constexpr size_t kEdge = 4096;
// "k%05d=v%09d\r\n"
constexpr size_t kLineLength = 1 + 5 + 1 + 1 + 9 + 2;
}  // namespace

std::string BigProfile::key(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "k%05d", i);
    return text;
}

// Zero padding keeps the length fixed; linesAtBlockEdges divides by it.
std::string BigProfile::value(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "v%09d", i);
    return text;
}

std::string BigProfile::line(int i) { return key(i) + "=" + value(i) + "\r\n"; }

std::string BigProfile::with(const std::string& first) {
    std::string text = "n=" + first + "\r\n";
    text.reserve(kLines * kLineLength + 16);
    for (int i = 0; i < kLines; ++i) text += line(i);
    return text;
}

std::vector<int> BigProfile::linesAtBlockEdges(const std::string& first, const std::string& other) {
    std::set<int> lines;
    for (const std::string* f : {&first, &other}) {
        const size_t head = 2 + f->size() + 2;
        // With first "1" the head is 5 bytes, so edge 4096 falls in line (4096 - 5) / 19 = 215,
        // which spans bytes 4090 to 4108. An edge inside the head is skipped, as the unsigned
        // subtraction would wrap.
        for (size_t edge = kEdge; edge < head + kLines * kLineLength; edge += kEdge)
            if (edge >= head) lines.insert(static_cast<int>((edge - head) / kLineLength));
    }
    // The last line shows a missing tail that no block edge would reveal.
    lines.insert(kLines - 1);
    return {lines.begin(), lines.end()};
}

// Needs at least one entry in firsts, and only the first and last entries decide which lines are
// read. Each key is a separate QV_ReadCfg call, so the profile may change between two reads: the
// numbered lines hold the same values under every first line.
std::string tornReadOf(const std::string& path, const std::vector<std::string>& firsts) {
    const std::string first = profileValue(path, "n");
    bool known = false;
    for (const auto& f : firsts) known = known || f == first;
    std::string wrong;
    if (!known) wrong += "n=" + first + "; ";
    for (const int i : BigProfile::linesAtBlockEdges(firsts.front(), firsts.back())) {
        const std::string got = profileValue(path, BigProfile::key(i).c_str());
        if (got != BigProfile::value(i)) wrong += BigProfile::key(i) + "=" + got + "; ";
    }
    return wrong;
}

std::string journalInPageLayout(const std::string& content) {
    std::string header = "qvjrnl01";
    auto little = [&](uint32_t v) {
        // The lowest byte goes first whatever the host's byte order: 0x0102 becomes 02 01 00 00.
        for (int i = 0; i < 4; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    little(static_cast<uint32_t>(content.size()));
    // The checksum covers the content alone, not the 16 header bytes; the length must fit an
    // int32_t.
    little(QV_Crc32(reinterpret_cast<const uint8_t*>(content.data()), static_cast<int32_t>(content.size())));
    return header + content;
}

}  // namespace qvtest
