/*
 * Compares the direction of the bias-corrected accelerometer reading, rotated by the navigation
 * state, with a reference gravity direction. setup() computes the innovation and three 3x3
 * Jacobian blocks, so it has to run before the other methods read them. These then either form the
 * covariance products directly or append the same rows to a larger measurement. The column
 * positions 3, 6 and the optional gravity offset must agree in all of them.
 */
#include "Tracker3_5/ConstantGravityMeasurement.h"

#include "VIO/SensorFusionParameters.h"

#include <cmath>

namespace VIO {

namespace {

M3x3 product(const M3x3& a, const M3x3& b) {
    M3x3 c;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) c(i, j) = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j);
    return c;
}

} // namespace

// Returns the first state index of the gravity block, or -1 when the offset is out of range;
// callers then leave that block out.
int ConstantGravityMeasurement::gravityStart(const State& state) {
    const int gamma = EKFOffsets::checkAndReturn(state.getOffsets().Gamma);
    return gamma >= MIN_STATE_SIZE && gamma <= MAX_NAV_STATE_SIZE ? gamma : -1;
}

void ConstantGravityMeasurement::observeNothing() {
    for (int i = 0; i < 3; ++i) mInnovation[i] = 0.0f;
    mH_OmSB = M3x3();
    mH_abias = M3x3();
    mH_gravity = M3x3();
}

void ConstantGravityMeasurement::setup(const State& state, const ThreeDofUpdateInputs& inputs) {
    // Sized before any early return, since observeNothing() writes three elements.
    mInnovation.resize(3);
    AR_ASSERT(mParameters != nullptr);
    const State::NavigationStates& nav = state.getNavStates();
    const V3 e = inputs.accMeas - nav.Abias;
    const V3 w = -(nav.KaInv * e);
    const V3 a = nav.Rsb * w;
    const float aa = AR::Math::sqrLength(a);
    const float rr = AR::Math::sqrLength(inputs.gravityRef);
    if (mParameters == nullptr) {
        observeNothing();
        return;
    }
    // Both vectors are divided by their length below, so a zero or non-finite squared length ends
    // here. The negated comparisons catch NaN as well.
    if (!(aa > 0.0f) || !(rr > 0.0f) || !std::isfinite(aa) || !std::isfinite(rr)) {
        AR_LOG_ERROR("ConstantGravityMeasurement::setup() : no gravity direction (|a|^2 %g, |g_ref|^2 %g); "
                     "the measurement observes nothing",
                     double(aa), double(rr));
        observeNothing();
        return;
    }
    const float gn = mParameters->Pseudomeasurements.gravityNorm;
    const float la = std::sqrt(aa);
    const V3 gHat = inputs.gravityRef * (1.0f / std::sqrt(rr));
    const V3 aHat = a * (1.0f / la);
    // Only directions are compared: a = (0, 0, 2) against a reference of (0, 0, 9.8) gives a zero
    // innovation, although the lengths differ.
    for (int i = 0; i < 3; ++i) mInnovation[i] = gn * (gHat(i) - aHat(i));
    AR_LOG_INFO("Innovation %f,%f,%f", double(mInnovation[0]), double(mInnovation[1]), double(mInnovation[2]));

    // d(a/|a|)/da = (|a|^2 I - a a^T) / |a|^3.
    M3x3 N;
    // For a = (0, 0, 2), aa is 4, la is 2 and inv3 is 1/8, so N is diag(0.5, 0.5, 0): a change
    // along a does not alter its direction.
    const float inv3 = 1.0f / (aa * la);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) N(i, j) = ((i == j ? aa : 0.0f) - a(i) * a(j)) * inv3;
    const M3x3 NR = product(N, nav.Rsb);
    // a(theta) = Rsb Exp(theta) w: da/dtheta = -Rsb [w]x.
    const M3x3 wx(0.0f, -w(2), w(1), w(2), 0.0f, -w(0), -w(1), w(0), 0.0f);
    const M3x3 NRwx = product(NR, wx);
    const M3x3 NRM = product(NR, nav.KaInv);
    // The bias enters a through -KaInv * (accMeas - Abias) with two minus signs that cancel, so
    // its block is positive while the rotation block keeps its minus.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            mH_OmSB(i, j) = -gn * NRwx(i, j);
            mH_abias(i, j) = gn * NRM(i, j);
        }
    mH_gravity = M3x3(AR::Math::IdentityMatrix(3));
}

// Multiplies P by the transposed Jacobian using just its nonzero columns, for every row of the
// state.
void ConstantGravityMeasurement::computePHt(MatView& PHt, const State& state) const {
    state.assertCovIsSymmetric(SymmetryRequired::YES);
    const Mnxn& P = state.P();
    const int gamma = gravityStart(state);
    for (int r = 0; r < state.size(); ++r)
        for (int i = 0; i < 3; ++i) {
            float s = 0.0f;
            // Reads P(3 + k, r) in place of P(r, 3 + k), which is valid because P is asserted to
            // be symmetric.
            for (int k = 0; k < 3; ++k) s += P(3 + k, r) * mH_OmSB(i, k);
            for (int k = 0; k < 3; ++k) s += P(6 + k, r) * mH_abias(i, k);
            if (gamma >= 0)
                for (int k = 0; k < 3; ++k) s += P(gamma + k, r) * mH_gravity(i, k);
            PHt(r, i) = s;
        }
}

// Applies the same sparse Jacobian to the rows of PHt, so PHt must come from computePHt() with the
// same state layout.
void ConstantGravityMeasurement::computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const {
    const int gamma = gravityStart(state);
    for (uint32_t j = 0; j < HPHt.cols(); ++j)
        for (int i = 0; i < 3; ++i) {
            float s = 0.0f;
            for (int k = 0; k < 3; ++k) {
                s += mH_OmSB(i, k) * PHt(3 + k, j) + mH_abias(i, k) * PHt(6 + k, j);
                if (gamma >= 0) s += mH_gravity(i, k) * PHt(gamma + k, j);
            }
            HPHt(i, j) = s;
        }
}

void ConstantGravityMeasurement::computeRobustMeasurementCovariance(MatView& R, const MatView&,
                                                                    const SensorFusionParameters& params) const {
    const uint32_t n = R.rows();
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < n; ++j) R(i, j) = i == j ? params.SimplifiedTracker.gravityUpdateNoiseVar : 0.0f;
}

void ConstantGravityMeasurement::addToMeasurement(Measurement& measurement, const State& state) const {
    AR_ASSERT(mParameters != nullptr);
    if (mParameters == nullptr) return;
    // The row index is taken before the innovations are appended; the Jacobian blocks and the
    // noise block are placed at this row.
    const int r = static_cast<int>(measurement.innovation.size());
    for (int k = 0; k < 3; ++k) measurement.innovation.push_back(mInnovation[k]);
    const int gamma = gravityStart(state);
    const struct {
        const M3x3* H;
        int col;
    } blocks[3] = {{&mH_OmSB, 3}, {&mH_abias, 6}, {&mH_gravity, gamma}};
    for (const auto& b : blocks) {
        if (b.col < 0) continue;
        BlockMatrix::Block& block = measurement.jacobianBlocks.createBlock(r, b.col, 3, 3);
        // Fetched anew after createBlock(), which may have moved the element storage.
        float* d = measurement.jacobianBlocks.data(block);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) d[i * block.stride + j] = (*b.H)(i, j);
    }
    const float variance = mParameters->SimplifiedTracker.gravityUpdateNoiseVar;
    // Captures r and variance by value because the setter is stored and runs later. It writes its
    // own 3x3 diagonal block and leaves the rest of R alone.
    measurement.noiseSetters.push_back([r, variance](MatView& R, const MatView&) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) R(r + i, r + j) = i == j ? variance : 0.0f;
    });
}

} // namespace VIO
