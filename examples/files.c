// SPDX-License-Identifier: MIT
/*
 * File access and its error reporting, end to end: a host asks for a range
 * that its file does not hold. The call fails with a status, records why on
 * the calling thread's error queue, and QV_PrintErrors renders the record in
 * words on standard error.
 */
#include <QVAPI.h>

#include <stdio.h>

#include "demos.h"

void demo_files(void) {
    static const char path[] = "qv_demo_files.bin";
    static const uint8_t digits[] = "0123456789";
    enum { kFileSize = 10, kOffset = 4, kWanted = 16 };
    uint8_t buf[kWanted];
    uint32_t rc;

    printf("== files ==\n");
    QV_LoadQVAPIErrStrings();
    rc = QV_Writefile(path, digits, kFileSize);
    printf("QV_Writefile(%s, %d bytes): 0x%08X\n", path, kFileSize, (unsigned)rc);
    if (rc != QV_OK) return;

    /* 4 + 16 reaches past the 10 bytes there are. */
    rc = QV_ReadFileOff(path, kOffset, buf, kWanted);
    printf("QV_ReadFileOff(%s, %d, %d): 0x%08X\n", path, kOffset, kWanted, (unsigned)rc);
    fflush(stdout);
    QV_PrintErrors();
    remove(path);
}
