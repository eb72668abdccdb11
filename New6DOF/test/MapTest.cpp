// The map: component ids, the relocation record, the candidate component and
// the clean-up of old components.
#include "ComponentFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;

TEST(MapIds, TwoMapsDrawFromOneCounter) {
    ComponentFixture f;
    Map other(f.params);
    const int first = other.addNewMapComponent(f.imu.manager)->id;
    // The fixture has already drawn an id from the shared counter, so the other map continues
    // above it instead of starting afresh. Within this map the newest component is the active one.
    EXPECT_GT(first, f.component->id);
    EXPECT_EQ(other.addNewMapComponent(f.imu.manager)->id, first + 1);
    EXPECT_EQ(Map::lastComponentId(), first + 1);
    EXPECT_EQ(other.numComponents(), 2u);
    EXPECT_EQ(other.getActiveMapComp()->id, first + 1);
}

TEST(MapRelocation, OnlyARelationForTheNewestComponentIsStored) {
    ComponentFixture f;
    const MapComponentPtr old = f.component;
    const MapComponentPtr current = f.map.addNewMapComponent(f.imu.manager);
    EXPECT_EQ(f.map.getCandidateMapComp(), current);
    // componentId2 names the component that was active when the relocation ran. Here it is older
    // than both existing ones, so the result is dropped with a log entry and the stored relation
    // stays unset.
    RegisteredComponents stale;
    stale.componentId1 = old->id;
    stale.componentId2 = old->id - 1;
    {
        LogCapture log(Logger::DEBUG);
        f.map.setReloPose(stale);
        EXPECT_TRUE(log.contains("Active component has changed " + std::to_string(stale.componentId2) + " to " +
                                 std::to_string(current->id) + " during relocation."));
    }
    EXPECT_FALSE(f.map.getReloPose().isInit());
    // Now componentId2 matches the active component and the relation is kept. componentId1 then
    // becomes the candidate, which until this point was the active component itself.
    RegisteredComponents relation;
    relation.componentId1 = old->id;
    relation.componentId2 = current->id;
    relation.pose = poseAt(1.0f);
    f.map.setReloPose(relation);
    EXPECT_TRUE(f.map.getReloPose().isInit());
    EXPECT_EQ(f.map.getReloPose().pose.translation()[0], 1.0f);
    EXPECT_EQ(f.map.getCandidateMapComp(), old);
    // The candidate gone: the active component, and no entry is made.
    f.map.components.erase(old->id);
    // The stored relation still names the erased id. The local pointer keeps that object alive,
    // but the lookup goes by the map's own entries and falls back to the active component.
    EXPECT_EQ(f.map.getCandidateMapComp(), current);
    EXPECT_EQ(f.map.numComponents(), 1u);
    f.map.resetReloPose();
    EXPECT_FALSE(f.map.getReloPose().isInit());
}

TEST(MapCleanup, SmallOldComponentsGoLargeOnesLoseTheirWindow) {
    ComponentFixture f;
    TrackerCoreStatistics stats(f.params, "", "");
    // Component A: restarted two keyframes in: at most one inactive keyframe.
    const MapComponentPtr a = f.component;
    f.add(100 * kMs, poseAt(0), nullptr, a.get());
    f.add(200 * kMs, poseAt(0), nullptr, a.get());
    // Component B: five keyframes, a window of two.
    const MapComponentPtr b = f.map.addNewMapComponent(f.imu.manager);
    for (int i = 1; i <= 5; ++i)
        f.add(TimeStamp(i) * 100 * kMs, poseAt(0), nullptr, b.get());
    // Component C, protected as a relocation candidate, and D the active one.
    const MapComponentPtr c = f.map.addNewMapComponent(f.imu.manager);
    f.add(100 * kMs, poseAt(0), nullptr, c.get());
    const MapComponentPtr d = f.map.addNewMapComponent(f.imu.manager);
    f.add(100 * kMs, poseAt(0), nullptr, d.get());
    // With its single keyframe C is as small as A and would go too; being named as componentId1 is
    // what keeps it.
    RegisteredComponents relation;
    relation.componentId1 = c->id;
    relation.componentId2 = d->id;
    f.map.setReloPose(relation);
    // Fixes the numbers used below: B has five keyframes and a window of two, so losing the window
    // leaves 5 - 2 = 3.
    ASSERT_EQ(b->activeWindowSize, 2u);
    LogCapture log(Logger::DEBUG);
    f.map.manageOldMap(f.cameras(), stats, nullptr);
    EXPECT_EQ(f.map.getComponent(a->id), nullptr);
    EXPECT_TRUE(log.contains("Erase component " + std::to_string(a->id) + " with 2 keyframes"));
    ASSERT_EQ(f.map.getComponent(b->id), b);
    EXPECT_EQ(b->numKeyframes(), 3u);
    // With the window size at 0 there is nothing left to strip, which is why the second call below
    // finds B unchanged.
    EXPECT_EQ(b->activeWindowSize, 0u);
    EXPECT_EQ(f.map.getComponent(c->id), c);
    EXPECT_EQ(c->numKeyframes(), 1u);
    EXPECT_EQ(f.map.getActiveMapComp(), d);
    EXPECT_EQ(d->numKeyframes(), 1u);
    // Later calls take nothing more from B.
    f.map.manageOldMap(f.cameras(), stats, nullptr);
    EXPECT_EQ(b->numKeyframes(), 3u);
}

TEST(MapStatistics, FinalComponentStatisticsPerKeyframeAndFeature) {
    ComponentFixture f;
    f.add(100 * kMs);
    f.add(200 * kMs);
    // The feature has entries at both keyframes, so its track length is 2. The four calls below
    // make it visible four times, which gives a track ratio of 2 / 4 = 0.5.
    MapFeaturePtr feat = f.feature({100 * kMs, 200 * kMs});
    feat->debugLogInView();
    feat->debugLogInView();
    feat->debugLogInView();
    feat->debugLogInView();
    TrackerCoreStatistics stats(f.params, "", "");
    f.map.logFinalComponentStats(stats);
    // This value is recorded once per keyframe, hence 2, while the duration is recorded once for
    // the single component: 200 ms - 100 ms = 0.1 s.
    EXPECT_EQ(stats.performanceStats.getTotal("FinalCorrToKF").count, 2);
    EXPECT_EQ(stats.performanceStats.getTotal("MapFeatTrackLength").last, 2.0f);
    EXPECT_EQ(stats.performanceStats.getTotal("MapFeatTimesVisible").last, 4.0f);
    EXPECT_EQ(stats.performanceStats.getTotal("MapFeatTrackRatio").last, 0.5f);
    EXPECT_EQ(stats.performanceStats.getTotal("MapFeatOutliers").last, 0.0f);
    EXPECT_NEAR(stats.performanceStats.getTotal("Duration").last, 0.1f, 1e-6f);
    EXPECT_EQ(stats.performanceStats.getTotal("Duration").count, 1);
}

} // namespace
