/*
 * Checks the building blocks of the ESM image alignment one at a time: gradients, mask spans,
 * clipping, the two patch warps, the matrix exponential and the normal equations. Expected values
 * come from hand-worked tables, closed forms or separate double precision references written here,
 * so an error in the float code is not repeated in the expectation. Several tests fill outputs
 * with a marker value first, to show what a routine leaves untouched. Spans are half-open column
 * ranges, one per row, and an empty row is usually (0, 0).
 */
#include "AR/CV/ESMEstimatorHelper.h"
#include "AR/Math/LDL.h"
#include "AR/Math/WLS.h"

#include "AlignmentScenes.h"
#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

namespace {

using namespace AR::CV;
using namespace AR::CV::ESMEstimatorHelper;
using AR::Math::Matrix33F;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using AR::Math::Vec3F;
using Mat3d = AlignmentScenes::M3;
using AlignmentScenes::at;

// Each pair is one image row: first column, then the column after the last.
ESMSpanVector spans(std::initializer_list<std::pair<int, int>> rows) {
    ESMSpanVector s;
    for (const auto& r : rows) s.push_back(Vec2I(r.first, r.second));
    return s;
}

// ---------------------------------------------------------------- gradient

TEST(ESMGradient, RawCentralDifferencesOfAPlaneOnTheInterior) {
    // I = 3x + 5y: raw central differences are twice the slopes.
    Image8 im;
    im.allocPixels(Vec2I(9, 7));
    // The largest value is 3 * 8 + 5 * 6 = 54, so nothing overflows a byte and the differences are
    // exact.
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) at(im, x, y) = (unsigned char)(3 * x + 5 * y);
    const ESMGradientImage g = gradient(im);
    ASSERT_EQ(g.size(), im.size());
    // Only the interior is checked, since a border pixel lacks a neighbour for a central
    // difference.
    for (int y = 1; y < 6; ++y)
        for (int x = 1; x < 8; ++x) {
            EXPECT_EQ(g.pixels()[y * g.bufferSize()(0) + x][0], 6) << x << "," << y;
            EXPECT_EQ(g.pixels()[y * g.bufferSize()(0) + x][1], 10) << x << "," << y;
        }
}

// The row spans cover the distinct cases: border rows 0 and 5, a normal span, a full row, an empty
// one and one that exceeds the image on both sides.
TEST(ESMGradient, MaskedFormWritesOnlyInsideTheSpans) {
    Image8 im = AlignmentScenes::texture(12, 6, 3);
    ESMGradientImage g;
    g.allocPixels(im.size());
    // Differences of bytes lie within -255 .. 255, so 777 can only be a value that was never
    // written. The flat index assumes rows of exactly 12 entries.
    for (int i = 0; i < 72; ++i) g.pixels()[i] = ESMGradient(777, 777);
    // Spans reaching the border are clipped to the interior.
    gradient(im, spans({{0, 12}, {2, 5}, {0, 12}, {4, 4}, {-3, 40}, {0, 12}}), g);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 12; ++x) {
            // (0, 12) and (-3, 40) both shrink to columns 1 .. 10, (2, 5) stays as it is, and rows
            // 0, 3 and 5 receive nothing.
            const bool inside = (y == 1 && x >= 2 && x < 5) || (y == 2 && x >= 1 && x < 11) || (y == 4 && x >= 1 && x < 11);
            const ESMGradient& d = g.pixels()[y * 12 + x];
            if (inside) {
                EXPECT_EQ(d[0], int(at(im, x + 1, y)) - int(at(im, x - 1, y)));
                EXPECT_EQ(d[1], int(at(im, x, y + 1)) - int(at(im, x, y - 1)));
            } else {
                EXPECT_EQ(d[0], 777) << x << "," << y;
            }
        }
}

// ---------------------------------------------------------------- erode

TEST(ESMErode, TableOfMasks) {
    // A pixel survives only if its left, right, upper and lower neighbours are in the mask too.
    // Row 1 of the ragged case, (2, 8), shrinks to (3, 7), which both neighbouring rows cover; row
    // 2, (1, 9), is cut to (3, 5) by the row below it. First and last rows lose everything. A span
    // that just closes stays (4, 4), while one whose start passes its end, here (6, 3), becomes
    // (0, 0).
    struct Case {
        const char* name;
        ESMSpanVector in, out;
    };
    const Case cases[] = {
        {"one row", spans({{0, 8}}), spans({{0, 0}})},
        {"two rows", spans({{0, 8}, {0, 8}}), spans({{0, 0}, {0, 0}})},
        {"three full rows", spans({{0, 8}, {0, 8}, {0, 8}}), spans({{0, 0}, {1, 7}, {0, 0}})},
        {"ragged", spans({{0, 10}, {2, 8}, {1, 9}, {3, 5}, {0, 10}}),
         spans({{0, 0}, {3, 7}, {3, 5}, {4, 4}, {0, 0}})},
        {"start beyond end", spans({{0, 3}, {5, 10}, {0, 10}}), spans({{0, 0}, {0, 0}, {0, 0}})},
    };
    for (const Case& c : cases) {
        const ESMSpanVector out = erode(c.in);
        ASSERT_EQ(out.size(), c.out.size()) << c.name;
        for (uint32_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], c.out[i]) << c.name << " row " << i;
    }
}

// ---------------------------------------------------------------- getBounds

TEST(ESMGetBounds, SegmentClipping) {
    const Vec2F limits(10, 10);
    // t0 and t1 are the fractions of the way from a to b between which the segment lies inside the
    // limits; (0, 0) means no part does.
    struct Case {
        Vec3F a, b;
        float t0, t1;
    };
    // From x = -1 to 3 the border is met after 1/4 of the way. In the homogeneous case the ends
    // are x = 2 and x = 12 after division by 2, so x = 10 is reached at 8/10. From y = -5 to 15
    // the planes are crossed at 5/20 and 15/20.
    const Case cases[] = {
        {Vec3F(2, 2, 1), Vec3F(8, 8, 1), 0.f, 1.f},            // inside
        {Vec3F(-3, 2, 1), Vec3F(-1, 8, 1), 0.f, 0.f},          // beyond x = 0
        {Vec3F(-1, 5, 1), Vec3F(3, 5, 1), 0.25f, 1.f},         // enters through x = 0
        {Vec3F(4, 5, 2), Vec3F(24, 5, 2), 0.f, 0.8f},          // leaves through x = 10 (homogeneous)
        {Vec3F(0, 5, 1), Vec3F(0, 8, 1), 0.f, 0.f},            // on the border line
        {Vec3F(5, -5, 1), Vec3F(5, 15, 1), 0.25f, 0.75f},      // crosses both y planes
    };
    for (const Case& c : cases) {
        const Vec2F t = getBounds(limits, c.a, c.b);
        EXPECT_FLOAT_EQ(t[0], c.t0) << c.a[0] << " " << c.b[0];
        EXPECT_FLOAT_EQ(t[1], c.t1) << c.a[0] << " " << c.b[0];
    }
}

TEST(ESMGetBounds, RowSpansOfAShiftedImage) {
    // x' = x - 2, y' = y + 1: columns 2 .. 4 of a 5-wide row fall into 0 .. 10.
    const Matrix33F H(1, 0, -2, 0, 1, 1, 0, 0, 1);
    // Rows 0 and 1 land at y = 1 and y = 2, both within the height limit of 2.5.
    const ESMSpanVector s = getBounds(Vec2F(10, 2.5f), Vec2I(5, 3), H);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], Vec2I(2, 5));
    EXPECT_EQ(s[1], Vec2I(2, 5));
    // Row 2 lands at y = 3, below the limit: empty.
    EXPECT_EQ(s[2], Vec2I(0, 0));
}

// ---------------------------------------------------------------- warps

// The perspective warp's rule in double: rounded position inside 2 .. size-2,
// bilinear value truncated, 128 elsewhere.
int referencePerspective(const Image8& target, const Mat3d& H, double xs, double ys) {
    const double w = H[2][0] * xs + H[2][1] * ys + H[2][2];
    const double px = (H[0][0] * xs + H[0][1] * ys + H[0][2]) / w;
    const double py = (H[1][0] * xs + H[1][1] * ys + H[1][2]) / w;
    const double rx = std::floor(px + 0.5), ry = std::floor(py + 0.5);
    // Both ends of the range are inclusive. The test uses the rounded position, while the value is
    // interpolated at the unrounded one.
    if (rx < 2 || rx > target.width() - 2 || ry < 2 || ry > target.height() - 2) return 128;
    return int(AlignmentScenes::sample(target, px, py));
}

// Compares every patch pixel with the double reference, then makes sure that the chosen homography
// really exercised both the sampled and the outside branch.
TEST(ESMTransformPerspective, MatchesADoubleBilinearSamplerUpToItsBorders) {
    const Image8 target = AlignmentScenes::texture(40, 30, 5);
    // The patch reaches past every border of the target.
    const Mat3d Hd = {{{2.013, 0.11, 19.37}, {-0.09, 1.57, 14.71}, {0.0021, -0.0013, 1.0}}};
    Matrix33F H;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) H(i, j) = float(Hd[i][j]);
    Image8 patch;
    patch.allocPixels(Vec2I(24, 22));
    // The centre is (size + 1) / 2 per axis. Patch pixel (0, 0) therefore has offsets (-12.5,
    // -11.5) and lands near x = -7.1, outside the target.
    const Vec2F centre(12.5f, 11.5f);
    const ESMSpanVector s = transformPerspective(patch, target, H, centre);
    int outside = 0, inside = 0;
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 24; ++x) {
            const int ref = referencePerspective(target, Hd, x - 12.5, y - 11.5);
            (ref == 128 ? outside : inside)++;
            // Truncation can turn a tiny float error into a whole grey level, hence the tolerance
            // of 1.
            EXPECT_NEAR(int(at(patch, x, y)), ref, 1) << x << "," << y;
        }
    EXPECT_GT(outside, 20);
    EXPECT_GT(inside, 200);
    ASSERT_EQ(s.size(), 22u);
    // The returned spans cover the full patch width, including pixels that were set to 128.
    for (uint32_t y = 0; y < 22; ++y) EXPECT_EQ(s[y], Vec2I(0, 24));
}

TEST(ESMTransformPerspective, NonFiniteHomographyReads128Everywhere) {
    const Image8 target = AlignmentScenes::texture(20, 20, 6);
    // 3e38 is still a finite float, but multiplied by the offset -4.5 it overflows to infinity, so
    // overflow inside the warp is covered too.
    for (float bad : {NAN, INFINITY, 3e38f}) {
        Image8 patch;
        patch.allocPixels(Vec2I(8, 8));
        const Matrix33F H(bad, 0, 10, 0, bad, 10, 0, 0, 1);
        const ESMSpanVector s = transformPerspective(patch, target, H, Vec2F(4.5f, 4.5f));
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                EXPECT_EQ(at(patch, x, y), 128) << bad;
        EXPECT_EQ(s.size(), 8u);
    }
}

TEST(ESMTransformAffine, CornerRuleAndCentreDividedByH22Only) {
    const Image8 target = AlignmentScenes::texture(40, 40, 7);
    struct Case {
        float c;
        bool written;
    };
    // Corners c - 4 .. c + 3 must lie in [0, 39).
    const Case cases[] = {{4.f, true}, {3.99f, false}, {35.99f, true}, {36.f, false}};
    for (const Case& k : cases) {
        Image8 patch;
        patch.allocPixels(Vec2I(8, 8));
        // Texture values start at 20, so a remaining 7 shows that the patch was not written.
        for (int i = 0; i < 64; ++i) patch.pixels()[i] = 7;
        const ESMSpanVector s = transformAffine(patch, target, Matrix33F(1, 0, k.c, 0, 1, k.c, 0, 0, 1));
        // Only the first and last pixels are examined, which is enough to tell a written patch
        // from an untouched one. Spans are returned in both cases.
        EXPECT_EQ(patch.pixels()[0] != 7 || patch.pixels()[63] != 7, k.written) << k.c;
        EXPECT_EQ(s.size(), 8u);
    }
    // h22 = 2 halves the centre (to 10, 10) but not the matrix: plain pixel reads.
    Image8 patch;
    patch.allocPixels(Vec2I(8, 8));
    // With the centre at 10 and a half size of 4, patch pixel (0, 0) reads target pixel (6, 6).
    transformAffine(patch, target, Matrix33F(1, 0, 20, 0, 1, 20, 0, 0, 2));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(at(patch, x, y), at(target, 6 + x, 6 + y)) << x << "," << y;
}

TEST(ESMTransformAffine, NonSquarePatchIsReportedAndSampled) {
    const Image8 target = AlignmentScenes::texture(40, 40, 8);
    Image8 patch;
    patch.allocPixels(Vec2I(8, 6));
    // The capture must exist before the call, since the message is logged during it.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    const ESMSpanVector s = transformAffine(patch, target, Matrix33F(1, 0, 20, 0, 1, 20, 0, 0, 1));
    EXPECT_TRUE(log.contains("nPatch.width()==nPatch.height()"));
    EXPECT_EQ(s.size(), 6u);
    // Each axis uses its own half size: 20 - 4 = 16 in x and 20 - 3 = 17 in y.
    EXPECT_EQ(at(patch, 0, 0), at(target, 16, 17));
}

// ---------------------------------------------------------------- exp

Mat3d toD(const Matrix33F& m) {
    Mat3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = m(i, j);
    return r;
}

using AlignmentScenes::mul;

// D^-1 N of the [6/6] Pade approximant with scaling and squaring, in double.
Mat3d padeExp(Mat3d M) {
    // Series accuracy needs a small matrix, so M is divided by 2^s until its largest absolute row
    // sum is at most 0.5. A norm of 100 gives s = 8 and 100 / 256 = 0.39.
    double n = 0;
    for (int i = 0; i < 3; ++i) n = std::max(n, std::fabs(M[i][0]) + std::fabs(M[i][1]) + std::fabs(M[i][2]));
    const int s = n > 0.5 ? int(std::ceil(std::log2(n / 0.5))) : 0;
    for (auto& r : M)
        for (double& v : r) v = std::ldexp(v, -s);
    Mat3d N{}, D{}, P{};
    for (int i = 0; i < 3; ++i) P[i][i] = 1;
    double c = 1;
    for (int k = 0; k <= 6; ++k) {
        if (k > 0) {
            // Each coefficient follows from the one before: 1, then 6 / 12 = 0.5, then 0.5 * 5 /
            // 22 = 0.1136.
            c = c * (6 - k + 1) / (k * (12 - k + 1));
            P = mul(P, M);
        }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                N[i][j] += c * P[i][j];
                // The denominator is the numerator evaluated at -M, so odd powers change sign.
                D[i][j] += (k % 2 ? -c : c) * P[i][j];
            }
    }
    // Solve D X = N by Gauss-Jordan with partial pivoting.
    for (int col = 0; col < 3; ++col) {
        int piv = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(D[r][col]) > std::fabs(D[piv][col])) piv = r;
        // Rows of D and N are swapped together, otherwise the right-hand side would belong to a
        // different equation.
        std::swap(D[col], D[piv]);
        std::swap(N[col], N[piv]);
        for (int r = 0; r < 3; ++r) {
            if (r == col) continue;
            const double f = D[r][col] / D[col][col];
            for (int j = 0; j < 3; ++j) {
                D[r][j] -= f * D[col][j];
                N[r][j] -= f * N[col][j];
            }
        }
    }
    Mat3d X;
    // D is diagonal by now, so dividing by its diagonal completes the solution.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) X[i][j] = N[i][j] / D[i][i];
    // Undoes the scaling, because exp(M) is exp(M / 2^s) squared s times.
    for (int k = 0; k < s; ++k) X = mul(X, X);
    return X;
}

// The largest absolute difference divided by the largest reference entry. Small entries are judged
// on the scale of the big ones, and the reference must not be all zero.
double relativeError(const Matrix33F& a, const Mat3d& ref) {
    double diff = 0, norm = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            diff = std::max(diff, std::fabs(a(i, j) - ref[i][j]));
            norm = std::max(norm, std::fabs(ref[i][j]));
        }
    return diff / norm;
}

TEST(ESMExp, ZeroMatrixGivesTheIdentityExactly) {
    Matrix33F E;
    ASSERT_TRUE(ESMEstimatorHelper::exp(Matrix33F(), E));
    const Matrix33F T = exp_taylor(Matrix33F());
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Exact equality is intended: a zero matrix must come through without rounding.
            EXPECT_EQ(E(i, j), i == j ? 1.f : 0.f);
            EXPECT_EQ(T(i, j), i == j ? 1.f : 0.f);
        }
}

TEST(ESMExp, ClosedForms) {
    Matrix33F E;
    // Translation generators are nilpotent: exp = I + M.
    ASSERT_TRUE(ESMEstimatorHelper::exp(Matrix33F(0, 0, 3.5f, 0, 0, -1.25f, 0, 0, 0), E));
    EXPECT_LT(relativeError(E, Mat3d{{{1, 0, 3.5}, {0, 1, -1.25}, {0, 0, 1}}}), 1e-6);
    for (double theta : {0.1, 1.0, 3.0}) {
        // A skew matrix with angle theta in the plane gives the rotation by theta, even at 3
        // radians, where scaling matters.
        ASSERT_TRUE(ESMEstimatorHelper::exp(Matrix33F(0, -float(theta), 0, float(theta), 0, 0, 0, 0, 0), E));
        const Mat3d R = {{{std::cos(theta), -std::sin(theta), 0}, {std::sin(theta), std::cos(theta), 0}, {0, 0, 1}}};
        EXPECT_LT(relativeError(E, R), 2e-6) << theta;
    }
    for (double t : {-2.0, 0.3, 4.0}) {
        ASSERT_TRUE(ESMEstimatorHelper::exp(Matrix33F(float(t), 0, 0, 0, float(t), 0, 0, 0, float(-2 * t)), E));
        const Mat3d D = {{{std::exp(t), 0, 0}, {0, std::exp(t), 0}, {0, 0, std::exp(-2 * t)}}};
        // Each diagonal entry is compared as a ratio. For t = 4 they run from about 54.6 down to
        // 0.00034, and relativeError would hide an error in the smallest.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(E(i, i) / D[i][i], 1.0, 2e-5) << t;
    }
}

TEST(ESMExp, AgreesWithADoublePadeReferenceUpToNorm100) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> d(-1, 1);
    for (double norm : {1e-3, 0.1, 1.0, 5.0, 20.0, 100.0}) {
        for (int trial = 0; trial < 20; ++trial) {
            // Each trial draws a new matrix and rescales it, so that its largest absolute row sum
            // equals the norm under test.
            Matrix33F M;
            // Mostly skew (a rotation-like part keeps the exponential well scaled) plus a small general part.
            const float a = d(gen), b = d(gen), c = d(gen);
            const Matrix33F S(0, -a, b, a, 0, -c, -b, c, 0);
            double rowMax = 0;
            for (int i = 0; i < 3; ++i) {
                double r = 0;
                for (int j = 0; j < 3; ++j) {
                    M(i, j) = S(i, j) + 0.05f * d(gen);
                    r += std::fabs(M(i, j));
                }
                rowMax = std::max(rowMax, r);
            }
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) M(i, j) = float(M(i, j) * norm / rowMax);
            Matrix33F E;
            ASSERT_TRUE(ESMEstimatorHelper::exp(M, E));
            // Float squarings roughly double the error each (16 of them at norm 100).
            const double tol = norm <= 1 ? 3e-6 : (norm <= 5 ? 3e-5 : (norm <= 20 ? 2e-4 : 1e-2));
            EXPECT_LT(relativeError(E, padeExp(toD(M))), tol) << norm << " trial " << trial;
        }
    }
}

TEST(ESMExp, RefusesWhatTheScalingCannotHold) {
    // The diagonal of 2 is a marker that shows whether a refused call changed the output.
    Matrix33F E(2, 0, 0, 0, 2, 0, 0, 0, 2);
    for (float v : {1e5f, NAN, INFINITY}) {
        // With a single off-diagonal entry the exact result would simply be I + M, so 1e5 is
        // turned down for its size and not for lack of a solution.
        EXPECT_FALSE(ESMEstimatorHelper::exp(Matrix33F(0, v, 0, 0, 0, 0, 0, 0, 0), E)) << v;
        EXPECT_EQ(E(0, 0), 2.f);
    }
    // 8400 still fits 30 squarings.
    EXPECT_TRUE(ESMEstimatorHelper::exp(Matrix33F(0, -8000, 0, 8000, 0, 0, 0, 0, 0), E));
}

// ---------------------------------------------------------------- normal equations

TEST(ESMNormalEquations, LineFitThroughWLSAndLDLMatchesTheClosedForm) {
    // m = 2 + 3 t + noise; J = (1, t, t^2, t^3): the sums and the solution
    // checked against a dense double solve.
    AR::Math::WLS<float, 4> wls;
    // The sums accumulate over the calls to add_mJ_rows, so they have to start from zero.
    wls.setZero();
    double Ad[4][4] = {}, bd[4] = {};
    std::mt19937 gen(2);
    std::normal_distribution<double> noise(0, 0.01);
    for (int i = 0; i < 30; ++i) {
        const double t = -1 + i / 15.0;
        // The samples follow a cubic with coefficients 2, 3, -0.5 and 0.25, matching the four
        // entries of j; t runs from -1 to about 0.93.
        const double m = 2 + 3 * t - 0.5 * t * t + 0.25 * t * t * t + noise(gen);
        const double j[4] = {1, t, t * t, t * t * t};
        wls.add_mJ_rows(float(m), AR::Math::Vector<float, 4>(float(j[0]), float(j[1]), float(j[2]), float(j[3])));
        for (int r = 0; r < 4; ++r) {
            // The same sums in double: b collects m * j and A collects j * j^T.
            bd[r] += m * j[r];
            for (int c = 0; c < 4; ++c) Ad[r][c] += j[r] * j[c];
        }
    }
    for (int r = 0; r < 4; ++r) {
        // The absolute part of the tolerance is needed for sums of odd powers of t, where positive
        // and negative terms nearly cancel.
        EXPECT_NEAR(wls.b[r], bd[r], 1e-4 * std::fabs(bd[r]) + 1e-4);
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(wls.A(r, c), Ad[r][c], 1e-4 * std::fabs(Ad[r][c]) + 1e-4);
    }
    AR::Math::LDL<float, 4> ldl;
    ASSERT_TRUE(ldl.compute(wls.A, 0.f, AR::Math::RegularizationMethod(0)));
    AR::Math::Vector<float, 4> x;
    ldl.solve(wls.b, x);
    // Gaussian elimination of the double system.
    for (int c = 0; c < 4; ++c)
        for (int r = c + 1; r < 4; ++r) {
            // No pivoting is needed, because a sum of j * j^T over 30 distinct t is symmetric
            // positive definite. Ad and bd are overwritten here, so the comparison of the sums has
            // to come first.
            const double f = Ad[r][c] / Ad[c][c];
            for (int k = c; k < 4; ++k) Ad[r][k] -= f * Ad[c][k];
            bd[r] -= f * bd[c];
        }
    double xd[4];
    // Back substitution from the last unknown upwards; each row uses only the unknowns already
    // solved.
    for (int r = 3; r >= 0; --r) {
        double s = bd[r];
        for (int k = r + 1; k < 4; ++k) s -= Ad[r][k] * xd[k];
        xd[r] = s / Ad[r][r];
    }
    // The reference solves the same noisy system, so the tolerance covers float rounding only and
    // not the distance to the true coefficients.
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(x[r], xd[r], 2e-3) << r;
}

} // namespace
