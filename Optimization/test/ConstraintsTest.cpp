/*
 * Checks how constraints turn residuals and Jacobians into the normal equations H = w J^T J and b
 * = -w J^T r, and how they sum their costs. A test adds functors and variables to a System, marks
 * constants, runs setup, prepares a solver and then calls linearize on the constraint sets, which
 * add into that solver. The results are compared with finite differences, with hand-worked
 * numbers, or between two routes that must agree: analytic and automatic derivatives, or serial
 * and multi-threaded order.
 */
#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/VariableSort.h"

#include "LogCapture.h"
#include "SparseSolverTestUtil.h"
#include "TestFunctors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace AR::Math;
using namespace AR::Math::Optimization;
using namespace AR::Math::Optimization::Testing;
using AR::Common::Testing::LogCapture;

namespace {

using Vec1 = Vector<double, 1>;
using Vec2 = Vector<double, 2>;
using Vec3 = Vector<double, 3>;
using Dense = std::vector<std::vector<double>>;

// Residual of Mix4 and its Jacobian columns by central differences through the step rules.
struct Mix4Problem {
    // The sizes 3, 2, 3 and 1 differ between neighbours, so mixed-up block offsets or a transposed
    // block show up in H.
    Vec3 a{0.3, -0.7, 1.1};
    Vec2 b{2.0, -0.5};
    Vec3 c{0.25, 0.5, -1.5};
    Vec1 d{0.8};
    Mix4<double> f;

    Vec3 residual() const {
        Vec3 r;
        f(r, a, b, c, d);
        return r;
    }
    // var must be one of this object's own members, because residual() reads the members and would
    // not notice a change to a copy. The step goes through update_traits, so the columns are
    // derivatives with respect to the optimiser's step.
    template <class V>
    std::vector<Vec3> columns(V& var) {
        std::vector<Vec3> cols;
        const double h = 1e-6;
        for (int j = 0; j < int(variable_dim<V>::value); ++j) {
            const V keep = var;
            // Six entries, zeroed for each column, so that only direction j moves.
            double step[6] = {};
            step[j] = h;
            update_traits<V>::update(var, keep, step);
            const Vec3 plus = residual();
            step[j] = -h;
            update_traits<V>::update(var, keep, step);
            const Vec3 minus = residual();
            // Restores the saved value instead of stepping back, so no rounding error is carried
            // into the next column.
            var = keep;
            cols.push_back((plus - minus) * (1.0 / (2 * h)));
        }
        return cols;
    }
};

// The full Jacobian in the active order a, b, c, d (columns of constant variables zero).
std::vector<Vec3> jacobian(Mix4Problem& p, const bool constant[4]) {
    // Gives 3 + 2 + 3 + 1 = 9 columns whatever is constant, so a column's position does not depend
    // on the flags.
    std::vector<Vec3> J;
    auto append = [&](std::vector<Vec3> cols, bool isConst) {
        for (Vec3& col : cols) J.push_back(isConst ? Vec3() : col);
    };
    append(p.columns(p.a), constant[0]);
    append(p.columns(p.b), constant[1]);
    append(p.columns(p.c), constant[2]);
    append(p.columns(p.d), constant[3]);
    return J;
}

class ZeroWeight : public WeightFunction<double> {
public:
    // The weight is zero but flagged as valid. The constraint is therefore accumulated with w = 0,
    // unlike one with an invalid weight, which is left out.
    std::pair<double, bool> evaluate(double) const override { return {0.0, true}; }
    double weightedErrorSq(double e) const override { return e; }
    void estimate(double*, double*) override {}
    bool isAdaptive() const override { return false; }
};

// constant follows the order a, b, c, d. automatic selects addAD without a weight, and zeroWeight
// matters only when automatic is false.
struct AccumulationCase {
    const char* name;
    bool constant[4];
    bool zeroWeight;
    bool automatic;
};

TEST(Accumulation, FourVariableConstraintMatchesTheDenseNormalEquations) {
    const AccumulationCase cases[] = {
        {"all free", {false, false, false, false}, false, false},
        {"all free, automatic", {false, false, false, false}, false, true},
        {"second and last constant", {false, true, false, true}, false, false},
        {"first constant, automatic", {true, false, false, false}, false, true},
        {"zero weight", {false, false, false, false}, true, false},
    };
    for (const AccumulationCase& tc : cases) {
        Mix4Problem p;
        System<double> s;
        ZeroWeight zero;
        FixedHuberWeight<double> huber(0.5);
        // The cast gives both branches of the conditional the same base pointer type; without it
        // the two weight classes have no common type.
        if (tc.automatic)
            s.addAD<3>(p.f, p.a, p.b, p.c, p.d);
        else
            s.add<3>(p.f, p.a, p.b, p.c, p.d, tc.zeroWeight ? static_cast<WeightFunction<double>*>(&zero) : &huber);
        // Constants are marked before setup, since only free variables get rows in H. With b and d
        // constant, 3 + 3 = 6 rows remain.
        if (tc.constant[0]) s.setConstant(p.a);
        if (tc.constant[1]) s.setConstant(p.b);
        if (tc.constant[2]) s.setConstant(p.c);
        if (tc.constant[3]) s.setConstant(p.d);
        s.setup(OrderOfAdditionSort<double>());
        SparseLinearSolver<double, TableKernel> solver;
        fullPattern(s, solver);
        for (auto& e : s.constraintSets) e.second->linearize(s, solver);

        // Truth: w J^T J and -w J^T r over the free columns, from finite differences.
        const std::vector<Vec3> Jall = jacobian(p, tc.constant);
        std::vector<Vec3> J;
        const int dims[4] = {3, 2, 3, 1};
        // col advances over constant variables too, so that it keeps pointing at the right one of
        // the nine columns. With b and d constant, columns 0 to 2 and 5 to 7 are kept.
        int col = 0;
        for (int v = 0; v < 4; ++v)
            for (int j = 0; j < dims[v]; ++j, ++col)
                if (!tc.constant[v]) J.push_back(Jall[col]);
        const Vec3 r = p.residual();
        // The expected weight is 1 for the automatic route, which has no weight function. The
        // Huber weight is evaluated at the squared residual length, not at the length.
        double w = 1.0;
        if (tc.zeroWeight)
            w = 0.0;
        else if (!tc.automatic)
            w = huber.evaluate(sqrLength(r)).first;
        const Dense H = denseOf(solver);
        // Fatal, because the loops below index H by the size of J. The tolerance of 1e-7 leaves
        // room for the error of the finite differences.
        ASSERT_EQ(H.size(), J.size()) << tc.name;
        for (size_t i = 0; i < J.size(); ++i) {
            for (size_t j = 0; j < J.size(); ++j) EXPECT_NEAR(H[i][j], w * dot(J[i], J[j]), 1e-7) << tc.name;
            EXPECT_NEAR(solver.b[uint32_t(i)], -w * dot(J[i], r), 1e-7) << tc.name;
        }
    }
}

TEST(Accumulation, AddToBlockEitherWayRoundAddsTheSameNumbers) {
    System<double> s;
    Vec3 a;
    Vec2 b;
    s.addVariable(a);
    s.addVariable(b);
    s.setup(OrderOfAdditionSort<double>());
    SparseLinearSolver<double, TableKernel> one, other;
    fullPattern(s, one);
    fullPattern(s, other);
    // Mt is the transpose of M. Adding it at (1, 0) must reach the same stored block as adding M
    // at (0, 1), with rows and columns swapped back.
    Matrix<double, 3, 2> M(1, 2, 3, 4, 5, 6);
    Matrix<double, 2, 3> Mt(1, 3, 5, 2, 4, 6);
    one.addToBlock<3, 2>(0, 1, M);
    other.addToBlock<2, 3>(1, 0, Mt);
    EXPECT_EQ(denseOf(one), denseOf(other));
    // Equality alone would also hold if neither call had written anything. Column 4 is the second
    // entry of b, after the three of a, so this element is M(0, 1) = 2.
    EXPECT_EQ(denseOf(one)[0][4], 2.0);
}

TEST(Accumulation, DiagonalBlockEndsSymmetricAndOutputIsWholeWJt) {
    double J[6] = {1, 2, 3, 4, 5, 6}; // 2 x 3
    double r[2] = {1, -1};
    // The 99s must be overwritten by the mirrored upper triangle, not added to. Element (1, 0),
    // for instance, ends as 2 * (1 * 2 + 4 * 5) = 44.
    double H[9] = {0, 0, 0, 99, 0, 0, 99, 99, 0}; // garbage below the diagonal
    double g[3] = {0, 0, 0};
    double out[6];
    updateConstraintImpl<double, 2, 3>(J, r, 2.0, out, H, g);
    // w J^T is 3 x 2 and row-major: the first column of J, (1, 4), becomes the first row, (2, 8).
    const double expectOut[6] = {2, 8, 4, 10, 6, 12};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expectOut[i]);
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(H[a * 3 + c], H[c * 3 + a]);
            EXPECT_EQ(H[a * 3 + c], 2.0 * (J[a] * J[c] + J[3 + a] * J[3 + c]));
        }
    // Here -w J^T r is -2 * (1 * 1 + 4 * -1) = 6.
    EXPECT_EQ(g[0], -2.0 * (1 - 4));
}

TEST(Accumulation, DenseTargetKeepsCouplingsBelowTheDiagonal) {
    System<double> s;
    Vec3 a(1, 2, 3), b(0, 0, 1);
    Difference3<double> diff{Vec3(0, 0, 0)};
    s.add<3>(diff, a, b);
    s.setup(OrderOfAdditionSort<double>());
    DenseLinearSolver<double, TableKernel> dense;
    dense.setup(s);
    for (auto& e : s.constraintSets) e.second->linearize(s, dense);
    // The coupling of a and b is written only at (3, 0), and (0, 3) stays zero, so code that uses
    // the dense matrix must read its lower triangle.
    EXPECT_EQ(dense.A(3, 0), -1.0);
    EXPECT_EQ(dense.A(0, 3), 0.0);
    EXPECT_EQ(dense.A(0, 0), 1.0);
    // a - b is (1, 2, 2) and the two Jacobians are identities of opposite sign, so -J^T r starts
    // with -1 and ends with 2.
    EXPECT_EQ(dense.b[0], -1.0);
    EXPECT_EQ(dense.b[5], 2.0);
}

// ---- analytic and automatic Jacobians ----

TEST(Constraints, AnalyticAndAutomaticProjectionGiveTheSameNormalEquations) {
    SE3<double> pose(SO3<double>::exp(Vec3(0.05, -0.1, 0.2)), Vec3(0.1, -0.2, 0.3));
    Vec3 point(0.4, -0.3, 4.0);
    Projection<double> f{Vec2(0.1, -0.05)};
    // Declared outside the loop because each pass has its own System, while both results are
    // needed afterwards.
    SparseLinearSolver<double, TableKernel> analytic, automatic;
    for (int pass = 0; pass < 2; ++pass) {
        System<double> s;
        if (pass == 0)
            s.add<2>(f, pose, point);
        else
            s.addAD<2>(f, pose, point);
        s.setup(OrderOfAdditionSort<double>());
        auto& solver = pass == 0 ? analytic : automatic;
        fullPattern(s, solver);
        for (auto& e : s.constraintSets) e.second->linearize(s, solver);
    }
    const Dense Ha = denseOf(analytic), Hd = denseOf(automatic);
    // Neither route uses a difference step, so the tolerance can be far tighter than in the
    // finite-difference tests.
    for (size_t i = 0; i < Ha.size(); ++i) {
        for (size_t j = 0; j < Ha.size(); ++j) EXPECT_NEAR(Ha[i][j], Hd[i][j], 1e-12);
        EXPECT_NEAR(analytic.b[uint32_t(i)], automatic.b[uint32_t(i)], 1e-12);
    }
}

TEST(Constraints, ProjectionJacobiansMatchCentralDifferencesOfTheStepRule) {
    const SE3<double> pose(SO3<double>::exp(Vec3(0.3, 0.1, -0.2)), Vec3(0.2, 0.1, 1.0));
    const Vec3 point(0.5, -0.4, 3.0);
    Projection<double> f{Vec2(0, 0)};
    Vector<double, 2> r;
    Matrix<double, 2, 6> JT;
    Matrix<double, 2, 3> Jp;
    // Passing the two matrix pointers asks for the Jacobians along with the residual.
    f.evaluate(r, pose, point, &JT, &Jp);
    const double h = 1e-6;
    for (int j = 0; j < 6; ++j) {
        double step[6] = {};
        SE3<double> plus, minus;
        step[j] = h;
        // A pose has 6 step entries, so it is moved by the step rule and not entry by entry. JT
        // must be the derivative with respect to that step, or the optimiser would move the pose
        // in a wrong direction.
        update_traits<SE3<double>>::update(plus, pose, step);
        step[j] = -h;
        update_traits<SE3<double>>::update(minus, pose, step);
        Vector<double, 2> rp, rm;
        f(rp, plus, point);
        f(rm, minus, point);
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(JT(i, j), (rp[i] - rm[i]) / (2 * h), 1e-7) << "pose column " << j;
    }
    // The point is perturbed by plain addition to its coordinates.
    for (int j = 0; j < 3; ++j) {
        Vec3 plus = point, minus = point;
        plus[j] += h;
        minus[j] -= h;
        Vector<double, 2> rp, rm;
        f(rp, pose, plus);
        f(rm, pose, minus);
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(Jp(i, j), (rp[i] - rm[i]) / (2 * h), 1e-7);
    }
}

// ---- evaluation ----

class RecordingWeight : public FixedHuberWeight<double> {
public:
    RecordingWeight() : FixedHuberWeight<double>(1.0) {}
    // Copies the range, so the errors can still be read after evaluate has returned.
    void estimate(double* begin, double* end) override { seen.assign(begin, end); }
    // Makes the set treat the weight as one that wants the errors; FixedHuberWeight is used only
    // for its cost.
    bool isAdaptive() const override { return true; }
    std::vector<double> seen;
};

TEST(Constraints, EvaluateSumsRobustCostsAndHandsErrorsToTheEstimate) {
    System<double> s;
    Vec3 a(0, 0, 0), b(0, 0, 0);
    Prior3<double> near{Vec3(0.5, 0, 0)}, far{Vec3(0, 3, 4)};
    RecordingWeight weight;
    s.add<3>(near, a, &weight);
    s.add<3>(far, b, &weight);
    s.setup(OrderOfAdditionSort<double>());
    // Both constraints have the same functor, variable and weight types and share one set, so a
    // single evaluate returns the sum of their costs.
    ConstraintSet<double>* set = s.constraintSets.begin()->second;
    // near has squared error 0.25, inside the threshold of 1, and counts as it is. far has length
    // 5, beyond the threshold, and counts 2 * 5 - 1 = 9 instead of 25, for a total of 9.25.
    const double expected = 0.25 + 1.0 * (2 * 5.0 - 1.0);
    EXPECT_NEAR(set->evaluate(s, false), expected, 1e-12);
    EXPECT_TRUE(weight.seen.empty());
    EXPECT_NEAR(set->evaluate(s, true), expected, 1e-12);
    // The estimate gets the raw squared errors in order of addition, 25 and not the robust 9.
    EXPECT_EQ(weight.seen, (std::vector<double>{0.25, 25.0}));

    // Without a weight the cost is the plain squared error, 25 from each constraint. Asking for an
    // estimate as well must do no harm when getWeight is null.
    System<double> plain;
    plain.add<3>(far, b);
    plain.addAD<3>(far, a);
    double sum = 0;
    for (auto& e : plain.constraintSets) {
        EXPECT_EQ(e.second->getWeight(), nullptr);
        sum += e.second->evaluate(plain, true);
    }
    EXPECT_EQ(sum, 50.0);
}

TEST(Constraints, WeightedAutomaticSetWithoutWeightCountsWeightOne) {
    System<double> s;
    Vec3 a(0, 0, 0), b(1, 1, 1);
    Difference3<double> diff{Vec3(0, 0, 0)};
    // The typed null selects the weighted form of addAD. The missing weight is reported once, and
    // the cost falls back to the squared error 1 + 1 + 1 = 3.
    s.addAD<3>(diff, a, b, static_cast<FixedHuberWeight<double>*>(nullptr));
    s.setup(OrderOfAdditionSort<double>());
    LogCapture log;
    EXPECT_EQ(s.constraintSets.begin()->second->evaluate(s, false), 3.0);
    EXPECT_EQ(log.count("weight != nullptr"), 1u);
}

TEST(Constraints, InvalidWeightLeavesTheConstraintOutOfTheLinearisation) {
    System<double> s;
    Vec3 a(0, 0, 0);
    Prior3<double> far{Vec3(0, 3, 4)};
    // The residual (0, 3, 4) has squared length 25, outside the range this weight accepts, so
    // linearize adds nothing to H. The cost does not vanish: it has levelled off at 4 / 3, and
    // evaluate still counts it.
    FixedTukeyWeight<double> tukey(4.0);
    s.add<3>(far, a, &tukey);
    s.setup(OrderOfAdditionSort<double>());
    SparseLinearSolver<double, TableKernel> solver;
    fullPattern(s, solver);
    for (auto& e : s.constraintSets) e.second->linearize(s, solver);
    for (const auto& row : denseOf(solver))
        for (double v : row) EXPECT_EQ(v, 0.0);
    EXPECT_NEAR(s.constraintSets.begin()->second->evaluate(s, false), 4.0 / 3.0, 1e-12);
}

// ---- two-variable groups ----

TEST(Constraint2, GroupsSplitByFirstAndSecondIndex) {
    System<double> s;
    std::vector<Vec3> poses(4), points(4);
    Difference3<double> diff{Vec3(0, 0, 0)};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if ((i + j) % 2 == 0) s.add<3>(diff, poses[i], points[j]);
    s.setConstant(poses[0]);
    s.setup(OrderOfAdditionSort<double>());
    using Set = Constraint2<double, 3, Difference3<double>, Vec3, Vec3, WeightFunction<double>>;
    ASSERT_EQ(s.constraintSets.size(), 1u);
    // The cast is unchecked, so the alias above must name exactly the type that add<3> creates for
    // these arguments.
    Set* set = static_cast<Set*>(s.constraintSets.begin()->second);
    // The group sizes must add up to the size of the set, here 8 constraints, or some constraint
    // would be lost or handled twice.
    size_t total = 0;
    for (const auto& g : set->groups) total += g.size();
    EXPECT_EQ(total, set->constraintNumbers.size());
    // Constraints of the constant first pose are in G0b; G00 and G11 share no variable.
    auto firstVar = [&](unsigned k) {
        return s.constraintVariables[s.constraintOffsets[set->constraintNumbers[k]]];
    };
    auto secondVar = [&](unsigned k) {
        return s.constraintVariables[s.constraintOffsets[set->constraintNumbers[k]] + 1];
    };
    // Groups 2 and 3 hold the second part of the split by first variable, so the constant pose
    // must not appear there.
    for (unsigned k : set->groups[2]) EXPECT_FALSE(firstVar(k)->isConstant());
    for (unsigned k : set->groups[3]) EXPECT_FALSE(firstVar(k)->isConstant());
    // Two constraints without a common variable write to different blocks of H and different parts
    // of b. That is what lets groups 0 and 3 run at the same time, and likewise 1 and 2 below.
    for (unsigned k0 : set->groups[0])
        for (unsigned k1 : set->groups[3]) {
            EXPECT_NE(firstVar(k0), firstVar(k1));
            EXPECT_NE(secondVar(k0), secondVar(k1));
        }
    for (unsigned k0 : set->groups[1])
        for (unsigned k1 : set->groups[2]) {
            EXPECT_NE(firstVar(k0), firstVar(k1));
            EXPECT_NE(secondVar(k0), secondVar(k1));
        }
}

} // namespace

namespace {

// The parallel order of a pose-point set adds exactly what the serial order adds.
TEST(Constraint2, MultiThreadedLinearisationEqualsTheSerialOne) {
    // The vectors are filled before their elements are handed to the system. Growing poses or
    // points afterwards could move the elements away from the addresses it was given.
    std::vector<SE3<double>> poses;
    std::vector<Vec3> points;
    std::vector<Projection<double>> obs;
    for (int c = 0; c < 4; ++c)
        poses.push_back(SE3<double>(SO3<double>::exp(Vec3(0.01 * c, 0.02, -0.01 * c)), Vec3(0.1 * c, 0, 0)));
    for (int i = 0; i < 10; ++i) points.push_back(Vec3(0.1 * i - 0.5, 0.05 * i, 4 + 0.1 * i));
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 10; ++i) obs.push_back(Projection<double>{Vec2(0.01 * c, -0.02 * i)});
    System<double> s;
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 10; ++i) s.add<2>(obs[size_t(c) * 10 + i], poses[c], points[i]);
    s.setConstant(poses[0]);
    s.setup(VariableDimSort<double>());
    SparseLinearSolver<double, TableKernel> serial;
    // Both have the multi-threaded type, but only one sets the flag, so the type is also tested
    // without it.
    SparseLinearSolverMT<double, TableKernel> parallel, unflagged;
    parallel.multiThreaded = true;
    fullPattern(s, serial);
    fullPattern(s, parallel);
    fullPattern(s, unflagged);
    for (auto& e : s.constraintSets) {
        e.second->linearize(s, serial);
        e.second->linearize(s, parallel);
        e.second->linearize(s, unflagged);
    }
    // Exact equality is required. Floating-point sums depend on their order, so the parallel run
    // must add the contributions to a block in an order that rounds just as the serial one does.
    EXPECT_EQ(denseOf(serial), denseOf(parallel));
    EXPECT_EQ(denseOf(serial), denseOf(unflagged));
    for (uint32_t i = 0; i < serial.b.size(); ++i) EXPECT_EQ(serial.b[i], parallel.b[i]);
}

} // namespace
