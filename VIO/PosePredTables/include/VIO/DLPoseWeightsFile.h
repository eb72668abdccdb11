// The committed form of the pose predictor's trained weights: one float text file, written
// by the fitting program (Tools/PosePredTrain) and turned into the built-in tables' source
// at build time (PosePredTableGen).
//
// Format (plain ASCII, "C" locale):
//   - lines starting with '#' are comments, blank lines are ignored;
//   - the first other line is "DLPosePredictionWeights 1";
//   - then every table in the fixed order convWeiW1, convWeiW2, convBia, and per layer
//     k = 1..8 layerkConv2WeighW1, layerkConv2WeighW2, layerkConv2Bia, layerkConv1Weigh,
//     layerkConv1Bia: a line "<name> <rows> <cols>" followed by rows * cols decimal values,
//     row-major with one row per output channel, separated by white space (written with 9
//     significant digits, so every float reads back bit for bit);
//   - the last line is "end" (a file cut short anywhere is refused).
// Weights must lie inside (-1, 1) (they become Q31), biases inside (-511, 511) (Q22, kept
// within the inputs' clamp); non-finite values are refused.
//
// Failures are results: false with a one-line reason in error (with the line number when
// reading); the caller logs it.
#pragma once

#include "VIO/DLPoseNetWeights.h"

#include <string>
#include <vector>

namespace VIO {

// One table of the file.
template <class F>
struct DLPoseTable {
    std::string name;
    F* values;
    int rows;
    int cols;
    bool bias; // a bias vector (Q22), else a weight matrix (Q31)
};

// Every table of w in file order.
std::vector<DLPoseTable<float>> dlPoseTableList(DLPoseNetWeights& w);
std::vector<DLPoseTable<const float>> dlPoseTableList(const DLPoseNetWeights& w);

// True when every value lies inside its range; else the first offending value in error.
bool checkDLPoseWeights(const DLPoseNetWeights& w, std::string& error);

// The file's text; comment lines (without the '#') go at the top.
bool formatDLPoseWeights(const DLPoseNetWeights& w, const std::string& comment, std::string& text,
                         std::string& error);
// Parses and checks a file's text; comment receives the comment lines before the format
// line (without the '#', one per line). w is unspecified when false.
bool parseDLPoseWeights(const std::string& text, DLPoseNetWeights& w, std::string& comment, std::string& error);

// Whole-file helpers; errors name the path.
bool readTextFile(const std::string& path, std::string& text, std::string& error);
bool writeTextFile(const std::string& path, const std::string& text, std::string& error);

} // namespace VIO
