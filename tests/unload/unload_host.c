/* SPDX-License-Identifier: MIT */
/*
 * A plugin host that loads the shared library with dlopen and unloads it with
 * dlclose, as hosts of plugins do.
 *
 *   unload_host LIBRARY thread   a second thread reports an error, the host
 *                                unloads the library, then lets that thread
 *                                end: its error state is released at its exit
 *   unload_host LIBRARY cycles N N load/unload cycles, each recording an
 *                                error and reading it back
 *
 * Exits with 0 when every check held, and names the check that failed
 * otherwise. A crash at thread exit ends the process with its signal.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*PutErrorFn)(uint16_t, uint16_t, uint32_t, const char *, int32_t);
typedef uint32_t (*LastReasonFn)(void);
typedef void (*CleanFn)(void);

struct Library {
    void *handle;
    PutErrorFn putError;
    LastReasonFn lastReason;
    CleanFn clean;
};

static int fail(const char *what) {
    fprintf(stderr, "unload_host: %s\n", what);
    return 1;
}

/* ISO C gives no conversion from an object pointer to a function pointer;
 * POSIX guarantees that dlsym's result survives this copy. */
static void *symbol(void *handle, const char *name) {
    return dlsym(handle, name);
}

static int load(const char *path, struct Library *lib) {
    void *p;
    lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == NULL) return fail(dlerror());
    p = symbol(lib->handle, "QV_ErrPutError");
    memcpy(&lib->putError, &p, sizeof p);
    p = symbol(lib->handle, "QV_GetLastErrReason");
    memcpy(&lib->lastReason, &p, sizeof p);
    p = symbol(lib->handle, "QV_ErrClean");
    memcpy(&lib->clean, &p, sizeof p);
    if (lib->putError == NULL || lib->lastReason == NULL || lib->clean == NULL)
        return fail("an export is missing");
    return 0;
}

/* The reporting thread and the host take turns through these two flags. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_reported;
static int g_mayExit;
static uint32_t g_readBack;

static void *reportThenWait(void *arg) {
    const struct Library *lib = (const struct Library *)arg;
    lib->putError(7, 1, 0x0A000006u, __FILE__, __LINE__);
    pthread_mutex_lock(&g_mutex);
    g_readBack = lib->lastReason();
    g_reported = 1;
    pthread_cond_broadcast(&g_cond);
    while (!g_mayExit) pthread_cond_wait(&g_cond, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
    /* The thread ends here, still holding its error state. */
    return NULL;
}

static int threadOutlivesLibrary(const char *path) {
    struct Library lib;
    pthread_t thread;
    if (load(path, &lib) != 0) return 1;
    if (pthread_create(&thread, NULL, reportThenWait, &lib) != 0) return fail("pthread_create");
    pthread_mutex_lock(&g_mutex);
    while (!g_reported) pthread_cond_wait(&g_cond, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
    if (g_readBack != 0x0A000006u) return fail("the thread's record did not read back");

    if (dlclose(lib.handle) != 0) return fail(dlerror());

    pthread_mutex_lock(&g_mutex);
    g_mayExit = 1;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_mutex);
    if (pthread_join(thread, NULL) != 0) return fail("pthread_join");
    puts("the reporting thread ended after the unload");
    return 0;
}

static int loadCycles(const char *path, long cycles) {
    long i;
    for (i = 0; i < cycles; ++i) {
        struct Library lib;
        /* A reason of each cycle's own, so that a stale record cannot pass. */
        const uint32_t reason = 0x0B000000u + (uint32_t)i;
        if (load(path, &lib) != 0) return 1;
        lib.putError(7, 1, reason, __FILE__, __LINE__);
        if (lib.lastReason() != reason) {
            fprintf(stderr, "unload_host: cycle %ld: the record was not kept\n", i + 1);
            return 1;
        }
        lib.clean();
        if (dlclose(lib.handle) != 0) return fail(dlerror());
    }
    printf("%ld load/unload cycles, each record read back\n", cycles);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[2], "thread") == 0) return threadOutlivesLibrary(argv[1]);
    if (argc == 4 && strcmp(argv[2], "cycles") == 0) return loadCycles(argv[1], atol(argv[3]));
    return fail("usage: unload_host LIBRARY thread | LIBRARY cycles N");
}
