/*
 * Checks how MapGraph weighs the links between keyframes and which neighbours it selects for a
 * master. In observation mode a weight is the number of points two keyframes share; in ICP mode it
 * is a score from overlapping feature centres. Lists are built when they are asked for and kept
 * for the current map revision, so a test that changes a map after a query raises the revision or
 * clears the graph to see the change. ICP mode also needs a revision above 0 before it builds
 * anything.
 */
#include "SLAM/MapGraph.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec3F;
using SLAM::MapGraph;
using SLAM::Pose;
using namespace SLAM::Testing;

using Pairs = std::vector<std::pair<int, int>>;
using EdgeList = std::vector<std::vector<int>>; // {from, to, weight}

// Turns the entries into plain pairs, so a comparison covers both their order and their weights.
Pairs pairsOf(const MapGraph::NeighborsList& list) {
    Pairs pairs;
    for (const auto& entry : list)
        pairs.emplace_back(entry.first, entry.second);
    return pairs;
}

// A missing list and an empty one both come back empty; tests that care about the difference
// compare the pointer itself.
EdgeList edgesOf(const AR::Common::ArrayView<MapGraph::Edge>* view) {
    EdgeList edges;
    if (view)
        for (const MapGraph::Edge& e : *view)
            edges.push_back({e.fromKfId, e.toKfId, e.weight});
    return edges;
}

// A map with its own configuration record, so that a test can switch the
// graph's mode.
struct GraphMap {
    // Comes before the map, which is created from it and goes on following it: setICPMode takes
    // effect on a map that already exists.
    SLAM::Config_Vesk config = testConfig();
    SLAM::SourceMap* map = SLAM::SourceMap::create(config, nullptr);
    SLAM::CameraVectorPtr rig = stereoRig();

    // The map is a raw pointer owned here. The destructor's body runs before the members are
    // destroyed, so the configuration and the rig outlive the map.
    ~GraphMap() { SLAM::SourceMap::destroy(map); }

    const MapGraph& graph() const { return map->getMapGraph(); }
    MapGraph& graph() { return map->getMapGraph(); }

    void setICPMode(bool enabled, bool standalone) {
        config.SLAM.Tracker.MapTracker.ICPKeyframeTracker.enabled = enabled;
        config.SLAM.Tracker.MapTracker.ICPKeyframeTracker.standaloneEnabled = standalone;
    }

    SLAM::SourceKeyframe::Ptr keyframe(unsigned short uid, const Pose& cameraToWorld = Pose()) {
        KeyframeRecipe recipe;
        recipe.uid = uid;
        recipe.cameraToWorld = cameraToWorld;
        recipe.camera = keyframeCamera(rig, 0);
        return addKeyframe(*map, recipe);
    }

    // n new points seen by every keyframe given.
    void sharedPoints(int n, std::vector<SLAM::SourceKeyframe*> keyframes) {
        // Positions repeat after 7 x 5 = 35 points, which is harmless because weights count
        // observations and not places. Each call makes new points, so calls for the same pair add
        // up.
        for (int i = 0; i < n; ++i) {
            SLAM::SourceMapPoint::Ptr p = addPoint(*map, Vec3F(0.1f * float(i % 7), 0.05f * float(i % 5), 4.f));
            for (SLAM::SourceKeyframe* k : keyframes)
                observe(*k, *p);
        }
    }
};

// The example: K with 40 inlier observations, L and M sharing 5 each with it
// (M with the larger unique id), N sharing none.
struct Example : GraphMap {
    // Initialised in this order after the base, so the map exists by the time the first keyframe
    // is added.
    SLAM::SourceKeyframe::Ptr K = keyframe(20), L = keyframe(21), M = keyframe(22), N = keyframe(23);

    Example() {
        // Own weights follow from the sums: K has 5 + 5 + 30 = 40, L has 5 + 8 = 13, M has 5 and N
        // has 8.
        sharedPoints(5, {K.get(), L.get()});
        sharedPoints(5, {K.get(), M.get()});
        sharedPoints(30, {K.get()});
        sharedPoints(8, {L.get(), N.get()});
    }
};

// ---- observation mode

TEST(MapGraphObservations, KeyframesListHoldsEveryKeyframeHeaviestFirst) {
    // Equal weights are ordered by the smaller id, so 21 comes before 22, and N stays in the list
    // with weight 0.
    Example e;
    EXPECT_EQ(edgesOf(e.graph().getNeighbors(20)),
              (EdgeList{{20, 20, 40}, {20, 21, 5}, {20, 22, 5}, {20, 23, 0}}));
    // Revision 0 builds too in this mode.
    EXPECT_EQ(e.map->getMapRevision(), 0u);
}

TEST(MapGraphObservations, SelectionIsAPrefixFollowedByTheMaster) {
    Example e;
    const float nan = std::nanf("");
    // Neighbours are taken from the front of the sorted list until one limit stops them, and the
    // master is added last without counting: a maximum of 2 gives three entries. The ratio is
    // applied to the master's own weight of 40. With a negative count and neither weight limit
    // set, the result is empty.
    struct Case {
        int maxNeighbors, minWeight;
        float ratio;
        Pairs expected;
    } const cases[] = {
        {15, 10, 0.1f, {{20, 40}}},                           // the first neighbour already weighs less than 10
        {-1, 0, 0.f, {}},                                     // no limit at all
        {-1, 0, nan, {}},                                     // a NaN ratio is no limit
        {1, 0, 0.f, {{21, 5}, {20, 40}}},                     // count 1
        {0, 0, 0.f, {{20, 40}}},                              // count 0: the master alone
        {2, 0, 0.f, {{21, 5}, {22, 5}, {20, 40}}},
        {10, 0, 0.f, {{21, 5}, {22, 5}, {23, 0}, {20, 40}}}, // zero weights are neighbours too
        {-1, 1, 0.f, {{21, 5}, {22, 5}, {20, 40}}},
        {-1, 6, 0.f, {{20, 40}}},
        {-1, 0, 0.13f, {{21, 5}, {22, 5}, {20, 40}}},         // 40 x 0.13 = 5.2 truncates to 5
        {-1, 0, 0.15f, {{20, 40}}},                           // 6
        {-1, 0, 1e30f, {{20, 40}}},                           // a threshold beyond int32 stops at once
    };
    for (const Case& c : cases) {
        MapGraph::NeighborsList out;
        out.push_back({99, 99}); // emptied first
        e.graph().getConnectivityMap(20, c.maxNeighbors, c.minWeight, c.ratio, out);
        EXPECT_EQ(pairsOf(out), c.expected) << c.maxNeighbors << " " << c.minWeight << " " << c.ratio;
    }
}

TEST(MapGraphObservations, OneListAtATime) {
    Example e;
    // Stored as values, since asking for another keyframe's list replaces the one kept in this
    // mode.
    const EdgeList listOfK = edgesOf(e.graph().getNeighbors(20));
    // L: 5 with K, 8 with N, its own 13.
    EXPECT_EQ(edgesOf(e.graph().getNeighbors(21)), (EdgeList{{21, 21, 13}, {21, 23, 8}, {21, 20, 5}, {21, 22, 0}}));
    EXPECT_EQ(e.graph().getNeighbors(21), e.graph().getNeighbors(21)); // the same entry again
    EXPECT_EQ(edgesOf(e.graph().getNeighbors(20)), listOfK);            // rebuilt
}

TEST(MapGraphObservations, CacheHoldsUntilTheRevisionChangesOrTheGraphIsCleared) {
    Example e;
    // Leaves revision 0 first, so that the checks below are about a list kept for a raised
    // revision.
    e.map->incMapRev("test", false);
    EXPECT_EQ(edgesOf(e.graph().getNeighbors(20))[1], (std::vector<int>{20, 21, 5}));
    // Three more shared points would make the weight 8, but the kept list still says 5 until the
    // revision is raised.
    e.sharedPoints(3, {e.K.get(), e.L.get()}); // no revision raised
    EXPECT_EQ(edgesOf(e.graph().getNeighbors(20))[1], (std::vector<int>{20, 21, 5}));
    e.map->incMapRev("test", false);
    EXPECT_EQ(edgesOf(e.graph().getNeighbors(20))[1], (std::vector<int>{20, 21, 8}));

    e.sharedPoints(2, {e.K.get(), e.L.get()});
    e.graph().clear(); // rebuilds although the revision is unchanged and not 0
    EXPECT_EQ(edgesOf(e.graph().getNeighbors(20))[1], (std::vector<int>{20, 21, 10}));
}

TEST(MapGraphObservations, UnknownKeyframeHasNoList) {
    Example e;
    // An unknown id gives a null pointer and not an empty list, and the selection below copes with
    // that by returning nothing.
    EXPECT_EQ(e.graph().getNeighbors(77), nullptr);
    MapGraph::NeighborsList out;
    e.graph().getConnectivityMap(77, 15, 10, 0.1f, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(edgesOf(e.graph().getNeighbors(20)).size(), 4u);
}

TEST(MapGraphObservations, WholeGraphHoldsEveryKeyframesList) {
    Example e;
    e.graph().populateMapGraph();
    // The index already holds every keyframe, so queries build nothing.
    const auto* k = e.graph().getNeighbors(20);
    const auto* n = e.graph().getNeighbors(23);
    EXPECT_EQ(edgesOf(k), (EdgeList{{20, 20, 40}, {20, 21, 5}, {20, 22, 5}, {20, 23, 0}}));
    // N's own edge is not first: it ties with 21 at weight 8 and the smaller id wins. Code looking
    // for the master's edge therefore has to search the list.
    EXPECT_EQ(edgesOf(n), (EdgeList{{23, 21, 8}, {23, 23, 8}, {23, 20, 0}, {23, 22, 0}}));
    EXPECT_EQ(edgesOf(e.graph().getNeighbors(22)).size(), 4u);
    EXPECT_EQ(e.graph().getNeighbors(20), k);
}

// ---- ICP mode

// 192 feature centres at depth 2 spread over the 640 x 480 image of the
// fixture's pinhole (f 400), the first valid ones of them.
SLAM::ICPFeatures::Ptr features(int valid) {
    SLAM::ICPFeatures::Ptr f(new SLAM::ICPFeatures());
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 16; ++c) {
            // Cell centres are 40 pixels apart, and each is projected back to depth 2: column 0
            // lies at pixel 20, so x = (20 - 320) / 400 x 2 = -1.5.
            const float px = (float(c) + 0.5f) * 40.f, py = (float(r) + 0.5f) * 40.f;
            // Cells are used row by row: 60 valid ones fill three rows of 16 and 12 cells of the
            // fourth. The rest stay in the list as zero vectors, so its length is 192 in each
            // case.
            const bool used = r * 16 + c < valid;
            f->mFeatureCenters.push_back(used ? Vec3F((px - 320.f) / 400.f * 2.f, (py - 240.f) / 400.f * 2.f, 2.f)
                                              : Vec3F(0.f, 0.f, 0.f));
        }
    return f;
}

struct ICPMap : GraphMap {
    ICPMap() { setICPMode(true, true); }
    SLAM::SourceKeyframe::Ptr withFeatures(unsigned short uid, int valid, const Pose& cameraToWorld = Pose()) {
        SLAM::SourceKeyframe::Ptr k = keyframe(uid, cameraToWorld);
        k->icpFeatures = features(valid);
        return k;
    }
};

// Half a turn about y at the same place: what the other cameras see in front of them lies behind
// this one.
const Pose kTurnedAway(AR::Math::SO3<float>::exp(Vec3F(0.f, 3.14159265f, 0.f)), Vec3F(0.f, 0.f, 0.f));

TEST(MapGraphICP, RevisionZeroNeverBuilds) {
    ICPMap m;
    m.withFeatures(1, 192);
    m.withFeatures(2, 192);
    // Both keyframes have full features, so only the revision stands in the way; the tests below
    // raise it before asking.
    EXPECT_EQ(m.graph().getNeighbors(1), nullptr);
    MapGraph::NeighborsList out;
    m.graph().getConnectivityMap(1, 15, 10, 0.1f, out);
    EXPECT_TRUE(out.empty());
}

TEST(MapGraphICP, PositiveOverlapsOnlyBecomeEdgesBothWays) {
    ICPMap m;
    m.withFeatures(1, 192);
    m.withFeatures(2, 192);
    m.withFeatures(3, 192, kTurnedAway); // sees nothing of the others
    m.map->incMapRev("test", false);
    // Keyframes 1 and 2 share a pose, so all 192 centres overlap. Pairs without overlap are left
    // out here, while observation mode lists them with weight 0.
    EXPECT_EQ(edgesOf(m.graph().getNeighbors(1)), (EdgeList{{1, 1, 192}, {1, 2, 192}}));
    EXPECT_EQ(edgesOf(m.graph().getNeighbors(2)), (EdgeList{{2, 1, 192}, {2, 2, 192}}));
    EXPECT_EQ(edgesOf(m.graph().getNeighbors(3)), (EdgeList{{3, 3, 192}}));
    // All lists stay at once in this mode.
    const auto* first = m.graph().getNeighbors(1);
    m.graph().getNeighbors(2);
    EXPECT_EQ(m.graph().getNeighbors(1), first);
    MapGraph::NeighborsList out;
    m.graph().getConnectivityMap(1, 15, 10, 0.1f, out);
    EXPECT_EQ(pairsOf(out), (Pairs{{2, 192}, {1, 192}}));
}

TEST(MapGraphICP, KeyframeWithoutPositiveScoreHasNoEntry) {
    ICPMap m;
    m.withFeatures(1, 192);
    m.withFeatures(2, 60, kTurnedAway); // 60 of its own: no more than 76
    m.map->incMapRev("test", false);
    // With neither a score of its own nor an overlap with keyframe 1, it gets no list at all,
    // hence null.
    EXPECT_EQ(m.graph().getNeighbors(2), nullptr);
    EXPECT_EQ(edgesOf(m.graph().getNeighbors(1)), (EdgeList{{1, 1, 192}}));
}

TEST(MapGraphICP, MissingSelfEdgeIsReportedAndTheMasterLeftOut) {
    ICPMap m;
    m.withFeatures(1, 192);
    m.withFeatures(2, 60); // its pair with 1 is scored with 1's features
    m.map->incMapRev("test", false);
    // The pair scores 192 although keyframe 2 is too weak for an edge to itself, so a list can
    // exist without its master in it.
    EXPECT_EQ(edgesOf(m.graph().getNeighbors(2)), (EdgeList{{2, 1, 192}}));
    LogCapture log;
    MapGraph::NeighborsList out;
    m.graph().getConnectivityMap(2, 15, 10, 0.1f, out);
    // The call reports the missing edge and carries on, returning the neighbour without the master
    // at the end.
    EXPECT_EQ(pairsOf(out), (Pairs{{1, 192}}));
    EXPECT_TRUE(log.contains("MapGraph::getConnectivityMap: masterKFedge not found in getNeighbors(masterKfId)"));
    EXPECT_TRUE(log.contains("AR_ASSERT 0"));
}

TEST(MapGraphICP, ModeFollowsBothSwitchesAtEveryUpdate) {
    ICPMap m;
    const SLAM::SourceKeyframe::Ptr a = m.withFeatures(1, 192), b = m.withFeatures(2, 192);
    // These shared points do not count while ICP mode is on; they supply the weight of 3 once the
    // mode changes.
    m.sharedPoints(3, {a.get(), b.get()});
    m.map->incMapRev("test", false);
    EXPECT_EQ(edgesOf(m.graph().getNeighbors(1)), (EdgeList{{1, 1, 192}, {1, 2, 192}}));
    // One switch off is enough to return to observation mode. The revision is raised as well, so
    // that the lists are built anew under the new mode.
    m.setICPMode(true, false);
    m.map->incMapRev("test", false);
    EXPECT_EQ(edgesOf(m.graph().getNeighbors(1)), (EdgeList{{1, 1, 3}, {1, 2, 3}}));
}

} // namespace
