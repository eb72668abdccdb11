// The observation cache against a plain model of a ring of keyed entries
// with a first-store-wins index, plus the hash and the sizing rules.
#include "VIO/ObservationCache.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace VIO {
namespace {

using AR::Common::Testing::LogCapture;

using MapPointUid = SLAM::MapPointId::UniqueId;
using ObservationUid = SLAM::ObservationId::UniqueId;

// Three patches whose every pixel carries the stamp (level added), so a hit
// shows which store filled the entry.
Observation stampedObservation(uint8_t stamp, uint32_t levels = 3) {
    // Level l is filled with stamp + l, cut to 8 bits: a stamp of 9 gives patches of 9, 10 and 11.
    Observation o;
    o.patches.resize(levels);
    for (uint32_t l = 0; l < levels; ++l)
        for (auto& p : o.patches[l].data) p = uint8_t(stamp + l);
    return o;
}

// What the cache must do, written the obvious way.
struct CacheModel {
    using Key = std::pair<uint32_t, uint32_t>;
    // All entries start with the invalid key, which store takes to mean that there is nothing to
    // evict. The capacity must be above zero, since store divides by it.
    explicit CacheModel(uint32_t capacity) : keys(capacity, invalid()), stamps(capacity, 0) {}
    static Key invalid() { return Key(MapPointUid(SLAM::MapPointId::INVALID_UNIQUEID).get(), 0xFFFFu); }

    // The entry at oldest is evicted, the ring moves on, and then the new key is written and
    // indexed. Eviction must precede the insertion: storing a key over its own old entry would
    // otherwise lose the new index record.
    void store(const Key& key, uint8_t stamp) {
        const uint32_t e = oldest;
        // The erase goes by key, not by entry. If a key was stored in entries 0 and 1, the index
        // names entry 0; overwriting entry 0 makes the key unfindable although entry 1 still holds
        // it.
        if (keys[e] != invalid()) index.erase(keys[e]);
        oldest = (oldest + 1) % uint32_t(keys.size());
        keys[e] = key;
        stamps[e] = stamp;
        index.emplace(key, e); // an existing key keeps its entry
    }
    // The stamp of the entry found, or -1.
    int find(const Key& key) {
        const auto it = index.find(key);
        if (it == index.end()) {
            ++misses;
            return -1;
        }
        ++hits;
        return stamps[it->second];
    }
    // Keys and stamps stay in the ring. A later store over such an entry still erases its old key
    // from the index, even if that key was stored again elsewhere after the clear.
    void clear() {
        index.clear();
        oldest = 0;
        hits = misses = 0;
    }

    std::vector<Key> keys;
    std::vector<uint8_t> stamps;
    std::map<Key, uint32_t> index;
    uint32_t oldest = 0;
    uint32_t hits = 0, misses = 0;
};

// Returns -1 for a miss, the value CacheModel::find uses, so the two compare directly. An entry
// without exactly three patches gives -2, which matches neither a miss nor a stamp.
int stampOf(const ObservationCache::ObsCacheStruct* e) {
    if (!e) return -1;
    return e->patches.size() == 3 ? int(e->patches[0].data[0]) : -2;
}

TEST(ObservationCacheTest, InitSizesPoolInBlocksOf1024) {
    const struct {
        uint32_t blocks;
        uint32_t capacity;
        bool enabled;
    } cases[] = {{0, 0, false}, {1, 1024, true}, {10, 10240, true}};
    for (const auto& c : cases) {
        ObservationCache cache;
        cache.init(c.blocks);
        EXPECT_EQ(cache.capacity(), c.capacity) << c.blocks;
        EXPECT_EQ(cache.isEnabled(), c.enabled) << c.blocks;
        EXPECT_EQ(cache.getOldestIndex(), 0u);
        // Every entry starts empty: invalid key, no patches.
        for (uint32_t i = 0; i < cache.capacity(); i += 511) {
            // The step of 511 samples entries 0, 511 and 1022 of a block, and the loop does not
            // run at all for a capacity of zero.
            EXPECT_FALSE(cache.entry(i).key.isValid());
            EXPECT_TRUE(cache.entry(i).patches.empty());
        }
    }
}

// Counts whose entries no 32-bit capacity holds: the shift wrapped to a small
// or empty pool that still claimed to be on.
TEST(ObservationCacheTest, InitWithMoreBlocksThanACapacityHoldsLeavesCacheOff) {
    // In 32 bits, 2^22 blocks of 1024 entries come to 2^32, which wraps to 0, and one block more
    // wraps to 1024.
    const uint32_t blocks[] = {1u << 22, (1u << 22) + 1, UINT32_MAX};
    for (const uint32_t b : blocks) {
        ObservationCache cache;
        // The cache is switched on first, so that the refused call has to turn a working pool off
        // and not merely leave an empty one alone.
        cache.init(1);
        LogCapture log;
        cache.init(b);
        EXPECT_FALSE(cache.isEnabled()) << b;
        EXPECT_EQ(cache.capacity(), 0u) << b;
        EXPECT_TRUE(log.contains("numObsCacheBlocks")) << b;
        // A lookup after the refused init must still be answered with a plain miss.
        EXPECT_EQ(cache.findObsInCache(MapPointUid(1), ObservationUid(0)), nullptr) << b;
    }
}

TEST(ObservationCacheTest, InitAgainForgetsWhatWasCached) {
    ObservationCache cache;
    cache.init(1);
    cache.storeInObsCache(MapPointUid(3), ObservationUid(1), stampedObservation(9));
    // A larger pool is a new block: the old entries' addresses are gone.
    cache.init(3);
    // Three blocks of 1024 entries.
    EXPECT_EQ(cache.capacity(), 3072u);
    EXPECT_EQ(cache.findObsInCache(MapPointUid(3), ObservationUid(1)), nullptr);
    EXPECT_EQ(cache.numCached(), 0u);
    // The same key with another stamp: finding 11 shows that the new store was indexed and that
    // nothing of the 9 came through the second init.
    cache.storeInObsCache(MapPointUid(3), ObservationUid(1), stampedObservation(11));
    EXPECT_EQ(stampOf(cache.findObsInCache(MapPointUid(3), ObservationUid(1))), 11);
}

TEST(ObservationCacheTest, EmptyPoolMissesEveryLookupAndRefusesStores) {
    ObservationCache cache;
    cache.init(0);
    // Lookups on an empty pool are counted as misses like others, so the statistics read the same
    // with the cache off.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(cache.findObsInCache(MapPointUid(i), ObservationUid(0)), nullptr);
    EXPECT_EQ(cache.getCacheMisses(), 5u);
    EXPECT_EQ(cache.getCacheHits(), 0u);

    LogCapture log;
    cache.storeInObsCache(MapPointUid(1), ObservationUid(0), stampedObservation(7));
    EXPECT_TRUE(log.contains("block!=0 && index<numItems"));
    EXPECT_EQ(cache.findObsInCache(MapPointUid(1), ObservationUid(0)), nullptr);
    EXPECT_EQ(cache.numCached(), 0u);
}

TEST(ObservationCacheTest, StoreThenFindCopiesPatchBytes) {
    ObservationCache cache;
    cache.init(1);
    Observation o = stampedObservation(40);
    o.patches[1].at(17, 17) = 201; // a pixel of its own in the last byte of level 1
    cache.storeInObsCache(MapPointUid(12), ObservationUid(3), o);
    const auto* e = cache.findObsInCache(MapPointUid(12), ObservationUid(3));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->patches.size(), 3u);
    for (uint32_t l = 0; l < 3; ++l)
        EXPECT_EQ(0, std::memcmp(e->patches[l].data, o.patches[l].data, sizeof(o.patches[l].data))) << l;
    // The same map point under another observation id is another key.
    EXPECT_EQ(cache.findObsInCache(MapPointUid(12), ObservationUid(4)), nullptr);
    // So far there was one lookup under observation 3, which hit, and one under observation 4,
    // which missed.
    EXPECT_EQ(cache.getCacheHits(), 1u);
    EXPECT_EQ(cache.getCacheMisses(), 1u);

    // Fewer levels are kept as they are.
    cache.storeInObsCache(MapPointUid(13), ObservationUid(0), stampedObservation(9, 1));
    const auto* one = cache.findObsInCache(MapPointUid(13), ObservationUid(0));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->patches.size(), 1u);
}

TEST(ObservationCacheTest, RingWrapsAtCapacityAndEvictsEntryZerosKey) {
    ObservationCache cache;
    cache.init(1);
    const uint32_t c = cache.capacity();
    // Stores 1023 of 1024 entries and leaves the ring on its last one. The stamps repeat after
    // 256, which does no harm because they are not read here.
    for (uint32_t i = 0; i + 1 < c; ++i)
        cache.storeInObsCache(MapPointUid(100 + i), ObservationUid(0), stampedObservation(uint8_t(i)));
    EXPECT_EQ(cache.getOldestIndex(), c - 1);
    {
        LogCapture log(AR::Common::Logger::INFO);
        // This store fills entry 1023 and brings the ring back to 0. Wrapping evicts nothing by
        // itself, so key 100 in entry 0 is still found afterwards.
        cache.storeInObsCache(MapPointUid(100 + c - 1), ObservationUid(0), stampedObservation(1));
        EXPECT_EQ(log.count("Oldest observation index reached maximum. Wrapping around"), 1u);
    }
    EXPECT_EQ(cache.getOldestIndex(), 0u);
    EXPECT_NE(cache.findObsInCache(MapPointUid(100), ObservationUid(0)), nullptr);
    // The next store overwrites entry 0: its old key is gone, the new one is there.
    cache.storeInObsCache(MapPointUid(5000), ObservationUid(2), stampedObservation(77));
    EXPECT_EQ(cache.findObsInCache(MapPointUid(100), ObservationUid(0)), nullptr);
    EXPECT_EQ(stampOf(cache.findObsInCache(MapPointUid(5000), ObservationUid(2))), 77);
    // One key went out and one came in, so the count stays at the capacity.
    EXPECT_EQ(cache.numCached(), size_t(c));
    EXPECT_EQ(cache.getOldestIndex(), 1u);
}

TEST(ObservationCacheTest, DuplicateStoreKeepsLookupOnOlderEntry) {
    ObservationCache cache;
    cache.init(1);
    cache.storeInObsCache(MapPointUid(8), ObservationUid(1), stampedObservation(10));
    cache.storeInObsCache(MapPointUid(8), ObservationUid(1), stampedObservation(20));
    // The second store takes entry 1 and advances the ring to 2, but the index keeps pointing to
    // entry 0. Lookups therefore return 10, and the number of keys is 1, not 2.
    EXPECT_EQ(stampOf(cache.findObsInCache(MapPointUid(8), ObservationUid(1))), 10);
    EXPECT_EQ(cache.numCached(), 1u);
    EXPECT_EQ(cache.getOldestIndex(), 2u);
}

TEST(ObservationCacheTest, ClearForgetsEveryKeyAndRestartsRing) {
    ObservationCache cache;
    cache.init(1);
    for (uint32_t i = 0; i < 10; ++i)
        cache.storeInObsCache(MapPointUid(i), ObservationUid(i), stampedObservation(uint8_t(i)));
    // One hit is counted before clear, so that the zero below shows a reset and not just an unused
    // counter.
    cache.findObsInCache(MapPointUid(3), ObservationUid(3));
    cache.clear();
    EXPECT_EQ(cache.getCacheHits(), 0u);
    EXPECT_EQ(cache.getOldestIndex(), 0u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(cache.findObsInCache(MapPointUid(i), ObservationUid(i)), nullptr);
    // Misses are the ten failed lookups since clear.
    EXPECT_EQ(cache.getCacheMisses(), 10u);
    cache.storeInObsCache(MapPointUid(42), ObservationUid(0), stampedObservation(5));
    EXPECT_EQ(cache.getOldestIndex(), 1u);
    EXPECT_EQ(stampOf(cache.findObsInCache(MapPointUid(42), ObservationUid(0))), 5);
}

TEST(ObservationCacheTest, InitCacheStatsResetsCountersOnly) {
    ObservationCache cache;
    cache.init(1);
    cache.storeInObsCache(MapPointUid(1), ObservationUid(1), stampedObservation(3));
    cache.findObsInCache(MapPointUid(1), ObservationUid(1));
    // One hit and one miss, so both counters are above zero when they are reset.
    cache.findObsInCache(MapPointUid(2), ObservationUid(1));
    cache.initCacheStats();
    EXPECT_EQ(cache.getCacheHits(), 0u);
    EXPECT_EQ(cache.getCacheMisses(), 0u);
    EXPECT_NE(cache.findObsInCache(MapPointUid(1), ObservationUid(1)), nullptr);
}

TEST(ObservationCacheTest, HashIsFnv1aOverIdThenObservationBytes) {
    // One FNV-1a step: xor first, then multiply by the prime. The unsigned arithmetic wraps modulo
    // 2^32, which the hash depends on.
    const auto step = [](uint32_t h, uint32_t v) { return (h ^ v) * 16777619u; };
    const struct {
        uint32_t mapPoint;
        uint16_t observation;
    } keys[] = {{0, 0}, {1, 0}, {0x12345678u, 0x0001}, {0x12345678u, 0x0101}, {0xFFFFFFFEu, 0xABCD}};
    ObservationCache::ObservationHash hash;
    for (const auto& k : keys) {
        ObservationCache::ObsCacheStruct::Key key;
        key.mapPointId = MapPointUid(k.mapPoint);
        key.observationId = ObservationUid(k.observation);
        // The map point id goes in as one 32-bit value, not byte by byte; the observation id
        // follows as low byte and then high byte. For 0x12345678 and 0xABCD the steps take
        // 0x12345678, 0xCD and 0xAB.
        const uint32_t expected = step(step(step(2166136261u, k.mapPoint), k.observation & 0xFFu), k.observation >> 8);
        EXPECT_EQ(hash(key), expected) << k.mapPoint << " " << k.observation;
    }
    // Keys that differ only in the observation's high byte hash apart.
    ObservationCache::ObsCacheStruct::Key a, b;
    a.mapPointId = b.mapPointId = MapPointUid(7);
    // Both ids share the low byte 0x05 and differ in 0x01 against 0x02, so a hash that dropped the
    // high byte would give equal values.
    a.observationId = ObservationUid(0x0105);
    b.observationId = ObservationUid(0x0205);
    EXPECT_NE(hash(a), hash(b));
}

TEST(ObservationCacheTest, RandomStoresAndFindsMatchModel) {
    // A small pool and few keys: wraps, evictions, duplicates and clears all happen.
    ObservationCache cache;
    cache.init(1);
    CacheModel model(cache.capacity());
    std::mt19937 rng(4242);
    // There are 1501 * 4 = 6004 possible keys for 1024 entries. Out of 1000 draws, on average 2
    // clear, 448 store and 550 look up.
    std::uniform_int_distribution<uint32_t> mapPoint(0, 1500), observation(0, 3), action(0, 999);
    uint8_t stamp = 0;
    for (int step = 0; step < 40000; ++step) {
        const uint32_t a = action(rng);
        // Drawn on each step, even when it clears, so the number of random values used does not
        // depend on the action taken.
        const uint32_t mp = mapPoint(rng), ob = observation(rng);
        if (a < 2) {
            cache.clear();
            model.clear();
        } else if (a < 450) {
            // Wraps after 255. Neighbouring stores still differ, so a lookup that finds the wrong
            // copy of a recent duplicate shows up.
            ++stamp;
            cache.storeInObsCache(MapPointUid(mp), ObservationUid(uint16_t(ob)), stampedObservation(stamp));
            model.store({mp, ob}, stamp);
        } else {
            const int expected = model.find({mp, ob});
            ASSERT_EQ(stampOf(cache.findObsInCache(MapPointUid(mp), ObservationUid(uint16_t(ob)))), expected)
                << "step " << step;
        }
        // Ring position and key count are compared after each step, so a divergence is reported
        // where it begins and not at a much later lookup.
        ASSERT_EQ(cache.getOldestIndex(), model.oldest) << "step " << step;
        ASSERT_EQ(cache.numCached(), model.index.size()) << "step " << step;
    }
    // The model resets its counters on clear, so these totals cover the steps since the last
    // clear.
    EXPECT_EQ(cache.getCacheHits(), model.hits);
    EXPECT_EQ(cache.getCacheMisses(), model.misses);
}

TEST(ObservationCacheTest, DumpCacheStatsLogsCountsAtInfo) {
    ObservationCache cache;
    cache.init(1);
    cache.storeInObsCache(MapPointUid(1), ObservationUid(0), stampedObservation(1));
    cache.storeInObsCache(MapPointUid(2), ObservationUid(0), stampedObservation(2));
    cache.findObsInCache(MapPointUid(1), ObservationUid(0));
    cache.findObsInCache(MapPointUid(9), ObservationUid(0));
    cache.findObsInCache(MapPointUid(8), ObservationUid(0));
    LogCapture log(AR::Common::Logger::INFO);
    cache.dumpCacheStats();
    // One key was found and two were not, while the number cached counts the two stored keys.
    EXPECT_TRUE(log.contains("Number of observation cache hits in this frame is 1 and misses 2"));
    EXPECT_TRUE(log.contains("Total number of observations cached so far is 2"));
}

} // namespace
} // namespace VIO
