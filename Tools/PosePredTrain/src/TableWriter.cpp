/*
 * Turns predictor weights into C++ source that holds each table twice, as floats and as fixed
 * point. tablesSource checks the values first, then builds the whole text in memory: float tables,
 * quantised tables, and last the arrays that refer to them. An empty string means refusal, and
 * writeTables then returns before opening the file, so refused weights leave an existing file as
 * it was. The 24, 9 and 8 inside the text spell out kCh, kIn and kLayers and must change with
 * them.
 */
#include "PosePredTrain/TableWriter.h"

#include "AR/Common/Logger.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <vector>

namespace AR {
namespace PosePredTrain {

namespace {

constexpr int kCh = VIO::DLPoseNetWeights::kChannels;
constexpr int kIn = VIO::DLPoseNetWeights::kInputs;
constexpr int kLayers = VIO::DLPoseNetWeights::kLayers;
// Q22 in 32 bits ends just below 512; 511 * 2^22 = 2143289344 still fits.
constexpr float kBiasLimit = 511.0f; // the Q22 range

bool inside(const float* v, int n, float limit, const char* name) {
    for (int i = 0; i < n; ++i) {
        // Negated so that NaN, for which the comparison is false, is refused too. The limit itself
        // is outside: 1.0 and -1.0 both fail as weights.
        if (!(std::fabs(v[i]) < limit)) {
            AR_LOG_ERROR("Predictor tables refused: %s[%d] = %g is not inside (-%g, %g)", name, i, double(v[i]),
                         double(limit), double(limit));
            return false;
        }
    }
    return true;
}

void floats(std::ostringstream& os, const char* name, const std::string& dims, const float* v, int n) {
    os << "const float " << name << "[" << dims << "] = {";
    char buf[32];
    for (int i = 0; i < n; ++i) {
        // Nine significant digits are enough to read back the same float.
        std::snprintf(buf, sizeof buf, "%.9gf", double(v[i]));
        // %g may print an integer ("1f" is no literal); keep it a float literal.
        std::string s(buf);
        // 1f becomes 1.0f, while 1e-05f is already a valid literal and stays.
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

// m has kCh rows of cols inputs, and the written table is its transpose: the weight of output o
// for input i moves from m[o * cols + i] to entry i * 24 + o. For o = 2, i = 1 and cols = 9 that
// is from 19 to 26.
void weightsQ31(std::ostringstream& os, const std::string& name, const float* m, int cols) {
    std::vector<int32_t> q(size_t(kCh) * cols);
    VIO::dlPoseQuantizeTransposed(m, kCh, cols, q.data());
    ints(os, name, std::to_string(cols) + " * 24", q.data(), kCh * cols);
}

void biasQ22(std::ostringstream& os, const std::string& name, const float* b) {
    int32_t q[kCh];
    for (int c = 0; c < kCh; ++c) q[c] = VIO::dlPoseQuantizeBias(b[c]);
    ints(os, name, "24", q, kCh);
}

} // namespace

std::string tablesSource(const VIO::DLPoseNetWeights& w, const std::string& header) {
    // The && chain and the loop condition stop at the first bad value, so a refusal logs a single
    // line.
    bool ok = inside(w.convWeiW1, kCh * kIn, 1.0f, "convWeiW1") && inside(w.convWeiW2, kCh * kIn, 1.0f, "convWeiW2") &&
              inside(w.convBia, kCh, kBiasLimit, "convBia");
    for (int k = 0; ok && k < kLayers; ++k) {
        const VIO::DLPoseNetWeights::Layer& L = w.layer[k];
        ok = inside(L.conv2WeighW1, kCh * kCh, 1.0f, "Conv2WeighW1") &&
             inside(L.conv2WeighW2, kCh * kCh, 1.0f, "Conv2WeighW2") &&
             inside(L.conv1Weigh, kCh * kCh, 1.0f, "Conv1Weigh") && inside(L.conv2Bia, kCh, kBiasLimit, "Conv2Bia") &&
             inside(L.conv1Bia, kCh, kBiasLimit, "Conv1Bia");
    }
    if (!ok) return std::string();

    std::ostringstream os;
    std::istringstream lines(header);
    // Each header line gets its own comment mark, so a line break in the header cannot leave text
    // outside the comment. An empty header writes nothing.
    for (std::string line; std::getline(lines, line);) os << "// " << line << "\n";
    os << "#include \"VIO/DLPosePredictionTables.h\"\n\nnamespace VIO {\n\n";
    floats(os, "convWeiW1", "24 * 9", w.convWeiW1, kCh * kIn);
    floats(os, "convWeiW2", "24 * 9", w.convWeiW2, kCh * kIn);
    floats(os, "convBia", "24", w.convBia, kCh);
    for (int k = 0; k < kLayers; ++k) {
        const VIO::DLPoseNetWeights::Layer& L = w.layer[k];
        // Float tables count layers from 1, fixed-point tables from 0: w.layer[3] becomes
        // layer4Conv1Bia here and wavenet3_bias1 below.
        const std::string p = "layer" + std::to_string(k + 1);
        floats(os, (p + "Conv2WeighW1").c_str(), "24 * 24", L.conv2WeighW1, kCh * kCh);
        floats(os, (p + "Conv2WeighW2").c_str(), "24 * 24", L.conv2WeighW2, kCh * kCh);
        floats(os, (p + "Conv2Bia").c_str(), "24", L.conv2Bia, kCh);
        floats(os, (p + "Conv1Weigh").c_str(), "24 * 24", L.conv1Weigh, kCh * kCh);
        floats(os, (p + "Conv1Bia").c_str(), "24", L.conv1Bia, kCh);
    }
    os << "\n";
    weightsQ31(os, "wavenet_w01", w.convWeiW1, kIn);
    weightsQ31(os, "wavenet_w02", w.convWeiW2, kIn);
    biasQ22(os, "wavenet_bias0", w.convBia);
    for (int k = 0; k < kLayers; ++k) {
        const VIO::DLPoseNetWeights::Layer& L = w.layer[k];
        const std::string p = "wavenet" + std::to_string(k);
        weightsQ31(os, p + "_w21", L.conv2WeighW1, kCh);
        weightsQ31(os, p + "_w22", L.conv2WeighW2, kCh);
        weightsQ31(os, p + "_w1", L.conv1Weigh, kCh);
        biasQ22(os, p + "_bias2", L.conv2Bia);
        biasQ22(os, p + "_bias1", L.conv1Bia);
    }
    os << "\n";
    // These arrays come after the tables, so each name is defined by the time it is used.
    for (const char* kind : {"w21", "w22", "w1", "bias2", "bias1"}) {
        os << "const int32_t* const p_wavenet_" << kind << "[8] = {";
        for (int k = 0; k < kLayers; ++k) os << (k ? ", " : "") << "wavenet" << k << "_" << kind;
        os << "};\n";
    }
    os << "\nconst DLPoseFloatLayer dlPoseFloatLayers[8] = {\n";
    for (int k = 1; k <= kLayers; ++k) {
        const std::string p = "layer" + std::to_string(k);
        // Filled by position, so this order must match the fields of DLPoseFloatLayer.
        os << "    {" << p << "Conv2WeighW1, " << p << "Conv2WeighW2, " << p << "Conv2Bia, " << p << "Conv1Weigh, " << p
           << "Conv1Bia},\n";
    }
    os << "};\n\n} // namespace VIO\n";
    return os.str();
}

bool writeTables(const VIO::DLPoseNetWeights& w, const std::string& header, const std::string& path) {
    const std::string text = tablesSource(w, header);
    if (text.empty()) return false;
    // Binary mode keeps the line ends as \n on Windows too.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        AR_LOG_ERROR("Predictor tables: cannot write %s", path.c_str());
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered data may fail only when it is flushed here.
    if (std::fclose(f) != 0 || !ok) {
        AR_LOG_ERROR("Predictor tables: writing %s failed", path.c_str());
        return false;
    }
    return true;
}

} // namespace PosePredTrain
} // namespace AR
