/*
 * What a host of libqv does, in order. Built against the shared library
 * through its public header only, so it also proves the C interface.
 */
#include <QVAPI.h>

#include "demos.h"

int main(void) {
    demo_hashmap_and_memory();
    demo_codec();
    demo_errors();
    demo_profile();
    demo_files();
    return 0;
}
