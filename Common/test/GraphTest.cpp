/*
 * Checks how an undirected graph stores edges given as pairs of node numbers, and how
 * connectedComponents labels the nodes. Its result is a pair: one label per node, then the number
 * of components.
 */
#include "AR/Common/Graph.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using AR::Common::Graph;
using AR::Common::Undirected;

TEST(Graph, InsertGrowsTheNodesAndRecordsBothEnds) {
    Graph<Undirected> g;
    EXPECT_EQ(g.numNodes(), 0u);
    // The node count becomes the largest index plus one, so this edge alone creates nodes 0 to 4.
    g.insert(4, 1);
    g.insert(2, 2);
    // A repeated edge is stored again, so each end lists the other twice.
    g.insert(4, 1);
    EXPECT_EQ(g.numNodes(), 5u);
    EXPECT_EQ(std::vector<unsigned>(g.neighbours(4).begin(), g.neighbours(4).end()), (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(std::vector<unsigned>(g.neighbours(1).begin(), g.neighbours(1).end()), (std::vector<unsigned>{4, 4}));
    EXPECT_EQ(g.neighbours(2).size(), 2u) << "a self-edge appears twice in its own list";
    EXPECT_TRUE(g.neighbours(0).empty());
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
        // Sizing the graph first keeps nodes without edges: with the cycle 1-2-3 among five nodes,
        // 0 and 4 become components 0 and 2.
        Graph<Undirected> g(c.nodes);
        for (const auto& e : c.edges)
            g.insert(e.first, e.second);
        const auto result = AR::Common::connectedComponents(g);
        EXPECT_EQ(std::vector<unsigned>(result.first.begin(), result.first.end()), c.labels) << c.name;
        EXPECT_EQ(result.second, c.count) << c.name;
    }
}

TEST(Graph, ALongChainNeedsNoRecursion) {
    // A search recursing once per node would go 200000 calls deep and could exhaust the stack.
    const unsigned n = 200000;
    Graph<Undirected> g(n);
    for (unsigned i = 1; i < n; ++i)
        g.insert(i - 1, i);
    EXPECT_EQ(AR::Common::connectedComponents(g).second, 1u);
}

} // namespace
