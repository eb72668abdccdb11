#include "TableKernelImpl.h"

namespace AR {
namespace Math {
namespace Optimization {

template struct TableKernel<double>;

template void tmm<double, 6, 6>(const double*, double, double*);
template void symrank<double, Minus>(int, int, const double*, const double*, double*);

} // namespace Optimization
} // namespace Math
} // namespace AR
