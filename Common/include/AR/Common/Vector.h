// AR::Common::Vector: the library's growable array on the heap.
//
// The growing policy chooses the next capacity of a full Vector; the
// allocation policy chooses where blocks come from. The block never shrinks:
// only the destructor gives it back. Elements are relocated by copy
// construction (bytewise for trivially copyable types), never moved.
//
// Preconditions are checked with assertions that log their expression and
// let the call go on; after a failed check the request is ignored or a spare
// element is handed back, and nothing outside the live elements is touched.
// No locking: the owner serialises access.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#ifndef AR_NULL
#define AR_NULL nullptr
#endif

namespace AR {
namespace Common {

// Starts at FIRST elements, then doubles.
template <unsigned FIRST>
struct VectorGrowDoubling {
    static uint32_t next(uint32_t size) {
        if (size == 0)
            return FIRST;
        return size > UINT32_MAX / 2 ? UINT32_MAX : size * 2;
    }
};

// Grows in steps of STEP elements.
template <unsigned STEP>
struct VectorGrowConstant {
    static uint32_t next(uint32_t size) { return size > UINT32_MAX - STEP ? UINT32_MAX : size + STEP; }
};

struct VectorAllocDefault {
    static void* allocate(size_t bytes, uint32_t /*elements*/) { return OS::allocMem(bytes); }
    static void release(void* block) { OS::freeMem(block); }
};

template <size_t ALIGNMENT>
struct VectorAllocAligned {
    static void* allocate(size_t bytes, uint32_t elements) {
        // Very large blocks are tracked so that the peak can be reported.
        if (bytes > 10485760u)
            logAllocation(elements, bytes > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(bytes), "alloc");
        return OS::allocMemAligned(bytes, ALIGNMENT);
    }
    static void release(void* block) { OS::freeMemAligned(block); }
};

template <typename TYPE, typename GROWINGPOLICY = VectorGrowDoubling<16>, typename ALLOCATOR = VectorAllocDefault>
class Vector {
public:
    typedef TYPE value_type;
    typedef uint32_t size_type;
    typedef TYPE* iterator;
    typedef const TYPE* const_iterator;
    typedef TYPE& reference;
    typedef const TYPE& const_reference;

    Vector() : numItems(0), blockSize(0), block(nullptr) {}
    Vector(const Vector& other) : numItems(0), blockSize(0), block(nullptr) { assign(other.begin(), other.end()); }
    ~Vector() {
        destroy(block, block + numItems);
        if (block)
            ALLOCATOR::release(block);
        numItems = 0;
        blockSize = 0;
        block = nullptr;
    }

    Vector& operator=(const Vector& other) {
        if (&other == this)
            return *this;
        resize(other.numItems);
        if (numItems != other.numItems)
            return *this;
        copyAssign(other.begin(), other.end(), begin());
        return *this;
    }

    void swap(Vector& other) {
        std::swap(numItems, other.numItems);
        std::swap(blockSize, other.blockSize);
        std::swap(block, other.block);
    }

    size_type size() const { return numItems; }
    size_type capacity() const { return blockSize; }
    bool empty() const { return numItems == 0; }
    iterator begin() { return block; }
    iterator end() { return block + numItems; }
    const_iterator begin() const { return block; }
    const_iterator end() const { return block + numItems; }
    TYPE* data() { return block; }
    const TYPE* data() const { return block; }

    TYPE& operator[](size_type index) { return at(index); }
    const TYPE& operator[](size_type index) const { return at(index); }
    TYPE& at(size_type index) {
        if (!AR_CHECK(block!=0 && index<numItems))
            return spare();
        return block[index];
    }
    const TYPE& at(size_type index) const { return const_cast<Vector*>(this)->at(index); }
    TYPE& front() {
        if (!AR_CHECK(block!=0) || numItems == 0)
            return spare();
        return block[0];
    }
    const TYPE& front() const { return const_cast<Vector*>(this)->front(); }
    TYPE& back() {
        if (!AR_CHECK(block!=0 && numItems>0))
            return spare();
        return block[numItems - 1];
    }
    const TYPE& back() const { return const_cast<Vector*>(this)->back(); }

    void push_back(const TYPE& item) {
        if (numItems < blockSize) {
            new (block + numItems) TYPE(item);
            ++numItems;
            return;
        }
        const uint32_t capacity = GROWINGPOLICY::next(blockSize);
        if (!AR_CHECK(capacity>numItems))
            return;
        TYPE* newBlock = allocateBlock(capacity);
        if (!AR_CHECK(newBlock!=0))
            return;
        // The item may be one of our elements: copy it before the old block goes.
        relocate(block, numItems, newBlock);
        new (newBlock + numItems) TYPE(item);
        releaseBlock();
        block = newBlock;
        blockSize = capacity;
        ++numItems;
    }

    iterator insert(iterator position, const TYPE& item) {
        if (!AR_CHECK(position-block>=0 && position-block<=(int)numItems))
            return end();
        const size_type index = static_cast<size_type>(position - block);
        if (numItems == blockSize) {
            // The item may live in the block that is about to be replaced.
            const TYPE copy(item);
            adjustBlock(GROWINGPOLICY::next(blockSize));
            if (!AR_CHECK(block!=AR_NULL && blockSize>numItems))
                return end();
            return insertAt(index, copy);
        }
        if (!AR_CHECK(block!=AR_NULL && blockSize>numItems))
            return end();
        if (&item >= block && &item < block + numItems) {
            const TYPE copy(item);
            return insertAt(index, copy);
        }
        return insertAt(index, item);
    }

    // Returns the erased position, which then holds the former successor.
    iterator erase(iterator it) {
        if (!AR_CHECK(it >= begin() && it < end()))
            return end();
        for (iterator p = it; p + 1 < end(); ++p)
            *p = *(p + 1);
        pop_back();
        return it;
    }

    // Returns the new end (not the position after the erased range).
    iterator erase(iterator first, iterator last) {
        if (!AR_CHECK(first <= last && first >= begin() && last <= end()))
            return end();
        if (first == last)
            return first;
        iterator out = copyAssign(last, end(), first);
        resize(static_cast<size_type>(out - block));
        return out;
    }

    void pop_back() {
        if (!AR_CHECK(numItems>0))
            return;
        --numItems;
        block[numItems].~TYPE();
    }

    void clear() { resize(0); }

    void resize(size_type n) {
        if (n > blockSize) {
            const size_type capacity = (blockSize <= UINT32_MAX / 2 && n <= 2 * blockSize) ? 2 * blockSize : n;
            if (!growTo(capacity))
                return;
        }
        destroy(block + (n < numItems ? n : numItems), block + numItems);
        for (size_type i = numItems; i < n; ++i)
            new (block + i) TYPE();
        numItems = n;
    }

    // The block primitive: destroys elements from n on when n fits the block,
    // else moves the elements into a block of exactly n. numItems is left to
    // the caller, except that it never exceeds what stays constructed.
    bool adjustBlock(size_type n) {
        if (n == numItems)
            return true;
        if (n <= blockSize) {
            destroy(block + (n < numItems ? n : numItems), block + numItems);
            if (n < numItems)
                numItems = n;
            return true;
        }
        return growTo(n);
    }

    template <typename IT, typename = typename std::enable_if<!std::is_integral<IT>::value>::type>
    void assign(IT first, IT last) {
        const auto distance = std::distance(first, last);
        if (!AR_CHECK(last-first>=0))
            return;
        // Sizes are 32 bits: a longer range would be cut to a block too small for it.
        if (!AR_CHECK(static_cast<uint64_t>(distance)<=UINT32_MAX))
            return;
        if (overlaps(first, last)) {
            Vector copy;
            copy.assign(first, last);
            swapKeepingBlock(copy);
            return;
        }
        destroy(block, block + numItems);
        numItems = 0;
        const size_type count = static_cast<size_type>(distance);
        if (count > blockSize && !growTo(count))
            return;
        if (count && !AR_CHECK(block!=0))
            return;
        for (; first != last; ++first, ++numItems)
            new (block + numItems) TYPE(*first);
    }

    // Safe when value is one of the elements.
    void assign(size_type count, const TYPE& value) {
        const TYPE copy(value);
        assign_fast(count, copy);
    }

    // value must not be one of the elements.
    void assign_fast(size_type count, const TYPE& val) {
        if (!AR_CHECK(&val < begin() || &val >= end()))
            return;
        destroy(block, block + numItems);
        numItems = 0;
        if (count > blockSize)
            growTo(count);
        if (!AR_CHECK(!count || block!=0) || count > blockSize)
            return;
        for (; numItems < count; ++numItems)
            new (block + numItems) TYPE(val);
    }

    template <typename IT>
    void append(IT first, IT last) {
        const auto numNewItems = std::distance(first, last);
        if (!AR_CHECK(numNewItems>=0))
            return;
        if (overlaps(first, last)) {
            Vector copy;
            copy.assign(first, last);
            append(copy.begin(), copy.end());
            return;
        }
        const uint64_t newSize = static_cast<uint64_t>(numItems) + static_cast<uint64_t>(numNewItems);
        if (!AR_CHECK(newSize<=UINT32_MAX))
            return;
        if (newSize > blockSize && GROWINGPOLICY::next(blockSize) < newSize)
            growTo(static_cast<size_type>(newSize));
        for (; first != last; ++first)
            push_back(*first);
    }

    // Assigns [first, last) to destination onwards, front to back; returns the
    // end of what was written.
    template <typename IT, typename OUT>
    static OUT copyAssign(IT first, IT last, OUT destination) {
        for (; first != last; ++first, ++destination)
            *destination = *first;
        return destination;
    }

private:
    static TYPE& spare() {
        static TYPE item{};
        return item;
    }

    template <typename IT>
    bool overlaps(IT first, IT last) const {
        if constexpr (std::is_pointer<IT>::value) {
            const void* f = static_cast<const void*>(first);
            const void* l = static_cast<const void*>(last);
            const void* b = static_cast<const void*>(block);
            const void* e = static_cast<const void*>(block + numItems);
            return numItems && f != l && f < e && l > b;
        } else {
            return false;
        }
    }

    // Takes other's contents while keeping the larger block (blocks never shrink).
    void swapKeepingBlock(Vector& other) {
        if (other.blockSize >= blockSize) {
            swap(other);
            return;
        }
        destroy(block, block + numItems);
        numItems = 0;
        for (; numItems < other.numItems; ++numItems)
            new (block + numItems) TYPE(other.block[numItems]);
    }

    static TYPE* allocateBlock(size_type count) {
        if (count == 0 || static_cast<uint64_t>(count) * sizeof(TYPE) > SIZE_MAX)
            return nullptr;
        return static_cast<TYPE*>(ALLOCATOR::allocate(static_cast<size_t>(count) * sizeof(TYPE), count));
    }

    static void relocate(const TYPE* from, size_type count, TYPE* to) {
        if (count == 0)
            return;
        if constexpr (std::is_trivially_copyable<TYPE>::value) {
            std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), count * sizeof(TYPE));
        } else {
            for (size_type i = 0; i < count; ++i)
                new (to + i) TYPE(from[i]);
        }
    }

    static void destroy(TYPE* first, TYPE* last) {
        if constexpr (!std::is_trivially_destructible<TYPE>::value) {
            for (; first < last; ++first)
                first->~TYPE();
        }
        (void)first;
        (void)last;
    }

    void releaseBlock() {
        destroy(block, block + numItems);
        if (block)
            ALLOCATOR::release(block);
    }

    // Moves the elements into a new block of exactly capacity elements.
    bool growTo(size_type capacity) {
        if (capacity <= blockSize)
            return true;
        TYPE* newBlock = allocateBlock(capacity);
        if (!AR_CHECK(newBlock!=0))
            return false;
        relocate(block, numItems, newBlock);
        releaseBlock();
        block = newBlock;
        blockSize = capacity;
        return true;
    }

    iterator insertAt(size_type index, const TYPE& item) {
        if (index == numItems) {
            new (block + numItems) TYPE(item);
            ++numItems;
            return block + index;
        }
        new (block + numItems) TYPE(block[numItems - 1]);
        ++numItems;
        for (size_type i = numItems - 2; i > index; --i)
            block[i] = block[i - 1];
        block[index] = item;
        return block + index;
    }

    size_type numItems;
    size_type blockSize;
    TYPE* block;
};

} // namespace Common
} // namespace AR
