// SPDX-License-Identifier: MIT
// A write ended just before a chosen system call: the writer program
// (tests/crash/profile_writer.c) makes one QV_WriteCfg, strace traces it to
// list the calls the write makes, and strace's fault injection kills it on
// entry to any one of them, so that the call never runs.
#pragma once

#ifndef _WIN32

#include "support/accounts.h"

#include <functional>
#include <string>
#include <vector>

namespace qvtest {

// Whether the writer program was built and strace can trace and inject here.
bool crashPointsAvailable();
std::string whyNoCrashPoints();

struct WriterCall {
    std::string path;
    std::string key;
    std::string value;  // "-" deletes the key
    const Account* as = nullptr;
};

// One system call of a write: the occurrence-th call of that name since the
// writer program started (strace counts each name apart).
struct CallPoint {
    std::string name;
    int occurrence = 0;
    std::string line;  // as the trace showed it
};

// The calls of one write, in order, from a run of the writer that is let
// finish: the state it ran on is used up.
std::vector<CallPoint> callsOfWrite(const WriterCall& call);

enum class Ended { Killed, Returned0, ReturnedMinus1, Other };
// Runs the write, killed on entry to point (or, with nullptr, let finish).
Ended runWrite(const WriterCall& call, const CallPoint* point);

// What a kill left, as a test judges it after each point.
enum class Left { Nothing, Leftover, TornWithLeftover };

struct Interruption {
    bool found = false;  // some point left something beside the profile
    CallPoint point;     // the point taken
    std::string what;    // the point and what it left, for a trace
};

// Brings about what a writer killed part-way through copying over a profile
// leaves: setup makes the starting state afresh, judge tells what a kill
// left. It takes the last point after which judge says TornWithLeftover,
// failing that the last one that left a Leftover, and leaves the state of
// that kill in place; where no point left anything, setup's state.
Interruption interruptWrite(const WriterCall& call, const std::function<void()>& setup,
                            const std::function<Left()>& judge);

}  // namespace qvtest

#endif
