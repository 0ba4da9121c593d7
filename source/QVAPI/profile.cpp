// The profile exports: both work on the unnamed section, the lines before the
// first header, which the empty section name selects.
#include <QVAPI.h>

#include "cfgFile/cfgFile.h"

namespace {

constexpr char kUnnamedSection[] = "";
// No default: a missing key reads as the empty text, which QV_ReadCfg turns
// into a failure (as it does an empty value).
constexpr char kNoDefault[] = "";
// One value or key list: at most a whole line's worth.
constexpr uint64_t kValueBlockSize = qv::cfg::kLineSize;
constexpr int32_t kWriteFailed = -1;

}  // namespace

extern "C" uint32_t QV_ReadCfg(const char* path, const char* key, char** out) noexcept {
    // Without a place for the result there is nothing to hand out.
    if (out == nullptr) return QV_FAIL;
    char* block = static_cast<char*>(QV_DebugZalloc(kValueBlockSize, __FILE__, __LINE__));
    if (qv::cfg::cfgRead(kUnnamedSection, key, kNoDefault, block, kValueBlockSize, path) != 0) {
        *out = block;
        return QV_OK;
    }
    *out = nullptr;
    QV_DebugFree(block, __FILE__, __LINE__);
    return QV_FAIL;
}

extern "C" int32_t QV_WriteCfg(const char* path, const char* key, const char* value) noexcept {
    return qv::cfg::cfgWrite(kUnnamedSection, key, value, path) == 1 ? 0 : kWriteFailed;
}
