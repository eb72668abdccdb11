// A generated sequence streamed into the library through the remote-call
// client as the phone's service streams it, the pose records turned back into
// the end-to-end harness's frame results.
#pragma once

#include "ClientRecords.h"
#include "EndToEnd.h"
#include "remote_clients.h"
#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace EntryTesting {

namespace wire = remote_call::wire;
using VIO::EndToEnd::FrameResult;

// Streams a sequence as the service does: the IMU pairs since the last frame
// in one imuupdate call, then the stereo pair in one cameraupdate call.
class RemoteFeeder : public VIO::EndToEnd::PairFeeder {
public:
    explicit RemoteFeeder(VIO::EndToEnd::Run& run)
        : PairFeeder(run), mTransport(tracker_6dof_skel_handle_invoke), mClient(mTransport) {}
    ~RemoteFeeder() override {
        int32_t ok = 0;
        mClient.deinit(&ok);
    }
    RemoteFeeder(const RemoteFeeder&) = delete;
    RemoteFeeder& operator=(const RemoteFeeder&) = delete;

    // 0: never. suspend_tracking before the first frame at or after
    // suspendFromNs, resume_tracking before the first at or after resumeAtNs;
    // their answers go to the run.
    int64_t suspendFromNs = 0, resumeAtNs = 0;
    // tracker_status of every frame's record (2 while suspended).
    std::vector<int32_t> statuses;

    // Called after every cameraupdate with what it returned, on the feeding
    // thread: a scenario's own calls between frames (anchors).
    std::function<void(const FrameResult&)> afterFrame;

    remote_call::Tracker6dofClient& client() { return mClient; }

    int32_t init(const std::string& config, const std::string& device) {
        uint8_t ids[2 * wire::kCameraId] = {};
        std::strcpy(reinterpret_cast<char*>(ids), "cam0");
        std::strcpy(reinterpret_cast<char*>(ids) + wire::kCameraId, "cam1");
        int32_t ok = -1;
        EXPECT_EQ(mClient.device_init(&ok, config.data(), uint32_t(config.size()), device.data(),
                                      uint32_t(device.size()), ids, 2),
                  0);
        return ok;
    }

protected:
    void sample(const AR::SceneGen::ImuSample& s) override { mImu.push_back(s); }

    void pair(int64_t tNs, AR::CV::Image8 (&pair)[2]) override {
        if (!mImu.empty()) {
            std::vector<uint8_t> records(mImu.size() * 2 * wire::kSensorData);
            for (size_t i = 0; i < mImu.size(); ++i) {
                putSensorRecord(records.data() + (2 * i) * wire::kSensorData, mImu[i].tNs,
                                                      mImu[i].gyro, 1);
                putSensorRecord(records.data() + (2 * i + 1) * wire::kSensorData,
                                                      mImu[i].tNs, mImu[i].accel, 0);
            }
            uint8_t pose[wire::kPose] = {};
            int32_t ok = -1;
            EXPECT_EQ(mClient.imuupdate(&ok, records.data(), uint32_t(records.size() / wire::kSensorData), pose),
                      0);
            mImu.clear();
        }
        int32_t answer = 0;
        if (suspendFromNs && tNs >= suspendFromNs) {
            suspendFromNs = 0;
            EXPECT_EQ(mClient.suspend_tracking(&answer), 0);
            mRun.suspendAnswer = answer == 1;
        }
        if (resumeAtNs && tNs >= resumeAtNs) {
            resumeAtNs = 0;
            EXPECT_EQ(mClient.resume_tracking(&answer), 0);
            mRun.resumeAnswer = answer == 1;
        }
        remote_call::ClientImage images[2];
        for (int c = 0; c < 2; ++c)
            fillClientImage(images[c], pair[c], tNs, c);
        uint8_t pose[wire::kPose] = {};
        int32_t ok = -1;
        FrameResult r;
        r.tNs = tNs;
        const auto start = std::chrono::steady_clock::now();
        const int rc = mClient.cameraupdate(&ok, tNs, images, 2, pose);
        r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The record as tracker_6dof_pose lays it out: row-major rotation,
        // translation, quality, status, failure bits.
        r.returned = rc == 0 && ok == 1;
        r.poseValid = floatAt(pose + 48) == 1.0f;
        r.failBits = remote_call::getLE32(pose + 56);
        statuses.push_back(int32_t(remote_call::getLE32(pose + 52)));
        AR::SceneGen::Mat3 R;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                R(i, j) = floatAt(pose + 4 * (3 * i + j));
        r.pose = VIO::EndToEnd::SE3d(AR::Math::SO3<double>(R, AR::Math::detail::NoEnforce()),
                                     AR::SceneGen::Vec3(floatAt(pose + 36), floatAt(pose + 40), floatAt(pose + 44)));
        mRun.frames.push_back(r);
        if (afterFrame) afterFrame(mRun.frames.back());
    }

private:
    static float floatAt(const uint8_t* p) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }

    remote_call::Loopback mTransport;
    remote_call::Tracker6dofClient mClient;
    std::vector<AR::SceneGen::ImuSample> mImu;
};

} // namespace EntryTesting
