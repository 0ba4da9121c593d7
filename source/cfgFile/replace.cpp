// SPDX-License-Identifier: MIT
// What every system shares of a profile's safe rewrite: the names beside the
// profile, the bounded waits for its locks, and the journal that makes an
// in-place rewrite survive a crash.
#include "cfgFile/replace.h"

#include <atomic>
#include <cstring>

#include "crc/crc.h"

namespace qv::cfg {

namespace {

constexpr const char* kSiblingSuffix[] = {".qvnew", ".qvjournal", ".qvlock"};

// Drafts of earlier versions: "<p>.qvnew-" and six letters or digits.
constexpr char kNumberedInfix[] = ".qvnew-";
constexpr size_t kNumberedLetterCount = 6;
constexpr char kNameAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A waiting writer holds this byte shared: a writer that comes later queues
// behind it rather than taking the writers' byte the moment it is free, so
// that a writer that calls again and again cannot keep the others out.
constexpr uint64_t kQueueByte = 3;

// Polls start short (a writer's turn is often a matter of microseconds) and
// settle at a millisecond.
constexpr uint32_t kFirstPollMicroseconds = 50;
constexpr uint32_t kLongestPollMicroseconds = 1000;

std::atomic<uint32_t> g_lockWait{kLockWaitMilliseconds};
// When the calling thread's current profile call must be done waiting; 0
// outside a call. A call inside a call keeps the outer one's.
thread_local uint64_t t_deadline = 0;

// The journal: a header of a magic, the content's length and its CRC-32
// (both little-endian), then the content. It is complete when the file is
// exactly as long as its header says and the CRC matches.
constexpr char kJournalMagic[8] = {'q', 'v', 'j', 'r', 'n', 'l', '0', '1'};
constexpr size_t kJournalHeaderSize = 16;
constexpr size_t kBlockSize = 16384;

void putLittle(uint8_t* out, uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getLittle(const uint8_t* in) noexcept {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

uint32_t crcUpdate(uint32_t crc, const uint8_t* data, size_t length) noexcept {
    return crc::crc32Update(crc::kCrc32Standard, crc, data, static_cast<uint16_t>(length));
}

bool removeSibling(const char* target, Sibling which) noexcept {
    char name[kMaxPathSize];
    return siblingName(name, target, which) && std::remove(name) == 0;
}

// Writes the journal of the size bytes of content: Ok once it and its
// folder are on the disk; Failed with no journal left.
Result writeJournal(const char* target, std::FILE* profile, std::FILE* content, int32_t size) noexcept {
    std::FILE* journal = createJournal(target, profile);
    if (journal == nullptr) return Result::Failed;
    uint8_t header[kJournalHeaderSize] = {};
    bool good = std::fwrite(header, 1, sizeof header, journal) == sizeof header &&
                std::fseek(content, 0, SEEK_SET) == 0;
    uint32_t crc = crc::crc32Init(crc::kCrc32Standard);
    uint8_t block[kBlockSize];
    size_t total = 0;
    while (good) {
        const size_t got = std::fread(block, 1, sizeof block, content);
        if (got == 0) break;
        crc = crcUpdate(crc, block, got);
        good = std::fwrite(block, 1, got, journal) == got;
        total += got;
    }
    good = good && std::ferror(content) == 0 && total == static_cast<size_t>(size);
    std::memcpy(header, kJournalMagic, sizeof kJournalMagic);
    putLittle(header + 8, static_cast<uint32_t>(size));
    putLittle(header + 12, crc::crc32Final(crc::kCrc32Standard, crc));
    good = good && std::fseek(journal, 0, SEEK_SET) == 0 &&
           std::fwrite(header, 1, sizeof header, journal) == sizeof header &&
           std::fflush(journal) == 0 && ok(platform::syncFile(platform::fileno(journal)));
    good = std::fclose(journal) == 0 && good;
    if (good && ok(syncFolderOf(target))) return Result::Ok;
    removeSibling(target, Sibling::Journal);
    return Result::Failed;
}

}  // namespace

bool siblingName(char* out, const char* target, Sibling which) noexcept {
    const int length = std::snprintf(out, kMaxPathSize, "%s%s", target,
                                     kSiblingSuffix[static_cast<size_t>(which)]);
    return length > 0 && static_cast<size_t>(length) < kMaxPathSize;
}

bool isNumberedDraftOf(const char* entry, const char* base) noexcept {
    const size_t baseLength = std::strlen(base);
    if (std::strncmp(entry, base, baseLength) != 0) return false;
    entry += baseLength;
    if (std::strncmp(entry, kNumberedInfix, sizeof kNumberedInfix - 1) != 0) return false;
    entry += sizeof kNumberedInfix - 1;
    if (std::strlen(entry) != kNumberedLetterCount) return false;
    for (; *entry != '\0'; ++entry) {
        if (std::strchr(kNameAlphabet, *entry) == nullptr) return false;
    }
    return true;
}

bool numberedDraftPattern(char* out, const char* target) noexcept {
    const int length = std::snprintf(out, kMaxPathSize, "%s%s*", target, kNumberedInfix);
    return length > 0 && static_cast<size_t>(length) < kMaxPathSize;
}

uint32_t lockWaitMilliseconds() noexcept { return g_lockWait.load(std::memory_order_relaxed); }

void setLockWaitMilliseconds(uint32_t milliseconds) noexcept {
    g_lockWait.store(milliseconds == 0 ? kLockWaitMilliseconds : milliseconds, std::memory_order_relaxed);
}

CallDeadline::CallDeadline() noexcept : outer_(t_deadline) {
    if (outer_ == 0) t_deadline = platform::monotonicMilliseconds() + lockWaitMilliseconds();
}

CallDeadline::~CallDeadline() { t_deadline = outer_; }

Result lockBounded(int fd, uint64_t offset, bool exclusive) noexcept {
    Result got = platform::tryLockByte(fd, offset, exclusive);
    if (got != Result::Busy) return got;
    // A writer that has to wait queues first (see kQueueByte).
    const bool queued = offset % kOnProfileBase == kWriterByte &&
                        ok(platform::tryLockByte(fd, offset + kQueueByte, false));
    const uint64_t deadline =
        t_deadline != 0 ? t_deadline : platform::monotonicMilliseconds() + lockWaitMilliseconds();
    uint32_t pause = kFirstPollMicroseconds;
    for (;;) {
        platform::sleepMicroseconds(pause);
        got = platform::tryLockByte(fd, offset, exclusive);
        if (got != Result::Busy || platform::monotonicMilliseconds() >= deadline) break;
        pause = pause * 2 > kLongestPollMicroseconds ? kLongestPollMicroseconds : pause * 2;
    }
    if (queued) platform::unlockByte(fd, offset + kQueueByte);
    return got;
}

Result lockWriters(int fd, uint64_t base) noexcept {
    // Writers already queued go first: take the queue byte exclusively for a
    // moment to see that nobody holds it.
    if (ok(platform::tryLockByte(fd, base + kQueueByte, true))) {
        platform::unlockByte(fd, base + kQueueByte);
        const Result got = platform::tryLockByte(fd, base + kWriterByte, true);
        if (got != Result::Busy) return got;
    }
    return lockBounded(fd, base + kWriterByte, true);
}

Result lockOutReaders(int lockFd, uint64_t base) noexcept {
    if (lockFd < 0) return Result::Ok;
    if (!ok(lockBounded(lockFd, base + kPendingByte, true))) return Result::Busy;
    if (ok(lockBounded(lockFd, base + kReaderByte, true))) return Result::Ok;
    platform::unlockByte(lockFd, base + kPendingByte);
    return Result::Busy;
}

void letReadersIn(int lockFd, uint64_t base) noexcept {
    if (lockFd < 0) return;
    platform::unlockByte(lockFd, base + kReaderByte);
    platform::unlockByte(lockFd, base + kPendingByte);
}

Result copyOver(std::FILE* profile, std::FILE* content, long from, int32_t size, bool& touched) noexcept {
    touched = false;
    const int fd = platform::fileno(profile);
    const int64_t oldSize = platform::fileSize(fd);
    if (oldSize < 0 || oldSize > INT32_MAX || std::fseek(content, from, SEEK_SET) != 0)
        return Result::Failed;
    // The room first: a full disk stops here, before any old byte changes.
    // Room that is taken but not used (or a copy-on-write file system that
    // needs more to overwrite) goes back below.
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
    // The stream may have read old bytes: the next read must not take them
    // from its buffer (a flush drops what an input stream holds). Neither is
    // checked: the result is settled by now, and they only clear what the
    // stream may hold.
    (void)std::fflush(profile);
    (void)std::fseek(profile, 0, SEEK_SET);
    return good ? Result::Ok : Result::Failed;
}

// The order that makes an in-place rewrite safe against a crash and a power
// loss alike:
//   1. the journal (header with length and CRC-32, then the complete new
//      content) is written, flushed to the disk, and so is its folder;
//   2. readers are shut out (pending byte, then readers' byte);
//   3. the content is copied over the profile, which is then flushed;
//   4. only then is the journal removed.
// A crash before 1 completes leaves an incomplete journal and an untouched
// profile; one after it leaves a complete journal that the next call copies
// over again. Where no journal can be made beside the profile, step 1 is
// left out, and a crash during 3 can tear the profile (see the profile
// pages). A replace (publishDraft) keeps the same order: the draft is
// flushed before it takes the profile's name, and the folder after.
namespace {

// Shuts every reader out of the profile for a copy over it: those of the
// lock bytes at lockBase, then, for a profile of several names, those that
// lock the profile's own bytes, in the order in which readers take them.
// ownBytes tells letAllReadersIn what to give back.
Result lockOutAllReaders(std::FILE* profile, int lockFd, uint64_t lockBase, bool& ownBytes) noexcept {
    ownBytes = false;
    if (!ok(lockOutReaders(lockFd, lockBase))) return Result::Busy;
    if (lockBase != kOnProfileBase && sharesItsFile(profile)) {
        if (!ok(lockOutReaders(platform::fileno(profile), kOnProfileBase))) {
            letReadersIn(lockFd, lockBase);
            return Result::Busy;
        }
        ownBytes = true;
    }
    return Result::Ok;
}

void letAllReadersIn(std::FILE* profile, int lockFd, uint64_t lockBase, bool ownBytes) noexcept {
    if (ownBytes) letReadersIn(platform::fileno(profile), kOnProfileBase);
    letReadersIn(lockFd, lockBase);
}

}  // namespace

Result overwriteJournaled(std::FILE* profile, const char* target, int lockFd, uint64_t lockBase,
                          std::FILE* content, int32_t size) noexcept {
    const bool journaled = ok(writeJournal(target, profile, content, size));
    bool ownBytes = false;
    if (!ok(lockOutAllReaders(profile, lockFd, lockBase, ownBytes))) {
        if (journaled) removeSibling(target, Sibling::Journal);
        return Result::Busy;
    }
    bool touched = false;
    const Result copied = copyOver(profile, content, 0, size, touched);
    // A copy that failed part-way keeps its complete journal: the next call
    // finishes it, and readers meanwhile read the journal.
    if (journaled && (ok(copied) || !touched)) removeSibling(target, Sibling::Journal);
    letAllReadersIn(profile, lockFd, lockBase, ownBytes);
    return copied;
}

Result openJournal(const char* target, std::FILE*& journal, int32_t& size, bool removeIncomplete) noexcept {
    journal = nullptr;
    char name[kMaxPathSize];
    if (!siblingName(name, target, Sibling::Journal)) return Result::Missing;
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return Result::Missing;
    uint8_t header[kJournalHeaderSize];
    bool complete = std::fread(header, 1, sizeof header, f) == sizeof header &&
                    std::memcmp(header, kJournalMagic, sizeof kJournalMagic) == 0;
    const uint32_t length = complete ? getLittle(header + 8) : 0;
    complete = complete && length <= INT32_MAX && std::fseek(f, 0, SEEK_END) == 0 &&
               std::ftell(f) == static_cast<long>(kJournalHeaderSize + length) &&
               std::fseek(f, kJournalHeaderSize, SEEK_SET) == 0;
    if (complete) {
        uint32_t crc = crc::crc32Init(crc::kCrc32Standard);
        uint8_t block[kBlockSize];
        size_t got;
        while ((got = std::fread(block, 1, sizeof block, f)) != 0) crc = crcUpdate(crc, block, got);
        complete = std::ferror(f) == 0 && crc::crc32Final(crc::kCrc32Standard, crc) == getLittle(header + 12) &&
                   std::fseek(f, kJournalHeaderSize, SEEK_SET) == 0;
    }
    if (!complete) {
        std::fclose(f);
        if (removeIncomplete) std::remove(name);
        return Result::Failed;
    }
    journal = f;
    size = static_cast<int32_t>(length);
    return Result::Ok;
}

Result finishJournal(std::FILE* profile, const char* target, int lockFd, uint64_t lockBase) noexcept {
    std::FILE* journal = nullptr;
    int32_t size = 0;
    // An incomplete journal was made before the profile's first byte changed: it goes.
    if (!ok(openJournal(target, journal, size, true))) return Result::Ok;
    bool ownBytes = false;
    Result done = lockOutAllReaders(profile, lockFd, lockBase, ownBytes);
    if (ok(done)) {
        bool touched = false;
        done = copyOver(profile, journal, static_cast<long>(kJournalHeaderSize), size, touched);
        if (ok(done)) removeSibling(target, Sibling::Journal);
        letAllReadersIn(profile, lockFd, lockBase, ownBytes);
    }
    std::fclose(journal);
    return done;
}

}  // namespace qv::cfg
