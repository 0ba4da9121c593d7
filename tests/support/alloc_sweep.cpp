// SPDX-License-Identifier: MIT
#include "support/alloc_sweep.h"

#include <QVAPI.h>

#include <vector>

namespace qvtest {

void warmUpLibrary() {
    QV_DebugFree(QV_DebugMalloc(1, "warm.c", 1), "warm.c", 2);
    // Queues a record so that the two QV_GetErrors calls below, size query then fill, have
    // something to render.
    QV_ErrPutError(1, 1, 1, "warm.c", 3);
    int32_t size = 0;
    QV_GetErrors(nullptr, &size);
    std::vector<char> text(static_cast<size_t>(size));
    QV_GetErrors(text.data(), &size);
    QV_ErrClean();
}

}  // namespace qvtest
