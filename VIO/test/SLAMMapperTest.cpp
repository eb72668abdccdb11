#include "VIO/SLAMMapper.h"

#include "ImuSample.h"
#include "LogCapture.h"
#include "RecordingMapping.h"
#include "SliceScene.h"

#include "Common/VIO/Results.h"
#include "VIO/OutStateFeature.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace VIO {
namespace {

using AR::Common::Testing::LogCapture;
using Testing::imuSample;
using Testing::makeMapPoint;
using Testing::makeSliceRig;
using Testing::RecordingMapping;
using Testing::SliceRigOptions;

// Time stamps are in nanoseconds, so this is one second; the steps of 33000000 used further down
// are 33 ms frames.
constexpr int64_t T0 = 1000000000;

// The adapter over a recording bridge on a two-camera pinhole rig.
struct MapperFixture {
    SensorFusionParameters params;
    StateManager stateManager;
    StateManager::Rig rig;
    AR::Common::ConfigNode config;
    RecordingMapping mapping;
    // Declared after mapping and rig, so it is destroyed before them. With the post-track thread
    // running, the mapper's destructor waits for a bridge call in progress, and that call still
    // needs mapping.
    std::unique_ptr<SLAMMapper> mapper;
    Results results;
    InStateFeatureVector inState;
    OutStateFeatureVector outState;
    MapPointIdVector relocIds;
    MapPointPositionVector relocPositions;
    int64_t t = T0;

    // Passing false makes init() create the post-track thread. The parameters reach the mapper in
    // init(), so a test changes params between constructing the fixture and calling init().
    explicit MapperFixture(bool synchronous = true) : rig(makeRig()) {
        params.SliceMappingCfg.synchronousPostTrack = synchronous;
        // These two limits apply to ratios, not to metres or radians: the distance is divided by
        // the scene depth and the angle by the field of view. The rows of SelectionTable sit on
        // either side of 0.1 and 0.2.
        params.SliceMappingCfg.minKeyframeDistance = 0.1f;
        params.SliceMappingCfg.minKeyframeAngle = 0.2f;
        params.StereoCfg.useStereoOutstateTrack = false;
        stateManager.getState().init(params);
        // An idle mapper with a started, initialised map and a VIO keyframe leaves the keyframe
        // decision to the geometry. Tests change one of these to reach the other branches.
        mapping.condition.isMapperidle = 1;
        mapping.condition.isMappingStarted = 1;
        mapping.condition.isSourceMapInitialized = 1;
        results.isKeyframe = true;
        mapper = std::make_unique<SLAMMapper>(&mapping);
    }
    // Static, so that the tests which build a PostTrackHandler directly can get the same rig
    // without a fixture.
    static StateManager::Rig makeRig() {
        SliceRigOptions o;
        o.pinhole = true;
        return makeSliceRig(o);
    }
    bool init() { return mapper->init(params, rig, stateManager, config); }

    // A tracked in-state feature at depth z in front of the (identity) camera.
    InStateFeature& addInState(int id, float z, bool tracked = true) {
        // The feature is built in full and then copied into the vector. The reference returned is
        // to the stored copy, so a caller can still adjust what postTrack() will see.
        InStateFeature f;
        f.mId = id;
        f.mCurrentTrack.init(2, PointWithCov());
        f.mSpatialFrame3Dlocation = V3(0.1f, 0.0f, z);
        // Only camera 0 gets a prediction here, and below a measurement one pixel away from it in
        // both axes. The track has two slots, and the one for camera 1 stays as initialised, which
        // is why its records report no tracking.
        f.prepareTrackingNewFrame(FrameId(t, 0), V2(300.0f, 200.0f), true);
        // Without a measurement the feature has a prediction and a location but counts as tracked
        // in no camera.
        if (tracked) {
            PointWithCov m{FrameId(t, 0)};
            m.pix = V2(301.0f, 201.0f);
            m.cam = V2(-0.05f, -0.1f);
            f.applyNewMeasurementInternal(m, true, false);
        }
        inState.push_back(f);
        return inState.back();
    }
    void postTrack(const Testing::SliceFrame& frame) {
        // The results take their time from t, while the frame keeps the time it was built with. A
        // test that advances t and posts the same frame again therefore tells the calls apart by
        // resultsTimestamp.
        results.timestamp = t;
        mapper->postTrack(frame.pyramids, results, inState, outState, relocIds, relocPositions);
    }
};

// Horizontal field of view of the pinhole rig, from a width of 640 and a focal length of 400
// pixels: 2 atan(0.8) is 1.3495 rad, or about 77.3 degrees.
float fovDegrees() { return 2.0f * std::atan(640.0f / (2.0f * 400.0f)) * 57.29578f; }

TEST(SLAMMapperInit, HandsTheBridgeItsSettingsAndSizesThePayloads) {
    // The rows agree with the larger of tracking and detection + 1, but at least 1: (3, 3) gives
    // 4, (5, 1) gives 5 and (0, -3) gives 1.
    const struct {
        int tracking, detection, levels;
    } cases[] = {{3, 3, 4}, {5, 1, 5}, {0, -3, 1}};
    for (const auto& c : cases) {
        MapperFixture fx;
        fx.params.Tracker.numTrackingLevels = c.tracking;
        fx.params.KeypointDetector.numDetectionLevels = c.detection;
        fx.params.Measurementnoise.varPixelNoise = 2.5f;
        ASSERT_TRUE(fx.init());
        ASSERT_EQ(fx.mapping.inits.size(), 1u);
        EXPECT_EQ(fx.mapping.inits[0].value0, 2.5f);
        EXPECT_EQ(fx.mapping.inits[0].value1, c.levels) << c.tracking << "," << c.detection;
        EXPECT_EQ(fx.mapping.inits[0].configNode, &fx.config);
        ASSERT_NE(fx.mapper->getFeatureData(), nullptr);
        // One feature payload per camera of the rig.
        EXPECT_EQ(fx.mapper->getFeatureData()->size(), 2u);
        ASSERT_NE(fx.mapper->getMapperData(), nullptr);
        // An offset of -1 means that no slice has been published yet; real offsets start at 0.
        EXPECT_EQ(fx.mapper->getMapperData()->mapPointsDataOffset, -1);
        EXPECT_EQ(fx.mapper->getPostTrackHandler(), nullptr);  // synchronous
    }
}

// Each row makes one of the two allocations fail. Besides the false return and the message, a
// frame posted after the failed init() must stop in the mapper instead of reaching the bridge
// without a payload.
TEST(SLAMMapperInit, FailedPayloadAllocationFailsAndLaterFramesFindNoPayload) {
    const struct {
        bool mapperData, featureData;
        const char* message;
    } cases[] = {{true, false, "SLAMMapper::init() mapperData allocation failed"},
                 {false, true, "SLAMMapper::init() mapPointsData allocation failed"}};
    for (const auto& c : cases) {
        MapperFixture fx;
        fx.mapping.failMapperData = c.mapperData;
        fx.mapping.failFeatureData = c.featureData;
        LogCapture log;
        EXPECT_FALSE(fx.init());
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        // The frame matches the rig's camera count, so the missing payload is the only thing that
        // can hold it back.
        const Testing::SliceFrame frame(fx.t, 2);
        fx.postTrack(frame);
        EXPECT_EQ(fx.mapping.numPostTracks(), 0u);
    }
}

TEST(SLAMMapperInit, NullBridgeIsReported) {
    LogCapture log;
    SLAMMapper mapper(nullptr);
    EXPECT_TRUE(log.contains("mVIOMapping"));
    // The fixture only supplies valid arguments for init(); the mapper under test is the local one
    // without a bridge.
    MapperFixture fx;
    EXPECT_FALSE(mapper.init(fx.params, fx.rig, fx.stateManager, fx.config));
}

// The keyframe decision against the scripted keyframe distance, with the scene
// 2 m deep and the pinhole field of view 2 atan(w / 2f).
TEST(SLAMMapperKeyframes, SelectionTable) {
    const float F = fovDegrees();
    const float d = 2.0f;
    // Turns a fraction of the field of view back into the radians the bridge reports. For beta
    // 0.25 that is 0.25 * 77.3 = 19.3 degrees, or about 0.337 rad.
    auto angleFor = [&](float beta) { return beta * F * float(M_PI) / 180.0f; };
    // rho is the distance over the scene depth and beta the angle over the field of view. Reaching
    // either limit is enough, as 0.12 against 0.1 or 0.25 against 0.2 shows. The first row is the
    // exception: at a ratio of 0.005 even an angle of five fields of view adds no keyframe,
    // whereas 0.04 lets the angle decide.
    const struct {
        const char* name;
        float rho, beta;
        bool add;
    } cases[] = {
        {"no motion, any angle", 0.005f, 5.0f, false},
        {"both below half", 0.06f, 0.05f, false},
        {"both below the limits", 0.08f, 0.15f, false},
        {"distance reached", 0.12f, 0.0f, true},
        {"angle reached", 0.04f, 0.25f, true},
    };
    for (const auto& c : cases) {
        MapperFixture fx;
        ASSERT_TRUE(fx.init());
        fx.addInState(1, d);
        // If this feature counted, a mean depth of 4.5 m would turn the 0.24 m of the fourth row
        // into a ratio of 0.053, and the keyframe would be refused.
        fx.addInState(2, 7.0f, false);  // untracked: not part of the scene depth
        // The bridge reports metres. Scaling by the depth here means that selectKeyframe() has to
        // divide by the same 2 m to get rho back.
        fx.mapping.condition.keyframeDistance.distance = c.rho * d;
        fx.mapping.condition.keyframeDistance.angle = angleFor(c.beta);
        const SLAMMapper::KeyframeDecision k = fx.mapper->selectKeyframe(fx.results, fx.inState);
        EXPECT_EQ(k.add, c.add) << c.name;
        EXPECT_NEAR(k.relativeDistance, c.rho, 1e-5f) << c.name;
        EXPECT_NEAR(k.relativeAngle, c.beta, 1e-4f) << c.name;
    }
}

TEST(SLAMMapperKeyframes, MapperStateDecidesBeforeTheGeometry) {
    // The flags are checked before any ratio is formed. The last row shows the strongest of them:
    // the large-map test adds a keyframe although the mapper is busy and the frame is no VIO
    // keyframe.
    const struct {
        const char* name;
        bool idle, started, initialised, vioKeyframe, largeMapTest;
        bool add;
    } cases[] = {
        {"not a VIO keyframe", true, true, true, false, false, false},
        {"mapper busy", false, true, true, true, false, false},
        {"map not started: keyframe", true, false, false, true, false, true},
        {"large-map test on an initialised map", false, true, true, false, true, true},
    };
    for (const auto& c : cases) {
        MapperFixture fx;
        fx.params.SliceMappingCfg.enableLargeMapCreationTest = c.largeMapTest;
        ASSERT_TRUE(fx.init());
        fx.addInState(1, 2.0f);
        fx.mapping.condition.isMapperidle = c.idle;
        fx.mapping.condition.isMappingStarted = c.started;
        fx.mapping.condition.isSourceMapInitialized = c.initialised;
        // Over the 2 m scene this would be a ratio of 0.0005. The zero expected below therefore
        // shows that the ratio was never computed, not merely that it was small.
        fx.mapping.condition.keyframeDistance.distance = 0.001f;  // geometry alone would say no
        fx.results.isKeyframe = c.vioKeyframe;
        fx.results.shouldResetMap = true;
        const SLAMMapper::KeyframeDecision k = fx.mapper->selectKeyframe(fx.results, fx.inState);
        EXPECT_EQ(k.add, c.add) << c.name;
        EXPECT_EQ(k.relativeDistance, 0.0f) << c.name;
        // The mapper keeps the initialised flag from the bridge's condition answer, so the
        // accessor is only as recent as the last selectKeyframe().
        EXPECT_EQ(fx.mapper->isSourceMapInitialized(), c.initialised) << c.name;
        ASSERT_EQ(fx.mapping.conditions.size(), 1u);
        // The reset request from the results travels to the bridge inside the condition query,
        // whatever the keyframe decision turns out to be.
        EXPECT_EQ(fx.mapping.conditions[0].shouldResetMap, 1);
    }
}

TEST(SLAMMapperKeyframes, ConditionPoseIsTheInverseFramePose) {
    MapperFixture fx;
    ASSERT_TRUE(fx.init());
    fx.results.cameraFromWorldPose = SE3Pose(AR::Math::SO3<float>(AR::Math::SO3<float>::exp(V3(0.1f, 0.2f, -0.3f))),
                                             V3(1.0f, -2.0f, 0.5f));
    fx.mapper->selectKeyframe(fx.results, fx.inState);
    ASSERT_EQ(fx.mapping.conditions.size(), 1u);
    // If the pose handed over is the inverse of cameraFromWorldPose, the product is the identity:
    // zero translation and a unit rotation matrix, within float rounding.
    const SE3Pose product = fx.mapping.conditions[0].pose * fx.results.cameraFromWorldPose;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(product.translation()(i), 0.0f, 1e-5f);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(product.rotation().matrix()(i, j), i == j ? 1.0f : 0.0f, 1e-5f);
    }
}

TEST(SLAMMapperKeyframes, DelayAndRelocatedPoseTestingHoldKeyframesBack) {
    MapperFixture fx;
    // With a delay of 2 the geometry is considered once two frames have passed since the last
    // keyframe. The count starts at 0, so the third frame is the first that can qualify.
    fx.params.SliceMappingCfg.framesDelayBeforeMapperChecks = 2;
    ASSERT_TRUE(fx.init());
    fx.addInState(1, 2.0f);
    // 0.24 m over the 2 m scene gives 0.12, above the 0.1 limit, so only the delay can refuse the
    // first two frames.
    fx.mapping.condition.keyframeDistance.distance = 0.12f * 2.0f;
    const Testing::SliceFrame frame(fx.t, 2);
    // Frame 1: the delay is not reached yet (0 frames since a keyframe).
    fx.postTrack(frame);
    // Frame 2: 1 frame since; still below.
    fx.postTrack(frame);
    // Frame 3: 2 frames since: a keyframe, and the count starts again.
    fx.postTrack(frame);
    // Frame 4: testing a relocated pose never asks for a keyframe.
    fx.mapping.condition.isMappingStarted = 0;  // would otherwise say yes
    // This state outranks the map that has not started, which on its own would ask for a keyframe
    // as in MapperStateDecidesBeforeTheGeometry.
    fx.results.vioState = 4;
    fx.postTrack(frame);
    ASSERT_EQ(fx.mapping.postTracks.size(), 4u);
    EXPECT_EQ(fx.mapping.postTracks[0].addKeyframe, 0);
    EXPECT_EQ(fx.mapping.postTracks[1].addKeyframe, 0);
    EXPECT_EQ(fx.mapping.postTracks[2].addKeyframe, 1);
    EXPECT_EQ(fx.mapping.postTracks[3].addKeyframe, 0);
    // The keyframe on frame 3 put the count back to 0, and frame 4 raised it to 1.
    EXPECT_EQ(fx.mapper->getFramesSinceKeyframe(), 1u);
    EXPECT_NEAR(fx.mapping.postTracks[2].relativeDistance, 0.12f, 1e-5f);
    // Only a keyframe hands the frame's images over.
    EXPECT_EQ(fx.mapping.postTracks[1].validPyramids, 0u);
    EXPECT_EQ(fx.mapping.postTracks[2].validPyramids, 2u);
}

TEST(SLAMMapperPostTrack, HandsOverFeatureRecordsFrameRecordsAndCounter) {
    MapperFixture fx;
    ASSERT_TRUE(fx.init());
    // This frame's depth estimate of 11 (2 m) goes over as its inverse; 12 has none.
    fx.addInState(11, 2.0f).mCurrentTrack[0].mDepthEstimate = DepthEst(2.0f, 0.1f, DepthEst::SET_FROM_STEREO, FrameId(fx.t, 0));
    fx.addInState(12, 3.0f, false);
    // outState stores pointers, so this object has to live until postTrack() has copied it into
    // the records.
    OutStateFeature os;
    os.mId = 21;
    os.mCurrentTrack.init(2, PointWithCov());
    os.mSpatialFrame3Dlocation = V3(0.0f, 0.0f, 4.0f);
    // Differs from the spatial location in depth, 4.2 against 4.0, so the record shows which of
    // the two was taken.
    os.setGN3DLocation(V3(0.0f, 0.1f, 4.2f));
    os.mUsedInGN = true;
    os.mNumSlidingWindowUpdates = 3;
    fx.outState.push_back(&os);
    fx.relocIds.push_back(77);
    fx.relocPositions.push_back(V3(1.0f, 2.0f, 3.0f));
    const Testing::SliceFrame frame(fx.t, 2);
    // The counter is static and shared by every mapper in the process, so the test compares with
    // the value just before the call and not with a fixed number.
    const uint32_t before = SLAMMapper::getPostTrackCount();
    fx.postTrack(frame);
    ASSERT_EQ(fx.mapping.postTracks.size(), 1u);
    const RecordingMapping::PostTrackCall& call = fx.mapping.postTracks[0];
    EXPECT_EQ(call.counter, before + 1);
    EXPECT_TRUE(call.calibration);
    EXPECT_EQ(call.resultsTimestamp, fx.t);
    ASSERT_EQ(call.frames.size(), 2u);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(call.frames[size_t(c)].timestamp, fx.t);
        EXPECT_EQ(call.frames[size_t(c)].word0, c);
    }
    // One record set per camera. Both list the same features, but the tracking state in each is
    // that camera's own.
    ASSERT_EQ(call.features.size(), 2u);
    const FeatureDataVIOtoSLAM& cam0 = call.features[0];
    ASSERT_EQ(cam0.inStateFeatures.size(), 2u);
    EXPECT_EQ(cam0.inStateFeatures[0].id, 11);
    EXPECT_EQ(cam0.inStateFeatures[0].numTrackedCams, 1);
    EXPECT_EQ(cam0.inStateFeatures[0].measurement.location(0), 301.0f);
    EXPECT_EQ(cam0.inStateFeatures[0].position(2), 2.0f);
    EXPECT_EQ(cam0.inStateFeatures[1].numTrackedCams, 0);
    // The inverse of the 2 m stereo estimate, 1 / 2.0. A feature without an estimate is given
    // infinity, so a reader must expect a value that is not finite here.
    EXPECT_EQ(cam0.inStateFeatures[0].depth, 0.5f);
    EXPECT_EQ(cam0.inStateFeatures[1].depth, std::numeric_limits<float>::infinity()) << "no depth set";
    ASSERT_EQ(cam0.outStateFeatures.size(), 1u);
    EXPECT_EQ(cam0.outStateFeatures[0].id, 21);
    EXPECT_EQ(cam0.outStateFeatures[0].position(2), 4.2f);  // the Gauss-Newton location
    EXPECT_EQ(cam0.outStateFeatures[0].gnPosition(1), 0.1f);
    EXPECT_EQ(cam0.outStateFeatures[0].slidingWindowCount, 3u);
    EXPECT_EQ(cam0.outStateFeatures[0].rankedFlag, 1);
    ASSERT_EQ(cam0.relocatedFeatures.size(), 1u);
    EXPECT_EQ(cam0.relocatedFeatures[0].id, 77);
    // Tracked only in camera 0: camera 1's record says so.
    EXPECT_EQ(call.features[1].inStateFeatures[0].numTrackedCams, 0);

    // A frame with another camera count is skipped.
    const Testing::SliceFrame mono(fx.t, 1);
    LogCapture log;
    // Posted on the same fixture, so the number of recorded calls staying at 1 shows that the
    // one-camera frame went no further than the log message.
    fx.postTrack(mono);
    EXPECT_EQ(fx.mapping.postTracks.size(), 1u);
    EXPECT_TRUE(log.contains("Number of images in pyramid does not match size of vio2slam"));
}

// A feature not yet triangulated is handed over flagged not valid, at its
// zero location, without tripping the checked getter.
TEST(SLAMMapperPostTrack, FeaturesWithoutALocationAreHandedOverAsNotValid) {
    MapperFixture fx;
    ASSERT_TRUE(fx.init());
    fx.addInState(11, 2.0f);
    // addInState() sets x to 0.1 even at depth 0, so the whole vector is cleared to make this a
    // feature without a location.
    fx.addInState(12, 0.0f).mSpatialFrame3Dlocation = V3(0.0f, 0.0f, 0.0f);
    OutStateFeature os;
    os.mId = 21;
    os.mCurrentTrack.init(2, PointWithCov());
    fx.outState.push_back(&os);
    const Testing::SliceFrame frame(fx.t, 2);
    // Created before the call so that an assertion raised while the records are filled would be
    // caught.
    LogCapture log;
    fx.postTrack(frame);
    EXPECT_FALSE(log.contains("has3Dlocation()"));
    ASSERT_EQ(fx.mapping.postTracks.size(), 1u);
    const FeatureDataVIOtoSLAM& cam0 = fx.mapping.postTracks[0].features[0];
    ASSERT_EQ(cam0.inStateFeatures.size(), 2u);
    EXPECT_EQ(cam0.inStateFeatures[0].valid, 1);
    EXPECT_EQ(cam0.inStateFeatures[1].valid, 0);
    EXPECT_EQ(cam0.inStateFeatures[1].position, V3(0.0f, 0.0f, 0.0f));
    ASSERT_EQ(cam0.outStateFeatures.size(), 1u);
    EXPECT_EQ(cam0.outStateFeatures[0].valid, 0);
    EXPECT_EQ(cam0.outStateFeatures[0].position, V3(0.0f, 0.0f, 0.0f));
}

TEST(SLAMMapperPostTrack, KeepsTheFirstFeaturesWhenTheRecordsOverflow) {
    MapperFixture fx;
    ASSERT_TRUE(fx.init());
    // 25 features against room for 20: ids 100 to 119 go over and 120 to 124 are left out.
    for (int i = 0; i < 25; ++i) fx.addInState(100 + i, 2.0f);
    // Sized once and never grown, because outState keeps pointers to the elements and a
    // reallocation would leave them dangling. Of the 120 features the first 100 fit, so the last
    // id is 599.
    std::vector<OutStateFeature> os(120);
    for (size_t i = 0; i < os.size(); ++i) {
        os[i].mId = int(500 + i);
        os[i].mCurrentTrack.init(2, PointWithCov());
        fx.outState.push_back(&os[i]);
    }
    const Testing::SliceFrame frame(fx.t, 2);
    LogCapture log;
    fx.postTrack(frame);
    ASSERT_EQ(fx.mapping.postTracks.size(), 1u);
    const FeatureDataVIOtoSLAM& cam0 = fx.mapping.postTracks[0].features[0];
    ASSERT_EQ(cam0.inStateFeatures.size(), 20u);
    EXPECT_EQ(cam0.inStateFeatures[19].id, 119);
    ASSERT_EQ(cam0.outStateFeatures.size(), 100u);
    EXPECT_EQ(cam0.outStateFeatures[99].id, 599);
    EXPECT_TRUE(log.contains("only the first 20 are handed to the map"));
    EXPECT_TRUE(log.contains("only the first 100 are handed to the map"));
}

// A slice of n map points in front of the rig, published by the bridge in
// the half at offset.
void publishSlice(RecordingMapping& mapping, int32_t offset, int n, int firstId) {
    // Captured by value, since the function runs later, inside the bridge's answer to
    // selectKeyframe(), when the arguments of publishSlice() are gone.
    mapping.publish = [=](SLAMMapperData& data) {
        // The array holds both halves, so it is sized to its full maximum before anything is
        // written at the offset: five points at offset 2000 fill entries 2000 to 2004.
        if (data.mapPointsData.size() < SLAMMapperData::MAX_MAP_POINTS)
            data.mapPointsData.resize(SLAMMapperData::MAX_MAP_POINTS);
        // Points lie 0.25 m apart from x = -0.5 at a depth of 2 m. With five of them the outermost
        // are 0.25 * 400 = 100 pixels from the optical axis, well inside the image.
        for (int i = 0; i < n; ++i)
            data.mapPointsData[uint32_t(offset + i)] =
                makeMapPoint(firstId + i, V3(-0.5f + 0.25f * float(i), 0.1f, 2.0f));
        data.mapPointsDataOffset = offset;
        data.mapPointsDataSize = uint32_t(n);
        // Anchors have an offset of their own. A non-zero one shows that getAnchorData() starts
        // reading there and not at entry 0.
        data.anchorDataOffset = 100;
        data.anchorDataSize = 2;
        if (data.anchorData.size() < SLAMMapperData::MAX_ANCHORS) data.anchorData.resize(SLAMMapperData::MAX_ANCHORS);
        data.anchorData[100].revision = 5;
        data.anchorData[101].revision = 6;
    };
}

TEST(SLAMMapperSlice, APublishedSliceBecomesSliceFeaturesOnce) {
    MapperFixture fx;
    ASSERT_TRUE(fx.init());
    KPI::Stats stats;
    const Testing::SliceFrame frame(fx.t, 2);
    fx.mapper->preTrack(frame.pyramids, SE3Pose(), stats);
    EXPECT_TRUE(fx.mapper->getFeatures().empty());  // nothing delivered yet

    publishSlice(fx.mapping, 2000, 5, 300);
    // The decision itself is ignored. The call is needed because the bridge writes the slice while
    // it answers the condition query.
    fx.mapper->selectKeyframe(fx.results, fx.inState);  // publishes
    fx.mapper->preTrack(frame.pyramids, SE3Pose(), stats);
    ASSERT_EQ(fx.mapper->getFeatures().size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fx.mapper->getFeatures()[uint32_t(i)]->getId(), 300 + i);
    EXPECT_EQ(stats.numMapFeaturesInFrustrum, 5);
    // The offset of the last slice used is remembered. The next preTrack() compares against it to
    // tell a new half from one already turned into features.
    EXPECT_EQ(fx.mapper->mapInfo.mLastSliceOffset, 2000);
    // Camera 1 is not predicted without the stereo settings.
    EXPECT_FALSE(fx.mapper->getFeatures()[0]->mCurrentTrack[1].mInView);
    EXPECT_TRUE(fx.mapper->getFeatures()[0]->mCurrentTrack[0].mInView);

    // The same slice again: the features are kept as they are.
    static_cast<SliceFeature*>(fx.mapper->getFeatures()[0])->mNumTrials = 9;
    fx.mapper->preTrack(frame.pyramids, SE3Pose(), stats);
    EXPECT_EQ(static_cast<SliceFeature*>(fx.mapper->getFeatures()[0])->mNumTrials, 9u);

    // A new half rebuilds them.
    publishSlice(fx.mapping, 0, 3, 400);
    fx.mapper->selectKeyframe(fx.results, fx.inState);
    fx.mapper->preTrack(frame.pyramids, SE3Pose(), stats);
    // Offset 0 differs from the remembered 2000, so the five old features are replaced by three
    // new ones and their trial counts start again.
    ASSERT_EQ(fx.mapper->getFeatures().size(), 3u);
    EXPECT_EQ(fx.mapper->getFeatures()[0]->getId(), 400);
    EXPECT_EQ(static_cast<SliceFeature*>(fx.mapper->getFeatures()[0])->mNumTrials, 0u);

    // Entries 100 and 101 of the shared array, in order, now moved to the front of a vector of
    // their own.
    const std::vector<AnchorPoint> anchors = fx.mapper->getAnchorData();
    ASSERT_EQ(anchors.size(), 2u);
    EXPECT_EQ(anchors[0].revision, 5u);
    EXPECT_EQ(anchors[1].revision, 6u);
}

TEST(SLAMMapperSlice, TrackedAndFailedSliceFeaturesReachTheRecords) {
    MapperFixture fx;
    fx.params.SliceMappingCfg.Management.enabled = false;
    ASSERT_TRUE(fx.init());
    KPI::Stats stats;
    const Testing::SliceFrame frame(fx.t, 2);
    publishSlice(fx.mapping, 0, 4, 300);
    fx.mapper->selectKeyframe(fx.results, fx.inState);
    // Builds the four slice features 300 to 303. They have to exist before getFeaturesToTrack()
    // can choose among them.
    fx.mapper->preTrack(frame.pyramids, SE3Pose(), stats);
    TaskPerCameraVector tasks;
    tasks.push_back({0, 1, true, true, true});
    tasks.push_back({1, 1, true, true, true});
    const FeatureBasePtrVector& selected =
        fx.mapper->getFeaturesToTrack(fx.inState, fx.outState, 10, frame.pyramids, tasks, stats);
    ASSERT_EQ(selected.size(), 4u);
    // The first two, 300 and 301, get a measurement in camera 0. The other two were selected and
    // stay unmeasured, so they end up in the failed records.
    for (int i = 0; i < 2; ++i) {
        PointWithCov m{FrameId(fx.t, 0)};
        m.pix = V2(100.0f, 100.0f);
        selected[uint32_t(i)]->applyNewMeasurement(m, true, false, 0.0f, nullptr);
    }
    fx.addInState(302, 2.0f);  // the filter holds map point 302 too, tracked in camera 0
    OutStateFeature os;  // and 303 out of state, tracked in camera 0
    os.mId = 303;
    os.mCurrentTrack.init(2, PointWithCov());
    os.mSpatialFrame3Dlocation = V3(0.0f, 0.0f, 3.0f);
    os.prepareTrackingNewFrame(FrameId(fx.t, 0), V2(200.0f, 200.0f), true);
    PointWithCov osMeas{FrameId(fx.t, 0)};
    osMeas.pix = V2(200.0f, 201.0f);
    // From here on 303 is both a failed slice feature and a feature tracked by the filter.
    os.applyNewMeasurementInternal(osMeas, true, false);
    fx.outState.push_back(&os);
    fx.postTrack(frame);
    ASSERT_EQ(fx.mapping.postTracks.size(), 1u);
    const FeatureDataVIOtoSLAM& cam0 = fx.mapping.postTracks[0].features[0];
    ASSERT_EQ(cam0.trackedFeatures.size(), 2u);
    EXPECT_EQ(cam0.trackedFeatures[0].id, 300);
    EXPECT_EQ(cam0.trackedFeatures[0].numTrackedCams, 1);
    ASSERT_EQ(cam0.failedFeatures.size(), 2u);
    EXPECT_EQ(cam0.failedFeatures[1].id, 303);
    EXPECT_EQ(cam0.total, 4);  // one trial each
    // The set joins slice features with the filter's own: 300 and 301 were tracked as slice
    // features, 302 in state and 303 out of state. The last two belong here even though their
    // slice features failed.
    const TrackedMapPointsMap& ids = fx.mapper->getTrackedMapPointIdsPerImage(FrameId(fx.t, 0));
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count(300) + ids.count(301) + ids.count(302) + ids.count(303), 4u);
    EXPECT_EQ(fx.mapper->getTrackedMapPointIdsPerImage(FrameId(fx.t, 1)).size(), 0u);
    EXPECT_TRUE(fx.mapper->getSelectedFeatures().empty());  // the frame's selection ends with it
}

TEST(SLAMMapperIMU, SamplesGoWithTheNextFrameAndAResetStopsThemUntilThen) {
    MapperFixture fx;
    // In nanoseconds. It limits the time between the first buffered sample and the newest one.
    fx.params.SliceMappingCfg.inertial.maxIntegratedTime = 50e6f;  // 50 ms
    ASSERT_TRUE(fx.init());
    const Testing::SliceFrame frame(fx.t, 2);
    // Adds the two samples of one instant together, type 1 first. The order expected in imuTypes
    // below follows from this.
    auto pair = [&](int64_t ns) {
        fx.mapper->addIMUMeasurements(imuSample(ns, V3(0, 0, 0), 1), imuSample(ns, V3(0, -9.8f, 0), 0));
    };
    pair(T0 + 1000000);
    pair(T0 + 2000000);
    fx.postTrack(frame);
    // Starts a new buffer, because frame 1 took the earlier samples with it. The limit is measured
    // from this sample.
    pair(T0 + 3000000);
    pair(T0 + 60000000);  // 57 ms after the first buffered: the buffer is dropped, buffering stops
    pair(T0 + 61000000);
    fx.postTrack(frame);
    // Buffered or not, this pair must not arrive: the reset that follows discards it, and frame 3
    // reports the invalidation in its place.
    pair(T0 + 62000000);
    fx.mapper->resetIMUPreintegrator();
    fx.postTrack(frame);
    fx.postTrack(frame);
    ASSERT_EQ(fx.mapping.postTracks.size(), 4u);
    EXPECT_EQ(fx.mapping.postTracks[0].imuTimestamps,
              std::vector<int64_t>({T0 + 1000000, T0 + 1000000, T0 + 2000000, T0 + 2000000}));
    EXPECT_EQ(fx.mapping.postTracks[0].imuTypes, std::vector<int>({1, 0, 1, 0}));
    EXPECT_EQ(fx.mapping.postTracks[0].invalidate, 0);
    EXPECT_TRUE(fx.mapping.postTracks[1].imuTimestamps.empty());
    EXPECT_EQ(fx.mapping.postTracks[1].invalidate, 1);
    EXPECT_TRUE(fx.mapping.postTracks[2].imuTimestamps.empty());
    EXPECT_EQ(fx.mapping.postTracks[2].invalidate, 1);
    EXPECT_EQ(fx.mapping.postTracks[3].invalidate, 0);  // handed over once
}

TEST(SLAMMapperIMU, PairsFromAnotherThreadAreNeitherLostNorTorn) {
    MapperFixture fx;
    ASSERT_TRUE(fx.init());
    const Testing::SliceFrame frame(fx.t, 2);
    const int pairs = 2000;
    // Adds pairs while the main thread posts frames. The split between frames differs from run to
    // run, so the checks look at the joined sequence and not at single frames.
    std::thread imu([&] {
        for (int i = 0; i < pairs; ++i)
            fx.mapper->addIMUMeasurements(imuSample(T0 + i, V3(0, 0, 0), 1), imuSample(T0 + i, V3(0, 0, 0), 0));
    });
    for (int i = 0; i < 50; ++i) fx.postTrack(frame);
    imu.join();
    // Collects whatever was added after the last of the 50 frames; without it the tail of the
    // sequence would be missing.
    fx.postTrack(frame);
    std::vector<int64_t> all;
    for (const auto& call : fx.mapping.postTracks) {
        // An odd count would mean that a frame took one sample of a pair and left the other
        // behind.
        ASSERT_EQ(call.imuTimestamps.size() % 2, 0u);
        all.insert(all.end(), call.imuTimestamps.begin(), call.imuTimestamps.end());
    }
    ASSERT_EQ(all.size(), size_t(2 * pairs));
    // Both samples of pair i must sit side by side and in the order they were added, so equal
    // totals cannot hide a swap or a duplicate.
    for (int i = 0; i < pairs; ++i) {
        EXPECT_EQ(all[size_t(2 * i)], T0 + i);
        EXPECT_EQ(all[size_t(2 * i + 1)], T0 + i);
    }
}

TEST(SLAMMapperMisc, ForwardsAnchorsAndCloudAndHasNoRelocalisation) {
    MapperFixture fx;
    ASSERT_TRUE(fx.init());
    EXPECT_FALSE(fx.mapper->addAnchor(SE3Pose()) == AR::Common::UUID::nilUUID);
    EXPECT_TRUE(fx.mapper->removeAnchor(AR::Common::UUID::nilUUID));
    PointCloud cloud;
    EXPECT_TRUE(fx.mapper->getPointCloud(cloud));
    EXPECT_EQ(fx.mapping.anchorsAdded, 1);
    EXPECT_EQ(fx.mapping.anchorsRemoved, 1);
    EXPECT_EQ(fx.mapping.clouds, 1);
    EXPECT_EQ(fx.mapper->getAnchorData().size(), 0u);  // nothing delivered
    LogCapture log;
    SE3Pose pose;
    const Testing::SliceFrame frame(fx.t, 2);
    // The mapper answers with zero matches and raises an assertion message, so relocalisation has
    // to come from elsewhere.
    EXPECT_EQ(fx.mapper->relocate(frame.pyramids, pose), 0u);
    EXPECT_TRUE(log.contains("AR_ASSERT false"));
}

// ---------------------------------------------------------------- the post-track thread

TEST(SLAMMapperPostTrackHandler, RunsOnItsOwnThreadTwoBelowTheDefaultPriority) {
    MapperFixture fx(false);
    ASSERT_TRUE(fx.init());
    SLAMMapper::PostTrackHandler* handler = fx.mapper->getPostTrackHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->getName(), "MprPostTrkHdlr");
    // The handler takes no frame before its thread has reached its wait, so the first frame has to
    // follow this call.
    handler->waitUntilIdle();
    EXPECT_EQ(handler->getPriorityValue(), 192 - 2);
    const Testing::SliceFrame frame(fx.t, 2);
    fx.postTrack(frame);
    // The bridge call now runs on the other thread. The records below may be read only after it
    // has finished.
    handler->waitUntilIdle();
    ASSERT_EQ(fx.mapping.numPostTracks(), 1u);
    EXPECT_EQ(fx.mapping.postTracks[0].frames.size(), 2u);
    EXPECT_EQ(fx.mapping.postTracks[0].resultsTimestamp, fx.t);
}

TEST(SLAMMapperPostTrackHandler, DropsFramesWhileOneIsPendingButKeepsTheirImuSamples) {
    MapperFixture fx(false);
    ASSERT_TRUE(fx.init());
    SLAMMapper::PostTrackHandler* handler = fx.mapper->getPostTrackHandler();
    handler->waitUntilIdle();
    // Makes the bridge keep the next call inside until release is signalled, which leaves the
    // handler with a pending frame.
    fx.mapping.holding = true;
    const Testing::SliceFrame frame(fx.t, 2);
    auto pair = [&](int64_t ns) {
        fx.mapper->addIMUMeasurements(imuSample(ns, V3(0, 0, 0), 1), imuSample(ns, V3(0, -9.8f, 0), 0));
    };
    pair(T0 + 1);
    fx.postTrack(frame);  // frame 1: accepted, held inside the bridge
    // Ensures that frame 1 and its samples have reached the bridge before anything new is
    // buffered.
    fx.mapping.entered.wait(true);
    pair(T0 + 2);
    // Discards the pair at T0 + 2 and leaves an invalidation waiting for the next frame that gets
    // through.
    fx.mapper->resetIMUPreintegrator();
    fx.t += 33000000;
    fx.postTrack(frame);  // frame 2: dropped
    // Buffered again although frame 2 was dropped. The invalidation is still undelivered, so frame
    // 3 carries both it and this pair.
    pair(T0 + 3);
    // Cleared before the signal, so that frame 3 is not held as well.
    fx.mapping.holding = false;
    fx.mapping.release.signal();
    handler->waitUntilIdle();
    fx.t += 33000000;
    fx.postTrack(frame);  // frame 3: accepted, with what frame 2 could not deliver
    handler->waitUntilIdle();
    ASSERT_EQ(fx.mapping.numPostTracks(), 2u);
    EXPECT_EQ(fx.mapping.postTracks[0].resultsTimestamp, T0);
    EXPECT_EQ(fx.mapping.postTracks[0].imuTimestamps, std::vector<int64_t>({T0 + 1, T0 + 1}));
    EXPECT_EQ(fx.mapping.postTracks[0].invalidate, 0);
    // Frame 3 came two steps of 33 ms after T0. Nothing with the time of frame 2 was recorded.
    EXPECT_EQ(fx.mapping.postTracks[1].resultsTimestamp, T0 + 66000000);
    EXPECT_EQ(fx.mapping.postTracks[1].imuTimestamps, std::vector<int64_t>({T0 + 3, T0 + 3}));
    EXPECT_EQ(fx.mapping.postTracks[1].invalidate, 1);
}

// A keyframe frame whose second camera brought no image must not hand the
// bridge that camera's image of an earlier frame.
TEST(SLAMMapperPostTrackHandler, ACameraWithoutAnImageIsHandedOnEmptyNotStale) {
    RecordingMapping mapping;
    StateManager::Rig rig = MapperFixture::makeRig();
    SLAMMapper::PostTrackHandler handler(&mapping, &rig);
    ASSERT_TRUE(handler.start());
    handler.waitUntilIdle();
    const Testing::SliceFrame both(T0, 2);
    Testing::SliceFrame one(T0 + 33000000, 2);
    // Camera 1 keeps its slot with an empty pyramid of the right index, so the frame still has two
    // cameras but one valid image.
    one.pyramids.mImgPyrVector[1u] = AR::Common::SmartPtr<ImgPyramid8UWithIdx>(new ImgPyramid8UWithIdx(1));
    ASSERT_EQ(one.pyramids.numValidImgPyramids(), 1u);
    IVIOMapping::Attr_PostTrack_In in;
    // Images are handed over for keyframes, so without this flag both counts below would be 0.
    in.addKeyframe = 1;
    in.cameraFrames = &both.pyramids;
    ASSERT_TRUE(handler.process(in));
    handler.waitUntilIdle();
    in.cameraFrames = &one.pyramids;
    ASSERT_TRUE(handler.process(in));
    handler.waitUntilIdle();
    ASSERT_EQ(mapping.numPostTracks(), 2u);
    EXPECT_EQ(mapping.postTracks[0].validPyramids, 2u);
    EXPECT_EQ(mapping.postTracks[1].validPyramids, 1u);
}

TEST(SLAMMapperPostTrackHandler, RefusesFramesBeforeItsThreadWaits) {
    RecordingMapping mapping;
    StateManager::Rig rig = MapperFixture::makeRig();
    SLAMMapper::PostTrackHandler handler(&mapping, &rig);  // never started
    IVIOMapping::Attr_PostTrack_In in;
    // The refusal is immediate; the call does not wait for a thread that will never come.
    EXPECT_FALSE(handler.process(in));
}

TEST(SLAMMapperPostTrackHandler, DestroyedIdleOrWhileInsideTheBridge) {
    {
        // First case: the thread is idle. The handler belongs to the mapper, so a pointer to it
        // must not be used after reset().
        MapperFixture fx(false);
        ASSERT_TRUE(fx.init());
        fx.mapper->getPostTrackHandler()->waitUntilIdle();
        fx.mapper.reset();  // returns: the thread was waiting
        EXPECT_EQ(fx.mapping.numPostTracks(), 0u);
    }
    MapperFixture fx(false);
    ASSERT_TRUE(fx.init());
    SLAMMapper::PostTrackHandler* handler = fx.mapper->getPostTrackHandler();
    handler->waitUntilIdle();
    // Inside the bridge, the call goes on until the destructor has asked the thread to leave.
    fx.mapping.leaveRequested = [handler] { return handler->exitASAP(); };
    const Testing::SliceFrame frame(fx.t, 2);
    fx.postTrack(frame);
    // Without this wait the mapper could be destroyed before the thread had taken the frame, and
    // the busy case would go untested.
    fx.mapping.entered.wait(true);
    std::thread destroyer([&] {
        fx.mapper.reset();
        // Set after reset() has returned. The bridge compares against it to record whether its
        // call ended before the mapper was gone.
        fx.mapping.ownerDestroyed = true;
    });
    destroyer.join();
    EXPECT_EQ(fx.mapping.numPostTracks(), 1u);
    EXPECT_TRUE(fx.mapping.returnedBeforeOwnerDestroyed.load());
}

} // namespace
} // namespace VIO
