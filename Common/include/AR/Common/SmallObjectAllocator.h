// SmallObjectAllocator: hands out records of one type from blocks of
// BLOCK_SIZE records, each block taken from the heap whole and every record in
// it default-constructed. Records are never given back one by one: the owner
// keeps its own free list and calls clear (or destroys the allocator) to free
// every block at once, after which no record it handed out may be used.
//
// Not guarded: the owner locks.
#pragma once

#include "AR/Common/Vector.h"

#include <cstdint>
#include <new>

namespace AR {
namespace Common {

template <typename T, uint32_t BLOCK_SIZE>
class SmallObjectAllocator {
    static_assert(BLOCK_SIZE > 0, "a block holds at least one record");

public:
    SmallObjectAllocator() = default;
    SmallObjectAllocator(const SmallObjectAllocator&) = delete;
    SmallObjectAllocator& operator=(const SmallObjectAllocator&) = delete;
    ~SmallObjectAllocator() { clear(); }

    // The next unused record of the newest block, a new block when it is used
    // up; null only when the heap refuses a block.
    T* allocate() {
        if (mBlocks.empty() || mNumUsedInNewest == BLOCK_SIZE) {
            T* block = new (std::nothrow) T[BLOCK_SIZE];
            if (!block)
                return nullptr;
            mBlocks.push_back(block);
            if (mBlocks.empty() || mBlocks.back() != block) { // the list could not grow
                delete[] block;
                return nullptr;
            }
            mNumUsedInNewest = 0;
        }
        return &mBlocks.back()[mNumUsedInNewest++];
    }

    void clear() {
        for (T* block : mBlocks)
            delete[] block;
        mBlocks.clear();
        mNumUsedInNewest = 0;
    }

    // Room for n block pointers, so that growing the list does not allocate.
    void reserveBlocks(uint32_t n) {
        if (n > mBlocks.capacity())
            mBlocks.adjustBlock(n);
    }

    uint32_t getNumBlocks() const { return mBlocks.size(); }
    uint32_t getNumUsedInNewest() const { return mNumUsedInNewest; }

private:
    Vector<T*> mBlocks;
    uint32_t mNumUsedInNewest = 0;
};

} // namespace Common
} // namespace AR
