/*
 * Drives single steps of the tracker core on synthetic data and checks the state each one leaves:
 * taking over map slices, updating the filter from map points, choosing the output pose and
 * raising failure bits. Images come from frame(), map slices from fillSlice(), and UpdateScene
 * builds a started filter with map points measured from a known body pose. Tests set the tracker
 * state by hand before the step, because the steps branch on it. Several tests call a step
 * repeatedly on one core, so their later expectations depend on what the earlier calls left.
 */
#include "Tracker3_5CoreTestAccess.h"

#include "LogCapture.h"
#include "MapFeatureScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using Access = VIO::Tracker3_5CoreTestAccess;
using State = VIO::Tracker3_5Core::Tracker3P5StateType;
using AR::Common::Testing::LogCapture;
using VIO::FrameId;
using VIO::MapPointFeature;
using VIO::RecentUpdateHistory;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;

// Images, hand-made measurements and the frame time share this one stamp, so FrameId(kT, c) names
// the same frame as the pyramids do.
constexpr int64_t kT = 3000000000;

// Two textured 640 x 480 camera images at kT with three pyramid levels.
VIO::ImgPyramids frame(uint8_t grey = 0) {
    VIO::ImgPyramids p;
    p.setup(2);
    const char* names[] = {"left", "right"};
    for (int c = 0; c < 2; ++c) {
        AR::CV::Image8 image(AR::Math::Vec2I(640, 480), 0);
        // The pattern varies along both axes and jumps between 8-pixel blocks: pixel (8, 0) gets
        // 56 + 13 = 69, pixel (8, 8) gets 304 & 255 = 48. A non-zero grey gives a flat image
        // instead; 0 selects the pattern, so a flat black image cannot be asked for. Rows are
        // addressed by stride, which may exceed the width.
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                image.pixels()[y * image.stride() + x] =
                    grey ? grey : static_cast<unsigned char>((7 * x + 31 * y + 13 * ((x / 8) ^ (y / 8))) & 255);
        image.setDataTimestamp(kT);
        p.mImgPyrVector[uint32_t(c)]->setup(3, 0.5f, true, AR::CV::CamImageId(names[c]));
        p.mImgPyrVector[uint32_t(c)]->setImage(image);
        p.mImgPyrVector[uint32_t(c)]->mCameraIdx = c;
    }
    return p;
}

// A slice of map points seen in camera 0's image of `pyramids`.
void fillSlice(VIO::MapperData& data, const VIO::ImgPyramids& pyramids, int32_t offset, uint32_t count,
               uint32_t firstId) {
    // The payload ends exactly where the slice ends. Offset 2000 with count 2 gives 2002 entries,
    // of which only 2000 and 2001 are filled here; a later call with a smaller sum shrinks the
    // vector again.
    data.mapPointsData.resize(uint32_t(offset) + count);
    for (uint32_t i = 0; i < count; ++i) {
        VIO::MapPointData& d = data.mapPointsData[uint32_t(offset) + i];
        // Steps of two keep the parity of firstId: 100 with three points gives 100, 102, 104.
        d.id = firstId + 2 * i;
        d.pos3D = V3(0.1f * float(i), 0.0f, 3.0f);
        d.bestObservation.pixel = V2(100.0f + 20.0f * float(i), 200.0f);
        d.bestObservation.camCoords = V2(0.0f, 0.0f);
        // Stamped shortly before kT, so the observation belongs to an earlier frame than the one
        // being tracked.
        d.bestObservation.frameId = FrameId(kT - 1000, 0);
        d.bestObservation.image = AR::CV::ImageStackT::create(*pyramids.mImgPyrVector[0]);
    }
    // Offset and size delimit the slice for the reader independently of the vector's length, which
    // is what lets a test announce more points than the payload holds.
    data.mapPointsDataOffset = offset;
    data.mapPointsDataSize = count;
}

// Keeps the container's order, so the comparisons below also check that slice features come before
// the kept ones.
std::vector<int> ids(const AR::Common::Vector<MapPointFeature>& features) {
    std::vector<int> out;
    for (const MapPointFeature& f : features) out.push_back(f.mId);
    return out;
}

// Five populate calls on one core: a first slice, the same slice index again, a foreign component,
// a changed revision, and finally unchanged data.
TEST(Tracker3_5CorePopulate, FeaturesFromTheNewestSliceAndTheImageFeaturesKept) {
    VIO::Testing::Rig rig = VIO::Testing::makePinholeRig();
    auto core = Access::make(rig);
    // Needed for the slice to be used at all; in a three-DoF state populate drops the map
    // features.
    Access::setState(*core, State::SIX_DoF_MOVING);
    const VIO::ImgPyramids pyramids = frame();
    auto& features = Access::features(*core).mMapFeatures;
    // Features of the tracker's own: 9 and 10 the mapper has taken over (max even id 10), 21 not yet.
    for (int id : {9, 10, 21}) {
        MapPointFeature f;
        f.mId = id;
        features.push_back(f);
    }
    VIO::MapperData& data = Access::mapperData(*core);
    fillSlice(data, pyramids, 0, 3, 100);
    // The limit applies to odd ids as well: 9 and 10 are not above 10 and go, while 21 is above it
    // and stays behind the three slice features.
    data.maxEvenId = 10;
    data.lcRevision = 0;
    data.mapComponentId = 0;

    Access::populate(*core, pyramids);
    EXPECT_EQ(ids(features), (std::vector<int>{100, 102, 104, 21}));
    EXPECT_EQ(Access::numFromSlice(*core), 3u);
    EXPECT_EQ(Access::lastSliceIndex(*core), 0);
    EXPECT_FALSE(Access::revisionChanged(*core));
    EXPECT_EQ(features[1].pos3D(), V3(0.1f, 0.0f, 3.0f));
    // The feature keeps the id of its map point as a link back to the map.
    EXPECT_EQ(features[0].mMapPointLink, 100);

    // The same slice index again is not consumed a second time.
    fillSlice(data, pyramids, 0, 2, 300);
    Access::populate(*core, pyramids);
    EXPECT_EQ(ids(features), (std::vector<int>{100, 102, 104, 21}));

    // A slice answering another request is ignored.
    fillSlice(data, pyramids, 2000, 2, 300);
    // The first slice was accepted with component 0, so 2 cannot be the component the tracker
    // asked for.
    data.mapComponentId = 2;
    Access::populate(*core, pyramids);
    EXPECT_EQ(ids(features), (std::vector<int>{100, 102, 104, 21}));

    // A slice of the tracker's request from a loop-closed map; the slice
    // features of the last slice are replaced, the kept one survives.
    fillSlice(data, pyramids, 0, 2, 400);
    // Offset 0 was already consumed once, yet this slice is taken: the ignored slice at 2000 came
    // in between and the revision goes from 0 to 3.
    data.mapComponentId = 0;
    data.lcRevision = 3;
    {
        LogCapture log;
        Access::populate(*core, pyramids);
        EXPECT_TRUE(log.contains("Detected map revision change in VIO populateMapPointFeatures() LC revision = 3"));
    }
    EXPECT_EQ(ids(features), (std::vector<int>{400, 402, 21}));
    EXPECT_TRUE(Access::revisionChanged(*core));
    // The flag describes a single call. Revision 3 is no longer new the second time, so the flag
    // falls back to false although the data is the same.
    Access::populate(*core, pyramids);
    EXPECT_FALSE(Access::revisionChanged(*core));
}

// The slice is offered first in a three-DoF state, then again unchanged in a six-DoF state. The
// second call adds nothing because the first already counted the slice as seen, and the stopped
// flag stays set since no new slice has been taken up.
TEST(Tracker3_5CorePopulate, ThreeDoFStatesDropTheMapAndMarkTheSliceSeen) {
    VIO::Testing::Rig rig = VIO::Testing::makePinholeRig();
    auto core = Access::make(rig);
    const VIO::ImgPyramids pyramids = frame();
    VIO::MapperData& data = Access::mapperData(*core);
    fillSlice(data, pyramids, 0, 3, 100);
    Access::setState(*core, State::THREE_DoF_MOVING);
    Access::populate(*core, pyramids);
    EXPECT_EQ(Access::features(*core).mMapFeatures.size(), 0u);
    EXPECT_TRUE(Access::stoppedTrackingFromMap(*core));
    Access::setState(*core, State::SIX_DoF_MOVING);
    Access::populate(*core, pyramids);
    EXPECT_EQ(Access::features(*core).mMapFeatures.size(), 0u);
    EXPECT_TRUE(Access::stoppedTrackingFromMap(*core));
}

// A valid slice is consumed first so there is something to lose. The refused one must leave those
// three features untouched.
TEST(Tracker3_5CorePopulate, ASliceBeyondThePayloadIsRefused) {
    VIO::Testing::Rig rig = VIO::Testing::makePinholeRig();
    auto core = Access::make(rig);
    Access::setState(*core, State::SIX_DoF_MOVING);
    const VIO::ImgPyramids pyramids = frame();
    VIO::MapperData& data = Access::mapperData(*core);
    fillSlice(data, pyramids, 0, 3, 100);
    Access::populate(*core, pyramids);
    // Offset 2000 plus 5 points would need 2005 entries while the payload holds 3.
    data.mapPointsDataOffset = 2000;
    data.mapPointsDataSize = 5;
    LogCapture log;
    Access::populate(*core, pyramids);
    EXPECT_TRUE(log.contains("exceeds"));
    EXPECT_EQ(ids(Access::features(*core).mMapFeatures), (std::vector<int>{100, 102, 104}));
}

// The rig at a known body pose looks at map points 2 to 4 m away; every
// selected map feature is measured where the true pose projects it.
struct UpdateScene {
    // Members are initialised in declaration order, so the rig must stay above the core that is
    // made from it.
    VIO::Testing::Rig rig = VIO::Testing::makePinholeRig();
    std::unique_ptr<VIO::Tracker3_5Core> core = Access::make(rig);
    // About 6.2 cm from the origin, which is the position error a filter at the origin starts
    // with.
    SE3Pose trueBody{VIO::Testing::rotation(V3(0.02f, -0.05f, 0.03f)), V3(0.05f, -0.03f, 0.02f)};  // T_sb
    VIO::ImgPyramids pyramids = frame();

    UpdateScene(int numPoints, int numOutliers) {
        Access::startFilter(*core);
        Access::setState(*core, State::SIX_DoF_MOVING);
        // Read only after startFilter, because the camera's mounting on the body is taken from the
        // filter's own state. Points are thus projected with the same extrinsics the update will
        // use.
        const VIO::State::NavigationStates& n = Access::stateManager(*core).getState().getNavStates();
        const SE3Pose T_cb = VIO::orthonormalPose(n.Ombc, n.Tbc).inverse();
        // The fixed seed gives the same points on every run with the same standard library.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f), z(2.0f, 4.0f);
        auto& features = Access::features(*core).mMapFeatures;
        for (int i = 0; i < numPoints; ++i) {
            const float depth = z(rng);
            // Scaling by depth keeps the normalised coordinates within 0.6 sideways and 0.45
            // vertically, whatever the depth.
            const V3 pc(u(rng) * 0.6f * depth, u(rng) * 0.45f * depth, depth);
            const SE3Pose T_cs = T_cb * trueBody.inverse();
            MapPointFeature f;
            // Even ids in order of creation, so the first n points are those with an id below 2 *
            // n; the outlier count further down relies on this.
            f.mId = 2 * i;
            f.mSpatialFrame3Dlocation = T_cs.inverse() * pc;
            // One track per camera must exist before the loop indexes them.
            f.mCurrentTrack.mTracks.resize(2);
            f.mCurrentTrack.clear();
            for (int c = 0; c < 2; ++c) {
                const V3 p = rig[uint32_t(c)].getCamReferenceToLocal() * T_cs * f.mSpatialFrame3Dlocation;
                VIO::PointWithCov m{FrameId(kT, c)};
                m.cam = V2(p(0) / p(2), p(1) / p(2));
                // The outliers are 25 pixels off in camera 0.
                if (c == 0 && i < numOutliers)
                    m.cam = m.cam + V2(25.0f / VIO::Testing::kFocal, 0.0f);
                // Computed from the coordinates after the outlier shift, so the pixel and the
                // normalised measurement agree for outliers too.
                m.pix = V2(VIO::Testing::kFocal * m.cam(0) + VIO::Testing::kCx,
                           VIO::Testing::kFocal * m.cam(1) + VIO::Testing::kCy);
                // One pixel of standard deviation in normalised units, which puts an outlier 25
                // standard deviations off.
                const float s = 1.0f / VIO::Testing::kFocal;
                m.cov = AR::Math::Matrix<float, 2, 2>(s * s, 0, 0, s * s);
                f.mCurrentTrack[c].init(m);
            }
            features.push_back(f);
        }
        auto& m = Access::features(*core);
        // Pointers are taken only once all features are in place, since a growing vector may move
        // its elements and leave earlier pointers dangling.
        for (MapPointFeature& f : features) m.mSelectedMapFeatures.push_back(&f);
        VIO::KPI::Stats& st = Access::stats(*core);
        // Reports every point as tried and tracked in both cameras, as if the tracking step had
        // run with full success.
        st.numMapTriedTrackL = st.numMapTrackedL = numPoints;
        st.numMapTriedTrackR = st.numMapTrackedR = numPoints;
    }
    VIO::State::NavigationStates& nav() { return Access::stateManager(*core).getState().getNavStates(); }
    float positionError() { return AR::Math::length(V3(nav().Tsb - trueBody.translation())); }
    float rotationError() {
        // The angle follows from the trace, which is 1 + 2 cos(angle): a trace of 3 gives acos(1)
        // = 0. Rounding can push the value slightly past 1, where acos would return NaN, hence the
        // clamp.
        const VIO::M3x3 d = VIO::reorthonormalise(nav().Rsb) * trueBody.rotation().matrix().T();
        return std::acos(std::max(-1.0f, std::min(1.0f, 0.5f * (d(0, 0) + d(1, 1) + d(2, 2) - 1.0f))));
    }
};

// Both errors must at least halve in one update, with or without 10 outliers among 60 points.
TEST(Tracker3_5CoreFilterUpdate, PoseMeasurementMovesTheStateTowardTheTruePose) {
    struct Case {
        const char* name;
        int points, outliers;
    } cases[] = {{"clean", 60, 0}, {"with outliers", 60, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateScene s(c.points, c.outliers);
        // The filter starts at rest at the origin: off by the true body pose.
        s.nav().Tsb = V3(0.0f, 0.0f, 0.0f);
        s.nav().Rsb = VIO::M3x3(AR::Math::IdentityMatrix(3));
        const float p0 = s.positionError(), r0 = s.rotationError();
        Access::historyState(*s.core) = RecentUpdateHistory::UPDATE_PENDING;
        Access::updateEkf(*s.core, s.pyramids);
        EXPECT_TRUE(Access::poseMeasurementUsed(*s.core));
        EXPECT_EQ(Access::historyState(*s.core), RecentUpdateHistory::UPDATE_SUCCEEDED);
        // The start is about 0.062 m off, so less than about 0.031 m may remain. The filter blends
        // the measurement with its own prediction, so it gets a looser bound than the refined pose
        // below.
        EXPECT_LT(s.positionError(), 0.5f * p0);
        EXPECT_LT(s.rotationError(), 0.5f * r0);
        // The IRLS pose itself matches the truth; its camera pose is stored.
        const VIO::State::NavigationStates& n = s.nav();
        const SE3Pose T_cb = VIO::orthonormalPose(n.Ombc, n.Tbc).inverse();
        const SE3Pose expected = T_cb * s.trueBody.inverse();
        const SE3Pose& irls = Access::results(*s.core).irlsCameraPose;
        EXPECT_LT(AR::Math::length(V3(irls.translation() - expected.translation())), 2e-3f);

        // The outliers carry no weight and are not kept for the next realignment.
        Access::storeTrackedPoints(*s.core, s.pyramids);
        int keptOutliers = 0, kept0 = 0;
        for (const VIO::IDnPos& p : Access::tppPoints(*s.core)) {
            kept0 += p.camIdx == 0;
            // With 10 outliers this matches ids 0 to 18 in camera 0. The same points are measured
            // correctly in camera 1, so they are not counted there.
            keptOutliers += p.camIdx == 0 && p.id < 2 * c.outliers;
        }
        EXPECT_EQ(keptOutliers, 0);
        EXPECT_EQ(kept0, c.points - c.outliers);
    }
}

TEST(Tracker3_5CoreFilterUpdate, TooFewCorrespondencesGiveNoPoseMeasurement) {
    UpdateScene s(2, 0);  // 4 correspondences over both cameras
    s.nav().Tsb = V3(0.0f, 0.0f, 0.0f);
    Access::historyState(*s.core) = RecentUpdateHistory::UPDATE_PENDING;
    LogCapture log;
    Access::updateEkf(*s.core, s.pyramids);
    EXPECT_TRUE(log.contains("Not sufficient corres for IRLS"));
    EXPECT_FALSE(Access::poseMeasurementUsed(*s.core));
    // Recorded as a failed update: enough of them in a row invalidate the pose.
    EXPECT_EQ(Access::historyState(*s.core), RecentUpdateHistory::UPDATE_FAILED);
    // Exact equality is intended: without a measurement the position must not be touched at all.
    EXPECT_EQ(s.nav().Tsb, V3(0.0f, 0.0f, 0.0f));
    // The frame's end keeps no tracked point of a pose that was not refined,
    // and finds the refiner's lists and records in step.
    Access::tppPoints(*s.core).push_back(VIO::IDnPos());
    Access::storeTrackedPoints(*s.core, s.pyramids);
    EXPECT_TRUE(Access::tppPoints(*s.core).empty());
    // The capture has been open since before updateEkf, so a failed size check in either call
    // would show up here by its text.
    EXPECT_EQ(log.count("correspond.size() == corresInfo.size()"), 0u);
}

// All 30 points are measured without error, so it is the stationary three-DoF state, not bad data,
// that keeps the pose measurement out.
TEST(Tracker3_5CoreFilterUpdate, ThreeDoFRestWithoutAGravityEstimateUpdatesNothing) {
    UpdateScene s(30, 0);
    Access::setState(*s.core, State::THREE_DoF_STATIONARY);
    s.nav().Tsb = V3(0.0f, 0.0f, 0.0f);
    Access::updateEkf(*s.core, s.pyramids);
    EXPECT_EQ(s.nav().Tsb, V3(0.0f, 0.0f, 0.0f));
    EXPECT_FALSE(Access::poseMeasurementUsed(*s.core));
    // The reference gravity is still taken from the state, scaled to the configured norm.
    const VIO::ThreeDofUpdateInputs& in = Access::threeDofInputs(*s.core);
    EXPECT_TRUE(in.gravityRefSet);
    const V3 g = s.nav().Gravity;
    const float norm = Access::parameters(*s.core).Pseudomeasurements.gravityNorm;
    // Only the length changes, not the direction: a state gravity of length 10 with a configured
    // norm of 9.8 would be scaled by 0.98.
    EXPECT_LT(AR::Math::length(V3(in.gravityRef - g * (norm / AR::Math::length(g)))), 1e-5f);
}

// No map points are needed; the scene only supplies a started filter and a body pose. T_cs differs
// from the pose in the filter state, so the two possible sources of the output can be told apart.
TEST(Tracker3_5CoreOutputPose, FilterOrGravityAlignedCameraPose) {
    UpdateScene s(0, 0);
    Access::frameTime(*s.core).mFrameTime = kT;
    VIO::Results& r = Access::results(*s.core);
    s.nav().Rsb = s.trueBody.rotation().matrix();
    s.nav().Tsb = s.trueBody.translation();
    const SE3Pose T_cs(VIO::Testing::rotation(V3(0.1f, 0.2f, -0.1f)), V3(1.0f, 2.0f, 3.0f));
    const SE3Pose sentinel(VIO::Testing::rotation(V3(0.3f, 0.0f, 0.0f)), V3(9.0f, 9.0f, 9.0f));
    struct Case {
        State state;
        bool estimateGravity, fromHRP;
        int expected;  // 0 unchanged, 1 inverse of the filter's T_cs, 2 T_sb T_bc
    } cases[] = {
        {State::FILTER_UNINIT, false, false, 0},
        {State::SIX_DoF_MOVING, false, false, 1},
        {State::SIX_DoF_MOVING, false, true, 1},  // no high-rate pose to report
        {State::THREE_DoF_MOVING, true, false, 2},
    };
    for (const Case& c : cases) {
        Access::setState(*s.core, c.state);
        Access::parameters(*s.core).Autocal.estimateGravity = c.estimateGravity;
        Access::parameters(*s.core).Logging.outputCameraPoseFromHRP = c.fromHRP;
        // Pose and timestamp are reset for each case, so a case that writes nothing cannot pass or
        // fail on the previous one's output.
        r.cameraPose = sentinel;
        r.outputTimestamp = -1;
        r.cameraFromWorldPose = T_cs;
        Access::selectOutputPose(*s.core);
        const VIO::State::NavigationStates& n = s.nav();
        const SE3Pose expected = c.expected == 0   ? sentinel
                                 : c.expected == 1 ? T_cs.inverse()
                                                   : s.trueBody * VIO::orthonormalPose(n.Ombc, n.Tbc);
        EXPECT_LT(AR::Math::length(V3(r.cameraPose.translation() - expected.translation())), 1e-5f) << c.expected;
        EXPECT_LT(AR::Math::length(V3(r.cameraPose.rotation() * V3(1.0f, 0.0f, 0.0f) -
                                      expected.rotation() * V3(1.0f, 0.0f, 0.0f))),
                  1e-5f);
        // The stamp moves together with the pose: it stays -1 when no pose is selected and
        // otherwise takes the frame time set above.
        EXPECT_EQ(r.outputTimestamp, c.expected == 0 ? -1 : kT);
    }
}

// The first case is dark but has a good pose score and sets no bit, while the 0.3 case shows the
// threshold is inclusive. One core serves all cases, so the bright case also checks that the
// low-light bit of the dark one before it is cleared.
TEST(Tracker3_5CoreFailureBits, LightAndFeatureBitsOnlyWithPoorPoseQuality) {
    struct Case {
        float poseScore;
        uint8_t grey;
        uint32_t bits;
    } cases[] = {
        {1.0f, 5, 0u},                                                               // good tracking
        {0.3f, 128, VIO::TrackFailStatus::LOW_FEATURE_COUNT_ERROR},                  // at the threshold
        {0.0f, 5, VIO::TrackFailStatus::LOW_FEATURE_COUNT_ERROR | VIO::TrackFailStatus::LOW_LIGHT_ERROR},
        {0.0f, 240, VIO::TrackFailStatus::LOW_FEATURE_COUNT_ERROR | VIO::TrackFailStatus::BRIGHT_LIGHT_ERROR},
    };
    VIO::Testing::Rig rig = VIO::Testing::makePinholeRig();
    auto core = Access::make(rig);
    for (const Case& c : cases) {
        Access::resetState(*core).mScores.scorePD = c.poseScore;
        // Held at 1 so that only the pose score and the brightness differ between cases.
        Access::resetState(*core).mScores.scoreMapFeatTrack = 1.0f;
        Access::flagTrackingErrors(*core, frame(c.grey));
        EXPECT_EQ(Access::results(*core).trackingStatus.quality.failStatus.bits, c.bits) << c.poseScore;
    }
}

} // namespace
