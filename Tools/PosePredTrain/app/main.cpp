// Fits the pose predictor's weight tables on synthetic head motion and writes them as the
// weights text file the build turns into the built-in tables (VIO/DLPoseWeightsFile.h).
//
//   PosePredTrain --out VIO/data/DLPosePredictionWeights.txt [--seed N] [--sequences N]
//                 [--seconds S] [--steps N] [--threads N]
//
// First the linear first layer is solved in closed form (ridge least squares; the residual
// layers start with a zero output branch, so the network is that linear forecast), then
// every table is refined by Adam on random stretches of the training sequences, weights
// kept inside +-0.95. Everything is seeded and the gradient of a step is summed in a fixed
// order, so a run gives the same tables for any thread count.
#include "PosePredTrain/MotionData.h"
#include "PosePredTrain/Objective.h"

#include "VIO/DLPoseWeightsFile.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace AR::PosePredTrain;
using VIO::DLPoseNetWeights;

namespace {

struct Options {
    std::string out;
    // Drives only the residual layers' starting weights and the choice of training stretches; the
    // motion sequences use fixed seeds and do not change with it.
    uint32_t seed = 1;
    int sequences = 24;
    double seconds = 40.0;
    int steps = 2000;
    int threads = 4;
};

constexpr float kWeightLimit = 0.95f;
constexpr float kBiasLimit = 64.0f;
constexpr int kChunkOutputs = 1024; // scored samples per stretch
constexpr int kChunksPerStep = 16;
// Seeds of the validation motion; the training motion takes seeds from 1 on.
constexpr uint32_t kValidationSeed = 50000;
constexpr int kValidationSequences = 4;

bool parse(int argc, char** argv, Options& o) {
    // Every option takes a value: the arguments go in pairs.
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return false;
        if (a == "--out")
            o.out = v;
        else if (a == "--seed")
            o.seed = uint32_t(std::strtoul(v, nullptr, 10));
        else if (a == "--sequences")
            o.sequences = std::atoi(v);
        else if (a == "--seconds")
            o.seconds = std::atof(v);
        else if (a == "--steps")
            o.steps = std::atoi(v);
        else if (a == "--threads")
            o.threads = std::atoi(v);
        else
            return false;
    }
    // Training draws a start below n - span in unsigned arithmetic, so a sequence must be longer
    // than a stretch; 5 seconds is about 5000 samples. Zero steps is accepted and writes the
    // linear forecast.
    return !o.out.empty() && o.sequences > 0 && o.seconds > 5.0 && o.steps >= 0 && o.threads > 0;
}

bool makeSet(uint32_t firstSeed, int count, double seconds, std::vector<FitSequence>& set) {
    // The set gets its full size before the threads start, so each one can fill its own slot
    // without a lock or a reallocation. Seeds follow the index, not the scheduling: validation
    // uses 50000 to 50003. If a sequence fails, the others still finish before false is returned.
    set.resize(size_t(count));
    std::vector<std::thread> workers;
    std::atomic<bool> ok{true};
    for (int s = 0; s < count; ++s) {
        workers.emplace_back([&, s] {
            MotionSequence seq;
            const uint32_t seed = firstSeed + uint32_t(s);
            if (!makeSequence(headMotion(seed), headsetImuNoise(seed + 7919u), seconds, seq))
                ok = false;
            else
                set[size_t(s)] = prepare(seq);
        });
    }
    for (std::thread& t : workers) t.join();
    return ok;
}

// Runs fn(i) for i in [0, n) on the given number of threads.
template <class F>
void parallelFor(int n, int threads, F fn) {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            // The shared counter hands each index to exactly one thread, and a thread stops once
            // it draws n or more. Which thread runs an index is not fixed, so fn must write only
            // to storage of its own index.
            for (int i = next++; i < n; i = next++) fn(i);
        });
    for (std::thread& t : workers) t.join();
}

// Mean loss per scored sample over whole sequences.
double meanLoss(const DLPoseNetWeights& w, const std::vector<double>& M, const std::vector<FitSequence>& set,
                int threads) {
    // Each sequence stores its loss and count in its own slot, and the slots are added in index
    // order afterwards. Floating-point sums depend on order, so this keeps the result equal for
    // any thread count.
    std::vector<double> loss(set.size()), count(set.size());
    parallelFor(int(set.size()), threads, [&](int i) {
        const FitSequence& s = set[size_t(i)];
        loss[size_t(i)] = chunkLossAndGradient(w, M, s, 0, s.inputs.size(), 1.0f, nullptr);
        double n = 0;
        // Counts from kReach on, where scoring starts, and leaves out samples with negative s,
        // which lack 100 ms of future.
        for (size_t k = size_t(kReach); k < s.s.size(); ++k) n += s.s[k] >= 0.0 ? 1.0 : 0.0;
        count[size_t(i)] = n;
    });
    double l = 0, n = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        l += loss[i];
        n += count[i];
    }
    return l / n;
}

// Theta (24 x 19) minimising sum_t (c^T M c - 2 r^T c) + lambda |Theta|^2 with c = Theta phi,
// phi = (x(t-1), x(t), 1), by conjugate gradients on M Theta Phi + lambda Theta = R.
// The ridge factor starts small and doubles until every weight fits the tables' range.
void solveLinear(const std::vector<double>& M, const std::vector<FitSequence>& set, DLPoseNetWeights& w) {
    constexpr int F = 2 * kIn + 1;
    // The normal equations need just two sums over the samples: phiPhi is the 19 x 19 sum of phi
    // phi^T, and R the 24 x 19 sum of r phi^T. The sequences are not read again after this pass.
    std::vector<double> phiPhi(F * F, 0.0), R(kCh * F, 0.0);
    double n = 0;
    for (const FitSequence& s : set) {
        for (size_t t = size_t(kReach); t < s.inputs.size(); ++t) {
            if (s.s[t] < 0.0) continue;
            double phi[F];
            for (int i = 0; i < kIn; ++i) {
                phi[i] = s.inputs[t - 1][i];
                phi[kIn + i] = s.inputs[t][i];
            }
            phi[F - 1] = 1.0;
            for (int a = 0; a < F; ++a)
                for (int b = 0; b < F; ++b) phiPhi[a * F + b] += phi[a] * phi[b];
            for (int c = 0; c < kCh; ++c)
                for (int a = 0; a < F; ++a) R[c * F + a] += s.r[t * kCh + c] * phi[a];
            n += 1.0;
        }
    }
    // Scaling by the sample count keeps the ridge equally strong per sample: 100000 samples start
    // at 5000.
    double lambda = 0.05 * n;
    // Multiplies by phiPhi first and by M second, so the 456 x 456 matrix of the full system is
    // never built. The positive lambda term keeps the system positive definite, which conjugate
    // gradients need for pap to stay above zero.
    auto apply = [&](const std::vector<double>& th, std::vector<double>& out) {
        std::vector<double> tp(kCh * F, 0.0);
        for (int c = 0; c < kCh; ++c)
            for (int b = 0; b < F; ++b) {
                double s = 0;
                for (int a = 0; a < F; ++a) s += th[c * F + a] * phiPhi[a * F + b];
                tp[c * F + b] = s;
            }
        for (int c = 0; c < kCh; ++c)
            for (int b = 0; b < F; ++b) {
                double s = lambda * th[c * F + b];
                for (int k = 0; k < kCh; ++k) s += M[c * kCh + k] * tp[k * F + b];
                out[c * F + b] = s;
            }
    };
    std::vector<double> th(kCh * F);
    // Each attempt solves again from zero with twice the ridge, which shrinks the weights. If 30
    // attempts do not suffice, the last solution is kept and the caller's project() clips it.
    for (int attempt = 0; attempt < 30; ++attempt, lambda *= 2.0) {
        std::fill(th.begin(), th.end(), 0.0);
        std::vector<double> r = R, p = R, ap(kCh * F);
        double rr = 0;
        for (double v : r) rr += v * v;
        const double rr0 = rr;
        // rr is a squared norm, so 1e-24 means a residual 1e-12 of its starting length. With R all
        // zero the loop is not entered, which avoids dividing zero by zero.
        for (int it = 0; it < 4 * kCh * F && rr > 1e-24 * rr0; ++it) {
            apply(p, ap);
            double pap = 0;
            for (int i = 0; i < kCh * F; ++i) pap += p[i] * ap[i];
            const double alpha = rr / pap;
            double rrNew = 0;
            for (int i = 0; i < kCh * F; ++i) {
                th[i] += alpha * p[i];
                r[i] -= alpha * ap[i];
                rrNew += r[i] * r[i];
            }
            // This needs the old rr for the ratio, so rr may be replaced only afterwards.
            for (int i = 0; i < kCh * F; ++i) p[i] = r[i] + (rrNew / rr) * p[i];
            rr = rrNew;
        }
        double largest = 0;
        // The last column holds the biases and is skipped, because they have their own, wider
        // limit.
        for (int c = 0; c < kCh; ++c)
            for (int a = 0; a < F - 1; ++a) largest = std::max(largest, std::fabs(th[c * F + a]));
        if (largest <= kWeightLimit) break;
    }
    for (int c = 0; c < kCh; ++c) {
        for (int i = 0; i < kIn; ++i) {
            // The order of phi decides the tables: its first kIn entries are sample t - 1 and go
            // to convWeiW1, the next kIn are sample t and go to convWeiW2.
            w.convWeiW1[c * kIn + i] = float(th[c * F + i]);
            w.convWeiW2[c * kIn + i] = float(th[c * F + kIn + i]);
        }
        w.convBia[c] = float(th[c * F + F - 1]);
    }
}

// Clips each value on its own to its limit. It must follow each change of the tables, since
// neither the Adam update nor the linear solution is sure to stay in range.
void project(DLPoseNetWeights& w) {
    auto clip = [](float* v, int n, float lim) {
        for (int i = 0; i < n; ++i) v[i] = v[i] > lim ? lim : (v[i] < -lim ? -lim : v[i]);
    };
    clip(w.convWeiW1, kCh * kIn, kWeightLimit);
    clip(w.convWeiW2, kCh * kIn, kWeightLimit);
    clip(w.convBia, kCh, kBiasLimit);
    for (DLPoseNetWeights::Layer& L : w.layer) {
        clip(L.conv2WeighW1, kCh * kCh, kWeightLimit);
        clip(L.conv2WeighW2, kCh * kCh, kWeightLimit);
        clip(L.conv1Weigh, kCh * kCh, kWeightLimit);
        clip(L.conv2Bia, kCh, kBiasLimit);
        clip(L.conv1Bia, kCh, kBiasLimit);
    }
}

// Reference forecasts as network tables: constant body velocity and rate, and that plus
// constant acceleration.
std::unique_ptr<DLPoseNetWeights> constantMotion(bool withAcceleration) {
    auto w = std::make_unique<DLPoseNetWeights>();
    std::memset(w.get(), 0, sizeof(DLPoseNetWeights));
    // Inputs 0-2 are the gyroscope, 3-5 the acceleration and 6-8 the velocity. Time is counted in
    // units of 0.1 s, so rates scale by 0.1 and acceleration by 0.1^2 = 0.01: 0.5 m/s gives 0.05 m
    // per unit in output 0, 1 or 2. The residual layers stay zero.
    for (int k = 0; k < 3; ++k) {
        w->convWeiW2[k * kIn + 6 + k] = 0.1f;
        w->convWeiW2[(6 + k) * kIn + k] = 0.1f;
        if (withAcceleration) w->convWeiW2[(3 + k) * kIn + 3 + k] = 0.01f;
    }
    return w;
}

double uniform(std::mt19937& rng) { return double(rng()) / 4294967296.0; }

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s --out FILE [--seed N] [--sequences N] [--seconds S] [--steps N] [--threads N]\n",
                     argv[0]);
        return 2;
    }
    // The program path in argv[0] is left out, so the header written to the weights file does not
    // depend on where the program was started from.
    std::string command = "PosePredTrain";
    for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];

    std::vector<FitSequence> train, valid;
    if (!makeSet(1, o.sequences, o.seconds, train) ||
        !makeSet(kValidationSeed, kValidationSequences, o.seconds, valid)) {
        std::fprintf(stderr, "motion generation failed\n");
        return 1;
    }
    const std::vector<double> M = lossMatrix();

    const auto cv = constantMotion(false), ca = constantMotion(true);
    std::printf("references (training / validation): constant velocity %.4f / %.4f, "
                "constant acceleration %.4f / %.4f\n",
                meanLoss(*cv, M, train, o.threads), meanLoss(*cv, M, valid, o.threads),
                meanLoss(*ca, M, train, o.threads), meanLoss(*ca, M, valid, o.threads));

    auto w = std::make_unique<DLPoseNetWeights>();
    std::memset(w.get(), 0, sizeof(DLPoseNetWeights));
    solveLinear(M, train, *w);
    project(*w);
    std::mt19937 rng(o.seed);
    // Only conv2 gets random values, within +-0.5 / sqrt(2 * kCh), to make the channels differ.
    // conv1Weigh and conv1Bia keep their zeros, so the network still gives the linear forecast and
    // the loss printed below measures exactly that.
    const float initScale = 0.5f / std::sqrt(float(2 * kCh));
    for (DLPoseNetWeights::Layer& L : w->layer) {
        for (int i = 0; i < kCh * kCh; ++i) {
            L.conv2WeighW1[i] = initScale * float(2.0 * uniform(rng) - 1.0);
            L.conv2WeighW2[i] = initScale * float(2.0 * uniform(rng) - 1.0);
        }
        for (int c = 0; c < kCh; ++c) L.conv2Bia[c] = 0.01f;
    }
    std::printf("linear forecast: training loss %.4f, validation loss %.4f\n", meanLoss(*w, M, train, o.threads),
                meanLoss(*w, M, valid, o.threads));
    std::fflush(stdout);

    // Adam on every table.
    std::vector<double> m1(kParams, 0.0), m2(kParams, 0.0);
    // One gradient per stretch, not per thread, so that they can be added in a fixed order.
    std::vector<DLPoseNetWeights> grads(kChunksPerStep);
    const double lr0 = 2e-3, beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
    const size_t span = size_t(kReach + kChunkOutputs);
    for (int step = 0; step < o.steps; ++step) {
        size_t seqOf[kChunksPerStep], startOf[kChunksPerStep];
        for (int c = 0; c < kChunksPerStep; ++c) {
            // All draws happen here on the main thread, before the workers start, so the
            // generator's sequence does not depend on scheduling.
            seqOf[c] = size_t(rng() % uint32_t(train.size()));
            const size_t n = train[seqOf[c]].inputs.size();
            startOf[c] = size_t(rng() % uint32_t(n - span));
        }
        // Turns the gradient summed over 16 * 1024 scored samples into a mean. The kReach samples
        // at the head of a stretch only fill the network's history.
        const float weight = 1.0f / float(kChunksPerStep * kChunkOutputs);
        parallelFor(kChunksPerStep, o.threads, [&](int c) {
            // chunkLossAndGradient adds to the gradient it is given, so the last step's values
            // must be cleared.
            std::memset(&grads[size_t(c)], 0, sizeof(DLPoseNetWeights));
            chunkLossAndGradient(*w, M, train[seqOf[c]], startOf[c], startOf[c] + span, weight, &grads[size_t(c)]);
        });
        // Cosine decay of the step size.
        const double lr = lr0 * 0.5 * (1.0 + std::cos(3.14159265358979 * step / o.steps));
        float* p = params(*w);
        for (int i = 0; i < kParams; ++i) {
            double g = 0;
            for (int c = 0; c < kChunksPerStep; ++c) g += params(grads[size_t(c)])[i];
            m1[size_t(i)] = beta1 * m1[size_t(i)] + (1 - beta1) * g;
            m2[size_t(i)] = beta2 * m2[size_t(i)] + (1 - beta2) * g * g;
            // The averages start at zero and would be too small early on. At step 0, m1 is 0.1 g
            // and dividing by 1 - 0.9 gives back g; likewise vh becomes g^2, so the first move is
            // about lr whatever the size of g.
            const double mh = m1[size_t(i)] / (1 - std::pow(beta1, step + 1));
            const double vh = m2[size_t(i)] / (1 - std::pow(beta2, step + 1));
            p[i] = float(p[i] - lr * mh / (std::sqrt(vh) + eps));
        }
        project(*w);
        if ((step + 1) % 100 == 0 || step + 1 == o.steps) {
            std::printf("step %d: validation loss %.4f\n", step + 1, meanLoss(*w, M, valid, o.threads));
            std::fflush(stdout);
        }
    }
    const double trainLoss = meanLoss(*w, M, train, o.threads), validLoss = meanLoss(*w, M, valid, o.threads);
    std::printf("final: training loss %.4f, validation loss %.4f\n", trainLoss, validLoss);

    char figures[160];
    std::snprintf(figures, sizeof figures, "Mean forecast loss (1 cm ~ 0.01 rad ~ 1): training %.4f, validation %.4f.",
                  trainLoss, validLoss);
    const std::string header = "Trained weights of the pose predictor (VIO::DLPosePrediction), fitted in the source "
                               "root by\n  " +
                               command +
                               "\n(program of Tools/PosePredTrain) from seeded synthetic head motion of "
                               "Tools/SceneGen.\n" +
                               figures + "\n";
    std::string text, error;
    // The || stops at the first failure, so writing is not attempted when formatting refuses the
    // weights, and error comes from the call that failed.
    if (!VIO::formatDLPoseWeights(*w, header, text, error) || !VIO::writeTextFile(o.out, text, error)) {
        std::fprintf(stderr, "weights not written: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s\n", o.out.c_str());
    return 0;
}
