// The point-cloud back-end: wraps the back-end the factory chose, hands it
// every tracking call, and feeds the frames with a valid pose to the
// point-cloud thread. Map and anchor saving and loading are not forwarded:
// with the point cloud enabled they answer with the interface defaults.
//
// No lock of its own: the point-cloud thread serialises its work, and the
// wrapped back-end is called as the front would call it.
#pragma once

#include "PointCloud/PointCloudThread.h"
#include "TrackerInterface/HeadTrackerInterface.h"

#include <memory>

namespace PointCloud {

class TrackerCore : public TrackerInterface::HeadTrackerInterface {
public:
    // Never null: a point-cloud thread that fails to start leaves a wrapper
    // that still tracks.
    static std::unique_ptr<TrackerInterface::HeadTrackerInterface>
    createMethod(std::unique_ptr<TrackerInterface::HeadTrackerInterface> tracker, const AR::Common::ConfigNode& config,
                 const VIO::CalibrationResult& calibration, const TrackerInterface::CamIdView& camIds);

    TrackerCore(std::unique_ptr<TrackerInterface::HeadTrackerInterface> tracker, const AR::Common::ConfigNode& config,
                const VIO::CalibrationResult& calibration, const TrackerInterface::CamIdView& camIds);
    // The point-cloud thread stops before the wrapped back-end goes.
    ~TrackerCore() override = default;

    bool imuUpdate(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement& accel,
                   VIO::HRpose& pose) override;
    bool cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) override;
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) const override;
    bool removeAnchor(const AR::Common::UUID& id) const override;
    std::vector<VIO::AnchorPoint> getAnchorData() const override;
    // Revision 1 and the thread's points.
    bool getPointCloud(VIO::PointCloud& cloud) const override;
    // The sum of both writers' byte counts; both write from the buffer's
    // start, so the sum only tells that something was written.
    int32_t writeDebugData(VIO::DebugDataBuffer& buffer) const override;
    bool suspendTracking(VIO::TrackingStatus::TrackingQuality& quality) override;
    bool resumeTracking(VIO::TrackingStatus::TrackingQuality& quality) override;

    const PointCloudThread& pointCloud() const { return *mPointCloud; }

private:
    std::unique_ptr<TrackerInterface::HeadTrackerInterface> mTracker;
    std::unique_ptr<PointCloudThread> mPointCloud;
};

} // namespace PointCloud
