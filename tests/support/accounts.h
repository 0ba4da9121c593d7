// SPDX-License-Identifier: MIT
// Other parties on one machine: a body run in a child process as another
// account (uid, gid and supplementary groups), under a watchdog that turns a
// call that never returns into a failure instead of a hung suite.
#pragma once

#ifndef _WIN32

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qvtest {

struct Account {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// Made-up accounts: no name in the password file is needed to become them.
// Alice owns the profiles, Bob is another user, both in the group staff.
constexpr uid_t kAliceUid = 61001;
constexpr uid_t kBobUid = 61002;
constexpr gid_t kAliceGid = 61001;
constexpr gid_t kBobGid = 61002;
constexpr gid_t kStaffGid = 61100;
Account alice();                 // alice, not in staff
Account bob();                   // bob, not in staff
Account aliceInStaff();          // alice with staff as a supplementary group
Account bobInStaff();            // bob with staff as a supplementary group
// The account that other users of a machine fall back to (nobody).
constexpr uid_t kNobodyUid = 65534;

// Only the superuser can become another account.
bool mayActAsOthers();

// What a child reported: its exit status (0 when its body returned no
// complaint), the complaint text, and whether the watchdog had to end it.
struct ChildReport {
    int status = -1;      // exit status, or 128 + signal
    bool hung = false;    // still running when the watchdog's time was up
    std::string text;     // what the body returned
    bool ok() const { return status == 0 && !hung && text.empty(); }
};

// Runs body in a forked child, as who (or as this account when who is
// nullptr). The body returns an empty string when all was well, else a
// description of what was not. A child still running after seconds has hung:
// it is killed with its whole process group.
ChildReport inChild(const Account* who, int seconds, const std::function<std::string()>& body);

// Starts count children at once (each waits until all are forked), each
// running body(i) as who; the pids, for waitChildren.
std::vector<pid_t> startChildren(int count, const Account* who, const std::function<int(int)>& body);

// Waits for the children; the number that did not exit with 0.
int waitChildren(const std::vector<pid_t>& children);

// Bytes this process has read through read-like calls so far (/proc/self/io).
long long bytesReadSoFar();

}  // namespace qvtest

#endif
