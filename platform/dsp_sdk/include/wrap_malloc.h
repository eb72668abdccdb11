/*
 * Host stand-in for the DSP runtime's allocator wrappers. They forward to the
 * C library, blocks from 128 KiB on to mappings of their own that go back to
 * the system at free; tests can make them fail (dsp_sdk_test.h).
 */
#ifndef PLATFORM_WRAP_MALLOC_H
#define PLATFORM_WRAP_MALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* __wrap_malloc(size_t size);
void* __wrap_realloc(void* ptr, size_t size);
void __wrap_free(void* ptr);
/* Block of size bytes aligned to alignment (a power of two); free with __wrap_free. */
void* __wrap_memalign(size_t alignment, size_t size);

#ifdef __cplusplus
}
#endif

#endif
