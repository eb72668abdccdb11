// The Tracker 3.5 frame pipeline: input refusals, the suspended and resumed
// frames, the filter bootstrap, the prediction against a closed-form IMU
// motion, the update-finish validity and failure decisions, the high-rate
// pose hand-over and the per-frame JSON line.
#include "Tracker3_5/Tracker3_5Core.h"

#include "ImuSample.h"
#include "Tracker3_5CoreTestAccess.h"

#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace VIO {
namespace {

using Access = Tracker3_5CoreTestAccess;
using StateType = Tracker3_5Core::Tracker3P5StateType;
using AR::Common::Testing::LogCapture;
using AR::CV::CamImageId;

// Must equal the size="640 480" in deviceCalibration(). A frame of another width is refused, which
// the refusal table shows with 641 and 639.
constexpr int W = 640;
constexpr int H = 480;
// Nanoseconds in a millisecond. Time stamps here are in nanoseconds, so 500 * kMs is the 500000000
// that the expected log texts spell out.
constexpr int64_t kMs = 1000000;

// Two identical distortion-free cameras, the right one offset by 0.1 along x with no rotation
// between them. The EXPECTs do not stop the function, so a failed load marks the test as failed
// and still returns the result.
CalibrationResult deviceCalibration() {
    const char* xml =
        "<DeviceConfiguration>"
        "<Camera cam_name=\"left\"><Calibration size=\"640 480\" focal_length=\"400 400\" "
        "principal_point=\"320 240\" model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/></Camera>"
        "<Camera cam_name=\"right\"><Calibration size=\"640 480\" focal_length=\"400 400\" "
        "principal_point=\"320 240\" model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/>"
        "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/></Camera>"
        "<SFConfig><Stateinit tbc=\"0.01 0.02 0.03\" ombc=\"0.000001 0 0\"/></SFConfig></DeviceConfiguration>";
    AR::Common::ConfigNode node;
    EXPECT_TRUE(node.setFromXMLString(xml));
    CalibrationResult result;
    EXPECT_TRUE(result.loadCalibration(node));
    return result;
}

// sfConfig is pasted unchanged inside the SFConfig element, so it has to be one or more complete
// XML elements. The default empty string adds nothing, and the tests that use it run on the
// tracker's default settings.
std::unique_ptr<Tracker3_5Core> makeCore(const std::string& sfConfig = "") {
    AR::Common::ConfigNode config;
    const std::string xml = "<Root><Tracker3_5 mapCache=\"false\"/><SFConfig><SliceMapping synchronousPostTrack=\"true\"/>" +
                            sfConfig + "</SFConfig></Root>";
    EXPECT_TRUE(config.setFromXMLString(xml.c_str()));
    const std::vector<CamImageId> ids = {CamImageId("left"), CamImageId("right")};
    // Has to exist before createMethod runs, because its lines are searched for the reason when no
    // tracker comes back.
    LogCapture log(AR::Common::Logger::WARNING);
    auto base = Tracker3_5Core::createMethod(config, deviceCalibration(), TrackerInterface::CamIdView(ids.data(), 2));
    EXPECT_NE(base, nullptr);
    if (!base)
        for (const std::string& line : log.lines())
            if (line.find("ERROR") != std::string::npos)
                ADD_FAILURE() << line;
    // The cast has no run-time check and relies on createMethod building a Tracker3_5Core.
    // Ownership moves from base to the returned pointer. After a failed creation release() yields
    // null, and so does this function.
    return std::unique_ptr<Tracker3_5Core>(static_cast<Tracker3_5Core*>(base.release()));
}

// Grey images of one frame with camera ids and time stamp set as the front does.
struct Frame {
    // Both images are filled with the one grey value, so the image mean a test expects is that
    // value itself. Without withLeft the left pointer stays null. The two widths can differ so
    // that a test can spoil one camera at a time.
    Frame(int64_t t, uint8_t value, bool withLeft = true, int leftWidth = W, int rightWidth = W) {
        if (withLeft)
            left = make("left", leftWidth, value, t);
        right = make("right", rightWidth, value, t);
    }
    static std::unique_ptr<AR::CV::Image8> make(const char* id, int w, uint8_t value, int64_t t) {
        auto im = std::make_unique<AR::CV::Image8>(AR::Math::Vec2I(w, H), value);
        im->setCamId(CamImageId(id));
        im->setDataTimestamp(t);
        return im;
    }
    // Hands over raw pointers while the Frame keeps ownership, so the Frame has to outlive
    // whatever still reads the map. A null left image is left out of the map instead of being
    // added as null, which is how the "left missing" case arises.
    CamImageMap map() const {
        CamImageMap m;
        if (left)
            m.addImage(left.get());
        m.addImage(right.get());
        return m;
    }
    std::unique_ptr<AR::CV::Image8> left, right;
};

// IMU pairs every 5 ms in [from, to] at a constant body rate, the device level.
void feedImu(Tracker3_5Core& core, int64_t from, int64_t to, const V3& gyro = V3(0.0f, 0.0f, 0.0f)) {
    // What a level device at rest measures: the reaction to gravity along its z axis. It stays the
    // same when a test passes a turning rate, so the motion fed in is a pure rotation about the
    // vertical or a small tremor.
    const V3 accel(0.0f, 0.0f, 9.81f);
    // Both ends are included: 0 to 500 ms gives 101 pairs. A following call therefore starts at
    // 505 ms, so that the sample at 500 ms is not fed twice.
    for (int64_t t = from; t <= to; t += 5 * kMs) {
        HRpose pose;
        core.imuUpdate(Testing::imuSample(t, gyro, 1), Testing::imuSample(t, accel, 0), pose);
    }
}

bool frame(Tracker3_5Core& core, const Frame& f, TrackingStatus& status) { return core.cameraUpdate(f.map(), status); }

// A core whose filter started on a level, resting device with the frame f
// (0.5 s); the core's pyramids refer to f's images while f lives.
std::unique_ptr<Tracker3_5Core> bootstrappedCore(const Frame& f, const std::string& sfConfig = "") {
    auto core = makeCore(sfConfig);
    // The samples have to come before the frame and reach up to its time stamp, since the frame's
    // bootstrap judges from them whether the device is at rest.
    feedImu(*core, 0, 500 * kMs);
    TrackingStatus status;
    EXPECT_TRUE(frame(*core, f, status));
    // cameraUpdate also returns true for a frame that merely delays the bootstrap, so the return
    // value alone does not show that the filter started. The state does.
    EXPECT_NE(Access::state(*core), StateType::FILTER_UNINIT);
    return core;
}

std::unique_ptr<Tracker3_5Core> bootstrappedCore(const std::string& sfConfig = "") {
    // The temporary Frame is destroyed when this statement ends, and the returned core outlives
    // the images. This overload suits tests that go on with new frames. A test that reads the
    // core's own pyramids has to hold the Frame itself and use the overload above.
    return bootstrappedCore(Frame(500 * kMs, 100), sfConfig);
}

// ------------------------------------------------------------- input refusals

TEST(Tracker3_5CoreFrame, RefusedFramesReturnTheTrackersStatusAndReachNoFilter) {
    const struct {
        const char* name;
        Frame frame;
        bool ok;
        const char* message;
    } table[] = {
        {"a good frame", Frame(500 * kMs, 100), true, ""},
        {"left one pixel wider", Frame(500 * kMs, 100, true, W + 1), false,
         "Input frame size does not match calibration size. Input 641 480, calibration 640 480"},
        {"right one pixel narrower", Frame(500 * kMs, 100, true, W, W - 1), false,
         "Input frame size does not match calibration size. Input 639 480, calibration 640 480"},
        {"left missing", Frame(500 * kMs, 100, false), false, "Left frame missing--no update"},
    };
    // Taken by reference because a row owns its images through unique_ptr members and cannot be
    // copied.
    for (const auto& c : table) {
        // A new core for each row, so that the good frame of the first row cannot have started the
        // filter that later rows expect to find unstarted.
        auto core = makeCore();
        feedImu(*core, 0, 500 * kMs);
        TrackingStatus status;
        // Seeded with a valid pose and a failure bit, the opposite of what a refused frame should
        // hand back. The checks below would miss a status that was left untouched if it began
        // cleared.
        status.quality.pose_valid = true;
        status.quality.failStatus.set(TrackFailStatus::LOW_LIGHT_ERROR);
        LogCapture log;
        EXPECT_EQ(frame(*core, c.frame, status), c.ok) << c.name;
        if (c.ok)
            continue;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
        // The tracker's own status goes out; the filter was not started.
        EXPECT_FALSE(status.quality.pose_valid) << c.name;
        EXPECT_EQ(status.quality.failStatus.bits, 0u) << c.name;
        // The same IMU samples with a good grey 100 frame do start the filter in
        // bootstrappedCore(), so it is the refusal that keeps it unstarted here.
        EXPECT_EQ(Access::state(*core), StateType::FILTER_UNINIT) << c.name;
    }
}

TEST(Tracker3_5CoreFrame, AFrameNotAfterThePreviousOneIsRefusedBeforePrediction) {
    auto core = bootstrappedCore();
    const int frameIndex = Access::frameTime(*core).mFrameIdx;
    // The first time equals the previous frame's and the second lies before it. Both are refused,
    // so frame times have to increase strictly.
    for (int64_t t : {int64_t(500 * kMs), int64_t(400 * kMs)}) {
        LogCapture log;
        TrackingStatus status;
        EXPECT_FALSE(frame(*core, Frame(t, 100), status)) << t;
        EXPECT_TRUE(log.contains("is not after the previous frame time 500000000: frame not used")) << t;
        // A refused frame must not move the frame clock. If the 400 ms frame were taken over as
        // the previous one, a later frame at 450 ms would pass although 500 ms had already been
        // processed.
        EXPECT_EQ(Access::frameTime(*core).mFrameIdx, frameIndex) << t;
        EXPECT_EQ(Access::frameTime(*core).mFrameTime, 500 * kMs) << t;
    }
}

// ------------------------------------------------------- suspend and resume

TEST(Tracker3_5CoreFrame, SuspendedFrameMarksTheCallersStatusAndKeepsItsPose) {
    auto core = bootstrappedCore();
    TrackingStatus::TrackingQuality quality;
    ASSERT_TRUE(core->suspendTracking(quality));
    TrackingStatus status;
    status.quality.pose_valid = true;
    // A translation that differs from zero on each axis, so that overwriting the pose with an
    // identity would show.
    status.pose = AR::Math::SE3<float>(AR::Math::SO3<float>(), V3(1.0f, 2.0f, 3.0f));
    feedImu(*core, 505 * kMs, 600 * kMs);
    // Suspension is not an error for the caller: the call succeeds, and only the status tells that
    // the pose is not valid.
    EXPECT_TRUE(frame(*core, Frame(600 * kMs, 100), status));
    EXPECT_FALSE(status.quality.pose_valid);
    EXPECT_TRUE(status.quality.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));
    EXPECT_EQ(status.pose.translation()(0), 1.0f);
    EXPECT_EQ(status.pose.translation()(2), 3.0f);
    EXPECT_EQ(Access::state(*core), StateType::TRACKING_SUSPENDED);

    // The first frame after the resume restarts the filter and leaves the caller's status alone.
    ASSERT_TRUE(core->resumeTracking(quality));
    TrackingStatus untouched;
    // Again a valid flag together with a failure bit. A refused frame would clear both and a
    // suspended one would clear the flag, so finding both unchanged shows that this frame wrote
    // nothing to the status.
    untouched.quality.pose_valid = true;
    untouched.quality.failStatus.set(TrackFailStatus::LOW_LIGHT_ERROR);
    EXPECT_TRUE(frame(*core, Frame(700 * kMs, 100), untouched));
    EXPECT_TRUE(untouched.quality.pose_valid);
    EXPECT_EQ(untouched.quality.failStatus.bits, uint32_t(TrackFailStatus::LOW_LIGHT_ERROR));
    // Resuming does not pick up the old filter state. After this frame the filter still waits for
    // a new bootstrap.
    EXPECT_EQ(Access::state(*core), StateType::FILTER_UNINIT);
}

// ------------------------------------------------------------- bootstrap

TEST(Tracker3_5CoreFrame, BootstrapWaitsForAnImageMeanAtMostTheThreshold) {
    // The default threshold is 135 and the comparison lets the threshold itself pass: a mean of
    // 135 starts the filter, 136 delays it. With the check off even a fully white image starts it.
    const struct {
        const char* name;
        std::string config;
        uint8_t grey;
        bool started;
    } table[] = {
        {"at the threshold", "", 135, true},
        {"one grey level over", "", 136, false},
        {"own threshold", "<Reset overexposureThreshold=\"200\"/>", 200, true},
        {"check off", "<Reset overexposureCheck=\"false\"/>", 255, true},
    };
    for (const auto& c : table) {
        auto core = makeCore(c.config);
        feedImu(*core, 0, 500 * kMs);
        LogCapture log;
        TrackingStatus status;
        // A delayed bootstrap still counts as a successful update, so this holds for the waiting
        // row as well.
        EXPECT_TRUE(frame(*core, Frame(500 * kMs, c.grey), status)) << c.name;
        EXPECT_EQ(Access::state(*core) != StateType::FILTER_UNINIT, c.started) << c.name;
        EXPECT_EQ(log.contains("Tracker bootstrap successful at timestamp = 500000000"), c.started) << c.name;
        if (!c.started) {
            // The text is fixed because the row with grey 136 is the one row that waits. A further
            // waiting row would need its own numbers here.
            EXPECT_TRUE(log.contains("Current image mean 136 over threshold 135")) << c.name;
        }
    }
}

// The delay is for an exposure still converging: a scene whose mean holds
// still over the threshold (a bright room) starts the filter at its fifth
// frame; a mean falling frame after frame keeps it waiting.
TEST(Tracker3_5CoreFrame, BootstrapOverTheThresholdWaitsOnlyWhileTheMeanChanges) {
    // While the mean is over 135, no start comes before the fifth frame. In the fourth row the
    // frames at index 2 to 6 are 181, 180, 180, 180, 181, and the start comes at index 6. The last
    // row starts at index 4 on the rise from 170 to 172, although its five means span 30 levels,
    // so the rule is not a plain limit on their spread. The third row starts earlier, at index 3,
    // because 135 is no longer over the threshold.
    const struct {
        const char* name;
        std::vector<uint8_t> greys;
        int startedAt;  // the frame whose bootstrap succeeds; -1 none
    } table[] = {
        {"a steady bright scene", {180, 180, 181, 180, 179, 180}, 4},
        {"an exposure still falling", {200, 196, 192, 188, 184, 180, 176}, -1},
        {"falling under the threshold", {150, 145, 140, 135}, 3},
        {"falling, then holding over the threshold", {200, 190, 181, 180, 180, 180, 181}, 6},
        {"falling, then turning back", {200, 190, 181, 170, 172}, 4},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        auto core = makeCore("");
        feedImu(*core, 0, 500 * kMs);
        int startedAt = -1;
        // Stops at the first start, so startedAt holds the earliest frame and any greys after it
        // go unused, such as the sixth value of the steady scene.
        for (size_t i = 0; i < c.greys.size() && startedAt < 0; ++i) {
            // Frames come 50 ms apart: index 3 is at 650 ms.
            const int64_t t = int64_t(500 + 50 * i) * kMs;
            if (i > 0)
                feedImu(*core, t - 45 * kMs, t);
            // Renewed for each frame, so that a message found below belongs to this frame and not
            // to an earlier one.
            LogCapture log;
            TrackingStatus status;
            EXPECT_TRUE(frame(*core, Frame(t, c.greys[i]), status));
            if (Access::state(*core) != StateType::FILTER_UNINIT) {
                startedAt = int(i);
                // This message belongs to a start over the threshold. A start at 135 or below
                // takes the ordinary path and must not claim that a bright scene was recognised.
                EXPECT_EQ(log.contains("held still: the exposure has converged on a bright scene"), c.greys[i] > 135);
            } else {
                EXPECT_TRUE(log.contains("Delaying bootstrap until autoexposure has converged. Current image mean " +
                                         std::to_string(c.greys[i]) + " over threshold 135"));
            }
        }
        EXPECT_EQ(startedAt, c.startedAt);
    }
}

TEST(Tracker3_5CoreFrame, BootstrapWaitsWhileTheDeviceMoves) {
    // A trembling device, against a quasi-stationarity bound below its tremor.
    auto core = makeCore("<Reset quasiStatGyrStdThreshold=\"0.000001\"/>");
    // One pair per call, with the rate about y flipping between -0.01 and 0.01. The mean stays
    // near zero while the standard deviation is about 0.01, far over the configured 0.000001, so
    // it is the spread that gives the motion away.
    for (int64_t t = 0, k = 0; t <= 500 * kMs; t += 5 * kMs, ++k)
        feedImu(*core, t, t, V3(0.0f, k % 2 ? 0.01f : -0.01f, 0.0f));
    LogCapture log;
    TrackingStatus status;
    // Grey 100 is well under the exposure threshold, which leaves the motion as the one reason to
    // wait.
    EXPECT_TRUE(frame(*core, Frame(500 * kMs, 100), status));
    EXPECT_EQ(Access::state(*core), StateType::FILTER_UNINIT);
    EXPECT_TRUE(log.contains("Tracker3_5Core::bootstrapFilter: cannot initialize filter while moving"));
}

// ------------------------------------------------------------- prediction

TEST(Tracker3_5CoreFrame, PredictionTurnsTheBodyByTheGyroscopeRate) {
    auto core = bootstrappedCore();
    // The attitude before the turn. Comparing against it makes the check independent of the
    // heading the bootstrap chose.
    const M3x3 R0 = Access::stateManager(*core).getState().getNavStates().Rsb;
    // 0.5 rad/s about the vertical body axis for 100 ms: yaw = 0.05 rad, in closed form.
    const float rate = 0.5f;
    feedImu(*core, 505 * kMs, 600 * kMs, V3(0.0f, 0.0f, rate));
    TrackingStatus status;
    EXPECT_TRUE(frame(*core, Frame(600 * kMs, 100), status));
    const M3x3 R1 = Access::stateManager(*core).getState().getNavStates().Rsb;
    // The turn from the first attitude to the second, expressed in the first body frame. For a
    // pure yaw, elements (1, 0) and (0, 0) are its sine and cosine, which is what atan2 takes
    // below.
    const M3x3 relative(R0.T() * R1);
    EXPECT_NEAR(std::atan2(relative(1, 0), relative(0, 0)), rate * 0.1f, 2e-3f);
    // Stays at 1 as long as the vertical axis has not tilted, so this catches any rotation leaking
    // into roll or pitch.
    EXPECT_NEAR(relative(2, 2), 1.0f, 1e-4f);
    // The results follow the state.
    const M3x3 reported = Access::results(*core).pose.rotation().matrix();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(reported(i, j), R1(i, j), 1e-5f);
}

TEST(Tracker3_5CoreFrame, ThreeDoFPredictionStopsTheVelocityOnceTheSixDoFLossIsOld) {
    // The limit lies above 98 ms and at or below 100 ms. A loss time of -1 means there was no
    // loss, and it counts as old: the velocity is zeroed at once. The last row shows that the age
    // of the loss does not matter in 6DoF.
    const struct {
        const char* name;
        StateType state;
        int64_t lossAgoMs;  // -1: never lost
        bool zeroed;
    } table[] = {
        {"never lost", StateType::THREE_DoF_MOVING, -1, true},
        {"lost 98 ms ago", StateType::THREE_DoF_MOVING, 98, false},
        {"lost 100 ms ago", StateType::THREE_DoF_MOVING, 100, true},
        {"6DoF keeps its velocity", StateType::SIX_DoF_MOVING, 1000, false},
    };
    auto core = bootstrappedCore();
    const std::vector<CamImageId> ids = {CamImageId("left"), CamImageId("right")};
    int64_t t = 500 * kMs;
    for (const auto& c : table) {
        t += 10 * kMs;
        const Frame f(t, 100);
        // Declared after f, so it is destroyed before the images it was given.
        ImgPyramids pyramids;
        pyramids.setImages(ImgPtrVector(f.map(), AR::Common::ArrayView<const CamImageId>(ids.data(), 2)),
                           Access::tasks(*core), false);
        Access::setState(*core, c.state);
        // The age is measured back from this row's frame. The second row runs at 520 ms with a
        // loss at 422 ms, the third at 530 ms with a loss at 430 ms.
        Access::last6DoFLossTime(*core) = c.lossAgoMs < 0 ? -1 : t - c.lossAgoMs * kMs;
        // Set anew in each row, because a row that zeroes the velocity would otherwise leave
        // nothing for the next one to lose.
        Access::stateManager(*core).getState().getNavStates().Vsb = V3(1.0f, 0.0f, 0.0f);
        // No IMU samples are waiting: the prediction moves nothing, only the velocity rule acts.
        Access::predict(*core, pyramids);
        const float vx = Access::stateManager(*core).getState().getNavStates().Vsb(0);
        // Exact comparison is right here: the velocity is either overwritten with zero or not
        // touched at all.
        EXPECT_EQ(vx, c.zeroed ? 0.0f : 1.0f) << c.name;
    }
}

// ------------------------------------------------------------- update finish

TEST(Tracker3_5CoreFinish, ValidityAndFailureDecisions) {
    // Most rows start with validBefore opposite to the expected result, so a decision that was
    // never made shows up. The "keeps" rows instead expect the old flag back: the stationary 6DoF
    // pair keeps it with scores of 0 as well as 1. The rows with 264 and 265 ms bracket the
    // failure limit. The last two fields have defaults, so rows that do not concern them can leave
    // them out.
    const struct {
        const char* name;
        StateType state;
        float pdScore;
        float featScore;
        int64_t failedMs;  // unsuccessful update time already in the window
        bool validBefore;
        bool valid;
        bool failure;
        bool lossRecorded;
        // The frame's pose came from the map points within the prediction's gate.
        bool supported = true;
        // The start's tilt vouched for.
        bool startVouched = true;
    } table[] = {
        {"3DoF tracked", StateType::THREE_DoF_MOVING, 1.0f, 1.0f, 0, false, true, false, false},
        {"3DoF features lost", StateType::THREE_DoF_MOVING, 1.0f, 0.0f, 0, true, false, false, false},
        {"3DoF negative score keeps valid", StateType::THREE_DoF_STATIONARY, 1.0f, -1.0f, 0, true, true, false,
         false},
        {"3DoF negative score keeps invalid", StateType::THREE_DoF_MOVING, 1.0f, -1.0f, 0, false, false, false,
         false},
        {"covariance not positive definite", StateType::THREE_DoF_MOVING, 0.0f, 1.0f, 0, true, false, false, false},
        {"filter not started", StateType::FILTER_UNINIT, 1.0f, 1.0f, 0, true, false, false, false},
        {"6DoF tracking", StateType::SIX_DoF_MOVING, 1.0f, 1.0f, 264, false, true, false, false},
        {"6DoF failed too long", StateType::SIX_DoF_MOVING, 1.0f, 1.0f, 265, true, false, true, true},
        // The score is still up, but the map points gave no pose within the
        // prediction's gate (after a gyroscope spike): not valid at once.
        {"6DoF frame the images did not vouch for", StateType::SIX_DoF_MOVING, 1.0f, 1.0f, 0, true, false, false,
         false, false},
        {"stationary keeps valid", StateType::SIX_DoF_STATIONARY, 0.0f, 0.0f, 0, true, true, false, false},
        {"stationary keeps invalid", StateType::SIX_DoF_STATIONARY, 1.0f, 1.0f, 0, false, false, false, false},
        // A filter just started whose tilt nothing vouches for yet.
        {"6DoF before the start's tilt is vouched for", StateType::SIX_DoF_MOVING, 1.0f, 1.0f, 0, true, false, false,
         false, true, false},
        {"3DoF before the start's tilt is vouched for", StateType::THREE_DoF_MOVING, 1.0f, 1.0f, 0, true, false,
         false, false, true, false},
    };
    // Declared before the core so that the images outlive it: the pyramids used in the rows below
    // refer to them.
    const Frame bootstrapFrame(500 * kMs, 100);
    auto core = bootstrappedCore(bootstrapFrame);
    const ImgPyramids& pyramids = Access::pyramids(*core);
    const int64_t t = Access::frameTime(*core).mFrameTime;
    // The rows share one core, so each sets every input of the decision itself. Without that, the
    // 265 ms of failed time or the recorded loss of one row would leak into the next.
    for (const auto& c : table) {
        Access::setState(*core, c.state);
        ResetState& rs = Access::resetState(*core);
        rs.mIsPosDef = true;
        rs.mScores.scorePD = c.pdScore;
        rs.mScores.scoreMapFeatTrack = c.featScore;
        RecentUpdateHistory& history = Access::history(*core);
        history.reset();
        // Puts a single failed stretch into the emptied window, 265 * kMs = 265000000 ns in the
        // failure row. With 0 the window stays empty.
        if (c.failedMs > 0)
            history.update(RecentUpdateHistory::UPDATE_FAILED, c.failedMs * kMs, 0.528f);
        Access::historyState(*core) = RecentUpdateHistory::UPDATE_SUCCEEDED;
        Access::lastUpdateTime(*core) = t;
        Access::last6DoFLossTime(*core) = -1;
        Access::results(*core).trackingStatus.quality.pose_valid = c.validBefore;
        Access::results(*core).isKeyframe = false;
        Access::frameSupported(*core) = c.supported;
        // Drops the vouching left by the row before, so that startVouched decides alone whether
        // the tilt counts as confirmed.
        Access::startTilt(*core).restart();
        if (c.startVouched)
            Access::vouchStartTilt(*core);
        LogCapture log(AR::Common::Logger::INFO);
        Access::updateFinish(*core, pyramids);
        EXPECT_EQ(Access::results(*core).trackingStatus.quality.pose_valid, c.valid) << c.name;
        EXPECT_EQ(log.contains("Tracking Failure Has Occurred"), c.failure) << c.name;
        EXPECT_EQ(log.contains("Should start new component since IRLS based pose update is not successful"),
                  c.failure)
            << c.name;
        // The loss time was set to -1 above, so it equals t only if this call recorded a loss at
        // the current frame.
        EXPECT_EQ(Access::last6DoFLossTime(*core) == t, c.lossRecorded) << c.name;
        EXPECT_EQ(Access::stats(*core).mapFeatScoreRelativeLevel, c.valid) << c.name;
    }
}

// In recovery past "SFConfig.Reset.maxInRecoveryTimeMs", not back in the map
// tracked before the loss: the new map component becomes the world only on a
// frame the images vouch for. A state that runs away from what they show
// (its pose refuted frame after frame) stays in recovery and is never valid.
TEST(Tracker3_5CoreFinish, TheRecoveryTimeOutTakesOnlyAVouchedForFrameAsTheWorld) {
    const Frame bootstrapFrame(500 * kMs, 100);
    auto core = bootstrappedCore(bootstrapFrame);
    const ImgPyramids& pyramids = Access::pyramids(*core);
    const int64_t t = Access::frameTime(*core).mFrameTime;
    // The parameter is in milliseconds, the loss times in nanoseconds. Reading it from the core
    // keeps the rows right if the default changes.
    const int64_t timeOutNs = int64_t(Access::parameters(*core).Reset.maxInRecoveryTimeMs) * 1000000;
    Access::vouchStartTilt(*core);
    // A loss exactly as old as the time-out is still in recovery, and 1 ms more ends it, given a
    // supported frame. The middle row has the same age without the support and stays in recovery.
    const struct {
        const char* name;
        int64_t lostAgoNs;
        bool supported;
        bool inRecovery;
    } table[] = {
        {"vouched for, before the time-out", timeOutNs, true, true},
        {"refuted, after the time-out", timeOutNs + kMs, false, true},
        {"vouched for, after the time-out", timeOutNs + kMs, true, false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Access::setState(*core, StateType::SIX_DoF_MOVING);
        // Good scores and an empty failure window, so that recovery is the one thing that can hold
        // back the validity in a supported row.
        ResetState& rs = Access::resetState(*core);
        rs.mIsPosDef = true;
        rs.mScores.scorePD = 1.0f;
        rs.mScores.scoreMapFeatTrack = 1.0f;
        Access::history(*core).reset();
        Access::historyState(*core) = RecentUpdateHistory::UPDATE_SUCCEEDED;
        Access::lastUpdateTime(*core) = t;
        Access::worldEstablished(*core) = true;
        Access::inRecovery(*core) = true;
        Access::lossTime(*core) = t - c.lostAgoNs;
        Access::frameSupported(*core) = c.supported;
        Access::updateFinish(*core, pyramids);
        EXPECT_EQ(Access::inRecovery(*core), c.inRecovery);
        // The pose is valid exactly when recovery has ended. In the first row the images do vouch
        // for the frame, and it still stays invalid until the time-out has passed.
        EXPECT_EQ(Access::results(*core).trackingStatus.quality.pose_valid, !c.inRecovery);
        // Called after updateFinish because the bit reports the recovery state decided there. The
        // last row expects it clear after two rows that set it, so it has to follow the state in
        // both directions.
        Access::flagTrackingErrors(*core, pyramids);
        EXPECT_EQ(Access::results(*core).trackingStatus.quality.failStatus.isSet(TrackFailStatus::IN_RECOVERY),
                  c.inRecovery);
    }
}

TEST(Tracker3_5CoreFinish, OutputPoseIsTheOrthonormalisedStatePose) {
    const Frame bootstrapFrame(500 * kMs, 100);
    auto core = bootstrappedCore(bootstrapFrame);
    State::NavigationStates& n = Access::stateManager(*core).getState().getNavStates();
    const float a = 0.3f;
    // A rotation about z, scaled by 1.001 as a drifting state would hold it.
    n.Rsb = M3x3(AR::Math::IdentityMatrix(3));
    // Only the x and y columns are scaled. Element (2, 2) stays at 1, so the error is not a
    // uniform scale that a single factor could remove.
    n.Rsb(0, 0) = 1.001f * std::cos(a);
    n.Rsb(0, 1) = -1.001f * std::sin(a);
    n.Rsb(1, 0) = 1.001f * std::sin(a);
    n.Rsb(1, 1) = 1.001f * std::cos(a);
    n.Tsb = V3(1.0f, -2.0f, 0.5f);
    // In this state updateFinish keeps the validity flag whatever the scores are, so the test need
    // not prepare scores or history to get at the pose.
    Access::setState(*core, StateType::SIX_DoF_STATIONARY);
    Access::updateFinish(*core, Access::pyramids(*core));
    const AR::Math::SE3<float>& out = Access::results(*core).trackingStatus.pose;
    // One correction step R - 1/2 R (R^T R - I) takes the 0.1 % scale error to
    // second order; the gravity alignment is a rotation, so lengths stay.
    const M3x3 R = out.rotation().matrix();
    // One step turns the scale 1.001 into 1.001 * (1 - 0.002001 / 2), about 0.9999985. The
    // diagonal then reads about 0.999997, inside the 1e-5 tolerance. Without the step it would be
    // about 1.002.
    const M3x3 RtR(R.T() * R);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(RtR(i, j), i == j ? 1.0f : 0.0f, 1e-5f) << i << j;
    // The components may differ by the alignment rotation, so the lengths are compared: sqrt(1 + 4
    // + 0.25), about 2.291.
    EXPECT_NEAR(AR::Math::length(out.translation()), AR::Math::length(n.Tsb), 1e-5f);
}

// The world-to-camera pose that keyframe selection and the mapper bridge read
// is the frame's camera pose, not the identity it starts as: the mapper would
// otherwise place every keyframe at the origin and refuse the new points.
TEST(Tracker3_5CoreFinish, KeyframePoseIsTheFramesWorldToCameraPose) {
    const Frame bootstrapFrame(500 * kMs, 100);
    auto core = bootstrappedCore(bootstrapFrame);
    State::NavigationStates& n = Access::stateManager(*core).getState().getNavStates();
    const float a = 0.3f;
    n.Rsb = M3x3(AR::Math::IdentityMatrix(3));
    n.Rsb(0, 0) = std::cos(a);
    n.Rsb(0, 1) = -std::sin(a);
    n.Rsb(1, 0) = std::sin(a);
    n.Rsb(1, 1) = std::cos(a);
    n.Tsb = V3(1.0f, -2.0f, 0.5f);
    // With no rotation between body and camera, the expected rotation is just the transposed body
    // rotation, and the offset of -0.05 along body x is the whole difference between the two
    // positions.
    n.Ombc = M3x3(AR::Math::IdentityMatrix(3));
    n.Tbc = V3(-0.05f, 0.0f, 0.0f);
    Access::setState(*core, StateType::SIX_DoF_STATIONARY);
    Access::updateFinish(*core, Access::pyramids(*core));
    const Results& r = Access::results(*core);
    const M3x3 R = r.keyframePose.rotation().matrix();
    const V3& t = r.keyframePose.translation();
    // Camera centre -R^T t: the body position plus the body-rotated camera offset.
    const V3 expected(1.0f - 0.05f * std::cos(a), -2.0f - 0.05f * std::sin(a), 0.5f);
    for (int i = 0; i < 3; ++i) {
        // Uses column i of R, which is the multiplication by the transposed matrix.
        const float centre = -(R(0, i) * t(0) + R(1, i) * t(1) + R(2, i) * t(2));
        EXPECT_NEAR(centre, expected(i), 1e-5f) << i;
    }
    EXPECT_NEAR(R(0, 1), std::sin(a), 1e-5f);  // world to camera: the transposed body rotation
    // The frame's pose is held in two places. They have to agree, or keyframes would be placed
    // apart from the camera pose of the same frame.
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(r.keyframePose.translation()(i), r.cameraFromWorldPose.translation()(i)) << i;
}

// ------------------------------------------------------------- high-rate pose

TEST(Tracker3_5CoreHighRatePose, TakesTheStatePoseAtTheFrameTimePlusTheCameraOffset) {
    // Without gravity estimation the high-rate pose stays in the map frame.
    auto core = bootstrappedCore("<Autocal estimateGravity=\"false\"/><Pseudomeasurements useGravityUpdate=\"false\"/>");
    State::NavigationStates& n = Access::stateManager(*core).getState().getNavStates();
    n.Tsb = V3(0.5f, 0.25f, -1.0f);
    // At rest, the 4 ms between the frame time and the pose time add no displacement, so the
    // expected position is Tsb itself.
    n.Vsb = V3(0.0f, 0.0f, 0.0f);
    n.Delta = 0.004f;
    // Set directly, together with the state, because updateHRP is called here without a camera
    // frame that would advance them.
    Access::frameTime(*core).mFrameTime = 2000 * kMs;
    Access::setState(*core, StateType::SIX_DoF_MOVING);
    Access::updateHRP(*core);
    HRpose pose;
    // An ASSERT, since the checks below would read an unfilled pose if none had been handed over.
    ASSERT_TRUE(Access::highRatePose(*core).getPose(pose));
    // In seconds: the frame time of 2.000 plus the offset Delta of 0.004.
    EXPECT_NEAR(pose.timeStamp, 2.004, 1e-9);
    const V3 expected = n.Tsb;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(pose.Tsb(i), expected(i), 1e-4f) << i;
}

// ------------------------------------------------------------- JSON log

std::vector<std::string> lines(const std::string& path) {
    // A file that cannot be opened gives an empty list, so the caller's check of the line count
    // reports it.
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Tracker3_5CoreJSON, LineKeysAndValuesOfASuspendedFrame) {
    AR::Common::Testing::TempDir dir;
    const std::string file = dir.file("vio.json");
    // Lines are compared as whole strings, so the order of keys, the spacing and the number of
    // decimals are fixed too. The names of the failure bits appear in the first line alone, and
    // the ErrorCodes follow their order, with TRACKING_SUSPENDED last. An empty second text means
    // that the second line is not compared.
    const struct {
        const char* name;
        // Appended inside the Logging element after the file name, hence the leading space that
        // separates the attributes.
        std::string switches;
        std::string first;
        std::string second;
    } table[] = {
        {"only time and state", "", "{ \"t\" : 600000000, \"TrackerState\" : \"TRACKING_SUSPENDED\"}",
         "{ \"t\" : 700000000, \"TrackerState\" : \"TRACKING_SUSPENDED\"}"},
        {"time in seconds", " logTimeAsSeconds=\"true\"",
         "{ \"t\" : 0.60000000, \"TrackerState\" : \"TRACKING_SUSPENDED\"}",
         "{ \"t\" : 0.70000000, \"TrackerState\" : \"TRACKING_SUSPENDED\"}"},
        {"failure bits, names once", " logTrackFailStatus=\"true\"",
         "{ \"t\" : 600000000, \"TrackerState\" : \"TRACKING_SUSPENDED\", \"ErrorCodesNames\" : [ "
         "\"LOW_FEATURE_COUNT_ERROR\",\"LOW_LIGHT_ERROR\",\"BRIGHT_LIGHT_ERROR\",\"STEREO_CAMERA_CALIBRATION_ERROR\","
         "\"IN_RECOVERY\",\"TRACKING_SUSPENDED\" ], \"ErrorCodes\" : [ 0,0,0,0,0,1 ]}",
         "{ \"t\" : 700000000, \"TrackerState\" : \"TRACKING_SUSPENDED\", \"ErrorCodes\" : [ 0,0,0,0,0,1 ]}"},
        {"position and relocaliser state", " logTsb=\"true\" logReloState=\"true\"",
         "{ \"t\" : 600000000, \"TrackerState\" : \"TRACKING_SUSPENDED\", \"Tsb\" : [ "
         "0.000000000000000,0.000000000000000,0.000000000000000 ], \"relocatorActive\" : 0, "
         "\"testingRelocatedPose\" : 0, \"relocated\" : 0}",
         ""},
    };
    for (const auto& c : table) {
        {
            // The core lives in its own block so that it is destroyed, and its log file finished,
            // before the lines are read back.
            auto core = makeCore("<Logging logToJSON=\"true\" JSONfilename=\"" + file + "\"" + c.switches + "/>");
            TrackingStatus::TrackingQuality quality;
            // Suspending works before any bootstrap, so these frames need no IMU samples, and each
            // still writes its line.
            ASSERT_TRUE(core->suspendTracking(quality));
            TrackingStatus status;
            EXPECT_TRUE(frame(*core, Frame(600 * kMs, 100), status));
            EXPECT_TRUE(frame(*core, Frame(700 * kMs, 100), status));
        }
        const std::vector<std::string> written = lines(file);
        // The rows share one file name. Exactly two lines means that each new core starts the file
        // afresh instead of appending to the previous row's.
        ASSERT_EQ(written.size(), 2u) << c.name;
        EXPECT_EQ(written[0], c.first) << c.name;
        if (!c.second.empty()) {
            EXPECT_EQ(written[1], c.second) << c.name;
        }
    }
}

TEST(Tracker3_5CoreJSON, NoFileWithoutTheSwitch) {
    AR::Common::Testing::TempDir dir;
    const std::string file = dir.file("vio.json");
    {
        // The file name is given but logToJSON is not: a name alone must not create a file. The
        // core has processed a frame and is destroyed before the check, so a file written late
        // would be noticed too.
        auto core = bootstrappedCore("<Logging JSONfilename=\"" + file + "\"/>");
    }
    EXPECT_FALSE(std::ifstream(file).good());
}

} // namespace
} // namespace VIO
