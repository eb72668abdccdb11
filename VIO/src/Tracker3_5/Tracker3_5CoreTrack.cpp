// The map-point side of a Tracker 3.5 frame: the features rebuilt from the
// newest map slice, the frame's filter update from the tracked features (IRLS
// pose, or constant gravity and zero velocity in three-DoF rest), the failure
// bits and the tracked points kept for the next realignment.
#include "Tracker3_5/Tracker3_5Core.h"

#include "VIO/ImageChecks.h"

#include "AR/Common/ArrayView.h"
#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/WorkerPool.h"
#include "AR/Math/LDL.h"
#include "AR/Math/MathDebugging.h"
#include "AR/Math/SO3.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace VIO {
namespace {

bool isThreeDoF(Tracker3_5Core::Tracker3P5StateType s) {
    return s == Tracker3_5Core::Tracker3P5StateType::THREE_DoF_MOVING ||
           s == Tracker3_5Core::Tracker3P5StateType::THREE_DoF_STATIONARY;
}

// At most one measurement of each kind per frame.
class FrameMeasurements {
public:
    static constexpr uint32_t MAX_SIZE = 3;
    void push(IMeasurement* m) {
        if (AR_CHECK(mItems.size() < MAX_SIZE))
            mItems.push_back(m);
    }
    AR::Common::ArrayView<IMeasurement*> view() { return {mItems.begin(), mItems.end()}; }

private:
    AR::Common::SmallVector<IMeasurement*, MAX_SIZE> mItems;
};

} // namespace

void Tracker3_5Core::populateMapPointFeatures(const ImgPyramids& pyramids) {
    mMapRevisionChanged = false;
    const bool newSlice = mapperData.mapPointsDataOffset != -1 && mapperData.mapPointsDataOffset != mLastSliceIndex;
    if (newSlice)
        mLastSliceIndex = mapperData.mapPointsDataOffset;
    AR_LOG_INFO("populateMapPointFeatures:: mapFeatScoreZero = %d",
                int(mResetState.mScores.scoreMapFeatTrack == 0.0f));
    AR_LOG_INFO("populateMapPointFeatures:: max even ID from SLAM = %d", int(mapperData.maxEvenId));

    AR::Common::Vector<MapPointFeature>& features = mMapPointFeatureManager.mMapFeatures;
    if (isThreeDoF(tracker3P5State)) {
        mMapPointFeatureManager.clearMapFeatures();
        mNumMapFeaturesFromSlice = 0;
        mStoppedTrackingFromMap = true;
        return;
    }
    if (!newSlice || mapperData.mapComponentId != mComponentCounter.load())
        return;

    // A slice that does not fit the payload is refused whole: reading past it
    // would take map points of the other half or none at all.
    const uint32_t first = uint32_t(mapperData.mapPointsDataOffset);
    const uint32_t n = mapperData.mapPointsDataSize;
    if (first > mapperData.mapPointsData.size() || n > mapperData.mapPointsData.size() - first) {
        AR_LOG_ERROR("populateMapPointFeatures:: slice at %u of %u map points exceeds the %u held", first, n,
                     unsigned(mapperData.mapPointsData.size()));
        return;
    }

    mStoppedTrackingFromMap = false;
    mKeptImageFeatures.clear();
    // Features the mapper has not taken over yet survive the new slice.
    for (uint32_t i = mNumMapFeaturesFromSlice; i < features.size(); ++i)
        if (features[i].mId > int32_t(mapperData.maxEvenId))
            mKeptImageFeatures.push_back(features[i]);

    features.resize(n);
    const int numCameras = int(pyramids.numImgPyramids());
    const MapPointData* slice = mapperData.mapPointsData.begin() + first;
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned i) {
            features[i] = MapPointFeature();
            if (!features[i].init(numCameras, slice[i])) {
                AR_LOG_ERROR("something went wrong if it reached here - mapperSliceFeat.init() failure is already "
                             "checked at VIOMapping::populateSliceFeatures()");
                AR_ASSERT(false);
            }
        },
        n, AR::Common::WORKERPOOL_MULTI_THREADED);

    mNumMapFeaturesFromSlice = n;
    for (const MapPointFeature& f : mKeptImageFeatures) features.push_back(f);

    // Loaded keyframes do not count: a map joined to the new component moves into its frame.
    mSliceHoldsEarlierKeyframes = false;
    for (const SLAM::Keyframe& k : mapperData.keyframes) {
        if (k.mapComponent != mapperData.mapComponentId || k.isFlagSet(SLAM::KEYFRAME_LOADED) || !k.cameraImage ||
            k.cameraImage->numLevels() == 0)
            continue;
        if (int64_t(k.cameraImage->level(0).getDataTimestamp()) < mLossTimeNs) {
            mSliceHoldsEarlierKeyframes = true;
            break;
        }
    }

    const int32_t revision = int32_t(mapperData.lcRevision);
    mMapRevisionChanged = mMapLCRevision != revision;
    AR_LOG_INFO("populateSliceFeatures:: old map LC revision = %d, new map LC revision = %d", mMapLCRevision,
                revision);
    mMapLCRevision = revision;
    if (mMapRevisionChanged)
        AR_LOG_DEBUG("Detected map revision change in VIO populateMapPointFeatures() LC revision = %d", revision);
}

float Tracker3_5Core::squaredPoseDistance(const PoseRefinerOutput& a, const PoseRefinerOutput& b) const {
    // As the pose measurement's innovation: translation, then the rotation vector.
    const V3 dt = a.pose.translation() - b.pose.translation();
    const M3x3 d(b.pose.rotation().matrix().T() * a.pose.rotation().matrix());
    V3 axis;
    float angle = 0.0f;
    AR::Math::matrix2AxisAngle(d, axis, angle);
    const V3 dr = axis * angle;
    PoseMeasurement::M6x6 S;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) S(r, c) = a.covariance(r, c) + b.covariance(r, c);
    for (int i = 0; i < 6; ++i) S(i, i) += 2.0f * mParameters.SimplifiedTracker.poseUpdate.noiseDiagVar;
    AR::Math::LDL<float, 6> ldl;
    if (!ldl.compute(S, 0.0f, AR::Math::REGULARIZATION_ADDITIVE))
        return std::numeric_limits<float>::infinity();
    AR::Math::Vector<float, 6> y, x;
    for (int k = 0; k < 3; ++k) {
        y[k] = dt(k);
        y[3 + k] = dr(k);
    }
    ldl.solve(y, x);
    float d2 = 0.0f;
    for (int k = 0; k < 6; ++k) d2 += y[k] * x[k];
    return d2;
}

float Tracker3_5Core::poseInnovation(const PoseRefinerOutput& output, const State& state) {
    PoseMeasurement::M6x6 cov = output.covariance;
    for (int i = 0; i < 6; ++i) cov(i, i) += mParameters.SimplifiedTracker.poseUpdate.noiseDiagVar;
    mMeasurements.poseMeasurement.setPose(output.pose, cov);
    mMeasurements.poseMeasurement.setupBodyPoseMeasurement(state);
    return mMeasurements.poseMeasurement.normalisedInnovationSquared(state);
}

void Tracker3_5Core::updateEkfFromMapPointFeaturesOnlyAllCameras(const ImgPyramids& pyramids) {
    FrameMeasurements measurements;
    const State& state = mStateManager.getState();
    mPoseAgreesWithPrediction = false;
    mFrameSupported = false;
    const State::NavigationStates& n = state.getNavStates();

    if (tracker3P5State == Tracker3P5StateType::THREE_DoF_STATIONARY) {
        if (!mThreeDofInputs.gravityRefSet) {
            const float norm = AR::Math::length(n.Gravity);
            if (norm > 0.0f) {
                mThreeDofInputs.gravityRef = V3(n.Gravity * (mParameters.Pseudomeasurements.gravityNorm / norm));
                mThreeDofInputs.gravityRefSet = true;
            }
        }
        mThreeDofInputs.accMeas = mSensorProcessor.getAveragedAccel();
        if (AR::Math::length(mThreeDofInputs.accMeas) > 0.0f) {
            mMeasurements.constantGravityMeasurement.setup(state, mThreeDofInputs);
            mMeasurements.zeroVelocityMeasurement.setup(state, mParameters.Measurementnoise.varZeroVelocityNoise);
            measurements.push(&mMeasurements.constantGravityMeasurement);
            measurements.push(&mMeasurements.zeroVelocityMeasurement);
        }
    } else {
        PoseRefinerInput input;
        input.initialPose = orthonormalPose(n.Rsb, n.Tsb);
        const SE3Pose T_cb = orthonormalPose(n.Ombc, n.Tbc).inverse();
        input.B = T_cb;
        PoseRefinerOutput output;

        mTimings[TIMING_STEPS].beginSection(true);
        const bool valid = computeIRLSPose(input, pyramids, output);
        bool trackingWell = isTrackingWell(valid, output, pyramids);
        float d2 = trackingWell ? poseInnovation(output, state) : std::numeric_limits<float>::infinity();
        // Six-DoF tracking lost its map points, lost most of them, or found
        // them outside the prediction's gate. The features are tracked again
        // from where the images put the rig last. When the first pass, started
        // from the IMU's prediction, found no pose or another one than the
        // second, and the second lies outside the gate too, the prediction is
        // refuted (a gyroscope spike leaves the attitude tens of degrees off):
        // the pose the images give becomes the state. Two passes that agree
        // are the images' pose whatever the start, and are fused as usual.
        // The few points a wrong prediction still finds (false matches on a
        // repeating texture) can follow it into its gate, hence the share.
        bool fromImages = false;
        const ARTimestamp t = pyramids.getTimestamp();
        const bool sixDoF = tracker3P5State == Tracker3P5StateType::SIX_DoF_MOVING;
        const float firstRatio = mapTrackingRatio();
        if (sixDoF && (!(d2 <= kReacquiredPoseGate) || firstRatio < kMostMapPointsLost)) {
            const int64_t maxAgeNs =
                int64_t(double(mParameters.SimplifiedTracker.thresholdonTimeToTriggerNewMapComp) * 1e9);
            if (const std::optional<SE3Pose> T_cs = mImagePoses.predict(t, maxAgeNs)) {
                const float dt = float(double(mFrameTime.mFrameInterval) * 1e-9);
                mMapPointFeatureManager.trackAgainFrom(*T_cs, pyramids, dt, mKPI.mStats);
                PoseRefinerInput again = input;
                again.initialPose = T_cs->inverse() * T_cb;
                const PoseRefinerOutput first = output;
                const bool firstWell = trackingWell;
                output = PoseRefinerOutput();
                trackingWell = isTrackingWell(computeIRLSPose(again, pyramids, output), output, pyramids);
                const float firstD2 = d2;
                d2 = trackingWell ? poseInnovation(output, state) : std::numeric_limits<float>::infinity();
                const bool misled =
                    !firstWell || !(squaredPoseDistance(first, output) <= kReacquiredPoseGate);
                fromImages = trackingWell && misled && !(d2 <= kReacquiredPoseGate);
                AR_LOG_INFO("Tracker3_5Core: the pose from the IMU's prediction is %s (%.1f squared deviations, %.0f "
                            "%% of the map points tracked); tracked again from the images' last poses: %s (%.1f, "
                            "%.0f %%)",
                            !firstWell ? "not found" : firstD2 <= kReacquiredPoseGate ? "within the gate" : "off",
                            double(firstD2), double(firstRatio * 100.0f), trackingWell ? "found" : "not found",
                            double(d2), double(mapTrackingRatio() * 100.0f));
            }
        }
        mKPI.mStats.timeIRLS = mTimings[TIMING_STEPS].getDurationMilliseconds(true);

        const SE3Pose T_cs_irls = T_cb * output.pose.inverse();
        detectZeroVelocityFromFeatures(pyramids, T_cs_irls, mParameters.Pseudomeasurements.stopUpdatesWhenStationary);

        // The outcome feeds the recent-update history: without it a tracker that
        // lost the map would coast on the IMU and still call its poses valid.
        mHistoryState = trackingWell ? RecentUpdateHistory::UPDATE_SUCCEEDED : RecentUpdateHistory::UPDATE_FAILED;
        if (trackingWell) {
            bool fuse = true;
            if (fromImages) {
                // The images' pose becomes the state, with the attitude and the
                // velocity unknown: the spike's error is in both, and the
                // prediction's covariance does not know it. The pose
                // measurement then gives both their covariance back.
                AR_LOG_INFO("Tracker3_5Core: the IMU's prediction is refuted: the pose tracked again, %.1f squared "
                            "deviations from it, is taken as the state",
                            double(d2));
                mStateManager.init(output.pose.translation(), output.pose.rotation().matrix());
                mStateManager.setUnknownAttitude(mParameters.Initialuncertainty.var0OmSB);
                mStateManager.setUnknownVelocity(mParameters.Initialuncertainty.var0Vsb);
                mMeasurements.poseMeasurement.setupBodyPoseMeasurement(state);
            } else if (mInRecovery) {
                // After a loss the prediction is the IMU's alone; a pose found in
                // the map again is vouched for only where the two agree. Back in
                // the old map, a disagreement puts the state at the images' pose
                // (the prediction's covariance does not know how far off it is)
                // and the next frame is checked again.
                mPoseAgreesWithPrediction = d2 <= kReacquiredPoseGate;
                if (!mPoseAgreesWithPrediction && mSliceHoldsEarlierKeyframes) {
                    AR_LOG_INFO("Tracker3_5Core: re-acquired pose %.1f squared deviations from the prediction: "
                                "taken as the state",
                                double(d2));
                    mStateManager.init(output.pose.translation(), output.pose.rotation().matrix());
                    fuse = false;
                }
            }
            if (fuse)
                measurements.push(&mMeasurements.poseMeasurement);
            // Valid is a pose the images give and the IMU foresaw.
            mFrameSupported = !fromImages && d2 <= kReacquiredPoseGate;
            if (sixDoF)
                mImagePoses.add(T_cs_irls, t);
            mThreeDofInputs.gravityRefSet = false;
            mLastCameraPose = T_cs_irls;
            mPoseMeasurementUsed = true;
        } else {
            output.pose = SE3Pose();
            mLastCameraPose = T_cb * orthonormalPose(n.Rsb, n.Tsb).inverse();
            if (tracker3P5State != Tracker3P5StateType::THREE_DoF_MOVING)
                mPoseMeasurementUsed = false;
        }
        // Orientation-only tracking starts a new map component in a frame of its own.
        if (!sixDoF)
            mImagePoses.clear();
        if (mParameters.Pseudomeasurements.useGravityUpdate) {
            mMeasurements.gravityLengthMeasurement.setup(state, mParameters.Pseudomeasurements.gravityNorm,
                                                         mParameters.Measurementnoise.varGravityNoise);
            measurements.push(&mMeasurements.gravityLengthMeasurement);
        }
        mResults.irlsCameraPose = T_cb * output.pose.inverse();
        KPI::Stats& st = mKPI.mStats;
        st.numInliersUsedForUpdateL = output.numInliersTrackedL + output.numInliersUntrackedL;
        if (mCameras.size() > 1)
            st.numInliersUsedForUpdateR = output.numInliersTrackedR + output.numInliersUntrackedR;
    }

    mTimings[TIMING_STEPS].beginSection(true);
    mEkfManager.newMeasurementsUpdate(measurements.view());
    mKPI.mStats.timeEKFPoseUpate = mTimings[TIMING_STEPS].getDurationMilliseconds(true);
}

void Tracker3_5Core::detectZeroVelocityFromFeatures(const ImgPyramids& pyramids, const AR::Math::SE3<float>& T_cs,
                                                    bool setupPatches) {
    const float maxErr = mParameters.SimplifiedTracker.maxPixErrForInliers;
    const auto inliers = mMapPointFeatureManager.setInliers(pyramids, T_cs, maxErr * maxErr);
    const AR::Common::ArrayView<MapPointFeature*> perCamera[2] = {inliers.first, inliers.second};
    const STATSTATE detected =
        mDetectZeroVelocity.detectFromMapFeatureTracksAndSetupStationaryDetection(pyramids, perCamera, 2, setupPatches);
    const STATSTATE effective = mPropHighRatePose ? mPropHighRatePose->updateStationaryState(detected) : detected;
    if (effective == NEAR_STATIONARY || effective == EXACTLY_STATIONARY)
        mResetState.setStationary();
    if (effective == EXACTLY_STATIONARY && mParameters.Pseudomeasurements.useZeroVelocityUpdate)
        mStateManager.setZeroVelocity();
}

int Tracker3_5Core::flagTrackingErrors(const ImgPyramids& pyramids) {
    TrackFailStatus& fail = mResults.trackingStatus.quality.failStatus;
    fail.bits = 0;
    const float pq = mResetState.mScores.scorePD * mResetState.mScores.scoreMapFeatTrack;
    if (!(pq > mParameters.PoseQuality.thresholdForGoodTracking)) {
        const int mean = sampledLeftImageMean(pyramids, 2);
        AR_LOG_DEBUG("Im mean %d pq %f", mean, double(pq));
        fail.set(TrackFailStatus::LOW_FEATURE_COUNT_ERROR);
        if (mean < mParameters.PoseQuality.minImageMeanTrackError)
            fail.set(TrackFailStatus::LOW_LIGHT_ERROR);
        if (mean > mParameters.PoseQuality.maxImageMeanTrackError)
            fail.set(TrackFailStatus::BRIGHT_LIGHT_ERROR);
    }
    if (mInRecovery)
        fail.set(TrackFailStatus::IN_RECOVERY);
    const int status = mStereo.mCalibFailDetection.calibrationStatus();
    if (status == 1)
        fail.set(TrackFailStatus::STEREO_CAMERA_CALIBRATION_ERROR);
    return status;
}

void Tracker3_5Core::updateDetectKeypoints(const ImgPyramids& pyramids) {
    mKeypointDetector.detectKeypoints(&mParameters, mTasksPerCamera, pyramids, mKPI.mStats);
}

void Tracker3_5Core::storeTrackedPoints(const ImgPyramids& pyramids) {
    mTPPPoints.clear();
    for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
        if (!pyramids.isAvailable(int(i)))
            continue;
        const FrameId frameId = pyramids.mImgPyrVector[i]->getFrameId();
        const auto weights = mIRLSPoseRefiner.getWeightsForCamera(int(i));
        if (weights.empty())
            continue;
        AR_ASSERT(mMapPointFeatureManager.mSelectedMapFeatures.size() +
                      mMapPointFeatureManager.mImageFeatures.size() >=
                  weights.size());
        for (const MapPointFeature* f : mMapPointFeatureManager.mSelectedMapFeatures) {
            if (!f || i >= f->mCurrentTrack.size() || !f->getTrackStatus(frameId))
                continue;
            const auto el = weights.find(f->mId);
            if (!AR_CHECK(el != weights.end()))
                continue;
            if (!(el->second > 0.0f))
                continue;
            IDnPos p;
            p.id = f->mId;
            p.pos3D = f->pos3D();
            p.valid = false;
            p.pos2D = f->mCurrentTrack[int(i)].getCurrentMeasurement().cam;
            p.camIdx = int32_t(i);
            mTPPPoints.push_back(p);
        }
    }
}

} // namespace VIO
