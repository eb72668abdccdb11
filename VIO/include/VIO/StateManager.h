// Owner and only writer of the filter state: reset and initialisation,
// propagation of the navigation states over one IMU interval (fourth-order
// Runge-Kutta), the transition matrix of the navigation error block, error
// injection after an update, re-expression in a new space frame, and the
// in-state features and window poses with their covariance rows.
//
// IMU model: u = KgInv (w_m - WBias), w = Ombg u; a = KaInv (a_m - Abias).
// One tracker thread; propagation, transition matrix and injection do not
// allocate.
#pragma once

#include "VIO/State.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"

namespace VIO {

class SensorFusionParameters;

using Vec2Vector = AR::Common::Vector<V2>;
using DepthEstimateVector = AR::Common::Vector<DepthEst>;
using M2x2 = AR::Math::Matrix<float, 2, 2>;
using Cov2Vector = AR::Common::Vector<M2x2>;
using InstateFeatBoolVector = AR::Common::SmallVector<bool, 20>;
using PhiMatrix = AR::Math::Matrix<float, MAX_NAV_STATE_SIZE, MAX_NAV_STATE_SIZE>;
using CovDiagonalView = AR::Math::Vector<float, -1, AR::Math::VectorSlice<MAX_STATE_SIZE + 1>, AR::Math::VectorReference>;

// Rodrigues' formula with the series below 0.01 rad.
M3x3 expRotation(const V3& w);
M3x3 skew(const V3& v);
// Body angular velocity of a gyroscope rate: bias removed, then both calibration matrices.
V3 angularVelocity(const State::NavigationStates& nav, const V3& gyro);

class StateManager {
public:
    using Rig = AR::CV::FullStereoCameraCalibration<float>;

    StateManager() = default;
    virtual ~StateManager() = default;

    virtual void setParameters(const SensorFusionParameters* params, const Rig* rig);
    // From saved navigation states: pose, biases and calibration copied, the
    // diagonal of P from the variances (gravity entries only withGravity).
    virtual void init(const State::NavigationStates& ns, const Vn& variances, const M3x3& Rsb, bool withGravity);
    virtual void init(const V3& Tsb, const M3x3& Rsb);
    virtual State& getState() { return mState; }
    const State& getState() const { return mState; }
    virtual void initGravity(const V3& g);
    virtual void rungeKutta(float dt, const V3& acc, const V3& gyro, bool rotationOnly);
    // gravityGiven: g is the space gravity and R_p is used; otherwise g is an
    // accelerometer reading at rest.
    virtual void resetStateAndCovariance(const SE3Pose& pose, const V3& velocity, const V3& g, bool gravityGiven);
    virtual void setInitialCamMeasurements(const Vec2Vector& points, const DepthEstimateVector& depths,
                                           const Cov2Vector& covariances);
    // point = (x, y, depth); returns the new state size (unchanged when refused).
    virtual int appendNewFeature(const V3& point, float depthStd, const M2x2& cov);
    virtual void deleteFeatures(const InstateFeatBoolVector& keep);
    virtual void setFeature(int index, const V3& feature);
    virtual Mnxn& getFullErrorCovarMatrix(SymmetryRequired) { return mState.P(); }
    virtual CovDiagonalView getErrorCovarDiagonal();
    virtual V3 computeAngularVelocity(const V3& gyro) const;
    // Overwrites only its own blocks of phi; the caller starts it at identity.
    virtual void computeStateTransitionMatrix(float dt, const M3x3& R, const V3& acc, const V3& gyro,
                                              PhiMatrix& phi) const;
    virtual void realignPose(const SE3Pose& T);
    virtual void expandStateVector(const Vn& dx);
    virtual void addSlidingWindowItem() { mState.addSlidingWindowItem(); }
    virtual void deleteOldestSlidingWindowItem() { mState.deleteOldestSlidingWindowItem(); }
    virtual void setFrameTimestamp(ARTimestamp t) { mState.setFrameTimestamp(t); }
    virtual void updateCalibrationCache();

    void enforceRotation();
    void clearState();
    void setZeroVelocity() { mState.getNavStates().Vsb = V3(); }
    // Zero velocity that was never measured: its error decorrelated from the
    // rest of the state, with the given variance on each axis.
    void setUnknownVelocity(float variance);
    // An attitude known to be far off (the filter diverged): its value stays,
    // its error is decorrelated from the rest, with the given variance on each
    // axis, so that the next measurements of gravity or pose set it.
    void setUnknownAttitude(float variance);
    // The attitude, position and velocity errors decorrelated from the rest
    // of the state and from each other, with the given variance on each axis.
    void setNavigationVariances(const V3& attitude, const V3& position, const V3& velocity);
    M3x3 makeGravityAlignedRsb(const V3& g_b, const SO3Pose& R0) const;
    float covDampingFactor() const;

    const SensorFusionParameters* getParameters() const { return mParams; }
    const Rig* getRig() const { return mRig; }

private:
    V3 specificForce(const V3& acc) const;
    // The three error-state entries from start decorrelated, each with variance.
    void forgetErrorBlock(int start, float variance);
    void forgetErrorBlock(int start, const V3& variances);

    State mState;
    const SensorFusionParameters* mParams = nullptr;
    const Rig* mRig = nullptr;
};

} // namespace VIO
