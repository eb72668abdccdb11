// ns per network step of the pose predictor: our fixed-point step (the one that runs), our
// float step, and the same network in Eigen float over the built-in float tables. All
// three take the same input stream.
#include "VIO/DLPosePrediction.h"
#include "VIO/DLPosePredictionTables.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int kCh = VIO::DLPoseNetWeights::kChannels;
constexpr int kIn = VIO::DLPoseNetWeights::kInputs;
constexpr int kLayers = VIO::DLPoseNetWeights::kLayers;

using VecC = Eigen::Matrix<float, kCh, 1>;
using VecI = Eigen::Matrix<float, kIn, 1>;
using MatCI = Eigen::Matrix<float, kCh, kIn, Eigen::RowMajor>;
using MatCC = Eigen::Matrix<float, kCh, kCh, Eigen::RowMajor>;

// The fixed seed gives the three benchmarks the same inputs. The length must stay 1024, because
// the loops wrap their index with & 1023.
std::vector<VIO::DLPosePrediction::Input> inputStream() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    std::vector<VIO::DLPosePrediction::Input> xs(1024);
    for (auto& x : xs)
        for (int i = 0; i < kIn; ++i) x[i] = d(rng);
    return xs;
}

// A streaming network: each step takes one input and uses stored history in place of recomputing
// past steps, so results depend on the order of calls. The tables are copied into row-major
// matrices.
class EigenNet {
public:
    EigenNet() {
        mW01 = Eigen::Map<const MatCI>(VIO::convWeiW1);
        mW02 = Eigen::Map<const MatCI>(VIO::convWeiW2);
        mB0 = Eigen::Map<const VecC>(VIO::convBia);
        // The first step acts as if zero inputs had come before it; the rings below start at zero
        // for the same reason.
        mPrev.setZero();
        for (int k = 0; k < kLayers; ++k) {
            Layer& L = mLayers[k];
            const VIO::DLPoseFloatLayer& T = VIO::dlPoseFloatLayers[k];
            L.w21 = Eigen::Map<const MatCC>(T.conv2WeighW1);
            L.w22 = Eigen::Map<const MatCC>(T.conv2WeighW2);
            L.w1 = Eigen::Map<const MatCC>(T.conv1Weigh);
            L.b2 = Eigen::Map<const VecC>(T.conv2Bia);
            L.b1 = Eigen::Map<const VecC>(T.conv1Bia);
            // Layer k looks back 2^k steps, so its ring has that many slots: 1, 2, 4 and so on.
            L.ring.assign(size_t(1) << k, VecC::Zero());
            L.pos = 0;
        }
    }

    void step(const VecI& x, VecC& out) {
        VecC h;
        h.noalias() = mW01 * mPrev;
        h.noalias() += mW02 * x;
        h += mB0;
        mPrev = x;
        for (Layer& L : mLayers) {
            // The slot at pos holds this layer's input from 2^k steps ago. It has to be used
            // before h overwrites it below.
            VecC& slot = L.ring[L.pos];
            VecC z = L.b2;
            z.noalias() += L.w21 * slot;
            z.noalias() += L.w22 * h;
            // Stores the layer's input, before the residual is added to h; storing it later would
            // feed the layer its own output.
            slot = h;
            // With one slot, pos stays 0 and the delay is one step.
            L.pos = L.pos + 1 == L.ring.size() ? 0 : L.pos + 1;
            // Rectifies the sum; the layer then adds w1 * a + b1 to its input instead of replacing
            // it.
            const VecC a = z.cwiseMax(0.0f);
            h += L.b1;
            h.noalias() += L.w1 * a;
        }
        out = h;
    }

private:
    struct Layer {
        MatCC w21, w22, w1;
        VecC b2, b1;
        std::vector<VecC> ring;
        size_t pos;
    };
    MatCI mW01, mW02;
    VecC mB0;
    VecI mPrev;
    Layer mLayers[kLayers];
};

// One of our two steps over the input stream.
template <void (VIO::DLPosePrediction::*Step)(const VIO::DLPosePrediction::Input&, VIO::DLPosePrediction::Coeffs&)>
void BM_PosePred(benchmark::State& st) {
    // The step is a template argument, so one body times both versions. The network is not reset
    // between iterations.
    const auto xs = inputStream();
    VIO::DLPosePrediction net;
    VIO::DLPosePrediction::Coeffs c;
    size_t i = 0;
    for (auto _ : st) {
        (net.*Step)(xs[i++ & 1023], c);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK_TEMPLATE(BM_PosePred, &VIO::DLPosePrediction::forward)->Name("BM_PosePred_Dsp");
BENCHMARK_TEMPLATE(BM_PosePred, &VIO::DLPosePrediction::forwardC)->Name("BM_PosePred_Float");

void BM_PosePred_Eigen(benchmark::State& st) {
    const auto xs = inputStream();
    // Converted before timing, so the loop measures only the network step.
    std::vector<VecI> ex(xs.size());
    for (size_t k = 0; k < xs.size(); ++k)
        for (int i = 0; i < kIn; ++i) ex[k][i] = xs[k][i];
    {
        // The two float networks agree: the largest output difference over 600 steps.
        EigenNet check;
        // Both networks start fresh and take the same inputs in the same order, since their
        // outputs depend on history. They are separate from the timed net, which begins with empty
        // state.
        VIO::DLPosePrediction ours;
        float worst = 0;
        for (size_t k = 0; k < 600; ++k) {
            VecC e;
            VIO::DLPosePrediction::Coeffs o;
            check.step(ex[k & 1023], e);
            ours.forwardC(xs[k & 1023], o);
            for (int j = 0; j < kCh; ++j) worst = std::max(worst, std::abs(e[j] - o[j]));
        }
        st.counters["maxdiff_vs_ours"] = worst;
    }
    EigenNet net;
    VecC c;
    size_t i = 0;
    for (auto _ : st) {
        net.step(ex[i++ & 1023], c);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_PosePred_Eigen);

} // namespace
