/*
 * Tests the reprojection constraint between a keyframe pose and a map point, first alone and then
 * inside the optimizer. The first tests compare residuals and Jacobians with hand-worked values,
 * central differences and automatic differentiation, and check what happens at or behind the
 * camera plane. The later ones look at how a set of observations is split into four groups, so
 * that groups handled together touch different variables. Finally the multithreaded linearization
 * is compared with sums accumulated observation by observation.
 */
#include "MapFixture.h"

#include "New6DOF/PointObsConstraint.h"

#include "LogCapture.h"

#include "AR/Math/Optimization/ADTraits.h"
#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/SparseLinearSolver.h"
#include "AR/Math/Optimization/VariableSort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

namespace {

using namespace New6DOF;
using New6DOF::Testing::SyntheticMap;
using AR::Common::Testing::LogCapture;
using AR::Math::Vector;
using SE3d = AR::Math::SE3<double>;
namespace Opt = AR::Math::Optimization;
using PointSet = Opt::Constraint2<float, 2, PointObsConstraint, OptimizablePose, V3, Opt::WeightFunction<float>>;

// The error is taken in ideal coordinates, so the pixel is an arbitrary value that only marks the
// measurement as initialized. s scales both residual rows equally.
PointWithSqrtInfo measurement(const V2& ideal, float s = 1.0f) {
    PointWithSqrtInfo m;
    m.cam = ideal;
    m.pix = V2(100.0f, 100.0f);
    m.sqrtInfo = AR::Math::Matrix22F(s, 0, 0, s);
    return m;
}

TEST(PointObsConstraint, WorkedExampleAtTheOrigin) {
    SyntheticMap map;
    const PointObsConstraint c(measurement(V2(0, 0)), &map.cameras[0]);
    PointObsConstraint::Residual r;
    PointObsConstraint::PoseJacobian Jp;
    PointObsConstraint::PointJacobian Jx;
    c.evaluate(r, OptimizablePose(), V3(0, 0, 2), &Jp, &Jx);
    EXPECT_EQ(r, V2(0, 0));
    // At depth 2 a sideways step changes the projection by 1/2 per unit. A rotation w moves the
    // point (0, 0, 2) by (2 w_y, -2 w_x, 0), and dividing by the depth gives +1 in column 4 and -1
    // in column 3. Rotation about the viewing axis leaves the point in place.
    const float pose[2][6] = {{0.5f, 0, 0, 0, 1, 0}, {0, 0.5f, 0, -1, 0, 0}};
    const float point[2][3] = {{0.5f, 0, 0}, {0, 0.5f, 0}};
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 6; ++j) EXPECT_FLOAT_EQ(Jp(i, j), pose[i][j]) << i << "," << j;
        for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(Jx(i, j), point[i][j]) << i << "," << j;
    }
}

TEST(PointObsConstraint, ResidualIsTheWhitenedIdealError) {
    SyntheticMap map;
    for (float s : {1.0f, 3.0f}) {
        const PointObsConstraint c(measurement(V2(0.1f, -0.2f), s), &map.cameras[0]);
        PointObsConstraint::Residual r, a;
        c.computeResidual<float>(r, OptimizablePose(), V3(1, 1, 4));
        c.evaluate(a, OptimizablePose(), V3(1, 1, 4), nullptr, nullptr);
        // The point (1, 1, 4) projects to (0.25, 0.25). At s = 3 the residual is 3 * 0.15 = 0.45
        // in u and 3 * 0.45 = 1.35 in v.
        EXPECT_FLOAT_EQ(r[0], s * (0.25f - 0.1f));
        EXPECT_FLOAT_EQ(r[1], s * (0.25f + 0.2f));
        // Bit-for-bit equality: the templated path and the analytic path must do the same float
        // arithmetic.
        EXPECT_EQ(r, a);
    }
}

TEST(PointObsConstraint, DepthLimitAndPointsBehindTheCamera) {
    SyntheticMap map;
    const PointObsConstraint c(measurement(V2(0, 0)), &map.cameras[0]);
    V3 local;
    // The limit is exclusive, so a depth of exactly 0.01 is refused while 0.0101 passes.
    EXPECT_FALSE(c.transformToLocal<float>(OptimizablePose(), V3(0, 0, 0.01f), local));
    EXPECT_TRUE(c.transformToLocal<float>(OptimizablePose(), V3(0, 0, 0.0101f), local));
    {
        LogCapture log;
        PointObsConstraint::Residual r;
        c.computeResidual<float>(r, OptimizablePose(), V3(0, 0, 0.01f));
        EXPECT_TRUE(log.contains("Point behind camera"));
    }
    LogCapture log;
    PointObsConstraint::Residual r;
    PointObsConstraint::PoseJacobian Jp;
    PointObsConstraint::PointJacobian Jx;
    // Filled with NaN beforehand so that an entry evaluate leaves unwritten is caught by the
    // finite check below.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) Jx(i, j) = std::nanf("");
    // A point behind the camera is logged but still evaluated: u = 1 / -2 = -0.5, and the
    // Jacobians are filled with finite numbers.
    c.evaluate(r, OptimizablePose(), V3(1, 0, -2), &Jp, &Jx);
    EXPECT_TRUE(log.contains("X_l(2)>0"));
    EXPECT_FLOAT_EQ(r[0], -0.5f); // the sign of u flips
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_TRUE(std::isfinite(Jx(i, j)));
    PointWithSqrtInfo unset = measurement(V2(0, 0));
    // Negative pixel coordinates mark a measurement as unset.
    unset.pix = V2(-1, -1);
    LogCapture made;
    const PointObsConstraint u(unset, &map.cameras[0]);
    EXPECT_TRUE(made.contains("ImagePoint(meas).isInit()"));
    u.computeResidual<float>(r, OptimizablePose(), V3(0, 0, 2));
    // The construction check and the evaluation check log different texts. Neither contains the
    // other, so a single capture can tell them apart.
    EXPECT_TRUE(made.contains("meas.isInit()"));
}

TEST(PointObsConstraint, JacobiansMatchCentralDifferencesAndAutomaticDifferentiation) {
    SyntheticMap map;
    PointWithSqrtInfo m = measurement(V2(0.05f, -0.1f));
    // The off-diagonal entries differ in size and sign, so multiplying by the transpose would not
    // go unnoticed.
    m.sqrtInfo = AR::Math::Matrix22F(400, 30, -20, 350);
    // Camera 1 is offset from the rig origin, which brings the rig-to-camera transform into the
    // derivative chain.
    for (uint32_t cam = 0; cam < 2; ++cam) {
        const PointObsConstraint c(m, &map.cameras[cam]);
        const OptimizablePose T(AR::Math::SO3<float>::exp(V3(0.1f, -0.2f, 0.05f)), V3(0.3f, -0.1f, 0.2f));
        const V3 X(0.4f, 0.3f, 3.0f);
        PointObsConstraint::Residual r;
        PointObsConstraint::PoseJacobian Jp;
        PointObsConstraint::PointJacobian Jx;
        c.evaluate(r, T, X, &Jp, &Jx);
        using A = AR::Math::ad<float, 9>;
        Vector<A, 2> ra;
        // The nine derivative slots are shared out here: 0 to 5 belong to the pose and 6 to 8 to
        // the point, the layout d follows below.
        c.computeResidual(ra, Opt::ad_traits<9, OptimizablePose>::make(&T, 0), Opt::ad_traits<9, V3>::make(&X, 6));
        const double eps = 1e-6;
        for (int d = 0; d < 9; ++d) {
            Vector<double, 2> rp, rm;
            for (int sign : {1, -1}) {
                // Both signs start from a new double copy of the state, so the steps do not add
                // up.
                SE3d Td(T);
                Vector<double, 3> Xd(X);
                if (d < 6) {
                    Vector<double, 6> xi(0, 0, 0, 0, 0, 0);
                    xi[d] = sign * eps;
                    // Applied from the left, to match the parametrization behind the pose
                    // Jacobian.
                    Td = SE3d::exp(xi) * Td;
                } else {
                    Xd[d - 6] += sign * eps;
                }
                c.computeResidual(sign > 0 ? rp : rm, Td, Xd);
            }
            for (int i = 0; i < 2; ++i) {
                const double num = (rp[i] - rm[i]) / (2 * eps);
                const float analytic = d < 6 ? Jp(i, d) : Jx(i, d - 6);
                // The allowance is relative for large entries and absolute below 1, because the
                // information matrix makes some entries hundreds of times larger than others.
                EXPECT_NEAR(analytic, num, 1e-3 * std::max(1.0, std::fabs(num))) << cam << " " << i << " " << d;
                EXPECT_NEAR(ra[i].d[d], analytic, 1e-4f * std::max(1.0f, std::fabs(analytic)));
            }
        }
    }
}

// ------------------------------------------------------------------ partition of the analytic set

struct PartitionScene {
    SyntheticMap map;
    std::vector<OptimizablePose> poses;
    std::vector<V3> points;
    std::vector<PointObsConstraint> obs;
    // Refers to the containers above by address. As the last member it is destroyed first, and the
    // containers must not grow once their elements have been added.
    Opt::System<float> system;

    // The system keeps its constraints in sets by type, so the one wanted here has to be found by
    // a cast.
    PointSet& set() {
        for (auto& e : system.constraintSets)
            if (auto* s = dynamic_cast<PointSet*>(e.second)) return *s;
        ADD_FAILURE() << "no point set";
        return *static_cast<PointSet*>(system.constraintSets.begin()->second);
    }
    // Groups 0 to 3 are Q00, Q01, Q10 and Q11: the first digit is the half of the pose, the second
    // the half of the point. Returns the first group that lists observation k, or -1 if it was
    // left out.
    int groupOf(unsigned k) {
        for (int g = 0; g < 4; ++g)
            for (unsigned c : set().groups[size_t(g)])
                if (c == k) return g;
        return -1;
    }
};

TEST(PointObsPartition, TheTableOfTheSplit) {
    // Constant pose / constant point / both constant: no observation with both free.
    {
        PartitionScene s;
        // Sized before anything is added, since the system takes the addresses of these elements.
        s.poses.resize(2);
        s.points.assign(2, V3(0, 0, 2));
        s.obs.assign(3, PointObsConstraint(measurement(V2(0, 0)), &s.map.cameras[0]));
        // A null weight function means no robust weighting. The cast gives the null pointer the
        // type the template expects.
        s.system.add<2>(s.obs[0], s.poses[0], s.points[0], static_cast<Opt::WeightFunction<float>*>(nullptr));
        s.system.add<2>(s.obs[1], s.poses[1], s.points[1], static_cast<Opt::WeightFunction<float>*>(nullptr));
        V3 third(0, 0, 3);
        OptimizablePose thirdPose;
        s.system.add<2>(s.obs[2], thirdPose, third, static_cast<Opt::WeightFunction<float>*>(nullptr));
        // Variables must be made constant before setup, which assigns the indices and builds the
        // groups.
        s.system.setConstant(s.poses[0]);
        s.system.setConstant(s.points[1]);
        s.system.setConstant(thirdPose);
        s.system.setConstant(third);
        s.system.setup(Opt::OrderOfAdditionSort<float>());
        // A constant variable takes digit 0 for its half. Nothing is accumulated for it, so it
        // cannot cause a collision.
        EXPECT_EQ(s.groupOf(0), 1); // constant pose, free point: Q01
        EXPECT_EQ(s.groupOf(1), 2); // free pose, constant point: Q10
        EXPECT_EQ(s.groupOf(2), 0); // both constant: Q00
    }
    // One observation, both free: the lower half, Q11.
    {
        PartitionScene s;
        s.poses.resize(1);
        s.points.assign(1, V3(0, 0, 2));
        s.obs.assign(1, PointObsConstraint(measurement(V2(0, 0)), &s.map.cameras[0]));
        s.system.add<2>(s.obs[0], s.poses[0], s.points[0], static_cast<Opt::WeightFunction<float>*>(nullptr));
        s.system.setup(Opt::OrderOfAdditionSort<float>());
        EXPECT_EQ(s.groupOf(0), 3);
    }
    // One point from two keyframes, pose indices 0 and 1: Q00 and Q10.
    {
        PartitionScene s;
        s.poses.resize(2);
        s.points.assign(1, V3(0, 0, 2));
        s.obs.assign(2, PointObsConstraint(measurement(V2(0, 0)), &s.map.cameras[0]));
        // Registering both poses first gives them indices 0 and 1 under the order-of-addition
        // sort. Left to the add calls, the point would come between them.
        s.system.addVariable(s.poses[0]);
        s.system.addVariable(s.poses[1]);
        s.system.add<2>(s.obs[0], s.poses[0], s.points[0], static_cast<Opt::WeightFunction<float>*>(nullptr));
        s.system.add<2>(s.obs[1], s.poses[1], s.points[0], static_cast<Opt::WeightFunction<float>*>(nullptr));
        s.system.setup(Opt::OrderOfAdditionSort<float>());
        // Both observations write to the same point, so they must not run together. Q00 and Q10
        // share the point's half and fall into different phases.
        EXPECT_EQ(s.groupOf(0), 0);
        EXPECT_EQ(s.groupOf(1), 2);
    }
}

TEST(PointObsPartition, PhasesShareNoVariableAndTheParallelSumIsTheNaiveOne) {
    for (unsigned seed : {1u, 2u, 3u}) {
        PartitionScene s;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        const int P = 6, X = 40;
        for (int k = 0; k < P; ++k)
            s.poses.push_back(OptimizablePose(AR::Math::SO3<float>::exp(V3(0.05f * u(rng), 0.05f * u(rng), 0.0f)),
                                              V3(u(rng), u(rng), 0.0f)));
        for (int i = 0; i < X; ++i) s.points.push_back(V3(u(rng), u(rng), 3.0f + u(rng)));
        s.obs.reserve(size_t(P * X));
        // pairs[c] holds the pose and point numbers of obs[c]. Both lists are filled in step.
        std::vector<std::pair<int, int>> pairs;
        for (int k = 0; k < P; ++k)
            for (int i = 0; i < X; ++i)
                if (rng() % 3 == 0) {
                    s.obs.push_back(PointObsConstraint(measurement(V2(u(rng) * 0.1f, u(rng) * 0.1f), 50.0f),
                                                       &s.map.cameras[rng() % 2]));
                    pairs.emplace_back(k, i);
                }
        // With an information of 50, an ideal error of 0.1 is a residual of 5, well past 1.5, so
        // the comparison also covers weights below 1.
        Opt::FixedHuberWeight<float> huber(1.5f);
        // Added only now that poses, points and obs have stopped growing, because a reallocation
        // would leave the system with dangling addresses.
        for (size_t c = 0; c < s.obs.size(); ++c)
            s.system.add<2>(s.obs[c], s.poses[size_t(pairs[c].first)], s.points[size_t(pairs[c].second)],
                            static_cast<Opt::WeightFunction<float>*>(&huber));
        // One constant pose and one constant point make the linearization skip blocks of either
        // kind.
        s.system.setConstant(s.poses[0]);
        s.system.setConstant(s.points[3]);
        s.system.setup(Opt::VariableDimSort<float>());
        PointSet& set = s.set();
        const auto varsOf = [&](unsigned k, bool pose) {
            // k counts within this set, while c is the system-wide number. Variables of constraint
            // c start at its offset, pose first and then point. Constants give -1 and are left out
            // below, since no thread writes to them.
            const unsigned c = set.constraintNumbers[k];
            Opt::Variable<float>* v = s.system.constraintVariables[s.system.constraintOffsets[c] + (pose ? 0 : 1)];
            return v->isConstant() ? -1 : int(v->index());
        };
        // Groups 0 and 3 run together, then 2 and 1. The two members of a phase differ in both
        // digits, so they should share neither a pose nor a point. A shared one would let two
        // threads add to the same block at once.
        for (const std::pair<int, int>& phase : {std::make_pair(0, 3), std::make_pair(2, 1)}) {
            for (bool pose : {true, false}) {
                std::set<int> a, b;
                for (unsigned k : set.groups[size_t(phase.first)])
                    if (varsOf(k, pose) >= 0) a.insert(varsOf(k, pose));
                for (unsigned k : set.groups[size_t(phase.second)])
                    if (varsOf(k, pose) >= 0) {
                        EXPECT_EQ(a.count(varsOf(k, pose)), 0u) << seed;
                    }
                (void)b;
            }
        }
        // Parallel linearisation against the plain sums over all observations.
        Opt::SparseLinearSolverMT<float, Opt::TableKernel> mt;
        // Selects the path that works through the groups in parallel, which is what the comparison
        // is meant to exercise.
        mt.multiThreaded = true;
        const unsigned n = unsigned(s.system.activeVariables.size());
        AR::Math::Optimization::CompressedBlockMatrix<float>::IndexVec dims;
        AR::Common::Vector<Opt::Coordinate> nz;
        std::vector<unsigned> offset;
        unsigned total = 0;
        // Lists every block of the upper triangle, even for pairs without a common observation, so
        // a value written to a wrong block is found as well. offset[j] is the first scalar row of
        // variable j.
        for (unsigned j = 0; j < n; ++j) {
            dims.push_back(unsigned(s.system.activeVariables[j]->dim()));
            offset.push_back(total);
            total += dims[j];
            for (unsigned i = 0; i <= j; ++i) nz.push_back(Opt::Coordinate(i, j));
        }
        mt.A.init(dims, nz);
        mt.ldl.setup(mt.A);
        mt.b.resize(total);
        // The matrix and the right-hand side start from zero, like the plain sums they are
        // compared with.
        mt.A.setZero();
        for (unsigned i = 0; i < total; ++i) mt.b[i] = 0.0f;
        set.linearize(s.system, mt);
        // A full dense matrix in double: it keeps both triangles and needs no block order, which
        // leaves little that could go wrong in the same way as the solver.
        std::vector<std::vector<double>> H(total, std::vector<double>(total, 0.0));
        std::vector<double> g(total, 0.0);
        for (unsigned k = 0; k < set.constraintNumbers.size(); ++k) {
            const unsigned c = set.constraintNumbers[k];
            Opt::Variable<float>* vp = s.system.constraintVariables[s.system.constraintOffsets[c]];
            Opt::Variable<float>* vx = s.system.constraintVariables[s.system.constraintOffsets[c] + 1];
            // The system number c also indexes obs, because these observations are the only
            // constraints and were added in that order.
            const PointObsConstraint& o = s.obs[c];
            PointObsConstraint::Residual r;
            PointObsConstraint::PoseJacobian Jp;
            PointObsConstraint::PointJacobian Jx;
            o.evaluate(r, *static_cast<OptimizablePose*>(vp->state()), *static_cast<V3*>(vx->state()), &Jp, &Jx);
            // The weight function takes the squared length of the residual, and the first element
            // of its result is the weight applied to both H and g.
            const double w = huber.evaluate(AR::Math::sqrLength(r)).first;
            std::vector<std::pair<int, std::vector<double>>> cols; // (offset, column of J) per free dof
            // The loop condition also tests for a constant variable, so such a variable adds no
            // columns at all.
            for (int d = 0; d < 6 && !vp->isConstant(); ++d)
                cols.push_back({int(offset[vp->index()]) + d, {Jp(0, d), Jp(1, d)}});
            for (int d = 0; d < 3 && !vx->isConstant(); ++d)
                cols.push_back({int(offset[vx->index()]) + d, {Jx(0, d), Jx(1, d)}});
            for (const auto& a : cols) {
                // Right-hand side of the normal equations H * dx = -J^T * w * r, hence the
                // subtraction.
                g[size_t(a.first)] -= w * (a.second[0] * r[0] + a.second[1] * r[1]);
                for (const auto& b : cols)
                    H[size_t(a.first)][size_t(b.first)] += w * (a.second[0] * b.second[0] + a.second[1] * b.second[1]);
            }
        }
        for (unsigned j = 0; j < n; ++j)
            for (unsigned i = 0; i <= j; ++i) {
                // Only blocks with i <= j are stored.
                const float* block = mt.A.at(Opt::Coordinate(i, j));
                for (unsigned a = 0; a < dims[i]; ++a)
                    for (unsigned b = 0; b < dims[j]; ++b) {
                        const double want = H[offset[i] + a][offset[j] + b];
                        // Blocks are stored row by row with dims[j] entries per row. In a 3x6
                        // block, for example, entry (1, 2) is at 1 * 6 + 2 = 8.
                        EXPECT_NEAR(block[a * dims[j] + b], want, 1e-3 * std::max(1.0, std::fabs(want)));
                    }
            }
        for (unsigned i = 0; i < total; ++i) EXPECT_NEAR(mt.b[i], g[i], 1e-3 * std::max(1.0, std::fabs(g[i])));
    }
}

} // namespace
