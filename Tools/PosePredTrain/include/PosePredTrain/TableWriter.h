// Writes the predictor's built-in tables as C++ source: the float tables and, from the same
// values, the transposed Q31/Q22 copies the fixed-point evaluation reads.
#pragma once

#include "VIO/DLPosePrediction.h"

#include <string>

namespace AR {
namespace PosePredTrain {

// header: comment lines put at the top (without the comment markers). False (ERROR line,
// nothing written) when a weight is not inside (-1, 1), a bias is beyond the Q22 range or
// the file cannot be written.
bool writeTables(const VIO::DLPoseNetWeights& w, const std::string& header, const std::string& path);

// The same text, for tests; empty when refused.
std::string tablesSource(const VIO::DLPoseNetWeights& w, const std::string& header);

} // namespace PosePredTrain
} // namespace AR
