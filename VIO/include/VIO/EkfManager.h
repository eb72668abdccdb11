// The filter as a tracker back-end drives it: when the covariance is
// propagated (by default only on forced calls, over the interval accumulated
// since the last one, with the rotation nearest its middle), the process
// noise, initialisation at bootstrap, after a reset or from a relocalised
// pose, the pseudo-measurements chosen from the device's stillness, and the
// removal of the oldest window pose. Works on the back-end's state manager;
// one tracker thread.
#pragma once

#include "VIO/DebugHelper.h"
#include "VIO/EKF.h"
#include "VIO/HRpose.h"
#include "VIO/InStateFeature.h"
#include "VIO/PoseMeasurement.h"
#include "VIO/PseudoMeasurements.h"
#include "VIO/ResetState.h"
#include "VIO/STATSTATE.h"
#include "VIO/SlidingWindowManager.h"

#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"

#include <memory>

namespace VIO {

using MeasurementList = AR::Common::SmallVector<IMeasurement*, 8>;

class EkfManager {
public:
    struct DebugZeroVelUpdates {
        int frames = 0;
        int zeroVelUpdatesUsed = 0;
        int lowSpeedZeroVelUpdatesSkipped = 0;
        int updatesSkipped = 0;
        void print() const;
    };

    explicit EkfManager(StateManager& stateManager);
    ~EkfManager();
    EkfManager(const EkfManager&) = delete;
    EkfManager& operator=(const EkfManager&) = delete;

    void setParameters(const SensorFusionParameters* params, const StateManager::Rig* rig);

    // Bootstrap or reset from an accelerometer reading at rest (or the saved state).
    void init(ARTimestamp t, ResetState& rs, const V3& accAtRest);
    void initFromRelocatedPose(ARTimestamp t, const V3& T, const M3x3& R, ResetState& rs, bool withGravity);
    void setInitialCamMeasurements(const Vec2Vector& points, const DepthEstimateVector& depths,
                                   const Cov2Vector& covariances) {
        mStateManager.setInitialCamMeasurements(points, depths, covariances);
    }
    bool newMeasurementsUpdate(const AR::Common::ArrayView<IMeasurement*>& measurements);
    bool needZeroVelocityUpdate(STATSTATE s);
    // Zero velocity (and position), constant velocity 1-D, gravity length, in that order.
    void appendPseudoMeasurements(STATSTATE s, MeasurementList& list);
    // False, changing nothing, while a feature is anchored to the oldest window pose or the window is empty.
    bool deleteIMUState(InStateFeatureVector& features);

    void integrateStateAndCovariance(int numWindowItems, float dt, const M3x3& gyroNoise, const M3x3& accelNoise,
                                     bool forceCovariance, bool rotationOnly);
    void createProcessNoiseMatrix_new(float T, const M3x3& R, int numWindowItems, const M3x3& gyroNoise,
                                      const M3x3& accelNoise, Mnxn& Q);
    void createProcessNoiseMatrix(float T, float lastDt, const M3x3& R, int numWindowItems, const M3x3& gyroNoise,
                                  const M3x3& accelNoise, Mnxn& Q);

    void setFrameTimestamp(ARTimestamp t) {
        mStateManager.setFrameTimestamp(t);
        ++mZeroVel.frames;
    }
    void startFrame() { mFrameStartPosition = mState->getNavStates().Tsb; }

    // Written by the sensor processor before each integrateStateAndCovariance.
    V3 mCurrentGyro;
    V3 mCurrentAccel;
    // One-shot request of the constant-velocity-1D pseudo-measurement.
    bool mUseConstantVelocity1D = false;

    EKF& getEKF() { return *mEKF; }
    StateManager& getStateManager() { return mStateManager; }
    const StateManager& getStateManager() const { return mStateManager; }
    SlidingWindowManager& getSlidingWindowManager() { return mWindow; }
    PoseMeasurement& getPoseMeasurement() { return mPose; }
    const AR::Common::Vector<HRpose>& getHistory() const { return mHistory; }
    bool lastUpdateSucceeded() const { return mLastUpdateOk; }
    // The back-end turns a failed update into a reset request and then clears the failure.
    void setLastUpdateSucceeded(bool ok) { mLastUpdateOk = ok; }
    const DebugZeroVelUpdates& getZeroVelStats() const { return mZeroVel; }
    const Mnxn& getProcessNoise() const { return *mQ; }
    const PhiMatrix& getTransitionMatrix() const { return *mPhi; }

private:
    // Q of either form: every factor T of the default form becomes `factor`.
    void fillProcessNoise(float factor, int numWindowItems, const M3x3& R, const M3x3& gyroNoise,
                          const M3x3& accelNoise, Mnxn& Q);
    M3x3 rotationNearMiddle() const;

    AR::Common::Vector<HRpose> mHistory;
    int mSamplesSinceCovariance = 0;
    float mAccumulatedT = 0.0f;
    const SensorFusionParameters* mParams = nullptr;
    bool mLastUpdateOk = true;
    StateManager& mStateManager;
    State* mState;
    std::unique_ptr<EKF> mEKF;
    SlidingWindowManager mWindow;
    DebugHelper mDebugHelper;
    float mNoiseDiagonal[MAX_STATE_SIZE] = {};
    std::unique_ptr<Mnxn> mQ;
    std::unique_ptr<PhiMatrix> mPhi;
    ZeroVelocityMeasurement mZeroVelocity;
    ConstantVelocity1DMeasurement mConstantVelocity1D;
    PositionMeasurement mPosition;
    PoseMeasurement mPose;
    GravityLengthMeasurement mGravityLength;
    V3 mFrameStartPosition;
    float mMaxSquaredSpeed = 0.0f;
    DebugZeroVelUpdates mZeroVel;
};

} // namespace VIO
