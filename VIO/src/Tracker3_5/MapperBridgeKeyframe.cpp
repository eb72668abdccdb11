// VIO::MapperBridge: the keyframe step of postTrack. Starts the map from the
// tracker's pose with the first keyframe frame that has enough new map
// points, completes the per-camera selector commands, runs the mapper's
// keyframe creator on this thread and records each new keyframe under the
// image it was made of.
#include "Tracker3_5/MapperBridge.h"

#include "VIO/MapperBridgeSupport.h"

#include "SLAM/InputFrameImages.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/Logger.h"

namespace VIO {

namespace {

// Turns a tracked frame into a keyframe request and carries it out on the calling thread.
// procAddKeyframe() checks the inputs, prepares the mapper's pyramids, and fills one initialiser,
// one selector command and one UUID per camera, matched by index. Until mapping has started, a
// frame needs enough features without a map point; these become the correspondences that tie the
// first keyframe to the tracker's pose. mFrameInfo and mIsMappingStarted carry over between calls.
// The keyframe id that comes back is recorded in mFrameToKeyframe.
constexpr int MAPPER_PYRAMID_LEVELS = 4;
constexpr float MAPPER_PYRAMID_SCALE = 0.5f;

} // namespace

// The input checks come before any change to mFrameInfo or mIsMappingStarted, so a rejected frame
// neither takes a frame number nor starts the map.
void MapperBridge::procAddKeyframe(const ImgPyramids& cameraFrames, const Results& results,
                                   const FeaturesDataVIOtoSLAMVector& features, const FrameIdSmallVector& frameIds,
                                   const AR::CV::FullStereoCameraCalibration<float>& calibration, bool addKeyframe,
                                   KeyframeCreatorCommand_SelectorVector& selectors) {
    // Shared by several exits, so a frame that yields no keyframe can still leave its pose in the
    // recording. On the normal path it runs last, after the frame's command records.
    const auto writeDump = [&]() {
        mSLAMWriter.write_Pose(results.keyframePose);
        mSLAMWriter.write_TrackingState(SLAM::TRACKING_STATE(-1));
    };
    if (!addKeyframe) {
        writeDump();
        return;
    }
    const size_t numCamerasToUse = numCameras();
    // Tests the number of pyramids supplied, not the number used: a mono mapper needs one, yet a
    // frame with more than MAX_NUM_CAMERAS is refused.
    if (cameraFrames.numImgPyramids() > size_t(SLAM::MAX_NUM_CAMERAS)) {
        AR_REPORT("cameraFrames.numImgPyramids() <= AR::CV::MAX_NUM_CAMERAS");
        AR_LOG_ERROR("Number of image pyramids (= %zu) passed to VIOMapping cannot be greater than "
                     "AR::CV::MAX_NUM_CAMERAS = %d",
                     size_t(cameraFrames.numImgPyramids()), int(SLAM::MAX_NUM_CAMERAS));
        return;
    }
    // Every camera handed to the mapper needs its image, features, selector
    // command and calibration, and the frame its id: else no request is made.
    const char* missing = nullptr;
    // The chain stops at the first failing test, which names the missing input: two cameras with
    // one feature list give "feature lists". Zero cameras must be refused because element 0 of the
    // pyramids and selectors is read below.
    if (numCamerasToUse == 0 || numCamerasToUse > size_t(SLAM::MAX_NUM_CAMERAS))
        missing = "cameras";
    else if (cameraFrames.numImgPyramids() < numCamerasToUse)
        missing = "image pyramids";
    else if (features.size() < numCamerasToUse)
        missing = "feature lists";
    else if (selectors.size() < numCamerasToUse)
        missing = "selector commands";
    else if (calibration.size() < numCamerasToUse)
        missing = "calibrated cameras";
    else if (frameIds.empty())
        missing = "frame ids";
    // Starts only when the size checks have passed, so c stays within the pyramids, and stops at
    // the first image that is absent.
    for (uint32_t c = 0; !missing && c < numCamerasToUse; ++c)
        if (!cameraFrames.isAvailable(int(c))) {
            AR_REPORT("isAvailable(cameraIdx)");
            missing = "camera images";
        }
    if (missing) {
        AR_LOG_ERROR("MapperBridge::procAddKeyframe: too few %s for %zu cameras; no keyframe", missing,
                     numCamerasToUse);
        writeDump();
        return;
    }

    // The first frame id supplies one timestamp for the pyramids of all cameras used.
    const ARTimestamp frameTimestamp = frameIds[0].getTimestamp();
    AR::Common::SmallVector<ImagePyramid, 2> pyramids;
    pyramids.resize(uint32_t(numCamerasToUse));
    for (uint32_t c = 0; c < numCamerasToUse; ++c)
        setupPyramid(*cameraFrames.mImgPyrVector[c], frameTimestamp, pyramids[c]);
    // Fills the second pyramid slot of InputFrameImages when just one camera is used. It has to
    // live until the mapper call below returns.
    ImagePyramid placeholder;
    placeholder.setup(MAPPER_PYRAMID_LEVELS, MAPPER_PYRAMID_SCALE, false, AR::CV::CamImageId());
    const AR::Common::ImageConstPtrVector images0, images1;
    const SLAM::InputFrameImages inputImages(&pyramids[0], images0, numCamerasToUse > 1 ? &pyramids[1] : &placeholder,
                                             images1, nullptr, nullptr);

    // Counted once the inputs are accepted, so a frame that then fails the map point test has used
    // up a number too.
    mFrameInfo.timestamp = pyramids[0].getDataTimestamp();
    ++mFrameInfo.frameNumber;

    KeyframeCreatorCommand_MapInitializerVector initializers;
    initializers.resize(uint32_t(numCamerasToUse));
    // Owns the points that the initialisers refer to through modelCorrs. It must not be resized or
    // destroyed before executeKeyframeCreatorCommands() returns.
    CorrespondenceVectorVector correspondences;
    correspondences.resize(uint32_t(numCamerasToUse));
    AR::Common::SmallVector<AR::Common::UUID, 2> uuids;

    // A frame with enough new points starts the map and goes on to the mapper call. One with too
    // few leaves after the dump, and the next keyframe frame tries again.
    if (!mIsMappingStarted) {
        if (hasEnoughNewMapPoints(features, numCamerasToUse)) {
            AR_LOG_INFO("MapperBridge::postTrack::addingKeyframe Initializing map");
            initializeUsingExternalPoseFromTarget(results, features, correspondences, initializers, numCamerasToUse);
            for (uint32_t c = 0; c < numCamerasToUse; ++c) {
                const auto& velocities = calibration[c].getRSCorrector().velocities();
                if (velocities.empty())
                    AR_REPORT("index<current_size");
                else
                    initializers[c].cameraVelocity = velocities[0];
            }
            mIsMappingStarted = true;
            for (uint32_t c = 0; c < numCamerasToUse; ++c)
                mSLAMWriter.write_KeyframeCreatorCommand_MapInitializer(initializers[c]);
        }
        if (!mIsMappingStarted) {
            writeDump();
            return;
        }
    }

    AR_LOG_INFO("MapperBridge::postTrack::addingKeyframe");
    if (selectors[0].trackingResults) {
        mKPI.numNewMapPointsInKeyframe = int32_t(selectors[0].trackingResults->mapPointCandidates.size());
        mKPI.ownerCounterD = int32_t(selectors[0].trackingResults->observedMapPoints.size());
    }

    SLAM::KeyframeId keyframeId;
    // Outside the map mutex: a reset may take the bridge's mapper meanwhile.
    const AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper = mapperRef();
    if (mapper) {
        for (uint32_t c = 0; c < numCamerasToUse; ++c) {
            SLAM::KeyframeCreatorCommand_Selector& selector = selectors[c];
            selector.imuPreintegrator = AR::Common::SmartPtr<SLAM::IMUPreintegrator>();
            selector.gyroBias = results.gyroBias;
            selector.accelBias = results.accelBias;
            selector.velocity = results.velocity;
            selector.gravity = results.gravity;
            selector.frameInfo.timestamp = mFrameInfo.timestamp;
            selector.frameInfo.sourceIndex = int32_t(c);
            selector.cameraIndex = int32_t(c);
            SLAM::CameraVelocityF velocity;
            // A velocity found here goes into both commands and replaces the one set at map start;
            // otherwise both keep what they hold.
            if (MapperBridgeSupport::rollingShutterVelocity(&calibration, c, velocity)) {
                selector.cameraVelocity = velocity;
                initializers[c].cameraVelocity = velocity;
            }
            SLAM::KeyframeCreatorCommand_MapInitializer& initializer = initializers[c];
            initializer.frameInfo.sourceIndex = int32_t(c);
            initializer.frameInfo.timestamp = mFrameInfo.timestamp;
            initializer.frameInfo.frameNumber = mFrameInfo.frameNumber;
            initializer.lcRevision = selector.trackingResults ? selector.trackingResults->lcRevision : 0u;
            initializer.componentId = results.componentId;
            mSLAMWriter.write_KeyframeCreatorCommand_Selector(selector);
            uuids.push_back(mUUIDGenerator());
        }
        AR_LOG_INFO("MapperBridge::postTrack::addingKeyframe executeKeyframeCreatorCommands");
        // Called once after the loop because it takes all cameras together: a stereo frame passes
        // two entries per vector and gets a single keyframe id back.
        keyframeId = mapper->executeKeyframeCreatorCommands(inputImages, initializers, selectors, uuids);
        AR_LOG_DEBUG("MapperBridge: procAddKeyframe: returned from executeKeyframeCreatorCommands");
    }

    if (keyframeId.getUniqueId() != SLAM::KeyframeId::INVALID_UNIQUEID) {
        mKPI.isSLAMKeyframe = 1;
        const int64_t timestamp = int64_t(cameraFrames.getTimestamp());
        for (uint32_t c = 0; c < numCamerasToUse; ++c) {
            // Interleaves two cameras in one key space: timestamp 1000 gives keys 2000 and 2001,
            // timestamp 1001 gives 2002 and 2003.
            const int64_t key = 2 * timestamp + int64_t(c);
            // Cameras of one frame get consecutive ids from the returned one: if that is 10,
            // camera 0 has 10 and camera 1 has 11.
            const uint16_t id = uint16_t(keyframeId.getUniqueId().get() + c);
            // An existing entry is kept, so the first keyframe recorded for an image stays its
            // keyframe.
            if (mFrameToKeyframe.find(key) == mFrameToKeyframe.end())
                mFrameToKeyframe[key] = id;
            AR_LOG_DEBUG("MapperBridge added new keyframe id = %u", unsigned(id));
        }
    }
    writeDump();
}

// Sums over the cameras instead of testing each one: with a threshold of 50, 30 new points in one
// camera and 25 in the other give 55 and pass.
bool MapperBridge::hasEnoughNewMapPoints(const FeaturesDataVIOtoSLAMVector& features, size_t numCamerasToUse) const {
    size_t total = 0;
    for (size_t c = 0; c < numCamerasToUse && c < features.size(); ++c) {
        size_t n = 0;
        for (const MapPointFeatureData& f : features[uint32_t(c)])
            n += f.mapPointLink == MapPointFeatureData::NO_MAP_POINT ? 1 : 0;
        AR_LOG_DEBUG("MapperBridge::hasEnoughNewMapPoints() - camera %zu, Num new map pts %zu", c, n);
        total += n;
    }
    if (total >= mMinNewMapPoints)
        return true;
    AR_LOG_DEBUG("MapperBridge::hasEnoughNewMapPoints() - Mapping not started because too few map points");
    return false;
}

// Size mismatches are reported, then n is cut to the smallest size so no vector is indexed past
// its end. With two cameras and one feature list, n is 1 and the second request is left untouched.
bool MapperBridge::initializeUsingExternalPoseFromTarget(const Results& results,
                                                         const FeaturesDataVIOtoSLAMVector& vio2slams,
                                                         CorrespondenceVectorVector& correspondenceVecs,
                                                         KeyframeCreatorCommand_MapInitializerVector& requests,
                                                         size_t numCamerasToUse) {
    if (!(vio2slams.size() >= numCamerasToUse))
        AR_REPORT("vio2slams.size() >= numCamerasToUse");
    if (!(correspondenceVecs.size() >= numCamerasToUse))
        AR_REPORT("correspondenceVecs.size() >= numCamerasToUse");
    if (!(requests.size() >= numCamerasToUse))
        AR_REPORT("requests.size() >= numCamerasToUse");
    size_t n = std::min<size_t>(numCamerasToUse, vio2slams.size());
    n = std::min<size_t>(n, correspondenceVecs.size());
    n = std::min<size_t>(n, requests.size());
    for (uint32_t c = 0; c < n; ++c) {
        SLAM::KeyframeCreatorCommand_MapInitializer& request = requests[c];
        SLAM::CorrespondenceVector& corrs = correspondenceVecs[c];
        request.requestType = SLAM::KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE::TARGET;
        // The address is stored before the vector is filled; clear() and push_back() change its
        // contents, not the location of the vector object.
        request.modelCorrs = &corrs;
        SE3Pose pose = results.keyframePose;
        // Camera 0 uses keyframePose directly. For another camera a world point goes through that
        // pose first and then from the reference camera into the local one, so the extrinsics
        // multiply from the left.
        if (c != 0 && c < mCalibration.size())
            pose = mCalibration[c].getCamReferenceToLocal() * pose;
        request.worldInCamera = pose;
        request.mapId = getMapId();
        request.frameInfo = mFrameInfo;
        request.holdModelCorrsConstant = false;
        request.addSynchronously = true;
        corrs.clear();
        for (const MapPointFeatureData& f : vio2slams[c]) {
            // Same test as in hasEnoughNewMapPoints(), so the correspondences are built from the
            // features that were counted when the start was allowed.
            if (f.mapPointLink != MapPointFeatureData::NO_MAP_POINT)
                continue;
            // The mapper reads a correspondence's image side as normalised camera coordinates.
            corrs.push_back(SLAM::Correspondence(f.position, AR::Math::Vec2F(f.observation[2], f.observation[3]),
                                                 int32_t(f.mapPointId)));
        }
    }
    return true;
}

// The output pyramid has to exist already; procAddKeyframe() provides it by resizing its vector
// first.
void MapperBridge::setupPyramid(const ImagePyramid& pyramidIn, ARTimestamp frameTimestamp,
                                ImagePyramid& pyramid) const {
    MapperBridgeSupport::setupMapperPyramid(pyramidIn, frameTimestamp, pyramid);
}

} // namespace VIO
