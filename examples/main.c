// SPDX-License-Identifier: MIT
/*
 * What a host of libqv does, in order. Built against the shared library
 * through its public header only, so it also proves the C interface.
 */
#include <QVAPI.h>

#include <stdio.h>

#include "demos.h"

int main(void) {
    demo_files();              /* load the library's strings, fail a file operation */
    demo_errors();             /* a host library's own names and detail text */
    demo_profile();            /* set, read, list and delete profile keys */
    demo_hashmap_and_memory(); /* a map of tracked blocks */
    demo_codec();              /* Base64 and CRC-32 */

    /* The registered names are tracked blocks too; once they are gone, the
     * leak report must find no live block. */
    QV_FreeLibErrStrings();
    printf("== leak report ==\n");
    fflush(stdout);
    QV_CheckMemLeak();
    QV_FreeMemUseHash();
    return 0;
}
