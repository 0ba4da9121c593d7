/*
 * QVAPI.h - the public interface of libqv-1.
 *
 * Plain C (C99), callable from C and C++. Every function may be called from
 * any thread unless its comment says otherwise. Memory that the library hands
 * out is a tracked block: release it with QV_DebugFree. Callers keep owning
 * the keys, values, paths and buffers they pass in. Diagnostic lines and the
 * lines of the error text end with CR LF.
 *
 * The formats of the error text, the leak report and profile files, and the
 * table of status codes, are described under docs/ in the source tree
 * (installed to share/doc/qv).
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
 * copies: a key text must stay alive and unchanged while the map holds it.
 * Keys are non-null texts compared byte by byte, case-sensitively. Every
 * operation but QV_HashmapIterate needs a valid map. The map has no lock,
 * so callers serialise calls on one map; separate maps may be used from
 * separate threads. Its own memory comes from malloc, so a map never shows
 * in the leak report.
 * Results: 0 success, -1 no memory, -3 key absent or map empty.
 * ---------------------------------------------------------------------- */

/* A new, empty map, or NULL when memory runs out. End it with QV_HashmapFree
 * or QV_HashmapFreeAll. */
QV_EXPORT QV_HASHMAP *QV_HashmapNew(void) QV_NOEXCEPT;

/* Stores value (NULL is a valid value) under key, replacing the key pointer
 * and value of an entry already present. 0, or -1 when the map had to grow
 * and no memory was left, or when keys sharing one hash fill the key's slot
 * window in a map less than 1/64 full, which no growth would part; the map
 * then stays as it was. After removals of
 * other keys, a put of a key that is still held further along its slot
 * window adds a second entry for it: get then returns the newer value and a
 * remove uncovers the older one. */
QV_EXPORT int QV_HashmapPut(QV_HASHMAP *map, const char *key, void *value) QV_NOEXCEPT;

/* Writes the value stored under key to *value and returns 0; writes NULL and
 * returns -3 when the key is absent. */
QV_EXPORT int QV_HashmapGet(QV_HASHMAP *map, const char *key, void **value) QV_NOEXCEPT;

/* Forgets key; its value is not released. 0, or -3 when the key is absent. */
QV_EXPORT int QV_HashmapRemove(QV_HASHMAP *map, const char *key) QV_NOEXCEPT;

/* Calls callback(user, value) for every entry, in slot order (not the order
 * of insertion). Returns -3 for a NULL or empty map or a NULL callback
 * without calling back,
 * the first nonzero callback result (which ends the walk), or 0 after a
 * complete walk. The callback may remove entries of the map it walks; a put
 * may grow the map and make the walk miss entries or visit them twice. */
QV_EXPORT int QV_HashmapIterate(QV_HASHMAP *map, QV_HASHMAP_CALLBACK callback,
                                void *user) QV_NOEXCEPT;

/* Releases the map; keys and values stay the caller's. */
QV_EXPORT void QV_HashmapFree(QV_HASHMAP *map) QV_NOEXCEPT;

/* Releases every value with QV_DebugFree, then the map. Only for maps whose
 * values are tracked blocks, each held once, or NULL (each NULL value prints
 * "MEM :NULL" on standard output). */
QV_EXPORT void QV_HashmapFreeAll(QV_HASHMAP *map) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Tracked allocation and leak report. file and line name the calling site:
 * pass __FILE__ and __LINE__. Everything of the file name up to and
 * including its first "src" is dropped; what remains may be 182 bytes long,
 * and the line 0 to 99999. The site ("src:" + file + line) tags the block,
 * which also carries its lengths and a guard behind the payload; releases
 * test them and print what they find on standard output. A block must not
 * be released or re-allocated by two threads at once.
 * ---------------------------------------------------------------------- */

/* A block of len bytes, contents unset, or NULL for len 0 or when memory
 * runs out. Release it with QV_DebugFree. A file name still longer than 182
 * bytes after the drop keeps its last 182 bytes in the site, which still
 * name the file. The payload follows a header whose
 * length depends on the file name, so it is aligned for bytes only: copy
 * wider values in and out with memcpy rather than through a cast pointer. */
QV_EXPORT void *QV_DebugMalloc(uint64_t len, const char *file, int32_t line) QV_NOEXCEPT;

/* As QV_DebugMalloc, with the payload filled with zero. */
QV_EXPORT void *QV_DebugZalloc(uint64_t len, const char *file, int32_t line) QV_NOEXCEPT;

/* Resizes a tracked block to len (0 or more) bytes, keeping its contents up
 * to the smaller size and the site of its first allocation; ptr NULL
 * allocates as QV_DebugMalloc. Returns the new payload pointer, through
 * which alone the block is reached from then on; length 0 gives an empty
 * payload, not NULL. NULL when memory runs out or the header is damaged
 * (reported on standard output): the old block then stays the caller's,
 * unchanged. */
QV_EXPORT void *QV_DebugRealloc(void *ptr, int32_t len, const char *file,
                                int32_t line) QV_NOEXCEPT;

/* Releases a tracked block. NULL only prints a diagnostic naming file and
 * line; a block written past its end is reported, with its allocation site,
 * and still released; a pointer whose header is damaged is reported and
 * left alone. */
QV_EXPORT void QV_DebugFree(void *ptr, const char *file, int32_t line) QV_NOEXCEPT;

/* Writes len zero bytes to buf, one at a time; buf may be any memory. */
QV_EXPORT void QV_Zeroize(void *buf, uint64_t len) QV_NOEXCEPT;

/* The leak report: "mem use cnt:N" (the live tracked blocks of the process)
 * on standard error, then, on standard output, one line per site that has
 * live blocks, with a check of the site's newest block. The library's own
 * live blocks (error states, detail texts, registered names) count too. */
QV_EXPORT void QV_CheckMemLeak(void) QV_NOEXCEPT;

/* Discards the per-site records behind the leak report (live blocks stay
 * valid; the live count is kept). Returns 0. Must not overlap any tracked
 * allocation, release or leak report in any thread. */
QV_EXPORT int QV_FreeMemUseHash(void) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Per-thread error queue: each thread reads and writes only its own queue,
 * which keeps the newest 15 records. A thread's queue is a tracked block
 * made by its first report and released by QV_ErrClean, by a complete
 * QV_GetErrors, or at thread exit.
 * ---------------------------------------------------------------------- */

/* Pushes a record: library id, function code, reason code and the reporting
 * site. file is kept by pointer (from just after its first "src", if any),
 * so it must outlive the record: pass __FILE__. The line keeps its low 16
 * bits. A full queue drops its oldest record; without memory for the queue
 * the record is lost. */
QV_EXPORT void QV_ErrPutError(uint16_t lib, uint16_t func, uint32_t reason,
                              const char *file, int32_t line) QV_NOEXCEPT;

/* Gives the newest record the detail text data, replacing (and releasing,
 * if the queue owned it) the one it had; NULL with flags 0 removes it. With
 * bit 0 of flags set, data must be a tracked block that the caller no longer
 * uses: the queue owns and releases it (at once, if there is no memory for
 * the queue). With bit 0 clear, data stays the caller's and must outlive the
 * record. */
QV_EXPORT void QV_ErrSetErrorData(char *data, int32_t flags) QV_NOEXCEPT;

/* Empties the calling thread's queue: releases its owned detail texts and
 * the queue itself. */
QV_EXPORT void QV_ErrClean(void) QV_NOEXCEPT;

/* The library id, function code and reason code of the calling thread's
 * newest record; 0 when it has none. */
QV_EXPORT uint32_t QV_GetLastErrLib(void) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_GetLastErrFunc(void) QV_NOEXCEPT;
QV_EXPORT uint32_t QV_GetLastErrReason(void) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Error-string registry and error text. The registry is process-wide: each
 * library registers its name and the names of its function and reason codes
 * under its library id, and the error text shows those names.
 * ---------------------------------------------------------------------- */

/* The next library id of the process: 0, then 1, 2, ...; never reused. */
QV_EXPORT int32_t QV_GetNextErrorLibID(void) QV_NOEXCEPT;

/* Registers name (its first 255 characters) and two name tables, each
 * ending with a row of code 0, under the library id lib. The tables are kept
 * by pointer and must stay valid and unchanged until QV_FreeLibErrStrings.
 * The first registration under an id stands: later ones change nothing.
 * Returns 0, also when memory runs out: the library then stays unregistered
 * and its records show numbers. */
QV_EXPORT int32_t QV_LoadLibErrStrings(uint16_t lib, const char *name,
                                       const QV_ERR_STRING *functions,
                                       const QV_ERR_STRING *reasons) QV_NOEXCEPT;

/* Discards every registration. Ids handed out stay valid and the id count
 * goes on. Returns 0. */
QV_EXPORT int32_t QV_FreeLibErrStrings(void) QV_NOEXCEPT;

/* Renders the calling thread's queue as text, newest record first, one line
 * "library:function:reason[detail]:file:line" each, the older ones prefixed
 * "caused by "; a name that is not registered shows as a number.
 * *len: in, the capacity of buf; out, the size needed, text and NUL. buf
 * NULL or *len 0 (or negative) asks for the size: returns 0, changes nothing.
 * Otherwise buf is zero-filled over *len bytes; when the whole text fits it
 * is written, the queue is cleared and 0 returned; when it does not, buf
 * holds the leading pieces that fit, the queue stays and -1 is returned. An
 * empty queue returns 0 and leaves *len as it was (0 for buf NULL). A text
 * whose size does not fit in *len is refused: -1, *len as it was (0 for buf
 * NULL), the queue unchanged. */
QV_EXPORT int32_t QV_GetErrors(char *buf, int32_t *len) QV_NOEXCEPT;

/* Writes the calling thread's error text and one more CR LF to standard
 * error, and clears the queue. An empty queue prints nothing; without memory
 * for the text nothing is printed and the queue stays. */
QV_EXPORT void QV_PrintErrors(void) QV_NOEXCEPT;

/* Registers this library's own names under "QVAPI"; the first call takes
 * the library's id from QV_GetNextErrorLibID. Call it once before failures
 * are rendered, so that they show names instead of numbers (records pushed
 * before keep library id 65535). Returns 0. */
QV_EXPORT int32_t QV_LoadQVAPIErrStrings(void) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Files by path. Each call opens and closes its own stream. Apart from
 * QV_ExistFile and QV_chkmkdir, every failure is also pushed onto the
 * calling thread's error queue with a detail text naming the path (shown by
 * QV_PrintErrors). Sizes and offsets are signed 32-bit: files of 2 GiB or
 * more are not handled. Calls on one file from several threads or processes
 * are not coordinated.
 * ---------------------------------------------------------------------- */

/* 0 when the path exists (file or directory), QV_FAIL otherwise. */
QV_EXPORT uint32_t QV_ExistFile(const char *path) QV_NOEXCEPT;

/* 0 when the path exists, whatever it is, or was created as a directory
 * (its parent must exist); QV_MK_DIR_ERR otherwise. */
QV_EXPORT uint32_t QV_chkmkdir(const char *path) QV_NOEXCEPT;

/* The file's size in bytes, or -1. */
QV_EXPORT int32_t QV_GetFileSize(const char *path) QV_NOEXCEPT;

/* Loads the whole file into a new tracked block of *size + 1 bytes whose
 * last byte is 0; the caller releases *buf with QV_DebugFree. After a
 * failure the caller owns no buffer: QV_FILE_OPEN_ERR, QV_FILE_TELL_ERR,
 * QV_MEMORYERR or QV_READFILEERR. */
QV_EXPORT uint32_t QV_LoadFile(const char *path, uint8_t **buf, int32_t *size) QV_NOEXCEPT;

/* Stores the file's size in *size and, unless buf is NULL, reads the whole
 * file into buf, which must hold that many bytes: ask with buf NULL first.
 * 0, QV_FILEERR (cannot open) or QV_READFILEERR. */
QV_EXPORT uint32_t QV_ReadFile(const char *path, uint8_t *buf, int32_t *size) QV_NOEXCEPT;

/* Replaces the file's contents by len bytes of data, creating the file.
 * 0, QV_FILE_OPEN_ERR or QV_WRITEFILEERR (not every byte reached the file by
 * its close); a failure also prints a trace line on standard output, and a
 * failed write may leave the file emptied or partly written. */
QV_EXPORT uint32_t QV_Writefile(const char *path, const uint8_t *data, uint32_t len) QV_NOEXCEPT;

/* Reads len bytes at offset into buf. 0, QV_FILEERR (cannot open) or
 * QV_READFILEERR, also when the file is shorter than offset + len or offset
 * or len is negative. */
QV_EXPORT uint32_t QV_ReadFileOff(const char *path, int32_t offset, uint8_t *buf,
                                  int32_t len) QV_NOEXCEPT;

/* Replaces count bytes at offset by len bytes of data, moving the rest of
 * the file in place (no temporary file). The file must exist and is never
 * created. A range beyond the file's end, a negative offset or count, or a
 * new size of 2 GiB or more gives QV_READFILEERR and changes nothing. 0,
 * QV_FILE_OPEN_ERR, QV_FILE_TELL_ERR, QV_READFILEERR or QV_WRITEFILEERR (a
 * write, the new length or the close failed). Not atomic: a failure while
 * moving or writing leaves the file partly rewritten. */
QV_EXPORT uint32_t QV_ReplacefileOff(const char *path, int32_t offset, int32_t count,
                                     const uint8_t *data, uint32_t len) QV_NOEXCEPT;

/* Overwrites len bytes at offset; the size stays. As QV_ReplacefileOff with
 * count len. */
QV_EXPORT uint32_t QV_WritefileOff(const char *path, int32_t offset, const uint8_t *data,
                                   uint32_t len) QV_NOEXCEPT;

/* Inserts len bytes before the byte at offset (offset equal to the size
 * appends). As QV_ReplacefileOff with count 0. */
QV_EXPORT uint32_t QV_InsertfileOff(const char *path, int32_t offset, const uint8_t *data,
                                    uint32_t len) QV_NOEXCEPT;

/* Appends len bytes to an existing file; QV_FILEERR when its size cannot be
 * had (the record is that of QV_GetFileSize). Otherwise as QV_InsertfileOff
 * at the end. */
QV_EXPORT uint32_t QV_AppendFile(const char *path, const uint8_t *data, uint32_t len) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * INI-style profiles, reached in their unnamed section: the key=value lines
 * before the first [section] header. Keys compare without regard to case;
 * lines are trimmed; a line that begins with ";" is a comment. Nothing is
 * recorded or printed: the result is the only report. Calls on one file
 * from several threads or processes are not coordinated.
 * ---------------------------------------------------------------------- */

/* Reads the value of key (trimmed, one pair of quotes removed, at most 254
 * bytes) into a new tracked block of 255 bytes stored in *out; the caller
 * releases it with QV_DebugFree. With key NULL the block lists the section's
 * keys instead: NUL-terminated names ended by an empty one. QV_FAIL, with
 * *out NULL, for a missing file or key, a line without "=", an empty value,
 * or (key NULL) a section without keys. */
QV_EXPORT uint32_t QV_ReadCfg(const char *path, const char *key, char **out) QV_NOEXCEPT;

/* Sets key to value, replacing the key's first line or adding one at the
 * end of the section (a missing file is created); value NULL deletes the
 * key's first line; key NULL deletes the section's lines except comments.
 * The file is rewritten whole, every line trimmed and ending with CR LF.
 * 0, or -1 when nothing was set or deleted. A deletion answers by whether
 * it found the end of the unnamed section: with a [section] header after it,
 * deleting an absent key returns 0; without one, deleting the section
 * returns -1 although its lines are removed. The new content replaces the
 * file only once it is complete and on the disk, keeping the file's
 * permission bits (through a symbolic link: the file it points to), so a
 * write that fails part-way, on a full disk for instance, returns -1 and
 * leaves the file byte for byte as it was. A file that exists but cannot be
 * opened for writing is left alone (-1). */
QV_EXPORT int32_t QV_WriteCfg(const char *path, const char *key, const char *value) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Hex and text helpers. The caller sizes every output buffer; no argument
 * is tested for NULL.
 * ---------------------------------------------------------------------- */

/* Writes 2 * len upper-case hex digits and a NUL into out, which holds
 * 2 * len + 1 bytes. Returns 2 * len + 1. */
QV_EXPORT uint32_t QV_Hex2Str(const uint8_t *data, uint32_t len, char *out) QV_NOEXCEPT;

/* Turns pairs of hex digits (either case) into at most capacity bytes; any
 * other character counts as 0 and an odd last one is ignored. A NUL follows
 * the bytes when there is room. Returns the number of bytes written. */
QV_EXPORT int32_t QV_Str2Hex(const char *text, uint8_t *out, int32_t capacity) QV_NOEXCEPT;

/* Prints a hex dump on standard output: upper-case digits, groups of 4
 * bytes each followed by a space, 32 bytes a line; no line feed after the
 * last byte. Returns 0. Dumps of several threads at once may interleave. */
QV_EXPORT int32_t QV_ShowHex(const uint8_t *data, int32_t len) QV_NOEXCEPT;

/* Appends the same dump in lower case to text, whose buffer must hold
 * 2 * len + len / 4 more characters and the NUL. */
QV_EXPORT void QV_AppendHex(char *text, const uint8_t *data, int32_t len) QV_NOEXCEPT;

/* Replaces the occurrences of pattern in text, in place, scanning on from
 * the second character of each inserted replacement; the buffer must hold
 * the result. 0, or QV_STR_NOT_FOUND_ERR when nothing was replaced.
 * QV_INVALIDPARAMERR, with text unchanged, when replacement holds pattern
 * anywhere but at its first character (the text would grow without end);
 * QV_MEMORYERR when scratch memory runs out, with the replacements made so
 * far complete. */
QV_EXPORT uint32_t QV_StrReplace(char *text, const char *pattern,
                                 const char *replacement) QV_NOEXCEPT;

/* Suspends the calling thread for milliseconds (0 to 4294967); 0 or a
 * negative count returns at once. Returns 0. */
QV_EXPORT int32_t QV_SleepMs(int32_t milliseconds) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Base64 (RFC 4648 alphabet, "=" padding). Both calls write nothing into a
 * dst that is NULL or smaller than needed: they return QV_B64_BUF_SMALL_ERR
 * with the size needed in *olen, so a first call with dst NULL sizes the
 * buffer for the second. olen must always be valid.
 * ---------------------------------------------------------------------- */

/* Encodes slen bytes of src as text without line breaks, followed by a NUL.
 * 0 with *olen the characters written (the NUL not counted); the size
 * needed that QV_B64_BUF_SMALL_ERR reports counts the NUL. slen 0 returns 0
 * with *olen 0 and leaves dst untouched. */
QV_EXPORT int32_t QV_Base64Encode(uint8_t *dst, uint64_t dlen, uint64_t *olen,
                                  const uint8_t *src, uint64_t slen) QV_NOEXCEPT;

/* Decodes slen bytes of Base64 text; line breaks may stand anywhere, spaces
 * only before a line break or at the end. 0 with *olen the bytes written (no
 * NUL is added); QV_B64_INVALID_CHAR_ERR for any other text, with dst and
 * *olen untouched. */
QV_EXPORT int32_t QV_Base64Decode(uint8_t *dst, uint64_t dlen, uint64_t *olen,
                                  const uint8_t *src, uint64_t slen) QV_NOEXCEPT;

/* ------------------------------------------------------------------------
 * CRC-32 (the standard reflected model: "123456789" gives 0xCBF43926).
 * One call covers at most 65535 bytes: only the low 16 bits of len count,
 * so 65536 covers none; a negative len covers none either. Longer data goes
 * in pieces:
 *
 *     uint32_t crc = QV_Crc32Init();
 *     crc = QV_Crc32Update(crc, piece, piece_len);  (each at most 65535)
 *     crc = QV_Crc32Final(crc);
 *
 * The running value between these calls is the register of the bitwise
 * MSB-first algorithm, not that of table-driven CRC-32 code: pass it only
 * to these functions.
 * ---------------------------------------------------------------------- */

/* The CRC-32 of len bytes of data (0 for len 0). */
QV_EXPORT uint32_t QV_Crc32(const uint8_t *data, int32_t len) QV_NOEXCEPT;

/* The running value to start from, 0xFFFFFFFF. */
QV_EXPORT uint32_t QV_Crc32Init(void) QV_NOEXCEPT;

/* The running value after len more bytes of data. */
QV_EXPORT uint32_t QV_Crc32Update(uint32_t crc, const uint8_t *data, int32_t len) QV_NOEXCEPT;

/* The finished CRC-32 of a running value. */
QV_EXPORT uint32_t QV_Crc32Final(uint32_t crc) QV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QVAPI_H */
