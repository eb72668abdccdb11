// Host stand-in of the vision library's local Harris routines (integer Harris, see rapvis.h).
#include "rapvis.h"
#include "rapvis_test.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

struct ErrLog {
    std::mutex lock;
    std::vector<std::string> lines;
};
ErrLog& errLog() {
    static ErrLog* l = new ErrLog;
    return *l;
}

std::atomic<bool> gStubActive{false};
std::atomic<int> gStubIndex{0};
std::atomic<int> gStubScore{-1};

} // namespace

extern "C" {

void LocalHarris_grad(const uint8_t* patch, int16_t* xx, int16_t* yy, int16_t* xy) {
    const int pp = RVS_HARRIS_PATCH_PITCH;
    constexpr int kInner = 9;
    for (int r = 0; r < RVS_HARRIS_PLANE_ROWS; ++r) {
        const int o = r * RVS_HARRIS_PLANE_PITCH;
        const uint8_t* p = patch + (r + 1) * pp + 1;
        for (int c = 0; c < kInner; ++c) {
            const int ix = (p[c + 1] - p[c - 1]) >> 1;
            const int iy = (p[c + pp] - p[c - pp]) >> 1;
            xx[o + c] = static_cast<int16_t>(ix * ix);
            yy[o + c] = static_cast<int16_t>(iy * iy);
            xy[o + c] = static_cast<int16_t>(ix * iy);
        }
        for (int c = kInner; c < RVS_HARRIS_PLANE_PITCH; ++c)
            xx[o + c] = yy[o + c] = xy[o + c] = 0;
    }
}

// With AVX2 the two passes take twice the lanes; x86 gets a second copy for it
// (not in sanitizer builds, which do not take function copies).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define RAPVIS_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RAPVIS_VECTOR_CLONES
#endif

// The kernel is the outer product [1 4 6 4 1]^T [1 4 6 4 1] and the sum an
// integer, so a vertical then a horizontal pass gives the same bits as the 25
// taps; the border repeat is applied per axis. Columns go in chunks through a
// stack buffer, so any width works without allocating.
RAPVIS_VECTOR_CLONES void FilterGaussian5x5s16Q(const int16_t* src, int width, int height, int16_t* dst,
                                                int srcStride, int dstStride) {
    if (!src || !dst || width <= 0 || height <= 0)
        return;
    constexpr int kChunk = 256;
    int32_t column[kChunk + 4];
    for (int y = 0; y < height; ++y) {
        const int16_t* rows[5];
        for (int i = 0; i < 5; ++i)
            rows[i] = src + static_cast<ptrdiff_t>(std::min(std::max(y + i - 2, 0), height - 1)) * srcStride;
        int16_t* out = dst + static_cast<ptrdiff_t>(y) * dstStride;
        for (int x0 = 0; x0 < width; x0 += kChunk) {
            const int n = std::min(kChunk, width - x0);
            // column[c] holds the vertical sum at x0 - 2 + c; beyond the plane it repeats the border column.
            const int lo = x0 - 2;
            const int first = std::max(lo, 0) - lo, last = std::min(x0 + n + 2, width) - lo;
            for (int c = first; c < last; ++c)
                column[c] = rows[0][lo + c] + 4 * (rows[1][lo + c] + rows[3][lo + c]) + 6 * rows[2][lo + c] +
                            rows[4][lo + c];
            for (int c = 0; c < first; ++c)
                column[c] = column[first];
            for (int c = last; c < n + 4; ++c)
                column[c] = column[last - 1];
            for (int c = 0; c < n; ++c) {
                const int32_t sum = column[c] + 4 * (column[c + 1] + column[c + 3]) + 6 * column[c + 2] + column[c + 4];
                out[x0 + c] = static_cast<int16_t>((sum + 128) >> 8);
            }
        }
    }
}

void LocalHarris_cornerscore(const int16_t* xx, const int16_t* xy, const int16_t* yy, int* index, int* score) {
    if (gStubActive.load()) {
        int s = gStubScore.load();
        if (s != -1 && index && score) {
            *index = gStubIndex.load();
            *score = s;
        }
        return;
    }
    if (!xx || !xy || !yy || !index || !score)
        return;
    // The 25 responses side by side (the compiler vectorises the products),
    // then the first largest positive one.
    long long response[25];
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            const int o = r * RVS_HARRIS_PLANE_PITCH + c;
            const long long a = xx[o], b = xy[o], d = yy[o];
            const long long tr = a + d;
            response[r * 5 + c] = a * d - b * b - (tr * tr) / 16;
        }
    long long best = 0;
    int bestIndex = -1;
    for (int i = 0; i < 25; ++i)
        if (response[i] > best) {
            best = response[i];
            bestIndex = i;
        }
    if (bestIndex < 0)
        return;
    *index = bestIndex;
    *score = static_cast<int>(std::min<long long>(best, INT_MAX));
}

void rvs_err_printf(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    if (format)
        vsnprintf(text, sizeof text, format, ap);
    else
        text[0] = '\0';
    va_end(ap);
    ErrLog& l = errLog();
    std::lock_guard<std::mutex> g(l.lock);
    l.lines.emplace_back(text);
    std::fprintf(stderr, "%s\n", text);
}

} // extern "C"

namespace rapvis_test {

std::vector<std::string> errLines() {
    ErrLog& l = errLog();
    std::lock_guard<std::mutex> g(l.lock);
    return l.lines;
}

void clearErrLines() {
    ErrLog& l = errLog();
    std::lock_guard<std::mutex> g(l.lock);
    l.lines.clear();
}

void setStubCornerScore(int index, int score) {
    gStubIndex = index;
    gStubScore = score;
    gStubActive = true;
}

void clearStubCornerScore() {
    gStubActive = false;
}

} // namespace rapvis_test
