// The C++ source of the predictor's built-in tables (declared in VIO/DLPosePredictionTables.h):
// the float tables and, from the same values, the transposed Q31/Q22 copies the fixed-point
// evaluation reads. Written into the build tree by PosePredTableGen, never committed.
#pragma once

#include "VIO/DLPoseNetWeights.h"

#include <string>

namespace VIO {

// header: comment lines put at the top (without the comment markers). False (reason in
// error, text untouched) when a value is outside its range (checkDLPoseWeights).
bool dlPoseTablesSource(const DLPoseNetWeights& w, const std::string& header, std::string& text, std::string& error);

} // namespace VIO
