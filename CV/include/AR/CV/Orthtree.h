// AR::CV::Orthtree: a space-partitioning tree over points the caller owns,
// answering which stored points lie nearest to a query. The quadtree form
// holds 2-D pixel positions (at most 5 points per leaf), the octree form 3-D
// map-point positions (bit 2 of a sub-cell index: high z).
//
// Cells hold points p with rangeMin < p <= rangeMax on every axis (the lower
// bound open). A full leaf splits into a branch of four sub-cells (bit 0 of
// the index: high x, bit 1: high y). Nodes come from a bump allocator sized
// at construction; what does not fit comes from the heap (logged once), and
// the buffer doubles at the next reset. The search walks the tree without
// recursion through per-branch cursors and visited flags.
//
// The tree stores pointers: the caller keeps the points alive and unchanged
// while the tree refers to them. One thread at a time (searches write the
// nodes' cursors and flags); no lock.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace AR {
namespace CV {

template <class T>
struct DefaultDereferencer {
    static const T& get(const T* p) { return *p; }
};

class OrthTreeSimpleAllocator {
public:
    OrthTreeSimpleAllocator(size_t bytes, const char* allocatorName)
        : capacity(bytes), buffer(static_cast<unsigned char*>(std::malloc(bytes ? bytes : 1))),
          name(allocatorName ? allocatorName : "") {}
    ~OrthTreeSimpleAllocator() { std::free(buffer); }
    OrthTreeSimpleAllocator(const OrthTreeSimpleAllocator&) = delete;
    OrthTreeSimpleAllocator& operator=(const OrthTreeSimpleAllocator&) = delete;

    void* malloc(size_t n) {
        n = (n + 15) & ~size_t(15);
        if (buffer && used + n < capacity) {
            void* block = buffer + used;
            used += n;
            return block;
        }
        if (!exceededSize)
            AR_LOG_INFO("OrthTreeSimpleAllocator %s size %d isn't big enough to avoid dynamic allocation",
                        name.c_str(), int(capacity));
        exceededSize = true;
        return std::malloc(n);
    }
    void free(void* block) {
        if (!block || (buffer && static_cast<unsigned char*>(block) >= buffer &&
                       static_cast<unsigned char*>(block) < buffer + capacity))
            return;
        AR_ASSERT(exceededSize);
        std::free(block);
    }
    // After an overflow: the DEBUG line, then a buffer of twice the size.
    void reset() {
        if (exceededSize) {
            printDebugLine();
            std::free(buffer);
            capacity *= 2;
            buffer = static_cast<unsigned char*>(std::malloc(capacity));
        }
        used = 0;
        exceededSize = false;
    }
    void printDebugLine() const {
        std::printf("DEBUG: OrthTreeSimpleAllocator %s used over %zuB of %zuB. Pre-allocated size exceeded. Size will "
                    "double.\n",
                    name.c_str(), used, capacity);
    }

    size_t capacity;
    unsigned char* buffer;
    size_t used = 0;
    bool exceededSize = false;
    std::string name;
};

namespace OrthtreeHelpers {

// What the nearest-neighbour search reads of every node: its kind, its cell
// and whether the running search has dealt with it.
template <class POINT_TYPE, int dim>
struct NearestNeighborNodeBase {
    using RangeType = Math::Vector<POINT_TYPE, dim>;
    uint32_t numSubCells = 1u << dim;
    uint8_t type = 1; // a leaf until made a branch
    RangeType rangeMin, rangeMax;
    bool visited = false;
};

} // namespace OrthtreeHelpers

template <class INPUT_TYPE, class DEREFERENCER = DefaultDereferencer<INPUT_TYPE>, class POINT_TYPE = float,
          int dim = 2, int maxPoints = 5,
          class NodeBase = OrthtreeHelpers::NearestNeighborNodeBase<POINT_TYPE, dim>>
class Orthtree {
    static_assert(dim == 2 || dim == 3, "a quadtree or an octree");

public:
    using PointType = Math::Vector<POINT_TYPE, dim>;
    static constexpr uint32_t NUM_SUB_CELLS = 1u << dim;
    enum NodeType : uint8_t { BRANCH = 0, LEAF = 1 };

    struct Branch;
    struct Node : NodeBase {
        Branch* parent = nullptr;
        bool contains(const PointType& p) const {
            for (int i = 0; i < dim; ++i)
                if (!(this->rangeMin[i] < p[i] && p[i] <= this->rangeMax[i]))
                    return false;
            return true;
        }
        uint8_t getType() const { return this->type; }
    };
    struct Leaf : Node {
        Common::SmallVector<const INPUT_TYPE*, maxPoints> points;
    };
    struct Branch : Node {
        uint32_t cursor = 0;
        Branch** branches = nullptr;
        Leaf** leaves = nullptr;
        Orthtree* tree = nullptr; // whose allocator its splits draw on
        // Stores the point below this branch, as the tree's addPoint does.
        bool addPoint(const INPUT_TYPE* point) { return tree->addPoint(this, point, 0); }
        Node* child(uint32_t i) const {
            if (branches[i] && leaves[i]) {
                AR_LOG_ERROR("ONE OF BRANCHES AND LEAFS HAS TO BE NULL!!");
                AR_REPORT("1 == 0");
            }
            return branches[i] ? static_cast<Node*>(branches[i]) : static_cast<Node*>(leaves[i]);
        }
    };
    struct PointInformation {
        const INPUT_TYPE* point;
        float distance;
    };
    using PointInformationVector = Common::Vector<PointInformation>;

    Orthtree(const PointType& center, const PointType& size, size_t allocatorBytes, const char* name)
        : mCenter(center), mSize(size), mAllocator(allocatorBytes, name) {
        for (int i = 0; i < dim; ++i)
            if (!(size(i) > std::fabs(center(i))))
                AR_REPORT("size(i) > Math::fabs(center(i))");
        mRoot = makeBranch(mCenter, mSize, nullptr);
    }
    ~Orthtree() {
        freeBranch(mRoot);
        if (mAllocator.exceededSize)
            mAllocator.printDebugLine();
    }
    Orthtree(const Orthtree&) = delete;
    Orthtree& operator=(const Orthtree&) = delete;

    void reset() {
        freeBranch(mRoot);
        mAllocator.reset();
        mRoot = makeBranch(mCenter, mSize, nullptr);
    }

    Branch* getRoot() { return mRoot; }
    // Stores the point; false when no cell holds it, when its leaf is full of
    // points at its very position (the tree is then unchanged), or when a
    // split lost a point to cells too small to hold it.
    bool addPoint(const INPUT_TYPE* point) { return addPoint(mRoot, point, 0); }

    // Up to k stored points nearest to the query, ascending by distance; a
    // point at the query's very position is not returned. Valid until the
    // next search, reset or destruction.
    const PointInformationVector& getKNearestNeighboursWithDistanceNR(const INPUT_TYPE* query, const uint32_t& k) {
        if (!mRoot)
            AR_REPORT("Root");
        if (!query)
            AR_REPORT("point");
        mNodeResults.clear();
        mResults.clear();
        if (!mRoot || !query || k == 0)
            return mResults;
        const PointType q = DEREFERENCER::get(query);
        PointType radius;
        for (int a = 0; a < dim; ++a) radius[a] = (mRoot->rangeMax[a] - mRoot->rangeMin[a]) * POINT_TYPE(0.5);
        Leaf* start = descendTo(q);
        if (!start)
            return mResults;
        if (start->points.size())
            searchLeaf(*start, q, k, radius);
        start->visited = true;
        for (Branch* b = start->parent; b; b = b->parent) {
            AR_ASSERT(b->getType() == BRANCH);
            b->cursor = 0;
        }
        bool done = false;
        Branch* b = start->parent;
        while (b) {
            if (!done) {
                bool entered = false;
                for (; b->cursor < NUM_SUB_CELLS; ++b->cursor) {
                    Node* c = b->child(b->cursor);
                    if (!c || c->visited)
                        continue;
                    bool overlaps = true;
                    for (int a = 0; a < dim; ++a)
                        overlaps = overlaps && !(c->rangeMin[a] > q[a] + radius[a]) &&
                                   !(q[a] - radius[a] > c->rangeMax[a]);
                    if (c->type == BRANCH) {
                        if (overlaps) {
                            Branch* inner = static_cast<Branch*>(c);
                            inner->cursor = 0;
                            b = inner;
                            entered = true;
                            break;
                        }
                        continue;
                    }
                    Leaf* leaf = static_cast<Leaf*>(c);
                    if (overlaps && leaf->points.size())
                        searchLeaf(*leaf, q, k, radius);
                    leaf->visited = true;
                }
                if (entered)
                    continue;
                done = true;
                for (int a = 0; a < dim; ++a)
                    done = done && b->rangeMax[a] > q[a] + radius[a] && q[a] - radius[a] > b->rangeMin[a];
            }
            b->visited = true;
            clearChildren(*b);
            b->cursor = 0;
            b = b->parent;
        }
        clearChildren(*mRoot);
        mRoot->cursor = 0;
        mRoot->visited = false;
        for (const PointInformation& r : mNodeResults)
            mResults.push_back(r);
        return mResults;
    }

    const OrthTreeSimpleAllocator& allocator() const { return mAllocator; }

private:
    // At most this many nested splits: points at one position would split forever.
    static constexpr int MAX_SPLIT_DEPTH = 64;

    Branch* makeBranch(const PointType& c, const PointType& s, Branch* parent) {
        Branch* b = new (mAllocator.malloc(sizeof(Branch))) Branch();
        b->type = BRANCH;
        b->parent = parent;
        b->tree = this;
        for (int i = 0; i < dim; ++i) {
            b->rangeMin[i] = c[i] - s[i] * POINT_TYPE(0.5);
            b->rangeMax[i] = c[i] + s[i] * POINT_TYPE(0.5);
        }
        b->branches = static_cast<Branch**>(mAllocator.malloc(sizeof(Branch*) * NUM_SUB_CELLS));
        b->leaves = static_cast<Leaf**>(mAllocator.malloc(sizeof(Leaf*) * NUM_SUB_CELLS));
        for (uint32_t i = 0; i < NUM_SUB_CELLS; ++i) {
            Leaf* leaf = new (mAllocator.malloc(sizeof(Leaf))) Leaf();
            leaf->type = LEAF;
            leaf->parent = b;
            subCellRange(c, s, i, leaf->rangeMin, leaf->rangeMax);
            b->leaves[i] = leaf;
            b->branches[i] = nullptr;
        }
        return b;
    }

    static void subCellRange(const PointType& c, const PointType& s, uint32_t i, PointType& lo, PointType& hi) {
        if (i >= NUM_SUB_CELLS) {
            if (dim == 2)
                AR_LOG_ERROR("ONLY INDEX FROM 0 - 4 ARE SUPPORTED IN QUADTREE!!");
            else
                AR_LOG_ERROR("ONLY INDEX FROM 0 - 7 ARE SUPPORTED IN OCTREE!!");
            AR_REPORT("1 == 0");
            return;
        }
        for (int a = 0; a < dim; ++a) {
            const POINT_TYPE centre = (i >> a) & 1 ? c[a] + s[a] * POINT_TYPE(0.25) : c[a] - s[a] * POINT_TYPE(0.25);
            lo[a] = centre - (s[a] * POINT_TYPE(0.5)) * POINT_TYPE(0.5);
            hi[a] = centre + (s[a] * POINT_TYPE(0.5)) * POINT_TYPE(0.5);
        }
    }

    void freeBranch(Branch* b) {
        if (!b)
            return;
        for (uint32_t i = 0; i < NUM_SUB_CELLS; ++i) {
            if (b->branches[i])
                freeBranch(b->branches[i]);
            if (b->leaves[i]) {
                b->leaves[i]->~Leaf();
                mAllocator.free(b->leaves[i]);
            }
        }
        mAllocator.free(b->leaves);
        mAllocator.free(b->branches);
        b->~Branch();
        mAllocator.free(b);
    }

    bool addPoint(Branch* b, const INPUT_TYPE* point, int depth) {
        const PointType p = DEREFERENCER::get(point);
        for (;;) {
            Branch* next = nullptr;
            for (uint32_t i = 0; i < NUM_SUB_CELLS; ++i) {
                Node* c = b->child(i);
                if (!c || !c->contains(p))
                    continue;
                if (c->type == BRANCH) {
                    next = static_cast<Branch*>(c);
                    break;
                }
                Leaf* leaf = static_cast<Leaf*>(c);
                if (leaf->points.size() < uint32_t(maxPoints)) {
                    leaf->points.push_back(point);
                    return true;
                }
                // Points at one position can never be told apart by a split, which
                // would only lose the ones stored: refuse the newcomer instead.
                if (depth >= MAX_SPLIT_DEPTH || allAt(*leaf, p))
                    return false;
                PointType centre, size;
                for (int a = 0; a < dim; ++a) {
                    size[a] = leaf->rangeMax[a] - leaf->rangeMin[a];
                    centre[a] = leaf->rangeMin[a] + size[a] * POINT_TYPE(0.5);
                }
                Branch* split = makeBranch(centre, size, b);
                bool all = true;
                for (const INPUT_TYPE* old : leaf->points)
                    all = addPoint(split, old, depth + 1) && all;
                all = addPoint(split, point, depth + 1) && all;
                leaf->~Leaf();
                mAllocator.free(leaf);
                b->leaves[i] = nullptr;
                b->branches[i] = split;
                return all;
            }
            if (!next)
                return false;
            b = next;
        }
    }

    static bool allAt(const Leaf& leaf, const PointType& p) {
        for (const INPUT_TYPE* stored : leaf.points) {
            const PointType& q = DEREFERENCER::get(stored);
            for (int a = 0; a < dim; ++a)
                if (!(q[a] == p[a]))
                    return false;
        }
        return true;
    }

    Leaf* descendTo(const PointType& q) {
        Branch* b = mRoot;
        for (;;) {
            Node* found = nullptr;
            for (b->cursor = 0; b->cursor < NUM_SUB_CELLS; ++b->cursor) {
                Node* c = b->child(b->cursor);
                if (c && c->contains(q)) {
                    found = c;
                    break;
                }
            }
            b->cursor = 0;
            if (!found)
                return nullptr;
            if (found->type == LEAF)
                return static_cast<Leaf*>(found);
            b = static_cast<Branch*>(found);
        }
    }

    void searchLeaf(const Leaf& leaf, const PointType& q, uint32_t k, PointType& radius) {
        PointInformationVector& r = mNodeResults;
        if (r.capacity() < k + uint32_t(maxPoints))
            r.adjustBlock(k + uint32_t(maxPoints));
        float side = 0.f;
        for (int a = 0; a < dim; ++a) side = std::max(side, float(leaf.rangeMax[a] - leaf.rangeMin[a]));
        const float bound = r.size() >= k ? r[k - 1].distance : 3.0f * side;
        for (const INPUT_TYPE* point : leaf.points) {
            const PointType& p = DEREFERENCER::get(point);
            float sum = 0.0f;
            for (int a = 0; a < dim; ++a)
                sum += float((p[a] - q[a]) * (p[a] - q[a]));
            const float d = std::sqrt(sum);
            if (d > 0.0f && d <= bound)
                r.push_back(PointInformation{point, d});
        }
        std::sort(r.begin(), r.end(),
                  [](const PointInformation& a, const PointInformation& b) { return a.distance < b.distance; });
        if (r.size() && !(r[0].distance <= r[r.size() - 1].distance))
            AR_REPORT("nResults[0].distance <= nResults[nResults.size()-1].distance");
        if (r.size() > k)
            r.resize(k);
        if (r.size() >= k)
            for (int a = 0; a < dim; ++a) radius[a] = POINT_TYPE(r[k - 1].distance);
    }

    static void clearChildren(Branch& b) {
        for (uint32_t i = 0; i < NUM_SUB_CELLS; ++i)
            if (Node* c = b.child(i))
                c->visited = false;
    }

    Branch* mRoot = nullptr;
    PointType mCenter;
    PointType mSize;
    OrthTreeSimpleAllocator mAllocator;
    PointInformationVector mNodeResults;
    PointInformationVector mResults;
};

} // namespace CV
} // namespace AR
