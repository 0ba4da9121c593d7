// SPDX-License-Identifier: MIT
// A temporary folder per test, removed with everything in it at the end.
#pragma once

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace qvtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Full path of a file inside the folder, as the library takes it.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes bytes to a file inside the folder and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;
    // Copies tests/fixtures/<name> into the folder and returns its path.
    std::string fixture(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// A nameless temporary file opened "w+b" and removed when closed, as
// std::tmpfile gives one. On Windows tmpfile may hand two processes at once
// the same file (and asks for the drive's root folder), so tests that run in
// parallel take theirs from here.
std::FILE* temporaryStream();

// Reads a whole file as bytes; empty when it cannot be opened.
std::string readFile(const std::string& path);

// Every name in a folder: what a test of stray files looks at (the library
// keeps nothing beside a profile, lock files included). LockFilesOf gives
// the names that end as lock files of earlier versions did (".qvlock").
std::set<std::string> namesBesideLocks(const std::filesystem::path& folder);
std::set<std::string> lockFilesOf(const std::filesystem::path& folder);

}  // namespace qvtest
