// The pose graph of loop closing: the spanning forest, the room for loop
// edges, the residual and the write-back through the rig.
#include "BAScene.h"

#include "SLAM/Mapper/MapOptimizer/PoseGraph.h"

#include "AR/Common/KruskalsAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace SLAM {
namespace Mapper {
namespace MapOptimizer {
namespace {

using Testing::StereoScene;

struct E {
    int from, to;
    float weight;
};

// Largest total weight of a spanning forest, by trying every edge subset.
float bruteForceMaxForest(const std::vector<E>& edges, int numNodes) {
    float best = 0.f;
    // Bit i of the mask stands for edge i, so the shift needs fewer than 32 edges; the test stops
    // at 12, which makes at most 4096 subsets.
    for (uint32_t mask = 0; mask < (1u << edges.size()); ++mask) {
        AR::Common::UnionFind uf;
        uf.reset(numNodes);
        bool forest = true;
        float w = 0.f;
        for (size_t i = 0; i < edges.size() && forest; ++i) {
            if (!(mask & (1u << i))) continue;
            // Two ends with the same root are connected already, so this edge would close a cycle:
            // the subset is no forest and the loop condition ends the walk.
            if (uf.findRoot(edges[i].from) == uf.findRoot(edges[i].to)) forest = false;
            else {
                uf.uniteSets(edges[i].from, edges[i].to);
                w += edges[i].weight;
            }
        }
        if (forest) best = std::max(best, w);
    }
    return best;
}

TEST(KruskalsAlgorithm, StrongestFirstGivesTheMaximumSpanningForest) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        const int n = 7;
        std::vector<E> edges;
        std::uniform_real_distribution<float> w(0.05f, 1.f);
        // Pairs with b < a exclude self loops and doubled edges. About a third of the 21 pairs are
        // drawn, so the graph may fall into several parts, which is why a forest is compared and
        // not a tree.
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < a; ++b)
                if (edges.size() < 12 && rng() % 3 == 0) edges.push_back(E{a, b, w(rng)});
        std::vector<E> sorted = edges;
        // Strongest first turns the minimum spanning tree search into one for the maximum: the
        // order of the array decides, so the caller has to sort.
        std::sort(sorted.begin(), sorted.end(), [](const E& x, const E& y) { return x.weight > y.weight; });
        AR::Common::KruskalsAlgorithm<E> k;
        k.findMinimumSpanningTree(sorted.data(), int(sorted.size()), n);
        float total = 0.f;
        for (const E* e : k.result) total += e->weight;
        EXPECT_NEAR(total, bruteForceMaxForest(edges, n), 1e-5f) << "trial " << trial;
        // A forest: one edge fewer than nodes per connected part.
        AR::Common::UnionFind parts;
        parts.reset(n);
        // Starts with n single nodes and drops by one per joining edge; 7 nodes in 2 parts leave 5
        // forest edges.
        int components = n;
        for (const E& e : edges)
            if (parts.findRoot(e.from) != parts.findRoot(e.to)) parts.uniteSets(e.from, e.to), --components;
        EXPECT_EQ(int(k.result.size()), n - components);
    }
}

TEST(KruskalsAlgorithm, NoNodesNoEdges) {
    AR::Common::KruskalsAlgorithm<E> k;
    k.findMinimumSpanningTree(nullptr, 0, 0);
    EXPECT_EQ(k.result.size(), 0u);
}

TEST(PoseGraphTransform, ResidualIsZeroAtTheBuildPosesAndMovesWithThem) {
    const Pose a = Testing::poseAt(0.3f, -0.2f, 1.f, AR::Math::Vec3F(0.1f, 0.2f, -0.05f));
    const Pose b = Testing::poseAt(-0.5f, 0.1f, 0.4f, AR::Math::Vec3F(-0.2f, 0.05f, 0.3f));
    ADCosts::PoseGraph_Transform cost;
    cost.mTransform = a * b.inverse(); // from = a, to = b
    AR::Math::Vector<float, 12> r;
    // The call takes the to pose before the from pose, the reverse of the product above.
    cost(r, b, a);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(r[i], 0.f, 1e-6f);
    const Pose moved = Testing::poseAt(0.3f, -0.2f, 1.1f, AR::Math::Vec3F(0.1f, 0.2f, -0.05f));
    cost(r, b, moved);
    // The residual is the stored transform minus the current one, hence the minus sign.
    EXPECT_NEAR(r[11], -0.1f, 1e-5f); // translation z of from * to^-1 grew by 0.1
}

TEST(PoseGraph, ChainIsTheSpanningTreeWithRoomForTenEdges) {
    StereoScene scene(6, 300);
    PoseGraph graph;
    graph.buildGraph(scene.map.get(), 0);
    ASSERT_EQ(graph.poseGraph.size(), 5u); // secondaries are no nodes
    for (const PoseGraph::Edge& e : graph.poseGraph) {
        EXPECT_EQ(e.from % 2, 0);
        EXPECT_EQ(e.to % 2, 0);
        EXPECT_GT(e.from, e.to);
        EXPECT_LE(e.weight, 1.f);
        EXPECT_GT(e.weight, 0.f);
    }
    // The same pair may be added repeatedly: ten loop edges fit on top of the 5 tree edges, 15
    // together, and the eleventh is refused with the sizes unchanged. Index 14 is the last edge
    // added.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(graph.addEdge(scene.primaries[5].get(), scene.primaries[0].get()));
    EXPECT_FALSE(graph.addEdge(scene.primaries[5].get(), scene.primaries[0].get()));
    EXPECT_EQ(graph.poseGraph.size(), 15u);
    EXPECT_EQ(graph.transformCostPool.size(), 15u);
    EXPECT_EQ(graph.poseGraph[14].weight, 1.f);
}

TEST(PoseGraph, AdditionalLinksAreNewPairsOnly) {
    StereoScene scene(6, 300);
    PoseGraph graph;
    graph.buildGraph(scene.map.get(), 2);
    EXPECT_GT(graph.poseGraph.size(), 5u);
    std::set<std::pair<int, int>> pairs;
    for (const PoseGraph::Edge& e : graph.poseGraph) {
        // Ordering the ends makes 2-0 and 0-2 the same pair, so an extra link that repeats a tree
        // edge in either direction fails the insert.
        const std::pair<int, int> p(std::min(e.from, e.to), std::max(e.from, e.to));
        EXPECT_TRUE(pairs.insert(p).second) << e.from << "-" << e.to << " w " << e.weight;
    }
}

TEST(PoseGraph, SolveKeepsConsistentPosesAndSecondariesFollow) {
    StereoScene scene(6, 300);
    PoseGraph graph;
    graph.buildGraph(scene.map.get(), 0);
    // The build poses are a solution: nothing moves.
    KeyframeIdVector constant;
    // Edges fix relative poses alone: one common transform applied to both ends leaves a * b^-1 as
    // it is. Holding the first primary constant pins the map down.
    constant.push_back(scene.primaries[0]->getId());
    ASSERT_TRUE(graph.prepare(scene.map.get(), constant));
    graph.mSolver.maxIterations = 50;
    graph.mLastResult = graph.mSolver.solve(graph.mSystem);
    // Now displace the primary of a secondary by hand and apply: the secondary follows.
    scene.primaries[3]->pose = Testing::poseAt(0.1f, 0.f, 0.f) * scene.primaries[3]->getPose();
    graph.applyPoseUpdates(scene.map.get(), true);
    for (size_t i = 0; i < scene.primaries.size(); ++i) {
        // Primary 3 was displaced after the solve, so it is not compared with its true pose; its
        // secondary and its inverse are checked like the others.
        if (i != 3) {
            EXPECT_LT(Testing::poseDifference(scene.primaries[i]->getPose(), scene.truePoses[i]), 1e-4f) << i;
        }
        const Pose expected = scene.rightOfLeft * scene.primaries[i]->getPose();
        EXPECT_LT(Testing::poseDifference(scene.secondaries[i]->getPose(), expected), 1e-5f);
        EXPECT_LT(Testing::poseDifference(scene.primaries[i]->getInversePose(), scene.primaries[i]->getPose().inverse()),
                  1e-5f);
    }
}

TEST(PoseGraph, PrepareRefusesAMissingConstantKeyframe) {
    StereoScene scene(3, 200);
    PoseGraph graph;
    graph.buildGraph(scene.map.get(), 0);
    KeyframeIdVector constant;
    // Three stereo pairs have no keyframe 500, and prepare reports that instead of setting up a
    // system without the fixed pose.
    constant.push_back(KeyframeId(KeyframeId::UniqueId(500)));
    EXPECT_FALSE(graph.prepare(scene.map.get(), constant));
}

} // namespace
} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
