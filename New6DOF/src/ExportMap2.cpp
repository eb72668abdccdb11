/*
 * Builds a scene of the map and serialises it into a buffer supplied by the caller. Scene 0 holds
 * the three-dimensional part: map points, one frustum per keyframe and camera, and lines for the
 * IMU constraints. The scenes after it show image coordinates of the latest keyframe, with its
 * descriptors, the search regions and, for rigs with more than one camera, the newly created
 * features. The helpers find camera i at scenes[i + 1], so the order in which renderMap adds the
 * scenes must stay as it is.
 */
#include "New6DOF/ExportMap2.h"

#include "New6DOF/IMUConstraint.h"

#include "AR/Common/Logger.h"
#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include <exception>
#include <vector>

namespace New6DOF {

namespace {

using Viz = Visualization::Visualization;
using RGBA = Visualization::RGBA;

// Yellow, blue and green tell whether keyframes and observations lie after the last inactive
// timestamp, before it, or on both sides.
const RGBA kActive(255, 255, 0, 255);
const RGBA kInactive(0, 0, 255, 255);
const RGBA kBoth(0, 255, 0, 255);

// LINES takes the vertices in pairs, so these four make one horizontal and one vertical stroke,
// each 4 units long and centred on the origin.
Viz::Geometry3D plusMark() {
    Viz::Geometry3D g;
    g.vertices.push_back(Viz::Vertex(-2, 0, 0));
    g.vertices.push_back(Viz::Vertex(2, 0, 0));
    g.vertices.push_back(Viz::Vertex(0, -2, 0));
    g.vertices.push_back(Viz::Vertex(0, 2, 0));
    g.primitive = Viz::LINES;
    return g;
}

// Hands over the vector's pointer and size without copying, so the vector must outlive the view
// and must not grow meanwhile.
template <typename T>
AR::Common::ArrayView<const T> view(const std::vector<T>& v) {
    return AR::Common::ArrayView<const T>(v.data(), uint32_t(v.size()));
}

// The poses map world to rig, so the position in the world is the translation of the inverse.
V3 centreOf(const OptimizablePose& pose) { return pose.inverse().translation(); }

// Marks each descriptor of the keyframe in its camera's scene, coloured by assignment status. A
// camera without extracted features still gets its node, with no marks in it.
void write2DData(Viz& scene, const std::vector<Viz::SceneID>& scenes, const ExtractedFeat& features,
                 const Cameras& calibration) {
    const Viz::Geometry3D mark = plusMark();
    // The second condition stops where the scenes end. One camera has 2 scenes, so only i = 0
    // runs; a larger rig has 4, so i stops at 2.
    for (uint32_t i = 0; i < calibration.size() && i + 1 < scenes.size(); ++i) {
        const Viz::NodeID node = scene.addNode("Map features", scenes[i + 1]);
        std::vector<Viz::Vertex> points;
        std::vector<RGBA> colours;
        auto it = features.featuresAllFrames.find(calibration[i].getCamId());
        if (it != features.featuresAllFrames.end())
            for (const DescriptorPtr& d : it->second.descriptors) {
                points.push_back(Viz::Vertex(d->getLocation().pix(0), d->getLocation().pix(1), 0.2f));
                colours.push_back(assignmentColor(d->getAssignmentStatus()));
            }
        scene.addInstancedGeometry(mark, view(points), view(colours), "descriptors", node);
    }
}

// Draws a square of half-width uncertainty around each predicted position: green if the feature
// was observed in the latest keyframe, otherwise yellow.
void markVisFeat(Viz& scene, const std::vector<Viz::SceneID>& scenes, const VisibleFeatureSetAllCams& visible,
                 const Cameras& calibration, TimeStamp latest) {
    for (uint32_t i = 0; i < calibration.size() && i + 1 < scenes.size(); ++i) {
        const Viz::NodeID node = scene.addNode("Search regions", scenes[i + 1]);
        auto it = visible.find(calibration[i].getCamId());
        if (it == visible.end() || !it->second)
            continue;
        for (const VisibleFeaturePtr& f : it->second->features) {
            const float r = f->uncertainty;
            // Built anew for each feature because its size depends on that feature's uncertainty,
            // so one shared shape cannot be instanced.
            Viz::Geometry3D square;
            square.vertices.push_back(Viz::Vertex(-r, -r, -0.1f));
            square.vertices.push_back(Viz::Vertex(-r, r, -0.1f));
            square.vertices.push_back(Viz::Vertex(r, r, -0.1f));
            square.vertices.push_back(Viz::Vertex(r, -r, -0.1f));
            square.primitive = Viz::LINE_LOOP;
            // The visible set holds only a weak reference; a feature deleted since then locks to
            // null and is drawn as not seen.
            const MapFeaturePtr feature = f->mapFeat.lock();
            // A feature with an empty trajectory was not seen in the latest keyframe.
            const bool seen = feature && !feature->getTrajectory().empty() &&
                              feature->getTrajectory().getLatestTime() == latest;
            const std::vector<Viz::Vertex> at{Viz::Vertex(f->pos(0), f->pos(1), 0.2f)};
            scene.addInstancedGeometry(square, view(at), seen ? Visualization::GREEN : Visualization::YELLOW,
                                       "MapFeatSearchRegions", node);
        }
    }
}

// Shows the features anchored in this keyframe that have a single trajectory entry so far. Uses
// scenes[3], which exists only with two or more cameras, so the caller has to check that first.
void markNewFeat(Viz& scene, const std::vector<Viz::SceneID>& scenes, const Cameras& calibration,
                 const Keyframe& kf) {
    const Viz::Geometry3D mark = plusMark();
    const Viz::NodeID node = scene.addNode("New feat", scenes[3]);
    std::vector<Viz::Vertex> all;
    const float width = calibration[0].getIntrinsics().getSize()[0];
    for (const MapFeaturePtr& feature : kf.anchoredMapFeatures) {
        // More than one entry means that the feature has already been observed in another frame.
        if (feature->getTrajectory().size() != 1)
            continue;
        const ObservationsOneFrame& obs = *feature->getTrajectory().front().second;
        std::vector<Viz::Vertex> points;
        for (uint32_t i = 0; i < calibration.size(); ++i) {
            auto it = obs.find(calibration[i].getCamId());
            if (it == obs.end() || !it->second.meas.isInit())
                continue;
            const V2& p = it->second.meas.pix;
            // Places the images side by side: with a first image 640 wide, x = 100 in the second
            // camera is drawn at 740.
            points.push_back(Viz::Vertex(p(0) + (i == 0 ? 0.0f : width), p(1), 0.2f));
            all.push_back(points.back());
        }
        // Only a feature measured in exactly two cameras gets a connecting line; one seen in a
        // single camera keeps just its mark.
        if (points.size() == 2)
            scene.addLines(view(points), Visualization::GREY, "new_map_feat_stereo", node);
    }
    scene.addInstancedGeometry(mark, view(all), Visualization::WHITE, "new_map_feat", node);
}

} // namespace

// Returns the number of bytes written, or 0 if there is no visualization, the scene does not fit,
// or building or writing it fails.
int32_t ExportMap2::renderMap(const MapComponent& component, const VisibleFeatureSetAllCams& visible,
                              VIO::DebugDataBuffer& buffer) const {
    Viz::VisualizationPointer scene = Viz::getInstance();
    if (!scene)
        return 0;
    // Declared outside the try block, like numPoints, because the handler and the final log line
    // use them.
    int32_t written = -1;
    size_t numPoints = 0;
    try {
        // The instance is shared, so the contents of the previous call have to go first.
        scene->clear();
        // Image views for the first three cameras only; a larger rig's other
        // cameras get no two-dimensional layers.
        std::vector<Viz::SceneID> scenes{Viz::SceneID(0)};
        scenes.push_back(scene->addScene("Camera left"));
        if (calibration.size() > 1) {
            scenes.push_back(scene->addScene("Camera right"));
            scenes.push_back(scene->addScene("Camera stereo"));
        }
        const TimeStamp inactive = component.maxInactiveTime(0);
        std::vector<Viz::Vertex> mapPoints, imuLines;
        std::vector<RGBA> pointColours, keyframeColours;
        std::vector<OptimizablePose> cameraPoses;
        for (const auto& entry : component.keyframes) {
            const Keyframe& kf = *entry.second;
            // A keyframe exactly at the inactive time still counts as inactive.
            const RGBA colour = entry.first > inactive ? kActive : kInactive;
            for (const auto& camera : calibration) {
                // Chains world to rig and rig to camera, then inverts to place the camera in the
                // world. Pose and colour are pushed together because the frustum instances match
                // them by index.
                cameraPoses.push_back((camera.getCamReferenceToLocal() * kf.pose_s.get(false)).inverse());
                keyframeColours.push_back(colour);
            }
            if (kf.earlierConstraint) {
                imuLines.push_back(centreOf(kf.pose_s.get(false)));
                const KeyframePtr previous = component.getKeyframe(kf.earlierConstraint->t1_camTimeStamp);
                // Lines are made from pairs of points. If the earlier keyframe is no longer in the
                // map, repeating this centre gives a line of zero length and keeps later pairs
                // aligned.
                imuLines.push_back(previous ? centreOf(previous->pose_s.get(false)) : imuLines.back());
            }
            for (const MapFeaturePtr& f : kf.anchoredMapFeatures) {
                mapPoints.push_back(f->getLocation_s(false));
                const Trajectory& traj = f->getTrajectory();
                // With an inactive time of 100, observations from 120 to 150 give active, 60 to 90
                // inactive, and 60 to 120 both. An empty trajectory also keeps the colour for
                // both.
                RGBA c = kBoth;
                if (!traj.empty() && traj.front().first > inactive)
                    c = kActive;
                else if (!traj.empty() && !(traj.back().first > inactive))
                    c = kInactive;
                pointColours.push_back(c);
            }
        }
        numPoints = mapPoints.size();
        scene->addInstancedGeometry(Visualization::blueCross, view(mapPoints), view(pointColours), "mappoints",
                                    scenes[0]);
        // Works on a copy, so the library's frustum stays unchanged. The loop turns it a quarter
        // turn about y: (1, 0, 0) becomes (0, 0, 1), so what pointed along x now points along the
        // camera's z axis.
        Viz::Geometry3D frustum = Visualization::blueFrustum;
        for (uint32_t i = 0; i < frustum.vertices.size(); ++i) {
            const Viz::Vertex v = frustum.vertices[i];
            frustum.vertices[i] = Viz::Vertex(-v[2], v[1], v[0]);
        }
        scene->addInstancedGeometry(frustum, Viz::Poses(cameraPoses.data(), uint32_t(cameraPoses.size())),
                                    view(keyframeColours), "keyframes", scenes[0]);
        scene->addLines(view(imuLines), RGBA(128, 128, 0, 255), "imu_constraints", scenes[0]);
        // Without a latest keyframe the image scenes stay empty, but the three-dimensional part is
        // still written.
        if (const KeyframePtr latest = component.getLatestKeyframe()) {
            write2DData(*scene, scenes, latest->extractedFeat, calibration);
            markVisFeat(*scene, scenes, visible, calibration, latest->getTimeStamp());
            // A single camera has no stereo view to mark the new features in.
            if (calibration.size() > 1)
                markNewFeat(*scene, scenes, calibration, *latest);
        }
        // A true result does not yet mean that the data fits: written may exceed the buffer size,
        // which is why it is compared separately below.
        const bool result = scene->writeToBuffer(reinterpret_cast<char*>(buffer.data), buffer.size, written);
        if (!result) {
            AR::Common::logError("result", __FILE__, "assertSuccess", __LINE__);
            written = 0; // nothing usable is in the buffer
        } else if (written > buffer.size) {
            AR_LOG_ERROR("RenderMap: the scene of %d bytes does not fit the buffer of %d bytes", written, buffer.size);
            written = 0;
        }
    } catch (const std::exception& e) {
        AR_LOG_ERROR("RenderMap: the scene could not be built: %s", e.what());
        written = 0;
    }
    if (AR::Common::Logger::getInstance().getLevel() > 2)
        AR_LOG_DEBUG("RenderMap: %zu map points. %d bytes.", numPoints, written);
    return written;
}

} // namespace New6DOF
