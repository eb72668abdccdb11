// Hash map over one contiguous slot array (see FlatTable.h for the scheme).
// Entries are std::pair<const K, V>; iteration follows the home buckets.
#pragma once

#include "AR/Common/FlatTable.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace AR {
namespace Common {
namespace Internal {
struct FlatMapTraits {
    template <typename E>
    struct Visible {
        using type = E;
    };
    static const char* name() { return "FlatMap"; }
};
template <typename K, typename V>
struct FlatMapKeyOf {
    const K& operator()(const std::pair<const K, V>& entry) const { return entry.first; }
};
} // namespace Internal

template <typename K, typename V, typename Hash = hash<K>>
class FlatMap : public Internal::FlatTable<std::pair<const K, V>, K, Internal::FlatMapKeyOf<K, V>, Hash,
                                           Internal::FlatMapTraits> {
    using Base = Internal::FlatTable<std::pair<const K, V>, K, Internal::FlatMapKeyOf<K, V>, Hash,
                                     Internal::FlatMapTraits>;

public:
    using mapped_type = V;
    using typename Base::const_iterator;
    using typename Base::iterator;
    using Base::end;
    using Base::find;

    V& operator[](const K& key) { return this->emplaceEntry(std::pair<const K, V>(key, V())).first->second; }

    // An absent key is reported; the caller then gets a default value that
    // belongs to no entry (and is reset on every such call).
    V& at(const K& key) {
        auto el = find(key);
        if (!AR_CHECK(el != end()))
            return absent();
        return el->second;
    }
    const V& at(const K& key) const {
        auto el = find(key);
        if (!AR_CHECK(el != end()))
            return absent();
        return el->second;
    }

private:
    static V& absent() {
        thread_local V spare;
        spare = V();
        return spare;
    }
};

// The entries copied out in ascending key order, for work whose outcome must
// not follow the hash order (which moves with the key values themselves).
// This form refills the caller's list, so a per-frame caller keeps its room.
template <typename K, typename V, typename Hash>
void entriesInKeyOrder(const FlatMap<K, V, Hash>& map, std::vector<std::pair<K, V>>& entries) {
    entries.assign(map.begin(), map.end());
    std::sort(entries.begin(), entries.end(),
              [](const std::pair<K, V>& a, const std::pair<K, V>& b) { return a.first < b.first; });
}

template <typename K, typename V, typename Hash>
std::vector<std::pair<K, V>> entriesInKeyOrder(const FlatMap<K, V, Hash>& map) {
    std::vector<std::pair<K, V>> entries;
    entriesInKeyOrder(map, entries);
    return entries;
}

} // namespace Common
} // namespace AR
