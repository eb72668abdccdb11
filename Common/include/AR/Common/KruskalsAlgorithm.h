// AR::Common::KruskalsAlgorithm: the spanning forest of a graph whose edges
// the caller hands over already ordered (Kruskal's algorithm over a
// union-find with union by size and path halving). Handed the strongest
// edges first, the result is a maximum-weight spanning forest; the weakest
// first, a minimum one. The result points into the caller's edge array.
//
// The edge type has integral `from` and `to` node numbers below the node
// count. One thread at a time.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"

namespace AR {
namespace Common {

class UnionFind {
public:
    struct Subset {
        int parent;
        int size;
    };

    // One singleton per node.
    void reset(int numNodes) {
        subsets.clear();
        if (numNodes > 0 && subsets.capacity() < uint32_t(numNodes)) subsets.adjustBlock(uint32_t(numNodes));
        for (int i = 0; i < numNodes; ++i) subsets.push_back(Subset{i, 1});
    }
    int findRoot(int x) {
        while (subsets[x].parent != x) {
            subsets[x].parent = subsets[subsets[x].parent].parent;
            x = subsets[x].parent;
        }
        return x;
    }
    // The callers unite different sets only; equal sizes keep a's root.
    void uniteSets(int a, int b) {
        const int ra = findRoot(a), rb = findRoot(b);
        if (subsets[rb].size > subsets[ra].size) {
            subsets[ra].parent = rb;
            subsets[rb].size += subsets[ra].size;
        } else {
            subsets[rb].parent = ra;
            subsets[ra].size += subsets[rb].size;
        }
    }

    Vector<Subset> subsets;
};

template <class EDGE>
class KruskalsAlgorithm {
public:
    // The accepted edges, in the order given, into result.
    void findMinimumSpanningTree(const EDGE* edges, int numEdges, int numNodes) {
        AR_ASSERT(numEdges >= 0);
        AR_ASSERT(numNodes >= 0);
        unionFind.reset(numNodes);
        result.clear();
        for (int i = 0; i < numEdges; ++i) {
            const EDGE& e = edges[i];
            const int from = int(e.from), to = int(e.to);
            if (!(from < numNodes && to < numNodes && from >= 0 && to >= 0)) {
                AR_REPORT("from < numNodes && to < numNodes");
                continue;
            }
            if (unionFind.findRoot(from) != unionFind.findRoot(to)) {
                unionFind.uniteSets(from, to);
                result.push_back(&e);
            }
        }
    }

    UnionFind unionFind;
    Vector<const EDGE*> result;
};

} // namespace Common
} // namespace AR
