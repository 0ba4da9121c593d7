// SPDX-License-Identifier: MIT
// How a profile changes without ever being torn, and without trusting any
// file beside it by its name: one lock on the profile's own bytes, drafts of
// fresh names that take its place, and the journal of an in-place rewrite,
// bound to the profile it was written for. replace.cpp holds what every
// system shares (the waits, the journal and what proves a leftover the
// library's own); replace_linux.cpp and replace_windows.cpp what each system
// does its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "platform/result.h"

namespace qv::cfg {

using platform::Result;
using platform::kMaxPathSize;

// ---- the one lock: bytes of the profile itself, far past any content

// Writers hold the writers' byte exclusively; one that has to wait holds
// the queue byte shared meanwhile, so that a writer calling again and again
// cannot keep the waiting ones out. Readers take no lock. A draft and a
// journal are locked at the writers' byte too, for as long as their writer
// lives: what proves one in use.
constexpr uint64_t kLockBase = uint64_t{1} << 62;
constexpr uint64_t kWriterByte = kLockBase;
constexpr uint64_t kQueueByte = kLockBase + 1;

// How long one call waits at most, in milliseconds, for the lock and for
// a copy in place to end.
constexpr uint32_t kLockWaitMilliseconds = 5000;
uint32_t lockWaitMilliseconds() noexcept;
// Shortens (or restores, with 0) the bound for tests that wait it out.
void setLockWaitMilliseconds(uint32_t milliseconds) noexcept;

// The bound holds for a whole call: the profile operations open the call
// with one of these.
class CallDeadline {
public:
    CallDeadline() noexcept;
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;
    static bool passed() noexcept;

private:
    uint64_t outer_;
};

// The writers' byte of the open profile, in turn with writers already
// waiting: Ok, Busy after the bound, Exists as soon as target names another
// file (the wait goes on there). Ok too where this very process holds a
// record lock of its own over that byte (a host serialising its own calls):
// no other process's writer can have it then.
Result lockWriters(std::FILE* profile, const char* target) noexcept;

// Descriptors that carry a lock of the library's (a profile, a draft, a
// journal) are held here while they do: a child forked meanwhile closes its
// copies of them, so that it keeps no lock of its parent's. Held before the
// lock is taken; released (which gives the writers' byte back) before the
// descriptor is closed.
void holdDescriptor(int fd) noexcept;
void releaseDescriptor(int fd) noexcept;

// ---- what a file is, from its open descriptor

struct FileState {
    uint64_t device = 0;
    uint64_t file = 0;     // the file's id on its device
    uint64_t size = 0;
    int64_t changed = 0;   // change time, in nanoseconds
    uint32_t owner = 0;    // 0 where the system has no owners
    uint32_t links = 0;
    bool regular = false;
};

bool stateOf(int fd, FileState& state) noexcept;
bool sameFile(const FileState& a, const FileState& b) noexcept;
// Whether the file did not change between the two looks.
bool unchanged(const FileState& a, const FileState& b) noexcept;
// The calling user (0 where the system has no owners).
uint32_t callerId() noexcept;

// ---- what each system does its own way

// Opens the profile at path for reading, or (update) for reading and
// writing; binary, never blocking on a pipe. The system follows every
// link, so that its own checks of links apply; target receives the final
// path of the file it arrived at (learnt from the handle), or, where that
// cannot be had, the path as given. Missing when nothing is there; Failed
// for anything but a regular file.
Result openProfile(const char* path, bool update, std::FILE*& stream, char* target) noexcept;

// Where a missing profile would be made: its folder resolved, its name as
// given or as a link that points to nothing gives it.
Result resolveMissing(const char* path, char* target) noexcept;

// Whether target still names the regular file open as profile.
bool namesProfile(const char* target, std::FILE* profile) noexcept;

// A waiting writer looks every so many polls whether the path still names
// its file: the writer ahead may have put a new file in its place.
extern const uint32_t kPollsPerNameLook;

// The name "<target><suffix>"; false when it would not fit kMaxPathSize.
bool besideName(char* out, const char* target, const char* suffix) noexcept;

// Opens the file at name beside a profile to read it ("rb"), never
// following a link nor blocking: NULL unless it is a regular file of one
// link. state receives what it is; its links stay 0 where nothing is there.
std::FILE* openBeside(const char* name, FileState& state) noexcept;

// Whether another open of the file holds its writers' byte: a live writer.
bool lockedByWriter(int fd) noexcept;

// Removes name where it still names the file of that state (its device
// and id). A file is closed first: Windows keeps the name of an open file
// until its last handle closes.
void removeIfSame(const char* name, const FileState& file) noexcept;

// Makes a fresh file at name (never one that is there, never through a
// link), for reading and writing, held (holdDescriptor) from its open and
// then locked at the writers' byte, with the permissions of the profile and
// its owner and group: NULL when it cannot be made so, or a fork came
// between the open and the hold (nothing is left then).
std::FILE* createFresh(const char* name, std::FILE* profile) noexcept;

// Puts target's folder on the disk (after a rename, or before relying on a
// journal).
Result syncFolderOf(const char* target) noexcept;

// Waits (within the call's bound) until the clock has passed the open
// file's change time, so that a reader that looked at it before sees any
// change from now on in its change time. Busy after the bound.
Result waitPastChange(int fd) noexcept;

// The marker that a copy in place sets on the profile itself while it
// runs: where its journal is, so that a call through a name of the profile
// in another folder finds it. Only a party that may write the profile can
// set it. Unsupported where the file system keeps no user attributes
// (always on Windows): the copy then goes unmarked.
enum class Marker : uint8_t { None, Set, Unsupported, Failed };

// Sets the marker of the open profile to the journal at name and puts it on
// the disk: Set, Unsupported, or Failed (the profile as it was).
Marker setMarker(int fd, const char* name) noexcept;

// Takes the marker away (the copy is on the disk): true where none is left.
bool clearMarker(int fd) noexcept;

// The journal the profile's marker names, in name: Set where the folder it
// names is the very folder the marker recorded, or else where target's
// folder is (the folder was moved: the journal's name in it); Failed where
// neither is (a name in another mount namespace, say), None where no
// marker is there.
Marker markedJournal(int fd, const char* target, char* name) noexcept;

// A new file beside a profile, readable and writable by its owner only until
// it is published, locked at its writers' byte while it has a name.
struct Draft {
    std::FILE* stream = nullptr;  // opened for reading and writing, binary
    bool inFolder = false;        // in the target's folder, so it can take the target's place
    bool named = false;           // has a name (else it has none until published)
    unsigned newFileMode = 0;     // the mode a file created here gets
    char name[kMaxPathSize];
};

// Makes an empty draft in target's folder, unnamed or under a fresh name
// no other party holds, marked (an access time no ordinary file has, which
// the file's id gives) before it has a name. Failed when the folder takes no new file (nothing
// is left behind then). A text-mode draft writes lines as the C runtime's
// "w" mode does: on Windows each LF as CR LF.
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
// the draft closed. Busy where the target cannot be replaced (another
// program holds it, a mount point, another device): the draft stays open
// without a name, and the rewrite goes in place. Any other failure discards
// the draft and leaves the target as it was.
Result publishDraft(Draft& draft, const char* target, bool replace) noexcept;

// A nameless scratch file, opened for reading and writing, binary, that
// goes when closed. NULL when none can be made.
std::FILE* scratchStream() noexcept;

// Takes the draft's name away, its content kept open.
void unnameDraft(Draft& draft) noexcept;

// Closes and removes the draft; a stream that is no draft (inFolder false) is closed.
void discardDraft(Draft& draft) noexcept;

// A draft at name that a crash left: a regular file of one link, of this
// user or owner, carrying the marker, locked by no live writer. Missing
// where nothing is at name, Ok for such a draft (removed where remove
// says), Failed for anything else (left alone). It never opens the file
// through the C runtime, which would set its access time.
Result leftDraft(const char* name, uint32_t owner, bool remove) noexcept;

// Tests only: draft as a system without unnamed files does.
void setUnnamedDrafts(bool allowed) noexcept;

// ---- the journal of an in-place rewrite, and what a crash left (replace.cpp)

// The one name a draft of target is first tried under (and the only name
// that a crash can leave one under where it is free).
constexpr char kDraftSuffix[] = ".qvnew";

// A name for a draft that nobody holds: "<target>.qvnew" at attempt 0, then
// "<target>.qvnew-" and six random letters, new at every attempt.
void draftName(char* out, const char* target, int attempt) noexcept;
// What each system seeds those letters with: its process id and a clock.
uint64_t draftSeed() noexcept;

// A journal is named after the profile's identity, in the folder of the
// name it was written through, so that every name of the profile in that
// folder finds it: ".qvjournal-<device>-<file id>" in hexadecimal, and,
// where another party holds that name, the same with "-1" to "-3".
constexpr char kJournalPrefix[] = ".qvjournal-";
constexpr int kJournalNames = 4;
bool journalName(char* out, const char* target, const FileState& profile, int index) noexcept;

// Rewrites the profile in place with the size bytes of content, journaled.
// The caller holds the writers' byte. Failed, the profile byte for byte,
// where no journal of the profile's own can be made beside it.
Result overwriteJournaled(std::FILE* profile, const char* target, std::FILE* content, int32_t size) noexcept;

// What a crash left beside target, put right: a journal of this profile
// that its present content agrees with (and, for one whose writer marks the
// profile, that the marker names) is finished, any other journal of the
// library's own and any draft of its own are removed. Failed where the
// profile is marked but its journal cannot be found or proved: the content
// may be torn, and nothing may be built on it. Only a caller that holds the
// writers' byte of the profile (open for update) may call it.
Result tidyAfterCrash(std::FILE* profile, const char* target) noexcept;

// A reader's look at the journal beside target for the profile open as
// profile: Ok with content (a scratch stream at its start) holding the new
// content where a journal of the library's own for this profile is there
// and either a live writer holds it or the profile is a state its copy can
// leave; Missing where none is; Failed where one is there but proves
// nothing (ignored).
Result journalContent(const char* target, std::FILE* profile, std::FILE*& content) noexcept;

}  // namespace qv::cfg
