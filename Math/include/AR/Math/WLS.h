// Normal equations of a small unweighted least-squares problem, accumulated
// one Jacobian row at a time: A = sum J J^T (both triangles), b = sum m J.
// Fixed size, no allocation; pair it with LDL<T, N> to solve A x = b.
#pragma once

#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

namespace AR {
namespace Math {

template <class T, int N>
class WLS {
public:
    static_assert(N > 0, "the normal equations have a fixed size");

    Matrix<T, N, N> A;
    Vector<T, N> b;

    void setZero() {
        A = Matrix<T, N, N>();
        b = Vector<T, N>();
    }

    void add_mJ_rows(const T& m, const Vector<T, N>& J) {
        for (int i = 0; i < N; ++i) {
            const T ji = J[i];
            T* row = &A(size_t(i), 0);
            for (int k = 0; k < N; ++k) row[k] = row[k] + ji * J[k];
            b[i] = b[i] + m * ji;
        }
    }
};

} // namespace Math
} // namespace AR
