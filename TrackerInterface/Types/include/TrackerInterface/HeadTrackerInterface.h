// The one interface behind which every tracking back-end sits. The head-tracker
// front owns exactly one, made by the back-end factory, and forwards frames,
// IMU pairs, anchors, maps, point-cloud, debug-data and suspend/resume requests.
//
// Back-ends implement the two updates and override what they support; the
// rest answers with a plain refusal (or, for the point cloud and suspend/resume,
// with a harmless success). imuUpdate runs on the remote caller's thread and
// cameraUpdate on the command thread, possibly at the same time: a back-end
// guards its own shared state.
//
// Header-only (target ARTrackerInterfaceTypes) so that back-ends in the folder
// libraries below ARTrackerInterface can derive from it. The VIO records it
// names come from ARVIO's headers, which every user has.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/ConfigNode.h"
#include "AR/Common/SensorMeasurement.h"
#include "AR/Common/UUID.h"
#include "AR/Math/SE3.h"
#include "Common/VIO/AnchorPoint.h"
#include "Common/VIO/DebugDataBuffer.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/PointCloud.h"
#include "Common/VIO/TrackingStatus.h"
#include "VIO/CalibrationResult.h"
#include "VIO/HRpose.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace DSPUtil {
struct SharedMemBlock;
}
namespace FileMap {
class FMapData;
}

namespace TrackerInterface {

using CamIdView = AR::Common::ArrayView<const AR::CV::CamImageId>;
using SharedMemBlocks = AR::Common::ArrayView<DSPUtil::SharedMemBlock>;
using Measurement = AR::Common::SensorMeasurement<float>;

class HeadTrackerInterface {
public:
    // Run by the back-end's own factory right after construction; false makes
    // the factory destroy the back-end and return null.
    virtual bool init(const AR::Common::ConfigNode&, const VIO::CalibrationResult&, const CamIdView&,
                      SharedMemBlocks*) {
        return false;
    }
    // True when the predicted pose is valid.
    virtual bool imuUpdate(const Measurement& gyro, const Measurement& accel, VIO::HRpose& pose) = 0;
    // True when the status was filled.
    virtual bool cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) = 0;
    virtual AR::Common::UUID addAnchor(const AR::Math::SE3<float>&) const { return AR::Common::UUID::nilUUID; }
    virtual bool removeAnchor(const AR::Common::UUID&) const { return false; }
    virtual std::vector<VIO::AnchorPoint> getAnchorData() const { return {}; }
    virtual bool saveMap(FileMap::FMapData&) { return false; }
    virtual bool loadMap(const FileMap::FMapData&) { return false; }
    virtual bool saveAnchor(const AR::Common::UUID&, FileMap::FMapData&) { return false; }
    virtual bool loadAnchor(const AR::Common::UUID&, const FileMap::FMapData&, std::optional<AR::Math::SE3<float>>) {
        return false;
    }
    virtual bool getPointCloud(VIO::PointCloud&) const { return true; }
    // The number of bytes written into the caller's buffer; 0 for none.
    virtual int32_t writeDebugData(VIO::DebugDataBuffer&) const { return 0; }
    virtual bool suspendTracking(VIO::TrackingStatus::TrackingQuality&) { return true; }
    virtual bool resumeTracking(VIO::TrackingStatus::TrackingQuality&) { return true; }
    virtual bool isTrackingSuspended() const { return false; }
    virtual ~HeadTrackerInterface() = default;
};

} // namespace TrackerInterface
