// The fitting objective of the pose predictor and its gradient over one stretch of samples.
//
// For a sample with output coefficients c, the forecast at the ten horizons 10, 20, ..., 100
// ms is p_j = B_j c (the forecast formula is linear in c); the loss is the mean over j of
// (p_j - y_j)^T W (p_j - y_j) with y_j the true twist and W weighting 1 cm like 0.01 rad.
// Expanded, loss = c^T M c - 2 r^T c + s with one M for all samples, so a sample keeps only
// r and s.
#pragma once

#include "PosePredTrain/MotionData.h"

#include <cstddef>
#include <vector>

namespace AR {
namespace PosePredTrain {

constexpr int kCh = VIO::DLPoseNetWeights::kChannels;
constexpr int kIn = VIO::DLPoseNetWeights::kInputs;
constexpr int kLayers = VIO::DLPoseNetWeights::kLayers;
constexpr int kHorizons = 10;
// Samples before an output that reach it: the first layer's one plus the delays.
constexpr int kReach = (1 << kLayers);
constexpr int kParams = int(sizeof(VIO::DLPoseNetWeights) / sizeof(float));

inline float* params(VIO::DLPoseNetWeights& w) { return reinterpret_cast<float*>(&w); }
inline const float* params(const VIO::DLPoseNetWeights& w) { return reinterpret_cast<const float*>(&w); }

// The 6 x 24 map from coefficients to the forecast at fraction t.
void forecastBasis(double t, double b[6][kCh]);

// M of the expanded loss (24 x 24, row-major).
std::vector<double> lossMatrix();

// A sequence prepared for fitting: inputs, and per sample r (24) and s; samples without
// 100 ms of future have s < 0.
struct FitSequence {
    std::vector<VIO::DLPosePrediction::Input> inputs;
    std::vector<float> r;
    std::vector<double> s;
};
FitSequence prepare(const MotionSequence& seq);

// Runs the network in float over inputs [begin, end) of seq (history before begin taken as
// zeros, as after a reset) and adds to grad the gradient of the summed loss of the samples
// from begin + kReach on, each scaled by weight. Returns the summed loss (unscaled).
// grad may be null (loss only).
double chunkLossAndGradient(const VIO::DLPoseNetWeights& w, const std::vector<double>& M, const FitSequence& seq,
                            size_t begin, size_t end, float weight, VIO::DLPoseNetWeights* grad);

} // namespace PosePredTrain
} // namespace AR
