/*
 * Works out how a small image patch around a map point changes between a stored keyframe and the
 * current camera, and samples such patches from the keyframe image. computeWarpMat yields a 2x2
 * matrix from current to keyframe image; extractPatch takes a matrix of that kind, scales it to a
 * level and hands it to the image transform in 16.16 fixed point. The two normal functions give
 * the unit direction from a map point to a camera centre. Both bool functions signal failure by
 * returning false, which callers must check before using the outputs.
 */
#include "New6DOF/PatchWarp.h"

#include "New6DOF/Keyframe.h"
#include "New6DOF/MapFeature.h"

#include "AR/CV/Image/AffineTransform.h"
#include "AR/CV/WarpingMatrix.h"
#include "AR/Common/Logger.h"
#include "AR/Math/FixedPoint.h"

#include <cmath>
#include <sstream>

namespace New6DOF {

namespace {

std::string poseText(const OptimizablePose& p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

} // namespace

// Builds the camera-to-world poses A and B, has the warp W computed from them and inverts it by
// hand, since the result must run from current to keyframe. current2keyframe is written only on
// success, so a false return leaves the caller's matrix as it was.
bool computeWarpMat(const V3& normal, const OptimizablePose& keyframeToWorld, const OptimizablePose& currentToWorld,
                    const AR::CV::FullCamera<float>& refCam, const AR::CV::FullCamera<float>& curCam,
                    const V3& location, AR::Math::Matrix22F& current2keyframe) {
    const OptimizablePose A = keyframeToWorld * refCam.getLocalToCamReference();
    const OptimizablePose B = currentToWorld * curCam.getLocalToCamReference();
    V3 n = normal;
    // An exactly zero normal means none is known. The surface is then taken to face the midpoint
    // between the two camera centres, which needs that midpoint to differ from the point itself:
    // the direction is divided by its length below.
    if (normal(0) == 0.0f && normal(1) == 0.0f && normal(2) == 0.0f) {
        const V3 p = (A.translation() + B.translation()) * 0.5f;
        if (p(0) == location(0) && p(1) == location(1) && p(2) == location(2)) {
            if (AR::Common::Logger::getInstance().getLevel() != AR::Common::Logger::OFF) {
                const int e = AR::Common::Logger::ERROR;
                AR::Common::logMultilineString("pointForNormalization_s " + AR::Math::to_string(p), e);
                AR::Common::logMultilineString("mapLoc_s " + AR::Math::to_string(location), e);
                AR::Common::logMultilineString(poseText(keyframeToWorld), e);
                AR::Common::logMultilineString(poseText(currentToWorld), e);
                AR::Common::logMultilineString(
                    "This happens when the point is reanchored into the latest keyframe, e.g. on flyaway", e);
            }
            return false;
        }
        const V3 d = p - location;
        n = d * (1.0f / AR::Math::norm(d));
    }
    AR::Math::Matrix22F W;
    if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(location, n, A.inverse(), refCam.getIntrinsics(),
                                                                   B.inverse(), curCam.getIntrinsics(), W))
        return false;
    // The determinant is the area scale of W. At 0.05 the inverse would enlarge areas twentyfold,
    // and a negative value would mean a mirrored patch. For W = diag(2, 2) it is 4 and the result
    // is diag(0.5, 0.5).
    const float det = W(0, 0) * W(1, 1) - W(0, 1) * W(1, 0);
    // A NaN determinant would pass "det <= 0.05": refused as well.
    if (!std::isfinite(det) || det <= 0.05f)
        return false;
    const float inv = 1.0f / det;
    const AR::Math::Matrix22F out(W(1, 1) * inv, -W(0, 1) * inv, -W(1, 0) * inv, W(0, 0) * inv);
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(out(i / 2, i % 2)))
            return false;
    current2keyframe = out;
    if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO)
        AR::Common::logMultilineString("current2keyframe=\n" + AR::Math::to_string(current2keyframe),
                                       AR::Common::Logger::INFO);
    return true;
}

// On success the new patch is the last of level + 1 entries. On failure the list is cut to level
// entries, so lower levels stay and the failed one is gone.
bool extractPatch(const V2& pos, const AR::CV::Image8& keyframeImage, const AR::Math::Matrix22F& current2keyframe,
                  int level, ExtractedPatches& patches) {
    const float scale = float(1 << level);
    // One step at this level spans 2^level pixels at full size: an entry of 0.5 becomes 2 at level
    // 2.
    const AR::Math::Matrix22F S(current2keyframe(0, 0) * scale, current2keyframe(0, 1) * scale,
                                current2keyframe(1, 0) * scale, current2keyframe(1, 1) * scale);
    using AR::Math::Fx32;
    bool fits = true; // a NaN entry does not fit either
    for (int i = 0; i < 4; ++i)
        fits = fits && std::fabs(S(i / 2, i % 2)) < float(Fx32::MAX_VALUE);
    if (!fits) {
        if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG) {
            const int d = AR::Common::Logger::DEBUG;
            AR::Common::logMultilineString("AR::Math::Fx32::MAX_VALUE=" + std::to_string(Fx32::MAX_VALUE) + " ", d);
            AR::Common::logMultilineString("current2keyframe=" + AR::Math::to_string(current2keyframe) + " ", d);
            AR::Common::logMultilineString("scaledCurrent2keyframe=" + AR::Math::to_string(S) + " ", d);
        }
        AR::Common::logError("AR::Math::norm_max(scaledCurrent2keyframe) < AR::Math::Fx32::MAX_VALUE", __FILE__,
                             __PRETTY_FUNCTION__, __LINE__);
        // 16.16 cannot hold it: the level fails without sampling.
        patches.resize(uint32_t(level < 0 ? 0 : level));
        return false;
    }
    const auto fx = [](float v) { return Fx32::fromRaw(AR::Math::Conversion::float2fixed32Fast(16, v)); };
    const AR::Math::Matrix22X32 M(fx(S(0, 0)), fx(S(0, 1)), fx(S(1, 0)), fx(S(1, 1)));
    const AR::Math::Vec2X32 centre(fx(pos(0)), fx(pos(1)));
    patches.resize(uint32_t(level + 1));
    if (uint32_t(level) < patches.size() &&
        AR::CV::ImageOps::transform(keyframeImage, centre, M, patches[uint32_t(level)], false))
        return true;
    AR_LOG_VERBOSE("Patch warp error code errCode=%d", 0);
    patches.resize(uint32_t(level < 0 ? 0 : level));
    return false;
}

V3 computeNormalWithLocation(const MapFeature& mapFeature, const Keyframe& keyframe,
                             const AR::CV::FullCamera<float>& camera, V3& cameraCentre) {
    // pose_s maps world to keyframe, so its inverse is needed to bring the camera centre into the
    // frame of the feature's location.
    const OptimizablePose C = keyframe.pose_s.get(false).inverse() * camera.getLocalToCamReference();
    cameraCentre = C.translation();
    const V3 d = cameraCentre - mapFeature.getLocation_s(false);
    return d * (1.0f / AR::Math::norm(d));
}

V3 computeNormal(const MapFeature& mapFeature, const Keyframe& keyframe, const AR::CV::FullCamera<float>& camera) {
    V3 centre;
    return computeNormalWithLocation(mapFeature, keyframe, camera, centre);
}

} // namespace New6DOF
