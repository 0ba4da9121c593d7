// SPDX-License-Identifier: MIT
/*
 * Error reporting: a host library takes an id, registers its names, records
 * a failure with a detail text that the queue then owns, and prints the
 * calling thread's error text on standard error.
 */
#include <QVAPI.h>

#include <stdio.h>
#include <string.h>

#include "demos.h"

/* Function code under which this host names its own operation. */
#define DEMO_FUNC_OPEN_STORE 1

/* Tables stay valid until QV_FreeLibErrStrings: static storage. */
static const QV_ERR_STRING demo_functions[] = {{DEMO_FUNC_OPEN_STORE, "openStore"}, {0, ""}};
static const QV_ERR_STRING demo_reasons[] = {{0, ""}};

void demo_errors(void) {
    static const char missing[] = "store missing";
    int32_t lib;
    char *detail;

    printf("== error reporting ==\n");
    /* The library's own names, so that its status codes read as words. */
    QV_LoadQVAPIErrStrings();
    lib = QV_GetNextErrorLibID();
    QV_LoadLibErrStrings((uint16_t)lib, "demo", demo_functions, demo_reasons);

    QV_ErrPutError((uint16_t)lib, DEMO_FUNC_OPEN_STORE, QV_FILEERR, __FILE__, __LINE__);
    detail = QV_DebugZalloc(sizeof missing, __FILE__, __LINE__);
    if (detail) {
        memcpy(detail, missing, sizeof missing);
        /* Flag 1: the queue owns the text and releases it. */
        QV_ErrSetErrorData(detail, 1);
    }
    printf("newest record: library %u, function %u, reason 0x%08X\n", (unsigned)QV_GetLastErrLib(),
           (unsigned)QV_GetLastErrFunc(), (unsigned)QV_GetLastErrReason());
    fflush(stdout);
    /* Our own table has no reasons: the library's table names QV_FILEERR. */
    QV_PrintErrors();
    fflush(stderr);
    printf("after printing, the newest reason is 0x%08X\n", (unsigned)QV_GetLastErrReason());

    QV_FreeLibErrStrings();
}
