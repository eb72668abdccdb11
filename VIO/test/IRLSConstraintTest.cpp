/*
 * Checks a robust reprojection constraint over two cameras on one body: its derivatives, outlier
 * threshold, weights, repeatability across threads and use inside a pose refiner. The tests bind
 * correspondences to the cameras, call evaluatePose, which leaves a weight per correspondence in
 * the constraint, and then addConstraints, which builds the normal equations from those weights;
 * the order matters. The third argument of evaluatePose has the threshold estimated from the
 * errors, and the tests that set a threshold by hand pass false. Expected values come from a
 * separate projection in double precision or from closed formulas.
 */
#include "Tracker3_5/IRLSConstraint.h"

#include "AR/CV/PoseRefiner.h"
#include "AR/Common/WorkerPool.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Math::SE3;
using AR::Math::SO3;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;
using V6 = AR::Math::Vector<float, 6>;
using M2x2 = AR::Math::Matrix<float, 2, 2>;
using M2x6 = AR::Math::Matrix<float, 2, 6>;
using M6x6 = AR::Math::Matrix<float, 6, 6>;
using VIO::IRLSConstraint;
using VIO::IRLSCorrespondence;
using Camera = IRLSConstraint::CameraConstraint;

// L multiplies both the observation and the projection, so the default identity leaves errors in
// normalised image units.
VIO::CorrespondenceInfo meta(bool tracked, const M2x2& L = M2x2(AR::Math::IdentityMatrix(2)), int id = -1) {
    VIO::CorrespondenceInfo m;
    m.featureId = id;
    m.isTracked = tracked;
    m.sqrtInformation = L;
    return m;
}

// Independent double-precision whitened projection L pi(C (exp(delta) P)^-1 X).
AR::Math::Vector<double, 2> whitenedProjection(const SE3<float>& C, const SE3<float>& P, const IRLSCorrespondence& c,
                                               const double (&delta)[6]) {
    // The arithmetic is in double because the callers difference it over steps as small as 1e-6,
    // where float rounding of about 6e-8 would already spoil the quotient by several percent.
    const AR::Math::Vector<double, 6> d(delta[0], delta[1], delta[2], delta[3], delta[4], delta[5]);
    // The step multiplies the body pose from the left, before the inverse. A step on the right, or
    // on the camera transform, would give another Jacobian.
    const SE3<double> T = SE3<double>(C) * (SE3<double>::exp(d) * SE3<double>(P)).inverse();
    const AR::Math::Vector<double, 3> x = T * AR::Math::Vector<double, 3>(c.obj());
    const double u = x[0] / x[2], v = x[1] / x[2];
    const M2x2& L = c.meta().sqrtInformation;
    return AR::Math::Vector<double, 2>(L(0, 0) * u + L(0, 1) * v, L(1, 0) * u + L(1, 1) * v);
}

// Two cameras 10 cm apart looking along +z of the body, the body at a general pose.
struct Rig {
    // body takes body coordinates to the world, while offset takes body coordinates to a camera;
    // hence the offset is inverted in worldPoint and the body is not.
    SE3<float> body{SO3<float>::exp(V3(0.2f, -0.4f, 0.1f)), V3(0.5f, -1.0f, 2.0f)};
    SE3<float> offset[2] = {SE3<float>(SO3<float>::exp(V3(0.01f, 0.02f, -0.03f)), V3(0.05f, 0, 0)),
                            SE3<float>(SO3<float>::exp(V3(-0.02f, 0.01f, 0.02f)), V3(-0.05f, 0.001f, 0))};

    // The world point that camera c sees at camera coordinates xc.
    V3 worldPoint(int c, const V3& xc) const { return body * (offset[c].inverse() * xc); }
};

// A view of the correspondences for camera c of the constraint.
void bindCamera(IRLSConstraint& k, int c, const SE3<float>& offset, const std::vector<IRLSCorrespondence>& corrs) {
    // The constraint gets a view into the vector's storage, so corrs has to outlive its use there
    // and must not grow in the meantime.
    k.cameraConstraints[c].set(offset, AR::Common::ArrayView<const IRLSCorrespondence>(
                                           corrs.data(), static_cast<uint32_t>(corrs.size())));
}

TEST(IRLSConstraintJacobian, MatchesFiniteDifferencesOfTheLeftStep) {
    Rig rig;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    // The second matrix has unequal diagonal and nonzero off-diagonal terms, so a Jacobian that
    // forgets the whitening or scales its rows alone fails.
    const M2x2 Ls[] = {M2x2(AR::Math::IdentityMatrix(2)), M2x2(2.0f, 0.3f, 0.3f, 1.5f)};
    for (int c = 0; c < 2; ++c)
        for (const M2x2& L : Ls)
            for (int trial = 0; trial < 8; ++trial) {
                // Depths run from 2 to 4, well away from the division by zero at the camera plane.
                // The observation stays at its default because the derivative of a projection does
                // not depend on it.
                const IRLSCorrespondence corr(rig.worldPoint(c, V3(u(rng), u(rng), 3 + u(rng))), V2(),
                                              meta(true, L));
                M2x6 J;
                Camera cam;
                cam.cameraOffset = rig.offset[c];
                Camera::computeJacobian(cam.cameraTransform(rig.body), corr, J);
                // Central differences err by the order of h squared, about 1e-12, and double
                // rounding adds about 1e-10, so the tolerance below is left to the float Jacobian.
                const double h = 1e-6;
                for (int k = 0; k < 6; ++k) {
                    double plus[6] = {}, minus[6] = {};
                    plus[k] = h;
                    minus[k] = -h;
                    const auto a = whitenedProjection(rig.offset[c], rig.body, corr, plus);
                    const auto b = whitenedProjection(rig.offset[c], rig.body, corr, minus);
                    for (int r = 0; r < 2; ++r) {
                        const double fd = (a[r] - b[r]) / (2 * h);
                        // The tolerance is relative for derivatives above 1 and absolute below, so
                        // entries that are nearly zero do not demand an impossible relative
                        // accuracy.
                        EXPECT_NEAR(J(r, k), fd, 2e-4 * std::max(1.0, std::fabs(fd)))
                            << "camera " << c << " trial " << trial << " row " << r << " col " << k;
                    }
                }
            }
}

// With the weights held, the weighted cost sum w |e(delta)|^2 has slope -2 g and Gauss-Newton
// curvature 2 H at delta = 0: the normal equations point downhill for the refiner's left step.
TEST(IRLSConstraintJacobian, NormalEquationsAreThoseOfTheWeightedCost) {
    Rig rig;
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<IRLSCorrespondence> corrs[2];
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 12; ++i) {
            const V3 xc(u(rng), u(rng), 3 + u(rng));
            const V2 obs(xc[0] / xc[2] + 0.01f * u(rng), xc[1] / xc[2] + 0.01f * u(rng));
            // Every third correspondence is untracked, so the sums mix full and reduced weights.
            // The noise of up to 0.01 per axis becomes whitened errors of up to about 0.4, which
            // keeps g away from zero.
            corrs[c].emplace_back(rig.worldPoint(c, xc), obs, meta(i % 3 != 0, M2x2(40.0f, 2.0f, 2.0f, 38.0f)));
        }
    IRLSConstraint k;
    k.setDefaultTukeyOutlierThresholdSquared(0.01f, 1e6f);
    for (int c = 0; c < 2; ++c) bindCamera(k, c, rig.offset[c], corrs[c]);
    k.evaluatePose(rig.body, true, true);
    M6x6 H;
    // The 99 marks the lower triangle so that the last loop can tell it was left alone; the upper
    // one starts at zero to hold the plain sum.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) H(i, j) = j < i ? 99.0f : 0.0f;
    V6 g;
    k.addConstraints(rig.body, H, g);

    // The weights are read from the constraint and stay those of delta = 0 while the projections
    // move. The error is observation minus projection, both whitened, so the slope is -2 sum w J^T
    // e, with J the derivative of the projection.
    const auto weightedCost = [&](const double (&delta)[6]) {
        double sum = 0;
        for (int c = 0; c < 2; ++c)
            for (size_t i = 0; i < corrs[c].size(); ++i) {
                const auto p = whitenedProjection(rig.offset[c], rig.body, corrs[c][i], delta);
                const M2x2& L = corrs[c][i].meta().sqrtInformation;
                const V2& o = corrs[c][i].img();
                const double e0 = L(0, 0) * o[0] + L(0, 1) * o[1] - p[0];
                const double e1 = L(1, 0) * o[0] + L(1, 1) * o[1] - p[1];
                sum += k.cameraConstraints[c].correspondenceInfos[uint32_t(i)].weight * (e0 * e0 + e1 * e1);
            }
        return sum;
    };
    const double h = 1e-5;
    for (int a = 0; a < 6; ++a) {
        double plus[6] = {}, minus[6] = {};
        plus[a] = h;
        minus[a] = -h;
        const double slope = (weightedCost(plus) - weightedCost(minus)) / (2 * h);
        EXPECT_NEAR(-2.0 * g[a], slope, 1e-3 * std::max(1.0, std::fabs(slope))) << a;
    }
    // Every weight is positive here, so H is sum w J^T J: its diagonal is the curvature of the
    // Gauss-Newton model, compared against a second difference of the whitened projections.
    for (int a = 0; a < 6; ++a) {
        double sum = 0;
        for (int c = 0; c < 2; ++c)
            for (size_t i = 0; i < corrs[c].size(); ++i) {
                double plus[6] = {}, minus[6] = {};
                plus[a] = h;
                minus[a] = -h;
                const auto p = whitenedProjection(rig.offset[c], rig.body, corrs[c][i], plus);
                const auto m = whitenedProjection(rig.offset[c], rig.body, corrs[c][i], minus);
                // d0 and d1 form column a of the whitened Jacobian, so w (d0^2 + d1^2) is what
                // this correspondence adds to H(a, a).
                const double d0 = (p[0] - m[0]) / (2 * h), d1 = (p[1] - m[1]) / (2 * h);
                sum += k.cameraConstraints[c].correspondenceInfos[uint32_t(i)].weight * (d0 * d0 + d1 * d1);
            }
        EXPECT_NEAR(H(a, a), sum, 1e-3 * sum) << a;
    }
    // The lower triangle is the refiner's to fill.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < i; ++j) EXPECT_EQ(H(i, j), 99.0f);
}

// Correspondences seen straight ahead (identity pose and offsets, L = I) whose squared errors
// are the given s: observation (sqrt(s), 0) of the point (0, 0, 1).
std::vector<IRLSCorrespondence> withSquaredErrors(const std::vector<float>& s, bool tracked = true) {
    // An error of s = 4, for example, becomes the observation (2, 0) against a projection at (0,
    // 0).
    std::vector<IRLSCorrespondence> out;
    for (float v : s) out.emplace_back(V3(0, 0, 1), V2(std::sqrt(v), 0), meta(tracked));
    return out;
}

// Both branches meet at s = T2, where T2 - T2 + T2 / 3 leaves T2 / 3, the most one correspondence
// can cost. The derivative in s is (1 - s / T2)^2, which is exactly the biweight, so weights and
// cost belong together.
double tukeyCost(double s, double T2) { return s > T2 ? T2 / 3 : s - s * s / T2 + s * s * s / (3 * T2 * T2); }

TEST(IRLSConstraintThreshold, MedianScaleClampedToTheBounds) {
    // The squares are about 1478 for c4 and 733 for c5, so an upper bound of 10 and a lower bound
    // of 2000 both take effect on the four errors. For an even count the median is the mean of the
    // middle two, here 2 and 3. The factors 3.5 and 2.25 agree with 1 + 5 / (2 n - 6) at n = 4 and
    // 5; that has no value at n = 3, where the upper bound is expected.
    const double c4 = 1.4826 * 3.5 * std::sqrt(2.5) * 4.6851;    // four errors 1..4: m = 2.5
    const double c5 = 1.4826 * 2.25 * std::sqrt(3.0) * 4.6851;   // five errors 1..5: m = 3
    const struct {
        const char* name;
        std::vector<float> cam0, cam1;
        float lower, upper;
        double threshSq;
    } cases[] = {
        {"four, unclamped", {1, 2}, {3, 4}, 0.0f, 1e6f, c4 * c4},
        {"four, even order", {4, 1}, {3, 2}, 0.0f, 1e6f, c4 * c4},
        {"four, above the upper bound", {1, 2}, {3, 4}, 0.0f, 10.0f, 10.0},
        {"four, below the lower bound", {1, 2}, {3, 4}, 2000.0f, 1e6f, 2000.0},
        {"five, odd", {5, 1, 4}, {2, 3}, 0.0f, 1e6f, c5 * c5},
        {"three: the upper bound", {1, 2}, {3}, 0.0f, 50.0f, 50.0},
        {"one camera only", {}, {1, 2, 3, 4}, 0.0f, 1e6f, c4 * c4},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const std::vector<IRLSCorrespondence> corrs[2] = {withSquaredErrors(t.cam0), withSquaredErrors(t.cam1)};
        IRLSConstraint k;
        k.setDefaultTukeyOutlierThresholdSquared(t.lower, t.upper);
        for (int c = 0; c < 2; ++c) bindCamera(k, c, SE3<float>(), corrs[c]);
        const float cost = k.evaluatePose(SE3<float>(), true, true);
        double expectedCost = 0;
        size_t n = 0;
        for (int c = 0; c < 2; ++c) {
            // Both cameras must hold the same threshold, taken from the median of their errors
            // together. A median per camera would give 1.5 and 3.5 in the first case instead of
            // 2.5.
            EXPECT_NEAR(k.cameraConstraints[c].tukeyOutlierThreshSquared, t.threshSq, 1e-5 * t.threshSq);
            const std::vector<float>& s = c == 0 ? t.cam0 : t.cam1;
            for (size_t i = 0; i < s.size(); ++i, ++n) {
                // With the threshold at 10, an error of 4 gets the weight (1 - 0.4)^2 = 0.36 and
                // costs 4 - 1.6 + 0.213 = 2.613.
                const double w = s[i] > t.threshSq ? 0.0 : std::pow(1 - s[i] / t.threshSq, 2);
                EXPECT_NEAR(k.cameraConstraints[c].correspondenceInfos[uint32_t(i)].weight, w, 1e-5) << i;
                expectedCost += tukeyCost(s[i], t.threshSq);
            }
        }
        // The cost is a mean over the correspondences of both cameras, not a sum. For errors 1 to
        // 4 and a threshold of 10 the robust costs add up to 7.333, giving 1.833; the plain mean
        // checked below is 2.5.
        EXPECT_NEAR(cost, expectedCost / double(n), 1e-5 * std::max(1.0, expectedCost));
        // Without the robust flag: the plain mean of the squared errors, weights set all the same.
        double mean = 0;
        for (float s : t.cam0) mean += s;
        for (float s : t.cam1) mean += s;
        EXPECT_NEAR(k.evaluatePose(SE3<float>(), false, false), mean / double(n), 1e-5 * mean);
    }
}

TEST(IRLSConstraintThreshold, ReportsBadBoundsAndAnEmptyEvaluation) {
    LogCapture log(Logger::ERROR);
    IRLSConstraint k;
    // Crossed bounds are reported but stored as given, neither swapped nor refused.
    k.setDefaultTukeyOutlierThresholdSquared(5.0f, 1.0f);
    EXPECT_TRUE(log.contains("minTukeyOutlierThreshSq <= maxTukeyOutlierThreshSq"));
    EXPECT_EQ(k.minTukeyOutlierThreshSq, 5.0f);
    EXPECT_EQ(k.maxTukeyOutlierThreshSq, 1.0f);
    // No correspondence at all: reported, and the cost is 0 instead of 0/0.
    EXPECT_EQ(k.evaluatePose(SE3<float>(), true, true), 0.0f);
    EXPECT_TRUE(log.contains("!variances.empty()"));
}

// Each case holds a single correspondence, so the returned mean is that correspondence's own cost.
// An untracked one has weight and cost both scaled by 0.1: an error of 9 over the threshold of 4
// costs 0.1 * 4 / 3 = 0.133.
TEST(IRLSConstraintWeights, EdgesOfTheBiweight) {
    const float T2 = 4.0f;
    const struct {
        const char* name;
        V3 point;
        V2 obs;
        bool tracked;
        float weight, cost;
    } cases[] = {
        {"on the threshold", V3(0, 0, 1), V2(2, 0), true, 0.0f, T2 / 3},
        {"beyond", V3(0, 0, 1), V2(3, 0), true, 0.0f, T2 / 3},
        {"just inside", V3(0, 0, 1), V2(1.99f, 0), true, float(std::pow(1 - 1.99 * 1.99 / 4, 2)),
         float(tukeyCost(1.99 * 1.99, 4))},
        {"untracked, exact", V3(0, 0, 1), V2(0, 0), false, 0.1f, 0.0f},
        {"untracked outlier", V3(0, 0, 1), V2(3, 0), false, 0.0f, 0.1f * T2 / 3},
        // In the camera's plane: no finite error, left out rather than spreading NaN.
        {"in the camera plane", V3(1, 0, 0), V2(0, 0), true, 0.0f, T2 / 3},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const std::vector<IRLSCorrespondence> corrs = {IRLSCorrespondence(t.point, t.obs, meta(t.tracked))};
        IRLSConstraint k;
        bindCamera(k, 0, SE3<float>(), corrs);
        // The threshold is set after binding and kept by the false below; estimating it from one
        // correspondence would replace it.
        k.cameraConstraints[0].tukeyOutlierThreshSquared = T2;
        const float cost = k.evaluatePose(SE3<float>(), true, false);
        EXPECT_NEAR(k.cameraConstraints[0].correspondenceInfos[0].weight, t.weight, 1e-6f);
        EXPECT_NEAR(cost, t.cost, 1e-5f);
        M6x6 H;
        V6 g;
        k.addConstraints(SE3<float>(), H, g);
        for (int i = 0; i < 6; ++i) {
            // A zero weight alone does not ensure this, since zero times an infinite inverse depth
            // is NaN; the point in the camera plane must not reach the sums at all.
            EXPECT_TRUE(std::isfinite(g[i]));
            for (int j = 0; j < 6; ++j) EXPECT_TRUE(std::isfinite(H(i, j)));
        }
    }
}

TEST(IRLSConstraintWeights, UntrackedContributesOneTenth) {
    Rig rig;
    const V3 xc(0.3f, -0.2f, 2.5f);
    // The observation is off by 0.001 so that g is not zero. The squared error of 1e-6 against a
    // threshold of 1 leaves the biweight practically at 1, and only the tracked flag separates the
    // two runs.
    const V2 obs(0.3f / 2.5f + 0.001f, -0.2f / 2.5f);
    const V3 X = rig.worldPoint(1, xc);
    M6x6 H[2];
    V6 g[2];
    for (int tracked = 0; tracked < 2; ++tracked) {
        const std::vector<IRLSCorrespondence> corrs = {IRLSCorrespondence(X, obs, meta(tracked == 1))};
        IRLSConstraint k;
        bindCamera(k, 1, rig.offset[1], corrs);
        k.cameraConstraints[1].tukeyOutlierThreshSquared = 1.0f;
        k.evaluatePose(rig.body, true, false);
        k.addConstraints(rig.body, H[tracked], g[tracked]);
    }
    // Index 0 is the untracked run and 1 the tracked one. Only the upper triangle of H is
    // compared, as addConstraints does not fill the rest.
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(g[0][i], 0.1f * g[1][i], 1e-6f * std::fabs(g[1][i]) + 1e-12f);
        for (int j = i; j < 6; ++j) EXPECT_NEAR(H[0](i, j), 0.1f * H[1](i, j), 1e-6f * std::fabs(H[1](i, j)) + 1e-9f);
    }
    // Without this, two runs that contributed nothing would satisfy the ratio as well.
    EXPECT_NE(H[1](0, 0), 0.0f);
}

TEST(IRLSConstraintWeights, PointBehindTheCameraIsReportedAndStillUsed) {
    LogCapture log(Logger::ERROR);
    // At z = -2 the point projects to (0.5, -0.25), which the observation matches.
    const std::vector<IRLSCorrespondence> corrs = {IRLSCorrespondence(V3(-1, 0.5f, -2), V2(0.5f, -0.25f), meta(true))};
    IRLSConstraint k;
    bindCamera(k, 0, SE3<float>(), corrs);
    k.cameraConstraints[0].tukeyOutlierThreshSquared = 1.0f;
    k.evaluatePose(SE3<float>(), true, false);
    EXPECT_TRUE(log.contains("Point behind camera used in 'project'."));
    EXPECT_TRUE(log.contains("Projecting point behind camera"));
    const auto& info = k.cameraConstraints[0].correspondenceInfos[0];
    // The inverse depth keeps its sign, 1 / -2 = -0.5, and the matching projection gives a zero
    // error and full weight: a negative depth is logged, not rejected.
    EXPECT_FLOAT_EQ(info.inverseDepth, -0.5f);
    EXPECT_FLOAT_EQ(info.reprojVariance, 0.0f);
    EXPECT_FLOAT_EQ(info.weight, 1.0f);
}

// A scene of both cameras with a fifth of the observations gross outliers.
struct Scene {
    Rig rig;
    std::vector<IRLSCorrespondence> corrs[2];
    explicit Scene(int perCamera, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1, 1);
        // A whitened unit is 1/400 of the normalised image. The planted outliers are shifted by
        // 0.05 to 0.15 in x, at least 20 units or 400 squared, so at the true pose they lie beyond
        // the upper bound of 144 set in bindAll. The clean observations are exact there.
        const M2x2 L(400.0f, 0.0f, 0.0f, 400.0f);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < perCamera; ++i) {
                const V3 xc(2 * u(rng), 1.5f * u(rng), 4 + 2 * u(rng));
                V2 obs(xc[0] / xc[2], xc[1] / xc[2]);
                if (i % 5 == 0) obs = obs + V2(0.05f * u(rng) + 0.1f, 0.05f * u(rng));
                // Outliers fall on multiples of 5 and untracked points on multiples of 4, so some
                // outliers are untracked too. The refinement test relies on the multiples of 5 to
                // tell outliers from clean points.
                corrs[c].emplace_back(rig.worldPoint(c, xc), obs, meta(i % 4 != 0, L, i));
            }
    }
    void bindAll(IRLSConstraint& k) const {
        k.setDefaultTukeyOutlierThresholdSquared(16.0f, 144.0f);
        for (int c = 0; c < 2; ++c) bindCamera(k, c, rig.offset[c], corrs[c]);
    }
};

struct Evaluation {
    float cost = 0;
    M6x6 H;
    V6 g;
    std::vector<float> weights;
};

// A new constraint for each call keeps thresholds and weights of one run from reaching the next.
// The weights are gathered camera by camera, in a fixed order for the comparison.
Evaluation evaluate(const Scene& scene, const SE3<float>& pose) {
    IRLSConstraint k;
    scene.bindAll(k);
    Evaluation e;
    e.cost = k.evaluatePose(pose, true, true);
    k.addConstraints(pose, e.H, e.g);
    for (const Camera& c : k.cameraConstraints)
        for (uint32_t i = 0; i < c.correspondenceInfos.size(); ++i) e.weights.push_back(c.correspondenceInfos[i].weight);
    return e;
}

TEST(IRLSConstraintParallel, PoolAndInlineRunsAgreeBitForBit) {
    // The pose below is moved off the true one, so that the clean points also have errors and the
    // sums involve real rounding. Float addition depends on its order, so equal bits require the
    // work to be split and combined the same way whatever the number of threads.
    const Scene scene(300, 21);
    const SE3<float> pose = AR::CV::PoseRefiner<float>::updatePoseFromDelta(
        scene.rig.body, V6(0.01f, -0.02f, 0.005f, 0.003f, -0.002f, 0.004f));
    const Evaluation pooled = evaluate(scene, pose);
    Evaluation inlineRun;
    {
        // With both shared pools lent out, the constraint's dispatches run on this thread alone.
        auto a = AR::Common::SharedPoolOfWorkerPool::getScopedRealPool();
        auto b = AR::Common::SharedPoolOfWorkerPool::getScopedRealPool();
        // a and b must stay alive until the block ends; once either pool is returned, the
        // evaluation could run on workers again and the comparison would prove nothing.
        ASSERT_TRUE(AR::Common::SharedPoolOfWorkerPool::getScopedRealPool()->isInlineOnly());
        inlineRun = evaluate(scene, pose);
    }
    EXPECT_EQ(std::memcmp(&pooled.cost, &inlineRun.cost, sizeof(float)), 0);
    // The comparison covers the whole matrix, including the lower triangle that addConstraints
    // leaves as constructed.
    EXPECT_EQ(std::memcmp(&pooled.H, &inlineRun.H, sizeof(M6x6)), 0);
    EXPECT_EQ(std::memcmp(&pooled.g, &inlineRun.g, sizeof(V6)), 0);
    ASSERT_EQ(pooled.weights.size(), inlineRun.weights.size());
    EXPECT_EQ(std::memcmp(pooled.weights.data(), inlineRun.weights.data(), pooled.weights.size() * sizeof(float)), 0);
    EXPECT_NE(pooled.H(0, 0), 0.0f);
}

TEST(IRLSConstraintRefinement, DampedRefinerRecoversThePoseAndRejectsOutliers) {
    const Scene scene(60, 5);
    IRLSConstraint k;
    scene.bindAll(k);
    AR::CV::PoseRefiner<float> refiner;
    refiner.weightedError = true;
    const SE3<float> start = AR::CV::PoseRefiner<float>::updatePoseFromDelta(
        scene.rig.body, V6(0.03f, -0.02f, 0.04f, 0.01f, -0.015f, 0.01f));
    ASSERT_TRUE(refiner.refine_int(start, k));
    EXPECT_LT(refiner.error, refiner.initialError);
    // This is the remaining step on the left of the true pose, the side on which the refiner
    // applies its steps; it is zero when both poses agree.
    const V6 d = SE3<float>::ln(refiner.pose * scene.rig.body.inverse());
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(d[i], 0.0f, 1e-4f) << i;
    // At the refined pose the planted outliers carry no weight and the clean points do.
    k.evaluatePose(refiner.pose, true, true);
    // The weights stored in the constraint are those of the last evaluated pose, hence the
    // evaluation just before. An untracked clean point reaches at most 0.1 and a tracked one at
    // most 1, so the bound of 0.05 holds for both kinds.
    for (int c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < k.cameraConstraints[c].correspondenceInfos.size(); ++i) {
            const float w = k.cameraConstraints[c].correspondenceInfos[i].weight;
            if (i % 5 == 0)
                EXPECT_EQ(w, 0.0f) << c << " " << i;
            else
                EXPECT_GT(w, 0.05f) << c << " " << i;
        }
}

} // namespace
