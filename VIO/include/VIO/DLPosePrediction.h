// Learned short-term motion forecast: a small causal dilated convolutional network that
// runs once per IMU sample and turns the recent motion into 24 coefficients, from which
// computePredictedPose gives the body's relative motion at any fraction of the next 0.1 s.
//
// Network: a first layer over the current and previous input (9 values: body angular rate,
// body-frame acceleration, body-frame velocity), then eight residual layers with delays
// 1, 2, 4, ..., 128; the residual stream after the last layer is the output. The output at
// sample n depends on the inputs n-256 .. n (257 samples).
//
// forward() runs the fixed-point evaluation (weights Q31, activations and biases Q22, the
// vector unit's rounding and saturating fractional products, evaluated lane by lane on
// hosts without it); forwardC() runs the same network in float over the float tables.
// Each keeps its own state. Both clamp inputs to +-511 and feed NaN as 0 (one ERROR line
// per run of such samples). Not thread-safe: the owner serialises the calls.
#pragma once

#include "VIO/DLPoseNetWeights.h"
#include "VIO/DLPosePredictionTables.h"

#include "AR/Math/Vector.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace VIO {

class DLPosePrediction {
public:
    static constexpr int kInputs = DLPoseNetWeights::kInputs;
    static constexpr int kChannels = DLPoseNetWeights::kChannels;
    static constexpr int kLayers = DLPoseNetWeights::kLayers;
    // Inputs beyond this magnitude are clamped before quantisation.
    static constexpr float kInputLimit = 511.0f;

    using Input = AR::Math::Vector<float, kInputs>;
    using Coeffs = AR::Math::Vector<float, kChannels>;
    using Twist = AR::Math::Vector<float, 6>;

    // The built-in trained tables.
    DLPosePrediction();
    // For tests: the given float weights (each in (-1, 1)); the fixed-point tables are
    // quantised from them.
    explicit DLPosePrediction(const DLPoseNetWeights& weights);
    ~DLPosePrediction();
    DLPosePrediction(const DLPosePrediction&) = delete;
    DLPosePrediction& operator=(const DLPosePrediction&) = delete;

    // Zeroes the previous input and the history rings of the fixed-point evaluation.
    void reset();

    // For tests: whether the fixed-point step may use the host's vector instructions
    // (on by default where the host has them; the results are the same bit for bit).
    // Returns whether they are in use now. Process-wide; not to be switched while a step runs.
    static bool useHostVectors(bool use);

    // One network step: the fixed-point evaluation.
    void forward(const Input& in, Coeffs& out);
    void forwardDsp(const Input& in, Coeffs& out);
    // The same step in float over the float tables, with its own state.
    void forwardC(const Input& in, Coeffs& out);

    // The forecast twist (translation m, rotation vector rad) in the body frame of the
    // coefficients' sample, t in units of 0.1 s since that sample.
    static void computePredictedPose(float t, const Coeffs& c, Twist& p);

private:
    struct FloatTables {
        const float* w01;
        const float* w02;
        const float* bias0;
        DLPoseFloatLayer layer[kLayers];
    };
    struct LayerRecord {
        const int32_t* w21; // kChannels rows of one vector each
        const int32_t* w22;
        const int32_t* w1;
        const int32_t* bias2;
        const int32_t* bias1;
        int32_t* ring; // ringSize vectors
        uint32_t ringSize;
        uint32_t ringPos;
    };

    // Allocates the block, points the records into it and zeroes it.
    bool buildBlock();
    static float conditionInput(float v, bool& wasNaN);
    void reportNaN(bool seen);

    std::unique_ptr<DLPoseNetWeights> mOwnedWeights; // test constructor only
    FloatTables mFloat{};

    // The working block: every 24-channel vector takes one 128-byte vector of 32 lanes.
    void* mBlock = nullptr;
    int32_t* mCurIn = nullptr;  // Q22
    int32_t* mPrevIn = nullptr; // Q22
    int32_t* mOut = nullptr;
    int32_t* mW01 = nullptr;   // kInputs rows
    int32_t* mW02 = nullptr;   // kInputs rows
    int32_t* mBias0 = nullptr;
    LayerRecord mLayers[kLayers]{};

    // Float evaluation state.
    float mPrevInC[kInputs]{};
    std::vector<float> mRingsC; // every layer's ring of d vectors, back to back
    uint32_t mRingPosC[kLayers]{};

    bool mInNaN = false; // inside a run of inputs holding NaN (logged once per run)
};

} // namespace VIO
