// Anchors, map and anchor files and the point cloud of the Tracker 3.5
// back-end. They run on the remote map-service caller's thread while frames
// run: anchors, maps and points live with the mapper, and everything handed
// out is in the gravity-aligned output frame.
#include "Tracker3_5/Tracker3_5Core.h"

#include "FileMap/FMapData.h"

#include "AR/Common/Logger.h"

namespace VIO {
namespace {

using StateType = Tracker3_5Core::Tracker3P5StateType;

void reportUninitialised(StateType state) {
    if (state == StateType::TRACKER_UNINIT)
        AR::Common::logError("tracker3P5State != Tracker3P5StateType::TRACKER_UNINIT", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
}

bool logsAt(AR::Common::Logger::LEVEL level) { return AR::Common::Logger::getInstance().getLevel() >= level; }

// A pose as the log lines give it: the translational part of its logarithm, then the rotation
// vector.
void logAnchorPose(const char* format, const AR::Common::UUID& id, const SE3Pose& pose) {
    const AR::Math::Vector<float, 6> v = SE3Pose::ln(pose);
    AR_LOG_INFO(format, id.str().c_str(), double(v[0]), double(v[1]), double(v[2]), double(v[3]), double(v[4]),
                double(v[5]));
}

} // namespace

void Tracker3_5Core::retrieveMapperDataForServices() {
    std::lock_guard<std::mutex> lock(mMapServiceMutex);
    mMapperInterface->retrieveMapperData(&mapperData);
}

void Tracker3_5Core::setPoseValidity(bool valid) {
    std::lock_guard<std::mutex> lock(mMapServiceMutex);
    mResults.trackingStatus.quality.pose_valid = valid;
}

bool Tracker3_5Core::poseValidForServices() const {
    std::lock_guard<std::mutex> lock(mMapServiceMutex);
    return mResults.trackingStatus.quality.pose_valid;
}

bool Tracker3_5Core::anchorRequestsLogged() const { return mJSONFile != nullptr && mParameters.Logging.logAnchors; }

AR::Common::UUID Tracker3_5Core::addAnchor(const AR::Math::SE3<float>& pose) const {
    const StateType state = tracker3P5State.load();
    reportUninitialised(state);
    if (state != StateType::SIX_DoF_MOVING && state != StateType::SIX_DoF_STATIONARY) {
        AR_LOG_ERROR("Tracker3_5Core::addAnchor failed.  Incorrect tracker3P5State");
        return AR::Common::UUID::nilUUID;
    }
    if (!poseValidForServices()) {
        AR_LOG_WARNING("Tracker3_5Core::addAnchor failed because of bad pose_quality");
        return AR::Common::UUID::nilUUID;
    }
    const SE3Pose mapPose = mGravityFilter.toMapFrame(pose);
    const AR::Common::UUID id = mMapperInterface->addAnchor(mapPose);
    // The JSON log records the request whatever the mapper answered.
    if (anchorRequestsLogged()) {
        std::lock_guard<std::mutex> lock(mAnchorLogMutex);
        mCreatedAnchors[id] = pose;
    }
    if (logsAt(AR::Common::Logger::INFO)) {
        logAnchorPose("Tracker3_5Core::addAnchor: Anchor ID = %s, Anchor pose before gravity inverse alignment: T = "
                      "[%f, %f, %f], R in so(3) = [%f, %f, %f]",
                      id, pose);
        logAnchorPose("Tracker3_5Core::addAnchor: Anchor ID = %s, Anchor pose after gravity inverse alignment: T = "
                      "[%f, %f, %f], R in so(3) = [%f, %f, %f]",
                      id, mapPose);
    }
    return id;
}

bool Tracker3_5Core::removeAnchor(const AR::Common::UUID& id) const {
    reportUninitialised(tracker3P5State.load());
    if (anchorRequestsLogged()) {
        std::lock_guard<std::mutex> lock(mAnchorLogMutex);
        mRemovedAnchors.push_back(id);
    }
    return mMapperInterface->removeAnchor(id);
}

std::vector<AnchorPoint> Tracker3_5Core::getAnchorData() const {
    const StateType state = tracker3P5State.load();
    reportUninitialised(state);
    if (state == StateType::FILTER_UNINIT) {
        AR_LOG_WARNING("Tracker3_5Core::getAnchorData()  bootstrap hasn't completed");
        return mMapperInterface->getAnchorData();
    }

    std::vector<AnchorPoint> anchors;
    {
        // The frame thread publishes the next window under this lock, and the mapper side rewrites
        // a half only after the other half was published: the copy below cannot be overwritten.
        std::lock_guard<std::mutex> lock(mMapServiceMutex);
        if (!mResults.trackingStatus.quality.pose_valid) {
            AR_LOG_WARNING("Tracker3_5Core::getAnchorData called with bad pose_quality");
            return anchors;
        }
        const int32_t offset = mapperData.anchorDataOffset;
        const uint32_t size = mapperData.anchorDataSize;
        // Bounded by the array's fixed room, not its count, which the mapper side sets while it
        // fills the other half. A window outside the room lists nothing rather than reading past it.
        const uint32_t room = MapperData::MAX_ANCHORS;
        if (offset >= 0 && uint32_t(offset) <= room && size <= room - uint32_t(offset)) {
            const AnchorPoint* window = mapperData.anchorData.data() + offset;
            anchors.assign(window, window + size);
        } else if (size > 0) {
            AR_LOG_ERROR("Tracker3_5Core::getAnchorData: anchor window (offset %d, size %u) outside the %u records",
                         int(offset), size, room);
        }
    }

    if (logsAt(AR::Common::Logger::INFO))
        for (const AnchorPoint& anchor : anchors)
            logAnchorPose("getAnchorData: [%s], pose before gravity alignment: T:[%f, %f, %f], R in so(3):[%f, %f, %f]",
                          anchor.id, anchor.pose);
    // The alignment is read for each anchor: frames may move it meanwhile.
    for (AnchorPoint& anchor : anchors) anchor.pose = mGravityFilter.toOutputFrame(anchor.pose);
    AR_LOG_DEBUG("Tracker3_5Core::getAnchorData()  #anchors: %zu", anchors.size());
    if (logsAt(AR::Common::Logger::INFO))
        for (const AnchorPoint& anchor : anchors)
            logAnchorPose("getAnchorData: [%s], pose after gravity alignment: T:[%f, %f, %f], R in so(3):[%f, %f, %f]",
                          anchor.id, anchor.pose);
    return anchors;
}

bool Tracker3_5Core::saveMap(FileMap::FMapData& mapData) {
    reportUninitialised(tracker3P5State.load());
    return mMapperInterface->saveMap(mapData);
}

bool Tracker3_5Core::loadMap(const FileMap::FMapData& mapData) {
    reportUninitialised(tracker3P5State.load());
    return mMapperInterface->loadMap(mapData, int(numPyramidLevels()));
}

bool Tracker3_5Core::saveAnchor(const AR::Common::UUID& id, FileMap::FMapData& mapData) {
    if (!poseValidForServices()) {
        AR_LOG_WARNING("Tracker3_5Core::saveAnchor failed because of bad pose_quality");
        return false;
    }
    reportUninitialised(tracker3P5State.load());
    return mMapperInterface->saveAnchor(id, mapData);
}

// The pose the caller may pass is not used: the anchor's pose comes from the map file.
bool Tracker3_5Core::loadAnchor(const AR::Common::UUID& id, const FileMap::FMapData& mapData,
                                std::optional<AR::Math::SE3<float>>) {
    if (!poseValidForServices()) {
        AR_LOG_WARNING("Tracker3_5Core::loadAnchor failed because of bad pose_quality");
        return false;
    }
    // The caller's buffer is read as a document only once it verifies (isValid logs why not).
    if (!mapData.isValid()) {
        AR_LOG_ERROR("Tracker3_5Core::loadAnchor failed.  invalid fmap.");
        return false;
    }
    const int numAnchors = mapData.numAnchors();
    if (numAnchors != 1) {
        AR_LOG_ERROR("Tracker3_5Core::loadAnchor failed.  fmap has %d anchors.", numAnchors);
        return false;
    }
    const std::optional<AR::Common::UUID> fileId = mapData.anchorId(0);
    if (!fileId || !(*fileId == id)) {
        AR_LOG_ERROR("Tracker3_5Core::loadAnchor failed.  anchorId mismatch.");
        return false;
    }
    if (logsAt(AR::Common::Logger::DEBUG)) {
        const FileMap::SourceMap* sourceMap = mapData.getFMap()->sourceMap();
        const unsigned keyframes = sourceMap->keyframes() ? sourceMap->keyframes()->size() : 0u;
        const unsigned points = sourceMap->mapPoints() ? sourceMap->mapPoints()->size() : 0u;
        AR_LOG_DEBUG("Tracker3_5Core::loadAnchor  anchorId: %s  (fmap #kf: %u  #mappoints: %u)", id.str().c_str(),
                     keyframes, points);
    }
    return loadMap(mapData);
}

bool Tracker3_5Core::getPointCloud(PointCloud& cloud) const {
    if (!poseValidForServices()) {
        AR_LOG_WARNING("Tracker3_5Core::getPointCloud called with bad pose_quality");
        cloud.numPoints = 0;
        return false;
    }
    if (!mMapperInterface->updatePointCloud(cloud)) {
        AR_LOG_ERROR("Tracker3_5Core::getPointCloud: Failed getting point cloud.");
        return false;
    }
    // The interface promises to stay within the caller's room; a count beyond it is not trusted.
    if (cloud.numPoints > cloud.maxPoints || (cloud.points == nullptr && cloud.numPoints > 0))
        AR_LOG_ERROR("Tracker3_5Core::getPointCloud: %u points reported for room of %u", cloud.numPoints,
                     cloud.points ? cloud.maxPoints : 0u);
    mGravityFilter.toOutputFrame(cloud);
    return true;
}

} // namespace VIO
