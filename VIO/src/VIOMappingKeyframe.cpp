// VIO::VIOMapping: the keyframe step of postTrack. Starts the map with the
// first frame that has enough new map points, completes the per-camera
// keyframe requests, hands them with the frame's images to the mapper in one
// call and opens the next IMU preintegration at the new keyframe.
#include "VIO/VIOMapping.h"
#include "VIO/MapperBridgeSupport.h"

#include "SLAM/InputFrameImages.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/Logger.h"

namespace VIO {

namespace {

using MapperBridgeSupport::rollingShutterVelocity;

} // namespace

void VIOMapping::procAddKeyframe(const Attr_PostTrack_In& in, bool addKeyframe,
                                 KeyframeCreatorCommand_SelectorVector& requests) {
    const Results& results = *in.results;
    const FeatureDataVIOtoSLAMVector& featureData = *in.featureData;
    const SLAM::Config_Mapper& mapperConfig = configVesk.SLAM.Mapper;

    if (addKeyframe && !results.shouldResetMap) {
        mTiming.beginSection(true);
        const size_t numPyramids = in.cameraFrames ? in.cameraFrames->numImgPyramids() : 0;
        if (numPyramids > SLAM::MAX_NUM_CAMERAS) {
            AR_REPORT("in.cameraFrames.numImgPyramids() <= AR::CV::MAX_NUM_CAMERAS");
            AR_LOG_ERROR("Number of image pyramids (= %zu) passed to VIOMapping cannot be greater than "
                         "AR::CV::MAX_NUM_CAMERAS = %d",
                         numPyramids, int(SLAM::MAX_NUM_CAMERAS));
            return;
        }
        size_t n = mapperConfig.Stereo.enabled ? numPyramids : 1;
        if (n > numPyramids || n > featureData.size()) {
            // Without a camera's pyramid or feature record no keyframe can be made of it.
            AR_LOG_ERROR("VIOMapping::procAddKeyframe: %zu pyramids and %zu feature records for %zu cameras; "
                         "no keyframe",
                         numPyramids, size_t(featureData.size()), n);
            n = 0;
        }
        for (uint32_t c = 0; c < n; ++c)
            if (!in.cameraFrames->isAvailable(int(c))) {
                // A keyframe of this frame would carry an empty image for that camera.
                AR_REPORT("isAvailable(cameraIdx)");
                AR_LOG_ERROR("VIOMapping::procAddKeyframe: no image of camera %u; no keyframe", unsigned(c));
                n = 0;
            }
        if (n > 0)
            addKeyframeOfFrame(in, uint32_t(n), requests);
    }

    // The tracker dump of every frame.
    mSLAMWriter.write_Pose(results.cameraPose);
    mSLAMWriter.write_TrackingState(SLAM::TRACKING_STATE(-1));
    SLAM::SLAMWriter::IMU imu;
    imu.gyroBias = results.gyroBias;
    imu.accBias = results.accelBias;
    imu.velocity = results.velocity;
    imu.gravity = results.gravity;
    imu.state = results.vioState;
    imu.covariances[0] = results.velocityCovariance;
    imu.covariances[1] = results.Rbg;
    imu.covariances[2] = results.accelCorrection;
    imu.covariances[3] = results.gyroCorrection;
    mSLAMWriter.write_IMU(imu);
    if (in.mIMUMeasurements)
        mSLAMWriter.write_IMUMeasurements(*in.mIMUMeasurements);
}

void VIOMapping::addKeyframeOfFrame(const Attr_PostTrack_In& in, uint32_t n,
                                    KeyframeCreatorCommand_SelectorVector& requests) {
    const Results& results = *in.results;
    const FeatureDataVIOtoSLAMVector& featureData = *in.featureData;
    const SLAM::Config_Mapper& mapperConfig = configVesk.SLAM.Mapper;
    const SLAM::Config_Mapper::Config_SynchronousTasks::Config_BundleAdjusterSyncTask::Config_Inertial& inertialConfig =
        mapperConfig.SynchronousTasks.BundleAdjusterSyncTask.Inertial;
    const ImgPyramids& frames = *in.cameraFrames;

    // Frame images.
    const ARTimestamp frameTimestamp =
        in.frameRecords && !in.frameRecords->empty() ? (*in.frameRecords)[0].timestamp : results.timestamp;
    AR::Common::SmallVector<ImagePyramid, 2> prepared;
    prepared.resize(n);
    for (uint32_t c = 0; c < n; ++c) {
        AR_ASSERT(frames.isAvailable(int(c)));
        setupPyramid(*frames.mImgPyrVector[c], frameTimestamp, prepared[c]);
    }
    const ImagePyramid emptyPyramid;
    const AR::Common::ImageConstPtrVector images0, images1;
    const SLAM::InputFrameImages frameImages(&prepared[0], images0, n > 1 ? &prepared[1] : &emptyPyramid, images1,
                                             nullptr, nullptr);
    mKeyframeTimestamp = prepared[0].getDataTimestamp();
    ++mKeyframeCount;
    KeyframeCreatorCommand_MapInitializerVector initializers;
    initializers.resize(n);
    CorrespondenceVectorVector correspondences;
    correspondences.resize(n);
    AR::Common::SmallVector<AR::Common::UUID, 2> uuids;

    const auto mode = MapPointManager::NEW_MAP_POINT_CHECK_MODE(configVesk.SLAM.newMapPointSelectionMode.mode);
    if (!mIsMappingStarted) {
        if (!hasEnoughNewMapPoints(featureData, mode, n))
            return;
        AR_LOG_INFO("VIOMapping::postTrack::addingKeyframe Initializing map");
        initializeUsingExternalPoseFromTarget(results, featureData, mode, correspondences, initializers, n);
        for (uint32_t c = 0; c < n; ++c) {
            SLAM::CameraVelocityF velocity;
            if (rollingShutterVelocity(in.rigCalibration, c, velocity))
                initializers[c].cameraVelocity = velocity;
        }
        mIsMappingStarted = true;
        for (uint32_t c = 0; c < n; ++c)
            mSLAMWriter.write_KeyframeCreatorCommand_MapInitializer(initializers[c]);
    }

    AR_LOG_INFO("VIOMapping::postTrack::addingKeyframe");
    mTiming.beginSection(true);
    if (requests.empty()) {
        AR_REPORT("index<current_size");
    } else if (requests[0].trackingResults) {
        for (SLAM::KeyframeCreatorCommand_Selector& request : requests) {
            if (!request.trackingResults)
                continue;
            request.trackingResults->relativeDistance = in.relativeDistance;
            request.trackingResults->relAngle = in.relativeAngle;
        }
        const SLAM::TrackingResults& first = *requests[0].trackingResults;
        int32_t stateSet = 0, stateClear = 0;
        for (const SLAM::MapPointCandidate& candidate : first.mapPointCandidates)
            ++(candidate.kind != 0 ? stateSet : stateClear);
        mKPI.numNewMapPointsInKeyframe = int32_t(first.mapPointCandidates.size());
        mKPI.numNewMapPointsFromInStateFeatures = stateSet;
        mKPI.numNewMapPointsFromOutStateFeatures = stateClear;
        mKPI.ownerCounterD = int32_t(first.observedMapPoints.size());
    }
    if (!mMapper)
        return;

    // Cameras without a request of the tracking-result step are completed in
    // records of their own, which are not passed on.
    KeyframeCreatorCommand_SelectorVector spare;
    spare.resize(n);
    for (uint32_t c = 0; c < n; ++c) {
        if (c >= requests.size())
            AR_REPORT("index<current_size");
        SLAM::KeyframeCreatorCommand_Selector& request = c < requests.size() ? requests[c] : spare[c];
        request.imuPreintegrator = AR::Common::SmartPtr<SLAM::IMUPreintegrator>();
        request.gyroBias = results.gyroBias;
        request.accelBias = results.accelBias;
        request.velocity = results.velocity;
        request.gravity = results.gravity;
        request.cameraIndex = int32_t(c);
        request.frameInfo.timestamp = mKeyframeTimestamp;
        // The frame's running index stamps the keyframe's new map points as
        // their creation frame; left at -1 it would not fit the map copy's field.
        request.frameInfo.frameNumber = mKeyframeCount;
        // The keyframe creator extends the map its first request names; without
        // it every keyframe after the map's first would be refused.
        request.mapId = getMapId();
        SLAM::CameraVelocityF velocity;
        if (rollingShutterVelocity(in.rigCalibration, c, velocity)) {
            request.cameraVelocity = velocity;
            initializers[c].cameraVelocity = velocity;
        }
        initializers[c].frameInfo.sourceIndex = int32_t(c);
        initializers[c].frameInfo.timestamp = mKeyframeTimestamp;
        initializers[c].frameInfo.frameNumber = mKeyframeCount;
        mSLAMWriter.write_KeyframeCreatorCommand_Selector(request);
        // No copy of the image goes to the relocaliser's keyframe-image cache:
        // the mapper's keyframe messages carry each keyframe's own image
        // stack, and the cache is read only for a message without one, so a
        // copy would stay unread until newer ones pushed it out.
        uuids.push_back(mUUIDGenerator());
    }

    // The running preintegration closes at this keyframe: the first request takes it along.
    if (mIMUPreintegrator && mIMUPreintegrator->mIsValid && inertialConfig.enabled) {
        mIMUPreintegrator->mLatestBodyPose = results.pose;
        SLAM::KeyframeCreatorCommand_Selector& first = requests.empty() ? spare[0] : requests[0];
        first.imuPreintegrator = mIMUPreintegrator;
    }

    AR_LOG_INFO("VIOMapping::postTrack::addingKeyframe executeKeyframeCreatorCommands");
    const SLAM::KeyframeId id = mMapper->executeKeyframeCreatorCommands(frameImages, initializers, requests, uuids);
    if (id.getUniqueId() == SLAM::KeyframeId::INVALID_UNIQUEID)
        return;
    mKPI.isSLAMKeyframe = 1;

    if (in.mIMUMeasurements && !in.mIMUMeasurements->empty() && inertialConfig.enabled) {
        AR::Common::SmartPtr<SLAM::IMUPreintegrator> next;
        if (mIMUPreintegrator && mIMUPreintegrator->mIsValid) {
            next = AR::Common::SmartPtr<SLAM::IMUPreintegrator>(new SLAM::IMUPreintegrator(*mIMUPreintegrator));
        } else {
            const AR::Common::SensorMeasurement<float>& last = (*in.mIMUMeasurements)[in.mIMUMeasurements->size() - 1];
            next = AR::Common::SmartPtr<SLAM::IMUPreintegrator>(new SLAM::IMUPreintegrator(
                last.getNanoSeconds(), mapperConfig.ProcessNoise.varAccelNoise, mapperConfig.ProcessNoise.varGyroNoise,
                inertialConfig.gyroAlpha, inertialConfig.accelAlpha, inertialConfig.VsbAlpha));
        }
        mIMUPreintegrator = next;
        SLAM::IMUPreintegrator& p = *next;
        p.mKeyframeId = id;
        p.mMaxIntegrationTime = double(inertialConfig.unkeyedFloat5) * SLAM::IMUPreintegrator::NS2S;
        p.mVelocity = results.velocity;
        p.mInitialVelocity = results.velocity;
        p.mRotation = results.pose.rotation().matrix();
        p.mPosition = results.pose.translation();
        p.mStartPose = results.pose;
        p.mLatestAuxPose = results.referencePose;
    }
    AR_LOG_DEBUG("VIOMapping added new keyframe id = %d", int(id.getUniqueId().get()));
}

} // namespace VIO
