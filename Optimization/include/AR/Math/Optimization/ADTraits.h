// The ad form of an optimisation variable, seeded so that its lanes are the first
// derivatives with respect to the variable's own step (left increment for poses).
// ad_traits<N, V>::make(value, offset) seeds lanes offset .. offset + dim - 1.
#pragma once

#include "AR/Math/FixedLengthSE3.h"
#include "AR/Math/SE3.h"
#include "AR/Math/ad.h"

namespace AR {
namespace Math {
namespace Optimization {

template <int N, class V>
struct ad_traits;

// 6 lanes: translation increment, then rotation increment, of exp(delta) * T.
template <int N, class T>
struct ad_traits<N, SE3<T>> {
    using type = SE3<ad<T, N>>;
    static type make(const SE3<T>* value, int offset) { return makeADSE3<N>(*value, offset); }
};

// 5 lanes: the two translation-direction parameters, then the rotation.
template <int N, class T>
struct ad_traits<N, FixedLengthSE3<T>> {
    using type = FixedLengthSE3<ad<T, N>>;
    static type make(const FixedLengthSE3<T>* value, int offset) {
        type r(SE3<ad<T, N>>(), ad<T, N>(-1));
        r.initAD(*value, offset);
        return r;
    }
};

// D lanes: component i has derivative 1 at lane offset + i.
template <int N, class T, int D>
struct ad_traits<N, Vector<T, D>> {
    using type = Vector<ad<T, N>, D>;
    static type make(const Vector<T, D>* value, int offset) {
        type r;
        for (int i = 0; i < D; ++i) r[i] = ad<T, N>::variable((*value)[i], offset + i);
        return r;
    }
};

} // namespace Optimization
} // namespace Math
} // namespace AR
