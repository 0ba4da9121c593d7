// SPDX-License-Identifier: MIT
/* Each family of the library shows itself in a file of its own. */
#ifndef QV_EXAMPLE_DEMOS_H
#define QV_EXAMPLE_DEMOS_H

void demo_hashmap_and_memory(void);
void demo_codec(void);
void demo_errors(void);
void demo_profile(void);
void demo_files(void);

#endif
