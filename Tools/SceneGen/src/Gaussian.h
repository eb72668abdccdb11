// Seeded standard normal draws (Box-Muller over the common MT19937 engine), the
// same on every standard library, unlike std::normal_distribution.
#pragma once

#include "AR/Common/Random.h"

#include <cmath>
#include <cstdint>

namespace AR {
namespace SceneGen {

class Gaussian {
public:
    explicit Gaussian(uint32_t seed) : mEngine(seed) {}

    double operator()() {
        if (mHaveSpare) {
            mHaveSpare = false;
            return mSpare;
        }
        // u1 in (0, 1] keeps the logarithm finite.
        const double u1 = (double(mEngine()) + 1.0) / 4294967296.0;
        const double u2 = double(mEngine()) / 4294967296.0;
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double phi = 6.283185307179586 * u2;
        mSpare = r * std::sin(phi);
        mHaveSpare = true;
        return r * std::cos(phi);
    }

    // Uniform in [0, 1).
    double uniform() { return double(mEngine()) / 4294967296.0; }

private:
    Common::RandEngine32 mEngine;
    double mSpare = 0.0;
    bool mHaveSpare = false;
};

} // namespace SceneGen
} // namespace AR
