/*
 * Checks how in-state features are stored, moved between anchor poses and switched between inverse
 * depth and log depth. StateScene builds a state with a covariance and a parallel list of feature
 * records; the reanchoring tests compare the library's result with a world point computed
 * independently, with finite differences and with a dense covariance product. The parametrization
 * tests drive depths across the 2 m switch and check the stored value, the variance and the cross
 * terms. The last two tests cover how an out-of-state feature enters the state and how tracked
 * features collect observations. State rows and the feature list must stay in step, so the tests
 * check both after a change.
 */
#include "VIO/InStateFeatureParametrization.h"
#include "VIO/InStateFeatureManager.h"

#include "LogCapture.h"
#include "OutStateTestScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::InStateFeature;
using VIO::M3x3;
using VIO::ReanchorJacobian;
using VIO::V3;

// A state with four window poses, rotated extrinsics and in-state features
// at the given (alpha, beta, z), with a random symmetric positive covariance.
struct StateScene {
    // Declared before sm because sm is given a pointer to it; members are destroyed in reverse
    // order, so the parameters outlive the state manager.
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    // Entry i describes the same feature as s.getFeature(i): the state holds the three numbers,
    // this list the anchor and the parametrization.
    VIO::InStateFeatureVector features;

    // The three vectors are indexed together up to feats.size(), so anchors and inverse need at
    // least as many entries as feats.
    StateScene(const std::vector<V3>& feats, const std::vector<int>& anchors, const std::vector<bool>& inverse,
               bool autocal = true) {
        params.Autocal.estimateOmbc = autocal;
        params.Autocal.estimateTbc = autocal;
        sm.setParameters(&params, nullptr);
        VIO::State& s = sm.getState();
        auto& nav = s.getNavStates();
        nav.Ombc = VIO::expRotation(V3(0.05f, -0.02f, 0.03f));
        nav.Tbc = V3(0.04f, -0.02f, 0.01f);
        // The pose is written into the navigation state first and then added to the window, so the
        // order inside the loop matters. Item 0 has identity rotation and zero translation; item 3
        // is the newest and has Tsb = (0.45, 0.09, -0.15).
        for (int k = 0; k < 4; ++k) {
            nav.Rsb = VIO::expRotation(V3(0.02f * k, 0.1f * k, -0.03f * k));
            nav.Tsb = V3(0.15f * k, 0.03f * k, -0.05f * k);
            s.addSlidingWindowItem();
        }
        for (size_t i = 0; i < feats.size(); ++i) {
            s.addFeature(feats[i]);
            InStateFeature f;
            f.mAnchorPoseIdx = anchors[i];
            f.mIsInverseDepth = inverse[i];
            features.push_back(f);
        }
        // A fixed seed keeps the covariance the same from run to run. The size is read only now,
        // after poses and features were added, so that P is filled for all of them.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-0.1f, 0.1f);
        const int n = s.size();
        std::vector<float> A(size_t(n * n));
        for (float& a : A)
            a = u(rng);
        // Sets P = 0.1 * (A * A^T + 0.05 * I). A * A^T cannot have negative eigenvalues and the
        // diagonal term lifts them above zero, while the random off-diagonal entries give each
        // block cross terms that a wrong Jacobian would disturb.
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                double v = r == c ? 0.05 : 0.0;
                for (int k = 0; k < n; ++k)
                    v += double(A[size_t(r * n + k)]) * A[size_t(c * n + k)];
                s.P()(size_t(r), size_t(c)) = float(v * 0.1);
            }
    }
    VIO::State& state() { return sm.getState(); }
    // Index of the first feature parameter in the state: the navigation states come first, then 6
    // entries per window pose, then 3 per feature. With four poses this is navStateSize() + 24,
    // and feature f starts at base() + 3 * f.
    int base() { return state().getOffsets().navStateSize() + 6 * state().numSlidingWindowItems(); }
};

// The feature's world point: its anchor camera through the extrinsics and the window pose.
V3 worldPoint(const VIO::State& s, int anchor, const V3& p, bool inverse) {
    // Both encodings reduce to a depth here: an inverse depth of 0.4 and a log depth of log(2.5)
    // both give 2.5.
    const float d = inverse ? 1.0f / p[2] : std::exp(p[2]);
    const auto& nav = s.getNavStates();
    const auto& w = s.getSlidingWindow()[uint32_t(anchor)];
    // Read from the inside out: the ray (alpha, beta, 1) times depth is a point in the camera,
    // Ombc and Tbc take it to the body, and the window pose takes it to the world.
    return w.Rsb * (nav.Ombc * (V3(p[0], p[1], 1.0f) * d) + nav.Tbc) + w.Tsb;
}

// Moves one feature from pose 0 to pose 3 in both parametrizations. The world point must stay put,
// and each of the 21 Jacobian columns must agree with a numeric derivative.
TEST(InStateFeatureReanchoring, KeepsTheWorldPointAndItsJacobianMatchesCentralDifferences) {
    for (bool inverse : {true, false}) {
        // The two values encode the same depth, 1 / 0.4 = 2.5, so both passes work on the same
        // point.
        const V3 p(0.1f, -0.15f, inverse ? 0.4f : std::log(2.5f));
        StateScene sc({p}, {0}, {inverse});
        VIO::State& s = sc.state();
        V3 q;
        ReanchorJacobian J;
        ASSERT_TRUE(VIO::reanchorFeatureParameters(s, 0, 3, p, inverse, q, &J));
        const V3 a = worldPoint(s, 0, p, inverse), b = worldPoint(s, 3, q, inverse);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(a[i], b[i], 1e-4f) << inverse;

        // Column k perturbed by +-h through the state's own error conventions.
        const float h = 1e-3f;
        // Reanchors again with one error component shifted by e. The column number splits into a
        // block, col / 3, and an axis, col % 3: column 7 is block 2, axis 1, the y rotation of the
        // old anchor. It works on a copy of the state so that one perturbation does not leak into
        // the next.
        auto perturbed = [&](int col, float e) {
            VIO::State copy = s;
            auto& nav = copy.getNavStates();
            auto& w = copy.getSlidingWindow();
            V3 pp = p, dv;
            dv[uint32_t(col % 3)] = e;
            // The case order is the column order of ReanchorJacobian: feature parameters, old
            // anchor position and rotation, new anchor position and rotation, then Ombc and Tbc.
            // Rotation errors multiply on the right; applying them on the left would give a
            // different derivative. The next test relies on the same block order.
            switch (col / 3) {
                case 0: pp = p + dv; break;
                case 1: w[0].Tsb = w[0].Tsb + dv; break;
                case 2: w[0].Rsb = w[0].Rsb * VIO::expRotation(dv); break;
                case 3: w[3].Tsb = w[3].Tsb + dv; break;
                case 4: w[3].Rsb = w[3].Rsb * VIO::expRotation(dv); break;
                case 5: nav.Ombc = nav.Ombc * VIO::expRotation(dv); break;
                case 6: nav.Tbc = nav.Tbc + dv; break;
            }
            V3 out;
            EXPECT_TRUE(VIO::reanchorFeatureParameters(copy, 0, 3, pp, inverse, out, nullptr));
            return out;
        };
        for (int col = 0; col < 21; ++col) {
            // Central difference over a span of 2h = 0.002. The even error terms cancel, which
            // leaves an error of order h squared.
            const V3 fd = (perturbed(col, h) - perturbed(col, -h)) * (1.0f / (2.0f * h));
            // The tolerance grows with the size of the derivative: for a slope of 4 it is 0.002 *
            // 5 = 0.01. This leaves room for float rounding, which the division by 2h magnifies.
            for (int r = 0; r < 3; ++r)
                EXPECT_NEAR(J(uint32_t(r), uint32_t(col)), fd[r], 2e-3f * (1.0f + std::fabs(fd[r])))
                    << "inverse " << inverse << " row " << r << " col " << col;
        }
    }
}

// Builds the expected covariance J * P0 * J^T by hand from the per-feature Jacobians, then runs
// reanchorOldFeatures and compares. The expected values have to be computed first, because the
// call changes both the state and its covariance.
TEST(InStateFeatureReanchoring, CovarianceBecomesJPJtAndFeaturesBehindLeave) {
    // Feature 0 and 2 on pose 0, 1 on pose 2, 3 on pose 0 but behind the newest camera.
    const std::vector<V3> feats = {V3(0.1f, 0.05f, 0.5f), V3(-0.2f, 0.1f, std::log(1.5f)),
                                   V3(0.05f, -0.1f, std::log(1.2f)), V3(-20.0f, 0.0f, 1.0f)};
    StateScene sc(feats, {0, 2, 0, 0}, {true, false, false, true});
    VIO::State& s = sc.state();
    // Feature 3 lies far to the side of pose 0: behind the newest camera, which is turned away from it.
    V3 unused;
    // Establishes the precondition for the removal checked below: feature 3 cannot be expressed in
    // pose 3.
    ASSERT_FALSE(VIO::reanchorFeatureParameters(s, 0, 3, feats[3], true, unused, nullptr));
    // Size, base and covariance are saved before the call. n stays the row stride of the dense
    // matrices even after the state has shrunk.
    const int n = s.size(), base = sc.base();
    const VIO::Mnxn P0 = s.P();

    // Dense J over the kept-feature order, built from the per-feature blocks.
    std::vector<double> J(size_t(n * n), 0.0);
    // Starting from the identity lets navigation states, window poses and features that do not
    // move pass through unchanged.
    for (int i = 0; i < n; ++i)
        J[size_t(i * n + i)] = 1.0;
    const auto& off = s.getOffsets();
    const int nav = off.navStateSize();
    // Only these two are transformed: feature 1 is anchored on pose 2 and feature 3 cannot be
    // moved.
    for (int f : {0, 2}) {
        ReanchorJacobian Jf;
        V3 q;
        ASSERT_TRUE(VIO::reanchorFeatureParameters(s, 0, 3, feats[uint32_t(f)], sc.features[uint32_t(f)].mIsInverseDepth, q, &Jf));
        // State column at which each 3-wide Jacobian block starts. Window poses take 6 entries, so
        // pose 0 is at nav and nav + 3, and pose 3 at nav + 3 * 6 = nav + 18 and nav + 21. For
        // feature 2 the first entry is base + 6.
        const int cols[7] = {base + 3 * f, nav, nav + 3, nav + 18, nav + 21, off.Ombc, off.Tbc};
        for (int r = 0; r < 3; ++r) {
            const int row = base + 3 * f + r;
            // The new parameters depend on the old ones only through the first Jacobian block, so
            // the 1 from the identity has to go before that block is added.
            J[size_t(row * n + row)] = 0.0;
            for (int g = 0; g < 7; ++g)
                for (int k = 0; k < 3; ++k)
                    J[size_t(row * n + cols[g] + k)] += Jf(uint32_t(r), uint32_t(3 * g + k));
        }
    }
    // The reference product is accumulated in double, so its rounding stays far below the 2e-5
    // tolerance of the comparison.
    std::vector<double> JP(size_t(n * n), 0.0), JPJt(size_t(n * n), 0.0);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            for (int k = 0; k < n; ++k)
                JP[size_t(r * n + c)] += J[size_t(r * n + k)] * P0(size_t(k), size_t(c));
    // J is indexed by c and k here, which multiplies by its transpose without building it.
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            for (int k = 0; k < n; ++k)
                JPJt[size_t(r * n + c)] += JP[size_t(r * n + k)] * J[size_t(c * n + k)];

    VIO::reanchorOldFeatures(sc.sm, sc.features, sc.params);
    // The list and the state must both drop feature 3; if only one of them did, later indices
    // would refer to different features.
    ASSERT_EQ(sc.features.size(), 3u);
    ASSERT_EQ(s.numFeatures(), 3);
    // The two movable features now hang on the newest pose, index 3, while feature 1 keeps its
    // anchor on pose 2.
    EXPECT_EQ(sc.features[0].mAnchorPoseIdx, 3);
    EXPECT_EQ(sc.features[1].mAnchorPoseIdx, 2);
    EXPECT_EQ(sc.features[2].mAnchorPoseIdx, 3);
    // Feature 3 is gone; the first three keep their rows (upper triangle compared).
    const int kept = base + 9;
    for (int r = 0; r < kept; ++r)
        for (int c = r; c < kept; ++c)
            EXPECT_NEAR(s.P()(size_t(r), size_t(c)), JPJt[size_t(r * n + c)], 2e-5)
                << r << "," << c;
    // The original parameters seen from pose 0 and the stored ones seen from pose 3 must give the
    // same world point. This works because pose 0 is still in the window after the call.
    for (int f : {0, 2}) {
        const V3 a = worldPoint(s, 0, feats[uint32_t(f)], sc.features[uint32_t(f)].mIsInverseDepth);
        const V3 b = worldPoint(s, 3, s.getFeature(f), sc.features[uint32_t(f)].mIsInverseDepth);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(a[i], b[i], 1e-4f);
    }
}

// The single feature is anchored on pose 2, so there is nothing to move. The comparisons are
// exact: even a harmless-looking multiplication that rounds would be noticed.
TEST(InStateFeatureReanchoring, NothingOnTheOldestPoseChangesNothing) {
    StateScene sc({V3(0.1f, 0.05f, 0.5f)}, {2}, {true});
    const VIO::Mnxn P0 = sc.state().P();
    const V3 f0 = sc.state().getFeature(0);
    VIO::reanchorOldFeatures(sc.sm, sc.features, sc.params);
    EXPECT_EQ(sc.state().getFeature(0), f0);
    for (int r = 0; r < sc.state().size(); ++r)
        for (int c = 0; c < sc.state().size(); ++c)
            ASSERT_EQ(sc.state().P()(size_t(r), size_t(c)), P0(size_t(r), size_t(c)));
}

// Each row gives a depth on one side of the 2 m limit. At 2.0 m and beyond the inverse form is
// used, below it the log form, so 1.99 and 2.0 pin down which side the limit belongs to.
TEST(InStateFeatureParametrization, SwitchesAtTheThresholdAndScalesTheCovariance) {
    const struct {
        const char* name;
        bool inverse;
        float z;
        bool converted;
        bool inverseAfter;
        float zAfter;
        // Derivative of the new parameter with respect to the old one. From inverse depth, z' =
        // -log(rho) has slope -1 / rho, which is -1.5 at 1.5 m; from log depth, rho = exp(-z) has
        // slope -rho, which is -0.5 at 2 m. Rows that stay use 1.
        float scale;
    } table[] = {
        {"inverse at 1.5 m", true, 1.0f / 1.5f, true, false, std::log(1.5f), -1.5f},
        {"inverse at 2.0 m stays", true, 0.5f, false, true, 0.5f, 1.0f},
        {"inverse at 1.99 m", true, 1.0f / 1.99f, true, false, std::log(1.99f), -1.99f},
        {"log at 2.0 m", false, std::log(2.0f), true, true, 0.5f, -0.5f},
        {"log at 1.99 m stays", false, std::log(1.99f), false, false, std::log(1.99f), 1.0f},
        {"negative inverse depth stays", true, -0.1f, false, true, -0.1f, 1.0f},
    };
    for (const auto& t : table) {
        StateScene sc({V3(0.1f, 0.2f, t.z)}, {1}, {t.inverse});
        // Row of the third parameter of feature 0, the only one a conversion changes.
        const int k = sc.base() + 2;
        const VIO::Mnxn P0 = sc.state().P();
        LogCapture log(AR::Common::Logger::INFO);
        // The return value is the number of converted features, at most 1 here because the scene
        // holds a single feature.
        EXPECT_EQ(VIO::robustFeatureParameterization(sc.sm, sc.features, sc.params), t.converted ? 1 : 0) << t.name;
        EXPECT_EQ(sc.features[0].mIsInverseDepth, t.inverseAfter) << t.name;
        EXPECT_NEAR(sc.state().getFeature(0)[2], t.zAfter, 1e-5f) << t.name;
        // The variance takes the square of the slope, for example 2.25 at 1.5 m, and so hides its
        // sign. The cross terms below take the slope once and would reveal a wrong sign; both
        // triangles of P are checked.
        EXPECT_NEAR(sc.state().P()(size_t(k), size_t(k)), P0(size_t(k), size_t(k)) * t.scale * t.scale, 1e-5f) << t.name;
        EXPECT_NEAR(sc.state().P()(size_t(k), 3), P0(size_t(k), 3) * t.scale, 1e-5f) << t.name;
        EXPECT_NEAR(sc.state().P()(3, size_t(k)), P0(3, size_t(k)) * t.scale, 1e-5f) << t.name;
        // A negative inverse depth has no logarithm, so the feature keeps its form and one log
        // line reports it.
        if (t.z < 0) {
            EXPECT_EQ(log.count("Not reparametrizing feature"), 1u);
        }
    }
}

// Converts from inverse to log depth and back. The depth is changed from 1.5 to 2.0 in between, so
// the two slopes do not cancel: the variance ends at 0.5625 of its first value.
TEST(InStateFeatureParametrization, RoundTripRestoresParameterAndVariance) {
    StateScene sc({V3(0.1f, 0.2f, 1.0f / 1.5f)}, {1}, {true});
    const int k = sc.base() + 2;
    const float var0 = sc.state().P()(size_t(k), size_t(k));
    ASSERT_EQ(VIO::robustFeatureParameterization(sc.sm, sc.features, sc.params), 1);
    // The depth grows past the threshold in log form: back to inverse depth.
    sc.state().getFeature(0)[2] = std::log(2.0f);
    ASSERT_EQ(VIO::robustFeatureParameterization(sc.sm, sc.features, sc.params), 1);
    EXPECT_TRUE(sc.features[0].mIsInverseDepth);
    EXPECT_NEAR(sc.state().getFeature(0)[2], 0.5f, 1e-6f);
    // Variance: var0 * 1.5^2 * 0.5^2.
    EXPECT_NEAR(sc.state().P()(size_t(k), size_t(k)), var0 * 2.25f * 0.25f, 1e-6f);
}

} // namespace

namespace {

// Adds a feature with a given inverse depth to a state with four poses. 2.0 m is stored as inverse
// depth and 1.99 m as log depth, while zero and negative values are refused with index -1.
TEST(InStateFeaturePromotion, DepthChoosesTheParametrisationAndTheNewestPoseAnchors) {
    const VIO::Testing::StereoFrame frame;
    const VIO::ImgPyramids& pyramids = frame.pyramids;
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    rig.push_back(AR::CV::FullCamera<float>(AR::CV::CamImageId("left")));
    rig.push_back(AR::CV::FullCamera<float>(AR::CV::CamImageId("right")));

    const struct {
        float rho;
        int index;
        bool inverse;
        float z;
    } table[] = {{1.0f / 2.0f, 0, true, 0.5f}, {1.0f / 1.99f, 0, false, std::log(1.99f)}, {0.0f, -1, false, 0.0f},
                 {-0.5f, -1, false, 0.0f}};
    for (const auto& t : table) {
        // The scene starts with poses but no features, so an accepted feature gets index 0.
        StateScene sc({}, {}, {});
        VIO::OutStateFeature os;
        // One track slot for each camera of the rig; only the first receives a measurement.
        os.mCurrentTrack.mTracks.resize(2);
        VIO::PointWithCov m{VIO::FrameId(1000, 0)};
        m.pix = VIO::V2(300.0f, 200.0f);
        m.cam = VIO::V2(-0.05f, -0.1f);
        m.cov = AR::Math::Matrix<float, 2, 2>(1e-5f, 0.0f, 0.0f, 2e-5f);
        os.mCurrentTrack[0].mCurrentMeasurement = m;
        os.mCurrentTrack[0].mTrackStatus = true;
        os.mId = 7;
        os.mIsMapDuplicate = true;
        VIO::FeatWeightsOS w;
        // The third component is the inverse depth. The first two repeat the camera coordinates of
        // the measurement.
        w.taucNf = V3(-0.05f, -0.1f, t.rho);
        const int sizeBefore = sc.state().size();
        const int index = VIO::appendFeature(sc.sm, sc.features, os, pyramids, w, 0.1f, VIO::SE3Pose(), VIO::SE3Pose(),
                                             rig, sc.params);
        EXPECT_EQ(index, t.index) << t.rho;
        // A refusal must leave no trace: neither the state nor the feature list may grow.
        if (index < 0) {
            EXPECT_EQ(sc.state().size(), sizeBefore);
            EXPECT_TRUE(sc.features.empty());
            continue;
        }
        const InStateFeature& f = sc.features[uint32_t(index)];
        // The anchor is the newest window pose, index 3 of four.
        EXPECT_EQ(f.mAnchorPoseIdx, sc.state().numSlidingWindowItems() - 1);
        EXPECT_EQ(f.mIsInverseDepth, t.inverse);
        EXPECT_TRUE(f.mIsMapDuplicate);
        EXPECT_EQ(f.getId(), 7);
        EXPECT_NEAR(sc.state().getFeature(0)[2], t.z, 1e-6f);
        // The state grows by the three feature parameters.
        EXPECT_EQ(sc.state().size(), sizeBefore + 3);
    }
}

} // namespace

namespace {

// Calls createNewAnchorFrame on one tracked and one untracked feature, first with the last
// argument false and then true. Only the tracked feature may gain an observation, and only in the
// second call.
TEST(InStateFeatureManagerAnchorFrame, TrackedFeaturesTakeANewObservation) {
    const VIO::Testing::StereoFrame frame;
    const VIO::ImgPyramid8UWithIdx& pyr = *frame.pyramids.mImgPyrVector[0];
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    AR::CV::FullStereoCameraCalibration<float> rig = VIO::Testing::makeRig();
    VIO::InStateFeatureManager mgr(sm, rig);
    mgr.init(&params, nullptr);
    const VIO::SE3Pose pose(AR::Math::SO3<float>(), V3(0.5f, 0.0f, 0.0f));
    for (int i = 0; i < 2; ++i) {
        InStateFeature f;
        f.mCurrentTrack.mTracks.resize(2);
        f.mSourceCameraIndex = 0;
        // The measurement carries the frame id of the pyramid that is passed to
        // createNewAnchorFrame below.
        VIO::PointWithCov m{pyr.getFrameId()};
        m.pix = VIO::V2(200.0f + 50.0f * i, 150.0f);
        f.mCurrentTrack[0].mCurrentMeasurement = m;
        f.mCurrentTrack[0].mTrackStatus = i == 0;  // the second is not tracked in this frame
        mgr.features().push_back(f);
    }
    mgr.createNewAnchorFrame(pyr, pose, false);
    EXPECT_EQ(mgr.features()[0].getNumObservations(), 0);
    mgr.createNewAnchorFrame(pyr, pose, true);
    ASSERT_EQ(mgr.features()[0].getNumObservations(), 1);
    // The observation holds a pair of poses: the one passed in and its inverse. With identity
    // rotation the inverse simply negates the translation, so 0.5 becomes -0.5.
    EXPECT_EQ(mgr.features()[0].getObservation().first.translation()[0], 0.5f);
    EXPECT_EQ(mgr.features()[0].getObservation().second.translation()[0], -0.5f);
    EXPECT_EQ(mgr.features()[1].getNumObservations(), 0);
}

} // namespace
