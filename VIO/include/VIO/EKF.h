// The error-state Kalman filter's numerics: covariance propagation with the
// navigation block's transition matrix, and updates that never form a gain:
// S = L L^T, z = L^-1 nu, W = P H^T L^-T, dx = W z, P <- P - W W^T. Rows of W
// are solved on a borrowed worker pool, the downdate runs on the vector
// unit's rank update (plain loops when it refuses). Safeguards: one
// regularisation of a non-positive-definite S, noise inflation at low speed,
// bounded repair of negative covariance diagonals, and their statistics.
//
// One tracker thread; buffers are allocated once at construction.
#pragma once

#include "VIO/DebugHelper.h"
#include "VIO/LLT.h"
#include "VIO/Measurement.h"
#include "VIO/StateManager.h"

#include "AR/Common/ArrayView.h"

#include <memory>

namespace VIO {

class SensorFusionParameters;

class EKF {
public:
    struct PosDefLogging {
        int totalUpdates = 0;
        int failedInnovationFactorisations = 0;
        int failedInnovationCorrections = 0;
        int stateCovarianceRepairs = 0;
        float minStateDiagonal = 0.0f;
        int minStateDiagonalIndex = -1;

        void printStats() const;
    };

    explicit EKF(StateManager& stateManager);
    ~EKF();
    EKF(const EKF&) = delete;
    EKF& operator=(const EKF&) = delete;

    void setParameters(const SensorFusionParameters* params) {
        if (params) mParams = params;
    }

    void integrateState(float dt, const V3& acc, const V3& gyro, bool rotationOnly) {
        mStateManager.rungeKutta(dt, acc, gyro, rotationOnly);
    }
    // P <- Phi' P Phi'^T + Q, Phi' = phi on the navigation block and the identity elsewhere.
    void integrateCovariance(const PhiMatrix& phi, const Mnxn& Q);

    // An empty list is a successful update that changes nothing.
    bool updateStateAndCovariance(const AR::Common::ArrayView<IMeasurement*>& measurements);
    // Fills the buffers from a stacked record only (P H^T, H P H^T, R, innovation).
    void updateStateAndCovariance(const Measurement& measurement);

    int processMeasurements(const AR::Common::ArrayView<IMeasurement*>& measurements);
    bool updateStateAndCovarianceInternal();
    void solveLowerMT(int m);
    // False, injecting nothing, when the correction is not finite.
    bool updateDelta(int m);
    void updateStateCov(int m);
    void dampCovarianceAtLowSpeed(int m);
    bool enforcePosDefStateCov();
    bool fixNonPosDefStateCov(float minStateDiagonal, int index);
    void logMatrices();

    const PosDefLogging& getPosDefLogging() const { return mPosDef; }
    const float* getCorrection() const { return mDx; }
    const InnovationVector& getInnovation() const { return mInnovation; }
    const std::vector<uint32_t>& getMeasurementRowOffsets() const { return mRowOffsets; }
    // m x m views of the last update's H P H^T + R and R, n x m of P H^T and W.
    MatView innovationCovariance(int m) { return viewOf(mS.get(), m, m); }
    MatView noiseCovariance(int m) { return viewOf(mR.get(), m, m); }
    MatView PHt(int m) { return viewOf(mPHt.get(), mStateManager.getState().size(), m); }

private:
    void mirrorUpper(float* A, int n);
    // Whether a stack of this many rows fits the work matrices; otherwise logged and the innovation emptied.
    bool rowsFit(size_t rows);

    StateManager& mStateManager;
    const SensorFusionParameters* mParams = nullptr;
    std::unique_ptr<LLT<float, -1>> mLLT;
    InnovationVector mInnovation;
    InnovationVector mZ;
    std::unique_ptr<float[]> mPHt, mS, mW, mR, mTmp;
    float mDx[MAX_STATE_SIZE] = {};
    DebugHelper mDebugHelper;
    std::vector<uint32_t> mRowOffsets;
    std::vector<uint32_t> mDimensions;
    int mConsecutiveRepairs = 0;
    PosDefLogging mPosDef;
};

} // namespace VIO
