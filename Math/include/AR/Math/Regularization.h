// Regularisation of a diagonal element before a symmetric factorisation.
#pragma once

#include <cstdio>

namespace AR {
namespace Math {

// 0 adds the regulariser; any other value scales by (1 + regulariser).
enum RegularizationMethod : int {
    REGULARIZATION_ADDITIVE = 0,
    REGULARIZATION_MULTIPLICATIVE = 1,
};

// A negative element is only warned about; the pivot test that follows decides. An exact
// zero gets the regulariser added even when scaling, so it can become a usable pivot.
template <class T>
inline void regularize(T& d, T reg, RegularizationMethod method) {
    if (d < T(0)) std::printf("WARNING: Negative diagonal in SPD matrix. diag=%f\n", double(float(d)));
    if (method != REGULARIZATION_ADDITIVE && d != T(0))
        d = d * (T(1) + reg);
    else
        d = d + reg;
}

} // namespace Math
} // namespace AR
