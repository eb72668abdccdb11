/*
 * Holds the tracker's local copy of the map: points, confirmed keyframes, and provisional
 * keyframes that the tracker has selected but the mapper has not yet confirmed. Points and
 * confirmed keyframes are found by id, provisional ones by frame time and camera index.
 * updateKeyframe moves a frame from the provisional set to the confirmed one, and
 * getKeyframeDistance searches both sets for the camera centre nearest to a pose. Nothing here
 * locks, so calls that change the map must not overlap with others.
 */
#include "Tracker3_5/MapCache/Map.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace VIO {

namespace {

// Larger than any squared distance between two real camera centres.
constexpr float kNoKeyframeSquaredDistance = 1e20f;

float squaredDistance(const SLAM::Pose& cameraToWorld, const V3& centre) {
    const V3& k = cameraToWorld.translation();
    float d2 = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float d = k[i] - centre[i];
        d2 += d * d;
    }
    return d2;
}

// The dot product of the two viewing axes (third rotation columns).
float cosViewingAngle(const SLAM::Pose& a, const SLAM::Pose& b) {
    const auto& ra = a.rotation().matrix();
    const auto& rb = b.rotation().matrix();
    float c = 0.0f;
    for (int i = 0; i < 3; ++i)
        c += ra(i, 2) * rb(i, 2);
    return c;
}

} // namespace

void Map::addMapPointData(const MapPointData& data) {
    auto it = mMapPoints.find(data.id);
    if (it != mMapPoints.end())
        it->second = data;
    else
        mMapPoints[data.id] = data;
}

void Map::removeMapPointData(const uint32_t& id) {
    if (mMapPoints.erase(id) == 0)
        AR_REPORT("false");
}

// The result points into the map, so it must not be used after the point is removed.
const MapPointData* Map::getMapPointData(uint32_t id) const {
    auto it = mMapPoints.find(id);
    return it != mMapPoints.end() ? &it->second : nullptr;
}

void Map::addKeyframe(const SLAM::Keyframe& keyframe) {
    const KeyframeUniqueId id = keyframe.getUniqueId();
    // The first copy of an id stays; later states of the keyframe come in through updateKeyframe.
    if (mKeyframes.find(id) != mKeyframes.end())
        return;
    mKeyframes[id] = keyframe;
}

const SLAM::Keyframe* Map::getKeyframe(KeyframeUniqueId id) const {
    auto it = mKeyframes.find(id);
    return it != mKeyframes.end() ? &it->second : nullptr;
}

void Map::updateKeyframe(const MapCacheUpdatePackage::KeyframeUpdate& update) {
    const SLAM::Keyframe& keyframe = update;
    const KeyframeUniqueId id = keyframe.getUniqueId();
    // Without an image the update names no frame, so it cannot confirm a
    // tracker keyframe; it may still refresh a confirmed one.
    if (keyframe.cameraImage && keyframe.cameraImage->numLevels() > 0) {
        // The key must be built from the same time and camera index as in addKeyframeFromTracker,
        // or the provisional entry would not be found.
        const FrameId frameId(keyframe.cameraImage->level(0).getDataTimestamp(),
                              static_cast<int32_t>(keyframe.cameraIndex));
        auto tracked = mTrackerKeyframes.find(frameId);
        if (tracked != mTrackerKeyframes.end()) {
            if (mKeyframes.find(id) == mKeyframes.end())
                mKeyframes[id] = keyframe;
            mTrackerKeyframes.erase(tracked);
        }
    }
    // An update for an id that is neither confirmed nor matched above is dropped.
    auto it = mKeyframes.find(id);
    if (it != mKeyframes.end())
        it->second = keyframe;
}

// Returns how many confirmed keyframes are left, whether or not the id was known.
size_t Map::removeKeyframe(KeyframeUniqueId id) {
    mKeyframes.erase(id);
    return mKeyframes.size();
}

bool Map::addKeyframeFromTracker(const SLAM::Keyframe& keyframe, const AR::Common::TimeStamp& timestamp,
                                 int cameraIndex) {
    mTrackerKeyframes[FrameId(static_cast<ARTimestamp>(timestamp.getAsNanoSeconds()), cameraIndex)] = keyframe;
    return true;
}

SLAM::KeyframeDistance Map::getKeyframeDistance(const SLAM::Pose& pose) const {
    if (mKeyframes.empty())
        return {};
    const V3& centre = pose.translation();

    // Strictly nearer wins: the first of equals (in slot order) stays, and a
    // NaN distance never wins.
    float best = kNoKeyframeSquaredDistance;
    const SLAM::Keyframe* nearest = nullptr;
    for (const auto& entry : mKeyframes) {
        const SLAM::Keyframe& keyframe = entry.second;
        if (!keyframe.isFlagSet(SLAM::KEYFRAME_PRIMARY))
            continue;
        // Squared distances are compared and the root is taken once at the end: an offset of (3,
        // 4, 0) gives 25 here and 5 in the result.
        const float d2 = squaredDistance(keyframe.inversePose, centre);
        if (d2 < best) {
            best = d2;
            nearest = &keyframe;
        }
    }
    if (!nearest) {
        AR_LOG_ERROR("KeyframeCreator::getKeyframeDistance(): No active keyframe found");
        return {};
    }
    // Provisional keyframes count only once the map has an active one.
    for (const auto& entry : mTrackerKeyframes) {
        const float d2 = squaredDistance(entry.second.inversePose, centre);
        if (d2 < best) {
            best = d2;
            nearest = &entry.second;
        }
    }

    SLAM::KeyframeDistance result;
    result.distance = std::sqrt(best);
    // Only the viewing axes are compared, so a pure roll about the axis gives angle 0.
    float cosAngle = cosViewingAngle(pose, nearest->inversePose);
    // Beyond rounding of nearly parallel axes points at a broken rotation.
    if (!(cosAngle >= -1.05f && cosAngle <= 1.05f))
        AR_REPORT("cosAngle >= -1.05f && cosAngle <= 1.05f");
    // acos is defined only on [-1, 1]: a rounding excess such as 1.0000001 is cut back, and NaN
    // becomes 1, which gives angle 0.
    if (std::isnan(cosAngle) || cosAngle > 1.0f)
        cosAngle = 1.0f;
    else if (cosAngle < -1.0f)
        cosAngle = -1.0f;
    result.angle = std::acos(cosAngle);
    return result;
}

SLAM::KeyframeDistance Map::getKeyframeDistance(const SLAM::Pose& pose,
                                                const SLAM::KEYFRAME_DISTANCE_CHECK_MODE& mode) const {
    // An empty map is answered first, so a wrong mode is logged only once there are keyframes.
    if (mKeyframes.empty())
        return {};
    if (mode != SLAM::KEYFRAME_DISTANCE_CHECK_MODE::All) {
        AR_LOG_ERROR("VIO::Map::getKeyframeDistance(): mode not correct");
        return {};
    }
    return getKeyframeDistance(pose);
}

} // namespace VIO
