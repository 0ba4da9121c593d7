// SPDX-License-Identifier: MIT
/*
 * A host as Microsoft's toolchain builds one: C in MSVC mode, on the Universal
 * C Runtime, linked against qv.lib. Its own lines and the library's alternate
 * on standard output; each of the library's must arrive where the call was
 * made, though the DLL writes through a C runtime of its own. The host
 * flushes its own stream before each call, as a host that shares a console
 * with a DLL has to.
 */
#include <QVAPI.h>

#include <stdio.h>

/* One line of the host's own, out before the library's next one. (printf is
 * an inline function of Microsoft's headers, which mingw-w64's do not give in
 * this mode; fputs is exported by ucrtbase.dll itself.) */
static void say(const char *line) {
    fputs("host: ", stdout);
    fputs(line, stdout);
    fputs("\n", stdout);
    fflush(stdout);
}

int main(void) {
    say("a file operation that fails");
    uint8_t *loaded = NULL;
    int32_t size = 0;
    if (QV_LoadFile("no-such-folder\\missing.bin", &loaded, &size) == QV_OK) return 1;
    QV_PrintErrors();

    say("a tracked block left live");
    void *block = QV_DebugMalloc(8, "msvc_host.c", 1);
    if (block == NULL) return 1;
    QV_CheckMemLeak();

    say("Base64 of libqv");
    const uint8_t plain[] = "libqv";
    uint8_t encoded[16] = {0};
    uint64_t encodedLength = 0;
    if (QV_Base64Encode(encoded, sizeof encoded, &encodedLength, plain, 5) != 0) return 1;
    say((const char *)encoded);

    say("a hex dump");
    QV_ShowHex(plain, 5);
    fputs("\n", stdout);

    say("the block released twice, the report again");
    QV_DebugFree(block, "msvc_host.c", 2);
    QV_DebugFree(NULL, "msvc_host.c", 3);
    QV_CheckMemLeak();
    say("done");
    return 0;
}
