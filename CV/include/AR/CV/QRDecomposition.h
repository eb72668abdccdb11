// AR::Math::qrdcmp: the Householder QR decomposition of a small square
// matrix, a = q^T r with q orthogonal (q a = r) and r upper triangular. The
// plane fit takes the normal of a point cloud from it: the last row of q is
// orthogonal to the first N - 1 columns of a.
//
// Columns 0 .. N-2 are each reflected with I - u u^T / c, u the column's
// lower part scaled by its largest magnitude; a column that is zero at and
// below the diagonal gets no reflection and marks the matrix singular, as
// does a zero last diagonal element. r keeps the diagonal d_k = -scale sigma
// of each reflection (so the identity gives diag(-1, ..., -1, 1)).
//
// Pure; no allocation.
#pragma once

#include "AR/Math/Matrix.h"

#include <cmath>

namespace AR {
namespace Math {

// True when a is singular; q and r are written in either case.
template <class T, int N>
bool qrdcmp(const Matrix<T, N, N>& a, Matrix<T, N, N>& q, Matrix<T, N, N>& r) {
    using std::fabs;
    using std::sqrt;
    static_assert(N >= 2, "a decomposition needs at least two columns");
    Matrix<T, N, N> w = a;
    T c[N], d[N];
    bool singular = false;
    for (int k = 0; k < N - 1; ++k) {
        T scale(0);
        for (int i = k; i < N; ++i)
            if (fabs(w(i, k)) > scale) scale = fabs(w(i, k));
        if (scale == T(0)) {
            singular = true;
            c[k] = d[k] = T(0);
            continue;
        }
        T sum(0);
        for (int i = k; i < N; ++i) {
            w(i, k) = w(i, k) / scale;
            sum = sum + w(i, k) * w(i, k);
        }
        const T sigma = w(k, k) >= T(0) ? sqrt(sum) : -sqrt(sum);
        w(k, k) = w(k, k) + sigma;
        c[k] = sigma * w(k, k);
        d[k] = -scale * sigma;
        for (int j = k + 1; j < N; ++j) {
            T s(0);
            for (int i = k; i < N; ++i) s = s + w(i, k) * w(i, j);
            const T tau = s / c[k];
            for (int i = k; i < N; ++i) w(i, j) = w(i, j) - tau * w(i, k);
        }
    }
    d[N - 1] = w(N - 1, N - 1);
    if (d[N - 1] == T(0)) singular = true;

    // q = H_{N-2} ... H_0, built by reflecting the identity's columns in turn.
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) q(i, j) = T(i == j ? 1 : 0);
    for (int k = 0; k < N - 1; ++k) {
        if (c[k] == T(0)) continue;
        for (int j = 0; j < N; ++j) {
            T s(0);
            for (int i = k; i < N; ++i) s = s + w(i, k) * q(i, j);
            const T tau = s / c[k];
            for (int i = k; i < N; ++i) q(i, j) = q(i, j) - tau * w(i, k);
        }
    }
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) r(i, j) = i == j ? d[i] : (j > i ? w(i, j) : T(0));
    return singular;
}

} // namespace Math
} // namespace AR
