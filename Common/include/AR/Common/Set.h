// AR::Common::Set: unique keys in a Vector, kept sorted by LESS, found by
// bisection. Two keys that LESS orders neither way are one key: inserting it
// again replaces the stored key. Iteration visits ascending keys.
// No locking: the owner serialises access.
#pragma once

#include "AR/Common/Vector.h"

#include <functional>

namespace AR {
namespace Common {

template <typename K, typename LESS = std::less<K>, typename G = VectorGrowConstant<16>>
class Set {
public:
    typedef Vector<K, G> container_type;
    typedef typename container_type::const_iterator const_iterator;
    typedef typename container_type::size_type size_type;

    size_type size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }
    void clear() { items.clear(); }

    // The position of the first key not ordered before k.
    const_iterator lower_bound(const K& k) const {
        const_iterator first = items.begin();
        size_type length = items.size();
        while (length > 0) {
            const size_type half = length / 2;
            const_iterator middle = first + half;
            if (less(*middle, k)) {
                first = middle + 1;
                length -= half + 1;
            } else {
                length = half;
            }
        }
        return first;
    }
    const_iterator find(const K& k) const {
        const_iterator el = lower_bound(k);
        return (el != end() && !less(k, *el)) ? el : end();
    }
    size_type count(const K& k) const { return find(k) != end() ? 1 : 0; }

    // True when k was added; a key already present is replaced by k.
    bool insert(const K& k) {
        const size_type at = size_type(lower_bound(k) - items.begin());
        if (at < items.size() && !less(k, items[at])) {
            items[at] = k;
            return false;
        }
        items.insert(items.begin() + at, k);
        return true;
    }

private:
    container_type items;
    LESS less;
};

} // namespace Common
} // namespace AR
