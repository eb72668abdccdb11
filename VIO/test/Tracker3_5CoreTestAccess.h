// Test access to the private members of VIO::Tracker3_5Core: the tests wire
// a core by hand (rig, parameters, refiner) and drive single steps of it.
#pragma once

#include "Tracker3_5/Tracker3_5Core.h"

#include <memory>

namespace VIO {

struct Tracker3_5CoreTestAccess {
    using Core = Tracker3_5Core;
    using State = Core::Tracker3P5StateType;
    using StateType = State;

    // The rig and parameters bound to the refiner and the detector as init would.
    static std::unique_ptr<Core> make(const FullStereoCameraCalibration& rig) {
        auto core = std::make_unique<Core>();
        core->mCameras = rig;
        core->mIRLSPoseRefiner.init(&core->mParameters, core->mCameras);
        core->mFeaturesDataVIOtoSLAM.resize(rig.size());
        return core;
    }

    static void setState(Core& c, State s) { c.tracker3P5State = s; }
    static SensorFusionParameters& parameters(Core& c) { return c.mParameters; }
    static FullStereoCameraCalibration& cameras(Core& c) { return c.mCameras; }
    static StateManager& stateManager(Core& c) { return c.mStateManager; }
    static MapPointFeatureManager& features(Core& c) { return c.mMapPointFeatureManager; }
    static AR::Common::Vector<IDnPos>& tppPoints(Core& c) { return c.mTPPPoints; }
    static AR::Common::Vector<IDnPos>& deltaPosePoints(Core& c) { return c.mDeltaPosePoints; }
    static SE3Pose& lastCameraPose(Core& c) { return c.mLastCameraPose; }
    static KPI::Stats& stats(Core& c) { return c.mKPI.mStats; }
    static Results& results(Core& c) { return c.mResults; }
    static std::shared_ptr<MapperInterface>& mapper(Core& c) { return c.mMapperInterface; }
    static uint32_t& framesSinceKeyframe(Core& c) { return c.mFramesSinceKeyframe; }
    static FeaturesDataVIOtoSLAMVector& vio2slam(Core& c) { return c.mFeaturesDataVIOtoSLAM; }
    static size_t numCorrespondences(Core& c) { return c.mCorrespondences.size(); }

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
    static State state(const Core& c) { return c.tracker3P5State.load(); }
    static bool predict(Core& c, const ImgPyramids& p) { return c.predict(p); }
    static void updateFinish(Core& c, const ImgPyramids& p) { c.updateFinish(p); }
    static void updateHRP(Core& c) { c.updateHRP(); }
    static AR::Math::SE3<float> poseCS(const Core& c) { return c.getPose_cs(); }
    static ImgPyramids& pyramids(Core& c) { return c.mPyramids; }
    static const TaskPerCameraVector& tasks(const Core& c) { return c.mTasksPerCamera; }
    static PropHighRatePose& highRatePose(Core& c) { return *c.mPropHighRatePose; }
    static ResetState& resetState(Core& c) { return c.mResetState; }
    static FrameTime& frameTime(Core& c) { return c.mFrameTime; }
    static RecentUpdateHistory& history(Core& c) { return c.mRecentUpdateHistory; }
    static RecentUpdateHistory::HistoryState& historyState(Core& c) { return c.mHistoryState; }
    static int64_t& lastUpdateTime(Core& c) { return c.mLastUpdateTimeNs; }
    static int64_t& last6DoFLossTime(Core& c) { return c.mLast6DoFLossTimeNs; }

    // Core set-up and state machine.
    static MapperInterface* mapperInterface(Core& c) { return c.mMapperInterface.get(); }
    static bool hasPostTrackHandler(const Core& c) { return c.mPostTrackHandler != nullptr; }
    static SensorProcessor& sensorProcessor(Core& c) { return c.mSensorProcessor; }
    static DetectZVFromIMU& detectZVFromIMU(Core& c) { return c.mDetectZVFromIMU; }
    static GravityFilter& gravityFilter(Core& c) { return c.mGravityFilter; }
    static bool stoppedTrackingFromMap(const Core& c) { return c.mStoppedTrackingFromMap; }
    static size_t numTasksPerCamera(const Core& c) { return c.mTasksPerCamera.size(); }
    static size_t numFeatureRecords(const Core& c) { return c.mFeaturesDataVIOtoSLAM.size(); }
};

} // namespace VIO
