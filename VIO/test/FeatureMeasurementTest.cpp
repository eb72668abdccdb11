/*
 * Checks the filter measurement formed from map features against results worked out separately:
 * Jacobian blocks against central differences, covariance products against a dense H, and the
 * choice of candidates, the row limit and the noise against tables. MapScene supplies a random
 * state, a two-camera rig and points whose observations fit that state exactly. The tests run
 * setup on a FeatureMeasurement, inspect its blocks and innovation, and in part pass it on through
 * addToMeasurement. Predictions are composed from the state's poses in the scene and not asked of
 * the measurement, so an error there cannot cancel out.
 */
#include "VIO/FeatureMeasurement.h"

#include "DenseProducts.h"
#include "LogCapture.h"
#include "OutStateTestScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::FeatureBase;
using VIO::FeatureMeasurement;
using VIO::M3x3;
using VIO::SE3Pose;
using VIO::State;
using VIO::V2;
using VIO::V3;

// No component is zero, so rotation about each axis contributes to the time-offset Jacobian.
const V3 kGyro(0.3f, -0.2f, 0.5f);

// A map feature: a 3-D point with one track per camera.
struct MapPoint : FeatureBase {
    // Map points need the status and the measurement recorded; the last two arguments play no part
    // here.
    void applyNewMeasurement(const VIO::PointWithCov& m, bool status, bool clipped, float, const SE3Pose*) override {
        applyNewMeasurementInternal(m, status, clipped);
    }
};

// A random filter state and the two-camera rig of the out-of-state tests.
struct MapScene {
    VIO::SensorFusionParameters params;
    State state;
    VIO::Testing::Rig rig = VIO::Testing::makeRig();
    std::mt19937 rng;

    MapScene(bool autocal, bool delta, unsigned seed) : rng(seed) {
        params.Autocal.estimateOmbc = autocal;
        params.Autocal.estimateTbc = autocal;
        params.Autocal.estimateDelta = delta;
        // The estimate flags have to be set before this, since init takes from the parameters
        // which calibration blocks the state has.
        state.init(params);
        auto& nav = state.getNavStates();
        nav.Rsb = VIO::Testing::rotation(uniform3(1.0f)).matrix();
        nav.Tsb = uniform3(2.0f);
        nav.Vsb = uniform3(0.8f);
        nav.WBias = uniform3(0.02f);
        nav.Ombc = VIO::Testing::rotation(uniform3(0.05f)).matrix();
        nav.Tbc = uniform3(0.05f);
    }

    V3 uniform3(float a) {
        std::uniform_real_distribution<float> u(-a, a);
        return V3(u(rng), u(rng), u(rng));
    }

    // World to camera c, composed here from the state's poses.
    SE3Pose worldToCamera(const State& s, int c) const {
        const auto& nav = s.getNavStates();
        const SE3Pose bodyInWorld(AR::Math::SO3<float>(nav.Rsb), nav.Tsb);
        const SE3Pose camInBody(AR::Math::SO3<float>(nav.Ombc), nav.Tbc);
        // The inverse leads from the world to the rig's reference frame, and the rig's own
        // transform leads on to camera c. Ombc and Tbc are therefore shared by both cameras.
        return rig[uint32_t(c)].getCamReferenceToLocal() * (bodyInWorld * camInBody).inverse();
    }
    // Gives normalised coordinates, not pixels. It divides by depth without a check and is meant
    // for points in front of the camera.
    V2 predict(const State& s, const V3& world, int c) const {
        const V3 p = worldToCamera(s, c) * world;
        return V2(p[0] / p[2], p[1] / p[2]);
    }

    // A point 1 to 4 m in front of camera c, observed exactly there.
    std::unique_ptr<MapPoint> visiblePoint(int c) {
        std::uniform_real_distribution<float> u(-0.4f, 0.4f), depth(1.0f, 4.0f);
        const float z = depth(rng);
        // Scaling x and y by the depth keeps the normalised coordinates within 0.4 of the axis at
        // any distance: at z = 2 m the point lies within 0.8 m of it.
        const V3 inCam(u(rng) * z, u(rng) * z, z);
        return pointAt(worldToCamera(state, c).inverse() * inCam, c, true);
    }
    // Also builds points that setup has to reject: untracked, behind the camera or not finite.
    // Both cameras get a track, but only that of camera c is filled.
    std::unique_ptr<MapPoint> pointAt(const V3& world, int c, bool tracked) {
        auto f = std::make_unique<MapPoint>();
        f->mCurrentTrack.init(2, VIO::PointWithCov());
        f->set3DLocation(world);
        auto& t = f->mCurrentTrack[c];
        t.mTrackStatus = tracked;
        const V3 p = worldToCamera(state, c) * world;
        // The guard avoids a division by zero. A point behind the camera gets a mirrored
        // coordinate, which does no harm because its depth rules it out.
        t.mCurrentMeasurement.cam = p[2] != 0.0f ? V2(p[0] / p[2], p[1] / p[2]) : V2(0.0f, 0.0f);
        std::uniform_real_distribution<float> var(1e-6f, 4e-6f);
        const float a = var(rng), b = var(rng);
        // Stays positive definite over the whole range: even a = 4e-6 with b = 1e-6 leaves a
        // determinant of 4e-12 - 1.44e-12. The random values also serve as a fingerprint by which
        // a test recognises whose row it is looking at.
        t.mCurrentMeasurement.cov = AR::Math::Matrix<float, 2, 2>(a, 0.3f * a, 0.3f * a, b);
        return f;
    }
};

// Element-wise equality of two small fixed matrices.
template <class M>
bool same(const M& a, const M& b) {
    // Equality is exact, without a tolerance, and a NaN counts as a difference.
    for (uint32_t r = 0; r < a.rows(); ++r)
        for (uint32_t c = 0; c < a.cols(); ++c)
            if (!(a(r, c) == b(r, c))) return false;
    return true;
}

// The pointers are borrowed, so the vector of points must outlive their use.
VIO::FeatureBasePtrVector pointers(const std::vector<std::unique_ptr<MapPoint>>& v) {
    VIO::FeatureBasePtrVector out;
    for (const auto& f : v) out.push_back(f.get());
    return out;
}

struct JacCase {
    bool autocal;
    int camera;
    unsigned seed;
};

class MapFeatureJacobians : public ::testing::TestWithParam<JacCase> {};

// Every block against central differences of the prediction, exact
// observations give a zero innovation, and the multi-threaded setup writes
// what the single-threaded one does.
TEST_P(MapFeatureJacobians, MatchCentralDifferences) {
    const JacCase jc = GetParam();
    MapScene s(jc.autocal, true, jc.seed);
    std::vector<std::unique_ptr<MapPoint>> points;
    for (int i = 0; i < 6; ++i) points.push_back(s.visiblePoint(jc.camera));
    FeatureMeasurement m;
    m.multiThreaded = false;
    m.setup(pointers(points), s.state, s.rig[uint32_t(jc.camera)], jc.camera, kGyro, &s.params);
    ASSERT_EQ(m.dimension(), 12);
    // The observations were projected from this same state, so only float rounding is left over.
    for (int r = 0; r < 12; ++r) EXPECT_NEAR(m._innovation[uint32_t(r)], 0.0f, 2e-6f) << r;

    // multiThreaded keeps its default here, in contrast to the run above. Results are compared
    // exactly, as the threads should only divide the features and not change the arithmetic.
    FeatureMeasurement threaded;
    threaded.setup(pointers(points), s.state, s.rig[uint32_t(jc.camera)], jc.camera, kGyro, &s.params);
    ASSERT_EQ(threaded.dimension(), 12);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(same(threaded._measFeatureInfo[i].jacRot, m._measFeatureInfo[i].jacRot));
        EXPECT_EQ(threaded._measFeatureInfo[i].jacDelta[1], m._measFeatureInfo[i].jacDelta[1]);
        EXPECT_EQ(threaded._innovation[2 * i], m._innovation[2 * i]);
    }

    // The body angular velocity of the sample, formed here from the calibration.
    const auto& nav = s.state.getNavStates();
    // The bias is taken off first, then the scale and misalignment are corrected, and last the
    // rate is turned into the body frame. Another order would give a different omega.
    const V3 omega = nav.Ombg * (nav.KgInv * (kGyro - nav.WBias));
    // A rounding error of about 1e-7 in a float prediction grows to 5e-5 when divided by 2e, well
    // under the tolerance of 2e-3. A much smaller step would let rounding take over.
    const float e = 1e-3f;
    const auto unit = [](int d, float v) {
        V3 w(0, 0, 0);
        w[uint32_t(d)] = v;
        return w;
    };
    for (uint32_t i = 0; i < 6; ++i) {
        const auto& mi = m._measFeatureInfo[i];
        const V3 X = points[i]->get3Dlocation();
        // Compares one block column by column. J is stored row by row with width entries each, so
        // row 1, column 2 of a 3-wide block is J[5]. The perturbation is applied to copies, which
        // leaves the scene's state as the point of linearisation.
        auto check = [&](const char* name, const float* J, int width, auto perturb) {
            for (int d = 0; d < width; ++d) {
                State p = s.state, q = s.state;
                perturb(p.getNavStates(), d, e);
                perturb(q.getNavStates(), d, -e);
                const V2 hp = s.predict(p, X, jc.camera), hq = s.predict(q, X, jc.camera);
                for (int r = 0; r < 2; ++r) {
                    const double fd = (double(hp[uint32_t(r)]) - hq[uint32_t(r)]) / (2.0 * e);
                    // The tolerance is absolute for derivatives up to 1 and relative above: a
                    // derivative of 4 may be off by 8e-3.
                    EXPECT_NEAR(J[r * width + d], fd, 2e-3 * std::max(1.0, std::fabs(fd)))
                        << name << " feature " << i << " row " << r << " col " << d;
                }
            }
        };
        using Nav = State::NavigationStates;
        // A rotation error is multiplied on the right, that is in the body frame, while a position
        // error is added in world axes. The Jacobians match only under this same convention.
        check("rot", mi.jacRot.data(), 3, [&](Nav& n, int d, float v) { n.Rsb = n.Rsb * VIO::expRotation(unit(d, v)); });
        check("pos", mi.jacPos.data(), 3, [&](Nav& n, int d, float v) { n.Tsb[uint32_t(d)] += v; });
        // A later camera time moves the body along omega and the velocity.
        check("delta", mi.jacDelta, 1, [&](Nav& n, int, float v) {
            n.Rsb = n.Rsb * VIO::expRotation(omega * v);
            n.Tsb = n.Tsb + n.Vsb * v;
        });
        // The two extrinsic blocks are compared only when the state estimates them.
        if (jc.autocal) {
            check("Ombc", mi.jacOmbc.data(), 3,
                  [&](Nav& n, int d, float v) { n.Ombc = n.Ombc * VIO::expRotation(unit(d, v)); });
            check("Tbc", mi.jacTbc.data(), 3, [&](Nav& n, int d, float v) { n.Tbc[uint32_t(d)] += v; });
        }
        const auto& cov = points[i]->mCurrentTrack[jc.camera].mCurrentMeasurement.cov;
        EXPECT_TRUE(same(mi.measCov, cov));
    }
}

INSTANTIATE_TEST_SUITE_P(Geometry, MapFeatureJacobians,
                         ::testing::Values(JacCase{false, 0, 1}, JacCase{true, 0, 2}, JacCase{true, 1, 3},
                                           JacCase{true, 1, 4}));

// Dense H (2N x n) by the column rules: rotation at 3, position at 9, Ombc,
// Tbc and Delta at their offsets when estimated.
VIO::Testing::DenseH denseH(const FeatureMeasurement& m, const State& st) {
    // Feature i owns rows 2i and 2i + 1. Feature 2 thus fills rows 4 and 5, with its rotation
    // block in columns 3 to 5 and its position block in columns 9 to 11.
    const auto& o = st.getOffsets();
    VIO::Testing::DenseH H(m.dimension(), st.size());
    for (uint32_t i = 0; i < m._numFeatures; ++i) {
        const auto& mi = m._measFeatureInfo[i];
        H.put(int(2 * i), mi.jacRot.data(), 3, 3);
        H.put(int(2 * i), mi.jacPos.data(), 3, 9);
        H.put(int(2 * i), mi.jacOmbc.data(), 3, o.Ombc);
        H.put(int(2 * i), mi.jacTbc.data(), 3, o.Tbc);
        H.put(int(2 * i), mi.jacDelta, 1, o.Delta);
    }
    return H;
}

struct ProductCase {
    bool autocal;
    bool delta;
    // Rotation and position make two blocks, the time offset adds one, and the extrinsics Ombc and
    // Tbc add two more.
    size_t blocksPerFeature;
};

class MapFeatureProducts : public ::testing::TestWithParam<ProductCase> {};

// P H^T, H P H^T and the stacked blocks against the dense H of the column rules.
TEST_P(MapFeatureProducts, MatchDenseProducts) {
    const ProductCase pc = GetParam();
    MapScene s(pc.autocal, pc.delta, 11);
    // The window items enlarge the state by columns that these features do not touch, so the
    // products are also tested over a covariance wider than the blocks.
    for (int k = 0; k < 3; ++k) s.state.addSlidingWindowItem();
    VIO::Testing::randomCovariance(s.state, 5);
    std::vector<std::unique_ptr<MapPoint>> points;
    for (int i = 0; i < 5; ++i) points.push_back(s.visiblePoint(0));
    FeatureMeasurement m;
    m.setup(pointers(points), s.state, s.rig[0], 0, kGyro, &s.params);
    const int d = m.dimension(), n = s.state.size();
    ASSERT_EQ(d, 10);
    const VIO::Testing::DenseH H = denseH(m, s.state);
    VIO::Testing::expectProductsMatch(m, s.state, H, 1e-5);

    // Appended after rows already there, with only the estimated blocks.
    VIO::Measurement meas;
    // Four rows stand for a measurement that was stacked earlier. The new innovation must start at
    // index 4, and no block may point at a row before that.
    meas.innovation.assign(4, 9.0f);
    m.addToMeasurement(meas, s.state);
    ASSERT_EQ(meas.innovation.size(), size_t(4 + d));
    for (int r = 0; r < d; ++r) EXPECT_EQ(meas.innovation[size_t(4 + r)], m._innovation[uint32_t(r)]);
    EXPECT_EQ(meas.jacobianBlocks.blocks().size(), pc.blocksPerFeature * 5);
    for (const auto& b : meas.jacobianBlocks.blocks()) EXPECT_GE(b.row, 4);
    // Stacking only copies blocks, so the rows must equal the dense H exactly, unlike the products
    // above with their tolerance.
    EXPECT_EQ(VIO::Testing::stackedRows(meas, 4, d, n).H, H.H);
}

INSTANTIATE_TEST_SUITE_P(Blocks, MapFeatureProducts,
                         ::testing::Values(ProductCase{false, false, 2}, ProductCase{false, true, 3},
                                           ProductCase{true, true, 5}));

// Only candidates tracked in the camera, with a point in front of it, give rows;
// at most 74 of them.
TEST(MapFeatureMeasurement, KeepsTrackedCandidatesInOrder) {
    MapScene s(false, true, 21);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::unique_ptr<MapPoint>> points;
    points.push_back(s.visiblePoint(1));                                   // kept, row 0
    // Shares its position with the first point, which is kept, so the status alone is the reason
    // for leaving it out.
    points.push_back(s.pointAt(points[0]->get3Dlocation(), 1, false));     // not tracked
    points.push_back(s.visiblePoint(0));                                   // tracked in the other camera only
    points.push_back(s.visiblePoint(1));                                   // kept, row 1
    points.push_back(s.pointAt(V3(0.0f, 0.0f, 0.0f), 1, true));            // no 3-D location
    points.push_back(s.pointAt(s.worldToCamera(s.state, 1).inverse() * V3(0.1f, 0.0f, -2.0f), 1, true));  // behind
    points.push_back(s.pointAt(s.worldToCamera(s.state, 1).inverse() * V3(0.1f, 0.0f, -0.01f), 1, true));  // just behind
    points.push_back(s.pointAt(V3(nan, 0.0f, 1.0f), 1, true));             // not a point
    points.push_back(s.visiblePoint(1));                                   // kept, row 2
    VIO::FeatureBasePtrVector candidates = pointers(points);
    // A null candidate has to be passed over without a crash or a row.
    candidates.push_back(nullptr);

    FeatureMeasurement m;
    LogCapture log;
    m.setup(candidates, s.state, s.rig[1], 1, kGyro, &s.params);
    ASSERT_EQ(m.dimension(), 6);
    EXPECT_EQ(log.count("AR_ASSERT has3Dlocation() "), 1u);
    // The three are the points at depth -2 and -0.01 and the NaN, for which a comparison with zero
    // is false as well. Untracked candidates drop out before this test and log nothing.
    EXPECT_EQ(log.count("AR_ASSERT Xl(2) > 0 "), 3u);
    // Rows follow the order of the candidates without gaps; the random covariances show which
    // candidate landed in which place.
    const size_t kept[] = {0, 3, 8};
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(same(m._measFeatureInfo[i].measCov, points[kept[i]]->mCurrentTrack[1].mCurrentMeasurement.cov));

    // None tracked there: no rows, and the in-state update skips it.
    FeatureMeasurement none;
    none.setup(pointers({}), s.state, s.rig[0], 0, kGyro, &s.params);
    EXPECT_EQ(none.dimension(), 0);

    // Over the row limit: the first 74, reported once.
    std::vector<std::unique_ptr<MapPoint>> many;
    for (int i = 0; i < 80; ++i) many.push_back(s.visiblePoint(0));
    log.clear();
    // The object is used a second time on purpose: setup must replace the six earlier rows and not
    // add to them. Of 80 points 74 are kept, which gives 148 rows.
    m.setup(pointers(many), s.state, s.rig[0], 0, kGyro, &s.params);
    EXPECT_EQ(m.dimension(), 148);
    // The six points over the limit cause one report between them, not one each.
    EXPECT_EQ(log.count("AR_ASSERT new_size<=MAX_SIZE "), 1u);
    EXPECT_TRUE(same(m._measFeatureInfo[73].measCov, many[73]->mCurrentTrack[0].mCurrentMeasurement.cov));

    m.noMeasReset();
    EXPECT_EQ(m.dimension(), 0);
    EXPECT_EQ(m.getInnovation().size(), 0u);
}

// R = s * measCov on the diagonal blocks and zero elsewhere, whatever S holds.
TEST(MapFeatureMeasurement, NoiseIsAFixedMultipleOfTheMeasurementCovariance) {
    // The scale is a fixed pixel error variance divided by varPixelNoise. Slice mapping, when
    // enabled, supplies the variance in place of the mapping settings: 200 / 2 = 100 in the second
    // row against 50 / 2 = 25 in the third. The first row has equal variances, so there both
    // sources agree.
    const struct {
        bool sliceMapping;
        float sliceVar, mappingVar, pixelVar, scale;
    } table[] = {{true, 400.0f, 400.0f, 1.5f, 400.0f / 1.5f},
                 {true, 200.0f, 50.0f, 2.0f, 100.0f},
                 {false, 200.0f, 50.0f, 2.0f, 25.0f}};
    for (const auto& t : table) {
        MapScene s(false, true, 31);
        s.params.SliceMappingCfg.enabled = t.sliceMapping;
        s.params.SliceMappingCfg.fixedPixelErrorVar = t.sliceVar;
        s.params.MappingCfg.fixedPixelErrorVar = t.mappingVar;
        s.params.Measurementnoise.varPixelNoise = t.pixelVar;
        std::vector<std::unique_ptr<MapPoint>> points;
        for (int i = 0; i < 3; ++i) points.push_back(s.visiblePoint(0));
        FeatureMeasurement m;
        m.setup(pointers(points), s.state, s.rig[0], 0, kGyro, &s.params);
        ASSERT_EQ(m.dimension(), 6);
        VIO::Measurement meas;
        m.addToMeasurement(meas, s.state);
        ASSERT_EQ(meas.noiseSetters.size(), 1u);
        // R starts at -7, so an element the setter fails to write shows up, off-diagonal zeros
        // included. S holds 5 throughout, which would shift the result if the noise depended on
        // it.
        std::vector<float> R(VIO::MAX_STATE_SIZE * 6, -7.0f), S(R.size(), 5.0f);
        VIO::MatView Rv = VIO::viewOf(R.data(), 6, 6), Sv = VIO::viewOf(S.data(), 6, 6);
        // addToMeasurement does not write the noise itself but leaves a function to be called once
        // R has been laid out.
        meas.noiseSetters[0](Rv, Sv);
        for (uint32_t r = 0; r < 6; ++r)
            for (uint32_t q = 0; q < 6; ++q) {
                const auto& cov = points[r / 2]->mCurrentTrack[0].mCurrentMeasurement.cov;
                // Two rows belong to the same feature when their halves agree: r = 3 and q = 2
                // both give feature 1, element (1, 0) of its covariance. Different features are
                // uncorrelated.
                const float expect = r / 2 == q / 2 ? t.scale * cov(r % 2, q % 2) : 0.0f;
                EXPECT_NEAR(Rv(r, q), expect, 1e-6f * t.scale) << r << "," << q;
            }
    }
}

} // namespace
