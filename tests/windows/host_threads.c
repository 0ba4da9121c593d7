// SPDX-License-Identifier: MIT
/*
 * A Windows host of libqv-1.dll: threads of its own, made with CreateThread,
 * each leave records with texts that the queue owns. When they end, the DLL
 * must release every thread's error state, so that the leak report finds no
 * tracked block left. Exits 1 if a thread saw no record of its own.
 */
#include <QVAPI.h>

#include <string.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

enum { kThreads = 4, kRecordsPerThread = 5, kReason = 3 };

static DWORD WINAPI reporter(LPVOID unused) {
    (void)unused;
    for (int i = 0; i < kRecordsPerThread; ++i) {
        char *text = QV_DebugZalloc(sizeof "owned", "host_threads.c", __LINE__);
        if (text != NULL) strcpy(text, "owned");
        QV_ErrPutError(1, 2, kReason, "host_threads.c", __LINE__);
        QV_ErrSetErrorData(text, 1);
    }
    return QV_GetLastErrReason() == kReason ? 0 : 1;
}

int main(void) {
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        threads[i] = CreateThread(NULL, 0, reporter, NULL, 0, NULL);
        if (threads[i] == NULL) return 1;
    }
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    int status = 0;
    for (int i = 0; i < kThreads; ++i) {
        DWORD code = 1;
        GetExitCodeThread(threads[i], &code);
        if (code != 0) status = 1;
        CloseHandle(threads[i]);
    }
    /* "mem use cnt:0" when every thread's state and texts went with it. */
    QV_CheckMemLeak();
    return status;
}
