// Test access to the sensor-fusion core's steps and members (the class names
// this struct its friend). One definition for every test program.
#pragma once

#include "VIO/SensorFusionCore.h"

namespace VIO {

// Lets tests reach the core's members and single steps through static forwarders that keep no
// state of their own. Most member accessors hand out references, so a test can write a situation
// straight into the core, run one step and read the outcome back through the same accessors. Steps
// that work on images get the core's own mPyramids instead of an argument, so they see whatever
// that member holds at the moment of the call. Nothing here locks or checks anything: the
// preconditions of each step are the test's to meet.
struct SensorFusionCoreTestAccess {
    using Core = SensorFusionCore;

    // --- members
    static SensorFusionParameters& parameters(Core& c) { return c.mParameters; }
    static StateManager& stateManager(Core& c) { return c.mStateManager; }
    // Goes through mStateManager, so this and stateManager(c).getState() reach the same object,
    // and a change made through one shows through the other.
    static State& state(Core& c) { return c.mStateManager.getState(); }
    static EkfManager& ekf(Core& c) { return c.mEkfManager; }
    static ResetState& resetState(Core& c) { return c.mResetState; }
    static SensorProcessor& sensorProcessor(Core& c) { return c.mSensorProcessor; }
    static DetectZVFromIMU& detectZVFromIMU(Core& c) { return c.mDetectZVFromIMU; }
    static InStateFeatureManager& inState(Core& c) { return c.mInStateFeatureManager; }
    static OutStateFeatureManager& outState(Core& c) { return c.mOutStateFeatureManager; }
    static FullStereoCameraCalibration& cameras(Core& c) { return c.mCameras; }
    // A separate member from mCameras. A test that alters one calibration and wants the other to
    // agree has to alter both.
    static FullStereoCameraCalibration& slidingWindowCameras(Core& c) { return c.mSlidingWindowCameras; }
    static TaskPerCameraVector& cameraTasks(Core& c) { return c.mCameraTasks; }
    static ImgPyramids& pyramids(Core& c) { return c.mPyramids; }
    static FrameTime& frameTime(Core& c) { return c.mFrameTime; }
    static KPI::Stats& stats(Core& c) { return c.mKPI.mStats; }
    // Gives the owning pointer itself, so a test can install its own mapper. Assigning to it
    // destroys the previous mapper, and raw pointers taken from it earlier then dangle.
    static std::unique_ptr<IVIOMapper>& mapper(Core& c) { return c.mVIOMapper; }
    // Dereferences the pointer without a null test, so the core must already hold the object when
    // this is called.
    static PropHighRatePose& highRatePose(Core& c) { return *c.mPropHighRatePose; }
    static bool& stateVectorInitialized(Core& c) { return c.mStateVectorInitialized; }
    static bool& skipInStateUpdate(Core& c) { return c.mSkipInStateUpdate; }
    static bool& bootstrapWhileInitialized(Core& c) { return c.mBootstrapWhileInitialized; }
    static bool& newKeyframe(Core& c) { return c.mNewKeyframe; }
    static bool& detectKeypoints(Core& c) { return c.mDetectKeypoints; }
    static int32_t& lastKeyframeFrameIdx(Core& c) { return c.mLastKeyframeFrameIdx; }
    static int32_t& nextFeatureId(Core& c) { return c.mNextFeatureId; }
    static int32_t& numMapFeaturesSelectedForTracking(Core& c) { return c.mNumMapFeaturesSelectedForTracking; }
    static double& recoveryStartTimeMs(Core& c) { return c.mRecoveryStartTimeMs; }
    // Returns a copy loaded at this instant, not a reference. A test changes the state through
    // setVIOState instead.
    static Core::VIOState vioState(const Core& c) { return c.mVIOState.load(); }
    static AR::Common::Vector<FeatureInfo>& featureInfos(Core& c) { return c.mFeatureInfos; }
    using ConfirmedPose = Core::ConfirmedPose;
    // A bare pointer carries no length, so the caller must keep its index within what the core
    // holds.
    static ConfirmedPose* confirmed(Core& c) { return c.mConfirmed; }
    static int& confirmedKnown(Core& c) { return c.mConfirmedKnown; }
    static bool keptMotionPose(const Core& c, ARTimestamp t, ConfirmedPose& pose) { return c.keptMotionPose(t, pose); }

    // --- steps
    static void setupPyramids(Core& c, const ImgPtrVector& images) { c.setupPyramids(images); }
    // There are two separate answers: the return value and stationary, which is passed by
    // reference and so must be a variable. update later takes its own stationary flag by value.
    static bool predict(Core& c, bool& stationary) { return c.predict(c.mPyramids, stationary); }
    static bool bootstrapFilter(Core& c) { return c.bootstrapFilter(c.mPyramids); }
    static void removeFromFront(const Core& c, size_t n, Stereo::StereoFeatureMatchVector& m) {
        c.removeFromFront(n, m);
    }
    // numTracked comes back by reference here, while updateOutOfStateFeatures takes a count by
    // value, so a test can hand the result of one step to the other.
    static void updateInstateFeatures(Core& c, int& numTracked) { c.updateInstateFeatures(c.mPyramids, numTracked); }
    // The in-state list is fixed to the core's own features. A test shapes it through inState
    // beforehand and chooses only the map features here.
    static void detectOutliersAndResetTrackStatus(Core& c, const FeatureBasePtrVector& mapFeatures) {
        c.detectOutliersAndResetTrackStatus(c.mPyramids, c.mInStateFeatureManager.features(), mapFeatures);
    }
    static void updateEkfFromInstateFeaturesOneCamera(Core& c, const FrameId& id) {
        c.updateEkfFromInstateFeaturesOneCamera(id);
    }
    static void updateInStateFeatureDepthPoints(Core& c, const FrameId& id) { c.updateInStateFeatureDepthPoints(id); }
    static bool checkForNewKeyframe(const Core& c) { return c.checkForNewKeyframe(); }
    static bool checkForCornerDetection(Core& c) { return c.checkForCornerDetection(); }
    static void updateOutOfStateFeatures(Core& c, int numTracked) { c.updateOutOfStateFeatures(c.mPyramids, numTracked); }
    static int budgetMaxNumNewFeat(const Core& c) { return c.budgetMaxNumNewFeat(); }
    static void featureAugmentationAndBatchUpdate(Core& c, int numRanked) {
        c.featureAugmentationAndBatchUpdate(c.mPyramids, numRanked);
    }
    static void setupFeatureInfo(Core& c, ARTimestamp t, bool clearOnly) { c.setupFeatureInfo(t, clearOnly); }

    // --- lifecycle, pipeline and frame checks
    static Results& results(Core& c) { return c.mResults; }
    static KPI& kpi(Core& c) { return c.mKPI; }
    static std::unique_ptr<IVIORelocator>& relocator(Core& c) { return c.mVIORelocator; }
    static bool initialized(const Core& c) { return c.mInitialized; }
    // The bool is the core's answer to the request, so check it together with vioState, which
    // shows the state that resulted.
    static bool setVIOState(Core& c, Core::VIOState s) { return c.setVIOState(s); }
    static bool loadDeviceCalibration(Core& c, const CalibrationResult& calibration,
                                      const TrackerInterface::CamIdView& camIds) {
        return c.loadDeviceCalibration(calibration, camIds);
    }
    static void reset(Core& c, bool full) { c.reset(full); }
    static void updateRollingShutterCorrector(Core& c) { c.updateRollingShutterCorrector(); }
    static void updateStatState(Core& c, STATSTATE s) { c.updateStatState(s); }
    static bool testForStationary(Core& c) { return c.testForStationary(c.mPyramids); }
    static bool update(Core& c, bool stationary, TrackingStatus& status) {
        return c.update(c.mPyramids, stationary, status);
    }
    // The checksum is written here and taken by value in validateOutput. Keep the variable between
    // the two calls to compare the same frame's pyramids before and after a step.
    static bool validateInput(const Core& c, int& checksum) { return c.validateInput(c.mPyramids, checksum); }
    // The core's third argument is fixed at 0, so tests using this forwarder cannot vary it.
    static void validateOutput(const Core& c, int checksum) { c.validateOutput(c.mPyramids, checksum, 0); }
    static void flagTrackingErrors(Core& c) { c.flagTrackingErrors(c.mPyramids); }
    static int calcImgMean(Core& c) { return c.calcImgMean(c.mPyramids); }
    // Called on the class without an instance, so the counts cannot be asked for one particular
    // core.
    static void slowUpdateCounts(int& over30ms, int& over100ms) { Core::getSlowUpdateCounts(over30ms, over100ms); }

    // --- update finish, relocalisation, scene and JSON log
    static GravityFilter& gravityFilter(Core& c) { return c.mGravityFilter; }
    static AR::Common::Vector<uint32_t>& relocInlierIds(Core& c) { return c.mRelocInlierIds; }
    static int32_t& framesWaitedForReloSlice(Core& c) { return c.mNumFramesWaitedForReloSlice; }
    static bool& testingKeptMotion(Core& c) { return c.mTestingKeptMotion; }
    static int32_t& framesTestedRelocatedPose(Core& c) { return c.mNumFramesTestedRelocatedPose; }
    static float& relocatedPoseTrackabilityScore(Core& c) { return c.mRelocatedPoseTrackabilityScore; }
    static AR::Common::Vector<V3>& trajectory(Core& c) { return c.mTrajectory; }
    // A reference to the raw file pointer: storing a new value does not close the file that was
    // there, so whoever replaces it must deal with the old one.
    static FILE*& jsonFile(Core& c) { return c.mJSONFile; }
    static int32_t& numJSONRecords(Core& c) { return c.mNumJSONRecords; }
    // stationary stands last, unlike in the core's own order, because a parameter with a default
    // must come at the end. Omitting it means the device is treated as moving.
    static void updateFinish(Core& c, TrackingStatus& status, bool stationary = false) {
        c.updateFinish(c.mPyramids, stationary, status);
    }
    static IVIORelocator::Result updateRelocator(Core& c) { return c.updateRelocator(c.mPyramids); }
    static void resetFromRelocalization(Core& c) { c.resetFromRelocalization(); }
    static int getNumTrackedMapPoints(Core& c, bool stationary = false) {
        return c.getNumTrackedMapPoints(c.mPyramids, stationary);
    }
    static void updateSensorFusionResults(Core& c, bool afterPredict) { c.updateSensorFusionResults(afterPredict); }
    static SE3Pose getPose_cs(const Core& c) { return c.getPose_cs(); }
    static SE3Pose getPose_oc(const Core& c, const SE3Pose& T_ob) { return c.getPose_oc(T_ob); }
    static void updateHRP(Core& c) { c.updateHRP(); }
    static void updateDebugData(Core& c, bool writeImages) { c.updateDebugData(c.mPyramids, writeImages); }
    static int32_t writeGLTF(const Core& c, DebugDataBuffer& b) { return c.writeGLTF(b); }
    static void logResultsToJSON(Core& c, bool stationary) { c.logResultsToJSON(stationary); }
};

} // namespace VIO
