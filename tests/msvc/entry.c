// SPDX-License-Identifier: MIT
/*
 * The entry point that Microsoft's static C runtime libraries would give the
 * host (Debian ships none of them): the Universal CRT sets itself up when
 * ucrtbase.dll loads, and its exit() flushes the streams. exit is declared
 * here because mingw-w64's <stdlib.h> puts __declspec(noreturn) where MSVC
 * mode rejects it.
 */
__declspec(noreturn) void __cdecl exit(int status);

int main(void);

int mainCRTStartup(void) {
    exit(main());
}
