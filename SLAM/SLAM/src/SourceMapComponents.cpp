// Connected components of the source map: which of several survives a merge,
// and moving one component's keyframes, points and anchors into another's frame.
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"
#include "AR/Math/SO3.h"

#include <cstdint>

namespace SLAM {

namespace {

// The oldest valid frame time stamp among the component's keyframes; false
// when it has none (only loaded keyframes, or none at all).
bool oldestTimeStamp(const SourceKeyframeSet& keyframes, unsigned int component, int64_t& oldest) {
    bool found = false;
    for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes()) {
        if (k->getMapComponent() != component)
            continue;
        const int64_t t = int64_t(k->dataTimeStamp.getAsNanoSeconds());
        // A stamp of -1 marks a keyframe without a frame time. It has to be skipped before the
        // comparison, because -1 lies below all real times and would win the minimum.
        if (t == -1)
            continue;
        // The found flag, not a special value, tells whether oldest was written. When no keyframe
        // qualifies, oldest keeps whatever the caller put there, so it may be read only after a
        // true result.
        if (!found || t < oldest) {
            oldest = t;
            found = true;
        }
    }
    return found;
}

// Translation, then the rotation as a rotation vector.
void logPose(const char* what, const Pose& cameraToWorld) {
    AR::Math::Vec3F axis;
    float angle;
    AR::Math::matrix2AxisAngle(cameraToWorld.rotation().matrix(), axis, angle);
    const AR::Math::Vec3F& t = cameraToWorld.translation();
    AR_LOG_DEBUG("%s : %.4f, %.4f, %.4f, %.4f, %.4f, %.4f", what, double(t[0]), double(t[1]), double(t[2]),
                 double(axis[0] * angle), double(axis[1] * angle), double(axis[2] * angle));
}

} // namespace

// Keeps a running choice and compares each further component with it; an empty set gives nullopt.
// The comparison is strict, so on equal times the component met first in the set stays.
std::optional<unsigned int> SourceMap::selectComponentToMergeInto(
    const AR::Common::FlatSet<unsigned int, AR::Common::hash<unsigned int>>& components) const {
    auto it = components.begin();
    if (it == components.end())
        return std::nullopt;
    unsigned int choice = *it;
    for (++it; it != components.end(); ++it) {
        const unsigned int candidate = *it;
        // Each call scans all keyframes, so a set of n components costs 2(n - 1) passes over the
        // map.
        int64_t candidateOldest = 0, choiceOldest = 0;
        const bool candidateHas = oldestTimeStamp(keyframes, candidate, candidateOldest);
        const bool choiceHas = oldestTimeStamp(keyframes, choice, choiceOldest);
        // A component with a time beats one without, and between two with times the older wins: a
        // choice at 500 gives way to a candidate at 300, but not to one at 700. connCompLatestId
        // decides only while neither side has a time.
        if (candidateHas && (!choiceHas || choiceOldest > candidateOldest))
            choice = candidate;
        else if (!candidateHas && !choiceHas && candidate == connCompLatestId)
            choice = candidate;
    }
    return choice;
}

// Brings the moved component into the target's frame by a rigid transformation, then labels both
// with merged. Keyframes of other components are left alone.
void SourceMap::mergeComponents(unsigned int moved, unsigned int target, const Pose& transformation,
                                unsigned int merged) {
    const AR::Math::SO3<float>& rotation = transformation.rotation();
    const AR::Math::Vec3F& translation = transformation.translation();
    AR::Common::FlatSet<uint32_t, AR::Common::hash<unsigned int>> movedPoints;
    const bool debug = AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG;
    for (const SourceKeyframe::Ptr& keyframe : keyframes.getKeyframes()) {
        const uint32_t component = keyframe->getMapComponent();
        // The target already lies in the final frame, so its poses and revisions stay as they are
        // and only label and flag change. This test comes first, so with moved equal to target no
        // geometry moves.
        if (component == target) {
            keyframe->mapComponent = merged;
            keyframe->flags &= ~uint32_t(KEYFRAME_LOADED);
            continue;
        }
        if (component != moved)
            continue;
        const int uid = int(keyframe->getId().getUniqueId().get());
        const size_t numObservations = keyframe->getObservations().size();
        AR_LOG_INFO("SourceMap::mergeComponents:: correcting keyframe %d pose and map points in it", uid);
        AR_LOG_INFO("SourceMap::mergeComponents:: number of map point observations = %zu in keyframe %d",
                    numObservations, uid);
        // A copy, since the pose is overwritten on the next line and the debug log below still
        // needs the old one.
        const Pose oldPose = keyframe->getInversePose();
        // The inverse pose maps camera to world, so the transformation goes on the left and the
        // camera centre moves just as the points do. With no rotation and a shift of (1, 0, 0), a
        // centre at (2, 0, 0) goes to (3, 0, 0) and a point at (2, 0, 5) to (3, 0, 5), still 5 in
        // front.
        keyframe->setInversePose(transformation * oldPose);
        ++keyframe->revision;
        keyframe->flags &= ~uint32_t(KEYFRAME_LOADED);
        keyframe->mapComponent = merged;
        int numCorrected = 0;
        for (const SourceKeyframe::Observation& obs : keyframe->getObservations()) {
            // An id that no longer resolves is reported and passed over; the keyframe's other
            // points are still moved.
            SourceMapPoint* point = mapPoints.getMapPoint(obs.mapPointId);
            if (!point) {
                AR_REPORT("mapPoint != nullptr");
                continue;
            }
            // A point seen by several keyframes of the component moves once.
            if (!movedPoints.insert(point->getId().getUniqueId().get()).second)
                continue;
            const AR::Math::Vec3F before = point->getPosition();
            point->position = rotation * before + translation;
            ++point->positionRevision;
            // Directions turn but do not shift, so the normal and its histogram get the rotation
            // without the translation.
            point->rotatePatchNormal(rotation);
            ++numCorrected;
            AR_LOG_INFO("Loop closer :: mergeComponents :: map point %d Old position %.4f %.4f %.4f New position %.4f "
                        "%.4f %.4f",
                        int(point->getId().getUniqueId().get()), double(before[0]), double(before[1]),
                        double(before[2]), double(point->position[0]), double(point->position[1]),
                        double(point->position[2]));
        }
        if (debug) {
            AR_LOG_DEBUG("SourceMap::mergeComponents:: correcting keyframe %d pose and map points in it", uid);
            logPose("Old pose world in cam", oldPose);
            logPose("New pose world in cam", keyframe->getInversePose());
            AR_LOG_DEBUG("SourceMap::mergeComponents:: number of map point observations = %zu in keyframe %d",
                         numObservations, uid);
            AR_LOG_DEBUG("SourceMap::mergeComponents:: number of map points corrected = %d", numCorrected);
        }
    }
    {
        // Anchors come last, so that update is handed a map whose keyframes and points are already
        // in the merged frame. They are picked by their own component id, which the loop above
        // does not touch, hence the test for both old ids.
        std::lock_guard<std::mutex> lock(anchorMutex);
        for (const SourceAnchor::Ptr& anchor : anchors)
            if (anchor->getComponentId() == moved || anchor->getComponentId() == target)
                anchor->update(*this);
    }
    if (connCompCount > 0) // a merge on a map that counted no component leaves it at 0
        --connCompCount;
}

} // namespace SLAM
