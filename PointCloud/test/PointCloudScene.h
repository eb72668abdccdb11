// Test support of the point-cloud tests: a rendered rectified pair (10 cm
// baseline) looking at a textured plane 2 m in front of camera 0, its device
// calibration with camera-to-body taken from the rig, configurations in a
// scratch folder, and frames fed with a pose that puts the world at camera 0.
#pragma once

#include "AR/Common/ConfigNode.h"
#include "Common/VIO/ImgPyramids.h"
#include "StereoScene.h"
#include "TempDir.h"
#include "VIO/CalibrationResult.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace PointCloudTesting {

constexpr double kPlaneDepth = 2.0;
// Frame k is taken at (k + 1) / 2 s: exact in float and in the log.
inline int64_t frameTime(int k) { return int64_t(k + 1) * 500000000; }

struct RenderedPair {
    VIO::Testing::StereoScene stereo;
    VIO::CalibrationResult calibration;
    std::vector<AR::CV::CamImageId> camIds;
    AR::Math::SE3<float> pose;  // body in the world, so that the world is camera 0

    explicit RenderedPair(int width = 640) {
        stereo.config.width = width;
        testing::internal::CaptureStdout();
        const bool built = stereo.build(kPlaneDepth);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(built);
        calibration.setCameraCalibration(stereo.frig);
        // Camera-to-body from the rig's body-to-camera-0 transform.
        const AR::Math::SE3<double> camToBody = AR::SceneGen::bodyToCamera(stereo.config, stereo.rig, 0).inverse();
        VIO::IMUCalibration imu;
        // The generator's rig has camera 0 axis-aligned with the body: ombc stays 0.
        const auto& r = camToBody.rotation().matrix();
        EXPECT_NEAR(r(0, 0) + r(1, 1) + r(2, 2), 3.0, 1e-12);
        imu.tbc = AR::Math::Vec3F(float(camToBody.translation()[0]), float(camToBody.translation()[1]),
                                  float(camToBody.translation()[2]));
        calibration.setImuCalibration(imu);
        pose = AR::Math::SE3<float>(camToBody.inverse());
        for (uint32_t c = 0; c < 2; ++c) camIds.push_back(stereo.frig[c].getCamId());
    }

    // The frame's two images (they must outlive the hand-over's pyramid build).
    struct Frame {
        AR::CV::Image8 images[2];
        VIO::CamImageMap map;
    };
    std::unique_ptr<Frame> frame(int k) const {
        auto f = std::make_unique<Frame>();
        for (int c = 0; c < 2; ++c) {
            f->images[c] = stereo.frames[c].image;
            f->images[c].setCamId(camIds[size_t(c)]);
            f->images[c].setDataTimestamp(frameTime(k));
            f->map.addImage(&f->images[c]);
        }
        return f;
    }

    static const RenderedPair& get() {
        static const RenderedPair pair;
        return pair;
    }
};

// "<Root>" with the tracker section and a "PointCloud" node holding inner.
inline bool makeConfig(AR::Common::ConfigNode& root, const std::string& inner, const std::string& sfConfig = "<SFConfig/>") {
    testing::internal::CaptureStdout();
    const bool ok = root.setFromXMLString(("<Root>" + sfConfig + "<PointCloud>" + inner + "</PointCloud></Root>").c_str());
    testing::internal::GetCapturedStdout();
    return ok;
}

inline std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Holds the worker inside a frame: the voxel file that the frame writes at
// VERBOSE with debug logging is made a FIFO, whose opening for writing blocks
// until release() opens it for reading.
class WorkerGate {
public:
    explicit WorkerGate(std::string path) : mPath(std::move(path)) { EXPECT_EQ(mkfifo(mPath.c_str(), 0600), 0); }
    ~WorkerGate() { release(); }
    // Lets the worker write the file and waits until it has closed it; gives
    // up after about 10 s so that a failing test does not hang.
    void release() {
        if (mReleased) return;
        mReleased = true;
        const int fd = open(mPath.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return;
        bool seen = false;
        char buffer[4096];
        for (int i = 0; i < 2000; ++i) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n > 0) {
                seen = true;
                continue;
            }
            if (n == 0 && seen) break;  // the writer has closed the file
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(fd);
    }

private:
    std::string mPath;
    bool mReleased = false;
};

// Polls until pred holds (at most about 10 s, then false).
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace PointCloudTesting
