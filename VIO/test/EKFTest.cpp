/*
 * Checks the Kalman filter's measurement update, covariance propagation and covariance repair, and
 * the LLT factor beneath them, mostly against the same algebra written out densely in double. A
 * test builds a Filter, fills its state with a random covariance or a reset, hands over
 * measurements as a pointer list or one stacked record, and then reads the filter's buffers, state
 * and log. Reference inputs have to be copied out before the filter runs, because updates and
 * propagation change the covariance in place. Random engines have fixed seeds, so adding or
 * reordering draws changes the data of everything drawn later in that test.
 */
#include "VIO/EKF.h"
#include "VIO/PseudoMeasurements.h"
#include "VIO/SensorFusionParameters.h"

#include "LogCapture.h"
#include "KPE/kpeMathVIO.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using VIO::MatView;
using VIO::V3;
using Params = VIO::SensorFusionParameters;
using Dense = std::vector<double>;  // row-major, n x n unless said

// A measurement with dense test blocks: rows r of H on the columns it lists.
class DenseMeasurement : public VIO::IMeasurement {
public:
    // Draws H row by row, with one innovation entry after it per row. R is built rather than
    // drawn: for d = 3 its diagonal is 0.5, 0.6, 0.7 with 0.01 elsewhere, so the diagonal
    // dominates and R is positive definite.
    DenseMeasurement(int d, int n, std::mt19937& rng) : mD(d), mN(n), mH(size_t(d) * n), mR(size_t(d) * d), mNu(d) {
        std::uniform_real_distribution<float> u(-1, 1);
        for (float& h : mH) h = u(rng);
        for (int i = 0; i < d; ++i) {
            mNu[i] = u(rng);
            for (int j = 0; j < d; ++j) mR[size_t(i) * d + j] = i == j ? 0.5f + 0.1f * float(i) : 0.01f;
        }
    }
    int dimension() const override { return mD; }
    // Reads full rows of P and does not lean on symmetry. Column r of the result is P times row r
    // of H.
    void computePHt(MatView& PHt, const VIO::State& s) const override {
        for (int i = 0; i < mN; ++i)
            for (int r = 0; r < mD; ++r) {
                float sum = 0;
                for (int c = 0; c < mN; ++c) sum += s.P()(i, c) * h(r, c);
                PHt(i, r) = sum;
            }
    }
    // The column count comes from PHt, not from mD, so when PHt carries columns of other
    // measurements the cross terms with them are filled too.
    void computeHPHt(MatView& HPHt, const MatView& PHt, const VIO::State&) const override {
        for (int r = 0; r < mD; ++r)
            for (uint32_t j = 0; j < PHt.cols(); ++j) {
                float sum = 0;
                for (int c = 0; c < mN; ++c) sum += h(r, c) * PHt(c, j);
                HPHt(r, j) = sum;
            }
    }
    // Ignores the innovation covariance and the parameters, so no robust weighting changes R and a
    // reference can use r() as it stands.
    void computeRobustMeasurementCovariance(MatView& R, const MatView&, const Params&) const override {
        for (int i = 0; i < mD; ++i)
            for (int j = 0; j < mD; ++j) R(i, j) = mR[size_t(i) * mD + j];
    }
    const VIO::InnovationVector& getInnovation() const override { return mNu; }
    // Adds nothing, so this type only works through the pointer list; a stacked record would get
    // no rows from it.
    void addToMeasurement(VIO::Measurement&, const VIO::State&) const override {}

    float h(int r, int c) const { return mH[size_t(r) * mN + c]; }
    float r(int i, int j) const { return mR[size_t(i) * mD + j]; }

    int mD, mN;
    std::vector<float> mH, mR;
    VIO::InnovationVector mNu;
};

// Owns the parameters, state manager and filter. The filter is built on *sm and both are given the
// address of params, so sm is declared before ekf and is destroyed after it.
struct Filter {
    Params params;
    std::unique_ptr<VIO::StateManager> sm = std::make_unique<VIO::StateManager>();
    std::unique_ptr<VIO::EKF> ekf;
    Filter() { init(); }
    // Call again after changing settings such as Autocal that shape the state. It keeps the state
    // manager but replaces the filter, so the filter's counters start afresh.
    void init() {
        sm->setParameters(&params, nullptr);
        ekf = std::make_unique<VIO::EKF>(*sm);
        ekf->setParameters(&params);
    }
    VIO::State& state() { return sm->getState(); }
};

// Fills P with A A^T / n + 0.5 I, whose eigenvalues are at least 0.5. Entries (i, j) and (j, i)
// add the same products in the same order, so the matrix stays exactly symmetric after rounding to
// float.
void randomSPD(VIO::State& s, int n, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    Dense A(size_t(n) * n);
    for (double& a : A) a = u(rng);
    s.initSize(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = i == j ? 0.5 : 0.0;
            // Dividing by n keeps the diagonal between 0.5 and 1.5 whatever the state size, so
            // fixed absolute tolerances stay meaningful.
            for (int k = 0; k < n; ++k) sum += A[size_t(i) * n + k] * A[size_t(j) * n + k] / n;
            s.P()(i, j) = float(sum);
        }
}

// Compares without tolerance. A NaN off the diagonal also gives false, since NaN differs from
// itself; the diagonal is not looked at.
bool exactlySymmetric(const VIO::State& s) {
    for (int i = 0; i < s.size(); ++i)
        for (int j = 0; j < i; ++j)
            if (s.P()(i, j) != s.P()(j, i)) return false;
    return true;
}

// Solves S X = B (S SPD, m x m; B m x k) by Gaussian elimination in double.
Dense solve(Dense S, Dense B, int m, int k) {
    // No row exchanges are needed because an SPD matrix keeps positive pivots. For S = [2 1; 1 2]
    // and B = [3; 3], f = 0.5 turns the second row into [0 1.5] with right side 1.5.
    for (int c = 0; c < m; ++c) {
        for (int r = c + 1; r < m; ++r) {
            const double f = S[size_t(r) * m + c] / S[size_t(c) * m + c];
            for (int j = c; j < m; ++j) S[size_t(r) * m + j] -= f * S[size_t(c) * m + j];
            for (int j = 0; j < k; ++j) B[size_t(r) * k + j] -= f * B[size_t(c) * k + j];
        }
    }
    // Runs upwards because row c needs the solved rows below it. In the same example the last row
    // gives 1.5 / 1.5 = 1, then the first (3 - 1 * 1) / 2 = 1.
    for (int c = m - 1; c >= 0; --c)
        for (int j = 0; j < k; ++j) {
            double s = B[size_t(c) * k + j];
            for (int i = c + 1; i < m; ++i) s -= S[size_t(c) * m + i] * B[size_t(i) * k + j];
            B[size_t(c) * k + j] = s / S[size_t(c) * m + c];
        }
    return B;
}

// One update against the Joseph form in double, with and without the vector unit.
TEST(EKF, UpdateEqualsTheJosephForm) {
    for (unsigned units : {0u, 2u}) {
        SCOPED_TRACE(units);
        // This setting outlives the filter, so the test puts it back to 0 after the loop.
        nubo_test_set_kpe_units(units);
        {
            float A[1] = {2}, U[1] = {1};
            // A 1 x 1 call probes the switch: the kernel returns 0 exactly when units are enabled.
            // Without this check both passes could run the same code path unnoticed.
            EXPECT_EQ(BlockWiseRankUpdateUpper2_kpe_cxx(A, U, 1, 1, 1, 0, 1, 1, 1) == 0, units > 0);
        }
        Filter f;
        std::mt19937 rng(11);
        const int n = 40, d1 = 3, d2 = 5, m = d1 + d2;
        randomSPD(f.state(), n, rng);
        DenseMeasurement a(d1, n, rng), b(d2, n, rng);
        Dense P(size_t(n) * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) P[size_t(i) * n + j] = f.state().P()(i, j);
        Dense H(size_t(m) * n), R(size_t(m) * m, 0.0), nu(m);
        for (int r = 0; r < m; ++r) {
            const DenseMeasurement& src = r < d1 ? a : b;
            const int rr = r < d1 ? r : r - d1;
            for (int c = 0; c < n; ++c) H[size_t(r) * n + c] = src.h(rr, c);
            nu[r] = src.mNu[rr];
            // r - rr is the first row of the source measurement, which places its R on the
            // diagonal of the stacked one. For r = 5, rr = 2 and the start is 3, so row 2 of b's R
            // lands in columns 3 to 7. The blocks between a and b stay zero.
            for (int c = 0; c < src.mD; ++c) R[size_t(r) * m + (r - rr) + c] = src.r(rr, c);
        }
        // PHt, S, K^T = S^-1 H P
        Dense PHt(size_t(n) * m, 0.0), S(size_t(m) * m, 0.0);
        for (int i = 0; i < n; ++i)
            for (int r = 0; r < m; ++r)
                for (int c = 0; c < n; ++c) PHt[size_t(i) * m + r] += P[size_t(i) * n + c] * H[size_t(r) * n + c];
        for (int r = 0; r < m; ++r)
            for (int q = 0; q < m; ++q) {
                double s = R[size_t(r) * m + q];
                for (int c = 0; c < n; ++c) s += H[size_t(r) * n + c] * PHt[size_t(c) * m + q];
                S[size_t(r) * m + q] = s;
            }
        Dense HP(size_t(m) * n);
        // H P is the transpose of P H^T because P is symmetric, so no further product is needed.
        for (int r = 0; r < m; ++r)
            for (int c = 0; c < n; ++c) HP[size_t(r) * n + c] = PHt[size_t(c) * m + r];
        // Solving S K^T = H P avoids forming an inverse. The gain is kept transposed, hence the
        // swapped indices in the sums that follow.
        const Dense Kt = solve(S, HP, m, n);  // m x n
        Dense dx(n, 0.0);
        for (int i = 0; i < n; ++i)
            for (int r = 0; r < m; ++r) dx[i] += Kt[size_t(r) * n + i] * nu[r];
        // Joseph: (I - K H) P (I - K H)^T + K R K^T
        Dense A(size_t(n) * n);
        // A = I - K H. The Joseph form holds for any gain, so it does not share the cancellation
        // of the shorter P - K H P.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double s = i == j ? 1.0 : 0.0;
                for (int r = 0; r < m; ++r) s -= Kt[size_t(r) * n + i] * H[size_t(r) * n + j];
                A[size_t(i) * n + j] = s;
            }
        Dense AP(size_t(n) * n, 0.0), J(size_t(n) * n, 0.0);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k)
                for (int j = 0; j < n; ++j) AP[size_t(i) * n + j] += A[size_t(i) * n + k] * P[size_t(k) * n + j];
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double s = 0;
                for (int k = 0; k < n; ++k) s += AP[size_t(i) * n + k] * A[size_t(j) * n + k];
                for (int r = 0; r < m; ++r)
                    for (int q = 0; q < m; ++q)
                        s += Kt[size_t(r) * n + i] * R[size_t(r) * m + q] * Kt[size_t(q) * n + j];
                J[size_t(i) * n + j] = s;
            }

        // The order must match the stacking of H above, a first and then b, so b starts at row 3.
        VIO::IMeasurement* list[] = {&a, &b};
        ASSERT_TRUE(f.ekf->updateStateAndCovariance(AR::Common::ArrayView<VIO::IMeasurement*>(list, 2)));
        EXPECT_EQ(f.ekf->getMeasurementRowOffsets()[1], 3u);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(f.ekf->getCorrection()[i], dx[i], 1e-4) << i;
        // ASSERT stops at the first wrong entry; otherwise a broken update would print up to 1600
        // failures.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) ASSERT_NEAR(f.state().P()(i, j), J[size_t(i) * n + j], 2e-5) << i << "," << j;
        EXPECT_TRUE(exactlySymmetric(f.state()));
    }
    nubo_test_set_kpe_units(0);
}

TEST(EKF, RowOffsetsAndEmptyList) {
    Filter f;
    std::mt19937 rng(2);
    randomSPD(f.state(), 40, rng);
    const VIO::Mnxn before = f.state().P();
    // An empty list counts as success and leaves the covariance alone.
    EXPECT_TRUE(f.ekf->updateStateAndCovariance(AR::Common::ArrayView<VIO::IMeasurement*>()));
    EXPECT_EQ(f.state().P()(3, 7), before(3, 7));
    DenseMeasurement a(1, 40, rng), b(3, 40, rng), c(6, 40, rng);
    VIO::IMeasurement* list[] = {&a, &b, &c};
    f.ekf->processMeasurements(AR::Common::ArrayView<VIO::IMeasurement*>(list, 3));
    // One entry more than there are measurements: each is the sum of the dimensions before it, and
    // the last is the total, 1 + 3 + 6 = 10.
    const std::vector<uint32_t> expected{0, 1, 4, 10};
    EXPECT_EQ(f.ekf->getMeasurementRowOffsets(), expected);
    EXPECT_EQ(f.ekf->getInnovation().size(), 10u);
}

// A measurement that observes nothing and has no noise: S = 0.
class NullMeasurement : public DenseMeasurement {
public:
    // The base constructor still draws its numbers, so the random sequence advances as usual. The
    // innovation keeps its random value while H and R become zero.
    NullMeasurement(std::mt19937& rng, int n) : DenseMeasurement(1, n, rng) {
        for (float& h : mH) h = 0;
        mR[0] = 0;
    }
};

TEST(EKF, SingularInnovationCovariance) {
    std::mt19937 rng(4);
    {
        Filter f;
        // Set after construction without another init(), so this relies on the filter reading the
        // parameters through the pointer it was given.
        f.params.EKF.correctInnovationCovariance = false;
        randomSPD(f.state(), 25, rng);
        const VIO::Mnxn before = f.state().P();
        NullMeasurement z(rng, 25);
        VIO::IMeasurement* list[] = {&z};
        LogCapture log(Logger::WARNING);
        EXPECT_FALSE(f.ekf->updateStateAndCovariance(AR::Common::ArrayView<VIO::IMeasurement*>(list, 1)));
        EXPECT_TRUE(log.contains("Meas covariance matrix is not positive definite!"));
        EXPECT_EQ(f.ekf->getPosDefLogging().failedInnovationFactorisations, 1);
        // A refused update must leave the covariance bit for bit as it was, hence the exact
        // comparison.
        for (int i = 0; i < 25; ++i) EXPECT_EQ(f.state().P()(i, i), before(i, i));
    }
    {
        // Regularised once: S = 1e-4 is used and the update goes through.
        Filter f;
        // The correction setting keeps its default here. With H = 0 the gain is 0 / 1e-4 = 0, so
        // success means the update was accepted, not that the state moved.
        randomSPD(f.state(), 25, rng);
        NullMeasurement z(rng, 25);
        VIO::IMeasurement* list[] = {&z};
        LogCapture log(Logger::INFO);
        EXPECT_TRUE(f.ekf->updateStateAndCovariance(AR::Common::ArrayView<VIO::IMeasurement*>(list, 1)));
        EXPECT_TRUE(log.contains("Meas fixing worked = 1"));
        EXPECT_FLOAT_EQ(f.ekf->innovationCovariance(1)(0, 0), 1e-4f);
        EXPECT_EQ(f.ekf->getPosDefLogging().failedInnovationCorrections, 0);
    }
}

TEST(EKF, NegativeDiagonalRepairIsBounded) {
    Filter f;
    std::mt19937 rng(6);
    randomSPD(f.state(), 25, rng);
    LogCapture log(Logger::ERROR);
    // Twice in a row repaired with |v| + 1e-4 on every diagonal entry, the third time refused.
    for (int k = 0; k < 3; ++k) {
        // Set again in each pass, because a successful repair lifts it: -0.0005 + (0.0005 +
        // 0.0001) = 0.0001.
        f.state().P()(7, 7) = -0.0005f;
        // Read in every pass, since the previous repair has already raised this entry by 0.0006.
        const float other = f.state().P()(2, 2);
        const bool ok = f.ekf->enforcePosDefStateCov();
        EXPECT_EQ(ok, k < 2) << k;
        if (k < 2) {
            EXPECT_FLOAT_EQ(f.state().P()(7, 7), -0.0005f + 0.0006f);
            EXPECT_FLOAT_EQ(f.state().P()(2, 2), other + 0.0006f);
        }
    }
    EXPECT_TRUE(log.contains("because this is the 2 consecutive time the diagonal has gone negative"));
    EXPECT_EQ(f.ekf->getPosDefLogging().stateCovarianceRepairs, 2);
    // A clean check resets the run; beyond the limit nothing is repaired.
    f.state().P()(7, 7) = 1;
    // Ends the run of repairs. Otherwise the refusal below could come from the run count instead
    // of the size limit.
    EXPECT_TRUE(f.ekf->enforcePosDefStateCov());
    f.state().P()(7, 7) = -0.01f;
    EXPECT_FALSE(f.ekf->enforcePosDefStateCov());
    EXPECT_EQ(f.state().P()(7, 7), -0.01f);
    EXPECT_TRUE(log.contains("because this exceeds stateRegularizationLimit=0.001000"));
    // -0.01 is both the latest and the lowest value seen, so this does not tell a running minimum
    // from a last value.
    EXPECT_FLOAT_EQ(f.ekf->getPosDefLogging().minStateDiagonal, -0.01f);
}

TEST(EKF, CovariancePropagationEqualsDenseProduct) {
    Filter f;
    // The switches have to be on before init(), which passes the parameters to the state manager
    // and builds a new filter.
    f.params.Autocal.setAll(true);
    f.init();
    std::mt19937 rng(8);
    const int n = 40 + 12 + 9;
    randomSPD(f.state(), n, rng);
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    VIO::PhiMatrix phi(AR::Math::IdentityMatrix(40));
    // Runs before the extra entry is written, so that filling phi cannot overwrite it.
    f.sm->computeStateTransitionMatrix(0.005f, VIO::expRotation(V3(0.1f, 0.2f, 0.3f)), V3(0.5f, 1, 9.8f),
                                       V3(0.3f, -0.2f, 0.1f), phi);
    phi(20, 5) = u(rng);  // an entry outside the usual blocks is honoured too
    VIO::Mnxn Q;
    for (int i = 0; i < n; ++i) Q(i, i) = 1e-3f;
    // Off-diagonal noise is set in pairs to keep Q symmetric. Indices 3 and 4 lie in block 3 to 5,
    // and 12 and 14 in block 12 to 14, the two blocks whose off-diagonal noise is used.
    Q(3, 4) = Q(4, 3) = 1e-4f;
    Q(12, 14) = Q(14, 12) = 2e-4f;
    Q(20, 21) = Q(21, 20) = 5.0f;  // not in a used block: ignored
    Dense full(size_t(n) * n, 0.0), P(size_t(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // phi covers only the first 40 states; the remaining 21 are constant, so their
            // transition is the identity.
            full[size_t(i) * n + j] = i < 40 && j < 40 ? phi(i, j) : (i == j ? 1.0 : 0.0);
            P[size_t(i) * n + j] = f.state().P()(i, j);
        }
    f.ekf->integrateCovariance(phi, Q);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            // Sums Phi P Phi^T directly over both inner indices, about 14 million products for n =
            // 61. P is the copy taken before propagation.
            for (int k = 0; k < n; ++k)
                for (int l = 0; l < n; ++l) s += full[size_t(i) * n + k] * P[size_t(k) * n + l] * full[size_t(j) * n + l];
            // The whole diagonal of Q counts, but off-diagonal noise only inside rows 3 to 5 and
            // 12 to 14. The 5.0 at (20, 21) would exceed the tolerance by far if it leaked in.
            if (i == j || ((i / 3 == 1 || i / 3 == 4) && i / 3 == j / 3 && i < 15)) s += Q(i, j);
            ASSERT_NEAR(f.state().P()(i, j), s, 2e-5) << i << "," << j;
        }
    EXPECT_TRUE(exactlySymmetric(f.state()));
}

// Linear-Gaussian case: no rotation (gyro = WBias), no body force (acc = Abias),
// no accelerometer-bias uncertainty, noisy positions. p, v, g then follow a
// linear model the filter must track exactly like a textbook filter in double.
TEST(EKF, LinearGaussianCaseEqualsTextbookFilter) {
    Filter f;
    // These settings precede init() and the reset, which together give the 18-entry state asserted
    // below.
    f.params.Autocal.setAll(false);
    f.params.Autocal.estimateGravity = true;
    f.params.Initialuncertainty.var0abias = V3();
    f.params.Measurementnoise.varZeroPositionNoise = 1e-3f;
    f.init();
    f.sm->resetStateAndCovariance(VIO::SE3Pose(), V3(0.1f, 0, 0), V3(0, 0, -9.6f), true);
    VIO::State& s = f.state();
    ASSERT_EQ(s.size(), 18);
    // Textbook state x = (p, v, g), 9 x 9 covariance.
    double x[9] = {0, 0, 0, 0.1, 0, 0, 0, 0, -9.6}, P[81] = {};
    // Takes the starting variances from the filter, so both begin alike. In a 9 x 9 row-major
    // array i * 10 is diagonal entry i; the filter keeps p, v, g at 9, 12 and 15.
    for (int i = 0; i < 3; ++i) {
        P[i * 10] = s.P()(9 + i, 9 + i);
        P[(3 + i) * 10] = s.P()(12 + i, 12 + i);
        P[(6 + i) * 10] = s.P()(15 + i, 15 + i);
    }
    const int idx[9] = {9, 10, 11, 12, 13, 14, 15, 16, 17};
    const float dt = 0.01f;
    const double qv = 1e-4, qg = 1e-6, r = 1e-3;
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, std::sqrt(r));
    VIO::Mnxn Q;
    for (int i = 0; i < 3; ++i) Q(12 + i, 12 + i) = float(qv), Q(15 + i, 15 + i) = float(qg);
    VIO::PhiMatrix phi(AR::Math::IdentityMatrix(40));
    VIO::PositionMeasurement pos;
    const V3 wb = s.getNavStates().WBias, ab = s.getNavStates().Abias;
    for (int step = 0; step < 50; ++step) {
        // Propagation with the filter's first-order transition: p += dt v, v += dt g.
        f.sm->computeStateTransitionMatrix(dt, s.getNavStates().Rsb, ab, wb, phi);
        f.ekf->integrateState(dt, ab, wb, false);
        f.ekf->integrateCovariance(phi, Q);
        double F[81] = {};
        for (int i = 0; i < 9; ++i) F[i * 10] = 1;
        // The two couplings are p from v and v from g. The second-order effect of g on p is left
        // out here though the mean below has it, because the filter's transition is first order.
        for (int i = 0; i < 3; ++i) F[i * 9 + 3 + i] = dt, F[(3 + i) * 9 + 6 + i] = dt;
        for (int i = 0; i < 3; ++i) {
            // Position is advanced first because it needs the old velocity. In the first step
            // along z this gives 0.5 * 0.0001 * -9.6 = -0.00048, and only then does the velocity
            // become -0.096.
            x[i] += dt * x[3 + i] + 0.5 * double(dt) * dt * x[6 + i];
            x[3 + i] += dt * x[6 + i];
        }
        double FP[81] = {}, Pn[81] = {};
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j)
                for (int k = 0; k < 9; ++k) FP[i * 9 + j] += F[i * 9 + k] * P[k * 9 + j];
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j)
                for (int k = 0; k < 9; ++k) Pn[i * 9 + j] += FP[i * 9 + k] * F[j * 9 + k];
        // Process noise enters after F P F^T and only on velocity and gravity, like the Q given to
        // the filter.
        for (int i = 0; i < 3; ++i) Pn[(3 + i) * 10] += qv, Pn[(6 + i) * 10] += qg;
        std::copy(Pn, Pn + 81, P);
        // Position update: K = P[:, 0..2] (P_pp + rI)^-1.
        const V3 truth(float(0.1 * dt * (step + 1)), 0.0f, float(-4.8 * std::pow(dt * (step + 1), 2)));
        // C++ leaves open which argument draws its noise first, but both filters receive the same
        // z.
        const V3 z(truth(0) + float(noise(rng)), truth(1) + float(noise(rng)), truth(2) + float(noise(rng)));
        // Takes the propagated state, so it must follow integrateState and be repeated in each
        // step.
        pos.setup(z, s, float(r));
        VIO::IMeasurement* list[] = {&pos};
        ASSERT_TRUE(f.ekf->updateStateAndCovariance(AR::Common::ArrayView<VIO::IMeasurement*>(list, 1)));
        Dense S(9), B(27), innov(3);
        for (int i = 0; i < 3; ++i) {
            innov[i] = double(z(i)) - x[i];
            for (int j = 0; j < 3; ++j) S[i * 3 + j] = P[i * 9 + j] + (i == j ? r : 0);
            // H selects the position, so H P is simply the first three rows of P.
            for (int j = 0; j < 9; ++j) B[i * 9 + j] = P[i * 9 + j];
        }
        const Dense Kt = solve(S, B, 3, 9);
        for (int i = 0; i < 9; ++i)
            for (int k = 0; k < 3; ++k) x[i] += Kt[k * 9 + i] * innov[k];
        // A separate array is needed because the first three rows of P are read for every i and
        // must not change midway.
        double Pu[81];
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j) {
                double v = P[i * 9 + j];
                for (int k = 0; k < 3; ++k) v -= Kt[k * 9 + i] * P[k * 9 + j];
                Pu[i * 9 + j] = v;
            }
        std::copy(Pu, Pu + 81, P);
    }
    const VIO::State::NavigationStates& n = s.getNavStates();
    const V3* vals[3] = {&n.Tsb, &n.Vsb, &n.Gravity};
    // Gravity is seen only through two integrations, and its tolerance is ten times wider: 0.02
    // against 0.002.
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 3; ++i) EXPECT_NEAR((*vals[b])(i), x[3 * b + i], 2e-3 * (b == 2 ? 10 : 1)) << b << i;
    // A relative tolerance of 0.1 percent, plus 1e-7 for entries at or near zero, such as those
    // between different axes.
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
            EXPECT_NEAR(s.P()(idx[i], idx[j]), P[i * 9 + j], 1e-3 * std::fabs(P[i * 9 + j]) + 1e-7) << i << "," << j;
}

} // namespace

namespace {

// The stacked record fills the same P H^T, H P H^T + R inputs and innovation as the list.
TEST(EKF, StackedMeasurementFillsTheSameBuffers) {
    Filter f;
    std::mt19937 rng(12);
    randomSPD(f.state(), 25, rng);
    // Non-zero velocity and a tilted gravity give the velocity and gravity measurements something
    // to report.
    f.state().getNavStates().Vsb = V3(0.3f, -0.4f, 0.1f);
    f.state().getNavStates().Gravity = V3(0.1f, 0, -9.7f);
    VIO::PositionMeasurement pos;
    pos.setup(V3(0.1f, 0.2f, 0.3f), f.state(), f.params.Measurementnoise.varZeroPositionNoise);
    VIO::ZeroVelocityMeasurement zv;
    zv.setup(f.state(), f.params.Measurementnoise.varZeroVelocityNoise);
    VIO::GravityLengthMeasurement gl;
    gl.setup(f.state(), 9.81f, f.params.Measurementnoise.varGravityNoise);
    VIO::IMeasurement* list[] = {&pos, &zv, &gl};
    const int m = 5;
    f.ekf->processMeasurements(AR::Common::ArrayView<VIO::IMeasurement*>(list, 3));
    // Copies are required because the stacked update below writes to the same filter buffers.
    std::vector<float> PHt, S, R, nu;
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < m; ++j) PHt.push_back(f.ekf->PHt(m)(i, j));
    for (int i = 0; i < m; ++i) {
        nu.push_back(f.ekf->getInnovation()[i]);
        // Only the upper triangle is compared, so a difference in the lower one would go unnoticed
        // here.
        for (int j = i; j < m; ++j) S.push_back(f.ekf->innovationCovariance(m)(i, j)), R.push_back(f.ekf->noiseCovariance(m)(i, j));
    }
    VIO::Measurement stacked;
    stacked.jacobianBlocks.reserve(64, 8);
    // processMeasurements only filled buffers, so the records are built from the same state as the
    // list was.
    for (VIO::IMeasurement* meas : list) meas->addToMeasurement(stacked, f.state());
    f.ekf->updateStateAndCovariance(stacked);
    // k walks the saved values in the order they were pushed. S is read after the complete update,
    // so the factorisation has to leave its upper triangle intact.
    size_t k = 0;
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < m; ++j) EXPECT_NEAR(f.ekf->PHt(m)(i, j), PHt[k++], 1e-6f);
    k = 0;
    for (int i = 0; i < m; ++i) {
        EXPECT_EQ(f.ekf->getInnovation()[i], nu[size_t(i)]);
        for (int j = i; j < m; ++j, ++k) {
            EXPECT_NEAR(f.ekf->innovationCovariance(m)(i, j), S[k], 1e-6f) << i << "," << j;
            EXPECT_EQ(f.ekf->noiseCovariance(m)(i, j), R[k]) << i << "," << j;
        }
    }
}

} // namespace

namespace {

// A correction that is not a number is refused: state and covariance stay as they were.
TEST(EKF, NonFiniteInnovationIsRefused) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    for (float bad : {kNaN, kInf}) {
        SCOPED_TRACE(bad);
        Filter f;
        std::mt19937 rng(3);
        randomSPD(f.state(), 25, rng);
        f.state().getNavStates().Tsb = V3(1, 2, 3);
        const VIO::Mnxn before = f.state().P();
        VIO::PositionMeasurement pos;
        // Only the second component is bad, yet the gain spreads it over the other states, so the
        // whole update is refused.
        pos.setup(V3(1.1f, bad, 3), f.state(), f.params.Measurementnoise.varZeroPositionNoise);
        VIO::IMeasurement* list[] = {&pos};
        LogCapture log(Logger::ERROR);
        EXPECT_FALSE(f.ekf->updateStateAndCovariance(AR::Common::ArrayView<VIO::IMeasurement*>(list, 1)));
        EXPECT_TRUE(log.contains("EKF: correction is not finite; update refused"));
        const V3& t = f.state().getNavStates().Tsb;
        EXPECT_EQ(t(0), 1.0f);
        EXPECT_EQ(t(1), 2.0f);
        EXPECT_EQ(t(2), 3.0f);
        for (int i = 0; i < 25; ++i)
            for (int j = 0; j < 25; ++j) ASSERT_EQ(f.state().P()(i, j), before(i, j)) << i << "," << j;
        // The correction reads as zero after a refusal, so a caller using it regardless sees no
        // change.
        for (int i = 0; i < 25; ++i) EXPECT_EQ(f.ekf->getCorrection()[i], 0.0f);
    }
}

} // namespace

namespace {

// A stacked record larger than the filter's buffers is refused, never written past them.
TEST(EKF, OversizedStackedMeasurementIsRefused) {
    Filter f;
    std::mt19937 rng(14);
    randomSPD(f.state(), 25, rng);
    VIO::PositionMeasurement pos;
    pos.setup(V3(0.1f, 0.2f, 0.3f), f.state(), f.params.Measurementnoise.varZeroPositionNoise);
    VIO::Measurement stacked;
    // Room for 60 blocks of 3 x 3, more than the 50 added, so the record itself is not what
    // overflows.
    stacked.jacobianBlocks.reserve(9 * 60, 60);
    for (int k = 0; k < 50; ++k) pos.addToMeasurement(stacked, f.state());  // 150 rows
    LogCapture log(Logger::ERROR);
    f.ekf->updateStateAndCovariance(stacked);
    EXPECT_TRUE(log.contains("EKF: 150 measurement rows exceed 148; update refused"));
    // A refusal leaves the innovation empty, so no rows of a rejected record can be read as
    // current.
    EXPECT_EQ(f.ekf->getInnovation().size(), 0u);
    // A block beyond the state's columns.
    VIO::Measurement outside;
    outside.jacobianBlocks.reserve(9, 1);
    outside.innovation.assign(3, 0.5f);
    // Three columns from 24 would reach column 26, while a state of 25 ends at 24. The rows fit,
    // as the innovation has three entries, so only the columns are at fault.
    outside.jacobianBlocks.createBlock(0, 24, 3, 3);
    f.ekf->updateStateAndCovariance(outside);
    EXPECT_TRUE(log.contains("EKF: Jacobian block at (0, 24) of 3 x 3 lies outside 3 x 25; update refused"));
    EXPECT_EQ(f.ekf->getInnovation().size(), 0u);
}

} // namespace

namespace {

// The factor against its definition L L^T = S, past row 8 where the dot-product kernel takes over,
// and the first non-positive pivot failing it.
TEST(LLT, FactorAndSolveReproduceTheMatrix) {
    const int m = 20;
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> u(-1, 1);
    Dense A(size_t(m) * m);
    for (double& a : A) a = u(rng);
    // Rows are 148 apart although only 20 are used, so entry (i, j) is at i * 148 + j; L is read
    // with the same stride.
    std::vector<float> S(size_t(148) * 148, 0.0f);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            double s = i == j ? 0.1 : 0.0;
            for (int k = 0; k < m; ++k) s += A[size_t(i) * m + k] * A[size_t(j) * m + k];
            S[size_t(i) * 148 + j] = float(s);
        }
    auto llt = std::make_unique<VIO::LLT<float, -1>>();
    ASSERT_TRUE(llt->compute(S.data(), m));
    const float* L = llt->matrixL();
    // The lower triangle is enough because S is symmetric. The sum stops at k = j since L has
    // nothing above its diagonal.
    for (int i = 0; i < m; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0;
            for (int k = 0; k <= j; ++k) s += double(L[i * 148 + k]) * L[j * 148 + k];
            EXPECT_NEAR(s, S[size_t(i) * 148 + j], 2e-5 * (1 + std::fabs(s))) << i << "," << j;
        }
    // L^-1 b: L x = b holds.
    std::vector<float> b(m), x(m);
    // b keeps the right side because solveLower overwrites x in place.
    for (int i = 0; i < m; ++i) b[size_t(i)] = x[size_t(i)] = float(u(rng));
    llt->solveLower(x.data());
    for (int i = 0; i < m; ++i) {
        double s = 0;
        for (int k = 0; k <= i; ++k) s += double(L[i * 148 + k]) * x[size_t(k)];
        EXPECT_NEAR(s, b[size_t(i)], 1e-4) << i;
    }
    // A zero diagonal entry at row 12: that pivot is negative and the factor fails.
    S[size_t(12) * 148 + 12] = 0.0f;
    // By row 12 the squares of the earlier entries of L's row have been subtracted from the zero,
    // which makes the pivot negative.
    EXPECT_FALSE(llt->compute(S.data(), m));
    EXPECT_FALSE(llt->isDecompositionValid());
    // 149 is one more than the 148 rows that S holds, so the size has to be turned down before any
    // entry is read.
    EXPECT_FALSE(llt->compute(S.data(), 149));
}

} // namespace
