// The relocaliser back-end ("NewRelocator_MapTracker") end to end at the
// remote-call surface: device_init selects it through the configuration, the
// rendered recording of the relocaliser's data set streams in as the replay
// driver sends it (IMU pairs, then each stereo pair), and after deinit the
// estimator's statistics rows hold the relocalised poses of frames 0, 30, 60
// and 90, which must lie near the recording's truth.
#include "AR/Common/Logger.h"
#include "ClientRecords.h"
#include "AR/SceneGen/Rig.h"
#include "AR/SceneGen/Sequence.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "dsp_sdk_test.h"
#include "nubo_test.h"
#include "remote_clients.h"
#include "tracker_6dof.h"

#include "RelocData/Dataset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using AR::Common::Testing::TempDir;
using remote_call::ClientImage;
namespace wire = remote_call::wire;

// Drives the tracker through its in-process remote-call client and judges it by the CSV file it
// leaves behind. The configuration text goes into run, which initialises the device, streams the
// sequence, deinitialises and only then reads the file into an Outcome for the tests to check.
// Output files are opened by relative name, so each test enters a ScratchFolder before calling
// run. The truth is rendered again from the same data set and matched to the rows by position.
const std::string kVectors = NEWRELOCATOR_TEST_VECTORS;

// The strings are spliced into attribute values unescaped, so they must hold no quote, ampersand
// or angle bracket. The vocabulary is a file name below kVectors.
std::string config(const std::string& descriptor, const std::string& vocabulary) {
    return "<Config><NewRelocator><MapTracker enabled=\"true\" descriptor=\"" + descriptor + "\" mapPath=\"" +
           kVectors + "/\"/><HKMeans initFile=\"" + kVectors + "/" + vocabulary +
           "\"/><QZWDetNetHardNetExtractor rootFolder=\"" + kVectors +
           "/QZWDetNetHardNet\"/></NewRelocator><Test data=\"/recordings/relocset\"/></Config>";
}

// Streams a recording into the client: each frame's IMU samples (up to and
// including the first after it), then the pair.
class Streamer : public AR::SceneGen::SequenceSink {
public:
    explicit Streamer(remote_call::Tracker6dofClient& client) : mClient(client) {}

    // Camera 0 is only stored; camera 1 triggers the send. Camera 0 must therefore arrive first
    // for each instant, or the pair would carry its previous image.
    bool frame(int camera, int64_t tNs, const AR::CV::Image8& image) override {
        mImages[camera] = image;
        if (camera == 1)
            send(tNs);
        return true;
    }
    bool imu(const AR::SceneGen::ImuSample& s) override {
        mImu.push_back(s);
        return true;
    }
    bool groundTruth(const AR::SceneGen::GroundTruthState&) override { return true; }

    // An answer is counted when the call itself returns 0, whatever the tracker reports in ok or
    // the pose.
    size_t framesSent = 0, framesAnswered = 0;

private:
    void send(int64_t tNs) {
        if (!mImu.empty()) {
            // Each sample becomes two records with one time stamp, gyroscope first, then
            // accelerometer. Three samples give six records, and sample 2 starts at record 4. The
            // call below is told the number of records, not bytes.
            std::vector<uint8_t> records(mImu.size() * 2 * wire::kSensorData);
            for (size_t i = 0; i < mImu.size(); ++i) {
                uint8_t* at = records.data() + 2 * i * wire::kSensorData;
                EntryTesting::putSensorRecord(at, mImu[i].tNs, mImu[i].gyro, 1);
                EntryTesting::putSensorRecord(at + wire::kSensorData, mImu[i].tNs, mImu[i].accel, 0);
            }
            uint8_t pose[wire::kPose] = {};
            int32_t ok = -1;
            EXPECT_EQ(mClient.imuupdate(&ok, records.data(), uint32_t(records.size() / wire::kSensorData), pose), 0);
            // Without this the next frame would send the same samples again.
            mImu.clear();
        }
        ClientImage images[2];
        for (int c = 0; c < 2; ++c) {
            EntryTesting::fillClientImage(images[c], mImages[c], tNs, c);
        }
        uint8_t pose[wire::kPose] = {};
        int32_t ok = -1;
        ++framesSent;
        if (mClient.cameraupdate(&ok, tNs, images, 2, pose) == 0)
            ++framesAnswered;
    }

    remote_call::Tracker6dofClient& mClient;
    AR::CV::Image8 mImages[2];
    std::vector<AR::SceneGen::ImuSample> mImu;
};

struct Outcome {
    bool initialised = false;
    std::string version;
    size_t framesSent = 0, framesAnswered = 0;
    std::vector<std::string> rows; // the statistics rows after the header
    std::string header;
};

// One device initialisation with the configuration, the whole recording, deinit.
Outcome run(const std::string& xml) {
    Outcome r;
    const RelocData::Dataset d = RelocData::defaultDataset();
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    EXPECT_TRUE(AR::SceneGen::makeRig(d.sequence.rig, rig));
    // The device text comes from the same rig settings that render the images, so calibration and
    // pixels agree.
    const std::string device = AR::SceneGen::deviceXml(rig, d.sequence.rig.bodyToCam0);
    remote_call::Loopback transport(tracker_6dof_skel_handle_invoke);
    remote_call::Tracker6dofClient client(transport);
    // This and the log settings below are process-wide and are put back after deinit. The checks
    // in between are EXPECTs, so a failed one still reaches that restoration.
    nubo_test_set_kpe_units(2);
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    dsp_sdk_test::setMinLevel(1000);
    // Two fixed-width, zero-filled slots: the second name starts at kCameraId, and the zeros after
    // each name fill its slot.
    uint8_t ids[2 * wire::kCameraId] = {};
    std::strcpy(reinterpret_cast<char*>(ids), "cam0");
    std::strcpy(reinterpret_cast<char*>(ids) + wire::kCameraId, "cam1");
    int32_t ok = -1;
    EXPECT_EQ(client.device_init(&ok, xml.data(), uint32_t(xml.size()), device.data(), uint32_t(device.size()), ids, 2),
              0);
    // The call's return value and the tracker's verdict are separate: a refused configuration
    // still returns 0 and shows only in ok, which starts at -1 so that an unwritten answer does
    // not pass for success.
    r.initialised = ok == 1;
    char version[128] = {};
    int32_t got = -1;
    if (client.get_version(&got, nullptr, 0, version, sizeof version) == 0)
        r.version = version;
    if (r.initialised) {
        Streamer streamer(client);
        EXPECT_TRUE(AR::SceneGen::generateSequence(d.sequence, streamer));
        r.framesSent = streamer.framesSent;
        r.framesAnswered = streamer.framesAnswered;
    }
    int32_t done = 0;
    client.deinit(&done);
    AR::Common::Testing::resetLogger();
    dsp_sdk_test::setMinLevel(0);
    nubo_test_set_kpe_units(0);
    // If the file does not exist, both reads fail quietly and leave header and rows empty, which
    // is what the refused back-end's test expects.
    std::ifstream in("relposeest_Frames.csv");
    std::getline(in, r.header);
    for (std::string line; std::getline(in, line);)
        r.rows.push_back(line);
    return r;
}

// The field under a column of a statistics row.
std::string field(const std::string& header, const std::string& row, const std::string& name) {
    std::vector<std::string> names, fields;
    // One loop splits both lines at the commas. An empty cell in the middle is kept as an empty
    // string, so later columns stay aligned.
    for (auto* out : {&names, &fields}) {
        std::istringstream in(out == &names ? header : row);
        for (std::string f; std::getline(in, f, ',');)
            out->push_back(f);
    }
    // Stops at the shorter list, so a missing column or a cut-off row yields an empty string. With
    // header "a,b" and row "1,2", the name "b" gives "2".
    for (size_t i = 0; i < names.size() && i < fields.size(); ++i)
        if (names[i] == name)
            return fields[i];
    return "";
}

// Changes the working directory of the whole process while it lives. The destructor body leaves
// the folder before mDir is destroyed, and stays put if the old path could not be read.
class ScratchFolder {
public:
    ScratchFolder() {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer))
            mOld = buffer;
        EXPECT_EQ(chdir(mDir.path().c_str()), 0);
    }
    ~ScratchFolder() {
        if (!mOld.empty() && chdir(mOld.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << mOld;
    }

private:
    TempDir mDir;
    std::string mOld;
};

// Clean runs relocalise every row within 1.5 cm and 0.008 rad of the truth;
// without the undistortion of the query pixels the error passes 5 cm.
void expectRelocalised(const Outcome& r) {
    const RelocData::Dataset d = RelocData::defaultDataset();
    std::vector<RelocData::Frame> frames;
    ASSERT_TRUE(RelocData::renderFrames(d, [](int k) { return k % 30 == 0; }, frames));
    // Must stop here on a mismatch, since the loop indexes the rows by frame position.
    ASSERT_EQ(r.rows.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(field(r.header, r.rows[i], "ransac_success"), "1") << "frame " << frames[i].index;
        // The cell holds six space-separated numbers, the logarithm of the camera-from-world
        // transform, which exp turns back into a pose.
        std::istringstream text(field(r.header, r.rows[i], "pose0"));
        AR::Math::Vector<double, 6> xi;
        for (int k = 0; k < 6; ++k)
            text >> xi[k];
        const AR::Math::SE3<double> found = AR::Math::SE3<double>::exp(xi);
        const AR::Math::SE3<double> error = found * frames[i].cameraFromWorld.inverse();
        AR::Math::Vector<double, 3> axis;
        double angle = 0.0;
        AR::Math::matrix2AxisAngle(error.rotation().matrix(), axis, angle);
        // The translations are subtracted directly because the translation of error also contains
        // the rotation error times the distance: 0.02 rad at 1 m from the origin would add about 2
        // cm.
        const auto dt = found.translation() - frames[i].cameraFromWorld.translation();
        // The 3 cm limit is twice the error of a clean run, yet below the 5 cm that missing
        // undistortion causes.
        EXPECT_LT(std::sqrt(dt[0] * dt[0] + dt[1] * dt[1] + dt[2] * dt[2]), 0.03) << "frame " << frames[i].index;
        EXPECT_LT(angle, 0.015) << "frame " << frames[i].index;
    }
}

TEST(NewRelocatorEndToEnd, DeviceInitSelectsTheBackendAndFramesRelocalise) {
    ScratchFolder scratch;
    const Outcome r = run(config("QSD4", "hk_trained_qsd4.bin"));
    ASSERT_TRUE(r.initialised);
    EXPECT_NE(r.version.find("NewRelocator_MapTracker"), std::string::npos) << r.version;
    EXPECT_EQ(r.framesSent, 120u);
    EXPECT_EQ(r.framesAnswered, 120u);
    expectRelocalised(r);
    // The vocabulary with the map indexed in it.
    EXPECT_TRUE(std::ifstream("hk_with_map.bin").good());
}

TEST(NewRelocatorEndToEnd, PrecomputedFeaturesRelocaliseToo) {
    ScratchFolder scratch;
    const Outcome r = run(config("DLNET", "hk_trained_dlnet.bin"));
    ASSERT_TRUE(r.initialised);
    expectRelocalised(r);
}

// SIFT is the only change from the first test's configuration, so the refusal comes from the
// descriptor. Nothing is streamed after it, and the fresh folder rules out rows from an earlier
// run.
TEST(NewRelocatorEndToEnd, RefusedBackendFailsTheDeviceInit) {
    ScratchFolder scratch;
    const Outcome r = run(config("SIFT", "hk_trained_qsd4.bin"));
    EXPECT_FALSE(r.initialised);
    EXPECT_TRUE(r.rows.empty());
}

} // namespace
