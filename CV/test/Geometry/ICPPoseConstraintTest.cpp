/*
 * Tests the pose constraint that measures reference points against a depth map, and the constraint
 * that combines several by weight. A synthetic box scene supplies points seen from the origin and
 * a depth map from a displaced camera; evaluatePose fills the residuals, Jacobians and outlier
 * flags, and addConstraints then turns them into normal equations, so it has to follow an
 * evaluation. The refiner drives both calls to recover the displacement. Single-point setups probe
 * the limits at which a point is dropped, and fixed stand-alone constraints give the combination
 * sums that can be worked out by hand.
 */
#include "AR/CV/ICPPoseConstraint.h"
#include "AR/CV/PoseConstraints.h"
#include "AR/CV/PoseRefiner.h"

#include "../../../Common/test/LogCapture.h"
#include "ICPScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using AR::CV::Testing::BoxScene;
using AR::CV::Testing::PinholeParams;
using AR::Math::SE3;
using Constraint = AR::CV::ICPDepthMapPoseConstraint<float>;
using Refs = Constraint::ReferenceVector;
using V6 = AR::Math::Vector<float, 6>;
using M66 = AR::Math::Matrix<float, 6, 6>;

SE3<float> toFloat(const SE3<double>& p) { return SE3<float>(p); }

// A constraint on a camera, its reference points and one depth map in both formats.
struct DepthSetup {
    explicit DepthSetup(const PinholeParams& pinhole = PinholeParams())
        : params(pinhole), camera(AR::CV::Testing::makePinholeCamera(pinhole)) {}

    // Points, camera and the 16-bit map into the constraint.
    void configure() {
        // The constraint is given the address of refs and the raw buffer of mm, so both must be
        // filled before this runs; a vector that grows later may move its buffer.
        constraint.camera = camera;
        constraint.maxDistance = 0.14f;
        constraint.setPointsNormals(&refs, SE3<float>(), true);
        useMillimetres();
    }
    void useMillimetres() {
        // The float view is cleared so that just one of the two maps is set at a time. useMetres
        // does the reverse.
        AR::CV::ICPHelpers::clearView(constraint.depthmapFloat);
        constraint.depthmapUShort.setView(mm.data(), AR::Math::Vec2I(params.width, params.height), params.width,
                                          params.height);
    }
    void useMetres() {
        AR::CV::ICPHelpers::clearView(constraint.depthmapUShort);
        constraint.depthmapFloat.setView(metres.data(), AR::Math::Vec2I(params.width, params.height), params.width,
                                         params.height);
    }

    PinholeParams params;
    std::shared_ptr<AR::CV::Camera<float>> camera;
    Refs refs;
    std::vector<uint16_t> mm;
    std::vector<float> metres;
    // Declared last and therefore destroyed first, before the points and depth buffers it was
    // pointed at.
    Constraint constraint;
};

// A depth camera somewhere in the box, the reference view at the box's origin.
struct Fixture : DepthSetup {
    // The points are taken from the identity pose and the depth from depthCamera, so the pose that
    // aligns the two is depthCamera itself. The base class is built while the vectors are still
    // empty, which is why configure is called here, at the end.
    explicit Fixture(const SE3<double>& depthCamera, int step = 4) {
        refs = scene.referencePoints(params, SE3<double>(), step);
        const std::vector<double> depth = scene.render(params, depthCamera);
        mm = AR::CV::Testing::toMillimetres(depth);
        metres = AR::CV::Testing::toFloat(depth);
        configure();
    }
    BoxScene scene;
};

// The refiner's step exp(delta) * pose must undo a known offset of the depth
// camera; this also checks the sign of the Jacobian against that step.
TEST(ICPDepthMapPoseConstraint, TheRefinerRecoversAKnownOffsetFromBothDepthFormats) {
    // The first three numbers move the camera by a few centimetres, the last three turn it by a
    // few hundredths of a radian. The refiner starts from the identity and has to cover all of it.
    const SE3<double> truth = AR::CV::Testing::poseFromTwist(0.03, -0.02, 0.04, 0.015, -0.02, 0.01);
    for (bool millimetres : {true, false}) {
        Fixture f(truth);
        if (!millimetres) f.useMetres();
        AR::Math::Optimization::TukeyWeight<float> tukey;
        f.constraint.weightFunction = &tukey;
        AR::CV::CombinedPoseConstraint<float> combined;
        combined.addConstraint(&f.constraint, 1.f);
        AR::CV::PoseRefiner<float> refiner;
        refiner.maxIterations = 20;
        ASSERT_TRUE(refiner.refine_int(SE3<float>(), combined)) << millimetres;
        const SE3<float> t = toFloat(truth);
        for (int i = 0; i < 3; ++i) {
            // Whole millimetres lose up to half a millimetre of depth per pixel, so that format is
            // allowed ten times the error of the float map.
            EXPECT_NEAR(refiner.pose.translation()[i], t.translation()[i], millimetres ? 2e-3 : 2e-4) << millimetres;
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(refiner.pose.rotation().matrix()(i, j), t.rotation().matrix()(i, j),
                            millimetres ? 2e-3 : 2e-4);
        }
        EXPECT_LT(refiner.error, refiner.initialError * 1e-2f);
        // A tiny error could also come from throwing most points away, so more than half must
        // remain inliers.
        EXPECT_GT(f.constraint.inlierCount, int(f.refs.size() / 2));
    }
}

// With no distortion the vision library's kernel and the reference path see the same pixels.
TEST(ICPDepthMapPoseConstraint, BothPathsAgreeOnAnUndistortedCamera) {
    Fixture f(AR::CV::Testing::poseFromTwist(0.01, 0.02, -0.03, 0.01, 0.0, -0.02), 3);
    for (const SE3<double>& pose : {SE3<double>(), AR::CV::Testing::poseFromTwist(0.012, 0.015, -0.02, 0.008, 0, -0.01),
                                    AR::CV::Testing::poseFromTwist(-0.05, 0.03, 0.08, -0.03, 0.02, 0.02)}) {
        const SE3<float> p = toFloat(pose);
        // false selects the reference path, true the library path. Both write to the same arrays
        // of the constraint, so the first results are copied out before the second evaluation
        // overwrites them.
        f.constraint.useRapvis = false;
        const float reference = f.constraint.evaluatePose(p, false, true);
        const std::vector<float> residuals(f.constraint.residuals.begin(), f.constraint.residuals.end());
        const std::vector<float> squared(f.constraint.squaredResiduals.begin(), f.constraint.squaredResiduals.end());
        const std::vector<V6> jacobians(f.constraint.jacobians.begin(), f.constraint.jacobians.end());
        std::vector<bool> outliers;
        for (const auto& o : f.constraint.observedPoints) outliers.push_back(o.outlier);
        f.constraint.useRapvis = true;
        const float rapvis = f.constraint.evaluatePose(p, false, true);
        // Equality is exact here and in the loop below, so a change to the arithmetic or the
        // summing order of just one path can fail this test.
        EXPECT_EQ(rapvis, reference);
        size_t used = 0;
        for (size_t i = 0; i < f.refs.size(); ++i) {
            ASSERT_EQ(f.constraint.observedPoints[i].outlier, outliers[i]) << i;
            used += outliers[i] ? 0 : 1;
            EXPECT_EQ(f.constraint.residuals[i], residuals[i]) << i;
            EXPECT_EQ(f.constraint.squaredResiduals[i], squared[i]) << i;
            for (int k = 0; k < 6; ++k) EXPECT_EQ(f.constraint.jacobians[i][k], jacobians[i][k]) << i;
        }
        // Two paths that both rejected nearly everything would agree too, so more than half of the
        // points must be in use.
        EXPECT_GT(used, f.refs.size() / 2);
    }
}

TEST(ICPDepthMapPoseConstraint, AFloatDepthMapOnTheLibraryPathTakesTheReferencePath) {
    Fixture f(AR::CV::Testing::poseFromTwist(0.01, 0, 0.02, 0, 0.01, 0));
    // This also clears the 16-bit map, leaving the library path with nothing but the float map to
    // read.
    f.useMetres();
    const SE3<float> p = toFloat(AR::CV::Testing::poseFromTwist(0.005, 0, 0.01, 0, 0.005, 0));
    const float reference = f.constraint.evaluatePose(p, false, true);
    f.constraint.useRapvis = true;
    EXPECT_EQ(f.constraint.evaluatePose(p, false, true), reference);
    // Guards against the two values agreeing merely because both evaluations gave up and returned
    // zero.
    EXPECT_GT(reference, 0.f);
}

// One point at a chosen camera-frame position against a flat map of one depth.
struct OnePoint : DepthSetup {
    OnePoint(const AR::Math::Vec3F& point, float depth, const PinholeParams& pinhole = PinholeParams())
        : DepthSetup(pinhole) {
        // The normal points along z, so the point-to-plane residual is simply the difference in
        // depth, wherever the point lies sideways.
        refs.push_back(V6(point[0], point[1], point[2], 0.f, 0.f, 1.f));
        // A depth in metres becomes whole millimetres: 1.5 gives 1500, and 0.0099 rounds up to 10.
        mm.assign(size_t(params.width) * params.height, uint16_t(std::lround(depth * 1000.f)));
        metres.assign(mm.size(), depth);
        configure();
    }
    // The point that projects to pixel (u, v) at depth z.
    static AR::Math::Vec3F atPixel(const PinholeParams& p, double u, double v, double z) {
        // Inverts the pinhole projection: x = (u - cx) / fx * z projects back to column u. The
        // work is done in double and narrowed at the end, so that a fractional pixel stays on the
        // intended side of a rounding limit.
        return AR::Math::Vec3F(float((u - p.cx) / p.fx * z), float((v - p.cy) / p.fy * z), float(z));
    }
    bool used() {
        // The outlier flag is only current after an evaluation, so one is run at the identity pose
        // each time.
        constraint.evaluatePose(SE3<float>(), false, true);
        return !constraint.observedPoints[0].outlier;
    }
};

TEST(ICPDepthMapPoseConstraint, WhichPointsAreUsed) {
    const PinholeParams p;
    // Each case differs from a usable point in one respect. For the depth of 0.0099 the map holds
    // 10 mm, only a tenth of a millimetre away, so the distance limit of 0.14 cannot be what drops
    // it. A row of height - 0.5 rounds to height, one past the last. Depths of 1.2 and 1.12
    // against a map at 1.0 fall on either side of the 0.14 limit.
    struct Case {
        const char* what;
        AR::Math::Vec3F point;
        float depth;
        bool used;
    } cases[] = {
        {"in front, on the map", OnePoint::atPixel(p, 40.2, 30.7, 1.0), 1.0f, true},
        {"depth just below 0.01", OnePoint::atPixel(p, 40, 30, 0.0099), 0.0099f, false},
        {"column -0.6 rounds to -1", OnePoint::atPixel(p, -0.6, 30, 1.0), 1.0f, false},
        {"column -0.4 rounds to 0", OnePoint::atPixel(p, -0.4, 30, 1.0), 1.0f, true},
        {"row past the last", OnePoint::atPixel(p, 40, p.height - 0.5, 1.0), 1.0f, false},
        {"no depth at the pixel", OnePoint::atPixel(p, 40, 30, 1.0), 0.f, false},
        {"too far from the map", OnePoint::atPixel(p, 40, 30, 1.2), 1.0f, false},
        {"within the distance", OnePoint::atPixel(p, 40, 30, 1.12), 1.0f, true},
    };
    for (const Case& c : cases) {
        OnePoint one(c.point, c.depth);
        EXPECT_EQ(one.used(), c.used) << c.what;
        // The same object is evaluated again, so the flag left by the first path must be rewritten
        // by the second.
        one.constraint.useRapvis = true;
        EXPECT_EQ(one.used(), c.used) << c.what << " (library path)";
    }
}

TEST(ICPDepthMapPoseConstraint, SixteenBitDepthIsMillimetres) {
    OnePoint one(OnePoint::atPixel(PinholeParams(), 50, 40, 1.45), 1.5f);
    EXPECT_EQ(one.mm[0], 1500);
    one.constraint.evaluatePose(SE3<float>(), false, true);
    ASSERT_FALSE(one.constraint.observedPoints[0].outlier);
    // The residual is the map depth minus the point depth, 1.5 - 1.45 = +0.05 m. A mistake in the
    // millimetre scale or in the sign would show here.
    EXPECT_NEAR(one.constraint.residuals[0], 0.05f, 1e-6);
}

TEST(ICPDepthMapPoseConstraint, APointExactlyAtTheDistanceLimitIsNotUsed) {
    // On the optical axis (principal point on a pixel centre) the map point of a
    // float depth of 1 lies exactly 0.125 from the point at depth 1.125.
    PinholeParams centred;
    centred.cx = 80;
    centred.cy = 60;
    OnePoint one(AR::Math::Vec3F(0.f, 0.f, 1.125f), 1.0f, centred);
    one.useMetres();
    one.constraint.maxDistance = 0.125f;
    EXPECT_FALSE(one.used());
    // 1, 1.125 and 0.125 are exact in binary, so the distance has no rounding error. Raising the
    // limit to the very next float admits the point, which shows that the comparison is strict.
    one.constraint.maxDistance = std::nextafter(0.125f, 1.f);
    EXPECT_TRUE(one.used());
}

TEST(ICPDepthMapPoseConstraint, ANaNInAFloatMapSkipsThePointWithoutAReport) {
    const PinholeParams p;
    OnePoint one(OnePoint::atPixel(p, 40, 30, 1.0), 1.0f);
    one.metres.assign(one.metres.size(), std::numeric_limits<float>::quiet_NaN());
    // Called after the refill so that the view refers to the final buffer; configure had selected
    // the 16-bit map.
    one.useMetres();
    AR::Common::Testing::LogCapture log;
    EXPECT_FALSE(one.used());
    EXPECT_EQ(log.count("AR_ASSERT"), 0u);
}

// Counts the estimates; weight 1 below a fixed squared threshold, 0 from it on.
class CountingWeight : public AR::Math::Optimization::WeightFunction<float> {
public:
    explicit CountingWeight(float cSq) : cSq(cSq) {}
    // The comparison is strict: a squared error equal to cSq already gets weight 0.
    std::pair<float, bool> evaluate(float e) const override {
        return e < cSq ? std::make_pair(1.f, true) : std::make_pair(0.f, false);
    }
    float weightedErrorSq(float e) const override { return e; }
    // Keeps a copy of the range, because the caller's array may be reordered or reused once the
    // call returns.
    void estimate(float* begin, float* end) override {
        ++estimates;
        seen.assign(begin, end);
    }
    bool isAdaptive() const override { return true; }

    float cSq;
    int estimates = 0;
    std::vector<float> seen;
};

TEST(ICPDepthMapPoseConstraint, NoReferencePointsLeaveEverythingAlone) {
    Fixture f{SE3<double>()};
    // An empty list, as opposed to the null pointer tested further down: this one is valid input
    // and gives an error of zero.
    Refs none;
    f.constraint.setPointsNormals(&none, SE3<float>(), true);
    CountingWeight weight(1.f);
    f.constraint.weightFunction = &weight;
    for (bool rapvis : {false, true}) {
        f.constraint.useRapvis = rapvis;
        EXPECT_EQ(f.constraint.evaluatePose(SE3<float>(), false, true), 0.f);
        EXPECT_EQ(weight.estimates, 0);
        M66 H;
        // Nonzero entries placed beforehand reveal any write to H or g. The inlier count is preset
        // to 7 for the same reason, but that one has to be reset to 0, while normalMatrix still
        // takes over the untouched H.
        H(0, 0) = 2.f;
        H(1, 4) = -1.f;
        AR::Math::Vector<float, 6> g;
        g[3] = 5.f;
        f.constraint.inlierCount = 7;
        f.constraint.addConstraints(SE3<float>(), H, g);
        EXPECT_EQ(H(0, 0), 2.f);
        EXPECT_EQ(H(1, 4), -1.f);
        EXPECT_EQ(g[3], 5.f);
        EXPECT_EQ(f.constraint.inlierCount, 0);
        EXPECT_EQ(f.constraint.normalMatrix(1, 4), -1.f);
    }
}

TEST(ICPDepthMapPoseConstraint, AccumulationFillsTheUpperTriangleWithTheWeightedPoints) {
    Fixture f(AR::CV::Testing::poseFromTwist(0.01, -0.01, 0.02, 0.01, 0.01, 0));
    // Weight 0 from a squared residual of 1e-4 (1 cm) on: those points leave H but stay used.
    CountingWeight weight(1e-4f);
    f.constraint.weightFunction = &weight;
    f.constraint.evaluatePose(SE3<float>(), false, true);
    EXPECT_EQ(weight.estimates, 1);
    // The estimate sees every entry, skipped points as zeros, and the constraint's array stays in point order.
    ASSERT_EQ(weight.seen.size(), f.refs.size());
    // The estimate may receive the values in any order, so both sides are sorted and compared as
    // collections.
    std::vector<float> sorted(f.constraint.squaredResiduals.begin(), f.constraint.squaredResiduals.end());
    std::sort(sorted.begin(), sorted.end());
    std::sort(weight.seen.begin(), weight.seen.end());
    EXPECT_EQ(weight.seen, sorted);
    M66 H;
    AR::Math::Vector<float, 6> g;
    f.constraint.addConstraints(SE3<float>(), H, g);
    // The expected sums are built in double from the constraint's own residuals and Jacobians, so
    // this checks the accumulation and not the derivatives.
    AR::Math::Vector<double, 6> expectedG;
    double expectedH64[6][6] = {};
    int inliers = 0, zeroWeightUsed = 0;
    for (size_t i = 0; i < f.refs.size(); ++i) {
        // A skipped point has a squared residual of 0, which the weight function would rate as a
        // perfect inlier with weight 1. Only the outlier flag keeps it out of the sums.
        if (f.constraint.observedPoints[i].outlier) {
            EXPECT_EQ(f.constraint.squaredResiduals[i], 0.f);
            continue;
        }
        const float e = f.constraint.residuals[i];
        EXPECT_EQ(f.constraint.squaredResiduals[i], e * e);
        // Mirrors the strict comparison in CountingWeight, so a value exactly at the threshold is
        // left out on both sides.
        if (!(e * e < 1e-4f)) {
            ++zeroWeightUsed;
            continue;
        }
        ++inliers;
        const V6& J = f.constraint.jacobians[i];
        for (int a = 0; a < 6; ++a) {
            // Gathers g as the sum of e * J and H as the sum of J * J^T, for b >= a only since the
            // matrix is symmetric.
            expectedG[a] += double(e) * J[a];
            for (int b = a; b < 6; ++b) expectedH64[a][b] += double(J[a]) * J[b];
        }
    }
    // Without at least one used point of weight 0, the difference between being used and being
    // counted as an inlier would go untested.
    EXPECT_GT(zeroWeightUsed, 0);
    EXPECT_EQ(f.constraint.inlierCount, inliers);
    for (int a = 0; a < 6; ++a) {
        // The tolerance is relative for large sums and absolute near zero, as float accumulation
        // over many points drifts with the size of the sum.
        EXPECT_NEAR(g[a], expectedG[a], 1e-3 * (1 + std::fabs(expectedG[a])));
        for (int b = 0; b < 6; ++b) {
            if (b >= a)
                EXPECT_NEAR(H(a, b), expectedH64[a][b], 1e-3 * (1 + std::fabs(expectedH64[a][b])));
            else
                EXPECT_EQ(H(a, b), 0.f);
            // H started at zero, so the constraint's stored copy must match it entry for entry,
            // including the zeros below the diagonal.
            EXPECT_EQ(f.constraint.normalMatrix(a, b), H(a, b));
        }
    }
}

TEST(ICPDepthMapPoseConstraint, TheRefinersFlagsDoNotChangeTheValue) {
    Fixture f(AR::CV::Testing::poseFromTwist(0.01, 0, 0.02, 0, 0.01, 0));
    const SE3<float> p = toFloat(AR::CV::Testing::poseFromTwist(0.004, 0.001, 0.01, 0, 0.005, 0));
    // The first evaluation sets the reference value; all four flag combinations must then
    // reproduce it exactly.
    const float a = f.constraint.evaluatePose(p, false, false);
    for (bool w : {false, true})
        for (bool u : {false, true}) EXPECT_EQ(f.constraint.evaluatePose(p, w, u), a);
}

TEST(ICPDepthMapPoseConstraint, MissingDepthOrPointsAreReportedAndGiveZero) {
    Fixture f{SE3<double>()};
    AR::CV::ICPHelpers::clearView(f.constraint.depthmapUShort);
    {
        AR::Common::Testing::LogCapture log;
        EXPECT_EQ(f.constraint.evaluatePose(SE3<float>(), false, true), 0.f);
        // The two paths report the same condition with different spacing, so each count tells
        // which path raised the report. One log spans both evaluations, and the second text is
        // counted separately from the first.
        EXPECT_EQ(log.count("(depthmapFloat.pixels() != NULL && volume(depthmapFloat.size()) != 0) || "
                            "(depthmapUShort.pixels() != NULL && volume(depthmapUShort.size()) != 0)"),
                  1u);
        f.constraint.useRapvis = true;
        EXPECT_EQ(f.constraint.evaluatePose(SE3<float>(), false, true), 0.f);
        EXPECT_EQ(log.count("(depthmapFloat.pixels()!=NULL && volume(depthmapFloat.size())!=0) || "
                            "(depthmapUShort.pixels()!=NULL && volume(depthmapUShort.size())!=0)"),
                  1u);
        for (const auto& o : f.constraint.observedPoints) ASSERT_TRUE(o.outlier);
    }
    // The depth map is restored first, so that the absent points are the sole reason left for a
    // report.
    f.useMillimetres();
    f.constraint.setPointsNormals(nullptr, SE3<float>(), false);
    AR::Common::Testing::LogCapture log;
    f.constraint.transformToWorld();
    EXPECT_EQ(f.constraint.evaluatePose(SE3<float>(), false, true), 0.f);
    // One report from transformToWorld and one from evaluatePose.
    EXPECT_EQ(log.count("AR_ASSERT reference_points_normals"), 2u);
}

TEST(ICPDepthMapPoseConstraint, PointsAreCarriedIntoTheCommonFrame) {
    Refs refs;
    refs.push_back(V6(1.f, 2.f, 3.f, 0.f, 0.f, 1.f));
    Constraint c;
    const SE3<float> pose = toFloat(AR::CV::Testing::poseFromTwist(0.5, -1, 2, 0, 0.5 * M_PI, 0));
    // With true as the last argument the points are transformed within this call, since no
    // transformToWorld follows before they are read.
    c.setPointsNormals(&refs, pose, true);
    // A quarter turn about y: (x, y, z) -> (z, y, -x).
    EXPECT_NEAR(c.observedPoints[0].point[1], 2.f + pose.translation()[1], 1e-5);
    EXPECT_NEAR(c.observedPoints[0].point[0], 3.f + pose.translation()[0], 1e-5);
    EXPECT_NEAR(c.observedPoints[0].point[2], -1.f + pose.translation()[2], 1e-5);
    // The normal is only rotated, from (0, 0, 1) to (1, 0, 0); adding the translation to it would
    // be wrong for a direction.
    EXPECT_NEAR(c.observedPoints[0].normal[0], 1.f, 1e-6);
    EXPECT_NEAR(c.observedPoints[0].normal[2], 0.f, 1e-6);
    EXPECT_FALSE(c.observedPoints[0].outlier);
}

// A constraint of a fixed error and fixed normal equations.
class FixedConstraint : public AR::CV::AbstractPoseConstraint<float> {
public:
    // The normal equations scale with h: h on the diagonal and at H(0, 5), and h * i in g[i], so
    // each entry of a weighted sum is easy to predict.
    FixedConstraint(float error, float h) : error(error), h(h) {}
    float evaluatePose(const SE3<float>&, const bool, const bool) override { return error; }
    void addConstraints(const SE3<float>&, M66& H, AR::Math::Vector<float, 6>& g) override {
        for (int i = 0; i < 6; ++i) {
            // Contributions are added, never assigned, so whatever the caller already holds in H
            // and g survives.
            H(i, i) += h;
            g[i] += h * float(i);
        }
        H(0, 5) += h;
    }
    float error, h;
};

TEST(CombinedPoseConstraint, SumsItsMembersByWeight) {
    FixedConstraint a(3.f, 1.f), b(4.f, 2.f);
    AR::CV::CombinedPoseConstraint<float> combined;
    combined.addConstraint(&a, 2.f);
    combined.addConstraint(&b, 0.5f);
    // 2 * 3 + 0.5 * 4 = 8. The errors kept per member below are the raw ones, without the weights.
    EXPECT_EQ(combined.evaluatePose(SE3<float>(), false, true), 8.f);
    ASSERT_EQ(combined.errors.size(), 2u);
    EXPECT_EQ(combined.errors[0], 3.f);
    EXPECT_EQ(combined.errors[1], 4.f);
    M66 H;
    H(2, 2) = 10.f;
    AR::Math::Vector<float, 6> g;
    combined.addConstraints(SE3<float>(), H, g);
    // The weighted h is 2 * 1 + 0.5 * 2 = 3. It appears directly in H(0, 0) and H(0, 5), on top of
    // the preset 10 in H(2, 2), and times 4 in g[4], which makes 12.
    EXPECT_EQ(H(0, 0), 2.f * 1.f + 0.5f * 2.f);
    EXPECT_EQ(H(2, 2), 10.f + 3.f);
    EXPECT_EQ(H(0, 5), 3.f);
    EXPECT_EQ(g[4], 4.f * 3.f);
    // A second evaluation must give 8 again, not 16: errors from an earlier call must not carry
    // over.
    EXPECT_EQ(combined.evaluatePose(SE3<float>(), false, true), 8.f);
}

TEST(CombinedPoseConstraint, OneMemberOfWeightOneIsThatMember) {
    const SE3<double> truth = AR::CV::Testing::poseFromTwist(0.02, 0.01, -0.02, 0.01, 0.0, 0.01);
    // Two separate but identical setups, so neither run can see state left behind by the other.
    // Wrapping with weight 1 must then leave the error, the iteration count and the translation
    // exactly the same.
    Fixture alone(truth), wrapped(truth);
    AR::CV::CombinedPoseConstraint<float> combined;
    combined.addConstraint(&wrapped.constraint, 1.f);
    AR::CV::PoseRefiner<float> r1, r2;
    ASSERT_TRUE(r1.refine_int(SE3<float>(), alone.constraint));
    ASSERT_TRUE(r2.refine_int(SE3<float>(), combined));
    EXPECT_EQ(r1.error, r2.error);
    EXPECT_EQ(r1.iterations, r2.iterations);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r1.pose.translation()[i], r2.pose.translation()[i]);
}

TEST(CombinedPoseConstraint, EmptyIsZero) {
    AR::CV::CombinedPoseConstraint<float> combined;
    EXPECT_EQ(combined.evaluatePose(SE3<float>(), false, true), 0.f);
}

} // namespace
