// SPDX-License-Identifier: MIT
// cfgWrite and cfgRead on generated profiles.
//
// Input: a command line, then the profile's text. The command's first byte
// picks set (s), set on a missing profile (n), delete key (k), delete section
// (x) or read only (r); then section|key|value separated by "|", as in
// "s|net|host|b". The profile is written to a file and the command run on it.
// Its lines may be of any length and hold NULs: a byte 0x01 in it stands for
// 300 copies of the byte after it, so that short inputs reach lines longer
// than any buffer.
// Section, key and value are taken as they come, CR, LF, "=", ";", "[" and
// white space included. A model of the refusal rule says which sets must
// fail and leave the file byte for byte (or missing); for the others a model
// of the writer over the profile's trimmed lines, each whole, gives the whole
// new file: every comment line and every other section survives byte for
// byte, the target section changes as the command says, and the result is the
// documented one. A value set is read back (when it has no white space at its
// ends and no quotes around it). Reads of every kind, into buffers of assorted
// capacities, never write past the capacity and always end their list.
#include <QVAPI.h>

#include "cfgFile/cfgFile.h"
#include "debug/block.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace qv::debug;

namespace {

constexpr char kCanary = '\x5A';
constexpr size_t kCanarySize = 16;
// The longest line the writer writes, its CR LF included.
constexpr size_t kLongestLine = 254;
constexpr size_t kMaxName = 300;
constexpr size_t kValueBlockSize = 255;
constexpr char kStretch = '\x01';
constexpr size_t kStretchCount = 300;

std::string g_dir;
std::string g_path;

void removeDir() {
    std::remove(g_path.c_str());
    std::remove((g_path + ".link").c_str());
    // The lock file the library keeps beside a profile it wrote.
    std::remove((g_path + ".qvlock").c_str());
    rmdir(g_dir.c_str());
}

bool isWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (e > 0 && isWhite(s[e - 1])) --e;
    while (b < e && isWhite(s[b])) ++b;
    return s.substr(b, e - b);
}

// A field as the C call sees it: up to its first NUL.
std::string asCText(const std::string& s, size_t limit) {
    return s.substr(0, std::min(s.find('\0'), limit));
}

bool hasAny(const std::string& s, const char* characters) {
    return s.find_first_of(characters) != std::string::npos;
}

// What the format cannot hold: a set of it is refused. A delete writes
// nothing of the caller's, so any section or key is only not found.
bool refused(const std::string& section, const std::string* key, const std::string* value) {
    if (key == nullptr || value == nullptr) return false;
    if (hasAny(section, "\r\n")) return true;
    if (!section.empty() && section.size() + 4 > kLongestLine) return true;
    const std::string& k = *key;
    if (!k.empty() && (isWhite(k.front()) || isWhite(k.back()) || k[0] == ';' || k[0] == '['))
        return true;
    if (hasAny(k, "=\r\n")) return true;
    return hasAny(*value, "\r\n") || k.size() + 1 + value->size() + 2 > kLongestLine;
}

bool sameText(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// ---------------------------------------------------------------- model

struct Line {
    std::string text;  // trimmed, as the writer copies it
    bool comment() const { return !text.empty() && text[0] == ';'; }
    bool opens() const { return !text.empty() && text[0] == '['; }
    bool names(const std::string& section) const {
        if (!opens() || text.size() < 2 || text.back() != ']') return false;
        return sameText(text.substr(1, text.size() - 2), section.c_str());
    }
    // The key of a key line: the text before the first "=", trimmed at its end.
    bool hasKey(const std::string& key) const {
        if (text.empty() || comment() || opens()) return false;
        std::string k = text.substr(0, text.find('='));
        while (!k.empty() && isWhite(k.back())) k.pop_back();
        return sameText(k, key.c_str());
    }
};

std::vector<Line> linesOf(const std::string& file) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        if (end == std::string::npos) end = file.size();
        // A line runs to its LF; its text stops at its first NUL.
        const std::string line = file.substr(start, end - start);
        lines.push_back({trimmed(line.substr(0, line.find('\0')))});
        start = end + 1;
    }
    return lines;
}

enum class Op { Set, DeleteKey, DeleteSection, Read };

struct Expected {
    std::string file;
    uint8_t result;
};

// The writer over the old lines: the target is the unnamed part for "", else
// the first well-formed header naming the section, up to the next line that
// opens with "[".
Expected modelWrite(const std::vector<Line>& old, Op op, const std::string& section,
                    const std::string& key, const std::string& value) {
    size_t begin = old.size(), end = old.size();
    if (section.empty()) {
        begin = 0;
    } else {
        for (size_t i = 0; i < old.size(); ++i)
            if (old[i].names(section)) {
                begin = i;
                break;
            }
    }
    const bool found = begin < old.size() || section.empty();
    if (found) {
        end = begin + (section.empty() ? 0 : 1);
        while (end < old.size() && !old[end].opens()) ++end;
    }
    const bool followed = found && end < old.size();

    std::vector<std::string> out;
    for (size_t i = 0; i < begin && i < old.size(); ++i) out.push_back(old[i].text);
    uint8_t result = 0;
    const std::string keyLine = key + "=" + value;
    if (op == Op::Set) {
        if (!found) {
            out.push_back("[" + section + "]");
            out.push_back(keyLine);
        } else {
            bool replaced = false;
            for (size_t i = begin; i < end; ++i) {
                if (!replaced && old[i].hasKey(key)) {
                    out.push_back(keyLine);
                    replaced = true;
                } else {
                    out.push_back(old[i].text);
                }
            }
            if (!replaced) out.push_back(keyLine);
        }
        result = 1;
    } else if (op == Op::DeleteKey) {
        bool removed = false;
        for (size_t i = begin; i < end; ++i) {
            if (!removed && old[i].hasKey(key)) {
                removed = true;
                continue;
            }
            out.push_back(old[i].text);
        }
        result = removed || followed;
    } else if (op == Op::DeleteSection) {
        for (size_t i = begin; i < end; ++i)
            if (old[i].comment()) out.push_back(old[i].text);
        result = followed;
    }
    for (size_t i = end; i < old.size(); ++i) out.push_back(old[i].text);
    Expected e{"", result};
    for (const auto& l : out) e.file += l + "\r\n";
    return e;
}

// ---------------------------------------------------------------- files

void writeFile(const std::string& bytes) { fuzzsupport::writeFile(g_path, bytes); }

std::string readBack() { return fuzzsupport::readFile(g_path); }

// A read of any kind into capacity bytes: within the buffer, NUL-ended, and a
// list ends with an empty entry inside the buffer.
void checkedRead(const char* section, const char* key, const char* dflt, uint64_t capacity) {
    std::vector<char> buf(capacity + kCanarySize, kCanary);
    const uint64_t length = qv::cfg::cfgRead(section, key, dflt, buf.data(), capacity, g_path.c_str());
    for (size_t i = capacity; i < buf.size(); ++i) require(buf[i] == kCanary);
    require(length < capacity);
    require(buf[length] == '\0');
    // A list with a default may come out as the default text instead.
    const bool list = section == nullptr || (key == nullptr && dflt == nullptr);
    if (list && length > 0) {
        // Entries up to length, then the empty entry.
        require(length + 1 < capacity && buf[length + 1] == '\0');
    }
}

// s set, k delete key, x delete section, r read; any other byte by its value.
Op opOf(char c) {
    switch (c) {
        case 's': return Op::Set;
        case 'k': return Op::DeleteKey;
        case 'x': return Op::DeleteSection;
        case 'r': return Op::Read;
        case 'n': return Op::Set;
        default: return static_cast<Op>(static_cast<unsigned char>(c) % 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = fuzzsupport::makeScratchDir("profile");
    g_path = g_dir + "/profile.ini";
    std::atexit(removeDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t eol = input.find('\n');
    const std::string command = input.substr(0, eol);
    std::string body = eol == std::string::npos ? std::string() : input.substr(eol + 1);

    // The profile: lines of any length, NULs and all.
    std::string profile;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == kStretch && i + 1 < body.size()) {
            profile.append(kStretchCount, body[++i]);
            continue;
        }
        profile += c;
    }

    const Op op = opOf(command.empty() ? 's' : command[0]);
    std::vector<std::string> fields;
    for (size_t at = 1; at <= command.size();) {
        size_t bar = command.find('|', at);
        if (bar == std::string::npos) bar = command.size();
        fields.push_back(command.substr(at, bar - at));
        at = bar + 1;
    }
    while (fields.size() < 3) fields.emplace_back();

    // The command's own line end cannot reach a field; "\x02" stands for one.
    for (auto& field : fields)
        for (auto& c : field)
            if (c == '\x02') c = '\n';
    const std::string section = asCText(fields[0], kMaxName);
    const std::string key = asCText(fields[1], kMaxName);
    const std::string value = asCText(fields[2], kMaxName);

    // "n": a set on a profile that does not exist yet, which makes it.
    const bool missing = !command.empty() && command[0] == 'n';
    if (missing) {
        std::remove(g_path.c_str());
    } else {
        writeFile(profile);
    }
    // A profile with a second name is rewritten in place: a third of the
    // inputs take that way.
    const std::string other = g_path + ".link";
    const bool linked = !missing && size % 3 == 0;
    if (linked) require(link(g_path.c_str(), other.c_str()) == 0);
    const int32_t live = trackedLiveCount();

    bool wasRefused = false;
    if (op != Op::Read) {
        const char* k = op == Op::DeleteSection ? nullptr : key.c_str();
        const char* v = op == Op::Set ? value.c_str() : nullptr;
        wasRefused = refused(section, k ? &key : nullptr, v ? &value : nullptr);
        Expected expected;
        if (wasRefused) {
            expected = {missing ? "" : profile, 0};
        } else if (missing) {
            expected = {(section.empty() ? "" : "[" + section + "]\r\n") + key + "=" + value + "\r\n",
                        static_cast<uint8_t>(op == Op::Set)};
        } else {
            expected = modelWrite(linesOf(profile), op, section, key, value);
        }
        uint8_t result;
        if (section.empty()) {
            // The unnamed section is the exports' own.
            result = QV_WriteCfg(g_path.c_str(), k, v) == 0 ? 1 : 0;
        } else {
            result = qv::cfg::cfgWrite(section.c_str(), k, v, g_path.c_str());
        }
        require(result == expected.result);
        if (missing && (wasRefused || op != Op::Set)) {
            require(access(g_path.c_str(), F_OK) != 0);
        } else {
            require(readBack() == expected.file);
        }
    }

    if (op == Op::Set && !wasRefused && !value.empty() && trimmed(value) == value &&
        !(value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0])) {
        char buf[kValueBlockSize];
        const uint64_t n = qv::cfg::cfgRead(section.c_str(), key.c_str(), "default", buf, sizeof buf,
                                            g_path.c_str());
        require(n == value.size() && value == buf);
        if (section.empty()) {
            char* out = nullptr;
            require(QV_ReadCfg(g_path.c_str(), key.c_str(), &out) == QV_OK);
            require(out != nullptr && value == out);
            QV_DebugFree(out, "fuzz.c", 1);
        }
    }

    // Reads of every kind with small and large capacities.
    FuzzedDataProvider in(data, size);
    const uint64_t capacity = in.ConsumeIntegralInRange<uint64_t>(2, 300);
    checkedRead(section.c_str(), key.c_str(), "  'fallback'  ", capacity);
    checkedRead(section.c_str(), key.c_str(), nullptr, capacity);
    checkedRead(section.c_str(), nullptr, "dflt", capacity);
    checkedRead(section.c_str(), nullptr, nullptr, capacity);
    checkedRead(nullptr, nullptr, nullptr, capacity);
    checkedRead("", nullptr, nullptr, 2);
    require(trackedLiveCount() == live);
    if (linked) {
        require(readBack() == fuzzsupport::readFile(other));
        require(std::remove(other.c_str()) == 0);
    }
    return 0;
}
