// The glTF debug scene of the Tracker 3.5 back-end: its map-point features by
// tracking state and the gravity alignment, handed back in the caller's
// debug-data buffer and, when asked, saved as numbered files.
#include "Tracker3_5/Tracker3_5Core.h"

#include "Common/VIO/Debugging.h"
#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include "AR/Common/Logger.h"

#include <exception>
#include <string>

namespace VIO {
namespace {

using Vertices = Visualization::Visualization::Vertices;

// UNTRACKED means that a camera has the point in view but neither of the first two tracks it;
// INVISIBLE means that no camera has it in view.
enum class FeatureLayer { INVISIBLE, UNTRACKED, TRACKED };

// Tracked in camera 0 or else camera 1 by the track's flag alone (the unset frame time).
FeatureLayer layerOf(const MapPointFeature& feature) {
    // The track may hold fewer than two cameras, so its size bounds the loop as well: with one
    // entry just c = 0 is asked, and an empty track goes straight to the in-view count.
    const int cameras = int(feature.mCurrentTrack.size());
    for (int c = 0; c < cameras && c < 2; ++c)
        if (feature.getTrackStatus(FrameId(AR::Common::UNINIT_TIMESTAMP, c))) return FeatureLayer::TRACKED;
    return feature.mCurrentTrack.numCamerasInView() > 0 ? FeatureLayer::UNTRACKED : FeatureLayer::INVISIBLE;
}

} // namespace

// Returns the number of bytes placed in the buffer, or 0 when there is nothing to read. The tests
// come before writeGLTF so that a call that did not ask for a scene costs no pass over the
// features.
int32_t Tracker3_5Core::writeDebugData(DebugDataBuffer& buffer) const {
    if (tracker3P5State.load() == Tracker3P5StateType::FILTER_UNINIT) return 0;
    if ((buffer.mask & DebugDataBuffer::kGltfSceneBit) == 0) return 0;
    if (!mParameters.Visualize.enabled) return 0;
    return writeGLTF(buffer);
}

int32_t Tracker3_5Core::writeGLTF(DebugDataBuffer& buffer) const {
    const auto& config = mParameters.Visualize;
    // Kept across calls so that their storage is reused frame after frame.
    static AR::Common::Vector<V3> invisible, untracked, tracked;
    // Static like the lists above, hence shared by the trackers of the process and not guarded by
    // a lock: calls must not overlap. It is raised before the save, so the first file gets number
    // 1 and a save that throws still uses up its number.
    static uint32_t filesWritten = 0;
    invisible.clear();
    untracked.clear();
    tracked.clear();

    // With the point cloud off the lists stay empty, yet the three layers are still added below
    // with zero vertices.
    if (config.pointCloud) {
        for (const AR::Common::Vector<MapPointFeature>* features :
             {&mMapPointFeatureManager.mMapFeatures, &mMapPointFeatureManager.mImageFeatures})
            for (const MapPointFeature& feature : *features) {
                switch (layerOf(feature)) {
                case FeatureLayer::TRACKED: tracked.push_back(feature.pos3D()); break;
                case FeatureLayer::UNTRACKED: untracked.push_back(feature.pos3D()); break;
                case FeatureLayer::INVISIBLE: invisible.push_back(feature.pos3D()); break;
                }
            }
    }

    auto scene = Visualization::Visualization::getInstance();
    if (!scene) return 0;
    const SO3Pose alignment = mGravityFilter.getAlignment();

    scene->addInstancedGeometry(Visualization::greyCross, Vertices(invisible.data(), invisible.size()),
                                Visualization::YELLOW, "invisible map-points", debugSceneTarget());
    scene->addInstancedGeometry(Visualization::greyCross, Vertices(untracked.data(), untracked.size()),
                                Visualization::RED, "untracked map-points", debugSceneTarget());
    scene->addInstancedGeometry(Visualization::greyCross, Vertices(tracked.data(), tracked.size()),
                                Visualization::GREEN, "tracked map-points", debugSceneTarget());
    if (config.debugString)
        scene->addDebugString("Pose Quality: " + std::to_string(poseValidForServices() ? 1 : 0));
    const Visualization::Visualization::NodeID gravityNode = scene->addNode("gravity_alignment", debugSceneTarget());
    scene->setTransformation(gravityNode, SE3Pose(alignment, V3(0.0f, 0.0f, 0.0f)));

    if (scene->empty()) return 0;

    int32_t written = 0;
    char* data = reinterpret_cast<char*>(buffer.data);
    const bool serialised = config.saveBinary ? scene->writeBinaryToBuffer(data, buffer.size, written)
                                              : scene->writeToBuffer(data, buffer.size, written);
    // The file is made from the scene, not from the buffer, so it is saved even when the buffer
    // proves too small. Exceptions end here: a failed save must not cost the caller its buffer
    // data.
    if (config.saveToFile) {
        try {
            saveDebugScene(*scene, config.path, ++filesWritten, config.saveBinary);
        } catch (const std::exception&) {
            AR_LOG_ERROR("Exception in writing to file etc");
        } catch (...) {
            AR_LOG_ERROR("Exception in writing to file etc");
        }
    }
    if (written > buffer.size) {
        AR_LOG_ERROR("Tracker3_5Core::writeGLTF: debugDataBuffer not large enough.  bytesWritten:%d  bufferSize:%d",
                     int(written), int(buffer.size));
        AR::Common::logError("false", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    // Runs after the buffer and the file are written, so whatever it changes in the scene is in
    // neither of them.
    setupVisualization(scene, mCameras);
    // The buffer then holds a cut-off document or none: nothing the caller could use.
    if (!serialised || written > buffer.size) return 0;
    return written;
}

} // namespace VIO
