/*
 * Keeps the features that are tracked outside the filter state and turns the best of them into
 * filter updates. trackFeatures() predicts and tracks them, rankOutStateFeatures() scores them by
 * their 1-D filter residual, refines the leaders by Gauss-Newton and orders the records, and
 * slidingWindowUpdate() feeds a chosen record to the EKF. Records refer to features by position in
 * mFeatures, so pruning or deleting between ranking and update would make them point at other
 * features. init() has to supply the parameters before ranking.
 */
#include "VIO/OutStateFeatureManager.h"

#include "VIO/EkfManager.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

#include "worker_pool.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace VIO {

using AR::Common::Logger;

namespace {

// Upper bound on the iterations of computeGNDepth2(); restarts from a new inverse depth count
// towards it.
constexpr int MAX_GN_ITERATIONS = 10;
// Compared with the length of the whole step in (alpha, beta, rho), not with the change in depth
// alone.
constexpr float GN_CONVERGED_STEP = 1e-4f;
// An inverse depth below this, meaning farther than 100 or behind the camera, makes the iteration
// start over.
constexpr float GN_MIN_INV_DEPTH = 0.01f;

// Entry k: the 0.97 quantile of chi-square with k + 1 degrees of freedom.
constexpr float kChiSquare97[50] = {
    4.709f,  7.013f,  8.947f,  10.712f, 12.375f, 13.968f, 15.509f, 17.010f, 18.480f, 19.922f,
    21.342f, 22.742f, 24.125f, 25.493f, 26.848f, 28.191f, 29.523f, 30.845f, 32.158f, 33.462f,
    34.759f, 36.049f, 37.332f, 38.609f, 39.880f, 41.146f, 42.407f, 43.662f, 44.913f, 46.160f,
    47.402f, 48.641f, 49.876f, 51.107f, 52.335f, 53.560f, 54.781f, 56.000f, 57.215f, 58.428f,
    59.638f, 60.845f, 62.050f, 63.253f, 64.453f, 65.652f, 66.847f, 68.041f, 69.233f, 70.423f};

// Recognises the marker that prepareForSlidingWindow() writes for a frame without a measurement. A
// zero covariance from an unfilled row does not match, so callers have to stay within the filled
// rows.
bool isUnsetCovariance(const M2x2& c) {
    const float inf = std::numeric_limits<float>::infinity();
    return c(0, 0) == inf && c(0, 1) == 0.0f && c(1, 0) == 0.0f && c(1, 1) == inf;
}

// Stored rotation matrices can drift from orthogonality through rounding, so they are made
// orthonormal before they become a pose; inverting the pose relies on that.
SE3Pose makePose(const M3x3& r, const V3& t) { return SE3Pose(SO3Pose(reorthonormalise(r)), t); }

// The inverse by adjugate and determinant.
M3x3 inverse3(const M3x3& m) {
    M3x3 a;
    a(0, 0) = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
    a(0, 1) = m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2);
    a(0, 2) = m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1);
    a(1, 0) = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
    a(1, 1) = m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0);
    a(1, 2) = m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2);
    a(2, 0) = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
    a(2, 1) = m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1);
    a(2, 2) = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    const float det = m(0, 0) * a(0, 0) + m(0, 1) * a(1, 0) + m(0, 2) * a(2, 0);
    // A zero determinant is not caught here and yields infinite or NaN entries; computeGNDepth2()
    // checks the result with isFinite().
    return a * (1.0f / det);
}

bool isFinite(const M3x3& m) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(m(i, j))) return false;
    return true;
}

// The pointers refer to locals of captureAndCall() and its caller, so a job is valid only until
// the wait on the token has returned.
struct PredictionJob {
    worker_synctoken_t* token;
    const SE3Pose* pose;
    const AR::CV::FullCamera<float>* camera;
    FrameId frameId;
    int start;
    int count;
    OutStateFeatureManager* manager;
};

} // namespace

OutStateFeatureManager::OutStateFeatureManager(StateManager& stateManager) : mStateManager(stateManager) {}

OutStateFeatureManager::~OutStateFeatureManager() { reset(); }

// The feature is cleared before it goes back to the pool. Callers must drop the pointer from
// mFeatures, as the pool may hand the object out again.
void OutStateFeatureManager::recycle(OutStateFeature* f) {
    f->clear();
    mFeaturePool.returnObject(f);
}

void OutStateFeatureManager::reset() {
    for (OutStateFeature* f : mFeatures)
        recycle(f);
    mFeatures.clear();
}

// The parameters are kept as a pointer and must outlive the manager's use of them. The old tracker
// is destroyed before the new one is built, so the two do not exist side by side. A fixed seed
// makes the random order of selection method 3 repeatable.
void OutStateFeatureManager::init(const SensorFusionParameters* params, const Rig& rig,
                                  Ilmo::IlmoInterface* engine) {
    mParameters = params;
    if (!AR_CHECK(params)) return;
    mTracker.reset();
    mTracker = std::make_unique<FeatureTracker>(rig, *params, "OS", engine);
    mRand.seed(params->Features.randSeed);
}

// Gives the tracker the pyramids of those cameras that are available and whose task asks for
// tracking. Prediction and pyramid are set up together for a camera, so the tracker does not
// search an image for which no feature was predicted. An empty feature list returns early and
// leaves stats as it was.
void OutStateFeatureManager::trackFeatures(const SE3Pose& pose, const ImgPyramids& pyrs, const Rig& cams,
                                           const AR::Common::Vector<TaskPerCamera>& tasks, KPI::Stats& stats) {
    if (!(pyrs.numImgPyramids() == cams.size()))
        AR::Common::logError("Pyrs.numImgPyramids() == cameras.size()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    if (Logger::getInstance().getLevel() > 3)
        AR_LOG_INFO("OutStateFeatureManager::trackFeatures %d features", int(mFeatures.size()));
    mTiming.beginSection(true);
    if (mFeatures.empty()) return;
    if (!AR_CHECK(mTracker)) return;

    ImgPyramids local;
    const uint32_t numPyramids = std::min(pyrs.mImgPyrVector.size(), ImgPyramids::MAX_PYRAMIDS);
    // The slots start out null, and a camera skipped in the loop below keeps its null slot.
    local.mImgPyrVector.resize(numPyramids);
    for (uint32_t i = 0; i < numPyramids; ++i)
        local.mImgPyrVector[i] = AR::Common::SmartPtr<ImgPyramid8UWithIdx>();
    for (const TaskPerCamera& task : tasks) {
        const int c = task.cameraIdx;
        if (!AR_CHECK(c >= 0 && uint32_t(c) < numPyramids && uint32_t(c) < cams.size())) continue;
        if (!pyrs.isAvailable(c)) {
            // The missing pyramid cannot supply a frame id, so one is made from the set's
            // timestamp and the camera index.
            noMeasReset(FrameId(pyrs.getTimestamp(), c));
            continue;
        }
        if (!task.trackOutOfStateFeatures) continue;
        local.mImgPyrVector[uint32_t(c)] = pyrs.mImgPyrVector[uint32_t(c)];
        predictFeatures(pose, cams[uint32_t(c)], pyrs.mImgPyrVector[uint32_t(c)]->getFrameId());
    }
    stats.numOSFeatTracked = mTracker->track(AR::Common::ArrayView<OutStateFeature*>(mFeatures.data(), mFeatures.size()),
                                             local, pose, 0.0f);
    for (uint32_t i = 0; i < numPyramids; ++i) {
        if (!AR_CHECK(pyrs.isAvailable(int(i)))) continue;
        const FrameId frameId = pyrs.mImgPyrVector[i]->getFrameId();
        // Counted after tracking. Camera 0 fills the L fields and any other index the R fields.
        const int inView = countInView(frameId), tracked = countTracked(frameId);
        (i == 0 ? stats.numOOSTriedTrackL : stats.numOOSTriedTrackR) = inView;
        (i == 0 ? stats.numOOSTrackedL : stats.numOOSTrackedR) = tracked;
    }
    stats.timeTrackOutOfStateFeat = mTiming.getDurationMilliseconds(true);
}

// Starts the new frame for all features as not in view, so that results of the previous frame are
// not taken for this one.
void OutStateFeatureManager::noMeasReset(const FrameId& frameId) {
    for (OutStateFeature* f : mFeatures)
        f->prepareTrackingNewFrame(frameId, V2(0.0f, 0.0f), false);
}

// ---------------------------------------------------------------------------
// Prediction

void OutStateFeatureManager::predictionSlices(int n, Slice (&slices)[NUM_PREDICTION_JOBS]) {
    // Rounds n/4 to the nearest integer and lets the last slice take the remainder. If there are
    // four jobs, n = 10 gives slices of 3, 3, 3 and 1, and n = 9 gives 2, 2, 2 and 3. The limits
    // to n keep slices from starting past the end.
    const int k = (n + 2) / 4;
    for (int i = 0; i < NUM_PREDICTION_JOBS; ++i) {
        const int begin = std::min(i * k, n);
        const int end = i + 1 == NUM_PREDICTION_JOBS ? n : std::min((i + 1) * k, n);
        slices[i] = Slice{begin, end - begin};
    }
}

void OutStateFeatureManager::callBackForMT(void* data) {
    PredictionJob* job = static_cast<PredictionJob*>(data);
    job->manager->predictFeaturesLambda(*job->pose, *job->camera, job->frameId, job->start, job->count);
    // Signalled last: once all jobs have reported, captureAndCall() may return, and the job and
    // its token on that stack are gone.
    worker_pool_synctoken_jobdone(job->token);
}

// Splits the features into disjoint slices, so no feature is written by two threads, and blocks
// until all slices are done. That wait is what allows the jobs to hold plain pointers to the pose,
// the camera and the local arrays.
void OutStateFeatureManager::captureAndCall(const SE3Pose& pose, const Camera& camera, const FrameId& frameId,
                                            OutStateFeatureManager* target) const {
    Slice slices[NUM_PREDICTION_JOBS];
    predictionSlices(int(target->mFeatures.size()), slices);
    worker_synctoken_t token;
    // The full job count is set before the first submit, so jobs that finish early cannot complete
    // the token while others are still to be submitted.
    worker_pool_synctoken_init(&token, NUM_PREDICTION_JOBS);
    PredictionJob jobs[NUM_PREDICTION_JOBS];
    int submitted = 0;
    for (int i = 0; i < NUM_PREDICTION_JOBS; ++i) {
        jobs[i] = PredictionJob{&token, &pose, &camera, frameId, slices[i].start, slices[i].count, target};
        if (worker_pool_submit(nullptr, worker_pool_job_t{&OutStateFeatureManager::callBackForMT, &jobs[i]}) ==
            WORKER_POOL_EOK) {
            ++submitted;
        } else {
            // A refused job runs here so the token still completes and no feature is left unpredicted.
            AR_LOG_ERROR("Out-of-state prediction job %d refused by the worker pool; running it inline", i);
            callBackForMT(&jobs[i]);
        }
    }
    (void)submitted;
    worker_pool_synctoken_wait(&token);
}

// Up to three features are predicted on the calling thread, which saves submitting and waiting;
// from four on, the pool shares the work.
void OutStateFeatureManager::predictFeatures(const SE3Pose& pose, const Camera& camera, const FrameId& frameId) {
    const int n = int(mFeatures.size());
    if (n <= 3) {
        predictFeaturesLambda(pose, camera, frameId, 0, n);
        return;
    }
    captureAndCall(pose, camera, frameId, this);
}

// Carries each feature from its anchor frame into this camera, giving the pixel where tracking
// starts and a depth with its deviation. It may run on several threads at once: it reads the
// shared state and writes only features of its own slice. Each feature passes through
// prepareTrackingNewFrame() exactly once, whether in view or not.
void OutStateFeatureManager::predictFeaturesLambda(const SE3Pose& pose, const Camera& camera,
                                                   const FrameId& frameId, int start, int count) {
    const State& state = mStateManager.getState();
    const Mnxn& P = state.P();
    // Translation comes before rotation here, the reverse of their order in P, because the columns
    // of B below are laid out that way. Changing one order requires changing the other.
    AR::Math::Matrix<float, 6, 6> poseCov;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            // Tsb (9..11) first, OmSB (3..5) second.
            const int ri = i < 3 ? 9 + i : i, rj = j < 3 ? 9 + j : j;
            poseCov(i, j) = P(size_t(ri), size_t(rj));
        }
    const M3x3& R = state.getNavStates().Ombc;
    const M3x3 Rt(R.T());
    const float pixelVariance = mParameters ? mParameters->Measurementnoise.varPixelNoise : 1.5f;
    const int camIdx = frameId.getCamIdx();
    const auto& intrinsics = camera.getIntrinsics();
    const auto& rs = camera.getRSCorrector();
    const float width = camera.getIntrinsics().getSize()[0], height = camera.getIntrinsics().getSize()[1];

    for (int i = start; i < start + count; ++i) {
        OutStateFeature& f = *mFeatures[uint32_t(i)];
        AR_ASSERT(camera.isInitialized());
        const V3& filter = f.mTriangulationFilter.inverseDepthCoordStateVec;
        const float rho = filter[2];
        // Zero inverse depth has no finite point, and the division by rho below would fail, so the
        // feature counts as not in view.
        if (rho == 0.0f) {
            f.prepareTrackingNewFrame(frameId, V2(0.0f, 0.0f), false);
            continue;
        }
        // Read from right to left: anchor camera to world, world to the predicted reference
        // camera, then on to this camera.
        const SE3Pose T = camera.getCamReferenceToLocal() * pose * f.mTriangulationFilter.anchorPose.inverse();
        const M3x3& RT = T.rotation().matrix();
        const V3& tT = T.translation();
        // Equals R times the point at depth 1/rho, plus t. With R the identity, ray (0.1, 0, 1),
        // rho 0.5 and t (0.2, 0, 0), the result is (0.4, 0, 2).
        const V3 p = (RT * V3(filter[0], filter[1], 1.0f) + tT * rho) * (1.0f / rho);

        V2 pixel;
        bool inView;
        // With rolling-shutter correction on, the corrector does the projection and judges its
        // validity; otherwise points nearer than 0.01 are refused before the division by depth.
        if (rs.rsCorrectionEnable) {
            inView = rs.distort(pixel, p, intrinsics, 0);
        } else {
            inView = p[2] >= 0.01f && intrinsics.tryIdeal2pixel(V2(p[0] / p[2], p[1] / p[2]), pixel);
        }
        // The tests are chained so that the pixel is read only after a successful projection. The
        // lower bounds belong to the image, the upper ones do not.
        inView = inView && pixel[0] >= 0.0f && pixel[0] < width && pixel[1] >= 0.0f && pixel[1] < height;
        V2 ideal;
        M2x2 covCur;
        inView = inView && intrinsics.tryUndistortFeatMeasCov(pixel, pixelVariance, ideal, covCur);
        if (!inView) {
            f.prepareTrackingNewFrame(frameId, V2(0.0f, 0.0f), false);
            continue;
        }

        // Sigma_p = A Sigma_f A^T + B Sigma_pose B^T.
        AR::Math::Matrix<float, 3, 4> A;
        // Derivative of p with respect to rho: p - t equals R times the ray over rho, so it is -(p
        // - t)/rho. In the example above, (0.2, 0, 2) at rho 0.5 gives (-0.4, 0, -4).
        const V3 d = (p - tT) * (-1.0f / rho);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                A(r, c) = RT(r, c) / rho;
            A(r, 3) = d[r];
        }
        // The entries not set below must be zero from construction: the third ray coordinate is a
        // constant 1 without variance, and the ray is taken as uncorrelated with the inverse
        // depth.
        AR::Math::Matrix<float, 4, 4> sigmaF;
        // Uses the covariance of the first recorded row of camera 0; before any row exists, the
        // covariance of the pixel just predicted stands in.
        const M2x2 anchorCov = f.mNumAnchorMeas > 0 && !f.mUndistortedMeasCov.empty() ? f.mUndistortedMeasCov[0][0]
                                                                                        : covCur;
        sigmaF(0, 0) = anchorCov(0, 0), sigmaF(0, 1) = anchorCov(0, 1);
        sigmaF(1, 0) = anchorCov(1, 0), sigmaF(1, 1) = anchorCov(1, 1);
        sigmaF(3, 3) = f.mTriangulationFilter.P;
        AR::Math::Matrix<float, 3, 6> B;
        const M3x3 pxRt = skew(p) * Rt;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                B(r, c) = -Rt(r, c);
                B(r, 3 + c) = -pxRt(r, c);
            }
        const M3x3 sigmaP = A * sigmaF * A.T() + B * poseCov * B.T();
        // Of the whole position covariance, only the variance along the optical axis is used,
        // since the tracker is given a depth and its deviation.
        const float var = sigmaP(2, 2);
        const float s = var > 0.0f ? std::sqrt(var) : std::numeric_limits<float>::infinity();
        // A zero variance gives an infinite deviation, which the feature would refuse.
        // So does a feature whose inverse depth is still unknown (infinite variance):
        // that is its normal state before triangulation, not a fault worth a warning.
        if (s > 0.0f && std::isfinite(s) && p[2] > 0.0f) {
            f.setDepthEstimate(DepthEst(p[2], s, DepthEst::PREDICTED, frameId));
        } else if (!(var > 0.0f && p[2] > 0.0f) && Logger::getInstance().getLevel() > 1) {
            AR_LOG_WARNING("Zero or negative depth or depth variance. Var = %f localDepth=%f, feat src cam %d tar cam %d",
                           var, p[2], f.getSourceCameraIndex(), camIdx);
        }
        // Reached even when the depth estimate was not updated: the predicted pixel does not
        // depend on the variance, so the feature can still be tracked.
        f.prepareTrackingNewFrame(frameId, pixel, true);
    }
}

int OutStateFeatureManager::countInView(const FrameId& frameId) const {
    int n = 0;
    for (const OutStateFeature* f : mFeatures) {
        const auto& tracks = f->mCurrentTrack;
        // The cast turns a negative camera index into a huge number, so the single comparison
        // rejects both ends of the range.
        if (uint32_t(frameId.getCamIdx()) < tracks.size() && tracks[frameId.getCamIdx()].mInView) ++n;
    }
    return n;
}

int OutStateFeatureManager::countTracked(const FrameId& frameId) const {
    int n = 0;
    for (const OutStateFeature* f : mFeatures) {
        const auto& tracks = f->mCurrentTrack;
        if (uint32_t(frameId.getCamIdx()) < tracks.size() && tracks[frameId.getCamIdx()].getTrackStatus(frameId)) ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Removal

void OutStateFeatureManager::deleteFeatures(const AR::Common::Vector<int>& ids) {
    // The ids are feature ids, not positions in the list, and an id that matches no feature is
    // ignored.
    if (ids.empty()) return;
    // One flag per live feature: the list holds up to 400.
    AR::Common::SmallVector<bool, MAX_OUT_STATE_FEATURES> keep;
    keep.resize(mFeatures.size());
    for (uint32_t i = 0; i < mFeatures.size(); ++i)
        keep[i] = std::find(ids.begin(), ids.end(), mFeatures[i]->getId()) == ids.end();
    // Compacts in place: out does not overtake i, so no pointer is overwritten before it has been
    // read, and the kept features stay in order.
    uint32_t out = 0;
    for (uint32_t i = 0; i < mFeatures.size(); ++i) {
        if (keep[i])
            mFeatures[out++] = mFeatures[i];
        else
            recycle(mFeatures[i]);
    }
    mFeatures.resize(out);
}

// Returns to the pool the features that have moved into the state, have been lost in all cameras
// or have reached the row limit, 30 without parameters. With the delayed update enabled, a feature
// already used in a window update goes too, unless it is to be kept until the map takes it. A
// moved feature's data must have been taken over before this runs.
void OutStateFeatureManager::pruneFeatures(ARTimestamp) {
    const bool delayLine = mParameters ? mParameters->Delaylineupdate.enabled : true;
    const bool keepTillMap = mParameters ? mParameters->Delaylineupdate.keepOutStateFeatTillMap : false;
    const int maxAnchorMeas = mParameters ? mParameters->Features.maxAnchorMeasForPruning : 30;
    uint32_t out = 0;
    for (uint32_t i = 0; i < mFeatures.size(); ++i) {
        OutStateFeature* f = mFeatures[i];
        const bool remove = f->mMovedToState || f->mNumAnchorMeas >= maxAnchorMeas ||
                            f->mCurrentTrack.numCamerasTracked() == 0 ||
                            (delayLine && f->mNumSlidingWindowUpdates != 0 && !keepTillMap);
        if (remove)
            recycle(f);
        else
            mFeatures[out++] = f;
    }
    mFeatures.resize(out);
}

// ---------------------------------------------------------------------------
// Location

SE3Pose OutStateFeatureManager::worldToCamera(const State& state, int windowIdx, const Camera* cam) const {
    // The window index is not checked here, and the cast would turn -1 into a huge index, so
    // callers have to validate it. The current camera extrinsics are applied to all window frames,
    // including older ones.
    const auto& nav = state.getNavStates();
    const SlidingWindowItem& item = state.getSlidingWindow()[uint32_t(windowIdx)];
    // world -> body -> rig camera -> camera.
    const SE3Pose rigInWorld = makePose(item.Rsb, item.Tsb) * makePose(nav.Ombc, nav.Tbc);
    const SE3Pose w2r = rigInWorld.inverse();
    // A null camera asks for the rig's reference camera, which needs no further transform.
    return cam ? cam->getCamReferenceToLocal() * w2r : w2r;
}

// Goes through the world: a point seen by ref at refWindow is expressed in cam at window. For the
// same camera and frame the result is the identity up to rounding.
SE3Pose OutStateFeatureManager::referenceToCamera(const State& state, const Camera& ref, int refWindow,
                                                  const Camera& cam, int window) const {
    return worldToCamera(state, window, &cam) * worldToCamera(state, refWindow, &ref).inverse();
}

// Picks the camera that holds the newest valid position. The lists ascend, so only their last
// entries are compared, and the strict comparison gives a tie to the lower index: {0, 1, 4} and
// {2, 5} give camera 1, {0, 5} and {3, 5} give camera 0. The result is -1 when all lists are
// empty.
int OutStateFeatureManager::referenceCamera(const ValidMeasurementIndexVector& valid) {
    int ref = -1, last = -1;
    for (uint32_t c = 0; c < valid.size(); ++c)
        if (!valid[c].empty() && valid[c].back() > last) {
            last = valid[c].back();
            ref = int(c);
        }
    return ref;
}

// Maps measurement positions 0..numConstraints to window frames ending at lastMeasIdx: 9 with 4
// constraints gives 5, 6, 7, 8, 9. A request beyond the capacity is cut short, which
// evaluateFeatureLocation() detects by the size.
AugStateIdxVec OutStateFeatureManager::makeAugStateIdx(int lastMeasIdx, int numConstraints) {
    AugStateIdxVec augIdx;
    for (int k = 0; k <= numConstraints && k < int(augIdx.capacity()); ++k)
        augIdx.push_back(lastMeasIdx - numConstraints + k);
    return augIdx;
}

// Returns an inverse depth, used as the start value for Gauss-Newton. A location 4 in front of the
// rig's reference camera gives 0.25. If the location is not in front or the window index is bad,
// the result is twice the configured value; if starting from the 1-D filter is switched off, it is
// the configured value itself.
SFType OutStateFeatureManager::computeInitialDepthForOutOfStateFeature(int windowIndex, const V3& location) const {
    const float initInvDepth = mParameters ? mParameters->GN.initInvDepth : 0.2f;
    if (mParameters && !mParameters->GN.initializeFrom1DEKF) return initInvDepth;
    const State& state = mStateManager.getState();
    if (!AR_CHECK(windowIndex >= 0 && windowIndex < state.numSlidingWindowItems())) return 2.0f * initInvDepth;
    const float z = (worldToCamera(state, windowIndex, nullptr) * location)[2];
    return z > 0.0f ? 1.0f / z : 2.0f * initInvDepth;
}

// Prefers the feature's source camera when that one has the measurement; otherwise the last camera
// that has it wins, because the loop goes on. Without a match the result is UNINIT_CAM_IDX, which
// callers must check before indexing.
int OutStateFeatureManager::getCameraIndexForMeasurement(const OutStateFeature& f,
                                                         const ValidMeasurementIndexVector& valid, int idx) const {
    int result = AR::CV::UNINIT_CAM_IDX;
    for (uint32_t c = 0; c < valid.size(); ++c) {
        if (std::find(valid[c].begin(), valid[c].end(), idx) == valid[c].end()) continue;
        result = int(c);
        if (result == f.getSourceCameraIndex()) break;
    }
    if (Logger::getInstance().getLevel() > 4) {
        std::string text = "val meas idx ";
        for (uint32_t c = 0; c < valid.size(); ++c) {
            text += AR::Common::StringTool::format_string("%s [%d]:", "cam", int(c));
            for (int k : valid[c])
                text += AR::Common::StringTool::format_string("%s %d,", "", k);
        }
        AR_LOG_VERBOSE("getCameraIndexForMeasurement %d - %s", idx, text.c_str());
    }
    return result;
}

namespace {

// Each point of the feature (given in the reference camera) in every camera
// and window frame of its valid positions.
template <class RelPose>
void fillTcif(const ValidMeasurementIndexVector& valid, const V3& TcNf, const RelPose& relPose, TcifVector& tcif) {
    // tcif[c][i] belongs to valid[c][i]: the inner index is the place in the list, not the window
    // position stored there.
    tcif.resize(valid.size());
    for (uint32_t c = 0; c < valid.size(); ++c) {
        tcif[c].clear();
        AR_LOG_DEBUG("%zu obs in cam %zu", size_t(valid[c].size()), size_t(c));
        for (int k : valid[c]) {
            const SE3Pose rel = relPose(int(c), k);
            const M3x3& R = rel.rotation().matrix();
            const V3& t = rel.translation();
            const V3 p = R * TcNf + t;
            AR_LOG_DEBUG("RcicN = %f %f %f %f %f %f %f %f %f", R(0, 0), R(0, 1), R(0, 2), R(1, 0), R(1, 1), R(1, 2),
                         R(2, 0), R(2, 1), R(2, 2));
            AR_LOG_DEBUG("TcNf = %f %f %f", TcNf[0], TcNf[1], TcNf[2]);
            AR_LOG_DEBUG("TcicN = %f %f %f", t[0], t[1], t[2]);
            AR_LOG_DEBUG("Tcif[%d] = %f %f %f", k, p[0], p[1], p[2]);
            // A point behind the camera is still stored, since leaving it out would shift the
            // entries after it against the valid list. evaluateFeatureLocation() refuses such
            // points afterwards.
            if (!(p[2] > 0.0f) && Logger::getInstance().getLevel() > 1)
                AR_LOG_WARNING("Outstate feature %fm behind camera %zu", p[2], size_t(c));
            tcif[c].push_back(p);
        }
    }
}

} // namespace

void OutStateFeatureManager::computeTcif(const Rig& cams, int refCam, const AugStateIdxVec& augIdx,
                                         const ValidMeasurementIndexVector& valid, const V3& taucNf,
                                         TcifVector& tcif) const {
    if (!AR_CHECK(!augIdx.empty())) return;
    const State& state = mStateManager.getState();
    const float rho = taucNf[2];
    // Turns (x/z, y/z, 1/z) into a point: (0.1, -0.2, 0.5) becomes (0.2, -0.4, 2). The inverse
    // depth must not be zero, and this is not checked here.
    const V3 TcNf(taucNf[0] / rho, taucNf[1] / rho, 1.0f / rho);
    const int refWindow = augIdx.back();
    fillTcif(valid, TcNf,
             [&](int c, int k) {
                 return referenceToCamera(state, cams[uint32_t(refCam)], refWindow, cams[uint32_t(c)],
                                          augIdx[uint32_t(k)]);
             },
             tcif);
}

// Measures how well the 1-D filter's location explains the stored measurements. Only its depth is
// used: the ray is the newest measurement itself, and the point they form is projected into all
// valid frames. It returns false when no measurement or location exists or the point lies behind
// any of the cameras; taucNf and residuals may then be partly written and must not be used.
bool OutStateFeatureManager::evaluateFeatureLocation(const Rig& cams, const OutStateFeature& f,
                                                     const ValidMeasurementIndexVector& valid, int numConstraints,
                                                     int beginMeasIndex, int lastMeasIdx, V3& taucNf,
                                                     ResidualVector& residuals) const {
    // Stays 0 when all lists are empty; the camera lookup then finds nothing and the function
    // leaves below.
    int m = 0;
    for (const auto& list : valid)
        if (!list.empty()) m = std::max(m, list.back());
    const int camIdxLastMeas = getCameraIndexForMeasurement(f, valid, m);
    if (camIdxLastMeas == AR::CV::UNINIT_CAM_IDX) {
        AR_LOG_WARNING("OutStateFeatureManager::evaluateFeatureLocation - no valid measurement, beginIndex %d, "
                       "numConstraints %d, lastMeasIdx %d",
                       beginMeasIndex, numConstraints, lastMeasIdx);
        AR_ASSERT(camIdxLastMeas != AR::CV::UNINIT_CAM_IDX);
        return false;
    }
    if (!AR_CHECK(f.has3Dlocation())) return false;
    const AugStateIdxVec augIdx = makeAugStateIdx(lastMeasIdx, numConstraints);
    if (!AR_CHECK((int)augIdx.size() == numConstraints + 1)) return false;
    const State& state = mStateManager.getState();
    const Camera& refCam = cams[uint32_t(camIdxLastMeas)];
    // Position m is not necessarily the last one: with lastMeasIdx 9, 4 constraints and m = 3, the
    // reference frame is window 8.
    const int refWindow = augIdx[uint32_t(m)];
    const V3 pc = worldToCamera(state, refWindow, &refCam) * f.get3Dlocation();
    if (!(pc[2] > 0.0f)) return false;
    // Positions count from beginMeasIndex, so the row in the stored trajectory is always their
    // sum.
    const uint32_t refRow = uint32_t(beginMeasIndex + m);
    const auto& refMeas = f.mUndistortedMeas[uint32_t(camIdxLastMeas)];
    taucNf = V3(refMeas(refRow, 0), refMeas(refRow, 1), 1.0f / pc[2]);

    // The ray comes from measurement m, so the points are expressed from
    // its frame (position numConstraints when that one is valid).
    TcifVector tcif;
    const float rho = taucNf[2];
    const V3 TcNf(taucNf[0] / rho, taucNf[1] / rho, 1.0f / rho);
    fillTcif(valid, TcNf,
             [&](int c, int k) {
                 return referenceToCamera(state, refCam, refWindow, cams[uint32_t(c)], augIdx[uint32_t(k)]);
             },
             tcif);

    uint32_t total = 0;
    for (const auto& list : valid)
        total += list.size();
    residuals.resize(2 * total);
    uint32_t row = 0;
    for (uint32_t c = 0; c < valid.size(); ++c)
        for (uint32_t i = 0; i < valid[c].size(); ++i) {
            const int k = valid[c][i];
            const V3& p = tcif[c][i];
            if (!(p[2] > 0.0f)) {
                if (Logger::getInstance().getLevel() > 3)
                    AR_LOG_INFO("Tcif[%d] = %f %f %f is behind the camera. TODO this didn't used to happen...", k,
                                p[0], p[1], p[2]);
                return false;
            }
            const auto& stored = f.mUndistortedMeas[c];
            const uint32_t r = uint32_t(beginMeasIndex + k);
            // Measured minus predicted, in normalised image coordinates. For the reference
            // measurement this is zero up to rounding, because its own ray defines the point.
            residuals[row++] = stored(r, 0) - p[0] / p[2];
            residuals[row++] = stored(r, 1) - p[1] / p[2];
        }
    return true;
}

// Two per measurement and camera, less one when more than one camera has a usable first
// covariance. Two cameras with 5 measurements each give 19.
int OutStateFeatureManager::computeDOFs(int numCameras, const FeatMeasCovarVectors& measCov,
                                        const AR::Common::SmallVector<int, MAX_NUM_CAMERAS>& numConstraints) const {
    AR_ASSERT(!mParameters || !mParameters->StereoCfg.useStereoOutstateUpdate);
    int dofs = 0, camerasWithFirstCov = 0;
    for (int c = 0; c < numCameras && c < int(numConstraints.size()); ++c) {
        dofs += 2 * numConstraints[uint32_t(c)];
        if (uint32_t(c) < measCov.size() && !measCov[uint32_t(c)].empty() && !isUnsetCovariance(measCov[uint32_t(c)][0]))
            ++camerasWithFirstCov;
    }
    return camerasWithFirstCov > 1 ? dofs - 1 : dofs;
}

// The clamp keeps the index inside the table: zero or a negative d uses entry 1, which is 7.013,
// and anything above 49 keeps the last value, 70.423.
SFType OutStateFeatureManager::chiSquareCutoff(int d) { return kChiSquare97[std::min(std::max(d, 1), 49)]; }

// Refines the ray and inverse depth in the reference camera by weighted Gauss-Newton over all
// valid measurements, then tests the result against a residual gate and depth limits. The three
// list arguments must run in parallel, camera by camera. taucNf, cov and weight can already be
// written when it returns false, so they count only on true. The work buffers in mGN are shared
// between calls, so two calls must not run at the same time.
bool OutStateFeatureManager::computeGNDepth2(const CameraMeasurementsVector& meas,
                                             const ValidMeasurementIndexVector& valid, V3& taucNf, M3x3& cov,
                                             SFType& weight, SFType initInvDepth, SFType resetInvDepth,
                                             const FeatMeasCovarVectors& measCov, const Rig& cams,
                                             const AugStateIdxVec* augIdx) const {
    const int numCamerasForUpdate = int(cams.size());
    if (!AR_CHECK(numCamerasForUpdate > 0)) return false;
    if (!AR_CHECK(meas.size() == uint32_t(numCamerasForUpdate))) return false;
    if (!AR_CHECK(measCov.size() == uint32_t(numCamerasForUpdate))) return false;
    if (!AR_CHECK(valid.size() == uint32_t(numCamerasForUpdate))) return false;
    AR::Common::SmallVector<int, MAX_NUM_CAMERAS> numConstraints;
    for (int c = 0; c < numCamerasForUpdate; ++c) {
        numConstraints.push_back(int(valid[uint32_t(c)].size()));
        const int cameraIndex = c;
        if (!AR_CHECK(meas[uint32_t(cameraIndex)].size() == unsigned(numConstraints[uint32_t(cameraIndex)])) ||
            !AR_CHECK(measCov[uint32_t(cameraIndex)].size() == unsigned(numConstraints[uint32_t(cameraIndex)])))
            return false;
    }
    const int refCam = referenceCamera(valid);
    const int lastMeasIdx = refCam < 0 ? -1 : valid[uint32_t(refCam)].back();
    if (!AR_CHECK(lastMeasIdx != -1)) return false;
    // Without an index list, the measurement positions are taken directly as window frames.
    auto windowOf = [augIdx](int position) { return augIdx ? (*augIdx)[uint32_t(position)] : position; };

    const State& state = mStateManager.getState();
    const Camera& ref = cams[uint32_t(refCam)];
    const int refWindow = windowOf(lastMeasIdx);
    // worldToCamera() indexes the window without a check, so the frame has to be validated before
    // the first call.
    if (refWindow < 0 || refWindow >= state.numSlidingWindowItems()) {
        AR_LOG_ERROR("computeGNDepth2: reference window frame %d outside the %d window poses", refWindow,
                     state.numSlidingWindowItems());
        return false;
    }
    uint32_t numMeas = 0;
    for (const auto& list : valid)
        numMeas += list.size();
    const uint32_t rows = 2 * numMeas;
    if (Logger::getInstance().getLevel() >= Logger::DEBUG) {
        const SE3Pose c2l = worldToCamera(state, refWindow, &ref).inverse();
        const M3x3& r = c2l.rotation().matrix();
        AR_LOG_DEBUG("c2l.rotation().matrix() = %f %f %f %f %f %f %f %f %f", r(0, 0), r(0, 1), r(0, 2), r(1, 0),
                     r(1, 1), r(1, 2), r(2, 0), r(2, 1), r(2, 2));
        AR_LOG_DEBUG("c2l.translation() = %f %f %f", c2l.translation()[0], c2l.translation()[1], c2l.translation()[2]);
    }

    // Relative poses, grown never shrunk.
    const SE3Pose refToWorld = worldToCamera(state, refWindow, &ref).inverse();
    // These two buffers may be longer than this feature needs, so loops go by numMeas and rows,
    // not by size. The residual vector is resized exactly, as it is handed whole to the solver
    // below.
    if (mGN.relPoses.size() < numMeas) mGN.relPoses.resize(numMeas);
    if (mGN.jacobian.size() < 3 * rows) mGN.jacobian.resize(3 * rows);
    mGN.residuals.resize(rows);
    {
        uint32_t i = 0;
        for (uint32_t c = 0; c < valid.size(); ++c)
            for (int k : valid[c]) {
                const int w = windowOf(k);
                if (w < 0 || w >= state.numSlidingWindowItems()) {
                    AR_LOG_ERROR("computeGNDepth2: window frame %d outside the %d window poses", w,
                                 state.numSlidingWindowItems());
                    return false;
                }
                // One flat index runs camera by camera. The iteration and the noise blocks of S
                // walk the lists in the same order, which is what ties pose, residual and
                // covariance together.
                mGN.relPoses[i++] = worldToCamera(state, w, &cams[c]) * refToWorld;
            }
    }
    for (uint32_t c = 0; c < valid.size(); ++c)
        for (const M2x2& s : measCov[c]) {
            // The diagonal entries are divisors in the weights below.
            AR_ASSERT(s(0, 0) != 0);
            AR_ASSERT(s(1, 1) != 0);
        }

    const V2& refRay = meas[uint32_t(refCam)].back();
    // Starts on the ray of the newest measurement in the reference camera, with the prior
    // supplying the inverse depth.
    V3 x(refRay[0], refRay[1], initInvDepth);
    // Inverse depth for the next restart, raised by 0.1 each time: beginning at 0.4, the restarts
    // use 0.4, 0.5, 0.6 and so on, so none repeats an earlier start.
    float r = resetInvDepth;
    M3x3 H;
    bool converged = false;
    for (int iter = 0; iter < MAX_GN_ITERATIONS; ++iter) {
        const float rho = x[2];
        const V3 P0(x[0] / rho, x[1] / rho, 1.0f / rho);
        // The normal matrix and b are rebuilt in each iteration and must start at zero, since the
        // loops below only add to them.
        H = M3x3();
        V3 b;
        uint32_t i = 0, row = 0;
        for (uint32_t c = 0; c < valid.size(); ++c)
            for (uint32_t j = 0; j < valid[c].size(); ++j, ++i) {
                const SE3Pose& rel = mGN.relPoses[i];
                const M3x3& R = rel.rotation().matrix();
                const V3 p = R * P0 + rel.translation();
                const float iz = 1.0f / p[2];
                // d(x/z, y/z)/dp times dp/d(alpha, beta, rho) = R [e0/rho, e1/rho, -P0/rho].
                const V3 dP[3] = {V3(R(0, 0), R(1, 0), R(2, 0)) * (1.0f / rho), V3(R(0, 1), R(1, 1), R(2, 1)) * (1.0f / rho),
                                  (R * P0) * (-1.0f / rho)};
                const V2& z = meas[c][j];
                const M2x2& s = measCov[c][j];
                const float res[2] = {z[0] - p[0] * iz, z[1] - p[1] * iz};
                for (int a = 0; a < 2; ++a, ++row) {
                    float* J = &mGN.jacobian[3 * row];
                    // Quotient rule for p[a]/p[2]. With R the identity, t zero, rho 0.5 and p =
                    // (0.2, 0, 2), the alpha column is (2, 0, 0) and J is 2 * 0.5 = 1: the
                    // projection moves one for one with the ray.
                    for (int k = 0; k < 3; ++k)
                        J[k] = dP[k][a] * iz - p[a] * iz * iz * dP[k][2];
                    mGN.residuals[row] = res[a];
                    // Only the diagonal of the measurement covariance weights the iteration; the
                    // off-diagonal terms enter later, in S.
                    const float w = 1.0f / s(uint32_t(a), uint32_t(a));
                    for (int u = 0; u < 3; ++u) {
                        b[uint32_t(u)] += J[u] * w * res[a];
                        for (int v = 0; v < 3; ++v)
                            H(uint32_t(u), uint32_t(v)) += J[u] * w * J[v];
                    }
                }
            }
        // The factor holds a unit lower triangle with the diagonal matrix on its diagonal, so the
        // solution is a forward substitution, a division and a backward substitution. If the
        // factorisation fails, x keeps its value, and convergence cannot be declared because it
        // requires ok.
        AR::Math::LDL<float, 3> ldl;
        const bool ok = ldl.compute(H, 0.0f, AR::Math::REGULARIZATION_ADDITIVE);
        V3 delta;
        if (ok) {
            const M3x3& L = ldl.factor;
            V3 y;
            y[0] = b[0];
            y[1] = b[1] - L(1, 0) * y[0];
            y[2] = b[2] - L(2, 0) * y[0] - L(2, 1) * y[1];
            for (int k = 0; k < 3; ++k)
                y[uint32_t(k)] /= L(uint32_t(k), uint32_t(k));
            delta[2] = y[2];
            delta[1] = y[1] - L(2, 1) * delta[2];
            delta[0] = y[0] - L(1, 0) * delta[1] - L(2, 0) * delta[2];
            x += delta;
        }
        // A step that leaves the allowed range discards the whole estimate, ray included, and
        // starts again closer to the camera. This is tested before convergence, so a small step to
        // an invalid depth is not accepted.
        if (x[2] < GN_MIN_INV_DEPTH) {
            x = V3(refRay[0], refRay[1], r);
            r += 0.1f;
        } else if (ok && AR::Math::length(delta) < GN_CONVERGED_STEP) {
            converged = true;
            break;
        }
    }
    if (!converged) return false;

    // S = J P J^T + R with P = diag(Sigma_ref, 1).
    const M2x2& sigmaRef = measCov[uint32_t(refCam)].back();
    // The Jacobian and residuals are those of the last iteration, taken before its final step.
    // That step was shorter than 1e-4, so they are not evaluated again.
    mGN.S.resize(rows, rows);
    for (uint32_t a = 0; a < rows; ++a) {
        const float* Ja = &mGN.jacobian[3 * a];
        // P times a row of the Jacobian: the covariance of the newest measurement covers the two
        // ray terms, and the inverse depth has variance 1.
        const float PJa[3] = {sigmaRef(0, 0) * Ja[0] + sigmaRef(0, 1) * Ja[1],
                              sigmaRef(1, 0) * Ja[0] + sigmaRef(1, 1) * Ja[1], Ja[2]};
        for (uint32_t c = 0; c < rows; ++c) {
            const float* Jc = &mGN.jacobian[3 * c];
            mGN.S(a, c) = PJa[0] * Jc[0] + PJa[1] * Jc[1] + PJa[2] * Jc[2];
        }
    }
    {
        uint32_t row = 0;
        for (uint32_t c = 0; c < valid.size(); ++c)
            for (const M2x2& s : measCov[c]) {
                // Adds the full 2x2 noise block of each measurement on the diagonal, off-diagonal
                // terms included.
                for (uint32_t u = 0; u < 2; ++u)
                    for (uint32_t v = 0; v < 2; ++v)
                        mGN.S(row + u, row + v) += s(u, v);
                row += 2;
            }
    }
    if (!mGN.ldl.compute(mGN.S, 0.0f, AR::Math::REGULARIZATION_ADDITIVE)) {
        if (Logger::getInstance().getLevel() > 1)
            AR_LOG_WARNING("%s:%d, compute status = false", "computeGNDepth2", __LINE__);
        return false;
    }
    weight = 0.0f;
    if (rows > 0) {
        // Solving S x = r and taking r times x gives the squared residual weighted by the inverse
        // of S, without forming that inverse.
        mGN.ldl.solve(mGN.residuals, mGN.x);
        for (uint32_t a = 0; a < rows; ++a)
            weight += mGN.residuals[a] * mGN.x[a];
    }
    // Rounding can push a value near zero slightly below it, so down to -1e-5 is tolerated;
    // anything lower cannot come from a proper covariance and is refused.
    if (weight < -1e-5f) {
        AR_LOG_WARNING("Negative reprojection error (%f) in GN", weight);
        AR_LOG_DEBUG("Innovation=%s", AR::Math::to_string(mGN.residuals).c_str());
        AR_LOG_DEBUG("S1=%u x %u", unsigned(rows), unsigned(rows));
        AR_ASSERT(weight > -1e-5f);
        return false;
    }

    float cutoff;
    // A positive threshold from the configuration replaces the chi-square gate. Otherwise three
    // degrees are taken off for the three estimated values: one camera with 5 measurements gives
    // 10 - 3 = 7 and a cutoff of 17.010.
    if (mParameters && mParameters->Features.selectionThreshold > 0.0f) {
        cutoff = mParameters->Features.selectionThreshold;
    } else {
        const int totalDOFs = computeDOFs(numCamerasForUpdate, measCov, numConstraints);
        AR_ASSERT((totalDOFs - 3) > 0);
        cutoff = chiSquareCutoff(totalDOFs - 3);
    }
    // The inverse of the normal matrix serves as covariance of (alpha, beta, rho); its last
    // diagonal entry belongs to the inverse depth.
    cov = inverse3(H);
    taucNf = x;
    const float maxDepthStd = mParameters ? mParameters->GN.maxDepthStd : 200.0f;
    const float maxDepth = mParameters ? mParameters->GN.maxDepth : 100.0f;
    // A singular normal matrix gives a non-finite covariance; that and a
    // non-finite weight or inverse depth are refused, not passed on.
    const bool finite = isFinite(cov) && std::isfinite(weight) && std::isfinite(x[2]) && cov(2, 2) >= 0.0f;
    // finite comes first because comparisons with NaN are false, and the negated tests would let
    // such values through. The depth limit is applied to the inverse: a maximum of 100 requires
    // x[2] to be at least 0.01.
    const bool accept = finite && !(std::sqrt(cov(2, 2)) > maxDepthStd) && !(x[2] < 1.0f / maxDepth) &&
                        !(weight > cutoff);
    if (Logger::getInstance().getLevel() > 4)
        AR_LOG_VERBOSE("Feature selected %d depth %f weight %f prior %f", accept ? 1 : 0, 1.0f / x[2], weight,
                       1.0f / initInvDepth);
    return accept;
}

// ---------------------------------------------------------------------------
// Ranking

namespace {

// NaN scores sort last, so the order stays a strict weak one.
float sortKey(float score) { return std::isnan(score) ? std::numeric_limits<float>::infinity() : score; }

// Ascending, so the smallest residual comes first. std::sort is not stable: records with equal
// scores may end up in any order.
void sortByScore(FeatWeightsOS* first, FeatWeightsOS* last) {
    std::sort(first, last, [](const FeatWeightsOS& a, const FeatWeightsOS& b) { return sortKey(a.score) < sortKey(b.score); });
}

} // namespace

// Writes one record for each eligible feature into the front of mWeights1DEKF and sorts that part
// by score. A record holds everything later steps need to find the measurements again: feature
// position, first row, number of constraints and last window frame. The parameters are
// dereferenced without a check, which rankOutStateFeatures() makes beforehand.
void OutStateFeatureManager::selectFeaturesUsing1DEKF(ARTimestamp now, const Rig& cams) {
    const State& state = mStateManager.getState();
    const int W = state.numSlidingWindowItems();
    mResiduals.resize(0);
    mNumPossible1DEKF = 0;
    const SensorFusionParameters& params = *mParameters;
    const bool logging = params.Logging.level > 3;
    if (logging)
        mDebugHelper.logSlidingWindowBegin(mFeatures.size(), params.Features.maxInState - state.numFeatures(), now);
    const bool keepTillMap = params.Delaylineupdate.keepOutStateFeatTillMap;
    bool reportedFull = false;
    for (uint32_t i = 0; i < mFeatures.size(); ++i) {
        OutStateFeature& f = *mFeatures[i];
        // When features stay on after an update, the flag would otherwise still show the choice of
        // an earlier ranking.
        if (keepTillMap) f.mSelectedBy1DEKF = false;
        const bool tracked = f.mCurrentTrack.numCamerasTracked() > 0;
        // A tracked feature waits for mReadyForUpdate. A lost one gets its chance only if partial
        // updates are enabled and it has enough rows for one.
        if (tracked ? !f.mReadyForUpdate : !(params.Delaylineupdate.partial && f.mReadyForPartialUpdate)) continue;

        const int A = f.mNumAnchorMeas;
        int numConstraints, beginMeasIndex;
        // With W = 10, a feature with 6 rows uses all of them: 5 constraints from row 0. With 14
        // rows, a tracked feature uses rows 4 to 13 with 9 constraints, and a lost one rows 5 to
        // 13 with 8.
        if (A < W) {
            numConstraints = A - 1;
            beginMeasIndex = 0;
        } else {
            numConstraints = tracked ? W - 1 : W - 2;
            beginMeasIndex = A - numConstraints - 1;
        }
        // A lost feature has no row for the newest window frame, so its last row belongs to the
        // frame before it.
        const int lastMeasIdx = tracked ? W - 1 : W - 2;
        // A feature without rows gives -1 constraints and is skipped, and so is one whose rows
        // would run past the stored trajectory.
        if (numConstraints < 0 || beginMeasIndex + numConstraints >= OutStateFeature::MAX_TRAJECTORY) continue;

        ValidMeasurementIndexVector valid;
        valid.resize(std::min(cams.size(), uint32_t(MAX_NUM_CAMERAS)));
        for (uint32_t c = 0; c < valid.size(); ++c) {
            valid[c].clear();
            if (c >= f.mUndistortedMeasCov.size()) continue;
            // Positions count from beginMeasIndex and are added in ascending order, which
            // referenceCamera() relies on when it reads only the last entry. Frames without a
            // measurement leave gaps in the list.
            for (int k = 0; k <= numConstraints && valid[c].size() < valid[c].capacity(); ++k)
                if (!isUnsetCovariance(f.mUndistortedMeasCov[c][uint32_t(beginMeasIndex + k)])) valid[c].push_back(k);
        }
        if (Logger::getInstance().getLevel() > 3)
            AR_LOG_INFO("OutStateFeatureManager::selectFeaturesUsing1DEKF - anchor meas %d, beginMeasIndex %d, "
                        "numConstraints %d, num validMeasurementIndex %zu",
                        A, beginMeasIndex, numConstraints, size_t(valid.empty() ? 0 : valid[0].size()));
        V3 taucNf;
        if (!evaluateFeatureLocation(cams, f, valid, numConstraints, beginMeasIndex, lastMeasIdx, taucNf, mResiduals))
            continue;
        // The record vector holds maxOutState entries: further features wait for a later frame.
        if (uint32_t(mNumPossible1DEKF) >= mWeights1DEKF.size()) {
            if (!reportedFull)
                AR_LOG_WARNING("selectFeaturesUsing1DEKF: more eligible out-of-state features than the %u records "
                               "of maxOutState; the rest are not ranked this frame",
                               unsigned(mWeights1DEKF.size()));
            reportedFull = true;
            continue;
        }
        float sumSq = 0.0f;
        for (uint32_t r = 0; r < mResiduals.size(); ++r)
            sumSq += mResiduals[r] * mResiduals[r];
        // The count rises only after a successful evaluation, so records 0 to mNumPossible1DEKF -
        // 1 are the filled ones.
        FeatWeightsOS& w = mWeights1DEKF[uint32_t(mNumPossible1DEKF++)];
        w = FeatWeightsOS();
        w.tracked = tracked;
        w.index = int(i);
        w.numConstraints = numConstraints;
        w.beginMeasIndex = beginMeasIndex;
        w.lastMeasIdx = lastMeasIdx;
        // Residual length per constraint: a squared sum of 0.0004 over 5 constraints gives 0.02 /
        // 5 = 0.004. Zero constraints make this infinite or NaN, and sortKey() puts both at the
        // end.
        w.score = std::sqrt(sumSq) / float(numConstraints);
        w.taucNf = taucNf;
        w.depthStd = std::sqrt(f.mFilterDepthVar);
        w.validMeasurementIndex = valid;
        if (keepTillMap) f.mSelectedBy1DEKF = true;
        if (logging) mDebugHelper.logSlidingWindowAddWeight(w.score);
    }
    if (logging) mDebugHelper.flushSlidingWindow();
    // Sorts the filled part only; records behind it may be left over from an earlier ranking and
    // must not move forward.
    sortByScore(mWeights1DEKF.data(), mWeights1DEKF.data() + mNumPossible1DEKF);
}

// Sets how many features deserve a window update and how many are refined to find them. Cost is
// modelled as the square of the measurement count: with maxInStateMeasure 20 and 10 tracked
// features the budget is 400 - 100 = 300, and features with 9 constraints cost 81 each, so three
// fit.
void OutStateFeatureManager::computeNumUpdatesAndRefinements(int numTrackedFeatures, int maxNumNewFeatures) {
    const SensorFusionParameters& params = *mParameters;
    mNumCompComplex = 0;
    const bool delayLine = params.Delaylineupdate.enabled;
    if (delayLine && mNumPossible1DEKF > 0) {
        const float M = float(params.Features.maxInStateMeasure);
        float budget = M * M - float(numTrackedFeatures) * float(numTrackedFeatures);
        for (int i = 0; i < mNumPossible1DEKF; ++i) {
            const float n = float(mWeights1DEKF[uint32_t(i)].numConstraints);
            budget -= n * n;
            // The records are in score order, and the first one that does not fit ends the count,
            // even if a cheaper one follows.
            if (budget < 0.0f) break;
            ++mNumCompComplex;
        }
    }
    // Granted on top of the budget, so some updates remain possible even when the state features
    // have used it up.
    mNumCompComplex += params.Delaylineupdate.maxUpdatesWithFullState;
    const int a = std::min(mNumPossible1DEKF, mNumCompComplex);
    // Without the delayed update, at least as many features are refined as there are places for
    // new ones in the state.
    const int numGN = delayLine ? a : std::max(a, std::min(mNumPossible1DEKF, maxNumNewFeatures));
    if (Logger::getInstance().getLevel() > 4)
        AR_LOG_VERBOSE("EKF1DFilter: numGN %d mNumPossible1DEKF %d mParameters->GN.numGNs %d maxNumSWFeat %d, "
                       "mNumCompComplex %d",
                       numGN, mNumPossible1DEKF, params.GN.numGNs, a, mNumCompComplex);
    mNumGN = numGN;
    // More features may be refined than will be used, which gives the final order more to choose
    // from: numGN 3, 12 candidates and numGNs 8 give 8 refinements.
    mNumGNRefinements = numGN == 0 ? 0 : std::max(numGN, std::min(mNumPossible1DEKF, params.GN.numGNs));
}

// Returns N, the number of valid records at the front of mWeightsGN in their final order. Entries
// from N on can be stale. The sequence is fixed: the 1-D selection fills and sorts the candidates,
// the budget decides how many are refined, and the refinement results are ordered last.
int OutStateFeatureManager::rankOutStateFeatures(int numTrackedFeatures, ARTimestamp now, KPI::Stats& stats,
                                                 const Rig& cams, int maxNumNewFeatures) {
    if (!AR_CHECK(mParameters)) return 0;
    const SensorFusionParameters& params = *mParameters;
    const uint32_t capacity = uint32_t(std::max(params.Features.maxOutState, 0));
    for (auto* v : {&mWeights1DEKF, &mWeightsGN}) {
        const uint32_t old = v->size();
        v->resize(capacity);
        // Only newly added records are set to defaults. Older ones keep their content, so the
        // counters and not the vector sizes tell which records are valid.
        for (uint32_t i = old; i < capacity; ++i)
            (*v)[i] = FeatWeightsOS();
    }
    mTiming.beginSection(true);
    selectFeaturesUsing1DEKF(now, cams);
    stats.timeSelection1DEKF = mTiming.getDurationMilliseconds(true);
    mTiming.beginSection(true);
    computeNumUpdatesAndRefinements(numTrackedFeatures, maxNumNewFeatures);
    if (Logger::getInstance().getLevel() > 4) {
        AR_LOG_VERBOSE("EKF1DFilter: nTrackedFeatures %d, maxNumNewFeatures %d, mNumGNRefinements %d",
                       numTrackedFeatures, maxNumNewFeatures, mNumGNRefinements);
        AR_LOG_VERBOSE("EKF1DFilter: mNumGNRefinements %d, mWeights1DEKFSize %zu", mNumGNRefinements,
                       size_t(mWeights1DEKF.size()));
    }

    const SFType resetInvDepth = 2.0f * params.GN.initInvDepth;
    int N = 0;
    for (int i = 0; i < mNumGNRefinements && i < mNumPossible1DEKF; ++i) {
        const FeatWeightsOS& w = mWeights1DEKF[uint32_t(i)];
        if (Logger::getInstance().getLevel() > 4)
            AR_LOG_VERBOSE("FeatureUsedInComputeGN: EKF1D reprojection score: %f", w.score);
        OutStateFeature& f = *mFeatures[uint32_t(w.index)];
        const AugStateIdxVec augIdx = makeAugStateIdx(w.lastMeasIdx, w.numConstraints);
        if (!AR_CHECK(f.has3Dlocation())) continue;
        const SFType prior = computeInitialDepthForOutOfStateFeature(w.lastMeasIdx, f.get3Dlocation());
        CameraMeasurementsVector meas;
        FeatMeasCovarVectors measCov;
        meas.resize(cams.size());
        measCov.resize(cams.size());
        // Both lists follow the order of validMeasurementIndex, because computeGNDepth2() matches
        // the three entry by entry.
        for (uint32_t c = 0; c < cams.size() && c < w.validMeasurementIndex.size(); ++c) {
            meas[c].clear();
            measCov[c].clear();
            for (int k : w.validMeasurementIndex[c]) {
                const uint32_t row = uint32_t(w.beginMeasIndex + k);
                meas[c].push_back(V2(f.mUndistortedMeas[c](row, 0), f.mUndistortedMeas[c](row, 1)));
                measCov[c].push_back(f.mUndistortedMeasCov[c][row]);
            }
        }
        V3 taucNf;
        M3x3 cov;
        SFType weight = 0.0f;
        if (!computeGNDepth2(meas, w.validMeasurementIndex, taucNf, cov, weight, prior, resetInvDepth, measCov, cams,
                             &augIdx))
            continue;
        // Promotion takes the log of the depth: a non-positive inverse depth never leaves here.
        if (!AR_CHECK(taucNf(2) > 0)) continue;
        FeatWeightsOS& g = mWeightsGN[uint32_t(N)];
        // Starts as a copy of the 1-D record, so the feature position and the measurement range
        // carry over; the Gauss-Newton values then replace score and location, and the old score
        // moves to score1DEKF.
        g = w;
        g.score = weight;
        g.taucNf = taucNf;
        // Cannot be -1 here: computeGNDepth2() returns false when no camera has a valid
        // measurement.
        const int refCam = referenceCamera(w.validMeasurementIndex);
        g.lastMeasCov = measCov[uint32_t(refCam)].back();
        g.depthStd = std::sqrt(cov(2, 2));
        g.depth = 1.0f / taucNf[2];
        g.score1DEKF = w.score;
        g.priorInvDepth = prior;
        f.mUsedInGN = true;
        f.setGN3DLocation(computeOutOfStateFeatureTsf(V3(taucNf[0], taucNf[1], 1.0f) * (1.0f / taucNf[2])));
        ++N;
    }

    FeatWeightsOS* first = mWeightsGN.data();
    const int method = params.Features.stateFeatureSelectionMethod;
    // Method 1 spreads by depth only if there are more candidates than places and at least two
    // places; otherwise it falls through to the order by score. Method 3 shuffles, and other
    // values sort by score.
    if (N == 0 || method == 2) {
        // the Gauss-Newton order, which is the 1-D score order
    } else if (method == 1 && N > maxNumNewFeatures && maxNumNewFeatures >= 2) {
        // A uniform spread over depth first, then the rest in depth order.
        std::stable_sort(first, first + N, [](const FeatWeightsOS& a, const FeatWeightsOS& b) { return a.depth < b.depth; });
        AR::Common::Vector<FeatWeightsOS> sorted;
        sorted.resize(uint32_t(N));
        std::copy(first, first + N, sorted.begin());
        AR::Common::SmallVector<bool, MAX_OUT_STATE_FEATURES> picked;
        picked.resize(uint32_t(N));
        std::fill(picked.begin(), picked.end(), false);
        // Spreads the picks from the nearest to the farthest candidate: 10 candidates and 4 places
        // give step 3 and indices 0, 3, 6, 9. As N exceeds the number of places, the step is above
        // 1 and the rounded indices do not repeat.
        const double step = double(N - 1) / double(maxNumNewFeatures - 1);
        int out = 0;
        for (int j = 0; j < maxNumNewFeatures; ++j) {
            const int idx = int(std::floor(step * j + 0.5));
            picked[uint32_t(idx)] = true;
            first[out++] = sorted[uint32_t(idx)];
        }
        // The candidates not picked follow, so all N records are still there and none appears
        // twice.
        for (int k = 0; k < N; ++k)
            if (!picked[uint32_t(k)]) first[out++] = sorted[uint32_t(k)];
    } else if (method == 3) {
        // The added 1 keeps the quotient below 1, so the drawn offset stays below N - p.
        const double range = double(mRand.maxValue()) + 1.0;
        for (int p = 0; p < N; ++p) {
            const double u = double(mRand()) / range;
            const int r = int(std::floor(double(N - p) * u));
            if (!AR_CHECK(r < N - p)) continue;
            // A shuffle in place that swaps position p with a random one not yet fixed: N = 5, p =
            // 1 and u = 0.6 give r = 2, which swaps entries 1 and 3.
            std::swap(first[p], first[p + r]);
        }
    } else {
        sortByScore(first, first + N);
    }
    stats.timeGN = mTiming.getDurationMilliseconds(true);
    return N;
}

// Collects what the measurement model needs from a ranked record: the kept measurements, their
// covariances, the location in the anchor frame and the offset in the state. On false, input may
// be half filled and must not be used.
bool OutStateFeatureManager::prepareSlidingWindowUpdate(const FeatWeightsOS& selected, int stateIndex, SFType depth,
                                                        const Rig& cams, SlidingWindowInput& input) {
    State& state = mStateManager.getState();
    Mnxn& P = state.P();
    const int n = state.size();
    // Copies the upper triangle of P over the lower one, so code that reads either half sees the
    // same values. This changes the state even if the function later returns false.
    for (int r = 1; r < n; ++r)
        for (int c = 0; c < r; ++c)
            P(size_t(r), size_t(c)) = P(size_t(c), size_t(r));

    if (!AR_CHECK(selected.index >= 0 && uint32_t(selected.index) < mFeatures.size())) return false;
    const OutStateFeature& f = *mFeatures[uint32_t(selected.index)];
    const int beginMeasIndexForUpdate = selected.beginMeasIndex;
    AR_ASSERT(selected.numConstraints + 1 <= 32);
    AR_ASSERT(beginMeasIndexForUpdate >= 0);
    AR_ASSERT(selected.beginMeasIndex >= 0);
    if (beginMeasIndexForUpdate < 0 || selected.beginMeasIndex + selected.numConstraints >= OutStateFeature::MAX_TRAJECTORY)
        return false;

    // Resets the mono flag, state index and lists that an earlier use of the same object may have
    // left.
    input = SlidingWindowInput();
    const uint32_t numCams = selected.validMeasurementIndex.size();
    input.valid.resize(numCams);
    input.meas.resize(numCams);
    input.cov.resize(numCams);
    for (uint32_t c = 0; c < numCams; ++c) {
        input.valid[c].clear();
        input.meas[c].clear();
        input.cov[c].clear();
        for (int k : selected.validMeasurementIndex[c]) {
            if (k == selected.numConstraints) continue;  // the newest position enters only as lastMeasCov
            if (!AR_CHECK(c < f.mUndistortedMeas.size())) return false;
            const uint32_t row = uint32_t(selected.beginMeasIndex + k);
            input.valid[c].push_back(k);
            input.meas[c].push_back(V2(f.mUndistortedMeas[c](row, 0), f.mUndistortedMeas[c](row, 1)));
            input.cov[c].push_back(f.mUndistortedMeasCov[c][row]);
        }
        // Each camera's covariance list ends up one longer than its measurement list, with the
        // newest covariance at the end. With positions 0 to 5 and 5 constraints, there are 5
        // measurements and 6 covariances.
        input.cov[c].push_back(selected.lastMeasCov);
    }
    if (!mParameters->GN.useStereoSlidingWindowUpdate) {
        // One camera only: its lists become the only camera's lists.
        AR::Common::logError("0 && \"Unintentional camera copying here-Fix me\"", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
        const uint32_t m = mParameters->GN.monoSlidingWindowUpdateCameraIndex;
        if (!AR_CHECK(m < numCams && m < cams.size())) return false;
        input.monoRig = cams.selectCameras(cams[m].getCamId());
        input.mono = true;
        // The chosen camera's lists have to move to slot 0 before the resize below cuts off the
        // rest.
        if (m != 0) {
            input.valid[0] = input.valid[m];
            input.meas[0] = input.meas[m];
            input.cov[0] = input.cov[m];
        }
        input.valid.resize(1);
        input.meas.resize(1);
        input.cov.resize(1);
        if (Logger::getInstance().getLevel() > 4) AR_LOG_VERBOSE("[INFO] Using setup function with camera %zu", size_t(m));
    }
    // The Gauss-Newton location is given in its reference camera (the camera
    // of the newest measurement, the right one when only it saw the feature
    // then), at that measurement's window frame. The measurement model takes
    // the point in the rig's reference camera at the anchor frame: taken as it
    // is, a point located in the right camera is off by the baseline and its
    // update pulls the window poses by pixels.
    input.taucNf = selected.taucNf;
    const int refCam = referenceCamera(selected.validMeasurementIndex);
    if (refCam >= 0 && uint32_t(refCam) < cams.size()) {
        // Window frame of the reference measurement: anchor 9 with 5 constraints gives frame 9 for
        // position 5 and frame 8 for position 4.
        const int refWindow =
            selected.lastMeasIdx - selected.numConstraints + selected.validMeasurementIndex[uint32_t(refCam)].back();
        const SE3Pose& toLocal = cams[uint32_t(refCam)].getCamReferenceToLocal();
        // Compared exactly, so a camera that is itself the rig's reference, seen at the anchor
        // frame, keeps its location bit for bit without a detour through the world.
        bool identity = toLocal.translation() == V3(0.0f, 0.0f, 0.0f);
        for (uint32_t r = 0; r < 3; ++r)
            for (uint32_t c = 0; c < 3; ++c)
                identity = identity && toLocal.rotation().matrix()(r, c) == (r == c ? 1.0f : 0.0f);
        if (refWindow != selected.lastMeasIdx || !identity) {
            if (refWindow < 0 || refWindow >= state.numSlidingWindowItems() || selected.lastMeasIdx < 0 ||
                selected.lastMeasIdx >= state.numSlidingWindowItems()) {
                AR_LOG_ERROR("OutStateFeatureManager::prepareSlidingWindowUpdate - window frame %d or anchor %d "
                             "outside the %d window poses",
                             refWindow, selected.lastMeasIdx, state.numSlidingWindowItems());
                return false;
            }
            const V3& t = selected.taucNf;
            const V3 inRef(t[0] / t[2], t[1] / t[2], 1.0f / t[2]);
            // Reference camera at its own window frame to world, then into the rig's reference
            // camera at the anchor frame.
            const V3 p = worldToCamera(state, selected.lastMeasIdx, nullptr) *
                         (worldToCamera(state, refWindow, &cams[uint32_t(refCam)]).inverse() * inRef);
            if (!(p[2] > 0.0f)) {
                AR_LOG_ERROR("OutStateFeatureManager::prepareSlidingWindowUpdate - feature %d lies behind the "
                             "reference camera (depth %f)",
                             f.getId(), double(p[2]));
                return false;
            }
            // Back to ray and inverse depth: (0.4, 0, 2) becomes (0.2, 0, 0.5). The check above
            // guarantees a positive divisor.
            input.taucNf = V3(p[0] / p[2], p[1] / p[2], 1.0f / p[2]);
        }
    }
    // A feature outside the state uses inverse depth in any case; one in the state does so from
    // the configured depth on.
    input.useInverseDepth = stateIndex == -1 || depth >= mParameters->robust.depthParamThreshold;
    if (stateIndex >= 0) {
        const int navSize = state.getOffsets().navStateSize();
        AR_ASSERT(navSize >= MIN_STATE_SIZE);
        // The state is laid out as navigation part, six entries per window frame, then three per
        // feature. With 10 window frames, feature 2 starts 66 entries after the navigation part.
        input.stateIndex = navSize + 3 * stateIndex + 6 * state.numSlidingWindowItems();
    }
    return true;
}

// Builds the measurement from one ranked record and hands it to the EKF, returning the EKF's
// verdict. It needs the feature list unchanged since the ranking. mMeasurement is a reused member,
// so updates have to run one after another.
bool OutStateFeatureManager::slidingWindowUpdate(EkfManager& ekf, const FeatWeightsOS& selected, int stateIndex,
                                                 SFType depth, const Rig& cams) {
    SlidingWindowInput in;
    if (!prepareSlidingWindowUpdate(selected, stateIndex, depth, cams, in)) return false;
    // The window slots follow from the anchor and the newest kept position, so
    // that position must sit right before the anchor; otherwise every slot shifts.
    int maxLast = -1;
    for (const auto& list : in.valid)
        if (!list.empty()) maxLast = std::max(maxLast, list.back());
    if (maxLast != selected.numConstraints - 1) {
        AR_LOG_ERROR("OutStateFeatureManager::slidingWindowUpdate - newest kept position %d is not %d; no update",
                     maxLast, selected.numConstraints - 1);
        return false;
    }
    OutStateFeature& f = *mFeatures[uint32_t(selected.index)];
    const State& state = mStateManager.getState();
    mMeasurement.setup(in.valid, in.taucNf, in.useInverseDepth, selected.lastMeasIdx, in.stateIndex, in.meas,
                       in.cov, state, in.mono ? in.monoRig : cams, ekf.mCurrentGyro, mParameters);
    if (mMeasurement.dimension() == 0) {
        AR_LOG_ERROR("OutStateFeatureManager::slidingWindowUpdate - feature %d gives no constraints; no update",
                     selected.index);
        return false;
    }
    IMeasurement* list[1] = {&mMeasurement};
    const bool ok = ekf.newMeasurementsUpdate(AR::Common::ArrayView<IMeasurement*>(list, 1));
    // Counts attempts, including those the EKF turned down. pruneFeatures() acts on this counter,
    // so a refused feature can be removed as well.
    ++f.mNumSlidingWindowUpdates;
    // A feature that stays on must gather new rows before its next update. With 10 rows the mark
    // becomes 9, and a minimum of 5 then makes it ready again at row 14.
    if (mParameters->Delaylineupdate.keepOutStateFeatTillMap) {
        f.mReadyForUpdate = false;
        f.mReadyForPartialUpdate = false;
        f.mLastUpdateMeasIdx = f.mNumAnchorMeas - 1;
    }
    return ok;
}

// Applies camera to body, then body to world, using the current navigation state and not a pose
// from the window.
V3 OutStateFeatureManager::computeOutOfStateFeatureTsf(const V3& pc) const {
    const auto& nav = mStateManager.getState().getNavStates();
    return makePose(nav.Rsb, nav.Tsb) * (makePose(nav.Ombc, nav.Tbc) * pc);
}

// First-order covariance of the world position, from the uncertainty of the point in the camera
// and of the poses that carry it into the world. pc has to be a point, not a ray with inverse
// depth.
M3x3 OutStateFeatureManager::computeOutOfStateFeatureTsfCovar(const V3& pc, const M3x3& covPc) const {
    const State& state = mStateManager.getState();
    const auto& nav = state.getNavStates();
    const M3x3 Rsb = reorthonormalise(nav.Rsb), Ombc = reorthonormalise(nav.Ombc);
    const V3 pb = Ombc * pc + nav.Tbc;
    // p_s = Rsb Exp(dth) (Ombc Exp(dOm) pc + Tbc + dT) + Tsb + dp
    const M3x3 dTh = Rsb * skew(pb) * -1.0f;
    const M3x3 dOm = Rsb * Ombc * skew(pc) * -1.0f;
    const M3x3 dPc = Rsb * Ombc;
    struct Block {
        int index;
        M3x3 J;
    };
    AR::Common::SmallVector<Block, 4> blocks;
    // Block indices are offsets into P: 3 for the body rotation and 9 for its position, the same
    // places predictFeaturesLambda() reads.
    blocks.push_back({3, dTh});
    blocks.push_back({9, M3x3(AR::Math::IdentityMatrix(3))});
    const bool autocal = mParameters && (mParameters->Autocal.estimateOmbc || mParameters->Autocal.estimateTbc);
    const EKFOffsets& off = state.getOffsets();
    // The extrinsics add uncertainty only if they are being estimated and have a place in the
    // state; a negative offset would index outside P.
    if (autocal && off.Ombc >= 0) blocks.push_back({off.Ombc, dOm});
    if (autocal && off.Tbc >= 0) blocks.push_back({off.Tbc, Rsb});
    const Mnxn& P = state.P();
    // The point's own covariance is added as a separate term, which treats it as uncorrelated with
    // the state.
    M3x3 sigma = dPc * covPc * dPc.T();
    // Runs over all ordered pairs, so the cross terms between blocks enter in both orders: two
    // blocks give 4 terms, four blocks 16. Leaving them out would ignore the correlation between
    // rotation and position.
    for (const Block& a : blocks)
        for (const Block& b : blocks) {
            M3x3 Pab;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    Pab(uint32_t(i), uint32_t(j)) = P(size_t(a.index + i), size_t(b.index + j));
            sigma += a.J * Pab * b.J.T();
        }
    return sigma;
}

} // namespace VIO
