// Internal interface of the tracked allocator and its allocation registry.
#pragma once

#include <cstdint>

// Records a finished tracked block, given its payload pointer.
void regMalloc(void* payload) noexcept;

// Forgets a tracked block, given its block start (the site tag text).
void unregMalloc(void* blockStart) noexcept;

// Registrations minus unregistrations since the process started.
int32_t trackedLiveCount() noexcept;
