// SPDX-License-Identifier: MIT
// The mutex guard lives with the rest of the synchronisation now; this name
// stays for the allocation registry, which still includes it by this name.
#pragma once

#include "platform/sync.h"
