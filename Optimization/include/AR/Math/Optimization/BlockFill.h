// How full a block-sparse matrix is: the normal-equation matrix and its LDL factor.
#pragma once

#include <cstddef>
#include <string>

namespace AR {
namespace Math {
namespace Optimization {

struct BlockFill {
    size_t totalBlocks = 0;
    size_t filledBlocks = 0;
    size_t totalElements = 0;
    size_t filledElements = 0;

    // "f/t (p percent) blocks and f/t (p percent) elements filled."
    std::string describe() const;
};

struct SystemFillStats {
    BlockFill matrixFill;
    BlockFill factorFill;

    // "A: <matrix fill>, LDL: <factor fill>"
    std::string describe() const;
};

} // namespace Optimization
} // namespace Math
} // namespace AR
