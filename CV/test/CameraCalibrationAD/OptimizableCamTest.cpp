/*
 * Checks the intrinsics variable in float: how many step entries each distortion model has, which
 * entries a step may move, and what its text form shows. A step is laid out as one focal entry,
 * two for the principal point, one per coefficient of the model and two tangential entries.
 * update_traits writes source plus step to a destination, reading the parameter set that the
 * source points to, so a set must outlive the cameras that use it. The general rules run over
 * AllModels, and hand-worked numbers cover the two- and zero-coefficient models.
 */
#include "CalibrationFixtures.h"

#include "AR/Math/Optimization/System.h"

#include <gtest/gtest.h>

using namespace AR::CV;
using namespace AR::CV::CameraCalibration;
using namespace AR::CV::CameraCalibration::Testing;
using AR::Math::Optimization::update_traits;

namespace {

template <class Tag>
class OptimizableCamByModel : public ::testing::Test {};
TYPED_TEST_SUITE(OptimizableCamByModel, AllModels);

// The literals are independent of Cam::DIMS, which they check: FISHEYE_1_PARAMETER has 3 + 1 + 2 =
// 6. Models not named here fall to 9, four coefficients.
constexpr int expectedDims(DistortionModel m) {
    // The family table: D = 3 + k + 2.
    return m == LINEAR                ? 5
           : m == RADIAL_2_PARAMETERS ? 7
           : m == RADIAL_3_PARAMETERS ? 8
           : m == RADIAL_6_PARAMETERS ? 11
           : m == FISHEYE_1_PARAMETER ? 6
                                      : 9;
}

TYPED_TEST(OptimizableCamByModel, VariableHasTheFamilyDimensionAndCopiesTheWholeValue) {
    constexpr DistortionModel M = TypeParam::value;
    using Cam = OptimizableCam<float, M, true>;
    EXPECT_EQ(Cam::DIMS, expectedDims(M));
    EXPECT_EQ((OptimizableCam<float, M, false>::DIMS), expectedDims(M) - 2);
    IntrinsicParamSet set = allFree();
    Cam cam(cameraOf(M), &set);
    AR::Math::Optimization::System<float> system;
    auto* v = system.addVariable(cam);
    EXPECT_EQ(v, system.addVariable(cam));
    EXPECT_EQ(v->dim(), size_t(expectedDims(M)));
    // Size counts the bytes of the whole camera, not step entries, since copyInit must carry the
    // unstepped fields and the set pointer too.
    EXPECT_EQ(v->size(), sizeof(Cam));
    Cam copy;
    v->copyInit(&copy);
    EXPECT_EQ(copy.to_string(), cam.to_string());
    EXPECT_EQ(copy.paramSet, &set);
}

TYPED_TEST(OptimizableCamByModel, StepWithNothingFreedIsAnExactCopy) {
    constexpr DistortionModel M = TypeParam::value;
    using Cam = OptimizableCam<float, M, true>;
    IntrinsicParamSet none{};
    none.numDistortionParams = 0;
    none.focalLength = none.principalPoint = none.tangential = false;
    const Cam src(cameraOf(M), &none);
    Cam dst;
    float step[Cam::DIMS];
    // Non-zero entries, so that a held parameter that read its entry would show a change.
    for (float& s : step) s = 0.5f;
    update_traits<Cam>::update(dst, src, step);
    EXPECT_EQ(dst.to_string(), src.to_string());
    // The text form leaves out the second focal entry, the size, the model and the limit, so these
    // are compared one by one.
    EXPECT_EQ(dst.model.mFocalLength[1], src.model.mFocalLength[1]);
    EXPECT_EQ(dst.model.mSize, src.model.mSize);
    EXPECT_EQ(dst.model.mModel, src.model.mModel);
    EXPECT_EQ(dst.model.mDistortionLimit, src.model.mDistortionLimit);
    EXPECT_EQ(dst.paramSet, &none);
}

TYPED_TEST(OptimizableCamByModel, FreedCountAboveTheModelFreesExactlyItsCoefficients) {
    constexpr DistortionModel M = TypeParam::value;
    using Cam = OptimizableCam<float, M, true>;
    constexpr int k = Cam::NUM_COEFFS;
    IntrinsicParamSet set = allFree();
    set.focalLength = set.principalPoint = false;
    Cam src(cameraOf(M), &set);
    src.model.mRadialCoeffs[5] = 7.f; // a slot beyond k must not move (RADIAL_6 uses it)
    float step[Cam::DIMS];
    // Entry i holds i + 1 and coefficient i sits at entry 3 + i, so it gains 4 + i. With k = 2 the
    // coefficients gain 4 and 5, and the tangential pair, at entries 5 and 6, gains 6 and 7.
    for (int i = 0; i < Cam::DIMS; ++i) step[i] = float(i + 1);
    Cam dst;
    update_traits<Cam>::update(dst, src, step);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(dst.model.mRadialCoeffs[i], src.model.mRadialCoeffs[i] + (i < k ? float(4 + i) : 0.f))
            << "coefficient " << i;
    EXPECT_EQ(dst.model.mTangentialCoeffs[0], src.model.mTangentialCoeffs[0] + float(4 + k));
    EXPECT_EQ(dst.model.mTangentialCoeffs[1], src.model.mTangentialCoeffs[1] + float(5 + k));
    EXPECT_EQ(dst.model.mFocalLength[0], src.model.mFocalLength[0]);
    EXPECT_EQ(dst.model.mPrincipalPoint[1], src.model.mPrincipalPoint[1]);
}

TEST(OptimizableCam, PartlyFreedCoefficientsKeepTheTangentialEntriesAfterAllCoefficients) {
    using Cam = OptimizableCam<float, RADIAL_2_PARAMETERS, true>;
    IntrinsicParamSet set = allFree();
    set.numDistortionParams = 1;
    CamModel::CameraModel<float> model = cameraOf(RADIAL_2_PARAMETERS);
    model.mFocalLength = {400.f, 410.f};
    const Cam src(model, &set);
    // With one coefficient freed, entry 4 (0.25) is ignored yet keeps its place: the tangential
    // pair still reads entries 5 and 6.
    const float step[7] = {2.f, 3.f, 4.f, 0.5f, 0.25f, 0.125f, 0.0625f};
    Cam dst;
    update_traits<Cam>::update(dst, src, step);
    EXPECT_EQ(dst.model.mFocalLength[0], 402.f);
    EXPECT_EQ(dst.model.mFocalLength[1], 412.f); // one focal step moves both, their difference stays
    EXPECT_EQ(dst.model.mPrincipalPoint[0], 325.f);
    EXPECT_EQ(dst.model.mPrincipalPoint[1], 242.f);
    EXPECT_EQ(dst.model.mRadialCoeffs[0], -0.1f + 0.5f);
    EXPECT_EQ(dst.model.mRadialCoeffs[1], 0.02f);
    EXPECT_EQ(dst.model.mTangentialCoeffs[0], 0.002f + 0.125f);
    EXPECT_EQ(dst.model.mTangentialCoeffs[1], -0.001f + 0.0625f);

    // A negative count frees no coefficient; the step reads the set of the copy it writes.
    IntrinsicParamSet negative = set;
    negative.numDistortionParams = -2;
    const Cam other(model, &negative);
    // dst still holds 0.4 and the old set from the step above; the result has to start from other,
    // not from the old destination.
    update_traits<Cam>::update(dst, other, step);
    EXPECT_EQ(dst.model.mRadialCoeffs[0], -0.1f);
    EXPECT_EQ(dst.paramSet, &negative);
}

TEST(OptimizableCam, LinearTangentialEntriesFollowThePrincipalPoint) {
    using Cam = OptimizableCam<float, LINEAR, true>;
    IntrinsicParamSet set = allFree();
    const Cam src(cameraOf(LINEAR), &set);
    const float step[5] = {0, 0, 0, 1.f, 2.f};
    Cam dst;
    update_traits<Cam>::update(dst, src, step);
    EXPECT_EQ(dst.model.mTangentialCoeffs[0], 1.002f);
    EXPECT_EQ(dst.model.mTangentialCoeffs[1], 1.999f);
}

TEST(OptimizableCam, TextFormPrintsFocalPrincipalPointDistortionAndTangentialPieces) {
    IntrinsicParamSet set = allFree();
    CamModel::CameraModel<float> model = cameraOf(RADIAL_2_PARAMETERS);
    model.mRadialCoeffs = {-0.5f, 0.25f, 0, 0, 0, 3.f};
    model.mFocalLength = {400.5f, 401.f};
    model.mTangentialCoeffs = {1.f, -2.5f};
    // One focal number stands for both, here the first (400.5, not 401). All six slots are
    // printed, even slot 5, which this model does not use; the tangential piece depends on the
    // template flag, and for LINEAR the distortion piece is dropped.
    EXPECT_EQ((OptimizableCam<float, RADIAL_2_PARAMETERS, true>(model, &set).to_string()),
              "FL: 400.500000 PP: Size=2: (322.000000,238.000000) Distortion: Size=6: "
              "(-0.500000,0.250000,0.000000,0.000000,0.000000,3.000000) Tangential distortion: Size=2: "
              "(1.000000,-2.500000)");
    EXPECT_EQ((OptimizableCam<float, RADIAL_2_PARAMETERS, false>(model, &set).to_string()),
              "FL: 400.500000 PP: Size=2: (322.000000,238.000000) Distortion: Size=6: "
              "(-0.500000,0.250000,0.000000,0.000000,0.000000,3.000000)");
    model.mModel = LINEAR;
    EXPECT_EQ((OptimizableCam<float, LINEAR, true>(model, &set).to_string()),
              "FL: 400.500000 PP: Size=2: (322.000000,238.000000) Tangential distortion: Size=2: (1.000000,-2.500000)");
}

} // namespace
