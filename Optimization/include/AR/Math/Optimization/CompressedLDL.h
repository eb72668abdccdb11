// Block LDL^T factorisation of the sparse normal-equation matrix, without pivoting, in the
// order of its block columns: A = L D L^T with L unit block lower triangular.
//
// `setup` runs once per sparsity pattern (elimination tree, fill-in, all memory); `compute`
// once per regulariser (up-looking numeric factorisation, allocating nothing); `solve` once
// per successful compute. Every block product with sizes up to 10 goes through the Kernel's
// tables; larger blocks take loops with the same order of terms. No locking.
#pragma once

#include "AR/Math/Optimization/CompressedBlockMatrix.h"
#include "AR/Math/Optimization/TableKernel.h"

#include <algorithm>
#include <numeric>

namespace AR {
namespace Math {
namespace Optimization {

// Block products that use the Kernel's tables for sizes up to 10 and plain loops beyond.
template <class P, template <class> class Kernel>
struct BlockOps {
    static bool small(unsigned a, unsigned b, unsigned c) { return a <= 10 && b <= 10 && c <= 10; }

    // The loop form of the table kernels: store(a, c, sum) receives each inner product.
    template <class Store>
    static void loop(unsigned m, unsigned n, unsigned k, const P* A, const P* B, Store store) {
        for (unsigned a = 0; a < m; ++a)
            for (unsigned c = 0; c < k; ++c) {
                P s(0);
                for (unsigned t = 0; t < n; ++t) s = s + A[a * n + t] * B[t * k + c];
                store(a, c, s);
            }
    }
    // C (m x k) -= A (m x n) B (n x k)
    static void negMultiply(unsigned m, unsigned n, unsigned k, const P* A, const P* B, P* C) {
        if (small(m, n, k)) return Kernel<P>::accumulateNegMultiplyTable[m - 1][n - 1][k - 1](A, B, C);
        loop(m, n, k, A, B, [=](unsigned a, unsigned c, P s) { C[a * k + c] = C[a * k + c] - s; });
    }
    // C (m x k) = A (m x n) B (n x k)
    static void multiply(unsigned m, unsigned n, unsigned k, const P* A, const P* B, P* C) {
        if (small(m, n, k)) return Kernel<P>::assignMultiplyTable[m - 1][n - 1][k - 1](A, B, C);
        loop(m, n, k, A, B, [=](unsigned a, unsigned c, P s) { C[a * k + c] = s; });
    }
    // C (k x m) = (A (m x n) B (n x k))^T
    static void multiplyTransposed(unsigned m, unsigned n, unsigned k, const P* A, const P* B, P* C) {
        if (small(m, n, k)) return Kernel<P>::assignMultiplyTransposedTable[m - 1][n - 1][k - 1](A, B, C);
        loop(m, n, k, A, B, [=](unsigned a, unsigned c, P s) { C[c * m + a] = s; });
    }
    // C (m x m) -= A (m x n) B (n x m), upper triangle computed and mirrored.
    static void rankDowndate(unsigned m, unsigned n, const P* A, const P* B, P* C) {
        if (small(m, n, 1)) return Kernel<P>::symmetricRankDowndateTable[m - 1][n - 1](A, B, C);
        symrank<P, Minus>(int(m), int(n), A, B, C);
    }
};

template <class P, template <class> class Kernel>
class CompressedLDL {
public:
    using IndexVec = typename CompressedBlockMatrix<P>::IndexVec;
    static constexpr unsigned NONE = ~0u;

    CompressedLDL() = default;
    CompressedLDL(const CompressedLDL&) = delete;
    CompressedLDL& operator=(const CompressedLDL&) = delete;

    // Symbolic analysis of A's pattern (diagonal and upper blocks, the diagonal in every column).
    void setup(const CompressedBlockMatrix<P>& A) {
        const unsigned n = A.size();
        parent.resize(n);
        flag.resize(n);
        blockOffsets.resize(n);
        pattern.resize(n);
        path.resize(n);
        columnNZ.resize(n);
        coordinates.resize(0);
        if (!AR_CHECK(!A.block_dims.empty())) {
            // Nothing to factor: leave an empty factor so a later compute does not use old sizes.
            m.init(A.block_dims, coordinates);
            maxDim = invDStride = workStride = 0;
            invD.resize(0);
            work.resize(0);
            return;
        }
        for (unsigned k = 0; k < n; ++k) {
            parent[k] = NONE;
            flag[k] = k;
            for (unsigned e = A.p[k]; e < A.p[k + 1]; ++e) {
                unsigned i = A.ind[e];
                if (i >= k) continue;
                while (i < n && flag[i] != k) {
                    if (parent[i] == NONE) parent[i] = k;
                    flag[i] = k;
                    coordinates.push_back(Coordinate(k, i));
                    i = parent[i];
                }
            }
        }
        std::sort(coordinates.begin(), coordinates.end(), VectorSort());
        m.init(A.block_dims, coordinates);

        const IndexVec& dims = A.block_dims;
        blockOffsets[0] = 0;
        for (unsigned i = 1; i < n; ++i) blockOffsets[i] = blockOffsets[i - 1] + dims[i - 1];
        maxDim = *std::max_element(dims.begin(), dims.end());
        invDStride = workStride = maxDim * maxDim;
        invD.assign_fast(n * invDStride, P(0));
        work.assign_fast(n * workStride, P(0));
    }

    // Numeric factorisation of A (the pattern of the last setup) with reg applied to the
    // diagonal of every pivot block after the earlier rows are subtracted. False when a
    // pivot block is refused (or A does not match the setup); the factor is then invalid.
    bool compute(const CompressedBlockMatrix<P>& A, const P reg, const RegularizationMethod method) {
        AR_ASSERT(A.size() == m.size());
        AR_ASSERT(A.size() == parent.size());
        if (A.size() != m.size() || A.size() != parent.size()) return false;
        // The workspace and invD are sized for the setup's blocks; other sizes would overrun them.
        if (!AR_CHECK(std::equal(A.block_dims.begin(), A.block_dims.end(), m.block_dims.begin()))) return false;
        const unsigned n = A.size();
        if (n == 0) return true;
        const IndexVec& dims = A.block_dims;
        using Ops = BlockOps<P, Kernel>;

        // The sizes were checked above, so the per-block loops index the storage directly:
        // with a dense factor they run n^3 / 6 times.
        unsigned* const flags = flag.data();
        unsigned* const reach = pattern.data();
        unsigned* const walk = path.data();
        unsigned* const done = columnNZ.data();
        const unsigned* const up = parent.data();
        for (unsigned k = 0; k < n; ++k) {
            const unsigned dk = dims[k];
            P* Wk = work.data() + size_t(k) * workStride;
            flags[k] = k;
            done[k] = 0;
            unsigned top = 0;
            for (unsigned p = A.p[k]; p < A.p[k + 1]; ++p) {
                unsigned i = A.ind[p];
                if (i > k) continue;
                AR_ASSERT(A.block(k, p).rows() == A.block_dims[i]);
                AR_ASSERT(A.block(k, p).cols() == A.block_dims[k]);
                std::copy(A.x[p], A.x[p] + size_t(dims[i]) * dk, work.data() + size_t(i) * workStride);
                unsigned len = 0;
                // A coupling unknown to the setup walks off the tree (to no parent).
                for (;;) {
                    if (!AR_CHECK(i < n)) return abandon();
                    if (flags[i] == k) break;
                    walk[len++] = i;
                    flags[i] = k;
                    i = up[i];
                }
                while (len > 0) reach[top++] = walk[--len];
            }
            while (top > 0) {
                const unsigned i = reach[--top];
                if (!AR_CHECK(i < k)) return abandon();
                const unsigned di = dims[i];
                P* Yi = work.data() + size_t(i) * workStride;
                const unsigned first = m.p[i];
                subtractColumn(first, done[i], di, dk, Yi);
                const unsigned next = first + done[i];
                if (!AR_CHECK(next < m.p[i + 1]) || !AR_CHECK(m.ind[m.p[i] + columnNZ[i]] == k)) return abandon();
                P* Lki = m.x[next];
                Ops::multiplyTransposed(di, di, dk, invD.data() + size_t(i) * invDStride, Yi, Lki);
                Ops::rankDowndate(dk, di, Lki, Yi, Wk);
                done[i] += 1;
                std::fill(Yi, Yi + size_t(di) * dk, P(0));
            }
            if (!Kernel<P>::symmetricInverse(int(dk), Wk, reg, method, invD.data() + size_t(k) * invDStride))
                return false;
            std::fill(Wk, Wk + size_t(dk) * dk, P(0));
        }
        return true;
    }

    // x = A^-1 b with the factors of the last successful compute.
    template <class Vec>
    void solve(Vec& x, const Vec& b) const {
        const IndexVec& dims = m.block_dims;
        const size_t total = std::accumulate(dims.begin(), dims.end(), size_t(0));
        if (!AR_CHECK(b.size() == std::accumulate( dims.begin(), dims.end(), size_t(0) ))) return;
        AR_ASSERT(b.size() == x.size());
        tempX.resize(maxDim);
        x.resize(b.size());
        for (size_t i = 0; i < total; ++i) x[i] = b[i];
        const unsigned n = m.size();
        if (n == 0) return;
        using Ops = BlockOps<P, Kernel>;
        P* xs = x.data();
        for (unsigned col = 0; col < n; ++col)
            for (unsigned k = m.p[col]; k < m.p[col + 1]; ++k) {
                const unsigned row_ = m.ind[k];
                AR_ASSERT(m.block(col, k).rows() == dims[row_]);
                AR_ASSERT(m.block(col, k).cols() == dims[col]);
                Ops::negMultiply(dims[row_], dims[col], 1, m.x[k], xs + blockOffsets[col], xs + blockOffsets[row_]);
            }
        for (unsigned i = 0; i < n; ++i) {
            Ops::multiply(dims[i], dims[i], 1, invD.data() + size_t(i) * invDStride, xs + blockOffsets[i],
                          tempX.data());
            std::copy(tempX.data(), tempX.data() + dims[i], xs + blockOffsets[i]);
        }
        for (unsigned col = n - 1; col >= 1; --col)
            for (unsigned k = m.p[col - 1]; k < m.p[col]; ++k) {
                const unsigned row_ = m.ind[k];
                AR_ASSERT(m.block( col-1, k ).rows() == dims[row_]);
                AR_ASSERT(m.block( col-1, k ).cols() == dims[col-1]);
                Ops::negMultiply(1, dims[row_], dims[col - 1], xs + blockOffsets[row_], m.x[k],
                                 xs + blockOffsets[col - 1]);
            }
    }

    const CompressedBlockMatrix<P>& factor() const { return m; }
    const IndexVec& offsets() const { return blockOffsets; }

    CompressedBlockMatrix<P> m;
    IndexVec parent;
    IndexVec flag;
    unsigned invDStride = 0;
    Common::Vector<P> invD;
    IndexVec blockOffsets;
    unsigned workStride = 0;

private:
    // W_r -= L_ri Y_i (dims[r] x dk) for the first `count` blocks of L's column i, which
    // start at entry `first`: the kernel for (di, dk) is chosen once per column and only
    // the row's size varies, so each block is one table call.
    void subtractColumn(unsigned first, unsigned count, unsigned di, unsigned dk, const P* Yi) {
        const unsigned* rows = m.ind.data() + first;
        P* const* blocks = m.x.data() + first;
        const unsigned* dims = m.block_dims.data();
        P* const w = work.data();
        const size_t stride = workStride;
        if (di > 10 || dk > 10) {
            for (unsigned e = 0; e < count; ++e)
                BlockOps<P, Kernel>::negMultiply(dims[rows[e]], di, dk, blocks[e], Yi, w + size_t(rows[e]) * stride);
            return;
        }
        const auto& table = Kernel<P>::accumulateNegMultiplyTable;
        for (unsigned e = 0; e < count; ++e) {
            const unsigned r = rows[e], dr = dims[r];
            P* Wr = w + size_t(r) * stride;
            if (dr <= 10)
                table[dr - 1][di - 1][dk - 1](blocks[e], Yi, Wr);
            else
                BlockOps<P, Kernel>::negMultiply(dr, di, dk, blocks[e], Yi, Wr);
        }
    }

    // A matrix that does not match the setup: the workspace goes back to zero.
    bool abandon() {
        std::fill(work.begin(), work.end(), P(0));
        return false;
    }

    Common::Vector<P> work;
    unsigned maxDim = 0;
    IndexVec pattern;
    IndexVec path;
    IndexVec columnNZ;
    Common::Vector<Coordinate> coordinates;
    mutable Common::Vector<P> tempX;
};

} // namespace Optimization
} // namespace Math
} // namespace AR
