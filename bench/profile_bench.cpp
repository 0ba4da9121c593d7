// SPDX-License-Identifier: MIT
// Profiles beside libinih: reading one key near the end of a 1,000-line file
// with 20 sections, and rewriting one key of it beside a plain rewrite of the
// same bytes through a temporary file and a rename.
#include <QVAPI.h>

#include "cfgFile/cfgFile.h"

#include <benchmark/benchmark.h>
#include <ini.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 1000;
constexpr int kSections = 20;
constexpr int kSectionLines = kLines / kSections;  // its header and 49 keys

// The exports read only the unnamed section, the lines before the first
// header. In the profile they read, the 20 headers are written as comments
// (";[section7]"), so that all 1,000 lines are in the unnamed section and the
// key looked for stands on line 998.
constexpr int kTargetLine = 998;

std::string keyLine(int number) {
    return "key" + std::to_string(number) + "=value of key " + std::to_string(number) + "\n";
}

// 20 sections of 50 lines each; the key looked for is the third from the end.
std::string sectionedProfile() {
    std::string text;
    for (int s = 0; s < kSections; ++s) {
        text += "[section" + std::to_string(s) + "]\n";
        for (int k = 1; k < kSectionLines; ++k) text += keyLine(s * kSectionLines + k);
    }
    return text;
}

// The same lines with each header behind a ";": line n holds key n.
std::string commentedHeadersProfile() {
    std::string text;
    for (int s = 0; s < kSections; ++s) {
        text += ";[section" + std::to_string(s) + "]\n";
        for (int k = 1; k < kSectionLines; ++k) text += keyLine(s * kSectionLines + k + 1);
    }
    return text;
}

const std::string kLastSection = "section" + std::to_string(kSections - 1);
const std::string kSectionTarget = "key" + std::to_string(kLines - 3);
const std::string kUnnamedKey = "key" + std::to_string(kTargetLine);

// A profile in a folder of its own, removed with it.
class ProfileFile {
public:
    explicit ProfileFile(const std::string& content) {
        char pattern[] = "/tmp/qvbench-profile-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        path_ = folder_ + "/bench.ini";
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    ~ProfileFile() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    const char* path() const { return path_.c_str(); }
    const std::string& folder() const { return folder_; }
    // How many names the profile's folder holds: a write leaves nothing
    // beside the profile, so a row that finds more reports it.
    size_t namesInFolder() const {
        size_t names = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            ++names;
        return names;
    }

private:
    std::string folder_;
    std::string path_;
};

// ------------------------------------------------------------ reading

void BM_Read_QV_ReadCfg(benchmark::State& state) {
    ProfileFile file(commentedHeadersProfile());
    for (auto _ : state) {
        char* value = nullptr;
        if (QV_ReadCfg(file.path(), kUnnamedKey.c_str(), &value) != QV_OK) state.SkipWithError("no key");
        benchmark::DoNotOptimize(value);
        QV_DebugFree(value, __FILE__, __LINE__);
    }
}
BENCHMARK(BM_Read_QV_ReadCfg);

void BM_Read_cfgRead_LastSection(benchmark::State& state) {
    ProfileFile file(sectionedProfile());
    char value[qv::cfg::kLineSize];
    for (auto _ : state) {
        if (qv::cfg::cfgRead(kLastSection.c_str(), kSectionTarget.c_str(), "", value,
                             sizeof value, file.path()) == 0)
            state.SkipWithError("no key");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_Read_cfgRead_LastSection);

struct Wanted {
    const char* section;
    const char* key;
    char value[qv::cfg::kLineSize];
    bool found = false;
};

int stopAtKey(void* user, const char* section, const char* name, const char* value) {
    auto* wanted = static_cast<Wanted*>(user);
    if (wanted->found) return 0;
    if (strcasecmp(section, wanted->section) != 0 || strcasecmp(name, wanted->key) != 0) return 1;
    std::snprintf(wanted->value, sizeof wanted->value, "%s", value);
    wanted->found = true;
    // Zero asks the parser to stop; a parser built to carry on after a
    // handler error reads the rest of the file all the same.
    return 0;
}

void iniParseFile(benchmark::State& state, const std::string& content, const char* section,
                  const char* key) {
    ProfileFile file(content);
    for (auto _ : state) {
        Wanted wanted{section, key, {}};
        ini_parse(file.path(), stopAtKey, &wanted);
        if (!wanted.found) state.SkipWithError("no key");
        benchmark::DoNotOptimize(wanted.value);
    }
}

void BM_Read_inih_ini_parse(benchmark::State& state) {
    iniParseFile(state, commentedHeadersProfile(), "", kUnnamedKey.c_str());
}
BENCHMARK(BM_Read_inih_ini_parse);

void BM_Read_inih_ini_parse_LastSection(benchmark::State& state) {
    iniParseFile(state, sectionedProfile(), kLastSection.c_str(), kSectionTarget.c_str());
}
BENCHMARK(BM_Read_inih_ini_parse_LastSection);

// ini_parse_stream with an fgets reader that ends the stream once the key is
// found: a real stop whatever the parser does after a handler error.
struct StoppingStream {
    std::FILE* file;
    const Wanted* wanted;
};

char* readUntilFound(char* line, int size, void* stream) {
    auto* s = static_cast<StoppingStream*>(stream);
    return s->wanted->found ? nullptr : std::fgets(line, size, s->file);
}

void iniParseStream(benchmark::State& state, const std::string& content, const char* section,
                    const char* key) {
    ProfileFile file(content);
    for (auto _ : state) {
        Wanted wanted{section, key, {}};
        std::FILE* f = std::fopen(file.path(), "r");
        StoppingStream stream{f, &wanted};
        ini_parse_stream(readUntilFound, &stream, stopAtKey, &wanted);
        std::fclose(f);
        if (!wanted.found) state.SkipWithError("no key");
        benchmark::DoNotOptimize(wanted.value);
    }
}

void BM_Read_inih_ini_parse_stream(benchmark::State& state) {
    iniParseStream(state, commentedHeadersProfile(), "", kUnnamedKey.c_str());
}
BENCHMARK(BM_Read_inih_ini_parse_stream);

void BM_Read_inih_ini_parse_stream_LastSection(benchmark::State& state) {
    iniParseStream(state, sectionedProfile(), kLastSection.c_str(), kSectionTarget.c_str());
}
BENCHMARK(BM_Read_inih_ini_parse_stream_LastSection);

// ------------------------------------------------------------ writing

void BM_Write_QV_WriteCfg(benchmark::State& state) {
    ProfileFile file(commentedHeadersProfile());
    for (auto _ : state) {
        if (QV_WriteCfg(file.path(), kUnnamedKey.c_str(), "changed") != 0)
            state.SkipWithError("write failed");
    }
    if (file.namesInFolder() != 1) state.SkipWithError("a write left a file beside the profile");
}
BENCHMARK(BM_Write_QV_WriteCfg)->UseRealTime();

// A second name keeps the profile from being replaced: the rewrite goes over
// it in place, behind a journal of the old and new content that is flushed
// first, and waits, where the last change was in the clock's present tick,
// for the next one.
void BM_Write_QV_WriteCfg_InPlace(benchmark::State& state) {
    ProfileFile file(commentedHeadersProfile());
    const std::string other = file.folder() + "/other.ini";
    if (::link(file.path(), other.c_str()) != 0) state.SkipWithError("link failed");
    for (auto _ : state) {
        if (QV_WriteCfg(file.path(), kUnnamedKey.c_str(), "changed") != 0)
            state.SkipWithError("write failed");
    }
    if (file.namesInFolder() != 2) state.SkipWithError("a write left a file beside the profile");
}
BENCHMARK(BM_Write_QV_WriteCfg_InPlace)->UseRealTime();

void BM_Write_cfgWrite_LastSection(benchmark::State& state) {
    ProfileFile file(sectionedProfile());
    for (auto _ : state) {
        if (qv::cfg::cfgWrite(kLastSection.c_str(), kSectionTarget.c_str(), "changed",
                              file.path()) != 1)
            state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_Write_cfgWrite_LastSection)->UseRealTime();

// The floor of a safe rewrite: read the old bytes, write them whole to a new
// file in the same folder, flush it to the disk and rename it into place;
// with syncFolder, the folder is flushed after the rename too, so that the
// new name also survives a power loss: what QV_WriteCfg does.
void plainRewriteThroughRename(benchmark::State& state, bool syncFolder) {
    ProfileFile file(commentedHeadersProfile());
    const std::string temp = file.folder() + "/bench.ini.new";
    std::string bytes;
    for (auto _ : state) {
        std::FILE* in = std::fopen(file.path(), "rb");
        bytes.resize(static_cast<size_t>(fs::file_size(file.path())));
        const size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
        std::fclose(in);
        std::FILE* out = std::fopen(temp.c_str(), "wb");
        std::fwrite(bytes.data(), 1, got, out);
        std::fflush(out);
        ::fsync(::fileno(out));
        std::fclose(out);
        if (std::rename(temp.c_str(), file.path()) != 0) state.SkipWithError("rename failed");
        if (syncFolder) {
            const int folder = ::open(file.folder().c_str(), O_RDONLY | O_DIRECTORY);
            ::fsync(folder);
            ::close(folder);
        }
    }
}

void BM_Write_PlainRewriteThroughRename(benchmark::State& state) {
    plainRewriteThroughRename(state, false);
}
BENCHMARK(BM_Write_PlainRewriteThroughRename)->UseRealTime();

void BM_Write_PlainRewriteThroughRenameSyncedFolder(benchmark::State& state) {
    plainRewriteThroughRename(state, true);
}
BENCHMARK(BM_Write_PlainRewriteThroughRenameSyncedFolder)->UseRealTime();

}  // namespace
