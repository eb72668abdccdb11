// The two visibility estimates of occlusion handling, shared by the mapper's
// keypoint detector and its robust form: against the depth mask drawn from
// the map points (with the interest-point filter's two masks), and against a
// measured depth image. Internal to the detectors' sources.
#pragma once

#include "SLAM/DepthMask.h"

#include "AR/CV/FASTHarris.h"

#include "AR/Common/Image.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace SLAM {
namespace KeypointVisibility {

// Field i (from 0) of the corner detector's nine statistics.
inline float& statField(AR::CV::FASTHarris::STATS& stats, int i) { return (&stats.totalTime)[i]; }

// The image border of the mapper's detectors: 5 <= x <= width - 5 and
// 5 <= y <= height - 5 of the camera, both ends included.
inline bool insideBorder(const AR::CV::Camera<float>& camera, const AR::Math::Vec2F& p) {
    const AR::Math::Vec2F size = camera.getSize();
    return p[0] >= 5.f && p[0] <= size[0] - 5.f && p[1] >= 5.f && p[1] <= size[1] - 5.f;
}

// A mask position of the filter, or false (with the filter's ERROR line) when
// a truncated coordinate is negative or the position lies outside its masks.
template <class FILTER>
bool maskPosition(const FILTER& filter, const AR::Math::Vec2F& position, AR::Math::Vec2I& m) {
    const bool finite = position[0] > -1e9f && position[0] < 1e9f && position[1] > -1e9f && position[1] < 1e9f;
    const int tx = finite ? int(position[0]) : -1, ty = finite ? int(position[1]) : -1;
    m = AR::Math::Vec2I(tx >> 2, ty >> 2);
    if (tx < 0 || ty < 0 || m[0] >= filter.badMask.width() || m[1] >= filter.badMask.height()) {
        AR_LOG_ERROR("MaskPos %d %d out of bounds. Pos %f %f MASK_SHIFT %d", m[0], m[1], position[0], position[1], 2);
        return false;
    }
    return true;
}

// The depth-mask estimate. Outside the masks: logged, counted occluded,
// flags left, false. Otherwise the masks and depths decide (the caller's
// verify flag is true); a point sent to verification takes one of its cell's
// two verifications. Marks are drawn for every outcome but a verification.
// The result is false when the point counts as occluded.
template <class FILTER, class STATS>
bool expect(FILTER& filter, DepthMask<16, 12, 10>& depthMask, const AR::Math::Vec2F& position,
            const AR::Math::Vec3F& cameraPoint, int& failures, bool& verify, bool& markBad, bool& markUntested,
            STATS& stats) {
    AR::Math::Vec2I m;
    if (!maskPosition(filter, position, m)) {
        ++stats.occluded;
        return false;
    }
    markBad = false;
    markUntested = false;
    const float d = m[0] < depthMask.mask.width() && m[1] < depthMask.mask.height() ? depthMask.depthAt(m) : 0.f;
    int cx, cy;
    depthMask.cellOf(position, cx, cy);
    const float t = depthMask.mCells[cx][cy].threshold;
    const bool point = filter.mask.atInternal(m[0], m[1]) != 0, bad = filter.badMask.atInternal(m[0], m[1]) != 0;
    const float z = cameraPoint[2];
    bool occluded = false, decided = false;
    if (point && bad) {
        if (z > d + t) {
            verify = false;
            occluded = decided = true;
        } else {
            verify = true;
        }
    } else if (bad) {
        if (z > d - t) {
            verify = false;
            markBad = true;
            occluded = decided = true;
        }
    } else if (point) {
        if (z > d + t) {
            verify = false;
            markUntested = true;
            occluded = decided = true;
        } else if (std::fabs(z - d) < t) {
            verify = false;
            markUntested = true;
            ++stats.visible;
            decided = true;
        }
    } else {
        verify = true;
    }
    if (occluded) ++stats.occluded;
    if (!decided) {
        if (verify && depthMask.mVerifyCount[cx][cy] < 2) {
            ++depthMask.mVerifyCount[cx][cy];
            return true;
        }
        verify = false;
        ++stats.visible;
    }
    if (markBad) filter.drawToMaskBad(m, 64);
    if (markUntested && !filter.addOldUntestedPoint(position)) ++failures;
    return !occluded;
}

// The measured depth at a position: float metres, or 16-bit millimetres;
// other formats are refused (ERROR line) and read as no depth.
inline float measuredDepth(const AR::Common::Image* depth, const AR::Math::Vec2F& position,
                           const AR::Math::Vec2F& scale) {
    if (!depth || !depth->getData()) return 0.f;
    const float fx = position[0] * scale[0] + 0.5f, fy = position[1] * scale[1] + 0.5f;
    if (!(fx >= 0.f && fy >= 0.f && fx < float(depth->getWidth()) && fy < float(depth->getHeight()))) return 0.f;
    const size_t offset = size_t(int(fy)) * depth->getStride();
    const int x = int(fx);
    if (depth->getFormat() == AR::Common::DEPTH_FLOAT) {
        float v;
        std::memcpy(&v, depth->getData() + offset + size_t(x) * sizeof(float), sizeof v);
        return v;
    }
    if (depth->getFormat() == AR::Common::DEPTH_USHORT) {
        uint16_t v;
        std::memcpy(&v, depth->getData() + offset + size_t(x) * sizeof(uint16_t), sizeof v);
        return float(v) * 0.001f;
    }
    AR_LOG_ERROR("Keypoint detector: depth image of format 0x%x is neither 16-bit nor float depth", unsigned(depth->getFormat()));
    return 0.f;
}

// The depth-image estimate: never verifies. A point farther than the
// measured depth plus its tolerance is occluded (markBad, result true), any
// other with a measured depth visible (markUntested, result false); without a
// measured depth nothing is counted (result true).
template <class STATS>
bool check(const AR::Common::Image* depth, const AR::Math::Vec2F& scale, float minTolerance, float relativeTolerance,
           const AR::Math::Vec2F& position, const AR::Math::Vec3F& cameraPoint, bool& verify, bool& markBad,
           bool& markUntested, STATS& stats) {
    verify = false;
    markBad = false;
    markUntested = false;
    const float D = measuredDepth(depth, position, scale);
    if (!(D > 0.f)) return true;
    if (cameraPoint[2] > D + std::max(minTolerance, D * relativeTolerance)) {
        markBad = true;
        ++stats.occluded;
        return true;
    }
    markUntested = true;
    ++stats.visible;
    return false;
}

// The step of depth pixels on the camera's pixels: camera width / depth
// width in integers; 0 for no image, one of no width, or one wider than the
// camera (no step maps it onto the camera).
inline unsigned depthStep(const AR::CV::Camera<float>& camera, const AR::Common::Image* depth) {
    if (!depth || !depth->getData() || depth->getWidth() <= 0) return 0;
    return unsigned(camera.getSize()[0]) / unsigned(depth->getWidth());
}

// f(x, y) for every pixel without depth: 0 in a 16-bit image, 0.0 in a float
// one; images of other formats have none.
template <class F>
void forEachPixelWithoutDepth(const AR::Common::Image& depth, F&& f) {
    const bool ushort = depth.getFormat() == AR::Common::DEPTH_USHORT;
    if (!ushort && depth.getFormat() != AR::Common::DEPTH_FLOAT) return;
    for (int y = 0; y < depth.getHeight(); ++y) {
        const unsigned char* row = depth.getData() + size_t(y) * depth.getStride();
        for (int x = 0; x < depth.getWidth(); ++x) {
            bool empty;
            if (ushort) {
                uint16_t v;
                std::memcpy(&v, row + size_t(x) * sizeof v, sizeof v);
                empty = v == 0;
            } else {
                float v;
                std::memcpy(&v, row + size_t(x) * sizeof v, sizeof v);
                empty = v == 0.f;
            }
            if (empty) f(x, y);
        }
    }
}

// A depth image the occlusion handling can use: pixels, and a size.
inline bool usableDepth(const AR::Common::Image* depth, float minTolerance) {
    return depth && minTolerance != 0.f && int64_t(depth->getWidth()) * depth->getHeight() != 0;
}

} // namespace KeypointVisibility
} // namespace SLAM
