// Host stand-in of the vision library's local Harris routines (integer Harris, see rapvis.h).
#include "rapvis.h"
#include "rapvis_test.h"

#include <algorithm>
#include <atomic>
#include <climits>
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

const int kGauss[5] = {1, 4, 6, 4, 1};

} // namespace

extern "C" {

void LocalHarris_grad(const uint8_t* patch, int16_t* xx, int16_t* yy, int16_t* xy) {
    const int pp = RVS_HARRIS_PATCH_PITCH;
    for (int r = 0; r < RVS_HARRIS_PLANE_ROWS; ++r) {
        for (int c = 0; c < RVS_HARRIS_PLANE_PITCH; ++c) {
            int o = r * RVS_HARRIS_PLANE_PITCH + c;
            if (c >= 9) {
                xx[o] = yy[o] = xy[o] = 0;
                continue;
            }
            const uint8_t* p = patch + (r + 1) * pp + (c + 1);
            int ix = (p[1] - p[-1]) >> 1;
            int iy = (p[pp] - p[-pp]) >> 1;
            xx[o] = static_cast<int16_t>(ix * ix);
            yy[o] = static_cast<int16_t>(iy * iy);
            xy[o] = static_cast<int16_t>(ix * iy);
        }
    }
}

void FilterGaussian5x5s16Q(const int16_t* src, int width, int height, int16_t* dst, int srcStride,
                           int dstStride) {
    if (!src || !dst || width <= 0 || height <= 0)
        return;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int sum = 0;
            for (int i = 0; i < 5; ++i) {
                int sy = std::min(std::max(y + i - 2, 0), height - 1);
                for (int j = 0; j < 5; ++j) {
                    int sx = std::min(std::max(x + j - 2, 0), width - 1);
                    sum += kGauss[i] * kGauss[j] * src[sy * srcStride + sx];
                }
            }
            dst[y * dstStride + x] = static_cast<int16_t>((sum + 128) >> 8);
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
    long long best = 0;
    int bestIndex = -1;
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            int o = r * RVS_HARRIS_PLANE_PITCH + c;
            long long a = xx[o], b = xy[o], d = yy[o];
            long long tr = a + d;
            long long s = a * d - b * b - (tr * tr) / 16;
            if (s > best) {
                best = s;
                bestIndex = r * 5 + c;
            }
        }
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
    vsnprintf(text, sizeof text, format ? format : "", ap);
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
