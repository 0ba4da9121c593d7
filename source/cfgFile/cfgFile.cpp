// SPDX-License-Identifier: MIT
#include "cfgFile/cfgFile.h"

#include <cctype>
#include <cstring>

#include "common/fork_guard.h"
#include "common/stream.h"
#include "cfgFile/replace.h"
#include "platform/sync.h"
#include "platform/platform.h"

namespace qv::cfg {

namespace {

using common::File;
using platform::ok;

// Every line the writer produces ends so, whatever the file had.
constexpr char kLineEnd[] = "\r\n";
constexpr size_t kLineEndSize = sizeof kLineEnd - 1;
// The longest line a read takes whole, its line end included.
constexpr size_t kLongestLine = kLineSize - 1;
// A result buffer must hold at least an empty list: its entry's NUL and the final NUL.
constexpr uint64_t kMinCapacity = 2;

// Whether two characters are equal once folded as the case-insensitive
// comparison folds them; equal ones need no folding.
int folded(char c) noexcept { return std::tolower(static_cast<unsigned char>(c)); }
bool sameLetter(char a, char b) noexcept { return a == b || folded(a) == folded(b); }

// Whether text of the given length equals name (NUL-terminated), letters
// compared without regard to case.
bool sameName(const char* text, size_t length, const char* name) noexcept {
    for (size_t i = 0; i < length; ++i) {
        if (name[i] == '\0' || !sameLetter(text[i], name[i])) return false;
    }
    return name[length] == '\0';
}

// The name of a well-formed header ("[name]", nothing inside trimmed).
bool headerName(LineReader& line, const char** name, size_t* length) noexcept {
    if (line.kind() != LineKind::Header || line.length() < 2 || line.text()[line.length() - 1] != ']')
        return false;
    *name = line.text() + 1;
    *length = line.length() - 2;
    return true;
}

bool namesSection(LineReader& line, const char* section) noexcept {
    const char* name = nullptr;
    size_t length = 0;
    return headerName(line, &name, &length) && sameName(name, length, section);
}

// The length of a key line's key: the text before its first "=", trimmed at
// its end.
size_t keyLength(const char* line) noexcept {
    size_t end = std::strcspn(line, kKeyDelimiters);
    while (end != 0 && isWhite(line[end - 1])) --end;
    return end;
}

bool keyEquals(const char* line, const char* key) noexcept {
    return sameName(line, keyLength(line), key);
}

bool hasAny(const char* text, const char* characters) noexcept {
    return text[std::strcspn(text, characters)] != '\0';
}

// Moves the line reader into the section: true once past its header ("" is
// the part before the first header and needs none).
bool enterSection(LineReader& lines, const char* section) noexcept {
    if (section[0] == '\0') return true;
    while (lines.next()) {
        if (namesSection(lines, section)) return true;
    }
    return false;
}

// The next key line of the section the reader is in; false at its end.
bool nextKeyLine(LineReader& lines) noexcept {
    while (lines.next()) {
        switch (lines.kind()) {
            case LineKind::Header: return false;
            case LineKind::Key: return true;
            default: break;
        }
    }
    return false;
}

}  // namespace

bool writable(const char* section, const char* key, const char* value) noexcept {
    // A delete writes no text of the caller's: a section or key that no line
    // can hold is simply not found.
    if (key == nullptr || value == nullptr) return true;
    // A line end inside any part would add lines of the caller's making.
    if (hasAny(section, "\r\n")) return false;
    if (section[0] != '\0' && std::strlen(section) + 2 + kLineEndSize > kLongestLine) return false;
    // A key the reader would never find: it would be added again at every
    // set. The empty key is found: "=v" is its line.
    const size_t keyLength = std::strlen(key);
    if (keyLength != 0 && (isWhite(key[0]) || isWhite(key[keyLength - 1]) || key[0] == ';' ||
                           key[0] == '['))
        return false;
    if (hasAny(key, "=\r\n") || hasAny(value, "\r\n")) return false;
    return keyLength + 1 + std::strlen(value) + kLineEndSize <= kLongestLine;
}

// ------------------------------------------------------------------ writer

namespace {

void writeLine(std::FILE* out, LineReader& line) noexcept {
    std::fwrite(line.text(), 1, line.length(), out);
    std::fputs(kLineEnd, out);
}

void writeHeader(std::FILE* out, const char* section) noexcept {
    std::fprintf(out, "[%s]\r\n", section);
}

void writeKey(std::FILE* out, const char* key, const char* value) noexcept {
    std::fprintf(out, "%s=%s\r\n", key, value);
}

enum class Where : uint8_t { Before, Inside, Done };

// The new content of the profile: the old lines as the change leaves them.
// Failed when the old profile could not be read whole.
Result transform(std::FILE* in, std::FILE* out, const char* section, const char* key,
               const char* value, uint8_t& result) noexcept {
    const bool deletingSection = key == nullptr;
    const bool setting = key != nullptr && value != nullptr;
    Where where = section[0] == '\0' ? Where::Inside : Where::Before;
    result = 0;
    LineReader line(in);
    while (line.next()) {
        const LineKind kind = line.kind();
        if (kind == LineKind::Comment || where == Where::Done) {
            writeLine(out, line);
        } else if (where == Where::Before) {
            const bool entering = namesSection(line, section);
            if (entering) where = Where::Inside;
            if (!(entering && deletingSection)) writeLine(out, line);
        } else if (kind == LineKind::Header) {
            if (setting) writeKey(out, key, value);
            writeLine(out, line);
            where = Where::Done;
            result = 1;
        } else if (deletingSection) {
            // The section's key and empty lines go with it.
        } else if (kind == LineKind::Key && keyEquals(line.text(), key)) {
            if (value != nullptr) writeKey(out, key, value);
            where = Where::Done;
            result = 1;
        } else {
            writeLine(out, line);
        }
    }
    if (setting && where == Where::Before) writeHeader(out, section);
    if (setting && where != Where::Done) {
        writeKey(out, key, value);
        result = 1;
    }
    return !line.failed() && std::ferror(out) == 0 ? Result::Ok : Result::Failed;
}

// The size of what was written to content, or -1.
int32_t sizeOf(std::FILE* content) noexcept {
    if (std::fflush(content) != 0 || std::fseek(content, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(content);
    return size < 0 || size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

// Writes the new content beside the profile and puts it in the profile's
// place in one step where the new file can be the old one (it can carry all
// the profile carries); else over the profile itself, journaled. The caller
// holds the writers' byte. Ok or Failed; result, the profile's 1 or 0, is
// set only with Ok.
Result rewrite(std::FILE* profile, const char* target, const char* section, const char* key,
               const char* value, uint8_t& result) noexcept {
    Draft draft;
    if (!ok(openDraft(target, draft))) {
        // The folder takes no new file: the content waits elsewhere.
        draft.stream = scratchStream();
        if (draft.stream == nullptr) return Result::Failed;
    }
    uint8_t changed = 0;
    if (!ok(transform(profile, draft.stream, section, key, value, changed))) {
        discardDraft(draft);
        return Result::Failed;
    }
    if (draft.inFolder && ok(adoptProfile(draft, profile))) {
        const Result published = publishDraft(draft, target, true);
        if (ok(published)) {
            result = changed;
            return Result::Ok;
        }
        if (published != Result::Busy) return Result::Failed;
    }
    unnameDraft(draft);
    const int32_t size = sizeOf(draft.stream);
    const Result written = size < 0 ? Result::Failed : overwriteJournaled(profile, target, draft.stream, size);
    discardDraft(draft);
    if (!ok(written)) return Result::Failed;
    result = changed;
    return Result::Ok;
}

// A missing profile is made whole beside its place and appears there in one
// step, unless another program's profile appeared meanwhile (Exists).
Result createProfile(const char* section, const char* key, const char* value,
                     const char* target) noexcept {
    Draft draft;
    if (!ok(openDraft(target, draft, true))) return Result::Failed;
    if (section[0] != '\0') writeHeader(draft.stream, section);
    writeKey(draft.stream, key, value);
    if (std::ferror(draft.stream) != 0 || !ok(adoptNewFile(draft))) {
        discardDraft(draft);
        return Result::Failed;
    }
    return publishDraft(draft, target, false);
}

// A descriptor that carries the writers' lock, held for the fork handler
// (see holdDescriptor) until just before it closes: declared after the
// stream it belongs to.
class HeldDescriptor {
public:
    explicit HeldDescriptor(int fd) noexcept : fd_(fd) { holdDescriptor(fd); }
    ~HeldDescriptor() { releaseDescriptor(fd_); }
    HeldDescriptor(const HeldDescriptor&) = delete;
    HeldDescriptor& operator=(const HeldDescriptor&) = delete;

private:
    int fd_;
};

// One attempt of a write: Busy when the path named another file by the time
// the lock was had (or a missing profile appeared), so the write starts again.
Result writeOnce(const char* section, const char* key, const char* value, const char* path,
                 uint8_t& result) noexcept {
    char target[kMaxPathSize];
    std::FILE* stream = nullptr;
    const uint64_t forksBeforeOpen = common::forkSequence();
    const Result opened = openProfile(path, true, stream, target);
    if (opened == Result::Missing) {
        if (key == nullptr || value == nullptr) return Result::Failed;
        if (!ok(resolveMissing(path, target))) return Result::Failed;
        const Result created = createProfile(section, key, value, target);
        // Another writer made it meanwhile: that one is updated instead.
        if (created == Result::Exists) return Result::Busy;
        result = ok(created) ? 1 : 0;
        return created;
    }
    // A profile that exists but may not be updated, or is no regular
    // file, is left alone.
    if (!ok(opened)) return Result::Failed;
    // The lock goes with the descriptor when it closes.
    File profile(stream);
    const HeldDescriptor held(platform::fileno(stream));
    // A child forked between the open and the hold has a copy of the
    // descriptor that its fork step does not close: the lock taken on it
    // now would stay the child's after this process ends. Open afresh.
    if (!common::noForkSince(forksBeforeOpen)) return Result::Busy;
    const Result locked = lockWriters(stream, target);
    if (locked == Result::Exists) return Result::Busy;
    if (!ok(locked)) return Result::Failed;
    // Another writer may have put a new file in its place before the lock
    // was ours: that one is the profile now.
    if (!namesProfile(target, stream)) return Result::Busy;
    // A marked profile whose journal cannot be found or proved may be torn.
    if (!ok(tidyAfterCrash(stream, target))) return Result::Failed;
    return rewrite(stream, target, section, key, value, result);
}

}  // namespace

uint8_t cfgWrite(const char* section, const char* key, const char* value,
                 const char* path) noexcept {
    if (section == nullptr || path == nullptr || !writable(section, key, value)) return 0;
    // Nothing may stop the call half-way while it holds a lock or a descriptor.
    uint8_t result = 0;
    {
        platform::NoCancel noCancel;
        CallDeadline deadline;
        // A writer that finds the path naming another file once it holds
        // the lock starts again, within the call's bound.
        while (!CallDeadline::passed()) {
            result = 0;
            if (writeOnce(section, key, value, path, result) != Result::Busy) break;
        }
    }
    return result;
}

// ------------------------------------------------------------------ reader

namespace {

// A run of NUL-terminated entries in the caller's buffer, always leaving two
// bytes for the NUL of the last entry and the NUL that ends the list.
class ListBuilder {
public:
    ListBuilder(char* buffer, uint64_t capacity) noexcept : buffer_(buffer), capacity_(capacity) {}

    // False once the list is full: the entry that did not fit is cut short.
    bool add(const char* entry, uint64_t length) noexcept {
        if (capacity_ > used_ + length + 2) {
            std::memcpy(buffer_ + used_, entry, length);
            buffer_[used_ + length] = '\0';
            used_ += length + 1;
            return true;
        }
        const uint64_t part = capacity_ - used_ - 2;
        std::memcpy(buffer_ + used_, entry, part);
        buffer_[used_ + part] = '\0';
        used_ = capacity_ - 1;
        return false;
    }

    // Ends the list; the length counts up to the last entry's NUL, without it.
    uint64_t finish() noexcept {
        if (used_ == 0) {
            buffer_[0] = '\0';
            return 0;
        }
        const uint64_t length = used_ - 1;
        buffer_[length + 1] = '\0';
        return length;
    }

private:
    char* buffer_;
    uint64_t capacity_;
    uint64_t used_ = 0;
};

uint64_t copyBounded(char* buffer, uint64_t capacity, const char* text) noexcept {
    uint64_t length = std::strlen(text);
    if (length >= capacity) length = capacity - 1;
    std::memmove(buffer, text, length);
    buffer[length] = '\0';
    return length;
}

// The three readers: each gives false when the default is to stand in.

bool readSectionNames(LineReader& lines, char* buffer, uint64_t capacity, uint64_t& length) noexcept {
    ListBuilder names(buffer, capacity);
    const char* name = nullptr;
    size_t nameLength = 0;
    while (lines.next()) {
        if (headerName(lines, &name, &nameLength) && !names.add(name, nameLength)) break;
    }
    length = names.finish();
    return true;
}

bool readKeys(LineReader& lines, const char* section, char* buffer, uint64_t capacity,
              uint64_t& length) noexcept {
    if (!enterSection(lines, section)) return false;
    ListBuilder keys(buffer, capacity);
    bool found = false;
    while (nextKeyLine(lines)) {
        // A line such as "=1" has no key to list, and an empty entry would
        // end the list early.
        const size_t keyLen = keyLength(lines.text());
        if (keyLen == 0) continue;
        found = true;
        if (!keys.add(lines.text(), keyLen)) break;
    }
    if (!found) return false;
    length = keys.finish();
    return true;
}

bool readValue(LineReader& lines, const char* section, const char* key, char* buffer,
               uint64_t capacity, uint64_t& length) noexcept {
    if (!enterSection(lines, section)) return false;
    while (nextKeyLine(lines)) {
        if (!keyEquals(lines.text(), key)) continue;
        // The first line of the key decides, even when it has no value.
        char* value = std::strchr(lines.text(), '=');
        if (value == nullptr) return false;
        ++value;
        trimLeft(value);
        stripQuotes(value);
        length = copyBounded(buffer, capacity, value);
        return true;
    }
    return false;
}

bool readLines(std::FILE* in, const char* section, const char* key, char* buffer, uint64_t capacity,
               uint64_t& length) noexcept {
    LineReader lines(in);
    if (section == nullptr) return readSectionNames(lines, buffer, capacity, length);
    if (key == nullptr) return readKeys(lines, section, buffer, capacity, length);
    return readValue(lines, section, key, buffer, capacity, length);
}

// What a crash left beside the profile goes with a read too, where the
// reader may write the profile and have the writers' byte at once.
void tidyFromReader(const char* target) noexcept {
    char same[kMaxPathSize];
    std::FILE* writable = nullptr;
    if (!ok(openProfile(target, true, writable, same))) return;
    {
        const HeldDescriptor held(platform::fileno(writable));
        if (ok(platform::tryLockByte(platform::fileno(writable), kWriterByte, true)) && namesProfile(target, writable))
            (void)tidyAfterCrash(writable, target);
    }
    std::fclose(writable);
}

// Readers take no lock. A replace never changes a file that a reader has
// open; a copy in place is journaled and changes the profile's change time
// once the clock has passed the last one, so a reader that met no usable
// journal and sees the same file unchanged after its read read it whole,
// and otherwise reads again.
bool readProfile(const char* section, const char* key, char* buffer, uint64_t capacity,
                 const char* path, uint64_t& length) noexcept {
    char target[kMaxPathSize];
    std::FILE* stream = nullptr;
    if (!ok(openProfile(path, false, stream, target))) return false;
    File profile(stream);
    bool found = false;
    bool leftBehind = false;
    for (;;) {
        FileState before, after;
        if (!stateOf(platform::fileno(stream), before)) return false;
        std::FILE* journal = nullptr;
        const Result looked = journalContent(target, stream, journal);
        if (looked != Result::Missing) leftBehind = true;
        if (ok(looked)) {
            found = readLines(journal, section, key, buffer, capacity, length);
            std::fclose(journal);
            break;
        }
        if (std::fseek(stream, 0, SEEK_SET) != 0) return false;
        found = readLines(stream, section, key, buffer, capacity, length);
        if (!stateOf(platform::fileno(stream), after)) return false;
        if (unchanged(before, after)) break;
        // A copy never ended within the bound: nothing whole was read.
        if (CallDeadline::passed()) return false;
        buffer[0] = '\0';
        length = 0;
    }
    profile.reset();
    char draft[kMaxPathSize];
    if (!leftBehind && besideName(draft, target, kDraftSuffix)) leftBehind = leftDraft(draft, 0, false) != Result::Missing;
    if (leftBehind) tidyFromReader(target);
    return found;
}

}  // namespace

uint64_t cfgRead(const char* section, const char* key, const char* defaultText, char* buffer,
                 uint64_t capacity, const char* path) noexcept {
    // A capacity below the smallest list would be written past its end.
    if (buffer == nullptr || path == nullptr || capacity < kMinCapacity) return 0;
    // Nothing may stop the call half-way while it holds a lock or a descriptor.
    uint64_t length = 0;
    bool found = false;
    {
        platform::NoCancel noCancel;
        CallDeadline deadline;
        buffer[0] = '\0';
        found = readProfile(section, key, buffer, capacity, path, length);
    }
    if (found) return length;
    buffer[0] = '\0';
    if (defaultText == nullptr) return 0;
    copyBounded(buffer, capacity, defaultText);
    trimRight(buffer);
    trimLeft(buffer);
    stripQuotes(buffer);
    return std::strlen(buffer);
}

}  // namespace qv::cfg
