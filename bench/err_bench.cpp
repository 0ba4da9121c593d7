// SPDX-License-Identifier: MIT
// Recording an error with a detail text, per record, beside OpenSSL 3's
// error queue doing the same work.
#include <benchmark/benchmark.h>
#include <openssl/err.h>

#include <cstdint>

#include "QVAPI.h"

namespace {

constexpr char kDetail[] = "fopen(/var/lib/app/store.bin) error";
// The same text, writable as QV_ErrSetErrorData takes it; never written.
char g_callerText[] = "fopen(/var/lib/app/store.bin) error";
constexpr uint32_t kReason = 0x0A000004u;  // SAR_FILEERR
constexpr uint16_t kLib = 1;
constexpr uint16_t kFunc = 5;
// Both rings hold 16 slots; the peer clears its queue once per ring's worth
// of records, so that every record finds a slot to reuse.
constexpr int kRecordsPerRing = 15;

// The caller keeps the text (flags 0): the queue stores the pointer only.
void BM_QvErrPutErrorWithText(benchmark::State& state) {
    QV_ErrPutError(kLib, kFunc, kReason, __FILE__, __LINE__);  // the thread's state
    for (auto _ : state) {
        QV_ErrPutError(kLib, kFunc, kReason, __FILE__, __LINE__);
        QV_ErrSetErrorData(g_callerText, 0);
    }
    benchmark::DoNotOptimize(QV_GetLastErrReason());
    QV_ErrClean();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QvErrPutErrorWithText)->Threads(1)->Threads(8)->UseRealTime();

// The peer copies the text into the record (its data is always formatted).
void BM_OpenSslErrRaiseData(benchmark::State& state) {
    ERR_clear_error();
    int n = 0;
    for (auto _ : state) {
        ERR_raise_data(ERR_LIB_USER, static_cast<int>(kReason & 0x7FFFFF), "%s", kDetail);
        if (++n == kRecordsPerRing) {
            ERR_clear_error();
            n = 0;
        }
    }
    benchmark::DoNotOptimize(ERR_peek_last_error());
    ERR_clear_error();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslErrRaiseData)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
