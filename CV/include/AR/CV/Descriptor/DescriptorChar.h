// Signed-byte descriptors compared by direction: N signed bytes with the
// inverse of their Euclidean length kept beside them. The distance of two is
// the squared distance of the unit-length vectors, 2 - 2 * iq * ic * (q . c):
// 0 for the same direction, 4 for opposite ones.
#pragma once

#include <cmath>
#include <cstdint>

namespace AR {
namespace CV {

template <int N, class DIST_TYPE, class NORM_TYPE>
struct DescriptorChar {
    static constexpr int LENGTH = N;
    using DistType = DIST_TYPE;
    int8_t data[N];
    NORM_TYPE invLength;
};

// The descriptor bytes and the inverse length of an item. Items of the
// relocaliser keep them as `descriptor` and `invNorm`; other item types
// specialise this.
template <class ITEM>
struct DescriptorGetter {
    static const int8_t* descriptor(const ITEM& item) { return item.descriptor; }
    static float invLength(const ITEM& item) { return item.invNorm; }
};

// The one formula every path uses, products formed left to right, so that
// library kernels, trees and matchers give equal distances.
inline float normalisedDistance(int32_t dot, float invLengthA, float invLengthB) {
    return 2.0f - 2.0f * invLengthA * invLengthB * float(dot);
}

// 1 / sqrt(sum of squares), with a zero vector taken as length 1.
template <int N>
inline float inverseLength(const int8_t* v) {
    int32_t sum = 0;
    for (int k = 0; k < N; ++k)
        sum += int32_t(v[k]) * int32_t(v[k]);
    return 1.0f / std::sqrt(float(sum == 0 ? 1 : sum));
}

} // namespace CV
} // namespace AR
