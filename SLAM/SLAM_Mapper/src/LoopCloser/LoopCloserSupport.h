// What the loop closer's files share: keyframe look-up by unique id and the
// projection of a world point into a keyframe's image (through the rolling-
// shutter corrector when the camera has it enabled).
#pragma once

#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceKeyframeSet.h"
#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapPointSet.h"
#include "SLAM/Types.h"

#include "AR/CV/RollingShutterCorrector.h"
#include "AR/Math/Vector.h"

namespace SLAM {
namespace Mapper {
namespace LoopCloserSupport {

inline KeyframeId keyframeId(unsigned uid) { return KeyframeId(KeyframeId::UniqueId(uint16_t(uid))); }
inline MapPointId mapPointId(uint32_t uid) { return MapPointId(MapPointId::UniqueId(uid)); }

inline bool isLoaded(const SourceKeyframe& k) { return k.isFlagSet(KEYFRAME_LOADED); }

// False when the projection has no result (too near, outside the
// distortion's range, or a rolling-shutter iteration that fails).
inline bool projectWorldPoint(const SourceKeyframe& k, const AR::Math::Vec3F& world, AR::Math::Vec2F& pixel) {
    if (!k.getCamera()) return false;
    const AR::Math::Vec3F inCamera = k.getPose() * world;
    const AR::CV::Camera<float>& camera = k.getIntrinsicCamera();
    const AR::CV::RollingShutterCorrector<float>& rs = k.getCamera()->getRSCorrector();
    return rs.rsCorrectionEnable ? rs.distort(pixel, inCamera, camera, k.velocity)
                                 : camera.tryProjectToPix(inCamera, pixel);
}

inline float pixelDistance(const AR::Math::Vec2F& a, const AR::Math::Vec2F& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1];
    return std::sqrt(dx * dx + dy * dy);
}

} // namespace LoopCloserSupport
} // namespace Mapper
} // namespace SLAM
