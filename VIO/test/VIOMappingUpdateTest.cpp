// The mapping bridge's tracking results, map-start test, initialiser
// requests, slice building, pose-change test, pyramid shape and map-update
// statistics, on an initialised bridge over a two-camera pinhole rig and map
// copies built by hand.
#include "VIO/VIOMapping.h"

#include "SLAM/Mapper/ExclusiveSourceMapAccess.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"
#include "MapCopyFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace VIO {

// Hands out references to the bridge's own members, so a test can set state before a call as well
// as read it afterwards. The slice size alone comes back as a copy and can only be read.
struct VIOMappingTestAccess {
    static VIOMapping::VIOMappingTemporaries& temporaries(VIOMapping& m) { return m.mTemporaries; }
    static MapPointManager& statistics(VIOMapping& m) { return m.mMapPointManager; }
    static VIOMapping::MapPointIdList& removalList(VIOMapping& m) { return m.mMapPointRemovalList; }
    static VIOMapping::SightingVector& sightings(VIOMapping& m) { return m.mMapPointSightings; }
    static SLAM::Config_Vesk& config(VIOMapping& m) { return m.configVesk; }
    static AR::Math::SE3<float>& slicePose(VIOMapping& m) { return m.mSlicePose; }
    // Index in mapPointsData of the first element a slice build writes. With 0 a build fills
    // elements from 0 up; with 2000 it fills the second half of the 4000 and leaves the first
    // alone.
    static int32_t& sliceOffset(VIOMapping& m) { return m.mMapPointsDataOffset; }
    static uint32_t sliceSize(const VIOMapping& m) { return m.mMapPointsDataSize; }
    // Newest keyframe whose sighting has already been counted. Setting it below the newest id in
    // the map copy makes the next update give the keyframe mark again.
    static int32_t& lastKeyframeId(VIOMapping& m) { return m.mLastKeyframeId; }
};

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::SE3;
using AR::Math::Vec2F;
using AR::Math::Vec3F;
using Access = VIOMappingTestAccess;
using Testing::MapCopyFixture;
using Testing::PlannedPoint;
using Testing::SeedSourceMap;
using Testing::worldToCameraAt;

// Focal length in pixels, the same in x and y. Tests use it with the principal point (320, 240) to
// work out by hand where a point lands.
constexpr float F = 400.f;
// This is the translation applied to a point, not the place of the camera. With no rotation, the
// centre of camera 1 lies at the negated value, 0.1 m along +x of the rig.
const Vec3F SECOND_CAMERA_OFFSET(-0.1f, 0.f, 0.f); // rig reference to camera 1

// Builds a 640x480 camera whose six distortion terms are zero, so the ideal coordinates are just
// (pixel - centre) / F and can be checked by hand. EXPECT is used because ASSERT only compiles in
// functions returning void.
AR::CV::FullCamera<float> pinholeCamera(const char* name, const SE3<float>& toLocal) {
    AR::CV::FullCamera<float> cam;
    const auto model = AR::CV::Camera<float>::makeModel(Vec2F(640.f, 480.f), Vec2F(F, F), Vec2F(320.f, 240.f),
                                                        AR::Math::Vector<float, 6>(0.f, 0.f, 0.f, 0.f, 0.f, 0.f),
                                                        Vec2F(0.f, 0.f), AR::CV::LINEAR);
    // Keeps whatever init prints out of the test output. GoogleTest allows one stdout capture at a
    // time, so this one has to end before the next camera is built or SetUp starts its own.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cam.init(model, toLocal, AR::CV::CamImageId(name), false, 0.f, CaptureDetails{}, 0.0));
    testing::internal::GetCapturedStdout();
    return cam;
}

// The order of the push_back calls fixes the camera indices the tests pass: left is 0 and sits at
// the rig reference, right is 1 and carries the offset.
AR::CV::FullStereoCameraCalibration<float> twoCameraRig() {
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    rig.push_back(pinholeCamera("left", SE3<float>()));
    rig.push_back(pinholeCamera("right", SE3<float>(AR::Math::SO3<float>(), SECOND_CAMERA_OFFSET)));
    return rig;
}

// A grey texture with no flat patch: every 18x18 window is different.
uint8_t texture(int x, int y) { return uint8_t((x * 7 + y * 13 + (x * y) % 17) & 0xFF); }

// Rows are addressed through bufferSize()(0) rather than w, because the buffer row may be wider
// than the image. Using w would shear the texture whenever the two differ.
AR::CV::Image8 texturedImage(int w, int h) {
    AR::CV::Image8 image(AR::Math::Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)] = texture(x, y);
    return image;
}

// Uses the same row stride as texturedImage, so the two agree on where (x, y) lies. There is no
// bounds check: the caller keeps x and y inside the image.
uint8_t pixelAt(const AR::CV::Image8& image, int x, int y) {
    return image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)];
}

// Gives each test a freshly initialised bridge over the two-camera rig. No source map exists yet
// at this point, which the map-start and uninitialised-map tests depend on.
class VIOMappingUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Three candidates are enough to start a map, and the observation cache gets a single
        // block. The map-start test sets the same threshold again through the live configuration.
        ASSERT_TRUE(node.setFromXMLString("<Root><Vesk><SLAM minMapPointCandidateToStartMap=\"3\">"
                                          "<ObservationCacheCfg numObsCacheBlocks=\"1\"/></SLAM></Vesk></Root>"));
        IVIOMapping::Attr_Init_In in;
        in.configNode = &node;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(mapping.init(in, rig));
        testing::internal::GetCapturedStdout();
    }

    // A keyframe of camera 0 with a three-level textured image stack.
    SLAM::Keyframe& imagedKeyframe(MapCopyFixture& f, uint16_t id, const SE3<float>& worldToCamera) {
        // The keyframe is owned by the fixture's map copy and a reference is returned, so a caller
        // can still alter it, for instance by dropping its image before the slice is built.
        SLAM::Keyframe& k = f.addKeyframe(id, worldToCamera);
        AR::CV::Image8 image = texturedImage(640, 480);
        // Three levels, because a slice element carries one patch per level and the tests expect
        // three patches.
        k.cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 3);
        k.camera = SLAM::FullCameraPtr(mapping.getCameras(), &(*mapping.getCameras())[0]);
        k.cameraIndex = 0;
        // Needs more than 32 bits, so that the split into a low and a high half in the slice
        // element is really exercised.
        k.creationTime = AR::Common::TimeStamp::fromNanoSeconds(123456789012345ull);
        return k;
    }

    // Declared before mapping and therefore destroyed after it, so the node whose address init
    // receives exists for as long as the bridge does.
    AR::Common::ConfigNode node;
    AR::CV::FullStereoCameraCalibration<float> rig = twoCameraRig();
    VIOMapping mapping;
};

// ------------------------------------------------------------------ makeOnlyTrackingResults

VIOInStateFeatureData inState(int32_t id, int32_t tracked, int32_t valid, Vec3F position, float inverseDepth = 0.25f) {
    // Derives the measurement from the id, so a test can tell which feature a result came from: id
    // 10 gives pixel (110, 200) and ideal point (0.1, -0.2). Fields not set here, such as the
    // in-view and barred flags, keep their defaults and are changed by the test that needs them.
    VIOInStateFeatureData f;
    f.id = id;
    f.numTrackedCams = tracked;
    f.valid = valid;
    f.position = position;
    f.depth = inverseDepth; // the record carries the inverse depth
    f.measurement.location = Vec2F(float(100 + id), 200.f);
    f.measurement.correspondence = Vec2F(0.01f * float(id), -0.02f);
    return f;
}

// Always valid, unlike the in-state helper. The window argument is what the SLIDING_WINDOW_COUNT
// check looks at: in these tests a count of 2 is accepted and 1 is refused. The pixel row is 210
// instead of 200, which tells the two kinds apart.
VIOOutStateFeatureData outState(int32_t id, int32_t tracked, uint32_t window, Vec3F position, float inverseDepth = 0.25f) {
    VIOOutStateFeatureData f;
    f.id = id;
    f.numTrackedCams = tracked;
    f.valid = 1;
    f.slidingWindowCount = window;
    f.position = position;
    f.depth = inverseDepth; // the record carries the inverse depth
    f.measurement.location = Vec2F(float(100 + id), 210.f);
    f.measurement.correspondence = Vec2F(0.01f * float(id), 0.03f);
    return f;
}

// One frame holding a feature for each way of being accepted or refused. Tests change single
// fields of data before calling run, so the expected id lists differ only by that change.
class TrackingResultsTest : public VIOMappingUpdateTest {
protected:
    void SetUp() override {
        VIOMappingUpdateTest::SetUp();
        fixture.addPoint({10, Vec3F(0.f, 0.f, 4.f), {}});
        fixture.addPoint({11, Vec3F(0.5f, 0.f, 5.f), {}});
        fixture.addPoint({12, Vec3F(-0.5f, 0.f, 2.f), {}});
        fixture.finish();
        // Map point 10 tracked in camera 0 only; 11 in view, not tracked.
        data.inStateFeatures.push_back(inState(10, 1, 1, Vec3F(0.f, 0.f, 4.f)));
        // Tracked in no camera but flagged as in view. Such a point is left out of the observed
        // list, yet its depth of 5 still enters the mean tracked depth.
        VIOInStateFeatureData seen = inState(11, 0, 0, Vec3F(0.5f, 0.f, 5.f));
        seen.numInViewNotTracked = 1;
        data.inStateFeatures.push_back(seen);
        // New points: 20 tracked in both cameras; 21 barred; 22 without a valid measurement.
        data.inStateFeatures.push_back(inState(20, 2, 1, Vec3F(1.f, 1.f, 2.f), 0.5f));
        // Tracked in both cameras and valid, so notNewMapPoint is the only thing that keeps it
        // from becoming a candidate.
        VIOInStateFeatureData barred = inState(21, 2, 1, Vec3F(1.f, 0.f, 3.f));
        barred.notNewMapPoint = 1;
        data.inStateFeatures.push_back(barred);
        data.inStateFeatures.push_back(inState(22, 2, 0, Vec3F(1.f, 0.f, 3.f)));
        // Out-of-state: 30 passes the sliding-window test (mode 0), 31 does not.
        data.outStateFeatures.push_back(outState(30, 1, 2, Vec3F(-1.f, 0.f, 4.f), 0.25f));
        // Differs from 30 in its sliding-window count of 1, which is what makes the check refuse
        // it.
        data.outStateFeatures.push_back(outState(31, 1, 1, Vec3F(-1.f, 1.f, 4.f)));
        // A slice feature tracked in both cameras.
        VIOTrackedFeatureData slice;
        // Map point 12 appears in the slice list alone, so finding it among the observed points
        // shows that this list is read as well as the in-state one.
        slice.id = 12;
        slice.numTrackedCams = 2;
        slice.measurement.location = Vec2F(220.f, 240.f);
        data.trackedFeatures.push_back(slice);
        data.total = 10;
    }

    // The reference points into the record that request holds. A later run puts a new record
    // there, so a test that still wants the earlier one has to keep its own pointer to it.
    SLAM::TrackingResults& run(int camera, MapPointManager::NEW_MAP_POINT_CHECK_MODE mode =
                                               MapPointManager::SLIDING_WINDOW_COUNT) {
        EXPECT_TRUE(mapping.makeOnlyTrackingResults(results, data, fixture.map, mode, request, camera));
        EXPECT_TRUE(request.trackingResults);
        return *request.trackingResults;
    }

    MapCopyFixture fixture;
    FeatureDataVIOtoSLAM data;
    Results results;
    SLAM::KeyframeCreatorCommand_Selector request;
};

// Keeps the order of the record, so comparing with a literal list checks the order as well as the
// membership. Here in-state points come before slice points.
std::vector<uint32_t> observedIds(const SLAM::TrackingResults& r) {
    std::vector<uint32_t> ids;
    for (const auto& o : r.observedMapPoints) ids.push_back(o.id.get());
    return ids;
}
// Lists candidates by their VIO id, since they are not map points yet and have no map point id to
// compare.
std::vector<int32_t> candidateIds(const SLAM::TrackingResults& r) {
    std::vector<int32_t> ids;
    for (const auto& c : r.mapPointCandidates) ids.push_back(c.VIOid);
    return ids;
}

// Follows the whole frame through camera 0. The observed points are 10 and 12, the candidates 20
// and 30. The mean candidate depth averages the depths, (2 + 4) / 2 = 3; inverting the mean of the
// inverse depths, 1 / 0.375, would give about 2.67 and fail.
TEST_F(TrackingResultsTest, CameraZeroGetsItsTrackedPointsAndCandidates) {
    // Opened before the call and at INFO, because the counts checked below are logged at that
    // level while the record is being made.
    LogCapture log(AR::Common::Logger::INFO);
    const SLAM::TrackingResults& r = run(0);
    EXPECT_EQ(observedIds(r), (std::vector<uint32_t>{10, 12}));
    EXPECT_EQ(candidateIds(r), (std::vector<int32_t>{20, 30}));
    // The total of 2 includes slice point 12, which belongs to neither of the two separate counts:
    // only point 10 is in-state and no out-of-state feature is a map point.
    EXPECT_TRUE(log.contains("Num tracked map points - by VIO = 2, by IS = 1, by OOS = 0, Num new map point "
                             "candidates = 2"));
    EXPECT_EQ(r.numTrackedMapPoints, 2u);
    // Visible map points 10 (z 4), 11 (in view, z 5) and 12 (z 2).
    EXPECT_NEAR(r.meanTrackedDepth, (4.f + 5.f + 2.f) / 3.f, 1e-5f);
    // Candidates at 2 m and 4 m (inverse depths 1/2 and 1/4): mean depth 3 m.
    EXPECT_NEAR(r.meanCandidateDepth, 3.f, 1e-5f);
    EXPECT_EQ(r.auxIndex, 0);
    // The frame pose is left at its default and camera 0 has an identity transform, so the
    // combined pose has no translation.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.pose.translation()[i], 0.f);

    const SLAM::ObservedMapPoint& o = r.observedMapPoints[0];
    EXPECT_EQ(o.status, SLAM::ObservedMapPoint::LOCATED);
    // Pixel 110 is 100 + id from inState, so the first observation really is point 10.
    EXPECT_EQ(o.pixel[0], 110.f);
    EXPECT_FLOAT_EQ(o.ideal[0], 0.1f);
    EXPECT_EQ(o.position[2], 4.f);
    const SLAM::MapPointCandidate& c = r.mapPointCandidates[0];
    // A candidate leaves here without a reference keyframe; the id has to be the invalid one
    // rather than some default that could match a real keyframe.
    EXPECT_EQ(c.refKeyframeId, SLAM::KeyframeId::INVALID_UNIQUEID);
    EXPECT_EQ(c.pixel[0], 120.f);
    EXPECT_FLOAT_EQ(c.ideal[0], 0.2f);
    EXPECT_EQ(c.position[0], 1.f);
    // The candidate keeps the inverse depth exactly as the feature carried it, although the mean
    // above is taken over real depths.
    EXPECT_EQ(c.inverseDepth, 0.5f);
    EXPECT_EQ(c.hasPosition, 1);
}

// numTrackedCams is a count, not a mask: 1 stands for camera 0 and 2 for both cameras. Seen from
// camera 1, points 10 and 30 with a count of 1 drop out, while 12 and 20 with a count of 2 stay.
TEST_F(TrackingResultsTest, OneTrackedCameraMeansCameraZeroOnly) {
    const SLAM::TrackingResults& r = run(1);
    // 10 has numTrackedCams 1: not tracked in camera 1; 30 neither.
    EXPECT_EQ(observedIds(r), (std::vector<uint32_t>{12}));
    EXPECT_EQ(candidateIds(r), (std::vector<int32_t>{20}));
    // Camera 1's pose is its reference-to-local transform after the frame pose.
    EXPECT_NEAR(r.pose.translation()[0], SECOND_CAMERA_OFFSET[0], 1e-6f);
    EXPECT_EQ(r.auxIndex, 1);
    // Only 12 is visible here: 11 counts in view but is not tracked anywhere, so it still adds its depth.
    EXPECT_NEAR(r.meanTrackedDepth, (5.f + 2.f) / 2.f, 1e-5f);
}

// In this mode feature 30 is accepted through its rankedFlag, and its position comes from
// gnPosition: x is 7 and not the -1 of its ordinary position. In-state feature 20 is a candidate
// just as before, and 31, whose flag is left alone, stays out.
TEST_F(TrackingResultsTest, RankedModeTakesGaussNewtonPosition) {
    data.outStateFeatures[0].rankedFlag = 1;
    data.outStateFeatures[0].gnPosition = Vec3F(7.f, 8.f, 9.f);
    const SLAM::TrackingResults& r = run(0, MapPointManager::RANKED_GAUSS_NEWTON);
    ASSERT_EQ(candidateIds(r), (std::vector<int32_t>{20, 30}));
    EXPECT_EQ(r.mapPointCandidates[1].position[0], 7.f);
}

// A count above the two cameras is logged but does not stop the call. Point 10 then counts as
// tracked in camera 1 too, so it joins 12 in the observed list.
TEST_F(TrackingResultsTest, ThreeTrackedCamerasAreReportedAndStillUsed) {
    data.inStateFeatures[0].numTrackedCams = 3;
    LogCapture log;
    const SLAM::TrackingResults& r = run(1);
    EXPECT_TRUE(log.contains("inStateFeature.numTrackedCams < 3"));
    EXPECT_EQ(observedIds(r), (std::vector<uint32_t>{10, 12}));
}

TEST_F(TrackingResultsTest, NewRecordReplacesTheOneHeld) {
    run(0);
    // Holding this pointer keeps the first record alive, so its address cannot be reused and the
    // comparison below proves that a second record was made.
    const SLAM::TrackingResults::Ptr first = request.trackingResults;
    run(0);
    EXPECT_NE(request.trackingResults.get(), first.get());
    // Scratch vectors are refilled, not appended to.
    EXPECT_EQ(request.trackingResults->observedMapPoints.size(), 2u);
    EXPECT_EQ(first->observedMapPoints.size(), 2u);
}

// ------------------------------------------------------------------ map start

TEST_F(VIOMappingUpdateTest, FeatureInBothListsCountsOnceTowardsMapStart) {
    Access::config(mapping).SLAM.minMapPointCandidateToStartMap = 3;
    FeatureDataVIOtoSLAMVector data;
    data.resize(2);
    data[0].inStateFeatures.push_back(inState(5, 1, 1, Vec3F(0.f, 0.f, 1.f)));
    data[0].inStateFeatures.push_back(inState(4, 0, 1, Vec3F(0.f, 0.f, 1.f))); // not tracked
    data[0].outStateFeatures.push_back(outState(5, 1, 2, Vec3F(0.f, 0.f, 1.f)));
    data[0].outStateFeatures.push_back(outState(6, 1, 2, Vec3F(0.f, 0.f, 1.f)));
    data[0].outStateFeatures.push_back(outState(8, 1, 1, Vec3F(0.f, 0.f, 1.f))); // refused by mode 0
    data[1].outStateFeatures.push_back(outState(7, 1, 2, Vec3F(0.f, 0.f, 1.f)));
    const auto mode = MapPointManager::SLIDING_WINDOW_COUNT;
    {
        LogCapture log(AR::Common::Logger::INFO);
        EXPECT_FALSE(mapping.hasEnoughNewMapPoints(data, mode, 1));
        EXPECT_TRUE(log.contains("camera 0, Num new map pts from IS 1 new map pts 1 num Image pts tracked 3"));
        EXPECT_TRUE(log.contains("Mapping not started because too few map points"));
    }
    // The first capture has ended with its block, so this one starts empty and sees only the
    // two-camera call. It needs DEBUG because the success message is logged at that level.
    LogCapture log(AR::Common::Logger::DEBUG);
    EXPECT_TRUE(mapping.hasEnoughNewMapPoints(data, mode, 2));
    EXPECT_TRUE(log.contains("VIOMapping::hasEnoughNewMapPoints() - # new map points 3"));
}

// Each camera gets its own request and its own list of 2-D to 3-D pairs. Camera 0 ends with 5 and
// 6, in-state before out-of-state: 9 is dropped as not valid and the second 5 as a duplicate.
// Camera 1 ends with 7 alone.
TEST_F(VIOMappingUpdateTest, InitialiserRequestsCarryCorrespondencesPerCamera) {
    FeatureDataVIOtoSLAMVector data;
    data.resize(2);
    data[0].inStateFeatures.push_back(inState(5, 1, 1, Vec3F(0.f, 0.f, 1.f)));
    data[0].inStateFeatures.push_back(inState(9, 1, 0, Vec3F(0.f, 0.f, 1.f))); // not valid
    data[0].outStateFeatures.push_back(outState(5, 1, 2, Vec3F(1.f, 0.f, 1.f))); // already an in-state one
    // Its tracked count is 0 and it is still expected in the list, so out-of-state features are
    // not filtered by that count here, unlike in the map-start test's in-state case.
    data[0].outStateFeatures.push_back(outState(6, 0, 2, Vec3F(2.f, 0.f, 1.f)));
    data[1].inStateFeatures.push_back(inState(7, 2, 1, Vec3F(3.f, 0.f, 1.f)));
    Results results;
    // The camera stands 1 m behind the world origin, so the origin lies 1 m ahead of it and the
    // world-to-camera translation is z = +1, as checked for camera 0 below.
    results.cameraFromWorldPose = worldToCameraAt(Vec3F(0.f, 0.f, -1.f));
    VIOMapping::CorrespondenceVectorVector corrs;
    corrs.resize(2);
    VIOMapping::KeyframeCreatorCommand_MapInitializerVector requests;
    requests.resize(2);
    EXPECT_TRUE(mapping.initializeUsingExternalPoseFromTarget(results, data, MapPointManager::SLIDING_WINDOW_COUNT,
                                                              corrs, requests, 2));
    for (uint32_t c = 0; c < 2; ++c) {
        EXPECT_EQ(requests[c].requestType, SLAM::KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE::TARGET);
        // The request stores the address of the caller's vector, not a copy. The correspondence
        // vectors must therefore outlive the requests and must not be moved by resizing the outer
        // vector in between.
        EXPECT_EQ(requests[c].modelCorrs, &corrs[c]);
        EXPECT_TRUE(requests[c].mapId.isValid());
        EXPECT_EQ(requests[c].mapId.instance, mapping.getMapId().instance);
    }
    EXPECT_NEAR(requests[0].worldInCamera.translation()[2], 1.f, 1e-6f);
    // Camera 1's pose is the frame pose followed by the rig transform, which brings in the x
    // offset of -0.1.
    EXPECT_NEAR(requests[1].worldInCamera.translation()[0], SECOND_CAMERA_OFFSET[0], 1e-6f);
    ASSERT_EQ(corrs[0].size(), 2u);
    EXPECT_EQ(corrs[0][0].meta(), 5);
    EXPECT_EQ(corrs[0][0].obj()[2], 1.f);
    EXPECT_FLOAT_EQ(corrs[0][0].img()[0], 0.05f); // the correspondence's 2-D point
    EXPECT_EQ(corrs[0][1].meta(), 6);
    ASSERT_EQ(corrs[1].size(), 1u);
    EXPECT_EQ(corrs[1][0].meta(), 7);
}

// Both calls return true, so the return value does not tell whether a request was written. What
// shows it is requestType, which stays NONE.
TEST_F(VIOMappingUpdateTest, NoCameraToUseLeavesRequestsAlone) {
    FeatureDataVIOtoSLAMVector data;
    VIOMapping::CorrespondenceVectorVector corrs;
    VIOMapping::KeyframeCreatorCommand_MapInitializerVector requests;
    requests.resize(1);
    EXPECT_TRUE(mapping.initializeUsingExternalPoseFromTarget(Results(), data, MapPointManager::SLIDING_WINDOW_COUNT,
                                                              corrs, requests, 0));
    EXPECT_EQ(requests[0].requestType, SLAM::KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE::NONE);
    // Asked for more cameras than there are records: reported, nothing written past them.
    LogCapture log;
    EXPECT_TRUE(mapping.initializeUsingExternalPoseFromTarget(Results(), data, MapPointManager::SLIDING_WINDOW_COUNT,
                                                              corrs, requests, 1));
    EXPECT_TRUE(log.contains("vio2slams.size() >= numCamerasToUse"));
    EXPECT_EQ(requests[0].requestType, SLAM::KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE::NONE);
}

// ------------------------------------------------------------------ pose change

TEST_F(VIOMappingUpdateTest, PoseChangeTable) {
    // The thresholds apply to the length of the translation and to the angle in radians. (0.066,
    // 0.088) has both parts under 0.1 but a length of 0.11, so it counts; (0.054, 0.072) adds up
    // to 0.126 but has a length of 0.09, so it does not. A rotation threshold of 0 switches that
    // test off, while a translation threshold of 0 makes even an unmoved pose count.
    const struct {
        float translationThresh, rotationThresh;
        Vec3F translation, rotation;
        bool changed;
    } cases[] = {
        {0.1f, 0.15f, Vec3F(0.05f, 0.f, 0.f), Vec3F(0.f, 0.f, 0.f), false},
        {0.1f, 0.15f, Vec3F(0.f, 0.066f, 0.088f), Vec3F(0.f, 0.f, 0.f), true}, // 0.11 away
        {0.1f, 0.15f, Vec3F(0.f, 0.054f, 0.072f), Vec3F(0.f, 0.f, 0.f), false}, // 0.09 away
        {0.1f, 0.15f, Vec3F(0.f, 0.f, 0.f), Vec3F(0.f, 0.16f, 0.f), true},
        {0.1f, 0.15f, Vec3F(0.f, 0.f, 0.f), Vec3F(0.14f, 0.f, 0.f), false},
        {0.1f, 2.7f, Vec3F(0.f, 0.f, 0.f), Vec3F(0.f, 0.f, 2.8f), true},      // beyond 135 degrees
        {0.1f, 2.9f, Vec3F(0.f, 0.f, 0.f), Vec3F(0.f, 0.f, 2.8f), false},
        {0.1f, 1.0f, Vec3F(0.f, 0.f, 0.f), Vec3F(1.1f, 0.f, 0.f), true},      // the arc-cosine range
        {0.1f, 0.f, Vec3F(0.f, 0.f, 0.f), Vec3F(0.f, 3.f, 0.f), false},       // rotation test off
        {0.f, 0.15f, Vec3F(0.f, 0.f, 0.f), Vec3F(0.f, 0.f, 0.f), true},       // every pose counts
    };
    // A base away from identity makes sure the motion is measured relative to the stored slice
    // pose. Tested against the world origin, the cases that expect false would fail, since this
    // base is already more than 3 m away.
    const SE3<float> base(AR::Math::SO3<float>(Vec3F(0.3f, -0.2f, 0.1f)), Vec3F(1.f, 2.f, 3.f));
    for (const auto& c : cases) {
        Access::config(mapping).SLAM.PopulateSliceFeaturesThresh.translation = c.translationThresh;
        Access::config(mapping).SLAM.PopulateSliceFeaturesThresh.rotation = c.rotationThresh;
        Access::slicePose(mapping) = base;
        // Multiplying on the right applies the step in the slice camera's own frame. The base
        // rotation turns the step but does not change its length or angle, so the table values
        // hold for any base.
        const SE3<float> pose = base * SE3<float>(AR::Math::SO3<float>(c.rotation), c.translation);
        EXPECT_EQ(mapping.isPoseChanged(pose), c.changed)
            << c.translationThresh << " " << c.rotationThresh << " t " << c.translation[0] << "," << c.translation[1]
            << "," << c.translation[2] << " r " << c.rotation[0] << "," << c.rotation[1] << "," << c.rotation[2];
    }
}

// ------------------------------------------------------------------ pyramid

TEST_F(VIOMappingUpdateTest, PyramidIsRebuiltToFourHalvingLevels) {
    const ARTimestamp stamp = 777;
    const struct {
        int levels;
        float scale;
        bool warning;
    } cases[] = {{1, 0.5f, false}, {3, 0.5f, true}, {4, 0.5f, false}, {4, 0.7f, true}, {5, 0.5f, true}};
    for (const auto& c : cases) {
        AR::CV::Image8 image = texturedImage(64, 48);
        // The image must carry the same timestamp that is passed to setupPyramid; the next test
        // shows that a different one is reported.
        image.setDataTimestamp(stamp);
        SLAM::ImagePyramid in;
        in.setup(c.levels, c.scale, true, AR::CV::CamImageId("left"));
        in.setImage(image);
        SLAM::ImagePyramid out;
        LogCapture log(AR::Common::Logger::WARNING);
        mapping.setupPyramid(in, stamp, out);
        EXPECT_EQ(log.contains("Re-creating image pyramid because input has"), c.warning) << c.levels << " " << c.scale;
        EXPECT_FALSE(log.contains("pyramid.numLevels() == maxLevels"));
        ASSERT_EQ(out.numLevels(), 4) << c.levels;
        EXPECT_EQ(out.scale, 0.5f);
        EXPECT_EQ(out.getDataTimestamp(), stamp);
        // Widths halve from 64 to 32, 16 and 8, so level 3 is 8 pixels wide.
        EXPECT_EQ(out.level(3).width(), 8);
        // Level 0 must still hold the input pixels: texture(5, 7) is 35 + 91 + 35 % 17 = 127.
        EXPECT_EQ(pixelAt(out.level(0), 5, 7), texture(5, 7));
    }
}

// The shape is already right, four levels at 0.5, so the only thing to report is that the image is
// stamped 5 while the frame is 6.
TEST_F(VIOMappingUpdateTest, PyramidOfAnotherFrameIsReported) {
    AR::CV::Image8 image = texturedImage(64, 48);
    image.setDataTimestamp(5);
    SLAM::ImagePyramid in;
    in.setup(4, 0.5f, true, AR::CV::CamImageId("left"));
    in.setImage(image);
    SLAM::ImagePyramid out;
    LogCapture log;
    mapping.setupPyramid(in, 6, out);
    EXPECT_TRUE(log.contains("pyramidIn.getDataTimestamp() == AR::Common::UNINIT_TIMESTAMP"));
}

// ------------------------------------------------------------------ slice

class SliceTest : public VIOMappingUpdateTest {
protected:
    // The slice memory comes from the bridge and holds two halves of 2000 elements. Elements no
    // build has written keep the id -1, which the tests use to see where a build wrote.
    void SetUp() override {
        VIOMappingUpdateTest::SetUp();
        data = mapping.allocMapperDataMemory();
        ASSERT_NE(data, nullptr);
    }
    // Memory from allocMapperDataMemory goes back through the same bridge. GoogleTest calls
    // TearDown before the fixture's members are destroyed, so mapping still exists here.
    void TearDown() override { mapping.freeMapperDataMemory(data); }

    // The current camera sits at the world origin looking along +z; the
    // caller's pose is the camera's pose in the world.
    void build(MapCopyFixture& f) { mapping.populateSliceFeatures(f.finish(), SE3<float>(), *data); }
    // Point i of a grid 4 m ahead, seen by keyframe 1 (1 m behind the camera) where its pinhole puts it.
    static PlannedPoint gridPoint(uint32_t id, uint32_t i) {
        // Sixty columns at 5 cm spacing, then the next row: i = 61 is column 1, row 1, giving x =
        // -1.45 and y = -1.05.
        const float x = -1.5f + 0.05f * float(i % 60), y = -1.1f + 0.05f * float(i / 60);
        const Vec3F p(x, y, 4.f);
        // The keyframe stands 1 m behind the origin, so a point at z = 4 is 5 m away from it,
        // hence the division by 5. The final 3 comes back as the element's number of
        // bundle-adjusted observations.
        return {id, p, {{1, Vec2F(320.f + F * x / 5.f, 240.f + F * y / 5.f), uint16_t(i % 7)}}, 0, 3};
    }

    SLAMMapperData* data = nullptr;
};

// Of the 2100 points, ids 1000 to 2999 fill the slice in map order and the last 100 are left out.
// Those are not unusable, just surplus, so they must not reach the unusable list, whose points are
// later updated as unseen.
TEST_F(SliceTest, SliceHoldsAtMost2000PointsAndListsNoneOfTheRest) {
    MapCopyFixture f;
    imagedKeyframe(f, 1, worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
    for (uint32_t i = 0; i < 2100; ++i) f.addPoint(gridPoint(1000 + i, i));
    build(f);
    EXPECT_EQ(Access::sliceSize(mapping), 2000u);
    EXPECT_EQ(data->mapPointsData.size(), 4000u);
    EXPECT_TRUE(Access::temporaries(mapping).unusableSliceMapPoints.empty());
    for (uint32_t n : {0u, 1999u}) EXPECT_EQ(data->mapPointsData[n].id, int32_t(1000 + n));
    EXPECT_EQ(data->mapPointsData[2000].id, -1) << "the other half is untouched";
}

TEST_F(SliceTest, ElementCarriesObservationPatchesAndGeometry) {
    MapCopyFixture f;
    imagedKeyframe(f, 1, worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
    f.addPoint(gridPoint(77, 61)); // x = -1.45, y = -1.05
    // Has to be set before the build. It sends the slice to the second half, so the single element
    // appears at 2000 and element 0 stays untouched.
    Access::sliceOffset(mapping) = 2000;
    build(f);
    ASSERT_EQ(Access::sliceSize(mapping), 1u);
    const SLAMMapPointData& e = data->mapPointsData[2000];
    EXPECT_EQ(data->mapPointsData[0].id, -1);
    EXPECT_EQ(e.id, 77);
    EXPECT_EQ(e.slot, 0);
    // Works out to (204, 156): 320 - 116 and 240 - 84. The same point in ideal coordinates is
    // (-0.29, -0.21).
    const Vec2F pix(320.f + F * -1.45f / 5.f, 240.f + F * -1.05f / 5.f);
    EXPECT_EQ(e.measurement.pix[0], pix[0]);
    EXPECT_NEAR(e.measurement.cam[0], -1.45f / 5.f, 1e-5f); // pinhole: (pix - c) / f
    EXPECT_NEAR(e.measurement.cam[1], -1.05f / 5.f, 1e-5f);
    EXPECT_EQ(e.pos3D[0], -1.45f);
    // Unit vector from the point to the keyframe's centre (0, 0, -1).
    const float n = std::sqrt(1.45f * 1.45f + 1.05f * 1.05f + 25.f);
    // The point is at (-1.45, -1.05, 4) and the keyframe at (0, 0, -1), so the difference is
    // (1.45, 1.05, -5), of length about 5.31. The signs show that the direction runs from the
    // point towards the keyframe.
    EXPECT_NEAR(e.viewDirection[0], 1.45f / n, 1e-5f);
    EXPECT_NEAR(e.viewDirection[2], -5.f / n, 1e-5f);
    EXPECT_EQ(e.numBundleAdjustedObservations, 3);
    EXPECT_EQ(e.keyframeCamIdx, 0);
    // The low half of this value is 2249056121, above 2^31, so it is negative when read as a
    // signed 32-bit number. Going through uint32_t first prevents sign extension from overwriting
    // the high half.
    EXPECT_EQ(int64_t(uint32_t(e.keyframeTimestampLow)) | (int64_t(e.keyframeTimestampHigh) << 32),
              123456789012345ll);
    // The observation holds the keyframe's pose in the world, with its centre at z = -1. The
    // world-to-camera transform the keyframe was made from has +1 there.
    EXPECT_NEAR(e.observation.second.translation()[2], -1.f, 1e-6f);
    ASSERT_EQ(e.observation.patches.size(), 3u);
    // Each patch is centred on the pixel scaled to its level (centre at patch pixel 9, 9).
    for (uint32_t l = 0; l < 3; ++l) {
        // The pixel (204, 156) becomes (102, 78) at level 1 and (51, 39) at level 2. A patch is 18
        // wide, an even size, so it reaches 9 pixels before the centre and 8 after it: columns 42
        // to 59 at level 2.
        const int cx = int(pix[0] / float(1 << l)), cy = int(pix[1] / float(1 << l));
        const AR::CV::Image8& level = (*f.map.keyframes[0].cameraImage).level(l);
        EXPECT_EQ(e.observation.patches[l].at(9, 9), pixelAt(level, cx, cy)) << l;
        EXPECT_EQ(e.observation.patches[l].at(0, 0), pixelAt(level, cx - 9, cy - 9)) << l;
        EXPECT_EQ(e.observation.patches[l].at(17, 17), pixelAt(level, cx + 8, cy + 8)) << l;
    }
}

// Separates two ways of being left out. Points 2 and 3 cannot be used for this view and are
// listed. Point 4 could be seen, but its patches do not fit: 10 - 9 stays inside level 0, while 5
// - 9 falls off level 1. It is dropped without being listed.
TEST_F(SliceTest, UnusablePointsAreListedAndPatchesOffTheImageSkipped) {
    MapCopyFixture f;
    imagedKeyframe(f, 1, worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
    f.addPoint(gridPoint(1, 0));
    f.addPoint({2, Vec3F(0.f, 0.f, -3.f), {{1, Vec2F(320.f, 240.f), 0}}});  // behind the current camera
    f.addPoint({3, Vec3F(0.f, 0.f, 4.f), {{9, Vec2F(320.f, 240.f), 0}}});   // keyframe 9 is not in the copy
    f.addPoint({4, Vec3F(0.f, 0.f, 4.f), {{1, Vec2F(10.f, 240.f), 0}}});    // level 2: 2.5 px from the border
    f.addPoint(gridPoint(5, 1));
    build(f);
    EXPECT_EQ(Access::sliceSize(mapping), 2u);
    EXPECT_EQ(data->mapPointsData[0].id, 1);
    EXPECT_EQ(data->mapPointsData[1].id, 5) << "the element of the skipped point is reused";
    const auto& unusable = Access::temporaries(mapping).unusableSliceMapPoints;
    ASSERT_EQ(unusable.size(), 2u);
    EXPECT_EQ(unusable[0], 2u);
    EXPECT_EQ(unusable[1], 3u);
}

// The first build cuts patches for 50 points and the second must take them from the cache. The hit
// and miss counts cover one build each: misses go back to 0 on the second, while the cache size
// remains 50.
TEST_F(SliceTest, SecondBuildIsServedFromTheCache) {
    MapCopyFixture f;
    imagedKeyframe(f, 1, worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
    for (uint32_t i = 0; i < 50; ++i) f.addPoint(gridPoint(i, i));
    build(f);
    EXPECT_EQ(mapping.getKPI().obsCacheMisses, 50);
    EXPECT_EQ(mapping.getKPI().obsCacheHits, 0);
    const Patch18x18 first = data->mapPointsData[17].observation.patches[2];
    // Emptying the patches means that those found after the second build were put there by it and
    // are not left over from the first. This works because both builds write at the same offset.
    data->mapPointsData[17].observation.patches.clear();
    // The keyframe's pixels change; cached patches do not.
    f.map.keyframes[0].cameraImage = nullptr;
    mapping.populateSliceFeatures(f.map, SE3<float>(), *data);
    EXPECT_EQ(mapping.getKPI().obsCacheHits, 50);
    EXPECT_EQ(mapping.getKPI().obsCacheMisses, 0);
    EXPECT_EQ(mapping.getKPI().obsCacheSize, 50);
    ASSERT_EQ(data->mapPointsData[17].observation.patches.size(), 3u);
    EXPECT_EQ(0, std::memcmp(data->mapPointsData[17].observation.patches[2].data, first.data, sizeof(first.data)));
}

TEST_F(SliceTest, MissingKeyframeImageIsReportedAndSkipped) {
    MapCopyFixture f;
    // The keyframe itself stays in the copy and only its image is removed, so the build gets as
    // far as needing pixels before it gives up on the point.
    imagedKeyframe(f, 1, worldToCameraAt(Vec3F(0.f, 0.f, -1.f))).cameraImage = nullptr;
    f.addPoint(gridPoint(1, 0));
    LogCapture log;
    build(f);
    EXPECT_TRUE(log.contains("keyFrame->getCameraImage()"));
    EXPECT_EQ(Access::sliceSize(mapping), 0u);
}

TEST_F(SliceTest, TheSliceIsBuiltAroundTheFramesPoseNotTheOutputPose) {
    MapCopyFixture f;
    imagedKeyframe(f, 1, worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
    for (uint32_t i = 0; i < 50; ++i) f.addPoint(gridPoint(i, i));
    f.map.mapInfo.rev = 3;
    Results results;
    results.cameraFromWorldPose = worldToCameraAt(Vec3F(0.1f, 0.f, 0.2f));
    // The output pose lives in another (gravity-aligned) world: here half a turn
    // away, where every point of the map would lie behind the camera.
    results.cameraPose = SE3<float>(AR::Math::SO3<float>(Vec3F(0.f, 3.14159265f, 0.f)), Vec3F(0.f, 0.f, 0.f)) *
                         results.cameraFromWorldPose.inverse();
    IVIOMapping::Attr_PostTrack_In in;
    in.results = &results;
    // procPopulateMapperData has no argument for its destination; it writes to the buffer held in
    // the temporaries, so this must be set before the call.
    Access::temporaries(mapping).mapperData = data;
    mapping.procPopulateMapperData(in, f.finish());
    EXPECT_EQ(Access::sliceSize(mapping), 50u);
    EXPECT_TRUE(Access::temporaries(mapping).unusableSliceMapPoints.empty());
    // The slice pose is the camera's pose in the map's world, the inverse of cameraFromWorldPose,
    // with its centre at (0.1, 0, 0.2).
    const SE3<float> expected = results.cameraFromWorldPose.inverse();
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(Access::slicePose(mapping).translation()[r], expected.translation()[r], 1e-6f) << r;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(Access::slicePose(mapping).rotation().matrix()(r, c), expected.rotation().matrix()(r, c), 1e-6f);
    }
}

// ------------------------------------------------------------------ map-update data

class MapUpdateTest : public VIOMappingUpdateTest {
protected:
    // Prepares both sides an update needs: a source map that counts as initialised, reached
    // through the mapper's exclusive access, and a separate map copy with the points to update.
    void SetUp() override {
        VIOMappingUpdateTest::SetUp();
        seed.camera = SLAM::FullCameraPtr(mapping.getCameras(), &(*mapping.getCameras())[0]);
        ASSERT_TRUE(mapping.getMapper()->requestExclusiveSourceMapAccess(mapping.getMapId(), &seed));
        ASSERT_TRUE(seed.added);
        ASSERT_TRUE(mapping.getMapper()->getMapManager()->isSourceMapInitialized(mapping.getMapId(), 1u));
        // The copy: points 1..6 straight ahead, keyframe 3 newer than any seen.
        copy.addKeyframe(3, worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
        // The final 5 is the frame each point was last tracked in. Statistics start from it, so a
        // point not tracked in frame 8 still shows 5.
        for (uint32_t id = 1; id <= 6; ++id) copy.addPoint({id, Vec3F(0.f, 0.f, 2.f), {}, 5});
        copy.finish();
        // Keyframe 3 of the copy is newer than this, so the next update adds one keyframe mark to
        // the points it touches.
        Access::lastKeyframeId(mapping) = 2;
    }
    // Returns null for a point without statistics and does not create any, so a test can check
    // that a point was left untouched.
    const MapPointManager::MapPointStatistic* stat(uint32_t id) {
        return Access::statistics(mapping).findMapPointStatistic(id);
    }
    // Updates as frame 8, which is the value lastTrackedFrame takes for points tracked in this
    // call.
    bool run(int camera = 0) { return mapping.makeMapUpdateData(results, data, copy.map, 8, camera); }

    SeedSourceMap seed;
    MapCopyFixture copy;
    FeatureDataVIOtoSLAM data;
    Results results; // camera at the origin: (0, 0, 2) projects to (320, 240)
};

// Uses the plain fixture, whose source map was never seeded. The call still returns true, but
// neither statistics nor sightings are produced from a feature that would otherwise give both.
TEST_F(VIOMappingUpdateTest, UninitialisedMapGetsNoUpdate) {
    MapCopyFixture copy;
    copy.addPoint({1, Vec3F(0.f, 0.f, 2.f), {}});
    copy.finish();
    FeatureDataVIOtoSLAM data;
    data.inStateFeatures.push_back(inState(1, 1, 1, Vec3F(0.f, 0.f, 2.f)));
    EXPECT_TRUE(mapping.makeMapUpdateData(Results(), data, copy.map, 0, 0));
    EXPECT_EQ(Access::statistics(mapping).numStatistics(), 0u);
    EXPECT_TRUE(Access::sightings(mapping).empty());
}

TEST_F(MapUpdateTest, EachFeatureGroupUpdatesAsItShould) {
    VIOInStateFeatureData trackedIS = inState(1, 1, 1, Vec3F(0.f, 0.f, 2.f));
    // Replaces the helper's pixel (101, 200) with the exact projection of (0, 0, 2), so the
    // reprojection error is zero and the point counts as an inlier.
    trackedIS.measurement.location = Vec2F(320.f, 240.f);
    VIOInStateFeatureData missedIS = inState(2, 0, 1, Vec3F(0.f, 0.f, 2.f));
    missedIS.numInViewNotTracked = 1;
    data.inStateFeatures.push_back(trackedIS);
    data.inStateFeatures.push_back(missedIS);
    data.inStateFeatures.push_back(inState(40, 1, 1, Vec3F(0.f, 0.f, 2.f))); // no map point
    VIOOutStateFeatureData unseenOOS = outState(3, 0, 0, Vec3F(0.f, 0.f, 2.f));
    data.outStateFeatures.push_back(unseenOOS);
    VIORelocatedFeatureData relocated;
    relocated.id = 4;
    // Set 3 m off the axis so that its sighting direction is distinct: from (0, 3, 2) to the
    // camera at the origin is (0, -3, -2) / sqrt(13).
    relocated.position = Vec3F(0.f, 3.f, 2.f);
    data.relocatedFeatures.push_back(relocated);
    VIOTrackedFeatureData slice;
    slice.id = 5;
    slice.numTrackedCams = 1;
    slice.position = Vec3F(0.f, 0.f, 2.f);
    slice.measurement.location = Vec2F(330.f, 240.f); // 10 px off: an outlier
    data.trackedFeatures.push_back(slice);
    VIOFailedFeatureData failed;
    failed.id = 6;
    data.failedFeatures.push_back(failed);
    EXPECT_TRUE(run());

    using Stat = MapPointManager::MapPointStatistic;
    // Point 1 is tracked as an inlier and 5 as an outlier, both in frame 8. Point 2, in view but
    // not tracked, and 6, from the failed list, count as missed. Point 3 was not in view, so it
    // gets no miss. The keyframe mark goes to all five.
    const struct {
        uint32_t id;
        Stat expected;
    } cases[] = {{1, {1, 0, 8, 1, 0, 1}}, {2, {0, 0, 5, 0, 1, 1}}, {3, {0, 0, 5, 0, 0, 1}},
                 {5, {0, 1, 8, 1, 0, 1}}, {6, {0, 0, 5, 0, 1, 1}}};
    for (const auto& c : cases) {
        const Stat* s = stat(c.id);
        ASSERT_NE(s, nullptr) << c.id;
        EXPECT_EQ(s->numInliers, c.expected.numInliers) << c.id;
        EXPECT_EQ(s->numOutliers, c.expected.numOutliers) << c.id;
        EXPECT_EQ(s->lastTrackedFrame, c.expected.lastTrackedFrame) << c.id;
        EXPECT_EQ(s->numTracked, c.expected.numTracked) << c.id;
        EXPECT_EQ(s->numMissed, c.expected.numMissed) << c.id;
        EXPECT_EQ(s->numKeyframesSeen, c.expected.numKeyframesSeen) << c.id;
    }
    EXPECT_EQ(stat(4), nullptr) << "relocated features only give sightings";
    EXPECT_EQ(stat(40), nullptr);
    // Sightings of 1, 4 and 5, pointing from the position to the camera centre.
    const auto& sightings = Access::sightings(mapping);
    ASSERT_EQ(sightings.size(), 3u);
    EXPECT_EQ(sightings[0].mapPointUniqueId, 1u);
    EXPECT_NEAR(sightings[0].direction[2], -1.f, 1e-6f);
    EXPECT_EQ(sightings[1].mapPointUniqueId, 4u);
    EXPECT_NEAR(sightings[1].direction[1], -3.f / std::sqrt(13.f), 1e-6f);
    EXPECT_EQ(sightings[2].mapPointUniqueId, 5u);
    // The keyframe mark is given once: a second frame with no new keyframe adds none.
    EXPECT_TRUE(run());
    EXPECT_EQ(stat(1)->numKeyframesSeen, 1u);
    EXPECT_EQ(stat(1)->numInliers, 2u);
}

// Id 1 is in both the in-state and the slice list. The clash is logged and the update still
// returns true.
TEST_F(MapUpdateTest, SliceFeatureAlreadyMetIsReported) {
    data.inStateFeatures.push_back(inState(1, 1, 1, Vec3F(0.f, 0.f, 2.f)));
    VIOTrackedFeatureData slice;
    slice.id = 1;
    slice.numTrackedCams = 1;
    data.trackedFeatures.push_back(slice);
    LogCapture log;
    EXPECT_TRUE(run());
    EXPECT_TRUE(log.contains("IDsinVIO.count(featureID) == 0"));
}

TEST_F(MapUpdateTest, RemovalListFollowsTheStatisticsWhenSwitchedOn) {
    for (bool on : {false, true}) {
        Access::config(mapping).SLAM.Mapper.MapManager.useMapPointRemovalList = on;
        Access::removalList(mapping).clear();
        // Creates the statistics on the first pass and finds them again on the second. The counts
        // are set afresh each time, because the update in the first pass has already changed them.
        MapPointManager::MapPointStatistic& s =
            Access::statistics(mapping).getMapPointStatistic(copy.map.getMapPoint(SLAM::MapPointId::UniqueId(2)));
        s.numInliers = 0;
        s.numOutliers = 40; // already an outlier
        data.failedFeatures.clear();
        VIOFailedFeatureData failed;
        // The failed feature is what makes the update look at point 2 at all; the removal decision
        // is taken on points updated in this frame.
        failed.id = 2;
        data.failedFeatures.push_back(failed);
        EXPECT_TRUE(run());
        EXPECT_EQ(Access::removalList(mapping).size(), on ? 1u : 0u);
        if (on) {
            EXPECT_EQ(Access::removalList(mapping)[0], 2u);
        }
    }
}

TEST_F(MapUpdateTest, UnusableSlicePointsCountAsUnseenUnlessMetOrRelocated) {
    auto& unusable = Access::temporaries(mapping).unusableSliceMapPoints;
    const auto fill = [&] {
        unusable.clear();
        for (uint32_t id : {1u, 2u, 99u}) unusable.push_back(id);
    };
    data.inStateFeatures.push_back(inState(1, 1, 1, Vec3F(0.f, 0.f, 2.f)));
    fill();
    EXPECT_TRUE(run());
    // 1 was met this frame, 99 is no map point: only 2 gets an "unseen" update.
    EXPECT_EQ(stat(2)->numKeyframesSeen, 1u);
    EXPECT_EQ(stat(2)->numMissed, 0u);
    EXPECT_EQ(stat(1)->numTracked, 1u);
    // An ordinary update reads the list but leaves it in place, in contrast to the state-3 case
    // below, which empties it.
    EXPECT_EQ(unusable.size(), 3u);

    // Tracking state 3: the list is emptied and nothing is updated from it.
    Access::lastKeyframeId(mapping) = 2; // the mark comes again
    fill();
    results.vioState = 3;
    data.inStateFeatures.clear();
    EXPECT_TRUE(run());
    EXPECT_TRUE(unusable.empty());
    // With the keyframe mark available again, an update of point 2 would have raised this to 2.
    // Staying at 1 shows that it was not touched.
    EXPECT_EQ(stat(2)->numKeyframesSeen, 1u);
}

// The rig has cameras 0 and 1, so index 2 is one past the end. The call logs it, returns true and
// creates no statistics for the tracked feature.
TEST_F(MapUpdateTest, CameraBeyondTheRigIsReported) {
    data.inStateFeatures.push_back(inState(1, 1, 1, Vec3F(0.f, 0.f, 2.f)));
    LogCapture log;
    EXPECT_TRUE(run(2));
    EXPECT_TRUE(log.contains("index<current_size"));
    EXPECT_EQ(stat(1), nullptr);
}

} // namespace
} // namespace VIO
