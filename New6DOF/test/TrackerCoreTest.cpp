// The tracker core's entry: initialisation and its failures, the extrinsics
// relative to the IMU body, the IMU pair, refused frames, the transition
// table and the first frame.
#include "New6DOF/TrackerCore.h"

#include "ConfigFixture.h"
#include "LogCapture.h"

#include "AR/SceneGen/Rig.h"
#include "VIO/CalibrationResult.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace New6DOF {
namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using Testing::KeyValues;
using Testing::makeConfig;
using PoseD = AR::Math::SE3<double>;

// The generator's stereo rig with cam0 turned and shifted in the body frame.
struct Device {
    AR::SceneGen::RigConfig config;
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    VIO::CalibrationResult calibration;
    std::vector<AR::CV::CamImageId> camIds;

    // badImu: an IMU calibration that is not finite (set past the loader,
    // which refuses it too).
    explicit Device(bool badImu = false) {
        config.bodyToCam0 =
            PoseD(AR::Math::SO3<double>(AR::Math::Vector<double, 3>(0.1, -0.2, 0.3)), AR::SceneGen::Vec3(-0.05, 0.01, 0.02));
        EXPECT_TRUE(AR::SceneGen::makeRig(config, rig));
        const std::string xml = AR::SceneGen::deviceXml(rig, config.bodyToCam0);
        AR::Common::ConfigNode node;
        EXPECT_TRUE(node.setFromXMLString(xml.c_str()));
        EXPECT_TRUE(calibration.loadCalibration(node));
        for (uint32_t i = 0; i < calibration.getCameraCalibration().size(); ++i)
            camIds.push_back(calibration.getCameraCalibration()[i].getCamId());
        if (badImu) {
            VIO::IMUCalibration imu = calibration.getImuCalibration();
            imu.aBias = V3(std::nanf(""), 0.0f, 0.0f);
            calibration.setImuCalibration(imu);
        }
    }
    TrackerInterface::CamIdView view() const { return {camIds.data(), uint32_t(camIds.size())}; }
};

// One IMU sample at rest (gravity along x), optionally turning about z.
void imuSample(TrackerCore& core, int64_t ns, float gyroZ = 0.0f) {
    TrackerInterface::Measurement gyro, accel;
    gyro.timeStamp = accel.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(ns));
    gyro.type = AR::Common::SENSOR_GYRO;
    accel.type = AR::Common::SENSOR_ACCELEROMETER;
    accel.x = 9.79f;
    gyro.z = gyroZ;
    VIO::HRpose pose;
    core.imuUpdate(gyro, accel, pose);
}

// A flat grey stereo pair of the core's two cameras; frame() stamps both.
struct FlatPair {
    explicit FlatPair(const TrackerCore& core)
        : left(AR::Math::Vec2I(640, 480), 100), right(AR::Math::Vec2I(640, 480), 100) {
        left.setCamId(core.calibration[0].getCamId());
        right.setCamId(core.calibration[1].getCamId());
    }
    VIO::CamImageMap frame(int64_t ns) {
        left.setDataTimestamp(ns);
        right.setDataTimestamp(ns);
        VIO::CamImageMap images;
        images.addImage(&left);
        images.addImage(&right);
        return images;
    }
    AR::CV::Image8 left, right;
};

class Core : public Testing::ScratchDirTest {
protected:
    std::unique_ptr<TrackerCore> make(const KeyValues& keys = {}, const Device& device = Device()) {
        auto core = std::make_unique<TrackerCore>();
        const auto config = makeConfig(keys.empty() ? KeyValues{{"KeypointDetector.kpDetector", "0"}} : keys);
        initialised = core->init(*config, device.calibration, device.view(), nullptr);
        return core;
    }
    bool initialised = false;
};

TEST_F(Core, CreationAndItsFailures) {
    struct {
        KeyValues keys;
        bool badImu;
        const char* error;
    } table[] = {
        {{{"KeypointDetector.kpDetector", "0"}}, false, nullptr},
        {{{"KeypointDetector.harrisThreshold", "5"}}, false, "Load config failed"},
        {{{"KeypointDetector.kpDetector", "0"}}, true, "Load device config failed"},
    };
    for (const auto& row : table) {
        LogCapture log(Logger::ERROR);
        const Device device(row.badImu);
        const auto config = makeConfig(row.keys);
        auto core = TrackerCore::createMethod(*config, device.calibration, device.view());
        EXPECT_EQ(core != nullptr, row.error == nullptr) << (row.error ? row.error : "");
        if (row.error) {
            EXPECT_EQ(log.count(row.error), 1u) << row.error;
        }
    }
}

// Every camera pose is relative to the IMU body afterwards: T_Ci_B, which
// the generator gives independently.
TEST_F(Core, ExtrinsicsBecomeRelativeToTheBody) {
    const Device device;
    auto core = make({}, device);
    ASSERT_TRUE(initialised);
    ASSERT_EQ(core->calibration.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const PoseD truth = AR::SceneGen::bodyToCamera(device.config, device.rig, i).inverse();
        const auto& got = core->calibration[size_t(i)].getCamReferenceToLocal();
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(got.translation()[r], truth.translation()[r], 1e-6) << i;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(got.rotation().matrix()(r, c), truth.rotation().matrix()(r, c), 1e-6) << i;
        }
    }
    EXPECT_TRUE(core->nccTrackers.empty());
}

TEST(CoreImu, ThePairTakesTheAccelerometersTimeAndItsChecksOnlyLog) {
    struct {
        int64_t accelNs, gyroNs;
        AR::Common::SENSOR_TYPE accelType;
        const char* report; // null: nothing logged
    } table[] = {
        {2000000000, 1995000000, AR::Common::SENSOR_ACCELEROMETER, nullptr},
        {2000000000, 1980000000, AR::Common::SENSOR_ACCELEROMETER,
         "AR::Common::TimeStamp(accel.timeStamp - gyro.timeStamp).getAsSeconds() < 0.01f"},
        {2000000000, 2000000000, AR::Common::SENSOR_GYRO, "accel.type == AR::Common::SENSOR_ACCELEROMETER"},
    };
    for (const auto& row : table) {
        TrackerInterface::Measurement accel, gyro;
        accel.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(row.accelNs));
        gyro.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(row.gyroNs));
        accel.type = row.accelType;
        gyro.type = AR::Common::SENSOR_GYRO;
        accel.x = 1.0f, accel.y = 2.0f, accel.z = 3.0f;
        gyro.x = 4.0f, gyro.y = 5.0f, gyro.z = 6.0f;
        LogCapture log(Logger::ERROR);
        const VIO::IMUMeasurement m = TrackerCore::makeIMUMeasurement(accel, gyro);
        EXPECT_DOUBLE_EQ(m.timestamp, double(row.accelNs) * 1e-9);
        EXPECT_EQ(m.accel, V3(1.0f, 2.0f, 3.0f));
        EXPECT_EQ(m.gyro, V3(4.0f, 5.0f, 6.0f));
        if (row.report) {
            EXPECT_TRUE(log.contains(row.report)) << row.report;
        } else {
            EXPECT_FALSE(log.contains("AR_ASSERT"));
        }
    }
}

// Frames the rig cannot take are refused and change nothing.
TEST_F(Core, RefusedFramesChangeNothing) {
    auto core = make();
    ASSERT_TRUE(initialised);
    const int lastId = Map::lastComponentId();
    AR::CV::Image8 good(AR::Math::Vec2I(640, 480), 100), small(AR::Math::Vec2I(320, 240), 100),
        stranger(AR::Math::Vec2I(640, 480), 100);
    good.setCamId(core->calibration[0].getCamId());
    small.setCamId(core->calibration[1].getCamId());
    stranger.setCamId(AR::CV::CamImageId("elsewhere"));
    for (AR::CV::Image8* image : {&good, &small, &stranger})
        image->setDataTimestamp(1000000000);
    struct {
        std::vector<AR::CV::Image8*> images;
        const char* error;
    } table[] = {
        {{&good, &small},
         "Image size does not match calibration size. Image size 320 x 240, calibration size 640 x 480"},
        {{&good, &stranger}, "is not in the calibration"},
        // cam1's pyramid would still hold an earlier frame's pixels.
        {{&good}, "Frame has no image of camera"},
        {{}, "img.size() > 0"},
    };
    for (const auto& row : table) {
        VIO::CamImageMap frame;
        for (AR::CV::Image8* image : row.images)
            frame.addImage(image);
        VIO::TrackingStatus status;
        status.quality.pose_valid = true;
        LogCapture log(Logger::ERROR);
        EXPECT_FALSE(core->cameraUpdate(frame, status)) << row.error;
        EXPECT_TRUE(log.contains(row.error)) << row.error;
        EXPECT_TRUE(status.quality.pose_valid);
        EXPECT_EQ(core->trackingState, TrackerCore::RESTART);
        EXPECT_EQ(core->map.numComponents(), 0u);
        EXPECT_EQ(Map::lastComponentId(), lastId);
    }
    VIO::DebugDataBuffer buffer;
    EXPECT_EQ(core->writeDebugData(buffer), 0);
}

TEST_F(Core, TransitionTable) {
    using S = TrackerCore;
    struct {
        TrackerCoreStates::TrackingStateTransitions code;
        bool pqIn3dof;
        bool validBefore, validAfter;
        TrackerCore::TrackingState state;
    } table[] = {
        {S::TO_TRY_START_TRACKING, true, true, false, S::TRY_START_TRACKING},
        {S::STAY, false, true, false, S::TRACKING},
        {S::STAY, true, false, true, S::TRACKING},
        {S::TO_TRACKING, false, false, true, S::TRACKING},
        {S::TO_TRACKING_FOR_LOOP_CLOSURE, false, true, true, S::TRACKING_FOR_LOOP_CLOSURE},
        {S::TO_TRACKING_FOR_LOOP_CLOSURE, true, false, false, S::TRACKING_FOR_LOOP_CLOSURE},
        {S::TO_RESTART, false, true, false, S::RESTART},
        {S::TO_RESTART, true, false, true, S::RESTART},
    };
    auto core = make();
    ASSERT_TRUE(initialised);
    for (const auto& row : table) {
        core->parameters.Reset.pqIn3dof = row.pqIn3dof;
        core->trackingState = S::TRACKING;
        VIO::TrackingStatus status;
        status.quality.pose_valid = row.validBefore;
        core->applyTransition(row.code, status);
        EXPECT_EQ(status.quality.pose_valid, row.validAfter) << int(row.code);
        EXPECT_EQ(core->trackingState, row.state) << int(row.code);
    }
}

// The first frame starts a new component under the next class-wide id and
// puts the high-rate pose into orientation-only mode.
TEST_F(Core, TheFirstFrameResetsTheTracker) {
    auto core = make();
    ASSERT_TRUE(initialised);
    const int lastId = Map::lastComponentId();
    FlatPair pair(*core);
    const VIO::CamImageMap frame = pair.frame(1000000000);
    VIO::TrackingStatus status;
    LogCapture log(Logger::DEBUG);
    EXPECT_TRUE(core->cameraUpdate(frame, status));
    EXPECT_EQ(log.count("Reset tracker"), 1u);
    ASSERT_TRUE(core->map.getActiveMapComp());
    EXPECT_EQ(core->map.getActiveMapComp()->id, lastId + 1);
    EXPECT_NE(core->trackingState, TrackerCore::RESTART);
    EXPECT_FALSE(status.quality.pose_valid);
}

KeyframePtr addKeyframe(MapComponent& component, TimeStamp t) {
    Prediction p;
    p.timestamp = t;
    return component.initNewKeyframe(p, nullptr, nullptr);
}

// A relocation attempt against an old component: with enough inliers the
// candidate becomes the active component; otherwise its attempt keyframe
// goes and tracking goes on in the active one. Either way the relation is
// used up.
TEST_F(Core, ARelocationAttemptSucceedsFromTheMinimumOfInliers) {
    const int minimum = 6; // "LoopCloser.minTrackablePoints"
    for (int inliers : {minimum, minimum - 1}) {
        auto core = make();
        ASSERT_TRUE(initialised);
        ASSERT_EQ(core->parameters.LoopCloser.minTrackablePoints, minimum);
        const MapComponentPtr old = core->map.addNewMapComponent(*core->imuManager);
        addKeyframe(*old, 100000000);
        addKeyframe(*old, 200000000);
        old->activeWindowSize = 0;
        const MapComponentPtr active = core->map.addNewMapComponent(*core->imuManager);
        addKeyframe(*active, 1000000000);
        addKeyframe(*active, 1100000000);
        RegisteredComponents relation;
        relation.componentId1 = old->id;
        relation.componentId2 = active->id;
        core->map.setReloPose(relation);
        ASSERT_TRUE(core->map.getReloPose().isInit());
        core->trackingState = TrackerCore::TRACKING_FOR_LOOP_CLOSURE;
        addKeyframe(*old, 1200000000);
        TrackerCoreDebugInfo debug;
        core->manageNewMap(inliers, debug);
        const bool success = inliers >= minimum;
        EXPECT_EQ(core->map.getActiveMapComp(), success ? old : active) << inliers;
        EXPECT_EQ(old->keyframes.count(1200000000), success ? 1u : 0u) << inliers;
        EXPECT_EQ(old->keyframes.size(), success ? 3u : 2u) << inliers;
        EXPECT_FALSE(core->map.getReloPose().isInit()) << inliers;
        EXPECT_EQ(core->trackingState, TrackerCore::TRACKING) << inliers;
    }
}

// After a failed attempt the frame's constraint waits: the next one starts
// at its end and is joined to it, so no sample is counted twice.
TEST_F(Core, ThePendingConstraintIsJoinedWithoutRepeatingASample) {
    auto core = make();
    ASSERT_TRUE(initialised);
    const MapComponentPtr active = core->map.addNewMapComponent(*core->imuManager);
    addKeyframe(*active, 1000000000);
    for (int64_t ms = 990; ms <= 1300; ++ms)
        imuSample(*core, ms * 1000000);
    core->pendingImuConstraint = core->imuManager->makeIMUConstraint(1000000000, 1100000000, active->imuParams,
                                                                     core->parameters.imuParamSet);
    ASSERT_TRUE(core->pendingImuConstraint);
    const size_t first = core->pendingImuConstraint->localImuData->meas.size();
    ASSERT_GT(first, 50u);
    FlatPair pair(*core);
    const VIO::CamImageMap frame = pair.frame(1200000000);
    core->trackingState = TrackerCore::TRACKING;
    core->visibleFeatures.clear(core->calibration);
    Prediction prediction;
    IMUConstraintPtr joined;
    TrackerCoreDebugInfo debug;
    core->predictPoseAndVisPoints(frame, prediction, joined, debug);
    ASSERT_TRUE(joined);
    EXPECT_FALSE(core->pendingImuConstraint);
    EXPECT_EQ(joined->t1_camTimeStamp, 1000000000);
    EXPECT_EQ(joined->t2_camTimeStamp, 1200000000);
    const auto& meas = joined->localImuData->meas;
    EXPECT_GT(meas.size(), first + 50);
    for (uint32_t i = 1; i < meas.size(); ++i)
        EXPECT_LT(meas[i - 1].timestamp, meas[i].timestamp) << i;
}

// A restart drops a relation left from the component before, with a log line.
TEST_F(Core, ARestartDropsAStaleRelation) {
    auto core = make();
    ASSERT_TRUE(initialised);
    const MapComponentPtr old = core->map.addNewMapComponent(*core->imuManager);
    const MapComponentPtr active = core->map.addNewMapComponent(*core->imuManager);
    RegisteredComponents relation;
    relation.componentId1 = old->id;
    relation.componentId2 = active->id;
    core->map.setReloPose(relation);
    ASSERT_TRUE(core->map.getReloPose().isInit());
    LogCapture log(Logger::DEBUG);
    core->restartTracking();
    EXPECT_FALSE(core->map.getReloPose().isInit());
    EXPECT_TRUE(log.contains("dropped: tracker restarted"));
}

} // namespace
} // namespace New6DOF

namespace New6DOF {
namespace {

// Frames that do not come after the latest keyframe of the component (out of
// order, or the same frame twice) are refused: no keyframe goes in before
// the latest one, and the constraint chain stays in time order.
TEST_F(Core, AFrameNotAfterTheLatestKeyframeIsRefused) {
    auto core = make();
    ASSERT_TRUE(initialised);
    for (int64_t ms = 900; ms <= 1300; ++ms)
        imuSample(*core, ms * 1000000);
    FlatPair pair(*core);
    const auto feed = [&](int64_t ns, VIO::TrackingStatus& status) {
        return core->cameraUpdate(pair.frame(ns), status);
    };
    VIO::TrackingStatus status;
    ASSERT_TRUE(feed(1100000000, status));
    const MapComponentPtr component = core->map.getActiveMapComp();
    ASSERT_TRUE(component);
    ASSERT_EQ(component->keyframes.size(), 1u);
    const TrackerCore::TrackingState state = core->trackingState;
    for (int64_t ns : {1050000000LL, 1100000000LL}) {
        VIO::TrackingStatus refused;
        refused.quality.pose_valid = true;
        LogCapture log(Logger::ERROR);
        EXPECT_FALSE(feed(ns, refused)) << ns;
        EXPECT_TRUE(log.contains("is not after the latest keyframe")) << ns;
        EXPECT_TRUE(refused.quality.pose_valid) << ns;
        EXPECT_EQ(core->trackingState, state) << ns;
        EXPECT_EQ(core->map.getActiveMapComp(), component) << ns;
        EXPECT_EQ(component->keyframes.size(), 1u) << ns;
    }
    // The next frame in order is taken and links to the latest keyframe.
    ASSERT_TRUE(feed(1150000000, status));
    ASSERT_EQ(component->keyframes.size(), 2u);
    const KeyframePtr first = component->keyframes.begin()->second, second = component->keyframes.rbegin()->second;
    EXPECT_EQ(first->getTimeStamp(), 1100000000);
    ASSERT_TRUE(first->laterConstraint);
    EXPECT_EQ(first->laterConstraint->t1_camTimeStamp, 1100000000);
    EXPECT_EQ(first->laterConstraint->t2_camTimeStamp, 1150000000);
    EXPECT_EQ(second->earlierConstraint, first->laterConstraint);
}

} // namespace
} // namespace New6DOF

namespace New6DOF {
namespace {

// A relocation attempt that fails was tracked against the older component
// only: its pose is in that component's frame and the active component got
// no keyframe, so the frame is not reported as tracked.
TEST_F(Core, AFailedRelocationFrameIsNotReportedAsTracked) {
    auto core = make({{"KeypointDetector.kpDetector", "0"}, {"Reset.enabled", "false"},
                      {"LoopCloser.minTrackablePoints", "1"}});
    ASSERT_TRUE(initialised);
    for (int64_t ms = 50; ms <= 1300; ++ms)
        imuSample(*core, ms * 1000000);
    const MapComponentPtr old = core->map.addNewMapComponent(*core->imuManager);
    const KeyframePtr oldKF = addKeyframe(*old, 100000000);
    old->activeWindowSize = 0;
    // One point 2 m in front of cam0 in the old component, observed there.
    const V3 X = core->calibration[0].getCamReferenceToLocal().inverse() * V3(0.0f, 0.0f, 2.0f);
    PointWithSqrtInfo obs;
    obs.frameId.timestamp = oldKF->getTimeStamp();
    obs.frameId.camId = core->calibration[0].getCamId();
    AR::Math::Vector<float, 2> pixel;
    ASSERT_TRUE(core->calibration[0].projectCameraToDevicePix(V3(0.0f, 0.0f, 2.0f), pixel));
    obs.pix = V2(pixel[0], pixel[1]);
    obs.sqrtInfo = AR::Math::Matrix22F(2.0f, 0, 0, 2.0f);
    const MapFeaturePtr feature = MapFeature::make(X, std::make_shared<NCCDescriptor>(obs, oldKF));
    feature->assign(*oldKF, obs, core->calibration);
    oldKF->anchoredMapFeatures.push_back(feature);

    const MapComponentPtr active = core->map.addNewMapComponent(*core->imuManager);
    for (int64_t ms : {1000, 1050, 1100})
        addKeyframe(*active, ms * 1000000);
    RegisteredComponents relation;
    relation.componentId1 = old->id;
    relation.componentId2 = active->id;
    core->map.setReloPose(relation);
    core->trackingState = TrackerCore::TRACKING_FOR_LOOP_CLOSURE;

    FlatPair pair(*core);
    const VIO::CamImageMap frame = pair.frame(1150000000);
    VIO::TrackingStatus status;
    status.quality.pose_valid = false;
    const OptimizablePose untouched(AR::Math::SO3<float>(V3(0.0f, 0.0f, 0.5f)), V3(7.0f, 8.0f, 9.0f));
    status.pose = untouched;
    ASSERT_TRUE(core->cameraUpdate(frame, status));
    // Flat images track nothing: the attempt failed and went.
    EXPECT_FALSE(core->map.getReloPose().isInit());
    EXPECT_EQ(core->map.getActiveMapComp(), active);
    EXPECT_EQ(old->keyframes.size(), 1u);
    EXPECT_EQ(active->keyframes.size(), 3u);
    EXPECT_TRUE(core->pendingImuConstraint);
    EXPECT_FALSE(status.quality.pose_valid);
    EXPECT_EQ(status.pose.translation(), untouched.translation());
}

} // namespace
} // namespace New6DOF

namespace New6DOF {
namespace {

// imuUpdate runs on the IMU caller's thread while frames pass on this one;
// only the high-rate pose is shared, and it locks itself.
TEST_F(Core, ImuSamplesArriveWhileFramesPass) {
    auto core = make();
    ASSERT_TRUE(initialised);
    const auto sample = [&](int64_t us) { imuSample(*core, us * 1000, 0.1f); };
    for (int64_t us = 0; us < 300000; us += 1000)
        sample(us);
    // The samples keep just ahead of the frames, so both threads overlap.
    std::atomic<int64_t> frameMs{0};
    std::thread imu([&] {
        for (int64_t us = 300000; us < 1500000; us += 1000) {
            while (us / 1000 > frameMs.load() + 100)
                std::this_thread::yield();
            sample(us);
        }
    });
    FlatPair pair(*core);
    for (int64_t ms = 100; ms <= 1000; ms += 50) {
        VIO::TrackingStatus status;
        EXPECT_TRUE(core->cameraUpdate(pair.frame(ms * 1000000), status)) << ms;
        frameMs = ms;
    }
    frameMs = 2000;
    imu.join();
    ASSERT_TRUE(core->map.getActiveMapComp());
    EXPECT_GT(core->map.getActiveMapComp()->numKeyframes(), 0u);
}

} // namespace
} // namespace New6DOF

namespace New6DOF {
namespace {

// The prediction from the latest keyframe against closed-form motion: a
// constant velocity moves the position by v dt and keeps the rotation; a
// constant turn rate about the body's z axis turns the start pose by w dt.
TEST_F(Core, ThePredictionFollowsClosedFormMotion) {
    const OptimizablePose start(AR::Math::SO3<float>(V3(0.3f, -0.2f, 0.1f)), V3(1.0f, -2.0f, 0.5f));
    const V3 velocity(0.4f, -0.8f, 1.2f);
    const float gyroZ = 1.5f;
    struct Case {
        const char* imu;
        bool rotates;
    } cases[] = {{"false", false}, {"true", true}};
    for (const Case& c : cases) {
        auto core = make({{"KeypointDetector.kpDetector", "0"}, {"IMU.useIMUPredictions", c.imu}});
        ASSERT_TRUE(initialised);
        for (int64_t ms = 900; ms <= 1300; ++ms)
            imuSample(*core, ms * 1000000, gyroZ);
        const MapComponentPtr active = core->map.addNewMapComponent(*core->imuManager);
        const KeyframePtr kf = addKeyframe(*active, 1000000000);
        kf->pose_s = start.inverse();
        kf->velocity_s = velocity;
        const IMUConstraintPtr constraint = core->imuManager->makeIMUConstraint(
            1000000000, 1200000000, active->imuParams, core->parameters.imuParamSet);
        ASSERT_TRUE(constraint);
        const Prediction p = core->predictPose(1200000000, constraint);
        const float dt = 0.2f;
        EXPECT_EQ(p.timestamp, 1200000000);
        EXPECT_EQ(p.unknownScale, 10.0f);
        const AR::Math::Matrix33F expected =
            c.rotates ? (start.rotation() * AR::Math::SO3<float>(V3(0.0f, 0.0f, gyroZ * dt))).matrix()
                      : start.rotation().matrix();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(p.pose.rotation().matrix()(i, j), expected(i, j), 2e-3f) << c.imu << " " << i << j;
        if (!c.rotates) {
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(p.pose.translation()[i], start.translation()[i] + velocity[i] * dt, 1e-5f) << i;
                EXPECT_EQ(p.velocity[i], velocity[i]) << i;
            }
        }
    }
}

} // namespace
} // namespace New6DOF

namespace New6DOF {
namespace {

// A feature's track: a ring where it lies far enough inside, a line joining
// every measured point to the one before, and a point no int holds is off the
// image on its own side instead of an undefined conversion.
TEST_F(Core, FeatureTracksAreRingsJoinedByLines) {
    auto core = make();
    ASSERT_TRUE(initialised);
    const MapComponentPtr component = core->map.addNewMapComponent(*core->imuManager);
    const AR::CV::CamImageId cam = core->calibration[0].getCamId();
    const V2 points[] = {V2(10.0f, 10.0f), V2(2.0f, 20.0f), V2(1e20f, 30.0f), V2(20.0f, 40.0f)};
    MapFeaturePtr feature;
    KeyframePtr first;
    for (int i = 0; i < 4; ++i) {
        const KeyframePtr kf = addKeyframe(*component, 1000000000 + i * 50000000);
        PointWithSqrtInfo obs;
        obs.frameId.timestamp = kf->getTimeStamp();
        obs.frameId.camId = cam;
        obs.pix = points[i];
        obs.sqrtInfo = AR::Math::Matrix22F(1.0f, 0, 0, 1.0f);
        if (!feature) {
            feature = MapFeature::make(V3(0.0f, 0.0f, 2.0f), std::make_shared<NCCDescriptor>(obs, kf));
            first = kf;
        }
        feature->assign(*kf, obs, core->calibration);
    }
    first->anchoredMapFeatures.push_back(feature);
    FlatPair pair(*core);
    const auto images = std::make_shared<DebugImages>(core->parameters, pair.frame(1200000000), "FullTracks");
    core->visualizeTracks(images, component);
    const AR::CV::Image<AR::CV::Pixel24>& image = (*images)[cam];
    const auto green = [&](int x, int y) {
        const AR::CV::Pixel24& p = image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)];
        return p.c[0] == 0 && p.c[1] == 255 && p.c[2] == 0;
    };
    EXPECT_TRUE(green(8, 8));
    EXPECT_TRUE(green(12, 10));
    EXPECT_TRUE(green(10, 12));
    EXPECT_TRUE(green(2, 20)); // the line's end, but no ring at u = 2
    EXPECT_FALSE(green(4, 22));
    EXPECT_FALSE(green(4, 21));
    EXPECT_FALSE(green(0, 19));
    // The far point keeps its side: the lines to and from it run off the right.
    EXPECT_TRUE(green(600, 20));
    EXPECT_TRUE(green(600, 39) || green(600, 40));
    EXPECT_TRUE(green(18, 38)); // the last point's ring
    EXPECT_TRUE(green(20, 40));  // joined to the point before
}

} // namespace
} // namespace New6DOF

namespace New6DOF {
namespace {

// The prediction of a relocation attempt. Kept (enough visible features), it
// is in the older component's frame: the relation maps the older component's
// coordinates into the current one's (the detector's inverse(recent) x motion
// x old), so the body pose turns by its inverse; the relation's rotation
// itself would turn it twice as far the other way. Dropped for too few
// visible features, the frame goes on in the active component with the
// active component's own prediction. A relation whose translation is in
// metres moves the whole pose (and turns the velocity) into the older
// component's frame; one with a direction only turns the rotation.
TEST_F(Core, ARelocationAttemptPredictsInTheFrameItTracksIn) {
    const struct {
        const char* minTrackable;
        bool kept, metric;
    } cases[] = {{"0", true, false}, {"0", true, true}, {"6", false, true}};
    for (const auto& c : cases) {
        auto core = make({{"KeypointDetector.kpDetector", "0"}, {"LoopCloser.minTrackablePoints", c.minTrackable}});
        ASSERT_TRUE(initialised);
        for (int64_t ms = 900; ms <= 1300; ++ms)
            imuSample(*core, ms * 1000000, 0.5f);
        const MapComponentPtr old = core->map.addNewMapComponent(*core->imuManager);
        addKeyframe(*old, 100000000);
        old->activeWindowSize = 0;
        const MapComponentPtr active = core->map.addNewMapComponent(*core->imuManager);
        const KeyframePtr kf = addKeyframe(*active, 1000000000);
        kf->pose_s = OptimizablePose(AR::Math::SO3<float>(V3(0.2f, 0.1f, -0.3f)), V3(1.0f, 2.0f, 3.0f));
        // Old component coordinates into the current one's: a turn of 1 rad.
        const AR::Math::SO3<float> oldToCurrent(V3(0.0f, 0.0f, 1.0f));
        RegisteredComponents relation;
        relation.componentId1 = old->id;
        relation.componentId2 = active->id;
        relation.pose = OptimizablePose(oldToCurrent, c.metric ? V3(0.3f, -0.2f, 0.1f) : V3(0.6f, 0.0f, 0.8f));
        relation.metricTranslation = c.metric;
        core->map.setReloPose(relation);
        core->trackingState = TrackerCore::TRACKING_FOR_LOOP_CLOSURE;
        core->visibleFeatures.clear(core->calibration);
        FlatPair pair(*core);
        const VIO::CamImageMap frame = pair.frame(1100000000);
        Prediction prediction;
        IMUConstraintPtr constraint;
        TrackerCoreDebugInfo debug;
        core->predictPoseAndVisPoints(frame, prediction, constraint, debug);
        ASSERT_EQ(core->trackingState,
                  c.kept ? TrackerCore::TRACKING_FOR_LOOP_CLOSURE : TrackerCore::TRACKING);
        EXPECT_EQ(core->map.getReloPose().isInit(), c.kept);
        const Prediction own = core->predictPose(1100000000, constraint);
        const AR::Math::Matrix33F expected =
            c.kept ? oldToCurrent.matrix().T() * own.pose.rotation().matrix() : own.pose.rotation().matrix();
        // Old-frame position p1 of the body whose current-frame position is
        // p2 = R p1 + t.
        const V3 expectedPosition = c.kept && c.metric ? oldToCurrent.matrix().T() *
                                                             (own.pose.translation() - relation.pose.translation())
                                                       : own.pose.translation();
        const V3 expectedVelocity =
            c.kept && c.metric ? oldToCurrent.matrix().T() * own.velocity : own.velocity;
        ASSERT_GT(AR::Math::norm(own.velocity), 0.0f);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(prediction.pose.translation()[i], expectedPosition[i], 1e-5f) << c.metric << i;
            EXPECT_NEAR(prediction.velocity[i], expectedVelocity[i], 1e-5f) << c.metric << i;
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(prediction.pose.rotation().matrix()(i, j), expected(i, j), 1e-5f) << c.kept << i << j;
        }
        if (c.kept)
            core->abortLoopClosure();
    }
}

} // namespace
} // namespace New6DOF

namespace New6DOF {
namespace {

// The frame pass's checks are reported under their established texts.
TEST_F(Core, FramePassChecksAreReportedUnderTheirTexts) {
    const auto reported = [](const LogCapture& log, const std::string& text) {
        return log.contains("AR_ASSERT " + text + " ");
    };
    // One prediction of a frame without visible features, its checks captured.
    const auto predictionReports = [&](TrackerCore& core, const std::string& text) {
        core.visibleFeatures.clear(core.calibration);
        FlatPair pair(core);
        Prediction prediction;
        IMUConstraintPtr constraint;
        TrackerCoreDebugInfo debug;
        LogCapture log(Logger::ERROR);
        core.predictPoseAndVisPoints(pair.frame(1200000000), prediction, constraint, debug);
        return reported(log, text);
    };
    {
        // A pending constraint with no keyframe to start a new one from.
        auto core = make();
        ASSERT_TRUE(initialised);
        for (int64_t ms = 900; ms <= 1300; ++ms)
            imuSample(*core, ms * 1000000);
        const MapComponentPtr active = core->map.addNewMapComponent(*core->imuManager);
        core->pendingImuConstraint = core->imuManager->makeIMUConstraint(1000000000, 1100000000, active->imuParams,
                                                                         core->parameters.imuParamSet);
        ASSERT_TRUE(core->pendingImuConstraint);
        EXPECT_TRUE(predictionReports(*core, "imuConstr"));
    }
    {
        // A relation whose second component is not the active one.
        auto core = make();
        ASSERT_TRUE(initialised);
        const MapComponentPtr old = core->map.addNewMapComponent(*core->imuManager);
        const MapComponentPtr active = core->map.addNewMapComponent(*core->imuManager);
        const MapComponentPtr newest = core->map.addNewMapComponent(*core->imuManager);
        RegisteredComponents relation;
        relation.componentId1 = old->id;
        relation.componentId2 = newest->id;
        core->map.setReloPose(relation);
        ASSERT_TRUE(core->map.getReloPose().isInit());
        core->map.setActiveMapComp(active);
        core->trackingState = TrackerCore::TRACKING_FOR_LOOP_CLOSURE;
        EXPECT_TRUE(predictionReports(*core, "reloPose.componentId2 == mapComponent->id"));
    }
    {
        // Visible features of a camera without an NCC tracker.
        auto core = make();
        ASSERT_TRUE(initialised);
        const AR::CV::CamImageId stranger("stranger");
        auto& set = core->visibleFeatures[stranger];
        set = VisibleFeatureSet::makeVisibleFeatureSet();
        set->addFeature(VisibleFeature::make(MapFeatureWeakPtr(), V2(10.0f, 10.0f), stranger, 3.0f));
        FullImageData imageData(core->tarqImages);
        TrackerCoreDebugInfo debug;
        LogCapture log(Logger::ERROR);
        core->nccTrack(imageData, OptimizablePose(), debug);
        EXPECT_TRUE(reported(log, "el != end()"));
    }
}

} // namespace
} // namespace New6DOF
