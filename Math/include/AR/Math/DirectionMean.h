// Robust (L1) mean direction of 3-vectors on the unit sphere: the Weiszfeld
// iteration for the direction with the least sum of angular distances to the
// samples, carried out by rotating the samples instead of the estimate.
#pragma once

#include "AR/Math/SO3.h"
#include "AR/Math/Vector.h"

#include <iterator>

namespace AR {
namespace Math {

template <class It>
Vector<float, 3> L1_direction_mean(It first, It last, int iterations) {
    using V = Vector<float, 3>;
    using M = Matrix<float, 3, 3>;
    constexpr float kEps = 1.19e-7f;
    if (std::next(first) == last) return V(*first);
    V sum;
    for (It it = first; it != last; ++it) sum = V(sum + *it);
    const V m0 = unit(sum);
    M R(IdentityMatrix(3));
    // Keep the estimate off a sample, where its weight would be infinite.
    for (It it = first; it != last; ++it) {
        if (length(makeso3FromTo(m0, V(*it))) < kEps) {
            const M P(0.99999988f, -0.00034490f, 0.00034502f, 0.00034502f, 0.99999988f, -0.00034490f, -0.00034490f,
                      0.00034502f, 0.99999988f);
            R = M(P * R);
            break;
        }
    }
    for (int k = 0; k < iterations; ++k) {
        V acc;
        float weights = 0.0f;
        for (It it = first; it != last; ++it) {
            const V r = makeso3FromTo(m0, V(R * V(*it)));
            const float w = 1.0f / (length(r) + kEps);
            acc = V(acc + r * w);
            weights += w;
        }
        const V delta(acc * (-1.0f / weights));
        R = M(SO3<float>::exp(delta).matrix() * R);
        if (dot(delta, delta) < 1.4e-14f) break;
    }
    return V(R.T() * m0);
}

} // namespace Math
} // namespace AR
