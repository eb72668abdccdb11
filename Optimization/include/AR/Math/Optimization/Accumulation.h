// The arithmetic of one constraint's contribution to the normal equations of one variable:
// H += w J^T J and g -= w J^T r, handing back w J^T for the caller's coupling blocks.
#pragma once

#include <cstddef>

namespace AR {
namespace Math {
namespace Optimization {

// J is C_dim x V_dim, out (w J^T) V_dim x C_dim, H V_dim x V_dim, g V_dim; all row-major.
// Only the upper triangle of H is summed; the lower one is overwritten by its mirror.
template <class P, int C_dim, int V_dim>
void updateConstraintImpl(const P* J, const P* r, P w, P* out, P* H, P* g) {
    for (int a = 0; a < V_dim; ++a)
        for (int k = 0; k < C_dim; ++k) out[a * C_dim + k] = J[k * V_dim + a] * w;
    for (int a = 0; a < V_dim; ++a) {
        const P* o = out + a * C_dim;
        P s(0);
        for (int k = 0; k < C_dim; ++k) s = s + o[k] * J[k * V_dim + a];
        H[a * V_dim + a] = H[a * V_dim + a] + s;
        for (int c = a + 1; c < V_dim; ++c) {
            P t(0);
            for (int k = 0; k < C_dim; ++k) t = t + o[k] * J[k * V_dim + c];
            H[a * V_dim + c] = H[a * V_dim + c] + t;
            H[c * V_dim + a] = H[a * V_dim + c];
        }
    }
    for (int a = 0; a < V_dim; ++a) {
        const P* o = out + a * C_dim;
        P s(0);
        for (int k = 0; k < C_dim; ++k) s = s + o[k] * r[k];
        g[a] = g[a] - s;
    }
}

// M (A x B) = out (A x C_dim) J (C_dim x B): a coupling block from w J_i^T and J_j.
template <class P, int C_dim, int A, int B, class Mat>
void couplingBlock(const P* out, const P* J, Mat& M) {
    for (int a = 0; a < A; ++a)
        for (int b = 0; b < B; ++b) {
            P s(0);
            for (int k = 0; k < C_dim; ++k) s = s + out[a * C_dim + k] * J[k * B + b];
            M(a, b) = s;
        }
}

} // namespace Optimization
} // namespace Math
} // namespace AR
