/*
 * Hands a set of camera calibrations to a map, returning 1 once initCameras has been called and -1
 * when there is no calibration object or no map.
 */
#include "SLAM/Mapper/MapCommands/MapCommandSetMapCamera.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {

MapCommandSetMapCamera::MapCommandSetMapCamera(const CameraVectorPtr& cameras) : mCameras(cameras) {
    if (!mCameras || mCameras->size() == 0)
        AR_REPORT("cameras->size() > 0");
}

MapCommandSetMapCamera::~MapCommandSetMapCamera() = default;

std::string_view MapCommandSetMapCamera::describeOutput(int result) {
    return detail::resultText(result, "Map camera successfully set", "Setting map camera failed");
}

std::string MapCommandSetMapCamera::describe() {
    return "MapCommandSetMapCamera: setting camera for map";
}

int MapCommandSetMapCamera::execute(Mapper* mapper) {
    // An empty list is reported like a missing one but does not stop the command; only the null
    // pointer does, and it must be caught before initCameras.
    if (!mCameras || mCameras->size() == 0)
        AR_REPORT("mCameras->size()>0");
    // No calibration object at all: the map keeps the one it has.
    if (!mCameras)
        return -1;
    SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    if (!map)
        return -1;
    map->initCameras(mCameras);
    return 1;
}

} // namespace Mapper
} // namespace SLAM
