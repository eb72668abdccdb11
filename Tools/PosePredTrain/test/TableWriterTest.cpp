/*
 * Checks the generated table source as text, without compiling it. Random weights go through
 * tablesSource, tableValues picks a named table out of the result, and its numbers are compared
 * with the weights or their quantised values. The refusal test plants one bad value at a time in
 * otherwise good weights and expects an empty result and one log line.
 */
#include "PosePredTrain/Objective.h"
#include "PosePredTrain/TableWriter.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace AR {
namespace PosePredTrain {
namespace {

std::unique_ptr<VIO::DLPoseNetWeights> randomTables(uint32_t seed) {
    auto w = std::make_unique<VIO::DLPoseNetWeights>();
    std::mt19937 rng(seed);
    float* p = params(*w);
    // Values lie within 0.9 of zero, inside the limits for weights and biases alike. That also
    // keeps out INT32_MIN, whose spelling as a difference tableValues would read as two numbers.
    for (int i = 0; i < kParams; ++i) p[i] = 0.9f * (float(rng() % 2000001) / 1000000.0f - 1.0f);
    return w;
}

// The numbers between the braces of the named table's definition.
std::vector<double> tableValues(const std::string& src, const std::string& name) {
    // The space and the bracket pin the whole name, so a longer name containing it does not match.
    const size_t at = src.find(" " + name + "[");
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) return {};
    const size_t open = src.find('{', at), close = src.find('}', at);
    std::string body = src.substr(open + 1, close - open - 1);
    std::vector<double> values;
    const char* s = body.c_str();
    while (*s) {
        char* end;
        const double v = std::strtod(s, &end);
        // Where strtod can read nothing, one character is skipped: "0.5f," gives 0.5, then f and
        // the comma are passed over.
        if (end == s) {
            ++s;
            continue;
        }
        values.push_back(v);
        s = end;
    }
    return values;
}

// Float tables read back bit for bit, and the fixed-point tables are their transposed
// quantised copies.
TEST(PosePredTables, SourceRoundTrip) {
    const auto w = randomTables(3);
    const std::string src = tablesSource(*w, "line one\nline two");
    ASSERT_FALSE(src.empty());
    // rfind from position 0 can match only at the very start.
    EXPECT_EQ(src.rfind("// line one\n// line two\n", 0), 0u);

    const std::vector<double> f = tableValues(src, "convWeiW1");
    ASSERT_EQ(f.size(), size_t(kCh * kIn));
    for (int i = 0; i < kCh * kIn; ++i) EXPECT_EQ(float(f[size_t(i)]), w->convWeiW1[i]) << i;
    const std::vector<double> l8 = tableValues(src, "layer8Conv1Bia");
    ASSERT_EQ(l8.size(), size_t(kCh));
    for (int i = 0; i < kCh; ++i) EXPECT_EQ(float(l8[size_t(i)]), w->layer[7].conv1Bia[i]) << i;

    const std::vector<double> q = tableValues(src, "wavenet3_w22");
    ASSERT_EQ(q.size(), size_t(kCh * kCh));
    // The source index swaps o and i because the fixed-point table is stored by input first.
    for (int o = 0; o < kCh; ++o)
        for (int i = 0; i < kCh; ++i)
            EXPECT_EQ(int32_t(q[size_t(i * kCh + o)]),
                      VIO::dlPoseQuantizeWeight(w->layer[3].conv2WeighW2[o * kCh + i]));
    const std::vector<double> b = tableValues(src, "wavenet0_bias2");
    ASSERT_EQ(b.size(), size_t(kCh));
    for (int o = 0; o < kCh; ++o) EXPECT_EQ(int32_t(b[size_t(o)]), VIO::dlPoseQuantizeBias(w->layer[0].conv2Bia[o]));
    EXPECT_NE(src.find("p_wavenet_bias1[8] = {wavenet0_bias1, wavenet1_bias1, wavenet2_bias1, wavenet3_bias1, "
                       "wavenet4_bias1, wavenet5_bias1, wavenet6_bias1, wavenet7_bias1};"),
              std::string::npos);
}

// A weight that Q31 cannot hold, or a bias beyond the Q22 range, refuses the whole file.
TEST(PosePredTables, RefusesValuesOutOfRange) {
    auto w = randomTables(4);
    // Element 575 is the last of a 24 x 24 table and layer 7 the last layer, so a check that
    // stopped short would show. 1.0, -1.0 and 511.0 sit exactly on the limits.
    const std::vector<std::pair<float*, float>> cases = {
        {&w->convWeiW2[7], 1.0f},
        {&w->layer[2].conv2WeighW1[100], -1.0f},
        {&w->layer[7].conv1Weigh[575], 1.5f},
        {&w->layer[5].conv2Bia[3], 511.0f},
        {&w->convBia[0], std::numeric_limits<float>::quiet_NaN()},
    };
    for (const auto& c : cases) {
        Common::Testing::LogCapture log;
        const float keep = *c.first;
        *c.first = c.second;
        EXPECT_TRUE(tablesSource(*w, "x").empty()) << c.second;
        EXPECT_EQ(log.count("Predictor tables refused"), 1u);
        *c.first = keep;
    }
    // With each value put back the weights pass again, so the refusals came from the planted
    // values.
    EXPECT_FALSE(tablesSource(*w, "x").empty());
}

} // namespace
} // namespace PosePredTrain
} // namespace AR
