// What the filter asks of every observation it folds in: the products P H^T,
// H P H^T, the noise covariance and the innovation, so that a measurement that
// touches three error states costs three covariance rows of work. Jacobians
// are never formed as dense rows. Measurement is the stacked form of one
// update, written by addToMeasurement.
#pragma once

#include "VIO/State.h"
#include "Tracker3_5/BlockMatrix.h"

#include "AR/Common/Logger.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <functional>
#include <vector>

namespace VIO {

class SensorFusionParameters;

// Views with run-time sizes over storage of row stride 148.
using MatView = AR::Math::Matrix<float, -1, -1, AR::Math::MatrixSlice<MAX_STATE_SIZE, 1>, AR::Math::MatrixReference>;
using InnovationVector = AR::Math::Vector<float, -1>;

inline MatView viewOf(float* data, int rows, int cols) {
    return MatView(data, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
}
inline MatView viewOf(Mnxn& m, int row, int col, int rows, int cols) { return viewOf(&m(row, col), rows, cols); }
// The top-left n x n block of the state covariance.
inline MatView covarianceView(const State& s) {
    return viewOf(const_cast<float*>(&s.P()(0, 0)), s.size(), s.size());
}

struct Measurement {
    using NoiseSetter = std::function<void(MatView& R, const MatView& HPHt)>;

    std::vector<float> innovation;
    BlockMatrix jacobianBlocks;
    std::vector<NoiseSetter> noiseSetters;
};

class IMeasurement {
public:
    virtual ~IMeasurement() {}
    virtual int dimension() const = 0;
    // PHt: n x d.
    virtual void computePHt(MatView& PHt, const State& state) const = 0;
    // This measurement's d rows of H (P H^T), given the stacked n x m P H^T.
    virtual void computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const = 0;
    virtual void computeRobustMeasurementCovariance(MatView& R, const MatView& HPHt,
                                                    const SensorFusionParameters& params) const = 0;
    virtual const InnovationVector& getInnovation() const = 0;
    virtual void addToMeasurement(Measurement& measurement, const State& state) const = 0;
};

// P H^T from the Jacobian blocks: PHt[:, r..) += P[:, c..) B^T for every block.
template <class PHtView, class PView>
void computePHt(PHtView& PHt, const BlockMatrix& H, const PView& P) {
    AR_ASSERT(PHt.rows() == P.rows());
    AR_ASSERT(P.rows() == P.cols());
    for (uint32_t i = 0; i < PHt.rows(); ++i)
        for (uint32_t j = 0; j < PHt.cols(); ++j) PHt(i, j) = 0.0f;
    for (const BlockMatrix::Block& b : H.blocks()) {
        const float* B = H.data(b);
        for (uint32_t i = 0; i < P.rows(); ++i)
            for (int r = 0; r < b.rows; ++r) {
                float sum = 0.0f;
                for (int c = 0; c < b.cols; ++c) sum += P(i, static_cast<uint32_t>(b.col + c)) * B[r * b.stride + c];
                PHt(i, static_cast<uint32_t>(b.row + r)) += sum;
            }
    }
}

} // namespace VIO
