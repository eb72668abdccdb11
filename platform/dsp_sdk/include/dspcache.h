/* Host stand-in for the SDK's cache hints. */
#ifndef PLATFORM_DSPCACHE_H
#define PLATFORM_DSPCACHE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Warms the L2 cache with a box of width bytes x height rows at the given row
 * stride. Only a hint: it reads and changes nothing, so the host does nothing. */
void dspcache_box_l2fetch(const void* addr, unsigned int width, unsigned int height, unsigned int stride);

#ifdef __cplusplus
}
#endif

#endif
