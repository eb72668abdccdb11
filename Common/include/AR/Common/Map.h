// AR::Common::Map: key-value pairs in a Vector, kept sorted by K's operator<
// with unique keys, found by bisection. Iteration visits ascending keys.
// No locking: the owner serialises access.
#pragma once

#include "AR/Common/Vector.h"

#include <utility>

namespace AR {
namespace Common {

// Sorted flat storage with binary search: lookups, insertions and the const overloads go through
// lower_bound, which gives either the key's own position or the place where it belongs. Inserting
// there keeps the order and the uniqueness that the next search depends on. Pairs sit in one
// Vector, so an insert or erase shifts the pairs behind it; don't hold iterators or value
// references across one.
template <typename K, typename V, typename G = VectorGrowConstant<16>, typename A = VectorAllocDefault>
class Map {
public:
    // K is not const here, so iterators expose a writable key; changing it in place would break
    // the order that bisection needs.
    typedef std::pair<K, V> value_type;
    typedef Vector<value_type, G, A> container_type;
    typedef typename container_type::iterator iterator;
    typedef typename container_type::const_iterator const_iterator;
    typedef typename container_type::size_type size_type;
    typedef V data_type;
    typedef const K& const_key_ref;

    size_type size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    iterator begin() { return items.begin(); }
    iterator end() { return items.end(); }
    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }
    void clear() { items.clear(); }
    void swap(Map& other) { items.swap(other.items); }

    // The first position whose key is not less than k.
    iterator lower_bound(const_key_ref k) {
        iterator first = items.begin();
        size_type length = items.size();
        // The answer stays within first to first + length. With keys 10, 20, 30, 40 and k = 25,
        // the middle 30 cuts length to 2, then 20 is less, so first moves to 30 and length becomes
        // 0.
        while (length > 0) {
            const size_type half = length / 2;
            iterator middle = first + half;
            if (middle->first < k) {
                first = middle + 1;
                length -= half + 1;
            } else {
                length = half;
            }
        }
        return first;
    }
    const_iterator lower_bound(const_key_ref k) const { return const_cast<Map*>(this)->lower_bound(k); }

    iterator find(const_key_ref k) {
        iterator el = lower_bound(k);
        // lower_bound guarantees the key is not less than k, so testing the other direction proves
        // equality with operator< alone.
        return (el != end() && !(k < el->first)) ? el : end();
    }
    const_iterator find(const_key_ref k) const { return const_cast<Map*>(this)->find(k); }
    size_type count(const_key_ref k) const { return find(k) != end() ? 1 : 0; }

    // The pair holding this very value object (identity, not equality).
    iterator find_data(const V& value) {
        // Values are unordered, so this scans linearly by address; an equal copy held outside the
        // map yields end().
        for (iterator it = begin(); it != end(); ++it) {
            if (&it->second == &value)
                return it;
        }
        return end();
    }

    V& operator[](const_key_ref k) {
        iterator el = lower_bound(k);
        if (el != end() && !(k < el->first))
            return el->second;
        iterator added = items.insert(el, value_type(k, V()));
        // An insert answering end() has placed no pair, so the caller gets the fallback value
        // instead of a dereferenced end.
        if (added == end())
            return spare();
        return added->second;
    }

    const V& operator[](const_key_ref k) const {
        const_iterator el = find(k);
        // AR_CHECK reports a missing key and execution goes on, hence the fallback return.
        if (!AR_CHECK(find(k) != end() && "operator[] const can not insert non-existent keys"))
            return spare();
        return el->second;
    }

    const V& at(const_key_ref k) const {
        const_iterator el = find(k);
        if (!AR_CHECK(el != end()))
            return spare();
        return el->second;
    }

    // A present key has its pair replaced; returns the pair's position.
    iterator insert(const value_type& pair) {
        iterator el = lower_bound(pair.first);
        if (el != end() && !(pair.first < el->first)) {
            *el = pair;
            return el;
        }
        return items.insert(el, pair);
    }

    iterator erase(iterator it) { return items.erase(it); }

private:
    static V& spare() {
        // One object per template instantiation, shared by its maps.
        static V value{};
        return value;
    }

    container_type items;
};

} // namespace Common
} // namespace AR
