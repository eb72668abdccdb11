// Written-out 3 x 3 float algebra for the filter's per-sample paths (row-major
// arrays; no temporaries beyond the stack, everything inlined).
#pragma once

#include <cmath>

namespace VIO {
namespace small3 {

inline void mulMV(const float* M, const float* v, float* out) {
    const float x = v[0], y = v[1], z = v[2];
    out[0] = M[0] * x + M[1] * y + M[2] * z;
    out[1] = M[3] * x + M[4] * y + M[5] * z;
    out[2] = M[6] * x + M[7] * y + M[8] * z;
}

inline void mulMM(const float* A, const float* B, float* C) {
    for (int i = 0; i < 3; ++i) {
        const float a0 = A[3 * i], a1 = A[3 * i + 1], a2 = A[3 * i + 2];
        C[3 * i] = a0 * B[0] + a1 * B[3] + a2 * B[6];
        C[3 * i + 1] = a0 * B[1] + a1 * B[4] + a2 * B[7];
        C[3 * i + 2] = a0 * B[2] + a1 * B[5] + a2 * B[8];
    }
}

// Rodrigues' formula, the series below 0.01 rad (as AR::Math::SO3<float>::exp).
inline void expRot(float w0, float w1, float w2, float* r) {
    const float t2 = w0 * w0 + w1 * w1 + w2 * w2;
    float a = 1.0f, b = 0.5f;
    if (t2 > 0.0f) {
        const float t = std::sqrt(t2);
        if (t < 0.01f) {
            a = 1.0f - t2 / 6.0f;
            b = 0.5f - t2 / 24.0f;
        } else {
            a = std::sin(t) / t;
            b = (1.0f - std::cos(t)) / t2;
        }
    }
    r[0] = 1.0f - b * (w1 * w1 + w2 * w2);
    r[4] = 1.0f - b * (w0 * w0 + w2 * w2);
    r[8] = 1.0f - b * (w0 * w0 + w1 * w1);
    r[1] = b * (w0 * w1) - a * w2;
    r[3] = b * (w0 * w1) + a * w2;
    r[2] = b * (w0 * w2) + a * w1;
    r[6] = b * (w0 * w2) - a * w1;
    r[5] = b * (w1 * w2) - a * w0;
    r[7] = b * (w1 * w2) + a * w0;
}

} // namespace small3
} // namespace VIO
