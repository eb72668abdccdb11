#include "AR/CV/CameraCalibration/OnlineCalibration.h"

#include "CalibrationTestScene.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace AR::CV;
using namespace AR::CV::Testing;
using AR::CV::CameraCalibration::OnlineCalibration;
using Engine = OnlineCalibration<float>;
using Rig = FullStereoCameraCalibration<float>;
using RigPtr = std::shared_ptr<Rig>;

bool hasLine(const AR::Common::Testing::LogCapture& log, const std::string& text) {
    for (const std::string& line : log.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A two-camera stereo rig: a primary camera at the reference and a second one
// 0.1 to its right, turned slightly.
struct RigParams {
    float fx = 410, cx = 321, cy = 238, k1 = -0.1f;
    SE3F secondExtrinsics = makePose(-0.1f, 0, 0, 0, 0.02f, 0);
    DistortionModel model = RADIAL_3_PARAMETERS;
    float p1 = 0, p2 = 0; // tangential: the automatic-differentiation path
};

RigPtr makeRig(const RigParams& p) {
    auto rig = std::make_shared<Rig>(CalibrationInfo(CalibrationInfo::UNIT_TEST));
    const char* names[] = {"cam0", "cam1"};
    for (int i = 0; i < 2; ++i) {
        const bool linear = p.model == LINEAR;
        const ModelCase model{"rig", p.model, {linear ? 0.f : p.k1, linear ? 0.f : 0.02f, 0, 0, 0, 0}};
        CamModel::CameraModel<float> m = makeModel(model, p.fx, p.fx);
        m.mPrincipalPoint = {p.cx, p.cy};
        m.mTangentialCoeffs = {p.p1, p.p2};
        FullCamera<float> camera;
        testing::internal::CaptureStdout();
        const bool ok = camera.init(m, i == 0 ? SE3F() : p.secondExtrinsics, CamImageId(names[i]), false, 0.f,
                                    CaptureDetails{}, 0.0);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
        rig->push_back(camera);
    }
    return rig;
}

// Map points seen by both cameras from a few keyframe poses of the primary
// camera; the measurements are the exact projections through `truth`.
struct Scene {
    std::vector<V3> points;
    std::vector<SE3F> poses;
    struct Obs {
        size_t point, pose;
        V2 pixel;
        CamImageId camId;
    };
    std::vector<Obs> observations;

    // noise: the standard deviation in pixels of each measurement's error.
    Scene(const Rig& truth, size_t numPoints, unsigned seed, float noise = 0.f, int numPoses = 6) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> error(0.f, noise > 0.f ? noise : 1.f);
        points = makePoints(numPoints, seed);
        for (int k = 0; k < numPoses; ++k)
            poses.push_back(makePose(0.15f * float(k) - 0.4f, 0.05f * float(k % 3), 0.1f * float(k % 2),
                                     0.02f * float(k % 3), 0.06f * float(k) - 0.15f, 0.01f * float(k)));
        for (size_t k = 0; k < poses.size(); ++k)
            for (size_t i = 0; i < points.size(); ++i)
                for (uint32_t c = 0; c < truth.size(); ++c) {
                    const V3 q = truth[c].getCamReferenceToLocal() * (poses[k] * points[i]);
                    if (!(q[2] > 0.5f)) continue;
                    V2 pixel;
                    if (!truth[c].getIntrinsics().tryIdeal2pixel(V2(q[0] / q[2], q[1] / q[2]), pixel)) continue;
                    if (pixel[0] < 0 || pixel[0] > 640 || pixel[1] < 0 || pixel[1] > 480) continue;
                    if (noise > 0.f) {
                        // A draw per statement, y first, so every compiler makes the same noise.
                        const float dy = error(rng);
                        const float dx = error(rng);
                        pixel += V2(dx, dy);
                    }
                    observations.push_back({i, k, pixel, truth[c].getCamId()});
                }
    }

    void addTo(Engine& engine, bool forValidation) const {
        for (const Obs& o : observations)
            engine.addObservation(points[o.point], poses[o.pose], o.pixel, o.camId, forValidation);
    }
};

// The task's own settings: one round of intrinsics and extrinsics with every
// intrinsic freed and the baseline held.
Engine::Config taskConfig() {
    Engine::Config cfg;
    Engine::OneOptimizationConfig round;
    round.maxIterations = 10;
    cfg.optimizationRounds.push_back(round);
    cfg.fixedLengthExtrinsics = true;
    cfg.intrinsicParamSet.numDistortionParams = 1000;
    cfg.intrinsicParamSet.focalLength = true;
    cfg.intrinsicParamSet.principalPoint = true;
    cfg.intrinsicParamSet.tangential = true;
    return cfg;
}

RigParams perturbed() {
    RigParams p;
    p.fx = 404;
    p.cx = 324;
    p.cy = 235;
    p.k1 = -0.09f;
    p.secondExtrinsics = makePose(-0.1f, 0, 0, 0.004f, 0.017f, -0.003f);
    return p;
}

void prepare(Engine& engine, const RigPtr& rig) {
    engine.calibration = rig;
    engine.optData.setupMemory(*rig, engine.getConfig());
    engine.valData.setupMemory(*rig, engine.getConfig());
}

// From a perturbed rig the engine finds the true intrinsics and extrinsics.
TEST(OnlineCalibrationEngine, RecoversThePerturbedRig) {
    AR::Common::Testing::LogCapture log(AR::Common::Logger::WARNING);
    const RigPtr truth = makeRig(RigParams());
    const Scene scene(*truth, 150, 7);
    const RigPtr start = makeRig(perturbed());
    Engine engine(taskConfig());
    scene.addTo(engine, false);
    prepare(engine, start);
    const float before = engine.optData.calcReprojErr("Before", *start);
    const RigPtr result = engine.optimize();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2u);
    EXPECT_GT(before, 1.0f);
    EXPECT_LT(engine.optData.calcReprojErr("after", *result), 0.05f);
    EXPECT_EQ(result->getInfo().getOrigin(), CalibrationInfo::ONLINE_CALIBRATION);
    EXPECT_EQ(result->getInfo().getVersion(), 1);
    for (uint32_t c = 0; c < 2; ++c) {
        const CamModel::CameraModel<float>& m = (*result)[c].getIntrinsics().getCamModel();
        EXPECT_EQ((*result)[c].getCamId(), (*truth)[c].getCamId());
        EXPECT_NEAR(m.mFocalLength[0], 410.f, 1.0f) << c;
        EXPECT_NEAR(m.mFocalLength[1], 410.f, 1.0f) << c;
        EXPECT_NEAR(m.mPrincipalPoint[0], 321.f, 1.0f) << c;
        EXPECT_NEAR(m.mPrincipalPoint[1], 238.f, 1.0f) << c;
        EXPECT_NEAR(m.mRadialCoeffs[0], -0.1f, 0.005f) << c;
    }
    const SE3F& e = (*result)[1].getCamReferenceToLocal();
    const SE3F& t = truth->at(1).getCamReferenceToLocal();
    EXPECT_NEAR(AR::Math::length(e.translation()), 0.1f, 1e-5f); // the baseline is held
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(e.rotation().matrix()(i, j), t.rotation().matrix()(i, j), 1e-3f);
    // The first camera stays the reference.
    const SE3F& e0 = (*result)[0].getCamReferenceToLocal();
    EXPECT_EQ(AR::Math::length(e0.translation()), 0.f);
    EXPECT_EQ(engine.stats.numRuns, 1);
    EXPECT_EQ(engine.stats.numImprovements, 1);
    // The input rig is only read.
    EXPECT_EQ(start->at(0).getIntrinsics().getCamModel().mFocalLength[0], 404.f);
}

// A later round starts from what the round before left: a round with fixed
// intrinsics and priors anchored at its start keeps the solution.
TEST(OnlineCalibrationEngine, LaterRoundsStartFromTheEarlierSolution) {
    AR::Common::Testing::LogCapture log(AR::Common::Logger::WARNING);
    const RigPtr truth = makeRig(RigParams());
    const Scene scene(*truth, 150, 7);
    const RigPtr start = makeRig(perturbed());
    Engine::Config cfg = taskConfig();
    cfg.fixedLengthExtrinsics = false;
    Engine::OneOptimizationConfig held;
    held.optimizeIntrinsics = false;
    held.useExtrinsicsPrior = true;
    held.useIntrinsicsPrior = true;
    cfg.optimizationRounds.push_back(held);
    Engine engine(cfg);
    scene.addTo(engine, false);
    prepare(engine, start);
    const RigPtr result = engine.optimize();
    ASSERT_TRUE(result);
    EXPECT_LT(engine.optData.calcReprojErr("after", *result), 0.05f);
    EXPECT_NEAR((*result)[1].getIntrinsics().getCamModel().mFocalLength[0], 410.f, 1.0f);
    const SE3F& e = (*result)[1].getCamReferenceToLocal();
    EXPECT_NEAR(e.translation()[0], -0.1f, 2e-3f);
    EXPECT_NEAR(e.translation()[1], 0.f, 2e-3f);
    EXPECT_NEAR(e.translation()[2], 0.f, 2e-3f);
}

// Every round that frees intrinsics gets all its constraints, not only the first.
TEST(OnlineCalibrationEngine, EveryIntrinsicsRoundGetsItsConstraints) {
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    const RigPtr truth = makeRig(RigParams());
    const Scene scene(*truth, 40, 5);
    Engine::Config cfg = taskConfig();
    // Two cameras share the set's observations: three rounds pass one reservation.
    cfg.optimizationRounds.push_back(cfg.optimizationRounds[0]);
    cfg.optimizationRounds.push_back(cfg.optimizationRounds[0]);
    Engine engine(cfg);
    scene.addTo(engine, false);
    prepare(engine, makeRig(perturbed()));
    ASSERT_TRUE(engine.optimize());
    const std::string added = "Added " + std::to_string(scene.observations.size()) + "/" +
                              std::to_string(scene.observations.size()) + " constraints to optimization.";
    size_t rounds = 0;
    for (const std::string& line : log.lines())
        if (line.find(added) != std::string::npos) ++rounds;
    // The three rounds, then the check's six, which hold the intrinsics: the
    // candidate's refit, the rig in use's settling, its three rounds and refit.
    EXPECT_EQ(rounds, 9u);
}

// The solver factors the map points out first. The cameras come out as with
// the points registered after the cameras and poses, and the factor holds a
// fixed number of elements per observation where the other order holds one
// per pair of points.
TEST(OnlineCalibrationEngine, PointsFirstOrderGivesTheSameCameras) {
    struct Case {
        const char* name;
        DistortionModel model;
        float p1, p2;
    };
    // Linear intrinsics have a point's dimension: an order by dimension alone
    // would put them ahead of the points.
    const Case cases[] = {{"radial (analytic)", RADIAL_3_PARAMETERS, 0, 0},
                          {"linear", LINEAR, 0, 0},
                          {"tangential (automatic differentiation)", RADIAL_2_PARAMETERS, 0.002f, -0.001f}};
    AR::Common::Testing::LogCapture log(AR::Common::Logger::WARNING);
    for (const Case& c : cases) {
        RigParams truthParams, startParams = perturbed();
        truthParams.model = startParams.model = c.model;
        truthParams.p1 = startParams.p1 = c.p1;
        truthParams.p2 = startParams.p2 = c.p2;
        const RigPtr truth = makeRig(truthParams);
        const RigPtr start = makeRig(startParams);
        RigPtr results[2];
        size_t factorElements[2][2] = {};
        for (int order = 0; order < 2; ++order) {
            const size_t sizes[2] = {30, 120};
            for (int size = 0; size < 2; ++size) {
                const Scene scene(*truth, sizes[size], 7);
                // Both orders run to convergence: the order of the points
                // last loses more to float rounding on the way.
                Engine::Config cfg = taskConfig();
                cfg.optimizationRounds[0].maxIterations = 30;
                Engine engine(cfg);
                engine.optData.pointsFirst = order == 1;
                scene.addTo(engine, false);
                prepare(engine, start);
                const RigPtr result = engine.optimize();
                ASSERT_TRUE(result) << c.name;
                factorElements[order][size] = engine.optData.lastSolverResult.fillStats.factorFill.filledElements;
                if (size == 1) results[order] = result;
            }
        }
        for (uint32_t cam = 0; cam < 2; ++cam) {
            const CamModel::CameraModel<float>& a = (*results[0])[cam].getIntrinsics().getCamModel();
            const CamModel::CameraModel<float>& b = (*results[1])[cam].getIntrinsics().getCamModel();
            for (int i = 0; i < 2; ++i) {
                EXPECT_NEAR(b.mFocalLength[i], a.mFocalLength[i], 1e-4f * a.mFocalLength[i]) << c.name << cam;
                EXPECT_NEAR(b.mPrincipalPoint[i], a.mPrincipalPoint[i], 1e-4f * a.mPrincipalPoint[i]) << c.name << cam;
            }
            // The distortion by what it does: the same pixels across the image
            // to 1e-4 of the focal length.
            for (float x = -0.7f; x <= 0.71f; x += 0.35f)
                for (float y = -0.5f; y <= 0.51f; y += 0.25f) {
                    V2 pa, pb;
                    ASSERT_TRUE((*results[0])[cam].getIntrinsics().tryIdeal2pixel(V2(x, y), pa)) << c.name;
                    ASSERT_TRUE((*results[1])[cam].getIntrinsics().tryIdeal2pixel(V2(x, y), pb)) << c.name;
                    EXPECT_LT(AR::Math::length(V2(pb[0] - pa[0], pb[1] - pa[1])), 1e-4f * a.mFocalLength[0])
                        << c.name << cam << " at " << x << ", " << y;
                }
            const SE3F& ea = (*results[0])[cam].getCamReferenceToLocal();
            const SE3F& eb = (*results[1])[cam].getCamReferenceToLocal();
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(eb.translation()[i], ea.translation()[i], 1e-5f) << c.name << cam;
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(eb.rotation().matrix()(i, j), ea.rotation().matrix()(i, j), 1e-5f) << c.name << cam;
            }
        }
        // Four times the points: about four times the factor with the points
        // first, about sixteen times with them last.
        const double pointsLast = double(factorElements[0][1]) / double(factorElements[0][0]);
        const double pointsFirst = double(factorElements[1][1]) / double(factorElements[1][0]);
        EXPECT_GT(pointsLast, 10.0) << c.name;
        EXPECT_LT(pointsFirst, 5.0) << c.name;
    }
}

// Validation hands a result back only when the held-out observations are not
// reprojected worse than under the old rig.
TEST(OnlineCalibrationEngine, ValidationRefusesAWorseRig) {
    struct Case {
        const char* name;
        bool validationFromTruth;
        bool expectResult;
    };
    const Case cases[] = {{"held-out views agree with the refined rig", true, true},
                          {"held-out views agree with the old rig", false, false}};
    const RigPtr truth = makeRig(RigParams());
    const RigPtr start = makeRig(perturbed());
    const Scene optScene(*truth, 120, 3);
    for (const Case& c : cases) {
        AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
        const Scene valScene(c.validationFromTruth ? *truth : *start, 60, 11);
        Engine engine(taskConfig());
        optScene.addTo(engine, false);
        valScene.addTo(engine, true);
        prepare(engine, start);
        const RigPtr result = engine.optimize();
        EXPECT_EQ(bool(result), c.expectResult) << c.name;
        EXPECT_TRUE(hasLine(log, "VALIDATION Original median RE")) << c.name;
        EXPECT_EQ(hasLine(log, "No improvement from online calibration"), !c.expectResult) << c.name;
        EXPECT_EQ(engine.stats.numRuns, 1) << c.name;
        EXPECT_EQ(engine.stats.numImprovements, c.expectResult ? 1 : 0) << c.name;
        EXPECT_EQ(engine.runCount, 1u) << c.name;
    }
}

// Without held-out observations a new rig is checked on the optimisation set:
// each rig held while the poses and points refit, the new one no worse than
// the one in use. A run logs the check with the optimisation set's count.
TEST(OnlineCalibrationEngine, TheOptimisationSetRefusesAWorseRig) {
    struct Case {
        const char* name;
        bool inUseIsTruth; // else the candidate is
        bool accepted;
    };
    const Case cases[] = {{"the rig in use fits, the candidate is off", true, false},
                          {"the candidate fits, the rig in use is off", false, true}};
    const RigPtr truth = makeRig(RigParams());
    const RigPtr off = makeRig(perturbed());
    const Scene scene(*truth, 80, 3);
    for (const Case& c : cases) {
        AR::Common::Testing::LogCapture log(AR::Common::Logger::WARNING);
        Engine engine(taskConfig());
        scene.addTo(engine, false);
        prepare(engine, c.inUseIsTruth ? truth : off);
        const Engine::Validation v = engine.validate(c.inUseIsTruth ? *off : *truth);
        const float fits = c.accepted ? v.newMedian : v.oldMedian;
        const float misfits = c.accepted ? v.oldMedian : v.newMedian;
        EXPECT_LT(fits, 0.01f) << c.name;
        EXPECT_GT(misfits, 0.5f) << c.name;
    }
    AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
    Engine engine(taskConfig());
    scene.addTo(engine, false);
    prepare(engine, off);
    const RigPtr result = engine.optimize();
    ASSERT_TRUE(result);
    EXPECT_TRUE(hasLine(log, "#Obs: " + std::to_string(scene.observations.size()) + " 0 OC:"));
    EXPECT_FALSE(hasLine(log, "No improvement from online calibration"));
    // The copies end as the new rig's refit left them.
    EXPECT_LT(engine.optData.calcReprojErr("after", *result), 0.01f);
}

// The medians of the check in a VALIDATION line; false without one.
bool checkedMedians(const AR::Common::Testing::LogCapture& log, float& oldMedian, float& newMedian) {
    for (const std::string& line : log.lines()) {
        const size_t at = line.find("VALIDATION Original median RE: ");
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "VALIDATION Original median RE: %f pixels; new median RE: %f", &oldMedian,
                        &newMedian) == 2)
            return true;
    }
    return false;
}

// With pixel noise a run from the right rig still lowers the median of the
// observations it was fitted to, by fitting their noise; that is no
// correction and is dropped. A focal length 2 % long is one, and is taken,
// and so is one only 0.73 % long, which gains 0.8 % of the median.
TEST(OnlineCalibrationEngine, NoiseIsNoCorrection) {
    struct Case {
        const char* name;
        float focalInUse;
        bool accepted;
    };
    const Case cases[] = {{"the rig in use is right", 410.f, false},
                          {"its focal length is 2 % long", 418.2f, true},
                          {"its focal length is 0.73 % long", 413.f, true}};
    const RigPtr truth = makeRig(RigParams());
    // 0.3 px of noise over twelve views (the median a 12 s map has): the right
    // rig's candidate gains 0.03 % of the median, the one from a focal length
    // 2 % long 3 %.
    const Scene scene(*truth, 150, 8, 0.3f, 12);
    for (const Case& c : cases) {
        RigParams inUse;
        inUse.fx = c.focalInUse;
        const RigPtr start = makeRig(inUse);
        AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
        Engine engine(taskConfig());
        scene.addTo(engine, false);
        prepare(engine, start);
        const RigPtr result = engine.optimize();
        float oldMedian = 0.f, newMedian = 0.f;
        ASSERT_TRUE(checkedMedians(log, oldMedian, newMedian)) << c.name;
        // Both candidates fit their observations better than the rig in use.
        EXPECT_LT(newMedian, oldMedian) << c.name;
        EXPECT_EQ(bool(result), c.accepted) << c.name << ": medians " << oldMedian << " " << newMedian;
        EXPECT_EQ(hasLine(log, "No improvement from online calibration"), !c.accepted) << c.name;
        if (!result) continue;
        for (uint32_t i = 0; i < 2; ++i)
            EXPECT_NEAR((*result)[i].getIntrinsics().getCamModel().mFocalLength[0], 410.f, 410.f * 0.003f)
                << c.name << " " << i;
    }
}

// The fit of a map of few keyframe poses lands where the map's noise puts it:
// on six poses, with 0.3 px of noise, 0.27 % short in focal length from the
// right rig and from one 2 % long alike, for a gain of 1.4 % of the median
// from the right rig. So on fewer poses than the settled count only a larger
// gain is taken; on twelve the fit lands within 0.05 % and a rig 0.73 % long
// is corrected for its 0.8 %.
TEST(OnlineCalibrationEngine, OnFewPosesOnlyALargeGainIsACorrection) {
    struct Case {
        const char* name;
        int poses;
        float focalInUse;
        bool accepted;
    };
    const Case cases[] = {{"six poses, the rig in use is right", 6, 410.f, false},
                          {"six poses, its focal length is 2 % long", 6, 418.2f, true},
                          {"twelve poses, the rig in use is right", 12, 410.f, false},
                          {"twelve poses, its focal length is 0.73 % long", 12, 413.f, true}};
    const RigPtr truth = makeRig(RigParams());
    for (const Case& c : cases) {
        const Scene scene(*truth, 150, 8, 0.3f, c.poses);
        RigParams inUse;
        inUse.fx = c.focalInUse;
        AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
        Engine::Config cfg = taskConfig();
        cfg.settledNumPoses = 12;
        Engine engine(cfg);
        scene.addTo(engine, false);
        prepare(engine, makeRig(inUse));
        const RigPtr result = engine.optimize();
        float oldMedian = 0.f, newMedian = 0.f;
        ASSERT_TRUE(checkedMedians(log, oldMedian, newMedian)) << c.name;
        EXPECT_LT(newMedian, oldMedian) << c.name;
        EXPECT_EQ(bool(result), c.accepted) << c.name << ": medians " << oldMedian << " " << newMedian;
        if (!result) continue;
        for (uint32_t i = 0; i < 2; ++i)
            EXPECT_NEAR((*result)[i].getIntrinsics().getCamModel().mFocalLength[0], 410.f, 410.f * 0.004f)
                << c.name << " " << i;
    }
}

// A map whose points had not settled (3 cm from where the measurements put
// them, a few pixels) holds observations beyond the first round's robust
// weight, which a fit under it leaves where they are. The rig in use is
// judged from those poses and points settled under a wide weight, so a
// candidate that happened to bring some of them back in does not beat it
// (before: 70 % of the median, a right rig's focal length moved 0.6 %).
TEST(OnlineCalibrationEngine, AMapThatHadNotSettledCountsNotAgainstTheRigInUse) {
    const RigPtr truth = makeRig(RigParams());
    const Scene scene(*truth, 150, 8, 0.3f, 6);
    std::mt19937 rng(5);
    std::normal_distribution<float> offset(0.f, 0.03f);
    std::vector<V3> unsettled = scene.points;
    for (V3& p : unsettled) {
        // A draw per statement, z first, so every compiler makes the same offsets.
        const float dz = offset(rng);
        const float dy = offset(rng);
        const float dx = offset(rng);
        p += V3(dx, dy, dz);
    }
    AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
    Engine::Config cfg = taskConfig();
    cfg.settledNumPoses = 12;
    Engine engine(cfg);
    for (const Scene::Obs& o : scene.observations)
        engine.addObservation(unsettled[o.point], scene.poses[o.pose], o.pixel, o.camId, false);
    prepare(engine, truth);
    EXPECT_GT(engine.optData.calcReprojErr("unsettled", *truth), 2.f);
    const RigPtr result = engine.optimize();
    float oldMedian = 0.f, newMedian = 0.f;
    ASSERT_TRUE(checkedMedians(log, oldMedian, newMedian));
    EXPECT_FALSE(result) << "medians " << oldMedian << " " << newMedian;
    // The rig in use was judged from settled poses and points.
    EXPECT_LT(oldMedian, 0.5f);
}

// Runs that cannot produce a calibration hand back none and count nothing.
TEST(OnlineCalibrationEngine, RefusesWithoutCalibrationOrObservations) {
    AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
    const RigPtr truth = makeRig(RigParams());
    {
        Engine engine(taskConfig());
        Scene(*truth, 20, 5).addTo(engine, false);
        EXPECT_FALSE(engine.optimize());
        EXPECT_EQ(engine.runCount, 0u);
        EXPECT_EQ(engine.stats.numRuns, 0);
    }
    EXPECT_TRUE(hasLine(log, "Online calibration ran 0 times; improvement 0 times (0.00 percent)"));
    {
        Engine engine(taskConfig());
        prepare(engine, truth);
        EXPECT_FALSE(engine.optimize());
        EXPECT_TRUE(hasLine(log, "Online calibration without observations"));
        EXPECT_EQ(engine.stats.numRuns, 0);
    }
    {
        // Every point behind the cameras: no error can be measured.
        Engine engine(taskConfig());
        const V3 behind(0.f, 0.f, -3.f);
        const SE3F pose;
        for (int i = 0; i < 8; ++i) engine.addObservation(behind, pose, V2(300.f, 200.f), CamImageId("cam1"), false);
        prepare(engine, truth);
        EXPECT_FALSE(engine.optimize());
        EXPECT_TRUE(hasLine(log, "Zero point of 8 in front of camera"));
    }
}

// Median and 90th percentile of the pixel errors, from hand-placed
// measurements on a pinhole camera.
TEST(OnlineCalibrationStatistics, MedianAndPercentileOfTheErrors) {
    struct Case {
        const char* name;
        std::vector<float> errors; // pixels, along x
        float nearDepth;           // of one extra observation; not counted below 0.01
        float median, percentile;
    };
    const Case cases[] = {
        {"four errors", {1, 2, 3, 4}, 0.f, std::sqrt((9.f + 4.f) / 2.f), 4.f},
        {"one error", {2.5f}, 0.f, 2.5f, 2.5f},
        {"a point 0.005 in front is not counted", {1, 3, 2}, 0.005f, 2.f, 3.f},
    };
    auto rig = std::make_shared<Rig>(CalibrationInfo(CalibrationInfo::UNIT_TEST));
    FullCamera<float> camera;
    const CamModel::CameraModel<float> pinhole = makeModel(modelCases()[0], 400, 400);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(camera.init(pinhole, SE3F(), CamImageId("cam0"), false, 0.f,
                            CaptureDetails{}, 0.0));
    testing::internal::GetCapturedStdout();
    rig->push_back(camera);
    const SE3F pose;
    for (const Case& c : cases) {
        AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
        std::vector<V3> points(c.errors.size() + 1, V3(0.f, 0.f, 2.f));
        Engine engine(taskConfig());
        for (size_t i = 0; i < c.errors.size(); ++i)
            engine.addObservation(points[i], pose, V2(321.f + c.errors[i], 238.f), CamImageId("cam0"), false);
        if (c.nearDepth > 0) {
            points.back() = V3(0.f, 0.f, c.nearDepth);
            engine.addObservation(points.back(), pose, V2(321.f, 238.f), CamImageId("cam0"), false);
        }
        engine.optData.setupMemory(*rig, engine.getConfig());
        EXPECT_NEAR(engine.optData.calcReprojErr("check", *rig), c.median, 1e-4f) << c.name;
        const size_t counted = c.errors.size();
        const std::string summary = "check: " + std::to_string(counted) + "/" +
                                    std::to_string(engine.optData.observations.size()) + " points in front";
        EXPECT_TRUE(hasLine(log, summary)) << c.name;
        EXPECT_TRUE(hasLine(log, "90th percentile " + std::to_string(c.percentile))) << c.name;
    }
}

// With debug output every run saves its rig under "calibration" and prints
// its statistics line; the first run also prints the header and the input.
TEST(OnlineCalibrationEngine, DebugOutputLinesAndFiles) {
    AR::Common::Testing::TempDir dir;
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof(old)));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        const RigPtr truth = makeRig(RigParams());
        const RigPtr start = makeRig(perturbed());
        const Scene scene(*truth, 60, 9);
        Engine::Config cfg = taskConfig();
        cfg.writeDebugOutput = true;
        Engine engine(cfg);
        struct stat info;
        EXPECT_EQ(stat("calibration", &info), 0);
        std::vector<std::string> runs;
        for (int run = 0; run < 2; ++run) {
            engine.optData.clear();
            scene.addTo(engine, false);
            prepare(engine, start);
            testing::internal::CaptureStdout();
            EXPECT_TRUE(engine.optimize());
            runs.push_back(testing::internal::GetCapturedStdout());
        }
        auto statLines = [](const std::string& out) {
            std::vector<std::string> lines;
            size_t at = 0;
            while ((at = out.find("AUTO_CAMERA_CALIBRATION\t", at)) != std::string::npos) {
                const size_t end = out.find('\n', at);
                lines.push_back(out.substr(at, end - at));
                at = end;
            }
            return lines;
        };
        const std::vector<std::string> first = statLines(runs[0]), second = statLines(runs[1]);
        ASSERT_EQ(first.size(), 3u);
        EXPECT_EQ(second.size(), 1u);
        EXPECT_EQ(first[0], "AUTO_CAMERA_CALIBRATION\t#meas\tmedianRE\tfl0\tpp0\tpp1\trd0\trd1\trd2\ttranslation0\t"
                            "translation1\ttranslation2\trotation0\trotation1\trotation2\tfl0\tpp0\tpp1\trd0\trd1\trd2\t");
        const std::string count = std::to_string(scene.observations.size());
        EXPECT_EQ(first[1].rfind("AUTO_CAMERA_CALIBRATION\t" + count + "\t0\t404\t324\t235\t", 0), 0u) << first[1];
        EXPECT_EQ(second[0].rfind("AUTO_CAMERA_CALIBRATION\t" + count + "\t", 0), 0u);
        EXPECT_EQ(stat("calibration/1.xml", &info), 0);
        EXPECT_EQ(stat("calibration/2.xml", &info), 0);
        EXPECT_EQ(engine.runCount, 2u);
    }
    ASSERT_EQ(chdir(old), 0);
}

} // namespace
