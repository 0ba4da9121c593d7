// SPDX-License-Identifier: MIT
// QVAPI.h compiled as C++ in MSVC mode, at /W4 /WX: the extern "C" block and
// the promise not to throw.
#include <QVAPI.h>

static_assert(noexcept(QV_CheckMemLeak()), "the exports do not throw");

extern "C" __declspec(dllimport) void __cdecl QV_CheckMemLeak(void) noexcept;

extern "C" uint32_t header_check_cpp() {
    return QV_Crc32(reinterpret_cast<const uint8_t *>("123456789"), 9);
}
