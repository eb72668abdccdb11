// SLAM::Mapper::MapCommandSetMapCamera: installs a rig calibration in its map.
// The command shares the calibration with the caller and reads it only while
// it runs.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"
#include "SLAM/Types.h"

namespace SLAM {
namespace Mapper {

class MapCommandSetMapCamera : public MapCommand {
public:
    // A calibration without cameras is reported and kept all the same.
    explicit MapCommandSetMapCamera(const CameraVectorPtr& cameras);
    ~MapCommandSetMapCamera() override;
    AR_TYPE_IDENTITY(MapCommandSetMapCamera, MapCommand);

    std::string_view describeOutput(int result) override;
    std::string describe() override;
    // 1 installed; -1 the map id is invalid or names no map (not logged).
    int execute(Mapper* mapper) override;

    const CameraVectorPtr& getCameras() const { return mCameras; }

private:
    CameraVectorPtr mCameras;
};

} // namespace Mapper
} // namespace SLAM
