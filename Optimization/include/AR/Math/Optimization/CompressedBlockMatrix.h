// A block-sparse matrix stored compressed by block column: per column the stored blocks
// with their block rows, every block a dense row-major dims[row] x dims[col] matrix.
//
// The normal-equation matrix of the sparse solver stores the diagonal and the blocks above
// it (row <= column, the diagonal block last in each column); the factor L of CompressedLDL
// stores the blocks strictly below the diagonal. All values sit in one vector, so the
// matrix is cleared with one fill; `init` reuses every capacity. Block pointers point into
// the object itself, so it is never copied. No locking.
#pragma once

#include "AR/Common/FlatMap.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Optimization/BlockFill.h"

#include <cstdint>

namespace AR {
namespace Math {
namespace Optimization {

// (block row, block column).
using Coordinate = Vector<unsigned int, 2, Linear, VectorOwner>;

// Column-major order: by column, then by row.
struct VectorSort {
    bool operator()(const Coordinate& a, const Coordinate& b) const {
        return a[1] < b[1] || (a[1] == b[1] && a[0] < b[0]);
    }
};

struct IndexHash {
    uint32_t operator()(const Coordinate& c) const { return c[0] * 7823u + c[1] * 5119u; }
};

template <class P>
class CompressedBlockMatrix {
public:
    using IndexVec = Common::Vector<unsigned int, Common::VectorGrowDoubling<16>, Common::VectorAllocDefault>;
    using M = Matrix<P, -1, -1, RowMajor, MatrixReference>;

    CompressedBlockMatrix() = default;
    CompressedBlockMatrix(const CompressedBlockMatrix&) = delete;
    CompressedBlockMatrix& operator=(const CompressedBlockMatrix&) = delete;

    // Builds the pattern of the coordinates nz, which must be sorted by VectorSort and free of
    // duplicates. Block values are left for the owner to clear.
    void init(const IndexVec& dims, const Common::Vector<Coordinate>& nz) {
        p.resize(0);
        ind.resize(0);
        x.resize(0);
        values.resize(0);
        blockMap.clear();
        block_dims = dims;
        const unsigned n = block_dims.size();
        blockMap.reserve(nz.size());
        ind.adjustBlock(nz.size());
        x.adjustBlock(nz.size());

        size_t total = 0;
        for (const Coordinate& c : nz)
            if (c[0] < n && c[1] < n) total += size_t(block_dims[c[0]]) * block_dims[c[1]];
        values.resize(uint32_t(total));

        p.push_back(0);
        size_t offset = 0;
        for (const Coordinate& c : nz) {
            // A coordinate outside the matrix would open columns that do not exist.
            if (!AR_CHECK(c[0] < n && c[1] < n)) continue;
            while (c[1] + 1 > p.size()) p.push_back(ind.size());
            blockMap[c] = ind.size();
            ind.push_back(c[0]);
            x.push_back(values.data() + offset);
            offset += size_t(block_dims[c[0]]) * block_dims[c[1]];
        }
        while (block_dims.size() + 1 > p.size()) p.push_back(ind.size());

        AR_ASSERT(block_dims.size() + 1 == p.size());
        AR_ASSERT(ind.size() == x.size());
        AR_ASSERT(x.size() == nz.size());
    }

    // Entry k of block column col.
    M block(unsigned col, unsigned k) const {
        const unsigned p_ = col, k_ = k;
        if (!AR_CHECK(p_ < size()) || !AR_CHECK(k_ < ind.size())) return M(nullptr, 0, 0);
        return M(x[k], block_dims[ind[k]], block_dims[col]);
    }

    // First element of the block stored at pos; null when no such block is stored.
    P* at(const Coordinate& pos) const {
        auto it = blockMap.find(pos);
        if (it == blockMap.end()) {
            Common::logError("blockMap.find(pos) != blockMap.end()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            return nullptr;
        }
        return x[it->second];
    }

    unsigned size() const { return block_dims.size(); }

    // The owner clears the values before it accumulates into them.
    void setZero() {
        for (P& v : values) v = P(0);
    }

    // symmetric: an upper-triangle store whose mirrored blocks count too; otherwise a
    // strictly lower factor whose (implicit) diagonal blocks count too.
    BlockFill calculateFill(bool symmetric) const {
        BlockFill fill;
        const size_t n = block_dims.size();
        size_t dimSum = 0, diagElements = 0;
        for (unsigned d : block_dims) {
            dimSum += d;
            diagElements += size_t(d) * d;
        }
        fill.totalBlocks = n * n;
        fill.totalElements = dimSum * dimSum;
        size_t elements = 0;
        for (const auto& entry : blockMap) {
            const Coordinate& c = entry.first;
            validateType(c, symmetric);
            const size_t e = size_t(block_dims[c[0]]) * block_dims[c[1]];
            elements += (symmetric && c[0] != c[1]) ? 2 * e : e;
        }
        if (symmetric) {
            fill.filledBlocks = 2 * blockMap.size() - n;
            fill.filledElements = elements;
        } else {
            fill.filledBlocks = blockMap.size() + n;
            fill.filledElements = elements + diagElements;
        }
        return fill;
    }

    IndexVec block_dims;
    IndexVec p;
    IndexVec ind;
    Common::Vector<P*> x;

private:
    static void validateType(const Coordinate& c, bool symmetric) {
        if (symmetric)
            AR_ASSERT(c(0) <= c(1));
        else
            AR_ASSERT(c(0) > c(1));
    }

    Common::Vector<P> values;
    Common::FlatMap<Coordinate, unsigned int, IndexHash> blockMap;
};

} // namespace Optimization
} // namespace Math
} // namespace AR
