/*
 * Checks a sparse block LDL^T solver against plain dense arithmetic, then checks the block store
 * beneath it. A typical solver test builds a dense matrix from a block pattern, copies it into a
 * CompressedBlockMatrix, runs setup to plan the factor, compute to fill in the numbers and solve
 * to get the answer, which is compared with denseSolve. Other tests cover refusals of singular,
 * NaN, indefinite or mismatched input, where the solver must stay usable for a later compute.
 * Failed preconditions are recognised by the text of the check in a LogCapture, so rewording a
 * check in the solver breaks these tests.
 */
#include "AR/Math/Optimization/CompressedLDL.h"

#include "LogCapture.h"
#include "OptimizationTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace AR::Math;
using namespace AR::Math::Optimization;
using namespace AR::Math::Optimization::Testing;
using AR::Common::Testing::LogCapture;

namespace {

using Pairs = std::set<std::pair<unsigned, unsigned>>;

// One pattern of A with the factor pattern it must lead to. Fill-in is part of factorBlocks, so a
// new case needs its elimination worked through in block order first.
struct LdlCase {
    const char* name;
    BlockProblem problem;
    Pairs factorBlocks; // (row, col) of L, row > col
};

// Eliminating a block couples all the later blocks it touches. In "fill-in", block 0 touches 1 and
// 2, so L gains (2, 1) although A has no such coupling; "two into one" has the same sizes but no
// fill, because 0 and 1 both touch only 2. The star eliminates its hub first, so 4 couplings
// become 10 factor blocks.
std::vector<LdlCase> ldlCases() {
    return {
        {"block diagonal", {{3, 6, 2}, {}}, {}},
        {"chain", {{6, 6, 6, 6}, {{0, 1}, {1, 2}, {2, 3}}}, {{1, 0}, {2, 1}, {3, 2}}},
        {"two into one", {{3, 3, 6}, {{0, 2}, {1, 2}}}, {{2, 0}, {2, 1}}},
        {"fill-in", {{3, 3, 6}, {{0, 1}, {0, 2}}}, {{1, 0}, {2, 0}, {2, 1}}},
        {"star", {{6, 3, 3, 3, 3}, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}},
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {2, 1}, {3, 1}, {4, 1}, {3, 2}, {4, 2}, {4, 3}}},
        // Points first, then poses: the bundle-adjustment order.
        {"bundle adjustment", {{3, 3, 3, 6, 6}, {{0, 3}, {0, 4}, {1, 3}, {2, 3}, {2, 4}}},
         {{3, 0}, {4, 0}, {3, 1}, {3, 2}, {4, 2}, {4, 3}}},
        {"dimension 11 block", {{3, 11, 6, 2}, {{0, 1}, {1, 2}, {2, 3}, {0, 3}}},
         {{1, 0}, {3, 0}, {2, 1}, {3, 1}, {3, 2}}},
    };
}

class CompressedLDLCases : public ::testing::TestWithParam<LdlCase> {};

TEST_P(CompressedLDLCases, SolvesLikeADenseSolveWithThePredictedFill) {
    const LdlCase& tc = GetParam();
    const Dense a = makeSpd(tc.problem, 7);
    CompressedBlockMatrix<double> A;
    toBlocks(tc.problem, a, A);
    CompressedLDL<double, TableKernel> ldl;
    ldl.setup(A);

    // The factor is compressed by column: entries p[c] up to p[c + 1] belong to column c and ind
    // gives their rows. Reading it before compute shows that setup alone fixes the pattern. A
    // stored diagonal block would turn up as (c, c) and fail the comparison, as the pivots are
    // kept apart from m.
    Pairs got;
    for (unsigned c = 0; c < ldl.m.size(); ++c)
        for (unsigned k = ldl.m.p[c]; k < ldl.m.p[c + 1]; ++k) got.insert({ldl.m.ind[k], c});
    EXPECT_EQ(got, tc.factorBlocks);

    // With a zero regulariser the factor is that of A itself, so the answer can be compared with a
    // dense solve of the unshifted matrix.
    ASSERT_TRUE(ldl.compute(A, 0.0, RegularizationMethod(0)));
    std::vector<double> rhs(a.size());
    // x starts with 3 entries, a length that fits none of the cases (the smallest system has 11
    // unknowns), so solve has to resize its output.
    Vector<double, -1> b(uint32_t(a.size())), x(3);
    for (size_t i = 0; i < rhs.size(); ++i) b[i] = rhs[i] = std::sin(double(i) + 1.0);
    ldl.solve(x, b);
    const std::vector<double> truth = denseSolve(a, rhs);
    // Fatal on purpose: with a wrong length the loop below would index past the end of x.
    ASSERT_EQ(x.size(), truth.size());
    for (size_t i = 0; i < truth.size(); ++i) EXPECT_NEAR(x[i], truth[i], 1e-10) << tc.name << " element " << i;
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, and the names must
// be unique. "fill-in" becomes "fill_in", so two case names must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Patterns, CompressedLDLCases, ::testing::ValuesIn(ldlCases()),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(CompressedLDL, FloatFactorMatchesTheDenseSolve) {
    const BlockProblem pb{{3, 6, 6}, {{0, 1}, {0, 2}}};
    const Dense a = makeSpd(pb, 3);
    CompressedBlockMatrix<float> A;
    toBlocks(pb, a, A);
    CompressedLDL<float, TableKernel> ldl;
    ldl.setup(A);
    ASSERT_TRUE(ldl.compute(A, 0.0f, RegularizationMethod(0)));
    Vector<float, -1> b(15), x;
    std::vector<double> rhs(15);
    // The inner assignment stores the double first and the outer one narrows it. Steps of 0.5 from
    // -3 to 4 are exact in float, so both solves get the same right-hand side and the tolerance
    // covers only the solver's rounding.
    for (int i = 0; i < 15; ++i) b[i] = float(rhs[i] = 0.5 * i - 3);
    ldl.solve(x, b);
    const std::vector<double> truth = denseSolve(a, rhs);
    for (int i = 0; i < 15; ++i) EXPECT_NEAR(x[i], truth[i], 1e-4);
}

// The shape of an online-calibration system in its order of addition: the second camera's
// fixed-length extrinsics, both cameras' intrinsics (3 and 11 entries), keyframe poses, then
// points; every observation couples its camera's blocks, its pose and its point.
BlockProblem calibrationShapedProblem() {
    // Block numbers follow the order of dims: 0 is the extrinsics, 1 and 2 the intrinsics, 3 to 5
    // the poses and 6 to 13 the points. That makes 14 blocks and 5 + 3 + 11 + 18 + 24 = 61
    // unknowns.
    BlockProblem pb;
    pb.dims = {5, 3, 11};
    const unsigned poses = 3, points = 8, firstPose = 3, firstPoint = firstPose + poses;
    for (unsigned k = 0; k < poses; ++k) pb.dims.push_back(6);
    for (unsigned j = 0; j < points; ++j) pb.dims.push_back(3);
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned k = 0; k < poses; ++k)
            for (unsigned j = 0; j < points; ++j) {
                // Leaves out a quarter of the observations, so that the pattern has gaps: camera 0
                // in pose 0 misses points 0 and 4, for instance. Of 48 combinations, 36 remain.
                if ((j + k + c) % 4 == 0) continue;
                std::vector<unsigned> vars = {1 + c, firstPose + k, firstPoint + j};
                // Only the second camera depends on the extrinsics. Block 0 goes in last, so vars
                // is not sorted; the a < b test below still picks each pair once, with the smaller
                // number first.
                if (c == 1) vars.push_back(0);
                for (unsigned a : vars)
                    for (unsigned b : vars)
                        if (a < b) pb.couplings.insert({a, b});
            }
    return pb;
}

// Block LDL^T of a dense matrix by right-looking Schur complements, in double: the factor
// blocks L[r][c] (row-major) and the pivot inverses D[k]^-1.
struct DenseBlockLDL {
    // Only blocks with r > c are ever filled; the others stay empty vectors, and the dense test
    // below relies on that shape when it loops over l.size().
    std::vector<std::vector<std::vector<double>>> L;
    std::vector<std::vector<double>> invD;

    // s is taken by value because it is reduced in place. At the start of step k, the blocks from
    // k onwards hold the Schur complement left by the earlier steps. With 1x1 blocks {{4, 2}, {2,
    // 3}}, step 0 gives invD = 0.25 and L = 0.5, and leaves 3 - 0.5 * 2 = 2 as the next pivot.
    DenseBlockLDL(const std::vector<unsigned>& dims, Dense s) {
        const std::vector<unsigned> off = offsetsOf(dims);
        const size_t n = dims.size();
        L.assign(n, std::vector<std::vector<double>>(n));
        invD.resize(n);
        for (size_t k = 0; k < n; ++k) {
            const unsigned dk = dims[k];
            Dense dkk(dk, std::vector<double>(dk));
            for (unsigned a = 0; a < dk; ++a)
                for (unsigned b = 0; b < dk; ++b) dkk[a][b] = s[off[k] + a][off[k] + b];
            invD[k].assign(size_t(dk) * dk, 0.0);
            // Builds the inverse column by column: solving against the unit vector e_b gives
            // column b, stored with stride dk.
            for (unsigned b = 0; b < dk; ++b) {
                std::vector<double> e(dk, 0.0);
                e[b] = 1.0;
                const std::vector<double> col = denseSolve(dkk, e);
                for (unsigned a = 0; a < dk; ++a) invD[k][a * dk + b] = col[a];
            }
            // L[r][k] = S[r][k] * D[k]^-1. These blocks must be complete before the update below,
            // which uses them for the whole trailing matrix.
            for (size_t r = k + 1; r < n; ++r) {
                std::vector<double>& l = L[r][k];
                l.assign(size_t(dims[r]) * dk, 0.0);
                for (unsigned a = 0; a < dims[r]; ++a)
                    for (unsigned b = 0; b < dk; ++b)
                        for (unsigned t = 0; t < dk; ++t) l[a * dk + b] += s[off[r] + a][off[k] + t] * invD[k][t * dk + b];
            }
            // S[r][c] -= L[r][k] * S[k][c]. Rows start at k + 1, so pivot row k is read but not
            // changed during the update. Both triangles are updated, because later steps read S on
            // either side of the diagonal.
            for (size_t r = k + 1; r < n; ++r)
                for (size_t c = k + 1; c < n; ++c)
                    for (unsigned a = 0; a < dims[r]; ++a)
                        for (unsigned b = 0; b < dims[c]; ++b) {
                            double v = 0;
                            for (unsigned t = 0; t < dk; ++t) v += L[r][k][a * dk + t] * s[off[k] + t][off[c] + b];
                            s[off[r] + a][off[c] + b] -= v;
                        }
        }
    }
};

// On a calibration-shaped system (camera blocks first, so the factor fills in), the
// sparse factor holds exactly the blocks that a dense elimination makes non-zero, with
// the same values, and solves like a dense solve; in float within float rounding.
TEST(CompressedLDL, CalibrationShapedFactorMatchesADenseElimination) {
    const BlockProblem pb = calibrationShapedProblem();
    const Dense a = makeSpd(pb, 21);
    const DenseBlockLDL truth(pb.dims, a);
    CompressedBlockMatrix<double> A;
    toBlocks(pb, a, A);
    CompressedLDL<double, TableKernel> ldl;
    ldl.setup(A);
    ASSERT_TRUE(ldl.compute(A, 0.0, RegularizationMethod(0)));

    const unsigned n = unsigned(pb.dims.size());
    Pairs stored;
    for (unsigned c = 0; c < n; ++c)
        for (unsigned k = ldl.m.p[c]; k < ldl.m.p[c + 1]; ++k) {
            const unsigned r = ldl.m.ind[k];
            stored.insert({r, c});
            // Compares by flat element index, so it also fixes the solver's layout: a factor block
            // is row-major, with the rows of block r and the columns of block c.
            const std::vector<double>& l = truth.L[r][c];
            for (size_t e = 0; e < l.size(); ++e)
                EXPECT_NEAR(ldl.m.x[k][e], l[e], 1e-10) << "L block (" << r << ", " << c << ") element " << e;
        }
    // The comparison works both ways: a non-zero block that the sparse factor lacks fails, and so
    // does a stored block that the dense elimination leaves at zero.
    size_t filled = 0;
    for (unsigned c = 0; c < n; ++c)
        for (unsigned r = c + 1; r < n; ++r) {
            double largest = 0;
            for (double v : truth.L[r][c]) largest = std::max(largest, std::fabs(v));
            if (largest > 1e-12) ++filled;
            EXPECT_EQ(largest > 1e-12, stored.count({r, c}) == 1) << "L block (" << r << ", " << c << ")";
        }
    EXPECT_GT(filled, pb.couplings.size()); // the camera blocks first make fill-in
    // Pivot inverses lie at a fixed stride, so pivot k starts at k * invDStride whatever its size,
    // and its dims[k] * dims[k] elements are packed at the front of that slot.
    for (unsigned k = 0; k < n; ++k)
        for (unsigned e = 0; e < pb.dims[k] * pb.dims[k]; ++e)
            EXPECT_NEAR(ldl.invD[k * ldl.invDStride + e], truth.invD[k][e], 1e-12) << "pivot " << k;

    std::vector<double> rhs(a.size());
    Vector<double, -1> b(uint32_t(a.size())), x;
    Vector<float, -1> bf(uint32_t(a.size())), xf;
    // Evaluated from right to left, so rhs and b hold the same double and bf the value rounded to
    // float.
    for (size_t i = 0; i < rhs.size(); ++i) bf[i] = float(b[i] = rhs[i] = std::sin(0.7 * double(i)) * 10.0);
    ldl.solve(x, b);
    const std::vector<double> dense = denseSolve(a, rhs);

    CompressedBlockMatrix<float> Af;
    toBlocks(pb, a, Af);
    CompressedLDL<float, TableKernel> ldlf;
    ldlf.setup(Af);
    ASSERT_TRUE(ldlf.compute(Af, 0.0f, RegularizationMethod(0)));
    ldlf.solve(xf, bf);
    // Float errors grow with the size of the solution, so the float tolerance is relative to the
    // largest entry while the double one is absolute.
    double scale = 0;
    for (double v : dense) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < dense.size(); ++i) {
        EXPECT_NEAR(x[i], dense[i], 1e-10) << "element " << i;
        EXPECT_NEAR(xf[i], dense[i], 1e-5 * scale) << "float element " << i;
    }
}

// The regulariser is added to each pivot's diagonal: the factor of A + lambda I when the
// pattern has no fill (block diagonal), with the multiplicative rule as (1 + lambda) diag.
TEST(CompressedLDL, RegulariserChangesTheDiagonalOfEveryPivot) {
    const BlockProblem pb{{2, 3}, {}};
    Dense a = makeSpd(pb, 11);
    CompressedBlockMatrix<double> A;
    toBlocks(pb, a, A);
    CompressedLDL<double, TableKernel> ldl;
    ldl.setup(A);
    ASSERT_TRUE(ldl.compute(A, 0.5, RegularizationMethod(0)));
    Vector<double, -1> b(5), x;
    std::vector<double> rhs(5, 1.0);
    for (int i = 0; i < 5; ++i) b[i] = 1.0;
    ldl.solve(x, b);
    Dense shifted = a;
    for (int i = 0; i < 5; ++i) shifted[i][i] += 0.5;
    std::vector<double> truth = denseSolve(shifted, rhs);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(x[i], truth[i], 1e-12);

    // Computes again from the same A without a new setup. This passes only if the first compute
    // neither changed A nor left its shift behind in the pivots; otherwise the diagonal would hold
    // more than 1.5 times a.
    ASSERT_TRUE(ldl.compute(A, 0.5, RegularizationMethod(1)));
    ldl.solve(x, b);
    Dense scaled = a;
    for (int i = 0; i < 5; ++i) scaled[i][i] *= 1.5;
    truth = denseSolve(scaled, rhs);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(x[i], truth[i], 1e-12);
}

// With fill-in, the additive regulariser still gives exactly the factor of A + lambda I: it
// is added to each pivot after the earlier rows are subtracted.
TEST(CompressedLDL, AdditiveRegulariserWithFillSolvesTheShiftedMatrix) {
    // All three patterns fill in: (2, 1) in the first, (2, 1), (3, 1) and (3, 2) in the second,
    // (3, 1) in the third. A shift may be added before or after the subtraction: 5 + 0.75 - 2
    // equals 5 - 2 + 0.75. A factor may not: 1.5 * 5 - 2 = 5.5, but 1.5 * (5 - 2) = 4.5.
    const BlockProblem problems[] = {
        {{3, 3, 6}, {{0, 1}, {0, 2}}},
        {{6, 3, 3, 3}, {{0, 1}, {0, 2}, {0, 3}}},
        {{3, 11, 6, 2}, {{0, 1}, {1, 2}, {2, 3}, {0, 3}}},
    };
    for (const BlockProblem& pb : problems) {
        const Dense a = makeSpd(pb, 13);
        CompressedBlockMatrix<double> A;
        toBlocks(pb, a, A);
        CompressedLDL<double, TableKernel> ldl;
        ldl.setup(A);
        ASSERT_TRUE(ldl.compute(A, 0.75, RegularizationMethod(0)));
        Dense shifted = a;
        for (size_t i = 0; i < a.size(); ++i) shifted[i][i] += 0.75;
        std::vector<double> rhs(a.size());
        Vector<double, -1> b(uint32_t(a.size())), x;
        for (size_t i = 0; i < a.size(); ++i) b[i] = rhs[i] = std::cos(3.0 * double(i));
        ldl.solve(x, b);
        const std::vector<double> truth = denseSolve(shifted, rhs);
        for (size_t i = 0; i < truth.size(); ++i) EXPECT_NEAR(x[i], truth[i], 1e-12) << i;
    }
}

// A singular matrix (rank one, in 1x1 or in 2x2 blocks) or one holding a NaN is refused
// without a regulariser; a positive regulariser makes the singular one solvable again.
TEST(CompressedLDL, SingularAndNanMatricesAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // rescued says whether a regulariser of 0.5 makes compute succeed. It stays false for NaN,
    // since NaN plus 0.5 is still NaN.
    struct Case {
        const char* name;
        BlockProblem problem;
        Dense a;
        bool rescued;
    };
    // In 1x1 blocks the second pivot becomes 1 - 1 * 1 = 0; with 0.5 added it is 1.5 - 1 / 1.5,
    // about 0.83. In 2x2 blocks the first pivot block is already singular, so the two cases fail
    // at different pivots.
    const Dense rankOne2 = {{1, 1}, {1, 1}};
    const Dense rankOne4 = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
    // The NaN stands on both sides of the diagonal to keep the matrix symmetric. The first pivot
    // block is a sound 4 I, so the NaN reaches a pivot only through the subtraction for the second
    // block.
    const Dense nanCoupling = {{4, 0, nan, 0}, {0, 4, 0, 0}, {nan, 0, 4, 0}, {0, 0, 0, 4}};
    const Dense nanDiagonal = {{4, 1, 0, 0}, {1, 4, 0, 0}, {0, 0, nan, 0}, {0, 0, 0, 4}};
    const Case cases[] = {
        {"rank one in 1x1 blocks", {{1, 1}, {{0, 1}}}, rankOne2, true},
        {"rank one in 2x2 blocks", {{2, 2}, {{0, 1}}}, rankOne4, true},
        {"NaN in a coupling block", {{2, 2}, {{0, 1}}}, nanCoupling, false},
        {"NaN on the diagonal", {{2, 2}, {{0, 1}}}, nanDiagonal, false},
    };
    for (const Case& tc : cases) {
        CompressedBlockMatrix<double> A;
        toBlocks(tc.problem, tc.a, A);
        CompressedLDL<double, TableKernel> ldl;
        ldl.setup(A);
        EXPECT_FALSE(ldl.compute(A, 0.0, RegularizationMethod(0))) << tc.name;
        // Uses the solver that has just refused the matrix, without a new setup.
        EXPECT_EQ(ldl.compute(A, 0.5, RegularizationMethod(0)), tc.rescued) << tc.name;
        if (!tc.rescued) continue;
        Dense shifted = tc.a;
        for (size_t i = 0; i < shifted.size(); ++i) shifted[i][i] += 0.5;
        std::vector<double> rhs(tc.a.size(), 1.0);
        Vector<double, -1> b(uint32_t(rhs.size())), x;
        for (size_t i = 0; i < rhs.size(); ++i) b[i] = 1.0;
        ldl.solve(x, b);
        const std::vector<double> truth = denseSolve(shifted, rhs);
        for (size_t i = 0; i < truth.size(); ++i) EXPECT_NEAR(x[i], truth[i], 1e-12) << tc.name;
    }
}

TEST(CompressedLDL, ComputeAfterARefusedOneEqualsAFreshOne) {
    const BlockProblem pb{{3, 3, 6}, {{0, 1}, {0, 2}, {1, 2}}};
    Dense a = makeSpd(pb, 5);
    // Make the last pivot block indefinite so that only a large regulariser rescues it.
    const unsigned last = 6;
    // The last block begins at 3 + 3 = 6. Its diagonal runs from -2 down to -152, so the
    // regulariser of 1000 used below lifts it to between 848 and 998.
    for (unsigned i = 0; i < 6; ++i) a[last + i][last + i] = -2.0 - 30.0 * i;
    CompressedBlockMatrix<double> A;
    toBlocks(pb, a, A);
    CompressedLDL<double, TableKernel> refused, fresh;
    refused.setup(A);
    fresh.setup(A);
    // The refusal comes at the last pivot, after the first two blocks have been processed, so the
    // workspace has been in use when compute gives up.
    EXPECT_FALSE(refused.compute(A, 0.0, RegularizationMethod(0)));
    ASSERT_TRUE(refused.compute(A, 1000.0, RegularizationMethod(0)));
    ASSERT_TRUE(fresh.compute(A, 1000.0, RegularizationMethod(0)));
    Vector<double, -1> b(12), x1, x2;
    for (int i = 0; i < 12; ++i) b[i] = i - 4.0;
    refused.solve(x1, b);
    fresh.solve(x2, b);
    // Exact equality is intended: both solvers do the same arithmetic, so any difference, even in
    // the last digit, means that something was left over from the refused run.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(x1[i], x2[i]);
}

TEST(CompressedLDL, OneByOnePivotsWithANegativeDiagonalAreRefused) {
    const BlockProblem pb{{1, 1}, {{0, 1}}};
    // The determinant is -2.25, so the matrix is invertible and an LDL^T without a sign check
    // could factor it. It is refused for the sign of its first pivot, not for being singular.
    Dense a = {{-1.0, 0.5}, {0.5, 2.0}};
    CompressedBlockMatrix<double> A;
    toBlocks(pb, a, A);
    CompressedLDL<double, TableKernel> ldl;
    ldl.setup(A);
    EXPECT_FALSE(ldl.compute(A, 0.0, RegularizationMethod(0)));
}

TEST(CompressedLDL, EmptyMatrixAndMismatchedPatternAreReported) {
    CompressedBlockMatrix<double> empty;
    CompressedLDL<double, TableKernel> ldl;
    {
        // The inner scope ends this capture before the second one starts further down.
        LogCapture log;
        ldl.setup(empty);
        EXPECT_EQ(log.count("!A.block_dims.empty()"), 1u);
    }
    // Setup with an empty matrix is reported, yet compute on it succeeds: the sizes match and
    // there is nothing to factor. The solver then stands for zero blocks, which is why the
    // two-block matrix below is a mismatch.
    EXPECT_TRUE(ldl.compute(empty, 0.0, RegularizationMethod(0)));

    const BlockProblem pb{{2, 2}, {{0, 1}}};
    CompressedBlockMatrix<double> A;
    toBlocks(pb, makeSpd(pb, 1), A);
    LogCapture log;
    EXPECT_FALSE(ldl.compute(A, 0.0, RegularizationMethod(0)));
    EXPECT_EQ(log.count("A.size() == m.size()"), 1u);
}

// A matrix whose block sizes or couplings differ from those of the setup is refused, with
// the workspace left clean for the next matching compute.
TEST(CompressedLDL, MatrixThatDoesNotMatchTheSetupIsRefused) {
    const BlockProblem setupPattern{{2, 2}, {}};
    // check is the literal text of the condition expected in the log. The first two cases have the
    // right number of blocks but wrong sizes; the last has matching sizes, so it passes that
    // comparison and is caught by a different check.
    struct Case {
        const char* name;
        BlockProblem problem;
        const char* check;
    };
    const Case cases[] = {
        {"larger blocks", {{3, 3}, {}}, "std::equal(A.block_dims.begin(), A.block_dims.end(), m.block_dims.begin())"},
        {"smaller blocks", {{1, 2}, {}}, "std::equal(A.block_dims.begin(), A.block_dims.end(), m.block_dims.begin())"},
        {"coupling the setup did not see", {{2, 2}, {{0, 1}}}, "i < n"},
    };
    for (const Case& tc : cases) {
        CompressedBlockMatrix<double> planned;
        const Dense a = makeSpd(setupPattern, 2);
        toBlocks(setupPattern, a, planned);
        CompressedLDL<double, TableKernel> ldl;
        ldl.setup(planned);
        CompressedBlockMatrix<double> other;
        toBlocks(tc.problem, makeSpd(tc.problem, 4), other);
        {
            LogCapture log;
            EXPECT_FALSE(ldl.compute(other, 0.0, RegularizationMethod(0))) << tc.name;
            EXPECT_EQ(log.count(tc.check), 1u) << tc.name;
            // The mismatch has to be caught before it leads to a failed index check, so no such
            // message may appear.
            EXPECT_EQ(log.count("index<numItems"), 0u) << tc.name;
        }
        // The planned matrix still factors exactly.
        ASSERT_TRUE(ldl.compute(planned, 0.0, RegularizationMethod(0))) << tc.name;
        // Solves with the solver that refused the other matrix, still on its first setup, and
        // expects the planned matrix's own answer.
        Vector<double, -1> b(4), x;
        std::vector<double> rhs(4);
        for (int i = 0; i < 4; ++i) b[i] = rhs[i] = 1.0 + i;
        ldl.solve(x, b);
        const std::vector<double> truth = denseSolve(a, rhs);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(x[i], truth[i], 1e-12) << tc.name;
    }
}

TEST(CompressedLDL, SolveRefusesARightHandSideOfTheWrongSize) {
    const BlockProblem pb{{2, 2}, {{0, 1}}};
    CompressedBlockMatrix<double> A;
    toBlocks(pb, makeSpd(pb, 1), A);
    CompressedLDL<double, TableKernel> ldl;
    ldl.setup(A);
    ASSERT_TRUE(ldl.compute(A, 0.0, RegularizationMethod(0)));
    Vector<double, -1> b(3), x(2);
    // A marker value: solve must return before it resizes or writes x when b has 3 entries instead
    // of 4.
    x[0] = 7;
    LogCapture log;
    ldl.solve(x, b);
    EXPECT_EQ(log.count("b.size() == std::accumulate( dims.begin(), dims.end(), size_t(0) )"), 1u);
    EXPECT_EQ(x[0], 7);
}

// ---- the block store itself ----

TEST(CompressedBlockMatrix, EmptyPatternHasOnlyColumnStarts) {
    CompressedBlockMatrix<float> m;
    CompressedBlockMatrix<float>::IndexVec dims;
    dims.push_back(3);
    dims.push_back(6);
    m.init(dims, AR::Common::Vector<Coordinate>());
    ASSERT_EQ(m.p.size(), 3u);
    for (unsigned v : m.p) EXPECT_EQ(v, 0u);
    EXPECT_TRUE(m.ind.empty());
    // The pattern stores no block, yet the fill counts both diagonal blocks: 3 * 3 + 6 * 6 = 45 of
    // the 9 * 9 = 81 elements.
    const BlockFill f = m.calculateFill(false);
    EXPECT_EQ(f.filledBlocks, 2u);
    EXPECT_EQ(f.filledElements, 45u);
    EXPECT_EQ(f.totalBlocks, 4u);
    EXPECT_EQ(f.totalElements, 81u);
}

TEST(CompressedBlockMatrix, BlockViewsAndLookupsFollowThePattern) {
    CompressedBlockMatrix<float> m;
    CompressedBlockMatrix<float>::IndexVec dims;
    for (unsigned d : {3u, 6u, 2u, 4u}) dims.push_back(d);
    AR::Common::Vector<Coordinate> nz;
    // Column 2 stays empty.
    for (auto c : {Coordinate(0, 0), Coordinate(0, 1), Coordinate(1, 1), Coordinate(0, 3), Coordinate(3, 3)})
        nz.push_back(c);
    m.init(dims, nz);
    // Running entry counts per column: one entry in column 0, two in column 1, none in column 2
    // and two in column 3. The repeated 3 marks the empty column.
    const unsigned expectP[] = {0, 1, 3, 3, 5};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m.p[i], expectP[i]);
    // The arguments are an entry index and its column, not a row and a column. Entry 1 is block
    // (0, 1), hence 3 rows and 6 columns; block (1, 1) would be 6 by 6.
    const auto blk = m.block(1, 1);
    EXPECT_EQ(blk.rows(), 3u);
    EXPECT_EQ(blk.cols(), 6u);
    EXPECT_EQ(blk.rowStride(), 6u);
    // Blocks lie back to back in entry order.
    EXPECT_EQ(m.at(Coordinate(0, 1)), m.x[0] + 9);
    // Each offset is the size of the block before: (0, 1) takes 3 * 6 = 18 elements and (0, 3)
    // takes 3 * 4 = 12.
    EXPECT_EQ(m.at(Coordinate(1, 1)), m.x[1] + 18);
    EXPECT_EQ(m.at(Coordinate(3, 3)), m.x[3] + 12);
    // (0, 3) and (3, 3) are both found although many coordinates share hash buckets.
    EXPECT_NE(m.at(Coordinate(0, 3)), nullptr);
    // Starts after the successful lookups, so the one message counted belongs to the absent block
    // (1, 3), for which at returns null.
    LogCapture log;
    EXPECT_EQ(m.at(Coordinate(1, 3)), nullptr);
    EXPECT_EQ(log.count("blockMap.find(pos) != blockMap.end()"), 1u);
    const BlockFill sym = m.calculateFill(true);
    EXPECT_EQ(sym.filledBlocks, 2u * 5 - 4);
    // Elements of stored diagonal blocks count once and those off the diagonal twice: 61 + 36 + 24
    // = 121.
    EXPECT_EQ(sym.filledElements, 9u + 36 + 16 + 2 * 18 + 2 * 12);
}

TEST(CompressedBlockMatrix, CoordinateOutsideTheMatrixIsSkipped) {
    CompressedBlockMatrix<double> m;
    CompressedBlockMatrix<double>::IndexVec dims;
    dims.push_back(2);
    AR::Common::Vector<Coordinate> nz;
    nz.push_back(Coordinate(0, 0));
    // Column 5 does not exist in a matrix of one block. Only this coordinate is dropped; the valid
    // one is still stored, and how often the bad one is reported is left open.
    nz.push_back(Coordinate(0, 5));
    LogCapture log;
    m.init(dims, nz);
    EXPECT_EQ(m.p.size(), 2u);
    EXPECT_EQ(m.ind.size(), 1u);
    EXPECT_GE(log.count("c[0] < n && c[1] < n"), 1u);
}

} // namespace
