// VIO::LRUCache: a map of at most N entries that forgets its least recently
// used entry to make room for a new key. insert reports the forgotten key, so
// an owner that mirrors the cache elsewhere can drop it there too.
//
// Entries live in a linked list (front: most recently used) and the flat map
// holds list positions; list iterators survive the flat map's rehashing and
// shifting, which pointers into the map would not. Not guarded.
#pragma once

#include "AR/Common/FlatMap.h"
#include "AR/Common/Hash.h"

#include <cstddef>
#include <list>
#include <optional>
#include <utility>

namespace VIO {

template <typename K, typename V, size_t N, typename Hash = AR::Common::hash<K>>
class LRUCache {
    static_assert(N > 0, "an LRU cache holds at least one entry");
    using Entry = std::pair<K, V>;
    using List = std::list<Entry>;

public:
    static constexpr size_t CAPACITY = N;

    // A present key is replaced and becomes the most recently used (nothing is
    // forgotten); an absent key in a full cache forgets the back entry.
    std::optional<K> insert(const K& key, const V& value) {
        std::optional<K> forgotten;
        auto found = mIndex.find(key);
        if (found != mIndex.end()) {
            mEntries.erase(found->second);
            mIndex.erase(found);
        } else if (mEntries.size() >= N) {
            forgotten = mEntries.back().first;
            mIndex.erase(mEntries.back().first);
            mEntries.pop_back();
        }
        mEntries.emplace_front(key, value);
        mIndex.insert(std::make_pair(key, mEntries.begin()));
        return forgotten;
    }

    // A copy of the value; the entry becomes the most recently used.
    std::optional<V> get(const K& key) {
        auto found = mIndex.find(key);
        if (found == mIndex.end())
            return std::nullopt;
        if (found->second != mEntries.begin())
            mEntries.splice(mEntries.begin(), mEntries, found->second);
        return found->second->second;
    }

    void erase(const K& key) {
        auto found = mIndex.find(key);
        if (found == mIndex.end())
            return;
        mEntries.erase(found->second);
        mIndex.erase(found);
    }

    bool contains(const K& key) const { return mIndex.find(key) != mIndex.end(); }
    size_t size() const { return mEntries.size(); }

    // Keys from the most to the least recently used, for inspection.
    template <typename F>
    void forEachKey(F&& f) const {
        for (const Entry& e : mEntries)
            f(e.first);
    }

private:
    List mEntries;
    AR::Common::FlatMap<K, typename List::iterator, Hash> mIndex;
};

} // namespace VIO
