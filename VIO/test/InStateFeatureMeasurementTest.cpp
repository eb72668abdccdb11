/*
 * Tests the in-state feature measurement of the VIO filter by setting its results beside values
 * worked out another way: composed rigid transforms, central differences, dense matrix products
 * and hand-computed weights. Scene builds a full state, a camera rig and three features, and
 * drives the measurement in its working order: predict, then tracks filled in again, then
 * setMeasurements, after which the stacked Jacobian and the covariance products can be formed.
 * Weighting skips that path and writes the measurement entries directly, so that the robust
 * weighting sees chosen squared distances. Both helpers hold their own data, so no state passes
 * from one test to another.
 */
#include "VIO/InStateFeatureMeasurement.h"

#include "LogCapture.h"

#include "AR/SceneGen/Rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::InStateFeature;
using VIO::InStateFeatureMeasurement;
using VIO::M3x3;
using VIO::SE3Pose;
using VIO::SensorFusionParameters;
using VIO::State;
using VIO::V2;
using VIO::V3;
using SO3 = AR::Math::SO3<float>;

M3x3 rot(float x, float y, float z) { return SO3(V3(x, y, z)).matrix(); }

// A state with two window poses and three features: inverse depth anchored on
// pose 1, log depth on the reference pose, log depth on pose 0.
struct Scene {
    SensorFusionParameters params;
    State state;
    VIO::InStateFeatureVector features;
    // The calibration is only a holder until the constructor's makeRig call fills it, and the
    // constructor then replaces the extrinsics of camera 1.
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    SE3Pose ref{SO3(V3(0.02f, -0.01f, 0.03f)), V3(0.05f, -0.02f, 0.01f)};
    // The second value is the camera index, so every track, prediction and projection below
    // belongs to camera 1. That is why the features need at least two track slots.
    VIO::FrameId frame{5000, 1};
    V3 gyro{0.3f, -0.2f, 0.5f};

    // The autocalibration flags have to be set before state.init, which receives them through
    // params. Sliding window items and features come next, and the covariance last, because it is
    // sized by state.size().
    explicit Scene(bool autocal = true) {
        params.Autocal.estimateOmbc = params.Autocal.estimateTbc = params.Autocal.estimateDelta = autocal;
        state.init(params);
        // Poses, extrinsics, velocity and gyro bias are all different from identity or zero, so a
        // transform that is left out, swapped or inverted changes the numbers instead of
        // cancelling.
        auto& n = state.getNavStates();
        n.Rsb = rot(0.05f, -0.03f, 0.02f);
        n.Tsb = V3(0.3f, -0.1f, 0.2f);
        n.Ombc = rot(-0.02f, 0.04f, 0.01f);
        n.Tbc = V3(0.03f, 0.01f, -0.02f);
        n.Vsb = V3(0.4f, -0.3f, 0.2f);
        n.WBias = V3(0.01f, 0.02f, -0.01f);
        state.addSlidingWindowItem();
        state.addSlidingWindowItem();
        state.getSlidingWindow()[0].Rsb = rot(0.01f, 0.02f, -0.01f);
        state.getSlidingWindow()[0].Tsb = V3(0.1f, 0.0f, 0.05f);
        state.getSlidingWindow()[1].Rsb = rot(-0.03f, 0.01f, 0.02f);
        state.getSlidingWindow()[1].Tsb = V3(0.2f, -0.05f, 0.1f);
        // An inverse depth of 0.5 puts the first feature at depth 2; the log depths put the others
        // at 1.5 and 3. An anchor of -1 stands for the reference pose, which is passed in beside
        // the state rather than stored in the window.
        const struct {
            V3 tau;
            bool inverse;
            int anchor;
        } f[] = {{V3(0.1f, -0.05f, 0.5f), true, 1}, {V3(-0.08f, 0.06f, std::log(1.5f)), false, -1},
                 {V3(0.02f, 0.1f, std::log(3.0f)), false, 0}};
        for (const auto& k : f) {
            state.addFeature(k.tau);
            InStateFeature g;
            g.mIsInverseDepth = k.inverse;
            g.mAnchorPoseIdx = k.anchor;
            g.mCurrentTrack.mTracks.resize(2);
            features.push_back(g);
        }
        std::vector<float> var(size_t(state.size()), 0.01f);
        state.setErrorCovarMatrix(var);
        // A full symmetric positive definite P.
        for (int i = 0; i < state.size(); ++i)
            for (int j = 0; j < state.size(); ++j)
                state.P()(uint32_t(i), uint32_t(j)) =
                    (i == j ? 0.05f : 0.0f) + 0.002f * std::cos(0.7f * float(i - j)) + 0.001f * float((i * j) % 3);
        for (int i = 0; i < state.size(); ++i)
            for (int j = 0; j < i; ++j) state.P()(uint32_t(j), uint32_t(i)) = state.P()(uint32_t(i), uint32_t(j));
        AR::SceneGen::RigConfig config;
        EXPECT_TRUE(AR::SceneGen::makeRig(config, rig));
        // This must follow makeRig. A camera 1 that is offset and rotated from the rig's reference
        // camera makes the reference-to-local transform count in every projection.
        rig[1].setExtrinsics(SE3Pose(SO3(V3(0.01f, -0.02f, 0.015f)), V3(-0.1f, 0.005f, 0.002f)));
        for (InStateFeature& g : features) track(g, V2(0.01f, -0.02f));
    }

    // Marks the feature as tracked in the scene's frame. The innovations checked below are in
    // normalised image coordinates and come from cam; pix is the same fixed value whatever cam is.
    void track(InStateFeature& g, const V2& cam) {
        auto& t = g.mCurrentTrack[frame.getCamIdx()];
        t.mTrackStatus = true;
        t.mCurrentMeasurement = VIO::PointWithCov(frame);
        t.mCurrentMeasurement.pix = V2(100, 100);
        t.mCurrentMeasurement.cam = cam;
        t.mCurrentMeasurement.cov = AR::Math::Matrix<float, 2, 2>(1e-5f, 0, 0, 1e-5f);
    }

    // Runs the whole sequence against any state, which lets a perturbed copy be measured with the
    // same observations. Although const, it writes to the scene's feature tracks through
    // const_cast; the result stays repeatable because each call predicts and then tracks every
    // feature again with the same cam value.
    InStateFeatureMeasurement measure(const State& s) const {
        InStateFeatureMeasurement m;
        m.predict(const_cast<VIO::InStateFeatureVector&>(features), s, frame, rig[1], ref.rotation().matrix(),
                  ref.translation(), &params);
        // predict prepared the tracks for the frame: measure them again.
        for (InStateFeature& g : const_cast<VIO::InStateFeatureVector&>(features))
            const_cast<Scene*>(this)->track(g, V2(0.01f, -0.02f));
        m.setMeasurements(features, rig, s, ref, frame, gyro);
        return m;
    }
};

// The feature's projection by composed rigid transforms.
V2 projectBySE3(const Scene& s, int i) {
    const auto& n = s.state.getNavStates();
    const InStateFeature& f = s.features[uint32_t(i)];
    const V3 tau = s.state.getFeature(i);
    const V3 pa = InStateFeatureMeasurement::stateFeatureTo3d(f.mIsInverseDepth, tau);
    // A negative anchor index keeps the reference pose; otherwise the anchor is the window pose
    // with that index.
    SE3Pose anchor = s.ref;
    if (f.mAnchorPoseIdx >= 0) {
        const auto& w = s.state.getSlidingWindow()[uint32_t(f.mAnchorPoseIdx)];
        anchor = SE3Pose(SO3(w.Rsb), w.Tsb);
    }
    const SE3Pose bodyToCam(SO3(n.Ombc), n.Tbc);
    const SE3Pose body(SO3(n.Rsb), n.Tsb);
    // Read from right to left: the point goes from the anchor camera through the anchor body to
    // the world, then through the inverse of the current body-camera pose into the reference
    // camera, and last into camera 1. Both ends use the same body-to-camera extrinsics, so a
    // change in Ombc or Tbc acts twice.
    const V3 pc = s.rig[1].getCamReferenceToLocal() * ((body * bodyToCam).inverse() * ((anchor * bodyToCam) * pa));
    return V2(pc(0) / pc(2), pc(1) / pc(2));
}

TEST(InStateFeatureMeasurement, InnovationIsTheMeasurementMinusTheRigidProjection) {
    Scene s;
    const InStateFeatureMeasurement m = s.measure(s.state);
    ASSERT_EQ(m.dimension(), 6);
    for (int i = 0; i < 3; ++i) {
        const V2 h = projectBySE3(s, i);
        // Each feature owns two consecutive rows, x at 2i and y at 2i + 1, and 0.01 and -0.02 are
        // the cam values that measure() stores.
        EXPECT_NEAR(m.innovation[uint32_t(2 * i)], 0.01f - h(0), 2e-5f);
        EXPECT_NEAR(m.innovation[uint32_t(2 * i + 1)], -0.02f - h(1), 2e-5f);
        EXPECT_EQ(m.measurements[uint32_t(i)].PHt_col, 2 * i);
    }
}

// Central differences of the innovation (h = z - innovation) against every block.
TEST(InStateFeatureMeasurement, JacobianBlocksAgainstCentralDifferences) {
    Scene s;
    const InStateFeatureMeasurement m0 = s.measure(s.state);
    // The step balances truncation against float rounding: a rounding error of 1e-7 in an
    // innovation, divided by 2 * eps = 0.002, becomes 5e-5, far below the 2e-3 floor of the
    // tolerance.
    const float eps = 1e-3f;
    // Pairs a change of one state block, by e along axis k, with the accessor for the 2x3 Jacobian
    // that should predict its effect. The accessor returns a pointer into the entry it is given,
    // so that entry has to outlive the use.
    struct Perturbation {
        const char* name;
        std::function<void(State&, int k, float e)> apply;
        std::function<const InStateFeatureMeasurement::M23*(const InStateFeatureMeasurement::MeasFeatureInfo&)> block;
    };
    // Rotation errors are applied on the right, R * Exp(w), so the Jacobians are tested for a
    // perturbation in the body-side frame. Applying it on the left would give different
    // derivatives.
    const auto rightRot = [](M3x3& R, int k, float e) {
        V3 w(0, 0, 0);
        w(uint32_t(k)) = e;
        R = M3x3(R * SO3(w).matrix());
    };
    using MFI = InStateFeatureMeasurement::MeasFeatureInfo;
    const Perturbation cases[] = {
        {"OmSB", [&](State& st, int k, float e) { rightRot(st.getNavStates().Rsb, k, e); },
         [](const MFI& f) { return &f.H_OmSB; }},
        {"Tsb", [](State& st, int k, float e) { st.getNavStates().Tsb(uint32_t(k)) += e; },
         [](const MFI& f) { return &f.H_Tsb; }},
        {"Ombc", [&](State& st, int k, float e) { rightRot(st.getNavStates().Ombc, k, e); },
         [](const MFI& f) { return &f.H_Ombc; }},
        {"Tbc", [](State& st, int k, float e) { st.getNavStates().Tbc(uint32_t(k)) += e; },
         [](const MFI& f) { return &f.H_Tbc; }},
    };
    // Compares one 2x3 block column by column. Each column perturbs fresh copies of the state, so
    // errors do not build up, and measures both in full.
    const auto check = [&](const char* name, int feature, const std::function<void(State&, int, float)>& apply,
                           const InStateFeatureMeasurement::M23& H) {
        for (int k = 0; k < 3; ++k) {
            State plus = s.state, minus = s.state;
            apply(plus, k, eps);
            apply(minus, k, -eps);
            const InStateFeatureMeasurement mp = s.measure(plus), mm = s.measure(minus);
            for (int r = 0; r < 2; ++r) {
                // The minus sign turns the slope of the innovation into the slope of h, since the
                // measurement z is the same on both sides and drops out.
                const float fd = -(mp.innovation[uint32_t(2 * feature + r)] - mm.innovation[uint32_t(2 * feature + r)]) /
                                 (2 * eps);
                const float an = H(uint32_t(r), uint32_t(k));
                EXPECT_NEAR(an, fd, 2e-3f + 0.01f * std::fabs(fd)) << name << " feature " << feature << " (" << r
                                                                  << "," << k << ")";
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        const MFI& info = m0.measurements[uint32_t(i)];
        for (const Perturbation& p : cases) check(p.name, i, p.apply, *p.block(info));
        check("feat", i, [i](State& st, int k, float e) { st.getFeature(i)(uint32_t(k)) += e; }, info.H_feat);
        const int a = s.features[uint32_t(i)].mAnchorPoseIdx;
        // Only window poses are part of the state. Feature 1 hangs on the reference pose, so its
        // anchor blocks must be exactly zero, not merely small.
        if (a >= 0) {
            check("anchorTsb", i,
                  [a](State& st, int k, float e) { st.getSlidingWindow()[uint32_t(a)].Tsb(uint32_t(k)) += e; },
                  info.H_anchorTsb);
            check("anchorOmSB", i,
                  [&, a](State& st, int k, float e) { rightRot(st.getSlidingWindow()[uint32_t(a)].Rsb, k, e); },
                  info.H_anchorOmSB);
        } else {
            for (uint32_t r = 0; r < 2; ++r)
                for (uint32_t c = 0; c < 3; ++c) {
                    EXPECT_EQ(info.H_anchorTsb(r, c), 0.0f);
                    EXPECT_EQ(info.H_anchorOmSB(r, c), 0.0f);
                }
        }
        // A time delay dt moves the body along its velocity and rate.
        const auto& n = s.state.getNavStates();
        // The body rate is rebuilt from the raw gyro reading: the bias is subtracted first, then
        // KgInv is applied, then the rotation Ombg.
        const V3 omega = n.Ombg * (n.KgInv * (s.gyro - n.WBias));
        // Moves the current pose as if the image had been taken dt later: the rate turns the body
        // on the right, and the velocity is added to Tsb directly. Window poses stay put, so the
        // delay acts through the current pose alone.
        const auto shifted = [&](float dt) {
            State st = s.state;
            st.getNavStates().Rsb = M3x3(st.getNavStates().Rsb * SO3(V3(omega(0) * dt, omega(1) * dt, omega(2) * dt)).matrix());
            st.getNavStates().Tsb = V3(n.Tsb(0) + n.Vsb(0) * dt, n.Tsb(1) + n.Vsb(1) * dt, n.Tsb(2) + n.Vsb(2) * dt);
            return s.measure(st);
        };
        const InStateFeatureMeasurement mp = shifted(eps), mm = shifted(-eps);
        for (int r = 0; r < 2; ++r) {
            const float fd = -(mp.innovation[uint32_t(2 * i + r)] - mm.innovation[uint32_t(2 * i + r)]) / (2 * eps);
            EXPECT_NEAR(info.H_Delta[r], fd, 2e-3f + 0.01f * std::fabs(fd)) << "Delta feature " << i;
        }
    }
}

TEST(InStateFeatureMeasurement, BlockProductsEqualDenseProducts) {
    // The products have to agree both with and without the autocalibration states being estimated.
    for (bool autocal : {false, true}) {
        Scene s(autocal);
        const InStateFeatureMeasurement m = s.measure(s.state);
        const int n = s.state.size(), d = m.dimension();
        VIO::Measurement stacked;
        LogCapture log;
        m.addToMeasurement(stacked, s.state);
        EXPECT_FALSE(log.contains("AR_ASSERT"));
        // Dense H from the placed blocks.
        std::vector<float> H(size_t(d * n), 0.0f);
        // Blocks are added rather than assigned, so blocks that overlap would sum. Elements within
        // a block are reached with its own stride, which may differ from its column count.
        for (const VIO::BlockMatrix::Block& b : stacked.jacobianBlocks.blocks())
            for (int r = 0; r < b.rows; ++r)
                for (int c = 0; c < b.cols; ++c)
                    H[size_t((b.row + r) * n + b.col + c)] += stacked.jacobianBlocks.data(b)[r * b.stride + c];
        std::vector<float> PHtStore(size_t(VIO::MAX_STATE_SIZE * VIO::MAX_STATE_SIZE)), HPHtStore(PHtStore.size());
        VIO::MatView PHt = VIO::viewOf(PHtStore.data(), n, d);
        VIO::MatView HPHt = VIO::viewOf(HPHtStore.data(), d, d);
        // computeHPHt takes PHt as an input, so computePHt has to fill it first.
        m.computePHt(PHt, s.state);
        m.computeHPHt(HPHt, PHt, s.state);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < d; ++j) {
                double dense = 0;
                // H is stored row by row with n columns, so column j of H transposed is row j
                // here. Summing in double keeps the reference value's own rounding well below the
                // tolerance.
                for (int k = 0; k < n; ++k) dense += double(s.state.P()(uint32_t(i), uint32_t(k))) * H[size_t(j * n + k)];
                EXPECT_NEAR(PHt(uint32_t(i), uint32_t(j)), dense, 1e-5) << i << " " << j;
            }
        for (int i = 0; i < d; ++i)
            for (int j = 0; j < d; ++j) {
                double dense = 0;
                for (int k = 0; k < n; ++k)
                    for (int l = 0; l < n; ++l)
                        dense += double(H[size_t(i * n + k)]) * s.state.P()(uint32_t(k), uint32_t(l)) * H[size_t(j * n + l)];
                EXPECT_NEAR(HPHt(uint32_t(i), uint32_t(j)), dense, 1e-5 + 1e-4 * std::fabs(dense)) << i << " " << j;
            }
        ASSERT_EQ(stacked.innovation.size(), size_t(d));
        // One noise setter serves all rows of the stacked measurement, not one for each feature.
        ASSERT_EQ(stacked.noiseSetters.size(), 1u);
    }
}

TEST(InStateFeatureMeasurement, UntrackedAndTooNearFeaturesTakeNoRows) {
    Scene s;
    InStateFeatureMeasurement m;
    m.predict(s.features, s.state, s.frame, s.rig[1], s.ref.rotation().matrix(), s.ref.translation(), &s.params);
    // After predict, a feature counts as measured only once it is tracked again. Feature 1 is left
    // out on purpose, so two features give four rows.
    s.track(s.features[0], V2(0, 0));
    s.track(s.features[2], V2(0, 0));
    m.setMeasurements(s.features, s.rig, s.state, s.ref, s.frame, s.gyro);
    EXPECT_EQ(m.dimension(), 4);
    EXPECT_FALSE(m.measurements[1].measured);
    // Entries stay indexed by feature while the columns are packed: feature 2 moves up to column 2
    // because feature 1 takes none, and to column 0 further down once feature 0 drops out as well.
    EXPECT_EQ(m.measurements[2].PHt_col, 2);
    // A negative inverse depth: not measured, and the dimension says so.
    s.state.getFeature(0)(2) = -0.5f;
    s.track(s.features[0], V2(0, 0));
    s.track(s.features[2], V2(0, 0));
    m.setMeasurements(s.features, s.rig, s.state, s.ref, s.frame, s.gyro);
    EXPECT_FALSE(m.measurements[0].measured);
    EXPECT_EQ(m.dimension(), 2);
    EXPECT_EQ(m.measurements[2].PHt_col, 0);
}

// An anchor index past the window names no pose: the feature takes no rows,
// and no block of the stacked measurement lies outside the state.
TEST(InStateFeatureMeasurement, AnchorOutsideTheWindowTakesNoRows) {
    Scene s;
    InStateFeatureMeasurement m;
    m.predict(s.features, s.state, s.frame, s.rig[1], s.ref.rotation().matrix(), s.ref.translation(), &s.params);
    for (InStateFeature& g : s.features) s.track(g, V2(0.01f, -0.02f));
    // The index is overwritten after predict, which fills the entries, and before setMeasurements,
    // which has to reject it.
    m.measurements[0].anchorIdx = 5;  // two window poses
    m.setMeasurements(s.features, s.rig, s.state, s.ref, s.frame, s.gyro);
    EXPECT_FALSE(m.measurements[0].measured);
    EXPECT_EQ(m.dimension(), 4);
    EXPECT_EQ(m.measurements[1].PHt_col, 0);
    VIO::Measurement stacked;
    m.addToMeasurement(stacked, s.state);
    for (const VIO::BlockMatrix::Block& b : stacked.jacobianBlocks.blocks())
        EXPECT_LE(b.col + b.cols, s.state.size()) << b.col;
}

TEST(InStateFeatureMeasurement, PredictionSetsPixelDepthAndLocation) {
    Scene s;
    InStateFeatureMeasurement m;
    m.predict(s.features, s.state, s.frame, s.rig[1], s.ref.rotation().matrix(), s.ref.translation(), &s.params);
    for (int i = 0; i < 3; ++i) {
        const auto& t = s.features[uint32_t(i)].mCurrentTrack[1];
        V2 pix;
        const V2 h = projectBySE3(s, i);
        ASSERT_TRUE(s.rig[1].getIntrinsics().tryIdeal2pixel(h, pix));
        EXPECT_NEAR(t.mPredictedLocationPix(0), pix(0), 0.01f);
        EXPECT_NEAR(t.mPredictedLocationPix(1), pix(1), 0.01f);
        EXPECT_TRUE(t.mInView);
        EXPECT_EQ(t.mDepthEstimate.depthSource, VIO::DepthEst::PREDICTED);
    }
    // Depth deviations: sqrt(v) / rho^2 and sqrt((e^v - 1) e^(v + 2 rho)).
    const int idx0 = s.state.getOffsets().navStateSize() + 12 + 2, idx1 = idx0 + 3;
    const float va = s.state.P()(uint32_t(idx0), uint32_t(idx0)), vb = s.state.P()(uint32_t(idx1), uint32_t(idx1));
    // Inverse depth is propagated to first order: with rho = 0.5 the deviation is divided by 0.25,
    // so a variance of about 0.052 gives roughly 0.91. For log depth the exact log-normal
    // deviation is expected instead.
    EXPECT_NEAR(m.measurements[0].depthStd, std::sqrt(va) / 0.25f, 1e-5f);
    EXPECT_NEAR(m.measurements[1].depthStd, std::sqrt((std::exp(vb) - 1) * std::exp(vb + 2 * std::log(1.5f))), 1e-5f);
    // Behind the camera: no pixel, not in view.
    s.state.getFeature(1)(2) = std::log(0.001f);
    m.predict(s.features, s.state, s.frame, s.rig[1], s.ref.rotation().matrix(), s.ref.translation(), &s.params);
    EXPECT_FALSE(s.features[1].mCurrentTrack[1].mInView);
    EXPECT_EQ(s.features[1].mCurrentTrack[1].mPredictedLocationPix(0), -1.0f);
    // Predicting with no features must also clear the entries left by the previous call.
    VIO::InStateFeatureVector none;
    m.predict(none, s.state, s.frame, s.rig[1], s.ref.rotation().matrix(), s.ref.translation(), &s.params);
    EXPECT_EQ(m.dimension(), 0);
    EXPECT_TRUE(m.measurements.empty());
}

TEST(InStateFeatureMeasurement, RemoveFeaturesRenumbers) {
    InStateFeatureMeasurement m;
    m.measurements.resize(5);
    for (int i = 0; i < 5; ++i) {
        m.measurements[uint32_t(i)].featIdx = i;
        // Anchor indices start at 10 so that they cannot be mistaken for feature indices: after
        // removal featIdx runs 0, 1, 2, while the surviving anchors stay 10, 12, 14.
        m.measurements[uint32_t(i)].anchorIdx = 10 + i;
    }
    VIO::InstateFeatBoolVector keep;
    for (bool k : {true, false, true, false, true}) keep.push_back(k);
    m.removeFeatures(keep);
    ASSERT_EQ(m.measurements.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.measurements[uint32_t(i)].featIdx, i);
        EXPECT_EQ(m.measurements[uint32_t(i)].anchorIdx, 10 + 2 * i);
    }
    LogCapture log;
    // A mask of 2 flags for 3 entries must be reported and leave the entries untouched.
    keep.resize(2);
    m.removeFeatures(keep);
    EXPECT_TRUE(log.contains("featureSave.size() == measurements.size()"));
    EXPECT_EQ(m.measurements.size(), 3u);
}

TEST(InStateFeatureMeasurement, ClampDepthVariance) {
    // The capture level is lowered to INFO so that the clamping message is recorded.
    LogCapture log(AR::Common::Logger::INFO);
    float v = 1e-8f;
    VIO::clampDepthVar(v);
    // The floor is a standard deviation of 0.001, squared. A variance above it, such as 0.5,
    // passes through unchanged.
    EXPECT_EQ(v, 0.001f * 0.001f);
    EXPECT_TRUE(log.contains("Clamping depth variance from 0.000000 to 0.000001"));
    v = 0.5f;
    VIO::clampDepthVar(v);
    EXPECT_EQ(v, 0.5f);
}

// ---------------------------------------------------------------------------
// Robust weighting: entries with S = measCov = I, so d^2 = |innovation|^2.

struct Weighting {
    InStateFeatureMeasurement m;
    // R starts at -1, so an entry that the weighting fails to write shows up, including the
    // off-diagonal ones that must become zero. H stays zero, which leaves S equal to measCov.
    std::vector<float> Rstore = std::vector<float>(size_t(VIO::MAX_STATE_SIZE * VIO::MAX_STATE_SIZE), -1.0f);
    std::vector<float> Hstore = std::vector<float>(size_t(VIO::MAX_STATE_SIZE * VIO::MAX_STATE_SIZE), 0.0f);
    SensorFusionParameters params;

    explicit Weighting(const std::vector<float>& d2) {
        m.measurements.resize(d2.size());
        m.innovation = VIO::InnovationVector(uint32_t(2 * d2.size()));
        for (size_t k = 0; k < d2.size(); ++k) {
            auto& e = m.measurements[k];
            e.featIdx = int(k);
            e.measured = true;
            e.PHt_col = int(2 * k);
            e.measCov = AR::Math::Matrix<float, 2, 2>(1, 0, 0, 1);
            // The whole distance goes into the x component: with S = I, an innovation of
            // (sqrt(d2), 0) gives exactly d2.
            m.innovation[uint32_t(2 * k)] = std::sqrt(d2[k]);
            m.innovation[uint32_t(2 * k + 1)] = 0;
        }
        // The pointer refers to a member of this same object, so a copied Weighting would still
        // point to the params of its source.
        m.params = &params;
    }
    void run() {
        const int d = m.dimension();
        VIO::MatView R = VIO::viewOf(Rstore.data(), d, d);
        const VIO::MatView H = VIO::viewOf(Hstore.data(), d, d);
        m.computeRobustMeasurementCovariance(R, H, params);
    }
    // Rows lie MAX_STATE_SIZE apart whatever the dimension, matching the layout the view writes.
    float R(int i, int j) const { return Rstore[size_t(i * VIO::MAX_STATE_SIZE + j)]; }
};

TEST(RobustWeighting, SixValueExample) {
    Weighting w({1, 20, 30, 3, 100, 50});
    w.run();
    // Sorted, the values are 1, 3, 20, 30, 50, 100. The upper middle one, 30, divided by 5 gives
    // the factor 6.
    EXPECT_FLOAT_EQ(w.m.computeRobustWeightFactor(), 6.0f);
    // A weight rises above 1 only when d2 / factor exceeds 6. Here 30 / 6 = 5 stays at 1, 100 / 6
    // gives about 6.33 and 50 / 6 about 2.17.
    const float expected[6] = {1, 1, 1, 1, 1 + 3 * (100.0f / 6 - 6) / 6, 1 + 3 * (50.0f / 6 - 6) / 6};
    for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(w.m.measurements[uint32_t(k)].robustWeight, expected[k], 1e-5f) << k;
        // The variance is scaled by the squared weight and by the frame factor capped at 2, so the
        // factor of 6 contributes only 2.
        EXPECT_NEAR(w.R(2 * k, 2 * k), 2 * expected[k] * expected[k], 1e-4f) << k;
        EXPECT_EQ(w.R(2 * k, 2 * k + 1), 0.0f);
        // The next feature's column, wrapping from the last to the first, checks that features
        // stay uncorrelated.
        EXPECT_EQ(w.R(2 * k, (2 * k + 2) % 12), 0.0f);
    }
    VIO::InStateFeatureVector features;
    features.resize(6);
    w.m.setRobustWeights(features);
    EXPECT_NEAR(features[4].mRobustWeight, expected[4], 1e-5f);
}

TEST(RobustWeighting, MedianOfExactlyFiveAndASingleFeature) {
    Weighting w({5, 5, 40});
    w.run();
    // The median 5 divided by 5 is exactly 1, so the frame noise is not raised. The outlier then
    // gets 1 + 3 * 34 / 6 = 18, and its variance becomes 324.
    EXPECT_EQ(w.m.computeRobustWeightFactor(), 1.0f);
    const float w40 = 1 + 3 * (40.0f - 6) / 6;
    EXPECT_NEAR(w.m.measurements[2].robustWeight, w40, 1e-5f);
    EXPECT_NEAR(w.R(4, 4), w40 * w40, 1e-3f);
    EXPECT_NEAR(w.R(0, 0), 1.0f, 1e-6f);

    Weighting one({12});
    one.run();
    EXPECT_NEAR(one.m.computeRobustWeightFactor(), 12.0f / 5, 1e-6f);
    EXPECT_NEAR(one.m.measurements[0].robustWeight, 1.0f, 1e-6f);  // 12 / 2.4 = 5 < 6
    EXPECT_NEAR(one.R(0, 0), 2.0f, 1e-6f);
}

// Of two features, a mis-tracked one is down-weighted against the other; only when both are
// large is the whole frame's noise raised.
TEST(RobustWeighting, OfTwoFeaturesTheLargerIsWeighedAgainstTheSmaller) {
    struct Case {
        float small, large, factor;
    };
    // The smaller of two values acts as the median: 0.5 / 5 is raised to the minimum factor 1,
    // while 50 / 5 gives 10. In the second case 200 / 10 = 20 yields a weight of 8 and a variance
    // of 2 * 64 = 128.
    for (const Case& c : {Case{0.5f, 200, 1}, Case{50, 200, 10}}) {
        SCOPED_TRACE(c.large / c.small);
        Weighting w({c.large, c.small});
        w.run();
        EXPECT_FLOAT_EQ(w.m.computeRobustWeightFactor(), c.factor);
        const float s = std::min(c.factor, 2.0f);
        const float wl = 1 + 3 * (c.large / c.factor - 6) / 6;
        EXPECT_NEAR(w.m.measurements[0].robustWeight, wl, 1e-4f);
        EXPECT_NEAR(w.R(0, 0), s * wl * wl, 1e-2f);
        EXPECT_EQ(w.m.measurements[1].robustWeight, 1.0f);
        EXPECT_NEAR(w.R(2, 2), s, 1e-6f);
    }
}

TEST(RobustWeighting, SingularInnovationCovarianceDoesNotPoisonTheOthers) {
    Weighting w({1, 2, 3, 4});
    // With H zero as well, S for this entry is the zero matrix and has no inverse.
    w.m.measurements[1].measCov = AR::Math::Matrix<float, 2, 2>(0, 0, 0, 0);
    w.run();
    for (int k : {0, 2, 3}) {
        EXPECT_TRUE(std::isfinite(w.m.measurements[uint32_t(k)].robustWeight));
        EXPECT_EQ(w.m.measurements[uint32_t(k)].robustWeight, 1.0f);
        EXPECT_TRUE(std::isfinite(w.R(2 * k, 2 * k)));
    }
    EXPECT_GT(w.m.measurements[1].robustWeight, w.params.robust.maxRobustWeight);
    // The singular entry is kept out of the list of distances, so the median is taken over 1, 3
    // and 4 only.
    EXPECT_EQ(w.m.normInnovSq.size(), 3u);
}

} // namespace
