/*
 * Computes the loss, and its gradient, for fitting a causal dilated convolution network whose
 * output is the coefficients c of a short motion forecast. The squared error over all horizons is
 * expanded to c^T M c - 2 r^T c + s, so the horizons are summed only once: lossMatrix builds the
 * shared M, prepare builds r and s per sample. chunkLossAndGradient runs the network over a chunk,
 * evaluates that quadratic at its output and, when asked, back-propagates. M and the prepared
 * sequence must use the same weights and horizons, or the quadratic is no longer a squared error.
 */
#include "PosePredTrain/Objective.h"

#include <algorithm>
#include <cstring>

namespace AR {
namespace PosePredTrain {

namespace {

// An error of one sigma costs 1: 0.01 m gives 1e4 * 0.01^2 = 1, and so does 0.01 rad. The ratio of
// the two sets how position trades against attitude.
constexpr double kTransSigma = 0.01; // m
constexpr double kRotSigma = 0.01;   // rad

double axisWeight(int row) { return row < 3 ? 1.0 / (kTransSigma * kTransSigma) : 1.0 / (kRotSigma * kRotSigma); }

// Horizons end at 1 and leave out 0: with 10 of them, j = 4 gives 0.5.
double horizonFraction(int j) { return double(j + 1) / kHorizons; }

// Inlined here rather than AR_MATH_dot: the fitting time is spent in these short products.
inline float dot(const float* a, const float* b, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// y += A^T x for A (rows x cols) row-major.
inline void addTransposed(const float* a, const float* x, int rows, int cols, float* y) {
    for (int r = 0; r < rows; ++r) {
        const float xr = x[r];
        // Pays off in the backward pass, where channels blocked by the ReLU and samples without
        // loss give exact zeros.
        if (xr == 0.0f) continue;
        const float* row = a + r * cols;
        for (int c = 0; c < cols; ++c) y[c] += row[c] * xr;
    }
}

// G += x y^T for G (rows x cols) row-major.
inline void addOuter(float* g, const float* x, const float* y, int rows, int cols) {
    for (int r = 0; r < rows; ++r) {
        const float xr = x[r];
        if (xr == 0.0f) continue;
        float* row = g + r * cols;
        for (int c = 0; c < cols; ++c) row[c] += xr * y[c];
    }
}

} // namespace

void forecastBasis(double t, double b[6][kCh]) {
    const double u = 1.0 - t;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < kCh; ++c) b[r][c] = 0.0;
    for (int k = 0; k < 3; ++k) {
        b[k][k] = t;
        b[k][3 + k] = 0.5 * t * t;
        b[k][12 + k] = u;
        b[k][15 + k] = 0.5 * u * u;
        b[3 + k][6 + k] = t;
        b[3 + k][9 + k] = 0.5 * t * t;
        b[3 + k][18 + k] = u;
        b[3 + k][21 + k] = 0.5 * u * u;
    }
}

std::vector<double> lossMatrix() {
    std::vector<double> m(kCh * kCh, 0.0);
    double b[6][kCh];
    for (int j = 0; j < kHorizons; ++j) {
        forecastBasis(horizonFraction(j), b);
        // This sums B^T W B / kHorizons. The result is symmetric, which the gradient 2 (M c - r)
        // relies on.
        for (int r = 0; r < 6; ++r)
            for (int a = 0; a < kCh; ++a)
                for (int c = 0; c < kCh; ++c) m[a * kCh + c] += b[r][a] * axisWeight(r) * b[r][c] / kHorizons;
    }
    return m;
}

FitSequence prepare(const MotionSequence& seq) {
    FitSequence f;
    const size_t n = seq.inputs.size();
    f.inputs = seq.inputs;
    f.r.assign(n * kCh, 0.0f);
    // -1 marks a sample without a full future. Real values are weighted sums of squares and cannot
    // be negative, so the sign alone tells them apart.
    f.s.assign(n, -1.0);
    double b[kHorizons][6][kCh];
    for (int j = 0; j < kHorizons; ++j) forecastBasis(horizonFraction(j), b[j]);
    const size_t maxLag = size_t(kSamplesPerUnit);
    // Written as a sum because n - maxLag would wrap for a sequence shorter than maxLag. With n =
    // 2000 and maxLag = 100 the last prepared sample is 1899.
    for (size_t i = 0; i + maxLag < n; ++i) {
        double r[kCh] = {};
        double s = 0.0;
        for (int j = 0; j < kHorizons; ++j) {
            const Math::Vector<double, 6> y = trueTwist(seq, i, size_t(j + 1) * maxLag / kHorizons);
            for (int row = 0; row < 6; ++row) {
                // Same weight and division as in lossMatrix; wy feeds both r = B^T W y and s = y^T
                // W y.
                const double wy = axisWeight(row) * y[row] / kHorizons;
                s += wy * y[row];
                for (int c = 0; c < kCh; ++c) r[c] += b[j][row][c] * wy;
            }
        }
        for (int c = 0; c < kCh; ++c) f.r[i * kCh + c] = float(r[c]);
        f.s[i] = s;
    }
    return f;
}

// Returns the loss summed over the samples from kReach on that have a target; weight scales the
// gradient only. With a null grad just the loss is computed. Otherwise the gradient is added to
// what grad holds, so the caller clears it before the first chunk. A chunk of kReach samples or
// fewer gives 0.
double chunkLossAndGradient(const VIO::DLPoseNetWeights& w, const std::vector<double>& M, const FitSequence& seq,
                            size_t begin, size_t end, float weight, VIO::DLPoseNetWeights* grad) {
    const int L = int(end - begin);
    const VIO::DLPosePrediction::Input* x = seq.inputs.data() + begin;
    // h[k]: input of layer k (k = 0..7) and h[8] the output; z[k] layer k's pre-activation.
    std::vector<float> h(size_t(kLayers + 1) * L * kCh), z(size_t(kLayers) * L * kCh);
    auto H = [&](int k, int t) { return h.data() + (size_t(k) * L + t) * kCh; };
    auto Z = [&](int k, int t) { return z.data() + (size_t(k) * L + t) * kCh; };
    const float zero[kCh] = {};

    float prev[kIn] = {}, cur[kIn];
    for (int t = 0; t < L; ++t) {
        for (int i = 0; i < kIn; ++i) cur[i] = x[t][i];
        float* h0 = H(0, t);
        for (int o = 0; o < kCh; ++o)
            h0[o] = dot(w.convWeiW1 + o * kIn, prev, kIn) + dot(w.convWeiW2 + o * kIn, cur, kIn) + w.convBia[o];
        std::memcpy(prev, cur, sizeof prev);
    }
    for (int k = 0; k < kLayers; ++k) {
        const VIO::DLPoseNetWeights::Layer& Lw = w.layer[k];
        // The look-back doubles with each layer, so layer 3 reads 8 samples back. History before
        // the chunk reads as zero.
        const int d = 1 << k;
        for (int t = 0; t < L; ++t) {
            const float* hin = H(k, t);
            const float* hd = t >= d ? H(k, t - d) : zero;
            float* zk = Z(k, t);
            float a[kCh];
            for (int o = 0; o < kCh; ++o) {
                zk[o] = dot(Lw.conv2WeighW1 + o * kCh, hd, kCh) + dot(Lw.conv2WeighW2 + o * kCh, hin, kCh) +
                        Lw.conv2Bia[o];
                a[o] = zk[o] > 0.0f ? zk[o] : 0.0f;
            }
            float* hout = H(k + 1, t);
            for (int o = 0; o < kCh; ++o) hout[o] = hin[o] + dot(Lw.conv1Weigh + o * kCh, a, kCh) + Lw.conv1Bia[o];
        }
    }

    // Loss and its gradient at the output.
    double loss = 0.0;
    std::vector<float> g(size_t(L) * kCh, 0.0f);
    // Earlier outputs lean on the zero history before the chunk. They serve as context for later
    // samples but carry no loss.
    for (int t = kReach; t < L; ++t) {
        const size_t i = begin + size_t(t);
        if (seq.s[i] < 0.0) continue;
        const float* c = H(kLayers, t);
        const float* r = seq.r.data() + i * kCh;
        double q = seq.s[i];
        for (int a = 0; a < kCh; ++a) {
            double mc = 0.0;
            for (int b = 0; b < kCh; ++b) mc += M[a * kCh + b] * c[b];
            q += double(c[a]) * mc - 2.0 * double(r[a]) * c[a];
            g[size_t(t) * kCh + a] = float(2.0 * (mc - r[a])) * weight;
        }
        loss += q;
    }
    if (!grad) return loss;

    std::vector<float> gin(g.size());
    for (int k = kLayers - 1; k >= 0; --k) {
        const VIO::DLPoseNetWeights::Layer& Lw = w.layer[k];
        VIO::DLPoseNetWeights::Layer& Lg = grad->layer[k];
        const int d = 1 << k;
        gin = g; // the residual path
        for (int t = L - 1; t >= 0; --t) {
            // Reads come from g and writes go to gin: the term sent to t - d must not be taken for
            // this layer's output gradient when the loop reaches that sample.
            const float* go = g.data() + size_t(t) * kCh;
            const float* zk = Z(k, t);
            float a[kCh], da[kCh] = {}, dz[kCh];
            for (int o = 0; o < kCh; ++o) a[o] = zk[o] > 0.0f ? zk[o] : 0.0f;
            for (int o = 0; o < kCh; ++o) Lg.conv1Bia[o] += go[o];
            addOuter(Lg.conv1Weigh, go, a, kCh, kCh);
            addTransposed(Lw.conv1Weigh, go, kCh, kCh, da);
            bool any = false;
            for (int o = 0; o < kCh; ++o) {
                // The slope at exactly 0 is taken as 0, matching the forward pass.
                dz[o] = zk[o] > 0.0f ? da[o] : 0.0f;
                any = any || dz[o] != 0.0f;
            }
            // Nothing reaches conv2 here, and the residual share is already in gin.
            if (!any) continue;
            const float* hin = H(k, t);
            const float* hd = t >= d ? H(k, t - d) : zero;
            for (int o = 0; o < kCh; ++o) Lg.conv2Bia[o] += dz[o];
            addOuter(Lg.conv2WeighW1, dz, hd, kCh, kCh);
            addOuter(Lg.conv2WeighW2, dz, hin, kCh, kCh);
            addTransposed(Lw.conv2WeighW2, dz, kCh, kCh, gin.data() + size_t(t) * kCh);
            if (t >= d) addTransposed(Lw.conv2WeighW1, dz, kCh, kCh, gin.data() + size_t(t - d) * kCh);
        }
        g.swap(gin);
    }
    float prevIn[kIn] = {};
    for (int t = 0; t < L; ++t) {
        // After the last swap g holds the gradient at h[0], the output of the first convolution.
        const float* go = g.data() + size_t(t) * kCh;
        float curIn[kIn];
        for (int i = 0; i < kIn; ++i) curIn[i] = x[t][i];
        for (int o = 0; o < kCh; ++o) grad->convBia[o] += go[o];
        addOuter(grad->convWeiW1, go, prevIn, kCh, kIn);
        addOuter(grad->convWeiW2, go, curIn, kCh, kIn);
        std::memcpy(prevIn, curIn, sizeof prevIn);
    }
    return loss;
}

} // namespace PosePredTrain
} // namespace AR
