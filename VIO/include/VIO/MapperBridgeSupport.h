// What both trackers' bridges to the SLAM mapper do alike: reading their
// "SFConfig" overrides of the SLAM configuration, naming their JSON log,
// waiting for a map command, reading a camera's rolling-shutter velocity,
// reshaping a tracker pyramid for the mapper and writing the mapping KPI
// records of the JSON log.
//
// Free functions without state; each call runs on its caller's thread.
#pragma once

#include "Common/VIO/PointCloud.h"
#include "Common/VIO/VIOTypes.h"

#include "SLAM/Config.h"
#include "SLAM/KPI.h"
#include "SLAM/MapPoint.h"
#include "SLAM/PointCloudData.h"
#include "SLAM/Types.h"
#include "SLAM/Mapper/MapCommandSyncWait.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace SLAM {
class Map;
class SourceMap;
namespace Mapper {
class MapManager;
}
} // namespace SLAM

namespace VIO {
namespace MapperBridgeSupport {

// How long a caller waits for its map command before it gives up.
constexpr unsigned MAP_COMMAND_TIMEOUT_MS = 5000;

// A waiter that also holds the point cloud the command fills: the command may
// write it on the mapper thread after a timed-out caller has left.
class PointCloudWait : public SLAM::Mapper::MapCommandSyncWait {
public:
    SLAM::PointCloudData data;
};

// The revision and as many points as the cloud holds, in the mapper's order
// (none without a point buffer).
void copyPointCloud(const SLAM::PointCloudData& data, PointCloud& cloud);

// Reads key into field when present; false (logged by caller) when the value does not parse.
template <typename T>
bool readOverride(const AR::Common::ConfigNode& node, const char* key, T& field, const char* description,
                  const char* caller) {
    T value = field;
    const AR::Common::ParseResult r = node.ifExistsGetDescendentAttribute(key, value, description);
    if (r == AR::Common::ParseResult::ParseError) {
        AR_LOG_ERROR("%s: %s does not parse", caller, key);
        return false;
    }
    if (r == AR::Common::ParseResult::Exists)
        field = value;
    return true;
}

// The tracker's log is "<name>.json"; the bridge's goes beside it as
// "<name>Mapper.json" (a name shorter than five characters stays whole).
std::string mapperJSONLogName(const std::string& configuredName);
// (Re)opens the mapper's JSON log beside the tracker's "SFConfig.Logging.JSONfilename"
// for writing; false only when that name does not parse (parseError is logged).
// A log that cannot be opened is logged and leaves file null.
bool openMapperJSONLog(const AR::Common::ConfigNode& config, const char* parseError, std::string& fileName,
                       FILE*& file);

// Waits for the command; false (logged) when it did not run within the timeout.
bool waitForMapCommand(SLAM::Mapper::MapCommandSyncWait& wait, const char* caller);

// Camera c's first rolling-shutter velocity when the rig corrects it; false otherwise.
bool rollingShutterVelocity(const AR::CV::FullStereoCameraCalibration<float>* rig, uint32_t c,
                            SLAM::CameraVelocityF& velocity);

// The mapper's pyramids have 4 levels of scale 0.5: an input of that shape is
// cloned, any other rebuilt from its level 0.
void setupMapperPyramid(const SLAM::ImagePyramid& pyramidIn, ARTimestamp frameTimestamp, SLAM::ImagePyramid& pyramid);

// The client's latest copy of the map; null without a manager or a source map.
const SLAM::Map* checkOutMap(SLAM::Mapper::MapManager* manager, bool hasSourceMap, const SLAM::MapId& mapId,
                             uint32_t client);

// Hands a checked-out copy back and nulls it (nothing for null). withLists
// passes the removal list, the sightings and, when a pose is given, its
// inverse. The removal list is emptied and the hand-back timed into the KPI
// record; the sightings are the caller's to clear.
void returnMapCopy(SLAM::Mapper::MapManager* manager, uint32_t client, const SLAM::Map*& map, const SLAM::Pose* pose,
                   bool withLists, AR::Common::Vector<uint32_t>& removalList,
                   SLAM::MapPoint::SightingVector& sightings, AR::Common::Timing& timing, SLAM::KPI& kpi);

// One post-track step of the large-map creation test: numKeyframesInSourceMap
// takes the map's keyframe count (0 before the map holds one); with the test
// on, every keyframeSteps-th frame adds a keyframe until the map holds
// maxKeyframes, and no other frame does. owner names the caller's class in
// the log lines ("<owner>::postTrack() - ...").
bool largeMapCreationStep(SLAM::Mapper::MapManager* manager, const SLAM::MapId& mapId,
                          const SLAM::Config_Mapper::Config_LargeMapCreationTest& test, bool addKeyframe,
                          uint32_t& frameCounter, int32_t& numKeyframesInSourceMap, const char* owner);

// Overwrites config with the SLAM section of node; false (with parseError as
// the error line) when that section does not parse.
bool readSLAMConfiguration(const AR::Common::ConfigNode& node, SLAM::Config_Vesk& config, const char* parseError);

// The mapping KPI records of one frame in the bridge's JSON log: the header
// once, one record per mapper event and, after each local bundle adjustment,
// a record with the source map's anchors.
struct JSONLogOptions {
    bool quality = false;
    const AR::Common::Vector<int>* sliceKeyframeIds = nullptr;  // none: no "SliceKfIds"
    const SLAM::SourceMap* sourceMap = nullptr;
    // The map's cameras into the frame's first record ("Cameras": per camera
    // its name, focal lengths, principal point, reference-to-camera
    // translation and rotation vector); none: not written.
    const AR::CV::FullStereoCameraCalibration<float>* cameras = nullptr;
};
void writeMappingKPIRecords(FILE* file, SLAM::KPI& kpi, bool& headerWritten, int64_t timestamp,
                            const JSONLogOptions& options);

} // namespace MapperBridgeSupport
} // namespace VIO
