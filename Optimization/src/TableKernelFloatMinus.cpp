// One table per source file: the kernels of a table compile in parallel with the others.
#include "TableKernelImpl.h"

namespace AR {
namespace Math {
namespace Optimization {

template const TableKernel<float>::Table3 TableKernel<float>::accumulateNegMultiplyTable;

} // namespace Optimization
} // namespace Math
} // namespace AR
