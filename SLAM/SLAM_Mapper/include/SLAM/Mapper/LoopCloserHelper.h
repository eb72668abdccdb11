// SLAM::Mapper::LoopCloserHelper: the loop closer's stateless helpers: the
// loop report file (with its keyframe and pair images in "tmp/"), its reader,
// the map's reprojection-accuracy log and the fusion of two map points.
//
// Callers hold the source map exclusively (the loop closing's thread).
#pragma once

#include "Relocator/ILoopDetector.h"

#include "AR/Common/Path.h"
#include "AR/Math/SE3.h"

namespace SLAM {

class SourceMap;
class SourceKeyframe;
class SourceMapPoint;

namespace Mapper {

class LoopCloserHelper {
public:
    using Report = Relocator::ILoopDetector::Report;

    // False when the report file cannot be opened (then no image is written);
    // images that cannot be written are passed over.
    static bool writeReport(const AR::Common::Path& path, const Report& report, const SourceMap* map);
    // The file as writeReport writes it: the id lines are the lines of one
    // integer between the status and the transformation (none to two). False,
    // the report unchanged, when the file cannot be opened or is malformed.
    static bool readReport(const AR::Common::Path& path, Report& report);
    static void checkMapAccuracy(const SourceMap* map, const char* name);
    // A hook for checks of the gap's points; it does nothing.
    static void checkGapMapPoints(const Report& report, const SourceMap* map, const SourceKeyframe* refKf,
                                  const AR::Math::SE3<float>& transformation, const SourceKeyframe* otherKf);
    // other's observations move to keep (none where keep has one already),
    // keep moves to the midpoint, other is removed from the map.
    static void fuseMapPoint(SourceMap* map, SourceMapPoint* keep, const SourceMapPoint* other);
};

} // namespace Mapper
} // namespace SLAM
