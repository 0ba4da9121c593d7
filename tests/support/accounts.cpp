// SPDX-License-Identifier: MIT
#include "support/accounts.h"

#ifndef _WIN32

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qvtest {

// Runs test code in forked children, optionally under another account, and tells the parent how
// they ended. inChild() runs one body and takes its complaint through a pipe, polling against a
// deadline, while startChildren() holds several children at a pipe used as a gate until
// waitChildren() can reap them. The account is switched by become() inside the child, so the
// parent keeps its own identity.
Account alice() { return {kAliceUid, kAliceGid, {kAliceGid}}; }
Account bob() { return {kBobUid, kBobGid, {kBobGid}}; }
Account aliceInStaff() { return {kAliceUid, kAliceGid, {kAliceGid, kStaffGid}}; }
Account bobInStaff() { return {kBobUid, kBobGid, {kBobGid, kStaffGid}}; }

bool mayActAsOthers() { return geteuid() == 0; }

namespace {

// A complaint that does not fit the pipe's buffer would block the child.
constexpr size_t kMostReported = 4000;

bool become(const Account& who) {
    // The order matters: once setuid() has given up root, setgroups() and setgid() would be
    // refused. The chain stops at the first failure, so errno still tells its cause.
    return setgroups(who.groups.size(), who.groups.data()) == 0 && setgid(who.gid) == 0 &&
           setuid(who.uid) == 0;
}

}  // namespace

ChildReport inChild(const Account* who, int seconds, const std::function<std::string()>& body) {
    ChildReport report;
    int channel[2];
    if (pipe(channel) != 0) {
        report.text = "no pipe";
        return report;
    }
    // Unwritten stdio data would be copied into the child and could appear twice if the body
    // flushes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        // Its own group, so that the watchdog also ends what it started.
        setpgid(0, 0);
        // A second watchdog inside: the child never outlives the test.
        alarm(static_cast<unsigned>(seconds + 5));
        std::string text;
        if (who != nullptr && !become(*who)) {
            text = "could not become uid " + std::to_string(who->uid) + ": " + std::strerror(errno);
        } else {
            text = body();
        }
        if (text.size() > kMostReported) text.resize(kMostReported);
        if (!text.empty() && write(channel[1], text.data(), text.size()) < 0) _exit(3);
        _exit(text.empty() ? 0 : 1);
    }
    close(channel[1]);
    if (pid < 0) {
        close(channel[0]);
        report.text = "no fork";
        return report;
    }
    // Non-blocking reads let the loop go on to waitpid() and the deadline while the child is
    // silent.
    const int flags = fcntl(channel[0], F_GETFL);
    fcntl(channel[0], F_SETFL, flags | O_NONBLOCK);
    char buffer[512];
    for (int waited = 0;; ++waited) {
        ssize_t got;
        while ((got = read(channel[0], buffer, sizeof buffer)) > 0) report.text.append(buffer, static_cast<size_t>(got));
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            report.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // A round sleeps 10 ms, so 100 rounds make about a second: with seconds = 5 the kill comes
        // after about 500 rounds.
        if (waited >= seconds * 100) {
            report.hung = true;
            kill(-pid, SIGKILL);
            // Reaches the child even if it has not yet made its own group.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        usleep(10000);
    }
    // Picks up what the child wrote between the last read and its end.
    ssize_t got;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) report.text.append(buffer, static_cast<size_t>(got));
    close(channel[0]);
    if (report.status != 0 && report.text.empty() && !report.hung)
        report.text = "the child ended with status " + std::to_string(report.status);
    if (report.hung) report.text += " (hung: ended by the watchdog after " + std::to_string(seconds) + " s)";
    return report;
}

std::vector<pid_t> startChildren(int count, const Account* who, const std::function<int(int)>& body) {
    int gate[2];
    if (pipe(gate) != 0) return {};
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            alarm(300);
            if (who != nullptr && !become(*who)) _exit(99);
            char byte;
            // The read ends only when no write end is left open, so no child passes before the
            // parent closes gate[1] after the last fork.
            while (read(gate[0], &byte, 1) > 0) {
            }
            _exit(body(i));
        }
        if (pid > 0) children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    return children;
}

int waitChildren(const std::vector<pid_t>& children) {
    int failed = 0;
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal counts as failed, as does one that left with 99 because
        // become() failed.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed;
}

long long bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string field;
    long long value = 0;
    while (io >> field >> value)
        if (field == "rchar:") return value;
    return -1;
}

}  // namespace qvtest

#endif
