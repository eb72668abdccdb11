// Counts the heap requests of a benchmark process, so that a benchmark can show
// what one call asks for and that a warm path asks for nothing: operator new
// (containers, shared pointers, flat tables) on its own, and every request with
// its bytes, the C allocator that the platform layer's images and vectors reach
// (malloc, posix_memalign) included.
#include "CountingAllocator.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);

namespace {
std::atomic<long> gNewCalls{0};
std::atomic<long> gCalls{0};
std::atomic<long long> gBytes{0};
void count(size_t size) {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    gBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
}
} // namespace

long newCalls() {
    return gNewCalls.load();
}
long allocationCalls() {
    return gCalls.load();
}
long long allocatedBytes() {
    return gBytes.load();
}

extern "C" void* malloc(size_t size) {
    count(size);
    return __libc_malloc(size);
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
    count(size);
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void* operator new(size_t size) {
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, std::align_val_t alignment) {
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<size_t>(alignment), size ? size : 1) == 0)
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
