/*
 * Compares a feature measurement with references computed independently: central differences for
 * the Jacobian blocks, dense products for the covariance terms, a hand-made noise block for the
 * innovation test and tables for slots and rejected inputs. Where setup is used, a scene supplies
 * poses and exact or dummy observations, setup turns them into _measInfo, _innovation and
 * _measCov, and the test reads those fields back. Constraints run through camera 0 first and then
 * camera 1, two rows each, and the expected values are built in that same order. A feature that
 * belongs to the state is added before setup, because its offset is the state size just before it
 * was appended.
 */
#include "VIO/OutStateFeatureMeasurement.h"

#include "LogCapture.h"
#include "DenseProducts.h"
#include "OutStateTestScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::M2x2;
using VIO::M3x3;
using VIO::OutStateFeatureMeasurement;
using VIO::SE3Pose;
using VIO::State;
using VIO::V2;
using VIO::V3;
using Scene = VIO::Testing::OutStateScene;
using M23 = OutStateFeatureMeasurement::M23;

const V3 kWorld(0.15f, -0.1f, 2.2f);
// The rate as handed to setup. The Jacobian test passes it through computeAngularVelocity before
// using it as the rotation speed of the window pose.
const V3 kRate(0.3f, -0.2f, 0.5f);

// The feature parameters: (alpha, beta, rho) or (alpha, beta, ln depth).
V3 toParams(const V3& tau, bool inverse) { return inverse ? tau : V3(tau[0], tau[1], -std::log(tau[2])); }

// Predicted normalised coordinates of camera c at window slot s, through the
// rig's poses, for a feature anchored on slot a.
V2 predict(const State& st, const Scene& s, const V3& par, bool inverse, int a, int slot, int c) {
    // Undoes toParams: an inverse depth of 0.5 is stored as ln 2 = 0.693 in the log form, and
    // exp(-0.693) gives 0.5 again.
    const float rho = inverse ? par[2] : std::exp(-par[2]);
    const V3 Xa(par[0] / rho, par[1] / rho, 1.0f / rho);
    const auto& nav = st.getNavStates();
    // The same transform is used on the way out of the anchor camera and on the way into the
    // observing one, so a perturbed Ombc or Tbc acts on the prediction through both.
    const SE3Pose camInBody(AR::Math::SO3<float>(nav.Ombc), nav.Tbc);
    const auto& wa = st.getSlidingWindow()[uint32_t(a)];
    const auto& ws = st.getSlidingWindow()[uint32_t(slot)];
    // Anchor camera to body to world, using the anchor slot's pose.
    const V3 world = SE3Pose(AR::Math::SO3<float>(wa.Rsb), wa.Tsb) * (camInBody * Xa);
    // World to body to reference camera at the observing slot, then through the rig to camera c.
    // For the reference camera the last step should add nothing but its own rig pose.
    const V3 p = s.rig[uint32_t(c)].getCamReferenceToLocal() *
                 ((SE3Pose(AR::Math::SO3<float>(ws.Rsb), ws.Tsb) * camInBody).inverse() * world);
    return V2(p[0] / p[2], p[1] / p[2]);
}

// One list per camera. valid and obs run in parallel, while cov holds one entry more: its last one
// is the covariance of the anchor's own observation.
struct Inputs {
    VIO::ValidMeasurementIndexVector valid;
    VIO::FullSWObservationsVec obs;
    VIO::FeatMeasCovarVectors cov;
};

// Exact observations of kWorld in both cameras; camera 0 sees every slot below
// the anchor, camera 1 the listed ones.
Inputs observe(const Scene& s, int anchor, const std::vector<int>& cam1, const V3& world = kWorld) {
    Inputs out;
    out.valid.resize(2);
    out.obs.resize(2);
    out.cov.resize(2);
    for (int c = 0; c < 2; ++c) {
        std::vector<int> list;
        for (int k = 0; k < anchor; ++k) list.push_back(k);
        for (int k : c == 0 ? list : cam1) {
            out.valid[uint32_t(c)].push_back(k);
            out.obs[uint32_t(c)].push_back(s.ideal(world, k, c));
            // The variance changes with slot and camera, so a covariance taken from a neighbouring
            // constraint shows up: slot 0 of camera 0 gets 1e-6, slot 2 of camera 1 gets 6e-6. The
            // off-diagonal 0.2 v keeps the block positive definite and makes a dropped cross term
            // visible.
            const float v = 1e-6f * float(1 + k + 3 * c);
            out.cov[uint32_t(c)].push_back(M2x2(v, 0.2f * v, 0.2f * v, 2.0f * v));
        }
        // The extra anchor entry must come after the loop, since it is found as the last element
        // of the list.
        out.cov[uint32_t(c)].push_back(M2x2(4e-6f, 1e-6f, 1e-6f, 3e-6f));
    }
    return out;
}

// One combination of parameter form, anchor slot, feature in or out of the state, and calibration
// blocks estimated or not.
struct JacCase {
    bool inverse;
    int anchor;
    bool inState;
    bool autocal;
    unsigned seed = 0;  // 0: the arc scene; else random window poses, extrinsics and point
};

// Random window poses, camera-to-body transform and velocity, and a point 1.5
// to 3 m in front of the anchor's reference camera.
V3 randomise(Scene& s, int anchor, unsigned seed) {
    // Seeding from the case makes a failing case repeatable.
    std::mt19937 rng(seed);
    auto uniform3 = [&](float a) {
        std::uniform_real_distribution<float> u(-a, a);
        return V3(u(rng), u(rng), u(rng));
    };
    auto& st = s.sm.getState();
    for (auto& item : st.getSlidingWindow()) {
        item.Rsb = VIO::Testing::rotation(uniform3(0.15f)).matrix();
        item.Tsb = uniform3(0.3f);
    }
    auto& nav = st.getNavStates();
    nav.Ombc = VIO::Testing::rotation(uniform3(0.05f)).matrix();
    nav.Tbc = uniform3(0.05f);
    nav.Vsb = uniform3(0.6f);
    nav.WBias = uniform3(0.02f);
    std::uniform_real_distribution<float> lateral(-0.3f, 0.3f), depth(1.5f, 3.0f);
    const float z = depth(rng);
    // The lateral offsets are scaled by z, so the normalised coordinates stay within 0.3 whatever
    // the depth: at z = 3 the point lies at most 0.9 m to the side. The poses and extrinsics are
    // written first because the point is placed relative to the randomised camera.
    return s.worldToCamera(anchor, 0).inverse() * V3(lateral(rng) * z, lateral(rng) * z, z);
}

class OutStateJacobians : public ::testing::TestWithParam<JacCase> {};

// Every block against central differences of the prediction; innovation zero
// for exact observations; noise against J_f Sigma J_f^T of the checked feature blocks.
TEST_P(OutStateJacobians, MatchCentralDifferences) {
    const JacCase jc = GetParam();
    Scene s(jc.autocal);
    State& st = s.sm.getState();
    // With zero velocity the translation part of the time offset block would vanish and go
    // unchecked. The seeded cases overwrite both values in randomise.
    st.getNavStates().Vsb = V3(0.4f, -0.3f, 0.2f);
    st.getNavStates().WBias = V3(0.01f, 0.02f, -0.01f);
    int offset = -1;
    // The offset is read before addFeature enlarges the state, so it names the feature's first
    // column; -1 says that the feature has no columns.
    if (jc.inState) {
        offset = st.size();
        st.addFeature(V3(0.0f, 0.0f, 1.0f));
    }
    const int a = jc.anchor;
    const V3 world = jc.seed ? randomise(s, a, jc.seed) : kWorld;
    const Inputs in = observe(s, a, {1, a - 1}, world);
    const V3 tau = s.taucNfTrue(world, a, 0);
    const V3 par = toParams(tau, jc.inverse);
    OutStateFeatureMeasurement m;
    m.setup(in.valid, tau, jc.inverse, a, offset, in.obs, in.cov, st, s.rig, kRate, &s.params);
    // Camera 0 contributes the slots below the anchor and camera 1 two more: anchor 5 gives 7
    // constraints and 14 rows.
    const int N = a + 2;
    ASSERT_EQ(m.dimension(), 2 * N);
    ASSERT_EQ(m.numConstraints.size(), 2u);
    EXPECT_EQ(m.numConstraints[0], a);
    EXPECT_EQ(m.numConstraints[1], 2);
    for (int r = 0; r < 2 * N; ++r) EXPECT_NEAR(m._innovation[uint32_t(r)], 0.0f, 2e-6f) << r;

    const V3 omega = s.sm.computeAngularVelocity(kRate);
    // The step balances two errors: truncation grows with e squared, about 1e-6, and float
    // rounding with 1e-7 / (2e), about 5e-5. Both stay well below the tolerance of 2e-3.
    const float e = 1e-3f;
    int i = 0;
    for (int c = 0; c < 2; ++c)
        for (int k : in.valid[uint32_t(c)]) {
            const auto& mi = m._measInfo[uint32_t(i)];
            const int slot = k;  // the newest kept index sits right before the anchor
            ASSERT_EQ(mi.augStateIndex, slot);
            // Compares a 2 x width block, stored row by row, with differences of predict. State
            // and parameters are copied afresh for each column so that perturbations do not add
            // up. The tolerance is absolute for derivatives up to 1 and relative above that.
            auto check = [&](const char* name, const float* J, int width, auto perturb) {
                for (int d = 0; d < width; ++d) {
                    State p = st, q = st;
                    V3 pp = par, pq = par;
                    perturb(p, pp, d, e);
                    perturb(q, pq, d, -e);
                    const V2 hp = predict(p, s, pp, jc.inverse, a, slot, c);
                    const V2 hq = predict(q, s, pq, jc.inverse, a, slot, c);
                    for (int r = 0; r < 2; ++r) {
                        const double fd = (double(hp[uint32_t(r)]) - hq[uint32_t(r)]) / (2.0 * e);
                        EXPECT_NEAR(J[r * width + d], fd, 2e-3 * std::max(1.0, std::fabs(fd)))
                            << name << " constraint " << i << " row " << r << " col " << d;
                    }
                }
            };
            const auto unit = [](int d, float v) {
                V3 w(0, 0, 0);
                w[uint32_t(d)] = v;
                return w;
            };
            auto win = [](State& x, int sl) -> VIO::SlidingWindowItem& { return x.getSlidingWindow()[uint32_t(sl)]; };
            check("windowPos", mi.jacWindowPos.data(), 3,
                  [&](State& x, V3&, int d, float v) { win(x, slot).Tsb[uint32_t(d)] += v; });
            check("windowRot", mi.jacWindowRot.data(), 3, [&](State& x, V3&, int d, float v) {
                // Rotation errors multiply from the right, R exp(w), here and for the anchor and
                // Ombc. Perturbing from the left would describe a different error and give
                // different Jacobians.
                win(x, slot).Rsb = win(x, slot).Rsb * VIO::expRotation(unit(d, v));
            });
            // Observing slots lie below the anchor, so moving the anchor pose leaves the observing
            // pose alone and the two blocks can be checked separately.
            check("anchorPos", mi.jacAnchorPos.data(), 3,
                  [&](State& x, V3&, int d, float v) { win(x, a).Tsb[uint32_t(d)] += v; });
            check("anchorRot", mi.jacAnchorRot.data(), 3, [&](State& x, V3&, int d, float v) {
                win(x, a).Rsb = win(x, a).Rsb * VIO::expRotation(unit(d, v));
            });
            check("feature", mi.jacFeature.data(), 3, [&](State&, V3& f, int d, float v) { f[uint32_t(d)] += v; });
            // The time offset moves the window pose along omega and the velocity.
            check("delta", mi.jacDelta, 1, [&](State& x, V3&, int, float v) {
                // Only the observing slot moves while the anchor stays put, so the expected block
                // has no anchor term. For v = 1e-3 a velocity of 0.4 shifts the position by
                // 0.0004.
                win(x, slot).Rsb = win(x, slot).Rsb * VIO::expRotation(omega * v);
                win(x, slot).Tsb = win(x, slot).Tsb + x.getNavStates().Vsb * v;
            });
            // Without autocalibration these two blocks have no columns in the state and are not
            // compared.
            if (jc.autocal) {
                check("Ombc", mi.jacOmbc.data(), 3, [&](State& x, V3&, int d, float v) {
                    x.getNavStates().Ombc = x.getNavStates().Ombc * VIO::expRotation(unit(d, v));
                });
                check("Tbc", mi.jacTbc.data(), 3,
                      [&](State& x, V3&, int d, float v) { x.getNavStates().Tbc[uint32_t(d)] += v; });
            }
            ++i;
        }

    // Noise: the feature's own uncertainty only while it stays out of the state.
    const M2x2 Ca = in.cov[0].back();
    // Covariances in constraint order. Looping over valid rather than cov leaves out the extra
    // anchor entry at the end of each list.
    std::vector<const M2x2*> own;
    for (int c = 0; c < 2; ++c)
        for (uint32_t j = 0; j < in.valid[uint32_t(c)].size(); ++j) own.push_back(&in.cov[uint32_t(c)][j]);
    for (int p = 0; p < N; ++p)
        for (int q = 0; q < N; ++q)
            for (int r = 0; r < 2; ++r)
                for (int t = 0; t < 2; ++t) {
                    // Observation noise is independent between constraints, so it enters the
                    // diagonal blocks alone.
                    double expect = p == q ? double((*own[size_t(p)])(uint32_t(r), uint32_t(t))) : 0.0;
                    // Out of the state, the feature's uncertainty is shared by all constraints and
                    // therefore fills the off-diagonal blocks as well.
                    if (!jc.inState) {
                        // Sigma = [[C_a, 0], [0, 1]] through the (checked) feature blocks.
                        const auto& Jp = m._measInfo[uint32_t(p)].jacFeature;
                        const auto& Jq = m._measInfo[uint32_t(q)].jacFeature;
                        double sum = 0;
                        for (int u = 0; u < 3; ++u)
                            for (int w = 0; w < 3; ++w) {
                                // The anchor observation fixes the first two parameters with
                                // covariance C_a; the depth parameter gets unit variance and no
                                // correlation with them.
                                const double sig = u < 2 && w < 2 ? double(Ca(uint32_t(u), uint32_t(w)))
                                                                  : (u == 2 && w == 2 ? 1.0 : 0.0);
                                sum += double(Jp(uint32_t(r), uint32_t(u))) * sig * double(Jq(uint32_t(t), uint32_t(w)));
                            }
                        expect += sum;
                    }
                    const float got = m._measCov(uint32_t(2 * p + r), uint32_t(2 * q + t));
                    EXPECT_NEAR(got, expect, 1e-5 * std::max(1.0, std::fabs(expect))) << p << "," << q;
                    if (jc.inState && p != q) {
                        // Exact zero, not merely small: with the feature in the state nothing may
                        // be written between different constraints.
                        EXPECT_EQ(got, 0.0f);
                    }
                }
}

// The first four cases use the arc scene in both parameter forms, in and out of the state; the
// seeded ones repeat the checks away from its regular geometry.
INSTANTIATE_TEST_SUITE_P(Forms, OutStateJacobians,
                         ::testing::Values(JacCase{true, 5, false, true}, JacCase{false, 5, false, true},
                                           JacCase{true, 3, true, false}, JacCase{false, 4, true, true},
                                           JacCase{true, 5, false, true, 17}, JacCase{false, 5, true, true, 18},
                                           JacCase{false, 4, false, true, 19}));

// Dense H (2N x n) by the column rules: window slot s at nav + 6s (position,
// then rotation), the anchor likewise, Ombc/Tbc/Delta at their offsets, the
// feature at its offset; absent blocks nowhere.
VIO::Testing::DenseH denseH(const OutStateFeatureMeasurement& m, const State& st) {
    // The window columns start right after the navigation block. Slot 2, for example, has its
    // position at nav + 12 to 14 and its rotation at nav + 15 to 17.
    const int nav = st.getOffsets().navStateSize();
    const auto& o = st.getOffsets();
    VIO::Testing::DenseH H(m.dimension(), st.size());
    for (uint32_t i = 0; i < m._measInfo.size(); ++i) {
        const auto& mi = m._measInfo[i];
        const int row = int(2 * i);
        H.put(row, mi.jacWindowPos.data(), 3, nav + 6 * mi.augStateIndex);
        H.put(row, mi.jacWindowRot.data(), 3, nav + 6 * mi.augStateIndex + 3);
        H.put(row, mi.jacAnchorPos.data(), 3, nav + 6 * m._stateAugIndex_anchor);
        H.put(row, mi.jacAnchorRot.data(), 3, nav + 6 * m._stateAugIndex_anchor + 3);
        H.put(row, mi.jacOmbc.data(), 3, o.Ombc);
        H.put(row, mi.jacTbc.data(), 3, o.Tbc);
        H.put(row, mi.jacDelta, 1, o.Delta);
        H.put(row, mi.jacFeature.data(), 3, m._featureOffset);
    }
    return H;
}

// Each switch adds or removes columns of the state, which moves the offsets that the sparse
// products depend on.
struct ProductCase {
    bool autocal;
    bool inState;
    bool estimateDelta;
};

class OutStateProducts : public ::testing::TestWithParam<ProductCase> {};

// P H^T and H P H^T against dense products; single and multi-threaded equal.
TEST_P(OutStateProducts, MatchDenseProducts) {
    const ProductCase pc = GetParam();
    Scene s(pc.autocal);
    // The column layout is fixed by init, so switching off Delta in the parameters needs a newly
    // initialised state. The window is refilled in slot order by setting the nav pose and
    // appending an item; this leaves the nav pose equal to that of the last slot.
    if (!pc.estimateDelta) {
        s.params.Autocal.estimateDelta = false;
        State fresh;
        fresh.init(s.params);
        fresh.getNavStates() = s.sm.getState().getNavStates();
        for (int k = 0; k < Scene::W; ++k) {
            fresh.getNavStates().Rsb = s.sm.getState().getSlidingWindow()[uint32_t(k)].Rsb;
            fresh.getNavStates().Tsb = s.sm.getState().getSlidingWindow()[uint32_t(k)].Tsb;
            fresh.addSlidingWindowItem();
        }
        s.sm.getState() = fresh;
    }
    State& st = s.sm.getState();
    ASSERT_EQ(st.getOffsets().Delta >= 0, pc.estimateDelta);
    ASSERT_EQ(st.getOffsets().Ombc >= 0, pc.autocal);
    int offset = -1;
    if (pc.inState) {
        offset = st.size();
        st.addFeature(V3(0.0f, 0.0f, 1.0f));
    }
    // Filled after addFeature so that the covariance also covers the feature's columns.
    VIO::Testing::randomCovariance(st, 7);
    // Five slots from camera 0 and three from camera 1 make 8 constraints, hence the 16 rows
    // asserted below.
    const Inputs in = observe(s, 5, {0, 2, 4});
    OutStateFeatureMeasurement m;
    m.setup(in.valid, s.taucNfTrue(kWorld, 5, 0), true, 5, offset, in.obs, in.cov, st, s.rig, kRate, &s.params);
    const int d = m.dimension(), n = st.size();
    ASSERT_EQ(d, 16);
    const VIO::Testing::DenseH H = denseH(m, st);

    std::vector<float> PHt[2], HPHt[2];
    for (int t = 0; t < 2; ++t) {
        // Each mode writes its own result vectors. They are then compared bit for bit, so
        // splitting the work must not change the order of the floating-point sums.
        m.multiThreaded = t == 1;
        VIO::Testing::expectProductsMatch(m, st, H, 1e-4, &PHt[t], &HPHt[t]);
    }
    EXPECT_EQ(PHt[0], PHt[1]);
    EXPECT_EQ(HPHt[0], HPHt[1]);

    // The stacked form: two measurements one after the other, each noise
    // callback writing only its own diagonal block.
    OutStateFeatureMeasurement m2;
    // Three slots from camera 0 and one from camera 1 give 4 constraints, so 8 rows. This one
    // stays out of the state even when the first feature is in it.
    const Inputs in2 = observe(s, 3, {2});
    m2.setup(in2.valid, s.taucNfTrue(kWorld, 3, 0), true, 3, -1, in2.obs, in2.cov, st, s.rig, kRate, &s.params);
    ASSERT_EQ(m2.dimension(), 8);
    VIO::Measurement meas;
    // The order of these calls decides the stacking: m takes rows 0 to 15 and m2 rows 16 to 23.
    m.addToMeasurement(meas, st);
    m2.addToMeasurement(meas, st);
    ASSERT_EQ(meas.innovation.size(), size_t(d + 8));
    for (int r = 0; r < d; ++r) EXPECT_EQ(meas.innovation[size_t(r)], m._innovation[uint32_t(r)]);
    for (int r = 0; r < 8; ++r) EXPECT_EQ(meas.innovation[size_t(d + r)], m2._innovation[uint32_t(r)]);
    EXPECT_EQ(VIO::Testing::stackedRows(meas, 0, d, n).H, H.H);
    EXPECT_EQ(VIO::Testing::stackedRows(meas, d, 8, n).H, denseH(m2, st).H);
    ASSERT_EQ(meas.noiseSetters.size(), 2u);
    // The -7 is a marker that shows which entries a callback wrote. Rows are MAX_STATE_SIZE apart
    // whatever the size of the view, which is why the check below indexes with that stride.
    std::vector<float> R(VIO::MAX_STATE_SIZE * VIO::MAX_STATE_SIZE, -7.0f), S(R.size(), 0.0f);
    VIO::MatView Rv = VIO::viewOf(R.data(), d + 8, d + 8), Sv = VIO::viewOf(S.data(), d + 8, d + 8);
    // Only the second callback runs, so the first measurement's block and both cross blocks must
    // still hold the marker.
    meas.noiseSetters[1](Rv, Sv);
    for (int r = 0; r < d + 8; ++r)
        for (int q = 0; q < d + 8; ++q) {
            const float got = R[size_t(r) * VIO::MAX_STATE_SIZE + size_t(q)];
            if (r >= d && q >= d)
                EXPECT_EQ(got, m2._measCov(uint32_t(r - d), uint32_t(q - d)));
            else
                EXPECT_EQ(got, -7.0f);
        }
}

INSTANTIATE_TEST_SUITE_P(Blocks, OutStateProducts,
                         ::testing::Values(ProductCase{true, true, true}, ProductCase{false, false, true},
                                           ProductCase{false, true, false}));

TEST(OutStateMeasurement, ResidualBoundTable) {
    const struct {
        int dofs;
        float bound;
    } table[] = {{1, 7.01f}, {2, 10.71f}, {8, 28.19f}, {16, 48.64f}, {20, 58.13f}};
    for (const auto& t : table) EXPECT_EQ(VIO::getResidualUpperBound(t.dofs), t.bound);
    LogCapture log;
    // Zero lies outside the accepted range of 1 to 20 and must log the range check once; the
    // returned value is not examined.
    VIO::getResidualUpperBound(0);
    EXPECT_EQ(log.count("numDOFs>0 && numDOFs <= 20"), 1u);
}

// The innovation test on a hand-made noise block: S = 0, R = I, so d^2 = |r|^2.
TEST(OutStateMeasurement, RobustCovarianceInflatesPastTheBound) {
    // Up to the bound the noise stays as it is, and at twice the bound it grows by 4. A block that
    // cannot be factorised gives no distance, and there the factor is 1000 whatever the residual.
    const struct {
        int N;
        float d2OverBound;
        bool positive;
        float factor;
    } table[] = {{1, 1.0f, true, 1.0f}, {1, 2.0f, true, 4.0f}, {16, 1.0f, true, 1.0f},
                 {16, 2.0f, true, 4.0f}, {16, 0.5f, true, 1.0f},  {4, 0.5f, false, 1000.0f}};
    VIO::SensorFusionParameters params;
    params.robust.innovationNoiseScale = 1.0f;
    for (const auto& t : table) {
        OutStateFeatureMeasurement m;
        const uint32_t d = uint32_t(2 * t.N);
        // The fields are filled by hand instead of through setup. The number of entries in
        // _measInfo gives the constraint count, and their contents are left as resized.
        m._measInfo.resize(uint32_t(t.N));
        m._measCov.resize(d, d);
        m._innovation = VIO::InnovationVector(d);
        for (uint32_t i = 0; i < d; ++i) {
            // A diagonal of -1 makes the matrix negative definite, which is what drives the
            // factorisation into its failure branch.
            for (uint32_t j = 0; j < d; ++j) m._measCov(i, j) = i == j ? (t.positive ? 1.0f : -1.0f) : 0.0f;
            m._innovation[i] = 0.0f;
        }
        // The whole distance sits in one row. For N = 1 and ratio 2 the residual is sqrt(2 * 7.01)
        // = 3.74, and its square is twice the bound. The bound is looked up with N, not with the
        // 2N rows.
        m._innovation[0] = std::sqrt(t.d2OverBound * VIO::getResidualUpperBound(t.N));
        std::vector<float> R(VIO::MAX_STATE_SIZE * d, 0.0f), S(R.size(), 0.0f);
        VIO::MatView Rv = VIO::viewOf(R.data(), int(d), int(d)), Sv = VIO::viewOf(S.data(), int(d), int(d));
        LogCapture log;
        m.computeRobustMeasurementCovariance(Rv, Sv, params);
        EXPECT_EQ(log.count("LDL failed in outstate feature measurement"), t.positive ? 0u : 1u);
        for (uint32_t i = 0; i < d; ++i)
            for (uint32_t j = 0; j < d; ++j)
                EXPECT_NEAR(Rv(i, j), t.factor * m._measCov(i, j), 1e-4f * t.factor) << t.N << " " << t.d2OverBound;
    }
    // No constraints: an empty block and no table lookup.
    OutStateFeatureMeasurement empty;
    VIO::MatView none = VIO::viewOf(nullptr, 0, 0);
    LogCapture log;
    empty.computeRobustMeasurementCovariance(none, none, params);
    // A lookup with 0 would have logged its range check, as ResidualBoundTable shows, so no such
    // message means the table was not consulted.
    EXPECT_EQ(log.count("numDOFs"), 0u);
}

// Window slots from the anchor and the newest index; the reference camera of C_a.
TEST(OutStateMeasurement, SlotsAndAnchorCovariance) {
    // The newest index over both cameras lands on the slot before the anchor, so slot = index +
    // anchor - 1 - newest. In the third row newest is 2 and the anchor 4, a shift of 1: {0, 2}
    // becomes {1, 3} and {1, 2} becomes {2, 3}. lastMeasCam is the camera that holds the newest
    // index, camera 0 on a tie.
    const struct {
        std::vector<int> cam0, cam1;
        int anchor;
        std::vector<int> slots;
        int lastMeasCam;
    } table[] = {{{0, 1, 2}, {}, 3, {0, 1, 2}, 0},
                 {{0, 1}, {}, 4, {2, 3}, 0},
                 {{0, 2}, {1, 2}, 4, {1, 3, 2, 3}, 0},
                 {{0, 1}, {0, 2}, 4, {1, 2, 1, 3}, 1}};
    for (const auto& t : table) {
        Scene s;
        State& st = s.sm.getState();
        Inputs in;
        in.valid.resize(2);
        in.obs.resize(2);
        in.cov.resize(2);
        const std::vector<int>* lists[2] = {&t.cam0, &t.cam1};
        for (uint32_t c = 0; c < 2; ++c) {
            for (int k : *lists[c]) {
                in.valid[c].push_back(k);
                // Zero observations will do, since this test reads slots and noise but not the
                // innovation.
                in.obs[c].push_back(V2(0.0f, 0.0f));
                in.cov[c].push_back(M2x2(1e-6f, 0.0f, 0.0f, 1e-6f));
            }
            // The anchor entries differ between the cameras in their first element, so the noise
            // reveals which of them was used.
            in.cov[c].push_back(M2x2(c == 0 ? 1e-3f : 5e-3f, 0.0f, 0.0f, 1e-3f));
        }
        OutStateFeatureMeasurement m;
        m.setup(in.valid, s.taucNfTrue(kWorld, t.anchor, 0), true, t.anchor, -1, in.obs, in.cov, st, s.rig, kRate,
                &s.params);
        ASSERT_EQ(m._measInfo.size(), t.slots.size());
        EXPECT_EQ(m.numConstraints[1], int(t.cam1.size()));
        for (uint32_t i = 0; i < m._measInfo.size(); ++i) EXPECT_EQ(m._measInfo[i].augStateIndex, t.slots[i]);
        // Row 0 of the noise: own covariance plus J_f0 [C_a 0; 0 1] J_f0^T.
        const M23& J = m._measInfo[0].jacFeature;
        const float ca = t.lastMeasCam == 0 ? 1e-3f : 5e-3f;
        // Both covariances are diagonal, so no cross term between the first two parameters
        // appears.
        const float expect = 1e-6f + J(0, 0) * J(0, 0) * ca + J(0, 1) * J(0, 1) * 1e-3f + J(0, 2) * J(0, 2);
        EXPECT_NEAR(m._measCov(0, 0), expect, 1e-6f * std::max(1.0f, expect));
    }
}

// Inputs that would read outside the window or lists, or give no finite
// prediction, leave an empty measurement.
TEST(OutStateMeasurement, UnsoundInputsGiveNoConstraints) {
    Scene s;
    const State& st = s.sm.getState();
    // Valid input for anchor 5. Each row below spoils one thing, so the single message expected
    // identifies the check that stopped setup.
    const Inputs good = observe(s, 5, {1});
    const V3 tau = s.taucNfTrue(kWorld, 5, 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        // The NaN case has a positive inverse depth and a broken first component, yet expects the
        // same message: the check covers the whole vector.
        V3 tau;
        // With newest index 4, anchor 3 would start the window at 3 - 1 - 4 = -2. Scene::W is one
        // past the last slot.
        int anchor;
        int offset;
        int dropObs;  // camera whose last observation is removed, or -1
        bool outOfOrder = false;  // camera 0's indices not ascending
    } table[] = {
        {"inverse depth not positive", V3(tau[0], tau[1], 0.0f), 5, -1, -1},
        {"inverse depth not positive", V3(tau[0], tau[1], -0.5f), 5, -1, -1},
        {"inverse depth not positive", V3(nan, tau[1], tau[2]), 5, -1, -1},
        {"anchor slot outside the window", tau, 3, -1, -1},
        {"anchor slot outside the window", tau, Scene::W, -1, -1},
        {"feature offset outside the state", tau, 5, 200, -1},
        {"observation and index lists differ", tau, 5, -1, 0},
        {"measurement index at or after the anchor", tau, 5, -1, -1, true},
    };
    for (const auto& t : table) {
        Inputs in = good;
        // Leaves camera 0 with four observations for five indices.
        if (t.dropObs >= 0) in.obs[uint32_t(t.dropObs)].resize(in.obs[uint32_t(t.dropObs)].size() - 1);
        if (t.outOfOrder) {
            // The last index decides the window start, so 4 would land past the anchor.
            in.valid[0].clear();
            // With 1 as the last index and anchor 5 the shift is 3, so index 4 would land on slot
            // 7.
            for (int k : {0, 4, 1}) in.valid[0].push_back(k);
            // Three observations and four covariances match the three indices, so the list length
            // check passes and the order is what gets rejected.
            in.obs[0].resize(3);
            in.cov[0].resize(4);
        }
        OutStateFeatureMeasurement m;
        LogCapture log;
        m.setup(in.valid, t.tau, true, t.anchor, t.offset, in.obs, in.cov, st, s.rig, kRate, &s.params);
        EXPECT_EQ(m.dimension(), 0) << t.what;
        EXPECT_EQ(m._measInfo.size(), 0u);
        EXPECT_EQ(log.count(t.what), 1u) << t.what;
    }
}

} // namespace
