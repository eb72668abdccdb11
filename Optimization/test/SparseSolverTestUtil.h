// Test helpers for the sparse solver, on float or double systems: a pattern
// over every pair of the active variables, and the dense read-back of what
// the solver's upper blocks hold.
#pragma once

#include "AR/Math/Optimization/Constraints.h"

#include <vector>

namespace AR {
namespace Math {
namespace Optimization {
namespace Testing {

// A sparse solver over every pair of the set-up system's active variables.
template <class T>
void fullPattern(const System<T>& s, SparseLinearSolver<T, TableKernel>& solver) {
    typename CompressedBlockMatrix<T>::IndexVec dims;
    for (auto* v : s.activeVariables) dims.push_back(unsigned(v->dim()));
    AR::Common::Vector<Coordinate> nz;
    for (unsigned c = 0; c < dims.size(); ++c)
        for (unsigned r = 0; r <= c; ++r) nz.push_back(Coordinate(r, c));
    solver.A.init(dims, nz);
    solver.A.setZero();
    solver.ldl.setup(solver.A);
    unsigned n = 0;
    for (unsigned d : dims) n += d;
    solver.b.resize(n);
    for (unsigned i = 0; i < n; ++i) solver.b[i] = 0;
}

// The dense matrix held by the sparse solver's upper blocks, mirrored.
template <class T>
std::vector<std::vector<double>> denseOf(const SparseLinearSolver<T, TableKernel>& solver) {
    const auto& A = solver.A;
    std::vector<unsigned> off(A.size(), 0);
    unsigned n = 0;
    for (unsigned i = 0; i < A.size(); ++i) {
        off[i] = n;
        n += A.block_dims[i];
    }
    std::vector<std::vector<double>> d(n, std::vector<double>(n, 0.0));
    for (unsigned c = 0; c < A.size(); ++c)
        for (unsigned k = A.p[c]; k < A.p[c + 1]; ++k) {
            const unsigned r = A.ind[k];
            const auto blk = A.block(c, k);
            for (unsigned i = 0; i < blk.rows(); ++i)
                for (unsigned j = 0; j < blk.cols(); ++j)
                    d[off[r] + i][off[c] + j] = d[off[c] + j][off[r] + i] = blk(i, j);
        }
    return d;
}

} // namespace Testing
} // namespace Optimization
} // namespace Math
} // namespace AR
