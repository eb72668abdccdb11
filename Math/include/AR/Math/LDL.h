// Dense LDL^T of a small symmetric positive definite matrix, with optional regularisation
// of the diagonal first. Only the diagonal and lower triangle of the input are read.
//
// LDL<T, N>: `factor` holds D on its diagonal and L strictly below it after a successful
// compute (the strictly upper triangle keeps the input's); `pivots` is the scratch. With
// N = -1 both are buffered and keep their allocation when a smaller matrix follows.
// LDL<float, 3> is a separate form: it always regularises (also with a zero regulariser),
// divides by the pivots and zeroes the upper triangle; its users apply the solve steps
// to `factor` themselves.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/LDLCore.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Regularization.h"
#include "AR/Math/Vector.h"

namespace AR {
namespace Math {

namespace detail {
// The factorisation walks n rows of n elements: a matrix that is not square, or not of a
// fixed factor's size, would be read and written past its end.
template <class M>
bool ldlInputFits(const M& a, int n) {
    if (a.rows() == a.cols() && (n < 0 || a.rows() == uint32_t(n))) return true;
    AR_LOG_ERROR("LDL of a %ux%u matrix refused: it must be square and of the factor's size", unsigned(a.rows()),
                 unsigned(a.cols()));
    return false;
}

template <class T, int N>
struct LDLStorage {
    using FactorType = Matrix<T, N, N>;
    using PivotType = Vector<T, N>;
};
template <class T>
struct LDLStorage<T, -1> {
    using FactorType = Matrix<T, -1, -1, RowMajor, MatrixBufferedOwner>;
    using PivotType = Vector<T, -1, Linear, VectorBufferedOwner>;
};
} // namespace detail

template <class T, int N>
class LDL {
public:
    typename detail::LDLStorage<T, N>::FactorType factor;
    typename detail::LDLStorage<T, N>::PivotType pivots;

    // True when every pivot is positive. A zero regulariser skips the regularisation
    // step entirely (no change, no warning). On false the factor is partly overwritten,
    // except for an input of the wrong shape, refused before anything is touched.
    template <class M, int R, int C, class L, class O>
    bool compute(const Matrix<M, R, C, L, O>& a, T reg, RegularizationMethod method) {
        if (!detail::ldlInputFits(a, N)) return false;
        const uint32_t n = a.rows();
        if constexpr (N == -1) {
            factor.resize(n, n);
            pivots.resize(n);
        }
        factor = a;
        if (reg != T(0))
            for (uint32_t k = 0; k < n; ++k) regularize(factor(k, k), reg, method);
        if (n == 0) return true;
        return LDLCore::factor<T, N>(factor.data(), factor.rowStride(), int(n), pivots.data());
    }

    // x = (L D L^T)^-1 b, x contiguous; valid after a successful compute. A b or a fixed x
    // of another size than the factor is refused with x untouched.
    template <class VB, class VX>
    void solve(const VB& b, VX& x) const {
        static_assert(VX::stride() == 1, "solve writes a contiguous vector");
        const int n = int(factor.rows());
        if (b.size() != uint32_t(n) || (std::decay_t<VX>::Size != -1 && x.size() != uint32_t(n))) {
            AR_LOG_ERROR("LDL solve of a %u-vector into a %u-vector refused: the factor is %dx%d", unsigned(b.size()),
                         unsigned(x.size()), n, n);
            return;
        }
        if constexpr (std::decay_t<VX>::Size == -1) x.resize(uint32_t(n));
        for (int i = 0; i < n; ++i) x[i] = b[i];
        LDLCore::solveInPlace<T, N>(factor.data(), factor.rowStride(), n, &x[0]);
    }

    // The full inverse, both triangles; valid after a successful compute. An output that
    // cannot hold the factor's size is refused and left untouched.
    template <class MO>
    void inverse(MO& out) const {
        const int n = int(factor.rows());
        out.sizeIfOwner(uint32_t(n), uint32_t(n));
        if (out.rows() != uint32_t(n) || out.cols() != uint32_t(n)) {
            AR_LOG_ERROR("LDL inverse into a %ux%u matrix refused: the factor is %dx%d", unsigned(out.rows()),
                         unsigned(out.cols()), n, n);
            return;
        }
        for (int j = 0; j < n; ++j) LDLCore::inverseRow(factor.data(), factor.rowStride(), n, j, &out(j, 0));
    }
};

template <>
class LDL<float, 3> {
public:
    Matrix33F factor;

    // Stores each pivot before testing it.
    template <class M, int R, int C, class L, class O>
    bool compute(const Matrix<M, R, C, L, O>& a, float reg, RegularizationMethod method) {
        if (!detail::ldlInputFits(a, 3)) return false;
        factor = Matrix33F();
        for (int k = 0; k < 3; ++k) {
            factor(k, k) = float(a(k, k));
            regularize(factor(k, k), reg, method);
        }
        const float d0 = factor(0, 0);
        if (!(d0 > 0)) return false;
        const float a10 = float(a(1, 0)), a20 = float(a(2, 0)), a21 = float(a(2, 1));
        const float l10 = a10 / d0, l20 = a20 / d0;
        factor(1, 0) = l10;
        factor(2, 0) = l20;
        const float d1 = factor(1, 1) - l10 * a10;
        factor(1, 1) = d1;
        if (!(d1 > 0)) return false;
        const float l21 = (a21 - l20 * a10) / d1;
        factor(2, 1) = l21;
        const float d2 = factor(2, 2) - l20 * a20 - l21 * (d1 * l21);
        factor(2, 2) = d2;
        return d2 > 0;
    }
};

} // namespace Math
} // namespace AR
