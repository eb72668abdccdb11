// Cholesky factorisation S = L L^T of a symmetric float matrix in 148-strided
// storage, as the filter update uses it: it fails, and is marked invalid, at
// the first pivot that is not positive. From row 8 on the inner products go
// through the fixed-order dot-product kernel.
#pragma once

#include "VIO/State.h"

#include "AR/Common/Logger.h"
#include "AR/Math/FixedPoint.h"

#include <cmath>

namespace VIO {

template <class T, int N>
class LLT;

template <>
class LLT<float, -1> {
public:
    // S: m x m, row stride 148; only its lower triangle is read.
    bool compute(const float* S, int m) {
        mSize = m;
        mValid = m >= 0 && m <= MAX_STATE_SIZE;
        for (int i = 0; mValid && i < m; ++i) {
            float* Li = &mL[i * MAX_STATE_SIZE];
            for (int j = 0; j <= i; ++j) {
                const float* Lj = &mL[j * MAX_STATE_SIZE];
                const float s = S[i * MAX_STATE_SIZE + j] - inner(Li, Lj, j, i);
                if (j < i) {
                    Li[j] = s / Lj[j];
                } else if (s > 0.0f) {
                    Li[i] = std::sqrt(s);
                } else {
                    mValid = false;
                }
            }
        }
        return mValid;
    }

    bool isDecompositionValid() const { return mValid; }
    int size() const { return mSize; }
    const float* matrixL() const { return mL; }

    // x <- L^-1 x, x of the factor's size.
    void solveLower(float* x) const {
        const bool isDecompositionValid = mValid;
        AR_ASSERT(isDecompositionValid);
        for (int i = 0; i < mSize; ++i) {
            const float* Li = &mL[i * MAX_STATE_SIZE];
            x[i] = (x[i] - inner(Li, x, i, i)) / Li[i];
        }
    }

private:
    static float inner(const float* a, const float* b, int n, int row) {
        if (row >= 8) return AR_MATH_dot(a, b, n);
        float s = 0.0f;
        for (int k = 0; k < n; ++k) s += a[k] * b[k];
        return s;
    }

    float mL[MAX_STATE_SIZE * MAX_STATE_SIZE] = {};
    int mSize = 0;
    bool mValid = false;
};

} // namespace VIO
