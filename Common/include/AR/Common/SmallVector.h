// AR::Common::SmallVector: an array of fixed capacity held in the object.
// All MAX_SIZE_ elements are constructed with the object and destroyed with
// it; current_size only says how many are live, so shrinking destroys nothing
// and growing exposes elements holding what they last held. Nothing is taken
// from the heap. A request beyond the capacity is reported and ignored.
#pragma once

#include "AR/Common/Logger.h"

#include <cstdint>
#include <utility>

namespace AR {
namespace Common {

template <typename TYPE, uint32_t MAX_SIZE_>
class SmallVector {
public:
    static constexpr uint32_t MAX_SIZE = MAX_SIZE_;
    typedef TYPE value_type;
    typedef uint32_t size_type;
    typedef TYPE* iterator;
    typedef const TYPE* const_iterator;

    SmallVector() : current_size(0) {}
    SmallVector(const SmallVector& other) : current_size(0) { assign(other.begin(), other.end()); }
    SmallVector(SmallVector&& other) : current_size(other.current_size) {
        for (uint32_t i = 0; i < current_size; ++i)
            items[i] = std::move(other.items[i]);
        other.current_size = 0;
    }
    SmallVector& operator=(const SmallVector& other) {
        if (&other == this)
            return *this;
        resize(other.current_size);
        for (uint32_t i = 0; i < current_size; ++i)
            items[i] = other.items[i];
        return *this;
    }

    size_type size() const { return current_size; }
    bool empty() const { return current_size == 0; }
    size_type capacity() const { return MAX_SIZE; }
    iterator begin() { return items; }
    iterator end() { return items + current_size; }
    const_iterator begin() const { return items; }
    const_iterator end() const { return items + current_size; }
    TYPE* data() { return items; }
    const TYPE* data() const { return items; }

    void push_back(const TYPE& item) {
        if (!AR_CHECK(current_size<MAX_SIZE))
            return;
        items[current_size] = item;
        ++current_size;
    }

    void grow(size_type growing_size) {
        // Compared without forming the sum, which could wrap in 32 bits.
        if (growing_size > MAX_SIZE - current_size) {
            AR_REPORT("current_size+growing_size<=MAX_SIZE");
            return;
        }
        current_size += growing_size;
    }

    void resize(size_type new_size) {
        if (!AR_CHECK(new_size<=MAX_SIZE))
            return;
        current_size = new_size;
    }

    void clear() { current_size = 0; }

    template <typename IT>
    void assign(IT first, IT last) {
        if (!AR_CHECK(last-first>=0))
            return;
        const auto count = last - first;
        if (static_cast<uint64_t>(count) > MAX_SIZE) {
            resize(MAX_SIZE + 1); // reports the refusal
            return;
        }
        // The range may be our own live elements: assign front to back.
        resize(static_cast<size_type>(count));
        for (uint32_t i = 0; first != last; ++first, ++i)
            items[i] = *first;
    }

    TYPE& back() {
        if (!AR_CHECK(current_size>0))
            return items[0];
        return items[current_size - 1];
    }
    const TYPE& back() const { return const_cast<SmallVector*>(this)->back(); }
    TYPE& front() { return at(0); }
    const TYPE& front() const { return at(0); }

    // An index beyond the live elements is reported and gives element 0
    // (constructed, though maybe not live).
    TYPE& at(size_type index) {
        if (!AR_CHECK(index<current_size))
            return items[0];
        return items[index];
    }
    const TYPE& at(size_type index) const { return const_cast<SmallVector*>(this)->at(index); }
    TYPE& operator[](size_type index) { return at(index); }
    const TYPE& operator[](size_type index) const { return at(index); }

private:
    uint32_t current_size;
    TYPE items[MAX_SIZE_];
};

} // namespace Common
} // namespace AR
