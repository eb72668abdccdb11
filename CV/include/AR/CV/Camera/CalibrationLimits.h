// The ranges a real device's calibration lies in. The device text comes from
// outside: a value that is not finite, or that no real rig can have (a focal
// length of 1e-30 pixels, a camera 1e30 m away, a time offset of hours), is
// refused when the calibration is loaded, before any tracker computes with it.
// Both the rig loader and the IMU calibration use these checks.
#pragma once

#include "AR/Math/Vector.h"

namespace AR {
namespace CV {

struct CalibrationLimits {
    // Image width and height; sizes are converted to floats and back, and
    // multiplied (device offsets), which must stay inside 32 bits.
    static constexpr double kMaxImageSizePx = 65536.0;
    static constexpr double kMinFocalLengthPx = 1.0;
    static constexpr double kMaxFocalLengthPx = 1e5;
    static constexpr double kMaxPrincipalPointPx = 1e5;
    // Any rig, lever arm or IMU offset of a head-worn device is far inside this.
    static constexpr double kMaxOffsetMetres = 10.0;
    // Rotation vectors: one full turn.
    static constexpr double kMaxRotationRad = 6.283185307179586;
    // Camera-to-IMU time offsets.
    static constexpr double kMaxTimeOffsetSeconds = 1.0;
    // Rolling-shutter time between two rows.
    static constexpr double kMaxLineTimeSeconds = 1e-3;
};

// True when every one of the n values is finite and inside [low, high].
// Otherwise logs at ERROR "Device calibration refused: <owner> <key> = <value>
// is outside [<low>, <high>] <unit>" for the first offending value, and
// returns false.
bool calibrationValuesInRange(const char* owner, const char* key, const double* values, int n, double low,
                              double high, const char* unit);

// True when every one of the n values is finite; else logs "Device
// calibration refused: <owner> <key> = <value> is not a finite number".
bool calibrationValuesFinite(const char* owner, const char* key, const double* values, int n);

// A rotation vector: finite, with a norm of at most kMaxRotationRad.
bool calibrationRotationVectorInRange(const char* owner, const char* key, const double (&w)[3]);

template <typename T, int N>
bool calibrationInRange(const char* owner, const char* key, const Math::Vector<T, N>& v, double low, double high,
                        const char* unit) {
    double values[N];
    for (int i = 0; i < N; ++i)
        values[i] = double(v[i]);
    return calibrationValuesInRange(owner, key, values, N, low, high, unit);
}

template <typename T, int N>
bool calibrationFinite(const char* owner, const char* key, const Math::Vector<T, N>& v) {
    double values[N];
    for (int i = 0; i < N; ++i)
        values[i] = double(v[i]);
    return calibrationValuesFinite(owner, key, values, N);
}

template <typename T>
bool calibrationRotationVectorInRange(const char* owner, const char* key, const Math::Vector<T, 3>& w) {
    const double values[3] = {double(w[0]), double(w[1]), double(w[2])};
    return calibrationRotationVectorInRange(owner, key, values);
}

} // namespace CV
} // namespace AR
