#include "AR/CV/Camera/CalibrationLimits.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace AR {
namespace CV {

bool calibrationValuesInRange(const char* owner, const char* key, const double* values, int n, double low,
                              double high, const char* unit) {
    for (int i = 0; i < n; ++i) {
        // Written so that NaN fails too.
        if (!(values[i] >= low && values[i] <= high)) {
            AR_LOG_ERROR("Device calibration refused: %s %s = %g is outside [%g, %g] %s", owner, key, values[i], low,
                         high, unit);
            return false;
        }
    }
    return true;
}

bool calibrationValuesFinite(const char* owner, const char* key, const double* values, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) {
            AR_LOG_ERROR("Device calibration refused: %s %s = %g is not a finite number", owner, key, values[i]);
            return false;
        }
    }
    return true;
}

bool calibrationRotationVectorInRange(const char* owner, const char* key, const double (&w)[3]) {
    if (!calibrationValuesFinite(owner, key, w, 3))
        return false;
    const double norm = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    if (!(norm <= CalibrationLimits::kMaxRotationRad)) {
        AR_LOG_ERROR("Device calibration refused: %s %s has the rotation angle %g, outside [0, %g] rad", owner, key,
                     norm, CalibrationLimits::kMaxRotationRad);
        return false;
    }
    return true;
}

} // namespace CV
} // namespace AR
