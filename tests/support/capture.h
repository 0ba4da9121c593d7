// SPDX-License-Identifier: MIT
// Captures what the process writes to file descriptors 1 and 2, byte for byte.
#pragma once

#include <string>

namespace qvtest {

struct Captured {
    std::string out;  // fd 1
    std::string err;  // fd 2
};

class OutputCapture {
public:
    OutputCapture();            // flushes stdio, then redirects fds 1 and 2
    ~OutputCapture();           // restores them if stop() was not called
    Captured stop();            // flushes, restores and returns what was written
    // What fd 1 holds so far, without flushing stdio first: the bytes a host
    // that shares the descriptor but not our stream has already received.
    std::string arrivedOut() const;
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

private:
    int savedOut_ = -1;
    int savedErr_ = -1;
    int fileOut_ = -1;
    int fileErr_ = -1;
    bool active_ = false;
};

// Runs fn with fds 1 and 2 captured.
template <typename Fn>
Captured capture(Fn&& fn) {
    OutputCapture c;
    fn();
    return c.stop();
}

}  // namespace qvtest
