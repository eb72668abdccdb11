// Row kernels of a streaming integer Harris detector over vertical strips of
// at most 128 columns. Row buffers hold three planes of 128 entries:
// gradient rows (16-bit) dx*dx, dx*dy, dy*dy; smoothed rows (32-bit) Sxx,
// Sxy, Syy. The kernels keep no state and allocate nothing.
//
// Per image row y: keep the gradient rows of y-2 .. y+2 in a ring of five
// (ring[(first + k) % 5] holds row y-2+k), then getGaussVertical(first),
// getGaussHorizontal and getCornerRespone: response i belongs to strip
// column i + 2 of row y.
#pragma once

namespace AR {
namespace CV {

class HarrisCornerHelper {
public:
    static constexpr int PLANE = 128;

    // dx = (left - right) >> 1, dy = (above - below) >> 1 for the n pixels from
    // pixels; the caller provides one valid pixel on each side and a row above
    // and below.
    static void getGradients(const unsigned char* pixels, unsigned int stride, short* row, int n);
    // out = 1 4 6 4 1 over the ring starting at ring[first] (gain 16, no shift).
    static void getGaussVertical(short (*ring)[3 * PLANE], int first, int* out, int n);
    // In place, columns 0 .. n-5: (1 4 6 4 1) >> 8; column i belongs to input i + 2.
    static void getGaussHorizontal(int* row, int n);
    // n - 4 responses: det - trace^2 / 16, or with minEigenvalue twice the
    // smaller eigenvalue of [[Sxx, Sxy], [Sxy, Syy]].
    static void getCornerRespone(const int* row, int* response, int n, bool minEigenvalue);
};

} // namespace CV
} // namespace AR
