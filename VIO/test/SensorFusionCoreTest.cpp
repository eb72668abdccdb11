// The sensor-fusion core's object: creation and its failures, calibration
// loading, suspend/resume (also against a running camera thread), resets,
// the recovery time-out, the tracking-error word and the frame checks.
#include "VIO/ImageChecks.h"
#include "VIO/SensorFusionCore.h"

#include "FakeMapper.h"
#include "ImuSample.h"
#include "SensorFusionCoreTestAccess.h"

#include "AR/SceneGen/Sequence.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace VIO {
namespace {

using Access = SensorFusionCoreTestAccess;
using AR::Common::Testing::LogCapture;
using AR::CV::CamImageId;
using testing::FakeMapper;
using testing::FakeRelocator;

// The size given in deviceXml below; frames of another size are refused by the input check.
constexpr int W = 640;
constexpr int H = 480;
// Both subsystems are on by default and need installed adapters, so a test without adapters starts
// its configuration with this text.
const char* const kNoMapping = "<SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/>";

// Two 640 x 480 cameras 10 cm apart; the IMU block is the device's own.
std::string deviceXml(const std::string& stateinit = "tbc=\"0.01 0.02 0.03\" ombc=\"0 0 0\"") {
    // Only the right camera has a Rig element, with an identity rotation, so the two cameras
    // differ by the 0.1 shift in x alone. The stateinit attributes land in the device's own
    // SFConfig, separate from the configuration that config() builds.
    return "<DeviceConfiguration>"
           "<Camera cam_name=\"left\"><Calibration size=\"640 480\" focal_length=\"400 400\" "
           "principal_point=\"320 240\" model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/></Camera>"
           "<Camera cam_name=\"right\"><Calibration size=\"640 480\" focal_length=\"400 400\" "
           "principal_point=\"320 240\" model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/>"
           "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/></Camera>"
           "<SFConfig><Stateinit " +
           stateinit + "/></SFConfig></DeviceConfiguration>";
}

// Goes through the real loader instead of filling the structure by hand, so the tests also depend
// on the XML being accepted. The EXPECTs do not stop the function; a refused text returns whatever
// was loaded and shows as a failure.
CalibrationResult deviceCalibration(const std::string& stateinit = "tbc=\"0.01 0.02 0.03\" ombc=\"0 0 0\"") {
    AR::Common::ConfigNode node;
    EXPECT_TRUE(node.setFromXMLString(deviceXml(stateinit).c_str()));
    CalibrationResult result;
    EXPECT_TRUE(result.loadCalibration(node));
    return result;
}

std::unique_ptr<AR::Common::ConfigNode> config(const std::string& sfConfig) {
    auto node = std::make_unique<AR::Common::ConfigNode>();
    const std::string xml = "<Root><SFConfig>" + sfConfig + "</SFConfig></Root>";
    EXPECT_TRUE(node->setFromXMLString(xml.c_str()));
    return node;
}

// Owns the ids that view() points into, so the list has to outlive each use of the view.
struct CamList {
    explicit CamList(const std::vector<std::string>& names) {
        for (const std::string& n : names) ids.push_back(CamImageId(n.c_str()));
    }
    TrackerInterface::CamIdView view() const { return TrackerInterface::CamIdView(ids.data(), ids.size()); }
    std::vector<CamImageId> ids;
};

const std::vector<std::string> kStereo = {"left", "right"};

// Installs scripted adapters for one test and takes them out again.
class Adapters {
public:
    // NONE leaves the factory empty, as in a build without that component. FAILS hands out an
    // object whose init returns false, which is a different error for the core to report.
    enum Kind { NONE, OK, FAILS };

    // The factories capture this and record the object they make, so an Adapters must stay in
    // place while a core is being created. The pointer is taken before ownership moves to the
    // core, which leaves the test able to script and inspect an object it does not own.
    Adapters(Kind mapper, Kind relocator, Kind featureMapper = NONE) {
        MappingFactories f;
        if (mapper != NONE)
            f.slamMapper = [this, mapper](VIOMapping&) {
                auto m = std::make_unique<FakeMapper>();
                m->initResult = mapper == OK;
                slamMapper = m.get();
                return std::unique_ptr<IVIOMapper>(std::move(m));
            };
        if (relocator != NONE)
            f.slamRelocator = [this, relocator](VIOMapping&) {
                auto r = std::make_unique<FakeRelocator>();
                r->initResult = relocator == OK;
                slamRelocator = r.get();
                return std::unique_ptr<IVIORelocator>(std::move(r));
            };
        if (featureMapper != NONE)
            f.featureMapper = [this, featureMapper]() {
                auto m = std::make_unique<FakeMapper>();
                m->initResult = featureMapper == OK;
                // The parameter of the same name hides the member, hence the explicit this.
                this->featureMapper = m.get();
                return std::unique_ptr<IVIOMapper>(std::move(m));
            };
        setMappingFactories(f);
    }
    // The factories installed by the constructor hold a pointer to this object. Putting empty ones
    // back keeps a later core creation from calling into a destroyed Adapters.
    ~Adapters() { setMappingFactories(MappingFactories()); }

    // Non-owning, and null until the factory has run. They are valid only as long as the core that
    // owns the objects; declare the Adapters before the core so that the core goes first.
    FakeMapper* slamMapper = nullptr;
    FakeRelocator* slamRelocator = nullptr;
    FakeMapper* featureMapper = nullptr;
};

// Runs the public creation path, so a configuration that is refused gives an empty pointer here
// rather than a half-built core. The temporary configuration and the camera list live only until
// this function returns.
std::unique_ptr<SensorFusionCore> makeCore(const std::string& sfConfig, const std::vector<std::string>& cams = kStereo,
                                           const CalibrationResult& calibration = deviceCalibration()) {
    const CamList list(cams);
    auto base = SensorFusionCore::createMethod(*config(sfConfig), calibration, list.view(), nullptr);
    // The cast needs the raw pointer, so ownership is released and taken up again at once. A null
    // base pointer stays null through static_cast, which is how a failed creation reaches the
    // test.
    return std::unique_ptr<SensorFusionCore>(static_cast<SensorFusionCore*>(base.release()));
}

// Grey images of one frame, camera ids and time stamp set as the front does.
struct Frame {
    // The right height follows the width at the same aspect: 320 gives 480 * 320 / 640 = 240. An
    // image that is switched off stays a null pointer.
    Frame(int64_t t, uint8_t value, bool withLeft = true, bool withRight = true, int rightWidth = W) {
        if (withLeft)
            left = make("left", W, H, value, t);
        if (withRight)
            right = make("right", rightWidth, H * rightWidth / W, value, t);
    }
    static std::unique_ptr<AR::CV::Image8> make(const char* id, int w, int h, uint8_t value, int64_t t) {
        auto im = std::make_unique<AR::CV::Image8>(AR::Math::Vec2I(w, h), value);
        im->setCamId(CamImageId(id));
        im->setDataTimestamp(t);
        return im;
    }
    // Hands out raw pointers, nulls included, so the Frame has to outlive the call that uses the
    // map.
    CamImageMap map() const {
        CamImageMap m;
        m.addImage(left.get());
        m.addImage(right.get());
        return m;
    }
    // A missing image still takes its slot as a null pointer. Skipping it would move the right
    // image into slot 0 and make it look like the left one.
    ImgPtrVector pointers() const {
        ImgPtrVector v;
        v.mImages.push_back(left.get());
        v.mImages.push_back(right.get());
        return v;
    }
    std::unique_ptr<AR::CV::Image8> left, right;
};

// ------------------------------------------------------------- creation

TEST(SensorFusionCore, CreationAndItsFailures) {
    // Each row names the adapters on offer and either a created core or a piece of the expected
    // log text. The rows with kNoMapping need no SLAM adapter, so the failure they show is the one
    // their own setting causes.
    const struct {
        const char* name;
        std::string sf;
        std::vector<std::string> cams;
        Adapters::Kind mapper, relocator, featureMapper;
        bool created;
        const char* message;
    } table[] = {
        {"defaults need the SLAM mapper", "", kStereo, Adapters::NONE, Adapters::NONE, Adapters::NONE, false,
         "SFConfig.SliceMapping.enabled needs the SLAM mapper, which is not part of this build"},
        {"and the SLAM relocator", "", kStereo, Adapters::OK, Adapters::NONE, Adapters::NONE, false,
         "SFConfig.Relocator.enabled needs the SLAM relocator, which is not part of this build"},
        {"both adapters installed", "", kStereo, Adapters::OK, Adapters::OK, Adapters::NONE, true, ""},
        {"relocator init fails", "", kStereo, Adapters::OK, Adapters::FAILS, Adapters::NONE, false,
         "Relocator initialization failed"},
        {"mapper init fails", "", kStereo, Adapters::FAILS, Adapters::OK, Adapters::NONE, false,
         "Mapper initialization failed (likely allocation failure)"},
        {"parameters refused", std::string(kNoMapping) + "<Keypointdetector harrisThreshold=\"10\"/>", kStereo,
         Adapters::NONE, Adapters::NONE, Adapters::NONE, false, "AR_ASSERT 0"},
        {"stereo with one camera", kNoMapping, {"left"}, Adapters::NONE, Adapters::NONE, Adapters::NONE, false,
         "Number of cameras loaded doesn't match config (num cameras found=1, useStereoVIO=1"},
        {"mono with two cameras", std::string(kNoMapping) + "<Stereo useStereoVIO=\"false\"/>", kStereo,
         Adapters::NONE, Adapters::NONE, Adapters::NONE, false,
         "Number of cameras loaded doesn't match config (num cameras found=2, useStereoVIO=0"},
        {"zero gravity direction", std::string(kNoMapping) + "<Stateinit outputGravityDirection=\"0 0 0\"/>", kStereo,
         Adapters::NONE, Adapters::NONE, Adapters::NONE, false, "outputGravityDirection must be a non-zero"},
        {"feature mapper missing", std::string(kNoMapping) + "<Mapping enabled=\"true\"/>", kStereo, Adapters::NONE,
         Adapters::NONE, Adapters::NONE, false, "SFConfig.Mapping.enabled needs the feature mapper"},
        {"feature mapper installed", std::string(kNoMapping) + "<Mapping enabled=\"true\"/>", kStereo,
         Adapters::NONE, Adapters::NONE, Adapters::OK, true, ""},
        {"without mapper and relocator", kNoMapping, kStereo, Adapters::NONE, Adapters::NONE, Adapters::NONE, true,
         ""},
        {"mono", std::string(kNoMapping) + "<Stereo useStereoVIO=\"false\"/>", {"left"}, Adapters::NONE,
         Adapters::NONE, Adapters::NONE, true, ""},
    };
    for (const auto& c : table) {
        // Declared before the core: the core is destroyed first at the end of each round, and then
        // the factories are taken out again.
        Adapters adapters(c.mapper, c.relocator, c.featureMapper);
        LogCapture log;
        std::unique_ptr<SensorFusionCore> core = makeCore(c.sf, c.cams);
        EXPECT_EQ(core != nullptr, c.created) << c.name;
        if (!c.created) {
            EXPECT_TRUE(log.contains(c.message)) << c.name;
        }
        // After a failed creation the adapters' pointers may refer to objects that went down with
        // the core, so nothing below may run.
        if (!core)
            continue;
        EXPECT_EQ(Access::vioState(*core), SensorFusionCore::VIOSTATE_INIT) << c.name;
        EXPECT_TRUE(Access::initialized(*core)) << c.name;
        EXPECT_EQ(Access::cameras(*core).size(), c.cams.size()) << c.name;
        // The adapters that were made are the ones the core holds and initialised.
        FakeMapper* mapper = adapters.featureMapper ? adapters.featureMapper : adapters.slamMapper;
        // In the rows without adapters both sides are null, which also proves that the core did
        // not make a mapper of its own. The cast to the interface gives both sides the same
        // pointer type.
        EXPECT_EQ(Access::mapper(*core).get(), static_cast<IVIOMapper*>(mapper)) << c.name;
        EXPECT_EQ(Access::relocator(*core).get(), static_cast<IVIORelocator*>(adapters.slamRelocator)) << c.name;
        if (mapper) {
            // The fake records its calls in order; init has to come before anything else the core
            // asks of it.
            EXPECT_EQ(mapper->calls.front(), "init") << c.name;
        }
    }
}

TEST(SensorFusionCore, CameraTasksFollowTheStereoSwitches) {
    // The left camera's task is the same in all four rows; only the right one depends on the
    // switches. Each row lists the right camera's pyramid levels and its three tracking flags.
    const struct {
        const char* stereo;
        int rightLevels;  // -1: no right task
        bool inState, outState, third;
    } table[] = {
        {"", 4, true, true, true},
        {"<Stereo useStereoTrack=\"false\"/>", 4, false, true, true},
        // Without out-of-state tracking in camera 1 the sliding window is mono.
        {"<Stereo useStereoOutstateTrack=\"false\"/><gn useStereo=\"false\"/>", 4, true, false, true},
        {"<Stereo useStereoTrack=\"false\" useStereoOutstateTrack=\"false\"/><gn useStereo=\"false\"/>", 1, false,
         false, false},
    };
    for (const auto& c : table) {
        auto core = makeCore(std::string(kNoMapping) + c.stereo);
        ASSERT_TRUE(core) << c.stereo;
        const TaskPerCameraVector& tasks = Access::cameraTasks(*core);
        ASSERT_EQ(tasks.size(), 2u) << c.stereo;
        // Levels: max(tracking levels 3, detection levels 3 + 1, 1).
        EXPECT_EQ(tasks[0].numPyramidLevels, 4);
        EXPECT_TRUE(tasks[0].trackInStateFeatures && tasks[0].trackOutOfStateFeatures && tasks[0].trackMapFeatures);
        EXPECT_EQ(tasks[1].cameraIdx, 1);
        // With all right-camera tracking off, only the floor of 1 in the maximum is left, so no
        // time goes into pyramid levels that nobody reads.
        EXPECT_EQ(tasks[1].numPyramidLevels, c.rightLevels) << c.stereo;
        EXPECT_EQ(tasks[1].trackInStateFeatures, c.inState) << c.stereo;
        EXPECT_EQ(tasks[1].trackOutOfStateFeatures, c.outState) << c.stereo;
        // In these rows map tracking stays on in camera 1 as long as either of the other two does,
        // and goes off when both are off.
        EXPECT_EQ(tasks[1].trackMapFeatures, c.third) << c.stereo;
    }
}

// The device's IMU calibration wins over the configuration; a later load
// refreshes only the IMU calibration.
TEST(SensorFusionCore, DeviceCalibrationLoads) {
    // Both sources set wBias and tbc to different values. Reading 0.2 and 0.03 back, and not 2 and
    // 7, shows that the device's block is applied over the configuration.
    auto core = makeCore(std::string(kNoMapping) + "<Stateinit wBias=\"1 2 3\" tbc=\"7 7 7\"/>", kStereo,
                         deviceCalibration("tbc=\"0.01 0.02 0.03\" ombc=\"0 0 0\" wBias=\"0.1 0.2 0.3\""));
    ASSERT_TRUE(core);
    // A reference into the core's parameters, so the check after the second load sees the
    // refreshed value through the same name.
    const IMUCalibration& imu = Access::parameters(*core).StateInit.imuCalib;
    EXPECT_FLOAT_EQ(imu.wBias(1), 0.2f);
    EXPECT_FLOAT_EQ(imu.tbc(2), 0.03f);
    EXPECT_TRUE(Access::cameras(*core)[0].getCamId() == CamImageId("left"));
    // Sliding-window cameras: both with SFConfig.gn.useStereo (default).
    EXPECT_EQ(Access::slidingWindowCameras(*core).size(), 2u);

    AR::Common::ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString(
        "<DeviceConfiguration><Camera cam_name=\"other\"><Calibration size=\"320 240\" focal_length=\"200 200\" "
        "principal_point=\"160 120\" model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/></Camera>"
        "<SFConfig><Stateinit tbc=\"0.5 0.5 0.5\" ombc=\"0 0 0\"/></SFConfig></DeviceConfiguration>"));
    CalibrationResult second;
    ASSERT_TRUE(second.loadCalibration(node));
    // The second calibration differs in camera count, name and size. The load succeeds and takes
    // over tbc, while both cameras must keep their ids and their 640 pixel width.
    EXPECT_TRUE(Access::loadDeviceCalibration(*core, second, CamList({"other"}).view()));
    EXPECT_FLOAT_EQ(imu.tbc(0), 0.5f);
    ASSERT_EQ(Access::cameras(*core).size(), 2u);
    EXPECT_TRUE(Access::cameras(*core)[1].getCamId() == CamImageId("right"));
    EXPECT_EQ(int(Access::cameras(*core)[1].getIntrinsics().getSize()(0)), W);
}

TEST(SensorFusionCore, MonoSlidingWindowKeepsTheLeftCamera) {
    // Both cameras are still configured; this switch only cuts the sliding window's own list down
    // to the left one.
    auto core = makeCore(std::string(kNoMapping) + "<gn useStereo=\"false\"/>");
    ASSERT_TRUE(core);
    ASSERT_EQ(Access::slidingWindowCameras(*core).size(), 1u);
    EXPECT_TRUE(Access::slidingWindowCameras(*core)[0].getCamId() == CamImageId("left"));
}

// An unopenable JSON log is reported and skipped; the core runs without it.
TEST(SensorFusionCore, UnopenableJsonLogIsAWarning) {
    // The capture has to exist before the core, because the warning is logged during creation.
    LogCapture log;
    auto core = makeCore(std::string(kNoMapping) +
                         "<Logging logToJSON=\"true\" JSONfilename=\"/nonexistent-dir/for/vio.json\"/>");
    ASSERT_TRUE(core);
    EXPECT_TRUE(log.contains("Could not open the JSON log \"/nonexistent-dir/for/vio.json\""));
}

TEST(SensorFusionCore, UpdateStatisticsReport) {
    // Each frame is a pair of "update skipped" and its stationarity verdict. In the second row one
    // of three frames is skipped, giving 2/3 updates and 1/3 skipped; the zero-velocity share
    // counts only the two frames that were not skipped, one of them near stationary, hence 1/2.
    const struct {
        std::vector<std::pair<bool, STATSTATE>> frames;
        std::vector<std::string> lines;
    } table[] = {
        {{}, {}},
        {{{false, NEAR_STATIONARY}, {true, MOVING}, {false, MOVING}},
         {"2/3 EKF updates (66.67 percent)", "1/3 updates skipped (33.33 percent)",
          "1/2 frames have zero velocity (50.00 percent)"}},
        // Skipped frames only: no EKF update, 0 percent without dividing by it.
        {{{true, EXACTLY_STATIONARY}}, {"0/1 EKF updates (0.00 percent)", "0/0 frames have zero velocity (0.00 percent)"}},
    };
    for (const auto& c : table) {
        LogCapture log;
        {
            // The report is logged when the status object is destroyed, so the inner scope has to
            // close before the log is searched. An object that saw no frame logs nothing.
            SensorFusionCore::DebugUpdateStatus status;
            for (const auto& f : c.frames) status.updateStats(f.first, f.second);
        }
        EXPECT_EQ(log.contains("EKF updates"), !c.lines.empty());
        for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
    }
}

// The rolling-shutter corrector's motion over a frame against the true
// camera trajectory of a rolling-shutter rig: with the filter state at the
// truth of a walk (body turning and moving, the cameras on a lever off the
// body origin), the transform from row r's camera frame into the reference
// row's must match the true camera poses at those rows' exposure times, for
// both cameras. Truth: the generator's closed-form body trajectory composed
// with the rig; the corrector's constant velocity over 7 ms leaves errors far
// below what a wrong lever term (2 |omega x L| dt, about 1 mm here) gives.
TEST(SensorFusionCore, RollingShutterMotionMatchesTheCameraTrajectory) {
    auto core = makeCore(kNoMapping);
    ASSERT_TRUE(core);
    AR::SceneGen::TrajectoryConfig tc = AR::SceneGen::SequenceConfig::walkTrajectory();
    // Sets the turning part of the motion. The lever term is omega x L, so without enough rotation
    // an error in it would stay below the tolerance.
    tc.attitudeAmplitude = AR::SceneGen::Vec3(0.3, 0.4, 0.2);
    const std::optional<AR::SceneGen::Trajectory> traj = AR::SceneGen::Trajectory::create(tc);
    ASSERT_TRUE(traj);
    // Camera 0 in the body frame: turned and 12 cm off, so the lever term is large.
    const AR::Math::SE3<double> bodyToCam0(AR::Math::SO3<double>(AR::SceneGen::Vec3(0.1, -0.2, 0.05)),
                                           AR::SceneGen::Vec3(0.05, -0.1, 0.06));
    const double lineTime = 30e-6;
    FullStereoCameraCalibration& cams = Access::cameras(*core);
    // Both cameras get the same line time, so that row offsets mean the same number of seconds in
    // each.
    for (uint32_t i = 0; i < cams.size(); ++i) {
        cams[i].getRSCorrector().rsCorrectionEnable = true;
        cams[i].getRSCorrector().setLineTime(float(lineTime));
    }
    State::NavigationStates& ns = Access::state(*core).getNavStates();
    // The generator works in double and the filter in float; both conversions go element by
    // element.
    const auto toFloat = [](const AR::SceneGen::Mat3& m) {
        M3x3 f;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) f(r, c) = float(m(r, c));
        return f;
    };
    const auto toFloat3 = [](const AR::SceneGen::Vec3& v) { return V3(float(v[0]), float(v[1]), float(v[2])); };
    ns.Ombc = toFloat(bodyToCam0.rotation().matrix());
    ns.Tbc = toFloat3(bodyToCam0.translation());
    for (double t : {4.0, 6.5, 9.2}) {
        SCOPED_TRACE(t);
        const AR::SceneGen::TrajectoryState st = traj->at(t);
        // Everything the corrector takes from the filter is set to the truth of this instant:
        // attitude, velocity, position and gyro rate. What error remains comes from its
        // constant-velocity model and from float rounding.
        ns.Rsb = toFloat(st.R);
        ns.Vsb = toFloat3(st.v);
        ns.Tsb = toFloat3(st.p);
        Access::ekf(*core).mCurrentGyro = toFloat3(st.omega);
        // Has to follow the writes above, because it turns the state as it is now into each
        // camera's motion over the frame.
        Access::updateRollingShutterCorrector(*core);
        for (uint32_t i = 0; i < cams.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& rs = cams[i].getRSCorrector();
            const SE3Pose& refToLocalF = cams[i].getCamReferenceToLocal();
            AR::SceneGen::Mat3 C;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) C(r, c) = refToLocalF.rotation().matrix()(r, c);
            const AR::Math::SE3<double> refToLocal(
                AR::Math::SO3<double>(C, AR::Math::detail::NoEnforce()),
                AR::SceneGen::Vec3(refToLocalF.translation()[0], refToLocalF.translation()[1],
                                   refToLocalF.translation()[2]));
            // Camera pose at any time: the body's pose, then the fixed lever to camera 0, then the
            // step from the reference camera to camera i. Since refToLocal maps into the camera,
            // its inverse is what composes here.
            const auto worldFromCamera = [&](double time) {
                return traj->pose(time) * bodyToCam0 * refToLocal.inverse();
            };
            const float height = cams[i].getIntrinsics().getSize()[1];
            // The first and the last row, one on each side of the reference row for a reference
            // inside the image, where the time offsets and so the model's errors are largest.
            for (float row : {0.0f, height - 1.0f}) {
                // Time from the reference row's exposure to this row's. With a reference row of
                // 240, row 0 would give -240 * 30 us = -7.2 ms, a pose before t.
                const double dt = (double(row) - double(rs.getReferenceRow())) * lineTime;
                // Takes a point from the row's camera frame to the world and from there into the
                // camera frame of the reference row, the same direction as getRSTransform.
                const AR::Math::SE3<double> truth = worldFromCamera(t).inverse() * worldFromCamera(t + dt);
                const SE3Pose model = rs.getRSTransform(row, false, 0);
                double moved = 0.0, error = 0.0;
                for (int k = 0; k < 3; ++k) {
                    moved += truth.translation()[k] * truth.translation()[k];
                    const double d = double(model.translation()[k]) - truth.translation()[k];
                    error += d * d;
                    for (int c = 0; c < 3; ++c)
                        EXPECT_NEAR(model.rotation().matrix()(k, c), truth.rotation().matrix()(k, c), 5e-5);
                }
                // Guards against an empty comparison: the camera has to move more than 1 mm over
                // these rows, so the 0.05 mm limit on the error says something about the model. An
                // identity transform would fail.
                EXPECT_GT(std::sqrt(moved), 1e-3) << "row " << row;
                EXPECT_LT(std::sqrt(error), 5e-5) << "row " << row;
            }
        }
    }
}

// ------------------------------------------------------------- suspend / resume

TEST(SensorFusionCore, SuspendAndResumeNeedTheRelocatorSwitch) {
    auto core = makeCore(kNoMapping);
    ASSERT_TRUE(core);
    LogCapture log;
    TrackingStatus::TrackingQuality quality;
    // Starts out true so that a refused call which touched the quality would be noticed below.
    quality.pose_valid = true;
    EXPECT_FALSE(core->suspendTracking(quality));
    EXPECT_TRUE(log.contains("suspendTracking: called when relocator is not enabled"));
    EXPECT_FALSE(core->resumeTracking(quality));
    EXPECT_TRUE(log.contains("resumeTracking: called when relocator is not enabled"));
    EXPECT_TRUE(quality.pose_valid);
    EXPECT_EQ(Access::vioState(*core), SensorFusionCore::VIOSTATE_INIT);
}

TEST(SensorFusionCore, SuspendResumeSequence) {
    Adapters adapters(Adapters::OK, Adapters::OK);
    auto core = makeCore("");
    ASSERT_TRUE(core);
    using S = SensorFusionCore;
    // The steps run in order on one core, so each starts in the state the step before left. They
    // cover a resume before any suspend, a repeated suspend and a repeated resume, each of which
    // is refused.
    const struct {
        const char* op;
        bool result;
        S::VIOState state;
        const char* message;
    } steps[] = {
        {"resume", false, S::VIOSTATE_INIT, "resumeTracking: Resume called while tracking is not suspended"},
        {"suspend", true, S::VIOSTATE_SUSPENDED, "suspendTracking: Suspending the tracking to save power"},
        {"suspend", false, S::VIOSTATE_SUSPENDED, "suspendTracking: Tracking already suspended"},
        {"resume", true, S::VIOSTATE_ACTIVATE_RELOCATOR, "resumeTracking: Relocator activated"},
        {"resume", false, S::VIOSTATE_ACTIVATE_RELOCATOR, "Resume called while tracking is not suspended"},
    };
    for (const auto& s : steps) {
        TrackingStatus::TrackingQuality quality;
        quality.pose_valid = true;
        // Bit 0x01 stands for an unrelated error that has to survive. A suspend turns 0x01 into
        // 0x41, and a resume turns 0x41 back into 0x01, so only 0x40 may change.
        quality.failStatus.bits = std::string(s.op) == "resume" ? 0x41u : 0x01u;
        const uint32_t before = quality.failStatus.bits;
        LogCapture log;
        const bool r = std::string(s.op) == "suspend" ? core->suspendTracking(quality) : core->resumeTracking(quality);
        EXPECT_EQ(r, s.result) << s.op << " " << s.message;
        EXPECT_TRUE(log.contains(s.message)) << s.message;
        EXPECT_EQ(Access::vioState(*core), s.state) << s.message;
        EXPECT_EQ(core->isTrackingSuspended(), s.state == S::VIOSTATE_SUSPENDED);
        // A refused call leaves both the error word and the pose flag as the caller passed them.
        if (!r) {
            EXPECT_EQ(quality.failStatus.bits, before) << s.message;
            EXPECT_TRUE(quality.pose_valid) << s.message;
        } else if (std::string(s.op) == "suspend") {
            EXPECT_EQ(quality.failStatus.bits, 0x41u);
            EXPECT_FALSE(quality.pose_valid);
        } else {
            EXPECT_EQ(quality.failStatus.bits, 0x01u);
        }
    }
}

TEST(SensorFusionCore, SuspendedFramesAndImuPairs) {
    Adapters adapters(Adapters::OK, Adapters::OK);
    auto core = makeCore("");
    ASSERT_TRUE(core);
    TrackingStatus::TrackingQuality quality;
    ASSERT_TRUE(core->suspendTracking(quality));

    // A pair with a zero time stamp would be refused (false); suspended, nothing looks at it.
    AR::Common::SensorMeasurement<float> gyro, accel;
    HRpose pose;
    EXPECT_TRUE(core->imuUpdate(gyro, accel, pose));

    // Two frames in a row, since the results have to follow each frame's time stamp even though
    // nothing is tracked.
    for (int64_t t : {int64_t(2000000000), int64_t(2033000000)}) {
        const Frame frame(t, 128);
        TrackingStatus status;
        status.quality.pose_valid = true;
        // A recognisable value: a suspended frame marks the pose as invalid but does not overwrite
        // it.
        status.pose.translation() = V3(1.0f, 2.0f, 3.0f);
        EXPECT_TRUE(core->cameraUpdate(frame.map(), status));
        EXPECT_FALSE(status.quality.pose_valid);
        EXPECT_TRUE(status.quality.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));
        EXPECT_FLOAT_EQ(status.pose.translation()(2), 3.0f);  // left as passed
        const Results& results = Access::results(*core);
        EXPECT_EQ(results.timestamp, t);
        EXPECT_FALSE(results.trackingStatus.quality.pose_valid);
        EXPECT_TRUE(results.trackingStatus.quality.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));
    }
    // Not suspended, the same pair is refused by the sensor processor and the high-rate pose.
    ASSERT_TRUE(core->resumeTracking(quality));
    EXPECT_FALSE(core->imuUpdate(gyro, accel, pose));

    // After the resume the next frame's results lose the suspension bit and say "in recovery".
    const Frame frame(2066000000, 128);
    // A fresh status and no IMU data: the call still returns true, and the results have to show
    // the move from suspended to recovery without claiming a valid pose.
    TrackingStatus status;
    EXPECT_TRUE(core->cameraUpdate(frame.map(), status));
    const TrackingStatus& ts = Access::results(*core).trackingStatus;
    EXPECT_FALSE(ts.quality.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));
    EXPECT_TRUE(ts.quality.failStatus.isSet(TrackFailStatus::IN_RECOVERY));
    EXPECT_FALSE(ts.quality.pose_valid);
}

// The caller's thread suspends and resumes while the command thread runs
// frames: the state ends as the caller's last call left it, and a frame
// that ran into a suspension answers with it.
TEST(SensorFusionCore, SuspensionIsNeverLostToARunningFrame) {
    Adapters adapters(Adapters::OK, Adapters::OK);
    auto core = makeCore("");
    ASSERT_TRUE(core);
    const Frame frame(1000000000, 100);
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread camera([&]() {
        int64_t t = 1000000000;
        while (!stop.load()) {
            // 33 still pairs per frame, so that frames get past the prediction.
            for (int i = 0; i < 33; ++i) {
                // One pair per millisecond, so the frame that follows comes 33 ms after the one
                // before and time stamps keep rising within this thread.
                t += 1000000;
                HRpose pose;
                core->imuUpdate(Testing::imuSample(t, V3(), 1), Testing::imuSample(t, V3(0.0f, -9.81f, 0.0f), 0), pose);
            }
            Frame f(t, 100);
            TrackingStatus status;
            // The return value is left unchecked, as a frame may meet any of the states the other
            // thread is switching between.
            core->cameraUpdate(f.map(), status);
            ++frames;
        }
    });
    bool suspended = false;
    // Starts unsuspended and alternates, so each call is a legal transition and has to succeed.
    // After the even number of 40 rounds tracking is resumed again, which the final suspend relies
    // on.
    for (int i = 0; i < 40; ++i) {
        TrackingStatus::TrackingQuality quality;
        EXPECT_TRUE(suspended ? core->resumeTracking(quality) : core->suspendTracking(quality));
        suspended = !suspended;
        EXPECT_EQ(core->isTrackingSuspended(), suspended);
        // Lets round i pass only once i / 4 frames have finished, so the calls are spread over at
        // least nine frames. Without it all 40 could be over before the camera thread finished its
        // first one.
        while (frames.load() < i / 4)
            std::this_thread::yield();
    }
    TrackingStatus::TrackingQuality quality;
    // Suspends while frames are still running and stops the thread afterwards. A frame in flight
    // thus still has the chance to write its own state, and the check after the join would catch
    // it.
    ASSERT_TRUE(core->suspendTracking(quality));
    stop = true;
    camera.join();
    EXPECT_EQ(Access::vioState(*core), SensorFusionCore::VIOSTATE_SUSPENDED);
    TrackingStatus status;
    status.quality.pose_valid = true;
    // The camera thread has ended, so this call has the core to itself. It carries an older time
    // stamp than the frames before, which does not matter while suspended.
    EXPECT_TRUE(core->cameraUpdate(frame.map(), status));
    EXPECT_TRUE(status.quality.failStatus.isSet(TrackFailStatus::TRACKING_SUSPENDED));
    EXPECT_FALSE(status.quality.pose_valid);
}

// A frame may not overwrite the state the caller's thread set during it.
TEST(SensorFusionCore, FrameStateWritesYieldToTheCaller) {
    Adapters adapters(Adapters::OK, Adapters::OK);
    auto core = makeCore("");
    ASSERT_TRUE(core);
    // The return value tells whether the write was taken. No suspend or resume has come in
    // between, so the first one is.
    EXPECT_TRUE(Access::setVIOState(*core, SensorFusionCore::VIOSTATE_TRACKING));
    TrackingStatus::TrackingQuality quality;
    ASSERT_TRUE(core->suspendTracking(quality));
    EXPECT_FALSE(Access::setVIOState(*core, SensorFusionCore::VIOSTATE_INIT));
    EXPECT_EQ(Access::vioState(*core), SensorFusionCore::VIOSTATE_SUSPENDED);
    ASSERT_TRUE(core->resumeTracking(quality));
    // Still the frame that began before both calls.
    EXPECT_FALSE(Access::setVIOState(*core, SensorFusionCore::VIOSTATE_TRACKING));
    EXPECT_EQ(Access::vioState(*core), SensorFusionCore::VIOSTATE_ACTIVATE_RELOCATOR);
    // A new frame may.
    const Frame frame(1000000000, 100);
    TrackingStatus status;
    // Beginning a frame takes note of the caller's latest change, and from then on the frame's own
    // writes count again. The frame's outcome does not matter here.
    core->cameraUpdate(frame.map(), status);
    EXPECT_TRUE(Access::setVIOState(*core, SensorFusionCore::VIOSTATE_TRACKING));
}

// ------------------------------------------------------------- resets

TEST(SensorFusionCore, ResetsKeepTheTrackingState) {
    // The feature mapper is the one adapter installed, so a reset that is passed on to the mapper
    // can be seen in its call list.
    Adapters adapters(Adapters::NONE, Adapters::NONE, Adapters::OK);
    auto core = makeCore(std::string(kNoMapping) + "<Mapping enabled=\"true\"/>");
    ASSERT_TRUE(core);
    // Each round first dirties all the fields it checks, because the round before has already
    // cleaned them.
    for (bool full : {false, true}) {
        ASSERT_TRUE(Access::setVIOState(*core, SensorFusionCore::VIOSTATE_TRACKING));
        Access::stateVectorInitialized(*core) = true;
        Access::lastKeyframeFrameIdx(*core) = 7;
        Access::stateManager(*core).getState().getNavStates().Vsb = V3(1.0f, 0.0f, 0.0f);
        Access::resetState(*core).mIsPosDef = false;
        // Emptied so that the recorded reset belongs to this round and not to creation or an
        // earlier one.
        adapters.featureMapper->calls.clear();
        LogCapture log;
        Access::reset(*core, full);
        EXPECT_TRUE(log.contains("SensorFusionCore::reset(): init "));
        EXPECT_EQ(Access::vioState(*core), SensorFusionCore::VIOSTATE_TRACKING);
        EXPECT_FALSE(Access::stateVectorInitialized(*core));
        EXPECT_EQ(Access::lastKeyframeFrameIdx(*core), 0);
        EXPECT_EQ(AR::Math::squaredNorm(Access::state(*core).getNavStates().Vsb), 0.0f);
        // A plain reset keeps the flag at the false set above; only a full one restores it to
        // true. All the other checks hold for both kinds.
        EXPECT_EQ(Access::resetState(*core).mIsPosDef, full);
        ASSERT_FALSE(adapters.featureMapper->calls.empty());
        EXPECT_EQ(adapters.featureMapper->calls.back(), "reset");
    }
}

// ------------------------------------------------------------- recovery

Results runRecoveryFrame(SensorFusionCore& core, int64_t t) {
    // Calls the steps directly instead of cameraUpdate. The pyramids have to be set up first,
    // since the update takes its images and frame time from them. The results come back as a copy,
    // so a later frame does not change them.
    const Frame frame(t, 100);
    Access::setupPyramids(core, frame.pointers());
    TrackingStatus status;
    EXPECT_TRUE(Access::update(core, false, status));
    return Access::results(core);
}

// The kept motion: a rig moving at a constant twist (each frame's pose the
// last one's times one step) is carried on exactly from the two confirmed
// frames before the last (whatever the last one's pose), for whole steps up
// to a quarter second; its position's variance grows by the velocity's over
// the time carried. Frames
// not on whole steps, or farther, leave it at the last confirmed pose, whose
// position's variance grows by its speed over the gap.
TEST(SensorFusionCore, TheKeptMotionCarriesTheConfirmedStepsOn) {
    auto core = makeCore(kNoMapping);
    ASSERT_TRUE(core);
    using Pose = Access::ConfirmedPose;
    // 50 ms between frames. The translation in delta divided by this step gives (0.4, -0.2, 0.1),
    // the same numbers as the velocity in the records.
    const int64_t step = 50000000, t0 = 1000000000000;
    const SE3Pose start(SO3Pose::exp(V3(0.1f, -0.2f, 0.3f)), V3(0.5f, -0.2f, 1.4f));
    const SE3Pose delta(SO3Pose::exp(V3(0.02f, 0.03f, -0.01f)), V3(0.02f, -0.01f, 0.005f));
    const SE3Pose bodyToCamera(SO3Pose::exp(V3(0.0f, 0.1f, 0.0f)), V3(0.05f, 0.0f, 0.01f));
    // Frame k of the motion and the confirmed record of it.
    const auto body = [&](int k) {
        // Multiplies step by step instead of scaling the twist, so frame k is by construction k
        // equal steps from the start.
        SE3Pose p = start;
        for (int i = 0; i < k; ++i) p = p * delta;
        return p;
    };
    const auto record = [&](int k) {
        Pose p;
        p.body_sb = body(k);
        // Camera pose in the inverse sense, world to camera, so it has to be derived from the same
        // body pose; otherwise the two halves of a record would describe different motions.
        p.camera_cs = (body(k) * bodyToCamera).inverse();
        p.velocity = V3(0.4f, -0.2f, 0.1f);
        p.positionVariance = V3(1e-4f, 2e-4f, 3e-4f);
        p.velocityVariance = V3(0.01f, 0.02f, 0.03f);
        p.attitudeVariance = V3(1e-5f, 1e-5f, 1e-5f);
        p.t = t0 + k * step;
        return p;
    };
    // Compares the relative pose, which ought to be the identity: less than 1e-5 in position and
    // 1e-4 rad in angle.
    const auto near = [](const SE3Pose& a, const SE3Pose& b) {
        const SE3Pose d = a.inverse() * b;
        V3 axis;
        float angle = 0.0f;
        AR::Math::matrix2AxisAngle(d.rotation().matrix(), axis, angle);
        return AR::Math::length(d.translation()) < 1e-5f && angle < 1e-4f;
    };
    // The core's own records, newest first; confirmedKnown says how many of them count. Writing to
    // them directly stands in for having run and confirmed real frames.
    Pose* confirmed = Access::confirmed(*core);
    Pose kept;
    Access::confirmedKnown(*core) = 0;
    EXPECT_FALSE(Access::keptMotionPose(*core, t0, kept)) << "none confirmed";

    // Frames 5, 4, 3 confirmed: carried on from 4 and 3, to 6 (two steps) and to 8 (four).
    confirmed[0] = record(5);
    confirmed[1] = record(4);
    confirmed[2] = record(3);
    Access::confirmedKnown(*core) = 3;
    for (const int k : {6, 8}) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(Access::keptMotionPose(*core, t0 + k * step, kept));
        EXPECT_EQ(kept.t, t0 + k * step);
        EXPECT_TRUE(near(kept.body_sb, body(k)));
        EXPECT_TRUE(near(kept.camera_cs, (body(k) * bodyToCamera).inverse()));
        // Time is counted from frame 4, the newer of the two used, not from frame 5. For k = 6
        // that is 0.1 s, giving 3e-4 + 0.01 * 0.03 = 6e-4 in z; for k = 8 it is 0.2 s, giving
        // 1.5e-3.
        const float ahead = float(k - 4) * 0.05f;
        EXPECT_NEAR(kept.positionVariance(2), 3e-4f + ahead * ahead * 0.03f, 1e-7f);
        EXPECT_FLOAT_EQ(kept.velocity(0), 0.4f);
    }
    // The last confirmed frame's prediction may hold a fault's first samples:
    // with three confirmed, its pose does not steer the motion carried on.
    confirmed[0].body_sb = body(5) * SE3Pose(SO3Pose::exp(V3(0.0f, 0.09f, 0.0f)), V3());
    confirmed[0].camera_cs = (confirmed[0].body_sb * bodyToCamera).inverse();
    ASSERT_TRUE(Access::keptMotionPose(*core, t0 + 6 * step, kept));
    EXPECT_TRUE(near(kept.body_sb, body(6)));
    EXPECT_TRUE(near(kept.camera_cs, (body(6) * bodyToCamera).inverse()));
    // Puts the clean record back, because with only two known frames it is one of the pair the
    // motion is taken from.
    confirmed[0] = record(5);
    // Two confirmed: carried on from those two.
    Access::confirmedKnown(*core) = 2;
    ASSERT_TRUE(Access::keptMotionPose(*core, t0 + 6 * step, kept));
    EXPECT_TRUE(near(kept.body_sb, body(6)));

    // Off the steps, too far ahead, or one confirmed: the last confirmed
    // pose, its variance grown by the speed (and its variance) over the gap.
    struct Case {
        // Frame 10 lies 0.3 s after frame 4 and so beyond the limit, although it is just 0.25 s
        // after frame 5. With a single known frame there is no step to repeat.
        const char* name;
        int known;
        int64_t t;
    } cases[] = {
        {"a third of a step off", 3, t0 + 6 * step + step / 3},
        {"past a quarter second", 3, t0 + 10 * step},
        {"one confirmed", 1, t0 + 6 * step},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Access::confirmedKnown(*core) = c.known;
        ASSERT_TRUE(Access::keptMotionPose(*core, c.t, kept));
        EXPECT_TRUE(near(kept.body_sb, body(5)));
        // Here the gap runs from frame 5, the pose that is kept. The nanoseconds are subtracted as
        // integers before the conversion. For frame 6 the gap is 0.05 s: 1e-4 + 0.0025 * (0.16 +
        // 0.01) = 5.25e-4.
        const float gap = float(double(c.t - confirmed[0].t) * 1e-9);
        EXPECT_NEAR(kept.positionVariance(0), 1e-4f + gap * gap * (0.4f * 0.4f + 0.01f), 1e-6f);
    }
}

// The first frame of a recovery starts the clock; exactly the limit does not reset, 1 ms more does.
TEST(SensorFusionCore, RecoveryTimesOutStrictlyAfterTheLimit) {
    Adapters adapters(Adapters::OK, Adapters::OK);
    auto core = makeCore("");
    ASSERT_TRUE(core);
    // Scripts the relocator to fail, so the recovery cannot end by success and only the clock can
    // end it.
    adapters.slamRelocator->results = {IVIORelocator::FAILED};
    ASSERT_TRUE(Access::setVIOState(*core, SensorFusionCore::VIOSTATE_ACTIVATE_RELOCATOR));
    const int64_t t0 = 5000000000;
    LogCapture log;
    runRecoveryFrame(*core, t0);
    // The frame's 5000000000 ns become 5000 ms; from here the limit is counted in frame time, not
    // in wall time.
    EXPECT_DOUBLE_EQ(Access::recoveryStartTimeMs(*core), 5000.0);
    // Exactly 10000 ms after the start: still inside, so the comparison is strict.
    runRecoveryFrame(*core, t0 + 10000000000);
    EXPECT_EQ(Access::vioState(*core), SensorFusionCore::VIOSTATE_ACTIVATE_RELOCATOR);
    EXPECT_FALSE(log.contains("Resetting because in recovery for too long"));
    EXPECT_TRUE(log.contains("updateRelocator returned FAILED/AGAIN"));
    const int resetsBefore = Access::resetState(*core).mResetCount;
    // Cleared so that the reset found below was caused by the third frame.
    adapters.slamRelocator->calls.clear();
    runRecoveryFrame(*core, t0 + 10001000000);
    EXPECT_EQ(Access::vioState(*core), SensorFusionCore::VIOSTATE_INIT);
    EXPECT_TRUE(log.contains("Resetting because in recovery for too long: 10001.000000ms"));
    // Zero marks that no recovery is running, so the next one takes its start from its own first
    // frame.
    EXPECT_EQ(Access::recoveryStartTimeMs(*core), 0.0);
    EXPECT_EQ(Access::resetState(*core).mResetCount, resetsBefore + 1);
    const std::vector<std::string>& calls = adapters.slamRelocator->calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "reset"), calls.end());
}

// The stationarity test before the update: only for a bootstrapped, tracking
// filter; the feature path needs enough in-state features and an exactly
// stationary verdict from the last frame.
// A verdict of near or exact stillness tells the reset logic (which clears
// its failure counts); only an exact one with the zero-velocity switch
// stops the filter's velocity.
TEST(SensorFusionCore, StationaryVerdictsReachTheResetStateAndTheVelocity) {
    const struct {
        STATSTATE before, verdict;
        bool zeroVelocityUpdate;
        bool told, stopped;
    } table[] = {
        {MOVING, MOVING, true, false, false},
        {MOVING, EXACTLY_STATIONARY, false, true, false},
        {MOVING, EXACTLY_STATIONARY, true, true, true},
        {EXACTLY_STATIONARY, NEAR_STATIONARY, true, true, false},
        {MOVING, NEAR_STATIONARY, true, false, false},  // taken as UNKNOWN straight after motion
    };
    for (const auto& c : table) {
        const std::string sf = std::string(kNoMapping) + "<Pseudomeasurements useZeroVelocityUpdate=\"" +
                               (c.zeroVelocityUpdate ? "true" : "false") + "\"/>";
        auto core = makeCore(sf);
        ASSERT_TRUE(core);
        // Establishes the previous verdict, on which the meaning of the next one depends. It comes
        // before the count and the velocity are set, because an exact verdict here would clear
        // them itself.
        Access::updateStatState(*core, c.before);
        ResetState& rs = Access::resetState(*core);
        rs.mGNFailCount = 5;
        State::NavigationStates& nav = Access::state(*core).getNavStates();
        nav.Vsb = V3(0.3f, -0.2f, 0.1f);
        Access::updateStatState(*core, c.verdict);
        const std::string name = std::to_string(int(c.before)) + " -> " + std::to_string(int(c.verdict));
        // 5 left standing means that the reset logic was not told. The fourth row is told but
        // keeps its velocity: near stillness counts after an exact verdict, yet does not stop the
        // filter.
        EXPECT_EQ(rs.mGNFailCount, c.told ? 0 : 5) << name;
        EXPECT_EQ(nav.Vsb(0), c.stopped ? 0.0f : 0.3f) << name;
    }
}

TEST(SensorFusionCore, StationarityTestPreconditions) {
    // The first two rows each lack one of the two preconditions and log the state they were in.
    // The third meets both but has the paths switched off, and then nothing may be logged, neither
    // a result nor a refusal.
    const struct {
        const char* name;
        const char* sf;
        bool initialised;
        SensorFusionCore::VIOState state;
        const char* message;
    } table[] = {
        {"not bootstrapped", "", false, SensorFusionCore::VIOSTATE_TRACKING, "Not testing stationarity: state 1 pq"},
        {"not tracking", "", true, SensorFusionCore::VIOSTATE_INIT, "Not testing stationarity: state 0 pq"},
        {"feature path off", "<Pseudomeasurements stopUpdatesWhenStationaryFromIMU=\"false\" "
                             "stopUpdatesWhenStationary=\"false\"/>",
         true, SensorFusionCore::VIOSTATE_TRACKING, nullptr},
        {"too few features", "<Pseudomeasurements stopUpdatesWhenStationaryFromIMU=\"false\"/>", true,
         SensorFusionCore::VIOSTATE_TRACKING, "1.000000s: testForStationary returned 0 because too few features"},
    };
    for (const auto& c : table) {
        auto core = makeCore(std::string(kNoMapping) + c.sf);
        ASSERT_TRUE(core) << c.name;
        // The frame's time stamp of 1000000000 ns is the 1.000000s in the expected message, so the
        // pyramids have to be set up before the test runs.
        const Frame frame(1000000000, 100);
        Access::setupPyramids(*core, frame.pointers());
        Access::stateVectorInitialized(*core) = c.initialised;
        ASSERT_TRUE(Access::setVIOState(*core, c.state));
        // These messages are informational, so the capture level is set to INFO for them.
        LogCapture log(AR::Common::Logger::INFO);
        EXPECT_FALSE(Access::testForStationary(*core)) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name;
        } else {
            EXPECT_FALSE(log.contains("testForStationary")) << c.name;
            EXPECT_FALSE(log.contains("Not testing stationarity")) << c.name;
        }
    }
}

// ------------------------------------------------------------- tracking-error word

TEST(SensorFusionCore, TrackingErrorBits) {
    Adapters adapters(Adapters::OK, Adapters::OK);
    auto core = makeCore("");
    ASSERT_TRUE(core);
    // The light bits only come together with an invalid pose: black gives 0x01 | 0x02 = 0x03,
    // white 0x01 | 0x04 = 0x05. A mean of 9 is still dark and 10 is not. Both relocated states add
    // 0x20 even when the pose is valid.
    const struct {
        const char* name;
        uint8_t grey;
        bool withLeft;
        bool poseValid;
        SensorFusionCore::VIOState state;
        uint32_t bits;
    } table[] = {
        // No keypoints on a flat image: 0x01 whenever the pose is invalid.
        {"black, invalid", 0, true, false, SensorFusionCore::VIOSTATE_INIT, 0x03},
        {"white, invalid", 255, true, false, SensorFusionCore::VIOSTATE_INIT, 0x05},
        {"grey, invalid", 128, true, false, SensorFusionCore::VIOSTATE_INIT, 0x01},
        {"just dark enough", 9, true, false, SensorFusionCore::VIOSTATE_INIT, 0x03},
        {"not dark", 10, true, false, SensorFusionCore::VIOSTATE_INIT, 0x01},
        {"black, valid", 0, true, true, SensorFusionCore::VIOSTATE_INIT, 0x00},
        {"white, valid", 255, true, true, SensorFusionCore::VIOSTATE_TRACKING, 0x00},
        {"grey, in recovery", 128, true, true, SensorFusionCore::VIOSTATE_RELOCATED, 0x20},
        {"testing relocated", 128, true, true, SensorFusionCore::VIOSTATE_TESTING_RELOCATED_POSE, 0x20},
        // No left image: nothing to judge the light by, nothing is read.
        {"no left, invalid", 0, false, false, SensorFusionCore::VIOSTATE_INIT, 0x00},
    };
    for (const auto& c : table) {
        const Frame frame(1000000000, c.grey, c.withLeft);
        Access::setupPyramids(*core, frame.pointers());
        ASSERT_TRUE(Access::setVIOState(*core, c.state));
        Access::results(*core).trackingStatus.quality.pose_valid = c.poseValid;
        // Starts with stale bits set, so a row expecting 0x00 fails if the word is only added to
        // and not rewritten.
        Access::results(*core).trackingStatus.quality.failStatus.bits = 0x1F;  // rewritten every frame
        LogCapture log;
        Access::flagTrackingErrors(*core);
        EXPECT_EQ(Access::results(*core).trackingStatus.quality.failStatus.bits, c.bits) << c.name;
        // The row without a left image has to get through with no assertion fired, so the missing
        // image must be noticed before anything reads it.
        EXPECT_FALSE(log.contains("AR_ASSERT")) << c.name;
    }
}

// Every 8th column and row from (0, 0), sum times 64 over the pixel count.
TEST(SensorFusionCore, ImageMeanSamplesOnePixelIn64) {
    auto core = makeCore(std::string(kNoMapping) + "<Stereo useStereoVIO=\"false\"/>", {"left"});
    ASSERT_TRUE(core);
    const struct {
        int w, h;
    } sizes[] = {{5, 5}, {10, 9}, {17, 8}, {640, 480}};
    for (const auto& s : sizes) {
        auto image = Frame::make("left", s.w, s.h, 0, 1);
        long long sum = 0;
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                const int v = (7 * x + 13 * y) % 256;
                // Rows are addressed by the stride, which may be larger than the width.
                image->pixels()[y * image->stride() + x] = uint8_t(v);
                if (x % 8 == 0 && y % 8 == 0)
                    sum += v;
            }
        ImgPyramids& p = Access::pyramids(*core);
        // Builds a single one-level pyramid by hand, as these images do not have the calibrated
        // size.
        p.setup(1);
        p.mImgPyrVector[0]->setup(1, 0.5f, true, CamImageId("left"));
        p.mImgPyrVector[0]->setImage(*image);
        EXPECT_EQ(Access::calcImgMean(*core), int(sum * 64 / (s.w * s.h))) << s.w << "x" << s.h;
    }
}

// ------------------------------------------------------------- frame checks

TEST(SensorFusionCore, InputCheckOfFrameSizesAndCameras) {
    auto core = makeCore(kNoMapping);
    ASSERT_TRUE(core);
    // Only the left image is required: a missing right one is accepted, while a right one of the
    // wrong size is refused.
    const struct {
        const char* name;
        bool left, right;
        int rightWidth;
        bool accepted;
        const char* message;
    } table[] = {
        {"both fit", true, true, W, true, nullptr},
        {"right of another size", true, true, 320, false,
         "Input frame size does not match calibration size. Input 320 240, calibration 640 480"},
        {"right missing", true, false, W, true, nullptr},
        {"left missing", false, true, W, false, "Left frame missing--no update"},
    };
    for (const auto& c : table) {
        const Frame frame(1000000000, 50, c.left, c.right, c.rightWidth);
        Access::setupPyramids(*core, frame.pointers());
        LogCapture log;
        int checksum = -1;
        EXPECT_EQ(Access::validateInput(*core, checksum), c.accepted) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name;
        }
    }
    // A left image of another size is refused too, and the update ends there with false.
    Frame frame(1000000000, 50, true, true);
    // Replaces the left image only, so the refusal comes from its size and not from the right one,
    // which still fits.
    frame.left = Frame::make("left", 320, 240, 50, 1000000000);
    Access::setupPyramids(*core, frame.pointers());
    TrackingStatus status;
    LogCapture log;
    // Through the whole update: the refusal has to come back as false, not just be logged.
    EXPECT_FALSE(Access::update(*core, false, status));
    EXPECT_TRUE(log.contains("Input frame size does not match calibration size. Input 320 240"));
}

TEST(SensorFusionCore, InputCheckRefusesMorePyramidsThanCameras) {
    auto core = makeCore(std::string(kNoMapping) + "<Stereo useStereoVIO=\"false\"/>", {"left"});
    ASSERT_TRUE(core);
    const Frame frame(1000000000, 50);
    // Sets the pyramids directly, because two of them for a single camera is the very mismatch
    // wanted here. The assertion after it makes sure that it was really produced.
    Access::pyramids(*core).setImages(frame.pointers(), true, 1);
    ASSERT_EQ(Access::pyramids(*core).numImgPyramids(), 2u);
    LogCapture log;
    int checksum = 0;
    EXPECT_FALSE(Access::validateInput(*core, checksum));
    EXPECT_TRUE(log.contains("cameraFrames.numImgPyramids() == mCameras.size()"));
}

// Only the first and the last pixel of each image enter the checksum.
TEST(SensorFusionCore, ChecksumSeesFirstAndLastPixels) {
    auto core = makeCore(std::string(kNoMapping) + "<Logging validateOnline=\"true\"/>");
    ASSERT_TRUE(core);
    const struct {
        const char* name;
        int x, y;
        bool seen;
    } table[] = {
        {"first pixel", 0, 0, true},
        {"last pixel", W - 1, H - 1, true},
        {"second pixel", 1, 0, false},
        {"end of the first row", W - 1, 0, false},
        {"start of the last row", 0, H - 1, false},
    };
    for (const auto& c : table) {
        Frame frame(1000000000, 50);
        Access::setupPyramids(*core, frame.pointers());
        int checksum = 0;
        ASSERT_TRUE(Access::validateInput(*core, checksum));
        // Two images with two pixels each, all at 50: 200. Any change to one of these four values
        // changes the sum.
        EXPECT_EQ(checksum, 4 * 50);
        EXPECT_EQ(imageChecksum(Access::pyramids(*core)), checksum);
        // Someone else changes the right image during the update.
        frame.right->pixels()[c.y * frame.right->stride() + c.x] = 51;
        LogCapture log;
        Access::validateOutput(*core, checksum);
        EXPECT_EQ(log.contains("VALIDATE_ONLINE: Image data changed/corrupted during update loop!"), c.seen) << c.name;
    }
    // No images give a sum of 0, so an empty set of pyramids needs no special case in the caller.
    EXPECT_EQ(imageChecksum(ImgPyramids()), 0);
}

TEST(SensorFusionCore, SlowUpdatesAreCountedStrictlyAbove30ms) {
    auto core = makeCore(kNoMapping);
    ASSERT_TRUE(core);
    const Frame frame(1000000000, 50);
    Access::setupPyramids(*core, frame.pointers());
    const struct {
        // The two counters overlap: 100.5 ms counts in both, while 100.0 ms counts only as over
        // 30. Both limits are strict, so exactly 30.0 ms counts in neither.
        float ms;
        int more30, more100;
    } table[] = {{30.0f, 0, 0}, {30.1f, 1, 0}, {100.0f, 1, 0}, {100.5f, 1, 1}, {5.0f, 0, 0}};
    for (const auto& c : table) {
        int over30 = 0, over100 = 0, after30 = 0, after100 = 0;
        // The counts carry on from row to row, so each row compares the values before and after
        // its own call instead of expecting absolute numbers.
        Access::slowUpdateCounts(over30, over100);
        Access::stats(*core).timeUpdateTotal = c.ms;
        LogCapture log;
        Access::validateOutput(*core, 0);
        Access::slowUpdateCounts(after30, after100);
        EXPECT_EQ(after30 - over30, c.more30) << c.ms;
        EXPECT_EQ(after100 - over100, c.more100) << c.ms;
        EXPECT_EQ(log.contains("time update total too long : "), c.more30 == 1) << c.ms;
    }
}

AR::CV::Image8 greyImage(int w, int h, uint8_t value) {
    AR::CV::Image8 image(AR::Math::Vec2I(w, h), value);
    // The time stamp reappears as the image's number in the log texts below.
    image.setDataTimestamp(77);
    return image;
}

TEST(SensorFusionCore, BandingTest) {
    const struct {
        const char* name;
        int w, h;
        // A band is a jump in brightness between one row and the next, and it is named after the
        // row before the jump: with 19, rows 0 to 19 are at 10 and rows 20 to 39 at 200.
        int stepRow;  // rows after it are bright; -1: flat
        const char* error;
        const char* statistics;
    } table[] = {
        {"band after row 19", 64, 40, 19, "Banding detected in image 77 on row 19", "maxStepRow=19"},
        {"band after row 0 is not reported", 64, 40, 0, nullptr, "maxStepRow=0"},
        {"flat", 64, 40, -1, nullptr, "mean=10.000000 std=0.000000 maxStepRow=-1"},
        // One row: no samples, mean 0 (no division by zero).
        {"one row", 64, 1, -1, nullptr, "mean=0.000000 std=0.000000 maxStepRow=-1"},
    };
    for (const auto& c : table) {
        AR::CV::Image8 image = greyImage(c.w, c.h, 10);
        if (c.stepRow >= 0)
            for (int y = c.stepRow + 1; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) image.pixels()[y * image.stride() + x] = 200;
        LogCapture log;
        // Camera 0 is logged as LEFT, and the last argument switches on the line with size and
        // statistics.
        validateImage(image, 0, true);
        EXPECT_TRUE(log.contains(std::string("LEFT time 77 size=") + std::to_string(c.w) + "," + std::to_string(c.h)))
            << c.name;
        EXPECT_TRUE(log.contains(c.statistics)) << c.name;
        // A jump after row 0 still appears as maxStepRow=0 in the statistics but raises no error,
        // so the two outputs are checked separately.
        EXPECT_EQ(log.contains("Banding detected"), c.error != nullptr) << c.name;
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error)) << c.name;
        }
    }
    // The threshold follows the strongest row: a weaker band later is not reported.
    AR::CV::Image8 image = greyImage(64, 40, 10);
    // Two bands: after row 10 all 64 columns change, and after row 29 only the first 40 fall back
    // to 10. The second is a clear edge as well, but weaker than the strongest one, which is the
    // one reported.
    for (int y = 11; y < 40; ++y)
        for (int x = 0; x < 64; ++x) image.pixels()[y * image.stride() + x] = y < 30 ? 200 : (x < 40 ? 10 : 200);
    LogCapture log;
    validateImage(image, 1, false);
    EXPECT_TRUE(log.contains("Banding detected in image 77 on row 10"));
    // With the statistics switched off the error is still logged, but the line for the right
    // camera is not.
    EXPECT_FALSE(log.contains("RIGHT"));
}

} // namespace
} // namespace VIO

namespace VIO {
namespace {

// Three stitched heat maps (in-state, map, out-of-state) of both cameras at
// destruction, named from the configured pattern.
TEST(SensorFusionCore, HeatMapsAreSavedAtDestruction) {
    AR::Common::Testing::TempDir dir;
    // The %s is filled in once for each map, which gives the names checked in the loop below.
    const std::string pattern = dir.file("_heat%s.png");
    {
        // The maps are written by the core's destructor, so the core lives in a scope that ends
        // before the files are read. No frame is run: even empty maps have to be saved.
        auto core = makeCore(std::string(kNoMapping) +
                             "<DebugConfig saveFeatureHeatMaps=\"true\" featureHeatMapFilename=\"" + pattern + "\"/>");
        ASSERT_TRUE(core);
    }
    for (const char* name : {"IS", "Map", "OOS"}) {
        AR::CV::Image8 image;
        const std::string file = dir.file(std::string("_heat") + name + ".png");
        ASSERT_TRUE(AR::CV::ImageIO::readPNG(AR::Common::Path(file), image, 1)) << name;
        // The two cameras' maps stand side by side, hence twice the width at one image height.
        EXPECT_EQ(image.width(), 2 * W);
        EXPECT_EQ(image.height(), H);
    }
    {
        // A core without the switch is created and destroyed as well; the count of exactly three
        // files afterwards shows that it wrote nothing into the directory.
        auto core = makeCore(kNoMapping);
        ASSERT_TRUE(core);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 3);
}

} // namespace
} // namespace VIO
