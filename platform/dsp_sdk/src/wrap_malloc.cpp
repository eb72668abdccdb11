// Host stand-in of the runtime's allocator wrappers, with failure injection for tests.
#include "dsp_sdk_test.h"
#include "wrap_malloc.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<long> gAllocationsLeft{-1};

// False when the test asked this allocation to fail.
bool allowAllocation() {
    long left = gAllocationsLeft.load();
    while (left >= 0) {
        if (left == 0)
            return false;
        if (gAllocationsLeft.compare_exchange_weak(left, left - 1))
            return true;
    }
    return true;
}

} // namespace

extern "C" {

void* __wrap_malloc(size_t size) {
    return allowAllocation() ? std::malloc(size) : nullptr;
}

void* __wrap_realloc(void* ptr, size_t size) {
    return allowAllocation() ? std::realloc(ptr, size) : nullptr;
}

void __wrap_free(void* ptr) {
    std::free(ptr);
}

void* __wrap_memalign(size_t alignment, size_t size) {
    if (!allowAllocation())
        return nullptr;
    void* p = nullptr;
    if (alignment < sizeof(void*))
        alignment = sizeof(void*);
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

} // extern "C"

namespace dsp_sdk_test {

void failAllocationsAfter(long n) {
    gAllocationsLeft = n < 0 ? -1 : n;
}

} // namespace dsp_sdk_test
