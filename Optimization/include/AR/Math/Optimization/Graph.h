// An undirected graph of integer nodes (adjacency lists that keep their capacity across
// reset while the last problem used it), its ascending-degree order, a greedy maximal
// independent set over that order, and the labelling of its connected components.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace AR {
namespace Common {

struct Undirected {};

template <class EdgeType>
class Graph {
public:
    using Node = uint32_t;
    using Count = uint32_t;
    using List = Vector<Node>;

    // Stored twice, b in a's list and a in b's; nothing checks for an existing edge.
    void insert(Node a, Node b) {
        grow(a);
        grow(b);
        adjacency[a].push_back(b);
        adjacency[b].push_back(a);
    }

    // Sorts every list; unique also drops repeated neighbours.
    void setup(bool unique) {
        for (Node n = 0; n < nodeCount; ++n) {
            List& l = adjacency[n];
            std::sort(l.begin(), l.end());
            if (unique) l.resize(Node(std::unique(l.begin(), l.end()) - l.begin()));
        }
    }

    // Lists keep their capacity for the next problem, except a list that the last
    // problem used less than an eighth of: the solver numbers its variables afresh
    // for every problem, so a slot that once held a camera pose's thousands of
    // neighbours holds a point's few the next time, and keeping every slot's largest
    // list ever would add up, solve after solve, to far more than any one problem.
    void reset(Count n) {
        for (List& l : adjacency) {
            if (l.capacity() > kKeptCapacity && l.capacity() / 8 > l.size()) {
                List released;
                l.swap(released);
            } else {
                l.resize(0);
            }
        }
        nodeCount = 0;
        if (n > 0) grow(n - 1);
        nodeCount = n;
    }

    Count nodes() const { return nodeCount; }
    Count countOut(Node id) const {
        if (!AR_CHECK(contains(id))) return 0;
        return adjacency[id].size();
    }
    const List& edgesOut(Node id) const {
        static const List none;
        if (!AR_CHECK(contains(id))) return none;
        return adjacency[id];
    }
    bool contains(Node id) const { return id < nodeCount; }
    size_t tableSize() const { return adjacency.size(); }
    // The nodes that all lists together have room for.
    size_t listCapacity() const {
        size_t total = 0;
        for (const List& l : adjacency) total += l.capacity();
        return total;
    }

private:
    // A list this small is always kept (a node's first block holds 16).
    static constexpr uint32_t kKeptCapacity = 64;

    void grow(Node a) {
        if (a + 1 <= nodeCount) return;
        nodeCount = a + 1;
        if (adjacency.size() < a + 1) {
            const size_t twice = 2 * size_t(adjacency.size());
            adjacency.resize(Node(std::max<size_t>({size_t(a) + 1, 16, twice})));
        }
    }

    Vector<List> adjacency;
    Count nodeCount = 0;
};

// The nodes in ascending degree (ties as the unstable sort leaves them).
template <class G>
Vector<typename G::Node> degreeOrder(const G& g) {
    using Node = typename G::Node;
    Vector<Node> order;
    order.resize(g.nodes());
    for (Node i = 0; i < g.nodes(); ++i) order[i] = i;
    struct DegreeSort {
        const G& g;
        bool operator()(Node a, Node b) const { return g.countOut(a) < g.countOut(b); }
    };
    std::sort(order.begin(), order.end(), DegreeSort{g});
    AR_ASSERT(order.size() == g.nodes());
    return order;
}

// Labels per node: 0 in the set, 1 next to a member.
template <class G>
Vector<uint32_t> maximumIndependentSet(const G& g) {
    using Node = typename G::Node;
    Vector<uint32_t> labels;
    labels.assign(g.nodes(), 0xFFFFFFFFu);
    const Vector<Node> order = degreeOrder(g);
    for (Node n : order) {
        if (labels[n] != 0xFFFFFFFFu) continue;
        labels[n] = 0;
        // A node adjacent to itself leaves the set again (and is reported).
        for (Node m : g.edgesOut(n)) {
            if (labels[m] == 0) logError("labels[edges[n]] != 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            labels[m] = 1;
        }
    }
    return labels;
}

// The component number of every node and the number of components; numbers
// follow the smallest node index of each component. An explicit stack, so a
// long chain does not recurse.
template <class G>
std::pair<Vector<unsigned>, unsigned> connectedComponents(const G& g) {
    using Node = typename G::Node;
    constexpr unsigned UNLABELLED = 0xFFFFFFFFu;
    const Node n = g.nodes();
    Vector<unsigned> labels;
    labels.assign(n, UNLABELLED);
    Vector<Node> stack;
    unsigned count = 0;
    for (Node i = 0; i < n; ++i) {
        if (labels[i] != UNLABELLED)
            continue;
        stack.push_back(i);
        while (!stack.empty()) {
            const Node v = stack.back();
            stack.pop_back();
            labels[v] = count;
            for (Node w : g.edgesOut(v))
                if (labels[w] == UNLABELLED)
                    stack.push_back(w);
        }
        ++count;
    }
    return {std::move(labels), count};
}

} // namespace Common
} // namespace AR
