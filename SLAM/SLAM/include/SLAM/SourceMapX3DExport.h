// SLAM::SourceMapX3DExport: snapshots of a source map as revision groups of one
// X3D document. Each group ("Map Revision <n>") holds the keyframe
// trajectory, the first camera's path, the chains of one capture's cameras,
// the map points, the ICP points, a head-up label, the origin's axes and the
// covisibility graph, as the "Vesk.SLAM.Mapper.X3DRevisionsExport." switches
// say. All groups are children of one Switch ("All Map Revisions"), so a
// viewer shows one revision at a time. exportMap adds a group only for a
// revision newer than the last and then saves the whole document again.
//
// The map manager exports on every map copy when "enabled" is set; the loop
// closer fills groups of its own through newGroupRevision and the add
// operations. No lock: one thread at a time, with the source map unchanged
// while it is read.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Types.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/Vector.h"
#include "AR/Common/X3DWriter/X3DWriter.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {

class SourceMap;
class SourceKeyframeSet;
class SourceMapPointSet;

// One map point of the component-wise export.
struct MpInfoSmall {
    AR::Math::Vec3F position; // world
    uint32_t uniqueId = 0;
    bool inlier = false;
};

class SourceMapX3DExport {
public:
    using Vec3F = AR::Math::Vec3F;

    // Keeps a pointer to the X3D-export group of the record and starts the
    // document with its Switch.
    explicit SourceMapX3DExport(Config_Vesk& config);
    ~SourceMapX3DExport();
    SourceMapX3DExport(const SourceMapX3DExport&) = delete;
    SourceMapX3DExport& operator=(const SourceMapX3DExport&) = delete;

    // A revision not newer than the last one changes nothing and answers true.
    // Otherwise the group is added and the document saved (to path, or the
    // configured ExportPath); the answer is the save's.
    bool exportMap(const SourceMap& map, unsigned revision, const char* text);
    bool exportMap(const SourceMap& map, unsigned revision, const char* path, const char* text);
    // Opens a Group "Map Revision <revision>" under the Switch, which stays
    // the writer's current element until the caller releases the handle. Any
    // revision is taken.
    AR::Common::X3DWriter::Node newGroupRevision(unsigned revision);
    // The map's elements into the current group, in the fixed order; true.
    bool populate(const SourceMap& map, const char* text);
    bool write(const char* path);

    void addKeyframes(const SourceKeyframeSet& keyframes);
    void addKeyframesTrajectory(const SourceMap& map);
    void addKeyframesPath(const SourceMap& map);
    void addKeyframesPath(const SourceKeyframeSet& keyframes);
    void connectStereoKeyframePair(const SourceMap& map);
    void addAxes(const AR::Math::SE3<float>& pose);
    void addMapPoints(const SourceMapPointSet& mapPoints);
    void addMapPointsComponentWise(const SourceMapPointSet& mapPoints);
    void addMapPointsWithColor(const AR::Common::Vector<MpInfoSmall>& points, Vec3F color);
    void addICPFeatures(const SourceKeyframeSet& keyframes);
    void addBillboards(unsigned gbaRevision, const char* text);
    void addConnectivityGraph(const SourceKeyframeSet& keyframes, const SourceMap& map);
    void makeComponentColors();
    Vec3F getMpColor(unsigned component);
    Vec3F getKfColor(unsigned component);

    // The label's text inside one quoted X3D string: quotes and backslashes escaped.
    static std::string quoted(const char* text);

    AR::Common::X3DWriter& getWriter() { return writer; }
    unsigned getLastRevision() const { return lastRevision; }

    // Component-wise colouring; no owner in this system sets it.
    const AR::Common::FlatMap<uint32_t, uint32_t>* mapPointComponents = nullptr;
    const AR::Common::FlatMap<uint16_t, uint32_t>* keyframeComponents = nullptr;
    uint32_t numComponents = 0;
    bool componentWise = false;

private:
    // The points within twice the distance from the origin that 99 % of
    // them keep, in their order.
    static void keepNear(const AR::Common::Vector<MpInfoSmall>& points, AR::Common::Vector<MpInfoSmall>& kept);
    void addPointGroups(const AR::Common::Vector<MpInfoSmall>& points, const Vec3F& inlierColor,
                        const Vec3F& outlierColor);
    void addLines(const char* name, const Vec3F& material, const AR::Common::Vector<Vec3F>& points,
                  const AR::Common::Vector<Vec3F>* colors);

    Config_Mapper::Config_X3DRevisionsExport* config;
    AR::Common::Vector<Vec3F> mpColorRange;
    AR::Common::Vector<Vec3F> kfColors;
    AR::Common::X3DWriter writer;
    AR::Common::X3DWriter::Node rootSwitch;
    unsigned lastRevision = 0;
    bool axesDefined = false;
};

} // namespace SLAM
