// SPDX-License-Identifier: MIT
// What the profile exports do: both work on the unnamed section, the lines
// before the first header, which the empty section name selects. The value
// handed out is a tracked block of this file's, released by the caller.
#include "QVAPI/profile.h"

#include <QVAPI.h>  // the status codes

#include "cfgFile/cfgFile.h"
#include "debug/debug.h"
#include "platform/sync.h"

namespace qv::api {

namespace {

constexpr char kUnnamedSection[] = "";
// No default: a missing key reads as the empty text, which QV_ReadCfg turns
// into a failure (as it does an empty value).
constexpr char kNoDefault[] = "";
// One value or key list: at most a whole line's worth.
constexpr uint64_t kValueBlockSize = cfg::kLineSize;
constexpr int32_t kWriteFailed = -1;

void releaseBlock(void* block) {
    if (block != nullptr) debug::release(block, __FILE__, __LINE__);
}

}  // namespace

uint32_t readProfileValue(const char* path, const char* key, char** out) noexcept {
    // Without a place for the result there is nothing to hand out.
    if (out == nullptr) return QV_FAIL;
    char* block = nullptr;
    {
        // A thread cancelled between the allocation and the hand-over would lose the block.
        platform::NoCancel noCancel;
        block = static_cast<char*>(debug::allocateZeroed(kValueBlockSize, __FILE__, __LINE__));
        if (cfg::cfgRead(kUnnamedSection, key, kNoDefault, block, kValueBlockSize, path) == 0) {
            debug::release(block, __FILE__, __LINE__);
            block = nullptr;
        }
    }
    // A cancel that came meanwhile ends the thread here, the block given back.
    platform::actOnPendingCancel(releaseBlock, block);
    *out = block;
    return block != nullptr ? QV_OK : QV_FAIL;
}

int32_t writeProfileValue(const char* path, const char* key, const char* value) noexcept {
    return cfg::cfgWrite(kUnnamedSection, key, value, path) == 1 ? 0 : kWriteFailed;
}

}  // namespace qv::api
