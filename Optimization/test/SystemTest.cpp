/*
 * Exercises the optimisation system from the step rules of its variables up to the diagonal
 * solver. Variables and constraints are registered in a System, setup sorts the active variables
 * and gives them offsets, and the diagonal solver then works on that order with one label per
 * active variable. Registering or changing variables leaves the set-up state, so setup has to run
 * again before a solver uses the system. The graph tests cover the independent sets, components
 * and list storage on their own. Failed checks are observed by counting the text of their
 * condition in a LogCapture.
 */
#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/Graph.h"
#include "AR/Math/Optimization/VariableSort.h"

#include "LogCapture.h"
#include "TestFunctors.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

using namespace AR::Math;
using namespace AR::Math::Optimization;
using namespace AR::Math::Optimization::Testing;
using AR::Common::Testing::LogCapture;

namespace {

using Vec3 = Vector<double, 3>;

// ---- step rules ----

TEST(UpdateTraits, VectorStepAddsComponentWise) {
    Vector<float, 6> v(1, 2, 3, 4, 5, 6);
    const float step[6] = {0.5f, -1, 0, 2, 0.25f, -6};
    // Input and output are the same object here, so the rule must cope with being applied in
    // place.
    update_traits<Vector<float, 6>>::update(v, v, step);
    EXPECT_EQ(v, (Vector<float, 6>(1.5f, 1, 3, 6, 5.25f, 0)));
}

TEST(UpdateTraits, SE3StepsApplyOnTheLeft) {
    const SE3<double> start(SO3<double>::exp(Vec3(0.1, -0.2, 0.3)), Vec3(1, 2, 3));
    SE3<double> moved = start;
    // With a zero rotation part the exponential is a pure translation, so the first three step
    // entries add directly to the start translation, although the start is itself rotated.
    const double translate[6] = {0.5, -0.25, 1, 0, 0, 0};
    update_traits<SE3<double>>::update(moved, moved, translate);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(moved.translation()[i], start.translation()[i] + translate[i], 1e-15);

    // A quarter turn about z maps (1, 2, 3) to (-2, 1, 3), the rotation composed on the left.
    const SE3<double> id(SO3<double>(), Vec3(1, 2, 3));
    SE3<double> turned;
    // The step holds translation first and rotation last. An angle of pi/2 in the last entry turns
    // about z, and the left product also rotates the translation already there. A step composed on
    // the right would leave (1, 2, 3) in place.
    const double quarter[6] = {0, 0, 0, 0, 0, M_PI / 2};
    update_traits<SE3<double>>::update(turned, id, quarter);
    EXPECT_NEAR(turned.translation()[0], -2, 1e-12);
    EXPECT_NEAR(turned.translation()[1], 1, 1e-12);
    EXPECT_NEAR(turned.translation()[2], 3, 1e-12);
    EXPECT_NEAR(turned.rotation().matrix()(0, 1), -1, 1e-12);

    SE3<float> f(SO3<float>(), Vector<float, 3>(1, 2, 3));
    const float zero[6] = {};
    // A zero step has no rotation axis to normalise, so this guards the zero-angle case, with
    // exact equality.
    update_traits<SE3<float>>::update(f, f, zero);
    EXPECT_EQ(f.translation(), (Vector<float, 3>(1, 2, 3)));
}

// exp of the 4x4 twist matrix [[w]x, rho; 0, 0] by its Taylor series (long double), a
// truth independent of the closed-form coefficients and their series thresholds.
std::array<std::array<long double, 4>, 4> twistExp(const double* xi) {
    using M4 = std::array<std::array<long double, 4>, 4>;
    // The top three rows hold the skew matrix of the rotation part and the translation part as
    // fourth column. The bottom row stays zero, so the bottom row of the exponential is (0, 0, 0,
    // 1).
    M4 hat{};
    const long double w0 = xi[3], w1 = xi[4], w2 = xi[5];
    hat[0] = {0, -w2, w1, (long double)xi[0]};
    hat[1] = {w2, 0, -w0, (long double)xi[1]};
    hat[2] = {-w1, w0, 0, (long double)xi[2]};
    M4 sum{}, term{};
    for (int i = 0; i < 4; ++i) sum[i][i] = term[i][i] = 1;
    // Each term is the previous one times hat / n, which builds hat^n / n! without computing a
    // factorial. For the rotation angles used here, below 1.3, the terms after the 39th are far
    // below long double precision.
    for (int n = 1; n < 40; ++n) {
        M4 next{};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 4; ++k) next[i][j] += term[i][k] * hat[k][j] / n;
        term = next;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) sum[i][j] += term[i][j];
    }
    return sum;
}

// Compares one update with the product twistExp(xi) * start. For start (R, t) and exponential (E,
// e) the expected rotation is E * R and the expected translation is E * t + e. The step is rounded
// to P while the reference keeps the double values, so tol must also cover that rounding.
template <class P>
void expectLeftExponential(const double* xi, double tol) {
    const SE3<P> start(SO3<P>::exp(Vector<P, 3>(P(0.3), P(-0.2), P(0.1))), Vector<P, 3>(P(1), P(-2), P(0.5)));
    SE3<P> moved = start;
    P step[6];
    for (int i = 0; i < 6; ++i) step[i] = P(xi[i]);
    // The update is in place, which is why start is kept as a separate copy for the reference
    // product.
    update_traits<SE3<P>>::update(moved, moved, step);
    const auto E = twistExp(xi);
    for (int i = 0; i < 3; ++i) {
        // The sum begins with the exponential's own translation column and gains E * t in the loop
        // over k.
        long double t = E[i][3];
        for (int k = 0; k < 3; ++k) {
            long double r = 0;
            for (int m = 0; m < 3; ++m) r += E[i][m] * (long double)start.rotation().matrix()(m, k);
            EXPECT_NEAR(double(moved.rotation().matrix()(i, k)), double(r), tol) << i << "," << k;
            t += E[i][k] * (long double)start.translation()[k];
        }
        EXPECT_NEAR(double(moved.translation()[i]), double(t), tol) << i;
    }
}

// Translation and rotation together, on both sides of each precision's series threshold.
TEST(UpdateTraits, SE3StepIsTheLeftExponentialOfTheTwist) {
    const double steps[][6] = {
        {0.4, -0.3, 0.2, 0.7, -0.5, 0.9},          // large rotation
        {0.1, 0.2, -0.3, 0.0099, 0.0, 0.0},        // float series branch
        {0.1, 0.2, -0.3, 0.0, 0.0, 0.0101},        // float sine branch
        {-0.2, 0.05, 0.3, 9e-6, 0.0, 0.0},         // double series branch
        {-0.2, 0.05, 0.3, 0.0, 0.0, 1.1e-5},       // double sine branch
    };
    // Every step runs in both precisions, so a value chosen for one precision's threshold also
    // tests the other well away from its own.
    for (const auto& xi : steps) {
        expectLeftExponential<double>(xi, 1e-11);
        expectLeftExponential<float>(xi, 2e-6);
    }
}

TEST(UpdateTraits, FixedLengthStepKeepsLengthAndBasis) {
    // The translation given has length about 0.229, not 0.1. After the update the length must be
    // the 0.1 passed as second argument.
    FixedLengthSE3<float> x(SE3<float>(SO3<float>(), Vector<float, 3>(0.2f, 0.1f, 0.05f)), 0.1f);
    const float step[5] = {0.3f, -0.2f, 0.01f, 0.02f, -0.03f};
    update_traits<FixedLengthSE3<float>>::update(x, x, step);
    const Vector<float, 3>& t = x.translation();
    EXPECT_NEAR(length(t), 0.1f, 1e-6f);
    // The two basis columns span the plane perpendicular to the translation. They must be of unit
    // length, perpendicular to the translation and perpendicular to each other after the step, so
    // the basis has to move along with the direction.
    const Matrix<float, 3, 2>& B = x.basis();
    for (int c = 0; c < 2; ++c) {
        const Vector<float, 3> b(B(0, c), B(1, c), B(2, c));
        EXPECT_NEAR(length(b), 1.0f, 1e-5f);
        EXPECT_NEAR(dot(b, t), 0.0f, 1e-6f);
    }
    EXPECT_NEAR(B(0, 0) * B(0, 1) + B(1, 0) * B(1, 1) + B(2, 0) * B(2, 1), 0.0f, 1e-5f);
}

// ---- registry and lifecycle ----

TEST(System, RegisteringTwiceGivesOneAdapterAndLeavesSetup) {
    System<double> s;
    Vec3 a, b;
    Variable<double>* va = s.addVariable(a);
    s.addVariable(b);
    EXPECT_EQ(va->dim(), 3u);
    EXPECT_EQ(va->size(), sizeof(Vec3));
    EXPECT_EQ(va->order(), 0u);
    s.setup(VariableDimSort<double>());
    EXPECT_TRUE(s.setupDone());
    // A known variable gets its existing adapter back, yet even this lookup leaves the set-up
    // state. Code that needs the adapter after setup should keep the pointer from the first call.
    EXPECT_EQ(s.addVariable(a), va);
    EXPECT_FALSE(s.setupDone());
    s.clear();
    EXPECT_EQ(s.numVariables(), 0u);
    Variable<double>* again = s.addVariable(a);
    // Order numbers count from zero again after clear.
    EXPECT_EQ(again->order(), 0u);
    EXPECT_EQ(s.numVariables(), 1u);
}

TEST(System, SetupAssignsOffsetsInSortedOrderAndRunsOnce) {
    System<float> s;
    SE3<float> pose;
    Vector<float, 3> point;
    FixedLengthSE3<float> ext(SE3<float>(SO3<float>(), Vector<float, 3>(1, 0, 0)), 1.0f);
    Variable<float>* vp = s.addVariable(pose);
    Variable<float>* vx = s.addVariable(point);
    Variable<float>* ve = s.addVariable(ext);
    // The sort puts smaller dimensions first: the point has 3, the fixed-length pose 5 and the
    // full pose 6. Offsets are the running sums of these, so 0, 3 and 8, whatever the order of
    // registration.
    s.setup(VariableDimSort<float>());
    ASSERT_EQ(s.activeVariables.size(), 3u);
    EXPECT_EQ(s.activeVariables[0], vx);
    EXPECT_EQ(s.activeVariables[1], ve);
    EXPECT_EQ(s.activeVariables[2], vp);
    EXPECT_EQ(vx->offset(), 0u);
    EXPECT_EQ(ve->offset(), 3u);
    EXPECT_EQ(vp->offset(), 8u);
    // Working values start at pointer alignment (packed on a 32-bit target).
    const auto aligned = [](size_t n) { return (n + alignof(void*) - 1) / alignof(void*) * alignof(void*); };
    EXPECT_EQ(ve->state_offset(), aligned(12u));
    // With 8-byte pointers the point's 12 bytes round up to 16. The 76 bytes of the fixed-length
    // pose then end at 92, which rounds up to 96.
    EXPECT_EQ(vp->state_offset(), aligned(aligned(12u) + 76u));
    EXPECT_EQ(s.maxVariableDim, 6u);
    // Unchanged system: a second setup keeps the order whatever sort it is given.
    s.setup(OrderOfAdditionSort<float>());
    // Order of addition would have put the pose first, so the point in front shows that the second
    // call did not sort.
    EXPECT_EQ(s.activeVariables[0], vx);
}

TEST(System, ConstantVariablesLeaveTheActiveList) {
    System<double> s;
    Vec3 a, b, unknown;
    s.addVariable(a);
    Variable<double>* vb = s.addVariable(b);
    s.setup(OrderOfAdditionSort<double>());
    // Making a variable constant changes the active list, so the system must be set up again. The
    // variable stays registered, and setVariable brings it back as active.
    s.setConstant(a);
    EXPECT_FALSE(s.setupDone());
    s.setup(OrderOfAdditionSort<double>());
    ASSERT_EQ(s.activeVariables.size(), 1u);
    EXPECT_EQ(s.activeVariables[0], vb);
    s.setVariable(a);
    s.setup(OrderOfAdditionSort<double>());
    EXPECT_EQ(s.activeVariables.size(), 2u);
    LogCapture log;
    // A variable that was not registered is reported and changes nothing, so the earlier setup
    // remains valid.
    s.setConstant(unknown);
    EXPECT_EQ(log.count("l != variables.end()"), 1u);
    EXPECT_TRUE(s.setupDone());
}

TEST(System, AllConstantAndEmptySystemsAreReported) {
    System<double> s;
    {
        LogCapture log;
        // Two different checks fire in this test: here nothing is registered at all, while below a
        // variable exists but is constant, which leaves the active list empty.
        s.setup(VariableDimSort<double>());
        EXPECT_EQ(log.count("!variables.empty()"), 1u);
    }
    Vec3 a;
    s.addVariable(a);
    s.setConstant(a);
    LogCapture log;
    s.setup(VariableDimSort<double>());
    EXPECT_EQ(log.count("!activeVariables.empty()"), 1u);
    EXPECT_TRUE(s.activeVariables.empty());
}

TEST(System, SetKeysAndBlockCoordinatesHashRowTimes7823PlusColumnTimes5119) {
    struct Case {
        uint64_t first, second;
        uint32_t hash;
    };
    const Case cases[] = {
        {0, 0, 0u},
        {1, 0, 7823u},
        {0, 1, 5119u},
        {3, 2, 3u * 7823u + 2u * 5119u},
        // 32-bit wrapping: 2^31 times an odd factor stays 2^31.
        {0x80000000u, 0, 0x80000000u},
        {0xFFFFFFFFu, 1, 5119u - 7823u},
    };
    // Both hashes must agree on the same pair. The last row shows the wrapping: 0xFFFFFFFF acts as
    // -1 modulo 2^32, so its product is -7823 and the column adds 5119.
    for (const Case& c : cases) {
        EXPECT_EQ(IndexHash()(Coordinate(unsigned(c.first), unsigned(c.second))), c.hash) << c.first << "," << c.second;
        EXPECT_EQ(ConstraintKeyHash()(ConstraintKey(uintptr_t(c.first), uintptr_t(c.second))), c.hash)
            << c.first << "," << c.second;
    }
}

TEST(System, MoreThan1024VariablesOpenASecondPoolBlockThatClearKeeps) {
    System<float> s;
    // The vector gets its full size before registration because variables are known by address,
    // and a later reallocation would move the points.
    std::vector<Vector<float, 3>> points(1025);
    for (auto& p : points) s.addVariable(p);
    // A block holds 1024 variables, so the last of the 1025 opens the second one.
    EXPECT_EQ(s.pool().blockCount(), 2u);
    EXPECT_EQ(s.pool().activeBlocks(), 2u);
    s.setup(VariableDimSort<float>());
    EXPECT_EQ(s.activeVariables.size(), 1025u);
    s.clear();
    EXPECT_EQ(s.pool().activeBlocks(), 1u);
    for (int i = 0; i < 10; ++i) s.addVariable(points[i]);
    // The second block stays allocated but inactive after clear, and ten variables fit into the
    // first.
    EXPECT_EQ(s.pool().blockCount(), 2u);
    EXPECT_EQ(s.pool().activeBlocks(), 1u);
}

TEST(System, ConstraintSetsAreKeyedByTypeAndWeightAndReusedAfterClear) {
    System<double> s;
    Vec3 a, b;
    Prior3<double> prior{Vec3(1, 2, 3)};
    FixedHuberWeight<double> w1(1.0), w2(2.0);
    s.add<3>(prior, a, &w1);
    s.add<3>(prior, b, &w1);
    s.add<3>(prior, b, &w2);
    // Same functor and variable as the first constraint, but the automatic derivative form and no
    // weight give a set of its own. The first two calls share a set, so four constraints end up in
    // three sets.
    s.addAD<3>(prior, a);
    EXPECT_EQ(s.constraintSets.size(), 3u);
    // The offsets hold one entry more than there are constraints. After clear only that one extra
    // entry remains.
    ASSERT_EQ(s.constraintOffsets.size(), 5u);
    EXPECT_EQ(s.constraintOffsets[4], 4u);
    const ConstraintSet<double>* first = s.constraintSets.begin()->second;
    std::vector<const ConstraintSet<double>*> before;
    for (auto& e : s.constraintSets) before.push_back(e.second);

    s.clear();
    EXPECT_TRUE(s.constraintSets.empty());
    EXPECT_EQ(s.constraintOffsets.size(), 1u);
    s.add<3>(prior, a, &w1);
    ASSERT_EQ(s.constraintSets.size(), 1u);
    const ConstraintSet<double>* reused = s.constraintSets.begin()->second;
    // The set must be one of the objects from before clear, and its list must hold only the new
    // constraint, so old numbers may not survive in a reused set.
    EXPECT_NE(std::find(before.begin(), before.end(), reused), before.end());
    EXPECT_EQ(reused->constraintNumbers.size(), 1u);
    (void)first;
}

TEST(System, AdaptiveWeightsAreNoticedBySetup) {
    System<double> s;
    Vec3 a;
    Prior3<double> prior{Vec3(0, 0, 0)};
    FixedHuberWeight<double> fixed(1.0);
    s.add<3>(prior, a, &fixed);
    s.setup(VariableDimSort<double>());
    EXPECT_FALSE(s.adaptiveWeights());
    HuberWeight<double> adaptive(1.0);
    // The adaptive weight is added after a first setup. The flag must be worked out afresh from
    // the constraints in the second one.
    s.add<3>(prior, a, &adaptive);
    s.setup(VariableDimSort<double>());
    EXPECT_TRUE(s.adaptiveWeights());
}

// ---- orderings ----

TEST(VariableSort, CountSortPutsLessUsedVariablesFirst) {
    System<double> s;
    Vec3 a, b, c, lonely;
    Difference3<double> diff{Vec3(0, 0, 0)};
    s.add<3>(diff, a, b);
    s.add<3>(diff, a, c);
    s.add<3>(diff, a, a); // counts twice
    s.add<3>(diff, b, c);
    s.add<3>(diff, c, b);
    Variable<double>* vl = s.addVariable(lonely);
    // The uses are 0 for lonely, 3 each for b and c, and 4 for a, since the constraint of a with
    // itself adds two. Ascending order thus puts lonely first and a last.
    s.setup(VariableCountSort<double>());
    ASSERT_EQ(s.activeVariables.size(), 4u);
    EXPECT_EQ(s.activeVariables[0], vl);
    EXPECT_EQ(s.activeVariables[1], s.addVariable(b)); // 3, ties with c broken by addition
    // (the lookups above left the set-up state; the order stays as computed)
}

// ---- graphs ----

struct GraphCase {
    const char* name;
    unsigned nodes;
    std::vector<std::pair<unsigned, unsigned>> edges;
    // Label 0 marks a member of the independent set and 1 a node left out.
    std::vector<uint32_t> labels;
};

TEST(Graph, MaximumIndependentSetOverATableOfGraphs) {
    // In the star the hub is left out and all three leaves are members. A node with a self edge is
    // its own neighbour, so it is left out even when nothing else touches it, as in the lone self
    // loop.
    const GraphCase cases[] = {
        {"no edges", 3, {}, {0, 0, 0}},
        {"path", 3, {{0, 1}, {1, 2}}, {0, 1, 0}},
        {"star", 4, {{0, 1}, {0, 2}, {0, 3}}, {1, 0, 0, 0}},
        {"self loop", 2, {{1, 1}, {0, 1}}, {0, 1}},
        {"lone self loop", 2, {{1, 1}}, {0, 1}},
        {"empty", 0, {}, {}},
    };
    for (const GraphCase& c : cases) {
        AR::Common::Graph<AR::Common::Undirected> g;
        g.reset(c.nodes);
        for (auto e : c.edges) g.insert(e.first, e.second);
        g.setup(true);
        const auto labels = maximumIndependentSet(g);
        ASSERT_EQ(labels.size(), c.labels.size()) << c.name;
        for (unsigned i = 0; i < labels.size(); ++i) EXPECT_EQ(labels[i], c.labels[i]) << c.name << " node " << i;
        // Independent: no edge joins two members.
        for (auto e : c.edges) {
            // For a self edge both ends are one node, so the pair test does not apply. The
            // expected labels above cover that node.
            if (e.first != e.second) {
                EXPECT_FALSE(labels[e.first] == 0 && labels[e.second] == 0) << c.name;
            }
        }
    }
}

TEST(Graph, InsertGrowsTheTableAndSetupRemovesRepeats) {
    AR::Common::Graph<AR::Common::Undirected> g;
    g.insert(3, 3);
    EXPECT_EQ(g.nodes(), 4u);
    EXPECT_EQ(g.tableSize(), 16u);
    // An undirected insert records the edge at both ends, so a self edge puts two entries in the
    // same list. Only setup(true) reduces them to one.
    EXPECT_EQ(g.countOut(3), 2u);
    g.setup(true);
    EXPECT_EQ(g.countOut(3), 1u);
    g.insert(0, 1);
    g.insert(1, 0);
    // Without removal of repeats, 0-1 and 1-0 each leave an entry at node 1.
    g.setup(false);
    EXPECT_EQ(g.countOut(1), 2u);
    g.reset(2);
    EXPECT_EQ(g.nodes(), 2u);
    EXPECT_EQ(g.countOut(1), 0u);
    LogCapture log;
    // Node 3 existed before the reset, but the graph now ends at node 1. The query is reported and
    // answers 0 instead of the old count.
    EXPECT_EQ(g.countOut(3), 0u);
    EXPECT_EQ(log.count("contains(id)"), 1u);
    const auto order = degreeOrder(g);
    EXPECT_EQ(order.size(), 2u);
}

TEST(Graph, ComponentsAreNumberedByTheirSmallestNode) {
    struct Case {
        const char* name;
        unsigned nodes;
        std::vector<std::pair<unsigned, unsigned>> edges;
        std::vector<unsigned> labels;
        unsigned count;
    } cases[] = {
        {"empty", 0, {}, {}, 0},
        {"no edges", 3, {}, {0, 1, 2}, 3},
        {"A-C, B-D", 4, {{0, 2}, {1, 3}}, {0, 1, 0, 1}, 2},
        {"repeated and self edges", 3, {{2, 2}, {0, 2}, {2, 0}}, {0, 1, 0}, 2},
        {"a chain backwards", 5, {{4, 3}, {3, 2}, {2, 1}, {1, 0}}, {0, 0, 0, 0, 0}, 1},
        {"a cycle beside a single node", 5, {{1, 2}, {2, 3}, {3, 1}}, {0, 1, 1, 1, 2}, 3},
    };
    for (const Case& c : cases) {
        AR::Common::Graph<AR::Common::Undirected> g;
        g.reset(c.nodes);
        for (const auto& e : c.edges) g.insert(e.first, e.second);
        // The lists are used as inserted, without a setup call, so repeated and self edges are
        // still in them. Labels rise with the first node of each component: in the last case node
        // 0 is 0, the cycle 1 to 3 is 1 and node 4 is 2.
        const auto result = AR::Common::connectedComponents(g);
        EXPECT_EQ(std::vector<unsigned>(result.first.begin(), result.first.end()), c.labels) << c.name;
        EXPECT_EQ(result.second, c.count) << c.name;
    }
}

TEST(Graph, ALongChainNeedsNoRecursion) {
    const unsigned n = 200000;
    AR::Common::Graph<AR::Common::Undirected> g;
    g.reset(n);
    for (unsigned i = 1; i < n; ++i) g.insert(i - 1, i);
    // A search that called itself once per node could nest 200000 calls deep on this chain and
    // exhaust the stack.
    EXPECT_EQ(AR::Common::connectedComponents(g).second, 1u);
}

// One problem's interaction graph as the solver builds it: a hub (a camera pose)
// joined to `leaves` nodes after it, and a chain through the rest (points that share
// observations).
void buildHubProblem(AR::Common::Graph<AR::Common::Undirected>& g, unsigned nodes, unsigned hub, unsigned leaves) {
    g.reset(nodes);
    // Leaves wrap past the last node: hub 700 of 1000 with 500 leaves reaches 701 to 999 and then
    // 0 to 200. Keep leaves below nodes, or the hub would be joined to itself.
    for (unsigned k = 1; k <= leaves; ++k) g.insert(hub, (hub + k) % nodes);
    for (unsigned i = 0; i + 1 < nodes; ++i) g.insert(i, i + 1);
    // The edge from the hub to the next node comes from both loops, so repeats must go before
    // neighbours are counted.
    g.setup(true);
}

TEST(GraphCapacity, RepeatedEqualProblemsReuseTheirLists) {
    AR::Common::Graph<AR::Common::Undirected> g;
    buildHubProblem(g, 1000, 700, 500);
    // The capacity after the first build is the baseline. An equal problem needs no more room, so
    // growth in any later run would mean lists are dropped or enlarged on reuse.
    const size_t first = g.listCapacity();
    for (int run = 0; run < 10; ++run) {
        buildHubProblem(g, 1000, 700, 500);
        EXPECT_EQ(g.listCapacity(), first) << "run " << run;
        EXPECT_EQ(g.countOut(700), 501u); // the leaves and the chain's node before it
    }
}

TEST(GraphCapacity, AHubMovingOverTheNodesLeavesNoLargeListBehind) {
    // The pose of a bundle adjustment moves with the number of points before it:
    // its slot's list must not stay large once a point takes the slot.
    AR::Common::Graph<AR::Common::Undirected> g;
    buildHubProblem(g, 1000, 0, 500);
    const size_t first = g.listCapacity();
    for (unsigned hub = 1; hub < 300; ++hub) {
        buildHubProblem(g, 1000, hub, 500);
        ASSERT_EQ(g.countOut(hub), 501u) << hub;
        // The bound stays the same for all 299 moves. If each slot kept the list of its time as
        // hub, the capacity would grow by roughly 500 entries per move and soon pass it.
        EXPECT_LE(g.listCapacity(), 2 * first) << "hub at " << hub;
    }
    // Fewer nodes than before: once unused, the last hub's list past the end gives
    // its room back too; only first blocks (16 nodes) of the earlier slots stay.
    buildHubProblem(g, 100, 50, 40);
    buildHubProblem(g, 100, 50, 40);
    // The bound allows 16 entries for each of the 1000 earlier slots, plus 64 for the present hub,
    // which has 40 leaves and one chain node before it.
    EXPECT_LE(g.listCapacity(), 1000u * 16u + 64u);
    EXPECT_EQ(g.countOut(50), 41u);
}

// ---- diagonal solver ----

TEST(DiagonalSolver, HandledVariablesJumpToTheirBlockMinimum) {
    System<double> s;
    Vec3 a(0, 0, 0), b(5, 5, 5);
    Prior3<double> prior{Vec3(1, 2, 3)};
    Difference3<double> diff{Vec3(0, 0, 0)};
    s.add<3>(prior, a);
    s.add<3>(diff, a, b);
    s.setup(OrderOfAdditionSort<double>());
    DiagonalSolver<double> ds;
    // There is one label per active variable, in active order. Label 0 means the solver handles
    // the variable, any 1 here means it is held fixed.
    AR::Common::Vector<uint32_t> labels;
    labels.push_back(0);
    labels.push_back(1);
    ds.setup(s, labels);
    // A handled variable of dimension 3 takes 3 * 3 matrix entries and 3 for the right-hand side.
    // The held variable takes none.
    EXPECT_EQ(ds.values.size(), 12u);
    // With t = (1, 2, 3) and b = (5, 5, 5) the minimum is (3, 3.5, 4). It is reached exactly in
    // one step although 123 is passed, so the argument must not damp the step.
    ds.solve(123.0);
    // With b held: minimise |a - t|^2 + |a - b|^2, so a = (t + b) / 2.
    EXPECT_NEAR(a[0], 3.0, 1e-12);
    EXPECT_NEAR(a[1], 3.5, 1e-12);
    EXPECT_NEAR(a[2], 4.0, 1e-12);
    EXPECT_EQ(b, Vec3(5, 5, 5));

    // With both variables held there is nothing to store, and solve must leave a where the first
    // solve put it.
    labels[0] = 1;
    ds.setup(s, labels);
    EXPECT_TRUE(ds.values.empty());
    ds.solve(0.0);
    EXPECT_NEAR(a[0], 3.0, 1e-12);
}

// r = (x0 - 1, x1 - 2): the 3x3 block of x has rank two.
struct TwoOfThree {
    void evaluate(Vector<double, 2>& r, const Vec3& x, Matrix<double, 2, 3>* J) const {
        r = Vector<double, 2>(x[0] - 1, x[1] - 2);
        // The third column is zero, so J^T J is diag(1, 1, 0) and the last pivot vanishes.
        if (J) *J = Matrix<double, 2, 3>(1, 0, 0, 0, 1, 0);
    }
};
// r = x - 1 with a NaN residual: the block is fine, the step is not.
struct NanResidual {
    void evaluate(Vector<double, 3>& r, const Vec3& x, Matrix<double, 3, 3>* J) const {
        r = Vec3(x[0] - 1, std::numeric_limits<double>::quiet_NaN(), x[2] - 1);
        // An identity Jacobian gives a block that can be solved, so the NaN reaches the step
        // through the right-hand side alone. Checking the pivots would not catch it.
        if (J) *J = IdentityMatrix(3);
    }
};
// r = 0 * x: a 1x1 block that is exactly zero.
struct Flat1 {
    void evaluate(Vector<double, 1>& r, const Vector<double, 1>&, Matrix<double, 1, 1>* J) const {
        r[0] = 1;
        if (J) (*J)(0, 0) = 0;
    }
};

// A handled variable whose block is singular or whose step is not finite keeps its value.
TEST(DiagonalSolver, SingularBlockOrNonFiniteStepLeavesTheVariable) {
    for (int c = 0; c < 4; ++c) {
        System<double> s;
        Vec3 x(5, 6, 7);
        Vector<double, 1> y(3);
        TwoOfThree two;
        NanResidual nanR;
        Flat1 flat;
        if (c == 0) s.add<2>(two, x);
        if (c == 1) s.add<3>(nanR, x);
        if (c == 2) s.add<1>(flat, y);
        if (c == 3) s.addVariable(x); // no constraint: a zero block
        s.setup(OrderOfAdditionSort<double>());
        DiagonalSolver<double> ds;
        AR::Common::Vector<uint32_t> labels;
        // The labels can be sized only after setup has built the active list. All are 0, so the
        // one variable of each round is handled.
        labels.assign(s.activeVariables.size(), 0u);
        ds.setup(s, labels);
        ds.solve(1.0);
        // Equality is exact because the variable must not be written at all. Even the components
        // of x with a sound pivot, such as the first two in round 0, keep their values.
        EXPECT_EQ(x, Vec3(5, 6, 7)) << c;
        EXPECT_EQ(y[0], 3.0) << c;
    }
}

TEST(DiagonalSolver, BlocksFollowTheActiveOrderAndNeighboursAreReported) {
    System<float> s;
    Vector<float, 3> p;
    SE3<float> pose;
    Projection<float> proj{Vector<float, 2>(0, 0)};
    s.add<2>(proj, pose, p);
    s.setup(VariableDimSort<float>());
    DiagonalSolver<float> ds;
    AR::Common::Vector<uint32_t> labels;
    // Both ends of the projection are marked as handled. The solver treats a variable with its
    // neighbours held, so two handled variables in one constraint break its rule and are reported.
    labels.assign(2, 0u);
    ds.setup(s, labels);
    // The point comes first with 9 + 3 entries, then the pose with 36 + 6.
    EXPECT_EQ(ds.values.size(), 12u + 42u);
    LogCapture log;
    ds.solve(0.0f);
    EXPECT_EQ(log.count("int(v0Check) + int(v1Check) == 1"), 1u);

    // One label short: reported, and the unlabelled variable gets no block.
    labels.resize(1);
    ds.setup(s, labels);
    EXPECT_EQ(log.count("system.activeVariables.size() == labels.size()"), 1u);
    // The remaining label belongs to the point, which the sort puts first, so only its 12 entries
    // are left.
    EXPECT_EQ(ds.values.size(), 12u);
}

} // namespace
