/*
 * Integer building blocks for a corner score over rows of gradient products. A row holds three
 * planes, PLANE entries apart, in the order dx*dx, dx*dy, dy*dy, and the steps pass that layout
 * on. Vertical and then horizontal 1-4-6-4-1 filtering smooths the products before the response is
 * taken.
 */
#include "AR/CV/HarrisCornerHelper.h"

#include <cmath>
#include <cstdint>

namespace AR {
namespace CV {

// Halved differences lie in -128..127, so a product is at most 16384 and fits a short. The rows
// above and below and one pixel on either side must be readable.
void HarrisCornerHelper::getGradients(const unsigned char* pixels, unsigned int stride, short* row, int n) {
    const long s = static_cast<long>(stride);
    for (int i = 0; i < n; ++i) {
        const unsigned char* p = pixels + i;
        const int dx = (int(p[-1]) - int(p[1])) >> 1;
        const int dy = (int(p[-s]) - int(p[s])) >> 1;
        row[i] = static_cast<short>(dx * dx);
        row[PLANE + i] = static_cast<short>(dx * dy);
        row[2 * PLANE + i] = static_cast<short>(dy * dy);
    }
}

void HarrisCornerHelper::getGaussVertical(short (*ring)[3 * PLANE], int first, int* out, int n) {
    const short* r[5];
    for (int k = 0; k < 5; ++k)
        r[k] = ring[(first + k) % 5];
    for (int q = 0; q < 3 * PLANE; q += PLANE)
        for (int i = 0; i < n; ++i)
            out[q + i] = r[0][q + i] + 4 * r[1][q + i] + 6 * r[2][q + i] + 4 * r[3][q + i] + r[4][q + i];
}

void HarrisCornerHelper::getGaussHorizontal(int* row, int n) {
    for (int q = 0; q < 3 * PLANE; q += PLANE) {
        int* p = row + q;
        // In place works because p[i] is overwritten after its last use; the shift removes the
        // weight of both passes, 16 * 16.
        for (int i = 0; i + 4 < n; ++i)
            p[i] = (p[i] + 4 * p[i + 1] + 6 * p[i + 2] + 4 * p[i + 3] + p[i + 4]) >> 8;
    }
}

void HarrisCornerHelper::getCornerRespone(const int* row, int* response, int n, bool minEigenvalue) {
    for (int i = 0; i + 4 < n; ++i) {
        const int a = row[i], b = row[PLANE + i], c = row[2 * PLANE + i];
        const int t = a + c;
        const int d = a * c - b * b;
        if (!minEigenvalue) {
            const uint32_t t2 = static_cast<uint32_t>(t) * static_cast<uint32_t>(t);
            response[i] = d - static_cast<int>(t2 >> 4);
        } else {
            // This equals (a - c)^2 + 4 * b^2, so the root is real. With a = 100, b = 0, c = 50
            // the result is 150 - 50 = 100, twice the smaller eigenvalue.
            const float disc = static_cast<float>(t * t - 4 * d);
            response[i] = t - static_cast<int>(std::sqrt(disc));
        }
    }
}

} // namespace CV
} // namespace AR
