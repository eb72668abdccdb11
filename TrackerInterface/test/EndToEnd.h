// A synthetic recording run through a tracker back-end the way the head-tracker
// front drives it: every IMU pair into imuUpdate, every stereo pair into
// cameraUpdate, nothing held but the current pair. Records what came back and
// turns it into accuracy figures against the generator's ground truth. Shared
// by the end-to-end test and the back-end benchmark.
#pragma once

#include "AR/Common/ConfigNode.h"
#include "AR/SceneGen/Metrics.h"
#include "AR/SceneGen/Sequence.h"
#include "Sanitizers.h"
#include "TrackerInterface/HeadTrackerInterface.h"
#include "VIO/CalibrationResult.h"
#include "nubo_test.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace VIO {
namespace EndToEnd {

using SE3d = AR::Math::SE3<double>;

// The phone's DSP has two vector units for the patch matcher; the host
// stand-in starts with none. Present while the object lives.
struct VectorUnits {
    VectorUnits() { nubo_test_set_kpe_units(2); }
    ~VectorUnits() { nubo_test_set_kpe_units(0); }
};

// The device calibration of a sequence, from the XML the rig's saver writes.
struct Device {
    std::string xml;
    AR::Common::ConfigNode node;
    CalibrationResult calibration;
    std::vector<AR::CV::CamImageId> camIds;

    bool load(const AR::SceneGen::SequenceConfig& config) {
        AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
        if (!AR::SceneGen::makeRig(config.rig, rig))
            return false;
        xml = AR::SceneGen::deviceXml(rig, config.rig.bodyToCam0);
        if (!node.setFromXMLString(xml.c_str()) || !calibration.loadCalibration(node))
            return false;
        camIds.clear();
        for (uint32_t i = 0; i < calibration.getCameraCalibration().size(); ++i)
            camIds.push_back(calibration.getCameraCalibration()[i].getCamId());
        return camIds.size() == 2;
    }
    TrackerInterface::CamIdView camIdView() const { return {camIds.data(), uint32_t(camIds.size())}; }
};

struct FrameResult {
    int64_t tNs = 0;
    bool returned = false;
    bool poseValid = false;
    uint32_t failBits = 0;
    SE3d pose;
    double ms = 0.0; // time spent in cameraUpdate
};

struct ImuResult {
    int64_t tNs = 0; // the sample's stamp
    bool returned = false;
    SE3d pose;
};

struct Run {
    std::vector<FrameResult> frames;
    std::vector<ImuResult> imu;
    std::vector<AR::SceneGen::StampedPose> truth;
    bool suspendAnswer = false, resumeAnswer = false;
};

// Turns what the generator streams into what the front hands over: every IMU
// sample as it comes, and a stereo pair once the IMU has passed its stamp (the
// front sees the IMU ahead of the camera, which comes with latency) or when
// the next pair arrives first (an IMU gap). Ground truth goes into the run.
class PairFeeder : public AR::SceneGen::SequenceSink {
public:
    explicit PairFeeder(Run& run) : mRun(run) {}

    bool frame(int camera, int64_t tNs, const AR::CV::Image8& image) override {
        if (camera == 0) {
            deliver();
            mLeftStamp = tNs;
        } else if (tNs != mLeftStamp) {
            return false;
        }
        mImages[camera] = image;
        mPending = camera == 1;
        return true;
    }

    bool imu(const AR::SceneGen::ImuSample& s) override {
        sample(s);
        if (mPending && s.tNs > mLeftStamp)
            deliver();
        return true;
    }

    bool groundTruth(const AR::SceneGen::GroundTruthState& g) override {
        mRun.truth.push_back({g.tNs, g.worldFromBody});
        return true;
    }

    // Hands over the last pair; call at the end of the sequence.
    void finish() { deliver(); }

protected:
    virtual void sample(const AR::SceneGen::ImuSample& s) = 0;
    virtual void pair(int64_t tNs, AR::CV::Image8 (&images)[2]) = 0;

    Run& mRun;

private:
    void deliver() {
        if (!mPending)
            return;
        mPending = false;
        pair(mLeftStamp, mImages);
    }

    AR::CV::Image8 mImages[2];
    int64_t mLeftStamp = -1;
    bool mPending = false;
};

// Drives the back-end as the generator streams. suspendFromNs/resumeAtNs
// (0: never) call suspendTracking before the first frame at or after the
// first and resumeTracking before the first frame at or after the second.
class Feeder : public PairFeeder {
public:
    Feeder(TrackerInterface::HeadTrackerInterface& tracker, const Device& device, Run& run)
        : PairFeeder(run), mTracker(tracker), mDevice(device) {}

    int64_t suspendFromNs = 0, resumeAtNs = 0;
    // Called after every cameraUpdate with what it returned (the back-end's
    // state is then the one of that frame).
    std::function<void(const FrameResult&)> afterFrame;

    static SE3d toDouble(const AR::Math::SE3<float>& p) {
        const auto& t = p.translation();
        return SE3d(AR::Math::SO3<double>(toDouble(p.rotation().matrix()), AR::Math::detail::NoEnforce()),
                    AR::SceneGen::Vec3(t[0], t[1], t[2]));
    }

protected:
    void sample(const AR::SceneGen::ImuSample& s) override {
        TrackerInterface::Measurement gyro, accel;
        gyro.timeStamp = accel.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(s.tNs));
        gyro.type = AR::Common::SENSOR_GYRO;
        accel.type = AR::Common::SENSOR_ACCELEROMETER;
        gyro.x = float(s.gyro[0]), gyro.y = float(s.gyro[1]), gyro.z = float(s.gyro[2]);
        accel.x = float(s.accel[0]), accel.y = float(s.accel[1]), accel.z = float(s.accel[2]);
        HRpose pose;
        ImuResult r;
        r.tNs = s.tNs;
        r.returned = mTracker.imuUpdate(gyro, accel, pose);
        r.pose = SE3d(AR::Math::SO3<double>(toDouble(pose.Rsb.matrix()), AR::Math::detail::NoEnforce()),
                      AR::SceneGen::Vec3(pose.Tsb[0], pose.Tsb[1], pose.Tsb[2]));
        mRun.imu.push_back(r);
    }

    void pair(int64_t tNs, AR::CV::Image8 (&pair)[2]) override {
        for (size_t c = 0; c < 2; ++c) {
            pair[c].setCamId(mDevice.camIds[c]);
            pair[c].setDataTimestamp(tNs);
        }
        controlSuspension(tNs);
        CamImageMap images;
        images.addImage(&pair[0]);
        images.addImage(&pair[1]);
        TrackingStatus status;
        FrameResult r;
        r.tNs = tNs;
        const auto start = std::chrono::steady_clock::now();
        r.returned = mTracker.cameraUpdate(images, status);
        r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        r.poseValid = status.quality.pose_valid;
        r.failBits = status.quality.failStatus.bits;
        r.pose = toDouble(status.pose);
        mRun.frames.push_back(r);
        if (afterFrame)
            afterFrame(r);
    }

private:
    static AR::SceneGen::Mat3 toDouble(const AR::Math::Matrix<float, 3, 3>& m) {
        AR::SceneGen::Mat3 d;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                d(i, j) = m(i, j);
        return d;
    }

    void controlSuspension(int64_t tNs) {
        TrackingStatus::TrackingQuality q;
        if (suspendFromNs > 0 && !mSuspendDone && tNs >= suspendFromNs) {
            mSuspendDone = true;
            mRun.suspendAnswer = mTracker.suspendTracking(q);
        }
        if (resumeAtNs > 0 && !mResumeDone && tNs >= resumeAtNs) {
            mResumeDone = true;
            mRun.resumeAnswer = mTracker.resumeTracking(q);
        }
    }

    TrackerInterface::HeadTrackerInterface& mTracker;
    const Device& mDevice;
    bool mSuspendDone = false, mResumeDone = false;
};

// Accuracy of a run from fromNs on (the frames before, such as the still
// start, are left out): frame poses with pose_valid, IMU-rate poses that
// imuUpdate reported valid.
struct Figures {
    size_t validFrames = 0;
    AR::SceneGen::TrajectoryErrors trajectory;
    AR::SceneGen::ImuRateErrors imuRate;
    bool trajectoryOk = false, imuRateOk = false;
    double medianMs = 0.0, p95Ms = 0.0, maxMs = 0.0;
};

inline Figures evaluate(const Run& run, int64_t fromNs) {
    Figures f;
    std::vector<AR::SceneGen::StampedPose> frames, imu;
    std::vector<double> ms;
    for (const FrameResult& r : run.frames) {
        ms.push_back(r.ms);
        if (r.returned && r.poseValid && r.tNs >= fromNs)
            frames.push_back({r.tNs, r.pose});
    }
    for (const ImuResult& r : run.imu)
        if (r.returned && r.tNs >= fromNs)
            imu.push_back({r.tNs, r.pose});
    f.validFrames = frames.size();
    // Truth rows are 5 ms apart; a frame between two rows is always paired.
    f.trajectoryOk = AR::SceneGen::evaluateTrajectory(frames, run.truth, 1.0, 10000000, f.trajectory);
    f.imuRateOk = AR::SceneGen::evaluateImuRatePoses(imu, run.truth, 10000000, f.imuRate);
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        f.medianMs = ms[ms.size() / 2];
        f.p95Ms = ms[std::min(ms.size() - 1, size_t(0.95 * double(ms.size())))];
        f.maxMs = ms.back();
    }
    return f;
}

// The generator's default motion, noisy, without supersampling.
inline AR::SceneGen::SequenceConfig noisySequence(double seconds) {
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = seconds;
    c.variant = AR::SceneGen::Variant::Noisy;
    c.supersample = 1;
    return c;
}

// The back-end configuration of these runs: slice mapping and the relocaliser
// off, so that they measure the filter alone; extra holds further SFConfig
// elements (a later element of the same name wins).
inline std::string configXml(const std::string& extra) {
    return "<Config><SFConfig><SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/>" + extra +
           "</SFConfig></Config>";
}

} // namespace EndToEnd
} // namespace VIO
