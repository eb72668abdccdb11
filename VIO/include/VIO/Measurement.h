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

// The filter calls a measurement back for its own noise block: this setter
// hands it the d x d diagonal blocks of R and of its second matrix at row first.
inline Measurement::NoiseSetter ownNoiseBlock(const IMeasurement* self, const SensorFusionParameters* params,
                                              int first, int d) {
    return [self, params, first, d](MatView& R, const MatView& S) {
        MatView r = viewOf(&R(uint32_t(first), uint32_t(first)), d, d);
        MatView s = viewOf(const_cast<float*>(&S(uint32_t(first), uint32_t(first))), d, d);
        self->computeRobustMeasurementCovariance(r, s, *params);
    };
}

// One 2-row Jacobian block of a feature measurement: row-major 2 x width
// values at error-state column col.
struct JacobianBlock {
    const float* H;
    int col;
    int width;
};

namespace detail {
// out0[j * stride] = sum over t of x[t][j] h0[t] and out1 likewise with h1,
// for j < n, each sum in increasing t. W consecutive j are kept in registers
// across all t, so the compiler can pack them and overlap the additions.
template <int W>
inline int combineChunks(const float* const* x, const float* h0, const float* h1, int m, int j, int n, float* out0,
                         float* out1, size_t stride) {
    for (; j + W <= n; j += W) {
        float a[W] = {}, b[W] = {};
        for (int t = 0; t < m; ++t) {
            const float* r = x[t] + j;
            for (int q = 0; q < W; ++q) a[q] += r[q] * h0[t];
            for (int q = 0; q < W; ++q) b[q] += r[q] * h1[t];
        }
        for (int q = 0; q < W; ++q) {
            out0[size_t(j + q) * stride] = a[q];
            out1[size_t(j + q) * stride] = b[q];
        }
    }
    return j;
}

inline void combineRows(const float* const* x, const float* h0, const float* h1, int m, int n, float* out0,
                        float* out1, size_t stride) {
    int j = combineChunks<16>(x, h0, h1, m, 0, n, out0, out1, stride);
    j = combineChunks<4>(x, h0, h1, m, j, n, out0, out1, stride);
    combineChunks<1>(x, h0, h1, m, j, n, out0, out1, stride);
}

// The rows of src that the blocks' columns select, with the blocks' two rows
// of coefficients, in block order; at most 8 blocks of 3 columns.
struct SelectedRows {
    const float* rows[24];
    float h0[24], h1[24];
    int m = 0;
    template <class RowOf>
    SelectedRows(const JacobianBlock* blocks, int count, RowOf rowOf) {
        for (int b = 0; b < count; ++b)
            for (int k = 0; k < blocks[b].width && m < 24; ++k, ++m) {
                rows[m] = rowOf(blocks[b].col + k);
                h0[m] = blocks[b].H[k];
                h1[m] = blocks[b].H[blocks[b].width + k];
            }
    }
};
} // namespace detail

// Columns column, column + 1 of P H^T for one two-row group of blocks:
// PHt[j][column + r] = sum over blocks of P[col + k][j] H[r][k], j < n.
// P is read along the block rows, which are its columns since it is symmetric.
inline void twoRowPHt(MatView& PHt, const Mnxn& P, int n, const JacobianBlock* blocks, int count, uint32_t column) {
    if (n <= 0) return;
    const detail::SelectedRows sel(blocks, count, [&](int c) { return &P(uint32_t(c), 0); });
    float* out = &PHt(0, column);
    detail::combineRows(sel.rows, sel.h0, sel.h1, sel.m, n, out, out + 1, MAX_STATE_SIZE);
}

// Rows row, row + 1 of H P H^T from the stacked P H^T, over all its columns.
inline void twoRowHPHt(MatView& HPHt, const MatView& PHt, const JacobianBlock* blocks, int count, uint32_t row) {
    const uint32_t cols = HPHt.cols();
    if (cols == 0) return;
    const detail::SelectedRows sel(blocks, count, [&](int c) { return &PHt(uint32_t(c), 0); });
    detail::combineRows(sel.rows, sel.h0, sel.h1, sel.m, int(cols), &HPHt(row, 0), &HPHt(row + 1, 0), 1);
}

// Copies a two-row group of blocks into the stacked Jacobian at row.
inline void appendTwoRowBlocks(Measurement& meas, int row, const JacobianBlock* blocks, int count) {
    for (int b = 0; b < count; ++b) {
        BlockMatrix::Block& blk = meas.jacobianBlocks.createBlock(row, blocks[b].col, 2, blocks[b].width);
        float* dst = meas.jacobianBlocks.data(blk);
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < blocks[b].width; ++k) dst[r * blk.stride + k] = blocks[b].H[r * blocks[b].width + k];
    }
}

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
