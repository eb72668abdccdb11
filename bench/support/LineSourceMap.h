// A synthetic source map for benchmarks: keyframes on a line looking the same
// way (0.1 apart), each map point seen by 8 of them chosen at random (seed 7).
#pragma once

#include "SLAM/SourceMap.h"

#include <random>
#include <vector>

namespace BenchSupport {

// Fills a map in two passes, keyframes first and then points, because each point is linked to
// keyframes that must already exist; both output vectors are appended to, in creation order.
constexpr int kObserversPerPoint = 8;

// Pass keyframes in empty, since observers are looked up by index from its start, and numKeyframes
// of at least 1, since the index range below ends at numKeyframes - 1.
inline void fillLineMap(SLAM::SourceMap& map, int numKeyframes, int numPoints, const SLAM::FullCameraPtr& camera,
                        uint32_t flags, std::vector<SLAM::SourceKeyframe::Ptr>& keyframes,
                        SLAM::MapPointIdVector& pointIds) {
    for (int i = 0; i < numKeyframes; ++i) {
        const SLAM::Pose cameraToWorld(AR::Math::SO3<float>(), AR::Math::Vec3F(0.1f * float(i), 0.f, 0.f));
        SLAM::SourceKeyframe::Ptr k = SLAM::SourceKeyframe::createEmpty(
            cameraToWorld.inverse(), SLAM::SourceKeyframe::IMUPreintegratorPtr(),
            SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(uint16_t(i))), SLAM::SourceKeyframeSet::uuidGenerator()(),
            SLAM::CameraVelocityF(), camera, 0, flags, 0, 0);
        k->avgSceneDepth = 4.f;
        map.getKeyframeSet().addKeyframe(k);
        keyframes.push_back(k);
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, numKeyframes - 1);
    for (int i = 0; i < numPoints; ++i) {
        SLAM::SourceMapPoint::Ptr p = map.getMapPointSet().createMapPoint(i, -1, false, true);
        // Positions repeat every 1000 points: point 700 lies at (0.7, 0.4, 4), and so does point
        // 1700. The depth matches the keyframes' avgSceneDepth.
        p->position = AR::Math::Vec3F(0.001f * float(i % 1000), 0.002f * float(i % 500), 4.f);
        map.getMapPointSet().addMapPoint(p);
        std::vector<bool> taken(size_t(numKeyframes), false);
        // A repeated pick is redrawn without advancing n, so observers are distinct; the
        // numKeyframes bound ends the loop when there are fewer than 8, e.g. 5 keyframes give 5
        // observers.
        for (int n = 0; n < kObserversPerPoint && n < numKeyframes;) {
            const int k = pick(rng);
            if (taken[size_t(k)])
                continue;
            taken[size_t(k)] = true;
            ++n;
            SLAM::SourceKeyframe& keyframe = *keyframes[size_t(k)];
            // The point's side comes first, because the keyframe's record below stores the id it
            // returns.
            const SLAM::ObservationId obs =
                p->addObservation(&keyframe, AR::Math::Vec2F(320.f, 240.f), AR::Math::Vec2F(0.f, 0.f), 0.25f);
            SLAM::SourceKeyframe::Observation seen;
            seen.mapPointId = p->getId();
            seen.observationId = obs;
            seen.inlier = true;
            keyframe.addObservation(seen);
        }
        pointIds.push_back(p->getId());
    }
}

} // namespace BenchSupport
