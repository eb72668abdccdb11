/*
 * Supplies the small value operations behind the feature database and loop detector interfaces:
 * rounding pixel coordinates, emptying and testing update packages, moving detector input and
 * resetting reports.
 */
#include "Relocator/IFeatureDatabase.h"
#include "Relocator/ILoopDetector.h"

#include <cmath>

namespace Relocator {

// The range tests are negated so that NaN, which fails every comparison, also ends in the marker.
// Adding a half and truncating rounds to nearest: 12.5 gives 13, and -0.3 becomes 0.2 and gives 0.
// The largest pixel returned is 65534, so a real coordinate never collides with 0xFFFF.
uint16_t IFeatureDatabase::MsgObsNew::roundPixel(float value) {
    // 0xFFFF is the "not a number" marker; values that would not fit are no pixel either.
    if (!(value + 0.5f >= 0.0f) || !(value + 0.5f < 65535.0f))
        return 0xFFFF;
    return uint16_t(value + 0.5f);
}

void IFeatureDatabase::UpdatePackage::clear() {
    mapName.clear();
    mapId = 0xFFFF;
    keyframesNew.clear();
    keyframesUpdated.clear();
    keyframesRemoved.clear();
    pointsNew.clear();
    pointsUpdated.clear();
    pointsOutlier.clear();
    pointsRemoved.clear();
    observationsNew.clear();
    observationsUpdated.clear();
}

// Looks at the message lists only, so a package that carries just a map name or id still counts as
// empty.
bool IFeatureDatabase::UpdatePackage::hasNoMessages() const {
    return keyframesNew.empty() && keyframesUpdated.empty() && keyframesRemoved.empty() && pointsNew.empty() &&
           pointsUpdated.empty() && pointsOutlier.empty() && pointsRemoved.empty() && observationsNew.empty() &&
           observationsUpdated.empty();
}

ILoopDetector::LoopDetectorTestKeyframeInput::LoopDetectorTestKeyframeInput() = default;

ILoopDetector::LoopDetectorTestKeyframeInput::LoopDetectorTestKeyframeInput(
    LoopDetectorTestKeyframeInput&& other) noexcept
    : keyframeIds(other.keyframeIds), primaryKeyframeId(other.primaryKeyframeId), pose(other.pose),
      allowedCount(other.allowedCount) {
    // Both members were default-constructed just before, so the swap hands their empty state to
    // the source.
    cameraToReference.swap(other.cameraToReference);
    ignoredKeyframes.swap(other.ignoredKeyframes);
}

ILoopDetector::LoopDetectorTestKeyframeInput&
ILoopDetector::LoopDetectorTestKeyframeInput::operator=(LoopDetectorTestKeyframeInput&& other) noexcept {
    // Without this test, a self-assignment would reach the clear calls below and lose its own
    // data.
    if (this != &other) {
        keyframeIds = other.keyframeIds;
        primaryKeyframeId = other.primaryKeyframeId;
        pose = other.pose;
        allowedCount = other.allowedCount;
        cameraToReference.swap(other.cameraToReference);
        ignoredKeyframes.swap(other.ignoredKeyframes);
        // After the swaps the source holds this object's former contents; clearing drops them
        // instead of leaving stale entries there.
        other.cameraToReference.clear();
        other.ignoredKeyframes.clear();
    }
    return *this;
}

void ILoopDetector::Report::resetForTest() {
    status = 0;
    referenceKeyframeIds.clear();
    primaryKeyframeId = 0xFFFF;
    loopTransform = AR::Math::SE3<float>();
    scale = -1.0f;
    // Zero is a possible real count, so the reset state uses the largest value instead.
    numInliers = 0xFFFFFFFFu;
    numMatches = 0xFFFFFFFFu;
    inliers.clear();
    matches.clear();
}

} // namespace Relocator
