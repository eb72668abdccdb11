#include "AR/CV/HarrisCorner.h"

#include <algorithm>

namespace AR {
namespace CV {

void HarrisCorner::update(const Image8& image, bool minEigen) {
    corners.clear();
    const int w = image.width(), h = image.height();
    // The first response rows need ten image rows; below 11 there is no candidate.
    if (w <= 2 || h < 11 || !image.pixels())
        return;
    const unsigned stride = unsigned(image.bufferSize()(0));
    for (int x0 = 1; x0 < w - 1;) {
        const int n = std::min(w - 1 - x0, STRIP);
        for (int r = 1; r <= h - 2; ++r) {
            HarrisCornerHelper::getGradients(image.pixels() + size_t(r) * stride + size_t(x0), stride,
                                             gradientRing[(r - 1) % 5], n);
            if (r < 5)
                continue;
            // Rows r - 4 .. r, oldest first, give smoothed row r - 2.
            HarrisCornerHelper::getGaussVertical(gradientRing, (r - 4 - 1) % 5, smoothed, n);
            HarrisCornerHelper::getGaussHorizontal(smoothed, n);
            const int responseRow = r - 2;
            HarrisCornerHelper::getCornerRespone(smoothed, responseRing[(responseRow - 3) % 5], n, minEigen);
            // Response rows from 3 on; five of them centre on row responseRow - 2.
            if (responseRow >= 7)
                supressNonMax(responseRing, (responseRow - 4 - 3) % 5, x0, responseRow - 2, n);
        }
        x0 += n;
    }
}

void HarrisCorner::supressNonMax(const int32_t (*ring)[STRIP], int oldest, int x0, int y, int n) {
    const int32_t* rows[5];
    for (int k = 0; k < 5; ++k)
        rows[k] = ring[(oldest + k) % 5];
    // Response i belongs to column x0 + 2 + i.
    for (int c = x0 + 4; c <= x0 + n - 5; ++c) {
        const int i = c - x0 - 2;
        const int32_t v = rows[2][i];
        if (v < threshold)
            continue;
        bool peak = true;
        for (int k = 0; k < 5 && peak; ++k)
            for (int j = -2; j <= 2 && peak; ++j)
                if (k != 2 || j != 0)
                    peak = v > rows[k][i + j];
        if (peak)
            corners.push_back(Corner(c, y, v));
    }
}

} // namespace CV
} // namespace AR
