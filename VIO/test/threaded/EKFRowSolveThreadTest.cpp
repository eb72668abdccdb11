// The filter update solves the rows of W = P H^T L^-T on four pool workers that
// claim rows from a shared counter; the update must equal a textbook Kalman
// update in double precision, every row solved exactly once.
#include "DenseProducts.h"

#include "VIO/EKF.h"
#include "VIO/PseudoMeasurements.h"
#include "VIO/SensorFusionParameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace VIO {
namespace {

// The reference update is computed with plain loops on a copy of the prior, and then the filter
// runs once on the same prior. Three rounds with different covariance seeds repeat the comparison.
TEST(EKFRowSolveThreads, PoolUpdateEqualsTextbookUpdate) {
    SensorFusionParameters params;
    StateManager sm;
    sm.setParameters(&params, nullptr);
    EKF ekf(sm);
    ekf.setParameters(&params);
    State& s = sm.getState();
    // The largest state size gives the workers the most rows to share.
    const int n = MAX_STATE_SIZE;
    for (int round = 0; round < 3; ++round) {
        s.initSize(n);
        Testing::randomCovariance(s, 20u + unsigned(round));
        s.getNavStates().Tsb = V3(1, 2, 3);
        s.getNavStates().Vsb = V3(0.3f, -0.1f, 0.2f);
        // Copies of the prior position and velocity, needed because the update corrects the state
        // in place.
        const V3 t0 = s.getNavStates().Tsb, v0 = s.getNavStates().Vsb;
        PositionMeasurement pos;
        pos.setup(V3(1.05f, 1.98f, 3.01f), s, params.Measurementnoise.varZeroPositionNoise);
        ZeroVelocityMeasurement zv;
        zv.setup(s, params.Measurementnoise.varZeroVelocityNoise);
        // Dense H (4 x n), R and the innovation.
        const int m = 4;
        std::vector<double> H(size_t(m) * n, 0.0), nu(m), R(size_t(m) * m, 0.0);
        // Rows 0 to 2 each observe one position component, which sits at index 9 + k of the error
        // state. The comma expression fills the innovation in the same pass.
        for (int k = 0; k < 3; ++k) H[size_t(k) * n + 9 + k] = 1.0, nu[k] = pos.getInnovation()[k];
        // The zero-velocity measurement supplies a single row over the three velocity entries,
        // which start at index 12.
        for (int k = 0; k < 3; ++k) H[size_t(3) * n + 12 + k] = zv.row()(k);
        nu[3] = zv.getInnovation()[0];
        for (int k = 0; k < 3; ++k) R[size_t(k) * m + k] = params.Measurementnoise.varZeroPositionNoise;
        R[size_t(3) * m + 3] = params.Measurementnoise.varZeroVelocityNoise;
        // S starts as a copy of R, so adding H P H^T to it further down gives the complete
        // innovation covariance. P must be copied here, before the filter overwrites the
        // covariance in the state.
        std::vector<double> P(size_t(n) * n), PHt(size_t(n) * m, 0.0), S(R);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) P[size_t(i) * n + j] = s.P()(uint32_t(i), uint32_t(j));
        for (int i = 0; i < n; ++i)
            for (int r = 0; r < m; ++r)
                for (int c = 0; c < n; ++c) PHt[size_t(i) * m + r] += P[size_t(i) * n + c] * H[size_t(r) * n + c];
        for (int r = 0; r < m; ++r)
            for (int q = 0; q < m; ++q)
                for (int c = 0; c < n; ++c) S[size_t(r) * m + q] += H[size_t(r) * n + c] * PHt[size_t(c) * m + q];
        // S^-1 by Gauss-Jordan (4 x 4, SPD).
        std::vector<double> A(S), Si(size_t(m) * m, 0.0);
        for (int i = 0; i < m; ++i) Si[size_t(i) * m + i] = 1.0;
        for (int c = 0; c < m; ++c) {
            // The pivot is saved first because the loop below overwrites that element with 1,
            // after which the later columns would be divided by the wrong number. The factor f is
            // saved for the same reason.
            const double p = A[size_t(c) * m + c];
            for (int j = 0; j < m; ++j) A[size_t(c) * m + j] /= p, Si[size_t(c) * m + j] /= p;
            for (int r = 0; r < m; ++r) {
                if (r == c) continue;
                const double f = A[size_t(r) * m + c];
                for (int j = 0; j < m; ++j) A[size_t(r) * m + j] -= f * A[size_t(c) * m + j], Si[size_t(r) * m + j] -= f * Si[size_t(c) * m + j];
            }
        }
        std::vector<double> K(size_t(n) * m, 0.0);
        for (int i = 0; i < n; ++i)
            for (int r = 0; r < m; ++r)
                for (int q = 0; q < m; ++q) K[size_t(i) * m + r] += PHt[size_t(i) * m + q] * Si[size_t(q) * m + r];

        IMeasurement* list[] = {&pos, &zv};
        ASSERT_TRUE(ekf.updateStateAndCovariance(AR::Common::ArrayView<IMeasurement*>(list, 2)));
        for (int i = 0; i < n; ++i) {
            double dx = 0;
            for (int r = 0; r < m; ++r) dx += K[size_t(i) * m + r] * nu[r];
            // The tolerance grows with the size of the correction, as the filter works in single
            // precision.
            ASSERT_NEAR(ekf.getCorrection()[i], dx, 1e-4 * (1 + std::fabs(dx))) << i;
        }
        EXPECT_NEAR(s.getNavStates().Tsb(0), t0(0) + ekf.getCorrection()[9], 1e-6);
        EXPECT_NEAR(s.getNavStates().Vsb(2), v0(2) + ekf.getCorrection()[14], 1e-6);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double v = P[size_t(i) * n + j];
                // Subtracts K (P H^T)^T, which equals K H P because P is symmetric. Checking every
                // element means that a single row left unsolved is noticed.
                for (int r = 0; r < m; ++r) v -= K[size_t(i) * m + r] * PHt[size_t(j) * m + r];
                ASSERT_NEAR(s.P()(uint32_t(i), uint32_t(j)), v, 2e-5) << i << "," << j;
            }
    }
}

} // namespace
} // namespace VIO
