// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QVAPI.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The pointer borrows the string's storage. A temporary such as bytes("f") lives until the end of
// the full call expression, so it works as an argument but must not be kept in a variable.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Neither NUL nor an ASCII character, so a terminator or encoded text written over the fill shows
// up in a comparison.
constexpr uint8_t kUntouched = 0xEE;
// Far above any length these tests can produce, so finding it afterwards means the call left the
// length alone.
constexpr uint64_t kOlenUntouched = 0xDEADBEEFu;

// encoded leaves out the terminating NUL, which the encoder writes but does not count in the
// length of a success.
struct Vector { std::string plain; std::string encoded; };
// RFC 4648, section 10.
const Vector kRfcVectors[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// Decodes text into a buffer of dlen bytes prefilled with kUntouched.
struct Decoded {
    int32_t result;
    uint64_t olen;
    std::vector<uint8_t> buffer;
    // Use only after a successful decode. A refusal leaves olen at kOlenUntouched, and a short
    // buffer sets it to the required size; either would put the end iterator past the buffer.
    std::string written() const { return std::string(buffer.begin(), buffer.begin() + olen); }
};
Decoded decode(const std::string& text, size_t dlen = 64) {
    Decoded d{0, kOlenUntouched, std::vector<uint8_t>(dlen, kUntouched)};
    d.result = QV_Base64Decode(d.buffer.data(), dlen, &d.olen, bytes(text), text.size());
    return d;
}

TEST(Base64Encode, RfcVectorsWithTheirNul) {
    for (const Vector& v : kRfcVectors) {
        // With no input the encoder writes no NUL either, so the check of dst[olen] below would
        // fail; a test of its own covers that case.
        if (v.plain.empty()) continue;
        SCOPED_TRACE(v.plain);
        std::vector<uint8_t> dst(16, kUntouched);
        uint64_t olen = kOlenUntouched;
        // Must be fatal on failure: olen indexes dst below, and the sentinel value would reach far
        // outside it.
        ASSERT_EQ(0, QV_Base64Encode(dst.data(), dst.size(), &olen, bytes(v.plain), v.plain.size()));
        ASSERT_EQ(v.encoded.size(), olen);
        EXPECT_EQ(v.encoded, std::string(dst.begin(), dst.begin() + olen));
        EXPECT_EQ(0, dst[olen]);
        // The guard byte right behind the NUL: "foobar" gives olen 8, the NUL at index 8 and the
        // guard at 9, within the 16 bytes.
        EXPECT_EQ(kUntouched, dst[olen + 1]);
    }
}

TEST(Base64Encode, SizeProtocolCountsTheNul) {
    uint8_t dst[8];
    std::memset(dst, kUntouched, sizeof dst);
    uint64_t olen = 0;
    // Four bytes would hold "Zg==" but not its NUL. A failure reports the size with the NUL (5), a
    // success the length without it (4), so the two values of olen differ by one for the same
    // input.
    EXPECT_EQ(QV_B64_BUF_SMALL_ERR, QV_Base64Encode(dst, 4, &olen, bytes("f"), 1));
    EXPECT_EQ(5u, olen);
    EXPECT_EQ(kUntouched, dst[0]);
    EXPECT_EQ(0, QV_Base64Encode(dst, 5, &olen, bytes("f"), 1));
    EXPECT_EQ(4u, olen);

    struct Query { uint64_t slen; uint64_t needed; };
    // needed is 4 * ceil(slen / 3) + 1: 3 bytes make one group and need 5, 4 bytes make two and
    // need 9, 7 bytes make three and need 13.
    for (const Query& q : {Query{1, 5}, Query{2, 5}, Query{3, 5}, Query{4, 9}, Query{6, 9}, Query{7, 13}}) {
        SCOPED_TRACE(q.slen);
        olen = 0;
        // A null destination makes this a size query whatever capacity is claimed; the 1000 must
        // not be believed.
        EXPECT_EQ(QV_B64_BUF_SMALL_ERR, QV_Base64Encode(nullptr, 1000, &olen, bytes("abcdefg"), q.slen));
        EXPECT_EQ(q.needed, olen);
    }
}

TEST(Base64Encode, NothingToEncodeLeavesDestinationUntouched) {
    uint8_t dst[4];
    std::memset(dst, kUntouched, sizeof dst);
    // A null source is accepted with length 0, whether or not the destination has room.
    for (uint64_t dlen : {uint64_t{0}, uint64_t{4}}) {
        uint64_t olen = kOlenUntouched;
        EXPECT_EQ(0, QV_Base64Encode(dst, dlen, &olen, nullptr, 0));
        EXPECT_EQ(0u, olen);
    }
    uint64_t olen = kOlenUntouched;
    EXPECT_EQ(0, QV_Base64Encode(nullptr, 0, &olen, nullptr, 0));
    EXPECT_EQ(0u, olen);
    EXPECT_EQ(kUntouched, dst[0]);
}

// The largest count of groups whose 4 * groups + 1 still fits 64 bits is
// 2^62 - 1; one byte more and the size cannot be stated.
TEST(Base64Encode, SizeThatCannotBeStatedReportsAllOnes) {
    // Three times this value still fits 64 bits, so the source lengths below do not wrap
    // themselves. The size for that many groups is 4 * (2^62 - 1) + 1 = 2^64 - 3, which is
    // UINT64_MAX - 2.
    const uint64_t largestGroups = (uint64_t{1} << 62) - 1;
    uint8_t dummy = 0;
    uint64_t olen = 0;
    // The source is really one byte long, so the size has to be worked out from the length alone,
    // before any input is read.
    EXPECT_EQ(QV_B64_BUF_SMALL_ERR, QV_Base64Encode(nullptr, 0, &olen, &dummy, 3 * largestGroups));
    EXPECT_EQ(UINT64_MAX - 2, olen);
    // One byte more starts group 2^62, and 4 * 2^62 wraps to 0. Without the all-ones answer the
    // caller would be told that a tiny buffer is enough.
    EXPECT_EQ(QV_B64_BUF_SMALL_ERR, QV_Base64Encode(nullptr, 0, &olen, &dummy, 3 * largestGroups + 1));
    EXPECT_EQ(UINT64_MAX, olen);
    // Even the largest capacity must not pass as sufficient here: encoding would run straight over
    // the one-byte destination.
    EXPECT_EQ(QV_B64_BUF_SMALL_ERR, QV_Base64Encode(&dummy, UINT64_MAX, &olen, &dummy, UINT64_MAX));
    EXPECT_EQ(UINT64_MAX, olen);
}

TEST(Base64Decode, RfcVectors) {
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(v.encoded);
        const Decoded d = decode(v.encoded);
        ASSERT_EQ(0, d.result);
        EXPECT_EQ(v.plain, d.written());
        EXPECT_EQ(kUntouched, d.buffer[d.olen]) << "no NUL is written";
    }
}

TEST(Base64Decode, SizeProtocolReportsTheRequiredSize) {
    struct Case { std::string text; uint64_t required; };
    // Four characters stand for three bytes, less one for each pad: 8 characters give 6, "Zm8="
    // gives 3 - 1 = 2 and "Zg==" gives 3 - 2 = 1.
    for (const Case& c : {Case{"Zm9vYmFy", 6}, Case{"Zm8=", 2}, Case{"Zg==", 1}}) {
        SCOPED_TRACE(c.text);
        uint64_t olen = 0;
        EXPECT_EQ(QV_B64_BUF_SMALL_ERR, QV_Base64Decode(nullptr, 100, &olen, bytes(c.text), c.text.size()));
        EXPECT_EQ(c.required, olen);

        // One byte short must write nothing at all, not a partial result. For "Zg==" the buffer is
        // empty, so its data pointer may be null and the capacity is 0.
        const Decoded small = decode(c.text, c.required - 1);
        EXPECT_EQ(QV_B64_BUF_SMALL_ERR, small.result);
        EXPECT_EQ(c.required, small.olen);
        EXPECT_EQ(std::vector<uint8_t>(c.required - 1, kUntouched), small.buffer);

        const Decoded exact = decode(c.text, c.required);
        EXPECT_EQ(0, exact.result);
        EXPECT_EQ(c.required, exact.olen);
    }
}

TEST(Base64Decode, RejectsBrokenTextWithoutTouchingDestinationOrLength) {
    // The text with an embedded NUL needs its explicit length of 9, or the string would end at
    // "Zm9v". The "-" and "_" belong to the URL-safe alphabet, which this decoder does not take.
    const std::string cases[] = {
        "Zm9v YmFy",              // a space inside a line
        " Zm9vYmFy",              // a space at the start of the input
        "Zm9v\n YmFy",            // a space at the start of a line
        "Zg===",                  // a third "="
        "Zg==Zg==",               // data after "="
        "Zg=\r\nZg",              // data after "=" on the next line
        "Zm9v\tYmFy",             // a tab
        std::string("Zm9v\0YmFy", 9),
        "Zm9v\x80YmFy",
        "Zm9v\xFFYmFy",
        "Zm9-",
        "Zm9_",
        "Zm9vYmF*",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        const Decoded d = decode(text);
        EXPECT_EQ(QV_B64_INVALID_CHAR_ERR, d.result);
        EXPECT_EQ(kOlenUntouched, d.olen);
        // The 64 has to match the default dlen of decode(), since the vectors are compared in size
        // as well as content.
        EXPECT_EQ(std::vector<uint8_t>(64, kUntouched), d.buffer);
        // A size query refuses the same text.
        uint64_t olen = kOlenUntouched;
        EXPECT_EQ(QV_B64_INVALID_CHAR_ERR, QV_Base64Decode(nullptr, 0, &olen, bytes(text), text.size()));
        EXPECT_EQ(kOlenUntouched, olen);
    }
}

// Every byte value at every position of a text long enough for the
// whole-run paths: only the 64 alphabet characters and line breaks pass.
TEST(Base64Decode, AcceptsExactlyTheAlphabetAndLineBreaks) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string base = "Zm9vYmFyZm9vYmFyZm9vYmFy";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // Space and "=" count as refused although they are legal elsewhere: at these positions a
        // letter always follows them. A NUL is refused too, as std::string::find does not match
        // the terminator.
        const bool allowed = alphabet.find(c) != std::string::npos || c == '\r' || c == '\n';
        // The base text has 24 characters, so at least eight follow the changed one. A line break
        // leaves 23 significant characters, an incomplete last group that is still no error, which
        // is why only the result is compared.
        for (size_t at = 0; at < 16; ++at) {
            std::string text = base;
            text[at] = c;
            const Decoded d = decode(text);
            ASSERT_EQ(allowed ? 0 : QV_B64_INVALID_CHAR_ERR, d.result) << "byte " << b << " at " << at;
        }
    }
}

TEST(Base64Decode, AcceptsLineBreaksAndSpacesBeforeThem) {
    // Spaces pass when a line break or the end of the text follows them, as in "Zm9vYmFy \n  ";
    // the rejected "Zm9v\n YmFy" has data after them. The last text breaks lines inside groups, so
    // group state must survive a break.
    for (const std::string text : {"Zm9v\r\nYmFy", "Zm9v\rYmFy", "Zm9v\nYmFy", "Zm9v  \r\nYmFy",
                                   "Zm9vYmFy   ", "\r\nZm9vYmFy\r\n", "Zm9vYmFy \n  ", "Z\nm\r9\nv\n\nYmFy"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        const Decoded d = decode(text);
        ASSERT_EQ(0, d.result);
        EXPECT_EQ("foobar", d.written());
    }
}

TEST(Base64Decode, PadCharactersMayBeSplitByALineBreak) {
    // Only a pad may follow the break here; "Zg=\r\nZg" is among the rejected texts.
    const Decoded d = decode("Zg=\n=");
    ASSERT_EQ(0, d.result);
    EXPECT_EQ("f", d.written());
}

// Characters beyond the last whole group count in the required size but
// decode to nothing.
TEST(Base64Decode, SixSignificantCharactersRequireFiveBytesAndYieldThree) {
    const std::string text = "Zm9vYg";
    uint64_t olen = 0;
    EXPECT_EQ(QV_B64_BUF_SMALL_ERR, QV_Base64Decode(nullptr, 0, &olen, bytes(text), text.size()));
    // Six characters carry 36 bits, rounded up to 5 bytes, although only the first group of four
    // yields output.
    EXPECT_EQ(5u, olen);
    // Four bytes would hold the three that are decoded, yet the call compares the capacity with
    // the required size, not the yield.
    EXPECT_EQ(QV_B64_BUF_SMALL_ERR, decode(text, 4).result);

    const Decoded d = decode(text, 5);
    ASSERT_EQ(0, d.result);
    EXPECT_EQ("foo", d.written());
    EXPECT_EQ(kUntouched, d.buffer[3]);
    EXPECT_EQ(kUntouched, d.buffer[4]);
}

TEST(Base64Decode, TextWithoutSignificantCharactersDecodesToNothing) {
    for (const std::string text : {"", "\r\n", "\n\r\r", "   ", "  \r\n", "\n  ", " \n \r\n "}) {
        SCOPED_TRACE(testing::PrintToString(text));
        uint64_t olen = kOlenUntouched;
        // A null destination succeeds here instead of reporting a small buffer, because there is
        // nothing to store.
        EXPECT_EQ(0, QV_Base64Decode(nullptr, 0, &olen, bytes(text), text.size()));
        EXPECT_EQ(0u, olen);
    }
}

TEST(Base64Decode, PadAloneRequiresNothing) {
    uint64_t olen = kOlenUntouched;
    // Unlike blank text, a lone pad takes the size-query path: the null destination gets the
    // small-buffer result even though the required size is 0. A real pointer with capacity 0
    // succeeds below.
    EXPECT_EQ(QV_B64_BUF_SMALL_ERR, QV_Base64Decode(nullptr, 0, &olen, bytes("="), 1));
    EXPECT_EQ(0u, olen);
    uint8_t dst = kUntouched;
    olen = kOlenUntouched;
    EXPECT_EQ(0, QV_Base64Decode(&dst, 0, &olen, bytes("="), 1));
    EXPECT_EQ(0u, olen);
    EXPECT_EQ(kUntouched, dst);
}

// Long texts run through the whole-group paths of both passes; line breaks
// every 76 characters send them through the character-by-character path too.
TEST(Base64RoundTrip, EveryLengthAndEveryByteValueComesBack) {
    // A fixed seed keeps the data the same on every run with the same order of draws, so a failing
    // length can be reproduced.
    std::mt19937 gen(42);
    // Lengths 0 to 40 one by one cover the three remainders of a group many times; then steps of
    // 37 go from 77 up to 373.
    for (size_t len = 0; len < 400; len += (len < 40 ? 1 : 37)) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> plain(len);
        for (auto& b : plain) b = static_cast<uint8_t>(gen());
        // Exactly the required size, NUL included: 40 bytes make 14 groups and need 57. Length 0
        // still gets one byte, so data() points at an element.
        std::vector<uint8_t> text(4 * ((len + 2) / 3) + 1);
        uint64_t tlen = 0;
        ASSERT_EQ(0, QV_Base64Encode(text.data(), text.size(), &tlen, plain.data(), len));
        std::string wrapped;
        for (uint64_t i = 0; i < tlen; ++i) {
            // No break goes before the first character. Texts of up to 76 characters stay
            // unwrapped, so 77 plain bytes, 104 characters, are the first length here to get a
            // break.
            if (i != 0 && i % 76 == 0) wrapped += "\r\n";
            wrapped += static_cast<char>(text[i]);
        }
        for (const std::string& t : {std::string(text.begin(), text.begin() + tlen), wrapped}) {
            std::vector<uint8_t> back(len + 1, kUntouched);
            uint64_t blen = 0;
            // The decoder is offered len bytes although back has one more; that last byte shows a
            // write past the stated capacity.
            ASSERT_EQ(0, QV_Base64Decode(back.data(), len, &blen, bytes(t), t.size()));
            ASSERT_EQ(len, blen);
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
            EXPECT_EQ(kUntouched, back[len]);
        }
    }
    // All 256 byte values in one text.
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    // 256 bytes make 86 groups: 344 characters and the NUL.
    uint8_t text[345];
    uint64_t tlen = 0;
    ASSERT_EQ(0, QV_Base64Encode(text, sizeof text, &tlen, all.data(), all.size()));
    EXPECT_EQ(344u, tlen);
    EXPECT_EQ("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v",
              std::string(reinterpret_cast<char*>(text), 64));
    // 256 is 85 * 3 + 1, so the last group holds only byte 255, "/w==" at index 340; the "+" at
    // 339 ends the group before it.
    EXPECT_EQ("+/w==", std::string(reinterpret_cast<char*>(text) + 339, 5));
}

// The decoder may write whole words at a time; not one byte behind the
// decoded ones may change, even where the room offered or required is larger:
// padded texts in a roomy buffer, and texts whose pads were dropped, whose
// last two or three characters are required room but yield nothing.
TEST(Base64Decode, WritesNothingBehindTheDecodedBytes) {
    // Also needed for the unpadded texts to be accepted: a 4-byte plain text leaves six
    // characters, which require 5 bytes, more than len.
    constexpr size_t kSlack = 16;
    std::mt19937 gen(7);
    for (size_t len = 1; len < 80; ++len) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> plain(len);
        for (auto& b : plain) b = static_cast<uint8_t>(gen());
        std::vector<uint8_t> text(4 * ((len + 2) / 3) + 1);
        uint64_t tlen = 0;
        ASSERT_EQ(0, QV_Base64Encode(text.data(), text.size(), &tlen, plain.data(), len));
        const std::string padded(text.begin(), text.begin() + tlen);
        // Without a pad, find gives npos and substr keeps the whole text, so lengths divisible by
        // 3 test the same text twice.
        const std::string unpadded = padded.substr(0, padded.find('='));
        // What remains once the pads are gone: 5 plain bytes encode to seven characters and a pad,
        // and without the pad only the first group's 3 bytes come out.
        const size_t wholeGroupBytes = len / 3 * 3;
        for (const auto& [t, yields] : {std::pair{padded, len}, std::pair{unpadded, wholeGroupBytes}}) {
            SCOPED_TRACE(t);
            const Decoded d = decode(t, len + kSlack);
            ASSERT_EQ(0, d.result);
            ASSERT_EQ(yields, d.olen);
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + yields, d.buffer.begin()));
            // Starts at the yield, not at the required size, so bytes of an incomplete group
            // written into required room are caught as well.
            for (size_t k = yields; k < d.buffer.size(); ++k) ASSERT_EQ(kUntouched, d.buffer[k]) << k;
        }
    }
}

}  // namespace
