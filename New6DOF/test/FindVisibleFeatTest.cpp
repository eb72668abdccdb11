/*
 * Runs the visible feature search on a synthetic map with two cameras and checks which features
 * come out, in what order, and what the search records on the way. Tests place features at chosen
 * pixels and depths, set parameters and call run(), which empties the outputs, searches once and
 * returns the feature ids of one camera. Map, parameters and statistics live for one test, so
 * counters add up over its runs.
 */
#include "New6DOF/FindVisibleFeat.h"
#include "New6DOF/PatchWarp.h"

#include "MapFixture.h"
#include "SceneFixture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;

struct Visible : ::testing::Test {
    SyntheticMap map;
    New6DOFParams params;
    Prediction prediction; // rig at the origin
    VisibleFeatureSetAllCams out;
    Masks masks;
    // Built from params, so it has to stay below that member: members are initialised in
    // declaration order.
    TrackerCoreStatistics stats{params, "", "test"};
    TrackerCoreDebugInfo debug;

    // One run of the search; the ids seen by camera c in output order.
    std::vector<int64_t> run(int c = 0) {
        // One pool serves the runs of all tests here, because a function-local static is built at
        // the first call and lives until the program ends.
        static PllForWorkerpool pool;
        SimpleFindVisibleFeat finder(params, map.cameras);
        out.clear(map.cameras);
        for (auto& m : masks) m.second.clear();
        finder.findVisibleMapPoints(prediction, map.component, out, masks, debug, stats, pool);
        std::vector<int64_t> ids;
        for (const auto& f : out.at(map.cameras[uint32_t(c)].getCamId())->features)
            ids.push_back(f->mapFeat.lock()->getId());
        return ids;
    }
};

// For a 640 by 480 image the accepted range is 8 <= x < 632 and 8 <= y < 472: the lower bound is
// included, the upper one is not.
TEST_F(Visible, TheBorderIsEightPixelsOnEachSide) {
    const KeyframePtr kf = map.addKeyframe(1);
    struct Case {
        float px, py;
        bool inView;
    } cases[] = {{8.0f, 240, true},    {7.99f, 240, false}, {631.99f, 240, true}, {632.0f, 240, false},
                 {320, 8.0f, true},    {320, 7.99f, false}, {320, 471.99f, true}, {320, 472.0f, false}};
    std::vector<int64_t> expected;
    for (const Case& c : cases) {
        const MapFeaturePtr f = map.addFeature(kf, c.px, c.py, 2.0f);
        if (c.inView)
            expected.push_back(f->getId());
    }
    // Less than 0.01 in front of the camera is never visible.
    map.addFeature(kf, 320, 240, 0.0099f);
    expected.push_back(map.addFeature(kf, 320, 240, 0.0101f)->getId());
    EXPECT_EQ(run(), expected);
    // Predicted positions are the projections.
    EXPECT_EQ(out.at(map.cameras[0].getCamId())->features[0]->pos(0), 8.0f);
    // The search leaves the uncertainty at -1, so a radius has to be set before getNearbyFeat can
    // use the feature.
    EXPECT_EQ(out.at(map.cameras[0].getCamId())->features[0]->uncertainty, -1.0f);
}

TEST_F(Visible, JobsTakeEveryFourthKeyframeAndMergeInJobOrder) {
    std::vector<int64_t> ids;
    for (int k = 0; k < 5; ++k)
        ids.push_back(map.addFeature(map.addKeyframe(10 + k), 100.0f + 50 * k, 200, 3.0f)->getId());
    // Four jobs share the keyframes: job 0 takes numbers 0 and 4, jobs 1 to 3 take one each.
    // Joining the results job by job gives 0, 4, 1, 2, 3.
    const std::vector<int64_t> expected = {ids[0], ids[4], ids[1], ids[2], ids[3]};
    EXPECT_EQ(run(), expected);
    params.multithreaded = false;
    EXPECT_EQ(run(), expected);
    // This is the third run. Two cameras see the feature in each of the three runs, which makes
    // the 2 * 3 = 6 expected of numInView below.
    EXPECT_EQ(run(1), expected); // the right camera sees them all too
    // Each search raises the in-view counts.
    EXPECT_EQ(map.component.keyframes.begin()->second->anchoredMapFeatures[0]->numInView, 6);
    EXPECT_EQ(stats.performanceStats.getTotal("MapSize").last, 5.0f);
    EXPECT_EQ(stats.performanceStats.getTotal("VisMapFeat").last, 5.0f);
    EXPECT_EQ(size_t(stats.performanceStats.getTotal("VisMapFeat").count), 6u); // per camera and run
    EXPECT_EQ(size_t(stats.timingStats.getTotal("FindVisFeat").count), 3u);
}

TEST_F(Visible, MasksOnlyInNccMode) {
    const KeyframePtr kf = map.addKeyframe(1);
    map.addFeature(kf, 300, 200, 2.0f);
    // With NCC off the search still makes an entry for both cameras but leaves it empty.
    run();
    ASSERT_EQ(masks.size(), 2u);
    for (const auto& m : masks) EXPECT_TRUE(m.second.empty());
    params.NCC.enabled = true;
    run();
    ASSERT_EQ(masks.at(map.cameras[0].getCamId()).size(), 1u);
    EXPECT_EQ(masks.at(map.cameras[0].getCamId())[0](0), 300.0f);
    EXPECT_EQ(masks.at(map.cameras[1].getCamId()).size(), 1u);
}

// The patch normal hides a feature whose normal turns more than acos(0.15),
// about 81.4 degrees, from the direction to its anchoring keyframe's camera.
TEST_F(Visible, EstimatedNormalsHideBackFacingPatches) {
    params.NormalEstimation.enabled = true;
    const KeyframePtr kf = map.addKeyframe(1);
    const MapFeaturePtr zero = map.addFeature(kf, 200, 240, 2.0f);
    const MapFeaturePtr at81 = map.addFeature(kf, 300, 240, 2.0f);
    const MapFeaturePtr at82 = map.addFeature(kf, 400, 240, 2.0f);
    // Sets the normal to cos(a) * toCamera + sin(a) * up, which lies at the angle a from toCamera.
    // The cosines are 0.156 for 81 degrees and 0.139 for 82, one on each side of the 0.15 limit.
    const auto tilt = [&](const MapFeaturePtr& f, double degrees) {
        const V3 toCamera = computeNormal(*f, *kf, map.cameras[0]);
        // Turn toCamera about an axis perpendicular to it.
        const V3 axis = AR::Math::cross(toCamera, V3(0, 1, 0));
        const double a = degrees * M_PI / 180.0;
        const V3 side = axis * (1.0f / AR::Math::norm(axis));
        const V3 up = AR::Math::cross(side, toCamera);
        static_cast<NCCDescriptor&>(*f->getDescriptorPtr()).normal = toCamera * float(std::cos(a)) + up * float(std::sin(a));
    };
    tilt(at81, 81.0);
    tilt(at82, 82.0);
    EXPECT_EQ(run(0), (std::vector<int64_t>{zero->getId(), at81->getId()}));
    EXPECT_EQ(run(1), (std::vector<int64_t>{zero->getId(), at81->getId()}));
    params.NormalEstimation.enabled = false;
    EXPECT_EQ(run(0).size(), 3u);
}

TEST_F(Visible, NearbyIsStrictlyInsideTheRadius) {
    const KeyframePtr kf = map.addKeyframe(1);
    map.addFeature(kf, 300, 200, 2.0f);
    run();
    auto& set = *out.at(map.cameras[0].getCamId());
    // Acts as the search radius in pixels: the point at x = 303 is exactly 3.0 away and left out,
    // the one at 302.99 is inside.
    set.features[0]->uncertainty = 3.0f;
    VisibleFeatureVec near;
    set.getNearbyFeat(V2(303.0f, 200.0f), near);
    EXPECT_TRUE(near.empty());
    set.getNearbyFeat(V2(302.99f, 200.0f), near);
    EXPECT_EQ(near.size(), 1u);
    set.getNearbyFeat(V2(300.0f, 197.5f), near); // appends
    EXPECT_EQ(near.size(), 2u);
    LogCapture log(Logger::ERROR);
    set.features[0]->uncertainty = -1.0f;
    set.getNearbyFeat(V2(300.0f, 200.0f), near);
    EXPECT_TRUE(log.contains("feat->uncertainty>0"));
}

TEST_F(Visible, SetsForEveryCameraTotalsAndDrawing) {
    const AR::CV::CamImageId other("other");
    // A set for a camera that the rig does not have must survive the run and stay empty, which
    // gives three sets in all.
    out[other] = VisibleFeatureSet::makeVisibleFeatureSet();
    const KeyframePtr old = map.addKeyframe(1), recent = map.addKeyframe(5);
    map.addFeature(old, 300, 200, 2.0f);
    map.addFeature(recent, 350, 220, 2.0f);
    debug.trackingImages = std::make_shared<DebugImages>();
    auto& image = (*debug.trackingImages)[map.cameras[0].getCamId()];
    image = AR::CV::Image<AR::CV::Pixel24>(AR::Math::Vec2I(640, 480), AR::CV::Pixel24{{0, 0, 0}});
    run();
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out.at(other)->numVisibleFeat(), 0u);
    // Two features in each of two cameras. totalMapFeat counts up to the given keyframe id, so 1
    // leaves out the feature of keyframe 5.
    EXPECT_EQ(out.totalSize(), 4u);
    EXPECT_EQ(out.totalMapFeat(1), 2u); // one feature in each camera first seen at 1
    EXPECT_EQ(out.totalMapFeat(5), 4u);
    // The radius-2 circle around (300, 200).
    int marked = 0;
    for (int y = 197; y <= 203; ++y)
        for (int x = 297; x <= 303; ++x) marked += image.pixels()[y * image.bufferSize()(0) + x].c[2] == 128;
    EXPECT_GT(marked, 6);
}

} // namespace
