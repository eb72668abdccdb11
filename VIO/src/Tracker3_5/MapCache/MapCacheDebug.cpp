// Developer views of the map cache: its local map in the glTF debug scene
// and cache figures in the traffic log. Nothing calls these by itself.
#include "Tracker3_5/MapCache/MapCache.h"

#include "VIO/DebugHelper.h"

#include "AR/CV/Camera/CameraUtil.h"
#include "AR/Common/Logger.h"
#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include <mutex>
#include <string>

namespace VIO {

namespace {

// Sizes the arrays below; keyframes of further cameras are skipped, not drawn.
constexpr uint32_t MAX_DRAWN_CAMERAS = 2;
constexpr float FRUSTUM_DEPTH = 0.03f;
constexpr float SPHERE_SCALE = 0.15f;

// Made on the first call and reused; only touched under the scene's lock.
struct DebugGeometry {
    bool made = false;
    uint32_t cameras = 0;
    Visualization::Visualization::Geometry3D frustums[MAX_DRAWN_CAMERAS];
    Visualization::Visualization::Geometry3D sphere;
    AR::Common::Vector<AR::Math::SE3<float>> poses[MAX_DRAWN_CAMERAS];
    AR::Common::Vector<AR::Math::Vec3F> points;
};

// One object serves the whole process, so the frustums come from the calibration of the cache that
// draws first.
DebugGeometry& debugGeometry() {
    static DebugGeometry geometry;
    return geometry;
}

} // namespace

// Draws the keyframes and points of map as instanced shapes under one scene node. The scene
// pointer is taken before debugGeometry is used, because the shared geometry relies on the scene's
// lock.
void MapCache::visualizeMapCache(const Map& map) const {
    namespace Vis = Visualization;
    Vis::Visualization::VisualizationPointer scene = Vis::Visualization::getInstance();
    DebugGeometry& g = debugGeometry();
    if (!g.made) {
        g.made = true;
        g.cameras = uint32_t(mCalibration.size() < MAX_DRAWN_CAMERAS ? mCalibration.size() : MAX_DRAWN_CAMERAS);
        for (uint32_t c = 0; c < g.cameras; ++c) {
            const auto model = AR::CV::createFrustumModel(mCalibration[c].getIntrinsics(), FRUSTUM_DEPTH);
            Vis::Visualization::Geometry3D& frustum = g.frustums[c];
            frustum.primitive = Vis::Visualization::LINES;
            frustum.color = Vis::YELLOW;
            for (const auto& p : model)
                frustum.vertices.push_back(p);
        }
        g.sphere = Vis::redSphere;
        // Scaled inside the first-call block only; on a second pass the factor would apply again
        // and give 0.15 * 0.15 = 0.0225.
        for (auto& v : g.sphere.vertices)
            v = v * SPHERE_SCALE;
    }
    // Emptied first, since these lists outlive the call and would otherwise show the former poses
    // and points again.
    for (auto& poses : g.poses)
        poses.clear();
    g.points.clear();

    scene->addStat("_MapCache #KFs", uint32_t(map.mKeyframes.size()), "statistics");
    scene->addStat("_MapCache #MPs", uint32_t(map.mMapPoints.size()), "statistics");

    // Looked up before it is added, so repeated calls share one root.
    Vis::Visualization::NodeID root = scene->findNode("mapCache");
    if (!scene->isValid(root))
        root = scene->addNode("mapCache", Vis::Visualization::SceneID(0));
    const Vis::Visualization::NodeID keyframesNode = scene->addNode("MapCache KFs", root);
    for (const auto& entry : map.mKeyframes) {
        const SLAM::Keyframe& k = entry.second;
        // The index selects a list in poses, so it must be below the number of cameras that have a
        // frustum.
        if (!AR_CHECK(k.cameraIndex < g.cameras))
            continue;
        // The camera-to-world pose puts the frustum at the camera's place in the world.
        g.poses[k.cameraIndex].push_back(k.inversePose);
    }
    // One batch per camera, because the frustum shape depends on that camera's intrinsics.
    for (uint32_t c = 0; c < g.cameras; ++c)
        scene->addInstancedGeometry(g.frustums[c],
                                    Vis::Visualization::Poses(g.poses[c].data(), g.poses[c].size()), Vis::YELLOW,
                                    "mapCache_kf" + std::to_string(c), keyframesNode);

    const Vis::Visualization::NodeID pointsNode = scene->addNode("MapCache MPs", root);
    for (const auto& entry : map.mMapPoints)
        g.points.push_back(entry.second.pos3D);
    scene->addInstancedGeometry(g.sphere, Vis::Visualization::Vertices(g.points.data(), g.points.size()),
                                Vis::YELLOW, "mappoints", pointsNode);
}

void MapCache::cacheStatsToJson(const std::string& label, const CacheStats& stats) {
    // The same mutex and file as for the traffic lines, so the two kinds of line cannot mix.
    // Unlike there, stats is left unchanged.
    std::lock_guard<AR::Common::Mutex> lock(mStatsMutex);
    FILE* f = mTrafficLogFile;
    if (!f)
        return;
    std::fprintf(f, "{\"%s\" : {\"%s\" : {", "CacheStats", label.c_str());
    DebugHelper::serializell(f, "", "CacheHit", (long long)stats.hits);
    DebugHelper::serializell(f, ",", "CacheSize", (long long)stats.cacheSize);
    DebugHelper::serializell(f, ",", "KeyframesCount", (long long)stats.keyframesCount);
    std::fputs("}}}\n", f);
    std::fflush(f);
}

} // namespace VIO
