// The mapping bridge's keyframe step with the real mapper and a recording
// relocaliser database: the map start, the completed requests, the keyframes
// the relocaliser is sent, and the IMU preintegration hand-over.
#include "VIOMappingTestSupport.h"

#include "../../SLAM/SLAM_Mapper/test/RecordingFeatureDatabase.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace VIO {
namespace {

using Access = VIOMappingFlowAccess;
using Testing::BridgeFixture;
using RecordingDatabase = SLAM::Testing::RecordingFeatureDatabase;

// In nanoseconds, so 5 s. The IMU samples are placed relative to it, and the preintegrator checks
// convert it to seconds with 1e-9.
constexpr int64_t kFrameTime = 5000000000;

// Two cameras' 4-level pyramids of a textured image; camera c is 640 - 64c wide.
ImgPyramids stereoFrame(int64_t timestamp, int cameras = 2) {
    ImgPyramids p;
    p.setup(size_t(cameras));
    for (int c = 0; c < cameras; ++c) {
        // Widths 640 and 576 differ so that a keyframe's image alone tells which camera it came
        // from.
        const int width = 640 - 64 * c;
        AR::CV::Image8 image(AR::Math::Vec2I(width, 480), static_cast<unsigned char>(0),
                             AR::Common::MEMORY_ALIGNMENT_16);
        // Two gradients wrapped at 256 plus a checkerboard of 16 pixel squares: x = 16, y = 0
        // gives 16 * 7 + 90 = 202.
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < width; ++x)
                image.atInternal(x, y) = static_cast<unsigned char>((x * 7 + y * 13 + ((x / 16 + y / 16) % 2) * 90) & 0xFF);
        // Stamped before the image goes into the pyramid, because keyframeImageWidths later
        // expects this stamp on level 0.
        image.setDataTimestamp(timestamp);
        p.mImgPyrVector[uint32_t(c)]->setup(4, 0.5f, true, AR::CV::CamImageId(c == 0 ? "left" : "right"));
        p.mImgPyrVector[uint32_t(c)]->setImage(image);
    }
    return p;
}

// A tracked frame that asks for a keyframe. Biases and velocity differ on every axis, so a swapped
// component or field shows up in the checks. in.cameraFrames points at the pyramids member, so the
// Frame has to live as long as its input is in use.
struct Frame : Testing::PostTrackInput {
    ImgPyramids pyramids;
    explicit Frame(int numFeatures, int cameras = 2) : pyramids(stereoFrame(kFrameTime, cameras)) {
        for (uint32_t c = 0; c < 2; ++c) {
            for (int i = 0; i < numFeatures; ++i) {
                VIOInStateFeatureData f;
                // Both cameras list the same ids with the same positions, so the two lists
                // describe one set of points. Point 3, for example, has id 103 and lies at (0.1,
                // 0, 2).
                f.id = 100 + i;
                f.valid = 1;
                f.numTrackedCams = 2;
                f.position = AR::Math::Vec3F(0.2f * float(i) - 0.5f, 0.1f * float(i % 3), 2.0f);
                // Four features span x = 280 to 340, which is inside the 576 wide image of camera
                // 1 as well.
                f.measurement.location = AR::Math::Vec2F(280.0f + 20.0f * float(i), 240.0f);
                f.measurement.correspondence = f.measurement.location;
                f.depth = 2.0f;
                featureData[c].inStateFeatures.push_back(f);
            }
        }
        results.timestamp = kFrameTime;
        results.gyroBias = AR::Math::Vec3F(0.01f, 0.02f, 0.03f);
        results.accelBias = AR::Math::Vec3F(0.1f, 0.2f, 0.3f);
        results.velocity = AR::Math::Vec3F(1.0f, 2.0f, 3.0f);
        results.gravity = AR::Math::Vec3F(0.0f, 0.0f, -9.81f);
        results.pose.translation() = AR::Math::Vec3F(0.5f, 0.0f, 0.0f);
        // getKeyframeTimestamp() is expected to give this record's stamp; here it equals the one
        // in the results.
        records.push_back(PostTrackFrameRecord{kFrameTime, 0, 0});
        in.addKeyframe = 1;
        in.relativeDistance = 0.75f;
        in.relativeAngle = 0.25f;
        in.cameraFrames = &pyramids;
    }
};

// Lowers the number of candidates needed to start a map to 3, so Frame(4) is enough and Frame(2)
// is not.
const char* kFewPoints =
    "<Root><Vesk><SLAM minMapPointCandidateToStartMap=\"3\"/></Vesk></Root>";
// In step: the mapper's pass after the keyframe, the relocaliser feed
// included, is done when the keyframe step returns.
const char* kFewPointsInStep =
    "<Root><Vesk><SLAM minMapPointCandidateToStartMap=\"3\"><Mapper synchronousMode=\"true\"/></SLAM></Vesk></Root>";

// A bridge with the recording database attached. The member order matters: recording is
// initialised from db, and db outlives f because members are destroyed in reverse order, so the
// raw pointer stays valid while the bridge shuts down.
struct DatabaseBridge {
    AR::Common::SmartPtr<Relocator::IFeatureDatabase> db{new RecordingDatabase()};
    RecordingDatabase* recording = static_cast<RecordingDatabase*>(db.get());
    BridgeFixture f;
    explicit DatabaseBridge(const std::string& xml) : f(xml, false) {
        // A second handle is passed, so db keeps its own reference whatever the bridge does with
        // the one it gets. The database goes in before start(), so it is in place when the mapper
        // begins.
        AR::Common::SmartPtr<Relocator::IFeatureDatabase> handed = db;
        f.mapping.setRelocatorFeatureDatabase(handed);
        // EXPECT, because gtest's fatal ASSERT macros cannot be used in a constructor; after a
        // failed start the test body still runs.
        EXPECT_TRUE(f.start());
    }
};

// The relocaliser gets each keyframe with the keyframe's own image stack in
// the mapper's update: no copy of the frame's images is handed over for its
// keyframe-image cache, where nothing would read it.
// The level-0 widths of the keyframes the relocaliser was sent, in order;
// each keyframe must come with its images and the frame's time stamp.
std::vector<int> keyframeImageWidths(const RecordingDatabase& recording) {
    std::vector<int> widths;
    for (const Relocator::IFeatureDatabase::UpdatePackage& package : recording.packages)
        for (const Relocator::IFeatureDatabase::MsgKeyframeNew& m : package.keyframesNew) {
            EXPECT_TRUE(m.images && m.images->numLevels() >= 1)
                << "keyframe " << m.keyframeId << " came without its images";
            // EXPECT does not leave the function, so a keyframe without images has to be skipped
            // before level(0) is read.
            if (!m.images || m.images->numLevels() == 0)
                continue;
            EXPECT_EQ(m.images->level(0).getDataTimestamp(), kFrameTime);
            widths.push_back(m.images->level(0).width());
        }
    return widths;
}

TEST(VIOMappingKeyframe, TheFirstFrameWithEnoughPointsStartsTheMapAndItsKeyframesReachTheRelocaliserWithTheirImages) {
    DatabaseBridge b(kFewPointsInStep);
    Frame frame(4);
    // Opened before postTrack, because the checks below count lines that are written during that
    // call.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    b.f.mapping.postTrack(frame.in);
    EXPECT_FALSE(b.f.mapping.getIMUPreintegrator()) << "inertial bundle adjustment is off";
    b.f.quiesce();
    EXPECT_TRUE(b.f.mapping.isMappingStarted());
    // The counter stands at -1 before the first counted frame, so 0 means one frame was counted.
    // It numbers frames, not stored keyframes: this one frame yields two keyframes, one for each
    // camera.
    EXPECT_EQ(b.f.mapping.getKeyframeCount(), 0);
    EXPECT_EQ(b.f.mapping.getKeyframeTimestamp(), kFrameTime);
    EXPECT_TRUE(log.contains("VIOMapping::postTrack::addingKeyframe Initializing map"));
    EXPECT_EQ(log.count("VIOMapping::postTrack::addingKeyframe executeKeyframeCreatorCommands"), 1u)
        << "initialiser and selector requests go in one call";
    EXPECT_TRUE(log.contains("VIOMapping added new keyframe id = 0"));
    EXPECT_EQ(b.recording->insertedImages, 0) << "no copy for the keyframe-image cache";
    std::vector<int> widths = keyframeImageWidths(*b.recording);
    // Sorted, because the order in which the two cameras' keyframes arrive is not part of what is
    // checked.
    std::sort(widths.begin(), widths.end());
    EXPECT_EQ(widths, (std::vector<int>{576, 640})) << "one keyframe per camera";
}

TEST(VIOMappingKeyframe, TooFewNewPointsBeforeTheMapCountsTheFrameButSendsNothing) {
    DatabaseBridge b(kFewPoints);
    Frame frame(2);
    b.f.mapping.postTrack(frame.in);
    EXPECT_FALSE(b.f.mapping.isMappingStarted());
    // Two points miss the threshold of 3, yet the frame still takes number 0, and its stamp
    // becomes the keyframe time. A later frame is thus measured from this one although no keyframe
    // was made.
    EXPECT_EQ(b.f.mapping.getKeyframeCount(), 0);
    EXPECT_EQ(b.f.mapping.getKeyframeTimestamp(), kFrameTime);
}

// A stereo frame whose second camera brought no image (its pyramid is empty)
// cannot become a stereo keyframe: nothing is started or handed over.
TEST(VIOMappingKeyframe, AFrameWithoutTheSecondCamerasImageMakesNoKeyframe) {
    DatabaseBridge b(kFewPoints);
    Frame frame(4);
    // The slot gets a pyramid on which neither setup() nor setImage() was called. The pointer
    // itself is not null, so the bridge has to look into the pyramid to notice that the image is
    // absent.
    frame.pyramids.mImgPyrVector[1u] = AR::Common::SmartPtr<ImgPyramid8UWithIdx>(new ImgPyramid8UWithIdx(1));
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    b.f.mapping.postTrack(frame.in);
    b.f.quiesce();
    EXPECT_FALSE(b.f.mapping.isMappingStarted());
    EXPECT_TRUE(keyframeImageWidths(*b.recording).empty());
    // Camera 0 does have its image, but no request may go out for it alone: a stereo frame is
    // taken whole or not at all.
    EXPECT_FALSE(log.contains("VIOMapping::postTrack::addingKeyframe executeKeyframeCreatorCommands"));
    EXPECT_TRUE(log.contains("no image of camera 1; no keyframe"));
}

TEST(VIOMappingKeyframe, WithStereoOffOnlyCameraZeroIsUsed) {
    DatabaseBridge b("<Root><Vesk><SLAM minMapPointCandidateToStartMap=\"3\"><Mapper synchronousMode=\"true\">"
                     "<Stereo enabled=\"false\"/></Mapper></SLAM></Vesk></Root>");
    // The frame still brings both images and both feature lists; it is the setting, not the input,
    // that leaves camera 1 out.
    Frame frame(4);
    b.f.mapping.postTrack(frame.in);
    EXPECT_TRUE(b.f.mapping.isMappingStarted());
    b.f.quiesce();
    // 640 is the width of camera 0; a 576 in the list would mean that camera 1 made a keyframe
    // too.
    EXPECT_EQ(keyframeImageWidths(*b.recording), (std::vector<int>{640}));
}

TEST(VIOMappingKeyframe, RequestsAreCompletedPerCameraWithTheFramesStateAndRollingShutterVelocity) {
    DatabaseBridge b(kFewPoints);
    // Set by hand, because the test calls procAddKeyframe directly and so skips the map start that
    // postTrack would do.
    Access::mappingStarted(b.f.mapping) = true;
    Frame frame(4);
    Testing::Rig rig = Testing::makeRig();
    // Camera 1 alone gets a rolling shutter velocity, which lets the last two checks show that the
    // velocity is looked up per camera and not shared by the requests.
    rig[1].getRSCorrector().rsCorrectionEnable = true;
    rig[1].getRSCorrector().velocities()[0].linear = AR::Math::Vec3F(0.5f, 0.0f, 0.0f);
    frame.in.rigCalibration = &rig;
    VIOMapping::KeyframeCreatorCommand_SelectorVector requests;
    requests.resize(2);
    SLAM::MapPointCandidateVector candidates;
    candidates.resize(3);
    // Of three candidates one has its state byte cleared and two keep the default. The counts
    // below therefore split 3 into 2 in-state and 1 out-of-state points.
    candidates[0].kind = 0;
    SLAM::ObservedMapPointVector observed;
    observed.resize(1);
    requests[0].trackingResults = SLAM::TrackingResults::Ptr(SLAM::TrackingResults::makeTrackingResults(
        observed, SLAM::Vec2FVector(), SLAM::MapPointUniqueIdVector(), candidates,
        SLAM::CameraPtr(), 0, SLAM::Pose(), 0, 0.f, 0, 0.f, 0.f, 0, 0, 0.f));
    // Request 1 brings default results, so the candidate counts below come from request 0.
    requests[1].trackingResults = SLAM::TrackingResults::Ptr(SLAM::TrackingResults::makeTrackingResults());
    b.f.mapping.procAddKeyframe(frame.in, true, requests);

    const SLAM::KPI& kpi = b.f.mapping.getKPI();
    EXPECT_EQ(kpi.numNewMapPointsInKeyframe, 3);
    EXPECT_EQ(kpi.numNewMapPointsFromInStateFeatures, 2) << "candidates whose state byte is set";
    EXPECT_EQ(kpi.numNewMapPointsFromOutStateFeatures, 1);
    EXPECT_EQ(kpi.ownerCounterD, 1);
    // The caller's requests are filled in place, which is why they can be examined after the call.
    // Both cameras have to get the same frame number, map id, biases, velocity and gravity; camera
    // index and camera velocity differ.
    for (uint32_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const SLAM::KeyframeCreatorCommand_Selector& r = requests[c];
        EXPECT_EQ(r.cameraIndex, int32_t(c));
        EXPECT_EQ(r.frameInfo.timestamp, kFrameTime);
        EXPECT_GE(r.frameInfo.frameNumber, 0) << "new map points take it as their creation frame";
        EXPECT_EQ(r.frameInfo.frameNumber, b.f.mapping.getKeyframeCount());
        EXPECT_TRUE(r.mapId.isValid()) << "the keyframe creator refuses a request without its map";
        EXPECT_TRUE(r.mapId.id == b.f.mapping.getMapId().id);
        EXPECT_EQ(r.mapId.instance, b.f.mapping.getMapId().instance);
        // The distance and angle come from the frame's input, not from the tracker results the
        // requests were built with, which held 0.
        EXPECT_EQ(r.trackingResults->relativeDistance, 0.75f);
        EXPECT_EQ(r.trackingResults->relAngle, 0.25f);
        EXPECT_EQ(r.gyroBias(2), 0.03f);
        EXPECT_EQ(r.accelBias(1), 0.2f);
        EXPECT_EQ(r.velocity(0), 1.0f);
        EXPECT_EQ(r.gravity(2), -9.81f);
        EXPECT_FALSE(r.imuPreintegrator) << "inertial bundle adjustment is off";
    }
    EXPECT_EQ(requests[0].cameraVelocity.linear(0), 0.0f) << "camera 0 has no rolling shutter";
    EXPECT_EQ(requests[1].cameraVelocity.linear(0), 0.5f);
}

TEST(VIOMappingKeyframe, AnEmptyRequestListIsReported) {
    DatabaseBridge b(kFewPoints);
    Access::mappingStarted(b.f.mapping) = true;
    Frame frame(4);
    VIOMapping::KeyframeCreatorCommand_SelectorVector requests;
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    b.f.mapping.procAddKeyframe(frame.in, true, requests);
    b.f.quiesce();
    // The caller's vector has to stay empty: the bridge may complete the requests it is given but
    // not add its own to this list.
    EXPECT_TRUE(requests.empty()) << "the completed records are the bridge's own";
    // This is the text of a failed index check: with no requests, even index 0 is out of range.
    EXPECT_TRUE(log.contains("index<current_size"));
}

TEST(VIOMappingKeyframe, WithoutAMapperNothingIsCompletedOrDrawn) {
    DatabaseBridge b(kFewPoints);
    Access::mappingStarted(b.f.mapping) = true;
    AR::Common::SmartPtr<Relocator::IFeatureDatabase> keep = b.db;
    // After reset() the database is handed over again, so what the bridge lacks in this test is
    // the mapper and not the database.
    b.f.mapping.reset();
    AR::Common::SmartPtr<Relocator::IFeatureDatabase> again = keep;
    b.f.mapping.setRelocatorFeatureDatabase(again);
    Frame frame(4);
    VIOMapping::KeyframeCreatorCommand_SelectorVector requests;
    requests.resize(2);
    b.f.mapping.procAddKeyframe(frame.in, true, requests);
    // The frame is counted, from -1 to 0, before the absent mapper ends the step.
    EXPECT_EQ(b.f.mapping.getKeyframeCount(), 0);
    // A completed request would carry kFrameTime here; 0 shows that it was left as created.
    EXPECT_EQ(requests[0].frameInfo.timestamp, 0) << "the request is not completed";
}

// Turns on inertial bundle adjustment, without which the bridge holds no preintegrator.
// Synchronous mode is not set, so the mapper runs beside the test, and quiesce() has to come
// before its log lines are read.
const char* kInertial = "<Root><Vesk><SLAM minMapPointCandidateToStartMap=\"3\"><Mapper><SynchronousTasks>"
                        "<BundleAdjusterSyncTask><Inertial enabled=\"true\"/></BundleAdjusterSyncTask>"
                        "</SynchronousTasks></Mapper></SLAM></Vesk></Root>";

// Appends samples 5 ms apart, gyro at even and accelerometer at odd positions, as from a device at
// rest: no rotation and 9.81 along z. The last one lies at first + 5 ms * (count - 1).
void addSamples(Frame& frame, int64_t first, int count) {
    for (int i = 0; i < count; ++i) {
        AR::Common::SensorMeasurement<float> s;
        s.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(first + 5000000 * i));
        s.type = i % 2 ? AR::Common::SENSOR_ACCELEROMETER : AR::Common::SENSOR_GYRO;
        s.z = i % 2 ? 9.81f : 0.0f;
        frame.imu.push_back(s);
    }
}

TEST(VIOMappingKeyframe, ANewKeyframeOpensAPreintegratorAtTheLastIMUSample) {
    DatabaseBridge b(kInertial);
    Frame frame(4);
    // The reference pose moves along y and the end pose along x, so the checks can tell which of
    // the two was stored where.
    frame.results.referencePose.translation() = AR::Math::Vec3F(0.0f, 0.25f, 0.0f);
    addSamples(frame, kFrameTime - 40000000, 8);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
    b.f.mapping.postTrack(frame.in);
    b.f.quiesce();
    ASSERT_TRUE(log.contains("VIOMapping added new keyframe id = 0"));
    const auto& p = b.f.mapping.getIMUPreintegrator();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->mIsValid);
    // Sample 7 is the last of the eight: 5 s - 40 ms + 35 ms = 4.995 s. The interval opens at that
    // sample, not at the frame's own time.
    EXPECT_DOUBLE_EQ(p->mFirstSensorTimeStamp, double(kFrameTime - 40000000 + 5000000 * 7) * 1e-9);
    EXPECT_EQ(p->mKeyframeId.getUniqueId().get(), 0u);
    EXPECT_EQ(p->mVelocity(1), 2.0f);
    EXPECT_EQ(p->mInitialVelocity(2), 3.0f);
    EXPECT_EQ(p->mStartPose.translation()(0), 0.5f) << "the IMU end pose of the frame";
    EXPECT_EQ(p->mPosition(0), 0.5f);
    EXPECT_EQ(p->mLatestAuxPose.translation()(1), 0.25f) << "the IMU reference pose";
    // The setting's 2e9 ns, in the preintegrator's seconds.
    EXPECT_DOUBLE_EQ(p->mMaxIntegrationTime, 2.0);
}

// The map's first keyframe with IMU samples: the running preintegrator starts there.
AR::Common::SmartPtr<SLAM::IMUPreintegrator> firstKeyframeWithSamples(DatabaseBridge& b) {
    // Gives the shared pointer back by value, so the caller keeps this preintegrator alive, and
    // can compare against it, after the bridge has moved on to another one.
    Frame first(4);
    addSamples(first, kFrameTime - 40000000, 8);
    b.f.mapping.postTrack(first.in);
    return b.f.mapping.getIMUPreintegrator();
}

TEST(VIOMappingKeyframe, TheNextKeyframeTakesTheRunningPreintegratorAndContinuesFromACopy) {
    DatabaseBridge b(kInertial);
    const AR::Common::SmartPtr<SLAM::IMUPreintegrator> running = firstKeyframeWithSamples(b);
    ASSERT_TRUE(running);

    Frame second(4);
    // The first keyframe had x = 0.5, so an x of 2 in the closed preintegrator can come only from
    // this frame.
    second.results.pose.translation() = AR::Math::Vec3F(2.0f, 0.0f, 0.0f);
    // These samples run from 5 ms to 20 ms after kFrameTime and so follow the first frame's, which
    // end 5 ms before it.
    addSamples(second, kFrameTime + 5000000, 4);
    VIOMapping::KeyframeCreatorCommand_SelectorVector requests;
    requests.resize(2);
    requests[0].trackingResults = SLAM::TrackingResults::Ptr(SLAM::TrackingResults::makeTrackingResults());
    requests[1].trackingResults = SLAM::TrackingResults::Ptr(SLAM::TrackingResults::makeTrackingResults());
    AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
    b.f.mapping.procAddKeyframe(second.in, true, requests);
    b.f.quiesce();
    EXPECT_EQ(requests[0].imuPreintegrator.get(), running.get()) << "the first request closes the interval";
    EXPECT_FALSE(requests[1].imuPreintegrator);
    EXPECT_EQ(running->mLatestBodyPose.translation()(0), 2.0f) << "closed at the frame's IMU end pose";
    // Whether the mapper accepts this second keyframe is left open, so both outcomes are checked.
    // The swap to a copy goes with an added keyframe; without one the bridge has to go on with the
    // same object, or the interval since the last keyframe would be lost.
    if (log.contains("VIOMapping added new keyframe id")) {
        ASSERT_NE(b.f.mapping.getIMUPreintegrator().get(), running.get());
        EXPECT_DOUBLE_EQ(b.f.mapping.getIMUPreintegrator()->mFirstSensorTimeStamp, running->mLastSensorTimeStamp)
            << "a copy goes on where the running one stopped";
    } else {
        EXPECT_EQ(b.f.mapping.getIMUPreintegrator().get(), running.get())
            << "no keyframe: the running preintegrator stays";
    }
}

TEST(VIOMappingIMU, EachFrameFeedsTheRunningPreintegratorUntilItIsInvalidated) {
    DatabaseBridge b(kInertial);
    const AR::Common::SmartPtr<SLAM::IMUPreintegrator> p = firstKeyframeWithSamples(b);
    ASSERT_TRUE(p);

    struct Case {
        const char* name;
        int32_t state;
        bool reset;
        uint8_t invalidate;
        bool valid;
    };
    // Just the first case keeps the preintegrator valid. The other three each change one input, so
    // each cause has to invalidate it without help from the others.
    const Case cases[] = {{"tracking", 2, false, 0, true},
                          {"tracking state 3", 3, false, 0, false},
                          {"map reset", 2, true, 0, false},
                          {"invalidation flag", 2, false, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same preintegrator serves all cases and an earlier one may have invalidated it, so
        // it is made valid again first.
        p->setValid(true);
        Frame next(4);
        next.results.vioState = c.state;
        next.results.shouldResetMap = c.reset;
        next.in.invalidateIMUPreintegration = c.invalidate;
        next.results.timestamp = kFrameTime + 30000000;
        // Reference pose 7 and end pose 8 differ, so a mix-up of the two would show in the checks.
        next.results.referencePose.translation() = AR::Math::Vec3F(0.0f, 0.0f, 7.0f);
        next.results.pose.translation() = AR::Math::Vec3F(0.0f, 0.0f, 8.0f);
        next.results.velocity = AR::Math::Vec3F(4.0f, 5.0f, 6.0f);
        addSamples(next, kFrameTime + 5000000, 4);
        b.f.mapping.procIMUPreintegration(next.in);
        EXPECT_EQ(p->mIsValid, c.valid);
        // The state of an invalidated preintegrator is not specified here, so there is nothing
        // more to compare.
        if (!c.valid)
            continue;
        EXPECT_EQ(p->mLatestAuxPose.translation()(2), 7.0f) << "the IMU reference pose";
        EXPECT_EQ(p->mLatestBodyPose.translation()(2), 8.0f) << "the IMU end pose";
        EXPECT_EQ(p->mGyroBias(2), 0.03f);
        EXPECT_EQ(p->mGravity(2), -9.81f);
        // The first keyframe's samples end at 4.995 s, so a last stamp above 5 s proves that the
        // new samples went in.
        EXPECT_GT(p->mLastSensorTimeStamp, double(kFrameTime) * 1e-9) << "integrated into the new frame";
    }
}

} // namespace
} // namespace VIO
