// The predictor's built-in trained tables, generated at build time from VIO/data/DLPosePredictionWeights.txt
// (PosePredTableGen, VIO/PosePredTables).
// Float tables are row-major with one row per output channel. The fixed-point copies hold
// the same values, weights as Q31 and biases as Q22, every matrix transposed (one row of 24
// output weights per input channel); wavenetK_* belongs to layer K + 1.
#pragma once

#include <cstdint>

namespace VIO {

// The float tables of one layer.
struct DLPoseFloatLayer {
    // Every field is a bare pointer, so the table's length is not carried along: the reader has to
    // know that the three weight tables hold 24 x 24 values and the two bias tables 24. The weight
    // from input 5 to output 2 is at 2 * 24 + 5 = 53.
    const float* conv2WeighW1;
    const float* conv2WeighW2;
    // All five pointers have one type, so a positional initialiser still compiles after the fields
    // are reordered, but attaches the wrong tables.
    const float* conv2Bia;
    const float* conv1Weigh;
    const float* conv1Bia;
};

// Rows are 9 wide here, not 24: input 5 of output 2 is at 2 * 9 + 5 = 23. The extern matters,
// because a const at namespace scope is otherwise private to its source file.
extern const float convWeiW1[24 * 9];
extern const float convWeiW2[24 * 9];
extern const float convBia[24];
// A layer takes 3 * 576 + 2 * 24 = 1776 values.
extern const float layer1Conv2WeighW1[24 * 24];
extern const float layer1Conv2WeighW2[24 * 24];
extern const float layer1Conv2Bia[24];
extern const float layer1Conv1Weigh[24 * 24];
extern const float layer1Conv1Bia[24];
extern const float layer2Conv2WeighW1[24 * 24];
extern const float layer2Conv2WeighW2[24 * 24];
extern const float layer2Conv2Bia[24];
extern const float layer2Conv1Weigh[24 * 24];
extern const float layer2Conv1Bia[24];
extern const float layer3Conv2WeighW1[24 * 24];
extern const float layer3Conv2WeighW2[24 * 24];
extern const float layer3Conv2Bia[24];
extern const float layer3Conv1Weigh[24 * 24];
extern const float layer3Conv1Bia[24];
extern const float layer4Conv2WeighW1[24 * 24];
extern const float layer4Conv2WeighW2[24 * 24];
extern const float layer4Conv2Bia[24];
extern const float layer4Conv1Weigh[24 * 24];
extern const float layer4Conv1Bia[24];
extern const float layer5Conv2WeighW1[24 * 24];
extern const float layer5Conv2WeighW2[24 * 24];
extern const float layer5Conv2Bia[24];
extern const float layer5Conv1Weigh[24 * 24];
extern const float layer5Conv1Bia[24];
extern const float layer6Conv2WeighW1[24 * 24];
extern const float layer6Conv2WeighW2[24 * 24];
extern const float layer6Conv2Bia[24];
extern const float layer6Conv1Weigh[24 * 24];
extern const float layer6Conv1Bia[24];
extern const float layer7Conv2WeighW1[24 * 24];
extern const float layer7Conv2WeighW2[24 * 24];
extern const float layer7Conv2Bia[24];
extern const float layer7Conv1Weigh[24 * 24];
extern const float layer7Conv1Bia[24];
// Layer k looks back 2^(k-1) samples, so this last one reaches 128 back.
extern const float layer8Conv2WeighW1[24 * 24];
extern const float layer8Conv2WeighW2[24 * 24];
extern const float layer8Conv2Bia[24];
extern const float layer8Conv1Weigh[24 * 24];
extern const float layer8Conv1Bia[24];

// Input 5 of output 2 moves to 5 * 24 + 2 = 122. Rows are packed 24 apart, while the predictor's
// working block gives each row 32 lanes, so rows have to be placed one by one; a single flat copy
// would misplace all but the first.
extern const int32_t wavenet_w01[9 * 24];
extern const int32_t wavenet_w02[9 * 24];
// In Q22 the value 1.0 is 4194304 and the range ends just below 512, which is why inputs are
// clamped to 511. Q31 weights stay below 1.0; 0.5 is 1073741824.
extern const int32_t wavenet_bias0[24];
// Square matrices have the same size either way round, so reading one with the float tables' index
// order goes unnoticed and swaps inputs with outputs.
extern const int32_t wavenet0_w21[24 * 24];
extern const int32_t wavenet0_w22[24 * 24];
extern const int32_t wavenet0_w1[24 * 24];
extern const int32_t wavenet0_bias2[24];
extern const int32_t wavenet0_bias1[24];
extern const int32_t wavenet1_w21[24 * 24];
extern const int32_t wavenet1_w22[24 * 24];
extern const int32_t wavenet1_w1[24 * 24];
extern const int32_t wavenet1_bias2[24];
extern const int32_t wavenet1_bias1[24];
extern const int32_t wavenet2_w21[24 * 24];
extern const int32_t wavenet2_w22[24 * 24];
extern const int32_t wavenet2_w1[24 * 24];
extern const int32_t wavenet2_bias2[24];
extern const int32_t wavenet2_bias1[24];
extern const int32_t wavenet3_w21[24 * 24];
extern const int32_t wavenet3_w22[24 * 24];
extern const int32_t wavenet3_w1[24 * 24];
extern const int32_t wavenet3_bias2[24];
extern const int32_t wavenet3_bias1[24];
extern const int32_t wavenet4_w21[24 * 24];
extern const int32_t wavenet4_w22[24 * 24];
extern const int32_t wavenet4_w1[24 * 24];
extern const int32_t wavenet4_bias2[24];
extern const int32_t wavenet4_bias1[24];
extern const int32_t wavenet5_w21[24 * 24];
extern const int32_t wavenet5_w22[24 * 24];
extern const int32_t wavenet5_w1[24 * 24];
extern const int32_t wavenet5_bias2[24];
extern const int32_t wavenet5_bias1[24];
extern const int32_t wavenet6_w21[24 * 24];
extern const int32_t wavenet6_w22[24 * 24];
extern const int32_t wavenet6_w1[24 * 24];
extern const int32_t wavenet6_bias2[24];
extern const int32_t wavenet6_bias1[24];
extern const int32_t wavenet7_w21[24 * 24];
extern const int32_t wavenet7_w22[24 * 24];
extern const int32_t wavenet7_w1[24 * 24];
extern const int32_t wavenet7_bias2[24];
extern const int32_t wavenet7_bias1[24];

// The eight per-layer tables of each kind, in layer order.
extern const int32_t* const p_wavenet_w21[8];
// Entry 3 is for layer 4, whose delay is 8.
extern const int32_t* const p_wavenet_w22[8];
extern const int32_t* const p_wavenet_w1[8];
extern const int32_t* const p_wavenet_bias2[8];
// The five pointer arrays run in parallel: use one index for all of them, or a layer mixes
// another's weights and biases.
extern const int32_t* const p_wavenet_bias1[8];
// The float tables of layers 1..8, in layer order.
extern const DLPoseFloatLayer dlPoseFloatLayers[8];

} // namespace VIO
