// Fixtures for the slice-feature and SLAM-mapper adapter tests: a 640 x 480
// rig (radial model of CV's tests, optionally with tangential terms or as a
// pure pinhole), slice records of map points at chosen positions and the
// pyramids of a stereo frame.
#pragma once

#include "VIO/IVIOMapping.h"
#include "VIO/SliceFeature.h"

#include "../../CV/test/Camera/TestCameraModel.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/Image.h"

#include <gtest/gtest.h>

#include <memory>

namespace VIO {
namespace Testing {

using SliceRig = AR::CV::FullStereoCameraCalibration<float>;

struct SliceRigOptions {
    int numCameras = 2;
    bool pinhole = false;
    float p1 = 0.0f, p2 = 0.0f;  // tangential terms
    float fx = 400.0f;
    SE3Pose rightExtrinsics{AR::Math::SO3<float>(), V3(-0.1f, 0.0f, 0.0f)};
};

inline SliceRig makeSliceRig(const SliceRigOptions& o = SliceRigOptions()) {
    SliceRig rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    CamModel::CameraModel<float> model = AR::CV::Testing::makeRadialModel(o.fx, o.fx);
    if (o.pinhole) {
        model.mRadialCoeffs = {0, 0, 0, 0, 0, 0};
        model.mModel = AR::CV::LINEAR;
    }
    model.mTangentialCoeffs = {o.p1, o.p2};
    testing::internal::CaptureStdout();
    model.setupValidDistortionRange(180);
    const char* names[2] = {"left", "right"};
    for (int c = 0; c < o.numCameras; ++c) {
        AR::CV::FullCamera<float> cam{AR::CV::CamImageId(names[c % 2])};
        cam.init(model, c == 0 ? SE3Pose() : o.rightExtrinsics, AR::CV::CamImageId(names[c % 2]), false, 0,
                 CaptureDetails{}, 0);
        rig.push_back(cam);
    }
    testing::internal::GetCapturedStdout();
    return rig;
}

// One map point of a slice at a world position.
inline SLAMMapPointData makeMapPoint(int id, const V3& pos, const V3& viewDirection = V3(0.0f, 0.0f, -1.0f)) {
    SLAMMapPointData p;
    p.id = id;
    p.pos3D = pos;
    p.viewDirection = viewDirection;
    p.numBundleAdjustedObservations = 7;
    return p;
}

// The pyramids of a 640 x 480 frame at time t (one level per camera).
struct SliceFrame {
    std::unique_ptr<AR::CV::Image8> images[2];
    ImgPyramids pyramids;
    SliceFrame(int64_t t, int numCameras, int width = 640, int height = 480) {
        ImgPtrVector v;
        TaskPerCameraVector tasks;
        const char* names[2] = {"left", "right"};
        for (int c = 0; c < numCameras; ++c) {
            images[c] = std::make_unique<AR::CV::Image8>(AR::Math::Vec2I(width, height), (unsigned char)(100 + c));
            images[c]->setCamId(AR::CV::CamImageId(names[c]));
            images[c]->setDataTimestamp(t);
            v.mImages.push_back(images[c].get());
            tasks.push_back({c, 1, true, true, true});
        }
        pyramids.setImages(v, tasks, true);
    }
};

} // namespace Testing
} // namespace VIO
