#include "VIO/KeyframeSelectorHelper.h"

#include "SLAM/Map.h"

#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cmath>

namespace VIO {

namespace {

// Anything real lies nearer than this.
constexpr float kFarSquaredDistance = 1e20f;

using Vec3 = AR::Math::Vector<float, 3>;

float squaredDistance(const SLAM::Pose& p, const Vec3& t) {
    return AR::Math::sqrLength(p.translation() - t);
}

Vec3 opticalAxis(const SLAM::Pose& p) {
    const auto& r = p.rotation().matrix();
    return Vec3(r(0, 2), r(1, 2), r(2, 2));
}

bool isActive(const SLAM::Keyframe& keyframe) {
    return keyframe.isFlagSet(SLAM::KEYFRAME_PRIMARY);
}

// A requested keyframe has arrived once an active keyframe carries its id.
bool holdsActive(const SLAM::KeyframeConstPtrSmallVector& keyframes, const SLAM::KeyframeId& id) {
    for (const SLAM::Keyframe* keyframe : keyframes)
        if (isActive(*keyframe) && keyframe->getUniqueId() == id.getUniqueId())
            return true;
    return false;
}

// The active keyframes of the map that also pass the test, in map order.
template <typename TEST>
SLAM::KeyframeConstPtrSmallVector activeKeyframes(const SLAM::Map& map, TEST test) {
    SLAM::KeyframeConstPtrSmallVector result;
    for (const SLAM::Keyframe& keyframe : map.keyframes)
        if (isActive(keyframe) && test(keyframe))
            result.push_back(&keyframe);
    return result;
}

bool anyKeyframe(const SLAM::Keyframe&) {
    return true;
}

bool notLoaded(const SLAM::Keyframe& keyframe) {
    return !keyframe.isFlagSet(SLAM::KEYFRAME_LOADED);
}

} // namespace

void KeyframeSelectorHelper::reset() {
    mKeyframePoses.clear();
    mEmptyGroupReported = false;
}

void KeyframeSelectorHelper::addPose(const SLAM::KeyframeId& id, const SLAM::Pose& pose) {
    mKeyframePoses.push_back(KeyframePose{id, pose});
}

SLAM::KeyframeDistance KeyframeSelectorHelper::getKeyframeDistance(
    const SLAM::Pose& pose, const SLAM::KeyframeConstPtrSmallVector& keyframes) {
    if (keyframes.empty())
        return {};
    const Vec3& t = pose.translation();

    // The first of equals stays the nearest. The axis is kept by value: the
    // requested pose it may come from can move down in the list below.
    float best = kFarSquaredDistance;
    bool anyActive = false;
    bool found = false;
    Vec3 nearestAxis;
    for (const SLAM::Keyframe* keyframe : keyframes) {
        if (!isActive(*keyframe))
            continue;
        anyActive = true;
        const float d = squaredDistance(keyframe->pose, t);
        if (d < best) {
            best = d;
            nearestAxis = opticalAxis(keyframe->pose);
            found = true;
        }
    }
    if (!anyActive) {
        AR_LOG_ERROR("KeyframeCreator::getKeyframeDistance(): No active keyframe found");
        return {};
    }

    for (uint32_t i = mKeyframePoses.size(); i-- > 0;) {
        const KeyframePose& requested = mKeyframePoses[i];
        if (holdsActive(keyframes, requested.id)) {
            mKeyframePoses.erase(mKeyframePoses.begin() + i);
            continue;
        }
        const float d = squaredDistance(requested.pose, t);
        if (d < best) {
            best = d;
            nearestAxis = opticalAxis(requested.pose);
            found = true;
        }
    }
    // Only a pose at no real place (not a number, or beyond 1e10) gets here;
    // there is nothing to measure the angle against.
    if (!found) {
        AR_LOG_ERROR("KeyframeSelectorHelper::getKeyframeDistance(): no keyframe nearer than 1e10 to the pose");
        return {};
    }

    SLAM::KeyframeDistance result;
    result.distance = std::sqrt(best);
    const float cosAngle = AR::Math::dot(opticalAxis(pose), nearestAxis);
    // Rounding of nearly parallel axes only; more points at a broken rotation.
    AR_ASSERT(cosAngle>=-1.05f && cosAngle<=1.05f);
    result.angle = std::acos(std::min(1.f, std::max(-1.f, cosAngle)));
    return result;
}

SLAM::KeyframeDistance KeyframeSelectorHelper::getKeyframeDistance(const SLAM::Pose& pose, const SLAM::Map* map,
                                                                   SLAM::KEYFRAME_DISTANCE_CHECK_MODE mode) {
    using Mode = SLAM::KEYFRAME_DISTANCE_CHECK_MODE;
    if (!map) {
        AR_LOG_ERROR("KeyframeSelectorHelper::getKeyframeDistance(): no map");
        return {};
    }
    if (map->keyframes.empty())
        return {};

    switch (mode) {
    case Mode::All:
        return getKeyframeDistance(pose, activeKeyframes(*map, anyKeyframe));
    case Mode::LastOnly: {
        SLAM::KeyframeConstPtrSmallVector last;
        for (uint32_t i = map->keyframes.size(); i-- > 0;)
            if (isActive(map->keyframes[i])) {
                last.push_back(&map->keyframes[i]);
                break;
            }
        return getKeyframeDistance(pose, last);
    }
    case Mode::OnlineOnly:
        if (map->getNumOnlineKeyframes() >= 1)
            return getKeyframeDistance(pose, activeKeyframes(*map, notLoaded));
        return getLargestOnlineDistance(pose, *map);
    case Mode::GroupOnly: {
        const SLAM::KeyframeConstPtrSmallVector group = map->getKeyframesByGroup(map->activeKeyframeGroup);
        if (group.empty()) {
            if (mEmptyGroupReported)
                return {};
            mEmptyGroupReported = true;
            SLAM::KeyframeDistance far;
            far.distance = kFarSquaredDistance;
            return far;
        }
        mEmptyGroupReported = false;
        return getKeyframeDistance(pose, group);
    }
    }
    AR_LOG_ERROR("KeyframeSelectorHelper::getKeyframeDistance(): unknown mode %d", int(mode));
    return {};
}

// Without online keyframes the answer is the largest squared distance (not its
// root), against the map's active keyframes when nothing is pending, else
// against the pending poses alone.
SLAM::KeyframeDistance KeyframeSelectorHelper::getLargestOnlineDistance(const SLAM::Pose& pose,
                                                                        const SLAM::Map& map) {
    const Vec3& t = pose.translation();
    const SLAM::KeyframeConstPtrSmallVector active = activeKeyframes(map, anyKeyframe);
    float largest = 0.f;
    if (mKeyframePoses.empty()) {
        for (const SLAM::Keyframe* keyframe : active)
            largest = std::max(largest, squaredDistance(keyframe->pose, t));
    } else {
        for (uint32_t i = mKeyframePoses.size(); i-- > 0;) {
            const KeyframePose& requested = mKeyframePoses[i];
            if (holdsActive(active, requested.id)) {
                mKeyframePoses.erase(mKeyframePoses.begin() + i);
                continue;
            }
            largest = std::max(largest, squaredDistance(requested.pose, t));
        }
    }
    SLAM::KeyframeDistance result;
    result.distance = largest;
    return result;
}

} // namespace VIO
