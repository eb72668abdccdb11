// LU decomposition without pivoting (Crout: L lower with its diagonal, U unit upper) and a
// solver. Used to invert the well-conditioned 9x9 preintegration matrix column by column;
// a zero pivot gives infinities or NaN, not an error. solve() uses the scratch vector, so
// one LU object must not be shared between threads.
#pragma once

#include "AR/Math/Matrix.h"

namespace AR {
namespace Math {

template <class T, int N>
class LU {
public:
    template <class M, class L2, class O2>
    explicit LU(const Matrix<M, N, N, L2, O2>& a) {
        for (int k = 0; k < N; ++k) {
            mU(k, k) = T(1);
            for (int i = k; i < N; ++i) {
                T s(0);
                for (int m = 0; m < k; ++m) s = s + mL(i, m) * mU(m, k);
                mL(i, k) = T(a(i, k)) - s;
            }
            for (int j = k + 1; j < N; ++j) {
                T s(0);
                for (int m = 0; m < k; ++m) s = s + mL(k, m) * mU(m, j);
                mU(k, j) = (T(a(k, j)) - s) / mL(k, k);
            }
        }
    }

    // x = A^-1 b.
    template <class VB, class VX>
    void solve(const VB& b, VX& x) {
        for (int i = 0; i < N; ++i) {
            T s(0);
            for (int m = 0; m < i; ++m) s = s + mL(i, m) * mScratch[m];
            mScratch[i] = (T(b[i]) - s) / mL(i, i);
        }
        for (int i = N - 1; i >= 0; --i) {
            T s(0);
            for (int m = i + 1; m < N; ++m) s = s + mU(i, m) * x[m];
            x[i] = (mScratch[i] - s) / mU(i, i);
        }
    }

    const Matrix<T, N, N>& lower() const { return mL; }
    const Matrix<T, N, N>& upper() const { return mU; }

private:
    Matrix<T, N, N> mL;
    Matrix<T, N, N> mU;
    Vector<T, N> mScratch;
};

} // namespace Math
} // namespace AR
