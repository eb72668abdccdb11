// One-line text forms of the mapper's input records, for the SLAM writer's
// text dump: values separated by one space, floats in the stream's default
// format, booleans and enumerations as integers, an invalid map id as
// "_INVALID_". Most records read back with operator>> (any whitespace
// separates values); the two keyframe request records are written only.
//
// A pose reads back re-orthonormalised by one correction step,
// R <- R - 1/2 (R R^T - I) R, so a rotation rounded by the text form comes
// back closer to a rotation.
#pragma once

#include "SLAM/FrameInfo.h"
#include "SLAM/InitTrackerPoint.h"
#include "SLAM/KeyframeCreatorCommands.h"
#include "SLAM/MapInfo.h"
#include "SLAM/MapPoint.h"
#include "SLAM/MapPointCandidate.h"
#include "SLAM/ObservedMapPoint.h"
#include "SLAM/Types.h"

#include <cstdint>
#include <istream>
#include <ostream>

namespace SLAM {

// Opaque to the mapper; the writer prints it as its integer value.
enum TRACKING_STATE : int32_t;

std::ostream& operator<<(std::ostream& os, const Correspondence& c);
std::istream& operator>>(std::istream& is, Correspondence& c);
std::ostream& operator<<(std::ostream& os, const MapId& id);
std::istream& operator>>(std::istream& is, MapId& id);
std::ostream& operator<<(std::ostream& os, const FrameInfo& info);
std::istream& operator>>(std::istream& is, FrameInfo& info);
std::ostream& operator<<(std::ostream& os, const Pose& pose);
std::istream& operator>>(std::istream& is, Pose& pose);
std::ostream& operator<<(std::ostream& os, const ObservedMapPoint& point);
std::istream& operator>>(std::istream& is, ObservedMapPoint& point);
std::ostream& operator<<(std::ostream& os, TRACKING_STATE state);
std::istream& operator>>(std::istream& is, TRACKING_STATE& state);
std::ostream& operator<<(std::ostream& os, const MapPoint::Sighting& sighting);
std::istream& operator>>(std::istream& is, MapPoint::Sighting& sighting);
std::ostream& operator<<(std::ostream& os, const MapPointCandidate& candidate);
std::istream& operator>>(std::istream& is, MapPointCandidate& candidate);
std::ostream& operator<<(std::ostream& os, const InitTrackerPoint& point);
std::istream& operator>>(std::istream& is, InitTrackerPoint& point);
std::ostream& operator<<(std::ostream& os, const KeyframeCreatorCommand_MapInitializer& command);
std::ostream& operator<<(std::ostream& os, const KeyframeCreatorCommand_Selector& command);

} // namespace SLAM
