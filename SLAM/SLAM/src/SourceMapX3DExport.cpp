/*
 * Turns a SLAM map into an X3D scene for viewing. An export opens a group for its revision, adds
 * the sections that the config flags enable, then has the writer save to a path. The sections
 * share one writer, which is initialised once in the constructor, so later revisions go into the
 * same scene. Trajectory drawing reads the map's record, which can also hold entries no longer in
 * the map, while points, ICP features and graph edges come from the current sets. Component
 * colours must be rebuilt before keyframes or points are drawn, and the revision must be recorded
 * before the billboard prints it.
 */
#include "SLAM/SourceMapX3DExport.h"

#include "SLAM/SourceMap.h"

#include "AR/CV/Image/Draw.h"
#include "AR/Common/Logger.h"
#include "AR/Math/SO3.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace SLAM {

namespace {

using Node = AR::Common::X3DWriter::Node;
using Vec3F = AR::Math::Vec3F;

const Vec3F kWhite(1.f, 1.f, 1.f);

// Cones stand on their +y axis: turned by -pi/2 about x, the apex looks
// along the keyframe's -z and the base opens to its +z.
const AR::Math::SE3<float>& coneTurn() {
    // Built on the first call and shared afterwards. It belongs on the right of a pose, so that
    // the cone is turned in its own frame before the pose places it in the world.
    static const AR::Math::SE3<float> turn(
        AR::Math::SO3<float>::fromEulerRadians(AR::Math::Vec3F(-float(M_PI) / 2.f, 0.f, 0.f)), Vec3F(0.f, 0.f, 0.f));
    return turn;
}

// Spreads ids over the jet range 0..1, so id 5 of 20 gives 0.25. A maxId of 0 would divide by zero
// and takes the low end instead. Callers keep id at or below maxId.
Vec3F jetOf(uint32_t id, uint32_t maxId) {
    return AR::CV::Color::jet(maxId == 0 ? 0.f : float(id) / float(maxId));
}

// The largest id of the trajectory record (0 when it is empty).
uint32_t largestRecordId(const SourceMap::TrajectoryRecord& record) {
    uint32_t maxId = 0;
    // Scans every entry, so the result does not depend on the order in which the record stores its
    // ids.
    for (const auto& entry : record)
        maxId = std::max<uint32_t>(maxId, entry.first);
    return maxId;
}

// Returns null for an id that has no entry, which lets callers count through all ids in order and
// skip the gaps. The pointer refers into the record itself, so it must not outlive it. Ids have to
// fit in 16 bits because of the cast on lookup.
const TrajectoryKeyframe* recordEntry(const SourceMap::TrajectoryRecord& record, uint32_t id) {
    const auto found = record.find(uint16_t(id));
    return found != record.end() ? &found->second : nullptr;
}

// Counts 0, 1, 2 and so on without sharing vertices between segments. Callers push two points per
// segment, so 4 vertices form the segments 0-1 and 2-3.
AR::Common::Vector<int32_t> pairIndices(uint32_t vertices) {
    AR::Common::Vector<int32_t> indices;
    indices.adjustBlock(vertices);
    for (uint32_t i = 0; i < vertices; ++i)
        indices.push_back(int32_t(i));
    return indices;
}

// The colour of one keyframe's ICP points: hue h in degrees, saturation and value.
Vec3F hsvColor(float h, float s, float v) {
    const float c = v * s, m = v - c;
    const int sector = int(h) / 60;
    // x is either c or 0, never a blend, so a hue snaps to the nearest of six colours. For h = 30
    // the sum is 1, x becomes c and sector 0 gives yellow; for h = 90 it is 2, x becomes 0 and
    // sector 1 gives green.
    const float x = (int(h / 60.f + 0.5f) % 2) != 0 ? c : 0.f;
    // Hues must stay in 0..359 to reach a coloured sector; from 360 on the default returns the
    // plain grey m.
    switch (sector) {
    case 0: return Vec3F(c + m, x + m, m);
    case 1: return Vec3F(x + m, c + m, m);
    case 2: return Vec3F(m, c + m, x + m);
    case 3: return Vec3F(m, x + m, c + m);
    case 4: return Vec3F(x + m, m, c + m);
    case 5: return Vec3F(c + m, m, x + m);
    default: return Vec3F(m, m, m);
    }
}

} // namespace

// Keeps a pointer into cfg, so the configuration must outlive the exporter. An X3D Switch displays
// only the child selected by whichChoice, counted from 0, so 0 selects the first one.
SourceMapX3DExport::SourceMapX3DExport(Config_Vesk& cfg) : config(&cfg.SLAM.Mapper.X3DRevisionsExport) {
    writer.init(false);
    rootSwitch = writer.create("Switch");
    rootSwitch.DEF("All Map Revisions").set("whichChoice", int32_t(0));
}

SourceMapX3DExport::~SourceMapX3DExport() = default;

// Passing a null path makes write fall back to the configured export path.
bool SourceMapX3DExport::exportMap(const SourceMap& map, unsigned revision, const char* text) {
    return exportMap(map, revision, nullptr, text);
}

// Revisions have to increase from call to call. One that is not newer than the last returns true
// without touching the scene or the file, and this always applies to revision 0. The result
// otherwise is that of write.
bool SourceMapX3DExport::exportMap(const SourceMap& map, unsigned revision, const char* path, const char* text) {
    if (revision <= lastRevision)
        return true;
    Node group = newGroupRevision(revision);
    populate(map, text);
    const bool saved = write(path);
    return saved;
}

// Stores the revision before any section is added, because addBillboards prints lastRevision
// rather than receiving it as an argument.
Node SourceMapX3DExport::newGroupRevision(unsigned revision) {
    lastRevision = revision;
    char name[40];
    std::snprintf(name, sizeof(name), "Map Revision %d", int(revision));
    Node group = writer.create("Group");
    group.DEF(name);
    return group;
}

// Adds the enabled sections in a fixed order. The colour tables come first since both the
// trajectory and the component-wise points look colours up in them. The result is always true, so
// a section with nothing to draw does not stop the export.
bool SourceMapX3DExport::populate(const SourceMap& map, const char* text) {
    if (componentWise)
        makeComponentColors();
    if (config->keyframes)
        addKeyframesTrajectory(map);
    if (config->keyframePaths)
        addKeyframesPath(map);
    if (config->unkeyedFlag) // stereoPairs
        connectStereoKeyframePair(map);
    if (config->mapPoints) {
        if (componentWise)
            addMapPointsComponentWise(map.getMapPointSet());
        else
            addMapPoints(map.getMapPointSet());
    }
    if (config->icp)
        addICPFeatures(map.getKeyframeSet());
    if (config->billboards)
        addBillboards(map.getMapInfo().gbaRev, text);
    if (config->origin)
        addAxes(AR::Math::SE3<float>());
    if (config->connectivityGraph)
        addConnectivityGraph(map.getKeyframeSet(), map);
    return true;
}

bool SourceMapX3DExport::write(const char* path) {
    return writer.write(path ? std::string(path) : config->ExportPath.path.getString());
}

// Draws the keyframes of the given set, coloured by id, with no special colours for the first or
// newest capture as in addKeyframesTrajectory.
void SourceMapX3DExport::addKeyframes(const SourceKeyframeSet& keyframes) {
    Node group = writer.create("Group");
    group.DEF("Keyframes");
    const auto maxUid = keyframes.getKeyframes().getMaxUniqueId();
    // An invalid largest id is mapped to 0, which jetOf handles without dividing.
    const uint32_t maxId = maxUid == KeyframeId::INVALID_UNIQUEID ? 0 : maxUid.get();
    for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes()) {
        const Vec3F color = jetOf(k->getId().getUniqueId().get(), maxId);
        Node transform = writer.addTransform(k->getInversePose() * coneTurn());
        Node shape = writer.create("Shape");
        writer.addMaterial(color, color);
        writer.addCone(0.01f, 0.02f);
    }
}

// Draws recorded entries by ascending id, including frames that are not keyframes and entries no
// longer in the map. The colour tells these cases apart, and the shape separates keyframes from
// other frames.
void SourceMapX3DExport::addKeyframesTrajectory(const SourceMap& map) {
    const SourceMap::TrajectoryRecord& record = map.getTrajectoryRecord();
    if (AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::DEBUG) {
        AR_LOG_INFO("# keyframes %zu", size_t(map.getNumKeyframes()));
        AR_LOG_INFO("# keyframes in record %zu", size_t(record.size()));
    }
    const uint32_t maxId = largestRecordId(record);
    // Without cameras the count is 0, so neither the first nor the newest capture is singled out
    // below.
    const uint32_t numCameras = map.getCameras() ? uint32_t(map.getCameras()->size()) : 0u;
    Node group = writer.create("Group");
    group.DEF("Keyframes");
    for (uint32_t id = 0; id <= maxId; ++id) {
        const TrajectoryKeyframe* entry = recordEntry(record, id);
        if (!entry)
            continue;
        // This light grey stays for entries in the map that have no component colour.
        Vec3F color(0.7f, 0.7f, 0.7f);
        // With 2 cameras and maxId 10, ids 0 and 1 are the first capture and ids 9 and 10 the
        // newest. This test must come first: if maxId is below numCameras, the unsigned
        // subtraction in the next test would wrap, but then every id is already caught here.
        if (id < numCameras)
            color = AR::CV::Color::jet(0.f); // the first capture
        else if (id > maxId - numCameras)
            color = AR::CV::Color::jet(1.f); // the newest capture
        else if (!entry->inMap)
            color = Vec3F(0.2f, 0.2f, 0.2f);
        else if (componentWise && keyframeComponents) {
            const auto component = keyframeComponents->find(uint16_t(id));
            if (component != keyframeComponents->end())
                color = getKfColor(component->second);
        }
        Node transform = writer.addTransform(entry->pose * coneTurn());
        Node shape = writer.create("Shape");
        writer.addMaterial(color, color);
        // Keyframes become cones that show the viewing direction; other frames become small boxes
        // that show only the position.
        if (entry->isKeyframe)
            writer.addCone(0.02f, 0.02f);
        else
            writer.addBox(Vec3F(0.005f, 0.005f, 0.005f));
    }
}

// Expects points in pairs, two for each segment. If colors is given it needs one entry per point;
// if null, the material alone colours the lines. The named group is created even when there are no
// points.
void SourceMapX3DExport::addLines(const char* name, const Vec3F& material, const AR::Common::Vector<Vec3F>& points,
                                  const AR::Common::Vector<Vec3F>* colors) {
    Node group = writer.create("Group");
    group.DEF(name);
    Node shape = writer.create("Shape");
    writer.addMaterial(material);
    const AR::Common::Vector<int32_t> indices = pairIndices(points.size());
    Node lines = colors ? writer.addIndexedLineSet(points, *colors, indices, 2)
                        : writer.addIndexedLineSet(points, indices, 2);
}

// Joins successive recorded frames of camera 0 and ignores the other cameras, so the path does not
// jump between the cameras of a rig. Frames 0, 2 and 4 of camera 0 give the points 0, 2, 2, 4.
void SourceMapX3DExport::addKeyframesPath(const SourceMap& map) {
    const SourceMap::TrajectoryRecord& record = map.getTrajectoryRecord();
    const uint32_t maxId = largestRecordId(record);
    AR::Common::Vector<Vec3F> points, colors;
    const TrajectoryKeyframe* previous = nullptr;
    uint32_t previousId = 0;
    for (uint32_t id = 0; id <= maxId; ++id) {
        const TrajectoryKeyframe* entry = recordEntry(record, id);
        if (!entry || entry->cameraId != 0)
            continue;
        if (previous) {
            // Both ends get the colour of the earlier frame, so each segment has a single colour.
            const Vec3F color = jetOf(previousId, maxId);
            points.push_back(previous->pose.translation());
            points.push_back(entry->pose.translation());
            colors.push_back(color);
            colors.push_back(color);
        }
        // Updated also for the first frame, which has no predecessor and adds no segment.
        previous = entry;
        previousId = id;
    }
    addLines("KeyframesPath", kWhite, points, &colors);
}

// Joins keyframes in the order the set yields them, with no camera filter and no colour per
// segment.
void SourceMapX3DExport::addKeyframesPath(const SourceKeyframeSet& keyframes) {
    AR::Common::Vector<Vec3F> points;
    // A raw pointer is enough here, as the set holds the keyframes for the whole loop.
    const SourceKeyframe* previous = nullptr;
    for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes()) {
        if (previous) {
            points.push_back(previous->getInversePose().translation());
            points.push_back(k->getInversePose().translation());
        }
        previous = k.get();
    }
    addLines("KeyframesPath", kWhite, points, nullptr);
}

// Links each camera 0 keyframe to the frames of the other cameras that directly follow it by id.
// With ids 4 to 7 on cameras 0, 1, 2, 0, the segments are 4-5 and 5-6, and id 7 ends the chain. An
// empty map adds no group at all.
void SourceMapX3DExport::connectStereoKeyframePair(const SourceMap& map) {
    if (map.getNumKeyframes() == 0)
        return;
    const SourceMap::TrajectoryRecord& record = map.getTrajectoryRecord();
    const auto maxUid = map.getKeyframeSet().getKeyframes().getMaxUniqueId();
    const uint32_t maxId = maxUid == KeyframeId::INVALID_UNIQUEID ? 0 : maxUid.get();
    AR::Common::Vector<Vec3F> points, colors;
    for (uint32_t id = 0; id <= maxId; ++id) {
        const TrajectoryKeyframe* primary = recordEntry(record, id);
        if (!primary || primary->cameraId != 0 || !primary->isKeyframe)
            continue;
        Vec3F from = primary->pose.translation();
        for (uint32_t next = id + 1; next <= maxId; ++next) {
            const TrajectoryKeyframe* other = recordEntry(record, next);
            // A missing id also ends the chain, so frames beyond a gap are not tied to this
            // primary.
            if (!other || other->cameraId == 0)
                break;
            points.push_back(from);
            points.push_back(other->pose.translation());
            colors.push_back(kWhite);
            colors.push_back(kWhite);
            // Moving the start along makes a chain from camera to camera instead of a star around
            // the primary.
            from = other->pose.translation();
        }
    }
    addLines("KeyframesPath", kWhite, points, &colors);
}

// Defines the axes on the first call and refers to that definition with USE afterwards. The pose
// therefore takes effect only on the first call.
void SourceMapX3DExport::addAxes(const AR::Math::SE3<float>& pose) {
    Node group = writer.create("Group");
    if (axesDefined) {
        group.set("USE", "Axes");
        return;
    }
    group.DEF("Axes");
    Node transform = writer.addTransform(pose);
    // Each box is centred on its translation, so a length of 0.1 shifted by 0.05 runs from the
    // origin to 0.1. X is red, y green and z blue.
    const struct {
        Vec3F translation, color, size;
    } arms[3] = {{Vec3F(0.05f, 0.f, 0.f), Vec3F(1.f, 0.f, 0.f), Vec3F(0.1f, 0.005f, 0.005f)},
                 {Vec3F(0.f, 0.05f, 0.f), Vec3F(0.f, 1.f, 0.f), Vec3F(0.005f, 0.1f, 0.005f)},
                 {Vec3F(0.f, 0.f, 0.05f), Vec3F(0.f, 0.f, 1.f), Vec3F(0.005f, 0.005f, 0.1f)}};
    for (const auto& arm : arms) {
        Node armTransform = writer.addTranslationOnlyTransform(arm.translation);
        Node shape = writer.create("Shape");
        writer.addMaterial(arm.color, arm.color);
        writer.addBox(arm.size);
    }
    axesDefined = true;
}

// Drops far outliers, which would stretch the scene, by comparing each distance from the origin
// with twice the 99th percentile. The kept vector is cleared first and must not be the same object
// as points.
void SourceMapX3DExport::keepNear(const AR::Common::Vector<MpInfoSmall>& points, AR::Common::Vector<MpInfoSmall>& kept) {
    kept.clear();
    if (points.size() == 0)
        return;
    AR::Common::Vector<float> distances;
    distances.adjustBlock(points.size());
    for (const MpInfoSmall& p : points)
        distances.push_back(std::sqrt(p.position[0] * p.position[0] + p.position[1] * p.position[1] +
                                      p.position[2] * p.position[2]));
    // Selection reorders its input, so it works on a copy; distances must stay aligned with points
    // for the filter below.
    AR::Common::Vector<float> ordered(distances);
    // The index stays below the size for any non-empty input. For 1000 points it is 990, leaving
    // nine larger or equal distances above it. For 50 points it is 49, the largest distance, so
    // nothing can exceed twice that and all are kept.
    const uint32_t k = uint32_t(0.99 * double(points.size()));
    std::nth_element(ordered.begin(), ordered.begin() + k, ordered.end());
    const float threshold = 2.f * ordered[k];
    kept.adjustBlock(points.size());
    for (uint32_t i = 0; i < points.size(); ++i)
        if (!(distances[i] > threshold))
            kept.push_back(points[i]);
}

// Filters the points, then splits them into two shapes, because each shape carries one material.
// An empty half gets no shape, but the group is created in any case.
void SourceMapX3DExport::addPointGroups(const AR::Common::Vector<MpInfoSmall>& points, const Vec3F& inlierColor,
                                        const Vec3F& outlierColor) {
    AR::Common::Vector<MpInfoSmall> kept;
    keepNear(points, kept);
    AR::Common::Vector<Vec3F> inliers, outliers;
    for (const MpInfoSmall& p : kept)
        (p.inlier ? inliers : outliers).push_back(p.position);
    Node group = writer.create("Group");
    group.DEF("MapPoints");
    if (inliers.size() > 0) {
        Node shape = writer.create("Shape");
        writer.addMaterial(inlierColor);
        Node set = writer.addPointSet(inliers);
    }
    if (outliers.size() > 0) {
        Node shape = writer.create("Shape");
        writer.addMaterial(outlierColor);
        Node set = writer.addPointSet(outliers);
    }
}

// Valid points are drawn in a pale cream and invalid ones in orange-red, both filtered together
// with one distance threshold.
void SourceMapX3DExport::addMapPoints(const SourceMapPointSet& mapPoints) {
    AR::Common::Vector<MpInfoSmall> points;
    points.adjustBlock(mapPoints.size());
    for (const SourceMapPoint::Ptr& p : mapPoints.getMapPoints())
        points.push_back(MpInfoSmall{p->getPosition(), p->getId().getUniqueId().get(), p->getIsValid()});
    addPointGroups(points, Vec3F(242.f / 255.f, 235.f / 255.f, 199.f / 255.f), Vec3F(1.f, 0.1f, 0.f));
}

// Sorts points into one list per component and draws each list separately, so the distance filter
// finds its threshold per component. Without a component table the lists stay empty.
void SourceMapX3DExport::addMapPointsComponentWise(const SourceMapPointSet& mapPoints) {
    AR::Common::Vector<AR::Common::Vector<MpInfoSmall>> components;
    components.resize(numComponents);
    if (mapPointComponents)
        for (const SourceMapPoint::Ptr& p : mapPoints.getMapPoints()) {
            const uint32_t uid = p->getId().getUniqueId().get();
            const auto component = mapPointComponents->find(uid);
            // Points with no component are left out, and the bound keeps the index inside the list
            // of numComponents entries.
            if (component == mapPointComponents->end() || component->second >= numComponents)
                continue;
            components[component->second].push_back(MpInfoSmall{p->getPosition(), uid, p->getIsValid()});
        }
    for (uint32_t k = 0; k < numComponents; ++k)
        addMapPointsWithColor(components[k], getMpColor(k));
}

// Invalid points take half the brightness of the component colour, so (1, 0.5, 0.5) becomes (0.5,
// 0.25, 0.25).
void SourceMapX3DExport::addMapPointsWithColor(const AR::Common::Vector<MpInfoSmall>& points, Vec3F color) {
    addPointGroups(points, color, color * 0.5f);
}

// Puts the ICP points of all keyframes into one coloured point set, with one colour per keyframe.
// The first pass only counts, to size both vectors. Keyframes without features are skipped and use
// up no colour.
void SourceMapX3DExport::addICPFeatures(const SourceKeyframeSet& keyframes) {
    uint32_t count = 0;
    for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes())
        if (k->getICPFeatures())
            count += k->getICPFeatures()->mReferencePoints.size();
    AR::Common::Vector<Vec3F> points, colors;
    points.adjustBlock(count);
    colors.adjustBlock(count);
    float h = 0.f, s = 1.f, v = 1.f;
    for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes()) {
        const ICPFeatures::ConstPtr& features = k->getICPFeatures();
        if (!features)
            continue;
        const Vec3F color = hsvColor(h, s, v);
        const Pose& cameraToWorld = k->getInversePose();
        for (const auto& e : features->mReferencePoints) {
            // Reference points are stored relative to the camera, so rotation and then translation
            // bring them into the world frame.
            points.push_back(cameraToWorld.rotation() * Vec3F(e[0], e[1], e[2]) + cameraToWorld.translation());
            colors.push_back(color);
        }
        // Hues step by 30 degrees, so twelve keyframes use 0 to 330. The next would be 360 and
        // becomes 10, which starts a new pass with lower saturation and value and keeps the hue
        // below 360, as hsvColor needs.
        h += 30.f;
        if (h >= 360.f) {
            s -= 0.2f;
            v -= 0.2f;
            h -= 350.f;
            if (double(s) < 0.4) {
                s += 0.9f;
                v += 0.9f;
            }
        }
    }
    Node shape = writer.create("Shape");
    Node set = writer.addPointSet(colors, points);
}

// Escapes quotes and backslashes so that the text can sit inside a quoted X3D string: a"b becomes
// a\"b. Null gives an empty string.
std::string SourceMapX3DExport::quoted(const char* text) {
    std::string out;
    for (const char* c = text; c && *c; ++c) {
        if (*c == '"' || *c == '\\')
            out.push_back('\\');
        out.push_back(*c);
    }
    return out;
}

// Builds a label that stays in front of the viewer. Every quoted string in the label is a text
// line of its own, so a null text leaves just the two revision lines.
void SourceMapX3DExport::addBillboards(unsigned gbaRevision, const char* text) {
    char numbers[96];
    std::snprintf(numbers, sizeof(numbers), "\"Map Revision: %d\" \"GBA Revision: %d\"", int(lastRevision),
                  int(gbaRevision));
    std::string label(numbers);
    if (text)
        label += " \"" + quoted(text) + "\"";
    Node group = writer.create("Group");
    group.DEF("Billboards");
    // The sensor reports the viewer's position and orientation while the viewer is inside its box,
    // which is large so that tracking does not stop in normal use.
    writer.create("ProximitySensor").DEF("PROX_SENSOR").set("size", Vec3F(1000.f, 1000.f, 1000.f));
    {
        Node follow = writer.create("Transform");
        follow.DEF("NOTRANSFORM");
        // Offsets the text to the left, up and ahead of the viewer, who looks along -z in X3D.
        Node offset = writer.addTranslationOnlyTransform(Vec3F(-3.f, 1.5f, -5.f));
        Node shape = writer.create("Shape");
        writer.addMaterial(kWhite);
        Node label3d = writer.addText(label);
        writer.create("FontStyle").set("size", 0.2f);
    }
    // The two routes copy the viewer's position and orientation into the outer transform. Their
    // node names must match the DEF names above or the label stops following.
    writer.create("ROUTE")
        .set("fromField", "position_changed")
        .set("fromNode", "PROX_SENSOR")
        .set("toField", "set_translation")
        .set("toNode", "NOTRANSFORM");
    writer.create("ROUTE")
        .set("fromField", "orientation_changed")
        .set("fromNode", "PROX_SENSOR")
        .set("toField", "set_rotation")
        .set("toNode", "NOTRANSFORM");
}

// Draws a line between the positions of linked keyframes. Edges of weight 1 or less are left out
// to keep weak links from cluttering the view.
void SourceMapX3DExport::addConnectivityGraph(const SourceKeyframeSet& keyframes, const SourceMap& map) {
    AR::Common::Vector<Vec3F> points;
    for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes()) {
        const auto* neighbours = map.getMapGraph().getNeighbors(k->getId().getUniqueId().get());
        if (!neighbours)
            continue;
        for (const auto& edge : *neighbours) {
            // The keyframe's own entry is no edge; a neighbour missing from the set is passed over.
            if (edge.weight <= 1 || edge.toKfId == edge.fromKfId)
                continue;
            const SourceKeyframe* other = keyframes.getKeyframe(KeyframeId(KeyframeId::UniqueId(edge.toKfId)));
            if (!other)
                continue;
            points.push_back(k->getInversePose().translation());
            points.push_back(other->getInversePose().translation());
        }
    }
    addLines("Connectivity Graph", Vec3F(0.4f, 0.4f, 0.4f), points, nullptr);
}

// Clears both tables first, so repeated exports do not make them grow. Components currently share
// one colour: light red for points and full red for keyframes.
void SourceMapX3DExport::makeComponentColors() {
    mpColorRange.clear();
    kfColors.clear();
    for (uint32_t i = 0; i < numComponents; ++i) {
        mpColorRange.push_back(Vec3F(1.f, 0.5f, 0.5f));
        kfColors.push_back(Vec3F(1.f, 0.f, 0.f));
    }
}

// An index outside the table is reported and gets the same light red that the table holds.
Vec3F SourceMapX3DExport::getMpColor(unsigned component) {
    if (!(component < mpColorRange.size())) {
        AR_REPORT("compNum < mpColorRange.size()");
        return Vec3F(1.f, 0.5f, 0.5f);
    }
    return mpColorRange[component];
}

// Unlike getMpColor this falls back silently, to the grey used for keyframes without a component.
Vec3F SourceMapX3DExport::getKfColor(unsigned component) {
    return component < kfColors.size() ? kfColors[component] : Vec3F(0.7f, 0.7f, 0.7f);
}

} // namespace SLAM
