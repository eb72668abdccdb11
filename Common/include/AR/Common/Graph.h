// AR::Common::Graph: an adjacency-list graph over node indices 0..n-1, and the
// labelling of an undirected graph's connected components.
//
// insert(i, j) grows the node count to max(i, j) + 1 when needed and records
// each end in the other's list (an undirected edge); repeated edges and
// self-edges are kept as given. No lock.
#pragma once

#include "AR/Common/Vector.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace AR {
namespace Common {

struct Undirected {};

template <typename Kind>
class Graph;

template <>
class Graph<Undirected> {
public:
    using AdjacencyList = Vector<unsigned>;

    Graph() = default;
    explicit Graph(unsigned numNodes) { mNodes.resize(numNodes); }

    void insert(unsigned i, unsigned j) {
        const unsigned needed = std::max(i, j) + 1;
        if (mNodes.size() < needed)
            mNodes.resize(needed);
        mNodes[i].push_back(j);
        mNodes[j].push_back(i);
    }

    unsigned numNodes() const { return unsigned(mNodes.size()); }
    const AdjacencyList& neighbours(unsigned i) const { return mNodes[i]; }

private:
    Vector<AdjacencyList> mNodes;
};

// The component number of every node and the number of components; numbers
// follow the smallest node index of each component. An explicit stack, so a
// long chain does not recurse.
inline std::pair<Vector<unsigned>, unsigned> connectedComponents(const Graph<Undirected>& graph) {
    constexpr unsigned UNLABELLED = 0xFFFFFFFFu;
    const unsigned n = graph.numNodes();
    Vector<unsigned> labels;
    labels.resize(n);
    for (unsigned i = 0; i < n; ++i)
        labels[i] = UNLABELLED;
    Vector<unsigned> stack;
    unsigned count = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (labels[i] != UNLABELLED)
            continue;
        stack.push_back(i);
        while (!stack.empty()) {
            const unsigned v = stack.back();
            stack.pop_back();
            labels[v] = count;
            for (unsigned w : graph.neighbours(v))
                if (labels[w] == UNLABELLED)
                    stack.push_back(w);
        }
        ++count;
    }
    return {std::move(labels), count};
}

} // namespace Common
} // namespace AR
