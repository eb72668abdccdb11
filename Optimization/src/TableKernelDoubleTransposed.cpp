// One table per source file: the kernels of a table compile in parallel with the others.
#include "TableKernelImpl.h"

namespace AR {
namespace Math {
namespace Optimization {

template const TableKernel<double>::Table3 TableKernel<double>::assignMultiplyTransposedTable;

} // namespace Optimization
} // namespace Math
} // namespace AR
