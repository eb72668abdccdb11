// The two instances of the framework that the library uses.
#include "AR/Math/Optimization/LMSolver.h"

namespace AR {
namespace Math {
namespace Optimization {

template class LMSolver<float, SparseLinearSolver, TableKernel>;
template class LMSolver<double, SparseLinearSolver, TableKernel>;

} // namespace Optimization
} // namespace Math
} // namespace AR
