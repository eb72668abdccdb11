// The reprojection constraint sets in the four solvers: the dense normal equations against
// sums of w J^T J and -w J^T r with J from central differences, the sparse, multi-threaded
// sparse and diagonal solvers against the dense one, and the cases where a constraint or a
// variable adds nothing.
#include "CalibrationFixtures.h"

#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/VariableSort.h"

#include "LogCapture.h"
#include "SparseSolverTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace AR::CV;
using namespace AR::CV::CameraCalibration;
using namespace AR::CV::CameraCalibration::Testing;
using namespace AR::Math;
using namespace AR::Math::Optimization;
using namespace AR::Math::Optimization::Testing;
using AR::Common::Testing::LogCapture;

namespace {

constexpr DistortionModel kModel = RADIAL_2_PARAMETERS;
using Cam = OptimizableCam<float, kModel, true>;
using Dense = std::vector<std::vector<double>>;

SE3<float> extrinsicsPose() {
    return SE3<float>(SO3<float>(Vector<float, 3>(-0.02f, 0.03f, 0.01f)), Vector<float, 3>(0.1f, -0.01f, 0.02f));
}

template <class Ext>
Ext makeExtrinsics();
template <>
SE3<float> makeExtrinsics<SE3<float>>() {
    return extrinsicsPose();
}
template <>
FixedLengthSE3<float> makeExtrinsics<FixedLengthSE3<float>>() {
    return FixedLengthSE3<float>(extrinsicsPose(), 0.1f);
}
SE3<double> toDouble(const SE3<float>& p) { return SE3<double>(p); }
// Ignores its argument and rebuilds the starting value, so it holds only while a test leaves ext
// unmoved.
FixedLengthSE3<double> toDouble(const FixedLengthSE3<float>&) {
    return FixedLengthSE3<double>(SE3<double>(extrinsicsPose()), 0.1);
}

// Three observations of two points from two keyframes by one camera; the last one is
// off by 6 pixels so that robust weights differ from 1.
template <class Ext>
struct Problem {
    // Must come before cam, which points at it. The system also looks variables up by address, so
    // a Problem must not be copied or moved once built.
    IntrinsicParamSet set = allFree();
    Cam cam{cameraOf(kModel), &set};
    Ext ext = makeExtrinsics<Ext>();
    Vector<float, 3> points[2] = {{0.4f, -0.3f, 3.f}, {-0.5f, 0.2f, 2.5f}};
    SE3<float> keyframes[2] = {
        SE3<float>(SO3<float>(Vector<float, 3>(0.05f, -0.1f, 0.02f)), Vector<float, 3>(0.1f, 0.05f, 0.2f)),
        SE3<float>(SO3<float>(Vector<float, 3>(-0.04f, 0.12f, 0.f)), Vector<float, 3>(-0.2f, 0.f, 0.1f))};
    struct Obs {
        int point, keyframe;
    };
    // Point 0 and keyframe 0 are each seen twice, so their blocks are sums over constraints; point
    // 1 and keyframe 1 share no observation, so their coupling block stays 0.
    Obs obs[3] = {{0, 0}, {1, 0}, {0, 1}};
    std::vector<FullCameraConstraint<float>> functors;
    System<float> system;

    explicit Problem(WeightFunction<float>* weight, bool useWeightSet) {
        for (const Obs& o : obs) {
            Vector<float, 2> r;
            // With an observed pixel of (0, 0) the residual is the projection itself. Observing it
            // at +0.5, -0.3 leaves a residual of (-0.5, 0.3), squared norm 0.34.
            FullCameraConstraint<float>(Vector<float, 2>(0.f, 0.f))(r, points[o.point], ext, keyframes[o.keyframe],
                                                                    cam);
            functors.emplace_back(Vector<float, 2>(r[0] + 0.5f, r[1] - 0.3f));
        }
        // The last residual becomes (-6.5, 0.3), norm about 6.5: beyond the Huber bound of 2 and
        // the Tukey bound of 3, while the others stay near 0.58.
        functors.back().observedPixel[0] += 6.f;
        // A second loop, because functors has its final size by now: the sets see later changes to
        // its elements, so the elements must not move after registration.
        for (size_t k = 0; k < functors.size(); ++k) {
            const Obs& o = obs[k];
            // The set kind is chosen apart from the weight, so that a weighted set can also be
            // built with a null weight.
            if (useWeightSet)
                system.addAD<2>(functors[k], points[o.point], ext, keyframes[o.keyframe], cam, weight);
            else
                system.addAD<2>(functors[k], points[o.point], ext, keyframes[o.keyframe], cam);
        }
    }
    void setup() { system.setup(OrderOfAdditionSort<float>()); }
    ConstraintSet<float>& set0() { return *system.constraintSets.begin()->second; }
    template <class V>
    Variable<float>* var(V& v) {
        // v must be one of the registered members: an unknown address finds end(), which is
        // dereferenced here.
        return system.variables.find(static_cast<void*>(&v))->second;
    }

    // sum over constraints of w J^T J and -w J^T r, J by central differences in double.
    void expected(const DenseLinearSolver<float, TableKernel>& dense, WeightFunction<float>* weight, Dense& H,
                  std::vector<double>& b) {
        // dense must already be set up: its size and offsets give the layout here, while its
        // matrix values are not read.
        constexpr int E = int(variable_dim<Ext>::value);
        constexpr int N = 9 + E + Cam::DIMS;
        const unsigned n = unsigned(dense.b.size());
        H.assign(n, std::vector<double>(n, 0.0));
        b.assign(n, 0.0);
        for (size_t k = 0; k < functors.size(); ++k) {
            const Obs& o = obs[k];
            const Perturbed<kModel, FixedOrFree> d{Vector<double, 3>(points[o.point]), toDouble(ext),
                                                   SE3<double>(keyframes[o.keyframe]),
                                                   CameraCalibration::Testing::toDouble(cam)};
            const Vector<double, 2> r = d.residual(functors[k], 0, 0);
            // The weight is a function of the squared residual and is held fixed during
            // differentiation: J is of the plain residual, not of the robust cost.
            const double w = weight ? weight->evaluate(float(r[0] * r[0] + r[1] * r[1])).first : 1.0;
            Variable<float>* vars[4] = {var(points[o.point]), var(ext), var(keyframes[o.keyframe]), var(cam)};
            // First column and width of each variable in J; with fixed-length extrinsics the
            // columns start at 0, 3, 8 and 14.
            const int first[4] = {0, 3, 3 + E, 9 + E}, width[4] = {3, E, 6, Cam::DIMS};
            std::vector<std::array<double, 2>> J(N);
            for (int j = 0; j < N; ++j) {
                const Vector<double, 2> a = d.residual(functors[k], j, 1e-6), c = d.residual(functors[k], j, -1e-6);
                J[j] = {(a[0] - c[0]) / 2e-6, (a[1] - c[1]) / 2e-6};
            }
            for (int vi = 0; vi < 4; ++vi) {
                // A constant variable has no row in the system, so it is skipped as row here and
                // as column below, before its index is used.
                if (vars[vi]->isConstant()) continue;
                const unsigned oi = dense.offsets[unsigned(vars[vi]->index())];
                for (int a = 0; a < width[vi]; ++a) {
                    const auto& Ja = J[first[vi] + a];
                    b[oi + a] -= w * (Ja[0] * r[0] + Ja[1] * r[1]);
                    for (int vj = 0; vj < 4; ++vj) {
                        if (vars[vj]->isConstant()) continue;
                        const unsigned oj = dense.offsets[unsigned(vars[vj]->index())];
                        for (int c = 0; c < width[vj]; ++c) {
                            const auto& Jc = J[first[vj] + c];
                            H[oi + a][oj + c] += w * (Ja[0] * Jc[0] + Ja[1] * Jc[1]);
                        }
                    }
                }
            }
        }
    }
    using FixedOrFree = std::conditional_t<std::is_same<Ext, SE3<float>>::value, SE3<double>, FixedLengthSE3<double>>;
};

// The dense solver's matrix, mirrored from the lower triangle it keeps.
Dense denseMatrix(const DenseLinearSolver<float, TableKernel>& d) {
    const unsigned n = unsigned(d.b.size());
    Dense m(n, std::vector<double>(n, 0.0));
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j <= i; ++j) m[i][j] = m[j][i] = d.A(i, j);
    return m;
}

// One tolerance for the whole matrix, scaled by the largest entry of b and at least rel. On
// failure ASSERT leaves just this helper; the caller goes on.
void expectClose(const Dense& a, const Dense& b, double rel, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    double scale = 1;
    for (const auto& row : b)
        for (double x : row) scale = std::max(scale, std::fabs(x));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a.size(); ++j)
            ASSERT_NEAR(a[i][j], b[i][j], rel * scale) << what << " (" << i << "," << j << ")";
}
// Here a is the reference and sets the scale, the reverse of the matrix overload.
void expectClose(const std::vector<double>& a, const AR::Math::Vector<float, -1>& b, double rel, const char* what) {
    double scale = 1;
    for (double x : a) scale = std::max(scale, std::fabs(x));
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[unsigned(i)], rel * scale) << what << " " << i;
}

template <class Ext>
void checkAllSolvers(bool weighted) {
    FixedHuberWeight<float> huber(2.f);
    WeightFunction<float>* weight = weighted ? &huber : nullptr;
    Problem<Ext> pb(weight, weighted);
    pb.setup();
    ASSERT_EQ(pb.system.constraintSets.size(), 1u);
    ConstraintSet<float>& set = pb.set0();
    EXPECT_EQ(set.getWeight(), weight);

    DenseLinearSolver<float, TableKernel> dense;
    // A solver is set up from a system that is itself already set up, and expected() needs the
    // dense offsets, so this order is fixed.
    dense.setup(pb.system);
    set.linearize(pb.system, dense);
    Dense H;
    std::vector<double> b;
    pb.expected(dense, weight, H, b);
    expectClose(denseMatrix(dense), H, 1e-3, "dense");
    expectClose(b, dense.b, 1e-3, "dense rhs");

    SparseLinearSolver<float, TableKernel> sparse;
    SparseLinearSolverMT<float, TableKernel> mt;
    fullPattern(pb.system, sparse);
    fullPattern(pb.system, mt);
    mt.multiThreaded = true;
    set.linearize(pb.system, sparse);
    set.linearize(pb.system, mt);
    expectClose(denseOf(sparse), denseMatrix(dense), 1e-5, "sparse");
    expectClose(denseOf(mt), denseMatrix(dense), 1e-5, "multi-threaded sparse");
    expectClose(b, sparse.b, 1e-3, "sparse rhs");
    expectClose(b, mt.b, 1e-3, "multi-threaded sparse rhs");

    // The diagonal solver holding the intrinsics only: their block and gradient.
    DiagonalSolver<float> diagonal;
    // One label per active variable, in that order: 0 puts it in the solver, 1 leaves it out.
    AR::Common::Vector<uint32_t> labels;
    for (auto* v : pb.system.activeVariables) labels.push_back(v == pb.var(pb.cam) ? 0u : 1u);
    diagonal.setup(pb.system, labels);
    // Linearising adds into values, so they are cleared after setup.
    for (float& v : diagonal.values) v = 0;
    set.linearize(pb.system, diagonal);
    const unsigned o = dense.offsets[unsigned(pb.var(pb.cam)->index())];
    // The block is a full 7 x 7 matrix, entries 0 to 48, followed by its gradient, entries 49 to
    // 55.
    const float* block = diagonal.values.data() + diagonal.offset[unsigned(pb.var(pb.cam)->index())];
    for (int i = 0; i < Cam::DIMS; ++i) {
        for (int j = 0; j < Cam::DIMS; ++j)
            EXPECT_NEAR(block[i * Cam::DIMS + j], H[o + i][o + j], 1e-3 * (1 + std::fabs(H[o + i][o + j])));
        EXPECT_NEAR(block[Cam::DIMS * Cam::DIMS + i], b[o + i], 1e-3 * (1 + std::fabs(b[o + i])));
    }

    // Cost: plain or robust sum of the squared residual norms.
    double cost = 0;
    // The residuals come from the plain functor. With Huber, weightedErrorSq replaces e, so the
    // 6.5 pixel residual counts for less than its 42.34.
    for (size_t k = 0; k < pb.functors.size(); ++k) {
        const auto& ob = pb.obs[k];
        Vector<float, 2> r;
        pb.functors[k](r, pb.points[ob.point], pb.ext, pb.keyframes[ob.keyframe], pb.cam);
        const float e = r[0] * r[0] + r[1] * r[1];
        cost += weighted ? huber.weightedErrorSq(e) : e;
    }
    EXPECT_NEAR(set.evaluate(pb.system, true), cost, 1e-4 * cost);
}

TEST(ReprojectionSets, WeightedFixedLengthMemberMatchesCentralDifferencesInEverySolver) {
    checkAllSolvers<FixedLengthSE3<float>>(true);
}
TEST(ReprojectionSets, WeightedFreeMemberMatchesCentralDifferencesInEverySolver) { checkAllSolvers<SE3<float>>(true); }
TEST(ReprojectionSets, UnweightedFixedLengthMemberMatchesCentralDifferencesInEverySolver) {
    checkAllSolvers<FixedLengthSE3<float>>(false);
}
TEST(ReprojectionSets, UnweightedFreeMemberMatchesCentralDifferencesInEverySolver) {
    checkAllSolvers<SE3<float>>(false);
}

TEST(ReprojectionSets, ConstantPointGetsNoBlockWhileTheOthersCouple) {
    Problem<SE3<float>> pb(nullptr, false);
    pb.system.setConstant(pb.points[0]);
    pb.setup();
    DenseLinearSolver<float, TableKernel> dense;
    dense.setup(pb.system);
    pb.set0().linearize(pb.system, dense);
    Dense H;
    std::vector<double> b;
    pb.expected(dense, nullptr, H, b);
    expectClose(denseMatrix(dense), H, 1e-3, "constant point");
    EXPECT_EQ(dense.b.size(), 3u + 6u + 6u + 6u + 7u); // point 1, extrinsics, two keyframes, camera
}

TEST(ReprojectionSets, RejectedConstraintAddsNothingButStillCosts) {
    FixedTukeyWeight<float> tukey(9.f); // 3 pixels; the last observation is 6 off
    Problem<FixedLengthSE3<float>> pb(&tukey, true);
    // The constructor left these at 0.58 pixels, inside the bound; moving the observation by 40
    // pixels rejects them as well. The set reads the functors in place, so no new registration is
    // needed.
    for (int k = 0; k < 2; ++k)
        pb.functors[k] = FullCameraConstraint<float>(pb.functors[k].observedPixel + Vector<float, 2>(40.f, 0.f));
    pb.setup();
    DenseLinearSolver<float, TableKernel> dense;
    dense.setup(pb.system);
    pb.set0().linearize(pb.system, dense);
    // All three observations are beyond 3 pixels: nothing is added.
    for (unsigned i = 0; i < dense.b.size(); ++i) EXPECT_EQ(dense.b[i], 0.f);
    // A rejected observation costs the flat top of the weight function, 9 / 3 = 3, so three of
    // them cost 9 however far off they are.
    EXPECT_FLOAT_EQ(pb.set0().evaluate(pb.system, false), 3 * 9.f / 3);
}

TEST(ReprojectionSets, DiagonalSolverReportsAConstraintWithTwoHeldVariablesAndAddsBoth) {
    Problem<SE3<float>> pb(nullptr, false);
    pb.setup();
    DiagonalSolver<float> diagonal;
    AR::Common::Vector<uint32_t> labels;
    // Observation (1, 0) sees both held variables and is the one reported; the other two hold just
    // the camera.
    for (auto* v : pb.system.activeVariables)
        labels.push_back(v == pb.var(pb.cam) || v == pb.var(pb.points[1]) ? 0u : 1u);
    diagonal.setup(pb.system, labels);
    for (float& v : diagonal.values) v = 0;
    LogCapture capture(AR::Common::Logger::ERROR);
    pb.set0().linearize(pb.system, diagonal);
    EXPECT_EQ(capture.count("int(v0Check) + int(v1Check) + int(v2Check) + int(v3Check) == 1"), 1u);
    const float* pointBlock = diagonal.values.data() + diagonal.offset[unsigned(pb.var(pb.points[1])->index())];
    // Entry 0 is a sum of squares of derivatives, so being positive shows that the point was added
    // despite the report.
    EXPECT_GT(pointBlock[0], 0.f);
}

TEST(ReprojectionSets, WeightedSetWithoutWeightIsReportedInLinearisation) {
    // Three constraints with a null weight give one message for the set, not one per constraint.
    Problem<SE3<float>> pb(nullptr, true);
    pb.setup();
    DenseLinearSolver<float, TableKernel> dense;
    dense.setup(pb.system);
    LogCapture capture(AR::Common::Logger::ERROR);
    pb.set0().linearize(pb.system, dense);
    EXPECT_EQ(capture.count("weight != nullptr"), 1u);
}

} // namespace
