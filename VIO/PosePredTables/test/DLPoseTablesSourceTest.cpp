/*
 * Checks the generated source by reading its tables back out of the text and comparing them with
 * the weights they came from. Random weights with a few hand-placed edge values go through the
 * generator; a small scanner extracts the numbers of a named table, and an independent formula
 * gives the expected fixed-point values. A second test covers refusal of a weight on the edge of
 * the range.
 */
#include "VIO/DLPoseTablesSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace VIO {
namespace {

constexpr int kCh = DLPoseNetWeights::kChannels;
constexpr int kIn = DLPoseNetWeights::kInputs;
// Treats the struct as one flat run of floats, which holds only while it has no other members and
// no padding.
constexpr int kParams = int(sizeof(DLPoseNetWeights) / sizeof(float));

std::unique_ptr<DLPoseNetWeights> randomTables(uint32_t seed) {
    auto w = std::make_unique<DLPoseNetWeights>();
    std::mt19937 rng(seed);
    float* p = reinterpret_cast<float*>(w.get());
    // The remainder gives steps of a millionth in [-1, 1], and the factor 0.9 keeps them inside
    // the weight range as well as the bias range.
    for (int i = 0; i < kParams; ++i) p[i] = 0.9f * (float(rng() % 2000001) / 1000000.0f - 1.0f);
    // The ends of both fixed-point ranges and a value halfway between two Q31 steps.
    w->convWeiW1[3] = -1.0f + std::numeric_limits<float>::epsilon() / 2;
    // The largest float below 1, which is 1 - 2^-24; in Q31 it becomes 2^31 - 128 = 2147483520.
    w->convWeiW1[4] = 1.0f - std::numeric_limits<float>::epsilon() / 2;
    w->convWeiW1[5] = std::ldexp(3.0f, -32); // 1.5 Q31 steps: rounds away from zero
    // Times 2^22 this is -2141192192, close to the lower end of int32_t.
    w->layer[1].conv2Bia[0] = -510.5f;
    w->layer[1].conv2Bia[1] = std::ldexp(-5.0f, -23); // -2.5 Q22 steps
    return w;
}

// The numbers between the braces of the named table's definition.
std::vector<double> tableValues(const std::string& src, const std::string& name) {
    // The space in front and the bracket behind make the match cover a whole name, not part of a
    // longer one. In the pointer arrays the names are followed by a comma or a brace, so those
    // uses do not match.
    const size_t at = src.find(" " + name + "[");
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) return {};
    const size_t open = src.find('{', at), close = src.find('}', at);
    const std::string body = src.substr(open + 1, close - open - 1);
    std::vector<double> values;
    const char* s = body.c_str();
    while (*s) {
        char* end;
        const double v = std::strtod(s, &end);
        // No number starts here, as at the f suffix or a comma, so one character is skipped and
        // the scan goes on.
        if (end == s) {
            ++s;
            continue;
        }
        values.push_back(v);
        s = end;
    }
    return values;
}

// Closed forms of the fixed-point formats: v 2^31 and v 2^22, to nearest (halves away
// from zero), saturated to 32 bits.
int64_t q(double v, int bits) {
    // Scaling by a power of two is exact in double, so std::round is the only rounding step, and
    // it takes -2.5 to -3.
    const double s = std::round(std::ldexp(v, bits));
    // Clamping while still in double keeps the conversion in range; both limits are exact doubles.
    return int64_t(std::min(std::max(s, -2147483648.0), 2147483647.0));
}

// The float tables read back bit for bit; every Q31/Q22 entry is the transposed closed-form
// quantisation of its float value.
TEST(DLPoseTablesSource, FixedPointTablesAreTheQuantisedFloats) {
    const auto w = randomTables(3);
    std::string src, error;
    ASSERT_TRUE(dlPoseTablesSource(*w, "line one\nline two", src, error)) << error;
    EXPECT_EQ(src.rfind("// line one\n// line two\n#include \"VIO/DLPosePredictionTables.h\"\n", 0), 0u);

    // A sample of the matrices with both widths and the first and last layer. Float names count
    // from 1 and fixed-point names from 0, so layer4 pairs with wavenet3 and layer[3].
    struct Matrix {
        const char* floatName;
        const char* fixedName;
        const float* m;
        int cols;
    } matrices[] = {
        {"convWeiW1", "wavenet_w01", w->convWeiW1, kIn},
        {"convWeiW2", "wavenet_w02", w->convWeiW2, kIn},
        {"layer1Conv2WeighW1", "wavenet0_w21", w->layer[0].conv2WeighW1, kCh},
        {"layer4Conv2WeighW2", "wavenet3_w22", w->layer[3].conv2WeighW2, kCh},
        {"layer8Conv1Weigh", "wavenet7_w1", w->layer[7].conv1Weigh, kCh},
    };
    for (const Matrix& m : matrices) {
        SCOPED_TRACE(m.fixedName);
        const std::vector<double> f = tableValues(src, m.floatName), fixed = tableValues(src, m.fixedName);
        // The sizes are asserted first because the loops below index without a check.
        ASSERT_EQ(f.size(), size_t(kCh * m.cols));
        ASSERT_EQ(fixed.size(), size_t(kCh * m.cols));
        for (int o = 0; o < kCh; ++o)
            for (int i = 0; i < m.cols; ++i) {
                const float v = m.m[o * m.cols + i];
                ASSERT_EQ(float(f[size_t(o * m.cols + i)]), v);
                // With 24 columns, output 2 and input 5 are float entry 2 * 24 + 5 = 53 and
                // fixed-point entry 5 * 24 + 2 = 122.
                ASSERT_EQ(int64_t(fixed[size_t(i * kCh + o)]), q(v, 31)) << o << " " << i;
            }
    }
    // Biases are vectors, so the index is the same on both sides. The second entry covers the
    // hand-placed -510.5 and the half step.
    struct Bias {
        const char* floatName;
        const char* fixedName;
        const float* b;
    } biases[] = {
        {"convBia", "wavenet_bias0", w->convBia},
        {"layer2Conv2Bia", "wavenet1_bias2", w->layer[1].conv2Bia},
        {"layer8Conv1Bia", "wavenet7_bias1", w->layer[7].conv1Bia},
    };
    for (const Bias& b : biases) {
        SCOPED_TRACE(b.fixedName);
        const std::vector<double> f = tableValues(src, b.floatName), fixed = tableValues(src, b.fixedName);
        ASSERT_EQ(f.size(), size_t(kCh));
        ASSERT_EQ(fixed.size(), size_t(kCh));
        for (int o = 0; o < kCh; ++o) {
            ASSERT_EQ(float(f[size_t(o)]), b.b[o]);
            ASSERT_EQ(int64_t(fixed[size_t(o)]), q(b.b[o], 22)) << o;
        }
    }
    EXPECT_NE(src.find("p_wavenet_bias1[8] = {wavenet0_bias1, wavenet1_bias1, wavenet2_bias1, wavenet3_bias1, "
                       "wavenet4_bias1, wavenet5_bias1, wavenet6_bias1, wavenet7_bias1};"),
              std::string::npos);
    EXPECT_NE(src.find("    {layer3Conv2WeighW1, layer3Conv2WeighW2, layer3Conv2Bia, layer3Conv1Weigh, layer3Conv1Bia},"),
              std::string::npos);
}

// A weight that Q31 cannot hold refuses the source as a whole.
TEST(DLPoseTablesSource, RefusesAWeightOfOne) {
    auto w = randomTables(4);
    // In Q31 this would be exactly INT32_MIN, yet it is refused because the range is open at both
    // ends.
    w->layer[5].conv2WeighW1[17] = -1.0f;
    // A sentinel: it shows that a refusal does not touch the output string.
    std::string src = "untouched", error;
    EXPECT_FALSE(dlPoseTablesSource(*w, "", src, error));
    EXPECT_EQ(src, "untouched");
    EXPECT_NE(error.find("layer6Conv2WeighW1[17] = -1 is not inside (-1, 1)"), std::string::npos) << error;
}

} // namespace
} // namespace VIO
