#include "VIO/DLPosePrediction.h"

#include "VIO/DLPosePredictionTables.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Math/FixedPoint.h"

#include "dspcache.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

// On x86-64 hosts with AVX2 (checked at start-up) the lane products use its vector
// multiply; elsewhere they are evaluated lane by lane.
#if defined(__x86_64__) && defined(__GNUC__)
#define DLPOSE_HOST_AVX2 1
#include <immintrin.h>
#else
#define DLPOSE_HOST_AVX2 0
#endif

namespace VIO {

namespace {

constexpr int kLanes = 32; // 32-bit lanes of one 128-byte vector
constexpr size_t kVectorBytes = kLanes * sizeof(int32_t);
constexpr int kCh = DLPoseNetWeights::kChannels;
constexpr int kIn = DLPoseNetWeights::kInputs;
constexpr int kNumLayers = DLPoseNetWeights::kLayers;
// Per layer: three matrices of 24 rows and two biases, kept adjacent so that one box
// fetch warms the whole layer.
constexpr int kLayerVectors = 3 * kCh + 2;
// History vectors of all layers: 1 + 2 + ... + 128.
constexpr int kRingVectors = (1 << kNumLayers) - 1;
// Current input, previous input, output, the first layer's two matrices and bias.
constexpr int kHeadVectors = 3 + 2 * kIn + 1;
constexpr int kBlockVectors = kHeadVectors + kNumLayers * kLayerVectors + kRingVectors;

constexpr double kInputScale = 4194303.0;      // Q22, one below 2^22
constexpr float kOutputScale = 2.3841864e-7f;  // the float nearest to 1 / 4194303

// The vector unit's 32 x 32 fractional multiply with rounding and saturation: Q22 times
// Q31 gives Q22.
inline int32_t mulQ31(int32_t a, int32_t w) {
    const int64_t p = (static_cast<int64_t>(a) * w + (int64_t(1) << 30)) >> 31;
    if (p > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(p);
}

// a + b with the wrap-around of the vector unit's 32-bit additions.
inline int32_t wrapAdd(int32_t a, uint32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + b);
}

// The product of one lane, for inputs other than INT32_MIN: the signed product is built
// from the unsigned one minus the sign corrections in the high word, so that the host
// compiler keeps the lanes in its vector registers; bits 31..62 of the rounded product
// are the Q22 result.
struct LaneFactor {
    uint32_t value;
    uint32_t negative; // all ones for a negative factor
    explicit LaneFactor(int32_t s) : value(static_cast<uint32_t>(s)), negative(s < 0 ? 0xFFFFFFFFu : 0u) {}
};
inline uint32_t laneProduct(LaneFactor s, int32_t weight) {
    const uint32_t w = static_cast<uint32_t>(weight);
    const uint32_t wNeg = static_cast<uint32_t>(weight >> 31);
    const uint64_t product =
        static_cast<uint64_t>(s.value) * w - (static_cast<uint64_t>((s.negative & w) + (wNeg & s.value)) << 32);
    return static_cast<uint32_t>((product + (uint64_t(1) << 30)) >> 31);
}

// The inputs that take the lane products, with their rows: zero inputs add nothing and
// are skipped; INT32_MIN, the one factor whose product (with an INT32_MIN weight) can
// saturate, is added into acc at once through the plain path. Returns their number.
inline int gatherInputs(int32_t* __restrict acc, const int32_t* s, const int32_t* __restrict rows, int n,
                        int32_t* val, const int32_t** row) {
    int m = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] == std::numeric_limits<int32_t>::min()) {
            const int32_t* r = rows + i * kLanes;
            for (int l = 0; l < kCh; ++l)
                acc[l] = wrapAdd(acc[l], static_cast<uint32_t>(mulQ31(s[i], r[l])));
            continue;
        }
        // Without a branch: which inputs are zero (after the non-linearity about half)
        // cannot be predicted.
        val[m] = s[i];
        row[m] = rows + i * kLanes;
        m += s[i] != 0 ? 1 : 0;
    }
    return m;
}

void macLanesPortable(int32_t* __restrict acc, const int32_t* val, const int32_t* const* row, int m) {
    int i = 0;
    for (; i + 4 <= m; i += 4) {
        const LaneFactor f0(val[i]), f1(val[i + 1]), f2(val[i + 2]), f3(val[i + 3]);
        const int32_t *r0 = row[i], *r1 = row[i + 1], *r2 = row[i + 2], *r3 = row[i + 3];
        for (int l = 0; l < kCh; ++l)
            acc[l] = wrapAdd(acc[l], laneProduct(f0, r0[l]) + laneProduct(f1, r1[l]) + laneProduct(f2, r2[l]) +
                                         laneProduct(f3, r3[l]));
    }
    for (; i < m; ++i) {
        const LaneFactor f(val[i]);
        const int32_t* r = row[i];
        for (int l = 0; l < kCh; ++l) acc[l] = wrapAdd(acc[l], laneProduct(f, r[l]));
    }
}

#if DLPOSE_HOST_AVX2
// The same lane arithmetic with AVX2's signed 32 x 32 -> 64 multiply, four lanes per
// instruction: even and odd lanes apart, each rounded product's bits 31..62 (the Q22
// result) summed in the low word of a 64-bit lane, whose carries never reach that word.
__attribute__((target("avx2"))) inline void laneStepAvx2(__m256i s, const int32_t* r, __m256i& even,
                                                          __m256i& odd) {
    const __m256i half = _mm256_set1_epi64x(int64_t(1) << 30);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
    const __m256i pe = _mm256_add_epi64(_mm256_mul_epi32(s, w), half);
    const __m256i po = _mm256_add_epi64(_mm256_mul_epi32(s, _mm256_srli_epi64(w, 32)), half);
    even = _mm256_add_epi64(even, _mm256_srli_epi64(pe, 31));
    odd = _mm256_add_epi64(odd, _mm256_srli_epi64(po, 31));
}

__attribute__((target("avx2"))) inline void laneSumAvx2(int32_t* acc, __m256i even, __m256i odd) {
    __m256i* a = reinterpret_cast<__m256i*>(acc);
    const __m256i sum = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    _mm256_storeu_si256(a, _mm256_add_epi32(_mm256_loadu_si256(a), sum));
}

// Accumulators named one by one so that they stay in registers.
__attribute__((target("avx2"))) void macLanesAvx2(int32_t* acc, const int32_t* val, const int32_t* const* row,
                                                  int m) {
    __m256i e0 = _mm256_setzero_si256(), e1 = e0, e2 = e0, o0 = e0, o1 = e0, o2 = e0;
    for (int i = 0; i < m; ++i) {
        const __m256i s = _mm256_set1_epi32(val[i]);
        const int32_t* r = row[i];
        laneStepAvx2(s, r, e0, o0);
        laneStepAvx2(s, r + 8, e1, o1);
        laneStepAvx2(s, r + 16, e2, o2);
    }
    laneSumAvx2(acc, e0, o0);
    laneSumAvx2(acc + 8, e1, o1);
    laneSumAvx2(acc + 16, e2, o2);
}

bool hostHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool kHostHasAvx2 = hostHasAvx2();
#else
const bool kHostHasAvx2 = false;
#endif

std::atomic<bool> gUseHostVectors{kHostHasAvx2};

// acc += sum over the inputs s[i] * row i (rows one vector apart) over the used lanes;
// sums wrap like the vector unit's 32-bit additions.
inline void macRows(int32_t* __restrict acc, const int32_t* s, const int32_t* __restrict rows, int n) {
    int32_t val[kCh];
    const int32_t* row[kCh];
    const int m = gatherInputs(acc, s, rows, n, val, row);
#if DLPOSE_HOST_AVX2
    if (gUseHostVectors.load(std::memory_order_relaxed)) {
        macLanesAvx2(acc, val, row, m);
        return;
    }
#endif
    macLanesPortable(acc, val, row, m);
}

// Rows of 24 values into consecutive 128-byte vectors (the last 8 lanes stay zero).
void copyRows(int32_t* dst, const int32_t* src, int rows) {
    for (int r = 0; r < rows; ++r) std::memcpy(dst + r * kLanes, src + r * kCh, kCh * sizeof(int32_t));
}

} // namespace

DLPosePrediction::DLPosePrediction() {
    mFloat.w01 = convWeiW1;
    mFloat.w02 = convWeiW2;
    mFloat.bias0 = convBia;
    for (int k = 0; k < kNumLayers; ++k) mFloat.layer[k] = dlPoseFloatLayers[k];

    if (!buildBlock()) return;
    copyRows(mW01, wavenet_w01, kIn);
    copyRows(mW02, wavenet_w02, kIn);
    copyRows(mBias0, wavenet_bias0, 1);
    for (int k = 0; k < kNumLayers; ++k) {
        LayerRecord& L = mLayers[k];
        copyRows(const_cast<int32_t*>(L.w21), p_wavenet_w21[k], kCh);
        copyRows(const_cast<int32_t*>(L.w22), p_wavenet_w22[k], kCh);
        copyRows(const_cast<int32_t*>(L.w1), p_wavenet_w1[k], kCh);
        copyRows(const_cast<int32_t*>(L.bias2), p_wavenet_bias2[k], 1);
        copyRows(const_cast<int32_t*>(L.bias1), p_wavenet_bias1[k], 1);
    }
}

DLPosePrediction::DLPosePrediction(const DLPoseNetWeights& weights)
    : mOwnedWeights(new DLPoseNetWeights(weights)) {
    const DLPoseNetWeights& w = *mOwnedWeights;
    mFloat.w01 = w.convWeiW1;
    mFloat.w02 = w.convWeiW2;
    mFloat.bias0 = w.convBia;
    for (int k = 0; k < kNumLayers; ++k) {
        const DLPoseNetWeights::Layer& L = w.layer[k];
        mFloat.layer[k] = {L.conv2WeighW1, L.conv2WeighW2, L.conv2Bia, L.conv1Weigh, L.conv1Bia};
    }
    if (!buildBlock()) return;

    int32_t rows[kCh * kCh];
    int outside = 0;
    auto quantizeMatrix = [&rows, &outside](const float* m, int cols, int32_t* dst) {
        for (int i = 0; i < kCh * cols; ++i) outside += std::fabs(m[i]) < 1.0f ? 0 : 1;
        dlPoseQuantizeTransposed(m, kCh, cols, rows);
        copyRows(dst, rows, cols);
    };
    auto quantizeBias = [&rows](const float* b, int32_t* dst) {
        for (int c = 0; c < kCh; ++c) rows[c] = dlPoseQuantizeBias(b[c]);
        copyRows(dst, rows, 1);
    };
    quantizeMatrix(w.convWeiW1, kIn, mW01);
    quantizeMatrix(w.convWeiW2, kIn, mW02);
    quantizeBias(w.convBia, mBias0);
    for (int k = 0; k < kNumLayers; ++k) {
        const DLPoseNetWeights::Layer& L = w.layer[k];
        LayerRecord& R = mLayers[k];
        quantizeMatrix(L.conv2WeighW1, kCh, const_cast<int32_t*>(R.w21));
        quantizeMatrix(L.conv2WeighW2, kCh, const_cast<int32_t*>(R.w22));
        quantizeMatrix(L.conv1Weigh, kCh, const_cast<int32_t*>(R.w1));
        quantizeBias(L.conv2Bia, const_cast<int32_t*>(R.bias2));
        quantizeBias(L.conv1Bia, const_cast<int32_t*>(R.bias1));
    }
    if (outside > 0) AR_LOG_ERROR("DLPosePrediction: %d weights outside (-1, 1) saturated in fixed point", outside);
}

DLPosePrediction::~DLPosePrediction() {
    if (mBlock) AR::Common::OS::freeMemAligned(mBlock);
}

bool DLPosePrediction::buildBlock() {
    mRingsC.assign(size_t(kRingVectors) * kCh, 0.0f);

    const size_t bytes = size_t(kBlockVectors) * kVectorBytes;
    mBlock = AR::Common::OS::allocMemAligned(bytes, kVectorBytes);
    if (!mBlock) {
        AR_LOG_ERROR("DLPosePrediction: no memory for the %zu-byte working block", bytes);
        return false;
    }
    std::memset(mBlock, 0, bytes);
    int32_t* v = static_cast<int32_t*>(mBlock);
    auto take = [&v](int vectors) {
        int32_t* p = v;
        v += vectors * kLanes;
        return p;
    };
    mCurIn = take(1);
    mPrevIn = take(1);
    mOut = take(1);
    mW01 = take(kIn);
    mW02 = take(kIn);
    mBias0 = take(1);
    for (int k = 0; k < kNumLayers; ++k) {
        LayerRecord& L = mLayers[k];
        L.w21 = take(kCh);
        L.w22 = take(kCh);
        L.w1 = take(kCh);
        L.bias2 = take(1);
        L.bias1 = take(1);
    }
    for (int k = 0; k < kNumLayers; ++k) {
        mLayers[k].ringSize = 1u << k;
        mLayers[k].ringPos = 0;
        mLayers[k].ring = take(int(mLayers[k].ringSize));
    }
    AR_LOG_INFO("aligned buffer starts at: %p", mBlock);
    return true;
}

bool DLPosePrediction::useHostVectors(bool use) {
    const bool on = use && kHostHasAvx2;
    gUseHostVectors.store(on);
    return on;
}

void DLPosePrediction::reset() {
    if (!mBlock) return;
    std::memset(mPrevIn, 0, kVectorBytes);
    for (const LayerRecord& L : mLayers) std::memset(L.ring, 0, L.ringSize * kVectorBytes);
}

float DLPosePrediction::conditionInput(float v, bool& wasNaN) {
    if (std::isnan(v)) {
        wasNaN = true;
        return 0.0f;
    }
    return v < -kInputLimit ? -kInputLimit : (v > kInputLimit ? kInputLimit : v);
}

void DLPosePrediction::reportNaN(bool seen) {
    if (seen && !mInNaN) AR_LOG_ERROR("DLPosePrediction: NaN input fed as 0");
    mInNaN = seen;
}

void DLPosePrediction::forward(const Input& in, Coeffs& out) {
    forwardDsp(in, out);
}

void DLPosePrediction::forwardDsp(const Input& in, Coeffs& out) {
    if (!mBlock) {
        for (int c = 0; c < kCh; ++c) out[c] = 0.0f;
        return;
    }
    bool nan = false;
    for (int i = 0; i < kIn; ++i)
        mCurIn[i] = static_cast<int32_t>(static_cast<double>(conditionInput(in[i], nan)) * kInputScale);
    reportNaN(nan);

    int32_t* h = mOut;
    std::memcpy(h, mBias0, kVectorBytes);
    macRows(h, mPrevIn, mW01, kIn);
    macRows(h, mCurIn, mW02, kIn);
    std::memcpy(mPrevIn, mCurIn, kVectorBytes);

    alignas(128) int32_t z[kLanes];
    for (int k = 0; k < kNumLayers; ++k) {
        LayerRecord& L = mLayers[k];
        if (k + 1 < kNumLayers)
            dspcache_box_l2fetch(mLayers[k + 1].w21, unsigned(kVectorBytes), unsigned(kLayerVectors),
                                 unsigned(kVectorBytes));
        int32_t* slot = L.ring + L.ringPos * kLanes;
        std::memcpy(z, L.bias2, kVectorBytes);
        macRows(z, slot, L.w21, kCh);
        macRows(z, h, L.w22, kCh);
        std::memcpy(slot, h, kVectorBytes);
        L.ringPos = L.ringPos + 1 == L.ringSize ? 0 : L.ringPos + 1;

        for (int c = 0; c < kCh; ++c)
            h[c] = wrapAdd(h[c], static_cast<uint32_t>(L.bias1[c]));
        for (int c = 0; c < kCh; ++c) z[c] = z[c] > 0 ? z[c] : 0; // a = max(z, 0)
        macRows(h, z, L.w1, kCh);
    }
    for (int c = 0; c < kCh; ++c) out[c] = static_cast<float>(h[c]) * kOutputScale;
}

void DLPosePrediction::forwardC(const Input& in, Coeffs& out) {
    bool nan = false;
    float x[kIn];
    for (int i = 0; i < kIn; ++i) x[i] = conditionInput(in[i], nan);
    reportNaN(nan);

    float h[kCh];
    for (int o = 0; o < kCh; ++o)
        h[o] = AR_MATH_dot(mFloat.w01 + o * kIn, mPrevInC, kIn) + AR_MATH_dot(mFloat.w02 + o * kIn, x, kIn) +
               mFloat.bias0[o];
    std::memcpy(mPrevInC, x, sizeof x);

    float* ring = mRingsC.data();
    for (int k = 0; k < kNumLayers; ++k) {
        const DLPoseFloatLayer& L = mFloat.layer[k];
        const uint32_t size = 1u << k;
        float* slot = ring + mRingPosC[k] * kCh;
        float a[kCh];
        for (int o = 0; o < kCh; ++o) {
            const float z = AR_MATH_dot(L.conv2WeighW1 + o * kCh, slot, kCh) +
                            AR_MATH_dot(L.conv2WeighW2 + o * kCh, h, kCh) + L.conv2Bia[o];
            a[o] = z > 0.0f ? z : 0.0f; // NaN to 0
        }
        std::memcpy(slot, h, sizeof h);
        mRingPosC[k] = mRingPosC[k] + 1 == size ? 0 : mRingPosC[k] + 1;
        for (int o = 0; o < kCh; ++o) h[o] += AR_MATH_dot(L.conv1Weigh + o * kCh, a, kCh) + L.conv1Bia[o];
        ring += size * kCh;
    }
    for (int c = 0; c < kCh; ++c) out[c] = h[c];
}

void DLPosePrediction::computePredictedPose(float t, const Coeffs& c, Twist& p) {
    const float u = 1.0f - t;
    for (int k = 0; k < 3; ++k) {
        p[k] = c[k] * t + 0.5f * c[3 + k] * t * t + c[12 + k] * u + 0.5f * c[15 + k] * u * u;
        p[3 + k] = c[6 + k] * t + 0.5f * c[9 + k] * t * t + c[18 + k] * u + 0.5f * c[21 + k] * u * u;
    }
}

} // namespace VIO
