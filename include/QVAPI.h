/* SPDX-License-Identifier: MIT */
#ifndef QVAPI_H
#define QVAPI_H

#include <stddef.h>
#include <stdint.h>

/* The release of this header. The build writes its own project version into
 * the four lines of the copy it installs and compiles with. */
/** Major version: the soname's number (libqv.so.1); it changes with the ABI. */
#define QV_VERSION_MAJOR 1
/** Minor version: a release that adds to the interface and changes nothing. */
#define QV_VERSION_MINOR 0
/** Patch version: a release of fixes only. */
#define QV_VERSION_PATCH 0
/** The version as text, "MAJOR.MINOR.PATCH". */
#define QV_VERSION_STRING "1.0.0"

/*
 * Windows: libqv-1.dll, for 64-bit (x64) programs only, which have one calling
 * convention; a 32-bit build stops here. A host includes this header as it is
 * and links the import library (qv.lib for Microsoft's linker, libqv.dll.a for
 * mingw-w64): every function is then declared __declspec(dllimport). Define
 * QV_STATIC before the include when linking a static build of the library
 * instead.
 *
 * The DLL has a C runtime of its own, so nothing of a C runtime crosses the
 * boundary: no FILE*, no errno, no locale. Every block the library hands out
 * goes back through QV_DebugFree, never to the host's free(). Paths are char
 * strings in the process's ANSI code page, as the C runtime's fopen takes
 * them: UTF-8 only where the host's manifest selects the UTF-8 code page. The
 * library flushes standard output after each of its writes, so that its lines
 * keep their place among the host's; see docs/windows.md.
 */
#if defined(_WIN32)
#  if !defined(_WIN64)
#    error "libqv-1.dll is for 64-bit Windows (x64) only"
#  endif
#  if defined(QV_STATIC)
#    define QV_EXPORT
#  elif defined(QV_BUILDING_LIBRARY)
#    define QV_EXPORT __declspec(dllexport)
#  else
#    define QV_EXPORT __declspec(dllimport)
#  endif
#elif defined(QV_BUILDING_LIBRARY)
#  define QV_EXPORT __attribute__((visibility("default")))
#else
#  define QV_EXPORT
#endif

/* A C++ caller sees every export as noexcept (throw() before C++11, which
 * has no noexcept): no exception ever leaves the library. The two profile
 * calls are the exceptions: like the C library's read() and write(), they
 * are cancellation points, where a pthread_cancel that came before or
 * during the previous call ends the thread, holding nothing. The unwinding
 * that ends it passes through them and runs the caller's destructors. */
#ifdef __cplusplus
#  if __cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L)
#    define QV_NOEXCEPT noexcept
#  else
#    define QV_NOEXCEPT throw()
#  endif
extern "C" {
#else
#  define QV_NOEXCEPT
#endif

/**
 * @file QVAPI.h
 * @brief The public interface of libqv: 51 C functions in nine families.
 *
 * Plain C, callable from C (C89 on) and C++ (C++98 on). Memory that the
 * library hands out is a tracked block: release it with QV_DebugFree().
 * Callers keep owning the keys, values, paths and buffers they pass in.
 * Diagnostic lines and the lines of the error text end with CR LF.
 *
 * @par Threads
 * Every function may be called from several threads at once, with these
 * exceptions: calls on one hash map must be serialised by the caller
 * (separate maps need nothing); one tracked block must not be released or
 * re-allocated by two threads at once; QV_FreeMemUseHash() must not overlap
 * any tracked allocation, release or leak report in any thread; calls on
 * one file have the rules of their family (@ref qv_files, QV_WriteCfg()).
 * The error queue is per thread: each thread reads and clears only its own
 * records.
 *
 * @par Errors
 * Each function's result is its report (a status code, a small negative
 * number, NULL). The file operations also push a record onto the calling
 * thread's error queue, which QV_GetErrors() and QV_PrintErrors() render.
 *
 * @par Static library
 * A program that links the static libqv.a compiles with QV_STATIC defined;
 * the CMake target qv::qv and pkg-config's flags define it for its users.
 *
 * @par Loading and unloading
 * The shared library may be loaded with dlopen() and unloaded with dlclose()
 * at any time, with threads that have reported still running: once loaded,
 * it stays in the process until the process ends, so each thread's error
 * queue is still released at that thread's exit.
 *
 * @par Fork
 * The library registers its fork handlers (pthread_atfork) as it is loaded:
 * for a program linked with the shared library, before any of the program's
 * own code runs; with the static libqv.a, before main(). Handlers that a host
 * registers after that may call the library, as may the child
 * process: the library takes its locks after the host's prepare handlers
 * have run and releases them before the host's parent and child handlers
 * run. Handlers that a host registered before it loaded the library (with
 * dlopen, say) run the other way round and must not call the library: a
 * prepare handler would wait for ever on the forking thread's own lock, and
 * a child handler on a lock that no thread of the child will release.
 *
 * The formats of the error text, the leak report and profile files, and the
 * table of status codes, are described under docs/ in the source tree
 * (installed to share/doc/qv).
 */

/**
 * @defgroup qv_status Status codes
 * @brief 0 is success. The smart-key codes are named SAR_* in the error
 * text; the library's own names for them follow.
 * @{
 */
#define QV_OK                   0x00000000u /**< Success. */
#define QV_FAIL                 0x0A000001u /**< SAR_FAIL: no such path, no value. */
#define QV_UNKNOWNERR           0x0A000002u /**< SAR_UNKNOWNERR (for hosts; not returned). */
#define QV_NOTSUPPORTYETERR     0x0A000003u /**< SAR_NOTSUPPORTYETERR (for hosts). */
#define QV_FILEERR              0x0A000004u /**< SAR_FILEERR: a file cannot be opened or sized. */
#define QV_INVALIDHANDLEERR     0x0A000005u /**< SAR_INVALIDHANDLEERR (for hosts). */
#define QV_INVALIDPARAMERR      0x0A000006u /**< SAR_INVALIDPARAMERR: an argument is refused. */
#define QV_READFILEERR          0x0A000007u /**< SAR_READFILEERR: a read or a range failed. */
#define QV_WRITEFILEERR         0x0A000008u /**< SAR_WRITEFILEERR: bytes did not reach the file. */
#define QV_NAMELENERR           0x0A000009u /**< SAR_NAMELENERR (for hosts). */
#define QV_NOTINITIALIZEERR     0x0A00000Cu /**< SAR_NOTINITIALIZEERR (for hosts). */
#define QV_OBJERR               0x0A00000Du /**< SAR_OBJERR (for hosts). */
#define QV_MEMORYERR            0x0A00000Eu /**< SAR_MEMORYERR: memory ran out. */
#define QV_TIMEOUTERR           0x0A00000Fu /**< SAR_TIMEOUTERR (for hosts). */
#define QV_INDATALENERR         0x0A000010u /**< SAR_INDATALENERR (for hosts). */
#define QV_INDATAERR            0x0A000011u /**< SAR_INDATAERR (for hosts). */
#define QV_BUFFER_TOO_SMALL     0x0A000020u /**< SAR_BUFFER_TOO_SMALL (for hosts). */
#define QV_FILE_ALREADY_EXIST   0x0A00002Fu /**< SAR_FILE_ALREADY_EXIST (for hosts). */
#define QV_NO_ROOM              0x0A000030u /**< SAR_NO_ROOM (for hosts). */
#define QV_FILE_NOT_EXIST       0x0A000031u /**< SAR_FILE_NOT_EXIST (for hosts). */
#define QV_FILE_NOT_FOUND       0x0C006A82u /**< SAR_FILE_NOT_FOUND (for hosts). */
#define QV_FILE_OPEN_ERR        0x01000001u /**< A file cannot be opened. */
#define QV_MK_DIR_ERR           0x01000002u /**< A directory cannot be made. */
#define QV_FILE_TELL_ERR        0x01000003u /**< A file's size cannot be had. */
#define QV_STR_NOT_FOUND_ERR    0x01000004u /**< QV_StrReplace() found no pattern. */

#define QV_B64_BUF_SMALL_ERR    42 /**< Base64: the output buffer is missing or too small. */
#define QV_B64_INVALID_CHAR_ERR 44 /**< Base64: the input is no Base64 text. */
/** @} */

/**
 * @defgroup qv_types Types that cross the boundary
 * @{
 */

/** String-keyed hash map; the handle is opaque. */
typedef struct QV_HASHMAP QV_HASHMAP;

/**
 * Callback of QV_HashmapIterate(): (user pointer, stored value). A nonzero
 * result ends the walk and becomes the walk's result. It must return: it
 * must not throw a C++ exception, longjmp or otherwise unwind through the
 * library, whose frames are built without exception support.
 */
typedef int (*QV_HASHMAP_CALLBACK)(void *user, void *value);

/** @brief One row of a name table; a row with code 0 ends the table. */
typedef struct QV_ERR_STRING {
    uint32_t code;    /**< The function or reason code; 0 ends the table. */
    const char *text; /**< The name the error text shows for the code. */
} QV_ERR_STRING;
/** @} */

/**
 * @defgroup qv_hashmap Hash map
 * @brief A string-keyed map that stores the caller's pointers.
 *
 * The map stores the caller's key and value pointers, never copies: a key
 * text must stay alive and unchanged while the map holds it. Keys are
 * non-null texts compared byte by byte, case-sensitively. Every operation but
 * QV_HashmapIterate() needs a valid map. The map has no lock, so callers
 * serialise calls on one map; separate maps may be used from separate
 * threads. Its own memory comes from malloc, so a map never shows in the leak
 * report. Results: 0 success, -1 no memory, -3 key absent or map empty.
 * @{
 */

/**
 * A new, empty map.
 * @return The map, or NULL when memory runs out. End it with QV_HashmapFree()
 *         or QV_HashmapFreeAll().
 */
QV_EXPORT QV_HASHMAP *QV_HashmapNew(void) QV_NOEXCEPT;

/**
 * Stores value under key, replacing the key pointer and value of an entry
 * already present. After removals of other keys, a put of a key that is
 * still held further along its slot window adds a second entry for it: get
 * then returns the newer value and a remove uncovers the older one.
 * @param map   The map.
 * @param key   The key text, kept by pointer.
 * @param value The value; NULL is a valid value.
 * @return 0, or -1 when the map had to grow and no memory was left; when
 *         every slot of the key's window holds a key of the very same hash
 *         value, which no growth parts (refused without growing); or when
 *         the window is full and one more doubling would take the map past
 *         both 1048576 slots and 64 slots per entry. On -1 the key is not
 *         stored and every entry stays; growths made before it stand.
 */
QV_EXPORT int QV_HashmapPut(QV_HASHMAP *map, const char *key, void *value) QV_NOEXCEPT;

/**
 * Looks a key up.
 * @param map   The map.
 * @param key   The key text.
 * @param value Receives the stored value, or NULL when the key is absent.
 * @return 0, or -3 when the key is absent.
 */
QV_EXPORT int QV_HashmapGet(QV_HASHMAP *map, const char *key, void **value) QV_NOEXCEPT;

/**
 * Forgets key; its value is not released.
 * @param map The map.
 * @param key The key text.
 * @return 0, or -3 when the key is absent.
 */
QV_EXPORT int QV_HashmapRemove(QV_HASHMAP *map, const char *key) QV_NOEXCEPT;

/**
 * Calls callback(user, value) for every entry, in slot order (not the order
 * of insertion). The callback may remove entries of the map it walks; a put
 * may grow the map and make the walk miss entries or visit them twice. The
 * callback must return normally (see ::QV_HASHMAP_CALLBACK).
 * @param map      The map, or NULL.
 * @param callback Called once per entry; NULL calls nothing.
 * @param user     Passed to every call of callback.
 * @return -3 for a NULL or empty map or a NULL callback without calling back,
 *         the first nonzero callback result (which ends the walk), or 0 after
 *         a complete walk.
 */
QV_EXPORT int QV_HashmapIterate(QV_HASHMAP *map, QV_HASHMAP_CALLBACK callback,
                                void *user) QV_NOEXCEPT;

/**
 * Releases the map; keys and values stay the caller's.
 * @param map The map.
 */
QV_EXPORT void QV_HashmapFree(QV_HASHMAP *map) QV_NOEXCEPT;

/**
 * Releases every value with QV_DebugFree(), then the map. Only for maps whose
 * values are tracked blocks, each held once, or NULL (each NULL value prints
 * "MEM :NULL" on standard output).
 * @param map The map.
 */
QV_EXPORT void QV_HashmapFreeAll(QV_HASHMAP *map) QV_NOEXCEPT;
/** @} */

/**
 * @defgroup qv_debug Tracked allocation and leak report
 * @brief Blocks that name their allocation site, and a report of the live ones.
 *
 * file and line name the calling site: pass __FILE__ and __LINE__.
 * Everything of the file name up to and including its first "src" is
 * dropped; the line may be 0 to 99999. The site ("src:" + file + line) tags
 * the block, which also carries its lengths and a guard behind the payload;
 * releases test them and print what they find on standard output. A block
 * must not be released or re-allocated by two threads at once.
 *
 * @par The longest file name
 * What remains of the file name may be 182 bytes long. A longer one keeps
 * its last 182 bytes, the end of the path, which names the file: the block
 * is tagged, counted and released like any other, and its site in the leak
 * report reads that shortened name.
 * @{
 */

/**
 * A tracked block of len bytes, contents unset. The payload follows a header
 * whose length depends on the file name, so it is aligned for bytes only:
 * copy wider values in and out with memcpy rather than through a cast
 * pointer. A file name still longer than 182 bytes after the drop of
 * everything up to its first "src" keeps its last 182 bytes in the site,
 * which still name the file.
 * @param len  Payload length in bytes, at most 4294967295.
 * @param file The calling site's file name: __FILE__.
 * @param line The calling site's line: __LINE__.
 * @return The payload, or NULL for len 0 or when memory runs out. Release it
 *         with QV_DebugFree().
 */
QV_EXPORT void *QV_DebugMalloc(uint64_t len, const char *file, int32_t line) QV_NOEXCEPT;

/**
 * As QV_DebugMalloc(), with the payload filled with zero.
 * @param len  Payload length in bytes.
 * @param file The calling site's file name: __FILE__.
 * @param line The calling site's line: __LINE__.
 * @return The payload, or NULL for len 0 or when memory runs out.
 */
QV_EXPORT void *QV_DebugZalloc(uint64_t len, const char *file, int32_t line) QV_NOEXCEPT;

/**
 * Resizes a tracked block, keeping its contents up to the smaller size and
 * the site of its first allocation.
 * @param ptr  The block's payload, or NULL to allocate as QV_DebugMalloc().
 * @param len  The new payload length, 0 or more.
 * @param file The calling site's file name: __FILE__.
 * @param line The calling site's line: __LINE__.
 * @return The new payload pointer, through which alone the block is reached
 *         from then on; length 0 gives an empty payload, not NULL. NULL when
 *         memory runs out or the header is damaged (reported on standard
 *         output): the old block then stays the caller's, unchanged.
 */
QV_EXPORT void *QV_DebugRealloc(void *ptr, int32_t len, const char *file,
                                int32_t line) QV_NOEXCEPT;

/**
 * Releases a tracked block. NULL only prints a diagnostic naming file and
 * line; a block written past its end, or whose payload length was
 * overwritten, is reported, with its allocation site, and still released; a
 * block whose header length or the "src" at its start is damaged is
 * reported and left alone, and so is a pointer that is no live tracked
 * block (of which only the header length in front of it is read, by a read
 * that cannot fault).
 * @param ptr  The block's payload.
 * @param file The calling site's file name: __FILE__.
 * @param line The calling site's line: __LINE__.
 */
QV_EXPORT void QV_DebugFree(void *ptr, const char *file, int32_t line) QV_NOEXCEPT;

/**
 * Writes len zero bytes to buf, one at a time, in a way the compiler does
 * not drop as a dead store.
 * @param buf Any memory.
 * @param len Its length in bytes.
 */
QV_EXPORT void QV_Zeroize(void *buf, uint64_t len) QV_NOEXCEPT;

/**
 * The leak report: "mem use cnt:N" (the live tracked blocks of the process)
 * on standard error, then, on standard output, one line per site that has
 * live blocks, with a check of the site's newest block. The library's own
 * live blocks (error states, detail texts, registered names) count too.
 */
QV_EXPORT void QV_CheckMemLeak(void) QV_NOEXCEPT;

/**
 * Discards the per-site records behind the leak report (live blocks stay
 * valid; the live count is kept). Must not overlap any tracked allocation,
 * release or leak report in any thread.
 * @return 0.
 */
QV_EXPORT int QV_FreeMemUseHash(void) QV_NOEXCEPT;
/** @} */

/**
 * @defgroup qv_errqueue Per-thread error queue
 * @brief The records of a thread's failures, newest first.
 *
 * Each thread reads and writes only its own queue, which keeps the newest 15
 * records. A thread's queue is a tracked block made by its first report and
 * released by QV_ErrClean(), by a complete QV_GetErrors(), or at thread exit.
 * QV_GetErrors() or QV_PrintErrors() on a thread that has reported nothing
 * leave it an empty queue, a tracked block all the same, which the leak
 * report counts: a clean program that reports there before its thread ends
 * reads "mem use cnt:1". To end on "mem use cnt:0":
 *
 * @code
 * QV_ErrClean();      (in each thread that is still running)
 * QV_CheckMemLeak();
 * @endcode
 * @{
 */

/**
 * Pushes a record. A full queue drops its oldest record; without memory for
 * the queue the record is lost.
 * @param lib    The library id (see QV_GetNextErrorLibID()).
 * @param func   The function code.
 * @param reason The reason code.
 * @param file   The reporting site's file name, kept by pointer (from just
 *               after its first "src", if any), so it must outlive the
 *               record: pass __FILE__.
 * @param line   The reporting site's line; its low 16 bits are kept.
 */
QV_EXPORT void QV_ErrPutError(uint16_t lib, uint16_t func, uint32_t reason,
                              const char *file, int32_t line) QV_NOEXCEPT;

/**
 * Gives the newest record the detail text data, replacing (and releasing,
 * if the queue owned it) the one it had; NULL with flags 0 removes it.
 * @param data  The detail text.
 * @param flags With bit 0 set, data must be a tracked block that the caller
 *              no longer uses: the queue owns and releases it (at once, if
 *              there is no memory for the queue); NULL so owned is released
 *              too, and QV_DebugFree() prints its NULL-pointer diagnostic
 *              then. With bit 0 clear, data stays the caller's and must
 *              outlive the record.
 */
QV_EXPORT void QV_ErrSetErrorData(char *data, int32_t flags) QV_NOEXCEPT;

/**
 * Empties the calling thread's queue: releases its owned detail texts and
 * the queue itself.
 */
QV_EXPORT void QV_ErrClean(void) QV_NOEXCEPT;

/**
 * The library id of the calling thread's newest record.
 * @return The id, or 0 when the thread has no record.
 */
QV_EXPORT uint32_t QV_GetLastErrLib(void) QV_NOEXCEPT;

/**
 * The function code of the calling thread's newest record.
 * @return The code, or 0 when the thread has no record.
 */
QV_EXPORT uint32_t QV_GetLastErrFunc(void) QV_NOEXCEPT;

/**
 * The reason code of the calling thread's newest record.
 * @return The code, or 0 when the thread has no record.
 */
QV_EXPORT uint32_t QV_GetLastErrReason(void) QV_NOEXCEPT;
/** @} */

/**
 * @defgroup qv_errtext Error-string registry and error text
 * @brief Names for the codes, and the queue rendered as text.
 *
 * The registry is process-wide: each library registers its name and the
 * names of its function and reason codes under its library id, and the error
 * text shows those names.
 * @{
 */

/**
 * The next library id of the process: 0, then 1, 2, ...; never reused.
 * @return The id.
 */
QV_EXPORT int32_t QV_GetNextErrorLibID(void) QV_NOEXCEPT;

/**
 * Registers a library's names under its id. The first registration under an
 * id stands: later ones change nothing. When memory runs out the library
 * stays unregistered and its records show numbers.
 * @param lib       The library id.
 * @param name      The library's name; its first 255 characters are kept.
 * @param functions The function names, ending with a row of code 0; kept by
 *                  pointer, valid and unchanged until QV_FreeLibErrStrings().
 * @param reasons   The reason names, likewise.
 * @return 0, also when memory runs out.
 */
QV_EXPORT int32_t QV_LoadLibErrStrings(uint16_t lib, const char *name,
                                       const QV_ERR_STRING *functions,
                                       const QV_ERR_STRING *reasons) QV_NOEXCEPT;

/**
 * Discards every registration. Ids handed out stay valid and the id count
 * goes on.
 * @return 0.
 */
QV_EXPORT int32_t QV_FreeLibErrStrings(void) QV_NOEXCEPT;

/**
 * Renders the calling thread's queue as text, newest record first, one line
 * "library:function:reason[detail]:file:line" each, the older ones prefixed
 * "caused by "; a name that is not registered shows as a number. buf NULL or
 * *len 0 (or negative) asks for the size and changes nothing. Otherwise buf
 * is zero-filled over *len bytes; when the whole text fits it is written and
 * the queue is cleared; when it does not, buf holds the leading pieces that
 * fit and the queue stays.
 * @param buf The text's buffer, or NULL.
 * @param len In, the capacity of buf; out, the size needed, text and NUL. An
 *            empty queue leaves it as it was (0 for buf NULL).
 * @return 0 (size asked, text written, or empty queue), or -1 when the text
 *         did not fit, or when its size does not fit in *len (*len then as it
 *         was, 0 for buf NULL, and the queue unchanged).
 */
QV_EXPORT int32_t QV_GetErrors(char *buf, int32_t *len) QV_NOEXCEPT;

/**
 * Writes the calling thread's error text and one more CR LF to standard
 * error, and clears the queue. An empty queue prints nothing; without memory
 * for the text nothing is printed and the queue stays.
 */
QV_EXPORT void QV_PrintErrors(void) QV_NOEXCEPT;

/**
 * Registers this library's own names under "QVAPI"; the first call takes
 * the library's id from QV_GetNextErrorLibID(). Call it once before failures
 * are rendered, so that they show names instead of numbers (records pushed
 * before keep library id 65535).
 * @return 0.
 */
QV_EXPORT int32_t QV_LoadQVAPIErrStrings(void) QV_NOEXCEPT;
/** @} */

/**
 * @defgroup qv_files Files by path
 * @brief Whole files and ranges of them, each call with a stream of its own.
 *
 * Each call opens and closes its own stream. Apart from QV_ExistFile() and
 * QV_chkmkdir(), every failure is also pushed onto the calling thread's
 * error queue with a detail text naming the path (shown by
 * QV_PrintErrors()). Sizes and offsets are signed 32-bit: files of 2 GiB or
 * more are not handled, on every system, and are refused as files whose size
 * cannot be told (the "ftell" record). So is anything but a regular file (a
 * pipe, a device, a folder). No call waits for the other end of a FIFO: a
 * write to one that nobody reads fails at once as an open. Calls on one file
 * from several threads or processes are not coordinated.
 * @{
 */

/**
 * Whether a path exists.
 * @param path The path.
 * @return 0 when the path exists (file or directory), QV_FAIL otherwise.
 */
QV_EXPORT uint32_t QV_ExistFile(const char *path) QV_NOEXCEPT;

/**
 * Makes a directory unless the path exists.
 * @param path The path; its parent must exist.
 * @return 0 when the path exists, whatever it is, or was created as a
 *         directory; QV_MK_DIR_ERR otherwise.
 */
QV_EXPORT uint32_t QV_chkmkdir(const char *path) QV_NOEXCEPT;

/**
 * The file's size.
 * @param path The path.
 * @return The size in bytes, or -1.
 */
QV_EXPORT int32_t QV_GetFileSize(const char *path) QV_NOEXCEPT;

/**
 * Loads the whole file into a new tracked block of *size + 1 bytes whose last
 * byte is 0.
 * @param path The path.
 * @param buf  Receives the block; the caller releases it with QV_DebugFree().
 * @param size Receives the file's size.
 * @return 0; after a failure the caller owns no buffer: QV_FILE_OPEN_ERR,
 *         QV_FILE_TELL_ERR, QV_MEMORYERR or QV_READFILEERR.
 */
QV_EXPORT uint32_t QV_LoadFile(const char *path, uint8_t **buf, int32_t *size) QV_NOEXCEPT;

/**
 * Stores the file's size and, unless buf is NULL, reads the whole file.
 *
 * @warning The second call reads the file as it is then: a file that grew
 * after the first call overruns the buffer that call sized. For a file that
 * may change, QV_LoadFile() sizes and reads it in one call.
 * @param path The path.
 * @param buf  NULL, or room for the whole file: ask with buf NULL first.
 * @param size Receives the file's size.
 * @return 0, QV_FILEERR (cannot open) or QV_READFILEERR.
 */
QV_EXPORT uint32_t QV_ReadFile(const char *path, uint8_t *buf, int32_t *size) QV_NOEXCEPT;

/**
 * Replaces the file's contents, creating the file. A failure also prints a
 * trace line on standard output, and a failed write may leave the file
 * emptied or partly written.
 * @param path The path.
 * @param data The new contents.
 * @param len  Their length in bytes.
 * @return 0, QV_FILE_OPEN_ERR or QV_WRITEFILEERR (not every byte reached the
 *         file by its close).
 */
QV_EXPORT uint32_t QV_Writefile(const char *path, const uint8_t *data, uint32_t len) QV_NOEXCEPT;

/**
 * Reads a range of the file.
 * @param path   The path.
 * @param offset Where the range starts.
 * @param buf    Room for len bytes.
 * @param len    The range's length.
 * @return 0, QV_FILEERR (cannot open) or QV_READFILEERR, also when the file
 *         is shorter than offset + len or offset or len is negative.
 */
QV_EXPORT uint32_t QV_ReadFileOff(const char *path, int32_t offset, uint8_t *buf,
                                  int32_t len) QV_NOEXCEPT;

/**
 * Replaces count bytes at offset by len bytes of data, moving the rest of
 * the file in place (no temporary file). The file must exist and is never
 * created. A range beyond the file's end, a negative offset or count, or a
 * new size of 2 GiB or more gives QV_READFILEERR and changes nothing. Not
 * atomic: a failure while moving or writing leaves the file partly
 * rewritten.
 * @param path   The path.
 * @param offset Where the replaced range starts.
 * @param count  The replaced range's length.
 * @param data   The new bytes.
 * @param len    Their length.
 * @return 0, QV_FILE_OPEN_ERR, QV_FILE_TELL_ERR, QV_READFILEERR or
 *         QV_WRITEFILEERR (a write, the new length or the close failed).
 */
QV_EXPORT uint32_t QV_ReplacefileOff(const char *path, int32_t offset, int32_t count,
                                     const uint8_t *data, uint32_t len) QV_NOEXCEPT;

/**
 * Overwrites len bytes at offset; the size stays. As QV_ReplacefileOff()
 * with count len.
 * @param path   The path.
 * @param offset Where the overwritten range starts.
 * @param data   The new bytes.
 * @param len    Their length.
 * @return As QV_ReplacefileOff().
 */
QV_EXPORT uint32_t QV_WritefileOff(const char *path, int32_t offset, const uint8_t *data,
                                   uint32_t len) QV_NOEXCEPT;

/**
 * Inserts len bytes before the byte at offset (offset equal to the size
 * appends). As QV_ReplacefileOff() with count 0.
 * @param path   The path.
 * @param offset Where the new bytes go.
 * @param data   The new bytes.
 * @param len    Their length.
 * @return As QV_ReplacefileOff().
 */
QV_EXPORT uint32_t QV_InsertfileOff(const char *path, int32_t offset, const uint8_t *data,
                                    uint32_t len) QV_NOEXCEPT;

/**
 * Appends len bytes to an existing file; otherwise as QV_InsertfileOff() at
 * the end.
 * @param path The path.
 * @param data The new bytes.
 * @param len  Their length.
 * @return As QV_InsertfileOff(), or QV_FILEERR when the file's size cannot
 *         be had (the record is that of QV_GetFileSize()).
 */
QV_EXPORT uint32_t QV_AppendFile(const char *path, const uint8_t *data, uint32_t len) QV_NOEXCEPT;
/** @} */

/**
 * @defgroup qv_profiles INI-style profiles
 * @brief Keys of a profile's unnamed section.
 *
 * Profiles are reached in their unnamed section: the key=value lines before
 * the first [section] header. Keys compare without regard to case; lines are
 * trimmed; a line that begins with ";" is a comment. Nothing is recorded or
 * printed: the result is the only report.
 * @{
 */

/**
 * Reads the value of a key, or the section's keys.
 * @param path The profile's path.
 * @param key  The key; NULL lists the section's keys instead.
 * @param out  Receives a new tracked block of 255 bytes: the value (trimmed,
 *             one pair of quotes removed, at most 254 bytes), or, for key
 *             NULL, NUL-terminated names ended by an empty one: as many as
 *             the block holds, the names past its first 254 bytes left out
 *             and the last one maybe cut short, with no error. The caller
 *             releases it with QV_DebugFree().
 * @return 0; QV_FAIL, with *out NULL, for a missing file or key, a line
 *         without "=", an empty value, or (key NULL) a section without keys.
 */
QV_EXPORT uint32_t QV_ReadCfg(const char *path, const char *key, char **out);

/**
 * Sets, adds or deletes a key. The key's first line is replaced, or a line
 * added at the end of the section (a missing file is created). The file is
 * rewritten whole, every line trimmed and ending with CR LF. A deletion
 * answers by whether it found the end of the unnamed section: with a
 * [section] header after it, deleting an absent key returns 0; without one,
 * deleting the section returns -1 although its lines are removed.
 *
 * A set is refused (-1, the file left byte for byte) where the format cannot
 * hold its line: a key that holds "=", CR or LF, begins with ";" or "[", or
 * has white space at either end; a value that holds CR or LF; and a line
 * key=value longer than a read takes whole (254 bytes with its CR LF, so key
 * and value together at most 251 bytes). The empty key is a key: its line is
 * "=value". A delete writes nothing of the caller's and refuses nothing: a
 * key no line can hold is not found. A line's text ends at its first NUL.
 * A path that names anything but a regular file is refused at once, also by
 * QV_ReadCfg().
 *
 * Writers of one file, in threads and in processes, through any of its
 * names, take turns, so no update is lost and no read sees a half-written
 * file. Writers lock the profile itself, at byte 2^62, which no content
 * reaches; readers take no lock. A host's own flock, or its own classic
 * fcntl lock, never makes its own calls wait (on Windows, where a lock keeps
 * others from the locked bytes, a host locks other bytes past the profile's
 * end, or a file of its own). No call waits more than about 5 seconds: a
 * write then returns -1 with the file byte for byte, a read QV_FAIL.
 *
 * The new content replaces the file atomically, once it is complete and on
 * the disk, where a new file can be the old one (Linux: the folder takes a
 * new file, this process can hand on the owner, group, permission bits and
 * every extended attribute, the file has no other name, and the system lets
 * it be renamed over). Else, and always on Windows, the file is rewritten in
 * place (owner, group, links and mode stay) behind a journal made fresh
 * beside it, which holds the old and the new content first: a crash half-way
 * leaves the journal, and the next call, a read included, finishes the copy
 * where the profile still agrees with the journal. Where no such journal can
 * be made, the write returns -1 and leaves the file byte for byte. Nothing
 * stays beside the profile once a call has returned; see the profile page
 * for what a crash can leave and how the library proves it its own. Either
 * way a write that fails, on a full disk for instance, returns -1 and leaves
 * the file as it was. Links are followed by the system, whose checks of
 * links in shared folders apply. A missing file appears complete or not at
 * all, and never over a file that another writer created meanwhile. A file
 * that exists but cannot be opened for writing is left alone (-1).
 * @param path  The profile's path.
 * @param key   The key; NULL deletes the section's lines except comments.
 * @param value The new value; NULL deletes the key's first line.
 * @return 0, or -1 when nothing was set or deleted or the key or value is
 *         refused.
 */
QV_EXPORT int32_t QV_WriteCfg(const char *path, const char *key, const char *value);
/** @} */

/**
 * @defgroup qv_text Hex and text helpers
 * @brief Conversions into buffers the caller sizes.
 *
 * The caller sizes every output buffer; no argument is tested for NULL.
 * @{
 */

/**
 * Writes 2 * len upper-case hex digits and a NUL.
 * @param data The bytes.
 * @param len  Their number.
 * @param out  Room for 2 * len + 1 characters.
 * @return 2 * len + 1.
 */
QV_EXPORT uint32_t QV_Hex2Str(const uint8_t *data, uint32_t len, char *out) QV_NOEXCEPT;

/**
 * Turns pairs of hex digits (either case) into bytes; any other character
 * counts as 0 and an odd last one is ignored. A NUL follows the bytes when
 * there is room.
 * @param text     The hex text.
 * @param out      The bytes' buffer.
 * @param capacity Its size.
 * @return The number of bytes written.
 */
QV_EXPORT int32_t QV_Str2Hex(const char *text, uint8_t *out, int32_t capacity) QV_NOEXCEPT;

/**
 * Prints a hex dump on standard output: upper-case digits, groups of 4 bytes
 * each followed by a space, 32 bytes a line; no line feed after the last
 * byte. Dumps of several threads at once may interleave.
 * @param data The bytes.
 * @param len  Their number.
 * @return 0.
 */
QV_EXPORT int32_t QV_ShowHex(const uint8_t *data, int32_t len) QV_NOEXCEPT;

/**
 * Appends the same dump as QV_ShowHex(), in lower case, to a text.
 * @param text A NUL-terminated text whose buffer holds 2 * len + len / 4
 *             more characters and the NUL.
 * @param data The bytes.
 * @param len  Their number.
 */
QV_EXPORT void QV_AppendHex(char *text, const uint8_t *data, int32_t len) QV_NOEXCEPT;

/**
 * Replaces the occurrences of pattern in text, in place, scanning on from
 * the second character of each inserted replacement.
 * @param text        The text; its buffer must hold the result.
 * @param pattern     What to replace.
 * @param replacement What replaces it.
 * @return 0, or QV_STR_NOT_FOUND_ERR when nothing was replaced;
 *         QV_INVALIDPARAMERR, with text unchanged, when replacement holds
 *         pattern anywhere but at its first character (the text would grow
 *         without end); QV_MEMORYERR when scratch memory runs out, with the
 *         replacements made so far complete.
 */
QV_EXPORT uint32_t QV_StrReplace(char *text, const char *pattern,
                                 const char *replacement) QV_NOEXCEPT;

/**
 * Suspends the calling thread.
 * @param milliseconds 0 to 4294967; 0 or a negative count returns at once.
 * @return 0.
 */
QV_EXPORT int32_t QV_SleepMs(int32_t milliseconds) QV_NOEXCEPT;
/** @} */

/**
 * @defgroup qv_base64 Base64
 * @brief The RFC 4648 alphabet, with "=" padding.
 *
 * Both calls write nothing into a dst that is NULL or smaller than needed:
 * they return QV_B64_BUF_SMALL_ERR with the size needed in *olen, so a first
 * call with dst NULL sizes the buffer for the second. olen must always be
 * valid.
 * @{
 */

/**
 * Encodes bytes as text without line breaks, followed by a NUL. slen 0
 * returns 0 with *olen 0 and leaves dst untouched.
 * @param dst  The text's buffer, or NULL.
 * @param dlen Its size.
 * @param olen Receives the characters written (the NUL not counted), or the
 *             size needed, the NUL counted.
 * @param src  The bytes.
 * @param slen Their number.
 * @return 0 or QV_B64_BUF_SMALL_ERR.
 */
QV_EXPORT int32_t QV_Base64Encode(uint8_t *dst, uint64_t dlen, uint64_t *olen,
                                  const uint8_t *src, uint64_t slen) QV_NOEXCEPT;

/**
 * Decodes Base64 text; line breaks may stand anywhere, spaces only before a
 * line break or at the end. No NUL is added.
 *
 * @warning Characters after the last complete group of four (a text that
 * lost its "=" padding, say) are checked but decode to nothing, with no
 * error: "QUJDREU" gives the 3 bytes "ABC". The size asked for counts them,
 * so it may exceed the bytes written.
 * @param dst  The bytes' buffer, or NULL.
 * @param dlen Its size.
 * @param olen Receives the bytes written, or the size needed.
 * @param src  The text.
 * @param slen Its length.
 * @return 0, QV_B64_BUF_SMALL_ERR, or QV_B64_INVALID_CHAR_ERR for any other
 *         text, with dst and *olen untouched.
 */
QV_EXPORT int32_t QV_Base64Decode(uint8_t *dst, uint64_t dlen, uint64_t *olen,
                                  const uint8_t *src, uint64_t slen) QV_NOEXCEPT;
/** @} */

/**
 * @defgroup qv_crc CRC-32
 * @brief The standard reflected model: "123456789" gives 0xCBF43926.
 *
 * One call covers at most 65535 bytes: only the low 16 bits of len count, so
 * 65536 covers none; a negative len covers none either. Longer data goes in
 * pieces:
 *
 * @code
 * uint32_t crc = QV_Crc32Init();
 * crc = QV_Crc32Update(crc, piece, piece_len);   (each at most 65535)
 * crc = QV_Crc32Final(crc);
 * @endcode
 *
 * The running value between these calls is the register of the bitwise
 * MSB-first algorithm, not that of table-driven CRC-32 code: pass it only to
 * these functions.
 * @{
 */

/**
 * The CRC-32 of a piece of data.
 * @param data The bytes.
 * @param len  Their number (low 16 bits).
 * @return The CRC-32, 0 for len 0.
 */
QV_EXPORT uint32_t QV_Crc32(const uint8_t *data, int32_t len) QV_NOEXCEPT;

/**
 * The running value to start from.
 * @return 0xFFFFFFFF.
 */
QV_EXPORT uint32_t QV_Crc32Init(void) QV_NOEXCEPT;

/**
 * The running value after more data.
 * @param crc  The running value.
 * @param data The bytes.
 * @param len  Their number (low 16 bits).
 * @return The new running value.
 */
QV_EXPORT uint32_t QV_Crc32Update(uint32_t crc, const uint8_t *data, int32_t len) QV_NOEXCEPT;

/**
 * Finishes a running value.
 * @param crc The running value.
 * @return The CRC-32.
 */
QV_EXPORT uint32_t QV_Crc32Final(uint32_t crc) QV_NOEXCEPT;
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* QVAPI_H */
