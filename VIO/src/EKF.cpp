/*
 * Propagates the covariance of a state vector and corrects state and covariance with measurements.
 * An update first fills the shared buffers mPHt, mS, mR and mInnovation, then
 * updateStateAndCovarianceInternal() factorises S = H P H^T + R = L L^T, solves for mZ and mW,
 * applies the correction and lowers P. These buffers are members reused by successive updates, so
 * the steps depend on their order and one filter cannot run two updates at once. Matrices are
 * row-major with a fixed row length of MAX_STATE_SIZE, and symmetric results are computed in the
 * upper triangle and then mirrored.
 */
#include "VIO/EKF.h"

#include "VIO/DebugHelper.h"
#include "VIO/SensorFusionParameters.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"
#include "KPE/kpeMathVIO.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace VIO {

namespace {

// Element (i, j) lies at i * S_ + j however small the used part is, so a change in state size
// moves no data.
constexpr int S_ = MAX_STATE_SIZE;
constexpr size_t kMatrixFloats = size_t(MAX_STATE_SIZE) * MAX_STATE_SIZE;

// Calls of the periodic statistics, shared by every filter of the process.
std::atomic<unsigned> gStatsCalls{0};

// Returns 0 for an empty total, so the statistics can be printed before a case has occurred.
float percent(int a, int b) { return b > 0 ? 100.0f * float(a) / float(b) : 0.0f; }

} // namespace

// The buffers are allocated once at full size, so updates need no resizing. mTmp has two users
// with different row needs: integrateCovariance() puts one row per navigation state there,
// updateStateCov() up to kRankUpdateMaxK rows; hence the maximum of both.
EKF::EKF(StateManager& stateManager)
    : mStateManager(stateManager),
      mLLT(new LLT<float, -1>()),
      mPHt(new float[kMatrixFloats]()),
      mS(new float[kMatrixFloats]()),
      mW(new float[kMatrixFloats]()),
      mR(new float[kMatrixFloats]()),
      mTmp(new float[size_t(std::max(MAX_NAV_STATE_SIZE, kpeMath::kRankUpdateMaxK)) * MAX_STATE_SIZE]()) {
    mInnovation = InnovationVector(MAX_STATE_SIZE);
    mInnovation = InnovationVector();
    mRowOffsets.reserve(64);
    mDimensions.reserve(64);
}

EKF::~EKF() { mPosDef.printStats(); }

// Copies the strict upper triangle into the lower one. Call it after the upper part is finished;
// anything stored below the diagonal is lost.
void EKF::mirrorUpper(float* A, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) A[j * S_ + i] = A[i * S_ + j];
}

// Computes phi P phi^T + Q in place, where phi differs from identity only in the navigation block.
// So only rows and columns of the navigation states are transformed, and the remaining block of P
// changes by Q alone. Skipping the zeros of phi keeps the cost low.
void EKF::integrateCovariance(const PhiMatrix& phi, const Mnxn& Q) {
    State& state = mStateManager.getState();
    const int N = state.getOffsets().navStateSize();
    const int n = state.size();
    float* P = &state.P()(0, 0);
    // Non-zero columns of each navigation row of phi: most rows are unit rows.
    int nz[MAX_NAV_STATE_SIZE][MAX_NAV_STATE_SIZE];
    int nnz[MAX_NAV_STATE_SIZE];
    for (int i = 0; i < N; ++i) {
        nnz[i] = 0;
        for (int k = 0; k < N; ++k)
            if (phi(i, k) != 0.0f) nz[i][nnz[i]++] = k;
    }
    // T = phi P[0..N, 0..n)
    float* T = mTmp.get();
    for (int i = 0; i < N; ++i) {
        float* Ti = T + i * S_;
        // A row of phi that is a plain unit row leaves its row of P unchanged, so a copy replaces
        // the multiplication.
        if (nnz[i] == 1 && nz[i][0] == i && phi(i, i) == 1.0f) {
            std::memcpy(Ti, P + i * S_, sizeof(float) * size_t(n));
            continue;
        }
        for (int j = 0; j < n; ++j) Ti[j] = 0.0f;
        for (int a = 0; a < nnz[i]; ++a) {
            const int k = nz[i][a];
            const float f = phi(i, k);
            const float* Pk = P + k * S_;
            for (int j = 0; j < n; ++j) Ti[j] += f * Pk[j];
        }
    }
    // Upper triangle: the navigation block T phi^T, the cross block T.
    for (int i = 0; i < N; ++i) {
        const float* Ti = T + i * S_;
        float* Pi = P + i * S_;
        for (int j = i; j < N; ++j) {
            float s = 0.0f;
            for (int a = 0; a < nnz[j]; ++a) s += Ti[nz[j][a]] * phi(j, nz[j][a]);
            Pi[j] = s;
        }
        for (int j = N; j < n; ++j) Pi[j] = Ti[j];
    }
    for (int i = 0; i < n; ++i) P[i * S_ + i] += Q(i, i);
    // Off-diagonal noise is read only inside the 3x3 blocks at 3 and 12, the two that
    // EkfManager::fillProcessNoise() fills. A correlation placed elsewhere in Q would have no
    // effect.
    for (int b : {3, 12})
        for (int i = b; i < b + 3; ++i)
            for (int j = i + 1; j < b + 3; ++j) P[i * S_ + j] += Q(i, j);
    mirrorUpper(P, n);
}

// An empty list counts as success and changes nothing. If the rows do not fit,
// processMeasurements() returns 0 with an empty innovation, the sizes still agree, and the
// internal step then returns false.
bool EKF::updateStateAndCovariance(const AR::Common::ArrayView<IMeasurement*>& measurements) {
    if (measurements.size() == 0) return true;
    const int nMeas = processMeasurements(measurements);
    if (nMeas != int(mInnovation.size()))
        AR::Common::logError("nMeas == mInnovation.size()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return updateStateAndCovarianceInternal();
}

// Stacks the measurements into one system and returns its number of rows, or 0 if they exceed the
// buffers. The separate loops are needed: computeHPHt() receives the P H^T columns of the whole
// stack, and the noise step reads the finished diagonal blocks of H P H^T.
int EKF::processMeasurements(const AR::Common::ArrayView<IMeasurement*>& measurements) {
    if (measurements.size() == 0)
        AR::Common::logError("!measurements.empty()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    const State& state = mStateManager.getState();
    const int n = state.size();
    // Offsets are running sums with a leading zero: dimensions 2, 3 and 1 give 0, 2, 5 and 6.
    mRowOffsets.assign(1, 0);
    mDimensions.clear();
    int innovationDimension = 0;
    for (uint32_t k = 0; k < measurements.size(); ++k) {
        IMeasurement* m = measurements[k];
        const int d = m->dimension();
        AR_ASSERT(m->dimension() > 0);
        mDimensions.push_back(uint32_t(std::max(d, 0)));
        innovationDimension += std::max(d, 0);
        mRowOffsets.push_back(uint32_t(innovationDimension));
    }
    AR_ASSERT(innovationDimension > 0);
    if (!rowsFit(innovationDimension)) return 0;
    const int m = innovationDimension;
    MatView PHtAll = viewOf(mPHt.get(), n, m);
    for (uint32_t k = 0; k < measurements.size(); ++k) {
        // The offset moves along a row here, because a measurement owns columns of P H^T; in mS
        // below it owns rows, hence the factor S_.
        MatView PHt = viewOf(mPHt.get() + mRowOffsets[k], n, int(mDimensions[k]));
        measurements[k]->computePHt(PHt, state);
    }
    for (uint32_t k = 0; k < measurements.size(); ++k) {
        MatView HPHt = viewOf(mS.get() + mRowOffsets[k] * S_, int(mDimensions[k]), m);
        measurements[k]->computeHPHt(HPHt, PHtAll, state);
        if (HPHt.data() != mS.get() + mRowOffsets[k] * S_)  // handed back a view: copy its rows
            for (uint32_t r = 0; r < HPHt.rows(); ++r)
                for (int j = 0; j < m; ++j) mS[(mRowOffsets[k] + r) * S_ + j] = HPHt(r, j);
    }
    for (uint32_t k = 0; k < measurements.size(); ++k) {
        const uint32_t r = mRowOffsets[k], d = mDimensions[k];
        // The measurement's own diagonal blocks of H P H^T and R.
        MatView HPHt = viewOf(mS.get() + r * S_ + r, int(d), int(d));
        MatView R = viewOf(mR.get() + r * S_ + r, int(d), int(d));
        measurements[k]->computeRobustMeasurementCovariance(R, HPHt, *mParams);
        // Different measurements are taken as uncorrelated. Zeroing to the right of the block is
        // enough, since only the upper triangle of mR is added to S.
        for (uint32_t i = r; i < r + d; ++i)
            for (int j = int(r + d); j < m; ++j) mR[i * S_ + j] = 0.0f;
    }
    mInnovation = InnovationVector(uint32_t(m));
    for (uint32_t k = 0; k < measurements.size(); ++k) {
        const InnovationVector& nu = measurements[k]->getInnovation();
        for (uint32_t i = 0; i < mDimensions[k] && i < nu.size(); ++i) mInnovation[mRowOffsets[k] + i] = nu[i];
    }
    return m;
}

// Prepares the same buffers from sparse Jacobian blocks instead of measurement objects. It stops
// after filling them; state and covariance change only when updateStateAndCovarianceInternal()
// runs on the result.
void EKF::updateStateAndCovariance(const Measurement& measurement) {
    AR_ASSERT(measurement.innovation.size() > 0);
    const State& state = mStateManager.getState();
    const int n = state.size();
    if (!rowsFit(measurement.innovation.size())) return;
    const int m = int(measurement.innovation.size());
    // The blocks are checked before a buffer is written, because their positions are used directly
    // as indices. A refusal empties mInnovation, which makes a following internal update return
    // false instead of reusing old data.
    for (const BlockMatrix::Block& b : measurement.jacobianBlocks.blocks())
        if (b.row < 0 || b.col < 0 || b.rows < 0 || b.cols < 0 || b.row + b.rows > m || b.col + b.cols > n) {
            AR_LOG_ERROR("EKF: Jacobian block at (%d, %d) of %d x %d lies outside %d x %d; update refused", b.row,
                         b.col, b.rows, b.cols, m, n);
            mInnovation = InnovationVector();
            return;
        }
    MatView PHt = viewOf(mPHt.get(), n, m);
    MatView P = covarianceView(state);
    computePHt(PHt, measurement.jacobianBlocks, P);
    // H P H^T from the blocks: S[r..][:] += B PHt[c..][:]
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) mS[i * S_ + j] = 0.0f;
    for (const BlockMatrix::Block& b : measurement.jacobianBlocks.blocks()) {
        const float* B = measurement.jacobianBlocks.data(b);
        for (int r = 0; r < b.rows && b.row + r < m; ++r)
            for (int j = 0; j < m; ++j) {
                float s = 0.0f;
                for (int c = 0; c < b.cols; ++c) s += B[r * b.stride + c] * PHt(b.col + c, j);
                mS[(b.row + r) * S_ + j] += s;
            }
    }
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) mR[i * S_ + j] = 0.0f;
    MatView R = viewOf(mR.get(), m, m);
    const MatView HPHt = viewOf(mS.get(), m, m);
    // The setters run in list order on the same R, so a later one sees what earlier ones wrote.
    // HPHt does not contain R at this point.
    for (const Measurement::NoiseSetter& set : measurement.noiseSetters) set(R, HPHt);
    mInnovation = InnovationVector(uint32_t(m));
    for (int i = 0; i < m; ++i) mInnovation[i] = measurement.innovation[size_t(i)];
}

// Compares as size_t, before callers narrow the count to int. Emptying mInnovation on refusal
// keeps an earlier innovation from being applied again.
bool EKF::rowsFit(size_t rows) {
    if (rows <= size_t(MAX_STATE_SIZE)) return true;
    AR_LOG_ERROR("EKF: %d measurement rows exceed %d; update refused", int(std::min<size_t>(rows, INT32_MAX)),
                 MAX_STATE_SIZE);
    mInnovation = InnovationVector();
    return false;
}

// Scales the measurement noise, not P: a factor above 1 makes the update trust the measurements
// less. It has to run before mR is added to S.
void EKF::dampCovarianceAtLowSpeed(int m) {
    const float f = mStateManager.covDampingFactor();
    if (f == 1.0f) return;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) mR[i * S_ + j] *= f;
}

// Carries out the update on the prepared buffers. Up to and including updateDelta(), a false
// result means that state and covariance were left alone. A false from enforcePosDefStateCov()
// comes after both have been changed, so callers cannot read it as "nothing happened".
bool EKF::updateStateAndCovarianceInternal() {
    const int m = int(mInnovation.size());
    if (m == 0) return false;
    dampCovarianceAtLowSpeed(m);
    float* S = mS.get();
    for (int i = 0; i < m; ++i)
        for (int j = i; j < m; ++j) S[i * S_ + j] += mR[i * S_ + j];
    mirrorUpper(S, m);
    ++mPosDef.totalUpdates;
    if (!mLLT->compute(S, m)) {
        ++mPosDef.failedInnovationFactorisations;
        bool fixed = false;
        if (mParams->EKF.correctInnovationCovariance) {
            // Raising the diagonal shifts the eigenvalues of S up by the same amount, which can
            // make a slightly indefinite matrix factorisable. It acts like additional measurement
            // noise and so weakens the correction a little. There is one attempt only.
            for (int i = 0; i < m; ++i) S[i * S_ + i] += mParams->EKF.regularizationFactor;
            AR_LOG_INFO("Innovation Covariance fixing with regularization factor = %f", mParams->EKF.regularizationFactor);
            fixed = mLLT->compute(S, m);
            AR_LOG_INFO("Meas fixing worked = %d", fixed ? 1 : 0);
            if (!fixed) ++mPosDef.failedInnovationCorrections;
        }
        if (!fixed) {
            AR_LOG_WARNING("Meas covariance matrix is not positive definite!");
            return false;
        }
    }
    solveLowerMT(m);
    if (!updateDelta(m)) return false;
    updateStateCov(m);
    return enforcePosDefStateCov();
}

// Solves L z = innovation and, for each state row, L w = b with b from P H^T. Then W z equals P
// H^T S^-1 times the innovation, and W W^T is the reduction of P, so no inverse of S is formed.
void EKF::solveLowerMT(int m) {
    mZ = InnovationVector(uint32_t(m));
    for (int i = 0; i < m; ++i) mZ[i] = mInnovation[i];
    mLLT->solveLower(&mZ[0]);
    const int n = mStateManager.getState().size();
    const float* L = mLLT->matrixL();
    const float* PHt = mPHt.get();
    float* W = mW.get();
    std::atomic<int> nextRow{0};
    // Each worker claims rows until none is left; rows of W are disjoint.
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned) {
            for (int i = nextRow.fetch_add(1); i < n; i = nextRow.fetch_add(1)) {
                const float* b = PHt + i * S_;
                float* w = W + i * S_;
                // Forward substitution, where w[j] needs the entries before it. With L rows (2, 0)
                // and (1, 3) and b = (4, 11), w[0] is 2 and w[1] is (11 - 1 * 2) / 3 = 3.
                for (int j = 0; j < m; ++j) {
                    const float* Lj = L + j * S_;
                    float s = b[j];
                    for (int k = 0; k < j; ++k) s -= Lj[k] * w[k];
                    w[j] = s / Lj[j];
                }
            }
        },
        4u, AR::Common::WORKERPOOL_MULTI_THREADED);
}

// Forms the correction as W z and hands it to the state manager. Entries past the current state
// size stay zero, so the full-length vector carries no leftovers from a larger state.
bool EKF::updateDelta(int m) {
    const int n = mStateManager.getState().size();
    std::fill(mDx, mDx + MAX_STATE_SIZE, 0.0f);
    bool finite = true;
    for (int i = 0; i < n; ++i) {
        const float* w = mW.get() + i * S_;
        float s = 0.0f;
        for (int k = 0; k < m; ++k) s += w[k] * mZ[k];
        mDx[i] = s;
        finite = finite && std::isfinite(s);
    }
    // A non-finite innovation or gain passes the factorisation and would put NaN
    // into the state; refused before the downdate, the covariance stays too.
    if (!finite) {
        std::fill(mDx, mDx + MAX_STATE_SIZE, 0.0f);
        AR_LOG_ERROR("EKF: correction is not finite; update refused");
        return false;
    }
    Vn dx;
    for (int i = 0; i < MAX_STATE_SIZE; ++i) dx[i] = mDx[i];
    mStateManager.expandStateVector(dx);
    if (mParams->Logging.level >= 5 && AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO) {
        AR_LOG_INFO("Pose update: dR = [%3.15f, %3.15f, %3.15f] dT = [%3.15f, %3.15f, %3.15f]", mDx[3], mDx[4], mDx[5],
                    mDx[9], mDx[10], mDx[11]);
        const int ombc = mStateManager.getState().getOffsets().Ombc;
        if (mParams->Autocal.estimateOmbc && ombc >= 0)
            AR_LOG_INFO("Pose update: dOmbc = [%3.15f, %3.15f, %3.15f] ", mDx[ombc], mDx[ombc + 1], mDx[ombc + 2]);
    }
    return true;
}

// Subtracts W W^T from P. The product is a sum over columns of W, so it can be applied in
// portions: with a limit of 8 and m = 20, the portions are 8, 8 and 4 columns.
void EKF::updateStateCov(int m) {
    const int n = mStateManager.getState().size();
    float* P = &mStateManager.getState().P()(0, 0);
    float* W = mW.get();
    // The vector kernel takes at most kRankUpdateMaxK columns at a time.
    for (int k0 = 0; k0 < m; k0 += kpeMath::kRankUpdateMaxK) {
        const int K = std::min(kpeMath::kRankUpdateMaxK, m - k0);
        // A result of 0 means the kernel did the work. The loops below then apply the whole
        // portion themselves, which assumes that a kernel returning another value has left P
        // unchanged.
        if (BlockWiseRankUpdateUpper2_kpe_cxx(P, W + k0, n, n, S_, 0, n, K, S_) == 0) continue;
        // Plain loops, as row updates P[i][j..] -= W[i][k] W[j][k] over k so that the inner loop
        // runs along a row; the columns of W are first laid out as rows of mTmp.
        float* Wt = mTmp.get();
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < n; ++j) Wt[k * S_ + j] = W[j * S_ + k0 + k];
        for (int i = 0; i < n; ++i) {
            float* __restrict Pi = P + i * S_;
            for (int k = 0; k < K; ++k) {
                const float a = Wt[k * S_ + i];
                const float* __restrict wk = Wt + k * S_;
                for (int j = i; j < n; ++j) Pi[j] -= a * wk[j];
            }
        }
    }
    mirrorUpper(P, n);
}

// Rounding in the subtraction can push a variance below zero. This finds the most negative
// diagonal entry: for -0.001 and -0.003 it passes on -0.003. An update without a negative entry
// ends the run of consecutive repairs.
bool EKF::enforcePosDefStateCov() {
    const State& state = mStateManager.getState();
    const int n = state.size();
    float v = 0.0f;
    int index = -1;
    for (int i = 0; i < n; ++i) {
        const float d = state.P()(i, i);
        if (d < 0.0f) {
            AR_LOG_INFO("ERR: Covariance became negative in diag %d = %.9f", i, d);
            if (d < v) {
                v = d;
                index = i;
            }
        }
    }
    bool result = true;
    if (v < 0.0f) {
        result = fixNonPosDefStateCov(v, index);
    } else {
        mConsecutiveRepairs = 0;
    }
    logMatrices();
    return result;
}

// Lifts the diagonal if the settings allow it, and otherwise returns false with P as it is. The
// lowest value is recorded first, so the statistics also cover refused repairs.
bool EKF::fixNonPosDefStateCov(float minStateDiagonal, int index) {
    if (minStateDiagonal < mPosDef.minStateDiagonal) {
        mPosDef.minStateDiagonal = minStateDiagonal;
        mPosDef.minStateDiagonalIndex = index;
    }
    const auto& e = mParams->EKF;
    if (!e.correctStateCovariance) {
        AR_LOG_ERROR("Not fixing covariance with minStateDiagonal %f because correctStateCovariance is off",
                     minStateDiagonal);
        return false;
    }
    if (minStateDiagonal < -e.stateRegularizationLimit) {
        AR_LOG_ERROR("Not fixing covariance with minStateDiagonal %f because this exceeds stateRegularizationLimit=%f",
                     minStateDiagonal, e.stateRegularizationLimit);
        return false;
    }
    // The counter holds the repairs already made in a row. With a limit of 2, the counts 0, 1 and
    // 2 pass and 3 is refused; refusals go on until an update without a negative diagonal resets
    // it.
    if (mConsecutiveRepairs > e.maxConsecutiveRegularizations) {
        AR_LOG_ERROR("Not fixing covariance with minStateDiagonal %f because this is the %d consecutive time the "
                     "diagonal has gone negative",
                     minStateDiagonal, mConsecutiveRepairs);
        return false;
    }
    // The same amount goes on every diagonal entry, sized by the worst one: -0.002 with a factor
    // of 0.001 gives 0.003, which brings that entry to 0.001.
    const float r = std::fabs(minStateDiagonal) + e.regularizationFactor;
    State& state = mStateManager.getState();
    for (int i = 0; i < state.size(); ++i) state.P()(i, i) += r;
    AR_LOG_ERROR("State Covariance fixing with regularization factor = %f. minStateDiagonal %f at (%d, %d)", r,
                 minStateDiagonal, index, index);
    ++mPosDef.stateCovarianceRepairs;
    ++mConsecutiveRepairs;
    return true;
}

void EKF::logMatrices() {
    const State& state = mStateManager.getState();
    if (mParams->Logging.level >= 4) {
        mDebugHelper.logStateAndCovarianceDiag(state, state.getFrameTimestamp(), false);
        mDebugHelper.logCorrection(mDx, size_t(state.getOffsets().navStateSize()), state.getFrameTimestamp(), false, 0);
    }
    // The counter is shared between filters, so one call in 300 over the whole process prints,
    // with the figures of whichever filter made it. It advances only while validateOnline is set.
    if (mParams->Logging.validateOnline && gStatsCalls.fetch_add(1) % 300 == 0) mPosDef.printStats();
}

void EKF::PosDefLogging::printStats() const {
    if (totalUpdates == 0) return;
    AR_LOG_DEBUG("Solve innovation covariance failed %d/%d (%.2f percent) times", failedInnovationFactorisations,
                 totalUpdates, percent(failedInnovationFactorisations, totalUpdates));
    if (failedInnovationFactorisations > 0)
        AR_LOG_DEBUG("Correct innovation covariance failed %d/%d (%.2f percent) times", failedInnovationCorrections,
                     failedInnovationFactorisations,
                     percent(failedInnovationCorrections, failedInnovationFactorisations));
    // Updates abandoned after a failed correction did not get as far as the state covariance, so
    // they are left out of the base.
    const int denominator = totalUpdates - failedInnovationCorrections;
    AR_LOG_DEBUG("State covariance corrected %d/%d (%.2f percent) times", stateCovarianceRepairs, denominator,
                 percent(stateCovarianceRepairs, denominator));
    // The index stays below zero until a negative diagonal was recorded.
    if (minStateDiagonalIndex >= 0)
        AR_LOG_DEBUG("Min state covariance diagonal %f at (%d, %d)", minStateDiagonal, minStateDiagonalIndex,
                     minStateDiagonalIndex);
}

} // namespace VIO
