// VIO::ObservationCache: the image patches of recently used map-point
// observations, so that rebuilding the map slice does not cut the same three
// 18x18 patches out of a keyframe's pyramid again for every slice.
//
// A fixed pool of numBlocks x 1024 entries, sized once in init and used as a
// ring (the next store overwrites the oldest entry, whatever its use), found
// through a flat hash map keyed by (map point, observation). Nothing is
// allocated after init. No lock: the mapping bridge calls it from its
// post-track thread only. An entry returned by findObsInCache stays valid
// until a later store overwrites it: copy the patches out before storing.
#pragma once

#include "Common/VIO/FeatureBase.h"

#include "SLAM/Types.h"

#include "AR/CV/Image/SmallImage.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"

#include <cstdint>

namespace VIO {

class ObservationCache {
public:
    static constexpr uint32_t ENTRIES_PER_BLOCK = 1024;
    static constexpr uint32_t MAX_PATCHES = 3;

    struct ObsCacheStruct {
        struct Key {
            SLAM::MapPointId::UniqueId mapPointId = SLAM::MapPointId::INVALID_UNIQUEID;
            SLAM::ObservationId::UniqueId observationId = SLAM::ObservationId::INVALID_UNIQUEID;

            bool operator==(const Key& o) const { return mapPointId == o.mapPointId && observationId == o.observationId; }
            bool operator!=(const Key& o) const { return !(*this == o); }
            bool isValid() const {
                return mapPointId != SLAM::MapPointId::INVALID_UNIQUEID &&
                       observationId != SLAM::ObservationId::INVALID_UNIQUEID;
            }
        };

        Key key; // invalid while the entry is empty
        AR::Common::SmallVector<AR::CV::SmallImage<unsigned char, 18, 18>, MAX_PATCHES> patches; // levels 0..2
    };

    // FNV-1a over the 32-bit map-point id in one step, then the observation
    // id's low and high bytes.
    struct ObservationHash {
        uint32_t operator()(const ObsCacheStruct::Key& key) const;
    };

    using Index = AR::Common::FlatMap<ObsCacheStruct::Key, ObsCacheStruct*, ObservationHash>;

    ObservationCache() = default;
    ObservationCache(const ObservationCache&) = delete;
    ObservationCache& operator=(const ObservationCache&) = delete;

    // Sizes the pool to numBlocks x 1024 entries and the index for all of
    // them; 0 blocks: empty pool, disabled, every lookup misses. A count whose
    // entries no 32-bit count holds, or a pool that cannot be allocated, is
    // logged and leaves the cache empty and disabled in the same way.
    void init(uint32_t numBlocks);
    // Forgets every cached observation and resets the statistics.
    void clear();
    void initCacheStats();
    // The entry cached under the key, or null; counts a hit or a miss.
    const ObsCacheStruct* findObsInCache(SLAM::MapPointId::UniqueId mapPointId,
                                         SLAM::ObservationId::UniqueId observationId) const;
    // Stores the observation's patches under the key in the oldest entry.
    // A key already cached keeps pointing at its earlier entry.
    void storeInObsCache(SLAM::MapPointId::UniqueId mapPointId, SLAM::ObservationId::UniqueId observationId,
                         const Observation& observation);
    void dumpCacheStats() const;

    bool isEnabled() const { return mEnabled; }
    uint32_t capacity() const { return mEntries.size(); }
    uint32_t getCacheHits() const { return mCacheHits; }
    uint32_t getCacheMisses() const { return mCacheMisses; }
    // Index of the pool entry that the next store overwrites.
    uint32_t getOldestIndex() const { return mOldestIndex; }
    // Number of keys that a lookup can find.
    size_t numCached() const { return mIndex.size(); }
    const ObsCacheStruct& entry(uint32_t index) const { return mEntries[index]; }

private:
    void disable();

    // Lookups are logically const; the statistics they count are not.
    mutable uint32_t mCacheHits = 0;
    mutable uint32_t mCacheMisses = 0;
    AR::Common::Vector<ObsCacheStruct> mEntries;
    Index mIndex;
    bool mEnabled = false;
    uint32_t mOldestIndex = 0;
};

} // namespace VIO
