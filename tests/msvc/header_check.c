// SPDX-License-Identifier: MIT
/* QVAPI.h compiled as C in MSVC mode, at /W4 /WX. */
#include <QVAPI.h>

/* A host's declarations are dllimport: had the header declared the export
 * without it, this redeclaration would add the attribute, which clang-cl
 * refuses under /WX (-Wdll-attribute-on-redeclaration). */
__declspec(dllimport) void __cdecl QV_CheckMemLeak(void);

uint32_t header_check_c(void) {
    return QV_Crc32((const uint8_t *)"123456789", 9);
}
