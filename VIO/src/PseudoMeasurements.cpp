/*
 * Builds pseudo-measurements for the filter: constraints such as zero velocity or a known gravity
 * length, expressed as a Jacobian, an innovation and a noise. setup() must run first, because the
 * other methods read what it stores. A measurement then goes one of two ways: computePHt(),
 * computeHPHt() and computeRobustMeasurementCovariance() for an update of its own, or
 * addToMeasurement() to append rows to a shared batch. The single-row kinds share one
 * implementation and differ in their row and state block.
 */
#include "VIO/PseudoMeasurements.h"

#include "VIO/SensorFusionParameters.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace VIO {

// Reads rows b to b+2 of P where the product needs columns, which is right only while P is
// symmetric, hence the assertion. A negative b means the block is not in the state and gives
// zeros.
void SingleRowMeasurement::computePHt(MatView& PHt, const State& state) const {
    state.assertCovIsSymmetric(SymmetryRequired::YES);
    const int b = blockStart(state);
    const Mnxn& P = state.P();
    for (int i = 0; i < state.size(); ++i)
        PHt(i, 0) = b < 0 ? 0.0f : P(b, i) * mRow(0) + P(b + 1, i) * mRow(1) + P(b + 2, i) * mRow(2);
}

void SingleRowMeasurement::computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const {
    const int b = blockStart(state);
    for (uint32_t j = 0; j < PHt.cols(); ++j)
        HPHt(0, j) = b < 0 ? 0.0f : mRow(0) * PHt(b, j) + mRow(1) * PHt(b + 1, j) + mRow(2) * PHt(b + 2, j);
}

void SingleRowMeasurement::addToMeasurement(Measurement& measurement, const State& state) const {
    // Taken before the push, so r is the index of the row being added.
    const int r = static_cast<int>(measurement.innovation.size());
    measurement.innovation.push_back(mInnovation[0]);
    const int b = blockStart(state);
    if (b >= 0) {
        BlockMatrix::Block& block = measurement.jacobianBlocks.createBlock(r, b, 1, 3);
        float* d = measurement.jacobianBlocks.data(block);
        for (int k = 0; k < 3; ++k) d[k] = mRow(k);
    }
    const float variance = mNoise;
    // The setter runs after this call, so it holds copies of r and the variance.
    measurement.noiseSetters.push_back([r, variance](MatView& R, const MatView&) { R(r, r) = variance; });
}

// The row is v/|v| and the innovation 0 - |v|: v = (3, 0, 4) gives (0.6, 0, 0.8) and -5.
void ZeroVelocityMeasurement::setup(const State& state, float noise) {
    const V3& v = state.getNavStates().Vsb;
    const float vv = AR::Math::sqrLength(v);
    mNoise = noise;
    const float inverse = 1.0f / vv;
    // A tiny positive vv can still have an infinite reciprocal, so both are tested.
    if (vv > 0.0f && std::isfinite(inverse)) {
        mRow = v * std::sqrt(inverse);
        mInnovation[0] = -std::sqrt(vv);
        return;
    }
    // v.v underflows (or v is zero): the direction from v scaled to its largest component.
    const float largest = std::max(std::fabs(v(0)), std::max(std::fabs(v(1)), std::fabs(v(2))));
    // At rest no direction exists; a zero row and innovation leave the state as it is.
    if (!(largest > 0.0f)) {
        mRow = V3();
        mInnovation[0] = 0.0f;
        return;
    }
    // For v = (3e-25, 0, 4e-25) the squares underflow, but u = (0.75, 0, 1) has length 1.25,
    // giving the row (0.6, 0, 0.8) and innovation -5e-25.
    const V3 u = v * (1.0f / largest);
    const float length = std::sqrt(AR::Math::sqrLength(u));
    mRow = u * (1.0f / length);
    mInnovation[0] = -(largest * length);
}

void ZeroVelocityMeasurement::computeRobustMeasurementCovariance(MatView& R, const MatView&,
                                                                 const SensorFusionParameters& params) const {
    AR_LOG_INFO("stationary: zero velocity update");
    R(0, 0) = params.Measurementnoise.varZeroVelocityNoise;
}

void ConstantVelocity1DMeasurement::setup(const State& state, float noise) {
    const State::NavigationStates& n = state.getNavStates();
    const M3x3 Rsc = n.Rsb * n.Ombc;
    // The third column is the z axis carried into the frame of Vsb, so speed along that one axis
    // is driven to zero.
    mRow = V3(Rsc(0, 2), Rsc(1, 2), Rsc(2, 2));
    mInnovation[0] = -AR::Math::dot(mRow, n.Vsb);
    mNoise = noise;
}

void ConstantVelocity1DMeasurement::computeRobustMeasurementCovariance(MatView& R, const MatView&,
                                                                       const SensorFusionParameters& params) const {
    R(0, 0) = params.Measurementnoise.varZeroVelocity1Dnoise;
}

int GravityLengthMeasurement::blockStart(const State& state) const {
    // An offset outside the navigation range becomes -1, the base methods' sign for no block.
    const int gamma = EKFOffsets::checkAndReturn(state.getOffsets().Gamma);
    return gamma >= MIN_STATE_SIZE && gamma <= MAX_NAV_STATE_SIZE ? gamma : -1;
}

void GravityLengthMeasurement::setup(const State& state, float gravityNorm, float noise) {
    const V3& g = state.getNavStates().Gravity;
    const float gg = AR::Math::sqrLength(g);
    mNoise = noise;
    if (!(gg > 0.0f)) {
        AR::Common::logError("AR::Math::squaredNorm(state.getNavStates().Gravity)>0", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
        // No direction to observe: a zero row, no innovation.
        mRow = V3();
        mInnovation[0] = 0.0f;
        return;
    }
    // g = (0, 0, -9.8) with gravityNorm 9.81 gives the row (0, 0, -1) and innovation 0.01.
    const float len = std::sqrt(gg);
    mRow = g * (1.0f / len);
    mInnovation[0] = gravityNorm - len;
}

void GravityLengthMeasurement::computeRobustMeasurementCovariance(MatView& R, const MatView&,
                                                                  const SensorFusionParameters& params) const {
    R(0, 0) = params.Measurementnoise.varGravityNoise;
}

void PositionMeasurement::setup(const V3& position, const State& state, float noise) {
    const V3& t = state.getNavStates().Tsb;
    for (int k = 0; k < 3; ++k) mInnovation[k] = position(k) - t(k);
    mNoise = noise;
}

// H is the identity on states 9 to 11, so the product is those columns of P, read as rows by
// symmetry. computeHPHt() and addToMeasurement() rely on the same 9.
void PositionMeasurement::computePHt(MatView& PHt, const State& state) const {
    state.assertCovIsSymmetric(SymmetryRequired::YES);
    const Mnxn& P = state.P();
    for (int i = 0; i < state.size(); ++i)
        for (int k = 0; k < 3; ++k) PHt(i, k) = P(9 + k, i);
}

void PositionMeasurement::computeHPHt(MatView& HPHt, const MatView& PHt, const State&) const {
    if (HPHt.rows() == 0 || HPHt.cols() == 0) {
        // Refer to the three rows instead of copying them.
        HPHt.~MatView();
        // HPHt now shares PHt's storage: PHt must outlive it, and writing to HPHt changes rows 9
        // to 11 of PHt.
        new (&HPHt) MatView(const_cast<float*>(&PHt(9, 0)), 3, PHt.cols());
        return;
    }
    for (uint32_t j = 0; j < PHt.cols(); ++j)
        for (int k = 0; k < 3; ++k) HPHt(k, j) = PHt(9 + k, j);
}

void PositionMeasurement::computeRobustMeasurementCovariance(MatView& R, const MatView&,
                                                             const SensorFusionParameters& params) const {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R(i, j) = i == j ? params.Measurementnoise.varZeroPositionNoise : 0.0f;
}

void PositionMeasurement::addToMeasurement(Measurement& measurement, const State&) const {
    const int r = static_cast<int>(measurement.innovation.size());
    for (int k = 0; k < 3; ++k) measurement.innovation.push_back(mInnovation[k]);
    BlockMatrix::Block& block = measurement.jacobianBlocks.createBlock(r, 9, 3, 3);
    float* d = measurement.jacobianBlocks.data(block);
    for (int i = 0; i < 9; ++i) d[i] = i % 4 == 0 ? 1.0f : 0.0f;
    const float variance = mNoise;
    measurement.noiseSetters.push_back([r, variance](MatView& R, const MatView&) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) R(r + i, r + j) = i == j ? variance : 0.0f;
    });
}

} // namespace VIO
