// SLAM::Mapper::PointsFromDepth: 3-D points with surface normals for the
// keypoints of a keyframe, read from its depth image. For each keypoint it
// takes a robust depth from the 3 x 3 depth samples around it (at least 8 of 9
// present, spread within 0.03 m at the grey resolution, 0.04 .. 2.0 m by
// default), unprojects the point, fits a plane to a window of depth samples
// (5 x 5 when the depth image is smaller than the grey one, else 11 x 11
// sampled every second pixel) for the normal, and keeps the point when 80 %
// of the window is present and fits. Normals face the camera.
//
// Depth samples: 16-bit millimetres (x 0.001) or float metres; 0 and samples
// that are not finite mean "no depth"; a negative float d stands for -1/d.
//
// One object per command execution on the mapper's command thread; the work
// lists are members reused from keypoint to keypoint. Not thread-safe.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeBase.h"
#include "SLAM/ObservedMapPoint.h"
#include "SLAM/Types.h"

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/Plane.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace SLAM {

class SourceKeyframe;

namespace Mapper {

class PointsFromDepth {
public:
    using CameraPtr = std::shared_ptr<const AR::CV::Camera<float>>;

    explicit PointsFromDepth(Config_Vesk& config);
    ~PointsFromDepth();
    PointsFromDepth(const PointsFromDepth&) = delete;
    PointsFromDepth& operator=(const PointsFromDepth&) = delete;

    // The grey image's camera; the depth camera is derived from it per image.
    void setCamera(const CameraPtr& cam);
    // The points of the keypoints (level-0 pixels) into points; false, with an
    // ERROR line, without images, camera or a depth format it knows, or when
    // the depth image is not 1/8 to 1 times the grey width.
    bool process(const Vec2FVector& keypoints, const SourceKeyframe& keyframe);

    // s = depth width / grey width; pose is the keyframe's camera-to-world pose.
    template <class PIXELFMT>
    void fillPointsFromDepthAndCoords(const AR::CV::Image<const PIXELFMT>& depth, const AR::CV::Image8& grey,
                                      const Pose& pose, const KeyframeId& keyframeId, const Vec2FVector& keypoints);
    // Position and normal (depth camera coordinates) at q (depth pixels).
    template <class PIXELFMT>
    bool getPositionAndNormal(const AR::CV::Image<const PIXELFMT>& depth, const AR::Math::Vec2F& q,
                              AR::Math::Vec3F& position, AR::Math::Vec3F& normal, float maxVariation,
                              bool smallWindow);

    MapPointCandidateFromOneKeyframeVector points;
    CameraPtr camera;
    CameraPtr depthCamera;
    AR::CV::Plane::RobustFittingTemp<float> fittingTemp;
    AR::Common::Vector<AR::Math::Vec3F> windowPoints;
    AR::Common::Vector<float> depthSamples;
    float ushortDepthScale = 0.001f;
    float maxDepthVariation = 0.03f;
    float depthMinDistance;
    float depthMaxDistance;
    float depthMapCamRelAngle;

private:
    // Metres, or 0 for no depth.
    float toDepth(unsigned short sample) const { return float(sample) * ushortDepthScale; }
    static float toDepth(float sample) {
        if (!std::isfinite(sample))
            return 0.f;
        return sample < 0.f ? -1.f / sample : sample;
    }
};

template <class PIXELFMT>
void PointsFromDepth::fillPointsFromDepthAndCoords(const AR::CV::Image<const PIXELFMT>& depth,
                                                   const AR::CV::Image8& grey, const Pose& pose,
                                                   const KeyframeId& keyframeId, const Vec2FVector& keypoints) {
    const float s = float(depth.width()) / float(grey.width());
    AR_LOG_INFO("PointsFromDepth::fillPointsFromDepthAndCoords(): normalizeFactor=%f, depthImg: %dx%d, grayImg:%dx%d",
                double(s), depth.width(), depth.height(), grey.width(), grey.height());
    const float limit = maxDepthVariation / s;
    const bool smallWindow = s < 1.f;
    const auto& r = pose.rotation().matrix();
    for (const AR::Math::Vec2F& p : keypoints) {
        const AR::Math::Vec2F q(s * p[0], s * p[1]);
        AR::Math::Vec3F position, normal;
        if (!getPositionAndNormal(depth, q, position, normal, limit, smallWindow))
            continue;
        AR::Math::Vec2F ideal;
        if (!depthCamera->tryPixel2ideal(q, ideal))
            continue;
        const float c = normal[0] * ideal[0] + normal[1] * ideal[1] + normal[2];
        if (depthMapCamRelAngle >= 0.f && std::fabs(c) < depthMapCamRelAngle)
            continue;
        if (c > 0.f)
            normal = normal * -1.f;
        MapPointCandidateFromOneKeyframe point;
        point.pixel = p;
        point.ideal = ideal;
        point.inverseDepth = 1.f / position[2];
        point.keyframeId = keyframeId;
        point.position = pose * position;
        point.normal = AR::Math::Vec3F(r(0, 0) * normal[0] + r(0, 1) * normal[1] + r(0, 2) * normal[2],
                                       r(1, 0) * normal[0] + r(1, 1) * normal[1] + r(1, 2) * normal[2],
                                       r(2, 0) * normal[0] + r(2, 1) * normal[1] + r(2, 2) * normal[2]);
        points.push_back(point);
    }
}

template <class PIXELFMT>
bool PointsFromDepth::getPositionAndNormal(const AR::CV::Image<const PIXELFMT>& depth, const AR::Math::Vec2F& q,
                                           AR::Math::Vec3F& position, AR::Math::Vec3F& normal, float maxVariation,
                                           bool smallWindow) {
    // Positions off the image (not numbers included) are refused before
    // they are converted to a pixel index.
    if (!(q[0] >= 0.f && q[0] < float(depth.width()) && q[1] >= 0.f && q[1] < float(depth.height())))
        return false;
    const int u = int(q[0]), v = int(q[1]);
    const int radius = smallWindow ? 2 : 5;
    if (!(radius <= u && u < depth.width() - radius && radius <= v && v < depth.height() - radius))
        return false;
    const PIXELFMT* data = depth.pixels();
    const size_t rowStep = size_t(depth.bufferSize()(0));
    const auto sampleAt = [&](int x, int y) { return toDepth(data[size_t(y) * rowStep + size_t(x)]); };

    depthSamples.clear();
    for (int y = v - 1; y <= v + 1; ++y)
        for (int x = u - 1; x <= u + 1; ++x) {
            const float d = sampleAt(x, y);
            if (d != 0.f)
                depthSamples.push_back(d);
        }
    const uint32_t n = depthSamples.size();
    if (n < 8)
        return false;
    std::sort(depthSamples.begin(), depthSamples.end());
    const float variation = depthSamples[n - 2] - depthSamples[1];
    AR_ASSERT(variation >= 0);
    if (variation > maxVariation)
        return false;
    float sum = 0.f;
    for (uint32_t i = 1; i + 1 < n; ++i)
        sum += depthSamples[i];
    const float d = sum / float(n - 2);
    if (d < depthMinDistance || d > depthMaxDistance)
        return false;
    AR::Math::Vec2F ideal;
    if (!depthCamera->tryPixel2ideal(q, ideal))
        return false;
    position = AR::Math::Vec3F(d * ideal[0], d * ideal[1], d);

    windowPoints.clear();
    const int step = smallWindow ? 1 : 2;
    for (int j = -radius; j <= radius; j += step)
        for (int i = -radius; i <= radius; i += step) {
            const float sample = sampleAt(u + i, v + j);
            if (sample == 0.f)
                continue;
            AR::Math::Vec2F w;
            if (!depthCamera->tryPixel2ideal(AR::Math::Vec2F(float(u + i), float(v + j)), w))
                continue;
            windowPoints.push_back(AR::Math::Vec3F(sample * w[0], sample * w[1], sample));
        }
    const int side = smallWindow ? 5 : 6;
    if (0.8f * float(side * side) > float(windowPoints.size()))
        return false;
    AR::Math::Vec3F planePoint;
    const int inliers =
        AR::CV::Plane::fitFromPointsRobustly<float>(windowPoints.data(), windowPoints.size(), planePoint, normal,
                                                    fittingTemp, 1, false, AR::CV::Plane::FIT_MODE_XY);
    return inliers >= int(0.8f * float(windowPoints.size()));
}

} // namespace Mapper
} // namespace SLAM
