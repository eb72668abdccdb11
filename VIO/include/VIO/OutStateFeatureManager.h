// VIO::OutStateFeatureManager: the out-of-state features of the filter
// tracker, held in a fixed list of at most 400 pooled objects. Per frame it
// predicts them into every camera (on the DSP SDK worker pool above three
// features), counts and prunes them; between those steps it locates them by
// Gauss-Newton over the sliding window (the const location members below)
// for the ranking and the sliding-window update.
//
// Runs on the sensor-fusion core's thread; the prediction slices read the
// filter state concurrently, so the state must not change while it runs.
#pragma once

#include "VIO/DebugHelper.h"
#include "VIO/FeatureTracker.h"
#include "VIO/KPI.h"
#include "VIO/OutStateFeature.h"
#include "VIO/OutStateFeatureMeasurement.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"
#include "VIO/Stereo.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/Random.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Time.h"
#include "AR/Common/TypePool.h"
#include "AR/Common/Vector.h"
#include "AR/Math/LDL.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <memory>

namespace Ilmo {
class IlmoInterface;
}

namespace VIO {

class EkfManager;

constexpr int MAX_NUM_CAMERAS = 2;
constexpr int MAX_OUT_STATE_FEATURES = 400;

using OutStateFeatureVector = AR::Common::SmallVector<OutStateFeature*, MAX_OUT_STATE_FEATURES>;
using OutStateFeaturePool = AR::Common::TypePool<OutStateFeature, AR::Common::NoMutex>;
// Sliding-window indices of the measurement positions 0 .. numConstraints.
using AugStateIdxVec = AR::Common::SmallVector<int, 32>;
using TcifVector = AR::Common::SmallVector<AR::Common::SmallVector<V3, MAX_OUT_STATE_FEATURES>, MAX_NUM_CAMERAS>;
using ResidualVector = AR::Math::Vector<float, -1, AR::Math::Linear, AR::Math::VectorBufferedOwner>;

class OutStateFeatureManager {
public:
    using Rig = AR::CV::FullStereoCameraCalibration<float>;
    using Camera = AR::CV::FullCamera<float>;

    // One contiguous piece of the prediction work.
    struct Slice {
        int start;
        int count;
    };
    static constexpr int NUM_PREDICTION_JOBS = 4;

    explicit OutStateFeatureManager(StateManager& stateManager);
    ~OutStateFeatureManager();
    OutStateFeatureManager(const OutStateFeatureManager&) = delete;
    OutStateFeatureManager& operator=(const OutStateFeatureManager&) = delete;

    // Every live feature cleared and back in the pool; the list empty.
    void reset();
    // Stores the parameters, builds a new "OS" feature tracker (the engine
    // interface is only handed on) and seeds the random engine from
    // "SFConfig.Features.randSeed".
    void init(const SensorFusionParameters* params, const Rig& rig, Ilmo::IlmoInterface* engine);

    // Predicts every feature into each camera its task tracks (a camera
    // without an image gets every feature out of view), tracks them all and
    // writes the in-view and tracked counts and the time. pose: world to rig.
    void trackFeatures(const SE3Pose& pose, const ImgPyramids& pyrs, const Rig& cams,
                       const AR::Common::Vector<TaskPerCamera>& tasks, KPI::Stats& stats);

    void noMeasReset(const FrameId& frameId);

    // Every feature predicted into one camera; inline up to 3 features, else
    // as four slices on the default worker pool. Returns when all are done.
    void predictFeatures(const SE3Pose& pose, const Camera& camera, const FrameId& frameId);
    void predictFeaturesLambda(const SE3Pose& pose, const Camera& camera, const FrameId& frameId, int start,
                               int count);
    static void callBackForMT(void* job);
    // The same four-way split, always on the pool, with the jobs bound to target.
    void captureAndCall(const SE3Pose& pose, const Camera& camera, const FrameId& frameId,
                        OutStateFeatureManager* target) const;
    // k = (n + 2) / 4: [0, k), [k, 2k), [2k, 3k), [3k, n), each clipped to n.
    static void predictionSlices(int n, Slice (&slices)[NUM_PREDICTION_JOBS]);

    int countInView(const FrameId& frameId) const;
    int countTracked(const FrameId& frameId) const;

    void deleteFeatures(const AR::Common::Vector<int>& ids);
    void pruneFeatures(ARTimestamp now);

    // Location (over the sliding window of the filter state).
    SFType computeInitialDepthForOutOfStateFeature(int windowIndex, const V3& location) const;
    int getCameraIndexForMeasurement(const OutStateFeature& f, const ValidMeasurementIndexVector& valid,
                                     int idx) const;
    void computeTcif(const Rig& cams, int refCam, const AugStateIdxVec& augIdx,
                     const ValidMeasurementIndexVector& valid, const V3& taucNf, TcifVector& tcif) const;
    bool evaluateFeatureLocation(const Rig& cams, const OutStateFeature& f, const ValidMeasurementIndexVector& valid,
                                 int numConstraints, int beginMeasIndex, int lastMeasIdx, V3& taucNf,
                                 ResidualVector& residuals) const;
    // augIdx gives the window frame of each position; without it position k
    // is window frame k.
    bool computeGNDepth2(const CameraMeasurementsVector& meas, const ValidMeasurementIndexVector& valid, V3& taucNf,
                         M3x3& cov, SFType& weight, SFType initInvDepth, SFType resetInvDepth,
                         const FeatMeasCovarVectors& measCov, const Rig& cams,
                         const AugStateIdxVec* augIdx = nullptr) const;
    int computeDOFs(int numCameras, const FeatMeasCovarVectors& measCov,
                    const AR::Common::SmallVector<int, MAX_NUM_CAMERAS>& numConstraints) const;
    V3 computeOutOfStateFeatureTsf(const V3& pc) const;
    M3x3 computeOutOfStateFeatureTsfCovar(const V3& pc, const M3x3& covPc) const;

    // Ranking: the 1-D preselection, the measurement budget, then the
    // Gauss-Newton locations of the best, ordered by the selection method.
    // Returns the number of accepted records at the head of mWeightsGN.
    int rankOutStateFeatures(int numTrackedFeatures, ARTimestamp now, KPI::Stats& stats, const Rig& cams,
                             int maxNumNewFeatures);
    void selectFeaturesUsing1DEKF(ARTimestamp now, const Rig& cams);
    void computeNumUpdatesAndRefinements(int numTrackedFeatures, int maxNumNewFeatures);

    // What the sliding-window update hands to the out-of-state measurement:
    // the record's lists without the newest position, the stored measurements
    // of the kept positions and their covariances followed by lastMeasCov,
    // and the feature's (alpha, beta, rho) in the rig's reference camera at
    // the anchor frame, where the measurement model places it.
    struct SlidingWindowInput {
        ValidMeasurementIndexVector valid;
        CameraMeasurementsVector meas;
        FeatMeasCovarVectors cov;
        V3 taucNf;
        bool useInverseDepth = true;
        int stateIndex = -1;
        // Without "SFConfig.gn.useStereoSlidingWindowUpdate": the one camera used.
        Rig monoRig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
        bool mono = false;
    };
    // Symmetrises the filter covariance and fills the input; false when the
    // record does not name a live feature or its measurements, or when its
    // location lies behind the reference camera at the anchor frame.
    bool prepareSlidingWindowUpdate(const FeatWeightsOS& selected, int stateIndex, SFType depth, const Rig& cams,
                                    SlidingWindowInput& input);
    // One EKF update with the selected feature's window measurements; the
    // filter's result, false when nothing could be measured.
    bool slidingWindowUpdate(EkfManager& ekf, const FeatWeightsOS& selected, int stateIndex, SFType depth,
                             const Rig& cams);

    // The 0.97 quantile of chi-square with d + 1 degrees of freedom, d clamped to 1 .. 49.
    static SFType chiSquareCutoff(int d);
    // [position list][...]: the camera whose list ends with the largest position
    // (first on ties), or -1 when every list is empty.
    static int referenceCamera(const ValidMeasurementIndexVector& valid);
    static AugStateIdxVec makeAugStateIdx(int lastMeasIdx, int numConstraints);

    OutStateFeaturePool mFeaturePool;
    OutStateFeatureVector mFeatures;
    AR::Common::Vector<FeatWeightsOS> mWeightsGN;
    AR::Common::Vector<FeatWeightsOS> mWeights1DEKF;
    std::unique_ptr<FeatureTracker> mTracker;
    int mNumGNRefinements = 0;
    // Sliding-window updates planned for the keyframe by the last ranking.
    int mNumGN = 0;
    int mNumCompComplex = 0;
    int mNumPossible1DEKF = 0;
    AR::Common::Timing mTiming;
    const SensorFusionParameters* mParameters = nullptr;
    DebugHelper mDebugHelper;
    StateManager& mStateManager;
    AR::Common::RandEngine32 mRand{1};
    OutStateFeatureMeasurement mMeasurement;

private:
    // Work buffers of the Gauss-Newton location; they only grow.
    struct GNBuffers {
        AR::Common::Vector<SE3Pose> relPoses;  // reference camera to each measurement
        AR::Common::Vector<float> jacobian;    // 3 per residual row, unweighted
        ResidualVector residuals;
        AR::Math::Matrix<float, -1, -1, AR::Math::RowMajor, AR::Math::MatrixBufferedOwner> S;
        ResidualVector x;
        AR::Math::LDL<float, -1> ldl;
    };

    void recycle(OutStateFeature* f);
    // World-to-camera of the rig camera (cam null) or a camera at a window frame.
    SE3Pose worldToCamera(const State& state, int windowIdx, const Camera* cam) const;
    // Reference camera (at refWindow) to camera c at window frame w.
    SE3Pose referenceToCamera(const State& state, const Camera& ref, int refWindow, const Camera& cam,
                              int window) const;

    mutable GNBuffers mGN;
    ResidualVector mResiduals;
};

} // namespace VIO
