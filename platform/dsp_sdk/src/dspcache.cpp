/*
 * Ignores its arguments and returns, so a call changes nothing here.
 */
#include "dspcache.h"

extern "C" void dspcache_box_l2fetch(const void* addr, unsigned int width, unsigned int height,
                                     unsigned int stride) {
    (void)addr;
    (void)width;
    (void)height;
    (void)stride;
}
