// Small dense helpers shared by the optimisation tests: an SPD matrix with a given block
// pattern, its copy into the sparse block store, and a plain Gaussian-elimination solve.
#pragma once

#include "AR/Math/Optimization/CompressedBlockMatrix.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace AR {
namespace Math {
namespace Optimization {
namespace Testing {

using Dense = std::vector<std::vector<double>>;

struct BlockProblem {
    std::vector<unsigned> dims;
    std::set<std::pair<unsigned, unsigned>> couplings; // (i, j), i < j
};

inline std::vector<unsigned> offsetsOf(const std::vector<unsigned>& dims) {
    std::vector<unsigned> o(dims.size(), 0);
    for (size_t i = 1; i < dims.size(); ++i) o[i] = o[i - 1] + dims[i - 1];
    return o;
}

// Random blocks on the pattern, made diagonally dominant so the matrix is SPD.
inline Dense makeSpd(const BlockProblem& pb, unsigned seed) {
    const std::vector<unsigned> off = offsetsOf(pb.dims);
    const unsigned n = off.back() + pb.dims.back();
    Dense a(n, std::vector<double>(n, 0.0));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto fill = [&](unsigned bi, unsigned bj) {
        for (unsigned r = 0; r < pb.dims[bi]; ++r)
            for (unsigned c = 0; c < pb.dims[bj]; ++c) {
                const double v = u(rng);
                a[off[bi] + r][off[bj] + c] = v;
                a[off[bj] + c][off[bi] + r] = v;
            }
    };
    for (unsigned i = 0; i < pb.dims.size(); ++i) fill(i, i);
    for (const auto& c : pb.couplings) fill(c.first, c.second);
    for (unsigned i = 0; i < n; ++i) {
        double s = 0;
        for (unsigned j = 0; j < n; ++j) s += std::fabs(a[i][j]);
        a[i][i] = s + 1.0;
    }
    return a;
}

// The upper block pattern of pb, column by column, with the dense values.
template <class P>
void toBlocks(const BlockProblem& pb, const Dense& a, CompressedBlockMatrix<P>& m) {
    typename CompressedBlockMatrix<P>::IndexVec dims;
    for (unsigned d : pb.dims) dims.push_back(d);
    Common::Vector<Coordinate> nz;
    for (unsigned c = 0; c < pb.dims.size(); ++c) {
        for (unsigned r = 0; r < c; ++r)
            if (pb.couplings.count({r, c})) nz.push_back(Coordinate(r, c));
        nz.push_back(Coordinate(c, c));
    }
    m.init(dims, nz);
    const std::vector<unsigned> off = offsetsOf(pb.dims);
    for (unsigned c = 0; c < pb.dims.size(); ++c)
        for (unsigned k = m.p[c]; k < m.p[c + 1]; ++k) {
            const unsigned r = m.ind[k];
            P* blk = m.x[k];
            for (unsigned i = 0; i < pb.dims[r]; ++i)
                for (unsigned j = 0; j < pb.dims[c]; ++j) blk[i * pb.dims[c] + j] = P(a[off[r] + i][off[c] + j]);
        }
}

// Gaussian elimination with partial pivoting.
inline std::vector<double> denseSolve(Dense a, std::vector<double> b) {
    const size_t n = b.size();
    for (size_t k = 0; k < n; ++k) {
        size_t piv = k;
        for (size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i][k]) > std::fabs(a[piv][k])) piv = i;
        std::swap(a[k], a[piv]);
        std::swap(b[k], b[piv]);
        for (size_t i = k + 1; i < n; ++i) {
            const double f = a[i][k] / a[k][k];
            for (size_t j = k; j < n; ++j) a[i][j] -= f * a[k][j];
            b[i] -= f * b[k];
        }
    }
    std::vector<double> x(n);
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t j = i + 1; j < n; ++j) s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
    return x;
}

} // namespace Testing
} // namespace Optimization
} // namespace Math
} // namespace AR
