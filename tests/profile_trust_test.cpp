// SPDX-License-Identifier: MIT
// Profiles among parties that do not trust each other: another user of a
// shared folder who plants or forges names beside a profile, a clean-up job,
// an editor after a crash, a group member killed half-way, a party that may
// only read. Nothing beside a profile is trusted by its name alone.
#include <QVAPI.h>

#include "support/accounts.h"
#include "support/crash_points.h"
#include "support/profile_files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvtest::Account;
using qvtest::allNamesIn;
using qvtest::BigProfile;
using qvtest::ChildReport;
using qvtest::inChild;
using qvtest::Left;
using qvtest::profileValue;
using qvtest::readFile;
using qvtest::TempDir;
using qvtest::briefly;
using qvtest::complaint;

// How long a party's calls may take before the watchdog calls them hung: a
// few times the library's longest wait for a lock.
constexpr int kWatchdogSeconds = 20;

#define REQUIRE_OTHER_ACCOUNTS()                                                         \
    do {                                                                                 \
        if (!qvtest::mayActAsOthers())                                                   \
            GTEST_SKIP() << "only the superuser can act as another user on this machine"; \
    } while (0)

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file of the given owner and mode, as that user would have made it.
void makeFile(const std::string& path, const std::string& bytes, uid_t uid, gid_t gid, mode_t mode) {
    writeBytes(path, bytes);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A world-writable folder with the sticky bit, as /tmp is, inside the test's
// folder (which others may enter).
std::string stickyFolder(const TempDir& dir, const char* name = "shared") {
    chmod(dir.path().c_str(), 0755);
    const std::string shared = dir.file(name);
    fs::create_directory(shared);
    chmod(shared.c_str(), 01777);
    return shared;
}

const std::string kOld = BigProfile::with("0");
const std::string kNew = BigProfile::with("22222");

// The names beside profile (in its folder) but those given.
std::set<std::string> leftoversBeside(const fs::path& folder, const std::set<std::string>& known) {
    std::set<std::string> left;
    for (const auto& name : allNamesIn(folder))
        if (known.count(name) == 0) left.insert(name);
    return left;
}

// The state a writer through path leaves when it is ended part-way through
// its copy over the profile (kOld, hard-linked so that it is rewritten in
// place), made afresh by setup.
qvtest::Interruption interruptInPlaceWrite(const std::string& path, const fs::path& folder,
                                           const std::set<std::string>& names, const std::function<void()>& setup,
                                           const Account* as = nullptr) {
    qvtest::WriterCall call{path, "n", "22222", as};
    return qvtest::interruptWrite(call, setup, [&] {
        if (leftoversBeside(folder, names).empty()) return Left::Nothing;
        // Cut: the new first line already there, the old lines after it.
        const std::string now = readFile(path);
        const bool cut = now.compare(0, 9, "n=22222\r\n") == 0 && now != kNew;
        return cut ? Left::TornWithLeftover : Left::Leftover;
    });
}

#define REQUIRE_CRASH_POINTS()                                                                 \
    do {                                                                                       \
        if (!qvtest::crashPointsAvailable()) GTEST_SKIP() << qvtest::whyNoCrashPoints();       \
    } while (0)

// A party that holds every lock it can take on each of names (and, where it
// may write one, exclusive ones) until it is ended: a lock of the open file,
// a process's record lock and a flock, each on an open of its own. Returns
// once they are held; kill the pids to end it.
std::vector<pid_t> holdEveryLock(const Account& who, const std::vector<std::string>& names) {
    int ready[2];
    if (pipe(ready) != 0) return {};
    const auto party = qvtest::startChildren(1, &who, [&](int) {
        close(ready[0]);
        for (const auto& name : names) {
            const int base = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
            const bool writable = open(name.c_str(), O_RDWR | base) >= 0;
            auto again = [&] { return open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | base); };
            struct flock whole {};
            whole.l_type = writable ? F_WRLCK : F_RDLCK;
            whole.l_whence = SEEK_SET;
            const int ofd = again();
            if (ofd < 0) continue;
            (void)fcntl(ofd, F_OFD_SETLK, &whole);
            (void)fcntl(again(), F_SETLK, &whole);
            (void)flock(again(), (writable ? LOCK_EX : LOCK_SH) | LOCK_NB);
        }
        if (write(ready[1], "x", 1) != 1) return 1;
        for (;;) pause();
        return 0;
    });
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "the party holding the locks did not start";
    close(ready[0]);
    return party;
}

void endParty(const std::vector<pid_t>& party) {
    for (const pid_t pid : party) kill(pid, SIGKILL);
    qvtest::waitChildren(party);
}

// ------------------------------------------------------------ journals

// Guards against a journal that another user wrote beside someone else's
// profile: it is neither read nor copied over the profile.
TEST(ProfileTrust, AJournalForgedByAnotherUserIsNeverReadNorApplied) {
    REQUIRE_OTHER_ACCOUNTS();
    for (const bool twoNames : {false, true}) {
        SCOPED_TRACE(twoNames ? "a profile of two names" : "a profile of one name");
        TempDir dir;
        const std::string shared = stickyFolder(dir);
        const std::string path = shared + "/p.ini";
        makeFile(path, "a=1\r\n", qvtest::kAliceUid, qvtest::kAliceGid, 0644);
        if (twoNames) {
            ASSERT_EQ(link(path.c_str(), (shared + "/p2.ini").c_str()), 0);
        }
        // Bob knows the layout the profile page gives a journal.
        makeFile(path + ".qvjournal", qvtest::journalInPageLayout("a=evil\r\n"), qvtest::kBobUid, qvtest::kBobGid, 0644);
        const Account a = qvtest::alice();
        const ChildReport r = inChild(&a, kWatchdogSeconds, [&] {
            std::string wrong;
            wrong += complaint(profileValue(path, "a") == "1", "a read gave a=" + profileValue(path, "a"));
            wrong += complaint(QV_WriteCfg(path.c_str(), "b", "2") == 0, "the write returned -1");
            wrong += complaint(profileValue(path, "a") == "1", "after the write a=" + profileValue(path, "a"));
            return wrong;
        });
        EXPECT_TRUE(r.ok()) << r.text;
        EXPECT_BYTES(readFile(path), "a=1\r\nb=2\r\n");
    }
}

// Guards against the leftovers of another profile's interrupted write, moved
// in beside this one under the same names: they belong to another file and
// never change what this one reads or holds.
TEST(ProfileTrust, LeftoversOfAnotherProfilesInterruptedWriteAreIgnored) {
    REQUIRE_CRASH_POINTS();
    for (const bool twoNames : {false, true}) {
        SCOPED_TRACE(twoNames ? "a profile of two names" : "a profile of one name");
        TempDir dir;
        const fs::path theirs = dir.path() / "theirs";
        const fs::path mine = dir.path() / "mine";
        const std::string theirProfile = (theirs / "p.ini").string();
        const auto got = interruptInPlaceWrite(theirProfile, theirs, {"p.ini", "other.ini"}, [&] {
            fs::remove_all(theirs);
            fs::create_directory(theirs);
            writeBytes(theirProfile, kOld);
            link(theirProfile.c_str(), (theirs / "other.ini").c_str());
        });
        if (!got.found) GTEST_SKIP() << "no point of an in-place write left anything beside the profile";
        SCOPED_TRACE(got.what);
        fs::create_directory(mine);
        const std::string path = (mine / "p.ini").string();
        writeBytes(path, "a=1\r\n");
        if (twoNames) {
            ASSERT_EQ(link(path.c_str(), (mine / "p2.ini").c_str()), 0);
        }
        for (const auto& name : leftoversBeside(theirs, {"p.ini", "other.ini"})) fs::rename(theirs / name, mine / name);
        EXPECT_EQ(profileValue(path, "a"), "1");
        EXPECT_EQ(profileValue(path, "n"), "(fail)");
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "b", "2"), 0);
        EXPECT_BYTES(readFile(path), "a=1\r\nb=2\r\n");
        EXPECT_EQ(profileValue(path, "k00001"), "(fail)");
    }
}

// Guards against a journal left by a crash that outlives a later edit of the
// profile: the edit, in place or by an editor's save under a new file, wins
// over the old write the journal holds.
TEST(ProfileTrust, AStaleJournalNeverUndoesALaterEdit) {
    REQUIRE_CRASH_POINTS();
    for (const bool byRename : {false, true}) {
        SCOPED_TRACE(byRename ? "an editor saves by rename" : "an editor rewrites the file in place");
        TempDir dir;
        const fs::path folder = dir.path() / "p";
        const std::string path = (folder / "p.ini").string();
        const std::string other = (folder / "other.ini").string();
        const auto got = interruptInPlaceWrite(path, folder, {"p.ini", "other.ini"}, [&] {
            fs::remove_all(folder);
            fs::create_directory(folder);
            writeBytes(path, kOld);
            link(path.c_str(), other.c_str());
        });
        if (!got.found) GTEST_SKIP() << "no point of an in-place write left anything beside the profile";
        SCOPED_TRACE(got.what);
        const std::string edited = "edited=8\r\n";
        if (byRename) {
            const std::string saved = (folder / ".p.ini.swp").string();
            writeBytes(saved, edited);
            ASSERT_EQ(rename(saved.c_str(), path.c_str()), 0);
        } else {
            writeBytes(path, edited);
            ASSERT_EQ(readFile(other), edited);
        }
        EXPECT_EQ(profileValue(path, "edited"), "8");
        EXPECT_EQ(profileValue(path, "n"), "(fail)");
        EXPECT_EQ(QV_WriteCfg(path.c_str(), "x", "1"), 0);
        EXPECT_BYTES(readFile(path), edited + "x=1\r\n");
        EXPECT_EQ(profileValue(path, "edited"), "8");
        if (!byRename) {
            // One file: its other name sees the edit as well.
            EXPECT_EQ(profileValue(other, "edited"), "8");
            EXPECT_EQ(QV_WriteCfg(other.c_str(), "y", "1"), 0);
            EXPECT_BYTES(readFile(path), edited + "x=1\r\ny=1\r\n");
            EXPECT_EQ(allNamesIn(folder), (std::set<std::string>{"other.ini", "p.ini"}));
        }
    }
}

// Guards against writes through another name of a profile whose writer died
// part-way: reads through that name see a whole profile, and a write through
// it is kept, never undone by what the dead writer left.
TEST(ProfileTrust, AWriteThroughAnotherNameAfterACrashIsNeverLost) {
    REQUIRE_CRASH_POINTS();
    TempDir dir;
    const fs::path folder = dir.path() / "p";
    const std::string a = (folder / "a.ini").string();
    const std::string b = (folder / "b.ini").string();
    const auto got = interruptInPlaceWrite(a, folder, {"a.ini", "b.ini"}, [&] {
        fs::remove_all(folder);
        fs::create_directory(folder);
        writeBytes(a, kOld);
        link(a.c_str(), b.c_str());
    });
    SCOPED_TRACE(got.found ? got.what : "no point left anything beside the profile");
    EXPECT_EQ(qvtest::tornReadOf(b, {"0", "22222"}), "");
    ASSERT_EQ(QV_WriteCfg(b.c_str(), "viaB", "1"), 0);
    const std::string afterB = readFile(b);
    EXPECT_TRUE(afterB == kOld + "viaB=1\r\n" || afterB == kNew + "viaB=1\r\n") << afterB.size() << " bytes";
    // The next calls through the first name keep it.
    EXPECT_EQ(profileValue(a, "viaB"), "1");
    EXPECT_EQ(QV_WriteCfg(a.c_str(), "viaA", "1"), 0);
    EXPECT_EQ(profileValue(a, "viaB"), "1");
    const std::string last = readFile(a);
    EXPECT_TRUE(last == afterB + "viaA=1\r\n") << last.size() << " bytes";
    EXPECT_EQ(allNamesIn(folder), (std::set<std::string>{"a.ini", "b.ini"}));
}

// Guards against the owner's writes being undone, call after call, by what a
// group member's write that died part-way left in a sticky shared folder,
// which the owner may not remove.
TEST(ProfileTrust, AGroupMembersInterruptedWriteNeverUndoesTheOwnersWrites) {
    REQUIRE_OTHER_ACCOUNTS();
    REQUIRE_CRASH_POINTS();
    TempDir dir;
    const std::string shared = stickyFolder(dir);
    const std::string path = shared + "/p.ini";
    const Account member = qvtest::bobInStaff();
    const auto got = interruptInPlaceWrite(path, shared, {"p.ini"}, [&] {
        for (const auto& name : allNamesIn(shared)) fs::remove_all(fs::path(shared) / name);
        makeFile(path, kOld, qvtest::kAliceUid, qvtest::kStaffGid, 0664);
    }, &member);
    SCOPED_TRACE(got.found ? got.what : "no point of the member's write left anything beside the profile");
    const Account owner = qvtest::aliceInStaff();
    const ChildReport r = inChild(&owner, 3 * kWatchdogSeconds, [&] {
        std::string wrong;
        for (const char* key : {"k1", "k2", "k3"})
            wrong += complaint(QV_WriteCfg(path.c_str(), key, "1") == 0, std::string("the write of ") + key + " returned -1");
        for (const char* key : {"k1", "k2", "k3"})
            wrong += complaint(profileValue(path, key) == "1", std::string("a read lost ") + key);
        wrong += qvtest::tornReadOf(path, {"0", "22222"});
        return wrong;
    });
    EXPECT_TRUE(r.ok()) << r.text;
    const std::string now = readFile(path);
    const std::string mine = "k1=1\r\nk2=1\r\nk3=1\r\n";
    EXPECT_TRUE(now == kOld + mine || now == kNew + mine) << now.size() << " bytes";
}

// ------------------------------------------------------------ names planted beside a profile

enum class Kind { Fifo, Sparse, Empty0666, HardLinkToRootOnly, Symlink, Directory, Dangling, OwnNotes };

struct Planted {
    const char* suffix;  // after the profile's name
    Kind kind;
    const char* what;
};

void PrintTo(const Planted& p, std::ostream* out) { *out << p.suffix << " " << p.what; }

// Everything a party could notice changed about a name: what it is, which
// file, whose, its mode, size and room, and its bytes or link text.
struct Snapshot {
    bool present = false;
    mode_t mode = 0;
    ino_t inode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t links = 0;
    off_t size = 0;
    blkcnt_t blocks = 0;
    std::string bytes;
    bool operator==(const Snapshot& o) const {
        return present == o.present && mode == o.mode && inode == o.inode && uid == o.uid && gid == o.gid &&
               links == o.links && size == o.size && blocks == o.blocks && bytes == o.bytes;
    }
};

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
    if (!s.present) return out << "(absent)";
    return out << "mode " << std::oct << s.mode << std::dec << ", inode " << s.inode << ", uid " << s.uid << ", gid "
               << s.gid << ", " << s.links << " links, " << s.size << " bytes in " << s.blocks << " blocks, starting \""
               << s.bytes.substr(0, 40) << "\"";
}

Snapshot snapshot(const std::string& path) {
    Snapshot s;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return s;
    s.present = true;
    s.mode = info.st_mode;
    s.inode = info.st_ino;
    s.uid = info.st_uid;
    s.gid = info.st_gid;
    s.links = info.st_nlink;
    s.size = info.st_size;
    s.blocks = info.st_blocks;
    if (S_ISLNK(info.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n > 0) s.bytes.assign(target, static_cast<size_t>(n));
    } else if (S_ISREG(info.st_mode)) {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        char head[65536];
        const ssize_t n = fd >= 0 ? read(fd, head, sizeof head) : -1;
        if (n > 0) s.bytes.assign(head, static_cast<size_t>(n));
        if (fd >= 0) close(fd);
    }
    return s;
}

// A journal header that claims almost 2 GiB of content with a CRC that
// cannot match, on a file of that size that takes no room.
void makeSparseJournal(const std::string& path) {
    std::string header = "qvjrnl01";
    const uint32_t length = 0x7FFFFFF0u;
    for (int i = 0; i < 4; ++i) header += static_cast<char>((length >> (8 * i)) & 0xFF);
    header += "\xEF\xBE\xAD\xDE";
    writeBytes(path, header);
    ASSERT_EQ(truncate(path.c_str(), off_t{16} + length), 0);
}

class ProfileTrustPlanted : public ::testing::TestWithParam<Planted> {};

// Guards against names beside a profile that another party made first: none
// makes a call hang, none receives the profile's secret, none is changed or
// removed, and a write either succeeds or fails leaving the profile byte for
// byte (a planted draft or lock name may not even make it fail).
TEST_P(ProfileTrustPlanted, NeitherHangsNorLeaksNorIsChangedNorRemoved) {
    REQUIRE_OTHER_ACCOUNTS();
    const Planted& planted = GetParam();
    const bool journalName = std::strcmp(planted.suffix, ".qvjournal") == 0;
    struct Party {
        const char* what;
        bool asAlice;   // else the superuser writes alice's profile
        bool twoNames;  // a profile of two names is rewritten in place
    };
    const Party kParties[] = {
        {"its owner, replacing it", true, false},
        {"its owner, rewriting it in place", true, true},
        {"the superuser, rewriting it in place", false, true},
    };
    for (const Party& party : kParties) {
        SCOPED_TRACE(party.what);
        TempDir dir;
        const std::string shared = stickyFolder(dir);
        const std::string bobs = dir.file("bobs");
        fs::create_directory(bobs);
        ASSERT_EQ(chown(bobs.c_str(), qvtest::kBobUid, qvtest::kBobGid), 0);
        chmod(bobs.c_str(), 0777);
        const std::string rootOnly = dir.write("root-only.conf", "root-only=1\r\n");
        chmod(rootOnly.c_str(), 0600);
        const std::string path = shared + "/p.ini";
        const std::string before = "password=hunter2\r\n";
        makeFile(path, before, qvtest::kAliceUid, qvtest::kAliceGid, 0600);
        std::set<std::string> names = {"p.ini"};
        if (party.twoNames) {
            ASSERT_EQ(link(path.c_str(), (shared + "/p2.ini").c_str()), 0);
            names.insert("p2.ini");
        }
        const std::string name = path + planted.suffix;
        names.insert(fs::path(name).filename().string());
        const std::string bait = bobs + "/bait";
        const std::string nowhere = bobs + "/made-by-the-library";
        auto bobsIt = [&](const std::string& p) { ASSERT_EQ(lchown(p.c_str(), qvtest::kBobUid, qvtest::kBobGid), 0); };
        switch (planted.kind) {
            case Kind::Fifo:
                ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
                chmod(name.c_str(), 0666);
                bobsIt(name);
                break;
            case Kind::Sparse:
                makeSparseJournal(name);
                bobsIt(name);
                break;
            case Kind::Empty0666:
                makeFile(name, "", qvtest::kBobUid, qvtest::kBobGid, 0666);
                break;
            case Kind::HardLinkToRootOnly:
                // Where fs.protected_hardlinks is off (the kernel's default)
                // Bob may make this link himself.
                ASSERT_EQ(link(rootOnly.c_str(), name.c_str()), 0);
                break;
            case Kind::Symlink:
                makeFile(bait, qvtest::journalInPageLayout("password=evil\r\n"), qvtest::kBobUid, qvtest::kBobGid, 0666);
                ASSERT_EQ(symlink(bait.c_str(), name.c_str()), 0);
                bobsIt(name);
                break;
            case Kind::Directory:
                ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
                chmod(name.c_str(), 0777);
                bobsIt(name);
                break;
            case Kind::Dangling:
                ASSERT_EQ(symlink(nowhere.c_str(), name.c_str()), 0);
                bobsIt(name);
                break;
            case Kind::OwnNotes:
                makeFile(name, "my notes\r\n", qvtest::kAliceUid, qvtest::kAliceGid, 0644);
                break;
        }
        const Snapshot plantedBefore = snapshot(name);
        const Snapshot rootOnlyBefore = snapshot(rootOnly);
        const Snapshot baitBefore = snapshot(bait);
        const auto bobsBefore = allNamesIn(bobs);
        // The planted name is Bob's to lock as he likes, the user's own notes
        // his to read and so to lock shared (a pipe he leaves alone: an open
        // of his would give it a writer).
        std::vector<pid_t> holder;
        if (planted.kind != Kind::Fifo) holder = holdEveryLock(qvtest::bob(), {name});
        const Account a = qvtest::alice();
        const ChildReport r = inChild(party.asAlice ? &a : nullptr, kWatchdogSeconds, [&] {
            std::string wrong;
            const long long readBefore = qvtest::bytesReadSoFar();
            const std::string value = profileValue(path, "password");
            wrong += complaint(value == "hunter2", "a read gave password=" + value);
            const int written = QV_WriteCfg(path.c_str(), "password", "hunter3");
            const std::string now = readFile(path);
            if (written == 0) {
                wrong += complaint(now == "password=hunter3\r\n", "the write returned 0 but the profile holds " + now);
            } else {
                wrong += complaint(now == before, "the write returned -1 and changed the profile to " + now);
                // A journal's name may be refused; a draft or a lock is a
                // name of the library's own choosing, or none.
                wrong += complaint(journalName, "the write returned -1");
            }
            const std::string again = profileValue(path, "password");
            wrong += complaint(again == (written == 0 ? "hunter3" : "hunter2"), "the read after the write gave " + again);
            // The profile is a few bytes: a call that reads a planted file
            // whole reads far more.
            const long long read = qvtest::bytesReadSoFar() - readBefore;
            wrong += complaint(read < (1 << 24), "the calls read " + std::to_string(read) + " bytes");
            return wrong;
        });
        endParty(holder);
        EXPECT_TRUE(r.ok()) << r.text;
        EXPECT_EQ(snapshot(name), plantedBefore) << "the planted " << planted.suffix << " changed";
        EXPECT_EQ(snapshot(rootOnly), rootOnlyBefore) << "the file of the superuser's changed";
        EXPECT_EQ(snapshot(bait), baitBefore) << "the file the planted link leads to changed";
        EXPECT_EQ(allNamesIn(bobs), bobsBefore) << "a file was made where a planted link leads";
        EXPECT_EQ(allNamesIn(shared), names);
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, qvtest::kAliceUid);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        const std::string last = readFile(path);
        EXPECT_TRUE(last == before || last == "password=hunter3\r\n") << last;
    }
}

const Planted kPlanted[] = {
    {".qvjournal", Kind::Fifo, "Fifo"},
    {".qvjournal", Kind::Sparse, "Sparse2GiBWithAWrongCrc"},
    {".qvjournal", Kind::Empty0666, "Empty0666"},
    {".qvjournal", Kind::HardLinkToRootOnly, "HardLinkToARootOnlyFile"},
    {".qvjournal", Kind::Symlink, "SymlinkToAForgedJournal"},
    {".qvjournal", Kind::Directory, "Directory"},
    {".qvjournal", Kind::Dangling, "DanglingSymlink"},
    {".qvjournal", Kind::OwnNotes, "TheUsersOwnNotes"},
    {".qvnew", Kind::Fifo, "Fifo"},
    {".qvnew", Kind::Sparse, "Sparse2GiBWithAWrongCrc"},
    {".qvnew", Kind::Empty0666, "Empty0666"},
    {".qvnew", Kind::HardLinkToRootOnly, "HardLinkToARootOnlyFile"},
    {".qvnew", Kind::Symlink, "SymlinkToAForgedJournal"},
    {".qvnew", Kind::Directory, "Directory"},
    {".qvnew", Kind::Dangling, "DanglingSymlink"},
    {".qvnew", Kind::OwnNotes, "TheUsersOwnNotes"},
    {".qvlock", Kind::Fifo, "Fifo"},
    {".qvlock", Kind::Sparse, "Sparse2GiBWithAWrongCrc"},
    {".qvlock", Kind::Empty0666, "Empty0666"},
    {".qvlock", Kind::HardLinkToRootOnly, "HardLinkToARootOnlyFile"},
    {".qvlock", Kind::Symlink, "SymlinkToAForgedJournal"},
    {".qvlock", Kind::Directory, "Directory"},
    {".qvlock", Kind::Dangling, "DanglingSymlink"},
    {".qvlock", Kind::OwnNotes, "TheUsersOwnNotes"},
};

INSTANTIATE_TEST_SUITE_P(Names, ProfileTrustPlanted, ::testing::ValuesIn(kPlanted), [](const auto& tp) {
    return std::string(tp.param.suffix + 3) + tp.param.what;
});

// ------------------------------------------------------------ writers in processes

std::string keyOf(int writer, int k) { return "w" + std::to_string(writer) + "_k" + std::to_string(k); }
std::string valueOf(int writer, int k) { return std::to_string(writer * 1000 + k); }

// Sets keys keys of writer w through path, noting in results/<w> each one
// that returned 0.
int setKeys(const std::string& path, const std::string& results, int w, int keys) {
    std::ofstream done(results + "/" + std::to_string(w));
    for (int k = 0; k < keys; ++k)
        if (QV_WriteCfg(path.c_str(), keyOf(w, k).c_str(), valueOf(w, k).c_str()) == 0) done << k << "\n" << std::flush;
    return 0;
}

struct Kept {
    int succeeded = 0;
    int kept = 0;
    std::vector<std::string> lost;  // the first few
};

// Which of the writes that returned 0 the profile holds, each line once.
Kept keptWrites(const std::string& profile, const std::string& results, int writers) {
    std::map<std::string, int> lines;
    std::istringstream in(readFile(profile));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++lines[line];
    }
    Kept k;
    for (int w = 0; w < writers; ++w) {
        std::ifstream done(results + "/" + std::to_string(w));
        int key;
        while (done >> key) {
            ++k.succeeded;
            if (lines[keyOf(w, key) + "=" + valueOf(w, key)] == 1) {
                ++k.kept;
            } else if (k.lost.size() < 5) {
                k.lost.push_back(keyOf(w, key));
            }
        }
    }
    return k;
}

std::string resultsFolder(const TempDir& dir) {
    const std::string results = dir.file("results");
    fs::create_directory(results);
    chmod(results.c_str(), 0777);
    return results;
}

std::string lostText(const Kept& k) {
    std::string text;
    for (const auto& key : k.lost) text += key + " ";
    return text;
}

// Guards against writes lost while a clean-up job removes every other name
// in the profile's folder: each write that returned 0 is in the profile at
// the end.
TEST(ProfileTrust, ACleanUpJobBesideWritersInProcessesLosesNoSuccessfulWrite) {
    constexpr int kWriters = 4;
    constexpr int kKeys = 150;
    TempDir dir;
    const fs::path folder = dir.path() / "config";
    fs::create_directory(folder);
    const std::string path = (folder / "p.ini").string();
    writeBytes(path, "start=1\r\n");
    const std::string results = resultsFolder(dir);
    const auto cleaner = qvtest::startChildren(1, nullptr, [&](int) {
        for (;;) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec))
                if (entry.path().filename() != "p.ini") fs::remove_all(entry.path(), ec);
        }
        return 0;
    });
    const auto writers = qvtest::startChildren(kWriters, nullptr, [&](int w) { return setKeys(path, results, w, kKeys); });
    EXPECT_EQ(qvtest::waitChildren(writers), 0);
    for (const pid_t pid : cleaner) kill(pid, SIGKILL);
    qvtest::waitChildren(cleaner);
    const Kept k = keptWrites(path, results, kWriters);
    EXPECT_GT(k.succeeded, 0);
    EXPECT_EQ(k.kept, k.succeeded) << "lost, among others: " << lostText(k);
    EXPECT_EQ(profileValue(path, "start"), "1");
}

// Guards against two lock domains for one file: writers that reach the
// profile through a mode changed after its first write, beside a lock name
// another user planted and keeps changing, or through a symbolic link, all
// meet at one lock and lose no write.
TEST(ProfileTrust, WritersMeetAtOneLockWhateverTheyReachTheProfileThrough) {
    REQUIRE_OTHER_ACCOUNTS();
    constexpr int kKeys = 150;
    enum class Way { ModeChange, PlantedLock, Symlink };
    struct Case {
        const char* what;
        Way way;
    };
    const Case kCases[] = {
        {"made group-writable after its first write; a group member writes too", Way::ModeChange},
        {"a lock name planted by another user, who keeps changing its mode", Way::PlantedLock},
        {"a symbolic link to the profile", Way::Symlink},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string shared = stickyFolder(dir);
        const std::string path = shared + "/p.ini";
        const std::string results = resultsFolder(dir);
        std::set<std::string> names = {"p.ini"};
        const Account owner = qvtest::aliceInStaff();
        const Account member = qvtest::bobInStaff();
        std::vector<pid_t> others;
        std::vector<pid_t> writers;
        auto writeAs = [&](const Account* who, const std::string& through, int w) {
            auto more = qvtest::startChildren(1, who, [&, through, w](int) { return setKeys(through, results, w, kKeys); });
            writers.insert(writers.end(), more.begin(), more.end());
        };
        if (c.way == Way::ModeChange) {
            const ChildReport made = inChild(&owner, kWatchdogSeconds, [&] {
                return complaint(QV_WriteCfg(path.c_str(), "start", "1") == 0, "the first write returned -1");
            });
            ASSERT_TRUE(made.ok()) << made.text;
            ASSERT_EQ(chown(path.c_str(), qvtest::kAliceUid, qvtest::kStaffGid), 0);
            ASSERT_EQ(chmod(path.c_str(), 0664), 0);
            writeAs(&owner, path, 0);
            writeAs(&member, path, 1);
        } else if (c.way == Way::PlantedLock) {
            makeFile(path, "start=1\r\n", qvtest::kAliceUid, qvtest::kAliceGid, 0644);
            const std::string lock = path + ".qvlock";
            makeFile(lock, "", qvtest::kBobUid, qvtest::kBobGid, 0666);
            names.insert("p.ini.qvlock");
            const Account b = qvtest::bob();
            others = qvtest::startChildren(1, &b, [&](int) {
                for (int i = 0;; ++i) {
                    chmod(lock.c_str(), i % 2 ? 0666 : 0644);
                    usleep(200);
                }
                return 0;
            });
            writeAs(&owner, path, 0);
            writeAs(&owner, path, 1);
        } else {
            makeFile(path, "start=1\r\n", qvtest::kAliceUid, qvtest::kAliceGid, 0644);
            const std::string link = shared + "/current.ini";
            ASSERT_EQ(symlink("p.ini", link.c_str()), 0);
            ASSERT_EQ(lchown(link.c_str(), qvtest::kAliceUid, qvtest::kAliceGid), 0);
            names.insert("current.ini");
            writeAs(&owner, path, 0);
            writeAs(&owner, link, 1);
        }
        EXPECT_EQ(qvtest::waitChildren(writers), 0);
        for (const pid_t pid : others) kill(pid, SIGKILL);
        qvtest::waitChildren(others);
        const Kept k = keptWrites(path, results, 2);
        EXPECT_GT(k.succeeded, 0);
        EXPECT_EQ(k.kept, k.succeeded) << "lost, among others: " << lostText(k);
        EXPECT_EQ(profileValue(path, "start"), "1");
        EXPECT_EQ(allNamesIn(shared), names);
    }
}

// ------------------------------------------------------------ nothing stays beside a profile

// Guards against names that outlive a call: after any read or write, failed
// or not, the profile's folder holds the profile's own names and nothing
// else.
TEST(ProfileTrust, NoNameIsLeftBesideAProfileAfterAnyCall) {
    struct Case {
        const char* what;
        bool twoNames;  // other.ini is a second name of p.ini
        bool exists;    // p.ini is there before the call
        bool asAlice;   // the call is alice's, on a profile of the superuser's
        bool creates;   // p.ini is there after the call though not before
        std::function<bool(const std::string&, const std::string&)> call;  // (p.ini, other.ini): as expected
    };
    auto read = [](const std::string& p, const std::string&) { return profileValue(p, "a") == "1"; };
    const Case kCases[] = {
        {"a read of a missing profile", false, false, false, false,
         [](const std::string& p, const std::string&) { return profileValue(p, "a") == "(fail)"; }},
        {"a delete on a missing profile", false, false, false, false,
         [](const std::string& p, const std::string&) { return QV_WriteCfg(p.c_str(), "a", nullptr) == -1; }},
        {"a write that creates the profile", false, false, false, true,
         [](const std::string& p, const std::string&) { return QV_WriteCfg(p.c_str(), "a", "1") == 0; }},
        {"a read", false, true, false, false, read},
        {"a read of the key list", false, true, false, false,
         [](const std::string& p, const std::string&) {
             char* out = nullptr;
             const bool got = QV_ReadCfg(p.c_str(), nullptr, &out) == QV_OK;
             if (got) QV_DebugFree(out, __FILE__, __LINE__);
             return got;
         }},
        {"a write that replaces the profile", false, true, false, false,
         [](const std::string& p, const std::string&) { return QV_WriteCfg(p.c_str(), "b", "2") == 0; }},
        {"a write in place", true, true, false, false,
         [](const std::string& p, const std::string&) { return QV_WriteCfg(p.c_str(), "b", "2") == 0; }},
        {"a read through the other name", true, true, false, false,
         [](const std::string&, const std::string& o) { return profileValue(o, "a") == "1"; }},
        {"a refused write", false, true, false, false,
         [](const std::string& p, const std::string&) { return QV_WriteCfg(p.c_str(), " k", "1") == -1; }},
        {"a delete of an absent key, which returns -1 in a file without a header", false, true, false, false,
         [](const std::string& p, const std::string&) { return QV_WriteCfg(p.c_str(), "absent", nullptr) == -1; }},
        {"a delete of an absent key in place", true, true, false, false,
         [](const std::string& p, const std::string&) { return QV_WriteCfg(p.c_str(), "absent", nullptr) == -1; }},
        {"a write by a user who may not write the profile", false, true, true, false,
         [](const std::string& p, const std::string&) { return QV_WriteCfg(p.c_str(), "b", "2") == -1; }},
        {"a read by a user who may only read the profile", false, true, true, false, read},
        {"a read in place by a user who may only read the profile", true, true, true, false, read},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.asAlice && !qvtest::mayActAsOthers()) continue;
        TempDir dir;
        const fs::path folder = dir.path() / "config";
        fs::create_directory(folder);
        // Open to everybody, so that nothing but the library's own choice
        // keeps a name from being made there.
        chmod(dir.path().c_str(), 0755);
        chmod(folder.c_str(), 0777);
        const std::string path = (folder / "p.ini").string();
        const std::string other = (folder / "other.ini").string();
        std::set<std::string> names;
        if (c.exists) {
            writeBytes(path, "a=1\r\n");
            chmod(path.c_str(), 0644);
            names.insert("p.ini");
        }
        if (c.twoNames) {
            ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
            names.insert("other.ini");
        }
        if (c.asAlice) {
            const Account a = qvtest::alice();
            const ChildReport r =
                inChild(&a, kWatchdogSeconds, [&] { return complaint(c.call(path, other), "the call's result"); });
            EXPECT_TRUE(r.ok()) << r.text;
        } else {
            EXPECT_TRUE(c.call(path, other));
        }
        if (c.creates) names.insert("p.ini");
        EXPECT_EQ(allNamesIn(folder), names);
    }
}

// ------------------------------------------------------------ parties that may only read

// Guards against a party that may only read a profile stopping its writers.
// Locks on the folder and on whatever lies beside the profile stop no write.
// The profile itself it may lock as a reader, which any lock of the file's
// own meets: a write then waits at most the bound and either goes through or
// leaves the profile byte for byte, reads go on, and once the party lets go
// the next write goes through.
TEST(ProfileTrust, AReadOnlyPartyNeverStopsWriters) {
    REQUIRE_OTHER_ACCOUNTS();
    struct Case {
        const char* what;
        bool onTheProfiles;  // else on the folder and everything beside the profiles
    };
    const Case kCases[] = {
        {"locks on the folder and on every name beside the profiles", false},
        {"locks on the profiles themselves", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        chmod(dir.path().c_str(), 0755);
        const fs::path folder = dir.path() / "home";
        fs::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), qvtest::kAliceUid, qvtest::kAliceGid), 0);
        chmod(folder.c_str(), 0755);
        const std::string replaced = (folder / "p.ini").string();
        const std::string inPlace = (folder / "q.ini").string();
        makeFile(replaced, "a=1\r\n", qvtest::kAliceUid, qvtest::kAliceGid, 0644);
        makeFile(inPlace, "a=1\r\n", qvtest::kAliceUid, qvtest::kAliceGid, 0644);
        ASSERT_EQ(link(inPlace.c_str(), (folder / "q2.ini").c_str()), 0);
        const std::set<std::string> profiles = {"p.ini", "q.ini", "q2.ini"};
        const Account owner = qvtest::alice();
        // A first write of each, so that whatever a write keeps beside a
        // profile is there for the party to lock too.
        const ChildReport first = inChild(&owner, kWatchdogSeconds, [&] {
            return complaint(QV_WriteCfg(replaced.c_str(), "a", "1") == 0 && QV_WriteCfg(inPlace.c_str(), "a", "1") == 0,
                             "a first write returned -1");
        });
        ASSERT_TRUE(first.ok()) << first.text;
        std::vector<std::string> locked;
        if (!c.onTheProfiles) locked.push_back(folder.string());
        for (const auto& name : allNamesIn(folder))
            if ((profiles.count(name) != 0) == c.onTheProfiles) locked.push_back((folder / name).string());
        const auto party = holdEveryLock(qvtest::bob(), locked);
        const ChildReport r = inChild(&owner, 3 * kWatchdogSeconds, [&] {
            std::string wrong;
            for (const std::string* p : {&replaced, &inPlace}) {
                const std::string name = fs::path(*p).filename().string();
                for (const char* key : {"b", "c", "d"}) {
                    const std::string before = readFile(*p);
                    const int written = QV_WriteCfg(p->c_str(), key, "1");
                    if (written != 0 && !c.onTheProfiles)
                        wrong += "the write of " + std::string(key) + " to " + name + " returned -1; ";
                    if (written != 0)
                        wrong += complaint(readFile(*p) == before, "a write that returned -1 changed " + name);
                    wrong += complaint(profileValue(*p, "a") == "1", "a read of " + name + " did not go on");
                }
            }
            return wrong;
        });
        endParty(party);
        EXPECT_TRUE(r.ok()) << r.text;
        if (c.onTheProfiles) {
            const ChildReport after = inChild(&owner, kWatchdogSeconds, [&] {
                return complaint(QV_WriteCfg(replaced.c_str(), "e", "1") == 0 && QV_WriteCfg(inPlace.c_str(), "e", "1") == 0,
                                 "a write after the party let go returned -1");
            });
            EXPECT_TRUE(after.ok()) << after.text;
            EXPECT_EQ(profileValue(replaced, "e"), "1");
            EXPECT_EQ(profileValue(inPlace, "e"), "1");
        } else {
            EXPECT_BYTES(readFile(replaced), "a=1\r\nb=1\r\nc=1\r\nd=1\r\n");
            EXPECT_BYTES(readFile(inPlace), "a=1\r\nb=1\r\nc=1\r\nd=1\r\n");
        }
    }
}

// Guards against torn reads by a reader whom an access list alone lets read
// the profile: while the profile is rewritten in place again and again, by a
// group member (who may not give a new file the owner's name) or by the
// superuser through one of its two names, each read sees a whole profile.
TEST(ProfileTrust, AReaderAdmittedByAnAccessListAloneNeverSeesATornProfile) {
    REQUIRE_OTHER_ACCOUNTS();
    if (std::system("command -v setfacl >/dev/null 2>&1") != 0) GTEST_SKIP() << "setfacl is not installed";
    constexpr int kWrites = 400;
    struct Case {
        const char* what;
        bool byMember;  // else the superuser, through a profile of two names
    };
    const Case kCases[] = {{"a group member rewrites it", true}, {"the superuser rewrites a profile of two names", false}};
    int writesDone = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string shared = stickyFolder(dir);
        const std::string path = shared + "/p.ini";
        makeFile(path, kOld, qvtest::kAliceUid, qvtest::kStaffGid, 0660);
        if (!c.byMember) {
            ASSERT_EQ(link(path.c_str(), (shared + "/p2.ini").c_str()), 0);
        }
        if (std::system(("setfacl -m u:" + std::to_string(qvtest::kNobodyUid) + ":r " + path + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "this file system takes no access list";
        const Account nobody{qvtest::kNobodyUid, qvtest::kNobodyUid, {qvtest::kNobodyUid}};
        const ChildReport admitted = inChild(&nobody, kWatchdogSeconds, [&] {
            return complaint(profileValue(path, "k00001") == "v000000001", "the list does not admit the reader");
        });
        ASSERT_TRUE(admitted.ok()) << admitted.text;
        const std::string results = resultsFolder(dir);
        const std::string stop = results + "/stop";
        constexpr int kReaders = 3;
        const auto readers = qvtest::startChildren(kReaders, &nobody, [&](int i) {
            long reads = 0;
            long torn = 0;
            std::string first;
            while (access(stop.c_str(), F_OK) != 0) {
                const std::string wrong = qvtest::tornReadOf(path, {"0", "22222"});
                ++reads;
                if (!wrong.empty()) {
                    ++torn;
                    if (first.empty()) first = wrong.substr(0, 200);
                }
            }
            std::ofstream(results + "/" + std::to_string(i)) << reads << " " << torn << " " << first;
            return 0;
        });
        // A write the library refuses to make in place is no torn read; the
        // writes that went through are counted.
        const Account member = qvtest::bobInStaff();
        const ChildReport written = inChild(c.byMember ? &member : nullptr, 6 * kWatchdogSeconds, [&] {
            int done = 0;
            for (int i = 0; i < kWrites; ++i)
                if (QV_WriteCfg(path.c_str(), "n", i % 2 ? "0" : "22222") == 0) ++done;
            std::ofstream(results + "/written") << done;
            return std::string();
        });
        writeBytes(stop, "");
        EXPECT_EQ(qvtest::waitChildren(readers), 0);
        EXPECT_TRUE(written.ok()) << written.text;
        int done = 0;
        std::ifstream(results + "/written") >> done;
        writesDone += done;
        long reads = 0;
        long torn = 0;
        std::string first;
        for (int i = 0; i < kReaders; ++i) {
            std::ifstream in(results + "/" + std::to_string(i));
            long r = 0, t = 0;
            in >> r >> t;
            reads += r;
            torn += t;
            std::string rest;
            std::getline(in, rest);
            if (first.empty()) first = rest;
        }
        EXPECT_GT(reads, 0);
        EXPECT_EQ(torn, 0) << "of " << reads << " rounds of reads during " << done << " rewrites; the first: " << first;
    }
    EXPECT_GT(writesDone, 0) << "no rewrite went through: nothing was read during one";
}

}  // namespace

#endif
