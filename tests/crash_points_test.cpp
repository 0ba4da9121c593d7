// SPDX-License-Identifier: MIT
// A write ended just before each of its system calls in turn, on every path
// a write takes: replacing the profile, rewriting it in place, creating it,
// and finishing what an earlier crash left. Every point, not a sample.
#include <QVAPI.h>

#include "support/crash_points.h"
#include "support/profile_files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvtest::BigProfile;
using qvtest::CallPoint;
using qvtest::Ended;
using qvtest::Left;
using qvtest::readFile;
using qvtest::TempDir;

// InPlaceElsewhere: in place, the profile's other name in a folder of its own.
enum class Start { Replace, InPlace, InPlaceElsewhere, Creation, FinishingAJournal };

struct CrashPath {
    const char* what;
    Start start;
};

void PrintTo(const CrashPath& path, std::ostream* out) { *out << path.what; }

const std::string kOld = BigProfile::with("0");
const std::string kNew = BigProfile::with("22222");
const std::string kCreated = "n=22222\r\n";
const std::string kOther = "other=1\r\n";
const std::string kAdded = "m=1\r\n";
const char* const kAbsent = "(absent)";

bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

class CrashPoints : public ::testing::TestWithParam<CrashPath> {
protected:
    void SetUp() override {
        if (!qvtest::crashPointsAvailable()) GTEST_SKIP() << qvtest::whyNoCrashPoints();
        folder_ = dir_.path() / "profile";
        profile_ = (folder_ / "p.ini").string();
        elsewhere_ = dir_.path() / (otherFolder() ? "elsewhere" : "profile");
        other_ = (elsewhere_ / "other.ini").string();
    }

    bool otherFolder() const { return GetParam().start == Start::InPlaceElsewhere; }

    bool twoNames() const {
        return GetParam().start == Start::InPlace || GetParam().start == Start::InPlaceElsewhere ||
               GetParam().start == Start::FinishingAJournal;
    }

    std::set<std::string> profileNames() const {
        if (otherFolder()) return {"p.ini"};
        if (twoNames()) return {"other.ini", "p.ini"};
        if (GetParam().start == Start::Creation) return {};
        return {"p.ini"};
    }

    // The profile of each path as it is before the write under test.
    void makeStart() const {
        fs::remove_all(folder_);
        fs::remove_all(elsewhere_);
        fs::create_directory(folder_);
        fs::create_directory(elsewhere_);
        if (GetParam().start == Start::Creation) return;
        std::FILE* f = std::fopen(profile_.c_str(), "wb");
        std::fwrite(kOld.data(), 1, kOld.size(), f);
        std::fclose(f);
        if (twoNames()) link(profile_.c_str(), other_.c_str());
    }

    // Whatever the profile may hold, through every name, once the write
    // under test has been ended or has returned and what it left finished.
    std::vector<std::string> outcomes() const {
        switch (GetParam().start) {
            case Start::Creation:
                return {kAbsent, kCreated};
            case Start::FinishingAJournal:
                // The earlier write took effect or did not; this one as well.
                return {kOld, kNew, kOld + kAdded, kNew + kAdded};
            default:
                return {kOld, kNew};
        }
    }

    std::vector<std::string> names() const {
        std::vector<std::string> all = {profile_};
        if (twoNames()) all.insert(all.begin(), other_);  // the other name is read first
        return all;
    }

    // What is wrong after a point; empty when nothing is.
    std::vector<std::string> judgeAfter() const {
        std::vector<std::string> wrong;
        const auto allowed = outcomes();
        auto bytesOf = [](const std::string& path) { return exists(path) ? readFile(path) : std::string(kAbsent); };
        // A missing profile is made by the next write with that line alone.
        auto known = [&](const std::string& bytes, const std::string& added) {
            for (const auto& o : allowed) {
                const std::string expected = o != kAbsent ? o + added : added.empty() ? o : added;
                if (bytes == expected) return true;
            }
            return false;
        };
        // What the kill left on the disk. A copy over the profile that was
        // cut short is whole again only once a call has finished it from
        // what was left beside it: there the reads and the next write judge.
        // A replace and a creation never cut the profile.
        const bool finishable = twoNames() && qvtest::allNamesIn(folder_).size() > profileNames().size();
        if (!finishable) {
            for (const auto& name : names())
                if (!known(bytesOf(name), ""))
                    wrong.push_back(fs::path(name).filename().string() + " holds neither the old nor the new profile (" +
                                    std::to_string(bytesOf(name).size()) + " bytes)");
        }
        // The next read, through every name.
        for (const auto& name : names()) {
            const std::string n = qvtest::profileValue(name, "n");
            if (GetParam().start == Start::Creation) {
                if (n != "(fail)" && n != "22222") wrong.push_back("a read gave n=" + n);
                continue;
            }
            const std::string torn = qvtest::tornReadOf(name, {"0", "22222"});
            if (!torn.empty()) wrong.push_back("a read through " + fs::path(name).filename().string() + " gave " + torn);
            if (GetParam().start == Start::FinishingAJournal) {
                const std::string m = qvtest::profileValue(name, "m");
                if (m != "(fail)" && m != "1") wrong.push_back("a read gave m=" + m);
            }
        }
        // The next write, through the other name where there is one, keeps
        // every other key.
        const std::string& through = twoNames() ? other_ : profile_;
        if (QV_WriteCfg(through.c_str(), "other", "1") != 0) wrong.push_back("the next write returned -1");
        for (const auto& name : names())
            if (!known(bytesOf(name), kOther))
                wrong.push_back("after the next write " + fs::path(name).filename().string() +
                                " is neither outcome with other=1 (" + std::to_string(bytesOf(name).size()) + " bytes)");
        std::set<std::string> expected = profileNames();
        expected.insert("p.ini");
        const auto left = qvtest::allNamesIn(folder_);
        if (left != expected)
            for (const auto& name : left)
                if (expected.count(name) == 0) wrong.push_back("left beside the profile: " + name);
        if (otherFolder() && qvtest::allNamesIn(elsewhere_) != std::set<std::string>{"other.ini"})
            wrong.push_back("left beside other.ini");
        return wrong;
    }

    TempDir dir_;
    fs::path folder_;
    fs::path elsewhere_;
    std::string profile_;
    std::string other_;
};

// A writer ended at any point of its write leaves the profile old or new
// through every name; the next read returns one of the two and the next
// write keeps every other key and leaves nothing beside the profile.
TEST_P(CrashPoints, EveryPointOfAWriteLeavesTheOldProfileOrTheNew) {
    const qvtest::WriterCall write = GetParam().start == Start::FinishingAJournal
                                         ? qvtest::WriterCall{profile_, "m", "1"}
                                         : qvtest::WriterCall{profile_, "n", "22222"};
    // The earlier crash: a write through the profile's name, ended part-way
    // through its copy over the profile.
    qvtest::Interruption earlier;
    const qvtest::WriterCall first{profile_, "n", "22222"};
    if (GetParam().start == Start::FinishingAJournal) {
        earlier = qvtest::interruptWrite(first, [&] { makeStart(); }, [&] {
            const std::string now = readFile(profile_);
            const bool leftover = qvtest::allNamesIn(folder_).size() > 2;
            if (!leftover) return Left::Nothing;
            // Cut: the new first line already there, the old lines after it.
            const bool cut = now.compare(0, 9, "n=22222\r\n") == 0 && now != kNew;
            return cut ? Left::TornWithLeftover : Left::Leftover;
        });
        if (!earlier.found) GTEST_SKIP() << "no point of an in-place write left anything to finish";
        RecordProperty("earlier_crash", earlier.what);
    }
    auto start = [&] {
        makeStart();
        if (GetParam().start == Start::FinishingAJournal) qvtest::runWrite(first, &earlier.point);
    };
    start();
    const std::vector<CallPoint> points = qvtest::callsOfWrite(write);
    ASSERT_GT(points.size(), 0u) << "the trace of the write showed no system call";
    RecordProperty("points", static_cast<int>(points.size()));
    // What went wrong, each kind once: how many points showed it, and the
    // first of them.
    struct Seen {
        int points = 0;
        std::string first;
    };
    std::map<std::string, Seen> wrongs;
    int killed = 0;
    int failing = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        start();
        const Ended ended = qvtest::runWrite(write, &points[i]);
        if (ended == Ended::Killed) ++killed;
        const std::vector<std::string> wrong = judgeAfter();
        if (!wrong.empty()) ++failing;
        for (const auto& w : wrong) {
            std::string kind;
            for (const char ch : w)
                if (!std::isdigit(static_cast<unsigned char>(ch))) kind += ch;
            Seen& seen = wrongs[kind];
            if (seen.points++ == 0)
                seen.first = "point " + std::to_string(i + 1) + ", before " + points[i].line.substr(0, 160) + ": " + w;
        }
    }
    for (const auto& [kind, seen] : wrongs)
        ADD_FAILURE() << seen.points << " of " << points.size() << " points: " << kind << "\n  first at " << seen.first;
    EXPECT_EQ(failing, 0) << "of " << points.size() << " points";
    EXPECT_GT(killed, 0) << "no point ended the writer: the trace and the runs differ";
}

INSTANTIATE_TEST_SUITE_P(Paths, CrashPoints,
                         ::testing::Values(CrashPath{"replace", Start::Replace}, CrashPath{"inPlace", Start::InPlace},
                                           CrashPath{"inPlaceElsewhere", Start::InPlaceElsewhere},
                                           CrashPath{"creation", Start::Creation},
                                           CrashPath{"finishingAJournal", Start::FinishingAJournal}),
                         [](const auto& tp) { return std::string(tp.param.what); });

}  // namespace

#endif
