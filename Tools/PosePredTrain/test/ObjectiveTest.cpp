#include "PosePredTrain/Objective.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace AR {
namespace PosePredTrain {
namespace {

std::unique_ptr<VIO::DLPoseNetWeights> randomWeights(uint32_t seed, float scale) {
    auto w = std::make_unique<VIO::DLPoseNetWeights>();
    std::mt19937 rng(seed);
    float* p = params(*w);
    for (int i = 0; i < kParams; ++i) p[i] = scale * (float(rng() % 2001) / 1000.0f - 1.0f);
    return w;
}

FitSequence shortSequence() {
    MotionSequence seq;
    EXPECT_TRUE(makeSequence(headMotion(3), headsetImuNoise(4), 2.0, seq));
    return prepare(seq);
}

// The forecast basis reproduces the documented formula's end points.
TEST(PosePredObjective, BasisEndPoints) {
    double b0[6][kCh], b1[6][kCh];
    forecastBasis(0.0, b0);
    forecastBasis(1.0, b1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(b0[k][12 + k], 1.0);
        EXPECT_EQ(b0[k][15 + k], 0.5);
        EXPECT_EQ(b0[k][k], 0.0);
        EXPECT_EQ(b1[k][k], 1.0);
        EXPECT_EQ(b1[k][3 + k], 0.5);
        EXPECT_EQ(b1[3 + k][6 + k], 1.0);
        EXPECT_EQ(b1[3 + k][9 + k], 0.5);
        EXPECT_EQ(b0[3 + k][18 + k], 1.0);
        EXPECT_EQ(b0[3 + k][21 + k], 0.5);
    }
}

// The loss of the expanded form equals the mean squared, weighted forecast error computed
// directly from the true twists.
TEST(PosePredObjective, ExpandedLossMatchesDirectForecastError) {
    MotionSequence seq;
    ASSERT_TRUE(makeSequence(headMotion(5), headsetImuNoise(6), 1.0, seq));
    const FitSequence f = prepare(seq);
    const std::vector<double> M = lossMatrix();
    std::mt19937 rng(9);
    for (size_t i : {size_t(10), size_t(400), size_t(850)}) {
        double c[kCh];
        for (double& v : c) v = (double(rng() % 1001) / 1000.0 - 0.5) * 0.2;
        double expanded = f.s[i];
        for (int a = 0; a < kCh; ++a) {
            double mc = 0;
            for (int b = 0; b < kCh; ++b) mc += M[a * kCh + b] * c[b];
            expanded += c[a] * mc - 2.0 * f.r[i * kCh + a] * c[a];
        }
        double direct = 0;
        double b[6][kCh];
        for (int j = 1; j <= kHorizons; ++j) {
            forecastBasis(0.1 * j, b);
            const Math::Vector<double, 6> y = trueTwist(seq, i, size_t(10 * j));
            for (int r = 0; r < 6; ++r) {
                double p = 0;
                for (int k = 0; k < kCh; ++k) p += b[r][k] * c[k];
                direct += 1e4 * (p - y[r]) * (p - y[r]) / kHorizons;
            }
        }
        EXPECT_NEAR(expanded, direct, 1e-4 * direct);
    }
    EXPECT_GE(f.s[seq.inputs.size() - 101], 0.0); // has a future
    EXPECT_LT(f.s[seq.inputs.size() - 100], 0.0);         // has not
}

// Back-propagation against central differences (the loss is piecewise quadratic in every
// weight, so away from ReLU kinks the difference quotient is exact up to rounding).
TEST(PosePredObjective, GradientMatchesCentralDifferences) {
    const FitSequence seq = shortSequence();
    const std::vector<double> M = lossMatrix();
    auto w = randomWeights(11, 0.2f);
    const size_t begin = 700, end = begin + kReach + 200;
    auto grad = std::make_unique<VIO::DLPoseNetWeights>();
    std::memset(grad.get(), 0, sizeof *grad);
    chunkLossAndGradient(*w, M, seq, begin, end, 1.0f, grad.get());

    const float* base = params(*w);
    const auto index = [&](const float* p) { return int(p - base); };
    const VIO::DLPoseNetWeights::Layer& L0 = w->layer[0];
    const VIO::DLPoseNetWeights::Layer& L7 = w->layer[7];
    const int probes[] = {index(w->convWeiW1 + 5),    index(w->convWeiW2 + 100),  index(w->convBia + 3),
                          index(L0.conv2WeighW1 + 7), index(L0.conv2WeighW2 + 300), index(L0.conv2Bia + 2),
                          index(L0.conv1Weigh + 50),  index(L0.conv1Bia + 20),    index(L7.conv2WeighW1 + 400),
                          index(L7.conv1Weigh + 575), index(L7.conv1Bia + 0),     index(w->layer[4].conv2Bia + 9)};
    const float h = 1e-3f;
    std::vector<double> fds;
    double largest = 0.0;
    for (int p : probes) {
        float* q = params(*w) + p;
        const float keep = *q;
        *q = keep + h;
        const double up = chunkLossAndGradient(*w, M, seq, begin, end, 1.0f, nullptr);
        *q = keep - h;
        const double down = chunkLossAndGradient(*w, M, seq, begin, end, 1.0f, nullptr);
        *q = keep;
        fds.push_back((up - down) / (2.0 * double(h)));
        largest = std::max(largest, std::fabs(fds.back()));
    }
    // The float loss's rounding puts noise on every quotient of about the same size, so the
    // small components are held to a share of the largest one, not of their own size.
    for (size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE(probes[i]);
        const double g = params(*grad)[probes[i]];
        EXPECT_NEAR(g, fds[i], 2e-2 * std::fabs(fds[i]) + 2e-4 * largest + 1e-2);
    }
}

} // namespace
} // namespace PosePredTrain
} // namespace AR
