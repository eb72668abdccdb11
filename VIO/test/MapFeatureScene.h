// A small world for the map-feature tests: a two-camera pinhole rig (640 x 480,
// f = 400, principal point (320, 240); the right camera 0.1 m to the side and
// turned slightly), a filter state, textured stereo pyramids at time 1000 and
// in-state features made at known world points with an observation taken
// from a known camera position.
#pragma once

#include "VIO/InStateFeature.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "OutStateTestScene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace VIO {
namespace Testing {

constexpr float kFocal = 400.0f;
constexpr float kCx = 320.0f;
constexpr float kCy = 240.0f;
constexpr int64_t kFrameTime = 1000;

inline CamModel::CameraModel<float> pinholeModel() {
    CamModel::CameraModel<float> m;
    m.mSize = {640, 480};
    m.mPrincipalPoint = {kCx, kCy};
    m.mFocalLength = {kFocal, kFocal};
    m.mRadialCoeffs = {0, 0, 0, 0, 0, 0};
    m.mModel = AR::CV::RADIAL_2_PARAMETERS;
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(180);
    testing::internal::GetCapturedStdout();
    return m;
}

// Reference frame into the right camera.
inline SE3Pose rightExtrinsics() { return SE3Pose(rotation(V3(0.0f, 0.05f, 0.02f)), V3(-0.1f, 0.0f, 0.0f)); }

inline Rig makePinholeRig() { return makeRig(pinholeModel(), rightExtrinsics()); }

// The pinhole pixel of a camera-frame point, computed here.
inline V2 pinholePixel(const V3& pc) { return V2(kFocal * pc(0) / pc(2) + kCx, kFocal * pc(1) / pc(2) + kCy); }

// An in-state feature at a world point, observed from cameraPosition, with
// one track per camera measured (tracked) at pixel (100, 100) in frame t.
inline InStateFeature featureAt(int id, const V3& world, const V3& cameraPosition, int64_t t = 500) {
    InStateFeature f;
    f.mId = id;
    f.mSpatialFrame3Dlocation = world;
    Observation obs;
    obs.second = SE3Pose(AR::Math::SO3<float>(), cameraPosition);
    obs.first = obs.second.inverse();
    f.mObservations.push_back(obs);
    PointWithCov m{FrameId(t, 0)};
    m.pix = V2(100.0f, 100.0f);
    m.cam = V2(0.0f, 0.0f);
    m.cov(0, 0) = m.cov(1, 1) = 1e-4f;
    m.cov(0, 1) = m.cov(1, 0) = 0.0f;
    f.mCurrentTrack.init(2, m);
    return f;
}

// Parameters, rig, filter state and the frame's pyramids.
struct MapFeatureWorld {
    SensorFusionParameters params;
    StateManager stateManager;
    Rig rig = makePinholeRig();
    StereoFrame frame;

    MapFeatureWorld() {
        stateManager.setParameters(&params, &rig);
        stateManager.getState().init(params);
    }
};

} // namespace Testing
} // namespace VIO
