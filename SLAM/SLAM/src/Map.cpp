#include "SLAM/Map.h"

#include "SLAM/StereoKeyframeGroups.h"

#include "AR/Common/Logger.h"

namespace SLAM {

namespace {

// What a fill usually needs; clearing keeps whatever it grew to.
constexpr uint32_t kReservedMapPoints = 1024;
constexpr uint32_t kReservedObservations = 1024;
constexpr uint32_t kReservedAnchors = 100;

// The keyframe list keeps every element constructed (SmallVector): those past
// the live ones would go on sharing the images, features and camera of the
// keyframes they last held, so a copy that shrank or was emptied kept removed
// keyframes' images alive. Each record is plain, so resetting it is cheap.
void releaseDeadKeyframes(AR::Common::SmallVector<Keyframe, Map::MAX_KEYFRAMES>& keyframes) {
    Keyframe* k = keyframes.data();
    for (uint32_t i = keyframes.size(); i < keyframes.capacity(); ++i)
        if (k[i].cameraImage || k[i].depthImage || k[i].colorImage || k[i].icpFeatures || k[i].camera)
            k[i] = Keyframe();
}

} // namespace

Map::Map() {
    mapPoints.adjustBlock(kReservedMapPoints);
    mapPointIndices.reserve(kReservedMapPoints);
    observations.adjustBlock(kReservedObservations);
    anchors.adjustBlock(kReservedAnchors);
}

void Map::clear() {
    keyframes.clear();
    releaseDeadKeyframes(keyframes);
    mapPoints.clear();
    anchors.clear();
    stereoPrimaryOf.clear();
    stereoSecondariesOf.clear();
    mapInfo.rev = 0;
    mapInfo.gbaRev = 0;
    mapInfo.lcRev = 0;
    mapInfo.revTime = MapInfo::invalidTime();
    mapInfo.mapScaleFactor = 1.f;
    mapInfo.meanReprojectionError = 0.f;
    sourceKeyframeCount = 0;
    sourceMapPointCount = 0;
    keyframeStats = KeyframeStats();
}

bool Map::isInitialized(uint32_t mask) const {
    if ((mask & HAS_KEYFRAMES_AND_MAP_POINTS) && !keyframes.empty() && !mapPoints.empty())
        return true;
    return (mask & HAS_KEYFRAMES) && !keyframes.empty();
}

uint32_t Map::getMapPointIndex(MapPointId::UniqueId uniqueId) const {
    const auto it = mapPointIndices.find(uniqueId.get());
    if (it == mapPointIndices.end())
        return mapPoints.size();
    AR_ASSERT(mapPoints[it->second].getUniqueId()==uniqueId);
    return it->second;
}

const MapPoint* Map::getMapPoint(MapPointId::UniqueId uniqueId) const {
    const uint32_t index = getMapPointIndex(uniqueId);
    return index < mapPoints.size() ? &mapPoints[index] : nullptr;
}

uint32_t Map::getKeyframeIndex(KeyframeId::UniqueId uniqueId) const {
    AR_ASSERT(keyframes.size()==keyframesIds.size());
    // Both lists may disagree in length before updateInternals: scan only
    // what both hold.
    const uint32_t n = keyframes.size() < keyframesIds.size() ? keyframes.size() : keyframesIds.size();
    for (uint32_t i = 0; i < n; ++i)
        if (keyframesIds[i] == uniqueId) {
            AR_ASSERT(keyframes[i].getUniqueId()==uniqueId);
            return i;
        }
    return keyframes.size();
}

const Keyframe* Map::getKeyframe(KeyframeId::UniqueId uniqueId) const {
    const uint32_t index = getKeyframeIndex(uniqueId);
    return index < keyframes.size() ? &keyframes[index] : nullptr;
}

void Map::updateInternals() {
    releaseDeadKeyframes(keyframes);
    keyframesIds.resize(keyframes.size());
    for (uint32_t i = 0; i < keyframes.size(); ++i)
        keyframesIds[i] = keyframes[i].getUniqueId();

    mapPointIndices.clear();
    mapPointIndices.reserve(mapPoints.size());
    for (uint32_t i = 0; i < mapPoints.size(); ++i)
        mapPointIndices.insert({mapPoints[i].getUniqueId().get(), i});
}

KeyframeConstPtrSmallVector Map::getKeyframesByGroup(int32_t group) const {
    KeyframeConstPtrSmallVector result;
    for (const Keyframe& keyframe : keyframes)
        if (keyframe.keyframeGroup == group)
            result.push_back(&keyframe);
    return result;
}

uint32_t Map::getNumOnlineKeyframes() const {
    uint32_t count = 0;
    for (const Keyframe& keyframe : keyframes)
        if (keyframe.isFlagSet(KEYFRAME_PRIMARY) && !keyframe.isFlagSet(KEYFRAME_LOADED))
            ++count;
    return count;
}

void Map::addStereoKeyframeGroup(const KeyframeId::UniqueId& primary,
                                 const KeyframeUniqueIdStereoVector& secondaries) {
    StereoKeyframeGroups::record(stereoPrimaryOf, stereoSecondariesOf, primary, secondaries);
}

const KeyframeId::UniqueId* Map::getKeyFramePrimaryCam(const KeyframeId::UniqueId& uniqueId) const {
    return StereoKeyframeGroups::primaryOf(stereoPrimaryOf, uniqueId, [this](const KeyframeId::UniqueId& id) {
        const Keyframe* keyframe = getKeyframe(id);
        return keyframe && keyframe->isFlagSet(KEYFRAME_PRIMARY);
    });
}

KeyframeUniqueIdStereoVector Map::getStereoPairKeyframeIds(KeyframeId::UniqueId uniqueId) const {
    const KeyframeId::UniqueId* primary = getKeyFramePrimaryCam(uniqueId);
    if (!primary) {
        AR::Common::logError("getKeyFramePrimaryCam(uniqueId) != nullptr", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        KeyframeUniqueIdStereoVector alone;
        alone.push_back(uniqueId);
        return alone;
    }
    return StereoKeyframeGroups::groupOf(stereoSecondariesOf, *primary);
}

} // namespace SLAM
