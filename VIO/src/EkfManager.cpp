/*
 * Drives the filter over time: it integrates IMU samples into the state, propagates the covariance
 * in larger steps, and adds artificial measurements such as zero velocity to the list for an
 * update. Between covariance steps, mAccumulatedT, mSamplesSinceCovariance and mHistory describe
 * the time not yet covered, and they are reset together. Pseudo-measurements are appended first
 * and take effect when newMeasurementsUpdate() receives the list. setParameters() must come before
 * the other work, as the methods use mParams unchecked.
 */
#include "VIO/EkfManager.h"

#include "VIO/DebugHelper.h"
#include "VIO/SensorFusionParameters.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace VIO {

namespace {
float percent(int a, int b) { return b > 0 ? 100.0f * float(a) / float(b) : 0.0f; }
} // namespace

// mState points into the state manager, so that object must outlive this one and keep its state at
// the same address.
EkfManager::EkfManager(StateManager& stateManager)
    : mStateManager(stateManager),
      mState(&stateManager.getState()),
      mEKF(new EKF(stateManager)),
      mWindow(stateManager),
      mQ(new Mnxn()),
      mPhi(new PhiMatrix(AR::Math::IdentityMatrix(MAX_NAV_STATE_SIZE))) {
    // Room for a frame's worth of samples without growing on the IMU path.
    mHistory.resize(64);
    mHistory.clear();
}

EkfManager::~EkfManager() { mZeroVel.print(); }

void EkfManager::setParameters(const SensorFusionParameters* params, const StateManager::Rig* rig) {
    mParams = params;
    mStateManager.setParameters(params, rig);
    mEKF->setParameters(params);
}

// Without a good saved state, the filter starts from a default pose. With one, it takes over the
// saved pose, or, with resetWithPoseOnly, the saved position and the initial rotation. The pose
// used is written back into rs as the reset origin.
void EkfManager::init(ARTimestamp t, ResetState& rs, const V3& accAtRest) {
    const State::NavigationStates& saved = rs.mSavedNavStates;
    AR_LOG_DEBUG("INIT/RESET count %d t=%f hasGoodResetState=%d Abias %.3f %.3f %.3f WBias %.3f %.3f %.3f Tsb %.3f "
                 "%.3f %.3f",
                 rs.mResetCount + rs.mOtherResetCount, double(t) * 1e-9, rs.hasGoodResetState ? 1 : 0, saved.Abias(0),
                 saved.Abias(1), saved.Abias(2), saved.WBias(0), saved.WBias(1), saved.WBias(2), saved.Tsb(0),
                 saved.Tsb(1), saved.Tsb(2));
    State::NavigationStates& n = mState->getNavStates();
    if (!rs.hasGoodResetState || !mParams->Reset.resetWithPoseOnly) {
        SE3Pose pose;
        // The saved matrix is made orthonormal again first, since the pose is built with
        // NoEnforce.
        if (rs.hasGoodResetState)
            pose = SE3Pose(SO3Pose(reorthonormalise(saved.Rsb), AR::Math::detail::NoEnforce()), saved.Tsb);
        mStateManager.resetStateAndCovariance(pose, V3(), accAtRest, false);
        rs.mResetPosition = n.Tsb;
        rs.mResetRotation = n.Rsb;
    } else {
        mStateManager.init(saved.Tsb, rs.mInitRotation);
        rs.mResetPosition = saved.Tsb;
        rs.mResetRotation = rs.mInitRotation;
    }
    const V3& gravityInState = n.Gravity;
    // A plausibility check that only logs; the initialisation stands even if the length is 9 or
    // less.
    if (!(AR::Math::length(gravityInState) > 9.0f))
        AR::Common::logError("AR::Math::norm(gravityInState) > 9", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    mDebugHelper.logRESET(rs, t);
}

// Resets the filter to a pose found elsewhere. If a good saved state exists, the saved navigation
// states and variances are loaded on top of the reset, so the order of the two steps matters;
// withGravity has an effect only in that case.
void EkfManager::initFromRelocatedPose(ARTimestamp t, const V3& T, const M3x3& R, ResetState& rs, bool withGravity) {
    const SE3Pose pose(SO3Pose(reorthonormalise(R), AR::Math::detail::NoEnforce()), T);
    if (!rs.hasGoodResetState) {
        mStateManager.resetStateAndCovariance(pose, V3(), rs.mSavedGravity, true);
    } else {
        mStateManager.resetStateAndCovariance(pose, V3(), rs.mSavedNavStates.Gravity, true);
        rs.setPose(T, R);
        Vn variances;
        for (size_t i = 0; i < rs.mSavedCovDiag.size() && i < size_t(MAX_STATE_SIZE); ++i)
            variances[i] = rs.mSavedCovDiag[i];
        mStateManager.init(rs.mSavedNavStates, variances, R, withGravity);
    }
    mDebugHelper.logRELOCATE(mState->getNavStates(), t);
}

bool EkfManager::newMeasurementsUpdate(const AR::Common::ArrayView<IMeasurement*>& measurements) {
    mLastUpdateOk = mEKF->updateStateAndCovariance(measurements);
    return mLastUpdateOk;
}

// Has side effects, so call it once per evaluated frame: it raises the peak speed and may count a
// skip. Near standstill asks for an update only if the peak since the last one was high enough.
// With a limit of 0.1, a peak of 0.2 compares 0.04 with 0.01 and gives true. Exact standstill
// needs just a speed other than zero.
bool EkfManager::needZeroVelocityUpdate(STATSTATE s) {
    const auto& pm = mParams->Pseudomeasurements;
    if (!pm.useZeroVelocityUpdate) return false;
    const float v2 = AR::Math::sqrLength(mState->getNavStates().Vsb);
    if (v2 > mMaxSquaredSpeed) mMaxSquaredSpeed = v2;
    if (s == NEAR_STATIONARY) {
        if (mMaxSquaredSpeed > pm.maxSpeedForNearZeroVelocity * pm.maxSpeedForNearZeroVelocity) return true;
        ++mZeroVel.lowSpeedZeroVelUpdatesSkipped;
        return false;
    }
    if (s == EXACTLY_STATIONARY) return v2 > 0.0f;
    return false;
}

// The list receives pointers to members, which the next call sets up anew. The list must therefore
// be used before that, and while this object exists.
void EkfManager::appendPseudoMeasurements(STATSTATE s, MeasurementList& list) {
    const SensorFusionParameters& p = *mParams;
    if (needZeroVelocityUpdate(s)) {
        // Starts a new peak, so that slow drift near standstill does not trigger an update again
        // at once.
        mMaxSquaredSpeed = 0.0f;
        mZeroVelocity.setup(*mState, p.Measurementnoise.varZeroVelocityNoise);
        list.push_back(&mZeroVelocity);
        if (p.Pseudomeasurements.useZeroPositionUpdate) {
            mPosition.setup(mFrameStartPosition, *mState, p.Measurementnoise.varZeroPositionNoise);
            list.push_back(&mPosition);
        }
        ++mZeroVel.zeroVelUpdatesUsed;
    }
    if (p.Reset.useZero1DvelUpdate && mUseConstantVelocity1D) {
        mConstantVelocity1D.setup(*mState, p.Measurementnoise.varZeroVelocity1Dnoise);
        list.push_back(&mConstantVelocity1D);
        // The request holds for one use; it remains pending while useZero1DvelUpdate is off.
        mUseConstantVelocity1D = false;
    }
    // Without a gravity block there is nothing for the length to correct.
    if (p.Pseudomeasurements.useGravityUpdate && mState->getOffsets().Gamma >= 0) {
        mGravityLength.setup(*mState, p.Pseudomeasurements.gravityNorm, p.Measurementnoise.varGravityNoise);
        list.push_back(&mGravityLength);
    }
}

// Removes the window item at index 0 and refuses if a feature is still anchored there. The anchors
// move only after the deletion succeeded: 3 becomes 2, and negative ones stay.
bool EkfManager::deleteIMUState(InStateFeatureVector& features) {
    for (const InStateFeature& f : features)
        if (f.getAnchorIndex() == 0) return false;
    if (!mWindow.deleteIMUState()) return false;
    for (InStateFeature& f : features)
        if (f.getAnchorIndex() > 0) f.setAnchorIndex(f.getAnchorIndex() - 1);
    return true;
}

// Finds the stored rotation closest to the middle of the uncovered time by bisection, which works
// because the stamps increase. With stamps 0.005, 0.010, 0.015 and 0.020 and a half time of 0.010,
// it narrows to the second entry. With one sample or none, the current rotation is used.
M3x3 EkfManager::rotationNearMiddle() const {
    if (mHistory.size() <= 1) return mState->getNavStates().Rsb;
    const double half = double(mAccumulatedT) * 0.5;
    int low = 0, high = int(mHistory.size()) - 1;
    AR_ASSERT(high >= 0);
    while (low < high) {
        const int mid = (low + high) / 2;
        AR_ASSERT(mid < high);
        if (std::fabs(mHistory[uint32_t(mid)].timeStamp - half) >= std::fabs(mHistory[uint32_t(mid + 1)].timeStamp - half))
            low = mid + 1;
        else
            high = mid;
    }
    return mHistory[uint32_t(low)].Rsb.matrix();
}

// Advances the state by one step, after first propagating the covariance if that is due or forced.
// The propagation spans mAccumulatedT, which already includes this step.
void EkfManager::integrateStateAndCovariance(int numWindowItems, float dt, const M3x3& gyroNoise,
                                             const M3x3& accelNoise, bool forceCovariance, bool rotationOnly) {
    // A forced step of no length still propagates the covariance gathered
    // since the last propagation: a camera time that falls on a sample's stamp
    // is reached by the samples themselves, and with the default batching the
    // covariance would otherwise never be propagated at all.
    const bool coversNoTime = forceCovariance && dt == 0.0f && mAccumulatedT > 0.0f;
    if (!(dt > 0.0f) && !coversNoTime) return;
    const float dT = dt;
    AR_ASSERT(dT<1);
    mAccumulatedT += dt;
    const auto& prop = mParams->Propagation;
    // With numCovPropToSkip at 4, four samples are only counted and the fifth propagates.
    const bool due = prop.doSkipOnTime ? mAccumulatedT >= prop.minCovPropDT
                                       : mSamplesSinceCovariance >= prop.numCovPropToSkip;
    // With useUpdatedProp set, only a forced step propagates the covariance.
    if (!forceCovariance && (!due || prop.useUpdatedProp)) {
        ++mSamplesSinceCovariance;
    } else {
        const M3x3 R = rotationNearMiddle();
        if (rotationOnly) mStateManager.enforceRotation();
        const M3x3& Rsb = R;
        AR_ASSERT(AR::Math::isRotationMatrix(Rsb));
        if (prop.useUpdatedProp)
            createProcessNoiseMatrix_new(mAccumulatedT, R, numWindowItems, gyroNoise, accelNoise, *mQ);
        else
            createProcessNoiseMatrix(mAccumulatedT, dt, R, numWindowItems, gyroNoise, accelNoise, *mQ);
        if (!rotationOnly) {
            mStateManager.computeStateTransitionMatrix(mAccumulatedT, R, mCurrentAccel, mCurrentGyro, *mPhi);
            mEKF->integrateCovariance(*mPhi, *mQ);
        }
        mAccumulatedT = 0.0f;
        mSamplesSinceCovariance = 0;
        mHistory.clear();
    }
    if (coversNoTime) return;
    mEKF->integrateState(dt, mCurrentAccel, mCurrentGyro, rotationOnly);
    if (!forceCovariance) {
        HRpose pose;
        const State::NavigationStates& n = mState->getNavStates();
        // Time since the last propagation, so the first entry after an unforced propagation has
        // the stamp 0 and marks the start of the new interval.
        pose.timeStamp = double(mAccumulatedT);
        pose.Rsb = SO3Pose(n.Rsb, AR::Math::detail::NoEnforce());
        pose.Tsb = n.Tsb;
        pose.Vsb = n.Vsb;
        mHistory.push_back(pose);
    }
}

// Fills the diagonal from the configured variances and adds the gyro and accelerometer noise,
// rotated through the calibration matrices, to the blocks at 3 and 12. Q is reused between calls,
// so those blocks are cleared first; other off-diagonal entries are left untouched.
void EkfManager::fillProcessNoise(float factor, int numWindowItems, const M3x3& R, const M3x3& gyroNoise,
                                  const M3x3& accelNoise, Mnxn& Q) {
    const auto& pn = mParams->Processnoise;
    const EKFOffsets& o = mState->getOffsets();
    const int n = mState->size();
    float* q = mNoiseDiagonal;
    std::fill(q, q + MAX_STATE_SIZE, 0.0f);
    // A negative start marks a block that is not part of the state and is skipped; the end is cut
    // off at n.
    auto put = [&](int start, int dim, float variance) {
        for (int i = start; start >= 0 && i < start + dim && i < n; ++i) q[i] = variance * factor;
    };
    put(0, 3, pn.varWBias);
    put(6, 3, pn.varABias);
    put(o.Delta, 1, pn.varDelta);
    put(o.Gamma, 3, pn.varGamma);
    put(o.Kg, 3, pn.varKg);
    put(o.Ka, 3, pn.varKa);
    put(o.Ng, 3, pn.varNg);
    put(o.Na, 3, pn.varNa);
    put(o.Ombg, 3, pn.varOmbg);
    put(o.Ombc, 3, pn.varOmbc);
    put(o.Tbc, 3, pn.varTbc);
    const int nav = o.navStateSize();
    // Window items take six entries each and features the rest. With nav = 24, two items and n =
    // 42, the items fill 24 to 35 and the features 36 to 41.
    for (int k = 0; k < numWindowItems; ++k) {
        put(nav + 6 * k, 3, pn.varAugTsb);
        put(nav + 6 * k + 3, 3, pn.varAugOmsb);
    }
    put(nav + 6 * numWindowItems, n - nav - 6 * numWindowItems, pn.varFeatPos);
    for (int b : {3, 12})
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) Q(b + i, b + j) = 0.0f;
    for (int i = 0; i < n; ++i) Q(i, i) = q[i];
    const State::NavigationStates& ns = mState->getNavStates();
    const M3x3 M = ns.Ombg * ns.KgInv;
    const M3x3 A = R * ns.KaInv;
    const M3x3 G = (M * gyroNoise) * M.T();
    const M3x3 V = (A * accelNoise) * A.T();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Q(3 + i, 3 + j) += factor * G(i, j);
            Q(12 + i, 12 + j) += factor * V(i, j);
        }
}

void EkfManager::createProcessNoiseMatrix_new(float T, const M3x3& R, int numWindowItems, const M3x3& gyroNoise,
                                              const M3x3& accelNoise, Mnxn& Q) {
    fillProcessNoise(T, numWindowItems, R, gyroNoise, accelNoise, Q);
}

// Scales by T^3 / dT1 instead of T: 0.02 and 0.005 give 0.0016. The guard avoids a division by
// zero when a forced propagation has no length of its own.
void EkfManager::createProcessNoiseMatrix(float T, float lastDt, const M3x3& R, int numWindowItems,
                                          const M3x3& gyroNoise, const M3x3& accelNoise, Mnxn& Q) {
    const float dT = T, dT1 = lastDt;
    AR_ASSERT(dT>=0 && dT1 < 1);
    fillProcessNoise(dT1 > 0.0f ? T * T * T / dT1 : 0.0f, numWindowItems, R, gyroNoise, accelNoise, Q);
}

void EkfManager::DebugZeroVelUpdates::print() const {
    if (frames <= 0) return;
    AR_LOG_DEBUG("Zero velocity updates used %d/%d frames (%.2f percent)", zeroVelUpdatesUsed, frames,
                 percent(zeroVelUpdatesUsed, frames));
    AR_LOG_DEBUG("%d/%d updates skipped (%.2f percent)", updatesSkipped, frames, percent(updatesSkipped, frames));
    AR_LOG_DEBUG("%d/%d low-speed ZV updates skipped (%.2f percent)", lowSpeedZeroVelUpdatesSkipped, frames,
                 percent(lowSpeedZeroVelUpdatesSkipped, frames));
}

} // namespace VIO
