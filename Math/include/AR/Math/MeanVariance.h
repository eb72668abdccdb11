// AR::Math::MeanVariance: running mean and spread of a stream of values
// (Welford's update).
#pragma once

#include <cmath>
#include <cstdint>

namespace AR {
namespace Math {

template <class T>
struct MeanVariance {
    T count = T(0);
    T mean = T(0);
    T m2 = T(0);
    uint32_t numSamples = 0;

    void add(T e) {
        count += T(1);
        const T delta = e - mean;
        mean += delta / count;
        m2 += delta * (e - mean);
        ++numSamples;
    }
    // The unbiased deviation for more than one sample, 0 for one or none.
    T standardDeviation() const {
        T v = count == T(0) ? T(0) : m2 / count;
        if (numSamples > 1) v = v * T(numSamples) / T(numSamples - 1);
        return std::sqrt(v);
    }
};

} // namespace Math
} // namespace AR
