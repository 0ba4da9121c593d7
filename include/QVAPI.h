/*
 * QVAPI.h - the public interface of libqv-1.
 *
 * Plain C (C99), callable from C and C++. Every function may be called from
 * any thread unless its comment says otherwise. Memory that the library hands
 * out is a tracked block: release it with QV_DebugFree.
 */
#ifndef QVAPI_H
#define QVAPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define QV_EXPORT
#elif defined(QV_BUILDING_LIBRARY)
#  define QV_EXPORT __attribute__((visibility("default")))
#else
#  define QV_EXPORT
#endif

#ifdef __cplusplus
#  define QV_NOEXCEPT noexcept
extern "C" {
#else
#  define QV_NOEXCEPT
#endif

/* ------------------------------------------------------------------------
 * Status codes. 0 is success. The smart-key codes are named SAR_* in the
 * error text; the library's own names for them follow.
 * ---------------------------------------------------------------------- */
#define QV_OK                   0x00000000u
#define QV_FAIL                 0x0A000001u
#define QV_UNKNOWNERR           0x0A000002u
#define QV_NOTSUPPORTYETERR     0x0A000003u
#define QV_FILEERR              0x0A000004u
#define QV_INVALIDHANDLEERR     0x0A000005u
#define QV_INVALIDPARAMERR      0x0A000006u
#define QV_READFILEERR          0x0A000007u
#define QV_WRITEFILEERR         0x0A000008u
#define QV_NAMELENERR           0x0A000009u
#define QV_NOTINITIALIZEERR     0x0A00000Cu
#define QV_OBJERR               0x0A00000Du
#define QV_MEMORYERR            0x0A00000Eu
#define QV_TIMEOUTERR           0x0A00000Fu
#define QV_INDATALENERR         0x0A000010u
#define QV_INDATAERR            0x0A000011u
#define QV_BUFFER_TOO_SMALL     0x0A000020u
#define QV_FILE_ALREADY_EXIST   0x0A00002Fu
#define QV_NO_ROOM              0x0A000030u
#define QV_FILE_NOT_EXIST       0x0A000031u
#define QV_FILE_NOT_FOUND       0x0C006A82u
#define QV_FILE_OPEN_ERR        0x01000001u
#define QV_MK_DIR_ERR           0x01000002u
#define QV_FILE_TELL_ERR        0x01000003u
#define QV_STR_NOT_FOUND_ERR    0x01000004u

/* Results of the Base64 codec (small positive numbers of its own). */
#define QV_B64_BUF_SMALL_ERR    42
#define QV_B64_INVALID_CHAR_ERR 44

/* ------------------------------------------------------------------------
 * Types that cross the boundary.
 * ---------------------------------------------------------------------- */

/* String-keyed hash map; the handle is opaque. */
typedef struct QV_HASHMAP QV_HASHMAP;

/* Callback of QV_HashmapIterate: (user pointer, stored value). A nonzero
 * result ends the walk and becomes the walk's result. */
typedef int (*QV_HASHMAP_CALLBACK)(void *user, void *value);

/* One row of a name table; a row with code 0 ends the table. */
typedef struct QV_ERR_STRING {
    uint32_t code;
    const char *text;
} QV_ERR_STRING;

/* ------------------------------------------------------------------------
 * Hash map. The map stores the caller's key and value pointers, never
 * copies; it has no lock, so callers serialise calls on one map.
 * Results: 0 success, -1 no memory, -3 key absent or map empty.
 * ---------------------------------------------------------------------- */
QV_EXPORT QV_HASHMAP *QV_HashmapNew(void) QV_NOEXCEPT;
QV_EXPORT int QV_HashmapPut(QV_HASHMAP *map, const char *key, void *value) QV_NOEXCEPT;
QV_EXPORT int QV_HashmapGet(QV_HASHMAP *map, const char *key, void **value) QV_NOEXCEPT;
QV_EXPORT int QV_HashmapRemove(QV_HASHMAP *map, const char *key) QV_NOEXCEPT;
QV_EXPORT int QV_HashmapIterate(QV_HASHMAP *map, QV_HASHMAP_CALLBACK callback,
                                void *user) QV_NOEXCEPT;
QV_EXPORT void QV_HashmapFree(QV_HASHMAP *map) QV_NOEXCEPT;
QV_EXPORT void QV_HashmapFreeAll(QV_HASHMAP *map) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Tracked allocation and leak report. file and line name the calling site.
 * ---------------------------------------------------------------------- */
QV_EXPORT void *QV_DebugMalloc(uint64_t len, const char *file, int32_t line) QV_NOEXCEPT;
QV_EXPORT void *QV_DebugZalloc(uint64_t len, const char *file, int32_t line) QV_NOEXCEPT;
QV_EXPORT void *QV_DebugRealloc(void *ptr, int32_t len, const char *file,
                                int32_t line) QV_NOEXCEPT;
QV_EXPORT void QV_DebugFree(void *ptr, const char *file, int32_t line) QV_NOEXCEPT;
QV_EXPORT void QV_Zeroize(void *buf, uint64_t len) QV_NOEXCEPT;
QV_EXPORT void QV_CheckMemLeak(void) QV_NOEXCEPT;
QV_EXPORT int QV_FreeMemUseHash(void) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Per-thread error queue.
 * ---------------------------------------------------------------------- */
QV_EXPORT void QV_ErrPutError(uint16_t lib, uint16_t func, uint32_t reason,
                              const char *file, int32_t line) QV_NOEXCEPT;
QV_EXPORT void QV_ErrSetErrorData(char *data, int32_t flags) QV_NOEXCEPT;
QV_EXPORT void QV_ErrClean(void) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_GetLastErrLib(void) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_GetLastErrFunc(void) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_GetLastErrReason(void) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Error-string registry and error text.
 * ---------------------------------------------------------------------- */
QV_EXPORT int32_t QV_GetNextErrorLibID(void) QV_NOEXCEPT;
QV_EXPORT int32_t QV_LoadLibErrStrings(uint16_t lib, const char *name,
                                       const QV_ERR_STRING *functions,
                                       const QV_ERR_STRING *reasons) QV_NOEXCEPT;
QV_EXPORT int32_t QV_FreeLibErrStrings(void) QV_NOEXCEPT;
QV_EXPORT int32_t QV_GetErrors(char *buf, int32_t *len) QV_NOEXCEPT;
QV_EXPORT void QV_PrintErrors(void) QV_NOEXCEPT;
QV_EXPORT int32_t QV_LoadQVAPIErrStrings(void) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Files by path.
 * ---------------------------------------------------------------------- */
QV_EXPORT uint32_t QV_ExistFile(const char *path) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_chkmkdir(const char *path) QV_NOEXCEPT;
QV_EXPORT int32_t QV_GetFileSize(const char *path) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_LoadFile(const char *path, uint8_t **buf, int32_t *size) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_ReadFile(const char *path, uint8_t *buf, int32_t *size) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_Writefile(const char *path, const uint8_t *data, uint32_t len) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_ReadFileOff(const char *path, int32_t offset, uint8_t *buf,
                                  int32_t len) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_ReplacefileOff(const char *path, int32_t offset, int32_t count,
                                     const uint8_t *data, uint32_t len) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_WritefileOff(const char *path, int32_t offset, const uint8_t *data,
                                   uint32_t len) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_InsertfileOff(const char *path, int32_t offset, const uint8_t *data,
                                    uint32_t len) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_AppendFile(const char *path, const uint8_t *data, uint32_t len) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * INI-style profiles (the unnamed section).
 * ---------------------------------------------------------------------- */
QV_EXPORT uint32_t QV_ReadCfg(const char *path, const char *key, char **out) QV_NOEXCEPT;
QV_EXPORT int32_t QV_WriteCfg(const char *path, const char *key, const char *value) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Hex and text helpers.
 * ---------------------------------------------------------------------- */
QV_EXPORT uint32_t QV_Hex2Str(const uint8_t *data, uint32_t len, char *out) QV_NOEXCEPT;
QV_EXPORT int32_t QV_Str2Hex(const char *text, uint8_t *out, int32_t capacity) QV_NOEXCEPT;
QV_EXPORT int32_t QV_ShowHex(const uint8_t *data, int32_t len) QV_NOEXCEPT;
QV_EXPORT void QV_AppendHex(char *text, const uint8_t *data, int32_t len) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_StrReplace(char *text, const char *pattern,
                                 const char *replacement) QV_NOEXCEPT;
QV_EXPORT int32_t QV_SleepMs(int32_t milliseconds) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Base64 (RFC 4648 alphabet, "=" padding).
 * ---------------------------------------------------------------------- */
QV_EXPORT int32_t QV_Base64Encode(uint8_t *dst, uint64_t dlen, uint64_t *olen,
                                  const uint8_t *src, uint64_t slen) QV_NOEXCEPT;
QV_EXPORT int32_t QV_Base64Decode(uint8_t *dst, uint64_t dlen, uint64_t *olen,
                                  const uint8_t *src, uint64_t slen) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * CRC-32 (the standard reflected model).
 * ---------------------------------------------------------------------- */
QV_EXPORT uint32_t QV_Crc32(const uint8_t *data, int32_t len) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_Crc32Init(void) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_Crc32Update(uint32_t crc, const uint8_t *data, int32_t len) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_Crc32Final(uint32_t crc) QV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QVAPI_H */
