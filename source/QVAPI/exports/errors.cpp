// SPDX-License-Identifier: MIT
// The exports of error reporting: the per-thread queue, the error-string
// registry, the error text, and the library's own strings.
#include <QVAPI.h>

#include "QVAPI/errtables.h"
#include "qv_err/qv_err.h"

namespace err = qv::err;

extern "C" void QV_ErrPutError(uint16_t lib, uint16_t func, uint32_t reason, const char* file,
                               int32_t line) noexcept {
    err::putError(lib, func, reason, file, line);
}

extern "C" void QV_ErrSetErrorData(char* data, int32_t flags) noexcept {
    err::setErrorData(data, flags);
}

extern "C" void QV_ErrClean(void) noexcept { err::errClean(); }

extern "C" uint32_t QV_GetLastErrLib(void) noexcept { return err::lastErrLib(); }

extern "C" uint32_t QV_GetLastErrFunc(void) noexcept { return err::lastErrFunc(); }

extern "C" uint32_t QV_GetLastErrReason(void) noexcept { return err::lastErrReason(); }

extern "C" int32_t QV_GetNextErrorLibID(void) noexcept { return err::getNextErrorLibId(); }

extern "C" int32_t QV_LoadLibErrStrings(uint16_t lib, const char* name,
                                        const QV_ERR_STRING* functions,
                                        const QV_ERR_STRING* reasons) noexcept {
    return err::loadLibErrStrings(lib, name, functions, reasons);
}

extern "C" int32_t QV_FreeLibErrStrings(void) noexcept { return err::freeLibErrStrings(); }

extern "C" int32_t QV_GetErrors(char* buf, int32_t* len) noexcept {
    return err::getErrors(buf, len);
}

// The working buffer is the QVAPI unit's: it names this line.
extern "C" void QV_PrintErrors(void) noexcept { err::printErrors(__FILE__, __LINE__); }

extern "C" int32_t QV_LoadQVAPIErrStrings(void) noexcept {
    return qv::api::loadOwnErrStrings();
}
