// The pose predictor's float weights and their fixed-point quantisation. Header-only, so
// that the build-time table generator and the predictor share one definition without the
// generator depending on the library it generates tables for.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace VIO {

// The float weights of the network, matrices row-major with one row per output channel;
// the layout of the built-in tables.
struct DLPoseNetWeights {
    static constexpr int kInputs = 9;
    static constexpr int kChannels = 24;
    static constexpr int kLayers = 8;

    struct Layer {
        float conv2WeighW1[kChannels * kChannels]; // applied to the delayed layer input
        float conv2WeighW2[kChannels * kChannels]; // applied to the current layer input
        float conv2Bia[kChannels];                 // bias before the non-linearity
        float conv1Weigh[kChannels * kChannels];   // after the non-linearity
        float conv1Bia[kChannels];                 // bias of the residual branch
    };

    float convWeiW1[kChannels * kInputs]; // first layer, previous input
    float convWeiW2[kChannels * kInputs]; // first layer, current input
    float convBia[kChannels];
    Layer layer[kLayers];
};

namespace detail {
// To nearest, saturated; NaN gives 0.
inline int32_t dlPoseRoundSaturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::lround(v));
}
} // namespace detail

// value * 2^31 to nearest, saturated: the fixed-point weights.
inline int32_t dlPoseQuantizeWeight(float w) {
    return detail::dlPoseRoundSaturate(static_cast<double>(w) * 2147483648.0);
}

// value * 2^22 to nearest, saturated: the fixed-point biases.
inline int32_t dlPoseQuantizeBias(float b) {
    return detail::dlPoseRoundSaturate(static_cast<double>(b) * 4194304.0);
}

// The Q31 transpose of a rows x cols row-major matrix: out[c * rows + r] = Q31(m[r * cols + c]).
inline void dlPoseQuantizeTransposed(const float* m, int rows, int cols, int32_t* out) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) out[c * rows + r] = dlPoseQuantizeWeight(m[r * cols + c]);
}

} // namespace VIO
