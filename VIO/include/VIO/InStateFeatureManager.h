// VIO::InStateFeatureManager keeps the features whose parameters live in the
// filter state, in state order: it owns them, one in-state measurement per rig
// camera and the "IS" feature tracker. Per frame the back-end calls
// predictFeatureLocations, removeOldFeatures, trackFeatures (or
// trackWithMapFeatures), then per camera setupMeasurementForCamera and the
// filter update. Between calls the state's feature count equals the vector's.
// Frame thread only; the tracker lends its own work to worker pools.
#pragma once

#include "VIO/FeatureTracker.h"
#include "VIO/InStateFeature.h"
#include "VIO/InStateFeatureMeasurement.h"
#include "VIO/KPI.h"
#include "VIO/ResetState.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <memory>
#include <vector>

namespace Ilmo {
class IlmoInterface;
}

namespace VIO {

using FeatureBasePtrVector = AR::Common::Vector<FeatureBase*>;

template <class T>
struct IndexWeight {
    int index;
    T weight;
};

class OutStateFeature;
struct FeatWeightsOS;

class InStateFeatureManager {
public:
    // Lifetime counts of bad features; logged when the manager goes.
    struct DebugCountBadFeat {
        int numBadDepth = 0;
        int numTooClose = 0;
        int numBadDepthSD = 0;
        int numHighRobustWeight = 0;
        int numWeightAboveOne = 0;
        int numWeightOne = 0;
        ~DebugCountBadFeat();
    };

    InStateFeatureManager(StateManager& stateMgr, AR::CV::FullStereoCameraCalibration<float>& calib);
    ~InStateFeatureManager();

    void init(const SensorFusionParameters* params, Ilmo::IlmoInterface* engine);
    void reset() { mInStateFeatures.clear(); }
    void noMeasReset(const FrameId& frameId);

    void predictFeatureLocations(const ImgPyramids& pyramids, const ResetState& reset, KPI::Stats& stats);
    int trackFeatures(const SE3Pose& pose, const ImgPyramids& pyramids, const TaskPerCameraVector& tasks,
                      SFType deltaFrameTime, KPI::Stats& stats);
    int trackWithMapFeatures(const FeatureBasePtrVector& mapFeatures, const SE3Pose& pose, const ImgPyramids& pyramids,
                             const TaskPerCameraVector& tasks, SFType deltaFrameTime, KPI::Stats& stats);
    int countTracked(const ImgPyramids& pyramids) const;
    int countTracked(const FrameId& frameId) const;
    // The features still tracked in a camera the frame holds, from whatever frame
    // their tracks were last measured in: for a frame that ran no tracking (a
    // stationary one), whose tracks were never prepared for it.
    int countTrackedAsLastMeasured(const ImgPyramids& pyramids) const;
    int countInView(const FrameId& frameId) const;
    // After the frame's tracking: the features camera 0 did not find where
    // the prediction put them, and those the frame's removal took out of view,
    // are searched for again where they would be with the rig at pose (world
    // into the reference camera); the count of those found farther from their
    // prediction than the tracker reaches, or found while predicted out of
    // view. The features themselves are not touched.
    int countFoundAwayFromPrediction(const ImgPyramids& pyramids, const SE3Pose& pose);
    InStateFeatureMeasurement& setupMeasurementForCamera(const AR::CV::FullStereoCameraCalibration<float>& calib,
                                                         const State& state, const SE3Pose& pose,
                                                         const FrameId& frameId, const AR::Math::Vector<float, 3>& v);
    // Copies each measured feature's robust weight back after the update.
    void updateFromLastMesurement(int camIdx);
    void featureParametrizationSanityCheck() const {}

    // Quality and removal.
    int classifyFeatureQuality(InstateFeatBoolVector& featQualityBad) const;
    void determinePoorlyDistributedFeat(InstateFeatBoolVector& featPoorlyDistributed);
    void selectOOVFeatsForRemoval(const SE3Pose& pose, InstateFeatBoolVector& removeBecauseOOV);
    void removeOldFeatures(ResetState& reset, const SE3Pose& pose, InStateFeatureVector& featInfoDeleted);
    void deleteFeatures(AR::Common::Vector<int>& featureIds);

    // Promotion, depth parametrisation and re-anchoring (InStateFeatureParametrization.h).
    int appendFeature(const OutStateFeature& osFeat, const ImgPyramids& pyramids, const FeatWeightsOS& weights,
                      float depthStd, const SE3Pose& poseA, SE3Pose poseB);
    int robustFeatureParameterization();
    void reanchorOldFeatures();
    void createNewAnchorFrame(const ImgPyramid8UWithIdx& pyramid, const SE3Pose& pose, bool enable);

    InStateFeatureVector& features() { return mInStateFeatures; }
    const InStateFeatureVector& features() const { return mInStateFeatures; }
    const FeatureTracker* tracker() const { return mTracker.get(); }
    const DebugCountBadFeat& badFeatureCounts() const { return *mDebugCountBadFeat; }

private:
    // Drops the features whose flag is false from the vector, the state and every measurement.
    void compact(const InstateFeatBoolVector& keep);
    int countTrackedIn(const ImgPyramids& pyramids, bool anyFrame) const;

    InStateFeatureVector mInStateFeatures;
    StateManager& mStateMgrRef;
    AR::CV::FullStereoCameraCalibration<float>& mStereoCalib;
    AR::Common::Timing mTiming;
    const SensorFusionParameters* mParameters = nullptr;
    std::unique_ptr<FeatureTracker> mTracker;
    std::vector<InStateFeatureMeasurement> mMeasurements;
    // Copies of the features the last removeOldFeatures took out of view.
    InStateFeatureVector mRemovedOutOfView;
    // Copies searched by countFoundAwayFromPrediction, with their features'
    // indices (those past the held ones into mRemovedOutOfView).
    InStateFeatureVector mSearchedAgain;
    std::vector<uint32_t> mSearchedAgainIndex;
    // Mutable counts of a const check; destroyed first so its lines come first.
    std::unique_ptr<DebugCountBadFeat> mDebugCountBadFeat = std::make_unique<DebugCountBadFeat>();
};

} // namespace VIO
