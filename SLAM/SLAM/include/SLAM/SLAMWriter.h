// SLAM::SLAMWriter: a frame-by-frame record of what a tracker's mapping
// bridge hands the mapper and what the mapper gives back, for replay and
// inspection. Three files: the tracker dump and the mapper dump (binary), and
// the text dump "_dump_map.txt" in the working directory (one line a frame).
//
// A binary dump is a sequence of frames, each an int32 byte count (the count
// field included) followed by the frame's records in call order. Records are
// raw native little-endian values written field by field (no padding bytes);
// framed items start and end with the check code 12321. Per frame the map
// initialiser command comes first and the selector second: a writer that is
// asked for a later record first writes the default ones it has not had.
//
// Disabled until init enables it; records outside a frame are dropped. Stream
// failures are not reported: a failed stream silences later writes.
//
// No lock: used by the one bridge thread that runs the frame.
#pragma once

#include "SLAM/InitTrackerPoint.h"
#include "SLAM/KeyframeCreatorCommands.h"
#include "SLAM/MapPoint.h"
#include "SLAM/MapPointCandidate.h"
#include "SLAM/ObservedMapPoint.h"
#include "SLAM/TrackingResults.h"
#include "SLAM/Types.h"

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/CameraCalibrationWQT.h"
#include "AR/Common/IOHelpers.h"
#include "AR/Common/Path.h"
#include "AR/Common/SensorMeasurement.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <fstream>
#include <memory>

namespace AR {
namespace Common {
class ConfigNode;
} // namespace Common
} // namespace AR

namespace SLAM {

class SourceKeyframeSet;
class SourceMap;
class SourceMapPointSet;
enum TRACKING_STATE : int32_t;

class SLAMWriter {
public:
    // The IMU state a tracker dumps per frame.
    struct IMU {
        AR::Math::Vec3F gyroBias, accBias, velocity, gravity;
        int32_t state = 0; // not dumped
        AR::Math::Vec3F gyroNoise, accNoise, gyroBiasNoise, accBiasNoise;
        AR::Math::Matrix<float, 3, 3> covariances[4];
    };
    using MapPointIdVector = AR::Common::Vector<MapPointId>;
    using SightingVector = AR::Common::Vector<MapPoint::Sighting>;
    using SensorMeasurementVector = AR::Common::Vector<AR::Common::SensorMeasurement<float>>;

    static constexpr int32_t SIZE_PLACEHOLDER = 123456789;
    static constexpr const char* TEXT_DUMP = "_dump_map.txt";

    SLAMWriter() = default;
    ~SLAMWriter();
    SLAMWriter(const SLAMWriter&) = delete;
    SLAMWriter& operator=(const SLAMWriter&) = delete;

    // "Dump.enabled", "Dump.Tracker.file", "Dump.Mapper.file"; false for a key
    // that does not parse (nothing changed then). Enabled, it (re)opens the
    // three files; one that will not open is logged and stays silent.
    bool init(const AR::Common::ConfigNode& node);
    void beginFrame();
    void endFrame();

    void write_KeyframeCreatorCommand_MapInitializer(const KeyframeCreatorCommand_MapInitializer& command);
    void write_KeyframeCreatorCommand_Selector(const KeyframeCreatorCommand_Selector& command);
    void write_Pose(const Pose& pose);
    void write_TrackingState(TRACKING_STATE state);
    void write_MapPointRemovalList(const MapPointIdVector& ids);
    void write_MapPointSightings(const SightingVector& sightings);
    void write_IMU(const IMU& imu);
    void write_IMUMeasurements(const SensorMeasurementVector& measurements);
    void write_Map(const SourceMap& map);

    bool isEnabled() const { return mEnabled; }
    bool isWriting() const { return mWriting; }
    int getFrameCounter() const { return mFrameCounter; }

private:
    bool recording() const { return mEnabled && mWriting; }
    void ensureInitializer();
    void ensureSelector();
    void closeFiles();

    bool mEnabled = false;
    AR::Common::Path mTrackerPath;
    AR::Common::Path mMapperPath;
    std::ofstream mTracker, mMapper, mText;
    int64_t mTrackerStart = 0, mMapperStart = 0;
    int mFrameCounter = 0;
    uint32_t mLastRevision = 0;
    bool mWriting = false;
    bool mInitializerWritten = false;
    bool mSelectorWritten = false;
    bool mTextLineOpen = false;
};

namespace IO {
size_t write(std::ostream& os, const KeyframeCreatorCommand_MapInitializer& command);
size_t write(std::ostream& os, const KeyframeCreatorCommand_Selector& command);
// Keyframe ids, keyframe poses, map-point ids, map-point positions; empty slots skipped.
size_t writeMapperOutput(std::ostream& os, const SourceKeyframeSet& keyframes, const SourceMapPointSet& mapPoints);
} // namespace IO

} // namespace SLAM

namespace AR {
namespace Common {

// The framed records of the dumps; reading refuses bad check codes and counts
// the stream cannot hold (the stream fails, nothing is allocated for them).
template <>
size_t IOHelpers::readWrite<SLAM::TrackingResults>(std::istream* in, std::ostream* out, SLAM::TrackingResults* target,
                                                  const SLAM::TrackingResults* source);
template <>
size_t IOHelpers::readWrite<SLAM::MapPointCandidate>(std::istream* in, std::ostream* out,
                                                    SLAM::MapPointCandidate* target,
                                                    const SLAM::MapPointCandidate* source);
template <>
size_t IOHelpers::readWrite<SLAM::InitTrackerPoint>(std::istream* in, std::ostream* out,
                                                   SLAM::InitTrackerPoint* target,
                                                   const SLAM::InitTrackerPoint* source);

// Each reads a check code, the record and a check code.
template <>
struct IO<IntrinsicCameraCalibrationWQT> {
    static size_t read(std::istream& is, IntrinsicCameraCalibrationWQT& record);
};
template <>
struct IO<std::shared_ptr<AR::CV::Camera<float>>> {
    static size_t read(std::istream& is, std::shared_ptr<AR::CV::Camera<float>>& camera);
};
template <>
struct IO<SLAM::ObservedMapPoint> {
    static size_t read(std::istream& is, SLAM::ObservedMapPoint& point);
};
template <>
struct IO<SLAM::MapPointCandidate> {
    static size_t read(std::istream& is, SLAM::MapPointCandidate& candidate);
};

} // namespace Common
} // namespace AR
