/*
 * Checks the ICP that aligns one keyframe's depth image with another keyframe's ICP points, and
 * the acceptance tests applied to its result. An estimate first checks its input, then sets up the
 * camera, depth views and weight function, refines the pose from a given start and finally gates
 * it by RMSE, coverage, inlier ratio and condition number. The gates, the coverage count, the
 * condition number and the weight choice are also called on their own with hand-made input. For
 * that, the coverage test fills the shared constraint member directly, as an estimate otherwise
 * would.
 */
#include "SLAM/Mapper/SFMD_Helpers.h"

#include "../../../Common/test/LogCapture.h"
#include "ICPMapScene.h"

#include "SLAM/Config.h"

#include "AR/CV/Camera/CameraUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::SFMD_Helpers::ICPPoseEstimator;
using AR::Math::SE3;

// A view into a corner of the box, where three walls balance the normals.
SE3<double> cornerView() {
    // Tilted about x, then turned about the vertical, and placed in the world. The result is
    // inverted since the scene takes poses as world to camera.
    const SE3<double> cameraToWorld(AR::Math::SO3<double>::exp(AR::Math::Vector<double, 3>(0, 0.5, 0)) *
                                        AR::Math::SO3<double>::exp(AR::Math::Vector<double, 3>(-0.35, 0, 0)),
                                    AR::Math::Vector<double, 3>(-0.3, -0.3, 0));
    return cameraToWorld.inverse();
}

// The reference keyframe in the corner view, the depth camera truly moved from it by offset.
struct Estimate : ICPMapScene {
    ICPPoseEstimator estimator{config};
    // These plain pointers stay valid while more keyframes are added, because the scene's list
    // holds shared pointers and not the keyframes themselves.
    SourceKeyframe* reference;
    SourceKeyframe* depth;
    Estimate(const SE3<double>& offset, bool millimetres) {
        reference = &add(cornerView(), nullptr, millimetres);
        // The offset is applied on the left, in the reference camera's frame, so the pose to be
        // found is offset * cornerView().
        depth = &add(offset * cornerView(), nullptr, millimetres);
    }
    // The reference keyframe supplies the points and its inverse pose, which takes them from its
    // camera to the world. The other keyframe supplies only its depth image; its true pose is
    // never passed in.
    bool run(const Pose& start) {
        return estimator.estimateTransformation(map->getCamera(0), reference->getICPFeatures(),
                                                reference->getInversePose(), reference->getId(),
                                                *depth->getDepthImage(), start);
    }
};

TEST(ICPPoseEstimator, FindsAKnownOffsetFromBothDepthFormats) {
    const SE3<double> truth = AR::CV::Testing::poseFromTwist(0.04, -0.02, 0.03, 0.02, -0.015, 0.01);
    for (bool millimetres : {true, false}) {
        Estimate e(truth, millimetres);
        // The start is the reference keyframe's pose, so the whole offset has to be found by the
        // refinement.
        ASSERT_TRUE(e.run(e.reference->getPose())) << millimetres;
        // Millimetre depths are rounded by up to half a millimetre, so their tolerance is ten
        // times that of float metres.
        EXPECT_LT(poseDifference(e.estimator.poseRefiner.pose, Pose(truth * cornerView())), millimetres ? 2e-3f : 2e-4f);
        EXPECT_LE(e.estimator.figures.rmse, e.estimator.maxRMSE);
        EXPECT_GE(e.estimator.figures.coverage, 0.3f);
        EXPECT_GE(e.estimator.figures.inlierRatio, 0.3f);
        EXPECT_LE(e.estimator.figures.conditionNumber, 5.f);
        EXPECT_EQ(e.estimator.constraint.keyframeId.getUniqueId(), e.reference->getId().getUniqueId());
        // The camera was scaled to the depth image.
        EXPECT_EQ(e.estimator.constraint.camera->getSize()[0], float(e.params.width));
    }
}

TEST(ICPPoseEstimator, TheLibraryPathFindsTheSamePose) {
    const SE3<double> truth = AR::CV::Testing::poseFromTwist(0.02, 0.01, -0.03, 0.0, 0.02, -0.01);
    Estimate plain(truth, true), library(truth, true);
    library.estimator.useRapvis = true;
    ASSERT_TRUE(plain.run(plain.reference->getPose()));
    ASSERT_TRUE(library.run(library.reference->getPose()));
    // Both paths must agree to the last bit, not merely within a tolerance.
    EXPECT_TRUE(bitIdentical(plain.estimator.poseRefiner.pose, library.estimator.poseRefiner.pose));
}

// The gate tests below use values that lie just on either side of these defaults, so a changed
// default shows up here first.
TEST(ICPPoseEstimator, DefaultsFromTheConfiguration) {
    Config_Vesk config;
    ICPPoseEstimator e(config);
    EXPECT_NEAR(e.maxRMSE, 0.01235f, 1e-5f);
    EXPECT_NEAR(e.maxDistance, 0.14f, 1e-6f);
    EXPECT_EQ(e.minCoverage, 0.3f);
    EXPECT_EQ(e.minInlierRatio, 0.3f);
    EXPECT_EQ(e.maxConditionNumber, 5.f);
    EXPECT_FALSE(e.useRapvis);
    EXPECT_EQ(e.weightFunctionType, 1);
}

TEST(ICPPoseEstimator, TheGates) {
    Config_Vesk config;
    const ICPPoseEstimator e(config);
    // The limits themselves pass: 300 of 1000 rounds to the same float as 0.3, and a condition of
    // exactly 5 is accepted. Coverage of 39 cells is 39 / 192 = 0.203, below 0.3. A NaN compares
    // false with everything, so a gate has to ask whether a value is within its limit, not whether
    // it is beyond it.
    struct Case {
        const char* what;
        float rmse, coverage, inliers, condition;
        bool passes;
    } cases[] = {
        {"all within", 0.0123f, 0.5f, 0.5f, 2.f, true},
        {"RMSE 0.0124 is above 0.01235", 0.0124f, 0.5f, 0.5f, 2.f, false},
        {"coverage 39 of 192 cells", 0.001f, 39.f / 192.f, 0.5f, 2.f, false},
        {"300 of 1000 inliers is enough", 0.001f, 0.5f, 300.f / 1000.f, 2.f, true},
        {"299 of 1000 is not", 0.001f, 0.5f, 299.f / 1000.f, 2.f, false},
        {"condition 5 passes", 0.001f, 0.5f, 0.5f, 5.f, true},
        {"condition 999 (third value zero) fails", 0.001f, 0.5f, 0.5f, 999.f, false},
        {"a NaN fails", std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f, 2.f, false},
    };
    for (const Case& c : cases) EXPECT_EQ(e.passesGates(c.rmse, c.coverage, c.inliers, c.condition), c.passes) << c.what;
}

// The number is the ratio of the largest to the smallest eigenvalue of the upper left 3x3 block,
// here 8 / 2 = 4. The 1000 in the other block would change it greatly if it were read.
TEST(ICPPoseEstimator, ConditionNumberOfTheTranslationalBlock) {
    AR::Math::Matrix<float, 6, 6> H;
    H(0, 0) = 8.f;
    H(1, 1) = 4.f;
    H(2, 2) = 2.f;
    H(4, 4) = 1000.f; // the rotational part does not count
    EXPECT_FLOAT_EQ(ICPPoseEstimator::conditionNumber(H), 4.f);
    // Only the upper triangle is read.
    H(1, 0) = 100.f;
    EXPECT_FLOAT_EQ(ICPPoseEstimator::conditionNumber(H), 4.f);
    H(2, 2) = 0.f;
    // A zero eigenvalue has no finite ratio, so 999 stands in for it, far above the limit of 5.
    EXPECT_EQ(ICPPoseEstimator::conditionNumber(H), 999.f);
    // A decomposition that cannot be made fails the gate instead of passing it.
    H(0, 1) = std::numeric_limits<float>::infinity();
    // Restores the third value, so that the infinite entry alone is to blame for the refusal that
    // follows.
    H(2, 2) = 2.f;
    const ICPPoseEstimator e(Config_Vesk{});
    EXPECT_FALSE(e.passesGates(0.001f, 0.5f, 0.5f, ICPPoseEstimator::conditionNumber(H)));
}

// The image is divided into 16 x 12 = 192 cells, and a cell counts from its fifth used point on.
// Four points in every cell therefore give a coverage of 0, five give 1.
TEST(ICPPoseEstimator, CoverageCountsCellsWithMoreThanFourUsedPoints) {
    Config_Vesk config;
    ICPPoseEstimator e(config);
    const AR::CV::Testing::PinholeParams p;
    e.constraint.camera = AR::CV::Testing::makePinholeCamera(p);
    // The point at depth 1 whose pixel is (u, v).
    auto at = [&](double u, double v) {
        // Inverts the pinhole projection at depth 1, so projecting the point under the identity
        // pose gives (u, v) back.
        return AR::Math::Vec3F(float((u - p.cx) / p.fx), float((v - p.cy) / p.fy), 1.f);
    };
    struct Case {
        const char* what;
        int cells, perCell;
        float expected;
    } cases[] = {{"39 cells of 5", 39, 5, 39.f / 192.f}, {"every cell 4", 192, 4, 0.f}, {"every cell 5", 192, 5, 1.f}};
    const double cw = p.width / 16.0, ch = p.height / 12.0;
    for (const Case& c : cases) {
        e.constraint.observedPoints.resize(0);
        for (int k = 0; k < c.cells; ++k)
            for (int n = 0; n < c.perCell; ++n) {
                ICPPoseEstimator::Constraint::ObservedICPPoint o;
                // Fills the cells row by row at their centres, away from any border: k = 38 lands
                // in column 6 of row 2.
                o.point = at((k % 16 + 0.5) * cw, (k / 16 + 0.5) * ch);
                e.constraint.observedPoints.push_back(o);
            }
        EXPECT_NEAR(e.computeCoverage(Pose()), c.expected, 1e-6f) << c.what;
    }
    // Points the latest evaluation did not use do not count; one just left of the image counts in column 0.
    e.constraint.observedPoints.resize(0);
    for (int n = 0; n < 5; ++n) {
        ICPPoseEstimator::Constraint::ObservedICPPoint o;
        // Half a cell left of the image gives column -0.5, which truncates towards zero and so
        // lands in column 0; rounding down would give -1.
        o.point = at(-0.5 * cw, 0.5 * ch);
        e.constraint.observedPoints.push_back(o);
        // These points would fill a second cell, column 3, and raise the result to 2 / 192 if
        // outliers were counted.
        o.point = at(3.5 * cw, 0.5 * ch);
        o.outlier = true;
        e.constraint.observedPoints.push_back(o);
    }
    EXPECT_NEAR(e.computeCoverage(Pose()), 1.f / 192.f, 1e-6f);
}

// The refusals come in a fixed order: missing features, then an unsupported pixel format, then an
// empty point list. Each one leaves before the later setup steps.
TEST(ICPPoseEstimator, RefusalsBeforeTheRefinement) {
    Estimate e(SE3<double>(), true);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    EXPECT_FALSE(e.estimator.estimateTransformation(e.map->getCamera(0), ICPFeatures::ConstPtr(), Pose(),
                                                    e.reference->getId(), *e.depth->getDepthImage(), Pose()));
    EXPECT_EQ(log.count("ICPPoseEstimator::estimateTransformation() - dataSet invalid"), 1u);
    // Another pixel format: silently false.
    const AR::Common::Image::Ptr android =
        AR::Common::Image::create(AR::Math::Vec2I(e.params.width, e.params.height), AR::Common::DEPTH_ANDROID16);
    // Counted just before the call, so that the comparison covers only the lines this call adds.
    const size_t lines = log.lines().size();
    EXPECT_FALSE(e.estimator.estimateTransformation(e.map->getCamera(0), e.reference->getICPFeatures(), Pose(),
                                                    e.reference->getId(), *android, Pose()));
    EXPECT_EQ(log.lines().size(), lines + 1); // the start line only
    // No points: false before the camera, the views or the weight are touched.
    ICPFeatures* empty = new ICPFeatures();
    EXPECT_FALSE(e.estimator.estimateTransformation(e.map->getCamera(0), ICPFeatures::ConstPtr(empty), Pose(),
                                                    e.reference->getId(), *e.depth->getDepthImage(), Pose()));
    EXPECT_FALSE(e.estimator.constraint.camera);
    EXPECT_FALSE(e.estimator.weightFunction);
    // The keyframe id is stored before the point list is looked at, so it is set even though the
    // estimate was refused.
    EXPECT_EQ(e.estimator.constraint.keyframeId.getUniqueId(), e.reference->getId().getUniqueId());
}

TEST(ICPPoseEstimator, WeightFunctionTypes) {
    Config_Vesk config;
    ICPPoseEstimator e(config);
    e.setWeightFunction(1);
    EXPECT_NE(dynamic_cast<AR::Math::Optimization::TukeyWeight<float>*>(e.weightFunction.get()), nullptr);
    // Types 1 and 2 both give a Tukey weight, type 3 a Huber weight.
    e.setWeightFunction(2);
    EXPECT_NE(dynamic_cast<AR::Math::Optimization::TukeyWeight<float>*>(e.weightFunction.get()), nullptr);
    e.setWeightFunction(3);
    auto* huber = dynamic_cast<AR::Math::Optimization::HuberWeight<float>*>(e.weightFunction.get());
    ASSERT_NE(huber, nullptr);
    // The estimator owns the weight function and the constraint only points to it, so the two must
    // change together.
    EXPECT_EQ(e.constraint.weightFunction, huber);
    {
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        e.setWeightFunction(7);
        EXPECT_EQ(log.count("ICPKeyframeTracker::setWeightFunction unknwon weight function type 7"), 1u);
        EXPECT_EQ(log.count("AR_ASSERT false"), 1u);
    }
    // An unknown type is logged and leaves the previous weight function in place.
    EXPECT_EQ(e.weightFunction.get(), huber);
    e.setWeightFunction(0);
    EXPECT_FALSE(e.weightFunction);
    // Type 0 means no weighting. The constraint's pointer has to be cleared too, or it would refer
    // to the destroyed Huber weight.
    EXPECT_EQ(e.constraint.weightFunction, nullptr);
}

} // namespace
