/*
 * Adds a point cloud to an existing head tracker by wrapping it. IMU, anchor, suspend and resume
 * calls go straight to the wrapped tracker. A camera frame is tracked first, and its images then
 * go to the point-cloud thread with the resulting pose; getPointCloud reads back what that thread
 * has stored.
 */
#include "PointCloud/TrackerCore.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cstdint>

namespace PointCloud {

std::unique_ptr<TrackerInterface::HeadTrackerInterface>
TrackerCore::createMethod(std::unique_ptr<TrackerInterface::HeadTrackerInterface> tracker,
                          const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                          const TrackerInterface::CamIdView& camIds) {
    return std::make_unique<TrackerCore>(std::move(tracker), config, calibration, camIds);
}

// The tracker must not be null, because the forwarding calls dereference it unchecked.
TrackerCore::TrackerCore(std::unique_ptr<TrackerInterface::HeadTrackerInterface> tracker,
                         const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                         const TrackerInterface::CamIdView& camIds)
    : mTracker(std::move(tracker)), mPointCloud(std::make_unique<PointCloudThread>()) {
    AR_ASSERT(mPointCloud->init(config, calibration, camIds));
}

bool TrackerCore::imuUpdate(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement& accel,
                            VIO::HRpose& pose) {
    return mTracker->imuUpdate(gyro, accel, pose);
}

bool TrackerCore::cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) {
    if (!mTracker->cameraUpdate(images, status)) {
        AR_LOG_ERROR("Tracker->cameraUpdate() failed");
        return false;
    }
    // The returned work state is ignored: a frame the point cloud does not take, for instance
    // while its worker is busy, still counts as tracked.
    if (status.quality.pose_valid) mPointCloud->cameraUpdate(images, status.pose);
    return true;
}

AR::Common::UUID TrackerCore::addAnchor(const AR::Math::SE3<float>& pose) const { return mTracker->addAnchor(pose); }

bool TrackerCore::removeAnchor(const AR::Common::UUID& id) const { return mTracker->removeAnchor(id); }

std::vector<VIO::AnchorPoint> TrackerCore::getAnchorData() const { return mTracker->getAnchorData(); }

bool TrackerCore::getPointCloud(VIO::PointCloud& cloud) const {
    // Set here because the point store fills in points and leaves the revision alone.
    cloud.revision = 1;
    mPointCloud->getPointCloud(cloud);
    return true;
}

int32_t TrackerCore::writeDebugData(VIO::DebugDataBuffer& buffer) const {
    // Added in 64 bits and then capped, since two large counts could overflow int32_t: 2147483647
    // + 1 is reported as 2147483647.
    const int64_t sum = int64_t(mPointCloud->writeDebugData(buffer)) + int64_t(mTracker->writeDebugData(buffer));
    return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

bool TrackerCore::suspendTracking(VIO::TrackingStatus::TrackingQuality& quality) {
    return mTracker->suspendTracking(quality);
}

bool TrackerCore::resumeTracking(VIO::TrackingStatus::TrackingQuality& quality) {
    return mTracker->resumeTracking(quality);
}

} // namespace PointCloud
