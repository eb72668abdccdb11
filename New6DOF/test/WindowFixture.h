// Test support for the sliding-window optimiser: a map component on the
// generator's stereo rig (fx 512, undistorted) whose keyframes follow an
// analytic motion, map features at known positions observed exactly in every
// camera that sees them, and the IMU constraints between consecutive
// keyframes from that motion's samples. The rig reference frame is the IMU
// body frame.
#pragma once

#include "IMUFixture.h"
#include "MapFixture.h"

#include "New6DOF/SWBAOptimizer.h"

#include <random>
#include <vector>

namespace New6DOF {
namespace Testing {

// Slow, smooth motion that keeps a field of points in view for seconds.
inline Motion gentleMotion() {
    Motion m;
    m.axis = V3d(0.0, 1.0, 0.0);
    m.theta = [](double t) { return 0.1 * std::sin(0.8 * t); };
    m.thetaRate = [](double t) { return 0.08 * std::cos(0.8 * t); };
    m.p = [](double t) { return V3d(0.2 * std::sin(0.9 * t), 0.1 * std::sin(1.7 * t), 0.1 * std::cos(0.6 * t)); };
    m.v = [](double t) {
        return V3d(0.18 * std::cos(0.9 * t), 0.17 * std::cos(1.7 * t), -0.06 * std::sin(0.6 * t));
    };
    m.a = [](double t) {
        return V3d(-0.162 * std::sin(0.9 * t), -0.289 * std::sin(1.7 * t), -0.036 * std::cos(0.6 * t));
    };
    return m;
}

struct WindowFixture {
    static constexpr float kSqrtInfo = 500.0f;

    explicit WindowFixture(int numKeyframes, int numPoints = 200, double dt = 0.1, double t0 = 1.0,
                           const V3& accelBias = V3(0, 0, 0), const V3& gyroBias = V3(0, 0, 0), double rate = 1000.0,
                           int64_t firstFeatureId = 1)
        : motion(gentleMotion()), comp(std::make_shared<MapComponent>(1, IMUParams<SFType>(), rig.params)) {
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> ux(-1.5, 1.5), uy(-1.0, 1.0), uz(2.0, 5.0);
        for (int k = 0; k < numKeyframes; ++k) times.push_back(t0 + dt * k);
        for (double t : times) {
            auto kf = std::make_shared<Keyframe>(ns(t));
            kf->pose_s = motion.pose(t);
            kf->velocity_s = motion.velocity(t);
            comp->keyframes[kf->getTimeStamp()] = kf;
        }
        for (int i = 0; i < numPoints; ++i) {
            const V3 X(V3d(ux(rng), uy(rng), uz(rng)));
            truth.push_back(X);
            auto f = std::make_shared<MapFeature>(firstFeatureId + i, X, nullptr);
            for (const auto& entry : comp->keyframes) observe(f, entry.second, X);
            features.push_back(f);
        }
        comp->fixedPositionConstraint.pose = motion.pose(times.front());
        for (size_t k = 0; k + 1 < times.size(); ++k) {
            const IMUConstraintPtr c = rig.constraint(motion, times[k], times[k + 1], rate, comp->imuParams,
                                                      rig.params.imuParamSet, 0.0, accelBias, gyroBias);
            keyframe(k)->laterConstraint = c;
            keyframe(k + 1)->earlierConstraint = c;
        }
    }

    KeyframePtr keyframe(size_t k) const { return comp->keyframes.at(ns(times[k])); }

    // Records the exact observation of X in every camera of kf that sees it.
    void observe(const MapFeaturePtr& f, const KeyframePtr& kf, const V3& X) {
        bool any = false;
        for (uint32_t c = 0; c < map.cameras.size(); ++c) {
            const AR::CV::FullCamera<float>& cam = map.cameras[c];
            const V3 local = cam.getCamReferenceToLocal() * (kf->pose_s.value() * X);
            if (!(local[2] > 0.5f)) continue;
            const V2 ideal(local[0] / local[2], local[1] / local[2]);
            const V2 pix(512.0f * ideal[0] + 320.0f, 512.0f * ideal[1] + 240.0f);
            if (pix[0] < 8 || pix[0] > 632 || pix[1] < 8 || pix[1] > 472) continue;
            PointWithSqrtInfo m;
            m.cam = ideal;
            m.pix = pix;
            m.frameId.timestamp = kf->getTimeStamp();
            m.frameId.camId = cam.getCamId();
            m.sqrtInfo = AR::Math::Matrix22F(kSqrtInfo, 0, 0, kSqrtInfo);
            f->assign(*kf, m, map.cameras);
            any = true;
        }
        if (any) kf->addObservation(f);
    }

    // The errors of the estimate against the truth.
    float maxPointError() const {
        float e = 0.0f;
        for (size_t i = 0; i < features.size(); ++i)
            e = std::max(e, AR::Math::length(V3(features[i]->getLocation_s(false) - truth[i])));
        return e;
    }
    // Translation (m) plus rotation angle (rad) of estimate against truth.
    float poseError(size_t k) const {
        const OptimizablePose d = keyframe(k)->pose_s.value() * motion.pose(times[k]).inverse();
        V3 axis;
        float angle = 0.0f;
        AR::Math::matrix2AxisAngle(d.rotation().matrix(), axis, angle);
        return AR::Math::length(d.translation()) + angle;
    }

    IMURig rig;
    SyntheticMap map;
    Motion motion;
    MapComponentPtr comp;
    std::vector<double> times;
    std::vector<V3> truth;
    std::vector<MapFeaturePtr> features;
};

} // namespace Testing
} // namespace New6DOF
