#include "TableKernelImpl.h"

namespace AR {
namespace Math {
namespace Optimization {

// The gemm tables have a source file each (TableKernelDoubleAssign/Transposed/Minus.cpp).
template const TableKernel<double>::Table2 TableKernel<double>::symmetricRankDowndateTable;
template bool TableKernel<double>::solveSymmetric(int, double*, const double*, double*);
template bool TableKernel<double>::symmetricInverse(int, double*, double, RegularizationMethod, double*);

template void tmm<double, 6, 6>(const double*, double, double*);
template void symrank<double, Minus>(int, int, const double*, const double*, double*);

} // namespace Optimization
} // namespace Math
} // namespace AR
