// The sparse linear solver of the Levenberg-Marquardt solver: the block normal-equation
// matrix A (diagonal and upper blocks), its block LDL factor and the right-hand side b.
// Constraint sets add into A and b through addConstraint and addToBlock; the owner clears
// both before every linearisation.
#pragma once

#include "AR/Math/Optimization/Accumulation.h"
#include "AR/Math/Optimization/CompressedBlockMatrix.h"
#include "AR/Math/Optimization/CompressedLDL.h"

namespace AR {
namespace Math {
namespace Optimization {

template <class P, template <class> class Kernel>
class SparseLinearSolver {
public:
    // The diagonal block of v (the last entry of its column) and its right-hand side.
    template <int C_dim, int V_dim>
    void addConstraint(const size_t v, const P* J, const P* r, const P w, P* out) {
        P* H = diagonalBlock<V_dim>(v);
        if (!H) return;
        updateConstraintImpl<P, C_dim, V_dim>(J, r, w, out, H, b.data() + ldl.blockOffsets[unsigned(v)]);
    }

    // Adds the coupling block M (dim i x dim j) at (i, j), or its transpose at (j, i) when
    // i is the later variable: both name the same stored upper block. A constraint that
    // names one variable twice couples it with itself: its diagonal block gets M + M^T.
    template <int A_, int B_, class Mat>
    void addToBlock(unsigned int i, unsigned int j, const Mat& M) {
        if (i == j) {
            P* block = this->A.at(Coordinate(i, i));
            if (!block || A_ != B_) return;
            const unsigned d = this->A.block_dims[i];
            for (unsigned a = 0; a < d && a < unsigned(A_); ++a)
                for (unsigned c = 0; c < d && c < unsigned(A_); ++c)
                    block[a * d + c] = block[a * d + c] + (M(a, c) + M(c, a));
        } else if (i < j) {
            P* block = this->A.at(Coordinate(i, j));
            if (!block) return;
            const unsigned rows = this->A.block_dims[i], cols = this->A.block_dims[j];
            for (unsigned a = 0; a < rows && a < unsigned(A_); ++a)
                for (unsigned c = 0; c < cols && c < unsigned(B_); ++c)
                    block[a * cols + c] = block[a * cols + c] + M(a, c);
        } else {
            P* block = this->A.at(Coordinate(j, i));
            if (!block) return;
            const unsigned rows = this->A.block_dims[j], cols = this->A.block_dims[i];
            for (unsigned a = 0; a < rows && a < unsigned(B_); ++a)
                for (unsigned c = 0; c < cols && c < unsigned(A_); ++c)
                    block[a * cols + c] = block[a * cols + c] + M(c, a);
        }
    }

    CompressedBlockMatrix<P> A;
    CompressedLDL<P, Kernel> ldl;
    Vector<P, -1> b;

private:
    template <int V_dim>
    P* diagonalBlock(size_t v) {
        if (!AR_CHECK(v < A.size())) return nullptr;
        AR_ASSERT(V_dim == A.block_dims[v]);
        // A wrong width would write past the block.
        if (A.block_dims[unsigned(v)] != unsigned(V_dim)) return nullptr;
        const unsigned last = A.p[unsigned(v) + 1];
        if (!AR_CHECK(last > A.p[unsigned(v)])) return nullptr;
        return A.x[last - 1];
    }
};

// The same storage and accumulation, plus the flag with which the two-variable sets choose
// between their parallel and their serial order. Calls from two threads must touch disjoint
// variables and pairs (the sets' groups guarantee it); nothing here locks.
template <class P, template <class> class Kernel>
class SparseLinearSolverMT : public SparseLinearSolver<P, Kernel> {
public:
    bool multiThreaded = false;
};

} // namespace Optimization
} // namespace Math
} // namespace AR
