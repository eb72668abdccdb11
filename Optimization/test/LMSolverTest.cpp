/*
 * Runs the Levenberg-Marquardt solver on small problems whose course can be worked out by hand,
 * and checks its counters, stop reasons, damping and log. Each test adds residual functors and
 * their variables to a System, may hold some variables constant, sets options on the solver and
 * calls solve, which writes the solution back into the caller's objects unless told not to. Some
 * functors have a known minimum; others return NaN, overflow or mislead the solver to force a
 * failure path. Tests that read the iteration table must start their DEBUG log capture before the
 * solve.
 */
#include "AR/Math/Optimization/LMSolver.h"

#include "LogCapture.h"
#include "TestFunctors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace AR::Math;
using namespace AR::Math::Optimization;
using namespace AR::Math::Optimization::Testing;
using AR::Common::Logger;
using AR::Common::Testing::LogCapture;

namespace {

using Vec3 = Vector<double, 3>;
using LM = LMSolver<double, SparseLinearSolver, TableKernel>;
using LMF = LMSolver<float, SparseLinearSolver, TableKernel>;

// r = x - target with a NaN Jacobian: every factorisation fails.
struct NanJacobian {
    // J is null when the residual alone is wanted. The residual stays finite, so it is the
    // Jacobian that spoils the normal equations, at any damping.
    void evaluate(Vector<double, 3>& r, const Vec3& x, Matrix<double, 3, 3>* J) const {
        for (int i = 0; i < 3; ++i) r[i] = x[i] - 1.0;
        if (J)
            for (int i = 0; i < 9; ++i) J->data()[i] = std::numeric_limits<double>::quiet_NaN();
    }
};

// r = x - 1e300 with a steep Jacobian: the right-hand side overflows, so every step is infinite.
struct Overflowing {
    // J^T J is 1e20 and can be factorised, but J^T r would be 1e310, beyond the largest double of
    // about 1.8e308. Damping cannot help, as it leaves the right-hand side infinite.
    void evaluate(Vector<double, 3>& r, const Vec3& x, Matrix<double, 3, 3>* J) const {
        for (int i = 0; i < 3; ++i) r[i] = x[i] - 1e300;
        if (J) *J = Matrix<double, 3, 3>(IdentityMatrix(3)) * 1e10;
    }
};

// A residual that no step changes.
struct Constant {
    // The squared error is 3 everywhere. With a zero Jacobian the right-hand side is zero too, so
    // the damped system yields a zero step.
    void evaluate(Vector<double, 3>& r, const Vec3&, Matrix<double, 3, 3>* J) const {
        r = Vec3(1, 1, 1);
        if (J) *J = Matrix<double, 3, 3>();
    }
};

// r = x - 1 near the start, NaN once x[0] passes 0.5.
struct NanAway {
    // From x = 0 the damped step is 1 / (1 + lambda), which stays below 0.5 only for lambda above
    // 1. The solver therefore has to fail several times before a trial counts.
    void evaluate(Vector<double, 3>& r, const Vec3& x, Matrix<double, 3, 3>* J) const {
        for (int i = 0; i < 3; ++i) r[i] = x[0] < 0.5 ? x[i] - 1.0 : std::numeric_limits<double>::quiet_NaN();
        if (J) *J = IdentityMatrix(3);
    }
};

// r = x - 1 with a Jacobian ten times too small: an undamped step overshoots to x = 10.
struct Overshooting {
    // The direction is right and only the length is wrong. From x = 0 the step is 0.1 / (0.01 +
    // lambda), which lowers the error once it is shorter than 2, that is for lambda above 0.04.
    void evaluate(Vector<double, 3>& r, const Vec3& x, Matrix<double, 3, 3>* J) const {
        for (int i = 0; i < 3; ++i) r[i] = x[i] - 1.0;
        if (J) *J = Matrix<double, 3, 3>(IdentityMatrix(3)) * 0.1;
    }
};

// The tab-separated fields of the verbose rows whose trial and inner results are as given.
std::vector<std::vector<std::string>> tableRows(const LogCapture& log, const std::string& results) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : log.lines()) {
        if (line.find(results) == std::string::npos) continue;
        // Starting with one empty field makes a line of n tabs give n + 1 fields, and two tabs in
        // a row give an empty field, so the column numbers stay fixed.
        std::vector<std::string> fields(1);
        for (char ch : line) {
            if (ch == '\t')
                fields.emplace_back();
            else
                fields.back() += ch;
        }
        rows.push_back(fields);
    }
    return rows;
}

// A verbose solve of one constraint on x.
template <class F>
LM::Result solveAlone(const F& f, Vec3& x, bool innerLoops) {
    // The rows go to the log, so the caller needs a LogCapture at DEBUG level in place before
    // calling. x is both the start and the result.
    System<double> s;
    s.add<3>(f, x);
    LM lm;
    lm.innerLoops = innerLoops;
    lm.verbose = true;
    return lm.solve(s);
}

// r = a + b - target: with the same vector twice it couples a variable with itself.
struct Sum3 {
    Vec3 target;
    void evaluate(Vector<double, 3>& r, const Vec3& a, const Vec3& b, Matrix<double, 3, 3>* Ja,
                  Matrix<double, 3, 3>* Jb) const {
        r = a + b - target;
        // The two Jacobians are requested separately, so each pointer is tested by itself.
        if (Ja) *Ja = IdentityMatrix(3);
        if (Jb) *Jb = IdentityMatrix(3);
    }
};

// Two priors and a difference: quadratic, with the closed-form minimum below.
struct LinearProblem {
    Vec3 a{0, 0, 0}, b{0, 0, 0};
    Prior3<double> pa{Vec3(1, 2, 3)}, pb{Vec3(-1, 0, 2)};
    Difference3<double> diff{Vec3(0.5, 0.5, -1)};
    // The solver writes its result into a and b, so this object has to outlive the solve.
    void build(System<double>& s) {
        s.add<3>(pa, a);
        s.add<3>(pb, b);
        s.add<3>(diff, a, b);
    }
    // [[2, -1], [-1, 2]] [a; b] = [t1 + o; t2 - o] per component.
    Vec3 bestA() const { return ((pa.target + diff.offset) * 2.0 + (pb.target - diff.offset)) * (1.0 / 3.0); }
    // The inverse of [[2, -1], [-1, 2]] is [[2, 1], [1, 2]] / 3. For component 0 the right-hand
    // sides are 1.5 and -1.5, which gives a = 0.5 and b = -0.5.
    Vec3 bestB() const { return ((pa.target + diff.offset) + (pb.target - diff.offset) * 2.0) * (1.0 / 3.0); }
};

// A noise-free bundle adjustment: 4 cameras on a circle looking at 12 points, the first two
// cameras held constant, the others and all points perturbed.
template <class P>
struct BundleProblem {
    using V3 = Vector<P, 3>;
    std::vector<SE3<P>> poses, truePoses;
    std::vector<V3> points, truePoints;
    std::vector<Projection<P>> observations;

    explicit BundleProblem(unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int c = 0; c < 4; ++c) {
            // The cameras differ by small turns and move along x from -0.45 to 0.45, which gives
            // the points enough parallax to fix their depth.
            const SO3<P> r = SO3<P>::exp(V3(P(0.05 * c), P(0.1 * c - 0.15), P(0.02 * c)));
            truePoses.push_back(SE3<P>(r, V3(P(0.3 * c - 0.45), P(0.1 * c), P(0))));
        }
        // Depths lie between 4 and 6, well in front of all cameras, so the division by q[2]
        // further down stays away from zero.
        for (int i = 0; i < 12; ++i) truePoints.push_back(V3(P(u(rng)), P(u(rng)), P(5 + u(rng))));
        poses = truePoses;
        points = truePoints;
        for (int c = 2; c < 4; ++c) {
            P step[6];
            for (P& s : step) s = P(0.02 * u(rng));
            // Input and output are the same pose: the step, at most 0.02 per component, is applied
            // in place.
            update_traits<SE3<P>>::update(poses[c], poses[c], step);
        }
        for (V3& p : points)
            for (int k = 0; k < 3; ++k) p[k] = p[k] + P(0.05 * u(rng));
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < 12; ++i) {
                const V3 q = truePoses[c] * truePoints[i];
                // The observations are exact projections, so the error at the true poses and
                // points is zero up to rounding. Camera c and point i land at index c * 12 + i,
                // which build relies on.
                observations.push_back(Projection<P>{Vector<P, 2>(q[0] / q[2], q[1] / q[2])});
            }
    }
    void build(System<P>& s, bool automatic) {
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < 12; ++i) {
                const Projection<P>& f = observations[size_t(c) * 12 + i];
                if (automatic)
                    s.template addAD<2>(f, poses[c], points[i]);
                else
                    s.template add<2>(f, poses[c], points[i]);
            }
        // Images alone leave the position, orientation and scale of the whole scene open. Holding
        // two cameras at their true poses fixes all of these, so the points can be compared with
        // the true ones directly.
        s.setConstant(poses[0]);
        s.setConstant(poses[1]);
    }
    // The largest distance of any point from its true place, so one bad point is enough to fail a
    // test.
    double pointError() const {
        double e = 0;
        for (size_t i = 0; i < points.size(); ++i) e = std::max(e, double(length(points[i] - truePoints[i])));
        return e;
    }
};

TEST(LMSolver, LinearProblemIsSolvedInOneStep) {
    LinearProblem lp;
    System<double> s;
    lp.build(s);
    LM lm;
    // A quadratic problem needs one step. That makes one linearisation, one factorisation and one
    // accepted update, with two evaluations: the start and the trial.
    lm.maxIterations = 1;
    const LM::Result r = lm.solve(s);
    EXPECT_EQ(r.convergence & MAX_ITERATIONS, uint32_t(MAX_ITERATIONS));
    EXPECT_EQ(r.inversions, 1u);
    EXPECT_EQ(r.derivatives, 1u);
    EXPECT_EQ(r.updates, 1u);
    EXPECT_EQ(r.evaluations, 2u);
    // The accepted step divides the starting damping of 1e-5 by ten.
    EXPECT_NEAR(r.regularization, 1e-6, 1e-20);
    for (int i = 0; i < 3; ++i) {
        // The step was damped by 1e-5, so it stops slightly short of the exact minimum; the
        // tolerance allows for that.
        EXPECT_NEAR(lp.a[i], lp.bestA()[i], 1e-4);
        EXPECT_NEAR(lp.b[i], lp.bestB()[i], 1e-4);
    }
    EXPECT_GT(r.initialError, r.error);
    EXPECT_GT(r.fillStats.matrixFill.filledBlocks, 0u);
}

TEST(LMSolver, NoiseFreeBundleAdjustmentStopsOnTheErrorThreshold) {
    for (bool automatic : {false, true}) {
        BundleProblem<double> ba(3);
        System<double> s;
        ba.build(s, automatic);
        LM lm;
        const LM::Result r = lm.solve(s);
        EXPECT_TRUE(r.convergence & ERROR_L2) << r.describe();
        EXPECT_LT(r.error, 1e-8);
        EXPECT_LT(ba.pointError(), 1e-3);
        // Without adaptive weights an accepted trial's error stands: one evaluation per trial.
        EXPECT_EQ(r.evaluations, r.inversions + 1);
        // The constant cameras get no block: 2 free cameras and 12 points make 14 variables.
        EXPECT_EQ(r.fillStats.factorFill.totalBlocks, 14u * 14u);
    }
}

TEST(LMSolver, InnerLoopsAndFloatReachTheSameMinimum) {
    BundleProblem<double> ba(5);
    System<double> s;
    ba.build(s, false);
    LM lm;
    lm.innerLoops = true;
    const LM::Result r = lm.solve(s);
    EXPECT_TRUE(r.convergence & ERROR_L2) << r.describe();
    EXPECT_LT(ba.pointError(), 1e-3);
    // The inner loop runs once per linearisation, not once per trial, and each run leaves one
    // timing entry.
    EXPECT_EQ(lm.getTimings().innerLoops.size(), r.derivatives);

    BundleProblem<float> baf(5);
    System<float> sf;
    baf.build(sf, true);
    LMF lmf;
    // Tightened from the default 1e-8 so that the float solve goes on a little longer. The point
    // tolerance is still ten times wider than in double.
    lmf.errorL2Threshold = 1e-9f;
    const LMF::Result rf = lmf.solve(sf);
    EXPECT_LT(rf.error, 1e-6f) << rf.describe();
    EXPECT_LT(baf.pointError(), 1e-2);
}

TEST(LMSolver, StopReasons) {
    // One row per stop reason: the bit expected in the result and the setting that provokes it.
    // The lambdas capture nothing, so they convert to plain function pointers.
    struct Case {
        const char* name;
        uint32_t bit;
        void (*configure)(LM&);
    };
    {
        System<double> s;
        Vec3 x(0, 0, 0);
        NanJacobian f;
        s.add<3>(f, x);
        LM lm;
        const LM::Result r = lm.solve(s);
        EXPECT_EQ(r.convergence, uint32_t(MAX_REG)) << r.describe();
        // Each failure multiplies the damping by ten, and values up to 1e20 are tried: 1e-5, 1e-4
        // and so on to 1e20 makes 26 factorisations.
        EXPECT_EQ(r.inversions, 26u);
        EXPECT_EQ(x, Vec3(0, 0, 0));
        // With a scaling regulariser the floor after the first failure is 0.1.
        lm.regularizationMethod = RegularizationMethod(1);
        // The first try uses 1e-8, the second jumps to 0.1, and from there to 1e20 there are 22
        // powers of ten: 23 in all.
        lm.initialRegularization = 1e-8;
        const LM::Result m = lm.solve(s);
        EXPECT_EQ(m.inversions, 23u);
    }
    const Case cases[] = {
        {"time-out", TIME_OUT, [](LM& lm) { lm.timeOut = 1e-9f; }},
        {"linearisation limit", MAX_UPDATES, [](LM& lm) { lm.maxUpdates = 1; }},
        {"factorisation limit", MAX_ITERATIONS, [](LM& lm) { lm.maxIterations = 2; }},
        {"no copy back", ERROR_L2, [](LM& lm) { lm.copyBackResults = false; }},
    };
    for (const Case& c : cases) {
        BundleProblem<double> ba(7);
        const std::vector<Vector<double, 3>> start = ba.points;
        System<double> s;
        ba.build(s, false);
        LM lm;
        c.configure(lm);
        const LM::Result r = lm.solve(s);
        // Several reasons can hold at once, so the bit is tested instead of the whole value. The
        // limits still let a first step through, which is why the error must have dropped in every
        // case.
        EXPECT_TRUE(r.convergence & c.bit) << c.name << ": " << r.describe();
        EXPECT_LT(r.error, r.initialError) << c.name;
        if (c.bit == TIME_OUT) {
            EXPECT_EQ(r.inversions, 1u);
        }
        if (c.bit == MAX_UPDATES) {
            EXPECT_EQ(r.derivatives, 1u);
        }
        if (c.bit == MAX_ITERATIONS) {
            EXPECT_EQ(r.inversions, 2u);
        }
        // Without copy back the caller's objects keep their starting values.
        const bool copied = lm.copyBackResults;
        // With copy back every point must have moved, without it none may have, even though the
        // solve itself lowered the error.
        for (size_t i = 0; i < start.size(); ++i) EXPECT_EQ(ba.points[i] == start[i], !copied) << c.name;
    }
}

TEST(LMSolver, InfiniteStepIsAFailedTrial) {
    Vec3 x(0, 0, 0);
    LogCapture log(Logger::DEBUG);
    const LM::Result r = solveAlone(Overflowing(), x, false);
    EXPECT_EQ(r.convergence, uint32_t(MAX_REG)) << r.describe();
    // An infinite step is logged as a failed factorisation and raises the damping the same way, so
    // the count is the 26 powers of ten from 1e-5 to 1e20.
    EXPECT_EQ(log.count("\tINVFAIL\tIL_OFF \t"), 26u);
    EXPECT_EQ(x, Vec3(0, 0, 0));
}

TEST(LMSolver, EqualErrorIsRejectedAndNanIsNeverAccepted) {
    {
        System<double> s;
        Vec3 x(2, 2, 2);
        Constant f;
        s.add<3>(f, x);
        LM lm;
        const LM::Result r = lm.solve(s);
        // The zero step stops the solve after one trial. The trial's error of 3 equals the old
        // one, which counts as no improvement: no update, and the damping rises from 1e-5 to 1e-4.
        EXPECT_EQ(r.inversions, 1u);
        EXPECT_TRUE(r.convergence & DELTA_INF);
        EXPECT_EQ(r.error, 3.0);
        EXPECT_EQ(r.relError, 1.0);
        EXPECT_NEAR(r.regularization, 1e-4, 1e-18);
        EXPECT_EQ(r.updates, 0u);
    }
    {
        System<double> s;
        Vec3 x(0, 0, 0);
        NanAway f;
        s.add<3>(f, x);
        LM lm;
        const LM::Result r = lm.solve(s);
        // The full step lands where the residual is NaN; only damped steps short of it count.
        EXPECT_TRUE(std::isfinite(r.error));
        EXPECT_LT(r.error, 3.0);
        EXPECT_LT(x[0], 0.5);
        // A rejected trial is retried with more damping on the same linearisation, so
        // factorisations outnumber linearisations.
        EXPECT_GT(r.inversions, r.derivatives);
        // Each accepted step is followed by a linearisation, unless it ended the solve.
        EXPECT_GE(r.updates, r.derivatives - 1);
        EXPECT_LE(r.updates, r.derivatives);
        EXPECT_LT(r.updates, r.inversions);
    }
}

TEST(LMSolver, BadSortAndEmptyProblemsReturnTheStartedResult) {
    LinearProblem lp;
    lp.a = Vec3(7, 7, 7);
    System<double> s;
    lp.build(s);
    LM lm;
    // No such sort exists. The solve must report it once and return before evaluating anything,
    // with the result fields at their starting values.
    lm.variableSort = 3;
    {
        LogCapture log;
        const LM::Result r = lm.solve(s);
        EXPECT_EQ(log.count("AR_ASSERT false"), 1u);
        EXPECT_EQ(r.convergence, 0u);
        EXPECT_EQ(r.evaluations, 0u);
        EXPECT_EQ(r.relError, 1.0);
        EXPECT_EQ(r.deltaError, 1000.0);
    }
    EXPECT_EQ(lp.a, Vec3(7, 7, 7));

    // A valid sort again, so that what stops this solve is the empty set of free variables.
    lm.variableSort = 1;
    s.setConstant(lp.a);
    s.setConstant(lp.b);
    // The earlier capture ended with its block, so this one counts from zero.
    LogCapture log;
    const LM::Result r = lm.solve(s);
    EXPECT_EQ(log.count("!system.activeVariables.empty()"), 1u);
    EXPECT_EQ(r.evaluations, 0u);
    EXPECT_EQ(lp.a, Vec3(7, 7, 7));
}

TEST(LMSolver, VariableNamedTwiceByOneConstraint) {
    System<double> s;
    Vec3 a(0, 0, 0);
    Sum3 f{Vec3(2, 4, -6)};
    s.add<3>(f, a, a);
    LM lm;
    const LM::Result r = lm.solve(s);
    EXPECT_TRUE(r.convergence & ERROR_L2) << r.describe();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], f.target[i] / 2, 1e-5);
    // The variable must not appear as its own neighbour in the graph.
    EXPECT_EQ(lm.getInteractionGraph().countOut(0), 0u);
}

TEST(LMSolver, AdaptiveWeightsReEvaluateEveryIteration) {
    BundleProblem<double> ba(9);
    System<double> s;
    // All 48 constraints share this weight through a pointer, so it has to live until the solve is
    // over.
    HuberWeight<double> huber(1.0);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 12; ++i) s.add<2>(ba.observations[size_t(c) * 12 + i], ba.poses[c], ba.points[i], &huber);
    s.setConstant(ba.poses[0]);
    s.setConstant(ba.poses[1]);
    LM lm;
    const LM::Result r = lm.solve(s);
    // Re-estimating the weights changes the error of the same state, so each linearisation costs
    // an evaluation on top of the one per trial. With fixed weights the sum is inversions + 1.
    EXPECT_EQ(r.evaluations, r.inversions + r.derivatives);
    EXPECT_LT(ba.pointError(), 1e-3);
}

TEST(LMSolver, WithoutWeightEstimationAnAdaptiveWeightKeepsItsThreshold) {
    for (bool estimate : {true, false}) {
        // Built anew on each pass, because a solve moves the poses and points it is given.
        BundleProblem<double> ba(9);
        System<double> s;
        TukeyWeight<double> tukey;
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < 12; ++i) s.add<2>(ba.observations[size_t(c) * 12 + i], ba.poses[c], ba.points[i], &tukey);
        s.setConstant(ba.poses[0]);
        s.setConstant(ba.poses[1]);
        LM lm;
        lm.estimateWeights = estimate;
        const LM::Result r = lm.solve(s);
        // The threshold starts out infinite and becomes finite only when the solver estimates it.
        EXPECT_EQ(std::isinf(tukey.getThresholdSq()), !estimate);
        // Without estimation an iteration starts from the accepted trial's error.
        if (!estimate) {
            EXPECT_EQ(r.evaluations, r.inversions + 1);
        }
        EXPECT_LT(ba.pointError(), 1e-3) << estimate;
    }
}

TEST(LMSolver, VerboseLogsTheIterationTable) {
    LinearProblem lp;
    System<double> s;
    lp.build(s);
    LM lm;
    lm.verbose = true;
    LogCapture log(Logger::DEBUG);
    const LM::Result r = lm.solve(s);
    EXPECT_EQ(log.count("evals\tderivs\tinv\tupdate\tinner\treg\t\tinit err\tinner err \tnew error\terror\t\trel "
                        "error\tdel error\tdelta_inf\ttime"),
              1u);
    EXPECT_EQ(log.count("\tSUCCESS\tIL_OFF \t0.000010000000\t"), 1u);
    // The first row: the starting evaluation and that of the trial make 2, after one linearisation
    // and one factorisation.
    EXPECT_EQ(log.count("  2\t  1\t  1\tSUCCESS"), 1u);
    EXPECT_EQ(log.count(r.describe()), 1u);
}

TEST(LMSolver, RegulariserFallsTenfoldOnSuccessAndRisesTenfoldOnFailure) {
    // For floating-point types min() is the smallest positive normal number, not the most negative
    // one. It serves as the floor of the damping.
    const double tiny = std::numeric_limits<double>::min();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        IterationResult result;
        int method;
        double lambda;
        double expected;
    };
    // Success divides by ten but never goes below the floor: 5 * tiny / 10 would, so it gives
    // tiny, as do zero and NaN. Failure multiplies by ten, and methods 1 and 2 also raise the
    // result to at least 0.1: 1e-5 would give 1e-4 and becomes 0.1, while 1.0 gives 10.
    const Case cases[] = {
        {SUCCESS, 0, 1e-5, 1e-6},
        {SUCCESS, 1, 1e-5, 1e-6},
        {SUCCESS, 0, tiny, tiny},
        {SUCCESS, 0, 5 * tiny, tiny},
        {SUCCESS, 0, 0.0, tiny},
        {SUCCESS, 0, nan, tiny},
        {INVFAIL, 0, 1e-5, 1e-4},
        {NO_IMPR, 0, 1e-5, 1e-4},
        {INVFAIL, 1, 1e-8, 0.1},
        {NO_IMPR, 2, 1e-5, 0.1},
        {NO_IMPR, 1, 1.0, 10.0},
        {INVFAIL, 0, 1e19, 1e20},
    };
    for (const Case& c : cases) {
        LM lm;
        lm.regularizationMethod = RegularizationMethod(c.method);
        EXPECT_DOUBLE_EQ(lm.updateRegularizer(c.result, c.lambda), c.expected)
            << c.result << " " << c.method << " " << c.lambda;
    }
    LMF lmf;
    // 1e-38 lies below the smallest normal float, about 1.18e-38, so the floor of the scalar type
    // applies.
    EXPECT_EQ(lmf.updateRegularizer(SUCCESS, 1e-37f), std::numeric_limits<float>::min());
    EXPECT_FLOAT_EQ(lmf.updateRegularizer(SUCCESS, 1e-5f), 1e-6f);
}

// Other tests count on these defaults: the 26 failed tries follow from the first damping of 1e-5
// and the limit of 1e20.
TEST(LMSolver, DefaultSettings) {
    const LMF lm;
    EXPECT_FLOAT_EQ(lm.initialRegularization, 1e-5f);
    EXPECT_EQ(int(lm.regularizationMethod), 0);
    EXPECT_FALSE(lm.innerLoops);
    EXPECT_EQ(lm.variableSort, 0u);
    EXPECT_EQ(lm.maxIterations, 50u);
    EXPECT_EQ(lm.maxUpdates, 50u);
    EXPECT_FLOAT_EQ(lm.deltaInfThreshold, 1e-5f);
    EXPECT_FLOAT_EQ(lm.errorL2Threshold, 1e-8f);
    EXPECT_FLOAT_EQ(lm.relErrorThreshold, 1e-8f);
    EXPECT_FLOAT_EQ(lm.maxRegularization, 1e20f);
    EXPECT_FLOAT_EQ(lm.minFailureRegularization, 0.1f);
    // Zero means no time limit; otherwise the solves above that run with the defaults would report
    // a time-out.
    EXPECT_EQ(lm.timeOut, 0.0f);
    EXPECT_EQ(lm.deltaErrorThreshold, 0.0f);
    EXPECT_FALSE(lm.estimateWeightsOnTrial);
    EXPECT_TRUE(lm.estimateWeights);
    EXPECT_FALSE(lm.verbose);
    EXPECT_TRUE(lm.copyBackResults);
}

TEST(LMSolver, InnerStepThatKeepsTheErrorStaysAndAWorseOneIsUndone) {
    {
        // Zero Jacobian: the inner block is refused, nothing moves, the equal error counts.
        Vec3 x(2, 2, 2);
        LogCapture log(Logger::DEBUG);
        const LM::Result r = solveAlone(Constant(), x, true);
        EXPECT_EQ(tableRows(log, "\tNO_IMPR\tIL_SUCC\t").size(), 1u);
        // One evaluation at the start, one after the inner loop and one for the trial.
        EXPECT_EQ(r.evaluations, 3u);
        EXPECT_EQ(x, Vec3(2, 2, 2));
    }
    Vec3 x(0, 0, 0);
    LogCapture log(Logger::DEBUG);
    const LM::Result r = solveAlone(Overshooting(), x, true);
    const auto rows = tableRows(log, "\tIL_FAIL\t");
    // Fatal checks, because the lines below index into the first row and would read out of range
    // otherwise.
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows[0].size(), 14u);
    // The inner step went to x = 10 (error 3 * 81) and was undone: the first trial starts from
    // x = 0 again, with the step 0.1 / (0.01 + 1e-5) per component.
    EXPECT_NEAR(std::stod(rows[0][6]), 3.0, 1e-9);
    EXPECT_NEAR(std::stod(rows[0][7]), 243.0, 1e-9);
    const double trial = 0.1 / (0.01 + 1e-5) - 1.0;
    // The trial error is about 242.5, still far above 3, so the trial is rejected too and the
    // current error in field 9 stays at 3.
    EXPECT_NEAR(std::stod(rows[0][8]), 3 * trial * trial, 1e-6);
    EXPECT_NEAR(std::stod(rows[0][9]), 3.0, 1e-9);
    EXPECT_LT(r.error, 3.0);
    // The start was at distance 1 from the minimum in each component, so the solve must have come
    // closer in all three.
    for (int i = 0; i < 3; ++i) EXPECT_LT(std::fabs(x[i] - 1.0), 1.0);
}

} // namespace
