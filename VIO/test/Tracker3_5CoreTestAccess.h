// What the Tracker 3.5 back-end's tests reach inside it.
#pragma once

#include "Tracker3_5/Tracker3_5Core.h"

#include <memory>

namespace VIO {

// Static pass-throughs let a test put a Tracker3_5Core into a chosen situation, run a single step
// of its frame work and read what that step left behind. Nothing is stored here: the core passed
// in holds all the state, and a returned reference lives only as long as that core. The usual
// order is make, then startFilter where a filter state is needed, then the state and inputs, then
// a step such as populate or updateEkf. startFilter relies on the rig that make has copied into
// the core.
struct Tracker3_5CoreTestAccess {
    using Core = Tracker3_5Core;
    using StateType = Core::Tracker3P5StateType;
    using State = StateType;

    // Goes through load(), as setState goes through store(). Storing a state runs none of the work
    // a real transition may do, so a test must set up whatever else the state implies.
    static StateType state(const Core& c) { return c.tracker3P5State.load(); }
    static void setState(Core& c, StateType s) { c.tracker3P5State.store(s); }
    static ResetState& resetState(Core& c) { return c.mResetState; }
    static SensorFusionParameters& parameters(Core& c) { return c.mParameters; }
    // Ownership stays with the core, and the result is null while no mapper is set. To install or
    // drop one, write through mapper(), which returns the shared pointer itself.
    static MapperInterface* mapperInterface(Core& c) { return c.mMapperInterface.get(); }
    static bool hasPostTrackHandler(const Core& c) { return c.mPostTrackHandler != nullptr; }
    // Dereferences the core's pointer unchecked, so the high-rate pose object must exist before
    // the call.
    static PropHighRatePose& highRatePose(Core& c) { return *c.mPropHighRatePose; }
    static SensorProcessor& sensorProcessor(Core& c) { return c.mSensorProcessor; }
    static DetectZVFromIMU& detectZVFromIMU(Core& c) { return c.mDetectZVFromIMU; }
    static Results& results(Core& c) { return c.mResults; }
    static GravityFilter& gravityFilter(Core& c) { return c.mGravityFilter; }
    static bool stoppedTrackingFromMap(const Core& c) { return c.mStoppedTrackingFromMap; }
    static const FullStereoCameraCalibration& cameras(const Core& c) { return c.mCameras; }
    static size_t numTasksPerCamera(const Core& c) { return c.mTasksPerCamera.size(); }
    static size_t numFeatureRecords(const Core& c) { return c.mFeaturesDataVIOtoSLAM.size(); }

    // Map-point update, pose and keyframe steps.

    // The rig and parameters bound to the refiner and the detector as init would.
    static std::unique_ptr<Core> make(const FullStereoCameraCalibration& rig) {
        auto core = std::make_unique<Core>();
        // The copy comes first because the calls below are given the core's own cameras, not the
        // caller's rig. They also receive addresses of members, so the core must stay where it was
        // allocated; moving the unique_ptr is fine, since the object itself does not move.
        core->mCameras = rig;
        core->mIRLSPoseRefiner.init(&core->mParameters, core->mCameras);
        // One record per camera, so that a camera index can be used directly on this vector.
        core->mFeaturesDataVIOtoSLAM.resize(rig.size());
        core->mDetectZeroVelocity.init(&core->mParameters, &core->mCameras);
        return core;
    }
    // The filter started at rest as the bootstrap would, and the feature
    // manager bound to it.
    static void startFilter(Core& c) {
        c.mEkfManager.setParameters(&c.mParameters, &c.mCameras);
        // The reset state is initialised from the parameters before the filter manager receives it
        // on the next line. That call starts the filter at time 0 with a vector of gravity's size
        // purely along z.
        c.mResetState.init(&c.mParameters);
        c.mEkfManager.init(0, c.mResetState, V3(0.0f, 0.0f, 9.81f));
        // Receives the address of the state manager that stateManager() hands out, so a test's
        // edits to that state concern the same object.
        c.mMapPointFeatureManager.init(&c.mParameters, c.mCameras, &c.mStateManager, c.mKeypointDetector, nullptr);
    }

    static StateManager& stateManager(Core& c) { return c.mStateManager; }
    static MapPointFeatureManager& features(Core& c) { return c.mMapPointFeatureManager; }
    static AR::Common::Vector<IDnPos>& tppPoints(Core& c) { return c.mTPPPoints; }
    static AR::Common::Vector<IDnPos>& deltaPosePoints(Core& c) { return c.mDeltaPosePoints; }
    static SE3Pose& lastCameraPose(Core& c) { return c.mLastCameraPose; }
    static KPI::Stats& stats(Core& c) { return c.mKPI.mStats; }
    static std::shared_ptr<MapperInterface>& mapper(Core& c) { return c.mMapperInterface; }
    static uint32_t& framesSinceKeyframe(Core& c) { return c.mFramesSinceKeyframe; }
    static FeaturesDataVIOtoSLAMVector& vio2slam(Core& c) { return c.mFeaturesDataVIOtoSLAM; }
    static MapperData& mapperData(Core& c) { return c.mapperData; }
    static int32_t lastSliceIndex(Core& c) { return c.mLastSliceIndex; }
    static uint32_t numFromSlice(Core& c) { return c.mNumMapFeaturesFromSlice; }
    static bool revisionChanged(Core& c) { return c.mMapRevisionChanged; }
    static std::atomic<uint32_t>& componentCounter(Core& c) { return c.mComponentCounter; }
    static IRLSPoseRefiner& refiner(Core& c) { return c.mIRLSPoseRefiner; }
    static bool poseMeasurementUsed(Core& c) { return c.mPoseMeasurementUsed; }
    static bool& frameSupported(Core& c) { return c.mFrameSupported; }
    static bool& inRecovery(Core& c) { return c.mInRecovery; }
    static bool& worldEstablished(Core& c) { return c.mWorldEstablished; }
    static StartTiltCheck& startTilt(Core& c) { return c.mStartTilt; }
    // The start's tilt vouched for, as by a filter that knows its gravity.
    static void vouchStartTilt(Core& c) {
        StartTiltCheck::Frame known;
        // Only the variance is set, the other fields keep their defaults. Zero is the smallest
        // value a variance can take, so this frame claims full certainty about gravity.
        known.gravityVariance = 0.0f;
        c.mStartTilt.update(known, 0.2f, 0.002f);
    }
    static int64_t& lossTime(Core& c) { return c.mLossTimeNs; }
    // Runs this step alone: the tracker state and mapperData() must be filled in beforehand, since
    // no earlier step of the frame does it here.
    static void populate(Core& c, const ImgPyramids& p) { c.populateMapPointFeatures(p); }
    static void updateEkf(Core& c, const ImgPyramids& p) { c.updateEkfFromMapPointFeaturesOnlyAllCameras(p); }
    static void storeTrackedPoints(Core& c, const ImgPyramids& p) { c.storeTrackedPoints(p); }
    static int flagTrackingErrors(Core& c, const ImgPyramids& p) { return c.flagTrackingErrors(p); }
    static FrameTime& frameTime(Core& c) { return c.mFrameTime; }
    static ThreeDofUpdateInputs& threeDofInputs(Core& c) { return c.mThreeDofInputs; }
    static void selectOutputPose(Core& c) { c.selectOutputPose(); }
    static size_t numCorrespondences(Core& c) { return c.mCorrespondences.size(); }

    // Like initialPoseUsingTPP, this may come back without a pose, so check the optional before
    // dereferencing it.
    static std::optional<SE3Pose> getDeltaPose(Core& c) { return c.getDeltaPose(); }
    static std::optional<SE3Pose> initialPoseUsingTPP(Core& c, const Core::InitialPoseeTPPInput& in, bool exportIt) {
        return c.GetInitialPoseUsingTPP(in, exportIt);
    }
    static bool isTrackingWell(Core& c, bool valid, PoseRefinerOutput& out, const ImgPyramids& p) {
        return c.isTrackingWell(valid, out, p);
    }
    static bool selectKeyframe(Core& c, const ImgPyramids& p) { return c.selectKeyframe(p); }
    static float coverage(Core& c, const FrameId& id, Core::ImageStats& s) { return c.computeImageCoverage(id, s); }
    static FrameIdSmallVector makeTrackingResults(Core& c, const ImgPyramids& p, unsigned start) {
        return c.makeTrackingResults(p, start);
    }

    // The frame pipeline's steps and the state they keep.
    static bool predict(Core& c, const ImgPyramids& p) { return c.predict(p); }
    static void updateFinish(Core& c, const ImgPyramids& p) { c.updateFinish(p); }
    static void updateHRP(Core& c) { c.updateHRP(); }
    // The core's own pyramids, distinct from those passed as an argument to predict, updateEkf and
    // the other steps.
    static ImgPyramids& pyramids(Core& c) { return c.mPyramids; }
    static const TaskPerCameraVector& tasks(const Core& c) { return c.mTasksPerCamera; }
    static RecentUpdateHistory& history(Core& c) { return c.mRecentUpdateHistory; }
    // The outcome of the current update, separate from the history object above. Tests preset it
    // to UPDATE_PENDING so that they can see updateEkf turn it into success or failure.
    static RecentUpdateHistory::HistoryState& historyState(Core& c) { return c.mHistoryState; }
    static int64_t& lastUpdateTime(Core& c) { return c.mLastUpdateTimeNs; }
    static int64_t& last6DoFLossTime(Core& c) { return c.mLast6DoFLossTimeNs; }

    // Map services and the debug scene.
    static FILE*& jsonFile(Core& c) { return c.mJSONFile; }
    static std::unordered_map<AR::Common::UUID, AR::Math::SE3<float>, AR::Common::UUIDHash>& createdAnchors(Core& c) {
        return c.mCreatedAnchors;
    }
    static std::vector<AR::Common::UUID>& removedAnchors(Core& c) { return c.mRemovedAnchors; }
    // The frame thread's side of the map services.
    static void retrieveMapperData(Core& c) { c.retrieveMapperDataForServices(); }
    static void setPoseValidity(Core& c, bool valid) { c.setPoseValidity(valid); }
};

} // namespace VIO
