#include "VIO/DLPosePrediction.h"
#include "VIO/DLPosePredictionTables.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace VIO {
namespace {

using Input = DLPosePrediction::Input;
using Coeffs = DLPosePrediction::Coeffs;
constexpr int kCh = DLPoseNetWeights::kChannels;
constexpr int kIn = DLPoseNetWeights::kInputs;
constexpr int kLayers = DLPoseNetWeights::kLayers;

std::unique_ptr<DLPoseNetWeights> zeroWeights() {
    auto w = std::make_unique<DLPoseNetWeights>();
    std::memset(w.get(), 0, sizeof(DLPoseNetWeights));
    return w;
}

// Weights uniform in (-scale, scale), biases a tenth of that.
std::unique_ptr<DLPoseNetWeights> randomWeights(uint32_t seed, float scale) {
    auto w = zeroWeights();
    std::mt19937 rng(seed);
    auto fill = [&](float* v, int n, float s) {
        for (int i = 0; i < n; ++i) v[i] = s * (float(rng() % 20001) / 10000.0f - 1.0f);
    };
    fill(w->convWeiW1, kCh * kIn, scale);
    fill(w->convWeiW2, kCh * kIn, scale);
    fill(w->convBia, kCh, 0.1f * scale);
    for (DLPoseNetWeights::Layer& L : w->layer) {
        fill(L.conv2WeighW1, kCh * kCh, scale);
        fill(L.conv2WeighW2, kCh * kCh, scale);
        fill(L.conv2Bia, kCh, 0.1f * scale);
        fill(L.conv1Weigh, kCh * kCh, scale);
        fill(L.conv1Bia, kCh, 0.1f * scale);
    }
    return w;
}

std::vector<Input> randomInputs(uint32_t seed, int n, float scale) {
    std::mt19937 rng(seed);
    std::vector<Input> xs(static_cast<size_t>(n));
    for (Input& x : xs)
        for (int i = 0; i < kIn; ++i) x[i] = scale * (float(rng() % 20001) / 10000.0f - 1.0f);
    return xs;
}

Input constantInput(float v) {
    Input x;
    for (int i = 0; i < kIn; ++i) x[i] = v;
    return x;
}

// The network written out from its definition over the whole input history, in double:
// h_k(t) from h_{k-1}(t) and h_{k-1}(t - d), every value before the first sample zero.
std::vector<std::vector<double>> referenceOutputs(const DLPoseNetWeights& w, const std::vector<Input>& xs) {
    const int n = int(xs.size());
    std::vector<std::vector<double>> h(static_cast<size_t>(n), std::vector<double>(kCh));
    for (int t = 0; t < n; ++t)
        for (int o = 0; o < kCh; ++o) {
            double s = w.convBia[o];
            for (int i = 0; i < kIn; ++i) {
                s += double(w.convWeiW2[o * kIn + i]) * xs[size_t(t)][i];
                if (t > 0) s += double(w.convWeiW1[o * kIn + i]) * xs[size_t(t - 1)][i];
            }
            h[size_t(t)][size_t(o)] = s;
        }
    for (int k = 0; k < kLayers; ++k) {
        const DLPoseNetWeights::Layer& L = w.layer[k];
        const int d = 1 << k;
        std::vector<std::vector<double>> next = h;
        for (int t = 0; t < n; ++t) {
            double a[kCh];
            for (int o = 0; o < kCh; ++o) {
                double z = L.conv2Bia[o];
                for (int c = 0; c < kCh; ++c) {
                    z += double(L.conv2WeighW2[o * kCh + c]) * h[size_t(t)][size_t(c)];
                    if (t >= d) z += double(L.conv2WeighW1[o * kCh + c]) * h[size_t(t - d)][size_t(c)];
                }
                a[o] = std::max(z, 0.0);
            }
            for (int o = 0; o < kCh; ++o) {
                double s = L.conv1Bia[o];
                for (int c = 0; c < kCh; ++c) s += double(L.conv1Weigh[o * kCh + c]) * a[c];
                next[size_t(t)][size_t(o)] += s;
            }
        }
        h.swap(next);
    }
    return h;
}

// The fixed-point network written out lane by lane from its arithmetic: inputs clamped,
// times 4194303 and truncated; products (a w + 2^30) >> 31 saturated; 32-bit sums wrapping.
std::vector<Coeffs> referenceFixedOutputs(const DLPoseNetWeights& w, const std::vector<Input>& xs) {
    auto mul = [](int32_t a, int32_t q) {
        const int64_t p = (int64_t(a) * q + (int64_t(1) << 30)) >> 31;
        return uint32_t(int32_t(std::min<int64_t>(p, INT32_MAX)));
    };
    auto qw = [](float v) { return dlPoseQuantizeWeight(v); };
    auto qb = [](float v) { return dlPoseQuantizeBias(v); };
    const int n = int(xs.size());
    std::vector<std::vector<int32_t>> h(static_cast<size_t>(n), std::vector<int32_t>(kCh));
    std::vector<int32_t> prev(kIn, 0);
    for (int t = 0; t < n; ++t) {
        int32_t cur[kIn];
        for (int i = 0; i < kIn; ++i) {
            float v = xs[size_t(t)][i];
            v = std::isnan(v) ? 0.0f : std::min(511.0f, std::max(-511.0f, v));
            cur[i] = int32_t(double(v) * 4194303.0);
        }
        for (int o = 0; o < kCh; ++o) {
            uint32_t s = uint32_t(qb(w.convBia[o]));
            for (int i = 0; i < kIn; ++i)
                s += mul(prev[size_t(i)], qw(w.convWeiW1[o * kIn + i])) + mul(cur[i], qw(w.convWeiW2[o * kIn + i]));
            h[size_t(t)][size_t(o)] = int32_t(s);
        }
        for (int i = 0; i < kIn; ++i) prev[size_t(i)] = cur[i];
    }
    for (int k = 0; k < kLayers; ++k) {
        const DLPoseNetWeights::Layer& L = w.layer[k];
        const int d = 1 << k;
        std::vector<std::vector<int32_t>> next = h;
        for (int t = 0; t < n; ++t) {
            int32_t a[kCh];
            for (int o = 0; o < kCh; ++o) {
                uint32_t z = uint32_t(qb(L.conv2Bia[o]));
                for (int c = 0; c < kCh; ++c) {
                    z += mul(h[size_t(t)][size_t(c)], qw(L.conv2WeighW2[o * kCh + c]));
                    if (t >= d) z += mul(h[size_t(t - d)][size_t(c)], qw(L.conv2WeighW1[o * kCh + c]));
                }
                a[o] = std::max(int32_t(z), 0);
            }
            for (int o = 0; o < kCh; ++o) {
                uint32_t s = uint32_t(next[size_t(t)][size_t(o)]) + uint32_t(qb(L.conv1Bia[o]));
                for (int c = 0; c < kCh; ++c) s += mul(a[c], qw(L.conv1Weigh[o * kCh + c]));
                next[size_t(t)][size_t(o)] = int32_t(s);
            }
        }
        h.swap(next);
    }
    std::vector<Coeffs> out(static_cast<size_t>(n));
    for (int t = 0; t < n; ++t)
        for (int o = 0; o < kCh; ++o) out[size_t(t)][o] = float(h[size_t(t)][size_t(o)]) * 2.3841864e-7f;
    return out;
}

// The fixed-point step on each host path: lane by lane, and with the host's vector
// instructions where it has them. Both must give the same bits.
class DLPosePredictionFixedPoint : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (DLPosePrediction::useHostVectors(GetParam()) != GetParam()) GTEST_SKIP() << "no vector path on this host";
    }
    void TearDown() override { DLPosePrediction::useHostVectors(true); }
};
INSTANTIATE_TEST_SUITE_P(HostPaths, DLPosePredictionFixedPoint, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Vectors" : "LaneByLane"; });

// Bit for bit, over inputs of both signs, zeros, clamped values and weights of both signs.
TEST_P(DLPosePredictionFixedPoint, StepIsExactlyTheLaneArithmetic) {
    const auto w = randomWeights(61, 0.6f);
    std::vector<Input> xs = randomInputs(62, 700, 3.0f);
    for (size_t t = 0; t < xs.size(); t += 7) xs[t][t % kIn] = 0.0f;
    xs[100][2] = 700.0f;
    xs[300][8] = -1e6f;
    const std::vector<Coeffs> ref = referenceFixedOutputs(*w, xs);
    DLPosePrediction net(*w);
    for (size_t t = 0; t < xs.size(); ++t) {
        Coeffs out;
        net.forward(xs[t], out);
        for (int o = 0; o < kCh; ++o) ASSERT_EQ(out[o], ref[t][o]) << "sample " << t << " channel " << o;
    }
}

// ---- Both evaluations against the written-out network -------------------------------

TEST(DLPosePrediction, BothEvaluationsFollowTheNetworkDefinition) {
    const auto w = randomWeights(7, 0.25f);
    const std::vector<Input> xs = randomInputs(8, 600, 2.0f);
    const auto ref = referenceOutputs(*w, xs);
    DLPosePrediction net(*w);
    double worstC = 0, worstDsp = 0, largest = 0;
    for (size_t t = 0; t < xs.size(); ++t) {
        Coeffs c, q;
        net.forwardC(xs[t], c);
        net.forward(xs[t], q);
        for (int o = 0; o < kCh; ++o) {
            worstC = std::max(worstC, std::fabs(c[o] - ref[t][size_t(o)]));
            worstDsp = std::max(worstDsp, std::fabs(q[o] - ref[t][size_t(o)]));
            largest = std::max(largest, std::fabs(ref[t][size_t(o)]));
        }
    }
    EXPECT_GT(largest, 1.0); // the case is not trivially small
    EXPECT_LT(worstC, 1e-4);
    // Q22 steps are 2.4e-7; a few hundred rounded products per layer stay far below this.
    EXPECT_LT(worstDsp, 2e-4);
}

// ---- Fixed-point arithmetic -------------------------------------------------------

// One weight of 0.5 from input 6 (the first velocity component) to channel 0: the output
// word is the rounded product of the clamped, truncated Q22 input and the Q31 weight,
// worked out by hand.
TEST_P(DLPosePredictionFixedPoint, InputAndProductRounding) {
    auto w = zeroWeights();
    w->convWeiW2[6] = 0.5f;
    struct Case {
        float in;
        int32_t word; // Q22 result
        float floatOut;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {1.0f, 2097152, 0.5f},              // 4194303 * 2^30 + 2^30 = 2^52: rounded up
        {0.99999994f, 2097151, 0.49999997f}, // 4194302.75 truncated to 4194302, then 2097151.5 -> 2097151
        {-1.0f, -2097151, -0.5f},           // (-4194303 + 1) / 2 exactly
        // Q22 inputs 3 and -3 (3.5 truncated): products 1.5 and -1.5 round half up.
        {3.5f / 4194303.0f, 2, 0.5f * (3.5f / 4194303.0f)},
        {-3.5f / 4194303.0f, -1, -0.5f * (3.5f / 4194303.0f)},
        {600.0f, 1071644417, 255.5f},       // 600 m/s fed as 511 = 2143288833 in Q22
        {-600.0f, -1071644416, -255.5f},
        {inf, 1071644417, 255.5f},
        {nan, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        DLPosePrediction net(*w);
        Input x;
        x[6] = c.in;
        Coeffs out, outC;
        net.forward(x, out);
        net.forwardC(x, outC);
        EXPECT_EQ(out[0], float(c.word) * 2.3841864e-7f);
        EXPECT_FLOAT_EQ(outC[0], c.floatOut);
        for (int o = 1; o < kCh; ++o) {
            EXPECT_EQ(out[o], 0.0f);
            EXPECT_EQ(outC[o], 0.0f);
        }
    }
}

// The one product beyond Q22, -1.0 times -1.0 (bias -512 saturates to INT32_MIN, the
// weight -1.0 is INT32_MIN too), saturates to the largest value instead of wrapping to the
// most negative one, which the non-linearity would then have cut to 0.
TEST_P(DLPosePredictionFixedPoint, ProductSaturatesInsteadOfWrapping) {
    auto w = zeroWeights();
    w->convBia[0] = -512.0f;
    w->layer[0].conv2WeighW2[0 * kCh + 0] = -1.0f;
    w->layer[0].conv1Weigh[1 * kCh + 0] = 0.5f;
    AR::Common::Testing::LogCapture log;
    DLPosePrediction net(*w);
    EXPECT_EQ(log.count("DLPosePrediction: 1 weights outside (-1, 1) saturated in fixed point"), 1u);
    Coeffs out;
    net.forward(constantInput(0.0f), out);
    EXPECT_EQ(out[0], float(INT32_MIN) * 2.3841864e-7f);
    // a = INT32_MAX; INT32_MAX * 2^30 rounded is 2^30.
    EXPECT_EQ(out[1], float(1 << 30) * 2.3841864e-7f);
}

TEST(DLPosePrediction, QuantizersRoundToNearestAndSaturate) {
    struct Case {
        float v;
        int32_t weight, bias;
    };
    const Case cases[] = {
        {0.5f, 1 << 30, 1 << 21},
        {-0.25f, -(1 << 29), -(1 << 20)},
        {0.95f, 2040109440, 3984589},    // 0.95f * 2^22 = 3984588.75
        {1.0f, INT32_MAX, 1 << 22},     // beyond Q31: saturated
        {-1.0f, INT32_MIN, -(1 << 22)}, // -2^31 is representable
        {600.0f, INT32_MAX, INT32_MAX}, // beyond Q22 as well
        {-600.0f, INT32_MIN, INT32_MIN},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(dlPoseQuantizeWeight(c.v), c.weight);
        EXPECT_EQ(dlPoseQuantizeBias(c.v), c.bias);
    }
    const float m[2 * 3] = {0.5f, -0.5f, 0.25f, 0.0f, 0.125f, -0.125f}; // 2 x 3
    int32_t t[3 * 2];
    dlPoseQuantizeTransposed(m, 2, 3, t);
    const int32_t expected[3 * 2] = {1 << 30, 0, -(1 << 30), 1 << 28, 1 << 29, -(1 << 28)};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], expected[i]) << i;
}

// ---- Delays and receptive field -----------------------------------------------------

// One path through one layer's delayed branch: an impulse on input 0 shows on channel 0
// at once (the residual stream) and on channel 1 exactly d samples later, never elsewhere.
TEST(DLPosePrediction, EachLayerDelaysByItsDilation) {
    struct Case {
        int layer; // -1: the first layer's previous-input weights
        int delay;
    };
    std::vector<Case> cases = {{-1, 1}};
    for (int k = 0; k < kLayers; ++k) cases.push_back({k, 1 << k});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer);
        auto w = zeroWeights();
        if (c.layer < 0) {
            w->convWeiW2[0 * kIn + 0] = 0.5f;
            w->convWeiW1[1 * kIn + 0] = 0.5f;
        } else {
            w->convWeiW2[0 * kIn + 0] = 0.5f;
            DLPoseNetWeights::Layer& L = w->layer[c.layer];
            L.conv2WeighW1[0 * kCh + 0] = 0.5f;
            L.conv1Weigh[1 * kCh + 0] = 0.5f;
        }
        DLPosePrediction net(*w);
        const int n0 = 300; // past every ring's first turn
        for (int t = 0; t < n0 + 300; ++t) {
            Coeffs out, outC;
            const Input x = constantInput(t == n0 ? 1.0f : 0.0f);
            net.forward(x, out);
            net.forwardC(x, outC);
            const float expect0 = t == n0 ? 0.5f : 0.0f;
            const float expect1 = t == n0 + c.delay ? (c.layer < 0 ? 0.5f : 0.125f) : 0.0f;
            ASSERT_NEAR(out[0], expect0, 1e-6f) << t;
            ASSERT_NEAR(out[1], expect1, 1e-6f) << t;
            ASSERT_FLOAT_EQ(outC[0], expect0) << t;
            ASSERT_FLOAT_EQ(outC[1], expect1) << t;
        }
    }
}

// With every weight in use an impulse still reaches 256 samples ahead (1 + 1 + 2 + ... +
// 128, a span of 257 inputs) and no further: from then on the output equals that of a
// network that never saw it.
TEST(DLPosePrediction, ImpulseReachesExactly256SamplesAhead) {
    const auto w = randomWeights(21, 0.3f);
    DLPosePrediction hit(*w), quiet(*w);
    const int n0 = 400;
    const Input zero = constantInput(0.0f);
    Input impulse = zero;
    impulse[3] = 5.0f;
    for (int t = 0; t <= n0 + 600; ++t) {
        Coeffs a, b, ac, bc;
        hit.forward(t == n0 ? impulse : zero, a);
        quiet.forward(zero, b);
        hit.forwardC(t == n0 ? impulse : zero, ac);
        quiet.forwardC(zero, bc);
        double diff = 0, diffC = 0;
        for (int o = 0; o < kCh; ++o) {
            diff = std::max(diff, double(std::fabs(a[o] - b[o])));
            diffC = std::max(diffC, double(std::fabs(ac[o] - bc[o])));
        }
        if (t < n0 || t > n0 + 256) {
            ASSERT_EQ(diff, 0.0) << t;
            ASSERT_EQ(diffC, 0.0) << t;
        } else if (t == n0 + 256) {
            EXPECT_GT(diff, 1e-4) << t;
            EXPECT_GT(diffC, 1e-4) << t;
        }
    }
}

// ---- State -------------------------------------------------------------------------

// After reset the fixed-point evaluation answers like a new network.
TEST(DLPosePrediction, ResetForgetsTheHistory) {
    const auto w = randomWeights(31, 0.25f);
    const std::vector<Input> before = randomInputs(32, 437, 3.0f), after = randomInputs(33, 300, 3.0f);
    DLPosePrediction used(*w), fresh(*w);
    Coeffs out, ref;
    for (const Input& x : before) used.forward(x, out);
    used.reset();
    for (const Input& x : after) {
        used.forward(x, out);
        fresh.forward(x, ref);
        for (int o = 0; o < kCh; ++o) ASSERT_EQ(out[o], ref[o]);
    }
}

TEST(DLPosePrediction, LogsTheAlignedBlockAndNaNRuns) {
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    const auto w = randomWeights(41, 0.1f);
    DLPosePrediction net(*w);
    ASSERT_EQ(log.count("aligned buffer starts at: "), 1u);
    const std::string line = log.lines().front();
    void* p = nullptr;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find("at: ") + 4, "%p", &p), 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);

    Input bad = constantInput(1.0f);
    bad[4] = std::numeric_limits<float>::quiet_NaN();
    Coeffs out;
    net.forward(bad, out);
    net.forward(bad, out);
    EXPECT_EQ(log.count("NaN input fed as 0"), 1u);
    net.forward(constantInput(1.0f), out);
    net.forward(bad, out);
    EXPECT_EQ(log.count("NaN input fed as 0"), 2u);
    for (int o = 0; o < kCh; ++o) EXPECT_TRUE(std::isfinite(out[o]));
}

// ---- Forecast ----------------------------------------------------------------------

TEST(DLPosePrediction, ForecastEndPoints) {
    Coeffs c;
    for (int i = 0; i < kCh; ++i) c[i] = 0.01f * float(i + 1) * (i % 2 ? -1.0f : 1.0f);
    DLPosePrediction::Twist p0, p1;
    DLPosePrediction::computePredictedPose(0.0f, c, p0);
    DLPosePrediction::computePredictedPose(1.0f, c, p1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(p0[k], c[12 + k] + 0.5f * c[15 + k]);
        EXPECT_FLOAT_EQ(p0[3 + k], c[18 + k] + 0.5f * c[21 + k]);
        EXPECT_FLOAT_EQ(p1[k], c[k] + 0.5f * c[3 + k]);
        EXPECT_FLOAT_EQ(p1[3 + k], c[6 + k] + 0.5f * c[9 + k]);
    }
    // Linear and quadratic terms in t: constant velocity 0.2 and acceleration 0.3 (per
    // unit of 0.1 s) give 0.2 t + 0.15 t^2.
    Coeffs cv;
    for (int i = 0; i < kCh; ++i) cv[i] = 0.0f;
    cv[1] = 0.2f;
    cv[4] = 0.3f;
    DLPosePrediction::Twist p;
    DLPosePrediction::computePredictedPose(0.4f, cv, p);
    EXPECT_FLOAT_EQ(p[1], 0.2f * 0.4f + 0.15f * 0.16f);
}

// ---- Built-in tables ---------------------------------------------------------------

// The fixed-point tables are the transposed, quantised float tables; every weight lies
// inside (-1, 1) and the tables are trained, not empty.
TEST(DLPosePrediction, BuiltInTablesAgree) {
    auto checkMatrix = [](const float* m, int cols, const int32_t* q, const char* name) {
        SCOPED_TRACE(name);
        double sumAbs = 0;
        for (int o = 0; o < kCh; ++o)
            for (int i = 0; i < cols; ++i) {
                const float v = m[o * cols + i];
                ASSERT_LT(std::fabs(v), 1.0f);
                ASSERT_EQ(q[i * kCh + o], dlPoseQuantizeWeight(v));
                sumAbs += std::fabs(v);
            }
        EXPECT_GT(sumAbs, 0.0);
    };
    auto checkBias = [](const float* b, const int32_t* q) {
        for (int o = 0; o < kCh; ++o) ASSERT_EQ(q[o], dlPoseQuantizeBias(b[o]));
    };
    checkMatrix(convWeiW1, kIn, wavenet_w01, "first layer, previous input");
    checkMatrix(convWeiW2, kIn, wavenet_w02, "first layer, current input");
    checkBias(convBia, wavenet_bias0);
    for (int k = 0; k < kLayers; ++k) {
        SCOPED_TRACE(k + 1);
        const DLPoseFloatLayer& L = dlPoseFloatLayers[k];
        checkMatrix(L.conv2WeighW1, kCh, p_wavenet_w21[k], "delayed");
        checkMatrix(L.conv2WeighW2, kCh, p_wavenet_w22[k], "current");
        checkMatrix(L.conv1Weigh, kCh, p_wavenet_w1[k], "after the non-linearity");
        checkBias(L.conv2Bia, p_wavenet_bias2[k]);
        checkBias(L.conv1Bia, p_wavenet_bias1[k]);
    }
}

TEST(DLPosePrediction, BuiltInLayerListNamesEachLayer) {
    EXPECT_EQ(dlPoseFloatLayers[0].conv2WeighW1, layer1Conv2WeighW1);
    EXPECT_EQ(dlPoseFloatLayers[3].conv2Bia, layer4Conv2Bia);
    EXPECT_EQ(dlPoseFloatLayers[7].conv1Weigh, layer8Conv1Weigh);
    EXPECT_EQ(dlPoseFloatLayers[7].conv1Bia, layer8Conv1Bia);
    EXPECT_EQ(dlPoseFloatLayers[5].conv2WeighW2, layer6Conv2WeighW2);
}

// The built-in network in fixed point follows its float evaluation on motion-sized input.
TEST(DLPosePrediction, BuiltInFixedPointFollowsFloat) {
    DLPosePrediction net;
    const std::vector<Input> xs = randomInputs(51, 800, 1.5f);
    double worst = 0, largest = 0;
    for (const Input& x : xs) {
        Coeffs a, b;
        net.forward(x, a);
        net.forwardC(x, b);
        for (int o = 0; o < kCh; ++o) {
            worst = std::max(worst, double(std::fabs(a[o] - b[o])));
            largest = std::max(largest, double(std::fabs(b[o])));
        }
    }
    EXPECT_GT(largest, 1e-3);
    EXPECT_LT(worst, 1e-3 * largest + 1e-5);
}

// The trained tables over a long stream of inputs: both host paths give the same bits.
TEST(DLPosePrediction, BuiltInNetworkGivesTheSameBitsOnEveryHostPath) {
    if (!DLPosePrediction::useHostVectors(true)) GTEST_SKIP() << "no vector path on this host";
    DLPosePrediction lanes, vectors;
    std::vector<Input> xs = randomInputs(53, 1500, 4.0f);
    xs[700][4] = 900.0f; // clamped
    for (size_t t = 0; t < xs.size(); ++t) {
        Coeffs a, b;
        DLPosePrediction::useHostVectors(false);
        lanes.forward(xs[t], a);
        DLPosePrediction::useHostVectors(true);
        vectors.forward(xs[t], b);
        for (int o = 0; o < kCh; ++o) ASSERT_EQ(a[o], b[o]) << "sample " << t << " channel " << o;
    }
}

} // namespace
} // namespace VIO
