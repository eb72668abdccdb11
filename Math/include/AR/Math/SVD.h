// One-sided Jacobi singular value decomposition of small square matrices (2x2, 3x3, 9x9
// in float), in place and allocation-free.
#pragma once

#include "AR/Math/Matrix.h"

#include <cmath>

namespace AR {
namespace Math {

template <class T, int R, int C>
class SVD {
public:
    enum : unsigned {
        NORMALIZE_ROWS = 1,  // rows of A become the unit right singular vectors
        ACCUMULATE = 2,      // V = I first, then receives the rotations
    };

    // Decomposes A in place so that A_in = V^T diag(w) A. With either flag the values are
    // sorted in decreasing order. False only when a rotation cannot be formed (NaN or
    // infinite input); A, w and V are then partly rotated and unusable.
    static bool jacobi(Matrix<T, R, C>& a, Vector<T, R>& w, Matrix<T, R, R>& v, unsigned flags) {
        using std::sqrt;
        const bool accumulate = (flags & ACCUMULATE) != 0;
        if (accumulate) v = IdentityMatrix(R);
        for (int i = 0; i < R; ++i) w[i] = rowDot(a, i, i);

        for (int sweep = 0; sweep < 30; ++sweep) {
            bool rotated = false;
            for (int i = 0; i < R - 1; ++i)
                for (int j = i + 1; j < R; ++j) {
                    const T gamma = rowDot(a, i, j);
                    const T alpha = w[i], beta = w[j];
                    // orthogonal to a relative 1.2e-6; a NaN comparison does not skip
                    if ((alpha * T(1.44e-12)) * beta >= gamma * gamma) continue;
                    // The rotation is formed in double: in float, r rounds to alpha - beta
                    // long before the pair is orthogonal, and the small rotations that
                    // drive a null row to zero would all be skipped.
                    const double amb = double(alpha) - double(beta), g2 = 2.0 * double(gamma);
                    const double r = std::sqrt(amb * amb + g2 * g2);
                    if (r == amb) continue;
                    double cd, sd, dd;
                    if (std::isfinite(r)) {
                        if (amb < 0) {
                            dd = (r - amb) / 2;
                            sd = std::sqrt(dd / r);
                            cd = g2 / (2 * r * sd);
                        } else {
                            cd = std::sqrt((amb + r) / (2 * r));
                            sd = g2 / (2 * r * cd);
                            dd = g2 * g2 / 2 / (amb + r);
                        }
                    } else {
                        const double z = amb / g2;
                        const double q = std::sqrt(z * z + 1);
                        const double tau = ((alpha >= beta && z >= 0) || (alpha < beta && z < 0)) ? z - q : z + q;
                        if (tau == 0 || !std::isfinite(tau)) return false;
                        cd = 1 / std::sqrt(tau * tau + 1);
                        sd = -tau * cd;
                        dd = sd * (g2 * cd - amb * sd);
                    }
                    const T c = T(cd), s = T(sd), delta = T(dd);
                    const bool recompute = (sweep % 2) == 0;
                    T wi(0), wj(0);
                    for (int k = 0; k < C; ++k) {
                        const T ai = a(i, k), aj = a(j, k);
                        a(i, k) = c * ai + s * aj;
                        a(j, k) = c * aj - s * ai;
                        wi = wi + a(i, k) * a(i, k);
                        wj = wj + a(j, k) * a(j, k);
                    }
                    if (recompute) {
                        w[i] = wi;
                        w[j] = wj;
                    } else {
                        w[i] = w[i] + delta;
                        w[j] = w[j] - delta;
                    }
                    if (accumulate)
                        for (int k = 0; k < R; ++k) {
                            const T vi = v(i, k), vj = v(j, k);
                            v(i, k) = c * vi + s * vj;
                            v(j, k) = c * vj - s * vi;
                        }
                    rotated = true;
                }
            if (!rotated) break;
        }

        for (int i = 0; i < R; ++i) w[i] = sqrt(rowDot(a, i, i));

        if (flags & (NORMALIZE_ROWS | ACCUMULATE))
            for (int i = 0; i < R - 1; ++i) {
                int m = i;
                for (int k = i + 1; k < R; ++k)
                    if (w[k] > w[m]) m = k;
                if (m == i) continue;
                std::swap(w[i], w[m]);
                swapRows(a, i, m);
                if (accumulate) swapRows(v, i, m);
            }

        if (flags & NORMALIZE_ROWS) {
            const T tiny = w[0] * T(1.2e-6);
            for (int i = 0; i < R; ++i) {
                if (!(tiny >= w[i])) {
                    for (int k = 0; k < C; ++k) a(i, k) = a(i, k) / w[i];
                    continue;
                }
                // A null row: complete the basis with the first unit vector, from e_i on,
                // that keeps a length after removing the rows already final.
                T n(0);
                for (int t = i; t < i + R; ++t) {
                    for (int k = 0; k < C; ++k) a(i, k) = T(k == t % R ? 1 : 0);
                    for (int m = 0; m < i; ++m) {
                        const T p = rowDot(a, i, m);
                        for (int k = 0; k < C; ++k) a(i, k) = a(i, k) - p * a(m, k);
                    }
                    n = sqrt(rowDot(a, i, i));
                    if (n > tiny) break;
                }
                for (int k = 0; k < C; ++k) a(i, k) = a(i, k) / n;
            }
        }
        return true;
    }

private:
    template <class M>
    static T rowDot(const M& a, int i, int j) {
        T s(0);
        for (uint32_t k = 0; k < a.cols(); ++k) s = s + a(i, k) * a(j, k);
        return s;
    }
    template <class M>
    static void swapRows(M& a, int i, int j) {
        for (uint32_t k = 0; k < a.cols(); ++k) std::swap(a(i, k), a(j, k));
    }
};

// The inverse square root of a 2x2 matrix, U diag(s0^-1/2, s1^-1/2) V^T for M = U diag(s) V^T
// (M^-1/2 for a symmetric positive definite M). The symmetric path is closed form and
// refuses a matrix with an eigenvalue <= 0; the general path runs the Jacobi SVD. False,
// with out untouched, when the condition ratio exceeds 1e4 or a value is not positive.
bool matrixInvSqrt(const Matrix22F& m, Matrix22F& out, bool symmetric);

} // namespace Math
} // namespace AR
