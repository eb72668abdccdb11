// The essential matrix from two views with a known motion X2 = R X1 + t:
// the robust fit against [t]x R, the vote for the motion, pure rotation,
// the small-set and more-than-half rules, the four cheirality codes, and the
// eight-point fit exact on a short baseline.
#include "AR/CV/EssentialMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using AR::CV::EssentialCorrespondence;
using AR::CV::RobustEightPoint;
using Mat3 = AR::Math::Matrix<float, 3, 3>;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;
using SO3 = AR::Math::SO3<float>;

const float kDegree = 3.14159265f / 180.0f;

struct Motion {
    Mat3 R;
    V3 t;
};

Motion someMotion() {
    const SO3 R(V3(0.05f, -0.12f, 0.08f));
    return {R.matrix(), V3(0.3f, -0.05f, 0.1f)};
}

Mat3 cross(const V3& t) {
    Mat3 m;
    m(0, 1) = -t[2], m(0, 2) = t[1];
    m(1, 0) = t[2], m(1, 2) = -t[0];
    m(2, 0) = -t[1], m(2, 1) = t[0];
    return m;
}

// Points 2..6 m in front of camera 1 that camera 2 also sees; outliers get
// a random second point; noise is added to both views.
std::vector<EssentialCorrespondence> scene(const Motion& m, int n, float outlierFraction, float noise,
                                           uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> xy(-0.6f, 0.6f), depth(2.0f, 6.0f), far(-0.8f, 0.8f);
    std::normal_distribution<float> jitter(0.0f, noise);
    std::vector<EssentialCorrespondence> out;
    const int outliers = int(std::lround(float(n) * outlierFraction));
    while (int(out.size()) < n) {
        const float z = depth(rng);
        const V3 X(xy(rng) * z, xy(rng) * z, z);
        const V3 Y = m.R * X + m.t;
        if (!(Y[2] > 0.5f))
            continue;
        V2 a(X[0] / X[2] + jitter(rng), X[1] / X[2] + jitter(rng));
        V2 b(Y[0] / Y[2] + jitter(rng), Y[1] / Y[2] + jitter(rng));
        if (int(out.size()) < outliers) {
            // At least 0.05 off the epipolar line of the first point.
            const Mat3 E = cross(m.t) * m.R;
            do
                b = V2(far(rng), far(rng));
            while (!(RobustEightPoint::sampsonError(E, EssentialCorrespondence(a, b, 0)) > 0.0025f));
        }
        out.emplace_back(a, b, int32_t(out.size()));
    }
    return out;
}

// The largest entry difference of a and b after both are scaled to unit
// Frobenius norm, over both signs.
float distanceUpToScale(const Mat3& a, const Mat3& b) {
    float na = 0, nb = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            na += a(i, j) * a(i, j), nb += b(i, j) * b(i, j);
    na = std::sqrt(na), nb = std::sqrt(nb);
    float plus = 0, minus = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            plus = std::max(plus, std::fabs(a(i, j) / na - b(i, j) / nb));
            minus = std::max(minus, std::fabs(a(i, j) / na + b(i, j) / nb));
        }
    return std::min(plus, minus);
}

float rotationErrorDegrees(const Mat3& a, const Mat3& b) {
    const Mat3 d = a.T() * b;
    const float c = std::max(-1.0f, std::min(1.0f, (d(0, 0) + d(1, 1) + d(2, 2) - 1.0f) * 0.5f));
    return std::acos(c) / kDegree;
}

std::vector<uint32_t> inlierList(const RobustEightPoint& r) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < r.bestInliers.size(); ++i)
        v.push_back(r.bestInliers[i]);
    return v;
}

TEST(RobustEightPoint, FindsTheEssentialMatrixAndVotesForTheTrueMotion) {
    const Motion m = someMotion();
    const auto c = scene(m, 200, 0.4f, 1e-4f);
    RobustEightPoint r;
    ASSERT_TRUE(r.ransac(c.data(), uint32_t(c.size())));
    EXPECT_LT(distanceUpToScale(r.E, cross(m.t) * m.R), 0.01f);
    // The inliers are the true correspondences (the first 80 are outliers).
    const auto inliers = inlierList(r);
    EXPECT_GE(inliers.size(), 115u);
    for (uint32_t i : inliers)
        EXPECT_GE(i, 80u);
    r.decomposeSE3();
    const AR::Math::SE3<float> motion =
        r.pickRTwithCheirality(c.data(), uint32_t(c.size()), inliers.data(), uint32_t(inliers.size()),
                               0.0f); // the short baseline leaves many rays under 5 degrees
    EXPECT_LT(rotationErrorDegrees(motion.rotation().matrix(), m.R), 0.1f);
    const V3 dir = m.t * (1.0f / AR::Math::norm(m.t));
    EXPECT_NEAR(AR::Math::dot(motion.translation(), dir), 1.0f, 1e-3f);
}

// A short baseline against depths of 2 to 3 m, as two keyframes of a turn on
// the spot see them: exact correspondences give the motion exactly. The
// normal matrix then has two values under the decomposition's null-row limit
// and a completed basis row in place of the fitted one (0.4 to 2 degrees off).
TEST(EightPoint, ShortBaselinesKeepTheExactRotation) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> xy(-0.6f, 0.6f), depth(2.0f, 3.0f);
    for (const float baseline : {0.05f, 0.1f, 0.2f}) {
        for (const float yaw : {10.0f, 20.0f}) {
            const SO3 R(V3(0.02f, yaw * kDegree, 0.01f));
            const V3 t = V3(0.8f, 0.3f, 0.5f) * baseline;
            AR::CV::EightPoint<float> fit;
            fit.clear();
            for (int n = 0; n < 500; ++n) {
                const float z = depth(rng);
                const V3 X(xy(rng) * z, xy(rng) * z, z);
                const V3 Y = R.matrix() * X + t;
                fit.addObservation(V2(X[0] / X[2], X[1] / X[2]), V2(Y[0] / Y[2], Y[1] / Y[2]));
            }
            Mat3 E;
            ASSERT_TRUE(fit.compute(E));
            EXPECT_LT(distanceUpToScale(E, cross(t) * R.matrix()), 0.1f) << baseline << " " << yaw;
            AR::CV::EssentialMatrix<float> essential;
            essential.set(E);
            essential.decomposeSE3();
            const float error = std::min(rotationErrorDegrees(essential.R1, R.matrix()),
                                         rotationErrorDegrees(essential.R2, R.matrix()));
            EXPECT_LT(error, 0.2f) << baseline << " " << yaw;
        }
    }
}

// Without a baseline nothing decides the motion: the fit fails or the vote
// gives the identity.
TEST(RobustEightPoint, PureRotationNeverGivesADecidedMotion) {
    Motion m = someMotion();
    m.t = V3(0, 0, 0);
    const auto c = scene(m, 200, 0.0f, 1e-4f);
    RobustEightPoint r;
    if (!r.ransac(c.data(), uint32_t(c.size())))
        return;
    r.decomposeSE3();
    const auto inliers = inlierList(r);
    const AR::Math::SE3<float> motion = r.pickRTwithCheirality(c.data(), uint32_t(c.size()), inliers.data(),
                                                               uint32_t(inliers.size()), RobustEightPoint::kMinRayAngle);
    EXPECT_LT(rotationErrorDegrees(motion.rotation().matrix(), Mat3(AR::Math::IdentityMatrix(3))), 1e-4f);
    EXPECT_EQ(AR::Math::norm(motion.translation()), 0.0f);
}

// The fit's iteration targets (eight-point samples at 0.995 confidence) with
// the controller as a fit leaves it.
TEST(RobustEightPoint, IterationTargetsForTheOutlierRatio) {
    const auto c = scene(someMotion(), 60, 0.0f, 0.0f);
    RobustEightPoint r;
    r.ransac(c.data(), uint32_t(c.size()));
    AR::CV::RANSAC ctrl = r.ransacController;
    const struct {
        float ratio;
        unsigned iterations;
    } table[] = {{0.5f, 1000}, {0.48f, 988}, {0.45f, 630}, {0.4f, 313}, {0.3f, 89},
                 {0.2f, 29},   {0.1f, 9},    {0.0f, 0}};
    for (const auto& row : table) {
        ctrl.update(row.ratio);
        EXPECT_EQ(ctrl.numIterations, row.iterations) << row.ratio;
    }
}

TEST(RobustEightPoint, SmallSetsAlwaysFail) {
    const Motion m = someMotion();
    for (int n : {0, 8, 9, 16, 23}) {
        const auto c = scene(m, n, 0.0f, 0.0f);
        RobustEightPoint r;
        EXPECT_FALSE(r.ransac(c.data(), uint32_t(c.size()))) << n;
    }
    const auto c = scene(m, 60, 0.0f, 0.0f);
    RobustEightPoint r;
    EXPECT_TRUE(r.ransac(c.data(), uint32_t(c.size())));
}

// Exact inliers and outliers far off their epipolar lines: more than half
// of the set must agree. At half inliers the 1000 samples miss an all-inlier
// sample (or its full evaluation) on about four data sets in ten; this one
// finds every inlier in both cases, so the rule alone decides.
TEST(RobustEightPoint, MoreThanHalfMustBeInliers) {
    const Motion m = someMotion();
    for (int inliers : {101, 100}) {
        const auto c = scene(m, 200, float(200 - inliers) / 200.0f, 0.0f, 5);
        RobustEightPoint r;
        EXPECT_EQ(r.ransac(c.data(), uint32_t(c.size())), inliers == 101) << inliers;
        EXPECT_EQ(r.bestInliers.size(), uint32_t(inliers));
    }
}

// (R, t) puts the point in front of both cameras, (R, -t) behind both; the
// twisted pair (R turned half a turn about t) gives one in front and one
// behind, so the second rotation decides.
TEST(EssentialMatrixCheirality, TheFourCodes) {
    const Motion m = someMotion();
    const V3 X(0.2f, -0.1f, 3.0f);
    const V3 Y = m.R * X + m.t;
    const V2 x1(X[0] / X[2], X[1] / X[2]), x2(Y[0] / Y[2], Y[1] / Y[2]);
    const V3 axis = m.t * (1.0f / AR::Math::norm(m.t));
    const Mat3 twisted = SO3(axis * 3.14159265f).matrix() * m.R;
    const struct {
        bool trueFirst;
        float sign;
        int code;
    } table[] = {{true, 1.0f, 1}, {true, -1.0f, 2}, {false, 1.0f, 3}, {false, -1.0f, 4}};
    for (const auto& row : table) {
        AR::CV::EssentialMatrix<float> e;
        e.R1 = row.trueFirst ? m.R : twisted;
        e.R2 = row.trueFirst ? twisted : m.R;
        e.t = m.t * row.sign;
        EXPECT_EQ(e.pickRTwithCheirality(x1, x2, 0.0f), row.code) << row.code;
        // Rays that meet at less than the threshold decide nothing.
        EXPECT_EQ(e.pickRTwithCheirality(x1, x2, 1.0f), 0) << row.code;
    }
    // Parallel rays.
    AR::CV::EssentialMatrix<float> e;
    e.t = V3(0.1f, 0.0f, 0.0f);
    EXPECT_EQ(e.pickRTwithCheirality(x1, x1, 0.0f), 0);
}

TEST(EssentialMatrixVote, UndecidedOrSplitVotesGiveTheIdentity) {
    AR::CV::EssentialMatrix<float> e;
    const Motion m = someMotion();
    e.R1 = m.R;
    e.t = m.t;
    const struct {
        uint32_t votes[5];
        bool decided;
    } table[] = {
        {{0, 10, 0, 0, 0}, true},  {{3, 10, 0, 0, 0}, true},  {{4, 10, 0, 0, 0}, false},
        {{0, 7, 3, 0, 0}, true},   {{0, 6, 4, 0, 0}, false},  {{0, 0, 0, 0, 0}, false},
    };
    for (const auto& row : table) {
        const AR::Math::SE3<float> motion = e.voteToMotion(row.votes);
        EXPECT_EQ(AR::Math::norm(motion.translation()) > 0.0f, row.decided) << row.votes[0] << " " << row.votes[1];
    }
}

} // namespace
