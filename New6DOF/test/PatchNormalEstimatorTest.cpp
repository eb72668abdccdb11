/*
 * Tests the estimation of surface normals for patch features from several keyframe views. The
 * fixture renders a tilted plane from nine poses and builds features whose pixels are exact
 * projections of points on it, so the true normal is known. A job goes through setup, which picks
 * the features that are due and copies what it needs, then runAsync, which works on those inputs,
 * then finish, after which the descriptors carry the normal and its time. Further tests call the
 * view selection, the facing test and the scoring directly to reach their edge cases.
 */
#include "New6DOF/PatchNormalEstimator.h"

#include "New6DOF/PatchWarp.h"
#include "SceneFixture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;
using V3d = AR::Math::Vector<double, 3>;
using V2d = AR::Math::Vector<double, 2>;

// A plane tilted 30 degrees, seen by a reference keyframe and eight
// observing keyframes around it.
struct Normals : ::testing::Test {
    PlaneScene s;
    New6DOFParams params;
    // Must stay below params, which its initializer uses, because members are initialized in the
    // order of their declaration.
    MapComponent component{1, IMUParams<SFType>(), params};
    // Keyframe to world, the inverse of what Keyframe::pose_s holds.
    std::vector<PoseD> poses;
    V3d trueNormal;

    void SetUp() override {
        ASSERT_TRUE(s.build(2.0));
        const double a = 30.0 * M_PI / 180.0;
        // About (0.5, 0, -0.87): the negative z points back at the reference camera, which looks
        // along +z.
        trueNormal = V3d(std::sin(a), 0.0, -std::cos(a));
        s.smoothNormal = trueNormal;
        params.NCC.enabled = true;
        for (int k = 0; k < 9; ++k) {
            // Around the reference, each looking at the plane's centre.
            const double ang = 2 * M_PI * k / 8.0;
            // k = 1 .. 8 covers the ellipse in 45 degree steps without a repeat, and k % 3 varies
            // the distance to the plane by up to 0.2.
            const V3d t = k == 0 ? V3d(0, 0, 0) : V3d(0.7 * std::cos(ang), 0.5 * std::sin(ang), 0.1 * (k % 3));
            V3d d = V3d(0, 0, 2) - t;
            d = d * (1.0 / AR::Math::norm(d));
            // Axis and angle of the turn that takes the viewing axis (0, 0, 1) onto d. For k = 0
            // the two coincide and the cross product defines no axis, which is why that view takes
            // the identity.
            const V3d axis = AR::Math::cross(V3d(0, 0, 1), d);
            const double angle = std::acos(d(2));
            poses.push_back(k == 0 ? PoseD() : PoseD(axisAngle(axis(0), axis(1), axis(2) + 1e-12, angle), t));
            // The left views are rendered once for all tests (the poses never change).
            static std::vector<AR::CV::Image8> rendered;
            // Only the first SetUp of the process renders. Later ones find nine entries and reuse
            // them, so poses or a plane that differed between tests would be paired with stale
            // images.
            if (rendered.size() <= size_t(k))
                rendered.push_back(s.renderSmooth(poses.back(), 0, 1000 * (k + 1)));
            auto kf = std::make_shared<Keyframe>(1000 * (k + 1));
            kf->pose_s = toFloat(poses.back().inverse());
            VIO::CamImageMap images;
            images.addImage(&rendered[size_t(k)]);
            kf->imageData = ImageData::make(s.cameras, params, images);
            component.keyframes[kf->getTimeStamp()] = kf;
        }
        component.activeWindowSize = 0;
    }
    // Timestamps run from 1000 for k = 0 to 9000 for k = 8. The latter is the estimation time the
    // tests expect.
    KeyframePtr kf(int k) const { return component.keyframes.at(1000 * (k + 1)); }
    V2 project(int k, const V3d& X) const {
        const V3d q = poses[size_t(k)].inverse() * X;
        V2d pix;
        EXPECT_TRUE(s.rig[0].getIntrinsics().tryIdeal2pixel(V2d(q(0) / q(2), q(1) / q(2)), pix));
        return V2(float(pix(0)), float(pix(1)));
    }
    // A feature at reference pixel u, observed by keyframes 1 .. views.
    MapFeaturePtr feature(const V2d& u, int views) {
        const V3d X = s.intersect(poses[0], 0, u);
        PointWithSqrtInfo loc;
        loc.pix = V2(float(u(0)), float(u(1)));
        AR::Math::Vector<float, 2> ideal;
        s.cameras[0].getIntrinsics().tryPixel2ideal(loc.pix, ideal);
        loc.cam = ideal;
        loc.frameId.timestamp = 1000;
        loc.frameId.camId = s.cameras[0].getCamId();
        loc.sqrtInfo = AR::Math::Matrix22F(500, 0, 0, 500);
        auto desc = std::make_shared<NCCDescriptor>(loc, kf(0));
        // The count of features already anchored in the reference, plus one, gives ids 1, 2, 3 and
        // so on. They stay unique because each new feature is appended there before the next call.
        auto f = std::make_shared<MapFeature>(int64_t(kf(0)->anchoredMapFeatures.size()) + 1,
                                              V3(float(X(0)), float(X(1)), float(X(2))), desc);
        f->assign(*kf(0), loc, s.cameras);
        for (int k = 1; k <= views; ++k) {
            PointWithSqrtInfo o = loc;
            o.pix = project(k, X);
            o.frameId.timestamp = kf(k)->getTimeStamp();
            f->assign(*kf(k), o, s.cameras);
        }
        kf(0)->anchoredMapFeatures.push_back(f);
        return f;
    }
    static double angleDeg(const V3& a, const V3d& b) {
        const double c = (a(0) * b(0) + a(1) * b(1) + a(2) * b(2)) / double(AR::Math::norm(a)) / AR::Math::norm(b);
        // Rounding can push the cosine just past 1, where acos returns NaN, hence the clamp. A
        // zero vector a makes c NaN, which the clamp turns into -1 and so 180 degrees: a missing
        // estimate fails the 5 degree limit instead of slipping through.
        return std::acos(std::min(1.0, std::max(-1.0, c))) * 180.0 / M_PI;
    }
};

TEST_F(Normals, EstimatesTheTiltedPlaneAndBeatsTheDefault) {
    const MapFeaturePtr a = feature(V2d(300, 230), 8), b = feature(V2d(360, 260), 8);
    PatchNormalEstimator task(params, s.cameras);
    ASSERT_TRUE(task.setup(component));
    // The time of the newest keyframe, not of the newest observation handled so far.
    EXPECT_EQ(task.estimationTime, 9000);
    ASSERT_EQ(task.inputs.size(), 2u);
    task.runAsync();
    task.finish();
    for (const MapFeaturePtr& f : {a, b}) {
        const auto& d = static_cast<const NCCDescriptor&>(*f->getDescriptorPtr());
        EXPECT_LT(angleDeg(d.normal, trueNormal), 5.0) << d.normal(0) << " " << d.normal(2);
        EXPECT_EQ(d.normalTime, 9000);
    }
    const auto& in = task.inputs[0];
    std::vector<PatchNormalEstimator::ObsKFLocation> subset;
    ASSERT_TRUE(task.selectLocationSubset(in.views, subset));
    EXPECT_EQ(subset.size(), 8u);
    // The zero vector is what a descriptor keeps when no normal could be estimated, so an estimate
    // is only worth storing if it scores higher.
    EXPECT_GT(task.evaluateNormal(in, subset, in.normal), task.evaluateNormal(in, subset, V3(0, 0, 0)));
    // Estimated up to T: not again until new observations arrive.
    EXPECT_FALSE(task.setup(component));
}

TEST_F(Normals, AverageOneViewAndFailedClustering) {
    params.NormalEstimation.average = true;
    const MapFeaturePtr f = feature(V2d(320, 240), 8);
    PatchNormalEstimator task(params, s.cameras);
    ASSERT_TRUE(task.setup(component));
    task.runAsync();
    V3 mean(0, 0, 0);
    // In average mode the result is the normalized mean of the view directions. It is read from
    // inputs, where runAsync leaves it before finish is called.
    for (const auto& v : task.inputs[0].views) mean = mean + V3(v.direction.x, v.direction.y, v.direction.z);
    mean = mean * (1.0f / AR::Math::norm(mean));
    EXPECT_NEAR(AR::Math::norm(V3(task.inputs[0].normal - mean)), 0.0f, 1e-5f);

    params.NormalEstimation.average = false;
    // Lets a single new observation make a feature due. Otherwise the one-view feature below might
    // not be queued.
    params.NormalEstimation.numNewObs = 1;
    const MapFeaturePtr single = feature(V2d(250, 200), 1);
    PatchNormalEstimator one(params, s.cameras);
    ASSERT_TRUE(one.setup(component));
    LogCapture log(Logger::ERROR);
    one.runAsync();
    one.finish();
    const auto& d = static_cast<const NCCDescriptor&>(*single->getDescriptorPtr());
    // One view cannot settle a normal, so it stays zero, yet the time is still stamped. The
    // feature then counts as handled up to 9000 and is not tried again on the same observations.
    EXPECT_TRUE(d.normal == V3(0, 0, 0));
    EXPECT_EQ(d.normalTime, 9000);
    // Three views, two from one camera position: no three distinct seeds.
    std::vector<PatchNormalEstimator::ObsKFLocation> views(3), subset;
    views[0].position = {0, 0, 0};
    // Only 1 mm from the first position, which counts as the same place, so two distinct seeds are
    // left for three clusters.
    views[1].position = {0, 0, 0.001f};
    views[2].position = {1, 0, 0};
    // Set after the estimator was built and still effective, as the message about 3 clusters
    // shows.
    params.NormalEstimation.numKeyframesToSearch = 3;
    EXPECT_FALSE(one.selectLocationSubset(views, subset));
    EXPECT_TRUE(log.contains("Failed clustering 3 items into 3 clusters"));
    // No views at all (every observation in the reference keyframe or gone):
    // no subset, and no clustering failure to report.
    LogCapture quiet(Logger::ERROR);
    EXPECT_FALSE(one.selectLocationSubset({}, subset));
    EXPECT_TRUE(subset.empty());
    EXPECT_FALSE(quiet.contains("Failed clustering"));
}

TEST_F(Normals, FacingTestAndCandidateShortfall) {
    PatchNormalEstimator task(params, s.cameras);
    std::vector<PatchNormalEstimator::ObsKFLocation> views(2);
    views[0].direction = {0, 0, -1};
    views[1].direction = {0, 0, 1}; // opposite: nothing faces both
    // With no views there is nothing to face away from, so a normal passes.
    EXPECT_TRUE(task.isInFront({}, V3(1, 0, 0)));
    EXPECT_FALSE(task.isInFront(views, V3(0, 0, -1)));
    params.NormalEstimation.numNormalsToSearch = 2;
    std::vector<V3> candidates;
    LogCapture log(Logger::ERROR);
    // Two candidates are wanted, but whatever faces one view faces away from the other. The list
    // stays empty and the shortfall is logged.
    task.findNormalCandidates(V3(0, 0, 0), views, candidates);
    EXPECT_TRUE(candidates.empty());
    EXPECT_TRUE(log.contains("(int)newNormalCandidates.size() >= params.NormalEstimation.numNormalsToSearch"));
    // Scores without any scorable view are minus infinity.
    PatchNormalEstimator::PatchNormalInput empty;
    EXPECT_EQ(task.evaluateNormal(empty, views, V3(0, 0, -1)), -std::numeric_limits<float>::infinity());
}

TEST_F(Normals, OutsideNccModeNothingIsQueued) {
    feature(V2d(320, 240), 8);
    params.NCC.enabled = false;
    PatchNormalEstimator task(params, s.cameras);
    LogCapture log(Logger::ERROR);
    EXPECT_FALSE(task.setup(component));
    EXPECT_TRUE(log.contains("params.NCC.enabled"));
    // A component without keyframes has nothing to estimate, so setup refuses it even with NCC
    // switched on.
    MapComponent none{2, IMUParams<SFType>(), params};
    params.NCC.enabled = true;
    EXPECT_FALSE(task.setup(none));
}

// The tracking thread moves features and shrinks keyframe images while the
// mapper thread estimates from its copies.
TEST_F(Normals, AJobBesideAChangingMap) {
    std::vector<MapFeaturePtr> fs;
    for (int i = 0; i < 4; ++i) fs.push_back(feature(V2d(270 + 30 * i, 220 + 10 * i), 8));
    PatchNormalEstimator task(params, s.cameras);
    ASSERT_TRUE(task.setup(component));
    // Started only after setup has returned, because setup reads the live map and takes the copies
    // this thread works from.
    std::thread mapper([&] { task.runAsync(); });
    // Twenty steps of 0.1 mm move each feature 2 mm along x in total, while the job keeps the
    // locations it copied.
    for (int round = 0; round < 20; ++round)
        for (const MapFeaturePtr& f : fs) f->setLocation(f->getLocation_s(false) + V3(0.0001f, 0, 0));
    CamIdList keep;
    for (int k = 1; k <= 8; ++k) kf(k)->compress();
    // Drops the keyframe's own reference to its images. The job has to hold one itself for the
    // data to outlive this.
    kf(3)->imageData.reset();
    fs.back()->mutableTrajectory().clear();
    // finish reads what the mapper thread has written, so the thread must have ended first.
    mapper.join();
    task.finish();
    for (const MapFeaturePtr& f : fs)
        EXPECT_LT(angleDeg(static_cast<const NCCDescriptor&>(*f->getDescriptorPtr()).normal, trueNormal), 5.0);
}

} // namespace
