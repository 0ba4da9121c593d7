#include "cfgFile/cfgFile.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/stream.h"
#include "platform/platform.h"

namespace qv::cfg {

namespace {

using stream::File;

// Every line the writer produces ends so, whatever the file had.
constexpr char kLineEnd[] = "\r\n";
// A result buffer must hold at least an empty list: its entry's NUL and the final NUL.
constexpr uint64_t kMinCapacity = 2;
// Holds back the white space at the end of a long line while the writer copies
// it: the tail of one piece and one more piece of white space only.
constexpr size_t kHeldSpaceSize = 2 * kLineSize;

bool isWhite(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isComment(const char* line) noexcept { return line[0] == ';'; }
bool beginsSection(const char* line) noexcept { return line[0] == '['; }

// Whether a trimmed line is a well-formed header naming the section.
bool namesSection(const char* line, const char* section) noexcept {
    if (!beginsSection(line)) return false;
    char name[kLineSize];
    std::strcpy(name, line);
    return stripBrackets(name) == 1 && platform::stricmp(name, section) == 0;
}

// The key of a key line: the text before its first "=", trimmed at its end.
void keyOf(const char* line, char* key) noexcept {
    key[0] = '\0';
    splitAt(line, key, kLineSize, kKeyDelimiters);
    trimRight(key);
}

// Whether two characters are equal once folded as the case-insensitive
// comparison folds them; equal ones need no folding.
int folded(char c) noexcept { return std::tolower(static_cast<unsigned char>(c)); }
bool sameLetter(char a, char b) noexcept { return a == b || folded(a) == folded(b); }

// Whether the key of a trimmed line (the text before its first "=", trimmed
// at its end) equals key, letters compared without regard to case: the
// answer of cutting the key out and comparing it, found without the copy.
bool keyEquals(const char* line, const char* key) noexcept {
    if (line[0] == '\0') return false;  // an empty line names no key
    const char delimiter = kKeyDelimiters[0];
    size_t i = 0;
    for (; key[i] != '\0'; ++i) {
        if (line[i] == '\0' || line[i] == delimiter || !sameLetter(line[i], key[i])) return false;
    }
    // A line's key never ends in white space, so such a key names no line.
    if (i != 0 && isWhite(key[i - 1])) return false;
    // The rest of the line's key must be white space that the trim removes.
    for (; line[i] != '\0' && line[i] != delimiter; ++i) {
        if (!isWhite(line[i])) return false;
    }
    return true;
}

// ------------------------------------------------------------------ writer

// One line of the old profile as the writer sees it. A line longer than the
// line buffer is still one line: `cut` says that the rest of it is still in the
// stream, and `text` holds its first piece, trimmed at its start only.
struct WriterLine {
    char text[kLineSize];
    bool cut = false;
};

bool isCutShort(const char* piece) noexcept {
    const size_t length = std::strlen(piece);
    return length == kLineSize - 1 && piece[length - 1] != '\n';
}

bool allWhite(const char* text) noexcept {
    while (isWhite(*text)) ++text;
    return *text == '\0';
}

bool readWriterLine(std::FILE* in, WriterLine& line) noexcept {
    if (std::fgets(line.text, sizeof line.text, in) == nullptr) return false;
    line.cut = isCutShort(line.text);
    // Indentation carries no meaning, even when it fills whole pieces: the
    // line starts where its first visible character does.
    while (line.cut && allWhite(line.text)) {
        if (std::fgets(line.text, sizeof line.text, in) == nullptr) {
            line.text[0] = '\0';
            line.cut = false;
            return true;
        }
        line.cut = isCutShort(line.text);
    }
    if (!line.cut) trimRight(line.text);
    trimLeft(line.text);
    return true;
}

// Passes over the rest of a long line.
void skipRest(std::FILE* in, const WriterLine& line) noexcept {
    if (!line.cut) return;
    char piece[kLineSize];
    while (std::fgets(piece, sizeof piece, in) != nullptr) {
        const size_t length = std::strlen(piece);
        if (length != 0 && piece[length - 1] == '\n') return;
    }
}

// Writes a long line whole, trimmed at its end like any other line: white
// space is held back until something visible follows it.
class LongLineCopy {
public:
    explicit LongLineCopy(std::FILE* out) noexcept : out_(out) {}

    void add(const char* piece, size_t length) noexcept {
        size_t visible = length;
        while (visible != 0 && isWhite(piece[visible - 1])) --visible;
        if (visible == 0) {
            if (held_ + length > sizeof heldSpace_) releaseHeld();
            std::memcpy(heldSpace_ + held_, piece, length);
            held_ += length;
            return;
        }
        releaseHeld();
        std::fwrite(piece, 1, visible, out_);
        std::memcpy(heldSpace_, piece + visible, length - visible);
        held_ = length - visible;
    }

private:
    void releaseHeld() noexcept {
        std::fwrite(heldSpace_, 1, held_, out_);
        held_ = 0;
    }

    std::FILE* out_;
    char heldSpace_[kHeldSpaceSize];
    size_t held_ = 0;
};

void copyLine(std::FILE* in, std::FILE* out, const WriterLine& line) noexcept {
    if (line.cut) {
        LongLineCopy copy(out);
        copy.add(line.text, std::strlen(line.text));
        char piece[kLineSize];
        while (std::fgets(piece, sizeof piece, in) != nullptr) {
            const size_t length = std::strlen(piece);
            copy.add(piece, length);
            if (length != 0 && piece[length - 1] == '\n') break;
        }
    } else {
        std::fputs(line.text, out);
    }
    std::fputs(kLineEnd, out);
}

void writeHeader(std::FILE* out, const char* section) noexcept {
    std::fprintf(out, "[%s]\r\n", section);
}

void writeKey(std::FILE* out, const char* key, const char* value) noexcept {
    std::fprintf(out, "%s=%s\r\n", key, value);
}

// A missing profile is created with just the one key (and its header).
uint8_t createProfile(const char* section, const char* key, const char* value,
                      const char* path) noexcept {
    if (key == nullptr || value == nullptr) return 0;
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) return 0;
    if (section[0] != '\0') writeHeader(out, section);
    writeKey(out, key, value);
    // A close that fails may have lost the buffered line: no half-made profile
    // is left behind to be taken for a complete one.
    if (!stream::closeWritten(out)) {
        std::remove(path);
        return 0;
    }
    return 1;
}

enum class Where : uint8_t { Before, Inside, Done };

}  // namespace

uint8_t cfgWrite(const char* section, const char* key, const char* value,
                 const char* path) noexcept {
    if (section == nullptr || path == nullptr) return 0;
    File in(std::fopen(path, "r+"));
    if (!in) {
        // A profile that exists but may not be updated is left alone; only a
        // missing one is created.
        if (errno != ENOENT) return 0;
        return createProfile(section, key, value, path);
    }
    // The new content goes to a file of its own and takes the old one's place
    // only when complete: a full disk or a crash half-way leaves the old
    // profile as it was.
    platform::Replacement replacement;
    if (platform::beginReplace(path, replacement) != 0) return 0;
    std::FILE* out = replacement.stream;

    const bool deletingSection = key == nullptr;
    const bool setting = key != nullptr && value != nullptr;
    Where where = section[0] == '\0' ? Where::Inside : Where::Before;
    uint8_t result = 0;
    WriterLine line;
    while (readWriterLine(in.get(), line)) {
        if (isComment(line.text) || where == Where::Done) {
            copyLine(in.get(), out, line);
            continue;
        }
        if (where == Where::Before) {
            if (!line.cut && namesSection(line.text, section)) {
                where = Where::Inside;
                if (deletingSection) continue;
            }
            copyLine(in.get(), out, line);
        } else if (beginsSection(line.text)) {
            if (setting) writeKey(out, key, value);
            copyLine(in.get(), out, line);
            where = Where::Done;
            result = 1;
        } else if (deletingSection) {
            skipRest(in.get(), line);
        } else if (keyEquals(line.text, key)) {
            if (value != nullptr) writeKey(out, key, value);
            skipRest(in.get(), line);
            where = Where::Done;
            result = 1;
        } else {
            copyLine(in.get(), out, line);
        }
    }
    if (setting && where == Where::Before) writeHeader(out, section);
    if (setting && where != Where::Done) {
        writeKey(out, key, value);
        result = 1;
    }
    // A read that failed part-way would make the new content a truncated copy.
    const bool readFailed = std::ferror(in.get()) != 0;
    in.reset();
    if (readFailed) {
        platform::abandonReplace(replacement);
        return 0;
    }
    if (platform::commitReplace(replacement) != 0) return 0;
    return result;
}

// ------------------------------------------------------------------ reader

namespace {

// A line as the reader sees it: one buffer's worth, trimmed at both ends.
bool readLine(std::FILE* in, char* line) noexcept {
    if (std::fgets(line, static_cast<int>(kLineSize), in) == nullptr) return false;
    trimRight(line);
    trimLeft(line);
    return true;
}

// A run of NUL-terminated entries in the caller's buffer, always leaving two
// bytes for the NUL of the last entry and the NUL that ends the list.
class ListBuilder {
public:
    ListBuilder(char* buffer, uint64_t capacity) noexcept : buffer_(buffer), capacity_(capacity) {}

    // False once the list is full: the entry that did not fit is cut short.
    bool add(const char* entry) noexcept {
        const uint64_t length = std::strlen(entry);
        if (capacity_ > used_ + length + 2) {
            std::memcpy(buffer_ + used_, entry, length + 1);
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

}  // namespace

uint64_t cfgRead(const char* section, const char* key, const char* defaultText, char* buffer,
                 uint64_t capacity, const char* path) noexcept {
    // A capacity below the smallest list would be written past its end.
    if (buffer == nullptr || path == nullptr || capacity < kMinCapacity) return 0;
    buffer[0] = '\0';
    uint64_t length = 0;
    bool inside = section != nullptr && section[0] == '\0';
    bool found = false;
    bool useDefault = false;

    File in(std::fopen(path, "r"));
    if (!in) {
        useDefault = true;
    } else if (section == nullptr) {
        ListBuilder names(buffer, capacity);
        char line[kLineSize];
        while (readLine(in.get(), line)) {
            if (beginsSection(line) && stripBrackets(line) == 1 && !names.add(line)) break;
        }
        length = names.finish();
    } else {
        ListBuilder keys(buffer, capacity);
        char line[kLineSize];
        char name[kLineSize];
        while (readLine(in.get(), line)) {
            if (isComment(line)) continue;
            if (!inside) {
                inside = namesSection(line, section);
                continue;
            }
            if (beginsSection(line)) {
                if (key != nullptr) useDefault = true;
                break;
            }
            if (line[0] == '\0') continue;
            if (key == nullptr) {
                found = true;
                keyOf(line, name);
                if (!keys.add(name)) break;
                continue;
            }
            if (!keyEquals(line, key)) continue;
            // The first line of the key decides, even when it has no value.
            if (char* value = std::strchr(line, '=')) {
                ++value;
                trimLeft(value);
                stripQuotes(value);
                found = true;
                length = copyBounded(buffer, capacity, value);
            }
            break;
        }
        if (!inside) useDefault = true;
        if (key == nullptr) length = keys.finish();
    }
    in.reset();
    if (inside && !found) useDefault = true;
    if (useDefault && defaultText != nullptr) {
        copyBounded(buffer, capacity, defaultText);
        trimRight(buffer);
        trimLeft(buffer);
        stripQuotes(buffer);
        length = std::strlen(buffer);
    }
    return length;
}

}  // namespace qv::cfg
