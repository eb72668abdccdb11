// Small stereo frames of a fixed texture and an out-of-state feature seen
// in them, shared by the feature tests.
#pragma once

#include "VIO/OutStateFeature.h"

#include <gtest/gtest.h>

#include <memory>

namespace VIO {
namespace Testing {

inline std::unique_ptr<AR::CV::Image8> texture(const char* cam, int64_t t) {
    auto im = std::make_unique<AR::CV::Image8>(AR::Math::Vec2I(160, 120), static_cast<unsigned char>(0));
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)
            im->pixels()[y * im->bufferSize()(0) + x] = static_cast<unsigned char>((x * 7) ^ (y * 13));
    im->setCamId(AR::CV::CamImageId(cam));
    im->setDataTimestamp(t);
    return im;
}

struct Frame {
    std::unique_ptr<AR::CV::Image8> left = texture("left", 100), right = texture("right", 100);
    VIO::ImgPyramids pyramids;
    Frame() {
        VIO::ImgPtrVector v;
        v.mImages.push_back(left.get());
        v.mImages.push_back(right.get());
        VIO::TaskPerCameraVector tasks;
        tasks.push_back({0, 3, true, true, true});
        tasks.push_back({1, 3, true, true, true});
        pyramids.setImages(v, tasks, false);
    }
};

inline PointWithCov meas(float x, float y, int64_t t, int cam) {
    PointWithCov m{FrameId(t, cam)};
    m.pix = V2(x, y);
    m.cam = V2((x - 80) / 100, (y - 60) / 100);
    m.cov(0, 0) = m.cov(1, 1) = 1e-4f;
    m.cov(0, 1) = m.cov(1, 0) = 0.0f;
    return m;
}

// A feature at 2 m +- 0.2 m seen by camera 0 at the origin.
struct Spawned {
    Frame frame;
    OutStateFeature f;
    Spawned() {
        EXPECT_TRUE(f.init(meas(80, 60, 100, 0), V3(0, 0, 2), DepthEst(2.0f, 0.2f, DepthEst::SET_FROM_STEREO, FrameId(100, 0)),
                           7, frame.pyramids, SE3Pose(), SE3Pose(), 11, nullptr));
    }
    // Marks the feature measured in the given cameras for frame t.
    void track(int64_t t, bool cam0, bool cam1) {
        const bool on[2] = {cam0, cam1};
        for (int c = 0; c < 2; ++c) {
            f.prepareTrackingNewFrame(FrameId(t, c), V2(80, 60), true);
            if (on[c]) {
                PointWithCov m = meas(80.0f + float(t % 7), 60, t, c);
                f.applyNewMeasurementInternal(m, true, false);
            }
        }
    }
};

} // namespace Testing
} // namespace VIO
