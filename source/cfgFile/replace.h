// SPDX-License-Identifier: MIT
// How a profile changes without ever being torn: the files the library keeps
// beside a profile, its locks, the journal of an in-place rewrite, and the
// draft that takes the profile's place. replace.cpp holds what every system
// shares (the names, the journal's format, the waits); replace_linux.cpp and
// replace_windows.cpp what each system does its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "platform/result.h"

namespace qv::cfg {

using platform::Result;
using platform::kMaxPathSize;

// ---- the files beside a profile "<p>"

enum class Sibling : uint8_t {
    Draft,    // "<p>.qvnew": the new content until it takes the profile's place
    Journal,  // "<p>.qvjournal": the new content of an in-place rewrite
    Lock,     // "<p>.qvlock": the library's locks; never removed
};

// target's sibling name; false when it would not fit kMaxPathSize.
bool siblingName(char* out, const char* target, Sibling which) noexcept;

// Whether a folder entry is a draft of the profile named base as versions
// before the fixed draft name made them ("<p>.qvnew-" and six letters).
bool isNumberedDraftOf(const char* entry, const char* base) noexcept;

// The search pattern of those drafts beside target ("<p>.qvnew-*"), for a
// system that lists a folder by pattern; false when it would not fit
// kMaxPathSize.
bool numberedDraftPattern(char* out, const char* target) noexcept;

// ---- the locks: bytes of the lock file

// Writers take the writers' byte exclusively, one at a time. A writer that
// is about to change the profile in place takes the pending byte, so that
// new readers hold off, and then the readers' byte exclusively; readers pass
// the pending byte shared and hold the readers' byte shared. A rewrite that
// replaces the profile never touches the readers' bytes.
constexpr uint64_t kWriterByte = 0;
constexpr uint64_t kPendingByte = 1;
constexpr uint64_t kReaderByte = 2;
// Where no lock file can be made (a folder that takes no new file), writers
// lock the profile itself, at bytes no profile reaches.
constexpr uint64_t kOnProfileBase = uint64_t{1} << 62;
// The bytes from a base that the locks use: writers', pending, readers' and
// the writers' queue.
constexpr uint64_t kLockByteCount = 4;

// How long one call waits for a lock at most, in milliseconds.
constexpr uint32_t kLockWaitMilliseconds = 5000;
uint32_t lockWaitMilliseconds() noexcept;
// Shortens (or restores, with 0) the bound for tests that wait it out.
void setLockWaitMilliseconds(uint32_t milliseconds) noexcept;

// The bound holds for a whole call, however many locks it waits for: the
// profile operations open the call with one of these.
class CallDeadline {
public:
    CallDeadline() noexcept;
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

private:
    uint64_t outer_;
};

// Takes the byte, polling until the bound: Ok, or Busy after the bound.
Result lockBounded(int fd, uint64_t offset, bool exclusive) noexcept;

// Takes the writers' byte of the bytes at base, in turn with the writers
// already waiting; Busy after the bound.
Result lockWriters(int fd, uint64_t base) noexcept;

// ---- what each system does its own way

// Opens the profile at path for reading, or (update) for reading and
// writing; binary. The system follows every link, so that its own checks of
// links apply, and target receives the path of the file it arrived at.
// Missing when nothing is there; Failed for anything but a regular file.
Result openProfile(const char* path, bool update, std::FILE*& stream, char* target) noexcept;

// Where a missing profile would be made: its folder resolved, its name as
// given or as a link that points to nothing gives it.
Result resolveMissing(const char* path, char* target) noexcept;

// Whether target still names the regular file open as profile.
bool namesProfile(const char* target, std::FILE* profile) noexcept;

// Whether the profile is one file under several names (hard links), whose
// lock files, one per name, would not keep its writers and readers apart:
// they lock the profile's own bytes at kOnProfileBase then. Not where this
// process holds a record lock of its own on those bytes (a host that locks
// the whole profile to serialise its own calls, which must not wait for
// it), and not on Windows, where the lock files stay.
bool sharesItsFile(std::FILE* profile) noexcept;

// Opens the lock file of target: a writer for writing, making it where it is
// missing with the permissions (and, where it may, the owner) of the profile
// (NULL: of a new file); a reader for reading only, never making it. The
// descriptor, or -1.
int openLockFile(const char* target, std::FILE* profile, bool writer) noexcept;
void closeLockFile(int fd) noexcept;

// Makes the journal of target afresh, with the profile's permissions, for
// reading and writing, binary. NULL when the folder takes no such file.
std::FILE* createJournal(const char* target, std::FILE* profile) noexcept;

// Puts target's folder on the disk (after a rename, or before relying on a
// journal).
Result syncFolderOf(const char* target) noexcept;

// A new file beside a profile, readable and writable by its owner only until
// it is published, under the writers' lock of the profile.
struct Draft {
    std::FILE* stream = nullptr;  // opened for reading and writing, binary
    bool inFolder = false;        // in the target's folder, so it can take the target's place
    bool named = false;           // has the draft name (else it has none until published)
    unsigned newFileMode = 0;     // the mode a file created here gets
    char name[kMaxPathSize];
};

// Makes an empty draft in target's folder. Failed when the folder takes no
// new file (nothing is left behind then). A text-mode draft writes lines as
// the C runtime's "w" mode does: on Windows each LF as CR LF.
Result openDraft(const char* target, Draft& draft, bool textMode = false) noexcept;

// Gives the draft everything the profile carries: owner, group, permission
// bits and every extended attribute, access lists included. Failed when this
// process cannot hand them all on or the profile has more than one name: the
// draft cannot be the profile then.
Result adoptProfile(Draft& draft, std::FILE* profile) noexcept;

// Gives the draft the permissions of a file newly created in its folder.
Result adoptNewFile(Draft& draft) noexcept;

// Puts the complete draft on the disk and at target in one step: in place of
// the file there (replace), or only where nothing is (else Exists). Ok with
// the draft closed; Busy with the draft still open (the target cannot be
// replaced while another program holds it); any other failure discards the
// draft and leaves the target as it was.
Result publishDraft(Draft& draft, const char* target, bool replace) noexcept;

// A nameless scratch file, opened for reading and writing, binary, that
// goes when closed: where the new content waits when the folder takes no
// draft. NULL when none can be made.
std::FILE* scratchStream() noexcept;

// Closes and removes the draft; a stream that is no draft (inFolder false) is closed.
void discardDraft(Draft& draft) noexcept;

// Removes the drafts of target that a writer killed half-way left behind.
// Only a caller that holds the writers' byte may call it: every draft in
// use is made and used under that lock, so none is in use then.
void removeStaleDrafts(const char* target) noexcept;

// Whether a draft of target is there at all: one look, for readers.
bool hasDraft(const char* target) noexcept;

// Tests only: draft as a system without unnamed files does.
void setUnnamedDrafts(bool allowed) noexcept;

// ---- the journal of an in-place rewrite (replace.cpp)

// Shuts new readers out (pending byte), then waits for those inside to
// leave (readers' byte): Ok, or Busy after the bound with nothing held.
// lockFd -1 holds nothing and gives Ok.
Result lockOutReaders(int lockFd, uint64_t base) noexcept;
void letReadersIn(int lockFd, uint64_t base) noexcept;

// Copies the size bytes of content (from offset from) over the profile and
// puts them on the disk. On a failure the profile gets back its old length;
// touched tells whether any old byte may have been overwritten.
Result copyOver(std::FILE* profile, std::FILE* content, long from, int32_t size, bool& touched) noexcept;

// Rewrites the profile in place with the size bytes of content, journaled
// where a journal can be made beside it. lockFd holds the writers' byte
// (lockBase the offset of the bytes: 0 in the lock file, kOnProfileBase on
// the profile); the readers' bytes are taken here.
Result overwriteJournaled(std::FILE* profile, const char* target, int lockFd, uint64_t lockBase,
                          std::FILE* content, int32_t size) noexcept;

// A journal beside target: Missing when there is none, Failed when it is
// incomplete (removed, if removeIncomplete), Ok with the journal open at
// its content, of size bytes.
Result openJournal(const char* target, std::FILE*& journal, int32_t& size,
                   bool removeIncomplete) noexcept;

// Finishes (a complete journal) or removes (an incomplete one) what a
// writer killed half-way left beside the profile. The caller holds the
// writers' byte; the readers' bytes are taken here.
Result finishJournal(std::FILE* profile, const char* target, int lockFd, uint64_t lockBase) noexcept;

}  // namespace qv::cfg
