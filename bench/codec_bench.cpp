// SPDX-License-Identifier: MIT
// Hex, Base64 and CRC-32 beside their peers, on the same inputs in one run.
#include <benchmark/benchmark.h>

#include <QVAPI.h>

#include <mbedtls/base64.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kSmall = kKiB;
constexpr size_t kLarge = 64 * kKiB;
constexpr int32_t kCrcLength = 65535;  // the most one CRC call covers

// The generator is fully determined by its seed, so equal n and seed give equal bytes in each
// benchmark and each run, and rival rows work on identical data. Each 32-bit output supplies one
// byte, its low eight bits.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed = 20261222) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// Length of padded Base64 text without a terminator: each started group of 3 bytes becomes 4
// characters. For 1024 bytes, (1024 + 2) / 3 = 342 groups, so 1368 characters; for 65536 bytes,
// 87384.
size_t encodedSize(size_t n) { return 4 * ((n + 2) / 3); }

std::vector<uint8_t> base64Of(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> text(encodedSize(plain.size()) + 1);
    uint64_t olen = 0;
    QV_Base64Encode(text.data(), text.size(), &olen, plain.data(), plain.size());
    // The buffer was one byte longer than the text. Cutting it to the reported length matters
    // because the decode benchmarks pass size() as the text length.
    text.resize(olen);
    return text;
}

// The result keeps its extra last element, 2049 elements for 1024 bytes. Both hex readers get only
// data() and no length, so the text must end in a zero.
std::vector<char> hexOf(const std::vector<uint8_t>& data) {
    std::vector<char> text(2 * data.size() + 1);
    QV_Hex2Str(data.data(), static_cast<uint32_t>(data.size()), text.data());
    return text;
}

// Call it after the timing loop, when iterations() is the final count. What perIteration counts
// decides what the throughput means: plain bytes in most rows, Base64 characters in the Base64
// decode rows.
void setBytes(benchmark::State& state, size_t perIteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perIteration));
}

// Small inputs come from many distinct buffers in turn, so that the branch
// predictor cannot learn one of them; together they stay within the L2 cache
// (512 KiB here). Large inputs need no such care.
constexpr size_t kPoolBytes = 256 * kKiB;

// Inputs are all built in the constructor, before timing starts, and are not changed afterwards,
// so the references handed out stay valid for the pool's lifetime.
template <typename T>
class Pool {
public:
    template <typename Make>
    Pool(size_t inputSize, Make make) {
        // 1024-byte inputs give 256 buffers, 64 KiB inputs give 4, and anything from 256 KiB up
        // gives one, so the pool is not empty. inputSize must not be 0, since it divides. It is
        // the plain size: 256 Base64 texts of 1368 characters take 350208 bytes, more than
        // kPoolBytes.
        const size_t count = inputSize < kPoolBytes ? kPoolBytes / inputSize : 1;
        for (size_t i = 0; i < count; ++i) items_.push_back(make(static_cast<uint32_t>(i)));
    }
    // The next input in turn.
    const T& next() {
        const T& item = items_[at_];
        // Wraps by comparison, so no division lands in the timed loop: with 4 items the index runs
        // 0, 1, 2, 3, 0.
        at_ = at_ + 1 == items_.size() ? 0 : at_ + 1;
        return item;
    }
    // Gives access to an item without moving the turn; the decode rows use it for the text length,
    // which is the same for all items of a pool.
    const T& first() const { return items_.front(); }

private:
    std::vector<T> items_;
    size_t at_ = 0;
};

using Bytes = std::vector<uint8_t>;
using Text = std::vector<char>;

size_t sizeArg(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

// Item i depends only on n and i, so every row of one size meets the same buffers in the same
// order. The other two pools encode these very bytes.
Pool<Bytes> plainPool(size_t n) {
    return Pool<Bytes>(n, [n](uint32_t i) { return randomBytes(n, 20261222 + i); });
}

Pool<Bytes> base64Pool(size_t n) {
    return Pool<Bytes>(n, [n](uint32_t i) { return base64Of(randomBytes(n, 20261222 + i)); });
}

Pool<Text> hexPool(size_t n) {
    return Pool<Text>(n, [n](uint32_t i) { return hexOf(randomBytes(n, 20261222 + i)); });
}

// ------------------------------------------------------------------ Base64

void BM_Base64Encode_QV(benchmark::State& state) {
    auto pool = plainPool(sizeArg(state));
    std::vector<uint8_t> text(encodedSize(sizeArg(state)) + 1);
    for (auto _ : state) {
        const Bytes& plain = pool.next();
        uint64_t olen = 0;
        benchmark::DoNotOptimize(QV_Base64Encode(text.data(), text.size(), &olen, plain.data(), plain.size()));
        // Makes the compiler assume the output buffer is read here, so the writes to it count as
        // needed in each iteration.
        benchmark::ClobberMemory();
    }
    setBytes(state, sizeArg(state));
}

void BM_Base64Encode_OpenSSL(benchmark::State& state) {
    auto pool = plainPool(sizeArg(state));
    // EVP_EncodeBlock is given no capacity and adds a terminating zero, so the buffer must hold
    // encodedSize + 1 bytes, 1369 for 1024.
    std::vector<uint8_t> text(encodedSize(sizeArg(state)) + 1);
    for (auto _ : state) {
        const Bytes& plain = pool.next();
        benchmark::DoNotOptimize(EVP_EncodeBlock(text.data(), plain.data(), static_cast<int>(plain.size())));
        benchmark::ClobberMemory();
    }
    setBytes(state, sizeArg(state));
}

void BM_Base64Encode_mbedTLS(benchmark::State& state) {
    auto pool = plainPool(sizeArg(state));
    // mbedTLS counts the terminating zero in the space it requires; without the extra byte it
    // would return an error instead of encoding.
    std::vector<uint8_t> text(encodedSize(sizeArg(state)) + 1);
    for (auto _ : state) {
        const Bytes& plain = pool.next();
        size_t olen = 0;
        benchmark::DoNotOptimize(mbedtls_base64_encode(text.data(), text.size(), &olen, plain.data(), plain.size()));
        benchmark::ClobberMemory();
    }
    setBytes(state, sizeArg(state));
}

void BM_Base64Decode_QV(benchmark::State& state) {
    auto pool = base64Pool(sizeArg(state));
    std::vector<uint8_t> plain(sizeArg(state) + 3);
    for (auto _ : state) {
        const Bytes& text = pool.next();
        uint64_t olen = 0;
        benchmark::DoNotOptimize(QV_Base64Decode(plain.data(), plain.size(), &olen, text.data(), text.size()));
        benchmark::ClobberMemory();
    }
    // Counts the Base64 characters read, 1368 per iteration for 1024 plain bytes, so decode
    // figures are not on the same basis as encode figures.
    setBytes(state, pool.first().size());
}

void BM_Base64Decode_OpenSSL(benchmark::State& state) {
    auto pool = base64Pool(sizeArg(state));
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included: 1368 characters
    // yield 1026 bytes for 1024 plain ones. The spare 3 bytes cover that excess.
    std::vector<uint8_t> plain(sizeArg(state) + 3);
    for (auto _ : state) {
        const Bytes& text = pool.next();
        benchmark::DoNotOptimize(EVP_DecodeBlock(plain.data(), text.data(), static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    setBytes(state, pool.first().size());
}

void BM_Base64Decode_mbedTLS(benchmark::State& state) {
    auto pool = base64Pool(sizeArg(state));
    std::vector<uint8_t> plain(sizeArg(state) + 3);
    for (auto _ : state) {
        const Bytes& text = pool.next();
        size_t olen = 0;
        benchmark::DoNotOptimize(mbedtls_base64_decode(plain.data(), plain.size(), &olen, text.data(), text.size()));
        benchmark::ClobberMemory();
    }
    setBytes(state, pool.first().size());
}

BENCHMARK(BM_Base64Encode_QV)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Encode_OpenSSL)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Encode_mbedTLS)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Decode_QV)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Decode_OpenSSL)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Decode_mbedTLS)->Arg(kSmall)->Arg(kLarge);

// ------------------------------------------------------------------ CRC-32

// The plain bitwise CRC-32, least significant bit first: shift the register
// and XOR in the reversed polynomial under a mask made from the bit shifted
// out, eight times a byte, without a branch.
uint32_t referenceBitwiseCrc32(const uint8_t* data, size_t len) {
    constexpr uint32_t kReversedPoly = 0xEDB88320u;
    // Starting from all ones and inverting at the end follows the usual CRC-32 convention, which
    // zlib shares; an empty input yields 0.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        c ^= data[i];
        // 0u - 1u wraps to all ones and 0u - 0u is 0, so the polynomial is applied only if the low
        // bit was set: c = 1 becomes 0xEDB88320, c = 2 becomes 1.
        for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (kReversedPoly & (0u - (c & 1u)));
    }
    return ~c;
}

void BM_Crc32_QV(benchmark::State& state) {
    const auto data = randomBytes(kCrcLength);
    for (auto _ : state) benchmark::DoNotOptimize(QV_Crc32(data.data(), kCrcLength));
    setBytes(state, data.size());
}

void BM_Crc32_zlib(benchmark::State& state) {
    const auto data = randomBytes(kCrcLength);
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    setBytes(state, data.size());
}

void BM_Crc32_ReferenceBitwise(benchmark::State& state) {
    const auto data = randomBytes(kCrcLength);
    // Checked once, outside the timing, so that the slow row is only reported if it computes the
    // same value. SkipWithError does not leave the function, hence the return.
    if (referenceBitwiseCrc32(data.data(), data.size()) != QV_Crc32(data.data(), kCrcLength)) {
        state.SkipWithError("the reference disagrees with QV_Crc32");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(referenceBitwiseCrc32(data.data(), data.size()));
    setBytes(state, data.size());
}

BENCHMARK(BM_Crc32_QV);
BENCHMARK(BM_Crc32_zlib);
BENCHMARK(BM_Crc32_ReferenceBitwise);

// ------------------------------------------------------------------ hex

void BM_Hex2Str_QV(benchmark::State& state) {
    auto pool = plainPool(sizeArg(state));
    std::vector<char> text(2 * sizeArg(state) + 1);
    for (auto _ : state) {
        const Bytes& data = pool.next();
        benchmark::DoNotOptimize(QV_Hex2Str(data.data(), static_cast<uint32_t>(data.size()), text.data()));
        benchmark::ClobberMemory();
    }
    setBytes(state, sizeArg(state));
}

void BM_Hex2Str_snprintf(benchmark::State& state) {
    auto pool = plainPool(sizeArg(state));
    std::vector<char> text(2 * sizeArg(state) + 1);
    for (auto _ : state) {
        const Bytes& data = pool.next();
        // The limit of 3 is two digits and a zero. Each zero is overwritten by the next byte's
        // first digit, and the last one falls on the extra element: 0A FF gives "0A", then "0AFF".
        for (size_t i = 0; i < data.size(); ++i) std::snprintf(&text[2 * i], 3, "%02X", data[i]);
        benchmark::ClobberMemory();
    }
    setBytes(state, sizeArg(state));
}

void BM_Hex2Str_OpenSSL(benchmark::State& state) {
    auto pool = plainPool(sizeArg(state));
    std::vector<char> text(2 * sizeArg(state) + 1);
    for (auto _ : state) {
        const Bytes& data = pool.next();
        size_t written = 0;
        // A separator of '\0' means none between the bytes, so the output is 2n digits and a
        // terminator, exactly the buffer's size.
        benchmark::DoNotOptimize(
            OPENSSL_buf2hexstr_ex(text.data(), text.size(), &written, data.data(), data.size(), '\0'));
        benchmark::ClobberMemory();
    }
    setBytes(state, sizeArg(state));
}

void BM_Str2Hex_QV(benchmark::State& state) {
    auto pool = hexPool(sizeArg(state));
    std::vector<uint8_t> data(sizeArg(state) + 1);
    for (auto _ : state) {
        const Text& text = pool.next();
        benchmark::DoNotOptimize(QV_Str2Hex(text.data(), data.data(), static_cast<int32_t>(data.size())));
        benchmark::ClobberMemory();
    }
    // Counts the bytes produced, not the digits read: 1024 per iteration for 2048 digits. This
    // keeps both hex directions on one basis, unlike the Base64 rows.
    setBytes(state, sizeArg(state));
}

void BM_Str2Hex_OpenSSL(benchmark::State& state) {
    auto pool = hexPool(sizeArg(state));
    std::vector<uint8_t> data(sizeArg(state) + 1);
    for (auto _ : state) {
        const Text& text = pool.next();
        size_t written = 0;
        // The input's length is found from its terminating zero; the '\0' argument says that the
        // digits stand without separators, as hexOf writes them.
        benchmark::DoNotOptimize(OPENSSL_hexstr2buf_ex(data.data(), data.size(), &written, text.data(), '\0'));
        benchmark::ClobberMemory();
    }
    setBytes(state, sizeArg(state));
}

BENCHMARK(BM_Hex2Str_QV)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Hex2Str_snprintf)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Hex2Str_OpenSSL)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Str2Hex_QV)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Str2Hex_OpenSSL)->Arg(kSmall)->Arg(kLarge);

}  // namespace
