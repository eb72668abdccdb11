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
        // Rows of A never alias J: the update runs on whole rows at a time.
        const T* __restrict j = J.data();
        T* __restrict a = A.data();
        T* __restrict v = b.data();
        for (int i = 0; i < N; ++i) {
            const T ji = j[i];
            for (int k = 0; k < N; ++k) a[i * N + k] = a[i * N + k] + ji * j[k];
            v[i] = v[i] + m * ji;
        }
    }
};

} // namespace Math
} // namespace AR
