// The parts of the source map that other threads reach while the mapper works:
// the id counters (the keyframe creator draws keyframe ids on its own thread)
// and the anchor list (a mapping bridge copies it from its thread).
#include "SLAM/SourceMap.h"

#include "SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;

TEST(SourceMapThreads, FourThreadsDrawDistinctIdsFromBothSetsOfTwoMaps) {
    MapPtr maps[2] = {newMap(), newMap()};
    constexpr int kThreads = 4, kEach = 300;
    struct Drawn {
        std::vector<unsigned> keyframeIds, mapPointIds;
        std::vector<AR::Common::UUID> uuids;
    };
    std::vector<Drawn> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            SourceMap& map = *maps[t % 2];
            for (int i = 0; i < kEach; ++i) {
                if (i % 3 == 0) {
                    for (const auto id : map.getKeyframeSet().getUniqueIds(2)) drawn[t].keyframeIds.push_back(id.get());
                } else {
                    drawn[t].keyframeIds.push_back(map.getKeyframeSet().getUniqueId().get());
                }
                auto p = map.getMapPointSet().createMapPoint(0, -1, false, true);
                drawn[t].mapPointIds.push_back(p->getId().getUniqueId().get());
                drawn[t].uuids.push_back(p->getUUID());
            }
        });
    for (auto& th : threads) th.join();
    for (int m = 0; m < 2; ++m) {
        std::set<unsigned> keyframeIds, mapPointIds;
        size_t total = 0;
        for (int t = m; t < kThreads; t += 2) {
            keyframeIds.insert(drawn[t].keyframeIds.begin(), drawn[t].keyframeIds.end());
            mapPointIds.insert(drawn[t].mapPointIds.begin(), drawn[t].mapPointIds.end());
            total += drawn[t].mapPointIds.size();
        }
        EXPECT_EQ(mapPointIds.size(), total);
        for (unsigned id : mapPointIds) EXPECT_EQ(id % 2, 1u);
        // Every keyframe id from 0 up was handed out once.
        EXPECT_EQ(keyframeIds.size(), size_t(*keyframeIds.rbegin()) + 1);
        EXPECT_EQ(maps[m]->getKeyframeSet().getUniqueIdCounter(), keyframeIds.size());
    }
    std::set<AR::Common::UUID> uuids;
    for (const auto& d : drawn) uuids.insert(d.uuids.begin(), d.uuids.end());
    EXPECT_EQ(uuids.size(), size_t(kThreads * kEach));
}

// The map-point set's observation pool is taken from and given back to on any
// thread: no record is held by two threads at once, and every record comes
// from the pool's blocks (three blocks' worth are held at the end).
TEST(SourceMapThreads, ObservationPoolRecordsAreTakenAndReturnedFromFourThreads) {
    MapPtr map = newMap();
    SourceMapPointSet& pool = map->getMapPointSet();
    constexpr int kThreads = 4, kRounds = 2000, kHeld = 3 * 16384 / kThreads;
    std::vector<std::vector<SourceMapPoint::Observation*>> held(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<SourceMapPoint::Observation*> mine;
            for (int i = 0; i < kRounds; ++i) {
                SourceMapPoint::Observation* o = pool.get();
                // A record held by another thread would carry its mark.
                EXPECT_EQ(o->inverseDepth, 0.f);
                o->inverseDepth = float(t + 1);
                mine.push_back(o);
                if (i % 3 == 2) {
                    mine.front()->inverseDepth = 0.f;
                    pool.release(mine.front());
                    mine.erase(mine.begin());
                }
            }
            while (int(mine.size()) < kHeld) {
                mine.push_back(pool.get());
                mine.back()->inverseDepth = float(t + 1);
            }
            held[t] = mine;
        });
    for (auto& th : threads) th.join();
    std::set<SourceMapPoint::Observation*> all;
    for (int t = 0; t < kThreads; ++t)
        for (SourceMapPoint::Observation* o : held[t]) {
            EXPECT_TRUE(all.insert(o).second);
            EXPECT_EQ(o->inverseDepth, float(t + 1));
        }
    EXPECT_EQ(all.size(), size_t(kThreads * kHeld));
    EXPECT_EQ(pool.getNumObservationBlocks(), 3u);
}

TEST(SourceMapThreads, AnchorsAreCopiedWhileTheMapperUpdatesAndReplacesThem) {
    MapPtr map = newMap();
    KeyframeRecipe recipe;
    auto k = addKeyframe(*map, recipe);
    auto p = addPoint(*map, AR::Math::Vec3F(0, 0, 2));
    observe(*k, *p);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(map->addAnchor(SourceAnchor::Ptr(new SourceAnchor(
            Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(float(i), 0, 1)), SourceAnchor::createUniqueId(), *map))));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        size_t copies = 0;
        while (!done.load() || copies == 0) {
            const auto list = map->getAnchorsCopy();
            for (const auto& a : list) {
                EXPECT_TRUE(a->getReferenceKeyframe());
                EXPECT_EQ(a->getRefCount(), 1);
            }
            copies += list.size() + (map->getNumAnchors() > 0 ? 1 : 0);
        }
    });
    for (int round = 0; round < 200; ++round) {
        // The mapper moves the keyframe under its exclusive access, then lets the anchors follow.
        k->setInversePose(Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(0.001f * round, 0, 0)));
        ++k->revision;
        map->incMapRev("thread test", false);
        map->updateAnchors();
        const auto first = map->getAnchorsCopy();
        if (!first.empty() && round % 2 == 0) {
            map->removeAnchor(first[0]->getId());
            ASSERT_TRUE(map->addAnchor(SourceAnchor::Ptr(new SourceAnchor(*first[0]))));
        }
        map->reanchorAnchors();
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(map->getNumAnchors(), 5u);
}

} // namespace
