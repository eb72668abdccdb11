// The Tracker 3.5 back-end's object: initialisation and its refusals, the
// tracking state machine, suspension and resumption, and the IMU path.
#include "Tracker3_5/MapCache/MapCache.h"
#include "Tracker3_5/MapperBridge.h"
#include "Tracker3_5/Tracker3_5Core.h"

#include "ImuSample.h"
#include "Tracker3_5CoreScene.h"
#include "Tracker3_5CoreTestAccess.h"
#include "Trajectory.h"

#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace VIO {
namespace {

using Access = Tracker3_5CoreTestAccess;
using Testing::kCalibrated;
using Testing::makeCore;
using AR::Common::Testing::LogCapture;
using AR::CV::CamImageId;
using S = Tracker3_5Core::Tracker3P5StateType;
using E = Tracker3_5Core::StateTransitionType;

// ---------------------------------------------------------------- initialisation

TEST(Tracker3_5CoreInit, ConfigurationDecidesMapperThreadAndRefusals) {
    enum Mapper { NONE, BRIDGE, CACHE };
    struct Case {
        const char* name;
        const char* sfConfig;
        const char* outside;
        // Camera names handed to the factory. Their number has to agree with the stereo setting,
        // otherwise init is refused.
        std::vector<std::string> cams;
        // Attributes for the Stateinit element of the device calibration, not of the tracker's
        // configuration text. An all-zero ombc there counts as no IMU calibration.
        const char* stateinit;
        Mapper mapper;     // NONE: init refused
        // Whether a post-track handler is expected. Among the accepted rows, either of the two
        // synchronous switches takes it away.
        bool thread;
        const char* message;  // logged in every case; may be empty
    } cases[] = {
        {"defaults", "", "", {"left", "right"}, kCalibrated, BRIDGE, true,
         "Tracker 3.5 always creates a relocator and ignores SFConfig.Relocator.enabled!"},
        {"map cache", "", "<Tracker3_5 mapCache=\"true\"/>", {"left", "right"}, kCalibrated, CACHE, true, ""},
        {"map cache off", "", "<Tracker3_5 mapCache=\"false\"/>", {"left", "right"}, kCalibrated, BRIDGE, true, ""},
        {"map cache not a bool", "", "<Tracker3_5 mapCache=\"maybe\"/>", {"left", "right"}, kCalibrated, NONE, false,
         "Error parsing Tracker3_5.mapCache attribute in config"},
        // This target has no engine: the parameter check switches the request off.
        {"engine requested", "<TarqConfig enable=\"true\"/>", "", {"left", "right"}, kCalibrated, BRIDGE, true,
         "TARQ is enabled on a non-TARQ target.  Set TARQ to be disabled."},
        {"stereo with one camera", "", "", {"left"}, kCalibrated, NONE, false,
         "Number of cameras loaded doesn't match config (num cameras found=1, useStereoVIO=1"},
        {"mono with two cameras", "<Stereo useStereoVIO=\"false\"/>", "", {"left", "right"}, kCalibrated, NONE, false,
         "Number of cameras loaded doesn't match config (num cameras found=2, useStereoVIO=0"},
        {"no IMU calibration", "", "", {"left", "right"}, "tbc=\"0.01 0.02 0.03\" ombc=\"0 0 0\"", NONE, false,
         "No IMU calibration loaded, and estimateOmbc disabled."},
        {"no IMU calibration, autocal", "<Autocal estimateOmbc=\"true\"/>", "", {"left", "right"}, "tbc=\"0.01 0.02 0.03\" ombc=\"0 0 0\"",
         BRIDGE, true, ""},
        {"no IMU calibration, simulated", "<DebugConfig isSimulatedDataset=\"true\"/>", "", {"left", "right"},
         "tbc=\"0.01 0.02 0.03\" ombc=\"0 0 0\"", BRIDGE, true, ""},
        {"IMU calibration and autocal", "<Autocal estimateOmbc=\"true\"/>", "", {"left", "right"}, kCalibrated, BRIDGE,
         true, "Ombc is loaded from config and Ombc autocal is enabled."},
        {"synchronous mapper", "", "<Vesk><SLAM><Mapper synchronousMode=\"true\"/></SLAM></Vesk>", {"left", "right"},
         kCalibrated, BRIDGE, false, ""},
        {"synchronous post-track", "<SliceMapping synchronousPostTrack=\"true\"/>", "", {"left", "right"}, kCalibrated,
         BRIDGE, false, ""},
        {"synchronous mapper not a bool", "", "<Vesk><SLAM><Mapper synchronousMode=\"often\"/></SLAM></Vesk>",
         {"left", "right"}, kCalibrated, NONE, false, ""},
        {"init mode", "<VIOMode useInitMode=\"true\"/>", "", {"left", "right"}, kCalibrated, BRIDGE, true,
         "Tracker 3.5 does not use SFConfig.VIOMode.useInitMode - make sure to remove it from your config file!"},
        {"bad parameter", "<Tracker numTrackingLevels=\"4\"/>", "", {"left", "right"}, kCalibrated, NONE, false, ""},
        {"zero gravity direction", "<Stateinit outputGravityDirection=\"0 0 0\"/>", "", {"left", "right"},
         kCalibrated, NONE, false, "must be a non-zero finite direction"},
    };
    // The map cache writes its traffic log where it runs.
    AR::Common::Testing::TempDir dir;
    // Declared after dir and therefore destroyed before it, so the folder outlives its use as the
    // working directory.
    AR::Common::Testing::InFolder inDir(dir.path());
    for (const Case& c : cases) {
        // A fresh capture for each row, so that a message left by one configuration cannot satisfy
        // the check of the next.
        LogCapture log(AR::Common::Logger::DEBUG);
        auto core = makeCore(c.sfConfig, c.outside, c.cams, c.stateinit);
        // An empty message makes no claim about the log.
        if (*c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name;
        }
        // The factory reports a refusal by returning null. The remaining checks dereference the
        // core, so a refused row ends here.
        if (c.mapper == NONE) {
            EXPECT_EQ(core, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(core, nullptr) << c.name;
        // Both mappers sit behind the same interface, so the concrete class is told apart by
        // dynamic_cast.
        MapperInterface* mapper = Access::mapperInterface(*core);
        if (c.mapper == CACHE) {
            EXPECT_NE(dynamic_cast<MapCache*>(mapper), nullptr) << c.name;
        } else {
            EXPECT_NE(dynamic_cast<MapperBridge*>(mapper), nullptr) << c.name;
        }
        EXPECT_EQ(Access::hasPostTrackHandler(*core), c.thread) << c.name;
        // A successful init has already left TRACKER_UNINIT, but the filter itself still waits for
        // its first initialisation.
        EXPECT_EQ(Access::state(*core), S::FILTER_UNINIT) << c.name;
        EXPECT_FALSE(core->isTrackingSuspended()) << c.name;
        // One feature record for each camera; rows that get this far all use two.
        EXPECT_EQ(Access::numFeatureRecords(*core), c.cams.size()) << c.name;
        EXPECT_EQ(Access::numTasksPerCamera(*core), 2u) << c.name;
    }
}

TEST(Tracker3_5CoreInit, OwnDefaultsYieldToTheConfiguration) {
    // With an empty configuration the values below come from the tracker's own defaults.
    auto own = makeCore();
    ASSERT_NE(own, nullptr);
    const SensorFusionParameters& p = Access::parameters(*own);
    EXPECT_EQ(p.Tracker.minNCCVal, 85);
    EXPECT_EQ(p.KeypointDetector.harrisThreshold, 200);
    EXPECT_EQ(p.KeypointDetector.fastThreshold(2), 3);
    // Not the false of its own table: its features carry 18x18 reference
    // patches, which the patch tracker can only warp with patchBased.
    EXPECT_TRUE(p.Tracker.patchBased);
    // The tiny variances are compared with FLOAT_EQ, which is relative to the value. An absolute
    // tolerance such as 1e-9 would accept 0 in place of 2.25e-16.
    EXPECT_FLOAT_EQ(p.Processnoise.varWBias, 2.25e-16f);
    EXPECT_FLOAT_EQ(p.Initialuncertainty.var0Vsb, 0.01f);
    EXPECT_FLOAT_EQ(p.Initialuncertainty.var0Ka(1), 4e-6f);
    EXPECT_FALSE(p.Autocal.estimateKg);
    EXPECT_EQ(p.SimplifiedTracker.framesDelayBeforeMapperChecks, 0u);

    // The configuration text is applied over the tracker's own defaults: 85 becomes 70 and 200
    // becomes 300.
    auto configured = makeCore("<Tracker minNCCVal=\"70\"/><Keypointdetector harrisThreshold=\"300\"/>");
    ASSERT_NE(configured, nullptr);
    EXPECT_EQ(Access::parameters(*configured).Tracker.minNCCVal, 70);
    EXPECT_EQ(Access::parameters(*configured).KeypointDetector.harrisThreshold, 300);
}

TEST(Tracker3_5CoreInit, CalibrationFillsTheRigAndTheImuRecord) {
    // The cameras are asked for in the reverse of the calibration's order; the rig must still hold
    // both.
    auto core = makeCore("", "", {"right", "left"});
    ASSERT_NE(core, nullptr);
    const FullStereoCameraCalibration& rig = Access::cameras(*core);
    ASSERT_EQ(rig.size(), 2u);
    // These two numbers come from the device calibration text: ombc is (0.01, 0, 0) and tbc is
    // (0.01, 0.02, 0.03), so its element 2 is 0.03.
    EXPECT_FLOAT_EQ(Access::parameters(*core).StateInit.imuCalib.ombc(0), 0.01f);
    EXPECT_FLOAT_EQ(Access::parameters(*core).StateInit.imuCalib.tbc(2), 0.03f);
    // Output gravity direction (-1, 0, 0) by default: already a unit vector.
    auto tilted = makeCore("<Stateinit outputGravityDirection=\"0 3 4\"/>");
    // The direction (0, 3, 4) has length 5. Init takes directions that are not of unit length and
    // refuses the zero vector, as the last row of the configuration table shows.
    ASSERT_NE(tilted, nullptr);
}

TEST(Tracker3_5CoreInit, AFirstCameraAwayFromTheReferenceIsReportedOnly) {
    LogCapture log(AR::Common::Logger::ERROR);
    // Puts the left camera 2 cm off the rig reference, while the check expects its pose to be the
    // identity.
    auto core = makeCore("", "", {"left", "right"}, kCalibrated,
                         "<Rig translation=\"0.02, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/>");
    ASSERT_NE(core, nullptr);
    // The logged text is the failed condition itself. The failure does not stop init: the core
    // exists and reaches its usual first state.
    EXPECT_TRUE(log.contains("mCameras[AR::CV::DEFAULT_LEFT_CAM_IDX].getCamReferenceToLocal() == SE3Pose()"));
    EXPECT_EQ(Access::state(*core), S::FILTER_UNINIT);
}

// ---------------------------------------------------------------- state machine

TEST(Tracker3_5CoreStateMachine, TransitionTable) {
    // A NaN score fails every ordered comparison. The table expects such a frame to end in
    // SIX_DoF_MOVING, as a good score would, and not to fall back to three DoF.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        S from;
        E event;
        float scoreProduct;  // the map-feature score; the covariance score stays 1
        // In the running states a score product of 0 leads to THREE_DoF_MOVING and 1 to
        // SIX_DoF_MOVING, whichever of the other events comes. SUSPEND ignores the scores, and
        // once suspended only RESUME leads out.
        S to;
        // The return value of updateTrackerState. In both refused rows the state stays as it was.
        bool accepted;
    } cases[] = {
        {S::TRACKER_UNINIT, E::NEW_FRAME, 1, S::TRACKER_UNINIT, true},
        {S::TRACKER_UNINIT, E::INITIALIZED, 1, S::FILTER_UNINIT, true},
        {S::TRACKER_UNINIT, E::SUSPEND, 1, S::TRACKER_UNINIT, true},
        {S::TRACKER_UNINIT, E::RESUME, 1, S::TRACKER_UNINIT, true},
        {S::FILTER_UNINIT, E::NEW_FRAME, 1, S::FILTER_UNINIT, true},
        {S::FILTER_UNINIT, E::INITIALIZED, 1, S::THREE_DoF_MOVING, true},
        {S::FILTER_UNINIT, E::SUSPEND, 1, S::TRACKING_SUSPENDED, true},
        {S::FILTER_UNINIT, E::RESUME, 1, S::FILTER_UNINIT, true},
        {S::SIX_DoF_MOVING, E::NEW_FRAME, 0, S::THREE_DoF_MOVING, true},
        {S::SIX_DoF_STATIONARY, E::INITIALIZED, 0, S::THREE_DoF_MOVING, true},
        {S::THREE_DoF_MOVING, E::RESUME, 0, S::THREE_DoF_MOVING, true},
        {S::THREE_DoF_STATIONARY, E::NEW_FRAME, 0, S::THREE_DoF_MOVING, true},
        {S::THREE_DoF_MOVING, E::NEW_FRAME, 1, S::SIX_DoF_MOVING, true},
        {S::THREE_DoF_STATIONARY, E::INITIALIZED, 1, S::SIX_DoF_MOVING, true},
        {S::SIX_DoF_STATIONARY, E::RESUME, 1, S::SIX_DoF_MOVING, true},
        {S::SIX_DoF_MOVING, E::NEW_FRAME, nan, S::SIX_DoF_MOVING, true},
        {S::SIX_DoF_MOVING, E::SUSPEND, 1, S::TRACKING_SUSPENDED, true},
        {S::SIX_DoF_STATIONARY, E::SUSPEND, 0, S::TRACKING_SUSPENDED, true},
        {S::THREE_DoF_MOVING, E::SUSPEND, 1, S::TRACKING_SUSPENDED, true},
        {S::THREE_DoF_STATIONARY, E::SUSPEND, 0, S::TRACKING_SUSPENDED, true},
        {S::TRACKING_SUSPENDED, E::NEW_FRAME, 1, S::TRACKING_SUSPENDED, true},
        {S::TRACKING_SUSPENDED, E::INITIALIZED, 1, S::TRACKING_SUSPENDED, true},
        {S::TRACKING_SUSPENDED, E::SUSPEND, 1, S::TRACKING_SUSPENDED, true},
        {S::TRACKING_SUSPENDED, E::RESUME, 1, S::TRACKING_RESUMED, true},
        {S::TRACKING_RESUMED, E::NEW_FRAME, 1, S::TRACKING_RESUMED, false},
        {S::TRACKING_RESUMED, E::INITIALIZED, 1, S::FILTER_UNINIT, true},
        {S::TRACKING_RESUMED, E::SUSPEND, 1, S::TRACKING_SUSPENDED, true},
        {S::TRACKING_RESUMED, E::RESUME, 1, S::TRACKING_RESUMED, false},
    };
    // One core serves the whole table. That works because each row sets the state and both scores
    // before its event, so nothing carries over from the row before.
    auto core = makeCore();
    ASSERT_NE(core, nullptr);
    for (const Case& c : cases) {
        const std::string name = Tracker3_5Core::to_string(c.from) + " + " + std::to_string(int(c.event));
        Access::setState(*core, c.from);
        // With this factor at 1 the product of the two scores equals the number in the row.
        Access::resetState(*core).mScores.scorePD = 1.0f;
        Access::resetState(*core).mScores.scoreMapFeatTrack = c.scoreProduct;
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_EQ(core->updateTrackerState(c.event), c.accepted) << name;
        EXPECT_EQ(Access::state(*core), c.to) << name;
        // The error has to appear exactly when the transition is refused, so accepted rows also
        // prove that it stays silent.
        EXPECT_EQ(log.contains("Invalid transition type in tracking resume state"), !c.accepted) << name;
    }
}

// Five frames of a still gyroscope make the IMU test report stationary.
void feedStillGyro(Tracker3_5Core& core) {
    // Timestamps are in nanoseconds; this is one millisecond.
    constexpr int64_t ms = 1000000;
    for (int k = 1; k <= 6; ++k) {
        const int64_t frame = 1000 * ms + k * 33 * ms;
        SensorMeasurementVector samples;
        // Each batch runs from 33 ms before its frame to 3 ms after it, at 1 ms steps. The first
        // covers 1000 to 1036 ms and the second 1033 to 1069 ms, so neighbouring batches share
        // four timestamps and leave no gap.
        for (int64_t t = frame - 33 * ms; t <= frame + 3 * ms; t += ms)
            samples.push_back(Testing::imuSample(t, V3(0.0f, 0.0f, 0.0f), 1));
        Access::detectZVFromIMU(core).addGyroMeasurements(samples, frame);
    }
}

// Both conditions are needed: still samples with the switch off, or the switch on without samples,
// end in THREE_DoF_MOVING.
TEST(Tracker3_5CoreStateMachine, ThreeDoFStationaryNeedsTheImuTestAndItsSwitch) {
    struct Case {
        bool stillGyro;
        bool useImuTest;
        S to;
    } cases[] = {{true, true, S::THREE_DoF_STATIONARY}, {true, false, S::THREE_DoF_MOVING},
                 {false, true, S::THREE_DoF_MOVING}};
    for (const Case& c : cases) {
        // The gyroscope history lives in the core, so each case needs a new one; a shared core
        // would carry the still samples into the last case.
        auto core = makeCore();
        ASSERT_NE(core, nullptr);
        if (c.stillGyro) feedStillGyro(*core);
        Access::parameters(*core).Pseudomeasurements.stopUpdatesWhenStationaryFromIMU = c.useImuTest;
        Access::setState(*core, S::SIX_DoF_MOVING);
        // A zero in this factor alone makes the product 0 and forces the fall out of six DoF. The
        // transition table does the same through the other factor.
        Access::resetState(*core).mScores.scorePD = 0.0f;
        EXPECT_TRUE(core->updateTrackerState(E::NEW_FRAME));
        EXPECT_EQ(Access::state(*core), c.to) << c.stillGyro << c.useImuTest;
    }
}

TEST(Tracker3_5CoreStateMachine, StateNames) {
    EXPECT_EQ(Tracker3_5Core::to_string(S::SIX_DoF_STATIONARY), "SIX_DoF_STATIONARY");
    EXPECT_EQ(Tracker3_5Core::to_string(S::TRACKING_RESUMED), "TRACKING_RESUMED");
    LogCapture log(AR::Common::Logger::ERROR);
    // The transition table uses eight states; the value 8 is none of them and must give the
    // fallback name and a logged error.
    EXPECT_EQ(Tracker3_5Core::to_string(S(8)), "INVALID_STATE");
    EXPECT_FALSE(log.lines().empty());
}

// ---------------------------------------------------------------- suspension

TEST(Tracker3_5CoreSuspend, SuspendAndResumeMarkTheQualityAndTheState) {
    auto core = makeCore();
    ASSERT_NE(core, nullptr);
    // Puts the core straight into a running state, so no frames or filter initialisation are
    // needed.
    Access::setState(*core, S::SIX_DoF_MOVING);
    TrackingStatus::TrackingQuality quality;
    // Set to true beforehand so that the clearing by the suspend can be seen.
    quality.pose_valid = true;

    // The suspend marks two places: the quality passed in by the caller and the one in the core's
    // stored results. Both are checked below.
    EXPECT_TRUE(core->suspendTracking(quality));
    EXPECT_TRUE(core->isTrackingSuspended());
    EXPECT_FALSE(quality.pose_valid);
    EXPECT_TRUE(quality.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));
    EXPECT_TRUE(Access::results(*core).trackingStatus.quality.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));
    EXPECT_FALSE(Access::results(*core).trackingStatus.quality.pose_valid);
    EXPECT_TRUE(Access::stoppedTrackingFromMap(*core));
    // With this score at 0 the score product is 0 too, so an old good score cannot lift the
    // tracker back into six DoF after a resume.
    EXPECT_EQ(Access::resetState(*core).mScores.scoreMapFeatTrack, 0.0f);

    // A second suspend changes nothing.
    TrackingStatus::TrackingQuality untouched;
    untouched.pose_valid = true;
    {
        LogCapture log(AR::Common::Logger::DEBUG);
        // A repeated suspend still returns true, but it leaves the quality passed in unmarked. A
        // caller cannot rely on that argument to learn that tracking is suspended.
        EXPECT_TRUE(core->suspendTracking(untouched));
        EXPECT_TRUE(log.contains("suspendTracking: tracking already suspended"));
    }
    EXPECT_TRUE(untouched.pose_valid);
    EXPECT_FALSE(untouched.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));

    // An unrelated failure flag, set to show that the resume clears its own bit and leaves the
    // others alone.
    quality.failStatus.set(TrackFailStatus::LOW_LIGHT_ERROR);
    EXPECT_TRUE(core->resumeTracking(quality));
    EXPECT_FALSE(core->isTrackingSuspended());
    // A resume does not restore the state held before the suspension. The tracker waits in
    // TRACKING_RESUMED, where the transition table refuses a plain NEW_FRAME and INITIALIZED leads
    // to FILTER_UNINIT.
    EXPECT_EQ(Access::state(*core), S::TRACKING_RESUMED);
    EXPECT_FALSE(quality.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));
    EXPECT_TRUE(quality.failStatus.isSet(TrackFailStatus::LOW_LIGHT_ERROR));
    EXPECT_FALSE(quality.pose_valid);  // the validity byte is the next frame's
    EXPECT_FALSE(Access::results(*core).trackingStatus.quality.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));
    // The resume also clears the initial gravity direction, so the one from before the suspension
    // is not carried over.
    EXPECT_TRUE(AR::Math::isZero(Access::gravityFilter(*core).getInitialGravityDir()));

    // Not suspended any more: a resume is refused and changes nothing.
    LogCapture log(AR::Common::Logger::DEBUG);
    EXPECT_FALSE(core->resumeTracking(quality));
    EXPECT_TRUE(log.contains("resumeTracking: Resume called while tracking is not suspended.  tracker3P5State: "
                             "TRACKING_RESUMED"));
    EXPECT_EQ(Access::state(*core), S::TRACKING_RESUMED);
}

TEST(Tracker3_5CoreSuspend, ResumeOnARunningTrackerIsRefused) {
    auto core = makeCore();
    ASSERT_NE(core, nullptr);
    TrackingStatus::TrackingQuality quality;
    // The flag is set by hand on a core that was never suspended. The refusal goes by the
    // tracker's state, not by this flag, and leaves the flag standing.
    quality.failStatus.set(TrackFailStatus::TRACKING_SUSPENDED);
    EXPECT_FALSE(core->resumeTracking(quality));
    EXPECT_EQ(Access::state(*core), S::FILTER_UNINIT);
    EXPECT_TRUE(quality.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));
}

TEST(Tracker3_5CoreSuspend, ImuSamplesWhileSuspendedAreNotStored) {
    auto core = makeCore();
    ASSERT_NE(core, nullptr);
    TrackingStatus::TrackingQuality quality;
    HRpose pose;
    const int64_t t0 = 2000000000;
    // The gyroscope sample comes first and the accelerometer sample second, marked 1 and 0 by the
    // last argument of imuSample.
    EXPECT_TRUE(core->imuUpdate(Testing::imuSample(t0, V3(), 1), Testing::imuSample(t0, V3(0, 0, 9.81f), 0), pose));
    EXPECT_EQ(Access::sensorProcessor(*core).numNewGyro(), 1u);

    ASSERT_TRUE(core->suspendTracking(quality));
    // A marker value: if a suspended update wrote to the pose, the 7 would be gone.
    pose.Tsb = V3(7.0f, 7.0f, 7.0f);
    for (int i = 1; i <= 5; ++i) {
        const int64_t t = t0 + i * 1000000;
        // Dropping a sample during suspension is not an error, so the call still returns true.
        EXPECT_TRUE(core->imuUpdate(Testing::imuSample(t, V3(), 1), Testing::imuSample(t, V3(0, 0, 9.81f), 0), pose));
    }
    // The one remaining sample is the one from before the suspension. The sensor processor and the
    // high-rate pose keep separate stores, and neither may grow.
    EXPECT_EQ(Access::sensorProcessor(*core).numNewGyro(), 1u);
    EXPECT_EQ(Access::highRatePose(*core).storedCounts().gyro, 1u);
    EXPECT_EQ(pose.Tsb(0), 7.0f);

    // The resume drops what was stored before the suspension too.
    ASSERT_TRUE(core->resumeTracking(quality));
    EXPECT_EQ(Access::sensorProcessor(*core).numNewGyro(), 0u);
}

// ---------------------------------------------------------------- IMU path

// Rodrigues' formula in double.
Testing::Mat3d expd(const double w[3]) {
    // The rotation angle, by which the next step divides. A zero vector would give NaN, so callers
    // must pass a real rotation; the loop below starts at i = 1 for that reason.
    const double a = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    const double k[3] = {w[0] / a, w[1] / a, w[2] / a};
    // Cross-product matrix of the unit axis: K v equals k x v.
    const double K[3][3] = {{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}};
    Testing::Mat3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double kk = 0;
            for (int m = 0; m < 3; ++m) kk += K[i][m] * K[m][j];
            // R = I + sin(a) K + (1 - cos(a)) K^2, where kk is the entry of K^2 summed just above.
            r.m[i][j] = (i == j ? 1.0 : 0.0) + std::sin(a) * K[i][j] + (1 - std::cos(a)) * kk;
        }
    return r;
}

// The body turns at a constant rate about (1, 2, 2)/3 while accelerating at a
// constant a in the world: R(t) = exp(w t), T(t) = a t^2 / 2. In the three-DoF
// states the high-rate pose follows the rotation only.
TEST(Tracker3_5CoreImu, HighRatePosesFollowAClosedFormMotion) {
    struct Case {
        S state;
        bool translates;
    } cases[] = {{S::SIX_DoF_MOVING, true}, {S::SIX_DoF_STATIONARY, true}, {S::THREE_DoF_MOVING, false},
                 {S::THREE_DoF_STATIONARY, false}};
    // The length is sqrt(4 + 16 + 16) / 3 = 2, so the body turns 0.8 rad over the 0.4 s of the
    // test.
    const double w[3] = {2.0 / 3, 4.0 / 3, 4.0 / 3};  // 2 rad/s
    const double a[3] = {0.5, -1.0, 2.0};
    // At the start, with R the identity, the accelerometer reads a - g = (0.5, -1, 11.81).
    const double g[3] = {0, 0, -9.81};
    for (const Case& c : cases) {
        auto core = makeCore();
        ASSERT_NE(core, nullptr);
        Access::setState(*core, c.state);
        PropHighRatePose::HRPStates start;
        start.Gravity = V3(0, 0, -9.81f);
        // The anchor time is in seconds while the samples carry nanoseconds; 1.0 here matches the
        // 1000000000 in the sample times, and the first sample follows 1 ms later.
        start.BodyPose.timeStamp = 1.0;
        // Gives the propagation its starting state, an identity body pose with gravity along -z.
        // The samples that follow are integrated from there, so this has to come before the first
        // imuUpdate.
        Access::highRatePose(*core).addCameraPose(start, SO3Pose(), false, false);

        HRpose pose;
        const int n = 400;
        for (int i = 1; i <= n; ++i) {
            const double t = i * 1e-3;
            const double wt[3] = {w[0] * t, w[1] * t, w[2] * t};
            const Testing::Mat3d R = expd(wt);
            // The accelerometer reads R^T (a - g).
            const Testing::Vec3d acc = Testing::mulT(R, Testing::Vec3d{a[0] - g[0], a[1] - g[1], a[2] - g[2]});
            const int64_t ns = int64_t(1000000000) + int64_t(i) * 1000000;
            // Stops at the first refused sample, since the closed-form comparison means nothing
            // with a gap in the motion.
            ASSERT_TRUE(core->imuUpdate(Testing::imuSample(ns, V3(float(w[0]), float(w[1]), float(w[2])), 1),
                                        Testing::imuSample(ns, Testing::f(acc), 0), pose));
        }
        // T is 0.4 s, so the expected shift a T^2 / 2 is (0.04, -0.08, 0.16). The smallest of
        // these is 20 times the 2e-3 tolerance, so translating and non-translating states cannot
        // be confused.
        const double T = n * 1e-3;
        const double wT[3] = {w[0] * T, w[1] * T, w[2] * T};
        const Testing::Mat3d truth = expd(wT);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(pose.Rsb.matrix()(i, j), truth.m[i][j], 1e-4) << Tracker3_5Core::to_string(c.state);
        EXPECT_NEAR(pose.timeStamp, 1.0 + T, 1e-9);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(pose.Tsb(k), c.translates ? 0.5 * a[k] * T * T : 0.0, 2e-3)
                << Tracker3_5Core::to_string(c.state) << " axis " << k;
    }
}

TEST(Tracker3_5CoreImu, SamplesOutOfOrderAreRefused) {
    auto core = makeCore();
    ASSERT_NE(core, nullptr);
    HRpose pose;
    EXPECT_TRUE(core->imuUpdate(Testing::imuSample(2000000, V3(), 1), Testing::imuSample(2000000, V3(), 0), pose));
    // The second pair is 1 ms older than the first; time may not run backwards between calls.
    EXPECT_FALSE(core->imuUpdate(Testing::imuSample(1000000, V3(), 1), Testing::imuSample(1000000, V3(), 0), pose));
}

TEST(Tracker3_5CoreImu, BeforeInitASampleIsRefusedWithoutACrash) {
    // Constructed directly and not through the factory, so it is still in TRACKER_UNINIT.
    Tracker3_5Core core;
    LogCapture log(AR::Common::Logger::ERROR);
    HRpose pose;
    EXPECT_FALSE(core.imuUpdate(Testing::imuSample(1000000, V3(), 1), Testing::imuSample(1000000, V3(), 0), pose));
    // The log carries the text of the failed condition. The false return is what tells the caller
    // that the sample was not taken.
    EXPECT_TRUE(log.contains("tracker3P5State != Tracker3P5StateType::TRACKER_UNINIT"));
}

} // namespace
} // namespace VIO
