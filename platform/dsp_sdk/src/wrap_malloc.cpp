// Host stand-in of the runtime's allocator wrappers, with failure injection for tests.
//
// Large blocks (images, the relocaliser's feature arrays, big index tables) get
// a mapping of their own, which goes back to the system when the block is freed.
// Left to the C library they would not: every free of one of its own mappings
// raises its threshold, after which blocks up to that size come from the arenas
// of the threads that make them, and the holes they leave stay resident (with
// the mapper, resident memory then grows all through a long run while the live
// heap hardly does). Every block carries a header saying where it came from.
// Under the sanitizers every block comes from their allocator, which keeps its
// checks and its leak report. Heap profilers that watch the C library's calls
// (heaptrack) do not see the mappings: build with -DWRAP_MALLOC_OWN_MAPPINGS=0
// in the compiler flags to profile every block.
#include "dsp_sdk_test.h"
#include "wrap_malloc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#ifndef WRAP_MALLOC_OWN_MAPPINGS
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WRAP_MALLOC_OWN_MAPPINGS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define WRAP_MALLOC_OWN_MAPPINGS 0
#endif
#endif
#endif
#ifndef WRAP_MALLOC_OWN_MAPPINGS
#define WRAP_MALLOC_OWN_MAPPINGS 1
#endif

namespace {

std::atomic<long> gAllocationsLeft{-1};

// By the generation that was current when each was made: the live large
// blocks, and the bytes in the mappings of those that have their own, which
// the C library's figures leave out.
constexpr uint32_t kGenerations = 64;
std::atomic<size_t> gMappedBytes[kGenerations];
std::atomic<size_t> gLargeBlocks[kGenerations];
std::atomic<uint32_t> gGeneration{0};

// The C library's own threshold before it starts moving it; from this size on
// a block counts as large in every build.
constexpr size_t kOwnMappingBytes = 128 * 1024;

// Just below every block: its size, how far the block starts from what was
// allocated, whether that was a mapping of its own, and for a large block
// 1 + the generation it was made in (0 for a smaller one).
struct alignas(16) Header {
    size_t size;
    uint32_t offset;
    uint16_t mapped;
    uint16_t large;
};
static_assert(sizeof(Header) == 16, "a header keeps the C library's 16-byte alignment");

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

size_t pageSize() {
    static const size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? size_t(p) : size_t(4096);
    }();
    return page;
}

Header* headerOf(void* block) {
    return reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - sizeof(Header));
}

size_t mappingLength(size_t offset, size_t size) {
    const size_t page = pageSize();
    return (offset + size + page - 1) / page * page;
}

// The header's large field for a new block, counted.
uint16_t countLarge(size_t size, uint32_t generation) {
    if (size < kOwnMappingBytes)
        return 0;
    ++gLargeBlocks[generation];
    return uint16_t(1 + generation);
}

void uncountLarge(uint16_t large) {
    if (large)
        --gLargeBlocks[large - 1];
}

// A block of size bytes at a multiple of alignment (a power of two, at least 16).
void* allocate(size_t size, size_t alignment) {
    const size_t offset = alignment > sizeof(Header) ? alignment : sizeof(Header);
    if (size > SIZE_MAX - offset - pageSize())
        return nullptr;
    unsigned char* base = nullptr;
    const uint32_t generation = gGeneration.load();
    bool mapped = false;
    if (WRAP_MALLOC_OWN_MAPPINGS && size >= kOwnMappingBytes && alignment <= pageSize()) {
        void* m = mmap(nullptr, mappingLength(offset, size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (m != MAP_FAILED) {
            base = static_cast<unsigned char*>(m);
            mapped = true;
        }
    }
    if (!base) {
        void* p = nullptr;
        if (alignment <= alignof(std::max_align_t))
            p = std::malloc(offset + size);
        else if (posix_memalign(&p, alignment, offset + size) != 0)
            p = nullptr;
        if (!p)
            return nullptr;
        base = static_cast<unsigned char*>(p);
    }
    void* block = base + offset;
    *headerOf(block) = Header{size, uint32_t(offset), uint16_t(mapped ? 1 : 0), countLarge(size, generation)};
    if (mapped)
        gMappedBytes[generation] += mappingLength(offset, size);
    return block;
}

void release(void* block) {
    const Header h = *headerOf(block);
    unsigned char* base = static_cast<unsigned char*>(block) - h.offset;
    uncountLarge(h.large);
    if (h.mapped) {
        munmap(base, mappingLength(h.offset, h.size));
        gMappedBytes[h.large - 1] -= mappingLength(h.offset, h.size);
    } else {
        std::free(base);
    }
}

} // namespace

extern "C" {

void* __wrap_malloc(size_t size) {
    return allowAllocation() ? allocate(size, 16) : nullptr;
}

void* __wrap_realloc(void* ptr, size_t size) {
    if (!allowAllocation())
        return nullptr;
    if (!ptr)
        return allocate(size, 16);
    const Header h = *headerOf(ptr);
    if (!h.mapped && h.offset == sizeof(Header) && !(WRAP_MALLOC_OWN_MAPPINGS && size >= kOwnMappingBytes)) {
        // A heap block that stays one: the C library resizes it in place where it can.
        if (size > SIZE_MAX - sizeof(Header))
            return nullptr;
        void* p = std::realloc(static_cast<unsigned char*>(ptr) - sizeof(Header), sizeof(Header) + size);
        if (!p)
            return nullptr;
        void* block = static_cast<unsigned char*>(p) + sizeof(Header);
        Header& moved = *headerOf(block);
        moved.size = size;
        // Resized in place, it counts as a block made now.
        uncountLarge(moved.large);
        moved.large = countLarge(size, gGeneration.load());
        return block;
    }
    void* block = allocate(size, 16);
    if (!block)
        return nullptr; // the old block stays the caller's
    std::memcpy(block, ptr, h.size < size ? h.size : size);
    release(ptr);
    return block;
}

void __wrap_free(void* ptr) {
    if (ptr)
        release(ptr);
}

void* __wrap_memalign(size_t alignment, size_t size) {
    if (!allowAllocation())
        return nullptr;
    if (alignment < 16)
        alignment = 16;
    if (alignment & (alignment - 1))
        return nullptr;
    return allocate(size, alignment);
}

} // extern "C"

namespace dsp_sdk_test {

void failAllocationsAfter(long n) {
    gAllocationsLeft = n < 0 ? -1 : n;
}

bool largeBlocksHaveOwnMappings() {
    return WRAP_MALLOC_OWN_MAPPINGS != 0;
}

int startMappingGeneration() {
    uint32_t g = gGeneration.load();
    while (g + 1 < kGenerations && !gGeneration.compare_exchange_weak(g, g + 1)) {
    }
    return int(gGeneration.load());
}

namespace {

size_t byGeneration(const std::atomic<size_t> (&counts)[kGenerations], int generation) {
    if (generation >= 0)
        return generation < int(kGenerations) ? counts[generation].load() : 0;
    size_t sum = 0;
    for (const auto& count : counts)
        sum += count.load();
    return sum;
}

} // namespace

size_t ownMappedBytes(int generation) {
    return byGeneration(gMappedBytes, generation);
}

size_t largeBlocks(int generation) {
    return byGeneration(gLargeBlocks, generation);
}

long residentKilobytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

} // namespace dsp_sdk_test
