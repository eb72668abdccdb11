// A ring of keyframes for the loop closer: a camera (pinhole, f = 400,
// 640 x 480) on a circle of radius 3 m looking outward at points on a
// cylinder of radius 6 m. The map holds the keyframes with a drift that grows
// along the ring (keyframe i displaced by D_i, D_0 the identity); points are
// placed in the drifted frame of their first observer, and observations are
// the exact projections of the truth. Points seen across the seam (by the
// first and the last keyframes) are in the map twice: the "other" copy seen by
// the first half of the ring, the "reference" copy by the second half, as a
// map that has not closed its loop holds them. scriptedReport() gives what a
// loop detector would answer for the last keyframe.
#pragma once

#include "SourceMapFixtures.h"

#include "SLAM/Config.h"
#include "SLAM/MapVoter.h"
#include "SLAM/SourceMap.h"

#include "Relocator/ILoopDetector.h"

#include <cmath>
#include <random>
#include <vector>

namespace SLAM {
namespace Testing {

struct LoopScene {
    static constexpr float F = 400.f;
    Config_Vesk config;
    MapPtr map{SourceMap::create(config, nullptr)};
    CameraVectorPtr rig = stereoRig(F);
    int numKeyframes;
    std::vector<SourceKeyframe::Ptr> keyframes;
    std::vector<Pose> truePoses; // world to camera
    std::vector<Pose> drift;     // D_i, applied to camera-to-world
    struct Pair {
        SourceMapPoint::Ptr other, reference;
        AR::Math::Vec3F truth;
    };
    std::vector<Pair> duplicates;
    std::vector<std::pair<SourceMapPoint::Ptr, AR::Math::Vec3F>> singles;

    static Pose cameraToWorldAt(float theta) {
        AR::Math::Matrix<float, 3, 3> r;
        const float c = std::cos(theta), s = std::sin(theta);
        // columns: x = (s, -c, 0), y = (0, 0, -1), z = (c, s, 0)
        r(0, 0) = s, r(0, 1) = 0.f, r(0, 2) = c;
        r(1, 0) = -c, r(1, 1) = 0.f, r(1, 2) = s;
        r(2, 0) = 0.f, r(2, 1) = -1.f, r(2, 2) = 0.f;
        return Pose(AR::Math::SO3<float>(r), AR::Math::Vec3F(3.f * c, 3.f * s, 0.f));
    }
    static bool sees(const Pose& worldToCamera, const AR::Math::Vec3F& x) {
        const AR::Math::Vec3F c = worldToCamera * x;
        if (c[2] < 0.5f) return false;
        const float u = F * c[0] / c[2] + 320.f, v = F * c[1] / c[2] + 240.f;
        return u > 5.f && u < 635.f && v > 5.f && v < 475.f;
    }

    explicit LoopScene(int n = 36, float driftPerKeyframe = 0.002f, int numPoints = 800, unsigned seed = 5)
        : numKeyframes(n) {
        map->initCameras(rig);
        for (int i = 0; i < n; ++i) {
            const float theta = 2.f * float(M_PI) * float(i) / float(n);
            const Pose truthC2W = cameraToWorldAt(theta);
            const float d = driftPerKeyframe * float(i);
            drift.push_back(Pose(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.f, 0.f, d)),
                                 AR::Math::Vec3F(2.f * d, -d, 0.5f * d)));
            KeyframeRecipe s;
            s.uid = static_cast<unsigned short>(i);
            s.cameraToWorld = drift.back() * truthC2W;
            s.camera = keyframeCamera(rig, 0);
            s.timeStamp = 1000 + i;
            keyframes.push_back(addKeyframe(*map, s));
            keyframes.back()->finalized = true;
            truePoses.push_back(truthC2W.inverse());
        }
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> phi(0.f, 2.f * float(M_PI)), h(-1.5f, 1.5f);
        for (int j = 0; j < numPoints; ++j) {
            const float a = phi(rng);
            const AR::Math::Vec3F x(6.f * std::cos(a), 6.f * std::sin(a), h(rng));
            std::vector<int> low, high, all;
            for (int i = 0; i < n; ++i)
                if (sees(truePoses[size_t(i)], x)) (i < n / 2 ? low : high).push_back(i), all.push_back(i);
            if (all.size() < 2) continue;
            const bool seam = !low.empty() && !high.empty() && low.front() == 0 && high.back() == n - 1;
            if (seam && low.size() >= 2 && high.size() >= 2) {
                Pair p{makePoint(x, low), makePoint(x, high), x};
                duplicates.push_back(p);
            } else if (!seam) {
                singles.push_back({makePoint(x, all), x});
            }
        }
        map->getMapVoter().update(map.get());
    }

    SourceMapPoint::Ptr makePoint(const AR::Math::Vec3F& truth, const std::vector<int>& observers) {
        auto p = addPoint(*map, drift[size_t(observers.front())] * truth);
        for (int i : observers) {
            SourceKeyframe& k = *keyframes[size_t(i)];
            const AR::Math::Vec3F c = truePoses[size_t(i)] * truth;
            const AR::Math::Vec2F ideal(c[0] / c[2], c[1] / c[2]);
            const AR::Math::Vec2F pixel(F * ideal[0] + 320.f, F * ideal[1] + 240.f);
            const ObservationId id = p->addObservation(&k, pixel, ideal, 1.f / c[2]);
            SourceKeyframe::Observation o;
            o.mapPointId = p->getId();
            o.observationId = id;
            o.inlier = true;
            k.addObservation(o);
        }
        return p;
    }

    // The detector's answer for the last keyframe: the drift of that keyframe
    // as the similarity (scale 1), every duplicate as an inlier pair.
    Relocator::ILoopDetector::Report scriptedReport() const {
        Relocator::ILoopDetector::Report r;
        r.resetForTest();
        r.status = Relocator::ILoopDetector::LoopFound;
        r.primaryKeyframeId = uint16_t(numKeyframes - 1);
        r.referenceKeyframeIds.push_back(uint16_t(numKeyframes - 1));
        r.loopTransform = drift.back();
        r.scale = 1.f;
        for (const Pair& p : duplicates)
            r.inliers.push_back(Relocator::ILoopDetector::ReportCorrespondence(
                p.other->getId().getUniqueId().get(), p.reference->getId().getUniqueId().get(), {}));
        r.numInliers = uint32_t(r.inliers.size());
        r.numMatches = r.numInliers;
        return r;
    }

    float cameraCentreError(int i) const {
        const AR::Math::Vec3F d =
            keyframes[size_t(i)]->getInversePose().translation() - truePoses[size_t(i)].inverse().translation();
        return AR::Math::length(d);
    }
};

} // namespace Testing
} // namespace SLAM
