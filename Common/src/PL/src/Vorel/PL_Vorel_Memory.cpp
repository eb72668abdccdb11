// Memory through the DSP runtime's allocator wrappers.
#include "AR/Common/Logger.h"
#include "PL_Vorel_Private.h"

#include "wrap_malloc.h"

#include <cstring>

using AR::Common::PL::fail;

extern "C" void* arMemoryAlloc(size_t size) {
    return __wrap_malloc(size);
}

extern "C" void* arMemoryRealloc(void* ptr, size_t size) {
    return __wrap_realloc(ptr, size);
}

extern "C" void arMemoryFree(void* ptr) {
    if (ptr)
        __wrap_free(ptr);
}

extern "C" void* arMemoryAllocAligned(size_t size, size_t alignment) {
    switch (alignment) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128: case 256:
        break;
    default:
        fail(AR_PL_ERROR_ALIGNMENT, "Invalid alignment value");
        return nullptr;
    }
    // Room for the raw address below the block, whatever the pointer width, and
    // for moving the block up to the next multiple of the alignment.
    const size_t extra = alignment - 1 + sizeof(void*);
    void* raw = size <= SIZE_MAX - extra ? __wrap_malloc(size + extra) : nullptr;
    if (!raw) {
        fail(AR_PL_ERROR_FAILED, "Failed to allocate aligned memory");
        return nullptr;
    }
    uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + extra) & ~static_cast<uintptr_t>(alignment - 1);
    char* aligned = reinterpret_cast<char*>(p);
    // The word below may itself be unaligned for alignments under a pointer's size.
    std::memcpy(aligned - sizeof(void*), &raw, sizeof raw);
    return aligned;
}

extern "C" void arMemoryFreeAligned(void* ptr) {
    if (!ptr)
        return;
    void* raw;
    std::memcpy(&raw, static_cast<char*>(ptr) - sizeof(void*), sizeof raw);
    if (!raw)
        AR_LOG_DEBUG("arMemoryFreeAligned %p *((void **)ptr-1) %p", ptr, raw);
    arMemoryFree(raw);
}
