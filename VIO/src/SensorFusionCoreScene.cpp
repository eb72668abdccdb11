// Anchors, point cloud and the glTF debug scene. Everything handed out is in
// the gravity-aligned output frame of the tracking pose.
#include "VIO/SensorFusionCore.h"

#include "Common/VIO/Debugging.h"
#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include "AR/Common/Logger.h"

#include "tracker_6dof.h"

#include <exception>
#include <string>
#include <vector>

namespace VIO {
namespace {

// Serves both as the size of the array lent to getPointCloud and as the limit when copying from
// it, so the two cannot drift apart.
constexpr uint32_t kMaxScenePoints = 10000;

// Both process-wide: the scene asks for points newer than it last got, and the files are numbered
// across calls.
int32_t gSceneCloudRevision = 0;
// Raised before use, so the first file gets number 1.
uint32_t gSceneFilesWritten = 0;

const Visualization::RGBA kCyan(0, 255, 255, 255);

// Adds one cross for each feature that has a 3D location. A list without any adds no geometry,
// which lets writeGLTF recognise a scene with nothing in it.
void addFeatureLayer(Visualization::Visualization& scene, const Visualization::Geometry3D& cross,
                     const DebugHelper::FeatureListView& features, const Visualization::RGBA& colour,
                     const char* layer) {
    AR::Common::Vector<V3> points;
    for (uint32_t i = 0; i < features.size(); ++i)
        if (features[i].has3Dlocation()) points.push_back(features[i].get3Dlocation());
    if (!points.empty())
        scene.addInstancedGeometry(cross, Visualization::Visualization::Vertices(points.data(), points.size()),
                                   colour, layer, debugSceneTarget());
}

} // namespace

// Without a mapper the nil UUID is returned, so callers have to compare against it before keeping
// the id.
AR::Common::UUID SensorFusionCore::addAnchor(const AR::Math::SE3<float>& pose) const {
    if (!mVIOMapper) {
        AR_LOG_ERROR("SensorFusionCore::addAnchor called without mapper enabled.");
        return AR::Common::UUID::nilUUID;
    }
    // Callers give the pose in the output frame in which getAnchorData lists it; the mapper keeps
    // it in its own frame.
    const SE3Pose mapperPose = mGravityFilter.toMapFrame(pose);
    return mVIOMapper->addAnchor(mapperPose);
}

// Only the id is needed, so no frame conversion takes place. False can mean a missing mapper as
// well as the mapper's own refusal.
bool SensorFusionCore::removeAnchor(const AR::Common::UUID& id) const {
    if (!mVIOMapper) {
        AR_LOG_ERROR("SensorFusionCore::removeAnchor called without mapper enabled.");
        return false;
    }
    return mVIOMapper->removeAnchor(id);
}

// An empty list is returned both when there is no mapper and when the mapper has no anchors; only
// the log tells the two apart.
std::vector<AnchorPoint> SensorFusionCore::getAnchorData() const {
    std::vector<AnchorPoint> anchors;
    if (!mVIOMapper) {
        AR_LOG_ERROR("SensorFusionCore::getAnchorData called without mapper enabled.");
        return anchors;
    }
    anchors = mVIOMapper->getAnchorData();
    // The conversion works on the local list, so it must run exactly once for each fetched pose.
    for (AnchorPoint& a : anchors) a.pose = mGravityFilter.toOutputFrame(a.pose);
    return anchors;
}

// The caller provides the point array, its capacity and the revision it last saw. The mapper fills
// the cloud in its own frame first and the conversion follows; after a false return no conversion
// has been made, so the contents should not be used.
bool SensorFusionCore::getPointCloud(PointCloud& cloud) const {
    if (!mVIOMapper) {
        AR_LOG_ERROR("SensorFusionCore::getPointCloud called without mapper enabled.");
        return false;
    }
    if (!mVIOMapper->getPointCloud(cloud)) {
        AR_LOG_ERROR("SensorFusionCore::getPointCloud: Failed getting pointcloud.");
        return false;
    }
    // Never more than the caller's array holds, whatever the mapper reported (cut down with the
    // rotation below).
    if (cloud.numPoints > cloud.maxPoints) {
        AR_LOG_ERROR("SensorFusionCore::getPointCloud: mapper reported %u points for room of %u", cloud.numPoints,
                     cloud.maxPoints);
    }
    mGravityFilter.toOutputFrame(cloud);
    return true;
}

// Returns the number of bytes placed in the buffer. The result is 0 for a frame skipped by the
// interval, for an empty scene and for a scene that does not fit.
int32_t SensorFusionCore::writeGLTF(DebugDataBuffer& buffer) const {
    const auto& config = mParameters.Visualize;
    // An interval below 1 would never (or, negative, erratically) match: every frame counts.
    const int32_t interval = config.interval > 0 ? config.interval : 1;
    // With an interval of 5, frames 0, 5 and 10 pass and the others return before the scene is
    // touched.
    if (mFrameTime.mFrameIdx % interval != 0) return 0;

    auto scene = Visualization::Visualization::getInstance();
    const Visualization::Geometry3D cross =
        Visualization::populateCross(AR::Math::Vec3F(0.05f, 0.05f, 0.05f), Visualization::BLACK);

    if (config.pointCloud) {
        std::vector<tracker_6dof_mappoint> room(kMaxScenePoints);
        PointCloud cloud;
        cloud.revision = gSceneCloudRevision;
        cloud.numPoints = 0;
        cloud.points = room.data();
        cloud.maxPoints = kMaxScenePoints;
        if (getPointCloud(cloud)) {
            // Stored only after a successful fetch, so a failed one leaves the next request
            // starting from the same revision.
            gSceneCloudRevision = cloud.revision;
            AR_LOG_ERROR("Got point cloud %d", int(cloud.numPoints));
            // The reported count may exceed the array, so it is cut again before indexing: 12000
            // reported points are read as 10000.
            const uint32_t n = cloud.numPoints < kMaxScenePoints ? cloud.numPoints : kMaxScenePoints;
            if (n > 0) {
                AR::Common::Vector<V3> points;
                for (uint32_t i = 0; i < n; ++i)
                    points.push_back(V3(room[i].translation[0], room[i].translation[1], room[i].translation[2]));
                scene->addInstancedGeometry(cross, Visualization::Visualization::Vertices(points.data(), n), kCyan,
                                            "map-points", debugSceneTarget());
            }
        }
    }

    if (config.features) {
        static const FeatureBasePtrVector noMapFeatures;
        addFeatureLayer(*scene, cross, mInStateFeatureManager.features(), Visualization::RED, "instate features");
        addFeatureLayer(*scene, cross, mOutStateFeatureManager.mFeatures, Visualization::GREEN, "outstate features");
        addFeatureLayer(*scene, cross, mVIOMapper ? mVIOMapper->getFeatures() : noMapFeatures, Visualization::BLUE,
                        "mapper features");
    }
    if (config.trajectory && !mTrajectory.empty())
        scene->addLineStrip(Visualization::Visualization::Vertices(mTrajectory.data(), mTrajectory.size()), kCyan,
                            "trajectory", debugSceneTarget());
    if (config.frustum) {
        // A constant position: the frustum does not follow the tracked pose.
        const V3 cameraAt(0.7f, 0.8f, 0.7f);
        scene->addInstancedGeometry(Visualization::blueFrustum, Visualization::Visualization::Vertices(&cameraAt, 1),
                                    "camera", debugSceneTarget());
    }
    if (config.debugString)
        scene->addDebugString("Pose Quality: " + std::to_string(mResults.trackingStatus.quality.pose_valid ? 1 : 0));

    // Leaves before any file number is used up and before the visualization is set up again.
    if (scene->empty()) {
        AR_LOG_VERBOSE("No visualization added");
        return 0;
    }

    int32_t written = 0;
    // Exceptions are logged and do not leave this method. If saving the file throws after the
    // buffer has been filled, `written` keeps its value and the buffer's content is still
    // reported.
    try {
        char* data = reinterpret_cast<char*>(buffer.data);
        const bool ok = config.saveBinary ? scene->writeBinaryToBuffer(data, buffer.size, written)
                                          : scene->writeToBuffer(data, buffer.size, written);
        // A scene larger than the buffer leaves a truncated document behind: nothing usable was written.
        if (!ok || written > buffer.size) {
            AR_LOG_ERROR("writeGLTF: the scene (%d bytes) was not written into the debug buffer of %d bytes",
                         int(written), int(buffer.size));
            written = 0;
        }
        // Saving to a file does not depend on the buffer: a scene too large for it is still handed
        // to the file writer, and each attempt takes a new number.
        if (config.saveToFile) {
            saveDebugScene(*scene, config.path, ++gSceneFilesWritten, config.saveBinary);
            if (config.saveBinary) {
                // The three bytes are read only if at least that many were written.
                if (written >= 3)
                    AR_LOG_ERROR("First few binary bytes: %x %x %x", unsigned(buffer.data[0]),
                                 unsigned(buffer.data[1]), unsigned(buffer.data[2]));
            } else {
                AR_LOG_ERROR("Completed debug buffer save. Buffer len: %d", int(buffer.size));
            }
        }
    } catch (const std::exception& e) {
        AR_LOG_ERROR("Exception in writing GLTF: %s", e.what());
    } catch (...) {
        AR_LOG_ERROR("Exception in writing to file etc");
    }

    // Reached after a failed write too, so the shared scene is set up again whenever something had
    // been added to it.
    setupVisualization(scene, mCameras);
    return written;
}

} // namespace VIO
