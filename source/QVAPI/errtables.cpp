// SPDX-License-Identifier: MIT
#include "QVAPI/errtables.h"

#include <atomic>

#include "QVAPI/report.h"
#include "platform/sync.h"
#include "qv_err/qv_err.h"

namespace qv::api {

// A row of a code that the public header defines, named as the header names it.
#define NAMED_BY_HEADER(code) {code, #code}

// The standard's SAR_ names come first, so a code that also has a QV_ row is
// always rendered by its SAR_ name; of the QV_ rows only the library's own
// codes (0x01000001 to 0x01000003) are ever found.
constexpr QV_ERR_STRING kReasonTable[kReasonRows] = {
    {0x0A000001u, "SAR_FAIL"},
    {0x0A000002u, "SAR_UNKNOWNERR"},
    {0x0A000003u, "SAR_NOTSUPPORTYETERR"},
    {0x0A000004u, "SAR_FILEERR"},
    {0x0A000005u, "SAR_INVALIDHANDLEERR"},
    {0x0A000006u, "SAR_INVALIDPARAMERR"},
    {0x0A000007u, "SAR_READFILEERR"},
    {0x0A000008u, "SAR_WRITEFILEERR"},
    {0x0A000009u, "SAR_NAMELENERR"},
    {0x0A00000Au, "SAR_KEYUSAGEERR"},
    {0x0A00000Bu, "SAR_MODULUSLENERR"},
    {0x0A00000Cu, "SAR_NOTINITIALIZEERR"},
    {0x0A00000Du, "SAR_OBJERR"},
    {0x0A00000Eu, "SAR_MEMORYERR"},
    {0x0A00000Fu, "SAR_TIMEOUTERR"},
    {0x0A000010u, "SAR_INDATALENERR"},
    {0x0A000011u, "SAR_INDATAERR"},
    {0x0A000012u, "SAR_GENRANDERR"},
    {0x0A000013u, "SAR_HASHOBJERR"},
    {0x0A000014u, "SAR_HASHERR"},
    {0x0A000015u, "SAR_GENRSAKEYERR"},
    {0x0A000016u, "SAR_RSAMODULUSLENERR"},
    {0x0A000017u, "SAR_CSPIMPRTPUBKEYERR"},
    {0x0A000018u, "SAR_RSAENCERR"},
    {0x0A000019u, "SAR_RSADECERR"},
    {0x0A00001Au, "SAR_HASHNOTEQUALERR"},
    {0x0A00001Bu, "SAR_KEYNOTFOUNTERR"},
    {0x0A00001Cu, "SAR_CERTNOTFOUNTERR"},
    {0x0A00001Du, "SAR_NOTEXPORTERR"},
    {0x0A00001Eu, "SAR_DECRYPTPADERR"},
    {0x0A00001Fu, "SAR_MACLENERR"},
    {0x0A000020u, "SAR_BUFFER_TOO_SMALL"},
    {0x0A000021u, "SAR_KEYINFOTYPEERR"},
    {0x0A000022u, "SAR_NOT_EVENTERR"},
    {0x0A000023u, "SAR_DEVICE_REMOVED"},
    {0x0A000024u, "SAR_PIN_INCORRECT"},
    {0x0A000025u, "SAR_PIN_LOCKED"},
    {0x0A000026u, "SAR_PIN_INVALID"},
    {0x0A000027u, "SAR_PIN_LEN_RANGE"},
    {0x0A000028u, "SAR_USER_ALREADY_LOGGED_IN"},
    {0x0A000029u, "SAR_USER_PIN_NOT_INITIALIZED"},
    {0x0A00002Au, "SAR_USER_TYPE_INVALID"},
    {0x0A00002Bu, "SAR_APPLICATION_NAME_INVALID"},
    {0x0A00002Cu, "SAR_APPLICATION_EXISTS"},
    {0x0A00002Du, "SAR_USER_NOT_LOGGED_IN"},
    {0x0A00002Eu, "SAR_APPLICATION_NOT_EXISTS"},
    {0x0A00002Fu, "SAR_FILE_ALREADY_EXIST"},
    {0x0A000030u, "SAR_NO_ROOM"},
    {0x0A000031u, "SAR_FILE_NOT_EXIST"},
    {0x0A000032u, "SAR_REACH_MAX_CONTAINER_COUNT"},
    {0x0C006982u, "SAR_SECURITY_INVALID"},
    {0x0C006A82u, "SAR_FILE_NOT_FOUND"},
    {0x0C008F01u, "SAR_PKT_ERROR_HEAD"},
    {0x0C008F02u, "SAR_PKT_ERROR_CMD"},
    {0x0C008F03u, "SAR_PKT_ERROR_PARA"},
    {0x0C008F04u, "SAR_PKT_ERROR_LEN"},
    {0x0C008F05u, "SAR_PKT_ERROR_XOR"},
    {0x0C008F06u, "SAR_PKT_ERROR_CRC"},
    {0x0C008F07u, "SAR_RSP_DATA_NOT_MATCH"},
    {0x0C008F08u, "SAR_CHIP_HARDRESET_FAILED"},
    {0x0C008F09u, "SAR_DEV_OPEN_ERR"},
    {0x0C008F0Au, "SAR_COM_SEND_FAILED"},
    {0x0C008F0Bu, "SAR_COM_RECV_FAILED"},
    {0x0C008F0Cu, "SAR_FILE_SIZE_OVER"},
    {0x0C008F0Du, "SAR_REACH_MAX_APPLICATION_COUNT"},
    {0x0C008F0Eu, "SAR_REACH_MAX_FILE_COUNT"},
    {0x0C008F0Fu, "SAR_CONTAINER_ALREADY_EXIST"},
    {0x0C008F10u, "SAR_CONTAINER_NOT_EXIST"},
    {0x0C008F11u, "SAR_APP_NOT_OPEN"},
    {0x0C008F12u, "SAR_CONTAINER_NOT_OPEN"},
    {0x0C008F13u, "SAR_CONTAINER_TYPE_ERR"},
    {0x0C008F14u, "SAR_FLASH_PROGRAM_ERROR"},
    NAMED_BY_HEADER(QV_FAIL),
    NAMED_BY_HEADER(QV_UNKNOWNERR),
    NAMED_BY_HEADER(QV_NOTSUPPORTYETERR),
    NAMED_BY_HEADER(QV_FILEERR),
    NAMED_BY_HEADER(QV_INVALIDHANDLEERR),
    NAMED_BY_HEADER(QV_INVALIDPARAMERR),
    NAMED_BY_HEADER(QV_READFILEERR),
    NAMED_BY_HEADER(QV_WRITEFILEERR),
    NAMED_BY_HEADER(QV_NAMELENERR),
    NAMED_BY_HEADER(QV_NOTINITIALIZEERR),
    NAMED_BY_HEADER(QV_OBJERR),
    NAMED_BY_HEADER(QV_MEMORYERR),
    NAMED_BY_HEADER(QV_TIMEOUTERR),
    NAMED_BY_HEADER(QV_INDATALENERR),
    NAMED_BY_HEADER(QV_INDATAERR),
    NAMED_BY_HEADER(QV_BUFFER_TOO_SMALL),
    NAMED_BY_HEADER(QV_FILE_ALREADY_EXIST),
    NAMED_BY_HEADER(QV_NO_ROOM),
    NAMED_BY_HEADER(QV_FILE_NOT_EXIST),
    NAMED_BY_HEADER(QV_FILE_NOT_FOUND),
    NAMED_BY_HEADER(QV_FILE_OPEN_ERR),
    NAMED_BY_HEADER(QV_MK_DIR_ERR),
    NAMED_BY_HEADER(QV_FILE_TELL_ERR),
    {0, ""},
};

#undef NAMED_BY_HEADER

// Code 11 reads "QV_Appendfile" with a small f, unlike the export
// QV_AppendFile: error texts and trace lines show this spelling.
constexpr QV_ERR_STRING kFunctionTable[kFunctionRows] = {
    {kFuncWriteCfg, "writeCFG"},
    {kFuncReadFile, "QV_ReadFile"},
    {kFuncGetPubkeyFromBase64Cert, "qv_getPubkeyFromBase64Cert"},
    {kFuncGetCertCn, "qv_getCertCn"},
    {kFuncLoadFile, "QV_LoadFile"},
    {kFuncWritefile, "QV_Writefile"},
    {kFuncReadFileOff, "QV_ReadFileOff"},
    {kFuncGetFileSize, "QV_GetFileSize"},
    {kFuncWritefileOff, "QV_WritefileOff"},
    {kFuncInsertfileOff, "QV_InsertfileOff"},
    {kFuncAppendfile, "QV_Appendfile"},
    {kFuncReplacefileOff, "QV_ReplacefileOff"},
    {0, ""},
};

// The bound is fixed in the header at 95 + 1, so a reason added without raising kReasonRows is
// either one initializer too many, which does not compile, or has taken the end row's place, which
// stops here: element 95 must hold code 0.
static_assert(kReasonTable[kReasonRows - 1].code == 0, "the reason table ends with its end row");
// functionName walks this table with no index bound and stops only at code 0, so losing the end
// row, element 12, would send it past the array.
static_assert(kFunctionTable[kFunctionRows - 1].code == 0, "the function table ends with its end row");

// Row k - 1 names code k: a code added to the enum gets its row in order.
constexpr bool functionRowsInCodeOrder() {
    // i + 1 < kFunctionRows leaves the end row out, so i runs from 0 to 11 and row 10, for
    // example, must hold code 11. A table one row short fails as well: the elements left over are
    // zero-filled, and row 11 would then hold 0 instead of 12.
    for (size_t i = 0; i + 1 < kFunctionRows; ++i)
        if (kFunctionTable[i].code != i + 1) return false;
    return true;
}
// Evaluated by the compiler, so a swapped, skipped or missing row breaks the build and costs
// nothing at run time.
static_assert(functionRowsInCodeOrder(), "the function table lists the codes in order");

// Searches by code instead of indexing with func - 1, so a code outside 1 to 12 needs no range
// check of its own. The text returned is a string literal of the table: it lives as long as the
// program and is not the caller's to free.
const char* functionName(uint16_t func) noexcept {
    // The end row is tested before its code is compared, so func 0 matches nothing and gets the
    // empty string below.
    for (const QV_ERR_STRING* row = kFunctionTable; row->code != 0; ++row)
        if (row->code == func) return row->text;
    // An empty string, not a null pointer, so callers can print the result without testing it.
    return "";
}

namespace {

// -1 until the first QV_LoadQVAPIErrStrings takes an id; never reset.
constexpr int32_t kNoLibraryId = -1;
// Wider than the 16-bit ids it holds, so that -1 stays distinct from each of them. Atomic because
// ownLibraryId reads it without going through the Once.
std::atomic<int32_t> g_ownLibraryId{kNoLibraryId};
// Shared by all calls of loadOwnErrStrings, so that repeated or concurrent loads take one id
// between them and keep registering under it.
platform::Once g_ownLibraryIdOnce;

bool takeOwnLibraryId() noexcept {
    // The release store pairs with the acquire load in ownLibraryId: a thread that sees the new id
    // also sees what was written before it.
    g_ownLibraryId.store(err::getNextErrorLibId(), std::memory_order_release);
    return true;
}

}  // namespace

// Before the first load the stored -1 narrows to 65535 (0xFFFF), so a caller gets that value and
// no separate sign that no id was taken.
uint16_t ownLibraryId() noexcept {
    return static_cast<uint16_t>(g_ownLibraryId.load(std::memory_order_acquire));
}

// Only the taking of the id is limited to once; the registration below runs again on every call,
// with the same id and tables.
int32_t loadOwnErrStrings() noexcept {
    // Has to come before ownLibraryId() is read below, or the first call would register the tables
    // under 65535.
    g_ownLibraryIdOnce.run(takeOwnLibraryId);
    // Both tables have static storage, so the pointers handed over stay valid until the program
    // ends.
    return err::loadLibErrStrings(ownLibraryId(), "QVAPI", kFunctionTable, kReasonTable);
}

}  // namespace qv::api
