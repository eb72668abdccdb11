// Dense normal equations of the active variables: complete diagonal blocks and the coupling
// blocks below the diagonal. No solver of the system drives it; it shows the plain sums that
// the sparse accumulation must reproduce.
#pragma once

#include "AR/Math/Matrix.h"
#include "AR/Math/Optimization/Accumulation.h"
#include "AR/Math/Optimization/System.h"

namespace AR {
namespace Math {
namespace Optimization {

template <class P, template <class> class Kernel>
class DenseLinearSolver {
public:
    // Sizes the matrix for the active variables of a set-up system and clears it.
    void setup(const System<P>& s) {
        dimensions.assign(s.activeVariables.size(), 0u);
        offsets.assign(s.activeVariables.size(), 0u);
        unsigned total = 0;
        for (unsigned i = 0; i < s.activeVariables.size(); ++i) {
            offsets[i] = total;
            dimensions[i] = unsigned(s.activeVariables[i]->dim());
            total += dimensions[i];
        }
        A.resize(total, total);
        b.resize(total);
        for (unsigned i = 0; i < total; ++i) {
            b[i] = P(0);
            for (unsigned j = 0; j < total; ++j) A(i, j) = P(0);
        }
    }

    template <int C_dim, int V_dim>
    void addConstraint(const size_t v_, const P* J, const P* r, const P w, P* out) {
        const unsigned v = unsigned(v_);
        if (!AR_CHECK(v < dimensions.size())) return;
        if (!AR_CHECK(V_dim == dimensions[v])) return;
        for (int a = 0; a < V_dim; ++a)
            for (int k = 0; k < C_dim; ++k) out[a * C_dim + k] = J[k * V_dim + a] * w;
        const unsigned o = offsets[v];
        for (int a = 0; a < V_dim; ++a) {
            for (int c = 0; c < V_dim; ++c) {
                P s(0);
                for (int k = 0; k < C_dim; ++k) s = s + out[a * C_dim + k] * J[k * V_dim + c];
                A(o + a, o + c) = A(o + a, o + c) + s;
            }
            P s(0);
            for (int k = 0; k < C_dim; ++k) s = s + out[a * C_dim + k] * r[k];
            b[o + a] = b[o + a] - s;
        }
    }

    template <int A_, int B_, class Mat>
    void addToDiagonal(unsigned int v, const Mat& M) {
        if (!AR_CHECK(v < dimensions.size())) return;
        const unsigned o = offsets[v], d = dimensions[v];
        for (unsigned a = 0; a < d && a < unsigned(A_); ++a)
            for (unsigned c = 0; c < d && c < unsigned(A_); ++c) A(o + a, o + c) = A(o + a, o + c) + M(a, c);
    }

    // Lands below the diagonal, transposed when i is the earlier variable; a variable
    // coupled with itself gets M + M^T on its diagonal block.
    template <int A_, int B_, class Mat>
    void addToBlock(unsigned int i, unsigned int j, const Mat& M) {
        if (!AR_CHECK(i < dimensions.size() && j < dimensions.size())) return;
        if (i == j) {
            const unsigned o = offsets[i], d = dimensions[i];
            for (unsigned a = 0; a < d && a < unsigned(A_); ++a)
                for (unsigned c = 0; c < d && c < unsigned(B_); ++c)
                    A(o + a, o + c) = A(o + a, o + c) + (M(a, c) + M(c, a));
        } else if (i > j) {
            for (unsigned a = 0; a < dimensions[i] && a < unsigned(A_); ++a)
                for (unsigned c = 0; c < dimensions[j] && c < unsigned(B_); ++c)
                    A(offsets[i] + a, offsets[j] + c) = A(offsets[i] + a, offsets[j] + c) + M(a, c);
        } else {
            for (unsigned a = 0; a < dimensions[j] && a < unsigned(B_); ++a)
                for (unsigned c = 0; c < dimensions[i] && c < unsigned(A_); ++c)
                    A(offsets[j] + a, offsets[i] + c) = A(offsets[j] + a, offsets[i] + c) + M(c, a);
        }
    }

    Matrix<P, -1, -1> A;
    Vector<P, -1> b;
    Common::Vector<unsigned int> dimensions;
    Common::Vector<unsigned int> offsets;
};

} // namespace Optimization
} // namespace Math
} // namespace AR
