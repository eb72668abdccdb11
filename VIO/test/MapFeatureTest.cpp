/*
 * Checks how a map feature is built from an in-state feature and how its score and counters
 * change. Apart from one default-constructed feature, the tests make a source with featureAt, pass
 * a pointer to it and read the public fields back. The view direction needs both a location and an
 * observation, so a source lacking either must be reported in the log. Measurements enter through
 * prepareTrackingNewFrame followed by applyNewMeasurement, and clear restores the starting values.
 */
#include "VIO/MapFeature.h"

#include "LogCapture.h"
#include "MapFeatureScene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::FrameId;
using VIO::MapFeature;
using VIO::PointWithCov;
using VIO::V3;

TEST(MapFeature, StartsUnscoredAndUnset) {
    const MapFeature f;
    EXPECT_EQ(f.mScore, 1.0f);
    EXPECT_EQ(f.mNumTrials, 0u);
    EXPECT_EQ(f.mNumTracked, 0u);
    EXPECT_EQ(f.mFrameId, FrameId());
    EXPECT_EQ(f.getId(), -1);
}

TEST(MapFeature, CopiesTheSourceAndLooksBackAtItsCamera) {
    struct Case {
        V3 point, camera, direction;
    };
    // The expected direction is (camera - point) scaled to length one: point (3, 0, 4) seen from
    // the origin gives (-3, 0, -4) / 5 = (-0.6, 0, -0.8).
    const Case cases[] = {
        {V3(0, 0, 2), V3(0, 0, 0), V3(0, 0, -1)},
        {V3(1, 2, 2), V3(1, 2, 5), V3(0, 0, 1)},
        {V3(3, 0, 4), V3(0, 0, 0), V3(-0.6f, 0, -0.8f)},
        {V3(1, 1, 1), V3(2, 2, 2), V3(1 / std::sqrt(3.0f), 1 / std::sqrt(3.0f), 1 / std::sqrt(3.0f))},
    };
    for (const Case& c : cases) {
        const VIO::InStateFeature source = VIO::Testing::featureAt(42, c.point, c.camera);
        const MapFeature f(&source);
        EXPECT_EQ(f.getId(), 42);
        EXPECT_EQ(f.get3Dlocation(), c.point);
        EXPECT_EQ(f.getNumObservations(), 1);
        EXPECT_EQ(f.mCurrentTrack.size(), 2u);
        EXPECT_EQ(f.mScore, 1.0f);
        EXPECT_EQ(f.mNumTrials, 0u);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.mViewDirection(i), c.direction(i), 1e-6f) << i;
    }
}

TEST(MapFeature, ReportsASourceWithoutObservationOrLocation) {
    VIO::InStateFeature noObservation = VIO::Testing::featureAt(1, V3(0, 0, 2), V3(0, 0, 0));
    noObservation.mObservations.clear();
    VIO::InStateFeature noLocation = VIO::Testing::featureAt(2, V3(0, 0, 2), V3(0, 0, 0));
    // The zero vector counts as no location, so this source fails has3Dlocation() although it
    // still has its observation.
    noLocation.mSpatialFrame3Dlocation = V3(0, 0, 0);
    const struct {
        const VIO::FeatureBase* source;
        const char* report;
    } cases[] = {{&noObservation, "index<current_size"}, {&noLocation, "has3Dlocation()"}, {nullptr, "source"}};
    for (const auto& c : cases) {
        LogCapture log;
        const MapFeature f(c.source);
        EXPECT_GE(log.count(c.report), 1u) << c.report;
        EXPECT_EQ(f.mViewDirection, V3(0, 0, 0));
    }
}

TEST(MapFeature, CountsOnlyTrackedMeasurements) {
    const VIO::InStateFeature source = VIO::Testing::featureAt(3, V3(0, 0, 2), V3(0, 0, 0));
    MapFeature f(&source);
    const FrameId frame(2000, 0);
    PointWithCov m{frame};
    m.pix = VIO::V2(50, 60);
    const bool tracked[] = {true, false, true, true, false};
    uint32_t expected = 0;
    for (bool t : tracked) {
        f.prepareTrackingNewFrame(frame, VIO::V2(50, 60), true);
        f.applyNewMeasurement(m, t, false, 0.5f, nullptr);
        // The bool adds 0 or 1, so the expected count runs 1, 1, 2, 3, 3, while the track status
        // follows the latest call alone.
        expected += t;
        EXPECT_EQ(f.mNumTracked, expected);
        EXPECT_EQ(f.mCurrentTrack[0].getTrackStatus(frame), t);
    }
}

TEST(MapFeature, ClearResetsScoreAndCounts) {
    const VIO::InStateFeature source = VIO::Testing::featureAt(4, V3(0, 0, 2), V3(0, 0, 0));
    MapFeature f(&source);
    f.mScore = 0.2f;
    f.mNumTrials = 9;
    f.mNumTracked = 3;
    f.clear();
    EXPECT_EQ(f.mScore, 1.0f);
    EXPECT_EQ(f.mNumTrials, 0u);
    EXPECT_EQ(f.mNumTracked, 0u);
    EXPECT_EQ(f.getId(), -1);
    EXPECT_EQ(f.getNumObservations(), 0);
}

} // namespace
