/*
 * Turns a set of network weights into the text of a C++ source file. The weights are range-checked
 * first; then one string stream collects the header as comment lines, the float tables, their
 * fixed-point copies, and last the arrays that refer to those tables by name. That order matters,
 * because the arrays can only name tables already defined above them. The caller's text is
 * assigned at the very end, so a refusal leaves it as it was.
 */
#include "VIO/DLPoseTablesSource.h"

#include "VIO/DLPoseWeightsFile.h"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <vector>

namespace VIO {

namespace {

constexpr int kCh = DLPoseNetWeights::kChannels;
constexpr int kIn = DLPoseNetWeights::kInputs;
constexpr int kLayers = DLPoseNetWeights::kLayers;

// Nine significant digits are enough for a finite float to read back as the same value.
void floats(std::ostringstream& os, const std::string& name, const std::string& dims, const float* v, int n) {
    os << "const float " << name << "[" << dims << "] = {";
    char buf[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%.9gf", double(v[i]));
        // %g may print an integer ("1f" is no literal); keep it a float literal.
        std::string s(buf);
        // The text already ends in f, so the insertion goes before it: "1f" becomes "1.0f", while
        // "1e-05f" has an e and stays.
        if (s.find_first_of(".e") == std::string::npos) s.insert(s.size() - 1, ".0");
        os << (i % 6 == 0 ? "\n    " : " ") << s << ",";
    }
    os << "\n};\n";
}

void ints(std::ostringstream& os, const std::string& name, const std::string& dims, const int32_t* v, int n) {
    os << "const int32_t " << name << "[" << dims << "] = {";
    for (int i = 0; i < n; ++i) {
        os << (i % 8 == 0 ? "\n    " : " ");
        // The most negative value has no literal of its own.
        if (v[i] == INT32_MIN)
            os << "(-2147483647 - 1),";
        else
            os << v[i] << ",";
    }
    os << "\n};\n";
}

void weightsQ31(std::ostringstream& os, const std::string& name, const float* m, int cols) {
    // The float matrix has one row per output channel, the fixed-point one a row per input:
    // element o * cols + i moves to i * kCh + o.
    std::vector<int32_t> q(size_t(kCh) * cols);
    dlPoseQuantizeTransposed(m, kCh, cols, q.data());
    ints(os, name, std::to_string(cols) + " * 24", q.data(), kCh * cols);
}

void biasQ22(std::ostringstream& os, const std::string& name, const float* b) {
    int32_t q[kCh];
    for (int c = 0; c < kCh; ++c) q[c] = dlPoseQuantizeBias(b[c]);
    ints(os, name, "24", q, kCh);
}

} // namespace

bool dlPoseTablesSource(const DLPoseNetWeights& w, const std::string& header, std::string& text, std::string& error) {
    if (!checkDLPoseWeights(w, error)) return false;

    std::ostringstream os;
    std::istringstream lines(header);
    // An empty header line becomes a bare "//" without a trailing space.
    for (std::string line; std::getline(lines, line);) os << "//" << (line.empty() ? "" : " ") << line << "\n";
    os << "#include \"VIO/DLPosePredictionTables.h\"\n\nnamespace VIO {\n\n";
    for (const auto& t : dlPoseTableList(w))
        floats(os, t.name, t.cols == 1 ? std::to_string(t.rows) : std::to_string(t.rows) + " * " + std::to_string(t.cols),
               t.values, t.rows * t.cols);
    os << "\n";
    weightsQ31(os, "wavenet_w01", w.convWeiW1, kIn);
    weightsQ31(os, "wavenet_w02", w.convWeiW2, kIn);
    biasQ22(os, "wavenet_bias0", w.convBia);
    for (int k = 0; k < kLayers; ++k) {
        const DLPoseNetWeights::Layer& L = w.layer[k];
        // Fixed-point names count layers from 0 but float names from 1, so wavenet0_w21 is made
        // from layer1Conv2WeighW1.
        const std::string p = "wavenet" + std::to_string(k);
        weightsQ31(os, p + "_w21", L.conv2WeighW1, kCh);
        weightsQ31(os, p + "_w22", L.conv2WeighW2, kCh);
        weightsQ31(os, p + "_w1", L.conv1Weigh, kCh);
        biasQ22(os, p + "_bias2", L.conv2Bia);
        biasQ22(os, p + "_bias1", L.conv1Bia);
    }
    os << "\n";
    // These suffixes have to match the names given in the loop above, or the emitted arrays refer
    // to undefined tables. The emitted [8] is literal text and has to agree with kLayers.
    for (const char* kind : {"w21", "w22", "w1", "bias2", "bias1"}) {
        os << "const int32_t* const p_wavenet_" << kind << "[8] = {";
        for (int k = 0; k < kLayers; ++k) os << (k ? ", " : "") << "wavenet" << k << "_" << kind;
        os << "};\n";
    }
    os << "\nconst DLPoseFloatLayer dlPoseFloatLayers[8] = {\n";
    for (int k = 1; k <= kLayers; ++k) {
        const std::string p = "layer" + std::to_string(k);
        os << "    {" << p << "Conv2WeighW1, " << p << "Conv2WeighW2, " << p << "Conv2Bia, " << p << "Conv1Weigh, " << p
           << "Conv1Bia},\n";
    }
    os << "};\n\n} // namespace VIO\n";
    text = os.str();
    return true;
}

} // namespace VIO
