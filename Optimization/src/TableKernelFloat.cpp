#include "TableKernelImpl.h"

namespace AR {
namespace Math {
namespace Optimization {

// The gemm tables have a source file each (TableKernelFloatAssign/Transposed/Minus.cpp).
template const TableKernel<float>::Table2 TableKernel<float>::symmetricRankDowndateTable;
template bool TableKernel<float>::solveSymmetric(int, float*, const float*, float*);
template bool TableKernel<float>::symmetricInverse(int, float*, float, RegularizationMethod, float*);

// Called directly by the constraint accumulation, outside the tables.
template void gemm<float, 0, Minus, 3, 15, 1>(const float*, const float*, float*);
template void tmm<float, 15, 3>(const float*, float, float*);
template void tmm<float, 6, 6>(const float*, float, float*);
template void tmm<float, 9, 6>(const float*, float, float*);
template void tmm<float, 5, 5>(const float*, float, float*);
template void tmm<float, 7, 7>(const float*, float, float*);
template void tmm<float, 8, 8>(const float*, float, float*);
template void tmm<float, 9, 9>(const float*, float, float*);

} // namespace Optimization
} // namespace Math
} // namespace AR
