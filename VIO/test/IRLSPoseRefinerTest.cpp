/*
 * Checks the iteratively reweighted least-squares pose refinement on a synthetic two-camera scene
 * whose true pose is known. Scene draws points, projects them exactly and wraps the projections as
 * features, adding a chosen pixel error where an outlier is wanted; Lists passes them on as
 * tracked and untracked inputs. A typical test calls computeCorrespondences, computeIRLSPose and
 * computePoseMeasurementCov in that order on one refiner, because the later steps work on the
 * correspondences stored by the first. The results are then compared with the true pose, with
 * planted inlier counts or with a numerical derivative.
 */
#include "Tracker3_5/IRLSPoseRefiner.h"

#include "LogCapture.h"
#include "MapFeatureScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::FrameId;
using VIO::IRLSPoseRefiner;
using VIO::MapPointFeature;
using VIO::PointWithCov;
using VIO::PoseRefinerInput;
using VIO::PoseRefinerOutput;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;
using V6 = AR::Math::Vector<float, 6>;

// Stamped on the measurements and also passed to the refiner as the frame's time, so both refer to
// the same frame.
constexpr int64_t kTime = 5000;

// The scene's pinhole rig looking at points 2 to 4 m away; the body sits at
// a known pose, the rig reference 0.05 m beside it.
struct Scene {
    // The refiner's init receives the address of params. Declared ahead of refiner, params is
    // destroyed after it, so that address stays valid for the refiner's whole life.
    VIO::SensorFusionParameters params;
    VIO::Testing::Rig rig = VIO::Testing::makePinholeRig();
    SE3Pose bodyToWorld{VIO::Testing::rotation(V3(0.05f, -0.1f, 0.02f)), V3(0.3f, -0.2f, 0.1f)};
    // Maps body coordinates to the rig reference, as its place in worldToCamera shows. It is not
    // the identity, so leaving it out of the chain would shift the projections.
    SE3Pose B{VIO::Testing::rotation(V3(0.0f, 0.02f, 0.0f)), V3(0.05f, 0.0f, 0.0f)};
    std::vector<V3> points;
    IRLSPoseRefiner refiner;

    Scene() {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-0.6f, 0.6f), z(2.0f, 4.0f);
        // World to body, then body to rig reference. Points are drawn in the reference frame,
        // where their depth is easy to bound, and moved to the world by the inverse.
        const SE3Pose toCamera = B * bodyToWorld.inverse();
        while (points.size() < 40) {
            // x stays within 1.2 m and y within 0.9 m of the axis at a depth of 2 m or more, so
            // the projection in the reference frame is at most 0.6 by 0.45.
            const V3 pc(u(rng) * 2.0f, u(rng) * 1.5f, z(rng));
            points.push_back(toCamera.inverse() * pc);
        }
        refiner.init(&params, rig);
    }
    // Read from right to left: world to body, body to rig reference, rig reference to camera c.
    // The covariance test spells out the same chain with a perturbed pose.
    SE3Pose worldToCamera(int c) const { return rig[uint32_t(c)].getCamReferenceToLocal() * B * bodyToWorld.inverse(); }
    // Returns normalized image coordinates, not pixels: the point is divided by its depth and no
    // focal length is applied. The depth is not checked, so X has to lie in front of the camera.
    V2 ideal(const V3& X, int c) const {
        const V3 p = worldToCamera(c) * X;
        return V2(p(0) / p(2), p(1) / p(2));
    }
    // A feature at point i tracked in the given cameras; pixelError moves
    // its camera-0 observation.
    MapPointFeature feature(int id, const V3& X, bool in0, bool in1, V2 pixelError = V2(0, 0)) const {
        MapPointFeature f;
        f.mId = id;
        f.mSpatialFrame3Dlocation = X;
        f.mCurrentTrack.mTracks.resize(2);
        f.mCurrentTrack.clear();
        for (int c = 0; c < 2; ++c) {
            if (!(c == 0 ? in0 : in1))
                continue;
            PointWithCov m{FrameId(kTime, c)};
            // Observations are in normalized units, which is why the pixel error is divided by the
            // focal length before it is added. With in0 false the loop skips camera 0 and the
            // error has no effect.
            m.cam = ideal(X, c);
            if (c == 0)
                m.cam = m.cam + pixelError * (1.0f / VIO::Testing::kFocal);
            m.pix = V2(100, 100);
            // One pixel of standard deviation in normalized units. The covariance holds its
            // square, so whitening multiplies a residual by kFocal and turns it back into pixels.
            const float s = 1.0f / VIO::Testing::kFocal;
            m.cov = AR::Math::Matrix<float, 2, 2>(s * s, 0, 0, s * s);
            f.mCurrentTrack[c].init(m);
        }
        return f;
    }
    // The offset multiplies the true pose from the left, the same side as the perturbation in the
    // finite-difference test. A zero offset starts the refinement at the exact solution.
    PoseRefinerInput input(const V6& offset) const {
        PoseRefinerInput in;
        in.initialPose = SE3Pose::exp(offset) * bodyToWorld;
        in.B = B;
        return in;
    }
};

struct Lists {
    std::vector<MapPointFeature> storage;
    VIO::MapPointFeaturePtrVector tracked;
    VIO::MapPointFeatureVector untracked;
    // Call once, after the last push to storage: tracked holds addresses of its elements, and a
    // later push could reallocate the vector and leave them dangling. The untracked features are
    // held by value and can still be added afterwards.
    void finish() {
        for (MapPointFeature& f : storage) tracked.push_back(&f);
    }
};

// The first count points of the scene, tracked in camera 0 and, with in1, camera 1.
void trackFirst(const Scene& s, int count, bool in1, Lists& l) {
    for (int i = 0; i < count; ++i) l.storage.push_back(s.feature(i, s.points[uint32_t(i)], true, in1));
    l.finish();
}

// Length of the logarithm of the relative pose, zero when both poses agree. It mixes metres and
// radians, so a limit of 1e-3 bounds the error at about a millimetre and a milliradian together.
float poseDistance(const SE3Pose& a, const SE3Pose& b) {
    const SE3Pose d = a * b.inverse();
    const V6 l = SE3Pose::ln(d);
    float s = 0;
    for (int i = 0; i < 6; ++i) s += l[i] * l[i];
    return std::sqrt(s);
}

// ---------------------------------------------------------------------------

TEST(IRLSPoseRefiner, RecoversThePoseDespitePlantedOutliers) {
    Scene s;
    Lists l;
    for (size_t i = 0; i < s.points.size(); ++i) {
        // Every eighth point is measured 25 px off in camera 0.
        const V2 error = i % 8 == 3 ? V2(25.0f, -10.0f) : V2(0.0f, 0.0f);
        l.storage.push_back(s.feature(int(i), s.points[i], true, true, error));
    }
    l.finish();
    ASSERT_TRUE(s.refiner.computeCorrespondences(l.tracked, l.untracked, 2, kTime));
    EXPECT_EQ(s.refiner.camCorrespondences[0].size(), s.points.size());
    EXPECT_EQ(s.refiner.camCorrespondences[1].size(), s.points.size());

    SE3Pose refined;
    V6 offset;
    // The start is about 0.066 away by the measure of poseDistance, some 65 times the tolerance
    // below, so returning the initial pose unchanged would fail.
    offset[0] = 0.03f, offset[1] = -0.02f, offset[2] = 0.04f, offset[3] = 0.02f, offset[4] = -0.03f, offset[5] = 0.01f;
    ASSERT_TRUE(s.refiner.computeIRLSPose(s.input(offset), refined, false, 0));
    EXPECT_LT(poseDistance(refined, s.bodyToWorld), 1e-3f);

    PoseRefinerOutput out;
    // The record works both ways: the refined pose is put in before the call, which then adds the
    // covariance and the counts.
    out.pose = refined;
    ASSERT_TRUE(s.refiner.computePoseMeasurementCov(s.input(offset), out));
    EXPECT_EQ(out.numCorrespondences, int(2 * s.points.size()));
    // Indices 3, 11, 19, 27 and 35 satisfy i % 8 == 3, so five of the 40 points are outliers here.
    // Camera 1 saw them without error and keeps all 40.
    EXPECT_EQ(out.numInliersTrackedL, int(s.points.size()) - 5);
    EXPECT_EQ(out.numInliersTrackedR, int(s.points.size()));
    EXPECT_EQ(out.numInliersUntrackedL + out.numInliersUntrackedR, 0);
    EXPECT_EQ(out.numInliers, out.numInliersTrackedL + out.numInliersTrackedR);

    // Weights are looked up by feature id, which equals the point index in this test. An outlier
    // must reach exactly zero, not just a small weight, so that it has no pull on the pose at all.
    const auto weights0 = s.refiner.getWeightsForCamera(0);
    for (size_t i = 0; i < s.points.size(); ++i) {
        const auto w = weights0.find(int(i));
        ASSERT_NE(w, weights0.end());
        if (i % 8 == 3)
            EXPECT_EQ(w->second, 0.0f) << i;
        else
            EXPECT_GT(w->second, 0.9f) << i;
    }
}

TEST(IRLSPoseRefiner, CovarianceInvertsTheFiniteDifferenceInformation) {
    Scene s;
    Lists l;
    // Camera 1 sees only the even points: 20 + 10 = 30 correspondences. The loop that builds H has
    // to skip the same ones.
    for (size_t i = 0; i < 20; ++i) l.storage.push_back(s.feature(int(i), s.points[i], true, i % 2 == 0));
    l.finish();
    ASSERT_TRUE(s.refiner.computeCorrespondences(l.tracked, l.untracked, 2, kTime));
    PoseRefinerOutput out;
    out.pose = s.bodyToWorld;
    ASSERT_TRUE(s.refiner.computePoseMeasurementCov(s.input(V6()), out));

    // H = sum of J^T J of the whitened residual L (z - pi(Cc (exp(d) P)^-1 X)),
    // differentiated numerically in d; the weights are 1 at the true pose.
    double H[6][6] = {};
    // The measurement covariance is (1 / kFocal)^2 on the diagonal, so its whitening factor is
    // kFocal on both axes.
    const float L = VIO::Testing::kFocal;
    for (size_t i = 0; i < 20; ++i)
        for (int c = 0; c < 2; ++c) {
            if (c == 1 && i % 2 != 0)
                continue;
            double J[2][6];
            for (int k = 0; k < 6; ++k) {
                V6 d;
                // Central differences cancel the error term linear in h. The step is a compromise:
                // a much smaller one would drown in float rounding of the projections.
                const float h = 1e-3f;
                d[k] = h;
                const auto project = [&](const SE3Pose& P) {
                    const V3 p = s.rig[uint32_t(c)].getCamReferenceToLocal() * s.B * P.inverse() * s.points[i];
                    return V2(p(0) / p(2), p(1) / p(2));
                };
                const V2 plus = project(SE3Pose::exp(d) * s.bodyToWorld);
                // Only component k is ever set in this d, so flipping its sign gives the mirrored
                // perturbation.
                d[k] = -h;
                const V2 minus = project(SE3Pose::exp(d) * s.bodyToWorld);
                // This differentiates the projection, while the residual contains it with a minus
                // sign. The sign drops out in the products J^T J.
                for (int r = 0; r < 2; ++r) J[r][k] = double(L) * double(plus(r) - minus(r)) / (2.0 * double(h));
            }
            for (int a = 0; a < 6; ++a)
                for (int b = 0; b < 6; ++b) H[a][b] += J[0][a] * J[0][b] + J[1][a] * J[1][b];
        }
    // cov * H / var must be the identity.
    const double var = double(s.params.SimplifiedTracker.fixedPixelErrorVar);
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b) {
            // Testing the product avoids inverting H here. The covariance is expected to be var
            // times the inverse of H, so dividing by var leaves the identity, within 2e-2 for the
            // numerical derivative.
            double p = 0;
            for (int k = 0; k < 6; ++k) p += double(out.covariance(a, k)) * H[k][b];
            EXPECT_NEAR(p / var, a == b ? 1.0 : 0.0, 2e-2) << a << "," << b;
        }
    // Symmetry is checked relative to the diagonal entry of row a, since an absolute limit would
    // not suit entries of different size.
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b)
            EXPECT_NEAR(out.covariance(a, b), out.covariance(b, a), 1e-5f * std::fabs(out.covariance(a, a)));
}

TEST(IRLSPoseRefiner, TooFewCorrespondencesWriteNothing) {
    Scene s;
    Lists l;
    // Five points in one camera give five correspondences, one fewer than the six that the
    // all-outlier test below gets accepted.
    trackFirst(s, 5, false, l);
    EXPECT_FALSE(s.refiner.computeCorrespondences(l.tracked, l.untracked, 2, kTime));
    // A pose far from the scene's, so that a refined or initial pose written into it would show in
    // the translation.
    SE3Pose out(VIO::Testing::rotation(V3(1, 0, 0)), V3(7, 7, 7));
    const SE3Pose before = out;
    EXPECT_FALSE(s.refiner.computeIRLSPose(s.input(V6()), out, false, 0));
    EXPECT_EQ(out.translation(), before.translation());
    EXPECT_EQ(out.rotation().matrix()(0, 1), before.rotation().matrix()(0, 1));
}

// A frame of one to five correspondences, as after a gyroscope spike: the
// lists hold them, no pose was refined on them, so there is no weight to give
// and nothing of the refiner's own bookkeeping is broken. The weights of an
// earlier refinement are not handed out for the new lists either.
TEST(IRLSPoseRefiner, ListsThatWereNotRefinedHaveNoWeights) {
    Scene s;
    Lists earlier;
    // Eight points in two cameras are enough to refine, which leaves real weights behind that
    // could be handed out wrongly later.
    trackFirst(s, 8, true, earlier);
    ASSERT_TRUE(s.refiner.computeCorrespondences(earlier.tracked, earlier.untracked, 2, kTime));
    SE3Pose refined;
    ASSERT_TRUE(s.refiner.computeIRLSPose(s.input(V6()), refined, false, 0));
    ASSERT_EQ(s.refiner.getWeightsForCamera(0).size(), 8u);

    Lists few;
    trackFirst(s, 3, false, few);
    LogCapture log;
    // The call reports failure but still stores the three correspondences, so lists and weights
    // now differ in length. That is the state under test.
    EXPECT_FALSE(s.refiner.computeCorrespondences(few.tracked, few.untracked, 2, kTime));
    ASSERT_EQ(s.refiner.camCorrespondences[0].size(), 3u);
    SE3Pose out;
    EXPECT_FALSE(s.refiner.computeIRLSPose(s.input(V6()), out, false, 0));
    EXPECT_TRUE(s.refiner.getWeightsForCamera(0).empty());
    EXPECT_EQ(log.count("correspond.size() == corresInfo.size()"), 0u);

    // The id-and-position records of a realignment with too few points: the same.
    AR::Common::Vector<VIO::IDnPos> records;
    for (uint32_t i = 0; i < 4; ++i) {
        VIO::IDnPos r;
        r.pos3D = s.points[i];
        r.pos2D = s.ideal(s.points[i], 0);
        records.push_back(r);
    }
    // This overload's outcome is not checked directly; with four records the refusal shows in
    // computeIRLSPose.
    s.refiner.computeCorrespondences(records, 2u);
    EXPECT_FALSE(s.refiner.computeIRLSPose(s.input(V6()), out, false, 0));
    EXPECT_TRUE(s.refiner.getWeightsForCamera(0).empty());
    EXPECT_EQ(log.count("correspond.size() == corresInfo.size()"), 0u);
}

TEST(IRLSPoseRefiner, AllOutliersKeepTheInitialPoseAndGiveNoCovariance) {
    Scene s;
    Lists l;
    // Each observation is off by 100 px, the length of (80, 60), so every correspondence is
    // rejected even at the true pose.
    for (int i = 0; i < 6; ++i) l.storage.push_back(s.feature(i, s.points[uint32_t(i)], true, false, V2(80.0f, 60.0f)));
    l.finish();
    ASSERT_TRUE(s.refiner.computeCorrespondences(l.tracked, l.untracked, 2, kTime));
    SE3Pose out;
    // Having no inlier is not a failure of this call: it returns true and hands back the initial
    // pose. Only the covariance step reports that nothing supports the pose.
    ASSERT_TRUE(s.refiner.computeIRLSPose(s.input(V6()), out, false, 0));
    EXPECT_LT(poseDistance(out, s.bodyToWorld), 1e-6f);
    PoseRefinerOutput r;
    r.pose = out;
    // A marker value: the failed call must leave the covariance as it was.
    r.covariance(0, 0) = 42.0f;
    EXPECT_FALSE(s.refiner.accumulateJacobians(s.input(V6()), r).has_value());
    EXPECT_EQ(r.numInliers, 0);
    EXPECT_FALSE(s.refiner.computePoseMeasurementCov(s.input(V6()), r));
    EXPECT_EQ(r.covariance(0, 0), 42.0f);
}

TEST(IRLSPoseRefiner, CorrespondencesFollowTracksAndWhitening) {
    Scene s;
    // Tracked in camera 0 only: one correspondence there, none in camera 1.
    MapPointFeature only0 = s.feature(3, s.points[0], true, false);
    // The second call names a camera without a track for this feature, so it must add nothing.
    s.refiner.addCorrespondence(only0, true, FrameId(kTime, 0));
    s.refiner.addCorrespondence(only0, true, FrameId(kTime, 1));
    ASSERT_EQ(s.refiner.camCorrespondences[0].size(), 1u);
    EXPECT_EQ(s.refiner.camCorrespondences[1].size(), 0u);
    // Whitened by the inverse square root of the covariance: 1 / sigma.
    EXPECT_NEAR(s.refiner.camCorrespondences[0][0].meta().sqrtInformation(0, 0), VIO::Testing::kFocal, 0.1f);
    EXPECT_EQ(s.refiner.camCorrespondences[0][0].meta().featureId, 3);

    // A singular covariance is left out with a warning.
    MapPointFeature singular = only0;
    // A zero matrix has no inverse, so no whitening factor can be formed from it.
    singular.mCurrentTrack[0].mCurrentMeasurement.cov = AR::Math::Matrix<float, 2, 2>(0, 0, 0, 0);
    {
        LogCapture log;
        s.refiner.addCorrespondence(singular, true, FrameId(kTime, 0));
        EXPECT_TRUE(log.contains("Meas covariance inversion failed for feature Id 3"));
    }
    EXPECT_EQ(s.refiner.camCorrespondences[0].size(), 1u);

    // Without the lens correction: the mean focal length, here of 400 and 402.
    auto model = VIO::Testing::pinholeModel();
    model.mFocalLength = {400.0f, 402.0f};
    const VIO::Testing::Rig rig402 = VIO::Testing::makeRig(model, VIO::Testing::rightExtrinsics());
    VIO::SensorFusionParameters p;
    p.SimplifiedTracker.applyLensDistortionCorrectionInIRLS = false;
    IRLSPoseRefiner plain;
    plain.init(&p, rig402);
    // The singular feature is accepted here, because with the correction off the whitening comes
    // from the focal lengths, (400 + 402) / 2 = 401, and not from the covariance.
    plain.addCorrespondence(singular, false, FrameId(kTime, 0));
    ASSERT_EQ(plain.camCorrespondences[0].size(), 1u);
    const auto& L = plain.camCorrespondences[0][0].meta().sqrtInformation;
    EXPECT_EQ(L(0, 0), 401.0f);
    EXPECT_EQ(L(1, 1), 401.0f);
    EXPECT_EQ(L(0, 1), 0.0f);
    EXPECT_FALSE(plain.camCorrespondences[0][0].meta().isTracked);
}

TEST(IRLSPoseRefiner, CountsInliersByCameraAndKindAndReportsFirstWeights) {
    Scene s;
    Lists l;
    for (int i = 0; i < 10; ++i) l.storage.push_back(s.feature(i, s.points[uint32_t(i)], true, i < 4));
    l.finish();
    // Of the six untracked points, 10 to 12 are seen in both cameras and 13 to 15 in camera 1
    // only.
    for (int i = 10; i < 16; ++i) l.untracked.push_back(s.feature(i, s.points[uint32_t(i)], i < 13, true));
    // The same id twice in camera 0: the second one 40 px off.
    l.untracked.push_back(s.feature(0, s.points[0], true, false, V2(40.0f, 0.0f)));
    ASSERT_TRUE(s.refiner.computeCorrespondences(l.tracked, l.untracked, 2, kTime));
    SE3Pose refined;
    ASSERT_TRUE(s.refiner.computeIRLSPose(s.input(V6()), refined, false, 0));
    PoseRefinerOutput out;
    out.pose = refined;
    ASSERT_TRUE(s.refiner.computePoseMeasurementCov(s.input(V6()), out));
    EXPECT_EQ(out.numInliersTrackedL, 10);
    EXPECT_EQ(out.numInliersTrackedR, 4);
    EXPECT_EQ(out.numInliersUntrackedL, 3);
    EXPECT_EQ(out.numInliersUntrackedR, 6);
    // Tracked 10 and 4, untracked 4 and 6. The fourth untracked one in camera 0 is the displaced
    // duplicate, which counts as a correspondence but not as an inlier.
    EXPECT_EQ(out.numCorrespondences, 10 + 4 + 4 + 6);
    // Id 0 has two correspondences in camera 0. The good weight of the tracked one must be
    // reported, not that of the displaced duplicate.
    EXPECT_GT(s.refiner.getWeightsForCamera(0).find(0)->second, 0.9f);
}

TEST(IRLSPoseRefiner, AOneCameraFrameDropsTheOtherCamerasOldCorrespondences) {
    Scene s;
    Lists l;
    trackFirst(s, 8, true, l);
    ASSERT_TRUE(s.refiner.computeCorrespondences(l.tracked, l.untracked, 2, kTime));
    EXPECT_EQ(s.refiner.camCorrespondences[1].size(), 8u);
    // The third argument is the number of cameras. Camera 0 must hold 8 afterwards and not 16, so
    // the lists are rebuilt rather than extended.
    ASSERT_TRUE(s.refiner.computeCorrespondences(l.tracked, l.untracked, 1, kTime));
    EXPECT_EQ(s.refiner.camCorrespondences[0].size(), 8u);
    EXPECT_EQ(s.refiner.camCorrespondences[1].size(), 0u);
}

TEST(IRLSPoseRefiner, PolishesAPoseFromIdAndPositionRecords) {
    Scene s;
    AR::Common::Vector<VIO::IDnPos> records;
    for (uint32_t i = 0; i < 12; ++i) {
        VIO::IDnPos r;
        r.pos3D = s.points[i];
        // Even records go to camera 0 and odd ones to camera 1, six each.
        r.camIdx = int(i % 2);
        r.pos2D = s.ideal(s.points[i], r.camIdx);
        records.push_back(r);
    }
    s.refiner.computeCorrespondences(records, 2u);
    EXPECT_EQ(s.refiner.camCorrespondences[0].size(), 6u);
    EXPECT_EQ(s.refiner.camCorrespondences[1].size(), 6u);
    // The records set no covariance or feature id, so the whitening is the focal length itself and
    // the id is -1.
    EXPECT_EQ(s.refiner.camCorrespondences[1][0].meta().sqrtInformation(0, 0), VIO::Testing::kFocal);
    EXPECT_EQ(s.refiner.camCorrespondences[1][0].meta().featureId, -1);
    V6 offset;
    offset[0] = 0.02f, offset[4] = 0.02f;
    SE3Pose refined;
    ASSERT_TRUE(s.refiner.computeIRLSPose(s.input(offset), refined, false, 0));
    EXPECT_LT(poseDistance(refined, s.bodyToWorld), 1e-3f);
}

TEST(IRLSPoseRefiner, ExportsItsInputInHexadecimalFloats) {
    Scene s;
    // A writable array, because mkdtemp replaces the six X characters in place.
    char dir[] = "/tmp/irlsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    PoseRefinerInput in;
    in.initialPose = SE3Pose(AR::Math::SO3<float>(), V3(1.0f, 2.0f, 3.0f));
    SE3Pose out;
    // There are no correspondences, so the refinement fails, yet the export must still be written.
    // The last argument, 7, becomes the number in the file name.
    EXPECT_FALSE(s.refiner.computeIRLSPose(in, out, true, 7));
    std::ifstream file("Output_0007.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    // The directory is restored before the contents are checked, so a failed assertion below does
    // not leave later tests in the temporary directory.
    ASSERT_EQ(chdir(cwd), 0);
    // The file has to go first, as rmdir removes only empty directories.
    std::remove((std::string(dir) + "/Output_0007.txt").c_str());
    rmdir(dir);
    // Counts, the pose (3 lines and a blank), two camera poses, no correspondence.
    ASSERT_EQ(lines.size(), 1u + 4u + 8u);
    EXPECT_EQ(lines[0], "2 0");
    // Each pose line is a row of the rotation followed by one translation component. Hexadecimal
    // floats are exact: 0x1.8p+1 is 1.5 * 2 = 3, the z translation.
    EXPECT_EQ(lines[1], "0x1p+0 0x0p+0 0x0p+0 0x1p+0");
    EXPECT_EQ(lines[2], "0x0p+0 0x1p+0 0x0p+0 0x1p+1");
    EXPECT_EQ(lines[3], "0x0p+0 0x0p+0 0x1p+0 0x1.8p+1");
    EXPECT_EQ(lines[4], "");
}

} // namespace
