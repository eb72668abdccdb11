/*
 * Turns stereo image pairs into a voxel cloud: keypoints are found in the first image, matched in
 * the second for depth, and added in world coordinates to the feature point store. init() builds
 * the parts; after it each frame takes setupPointCloud() followed by detectPoints(), which share
 * the pyramids, pose and frame time through members. The readers getPointCloud() and
 * writeDebugData() touch none of those frame members. There is no locking here, so the caller must
 * keep detectPoints() and the readers apart.
 */
#include "PointCloud/PointCloudCore.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"
#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

namespace PointCloud {

using AR::Common::Logger;

namespace {

bool levelAtLeast(Logger::LEVEL level) { return Logger::getInstance().getLevel() >= level; }

double msSince(uint64_t startUs) { return double(AR::Common::Time::getTimeMicroSeconds() - startUs) * 1e-3; }

// Numbers the scene files of the process: debug-1, debug-2, ...
std::atomic<int> gSceneFileCounter{0};

} // namespace

// The parameters come first because the other parts are configured from them. On a false return
// the parts built so far stay in place and later ones may be null, so the object must not be given
// frames.
bool PointCloudCore::init(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration) {
    if (!mParams.init(config)) {
        AR_LOG_ERROR("Parameter initialization failed!");
        return false;
    }
    mCalibration.setImuCalibration(calibration.getImuCalibration());
    mCalibration.setCameraCalibration(calibration.getCameraCalibration());

    mKeypointDetector = std::make_unique<PointCloudKeypointDetector>();
    if (!mKeypointDetector->init(mParams)) {
        AR_LOG_ERROR("KeypointDetector initialization failed!");
        return false;
    }
    mStereo = std::make_unique<VIO::Stereo>();
    mStereo->init(&mParams.mTrackerParams);

    mFeaturePoints = std::make_unique<PointCloudFeaturePoints>();
    if (!mFeaturePoints->init(CreateFeature(), mParams)) {
        AR_LOG_ERROR("PointCloudFeaturePointsContainer initialization failed!");
        return false;
    }
    // Emptied first, so that exactly one task each for cameras 0 and 1 is left.
    mPyramidTasks.clear();
    for (int32_t camera : {0, 1})
        mPyramidTasks.push_back(VIO::TaskPerCamera{camera, 3, true, true, true});
    mPyramids.setup(MAX_NUM_CAMERAS);
    return true;
}

// Builds the pyramids and keeps pose and frame time for the next detectPoints(). A second call
// before that replaces the frame, so a frame the caller drops needs no cleanup.
void PointCloudCore::setupPointCloud(const VIO::CamImageMap& images, const std::vector<AR::CV::CamImageId>& camIds,
                                     const VIO::SE3Pose& pose, const VIO::FrameTime& frameTime) {
    const uint64_t start = AR::Common::Time::getTimeMicroSeconds();
    const VIO::ImgPtrVector imgPtrs(
        images, AR::Common::ArrayView<const AR::CV::CamImageId>(camIds.data(), uint32_t(camIds.size())));
    mPyramids.setImages(imgPtrs, mPyramidTasks, true);
    mPose = pose;
    mFrameTime = frameTime;
    if (levelAtLeast(Logger::VERBOSE))
        AR_LOG_VERBOSE("[%d] PointCloudCore::setupPointCloud %f ms", mFrameTime.mFrameIdx, msSince(start));
}

// The detector fills candidates from image 0 and the stereo matcher then works on the same vector
// against image 1. With a pyramid count other than MAX_NUM_CAMERAS the matching is skipped and an
// error logged, but the frame still reaches addFeatures(), so that its time is recorded.
void PointCloudCore::detectPoints() {
    const uint64_t start = AR::Common::Time::getTimeMicroSeconds();
    AR::Common::Vector<VIO::Stereo::StereoFeatureMatch> candidates;
    if (mPyramids.numImgPyramids() > 0)
        mKeypointDetector->detectKeypoints(mParams.mTrackerParams, *mPyramids.mImgPyrVector[0], candidates);
    if (mPyramids.numImgPyramids() != MAX_NUM_CAMERAS) {
        AR::Common::logError("mPyramids.numImgPyramids() == AR::CV::MAX_NUM_CAMERAS", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
    } else {
        mStereo->matchStereoKeypointsNew(*mPyramids.mImgPyrVector[0], *mPyramids.mImgPyrVector[1],
                                         mCalibration.getCameraCalibration(), nullptr, candidates);
    }
    if (mParams.mTrackerParams.Logging.validateOnline) mStereo->printInitMatchInfo(candidates);

    // Only candidates with a partner in the second image go on, since the store needs their depth:
    // of 200 candidates with 150 partners, 150 are passed.
    mMatches.clear();
    for (const VIO::Stereo::StereoFeatureMatch& m : candidates)
        if (m.foundMatch()) mMatches.push_back(m);

    const ARTimestamp time = mPyramids.getTimestamp();
    // Read before the frame is added, so the logged size is that of the map without this frame's
    // points.
    const size_t voxelsBefore = mFeaturePoints->numVoxels();
    mFeaturePoints->addFeatures(mMatches, mPose, mCalibration, time);
    if (levelAtLeast(Logger::DEBUG))
        AR_LOG_DEBUG("[%d] PointCloud duration is %f ms, current voxel size = %d, Number of new points = %d",
                     mFrameTime.mFrameIdx, msSince(start), int(voxelsBefore), int(mMatches.size()));
}

// Before init() has made the store, the cloud is left untouched, numPoints included.
void PointCloudCore::getPointCloud(VIO::PointCloud& cloud) const {
    if (mFeaturePoints) mFeaturePoints->getPointCloud(cloud);
}

// The request needs both the scene bit in the mask and the parameter; otherwise nothing is drawn
// and 0 bytes are reported.
size_t PointCloudCore::writeDebugData(const VIO::DebugDataBuffer& buffer) {
    if (!(buffer.mask & VIO::DebugDataBuffer::kGltfSceneBit) || !mParams.Visualize.enabled) return 0;
    return writeGLTF(buffer);
}

// Draws one cross per voxel mean, writes the scene into the caller's buffer and, if asked, into a
// file. Returns the bytes put into the buffer. The scene object is a shared instance, so it is
// emptied before use and again after writing.
size_t PointCloudCore::writeGLTF(const VIO::DebugDataBuffer& buffer) {
    auto scene = Visualization::Visualization::getInstance();
    scene->clear();
    const Visualization::Geometry3D cross =
        Visualization::populateCross(AR::Math::Vec3F(0.05f, 0.05f, 0.05f), Visualization::BLACK);

    // Room for the voxels there are, never more than the limit: the store
    // hands out no more than both, and a limit near 2^32 records would not
    // fit in memory.
    const size_t held = mFeaturePoints ? mFeaturePoints->numVoxels() : 0;
    // With 500 voxels held and a limit of 200 this makes 200 records; with 50 held, 50.
    mScenePoints.assign(std::min<size_t>(mParams.PointCloudConfig.maxNumVoxels, held),
                        tracker_6dof_mappoint{{0, 0, 0}, 0});
    VIO::PointCloud cloud;
    cloud.points = mScenePoints.data();
    cloud.maxPoints = uint32_t(mScenePoints.size());
    getPointCloud(cloud);
    AR_LOG_ERROR("Got point cloud %d", int(cloud.numPoints));

    std::vector<AR::Math::Vec3F> positions;
    positions.reserve(cloud.numPoints);
    for (uint32_t i = 0; i < cloud.numPoints; ++i) {
        const float* t = mScenePoints[i].translation;
        positions.emplace_back(t[0], t[1], t[2]);
    }
    // With no points nothing is added, and the test for an empty scene below ends the call instead
    // of writing a file without content.
    if (!positions.empty())
        scene->addInstancedGeometry(cross, Visualization::Visualization::Vertices(positions.data(), uint32_t(positions.size())),
                                    Visualization::ORANGE, "PointClouds-points",
                                    Visualization::Visualization::NodeOrSceneID(1, 0));

    const VIO::SensorFusionParameters& tracker = mParams.mTrackerParams;
    size_t written = 0;
    // Left in the scene as it is: the tracker's own writer may still use it.
    if (!tracker.Visualize.enabled) return 0;
    if (scene->empty()) {
        AR_LOG_ERROR("No visualization added");
        scene->clear();
        return 0;
    }
    // The buffer is served first, and written is set before the file is tried. If saving the file
    // then throws, the caller still gets the length of the scene that is in its buffer.
    try {
        char* data = reinterpret_cast<char*>(buffer.data);
        int32_t length = 0;
        const bool ok = tracker.Visualize.saveBinary ? scene->writeBinaryToBuffer(data, buffer.size, length)
                                                     : scene->writeToBuffer(data, buffer.size, length);
        // A scene cut off at the end of the buffer is no scene: count nothing.
        if (ok && length >= 0 && length <= buffer.size) {
            written = size_t(length);
        } else {
            AR_LOG_ERROR("Debug scene of %d bytes does not fit the buffer of %d bytes", int(length), int(buffer.size));
        }
        if (tracker.Visualize.saveToFile) {
            // The atomic step gives two cores that save at the same time different file numbers.
            const int counter = ++gSceneFileCounter;
            const std::string path =
                tracker.Visualize.path + "debug-" + std::to_string(counter) + (mParams.Visualize.saveBinary ? ".glb" : ".gltf");
            if (mParams.Visualize.saveBinary) {
                scene->writeBinaryToFile(path);
                if (buffer.data && buffer.size >= 3)
                    AR_LOG_ERROR("First few binary bytes: %x %x %x", buffer.data[0], buffer.data[1], buffer.data[2]);
            } else {
                scene->writeToFile(path);
                AR_LOG_ERROR("Completed debug buffer save. Buffer len: %d", int(buffer.size));
            }
        }
    } catch (const std::exception& e) {
        AR_LOG_ERROR("Exception in writing GLTF: %s", e.what());
    } catch (...) {
        AR_LOG_ERROR("Exception in writing to file etc");
    }
    scene->clear();
    return written;
}

} // namespace PointCloud
