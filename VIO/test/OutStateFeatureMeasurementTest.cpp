#include "VIO/OutStateFeatureMeasurement.h"

#include "LogCapture.h"
#include "OutStateTestScene.h"

#include <gtest/gtest.h>

#include <cmath>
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
const V3 kRate(0.3f, -0.2f, 0.5f);

// The feature parameters: (alpha, beta, rho) or (alpha, beta, ln depth).
V3 toParams(const V3& tau, bool inverse) { return inverse ? tau : V3(tau[0], tau[1], -std::log(tau[2])); }

// Predicted normalised coordinates of camera c at window slot s, through the
// rig's poses, for a feature anchored on slot a.
V2 predict(const State& st, const Scene& s, const V3& par, bool inverse, int a, int slot, int c) {
    const float rho = inverse ? par[2] : std::exp(-par[2]);
    const V3 Xa(par[0] / rho, par[1] / rho, 1.0f / rho);
    const auto& nav = st.getNavStates();
    const SE3Pose camInBody(AR::Math::SO3<float>(nav.Ombc), nav.Tbc);
    const auto& wa = st.getSlidingWindow()[uint32_t(a)];
    const auto& ws = st.getSlidingWindow()[uint32_t(slot)];
    const V3 world = SE3Pose(AR::Math::SO3<float>(wa.Rsb), wa.Tsb) * (camInBody * Xa);
    const V3 p = s.rig[uint32_t(c)].getCamReferenceToLocal() *
                 ((SE3Pose(AR::Math::SO3<float>(ws.Rsb), ws.Tsb) * camInBody).inverse() * world);
    return V2(p[0] / p[2], p[1] / p[2]);
}

struct Inputs {
    VIO::ValidMeasurementIndexVector valid;
    VIO::FullSWObservationsVec obs;
    VIO::FeatMeasCovarVectors cov;
};

// Exact observations of kWorld in both cameras; camera 0 sees every slot below
// the anchor, camera 1 the listed ones.
Inputs observe(const Scene& s, int anchor, const std::vector<int>& cam1) {
    Inputs out;
    out.valid.resize(2);
    out.obs.resize(2);
    out.cov.resize(2);
    for (int c = 0; c < 2; ++c) {
        std::vector<int> list;
        for (int k = 0; k < anchor; ++k) list.push_back(k);
        for (int k : c == 0 ? list : cam1) {
            out.valid[uint32_t(c)].push_back(k);
            out.obs[uint32_t(c)].push_back(s.ideal(kWorld, k, c));
            const float v = 1e-6f * float(1 + k + 3 * c);
            out.cov[uint32_t(c)].push_back(M2x2(v, 0.2f * v, 0.2f * v, 2.0f * v));
        }
        out.cov[uint32_t(c)].push_back(M2x2(4e-6f, 1e-6f, 1e-6f, 3e-6f));
    }
    return out;
}

struct JacCase {
    bool inverse;
    int anchor;
    bool inState;
    bool autocal;
};

class OutStateJacobians : public ::testing::TestWithParam<JacCase> {};

// Every block against central differences of the prediction; innovation zero
// for exact observations; noise against the dense product of those differences.
TEST_P(OutStateJacobians, MatchCentralDifferences) {
    const JacCase jc = GetParam();
    Scene s(jc.autocal);
    State& st = s.sm.getState();
    st.getNavStates().Vsb = V3(0.4f, -0.3f, 0.2f);
    st.getNavStates().WBias = V3(0.01f, 0.02f, -0.01f);
    int offset = -1;
    if (jc.inState) {
        offset = st.size();
        st.addFeature(V3(0.0f, 0.0f, 1.0f));
    }
    const int a = jc.anchor;
    const Inputs in = observe(s, a, {1, a - 1});
    const V3 tau = s.taucNfTrue(kWorld, a, 0);
    const V3 par = toParams(tau, jc.inverse);
    OutStateFeatureMeasurement m;
    m.setup(in.valid, tau, jc.inverse, a, offset, in.obs, in.cov, st, s.rig, kRate, &s.params);
    const int N = a + 2;
    ASSERT_EQ(m.dimension(), 2 * N);
    ASSERT_EQ(m.numConstraints.size(), 2u);
    EXPECT_EQ(m.numConstraints[0], a);
    EXPECT_EQ(m.numConstraints[1], 2);
    for (int r = 0; r < 2 * N; ++r) EXPECT_NEAR(m._innovation[uint32_t(r)], 0.0f, 2e-6f) << r;

    const V3 omega = s.sm.computeAngularVelocity(kRate);
    const float e = 1e-3f;
    int i = 0;
    for (int c = 0; c < 2; ++c)
        for (int k : in.valid[uint32_t(c)]) {
            const auto& mi = m._measInfo[uint32_t(i)];
            const int slot = k;  // the newest kept index sits right before the anchor
            ASSERT_EQ(mi.augStateIndex, slot);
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
                win(x, slot).Rsb = win(x, slot).Rsb * VIO::expRotation(unit(d, v));
            });
            check("anchorPos", mi.jacAnchorPos.data(), 3,
                  [&](State& x, V3&, int d, float v) { win(x, a).Tsb[uint32_t(d)] += v; });
            check("anchorRot", mi.jacAnchorRot.data(), 3, [&](State& x, V3&, int d, float v) {
                win(x, a).Rsb = win(x, a).Rsb * VIO::expRotation(unit(d, v));
            });
            check("feature", mi.jacFeature.data(), 3, [&](State&, V3& f, int d, float v) { f[uint32_t(d)] += v; });
            // The time offset moves the window pose along omega and the velocity.
            check("delta", mi.jacDelta, 1, [&](State& x, V3&, int, float v) {
                win(x, slot).Rsb = win(x, slot).Rsb * VIO::expRotation(omega * v);
                win(x, slot).Tsb = win(x, slot).Tsb + x.getNavStates().Vsb * v;
            });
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
    std::vector<const M2x2*> own;
    for (int c = 0; c < 2; ++c)
        for (uint32_t j = 0; j < in.valid[uint32_t(c)].size(); ++j) own.push_back(&in.cov[uint32_t(c)][j]);
    for (int p = 0; p < N; ++p)
        for (int q = 0; q < N; ++q)
            for (int r = 0; r < 2; ++r)
                for (int t = 0; t < 2; ++t) {
                    double expect = p == q ? double((*own[size_t(p)])(uint32_t(r), uint32_t(t))) : 0.0;
                    if (!jc.inState) {
                        // Sigma = [[C_a, 0], [0, 1]] through the (checked) feature blocks.
                        const auto& Jp = m._measInfo[uint32_t(p)].jacFeature;
                        const auto& Jq = m._measInfo[uint32_t(q)].jacFeature;
                        double sum = 0;
                        for (int u = 0; u < 3; ++u)
                            for (int w = 0; w < 3; ++w) {
                                const double sig = u < 2 && w < 2 ? double(Ca(uint32_t(u), uint32_t(w)))
                                                                  : (u == 2 && w == 2 ? 1.0 : 0.0);
                                sum += double(Jp(uint32_t(r), uint32_t(u))) * sig * double(Jq(uint32_t(t), uint32_t(w)));
                            }
                        expect += sum;
                    }
                    const float got = m._measCov(uint32_t(2 * p + r), uint32_t(2 * q + t));
                    EXPECT_NEAR(got, expect, 1e-5 * std::max(1.0, std::fabs(expect))) << p << "," << q;
                    if (jc.inState && p != q) {
                        EXPECT_EQ(got, 0.0f);
                    }
                }
}

INSTANTIATE_TEST_SUITE_P(Forms, OutStateJacobians,
                         ::testing::Values(JacCase{true, 5, false, true}, JacCase{false, 5, false, true},
                                           JacCase{true, 3, true, false}, JacCase{false, 4, true, true}));

} // namespace
