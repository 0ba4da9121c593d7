// SPDX-License-Identifier: MIT
// What every system shares of a profile's safe rewrite: the bounded wait for
// the one lock, the journal that makes an in-place rewrite survive a crash,
// and the proofs that a file beside a profile is the library's own.
#include "cfgFile/replace.h"

#include <atomic>
#include <cstring>

#include "common/fork_guard.h"
#include "crc/crc.h"

namespace qv::cfg {

namespace {

// Every waiter polls as often as every other, so that none that came later
// keeps taking the turn of one that came earlier.
constexpr uint32_t kPollMicroseconds = 500;
constexpr int kFreshAttempts = 4;

std::atomic<uint32_t> g_lockWait{kLockWaitMilliseconds};
// When the calling thread's current profile call must be done waiting; 0
// outside a call. A call inside a call keeps the outer one's.
thread_local uint64_t t_deadline = 0;

// Descriptors carrying a lock, as descriptor + 1 (0: a free slot). More
// than so many at once in one process go unheld: a child forked then may
// keep their locks until it exits.
constexpr int kHeldSlots = 256;
std::atomic<int> g_held[kHeldSlots];

void closeHeldInChild() noexcept {
    for (auto& slot : g_held) {
        const int held = slot.exchange(0, std::memory_order_relaxed);
        if (held != 0) platform::closeDescriptor(held - 1);
    }
}

// The journal: a header, the old content, the new content. The header holds
// a magic, the profile's device and file id, the two lengths and, last
// written, a CRC-32 of the header before it and of both contents, all
// little-endian. The old content lets a later call tell whether the profile
// is a state that the copy can leave (each block the new one or the old).
constexpr char kJournalMagic[8] = {'q', 'v', 'j', 'r', 'n', 'l', '0', '2'};
// The same, of a writer that marks the profile while it copies: such a
// journal is finished only where the marker names it, since its writer
// takes the marker away once the copy is on the disk and before the
// journal goes.
constexpr char kMarkingMagic[8] = {'q', 'v', 'j', 'r', 'n', 'l', '0', '3'};
constexpr size_t kDeviceAt = 8;
constexpr size_t kFileAt = 16;
constexpr size_t kOldLengthAt = 24;
constexpr size_t kNewLengthAt = 28;
constexpr size_t kCrcAt = 32;
constexpr size_t kJournalHeaderSize = 36;
constexpr size_t kBlockSize = 16384;
// The pages a crash or a power loss can leave each old or new.
constexpr size_t kPageSize = 4096;
// A rewrite turns each line end into CR LF (at most twice the bytes) and
// adds at most a header and a key line.
constexpr uint64_t kGrowth = 1024;

void putLittle(uint8_t* out, uint64_t value, size_t bytes) noexcept {
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLittle(const uint8_t* in, size_t bytes) noexcept {
    uint64_t value = 0;
    for (size_t i = bytes; i-- > 0;) value = (value << 8) | in[i];
    return value;
}

uint32_t crcUpdate(uint32_t crc, const uint8_t* data, size_t length) noexcept {
    while (length > 0) {
        const size_t part = length > 0xFFFF ? 0xFFFF : length;
        crc = crc::crc32Update(crc::kCrc32Standard, crc, data, static_cast<uint16_t>(part));
        data += part;
        length -= part;
    }
    return crc;
}

// Appends the rest of from to journal, adding it to the CRC; the bytes copied.
uint64_t append(std::FILE* journal, std::FILE* from, uint32_t& crc, bool& good) noexcept {
    uint8_t block[kBlockSize];
    uint64_t total = 0;
    while (good) {
        const size_t got = std::fread(block, 1, sizeof block, from);
        if (got == 0) break;
        crc = crcUpdate(crc, block, got);
        good = std::fwrite(block, 1, got, journal) == got;
        total += got;
    }
    good = good && std::ferror(from) == 0;
    return total;
}

// Reads count bytes at offset of stream into out; false when they are not all there.
bool readAt(std::FILE* stream, uint64_t offset, uint8_t* out, size_t count) noexcept {
    return std::fseek(stream, static_cast<long>(offset), SEEK_SET) == 0 &&
           std::fread(out, 1, count, stream) == count;
}

// A journal beside a profile, as the header tells it.
struct Journal {
    std::FILE* stream = nullptr;
    FileState state;
    uint64_t device = 0, file = 0, oldLength = 0, newLength = 0;
    bool headed = false;    // the magic is there
    bool complete = false;  // every byte and the CRC
    bool marking = false;   // its writer marked the profile
};

void closeJournal(Journal& journal) noexcept {
    if (journal.stream != nullptr) std::fclose(journal.stream);
    journal.stream = nullptr;
}

// Opens the journal beside target when it is a regular file of one link,
// owned by the profile's owner or the caller: Missing when there is none,
// Failed when one is there that is none of the library's. Its length is
// checked against its header before a byte of the contents is read.
Result openJournal(const char* name, const FileState& profile, Journal& journal) noexcept {
    journal.stream = openBeside(name, journal.state);
    if (journal.stream == nullptr) return journal.state.links == 0 ? Result::Missing : Result::Failed;
    if (journal.state.owner != profile.owner && journal.state.owner != callerId()) return Result::Failed;
    // A writer ended the moment it made its journal leaves it empty.
    if (journal.state.size == 0) return Result::Ok;
    uint8_t header[kJournalHeaderSize];
    if (journal.state.size < kJournalHeaderSize || !readAt(journal.stream, 0, header, sizeof header) ||
        (std::memcmp(header, kJournalMagic, sizeof kJournalMagic) != 0 &&
         std::memcmp(header, kMarkingMagic, sizeof kMarkingMagic) != 0))
        return Result::Failed;
    journal.headed = true;
    journal.marking = std::memcmp(header, kMarkingMagic, sizeof kMarkingMagic) == 0;
    journal.device = getLittle(header + kDeviceAt, 8);
    journal.file = getLittle(header + kFileAt, 8);
    journal.oldLength = getLittle(header + kOldLengthAt, 4);
    journal.newLength = getLittle(header + kNewLengthAt, 4);
    const bool bounded = journal.oldLength <= INT32_MAX && journal.newLength <= 2 * journal.oldLength + kGrowth &&
                         journal.state.size == kJournalHeaderSize + journal.oldLength + journal.newLength;
    if (!bounded) return Result::Ok;
    uint32_t crc = crcUpdate(crc::crc32Init(crc::kCrc32Standard), header, kCrcAt);
    bool good = true;
    uint8_t block[kBlockSize];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, journal.stream)) != 0) crc = crcUpdate(crc, block, got);
    good = std::ferror(journal.stream) == 0;
    journal.complete = good && crc::crc32Final(crc::kCrc32Standard, crc) == getLittle(header + kCrcAt, 4);
    return Result::Ok;
}

bool boundTo(const Journal& journal, const FileState& profile) noexcept {
    return journal.headed && journal.device == profile.device && journal.file == profile.file;
}

// Whether the profile is a state that the journal's copy can leave: each
// page the new content (the old one past the new end) or the old one (zeros
// past the old end, where room was taken first), and at most one page where
// the copy stopped, new up to a point and old after it.
bool agrees(std::FILE* profile, const Journal& journal, uint64_t length) noexcept {
    const uint64_t oldLength = journal.oldLength, newLength = journal.newLength;
    const uint64_t longest = oldLength > newLength ? oldLength : newLength;
    if (length != oldLength && length != newLength && length != longest) return false;
    const uint64_t oldAt = kJournalHeaderSize, newAt = kJournalHeaderSize + oldLength;
    uint8_t now[kPageSize], before[kPageSize], after[kPageSize];
    int cuts = 0;
    for (uint64_t start = 0; start < length; start += kPageSize) {
        const size_t count = static_cast<size_t>(length - start < kPageSize ? length - start : kPageSize);
        std::memset(before, 0, sizeof before);
        if (start < oldLength) {
            const size_t part = static_cast<size_t>(oldLength - start < count ? oldLength - start : count);
            if (!readAt(journal.stream, oldAt + start, before, part)) return false;
        }
        std::memcpy(after, before, count);
        if (start < newLength) {
            const size_t part = static_cast<size_t>(newLength - start < count ? newLength - start : count);
            if (!readAt(journal.stream, newAt + start, after, part)) return false;
        }
        if (!readAt(profile, start, now, count)) return false;
        if (std::memcmp(now, before, count) == 0) continue;
        size_t cut = 0;
        while (cut < count && now[cut] == after[cut]) ++cut;
        if (cut == count) continue;
        if (std::memcmp(now + cut, before + cut, count - cut) != 0 || ++cuts > 1) return false;
    }
    return true;
}

// Closes the stream and removes name where it still names its file.
void closeAndRemove(const char* name, std::FILE*& stream) noexcept {
    FileState state;
    const bool known = stateOf(platform::fileno(stream), state);
    releaseDescriptor(platform::fileno(stream));
    std::fclose(stream);
    stream = nullptr;
    if (known) removeIfSame(name, state);
}

// Copies the size bytes of content (from offset from) over the profile and
// puts them on the disk. On a failure the profile gets back its old length;
// touched tells whether any old byte may have been overwritten.
Result copyOver(std::FILE* profile, std::FILE* content, long from, int32_t size, bool& touched) noexcept {
    touched = false;
    const int fd = platform::fileno(profile);
    const int64_t oldSize = platform::fileSize(fd);
    if (oldSize < 0 || oldSize > INT32_MAX || std::fseek(content, from, SEEK_SET) != 0)
        return Result::Failed;
    // The room first: a full disk stops here, before any old byte changes.
    bool good = ok(platform::reserve(fd, size));
    uint8_t block[kBlockSize];
    int32_t at = 0;
    while (good && at < size) {
        const size_t want = static_cast<size_t>(size - at) < sizeof block ? static_cast<size_t>(size - at)
                                                                          : sizeof block;
        const size_t got = std::fread(block, 1, want, content);
        if (got == 0) {
            good = false;
            break;
        }
        const long written = platform::writeAt(fd, block, got, at);
        if (written > 0) touched = true;
        good = written == static_cast<long>(got);
        at += static_cast<int32_t>(got);
    }
    good = good && platform::chsize(fd, size) == 0 && ok(platform::syncFile(fd));
    if (!good) {
        // A -1 leaves the profile no longer than it was.
        if (platform::chsize(fd, static_cast<int32_t>(oldSize)) == 0) (void)platform::syncFile(fd);
    }
    // The stream may hold old bytes: the next read must not take them from
    // its buffer. Neither is checked: they only clear what it holds.
    (void)std::fflush(profile);
    (void)std::fseek(profile, 0, SEEK_SET);
    return good ? Result::Ok : Result::Failed;
}

// Writes the journal of the profile's present content and the size bytes of
// content: Ok once it and its folder are on the disk, the journal still open
// (and so locked); Failed with none left.
Result writeJournal(const char* target, std::FILE* profile, std::FILE* content, int32_t size, bool marking,
                    std::FILE*& journal, char* name) noexcept {
    FileState state;
    journal = nullptr;
    if (!stateOf(platform::fileno(profile), state)) return Result::Failed;
    // A name that another party holds is passed over; the last writer's
    // journal may keep its name a moment after its removal (Windows
    // removes it once every handle of it has closed).
    for (int attempt = 0; journal == nullptr && attempt < kFreshAttempts; ++attempt) {
        if (attempt != 0) platform::sleepMicroseconds(kPollMicroseconds);
        for (int index = 0; journal == nullptr && index < kJournalNames; ++index) {
            if (journalName(name, target, state, index)) journal = createFresh(name, profile);
        }
    }
    if (journal == nullptr) return Result::Failed;
    uint8_t header[kJournalHeaderSize] = {};
    std::memcpy(header, marking ? kMarkingMagic : kJournalMagic, sizeof kJournalMagic);
    putLittle(header + kDeviceAt, state.device, 8);
    putLittle(header + kFileAt, state.file, 8);
    putLittle(header + kOldLengthAt, state.size, 4);
    putLittle(header + kNewLengthAt, static_cast<uint64_t>(size), 4);
    uint32_t crc = crcUpdate(crc::crc32Init(crc::kCrc32Standard), header, kCrcAt);
    bool good = state.size <= INT32_MAX && std::fwrite(header, 1, sizeof header, journal) == sizeof header &&
                std::fseek(profile, 0, SEEK_SET) == 0;
    good = append(journal, profile, crc, good) == state.size && good;
    good = good && std::fseek(content, 0, SEEK_SET) == 0;
    good = append(journal, content, crc, good) == static_cast<uint64_t>(size) && good;
    putLittle(header + kCrcAt, crc::crc32Final(crc::kCrc32Standard, crc), 4);
    good = good && std::fseek(journal, static_cast<long>(kCrcAt), SEEK_SET) == 0 &&
           std::fwrite(header + kCrcAt, 1, 4, journal) == 4 && std::fflush(journal) == 0 &&
           ok(platform::syncFile(platform::fileno(journal))) && ok(syncFolderOf(target));
    if (good) return Result::Ok;
    closeAndRemove(name, journal);
    return Result::Failed;
}

// Whether name is a journal name of the profile of that state in its own
// folder: a marker leads nowhere else.
bool journalOf(const char* name, const FileState& profile) noexcept {
    char expected[kMaxPathSize];
    for (int index = 0; index < kJournalNames; ++index) {
        if (journalName(expected, name, profile, index) && std::strcmp(expected, name) == 0) return true;
    }
    return false;
}

// The journal that the profile's marker names, put right under the writers'
// byte: finished where the profile agrees with it, removed where it is the
// library's but stale. A marker whose journal is gone from the folder it
// names, or that names no journal of this file (a copy of a marked file),
// is taken away: nothing is left that could make the content whole, and the
// library's own steps take the journal away only after the marker, once the
// copy is on the disk. Failed where the journal is there but proves nothing
// or a live writer holds it: the content may be torn.
Result finishMarked(std::FILE* profile, const FileState& state, const char* name) noexcept {
    const int fd = platform::fileno(profile);
    if (!journalOf(name, state)) return clearMarker(fd) ? Result::Ok : Result::Failed;
    Journal journal;
    const Result opened = openJournal(name, state, journal);
    Result tidied = Result::Failed;
    if (opened == Result::Missing) {
        tidied = clearMarker(fd) ? Result::Ok : Result::Failed;
    } else if (ok(opened) && !lockedByWriter(platform::fileno(journal.stream))) {
        const bool bound = boundTo(journal, state);
        bool stale = bound || journal.complete || journal.state.size == 0;
        if (bound && journal.complete && agrees(profile, journal, state.size)) {
            bool touched = false;
            stale = ok(waitPastChange(fd)) &&
                    ok(copyOver(profile, journal.stream, static_cast<long>(kJournalHeaderSize + journal.oldLength),
                                static_cast<int32_t>(journal.newLength), touched));
        }
        // The marker first, then its journal (see overwriteJournaled).
        if (stale && clearMarker(fd)) {
            closeAndRemove(name, journal.stream);
            tidied = Result::Ok;
        }
    }
    closeJournal(journal);
    return tidied;
}

}  // namespace

uint32_t lockWaitMilliseconds() noexcept { return g_lockWait.load(std::memory_order_relaxed); }

void setLockWaitMilliseconds(uint32_t milliseconds) noexcept {
    g_lockWait.store(milliseconds == 0 ? kLockWaitMilliseconds : milliseconds, std::memory_order_relaxed);
}

CallDeadline::CallDeadline() noexcept : outer_(t_deadline) {
    if (outer_ == 0) t_deadline = platform::monotonicMilliseconds() + lockWaitMilliseconds();
}

CallDeadline::~CallDeadline() { t_deadline = outer_; }

bool CallDeadline::passed() noexcept {
    return t_deadline != 0 && platform::monotonicMilliseconds() >= t_deadline;
}

Result lockWriters(std::FILE* profile, const char* target) noexcept {
    const int fd = platform::fileno(profile);
    // Writers already queued go first: take the queue byte exclusively for a
    // moment to see that nobody holds it.
    if (ok(platform::tryLockByte(fd, kQueueByte, true))) {
        platform::unlockByte(fd, kQueueByte);
        const Result got = platform::tryLockByte(fd, kWriterByte, true);
        if (got != Result::Busy) return got;
    }
    if (platform::heldByThisProcess(fd, kWriterByte, 1)) return Result::Ok;
    const bool queued = ok(platform::tryLockByte(fd, kQueueByte, false));
    const uint64_t deadline =
        t_deadline != 0 ? t_deadline : platform::monotonicMilliseconds() + lockWaitMilliseconds();
    Result got = Result::Busy;
    for (uint32_t poll = 1;; ++poll) {
        platform::sleepMicroseconds(kPollMicroseconds);
        got = platform::tryLockByte(fd, kWriterByte, true);
        if (got != Result::Busy || platform::monotonicMilliseconds() >= deadline) break;
        // The writer ahead put a new file in its place: wait at that one.
        if (poll % kPollsPerNameLook == 0 && !namesProfile(target, profile)) {
            got = Result::Exists;
            break;
        }
    }
    if (queued) platform::unlockByte(fd, kQueueByte);
    return got;
}

bool journalName(char* out, const char* target, const FileState& profile, int index) noexcept {
    size_t folder = 0;
    for (size_t i = 0; target[i] != '\0'; ++i) {
        if (target[i] == '/' || target[i] == '\\') folder = i + 1;
    }
    char tail[16] = "";
    if (index != 0) std::snprintf(tail, sizeof tail, "-%d", index);
    const int length = std::snprintf(out, kMaxPathSize, "%.*s%s%llx-%llx%s", static_cast<int>(folder), target,
                                     kJournalPrefix, static_cast<unsigned long long>(profile.device),
                                     static_cast<unsigned long long>(profile.file), tail);
    return length > 0 && static_cast<size_t>(length) < kMaxPathSize;
}

void holdDescriptor(int fd) noexcept {
    if (fd < 0) return;
    common::addForkChild(closeHeldInChild);
    for (auto& slot : g_held) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1, std::memory_order_acq_rel)) return;
    }
}

void releaseDescriptor(int fd) noexcept {
    if (fd < 0) return;
    // Unlocked first: a fork that comes between this and the close (a
    // fork holds the C runtime's stream list, which the close waits for)
    // hands the child a copy that carries nothing.
    platform::unlockByte(fd, kWriterByte);
    for (auto& slot : g_held) {
        int held = fd + 1;
        if (slot.compare_exchange_strong(held, 0, std::memory_order_acq_rel)) return;
    }
}

bool besideName(char* out, const char* target, const char* suffix) noexcept {
    const int length = std::snprintf(out, kMaxPathSize, "%s%s", target, suffix);
    return length > 0 && static_cast<size_t>(length) < kMaxPathSize;
}

void draftName(char* out, const char* target, int attempt) noexcept {
    if (attempt == 0) {
        std::snprintf(out, kMaxPathSize, "%s%s", target, kDraftSuffix);
        return;
    }
    // Letters of one case, for the systems whose names ignore it.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static thread_local uint64_t seed = 0;
    if (seed == 0) seed = draftSeed() ^ reinterpret_cast<uintptr_t>(&seed) ^ 0x9E3779B97F4A7C15u;
    char letters[7];
    for (int i = 0; i < 6; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        letters[i] = kLetters[seed % (sizeof kLetters - 1)];
    }
    letters[6] = '\0';
    std::snprintf(out, kMaxPathSize, "%s%s-%s", target, kDraftSuffix, letters);
}

bool sameFile(const FileState& a, const FileState& b) noexcept {
    return a.device == b.device && a.file == b.file;
}

bool unchanged(const FileState& a, const FileState& b) noexcept {
    return sameFile(a, b) && a.size == b.size && a.changed == b.changed;
}

// The order that makes an in-place rewrite safe against a crash and a power
// loss alike: the journal (header, old and new content, CRC) is on the disk
// with its folder before the profile's first byte changes; the clock has
// passed the profile's change time, so that readers see the copy in it; the
// copy is on the disk before the journal goes. Where the file system keeps
// user attributes, the profile is marked with the journal's place, on the
// disk, before its first byte changes, and the marker goes once the copy is
// on the disk and before the journal: every name of the profile finds the
// journal, and a journal of a marking writer that no marker names is stale.
Result overwriteJournaled(std::FILE* profile, const char* target, std::FILE* content, int32_t size) noexcept {
    const int fd = platform::fileno(profile);
    std::FILE* journal = nullptr;
    char name[kMaxPathSize];
    // The writer's tidying left no marker: this only learns whether one can be set.
    const bool marking = markedJournal(fd, target, name) != Marker::Unsupported;
    if (!ok(writeJournal(target, profile, content, size, marking, journal, name))) return Result::Failed;
    if ((marking && setMarker(fd, name) != Marker::Set) || !ok(waitPastChange(fd))) {
        if (marking) (void)clearMarker(fd);
        closeAndRemove(name, journal);
        return Result::Failed;
    }
    bool touched = false;
    const Result copied = copyOver(profile, content, 0, size, touched);
    // A copy that failed part-way keeps its journal and marker, which the
    // profile now agrees with: the next call finishes it, and readers read
    // it meanwhile.
    if (ok(copied) || !touched) {
        if (marking) (void)clearMarker(fd);
        closeAndRemove(name, journal);
    } else {
        releaseDescriptor(platform::fileno(journal));
        std::fclose(journal);
    }
    return copied;
}

Result tidyAfterCrash(std::FILE* profile, const char* target) noexcept {
    FileState state;
    char name[kMaxPathSize];
    if (!stateOf(platform::fileno(profile), state)) return Result::Failed;
    // The journal of a marked profile may be in another name's folder.
    const Marker marker = markedJournal(platform::fileno(profile), target, name);
    if (marker == Marker::Failed) return Result::Failed;
    if (marker == Marker::Set && !ok(finishMarked(profile, state, name))) return Result::Failed;
    for (int index = 0; index < kJournalNames; ++index) {
        Journal journal;
        if (journalName(name, target, state, index) && ok(openJournal(name, state, journal)) &&
            !lockedByWriter(platform::fileno(journal.stream))) {
            const bool bound = boundTo(journal, state);
            // Made by the library: its magic with this profile's identity, or
            // every byte as its CRC says; or empty, with nothing to lose.
            bool stale = bound || journal.complete || journal.state.size == 0;
            // A marking writer's journal that no marker names: the copy was
            // whole, or never begun, before the marker went.
            if (bound && journal.complete && !journal.marking && agrees(profile, journal, state.size)) {
                // Finished, or kept for the next call where the copy fails again.
                bool touched = false;
                stale = ok(waitPastChange(platform::fileno(profile))) &&
                        ok(copyOver(profile, journal.stream, static_cast<long>(kJournalHeaderSize + journal.oldLength),
                                    static_cast<int32_t>(journal.newLength), touched));
            }
            // Otherwise stale: an edit came after it, or it was begun and never used.
            if (stale) closeAndRemove(name, journal.stream);
        }
        closeJournal(journal);
    }
    // The caller reads the profile from its start next.
    (void)std::fseek(profile, 0, SEEK_SET);
    if (besideName(name, target, kDraftSuffix)) (void)leftDraft(name, state.owner, true);
    return Result::Ok;
}

Result journalContent(const char* target, std::FILE* profile, std::FILE*& content) noexcept {
    content = nullptr;
    FileState state;
    if (!stateOf(platform::fileno(profile), state)) return Result::Failed;
    Result found = Result::Missing;
    char name[kMaxPathSize];
    const Marker marker = markedJournal(platform::fileno(profile), target, name);
    if (marker == Marker::Set || marker == Marker::Failed) found = Result::Failed;
    if (marker == Marker::Set && journalOf(name, state)) {
        Journal journal;
        const bool usable =
            ok(openJournal(name, state, journal)) && boundTo(journal, state) && journal.complete &&
            (lockedByWriter(platform::fileno(journal.stream)) || agrees(profile, journal, state.size)) &&
            std::fseek(journal.stream, static_cast<long>(kJournalHeaderSize + journal.oldLength), SEEK_SET) == 0;
        if (usable) {
            content = journal.stream;
            return Result::Ok;
        }
        closeJournal(journal);
    }
    for (int index = 0; index < kJournalNames; ++index) {
        Journal journal;
        const Result opened = journalName(name, target, state, index) ? openJournal(name, state, journal)
                                                                       : Result::Missing;
        // Writers take a later name only while the first is held: a free
        // first name is where a journal goes (the writers' tidying looks
        // further).
        if (opened == Result::Missing) {
            if (index == 0) return found;
            continue;
        }
        // A live writer's journal of this profile, or one its present
        // content agrees with (and, of a marking writer, that the marker
        // names, tried above): the new content is what the profile is becoming.
        const bool usable =
            ok(opened) && boundTo(journal, state) && journal.complete &&
            (lockedByWriter(platform::fileno(journal.stream)) ||
             (!journal.marking && agrees(profile, journal, state.size))) &&
            std::fseek(journal.stream, static_cast<long>(kJournalHeaderSize + journal.oldLength), SEEK_SET) == 0;
        if (usable) {
            content = journal.stream;
            return Result::Ok;
        }
        closeJournal(journal);
        found = Result::Failed;
    }
    return found;
}

}  // namespace qv::cfg
