// How the finder's templates read the two point types and their keyframes
// (source map and map copy), and the prediction they share. Internal to the
// finder's sources.
#pragma once

#include "SLAM/MapPointFinder.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace SLAM {
namespace FinderDetail {

using Vec2F = AR::Math::Vec2F;
using Vec3F = AR::Math::Vec3F;
using Camera = AR::CV::Camera<float>;

template <class MAPPOINT>
struct Access;

template <>
struct Access<MapPoint> {
    using Observation = MapPoint::Observation;
    static uint32_t numObservations(const MapPoint& mp) { return mp.observations.size(); }
    template <class F>
    static void forEachObservation(const MapPoint& mp, F&& f) {
        for (const Observation& o : mp.observations) f(o);
    }
    static const Keyframe* keyframeOf(const Map& map, const Observation& o) { return map.getKeyframe(o.keyframeId); }
    static Vec3F normal(const MapPoint& mp) { return mp.patchNormal; }
    static const Vec3F& position(const MapPoint& mp) { return mp.position; }
    static uint32_t uniqueId(const MapPoint& mp) { return mp.uniqueId.get(); }
};

template <>
struct Access<SourceMapPoint> {
    using Observation = SourceMapPoint::Observation;
    static uint32_t numObservations(const SourceMapPoint& mp) { return mp.getObservations().size(); }
    // Empty slots and outlier observations are not offered.
    template <class F>
    static void forEachObservation(const SourceMapPoint& mp, F&& f) {
        for (const Observation* o : mp.getObservations())
            if (o && o->isInlier()) f(*o);
    }
    static const SourceKeyframe* keyframeOf(const SourceMap& map, const Observation& o) {
        return map.getKeyframeSet().getKeyframe(o.keyframeId);
    }
    static Vec3F normal(const SourceMapPoint& mp) { return mp.getPatchNormal(); }
    static const Vec3F& position(const SourceMapPoint& mp) { return mp.getPosition(); }
    static uint32_t uniqueId(const SourceMapPoint& mp) { return mp.getId().getUniqueId().get(); }
};

inline const AR::CV::ImageStackT* stackOf(const Keyframe& k) { return k.cameraImage.get(); }
inline const AR::CV::ImageStackT* stackOf(const SourceKeyframe& k) { return k.getCameraImage().get(); }
template <class KEYFRAME>
bool hasCameraImage(const KEYFRAME& k) {
    const AR::CV::ImageStackT* s = stackOf(k);
    return s && s->numLevels() > 0;
}
inline const Pose& cameraToWorld(const Keyframe& k) { return k.inversePose; }
inline const Pose& cameraToWorld(const SourceKeyframe& k) { return k.getInversePose(); }
inline const CameraVelocityF& velocityOf(const Keyframe& k) { return k.velocity; }
inline const CameraVelocityF& velocityOf(const SourceKeyframe& k) { return k.velocity; }
// The keyframe's intrinsics, or null (asserted) when it has no camera.
inline const Camera* intrinsicsOf(const Keyframe& k) {
    if (!AR_CHECK(k.camera!=nullptr)) return nullptr;
    return &k.camera->getIntrinsics();
}
inline const Camera* intrinsicsOf(const SourceKeyframe& k) {
    const Camera& c = k.getIntrinsicCamera();
    return k.getCamera() ? &c : nullptr;
}

// Distorted pixel of the camera-frame point Pc (depth tested by the caller);
// false where the distortion table has no value.
inline bool distortToPixel(const Camera& camera, const Vec3F& Pc, Vec2F& pixel) {
    return camera.tryIdeal2pixel(Vec2F(Pc[0] / Pc[2], Pc[1] / Pc[2]), pixel);
}

inline float pow2(int e) { return std::ldexp(1.f, e); }

// A level-0 pixel on pyramid level L, where pixel x of level L stands for the
// level-0 point x 2^L + 2^(L-1) - 0.5 (the inverse of the finder's completion).
inline Vec2F toLevel(const Vec2F& p, int L) {
    if (L <= 0) return p;
    const float g = pow2(-L);
    return Vec2F((p[0] + 0.5f) * g - 0.5f, (p[1] + 0.5f) * g - 0.5f);
}

// The reference of a search: the hint (tracker instances), else the reference
// choice; then its keyframe, which must have a camera image (and, when asked,
// a camera).
template <class MAPPOINT>
struct Reference {
    const typename Access<MAPPOINT>::Observation* observation = nullptr;
    const typename FinderPointAccess<MAPPOINT>::KeyframeType* keyframe = nullptr;
    const Camera* camera = nullptr;
};

template <class MAPPOINT, class MAP>
MapPointFinder::STATUS findReference(MapPointFinder& finder, const MAPPOINT& mp, const MAP& map,
                                     const ObservationId::UniqueId* precomputedObsId, const Pose& pose, int scale,
                                     const Camera& camera, bool needCamera, Reference<MAPPOINT>& ref) {
    using A = Access<MAPPOINT>;
    if (!getPrecomputedBestObservation(mp, map, precomputedObsId, ref.observation)) ref.observation = nullptr;
    if (!ref.observation) {
        MapPointFinder::STATUS status = ObservedMapPoint::NO_REFERENCE;
        ref.observation = finder.getBestObservation(mp, map, pose, scale, camera, status);
        if (!ref.observation) return status;
    }
    ref.keyframe = A::keyframeOf(map, *ref.observation);
    if (!ref.keyframe) return ObservedMapPoint::NO_REFERENCE;
    // Cannot fire after the reference filters, which require the image.
    if (!hasCameraImage(*ref.keyframe)) {
        AR::Common::logError("keyframe->getCameraImage()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return ObservedMapPoint::NO_REFERENCE;
    }
    if (needCamera) {
        ref.camera = intrinsicsOf(*ref.keyframe);
        if (!ref.camera) return ObservedMapPoint::NO_REFERENCE;
    }
    return ObservedMapPoint::LOCATED;
}

// The keyframe level and its sampling matrix for a warp A (keyframe level-0
// steps to level-0 steps of the searched view) searched at `scale`: the area
// of one searched pixel in keyframe level-0 pixels must lie in [0.001, 1000].
inline bool levelAndSampling(const MapPointFinder::Mat22& A, int scale, uint32_t numLevels, int& level,
                             MapPointFinder::Mat22& B) {
    const float det = A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0);
    const MapPointFinder::Mat22 Ainv(A(1, 1) / det, -A(0, 1) / det, -A(1, 0) / det, A(0, 0) / det);
    const float area = std::fabs(Ainv(0, 0) * Ainv(1, 1) - Ainv(0, 1) * Ainv(1, 0)) * pow2(2 * scale);
    // A singular warp gives no area (not a number), which must fail too.
    if (!(area >= 0.001f && area <= 1000.f)) return false;
    level = MapPointFinder::levelForArea(area, numLevels);
    const float k = pow2(scale) * pow2(-level);
    B = MapPointFinder::Mat22(Ainv(0, 0) * k, Ainv(0, 1) * k, Ainv(1, 0) * k, Ainv(1, 1) * k);
    return true;
}

} // namespace FinderDetail
} // namespace SLAM
