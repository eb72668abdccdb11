// A two-camera synthetic scene for the map optimisers: a stereo rig (pinhole
// cameras, f = 400, 640 x 480, the second 12 cm to the right) moving along x
// with small turns, looking at random points 4 to 8 m ahead. Primary keyframes
// have even unique ids (0, 2, ...), their stereo partners the next odd id.
// Observations are the exact projections of the true geometry, so a bundle
// adjustment of a perturbed copy can be checked against the truth.
#pragma once

#include "SourceMapFixtures.h"

#include "SLAM/Config.h"
#include "SLAM/SourceMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace SLAM {
namespace Testing {

// A source map on its own configuration record.
struct OwnMap {
    Config_Vesk config;
    MapPtr map{SourceMap::create(config, nullptr)};
};

struct StereoScene : OwnMap {
    static constexpr float F = 400.f;
    const Pose rightOfLeft = Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(-0.12f, 0.f, 0.f));
    CameraVectorPtr rig = stereoRig(F, rightOfLeft);
    std::vector<SourceKeyframe::Ptr> primaries, secondaries;
    std::vector<Pose> truePoses; // world to camera, of the primaries
    std::vector<SourceMapPoint::Ptr> points;
    std::vector<AR::Math::Vec3F> truePoints;

    // Without stereo only the primaries are made; step is the distance in x
    // between neighbouring primaries, and scales their drift in y and z (the
    // small turns stay).
    StereoScene(int numPrimaries, int numPoints, bool stereo = true, unsigned seed = 7, float step = 0.25f) {
        map->initCameras(rig);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> ux(-2.f, 2.f + 0.25f * float(numPrimaries)), uy(-1.5f, 1.5f),
            uz(4.f, 8.f);
        for (int i = 0; i < numPrimaries; ++i) {
            KeyframeRecipe s;
            s.uid = static_cast<unsigned short>(2 * i);
            s.cameraToWorld = poseAt(step * float(i), 0.2f * step * std::sin(float(i)), 0.08f * step * float(i),
                                     AR::Math::Vec3F(0.01f * float(i % 3), -0.015f * float(i % 2), 0.005f));
            s.camera = keyframeCamera(rig, 0);
            primaries.push_back(addKeyframe(*map, s));
            truePoses.push_back(primaries.back()->getPose());
            if (!stereo) continue;
            KeyframeRecipe r;
            r.uid = static_cast<unsigned short>(2 * i + 1);
            r.flags = 0;
            r.cameraIndex = 1;
            r.camera = keyframeCamera(rig, 1);
            r.cameraToWorld = (rightOfLeft * primaries.back()->getPose()).inverse();
            secondaries.push_back(addKeyframe(*map, r));
            KeyframeIdStereoVector group;
            group.push_back(secondaries.back()->getId());
            EXPECT_TRUE(map->addStereoKeyframeGroup(primaries.back()->getId(), group));
        }
        for (int j = 0; j < numPoints; ++j) {
            const AR::Math::Vec3F x(ux(rng), uy(rng), uz(rng));
            auto p = addPoint(*map, x);
            for (auto* list : {&primaries, &secondaries})
                for (const auto& k : *list)
                    if (sees(*k, x)) observe(*k, *p, F);
            points.push_back(p);
            truePoints.push_back(x);
        }
        map->getMapVoter().update(map.get());
    }

    static bool sees(const SourceKeyframe& k, const AR::Math::Vec3F& x) {
        const AR::Math::Vec3F c = k.getPose() * x;
        if (c[2] < 0.5f) return false;
        const float u = F * c[0] / c[2] + 320.f, v = F * c[1] / c[2] + 240.f;
        return u > 5.f && u < 635.f && v > 5.f && v < 475.f;
    }

    // Moves primary i by exp(twist) on the left; its partner follows rigidly.
    void perturbPrimary(int i, const AR::Math::Vector<float, 6>& twist) {
        SourceKeyframe& k = *primaries[size_t(i)];
        k.setPose(Pose::exp(twist) * k.getPose());
        if (size_t(i) < secondaries.size()) secondaries[size_t(i)]->setPose(rightOfLeft * k.getPose());
    }
    void perturbPoints(float sigma, unsigned seed = 11) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> n(0.f, sigma);
        for (auto& p : points) p->position = p->position + AR::Math::Vec3F(n(rng), n(rng), n(rng));
    }
};

// The largest difference of two poses' twelve values.
inline float poseDifference(const Pose& a, const Pose& b) {
    float d = 0.f;
    for (int i = 0; i < 3; ++i) {
        d = std::max(d, std::fabs(a.translation()[i] - b.translation()[i]));
        for (int j = 0; j < 3; ++j)
            d = std::max(d, std::fabs(a.rotation().matrix()(i, j) - b.rotation().matrix()(i, j)));
    }
    return d;
}

inline bool bitIdentical(const Pose& a, const Pose& b) {
    for (int i = 0; i < 3; ++i) {
        if (a.translation()[i] != b.translation()[i]) return false;
        for (int j = 0; j < 3; ++j)
            if (a.rotation().matrix()(i, j) != b.rotation().matrix()(i, j)) return false;
    }
    return true;
}

} // namespace Testing
} // namespace SLAM
