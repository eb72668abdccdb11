#include "AR/CV/ESMEstimatorHelper.h"

#include "AlignmentScenes.h"
#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace {

using namespace AR::CV;
using namespace AR::CV::ESMEstimatorHelper;
using AR::Math::Matrix33F;
using Mat3d = AR::Math::Matrix<double, 3, 3>;
using AlignmentScenes::at;

// ---------------------------------------------------------------- Jacobian table

// The generators of the unknowns, as the alignment defines them.
const double kGenerators[8][3][3] = {
    {{0, 0, 1}, {0, 0, 0}, {0, 0, 0}},  {{0, 0, 0}, {0, 0, 1}, {0, 0, 0}},  {{0, -1, 0}, {1, 0, 0}, {0, 0, 0}},
    {{1, 0, 0}, {0, 1, 0}, {0, 0, -2}}, {{1, 0, 0}, {0, -1, 0}, {0, 0, 0}}, {{0, 1, 0}, {1, 0, 0}, {0, 0, 0}},
    {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}},  {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}},
};

// A smooth image, evaluated exactly.
double f(double u, double v) { return 100 + 40 * std::sin(0.31 * u + 0.2) + 30 * std::cos(0.23 * v - 0.1 * u) + 0.05 * u * v; }

using M3 = AlignmentScenes::M3;
using AlignmentScenes::mul;
M3 expSeries(const M3& m) {
    M3 s{}, t{};
    for (int i = 0; i < 3; ++i) t[i][i] = 1;
    for (int k = 1; k < 30; ++k) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) s[i][j] += t[i][j];
        t = mul(t, m);
        for (auto& r : t)
            for (double& v : r) v /= k;
    }
    return s;
}
// f at the image of centred patch point (x, y) under H.
double warped(const M3& H, double x, double y) {
    const double w = H[2][0] * x + H[2][1] * y + H[2][2];
    return f((H[0][0] * x + H[0][1] * y + H[0][2]) / w, (H[1][0] * x + H[1][1] * y + H[1][2]) / w);
}

template <int N>
void checkJacobianTable() {
    const M3 H0 = {{{1.1, 0.05, 20.3}, {-0.04, 0.95, 18.7}, {0.002, -0.001, 1.0}}};
    for (double x : {-5.5, 0.0, 3.5}) {
        for (double y : {-4.5, 2.5}) {
            // The gradient of the warped image in patch coordinates.
            const double h = 1e-4;
            const double gx = (warped(H0, x + h, y) - warped(H0, x - h, y)) / (2 * h);
            const double gy = (warped(H0, x, y + h) - warped(H0, x, y - h)) / (2 * h);
            float j[8];
            jacobianRow<N>(float(x), float(y), float(gx), float(gy), j);
            for (int i = 0; i < N; ++i) {
                M3 G, Gm;
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) {
                        G[r][c] = h * kGenerators[i][r][c];
                        Gm[r][c] = -G[r][c];
                    }
                const double fd = (warped(mul(H0, expSeries(G)), x, y) - warped(mul(H0, expSeries(Gm)), x, y)) / (2 * h);
                EXPECT_NEAR(j[i], fd, 2e-3 * (1 + std::fabs(fd))) << "N " << N << " unknown " << i << " at " << x << "," << y;
            }
        }
    }
}

TEST(ESMJacobian, RowsMatchCentralDifferencesOfTheResidual) {
    checkJacobianTable<8>();
    checkJacobianTable<4>();
}

TEST(ESMJacobian, LieAlgebraIsTheSumOfTheGenerators) {
    const float p[8] = {0.5f, -1.5f, 2.f, 0.25f, -0.75f, 3.f, 0.125f, -2.5f};
    for (int n : {8, 4}) {
        const Matrix33F A = n == 8 ? lieAlgebra<8>(p) : lieAlgebra<4>(p);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double s = 0;
                for (int i = 0; i < n; ++i) s += p[i] * kGenerators[i][r][c];
                EXPECT_FLOAT_EQ(A(r, c), float(s)) << n << " " << r << c;
            }
    }
}

// ---------------------------------------------------------------- alignment on scenes

constexpr double kCx = 40.3, kCy = 38.6; // where the template centre starts in the target

// 2 px shift, 5 degrees, x 1.1 and (for the full model) a slight projective part.
Mat3d truth(bool projective) {
    const double a = 5 * M_PI / 180, s = 1.1;
    return Mat3d(s * std::cos(a), -s * std::sin(a), kCx + 2.0, s * std::sin(a), s * std::cos(a), kCy - 1.5,
                 projective ? 0.0015 : 0.0, projective ? -0.001 : 0.0, 1.0);
}

Matrix33F start() { return Matrix33F(1, 0, float(kCx), 0, 1, float(kCy), 0, 0, 1); }

struct Scene {
    Image8 target, templ;
    Mat3d H;
};

// Template cut from the texture through H; the target is the texture itself,
// brightened (offset) or blurred as the scene asks.
Scene makeScene(int size, bool projective, double brighten, bool blur) {
    Scene s;
    const Image8 tex = AlignmentScenes::texture(80, 80, 17);
    s.H = truth(projective);
    s.templ = AlignmentScenes::cutTemplate(tex, s.H, size);
    // A little noise, so that no exact alignment reaches ssd 0 (a failure by definition).
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) at(s.templ, x, y) = (unsigned char)(at(s.templ, x, y) + (x * 7 + y * 3) % 3 - 1);
    s.target = tex;
    if (brighten != 0)
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 80; ++x) at(s.target, x, y) = (unsigned char)std::min(255.0, at(tex, x, y) + brighten);
    // The template stays sharp: that is what the blur member is for.
    if (blur) s.target = AlignmentScenes::boxBlur(tex);
    return s;
}

// Runs member (N, appearance 0 static, 1 offset, 2 blur) from start(); the
// refined H and (offset member) the offset come back.
template <int N>
ESMResult align(const Scene& s, int appearance, Matrix33F& H, double& offset, int maxIterations = 30) {
    ESM::Homography<float, N> model;
    model.H = start();
    const ESMGradientImage g = gradient(s.templ);
    ESMResult r;
    if (appearance == 0) {
        ESM::StaticAppearance<float, unsigned char> a;
        r = ESMOptimize(model, a, s.templ, g, s.target, maxIterations, 1e-5, 0.01);
    } else if (appearance == 1) {
        ESM::OffsetAppearance<float, unsigned char> a;
        r = ESMOptimize(model, a, s.templ, g, s.target, maxIterations, 1e-5, 0.01);
        offset = a.offset;
    } else {
        ESM::BlurAppearance<float, unsigned char> a;
        r = ESMOptimize(model, a, s.templ, g, s.target, maxIterations, 1e-5, 0.01);
    }
    H = model.H;
    return r;
}

// The found position (H02 / H22, H12 / H22) against the true image of the
// template point it stands for: the centre (w + 1) / 2 of the alignment for
// the perspective warp, the patch's own centre w / 2 (half a pixel before it)
// for the library's affine warp.
double centreError(const Matrix33F& H, const Mat3d& truth, int model) {
    const double c = model == 8 ? 0.0 : -0.5;
    const double w = truth(2, 0) * c + truth(2, 1) * c + truth(2, 2);
    const double tx = (truth(0, 0) * c + truth(0, 1) * c + truth(0, 2)) / w;
    const double ty = (truth(1, 0) * c + truth(1, 1) * c + truth(1, 2)) / w;
    return std::hypot(H(0, 2) / H(2, 2) - tx, H(1, 2) / H(2, 2) - ty);
}

TEST(ESMOptimize, EveryMemberFindsTheCentreOnItsScene) {
    struct Case {
        const char* name;
        int size;
        int model;       // 8 or 4
        int appearance;  // 0 static, 1 offset, 2 blur
        double tolerance;
    };
    const Case cases[] = {
        {"8 static 24", 24, 8, 0, 0.05}, {"8 static 16", 16, 8, 0, 0.05}, {"8 offset", 24, 8, 1, 0.05},
        {"8 blur", 24, 8, 2, 0.05},      {"4 static 24", 24, 4, 0, 0.05}, {"4 static 16", 16, 4, 0, 0.05},
        {"4 offset", 24, 4, 1, 0.05},    {"4 blur", 24, 4, 2, 0.05},
    };
    for (const Case& c : cases) {
        const Scene s = makeScene(c.size, c.model == 8, c.appearance == 1 ? 20.0 : 0.0, c.appearance == 2);
        Matrix33F H;
        double offset = 0;
        const ESMResult r = c.model == 8 ? align<8>(s, c.appearance, H, offset) : align<4>(s, c.appearance, H, offset);
        EXPECT_LT(r.rmse, c.appearance == 2 ? 12.0 : 3.0) << c.name;
        EXPECT_GT(r.numIterations, 1) << c.name;
        EXPECT_EQ(r.numPixels, (c.size - 2) * (c.size - 2)) << c.name;
        EXPECT_LT(centreError(H, s.H, c.model), c.tolerance) << c.name;
        if (c.appearance == 1) {
            EXPECT_NEAR(offset, 20.0, 1.0) << c.name;
        }
    }
}

TEST(ESMOptimize, StaticMemberDoesNotAbsorbABrightnessChange) {
    // The sign of the offset: a target 20 grey levels brighter gives +20, and
    // without the offset unknown the residual stays large.
    const Scene s = makeScene(24, true, 20.0, false);
    Matrix33F H;
    double offset = 0;
    const ESMResult r = align<8>(s, 0, H, offset);
    EXPECT_GT(r.rmse, 15.0);
}

// ---------------------------------------------------------------- failure exits

TEST(ESMOptimize, TinyTemplateFailsBeforeAnyUpdate) {
    const Scene s = makeScene(24, true, 0, false);
    for (int size : {2, 1}) {
        Image8 t;
        t.allocPixels(AR::Math::Vec2I(size, size));
        for (int i = 0; i < size * size; ++i) t.pixels()[i] = 50;
        ESM::Homography<float, 8> model;
        model.H = start();
        ESM::StaticAppearance<float, unsigned char> a;
        const ESMResult r = ESMOptimize(model, a, t, gradient(t), s.target, 10, 1e-5, 0.01);
        EXPECT_EQ(r.numIterations, 0);
        EXPECT_EQ(r.rmse, 1e100);
        EXPECT_EQ(r.ssd, 1e100);
        EXPECT_EQ(r.numPixels, 0);
        EXPECT_EQ(model.H(0, 2), float(kCx));
    }
}

// Runs every member from H on the template and target; the results in member
// order (8 static, offset, blur, 4 static, offset, blur) with each refined H.
std::array<ESMResult, 6> allMembers(const Image8& templ, const Image8& target, const Matrix33F& H0,
                                    std::array<Matrix33F, 6>& H, int maxIterations = 10) {
    std::array<ESMResult, 6> r;
    const ESMGradientImage g = gradient(templ);
    {
        ESM::Homography<float, 8> m0, m1, m2;
        m0.H = m1.H = m2.H = H0;
        ESM::StaticAppearance<float, unsigned char> a0;
        ESM::OffsetAppearance<float, unsigned char> a1;
        ESM::BlurAppearance<float, unsigned char> a2;
        r[0] = ESMOptimize(m0, a0, templ, g, target, maxIterations, 1e-5, 0.01);
        r[1] = ESMOptimize(m1, a1, templ, g, target, maxIterations, 1e-5, 0.01);
        r[2] = ESMOptimize(m2, a2, templ, g, target, maxIterations, 1e-5, 0.01);
        H[0] = m0.H, H[1] = m1.H, H[2] = m2.H;
    }
    {
        ESM::Homography<float, 4> m0, m1, m2;
        m0.H = m1.H = m2.H = H0;
        ESM::StaticAppearance<float, unsigned char> a0;
        ESM::OffsetAppearance<float, unsigned char> a1;
        ESM::BlurAppearance<float, unsigned char> a2;
        r[3] = ESMOptimize(m0, a0, templ, g, target, maxIterations, 1e-5, 0.01);
        r[4] = ESMOptimize(m1, a1, templ, g, target, maxIterations, 1e-5, 0.01);
        r[5] = ESMOptimize(m2, a2, templ, g, target, maxIterations, 1e-5, 0.01);
        H[3] = m0.H, H[4] = m1.H, H[5] = m2.H;
    }
    return r;
}

Image8 flat(int w, int h, unsigned char value) {
    Image8 image;
    image.allocPixels(AR::Math::Vec2I(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) at(image, x, y) = value;
    return image;
}

TEST(ESMOptimize, AFlatPatchOnAFlatTargetFailsBeforeAnyUpdate) {
    // No gradient anywhere: the normal equations are singular, every member
    // fails at its first factorisation and leaves H as it came.
    const Image8 templ = flat(16, 16, 90), target = flat(60, 60, 70);
    std::array<Matrix33F, 6> H;
    const std::array<ESMResult, 6> r = allMembers(templ, target, start(), H);
    for (int m = 0; m < 6; ++m) {
        EXPECT_EQ(r[m].rmse, 1e100) << m;
        EXPECT_EQ(r[m].numIterations, 0) << m;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_EQ(H[m](i, j), start()(i, j)) << m;
    }
}

TEST(ESMOptimize, APatchWhollyOffTheTargetNeverMatches) {
    // Far outside the target every warped pixel is the 128 fill. The
    // template's own gradient still moves H, but no member reports a match:
    // each ends diverged (rmse 1e100) or, for the static and blur members,
    // with the closed-form difference of the template to that grey; the found
    // centre stays off the target.
    const Scene s = makeScene(16, false, 0, false);
    double sum = 0;
    for (int y = 1; y < 15; ++y)
        for (int x = 1; x < 15; ++x) sum += (128.0 - at(s.templ, x, y)) * (128.0 - at(s.templ, x, y));
    const double fillRMSE = std::sqrt(sum / (14 * 14));
    ASSERT_GT(fillRMSE, 10.0);
    const Matrix33F outside(1, 0, -500.f, 0, 1, -500.f, 0, 0, 1);
    std::array<Matrix33F, 6> H;
    const std::array<ESMResult, 6> r = allMembers(s.templ, s.target, outside, H);
    for (int m = 0; m < 6; ++m) {
        const bool offset = m == 1 || m == 4;
        if (r[m].rmse != 1e100) {
            if (offset)
                EXPECT_GT(r[m].rmse, 5.0) << m; // the mean grey difference absorbed, not the texture
            else
                EXPECT_NEAR(r[m].rmse, fillRMSE, 1e-9 * fillRMSE) << m;
        }
        EXPECT_LT(H[m](0, 2) / H[m](2, 2), 0.f) << m;
        EXPECT_LT(H[m](1, 2) / H[m](2, 2), 0.f) << m;
    }
}

TEST(ESMOptimize, IdenticalTargetIsAFailureNotAPerfectMatch) {
    const Image8 tex = AlignmentScenes::texture(60, 60, 4);
    Image8 t;
    t.allocPixels(AR::Math::Vec2I(12, 12));
    // Pixel x is target column 20 + x: H02 = 26.5 for the centre 6.5 of the
    // perspective warp, 26 for the centre 6 of the affine warp.
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) at(t, x, y) = at(tex, 20 + x, 20 + y);
    for (int members = 0; members < 2; ++members) {
        ESMResult r;
        const float c = members == 0 ? 26.5f : 26.f;
        Matrix33F H(1, 0, c, 0, 1, c, 0, 0, 1);
        if (members == 0) {
            ESM::Homography<float, 8> model;
            model.H = H;
            ESM::StaticAppearance<float, unsigned char> a;
            r = ESMOptimize(model, a, t, gradient(t), tex, 10, 1e-5, 0.01);
        } else {
            ESM::Homography<float, 4> model;
            model.H = H;
            ESM::StaticAppearance<float, unsigned char> a;
            r = ESMOptimize(model, a, t, gradient(t), tex, 10, 1e-5, 0.01);
        }
        EXPECT_EQ(r.numIterations, 1) << members;
        EXPECT_EQ(r.ssd, 0.0) << members;
        EXPECT_EQ(r.rmse, 1e100) << members;
        EXPECT_EQ(r.numPixels, 100) << members;
    }
}

TEST(ESMOptimize, DivergingStartKeepsTheUpdate) {
    const Scene s = makeScene(24, true, 0, false);
    ESM::Homography<float, 8> model;
    model.H = Matrix33F(1000, 0, float(kCx), 0, 1000, float(kCy), 0, 0, 1);
    ESM::StaticAppearance<float, unsigned char> a;
    const ESMResult r = ESMOptimize(model, a, s.templ, gradient(s.templ), s.target, 10, 1e-5, 0.01);
    EXPECT_EQ(r.rmse, 1e100);
    EXPECT_EQ(r.numIterations, 1);
    EXPECT_NE(model.H(0, 0), 1000.f);
    // Not evaluated: the previous (initial) figures stay.
    EXPECT_EQ(r.ssd, 1e100);
}

TEST(ESMOptimize, IterationLimitsZeroAndOneApplyOneUpdate) {
    const Scene s = makeScene(24, true, 0, false);
    for (int limit : {0, 1}) {
        ESM::Homography<float, 8> model;
        model.H = start();
        ESM::OffsetAppearance<float, unsigned char> a;
        const ESMResult r = ESMOptimize(model, a, s.templ, gradient(s.templ), s.target, limit, 1e-5, 0.01);
        EXPECT_EQ(r.numIterations, 1) << limit;
        EXPECT_LT(r.rmse, 1e100) << limit;
        EXPECT_GT(r.stepNorm, 0.0) << limit;
        EXPECT_NE(model.H(0, 2), float(kCx)) << limit;
    }
}

TEST(ESMOptimize, BadInputIsAResultNotACrash) {
    const Scene s = makeScene(24, true, 0, false);
    // A homography that is not a number: every sample reads 128, the normal
    // equations carry only the template's gradient.
    for (int n : {8, 4}) {
        ESMResult r;
        if (n == 8) {
            ESM::Homography<float, 8> model;
            model.H = Matrix33F(NAN, 0, 1, 0, NAN, 1, 0, 0, 1);
            ESM::StaticAppearance<float, unsigned char> a;
            r = ESMOptimize(model, a, s.templ, gradient(s.templ), s.target, 5, 1e-5, 0.01);
        } else {
            ESM::Homography<float, 4> model;
            model.H = Matrix33F(NAN, 0, 1, 0, NAN, 1, 0, 0, 1);
            ESM::StaticAppearance<float, unsigned char> a;
            r = ESMOptimize(model, a, s.templ, gradient(s.templ), s.target, 5, 1e-5, 0.01);
        }
        EXPECT_EQ(r.rmse, 1e100) << n;
    }
    // A gradient of another size is refused.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    ESM::Homography<float, 8> model;
    model.H = start();
    ESM::StaticAppearance<float, unsigned char> a;
    Image8 small;
    small.allocPixels(AR::Math::Vec2I(5, 5));
    const ESMResult r = ESMOptimize(model, a, s.templ, gradient(small), s.target, 5, 1e-5, 0.01);
    EXPECT_EQ(r.rmse, 1e100);
    EXPECT_EQ(r.numIterations, 0);
    EXPECT_TRUE(log.contains("ESMOptimize"));
    // An empty target: everything reads 128.
    Image8 empty;
    const ESMResult e = ESMOptimize(model, a, s.templ, gradient(s.templ), empty, 5, 1e-5, 0.01);
    EXPECT_EQ(e.rmse, 1e100);
}

} // namespace
