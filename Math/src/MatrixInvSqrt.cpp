#include "AR/Math/SVD.h"

#include <cmath>

namespace AR {
namespace Math {

namespace {
struct Pair {
    float value;
    float u[2];  // left vector
    float v[2];  // right vector
};
} // namespace

bool matrixInvSqrt(const Matrix22F& m, Matrix22F& out, bool symmetric) {
    Pair p[2];
    if (symmetric) {
        float c = 1, s = 0;
        if (m(1, 0) != 0) {
            const float tau = (m(1, 1) - m(0, 0)) / (2 * m(1, 0));
            const float t = 1 / (std::fabs(tau) + std::sqrt(tau * tau + 1));
            c = 1 / std::sqrt(t * t + 1);
            s = tau >= 0 ? c * t : -(c * t);
        }
        const float l0 = c * (c * m(0, 0) - s * m(1, 0)) - s * (c * m(0, 1) - s * m(1, 1));
        const float l1 = s * (c * m(1, 0) + s * m(0, 0)) + c * (c * m(1, 1) + s * m(0, 1));
        // An indefinite matrix has no inverse square root; flipping the sign into U would
        // hand back a matrix that does not whiten.
        if (!(l0 > 0) || !(l1 > 0)) return false;
        p[0] = {l0, {c, -s}, {c, -s}};
        p[1] = {l1, {s, c}, {s, c}};
        if (p[1].value > p[0].value) std::swap(p[0], p[1]);
    } else {
        Matrix22F a = m, v;
        Vec2F w;
        if (!SVD<float, 2, 2>::jacobi(a, w, v, 3)) return false;
        // M = V^T diag(w) A: the columns of U are the rows of V, the rows of V^T those of A.
        for (int k = 0; k < 2; ++k) p[k] = {w[k], {v(k, 0), v(k, 1)}, {a(k, 0), a(k, 1)}};
    }
    const float s0 = p[0].value, s1 = p[1].value;
    if (s0 * 1e-4f > s1 || !(s0 > 0) || !(s1 > 0)) return false;
    const float f[2] = {1 / std::sqrt(s0), 1 / std::sqrt(s1)};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) out(i, j) = (0 + p[0].u[i] * f[0] * p[0].v[j]) + p[1].u[i] * f[1] * p[1].v[j];
    return true;
}

} // namespace Math
} // namespace AR
