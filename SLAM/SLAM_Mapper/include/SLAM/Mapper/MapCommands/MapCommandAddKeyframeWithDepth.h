// SLAM::Mapper::MapCommandAddKeyframeWithDepth: adds one keyframe of a
// single-camera rig that carries a depth image. execute detects keypoints in
// the keyframe, measures their positions and normals in the depth image
// (PointsFromDepth), makes them map points, adds the observations of the
// tracked map points and completes the keyframe's entry in the map (a map id
// that names no map, empty or 0, makes a new unnamed source map).
//
// Results: 1 "Added Keyframes with depth successfully", -1 observations, -2
// map points, -3 "Insufficient points" (fewer than minNumNewPoints), -4 "No
// Tracking Results", -5 "No depth Image", -6 "Invalid Input" (not exactly one
// camera, no keyframe or no map, a keyframe the keyframe set refuses). A
// failure that comes before the keyframe entered the map drops the command's
// reference to it and invalidates its id, so the caller sees that it never
// entered.
//
// Threads: built on the keyframe creator's caller thread; execute, describe
// and log on the command thread.
#pragma once

#include "SLAM/ICPFeatureExtractor.h"
#include "SLAM/KeypointDetector.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeBase.h"
#include "SLAM/Mapper/MapperKPILogger.h"
#include "SLAM/TrackingResults.h"

#include "AR/Common/Time.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace SLAM {
namespace Mapper {

class MapCommandAddKeyframeWithDepth : public MapCommandAddKeyframeBase {
public:
    MapCommandAddKeyframeWithDepth(const CameraVectorPtr& cameras, const MapId& mapId, SourceKeyframe* keyframe,
                                   KeypointDetector* keypointDetector, ICPFeatureExtractor* icpFeatureExtractor,
                                   const TrackingResults::Ptr trackingResults, bool occlusionHandling,
                                   Config_Vesk& config, const FrameInfoVector& frameInfos);
    ~MapCommandAddKeyframeWithDepth() override;

    AR_TYPE_IDENTITY(MapCommandAddKeyframeWithDepth, MapCommandAddKeyframeBase);

    int execute(Mapper* mapper) override;
    std::string_view describeOutput(int result) override;
    std::string describe() override;
    void log(MapperKPILogger* kpiLogger) override;

    TrackingResults::Ptr trackingResults;
    KeypointDetector::Ptr keypointDetector;
    AR::Common::SmartPtr<ICPFeatureExtractor> icpFeatureExtractor;
    bool occlusionHandling = false;
    uint32_t minNumNewPoints = 0; // set by the creator before queueing
    KeyframeCreationBGStats keyframeCreationBGStats;

private:
    // The failure of a keyframe that never entered the map.
    int refuse(int result);

    AR::Common::Timing queueing; // from the end of construction to execute
    AR::Common::Timing overall;  // from construction to the end of a successful execute
};

} // namespace Mapper
} // namespace SLAM
