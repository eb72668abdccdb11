// Every block size the constraints of the estimator and the calibration use, through each
// solver's kernels, against plain sums: w J^T J and -w J^T r on the diagonal, coupling blocks
// where each solver keeps them, nothing written for a zero weight's products or after a
// refused call.
#include "AR/Math/Optimization/DenseLinearSolver.h"
#include "AR/Math/Optimization/DiagonalSolver.h"
#include "AR/Math/Optimization/SparseLinearSolver.h"
#include "AR/Math/Optimization/TableKernel.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace {

using namespace AR::Math::Optimization;
using AR::Common::Testing::LogCapture;
using AR::Math::Matrix;

// J is stored row by row with V entries per row, so J[k * V + a] is the derivative of residual k
// by parameter a. The seed fixes the numbers: a size that fails once fails again with the same
// data.
template <int C, int V>
struct Case {
    float J[C * V], r[C];
    explicit Case(unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (float& x : J) x = u(rng);
        for (float& x : r) x = u(rng);
    }
    // Naive (w J^T J)(a, c) and -(w J^T r)(a) in double.
    double H(int a, int c, float w) const {
        // Summing in double keeps the rounding of the reference well below that of the float
        // kernels it is compared with.
        double s = 0;
        for (int k = 0; k < C; ++k) s += double(w) * J[k * V + a] * J[k * V + c];
        return s;
    }
    double g(int a, float w) const {
        double s = 0;
        for (int k = 0; k < C; ++k) s -= double(w) * J[k * V + a] * r[k];
        return s;
    }
};

// Two variables of dims V and 3, the full upper pattern.
template <int V>
void sparseFor(SparseLinearSolver<float, TableKernel>& s, unsigned other = 3) {
    // The kernels add to what is stored, so A and b must start at zero. With V = 4 and other = 3,
    // b has 7 entries and the coupling block (0, 1) holds 4 x 3 values, row by row.
    CompressedBlockMatrix<float>::IndexVec dims;
    dims.push_back(unsigned(V));
    dims.push_back(other);
    AR::Common::Vector<Coordinate> nz;
    nz.push_back(Coordinate(0, 0));
    nz.push_back(Coordinate(0, 1));
    nz.push_back(Coordinate(1, 1));
    s.A.init(dims, nz);
    // The factorisation is set up from the pattern of A, so init has to come first.
    s.ldl.setup(s.A);
    s.b.resize(unsigned(V) + other);
    s.A.setZero();
    for (unsigned i = 0; i < s.b.size(); ++i) s.b[i] = 0.0f;
}

// Lays the variables out one after another: dims {3, 6} give offsets 0 and 3 and a 9 x 9 matrix.
// The whole of A is cleared, both triangles, so that a stray write shows up as a nonzero entry.
void denseFor(DenseLinearSolver<float, TableKernel>& d, std::vector<unsigned> dims) {
    d.dimensions.resize(0);
    d.offsets.resize(0);
    unsigned total = 0;
    for (unsigned n : dims) {
        d.offsets.push_back(total);
        d.dimensions.push_back(n);
        total += n;
    }
    d.A.resize(total, total);
    d.b.resize(total);
    for (unsigned i = 0; i < total; ++i) {
        d.b[i] = 0.0f;
        for (unsigned j = 0; j < total; ++j) d.A(i, j) = 0.0f;
    }
}

// Calls addConstraint of both solvers with the same data and compares each with the plain sums,
// then repeats the call on a variable of the wrong width.
template <int C, int V>
void checkAddConstraint() {
    SCOPED_TRACE(testing::Message() << C << "x" << V);
    const Case<C, V> k(unsigned(C * 100 + V));
    // At weight 0 the expected sums and the expected out are all zero. The solvers are built anew
    // for each weight, so nothing from 0.7 carries over.
    for (float w : {0.7f, 0.0f}) {
        // The rounding error grows with the number of rows summed, and so does the tolerance: 2e-5
        // for 2 rows, 1.5e-4 for 15.
        const double tol = 1e-5 * C;
        // Sparse: the diagonal block of v and its right-hand side, nothing else.
        SparseLinearSolver<float, TableKernel> sparse;
        sparseFor<V>(sparse);
        float out[V * C];
        sparse.template addConstraint<C, V>(0, k.J, k.r, w, out);
        const float* D = sparse.A.at(Coordinate(0, 0));
        for (int a = 0; a < V; ++a) {
            for (int c = 0; c < V; ++c) EXPECT_NEAR(D[a * V + c], k.H(a, c, w), tol);
            EXPECT_NEAR(sparse.b[unsigned(a)], k.g(a, w), tol);
            // out is w J^T, V rows of C values. For C = 2, V = 3, out[1] is w * J[3]. It takes a
            // single float product, hence the exact comparison.
            for (int j = 0; j < C; ++j) EXPECT_EQ(out[a * C + j], w * k.J[j * V + a]);
        }
        for (int i = 0; i < 3 * 3; ++i) EXPECT_EQ(sparse.A.at(Coordinate(1, 1))[i], 0.0f);
        for (int i = 0; i < V * 3; ++i) EXPECT_EQ(sparse.A.at(Coordinate(0, 1))[i], 0.0f);
        // Dense: the block at the second variable's offset, both triangles.
        DenseLinearSolver<float, TableKernel> dense;
        denseFor(dense, {3u, unsigned(V)});
        // Variable 1 starts at row 3, behind the variable of width 3. The loop below runs c over
        // the full width, so it reads the lower triangle as well as the upper.
        dense.template addConstraint<C, V>(1, k.J, k.r, w, out);
        for (int a = 0; a < V; ++a) {
            for (int c = 0; c < V; ++c) EXPECT_NEAR(dense.A(3 + a, 3 + c), k.H(a, c, w), tol);
            EXPECT_NEAR(dense.b[3u + unsigned(a)], k.g(a, w), tol);
        }
        for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(dense.A(i, i), 0.0f);
    }
    // A width that is not the variable's: reported, nothing written.
    SparseLinearSolver<float, TableKernel> wrong;
    // Variable 0 is one wider than the V of the call, which breaks the precondition of
    // addConstraint. One log serves both solvers, since their messages name different conditions.
    sparseFor<V + 1>(wrong);
    float out[V * C];
    LogCapture log;
    wrong.template addConstraint<C, V>(0, k.J, k.r, 1.0f, out);
    EXPECT_TRUE(log.contains("V_dim == A.block_dims[v]"));
    for (int i = 0; i < (V + 1) * (V + 1); ++i) EXPECT_EQ(wrong.A.at(Coordinate(0, 0))[i], 0.0f);
    DenseLinearSolver<float, TableKernel> denseWrong;
    denseFor(denseWrong, {unsigned(V + 1)});
    denseWrong.template addConstraint<C, V>(0, k.J, k.r, 1.0f, out);
    EXPECT_TRUE(log.contains("V_dim == dimensions[v]"));
    EXPECT_EQ(denseWrong.A(0, 0), 0.0f);
}

// Tests the shared kernel without a solver around it. D and b start from nonzero values, so a
// kernel that assigned instead of adding would fail.
template <int C, int V>
void checkCore() {
    SCOPED_TRACE(testing::Message() << "core " << C << "x" << V);
    const Case<C, V> k(unsigned(C * 31 + V));
    float D[V * V], b[V], out[V * C];
    // For V = 3 this sets D[1] to 1 and D[3] to 0. The two can end up equal only if the finished
    // upper entry is copied down; adding the same product to both would leave them 1 apart.
    for (int i = 0; i < V * V; ++i) D[i] = float(i % 3); // the lower triangle is overwritten
    for (float& x : b) x = 1.0f;
    float D0[V * V];
    // The kernel updates D in place, so the starting values are kept for the expected sums.
    for (int i = 0; i < V * V; ++i) D0[i] = D[i];
    updateConstraintImpl<float, C, V>(k.J, k.r, 0.5f, out, D, b);
    for (int a = 0; a < V; ++a) {
        for (int c = a; c < V; ++c) {
            EXPECT_NEAR(D[a * V + c], D0[a * V + c] + k.H(a, c, 0.5f), 1e-5 * C);
            EXPECT_EQ(D[c * V + a], D[a * V + c]);
        }
        EXPECT_NEAR(b[a], 1.0 + k.g(a, 0.5f), 1e-5 * C);
    }
}

// Checks where a coupling block ends up. All entries of M are nonzero, so a position that was
// never written, still zero from the setup, cannot match.
template <int R, int C>
void checkAddToBlock() {
    SCOPED_TRACE(testing::Message() << "block " << R << "x" << C);
    Matrix<float, R, C> M;
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) M(i, j) = float(i * 10 + j + 1);
    // Sparse (i < j): stored as given at (i, j); (j, i) with the transpose lands in the same block.
    SparseLinearSolver<float, TableKernel> a, b;
    // Variable 0 has width R and variable 1 width C, which makes the stored block (0, 1) R x C
    // with a row stride of C.
    sparseFor<R>(a, unsigned(C));
    sparseFor<R>(b, unsigned(C));
    a.template addToBlock<R, C>(0, 1, M);
    Matrix<float, C, R> Mt;
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) Mt(j, i) = M(i, j);
    // With the indices swapped the matrix describes (1, 0), a block the upper pattern does not
    // hold, so the solver has to transpose it back into (0, 1).
    b.template addToBlock<C, R>(1, 0, Mt);
    const float* A = a.A.at(Coordinate(0, 1));
    const float* B = b.A.at(Coordinate(0, 1));
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
            EXPECT_EQ(A[i * C + j], M(i, j));
            EXPECT_EQ(B[i * C + j], M(i, j));
        }
    // Dense: below the diagonal only, rows of the later variable.
    DenseLinearSolver<float, TableKernel> d;
    denseFor(d, {unsigned(R), unsigned(C)});
    d.template addToBlock<R, C>(0, 1, M);
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
            // For R = 3, C = 4, M(1, 2) = 13 belongs at d.A(5, 1), while its mirror d.A(1, 5)
            // stays zero.
            EXPECT_EQ(d.A(unsigned(R + j), unsigned(i)), M(i, j));
            EXPECT_EQ(d.A(unsigned(i), unsigned(R + j)), 0.0f);
        }
}

// M is not symmetric, so this also shows that both triangles are taken as given: for N = 3, M(0,
// 1) = 1 goes to d.A(2, 3) and M(1, 0) = 3 to d.A(3, 2).
template <int N>
void checkAddToDiagonal() {
    DenseLinearSolver<float, TableKernel> d;
    denseFor(d, {2u, unsigned(N)});
    Matrix<float, N, N> M;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) M(i, j) = float(i * N + j);
    d.template addToDiagonal<N, N>(1, M);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) EXPECT_EQ(d.A(unsigned(2 + i), unsigned(2 + j)), M(i, j)) << N;
    EXPECT_EQ(d.A(0, 0), 0.0f);
}

// The sizes are template arguments, so each pair instantiates its own kernel and has to be listed
// by hand.
TEST(KernelSizes, AddConstraintOfEverySizeMatchesPlainSums) {
    checkAddConstraint<2, 3>();
    checkAddConstraint<2, 4>();
    checkAddConstraint<2, 5>();
    checkAddConstraint<2, 6>();
    checkAddConstraint<2, 7>();
    checkAddConstraint<2, 8>();
    checkAddConstraint<2, 9>();
    checkAddConstraint<2, 11>();
    checkAddConstraint<3, 3>();
    checkAddConstraint<12, 6>();
    checkAddConstraint<15, 3>();
    checkAddConstraint<15, 6>();
}

TEST(KernelSizes, TheCoreOfEverySizeSumsTheUpperTriangleAndMirrorsIt) {
    checkCore<2, 4>();
    checkCore<2, 5>();
    checkCore<2, 6>();
    checkCore<2, 7>();
    checkCore<2, 8>();
    checkCore<2, 9>();
    checkCore<2, 11>();
    checkCore<3, 3>();
    checkCore<4, 4>();
    checkCore<5, 5>();
    checkCore<6, 6>();
    checkCore<7, 7>();
    checkCore<8, 8>();
    checkCore<9, 6>();
    checkCore<9, 9>();
    checkCore<11, 11>();
    checkCore<12, 6>();
    checkCore<15, 3>();
    checkCore<15, 6>();
}

template <int R, int... C>
void blocksOfRow(std::integer_sequence<int, C...>) {
    (checkAddToBlock<R, C>(), ...);
}

TEST(KernelSizes, CouplingBlocksLandWhereEachSolverKeepsThem) {
    using Columns = std::integer_sequence<int, 3, 4, 5, 6, 7, 8, 9, 11>;
    // R is given and the widths C are deduced from the argument; the fold then runs one check per
    // width, eight for each row size.
    blocksOfRow<3>(Columns());
    blocksOfRow<5>(Columns());
    blocksOfRow<6>(Columns());
    checkAddToDiagonal<3>();
    checkAddToDiagonal<4>();
    checkAddToDiagonal<5>();
    checkAddToDiagonal<6>();
    checkAddToDiagonal<7>();
    checkAddToDiagonal<8>();
    checkAddToDiagonal<9>();
    checkAddToDiagonal<11>();
}

TEST(KernelSizes, TheDiagonalSolverWritesOnlyTheVariablesItHolds) {
    DiagonalSolver<float> d;
    d.offset.push_back(0);
    // NONE marks a variable the solver does not hold; only variable 0 has storage.
    d.offset.push_back(DiagonalSolver<float>::NONE);
    // The 3 x 3 block of variable 0 takes values 0 to 8, and its right-hand side follows at 9 to
    // 11.
    d.values.resize(12);
    for (float& v : d.values) v = 0.0f;
    const Case<2, 3> k(5);
    float out[6];
    d.addConstraint<2, 3>(0, k.J, k.r, 2.0f, out);
    for (int a = 0; a < 3; ++a) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(d.values[unsigned(a * 3 + c)], k.H(a, c, 2.0f), 1e-5);
        EXPECT_NEAR(d.values[9u + unsigned(a)], k.g(a, 2.0f), 1e-5);
    }
    // The accepted call left nonzero sums, so the refused one is compared with a copy of them
    // rather than with zero.
    const std::vector<float> before(d.values.begin(), d.values.end());
    LogCapture log;
    d.addConstraint<2, 3>(1, k.J, k.r, 2.0f, out);
    EXPECT_TRUE(log.contains("offset[v] != size_t(-1)"));
    EXPECT_EQ(std::vector<float>(d.values.begin(), d.values.end()), before);
    // A sparse block that is not in the pattern is reported and nothing is written.
    SparseLinearSolver<float, TableKernel> s;
    CompressedBlockMatrix<float>::IndexVec dims;
    dims.push_back(3u);
    dims.push_back(3u);
    AR::Common::Vector<Coordinate> nz;
    // Coordinate (0, 1) is left out of the pattern on purpose, so the coupling block added below
    // has no storage.
    nz.push_back(Coordinate(0, 0));
    nz.push_back(Coordinate(1, 1));
    s.A.init(dims, nz);
    s.A.setZero();
    Matrix<float, 3, 3> M(1, 2, 3, 4, 5, 6, 7, 8, 9);
    s.addToBlock<3, 3>(0, 1, M);
    EXPECT_TRUE(log.contains("blockMap.find(pos) != blockMap.end()"));
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(s.A.at(Coordinate(0, 0))[i], 0.0f);
        EXPECT_EQ(s.A.at(Coordinate(1, 1))[i], 0.0f);
    }
}

} // namespace
