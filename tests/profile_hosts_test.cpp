// SPDX-License-Identifier: MIT
// Profiles in the places hosts put them: a host that forks while another of
// its threads writes, a profile bind-mounted as a single file as containers
// mount configuration files, and one file under several names whose writer
// died half-way through a copy over it.
#include <QVAPI.h>

#include "support/accounts.h"
#include "support/crash_points.h"
#include "support/profile_files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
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
constexpr int kWatchdogSeconds = 30;

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file a path names: its device and number.
struct Identity {
    dev_t device = 0;
    ino_t file = 0;
    bool operator==(const Identity& o) const { return device == o.device && file == o.file; }
};

Identity identityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {info.st_dev, info.st_ino};
}

// ------------------------------------------------------------ a forking host

// Whether a process is still there and not yet ended (a zombie has ended).
bool stillRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits up to milliseconds for fd to have something to read.
bool readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) > 0;
}

// Threads of the host that write the profile in a loop.
constexpr int kHostWriters = 3;

// A host that writes a profile in a loop in some threads while another
// thread forks child after child, each of which only waits, holding whatever
// descriptors the host had at its fork. The host is killed right after its
// last fork, in the middle of a write; its children live on until the
// scenario ends, or until they are let go, when each makes a write of its
// own on the profile and reports its result. Every process of it is ended
// with its process group at the end.
class KilledForkingHost {
public:
    KilledForkingHost(const std::string& path, int children) {
        int report[2], go[2], results[2];
        if (::pipe(report) != 0 || ::pipe(go) != 0 || ::pipe(results) != 0) {
            problem = "no pipe";
            return;
        }
        std::fflush(nullptr);
        host_ = ::fork();
        if (host_ == 0) {
            ::close(report[0]);
            ::close(go[1]);
            ::close(results[0]);
            runHost(path, children, report[1], go[0], results[1]);
        }
        ::close(report[1]);
        ::close(go[0]);
        ::close(results[1]);
        go_ = go[1];
        results_ = results[0];
        if (host_ < 0) {
            problem = "no fork";
            ::close(report[0]);
            return;
        }
        ::setpgid(host_, host_);
        int status = 0;
        if (::waitpid(host_, &status, 0) != host_ || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
            problem = "the host was not killed";
        pid_t child = 0;
        while (readable(report[0], 0) && ::read(report[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child))
            children_.push_back(child);
        ::close(report[0]);
        if (static_cast<int>(children_.size()) < children)
            problem = "the host forked " + std::to_string(children_.size()) + " children only";
    }

    ~KilledForkingHost() {
        if (go_ >= 0) ::close(go_);
        if (results_ >= 0) ::close(results_);
        if (host_ > 0) ::kill(-host_, SIGKILL);
        // Orphans, reaped by whoever took them over; gone once their
        // descriptors are (a zombie holds none).
        for (const pid_t child : children_)
            for (int waited = 0; waited < 1000 && stillRunning(child); ++waited) ::usleep(1000);
    }

    KilledForkingHost(const KilledForkingHost&) = delete;
    KilledForkingHost& operator=(const KilledForkingHost&) = delete;

    // How many of the children have ended: none should, until they are let go.
    int childrenGone() const {
        int gone = 0;
        for (const pid_t child : children_)
            if (!stillRunning(child)) ++gone;
        return gone;
    }

    int childCount() const { return static_cast<int>(children_.size()); }

    // Lets every child make its write; how many reported -1 (or did not
    // report within the watchdog's time).
    int failedChildWrites() {
        ::close(go_);
        go_ = -1;
        int failed = 0;
        for (int i = 0; i < childCount(); ++i) {
            char result = 1;
            if (!readable(results_, kWatchdogSeconds * 1000) || ::read(results_, &result, 1) != 1) {
                failed += childCount() - i;
                break;
            }
            if (result != 0) ++failed;
        }
        return failed;
    }

    std::string problem;

private:
    // Runs in the host process, until it is killed.
    [[noreturn]] static void runHost(const std::string& path, int children, int report, int go, int results) {
        ::setpgid(0, 0);
        // Never outlives the test, whatever becomes of the test.
        ::alarm(kWatchdogSeconds * 2);
        // Writers that take turns on the profile: one of them holds its lock
        // at almost any moment.
        static std::atomic<unsigned> writes{0};
        for (int w = 0; w < kHostWriters; ++w) {
            std::thread writer([&path, w] {
                char value[32];
                for (unsigned i = 0;; ++i) {
                    std::snprintf(value, sizeof value, "%d.%u", w, i);
                    (void)QV_WriteCfg(path.c_str(), "n", value);
                    ++writes;
                }
            });
            writer.detach();
        }
        // The forks come while the writers go from write to write.
        while (writes < 2 * kHostWriters) std::this_thread::yield();
        for (int i = 0; i < children; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "child%d", i);
            const pid_t pid = ::fork();
            if (pid == 0) runChild(path.c_str(), key, go, results);
            if (pid < 0 || ::write(report, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) _exit(1);
        }
        // Killed right after its last fork: a write in another thread is then
        // under way, and the child just forked holds what the host held.
        ::kill(::getpid(), SIGKILL);
        for (;;) ::pause();
    }

    // Runs in a child of the host: waits until it is let go (the test closes
    // the one writing end of go), then writes once and reports the result.
    [[noreturn]] static void runChild(const char* path, const char* key, int go, int results) {
        ::alarm(kWatchdogSeconds * 3);
        char byte;
        while (::read(go, &byte, 1) > 0) {
        }
        const char result = QV_WriteCfg(path, key, "1") == 0 ? 0 : 1;
        if (::write(results, &result, 1) != 1) _exit(2);
        _exit(0);
    }

    pid_t host_ = -1;
    int go_ = -1;
    int results_ = -1;
    std::vector<pid_t> children_;
};

// Enough children for some to be forked in the middle of a write.
constexpr int kChildren = 16;
// Each round kills the host at another moment.
constexpr int kRounds = 2;
// Large enough that a write takes a while.
const std::string kForkedStart = "a=1\r\n" + BigProfile::with("0");

// The lines of kForkedStart that a read through path does not give back,
// of every 37th and the last: empty when it is whole.
std::string linesLost(const std::string& path) {
    std::vector<int> lines;
    for (int i = 0; i < BigProfile::kLines; i += 37) lines.push_back(i);
    lines.push_back(BigProfile::kLines - 1);
    std::string lost;
    for (const int i : lines)
        if (profileValue(path, BigProfile::key(i).c_str()) != BigProfile::value(i)) lost += BigProfile::key(i) + " ";
    return lost;
}

// Whether bytes are kForkedStart as the host's writes leave it (a=1, then n
// of some value, then every line), with added at its end. Read as bytes: a
// read of the library's might wait for a lock left held.
bool wholeForkedProfile(const std::string& bytes, const std::string& added) {
    std::string tail;
    for (int i = 0; i < BigProfile::kLines; ++i) tail += BigProfile::line(i);
    tail += added;
    const std::string head = "a=1\r\nn=";
    if (bytes.size() < head.size() + tail.size() || bytes.compare(0, head.size(), head) != 0 ||
        bytes.compare(bytes.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string n = bytes.substr(head.size(), bytes.size() - tail.size() - head.size());
    return n.size() > 2 && n.find("\r\n") == n.size() - 2;
}

// The host's profile: of one name, replaced by each write, or with a second
// name, so that each write copies over it in place.
struct ForkedProfile {
    const char* what;
    bool twoNames;
};

const ForkedProfile kForkedProfiles[] = {{"a profile of one name", false}, {"a profile of two names", true}};

// The profile at the start of a round; its names, in names.
std::string makeForkedProfile(const TempDir& dir, const ForkedProfile& shape, std::set<std::string>& names) {
    const std::string path = dir.write("p.ini", kForkedStart);
    names = {"p.ini"};
    if (shape.twoNames && ::link(path.c_str(), dir.file("p2.ini").c_str()) == 0) names.insert("p2.ini");
    return path;
}

// Guards against a child of a host holding the host's lock of the profile:
// the lock belongs to the open file, which a fork shares, so once the host
// died in the middle of a write every other writer would wait for a child
// that only sleeps. Writers in other processes go on, each within the
// library's bound, while the children still sleep.
TEST(ProfileForkedHost, ChildrenOfAWriterKilledMidCallHoldNoLock) {
    for (int run = 0; run < kRounds * 2; ++run) {
        const ForkedProfile& shape = kForkedProfiles[run % 2];
        SCOPED_TRACE(std::string(shape.what) + ", round " + std::to_string(run / 2 + 1));
        TempDir dir;
        std::set<std::string> names;
        const std::string path = makeForkedProfile(dir, shape, names);
        KilledForkingHost host(path, kChildren);
        ASSERT_EQ(host.problem, "");
        const ChildReport r = inChild(nullptr, kWatchdogSeconds, [&] {
            std::string wrong;
            for (const char* value : {"1", "2", "3"}) {
                if (QV_WriteCfg(path.c_str(), "after", value) == 0) continue;
                return std::string("the write of after=") + value + " returned -1";
            }
            wrong += complaint(profileValue(path, "after") == "3", "a read gave after=" + profileValue(path, "after"));
            wrong += complaint(profileValue(path, "a") == "1", "a read gave a=" + profileValue(path, "a"));
            return wrong;
        });
        EXPECT_TRUE(r.ok()) << r.text << " (" << host.childCount() << " children)";
        const std::string now = readFile(path);
        EXPECT_TRUE(wholeForkedProfile(now, "after=3\r\n")) << "holds " << briefly(now);
        // What the host's write left is gone with the next writes: no child
        // keeps it in use.
        EXPECT_EQ(allNamesIn(dir.path()), names);
        // The writes above met the children as they were at the host's death.
        EXPECT_EQ(host.childrenGone(), 0);
    }
}

// Guards against a child forked in the middle of a profile call being unable
// to use the library: whatever the host held then, the child holds nothing
// and writes the profile itself at once, once the host has died in the
// middle of a write.
TEST(ProfileForkedHost, ChildrenForkedMidCallWriteTheProfileThemselves) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps no fork handlers: a child forked while "
                    "another thread allocates waits for ever in its first malloc";
#endif
    for (int run = 0; run < kRounds * 2; ++run) {
        const ForkedProfile& shape = kForkedProfiles[run % 2];
        SCOPED_TRACE(std::string(shape.what) + ", round " + std::to_string(run / 2 + 1));
        TempDir dir;
        std::set<std::string> names;
        const std::string path = makeForkedProfile(dir, shape, names);
        KilledForkingHost host(path, kChildren);
        ASSERT_EQ(host.problem, "");
        const int children = host.childCount();
        EXPECT_EQ(host.failedChildWrites(), 0) << "of " << children << " children";
        // Every child's key, beside the host's.
        EXPECT_EQ(profileValue(path, "a"), "1");
        int missing = 0;
        for (int i = 0; i < children; ++i)
            if (profileValue(path, ("child" + std::to_string(i)).c_str()) != "1") ++missing;
        EXPECT_EQ(missing, 0) << "of " << children << " children's keys";
        EXPECT_EQ(linesLost(path), "");
        EXPECT_EQ(allNamesIn(dir.path()), names);
    }
}

// A large profile before and after a write of n=22222, in which a copy over
// it cut short shows.
const std::string kOld = BigProfile::with("0");
const std::string kNew = BigProfile::with("22222");

// What a read through path gives of a profile that may be torn: empty when
// it is one whole profile with n=0 or n=22222, or (where refusing is
// allowed) when every read of it refuses.
std::string tornOrRefused(const std::string& path, bool mayRefuse) {
    const std::string torn = qvtest::tornReadOf(path, {"0", "22222"});
    if (torn.empty() || !mayRefuse) return torn;
    for (const int i : BigProfile::linesAtBlockEdges("0", "22222"))
        if (profileValue(path, BigProfile::key(i).c_str()) != "(fail)") return torn;
    return profileValue(path, "n") == "(fail)" ? "" : torn;
}

// ------------------------------------------------------------ a bind-mounted profile

// Puts file over onto (a file too) in a mount namespace of the calling
// process's own, whose mounts no other process sees; a user namespace of its
// own first where this user may not make mounts. Empty when done, else why not.
std::string bindMountPrivately(const std::string& file, const std::string& onto) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("this process may not have a mount namespace of its own (unshare: ") +
                   std::strerror(errno) + ")";
        // The same user inside, with the power to mount there.
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("the mounts cannot be made private (mount: ") + std::strerror(errno) + ")";
    if (::mount(file.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("a file cannot be bind-mounted here (mount: ") + std::strerror(errno) + ")";
    return "";
}

// Why this machine lets no test bind-mount a file; empty where it does.
const std::string& whyNoBindMount() {
    static const std::string why = [] {
        TempDir dir;
        const std::string file = dir.write("file", "x");
        const std::string onto = dir.write("onto", "");
        const ChildReport r = inChild(nullptr, kWatchdogSeconds, [&] {
            const std::string problem = bindMountPrivately(file, onto);
            if (!problem.empty()) return problem;
            return readFile(onto) == "x" ? std::string() : std::string("the mount shows another file");
        });
        return r.ok() ? std::string() : r.text;
    }();
    return why;
}

#define REQUIRE_BIND_MOUNTS()                                   \
    do {                                                        \
        if (!whyNoBindMount().empty()) GTEST_SKIP() << whyNoBindMount(); \
    } while (0)

// The host's profile, and the file in another folder that it is mounted
// over inside the test's namespace, as a container sees its configuration.
struct MountedProfile {
    explicit MountedProfile(const TempDir& dir, const std::string& bytes)
        : hostFolder(dir.path() / "host"), boxFolder(dir.path() / "box") {
        fs::create_directory(hostFolder);
        fs::create_directory(boxFolder);
        host = (hostFolder / "app.ini").string();
        mounted = (boxFolder / "app.ini").string();
        writeBytes(host, bytes);
        writeBytes(mounted, "");
    }
    // Both names, each with what a failure calls it.
    std::vector<std::pair<const char*, const std::string*>> names() const {
        return {{"the mount point", &mounted}, {"the host's name", &host}};
    }
    fs::path hostFolder;
    fs::path boxFolder;
    std::string host;
    std::string mounted;
};

const std::string kMountedStart = "; host's settings\r\na=1\r\n[net]\r\nport=80\r\n";

// Guards against a profile that cannot be replaced by rename (a bind mount
// gives EBUSY) refusing every write: it is rewritten in place, so the host
// sees each write under its own name in the same file, and nothing is left
// beside either name.
TEST(ProfileBindMounted, WritesThroughTheMountPointAreMadeInPlaceAndReadThroughBothNames) {
    REQUIRE_BIND_MOUNTS();
    TempDir dir;
    const MountedProfile p(dir, kMountedStart);
    const Identity file = identityOf(p.host);
    const ChildReport r = inChild(nullptr, kWatchdogSeconds, [&] {
        std::string wrong = bindMountPrivately(p.host, p.mounted);
        if (!wrong.empty()) return "no mount: " + wrong;
        for (const char* value : {"1", "2", "3"}) {
            const std::string at = std::string(" (n=") + value + ")";
            const std::string expected = "; host's settings\r\na=1\r\nn=" + std::string(value) + "\r\n[net]\r\nport=80\r\n";
            wrong += complaint(QV_WriteCfg(p.mounted.c_str(), "n", value) == 0, "the write returned -1" + at);
            for (const auto& [label, name] : p.names())
                wrong += complaint(profileValue(*name, "n") == value,
                                   std::string("a read through ") + label + " gave n=" + profileValue(*name, "n") + at);
            wrong += complaint(readFile(p.host) == expected, "the host's file holds " + briefly(readFile(p.host)) + at);
            wrong += complaint(identityOf(p.host) == file, "the host's name names another file" + at);
        }
        // A delete through the mount point as well.
        wrong += complaint(QV_WriteCfg(p.mounted.c_str(), "a", nullptr) == 0, "the delete returned -1");
        wrong += complaint(profileValue(p.host, "a") == "(fail)", "the host still reads a=" + profileValue(p.host, "a"));
        wrong += complaint(profileValue(p.mounted, "n") == "3", "after the delete n=" + profileValue(p.mounted, "n"));
        for (const auto& [label, name] : p.names())
            for (const auto& left : allNamesIn(fs::path(*name).parent_path()))
                if (left != "app.ini") wrong += std::string("left beside ") + label + ": " + left + "; ";
        return wrong;
    });
    EXPECT_TRUE(r.ok()) << r.text;
    EXPECT_EQ(readFile(p.host), "; host's settings\r\nn=3\r\n[net]\r\nport=80\r\n");
}

// Guards against reads that fail through the mounted name once the host
// replaced its file: the mount still shows a whole file, which opens and
// reads, and a read of it succeeds however its final path looks.
TEST(ProfileBindMounted, AfterAWriteThroughTheHostsNameTheMountedNameStillReads) {
    REQUIRE_BIND_MOUNTS();
    TempDir dir;
    const MountedProfile p(dir, "n=1\r\n" + kMountedStart);
    const ChildReport r = inChild(nullptr, kWatchdogSeconds, [&] {
        std::string wrong = bindMountPrivately(p.host, p.mounted);
        if (!wrong.empty()) return "no mount: " + wrong;
        wrong += complaint(QV_WriteCfg(p.host.c_str(), "n", "2") == 0, "the write through the host's name returned -1");
        wrong += complaint(profileValue(p.host, "n") == "2", "the host's name reads n=" + profileValue(p.host, "n"));
        // The mount shows the file as it was at the mount or as the host
        // made it, whole either way.
        const std::string mountedBytes = readFile(p.mounted);
        const std::string n = profileValue(p.mounted, "n");
        wrong += complaint(n == "1" || n == "2", "the mounted name reads n=" + n + " from " + briefly(mountedBytes));
        wrong += complaint(profileValue(p.mounted, "a") == "1", "the mounted name reads a=" + profileValue(p.mounted, "a"));
        char* list = nullptr;
        const bool listed = QV_ReadCfg(p.mounted.c_str(), nullptr, &list) == QV_OK;
        wrong += complaint(listed && std::strcmp(list, "n") == 0, "the mounted name lists no keys");
        if (list != nullptr) QV_DebugFree(list, __FILE__, __LINE__);
        wrong += complaint(readFile(p.mounted) == mountedBytes, "a read changed the mounted file");
        return wrong;
    });
    EXPECT_TRUE(r.ok()) << r.text;
}

// Guards against a torn profile after a writer through the mount point died
// in the middle of its copy in place: the mount point's name reads it whole
// at once, the host's name (in a folder without what the writer left) whole
// or not at all, and the next write through the mount point keeps every key.
TEST(ProfileBindMounted, AWriterKilledMidCopyThroughTheMountPointLeavesBothNamesWhole) {
    REQUIRE_BIND_MOUNTS();
    if (!qvtest::crashPointsAvailable()) GTEST_SKIP() << qvtest::whyNoCrashPoints();
    TempDir dir;
    const MountedProfile p(dir, kOld);
    // Every point of the write is tried in the child, a strace run each.
    const ChildReport r = inChild(nullptr, 3 * kWatchdogSeconds, [&] {
        std::string wrong = bindMountPrivately(p.host, p.mounted);
        if (!wrong.empty()) return "no mount: " + wrong;
        auto leftovers = [&] {
            std::vector<fs::path> left;
            for (const fs::path* folder : {&p.hostFolder, &p.boxFolder})
                for (const auto& name : allNamesIn(*folder))
                    if (name != "app.ini") left.push_back(*folder / name);
            return left;
        };
        const qvtest::WriterCall call{p.mounted, "n", "22222"};
        const auto got = qvtest::interruptWrite(call, [&] {
            // Afresh in the same file, which the mount shows.
            for (const auto& name : leftovers()) fs::remove_all(name);
            writeBytes(p.host, kOld);
        }, [&] {
            if (leftovers().empty()) return Left::Nothing;
            const std::string now = readFile(p.host);
            const bool cut = now.compare(0, 9, "n=22222\r\n") == 0 && now != kNew;
            return cut ? Left::TornWithLeftover : Left::Leftover;
        });
        const std::string mountedRead = qvtest::tornReadOf(p.mounted, {"0", "22222"});
        wrong += complaint(mountedRead.empty(), "a read through the mount point gave " + mountedRead);
        const std::string hostRead = tornOrRefused(p.host, true);
        wrong += complaint(hostRead.empty(), "a read through the host's name gave " + hostRead);
        wrong += complaint(QV_WriteCfg(p.mounted.c_str(), "viaMount", "1") == 0, "the next write returned -1");
        const std::string now = readFile(p.host);
        wrong += complaint(now == kOld + "viaMount=1\r\n" || now == kNew + "viaMount=1\r\n",
                           "after the next write the file holds " + briefly(now));
        for (const auto& name : leftovers()) wrong += "left: " + name.filename().string() + "; ";
        if (!wrong.empty()) wrong += got.found ? got.what : "no point left anything beside the profile";
        return wrong;
    });
    EXPECT_TRUE(r.ok()) << r.text;
}

// ------------------------------------------------------------ several names after a crash


struct OtherName {
    const char* what;
    bool otherFolder;  // the second name stands in a folder of its own
    // Where the other name is in another folder, the library may not find
    // what the writer left beside the first: a call through it may then
    // refuse (a read QV_FAIL, a write -1 that leaves the file byte for byte)
    // instead, but never hands out or builds on torn content.
    bool mayRefuse;
};

void PrintTo(const OtherName& o, std::ostream* out) { *out << o.what; }

class SeveralNamesAfterACrash : public ::testing::TestWithParam<OtherName> {
protected:
    void SetUp() override {
        if (!qvtest::crashPointsAvailable()) GTEST_SKIP() << qvtest::whyNoCrashPoints();
        first_ = dir_.path() / "first";
        otherFolder_ = GetParam().otherFolder ? dir_.path() / "other" : first_;
        a_ = (first_ / "a.ini").string();
        other_ = (otherFolder_ / (GetParam().otherFolder ? "c.ini" : "b.ini")).string();
        call_ = {a_, "n", "22222"};
        const auto got = qvtest::interruptWrite(call_, [&] { makeStart(); }, [&] {
            if (leftovers().empty()) return Left::Nothing;
            // Cut: the new first line already there, the old lines after it.
            const std::string now = readFile(a_);
            const bool cut = now.compare(0, 9, "n=22222\r\n") == 0 && now != kNew;
            return cut ? Left::TornWithLeftover : Left::Leftover;
        });
        found_ = got.found;
        point_ = got.point;
        what_ = got.found ? got.what : "no point of the write through a.ini left anything beside it";
        RecordProperty("crash", what_);
    }

    // The profile, kOld, under its two names, before the write through a.ini.
    void makeStart() const {
        fs::remove_all(first_);
        fs::remove_all(otherFolder_);
        fs::create_directory(first_);
        fs::create_directory(otherFolder_);
        writeBytes(a_, kOld);
        ::link(a_.c_str(), other_.c_str());
    }

    // The state the write through a.ini left when it was ended, made afresh.
    void crashAgain() const {
        makeStart();
        if (found_) qvtest::runWrite(call_, &point_);
    }

    std::string otherName() const { return fs::path(other_).filename().string(); }

    // Whatever is in either folder but the profile's names, each as
    // "<folder>/<name>".
    std::set<std::string> leftovers() const {
        std::set<std::string> left;
        for (const fs::path* folder : {&first_, &otherFolder_})
            for (const auto& name : allNamesIn(*folder)) {
                const std::string full = (*folder / name).string();
                if (full != a_ && full != other_) left.insert(folder->filename().string() + "/" + name);
            }
        return left;
    }

    TempDir dir_;
    fs::path first_;
    fs::path otherFolder_;
    std::string a_;
    std::string other_;
    qvtest::WriterCall call_;
    bool found_ = false;
    qvtest::CallPoint point_;
    std::string what_;
};

// Guards against torn content seen through any name of the file: the other
// name first, before any call through a.ini could have finished the copy,
// then a.ini's.
TEST_P(SeveralNamesAfterACrash, ReadsThroughEveryNameSeeAWholeProfile) {
    SCOPED_TRACE(what_);
    crashAgain();
    EXPECT_EQ(tornOrRefused(other_, GetParam().mayRefuse), "") << "through " << otherName();
    EXPECT_EQ(qvtest::tornReadOf(a_, {"0", "22222"}), "") << "through a.ini";
    EXPECT_EQ(tornOrRefused(other_, GetParam().mayRefuse), "") << "through " << otherName() << " after a.ini's read";
}

// Guards against a write through the other name that builds on torn
// content, or that a later call through a.ini undoes by finishing the dead
// writer's copy over it.
TEST_P(SeveralNamesAfterACrash, AWriteThroughTheOtherNameKeepsEveryKeyAndStays) {
    SCOPED_TRACE(what_);
    crashAgain();
    const std::string before = readFile(other_);
    const int viaOther = QV_WriteCfg(other_.c_str(), "viaOther", "1");
    const std::string afterOther = readFile(other_);
    if (viaOther != 0) {
        EXPECT_TRUE(GetParam().mayRefuse) << "the write through " << otherName() << " returned -1";
        EXPECT_TRUE(afterOther == before) << "a refused write changed the file: it holds " << briefly(afterOther);
    } else {
        EXPECT_TRUE(afterOther == kOld + "viaOther=1\r\n" || afterOther == kNew + "viaOther=1\r\n")
            << "holds " << briefly(afterOther);
    }
    // The calls through a.ini that come next.
    const std::string seen = profileValue(a_, "viaOther");
    EXPECT_EQ(seen, viaOther == 0 ? "1" : "(fail)");
    EXPECT_EQ(qvtest::tornReadOf(a_, {"0", "22222"}), "");
    ASSERT_EQ(QV_WriteCfg(a_.c_str(), "viaA", "1"), 0);
    const std::string afterA = readFile(a_);
    if (viaOther == 0) {
        EXPECT_TRUE(afterA == afterOther + "viaA=1\r\n") << "holds " << briefly(afterA);
    } else {
        EXPECT_TRUE(afterA == kOld + "viaA=1\r\n" || afterA == kNew + "viaA=1\r\n") << "holds " << briefly(afterA);
    }
    // Once a.ini's call has finished what was left, the other name writes.
    ASSERT_EQ(QV_WriteCfg(other_.c_str(), "again", "1"), 0);
    EXPECT_TRUE(readFile(a_) == afterA + "again=1\r\n") << "holds " << briefly(readFile(a_));
    for (const std::string* name : {&a_, &other_}) {
        const std::string label = fs::path(*name).filename().string();
        EXPECT_EQ(profileValue(*name, "viaA"), "1") << label;
        EXPECT_EQ(profileValue(*name, "again"), "1") << label;
        if (viaOther == 0) {
            EXPECT_EQ(profileValue(*name, "viaOther"), "1") << label;
        }
    }
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Names, SeveralNamesAfterACrash,
                         ::testing::Values(OtherName{"sameFolder", false, false}, OtherName{"otherFolder", true, true}),
                         [](const auto& tp) { return std::string(tp.param.what); });

// ------------------------------------------------------------ the marker of a copy in place

// Where a copy through a.ini stood when its writer was ended: on the first
// call of one name, or on the first call of another name after it (a name
// each write makes as often, whatever its waits took).
struct MarkerMoment {
    const char* what;
    const char* call;
    const char* then;  // nullptr: on call itself
};

void PrintTo(const MarkerMoment& m, std::ostream* out) { *out << m.what; }

class AStaleJournal : public ::testing::TestWithParam<MarkerMoment> {};

// Guards against a journal that a call through a.ini finishes over a later
// write through a name in another folder, which could not see it: where the
// writer had not yet marked the profile, or had taken the marker away after
// its copy, the journal is stale, even where the profile happens to agree
// with it again.
TEST_P(AStaleJournal, IsNotFinishedOverAWriteThroughTheOtherName) {
    if (!qvtest::crashPointsAvailable()) GTEST_SKIP() << qvtest::whyNoCrashPoints();
    TempDir dir;
    const fs::path first = dir.path() / "first", other = dir.path() / "other";
    const std::string a = (first / "a.ini").string(), c = (other / "c.ini").string();
    const qvtest::WriterCall call{a, "n", "22222"};
    const auto start = [&] {
        fs::remove_all(first);
        fs::remove_all(other);
        fs::create_directory(first);
        fs::create_directory(other);
        writeBytes(a, kOld);
        ::link(a.c_str(), c.c_str());
    };
    start();
    if (::setxattr(a.c_str(), "user.qvtest", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
    start();
    const std::vector<qvtest::CallPoint> calls = qvtest::callsOfWrite(call);
    size_t at = 0;
    while (at < calls.size() && calls[at].name != GetParam().call) ++at;
    if (GetParam().then != nullptr)
        while (at < calls.size() && calls[at].name != GetParam().then) ++at;
    ASSERT_LT(at, calls.size()) << "the write makes no " << GetParam().call;
    // A machine under load may let the writer run past its bound: it then
    // returns -1 before the point, and the kill is tried again.
    qvtest::Ended ended = qvtest::Ended::Other;
    for (int attempt = 0; attempt < 5 && ended != qvtest::Ended::Killed; ++attempt) {
        start();
        ended = qvtest::runWrite(call, &calls[at]);
    }
    ASSERT_EQ(ended, qvtest::Ended::Killed) << calls[at].line;
    const std::string left = readFile(a);
    ASSERT_TRUE(left == kOld || left == kNew) << "holds " << briefly(left);
    ASSERT_NE(allNamesIn(first).size(), 1u) << "the writer left no journal";
    // Back to the content the journal's copy began from.
    ASSERT_EQ(QV_WriteCfg(c.c_str(), "n", "0"), 0);
    ASSERT_TRUE(readFile(c) == kOld) << "holds " << briefly(readFile(c));
    EXPECT_EQ(profileValue(a, "n"), "0");
    ASSERT_EQ(QV_WriteCfg(a.c_str(), "viaA", "1"), 0);
    EXPECT_TRUE(readFile(a) == kOld + "viaA=1\r\n") << "holds " << briefly(readFile(a));
    EXPECT_EQ(allNamesIn(first), std::set<std::string>{"a.ini"});
    EXPECT_EQ(allNamesIn(other), std::set<std::string>{"c.ini"});
}

INSTANTIATE_TEST_SUITE_P(Marker, AStaleJournal,
                         ::testing::Values(MarkerMoment{"beforeTheMarkerWasSet", "fsetxattr", nullptr},
                                           MarkerMoment{"afterTheMarkerWent", "fremovexattr", "unlink"}),
                         [](const auto& tp) { return std::string(tp.param.what); });

// A profile a.ini with its second name c.ini in another folder, marked as a
// writer through a.ini marks it: the marker names the journal's place.
class AMarkedProfile : public ::testing::Test {
protected:
    void SetUp() override {
        first_ = dir_.path() / "first";
        other_ = dir_.path() / "other";
        fs::create_directory(first_);
        fs::create_directory(other_);
        a_ = (first_ / "a.ini").string();
        c_ = (other_ / "c.ini").string();
        writeBytes(a_, "n=1\r\n");
        ASSERT_EQ(::link(a_.c_str(), c_.c_str()), 0);
        struct stat file {};
        ASSERT_EQ(::stat(a_.c_str(), &file), 0);
        char name[64];
        std::snprintf(name, sizeof name, "/.qvjournal-%llx-%llx", static_cast<unsigned long long>(file.st_dev),
                      static_cast<unsigned long long>(file.st_ino));
        journal_ = first_.string() + name;
        if (::setxattr(a_.c_str(), "user.qvtest", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
        ASSERT_EQ(::removexattr(a_.c_str(), "user.qvtest"), 0);
    }

    // Marks the profile with the journal at journal, in the folder of that identity.
    void mark(const std::string& journal, const fs::path& recorded) const {
        struct stat folder {};
        ASSERT_EQ(::stat(recorded.c_str(), &folder), 0);
        const std::string value = hex(folder.st_dev) + "-" + hex(folder.st_ino) + ":" + journal;
        ASSERT_EQ(::setxattr(a_.c_str(), "user.qv.journal", value.data(), value.size(), 0), 0);
    }

    bool marked() const { return ::getxattr(a_.c_str(), "user.qv.journal", nullptr, 0) >= 0; }

    static std::string hex(uint64_t v) {
        char out[32];
        std::snprintf(out, sizeof out, "%llx", static_cast<unsigned long long>(v));
        return out;
    }

    TempDir dir_;
    fs::path first_, other_;
    std::string a_, c_, journal_;
};

// Guards against a marker that blocks writes for ever once its journal is
// gone: the library takes the journal away only after the marker, so
// nothing is left that could make the content any more whole.
TEST_F(AMarkedProfile, WhoseJournalIsGoneIsWrittenThroughEveryNameAndLosesItsMarker) {
    mark(journal_, first_);
    EXPECT_EQ(profileValue(c_, "n"), "1");
    ASSERT_EQ(QV_WriteCfg(c_.c_str(), "n", "2"), 0);
    EXPECT_EQ(readFile(a_), "n=2\r\n");
    EXPECT_FALSE(marked());
    EXPECT_EQ(allNamesIn(first_), std::set<std::string>{"a.ini"});
    EXPECT_EQ(allNamesIn(other_), std::set<std::string>{"c.ini"});
}

// Guards against a write that builds on content that may be torn: where
// the marker's folder cannot be found from this name (another mount
// namespace, a folder moved), a write through it refuses and a read reads
// the file as it stands; a call through a name in the journal's folder,
// found by its identity, puts it right.
TEST_F(AMarkedProfile, WhoseJournalsFolderCannotBeFoundRefusesWritesUntilANameInThatFolderComes) {
    const std::string elsewhere = (dir_.path() / "moved" / fs::path(journal_).filename()).string();
    mark(elsewhere, first_);
    EXPECT_EQ(QV_WriteCfg(c_.c_str(), "n", "2"), -1);
    EXPECT_EQ(readFile(a_), "n=1\r\n");
    EXPECT_TRUE(marked());
    EXPECT_EQ(profileValue(c_, "n"), "1");
    EXPECT_TRUE(marked()) << "a read through c.ini took the marker away";
    ASSERT_EQ(QV_WriteCfg(a_.c_str(), "n", "3"), 0);
    EXPECT_FALSE(marked());
    ASSERT_EQ(QV_WriteCfg(c_.c_str(), "n", "4"), 0);
    EXPECT_EQ(readFile(a_), "n=4\r\n");
}

// Guards against a marker that leads a call to any file its value names:
// only a journal named after this profile's identity is followed, and a
// file that is none of the library's blocks writes rather than be taken.
TEST_F(AMarkedProfile, LeadsOnlyToAJournalOfTheLibrarysOwn) {
    const std::string stranger = (first_ / "stranger").string();
    writeBytes(stranger, "not a journal");
    mark(stranger, first_);
    ASSERT_EQ(QV_WriteCfg(c_.c_str(), "n", "2"), 0) << "a marker naming no journal of this file blocked the write";
    EXPECT_EQ(readFile(stranger), "not a journal");
    EXPECT_FALSE(marked());
    writeBytes(journal_, "not a journal either");
    mark(journal_, first_);
    EXPECT_EQ(QV_WriteCfg(c_.c_str(), "n", "3"), -1);
    EXPECT_EQ(readFile(a_), "n=2\r\n");
    EXPECT_EQ(profileValue(c_, "n"), "2");
    EXPECT_EQ(readFile(journal_), "not a journal either");
}

}  // namespace

#endif
