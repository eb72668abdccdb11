// A borrowed run of contiguous elements: first element and count. It owns
// nothing; the owner keeps the elements alive while the view is used.
#pragma once

#include "AR/Common/Logger.h"

#include <cstdint>
#include <type_traits>

namespace AR {
namespace Common {

template <typename ITEM>
class ArrayView {
public:
    ArrayView() : mItems(nullptr), numItems(0) {}
    ArrayView(ITEM* items, uint32_t count) : mItems(items), numItems(count) {}
    // A reversed range is reported and gives the empty view.
    ArrayView(ITEM* begin, ITEM* end) : mItems(begin), numItems(0) {
        if (AR_CHECK(begin <= end))
            numItems = static_cast<uint32_t>(end - begin);
    }

    uint32_t size() const { return numItems; }
    bool empty() const { return numItems == 0; }
    ITEM* begin() const { return mItems; }
    ITEM* end() const { return mItems + numItems; }
    ITEM* data() const { return mItems; }

    // An index out of range is reported and gives the first element (or, for
    // an empty view, a default element that nothing else uses).
    ITEM& operator[](uint32_t idx) const {
        if (AR_CHECK(idx<numItems))
            return mItems[idx];
        return fallback();
    }

private:
    ITEM& fallback() const {
        if (numItems)
            return mItems[0];
        static typename std::remove_const<ITEM>::type spare{};
        return spare;
    }

    ITEM* mItems;
    uint32_t numItems;
};

} // namespace Common
} // namespace AR
