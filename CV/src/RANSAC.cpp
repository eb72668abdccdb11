#include "AR/CV/RANSAC.h"

#include "AR/Common/Logger.h"

#include <cmath>
#include <cstdint>

namespace AR {
namespace CV {

void RANSAC::update(float ratio) {
    outlierRatio = ratio;
    unsigned int count;
    if (ratio >= maxOutlierRatio) {
        count = iterationsAboveMaxOutlierRatio;
    } else {
        const double num = double(std::log(1.0f - probability));
        const double den = std::log(1.0 - std::pow(1.0 - double(ratio), double(sampleSize)));
        const double n = num / den + 0.5;
        // A ratio outside [0, 1) or a probability of 1 gives NaN, a negative or an
        // unbounded count: take the largest count rather than an undefined conversion.
        count = (n >= 0.0 && n < 4294967296.0) ? static_cast<unsigned int>(n) : UINT32_MAX;
    }
    numIterations = (maxIterations == 0 || count < maxIterations) ? count : maxIterations;
    AR_LOG_INFO("outlier ratio = %f, numIterations = %d", double(ratio), int(numIterations));
}

} // namespace CV
} // namespace AR
