#include "SLAM/Mapper/KeyframeRemoverSyncTask.h"

#include "SourceMapFixtures.h"

#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapSlice.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec3F;
using SLAM::Mapper::KeyframeRemoverSyncTask;

struct RecordingListener : SLAM::SourceMapSliceListener {
    void listen(const SLAM::SourceMapSlice& slice) override {
        ++calls;
        keyframes = slice.getKeyframeIds().size();
    }
    void listen(const SLAM::KeyframeIdVector&, const SLAM::MapPointIdVector&) override { ++calls; }
    int calls = 0;
    size_t keyframes = 0;
};

// Keyframes 0 .. n-1 along a corridor, each sharing `shared` points with the
// next (every point seen by two keyframes), and the voter brought up to date.
struct Corridor {
    SLAM::Testing::MapPtr map = SLAM::Testing::newMap();
    std::vector<SLAM::SourceKeyframe::Ptr> k;
    SLAM::Config_Vesk config = SLAM::Testing::testConfig();

    explicit Corridor(int n, int shared = 45) { build(n, shared); }
    // The corridor in a new or just cleared map, after `unseen` points no keyframe observes.
    void build(int n, int shared, int unseen = 0) {
        k.clear();
        for (int j = 0; j < unseen; ++j) SLAM::Testing::addPoint(*map, Vec3F(0.f, 0.f, 9.f));
        for (int i = 0; i < n; ++i) {
            SLAM::Testing::KeyframeRecipe recipe;
            recipe.uid = uint16_t(i);
            recipe.cameraToWorld = SLAM::Testing::poseAt(0.1f * float(i), 0, -5);
            k.push_back(SLAM::Testing::addKeyframe(*map, recipe));
        }
        for (int i = 0; i + 1 < n; ++i)
            for (int j = 0; j < shared; ++j) seenBy(Vec3F(0.1f * float(i) + 0.001f * float(j), 0.01f * float(j), 0.f),
                                                     {i, i + 1});
        map->getMapVoter().update(map.get());
    }
    SLAM::SourceMapPoint& seenBy(const Vec3F& x, std::vector<int> keyframes) {
        SLAM::SourceMapPoint::Ptr p = SLAM::Testing::addPoint(*map, x);
        for (int i : keyframes) SLAM::Testing::observe(*k[size_t(i)], *p);
        return *p;
    }
    // The task's slice set by hand to the given keyframes and all map points.
    void sliceOf(KeyframeRemoverSyncTask& task, std::vector<int> keyframes) {
        task.slice->reset(map.get());
        for (int i : keyframes) task.slice->addKeyframe(k[size_t(i)]->getId());
        for (const auto& p : map->getMapPointSet().getMapPoints()) task.slice->addMapPoint(p->getId());
    }
    bool isCandidate(const KeyframeRemoverSyncTask& task, int i) const {
        for (const SLAM::KeyframeId& id : task.removableKeyframes)
            if (id.getUniqueId() == k[size_t(i)]->getId().getUniqueId())
                return true;
        return false;
    }
};

// Keyframe 3 of a 12-keyframe map observes `count` extra points that have
// `observers` inlier observations each.
TEST(KeyframeRemoverSelection, CriticalAndImportantPointsKeepTheGroup) {
    struct Case {
        int count, observers;
        bool candidate;
    } cases[] = {{5, 3, true}, {6, 3, false}, {12, 4, true}, {13, 4, false}, {30, 5, true}};
    for (const Case& c : cases) {
        Corridor m(12, 6); // corridor points have 2 observers: critical too
        // Only keyframe 3's own points count: take its corridor points away.
        KeyframeRemoverSyncTask task(m.config);
        for (int j = 0; j < c.count; ++j) {
            std::vector<int> who{3};
            for (int o = 1; o < c.observers; ++o) who.push_back(6 + o);
            m.seenBy(Vec3F(5.f + 0.01f * float(j), 1.f, 0.f), who);
        }
        // Corridor points make every keyframe critical (6 shared points of 2
        // observers on each side): keyframe 3 alone is tested with fresh ones.
        for (int side : {2, 4})
            for (const auto& p : m.map->getMapPointSet().getMapPoints())
                if (p->getObservationForKeyframe(m.k[size_t(side)]->getId()) &&
                    p->getObservationForKeyframe(m.k[3]->getId()))
                    p->isValid = false;
        m.sliceOf(task, {0, 3, 8});
        LogCapture log(AR::Common::Logger::INFO);
        task.selectRemovableKeyframes();
        EXPECT_EQ(m.isCandidate(task, 3), c.candidate) << c.count << " x " << c.observers;
        EXPECT_FALSE(m.isCandidate(task, 0)) << "unique id 0 never";
        EXPECT_FALSE(m.isCandidate(task, 8)) << "too young";
        EXPECT_TRUE(log.contains("Not marking keyframe 8 for removal because it isn't old enough"));
    }
}

TEST(KeyframeRemoverSelection, NewestKeyframesUnlessLoadedAndTheSelectionBound) {
    Corridor m(12, 0);
    KeyframeRemoverSyncTask task(m.config);
    m.k[7]->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(~uint64_t(0)); // loaded
    m.sliceOf(task, {1, 6, 7, 11});
    task.selectRemovableKeyframes();
    EXPECT_TRUE(m.isCandidate(task, 1));
    EXPECT_TRUE(m.isCandidate(task, 6)) << "6 + 5 = 11: old enough";
    EXPECT_TRUE(m.isCandidate(task, 7)) << "loaded";
    EXPECT_FALSE(m.isCandidate(task, 11));

    // maxKeyframesInSlice 3: the pass stops after the first candidate.
    m.config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxKeyframesInSlice = 3;
    m.sliceOf(task, {1, 2, 3, 4});
    task.selectRemovableKeyframes();
    EXPECT_EQ(task.removableKeyframes.size(), 1u);
    m.config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxKeyframesInSlice = 32;
    m.sliceOf(task, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    task.selectRemovableKeyframes();
    EXPECT_EQ(task.removableKeyframes.size(), 7u) << "1 .. 6 and the loaded 7: fewer than the bound of 9";
}

// An exclusion beyond every id (the largest unsigned value) leaves only the
// loaded keyframe old enough, in both forms of the selection.
TEST(KeyframeRemoverSelection, AnExclusionBeyondEveryIdLeavesOnlyLoadedKeyframes) {
    Corridor m(12, 0);
    m.config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.numLatestKeyframesExcluded = 0xFFFFFFFFu;
    KeyframeRemoverSyncTask task(m.config);
    m.k[7]->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(~uint64_t(0)); // loaded
    m.sliceOf(task, {1, 6, 7, 11});
    task.selectRemovableKeyframes();
    ASSERT_EQ(task.removableKeyframes.size(), 1u);
    EXPECT_TRUE(m.isCandidate(task, 7));
    task.removableKeyframes.clear();
    task.selectAllKeyframes();
    ASSERT_EQ(task.removableKeyframes.size(), 1u);
    EXPECT_TRUE(m.isCandidate(task, 7));
}

TEST(KeyframeRemoverSelection, TheGroupOfKeyframeZeroStays) {
    Corridor m(12, 0);
    SLAM::KeyframeIdStereoVector secondaries;
    m.k[1]->flags &= ~uint32_t(SLAM::KEYFRAME_PRIMARY);
    secondaries.push_back(m.k[1]->getId());
    ASSERT_TRUE(m.map->addStereoKeyframeGroup(m.k[0]->getId(), secondaries));
    KeyframeRemoverSyncTask task(m.config);
    m.sliceOf(task, {0, 1, 2});
    task.selectRemovableKeyframes();
    EXPECT_FALSE(m.isCandidate(task, 1));
    EXPECT_TRUE(m.isCandidate(task, 2));
}

// A keyframe with N inlier observations and its hand-set tallies.
struct PickCase {
    int inliers;
    int high, low;
    bool removed;
};

TEST(KeyframeRemoverPick, NormalPickKeepsOnlyRedundantCandidates) {
    const PickCase cases[] = {{100, 19, 81, true}, {100, 20, 81, false}, {100, 19, 80, false},
                              {100, 0, 100, true}, {4, 0, 4, false},     {5, 0, 5, true}};
    for (const PickCase& c : cases) {
        Corridor m(30, 0);
        for (int j = 0; j < c.inliers; ++j) m.seenBy(Vec3F(0.01f * float(j), 0, 0), {3});
        KeyframeRemoverSyncTask task(m.config);
        m.sliceOf(task, {3});
        task.removableKeyframes.push_back(m.k[3]->getId());
        auto& d = task.keyframeData[m.k[3]->getId().getUniqueId().get()];
        d.numHighInfoObservns = c.high;
        d.numLowInfoObservns = c.low;
        EXPECT_EQ(task.pickAndRemoveKeyframe(false), c.removed) << c.inliers << " " << c.high << " " << c.low;
        EXPECT_EQ(m.map->getNumKeyframes(), c.removed ? 29u : 30u);
        EXPECT_EQ(task.syncEvent.counting.kfRemover_frameUniqueId, c.removed ? 3 : -1);
    }
}

// Fractions whose bound leaves the int range: 1e30 of N is beyond any
// count, a bound below every count excludes nothing, and a fraction that is
// not a number sets no bound.
TEST(KeyframeRemoverPick, FractionsBeyondTheCountsBoundNothingOrEverything) {
    struct Case {
        float maxHigh, minLow;
        bool removed;
    } cases[] = {{1e30f, 0.8f, true},      {INFINITY, 0.8f, true},  {0.2f, 1e30f, false},
                 {0.2f, -1e30f, true},     {-1e30f, 0.8f, false},   {NAN, 0.8f, true},
                 {0.2f, NAN, true},        {1e30f, -1e30f, true}};
    for (const Case& c : cases) {
        Corridor m(30, 0);
        for (int j = 0; j < 100; ++j) m.seenBy(Vec3F(0.01f * float(j), 0, 0), {3});
        m.config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxFractionHighImpObs = c.maxHigh;
        m.config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.minFractionLowImpObs = c.minLow;
        KeyframeRemoverSyncTask task(m.config);
        m.sliceOf(task, {3});
        task.removableKeyframes.push_back(m.k[3]->getId());
        auto& d = task.keyframeData[m.k[3]->getId().getUniqueId().get()];
        d.numHighInfoObservns = 10;
        d.numLowInfoObservns = 90;
        EXPECT_EQ(task.pickAndRemoveKeyframe(false), c.removed) << c.maxHigh << " " << c.minLow;
    }
}

TEST(KeyframeRemoverPick, MustRemoveScoresAndEqualAverages) {
    Corridor m(30, 0);
    KeyframeRemoverSyncTask task(m.config);
    m.sliceOf(task, {3, 4, 5});
    for (int i : {3, 4, 5}) task.removableKeyframes.push_back(m.k[size_t(i)]->getId());
    // 999 low-information observations weigh less than one high-information one.
    task.keyframeData[3].numLowInfoObservns = 999;
    task.keyframeData[4].numHighInfoObservns = 1;
    task.keyframeData[5].numLowInfoObservns = 1000;
    ASSERT_TRUE(task.pickAndRemoveKeyframe(true));
    EXPECT_FALSE(m.map->getKeyframeSet().getKeyframe(SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(3))));

    // Equal averages: the first entry visited goes.
    task.removableKeyframes.clear();
    task.keyframeData.clear();
    m.sliceOf(task, {6, 7});
    for (int i : {6, 7}) task.removableKeyframes.push_back(m.k[size_t(i)]->getId());
    ASSERT_TRUE(task.pickAndRemoveKeyframe(true));
    const int first = task.kfPairAvgWeights.begin()->first;
    EXPECT_FALSE(m.map->getKeyframeSet().getKeyframe(SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(uint16_t(first)))));
    EXPECT_EQ(m.map->getNumKeyframes(), 28u);
}

TEST(KeyframeRemoverPick, ASecondaryTakesItsWholeGroup) {
    Corridor m(30, 0);
    SLAM::KeyframeIdStereoVector secondaries;
    m.k[11]->flags &= ~uint32_t(SLAM::KEYFRAME_PRIMARY);
    secondaries.push_back(m.k[11]->getId());
    ASSERT_TRUE(m.map->addStereoKeyframeGroup(m.k[10]->getId(), secondaries));
    KeyframeRemoverSyncTask task(m.config);
    m.sliceOf(task, {11});
    task.removableKeyframes.push_back(m.k[11]->getId());
    ASSERT_TRUE(task.pickAndRemoveKeyframe(true));
    EXPECT_EQ(task.syncEvent.counting.kfRemover_frameUniqueId, 10);
    EXPECT_EQ(m.map->getNumKeyframes(), 28u);
    EXPECT_FALSE(task.removeKeyframe(SLAM::KeyframeId::INVALID_UNIQUEID));
}

TEST(KeyframeRemoverSyncTask, MustRemoveAboveTheBudgetAndNotAtIt) {
    for (const int n : {200, 201}) {
        Corridor m(n);
        KeyframeRemoverSyncTask task(m.config);
        RecordingListener listener;
        task.sliceListener = &listener;
        const uint32_t changes = m.map->mapChangeCount;
        LogCapture log(AR::Common::Logger::INFO);
        task.execute(m.map.get());
        const bool must = n > 200;
        EXPECT_EQ(log.contains("KeyframeRemoverSyncTask::execute mustRemove"), must) << n;
        // Every corridor point has two observers: every keyframe is critical,
        // so a must-remove run takes the oldest keyframe.
        EXPECT_EQ(m.map->getNumKeyframes(), uint32_t(must ? n - 1 : n)) << n;
        EXPECT_EQ(task.syncEvent.counting.kfRemover_frameUniqueId, must ? 1 : -1) << n;
        EXPECT_EQ(m.map->mapChangeCount, changes + (must ? 1 : 0)) << n;
        EXPECT_TRUE(log.contains(must ? "- did remove a keyframe" : "- did NOT remove a keyframe")) << n;
        EXPECT_EQ(listener.calls, 1) << n;
        EXPECT_TRUE(task.slice->getKeyframeIds().empty()) << "emptied after the run";
    }
}

TEST(KeyframeRemoverSyncTask, SmallMapsAreScoredButKeepEveryKeyframe) {
    Corridor m(10);
    m.config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.numLatestKeyframesExcluded = 0;
    KeyframeRemoverSyncTask task(m.config);
    RecordingListener listener;
    task.sliceListener = &listener;
    LogCapture log(AR::Common::Logger::INFO);
    task.execute(m.map.get());
    EXPECT_EQ(m.map->getNumKeyframes(), 10u);
    EXPECT_GT(task.syncEvent.counting.kfRemover_numFramesProcessed, 0);
    EXPECT_EQ(size_t(task.syncEvent.counting.kfRemover_numFramesProcessed), listener.keyframes)
        << "every slice keyframe is a candidate";
    EXPECT_FALSE(task.keyframeData.empty()) << "statistics updated";
    EXPECT_FALSE(task.mapPointData.empty());
    EXPECT_TRUE(log.contains("- did NOT remove a keyframe"));
    EXPECT_EQ(listener.calls, 1);
}

// The records of points that have left the map go at the next run; those of
// points still in it stay.
TEST(KeyframeRemoverSyncTask, RecordsOfPointsThatLeftTheMapAreFreed) {
    Corridor m(10);
    m.config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.numLatestKeyframesExcluded = 0;
    KeyframeRemoverSyncTask task(m.config);
    task.execute(m.map.get());
    const size_t before = task.mapPointData.size();
    ASSERT_GT(before, 3u);
    std::vector<unsigned int> gone;
    for (const auto& entry : task.mapPointData)
        if (gone.size() < 3)
            gone.push_back(entry.first);
    for (const unsigned int uid : gone)
        ASSERT_TRUE(m.map->removeMapPoint(SLAM::MapPointId(SLAM::MapPointId::UniqueId(uid))));
    task.execute(m.map.get());
    for (const unsigned int uid : gone) EXPECT_EQ(task.mapPointData.count(uid), 0u) << uid;
    EXPECT_EQ(task.mapPointData.size(), before - gone.size());
    for (const auto& entry : task.mapPointData)
        EXPECT_NE(m.map->getMapPointSet().getMapPoint(SLAM::MapPointId(SLAM::MapPointId::UniqueId(entry.first))),
                  nullptr);
}

// A removal that leaves points without any observation takes them out of the
// map, with the remover's records of them and the voter's digest of them, and
// raises the map's revision; one that leaves every point a sighting changes
// neither (points seen by no keyframe at all are not touched either).
TEST(KeyframeRemoverSyncTask, PointsThatOnlyTheRemovedGroupSawGoWithTheirRecords) {
    Corridor m(10);
    m.config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.numLatestKeyframesExcluded = 0;
    std::vector<AR::Common::UUID> lone;
    std::vector<unsigned int> loneIds;
    for (int j = 0; j < 4; ++j) {
        const SLAM::SourceMapPoint& p = m.seenBy(Vec3F(0.4f + 0.002f * float(j), 0.3f, 0.f), {4});
        lone.push_back(p.getUUID());
        loneIds.push_back(p.getId().getUniqueId().get());
    }
    const SLAM::MapPointId unseen = SLAM::Testing::addPoint(*m.map, Vec3F(0.f, 0.f, 9.f))->getId();
    m.map->getMapVoter().update(m.map.get());
    KeyframeRemoverSyncTask task(m.config);
    // The statistics of every point, as a run over the whole corridor keeps them.
    task.releaseRecordsOfGonePoints(*m.map);
    m.sliceOf(task, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    task.selectAllKeyframes();
    task.computeScores();
    for (const unsigned int uid : loneIds) ASSERT_EQ(task.mapPointData.count(uid), 1u) << uid;
    const size_t records = task.mapPointData.size();
    const uint32_t points = m.map->getNumMapPoints(), revision = m.map->getMapRevision();

    // Every point of keyframe 6 is seen by 5 or 7 as well.
    m.sliceOf(task, {6});
    ASSERT_TRUE(task.removeKeyframe(m.k[6]->getId().getUniqueId()));
    EXPECT_EQ(m.map->getNumMapPoints(), points);
    EXPECT_EQ(m.map->getMapRevision(), revision);
    EXPECT_EQ(task.mapPointData.size(), records);

    m.sliceOf(task, {4});
    ASSERT_TRUE(task.removeKeyframe(m.k[4]->getId().getUniqueId()));
    EXPECT_EQ(m.map->getNumMapPoints(), points - 4);
    EXPECT_EQ(m.map->getMapRevision(), revision + 1);
    for (size_t j = 0; j < lone.size(); ++j) {
        EXPECT_EQ(m.map->getMapPointSet().getMapPoint(lone[j]), nullptr) << loneIds[j];
        EXPECT_EQ(task.mapPointData.count(loneIds[j]), 0u) << loneIds[j];
    }
    EXPECT_EQ(task.mapPointData.size(), records - 4) << "the records of the points 3 and 5 share with 4 stay";
    EXPECT_NE(m.map->getMapPointSet().getMapPoint(unseen), nullptr);
    EXPECT_TRUE(m.map->checkIntegrity());

    // The voter's next digest: an entry per point left, none for those that went.
    SLAM::MapVoter::MapPtInfoMap front, next;
    SLAM::MapVoter::KFInfos keyframes;
    SLAM::MapVoter::KeyframeCounts counts;
    AR::Common::Timing timing;
    SLAM::MapVoter::update(m.map.get(), front, next, keyframes, counts, timing);
    EXPECT_EQ(next.size(), size_t(m.map->getNumMapPoints()));
    for (const unsigned int uid : loneIds) EXPECT_EQ(next.count(uid), 0u) << uid;
}

// A cleared map starts its point ids again: the records of the old points
// do not carry over to the new points of the same ids.
TEST(KeyframeRemoverSyncTask, ANewGenerationOfTheMapStartsItsRecordsAfresh) {
    Corridor m(10);
    m.config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.numLatestKeyframesExcluded = 0;
    KeyframeRemoverSyncTask task(m.config);
    task.execute(m.map.get());
    ASSERT_GT(task.mapPointData.size(), 3u);
    m.map->clear();
    m.build(10, 45, 7); // every id now names a point of other keyframes
    task.execute(m.map.get());
    ASSERT_GT(task.mapPointData.size(), 3u);
    for (const auto& entry : task.mapPointData) {
        const SLAM::SourceMapPoint* point =
            m.map->getMapPointSet().getMapPoint(SLAM::MapPointId(SLAM::MapPointId::UniqueId(entry.first)));
        ASSERT_NE(point, nullptr) << entry.first;
        ASSERT_GT(entry.second->keyframeIds.size(), 0u) << entry.first;
        for (const auto& keyframe : entry.second->keyframeIds) {
            ASSERT_LT(size_t(keyframe.get()), m.k.size());
            EXPECT_NE(point->getObservationForKeyframe(m.k[keyframe.get()]->getId()), nullptr)
                << "point " << entry.first << " keyframe " << keyframe.get();
        }
    }
}

// A redundant keyframe in a map above the minimum size: its observations
// repeat the ones of its neighbours from the same distance and direction.
TEST(KeyframeRemoverSyncTask, RedundantKeyframeIsRemovedInANormalRun) {
    Corridor m(30, 0);
    // 60 points seen by keyframes 2 .. 9 (8 inlier observations: neither
    // critical nor important), from nearly the same place.
    for (int j = 0; j < 60; ++j) m.seenBy(Vec3F(0.5f + 0.01f * float(j), 0.02f * float(j % 7), 0.f), {2, 3, 4, 5, 6, 7, 8, 9});
    for (int i = 10; i + 1 < 30; ++i)
        for (int j = 0; j < 45; ++j) m.seenBy(Vec3F(float(i) + 0.01f * float(j), 0, 0), {i, i + 1});
    m.map->getMapVoter().update(m.map.get());
    KeyframeRemoverSyncTask task(m.config);
    task.slice->reset(m.map.get());
    m.sliceOf(task, {2, 3, 4, 5, 6, 7, 8, 9});
    task.selectRemovableKeyframes();
    ASSERT_FALSE(task.removableKeyframes.empty());
    task.computeScores();
    // Eight cameras within a few degrees and the same distance bin: most
    // observations repeat another; one on the far side of a direction-bin
    // border is alone there.
    int low = 0, high = 0;
    for (const SLAM::KeyframeId& id : task.removableKeyframes) {
        const auto& d = task.keyframeData[id.getUniqueId().get()];
        EXPECT_EQ(d.numLowInfoObservns + d.numHighInfoObservns, 60) << id.getUniqueId().get();
        low += d.numLowInfoObservns;
        high += d.numHighInfoObservns;
    }
    EXPECT_GT(low, 4 * high);
    EXPECT_TRUE(task.pickAndRemoveKeyframe(false));
    EXPECT_EQ(m.map->getNumKeyframes(), 29u);
}

TEST(KeyframeRemoverSyncTask, SharpnessOfFlatAndEdgedImages) {
    AR::CV::Image8 flat(AR::Math::Vec2I(16, 24), 100);
    EXPECT_EQ(KeyframeRemoverSyncTask::estimateSharpness(flat), 0.f);
    // A vertical edge of 60 grey levels at column 5, image taller than wide.
    AR::CV::Image8 edge(AR::Math::Vec2I(16, 24), 100);
    for (int y = 0; y < 24; ++y)
        for (int x = 6; x < 16; ++x) edge.pixels()[y * edge.bufferSize()(0) + x] = 160;
    // Pixels of column 5 on rows 0 .. 22 each count 60^2.
    EXPECT_NEAR(KeyframeRemoverSyncTask::estimateSharpness(edge), 60.f / 256.f, 1e-6f);
}

TEST(KeyframeRemoverSyncTask, NameAndFlag) {
    SLAM::Config_Vesk config = SLAM::Testing::testConfig();
    KeyframeRemoverSyncTask task(config);
    EXPECT_STREQ(task.getName(), "KeyframeRemoverSyncTask");
    EXPECT_TRUE(task.isEnabled());
    config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.enabled = false;
    EXPECT_FALSE(task.isEnabled());
}

} // namespace
