// SPDX-License-Identifier: MIT
#include "support/crash_points.h"

#ifndef _WIN32

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

namespace qvtest {

namespace {

#ifdef QV_TEST_PROFILE_WRITER
// Lists the system calls that one profile write makes and kills the writer program on entry to a
// chosen one. callsOfWrite() traces a complete run and keeps the calls between two marker calls;
// runWrite() repeats the write with strace injecting a kill at one of those points.
// interruptWrite() joins the two, trying the points on fresh state and leaving the chosen kill's
// result in place. Check crashPointsAvailable() before the rest, because kWriter is null in a
// build without the writer.
const char* const kWriter = QV_TEST_PROFILE_WRITER;
#else
const char* const kWriter = nullptr;
#endif

const char* const kStrace = "/usr/bin/strace";

// The writer marks the write's start and end with this call.
const char* const kMarker = "getppid";

// The optional account follows as uid, gid, then supplementary groups, so bobInStaff() gives 61002
// 61002 61002 61100.
std::vector<std::string> writerArguments(const WriterCall& call) {
    std::vector<std::string> args = {kWriter, call.path, call.key, call.value};
    if (call.as != nullptr) {
        args.push_back(std::to_string(call.as->uid));
        args.push_back(std::to_string(call.as->gid));
        for (const gid_t g : call.as->groups) args.push_back(std::to_string(g));
    }
    return args;
}

// Runs strace with the given options before the writer; its exit status as
// a shell gives it (128 + signal for a writer that was killed).
int runStrace(const std::vector<std::string>& options, const WriterCall& call) {
    std::vector<std::string> args = {kStrace, "-f", "-qq"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    for (const auto& a : writerArguments(call)) args.push_back(a);
    // The pointers lead into the strings of args, which must not change from here until execv().
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stderr);
        execv(kStrace, argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // strace ends itself with the signal that killed the writer, so a SIGKILL shows here as 128 +
    // 9 = 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// The name of the call a trace line shows ("1234 openat(...) = 3"), or ""
// for lines that show none (signals, exits, resumptions).
std::string callName(const std::string& line) {
    size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t start = at;
    while (at < line.size() && (std::isalnum(static_cast<unsigned char>(line[at])) || line[at] == '_')) ++at;
    // A resumption starts with '<' and an exit with '+', so no name is gathered and an interrupted
    // call is not counted twice.
    if (at == start || at >= line.size() || line[at] != '(') return "";
    return line.substr(start, at - start);
}

}  // namespace

bool crashPointsAvailable() { return whyNoCrashPoints().empty(); }

std::string whyNoCrashPoints() {
    if (kWriter == nullptr) return "the writer program is not built here";
    if (access(kStrace, X_OK) != 0) return "strace is not installed";
    return "";
}

std::vector<CallPoint> callsOfWrite(const WriterCall& call) {
    char log[] = "/tmp/qvtest-trace-XXXXXX";
    const int fd = mkstemp(log);
    if (fd < 0) return {};
    close(fd);
    runStrace({"-o", log}, call);
    std::ifstream in(log);
    std::vector<CallPoint> points;
    std::map<std::string, int> seen;
    int markers = 0;
    std::string line;
    while (std::getline(in, line) && markers < 2) {
        const std::string name = callName(line);
        if (name.empty()) continue;
        // Counted before the marker test, since strace's when= counts from the program's start:
        // after three openat calls ahead of the first marker, the write's first openat is
        // occurrence 4.
        const int occurrence = ++seen[name];
        if (name == kMarker) {
            ++markers;
            continue;
        }
        if (markers == 1) points.push_back({name, occurrence, line});
    }
    std::remove(log);
    return points;
}

Ended runWrite(const WriterCall& call, const CallPoint* point) {
    std::vector<std::string> options = {"-o", "/dev/null"};
    if (point != nullptr) {
        options.push_back("-e");
        // The second rename, for example, gives inject=rename:signal=KILL:when=2.
        options.push_back("inject=" + point->name + ":signal=KILL:when=" + std::to_string(point->occurrence));
    }
    const int status = runStrace(options, call);
    if (status == 128 + SIGKILL) return Ended::Killed;
    if (status == 0) return Ended::Returned0;
    if (status == 1) return Ended::ReturnedMinus1;
    return Ended::Other;
}

Interruption interruptWrite(const WriterCall& call, const std::function<void()>& setup,
                            const std::function<Left()>& judge) {
    setup();
    const std::vector<CallPoint> points = callsOfWrite(call);
    // From the last point back: a copy over the profile comes late in a
    // write, so few runs find it.
    const CallPoint* lastLeftover = nullptr;
    for (auto point = points.rbegin(); point != points.rend(); ++point) {
        // A run alters the state, so the next kill needs a fresh one.
        setup();
        if (runWrite(call, &*point) != Ended::Killed) continue;
        const Left left = judge();
        // Returns at once, so that no later setup() wipes the torn state.
        if (left == Left::TornWithLeftover)
            return {true, *point, "killed before " + point->line + " (torn, with a leftover)"};
        if (left == Left::Leftover && lastLeftover == nullptr) lastLeftover = &*point;
    }
    setup();
    if (lastLeftover == nullptr) return {};
    // Runs for earlier points have since replaced the state this kill left, so it is repeated on a
    // fresh one.
    runWrite(call, lastLeftover);
    return {true, *lastLeftover, "killed before " + lastLeftover->line + " (a leftover)"};
}

}  // namespace qvtest

#endif
