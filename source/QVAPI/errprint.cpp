#include <cstdio>

#include "QVAPI.h"

extern "C" void QV_PrintErrors(void) noexcept {
    int32_t size = 0;
    QV_GetErrors(nullptr, &size);
    // An empty queue renders nothing, and there is no buffer of 0 bytes to
    // fill, print or release.
    if (size == 0) return;
    auto* text = static_cast<char*>(QV_DebugZalloc(static_cast<uint64_t>(size), __FILE__, __LINE__));
    // Out of memory the queue stays as it was, for a later rendering.
    if (text == nullptr) return;
    QV_GetErrors(text, &size);
    std::fprintf(stderr, "%s\r\n", text);
    QV_DebugFree(text, __FILE__, __LINE__);
}
