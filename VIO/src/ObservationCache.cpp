#include "VIO/ObservationCache.h"

#include "AR/Common/Hash.h"
#include "AR/Common/Logger.h"

#include <cstring>

namespace VIO {

uint32_t ObservationCache::ObservationHash::operator()(const ObsCacheStruct::Key& key) const {
    const uint32_t observation = key.observationId.get();
    uint32_t h = AR::Common::fnv1aStep(AR::Common::kFnvOffsetBasis, key.mapPointId.get());
    h = AR::Common::fnv1aStep(h, observation & 0xFFu);
    return AR::Common::fnv1aStep(h, (observation >> 8) & 0xFFu);
}

void ObservationCache::init(uint32_t numBlocks) {
    // Resizing the pool may move it: no key may keep pointing into the old one.
    mIndex.clear();
    mOldestIndex = 0;
    initCacheStats();
    // Counts past 2^22 blocks wrapped the 32-bit capacity to a small or empty
    // pool that still claimed to be on; a pool that cannot be had is off too.
    const uint64_t wanted = uint64_t(numBlocks) * ENTRIES_PER_BLOCK;
    if (wanted > UINT32_MAX) {
        AR_LOG_ERROR("ObservationCache::init(): numObsCacheBlocks %u gives more entries than a 32-bit count holds; "
                     "the observation cache is off",
                     numBlocks);
        disable();
        return;
    }
    const uint32_t capacity = uint32_t(wanted);
    mEntries.resize(capacity);
    if (mEntries.size() != capacity) {
        AR_LOG_ERROR("ObservationCache::init(): no memory for numObsCacheBlocks %u; the observation cache is off",
                     numBlocks);
        disable();
        return;
    }
    // Sized once for the whole pool: no store ever grows the index.
    mIndex.reserve(capacity);
    mEnabled = numBlocks != 0;
}

void ObservationCache::disable() {
    mEntries.clear();
    mEnabled = false;
}

void ObservationCache::clear() {
    mIndex.clear();
    mOldestIndex = 0;
    initCacheStats();
}

void ObservationCache::initCacheStats() {
    mCacheHits = 0;
    mCacheMisses = 0;
}

const ObservationCache::ObsCacheStruct* ObservationCache::findObsInCache(
    SLAM::MapPointId::UniqueId mapPointId, SLAM::ObservationId::UniqueId observationId) const {
    ObsCacheStruct::Key key;
    key.mapPointId = mapPointId;
    key.observationId = observationId;
    const auto it = mIndex.find(key);
    if (it == mIndex.end()) {
        ++mCacheMisses;
        return nullptr;
    }
    ++mCacheHits;
    return it->second;
}

void ObservationCache::storeInObsCache(SLAM::MapPointId::UniqueId mapPointId,
                                       SLAM::ObservationId::UniqueId observationId, const Observation& observation) {
    const uint32_t numItems = mEntries.size();
    const void* block = mEntries.data();
    // An empty pool has no entry to overwrite; the index must not point at
    // the vector's spare element.
    const uint32_t index = mOldestIndex;
    if (!AR_CHECK(block!=0 && index<numItems))
        return;
    ObsCacheStruct& e = mEntries[index];
    // The overwritten key goes from the index wherever it points: a later
    // lookup misses rather than finding patches of another observation.
    if (e.key.isValid())
        mIndex.erase(e.key);
    ++mOldestIndex;
    if (mOldestIndex >= numItems) {
        AR_LOG_INFO("Oldest observation index reached maximum. Wrapping around");
        mOldestIndex = 0;
    }
    e.patches.resize(observation.patches.size());
    for (uint32_t i = 0; i < e.patches.size(); ++i)
        std::memcpy(e.patches[i].data, observation.patches[i].data, sizeof(e.patches[i].data));
    e.key.mapPointId = mapPointId;
    e.key.observationId = observationId;
    mIndex.insert(std::make_pair(e.key, &e));
}

void ObservationCache::dumpCacheStats() const {
    AR_LOG_INFO("VIOMap::obsCache:dumpCacheStats(): Number of observation cache hits in this frame is %d and misses %d",
                int(mCacheHits), int(mCacheMisses));
    AR_LOG_INFO("VIOMap::obsCache:dumpCacheStats(): Total number of observations cached so far is %zu",
                size_t(mIndex.size()));
}

} // namespace VIO
