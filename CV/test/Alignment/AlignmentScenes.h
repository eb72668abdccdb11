// Test scenes of the alignment tests: smooth random textures, a double
// bilinear sampler as independent truth, and templates cut from a texture
// through a known homography.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Math/Matrix.h"

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace AlignmentScenes {

using AR::CV::Image8;
using M3 = std::array<std::array<double, 3>, 3>;

inline M3 mul(const M3& a, const M3& b) {
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
    return r;
}

inline unsigned char& at(Image8& im, int x, int y) { return im.pixels()[size_t(y) * im.bufferSize()(0) + x]; }
inline unsigned char at(const Image8& im, int x, int y) { return im.pixels()[size_t(y) * im.bufferSize()(0) + x]; }

// Uniform noise smoothed by `passes` 5x5 box filters (border repeated), then
// stretched to 20 .. 230 so that offsets of +-20 do not clip.
inline Image8 texture(int w, int h, unsigned seed, int passes = 2) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(0, 255);
    std::vector<double> v(size_t(w) * h), t(v.size());
    for (double& x : v) x = d(gen);
    for (int p = 0; p < passes; ++p) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) {
                        const int xx = std::min(std::max(x + dx, 0), w - 1), yy = std::min(std::max(y + dy, 0), h - 1);
                        s += v[size_t(yy) * w + xx];
                    }
                t[size_t(y) * w + x] = s / 25;
            }
        v.swap(t);
    }
    double lo = 1e9, hi = -1e9;
    for (double x : v) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    Image8 im;
    im.allocPixels(AR::Math::Vec2I(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) at(im, x, y) = (unsigned char)std::lround(20 + 210 * (v[size_t(y) * w + x] - lo) / (hi - lo));
    return im;
}

// Bilinear interpolation in double; positions clamped to the image.
inline double sample(const Image8& im, double x, double y) {
    x = std::min(std::max(x, 0.0), double(im.width() - 1) - 1e-9);
    y = std::min(std::max(y, 0.0), double(im.height() - 1) - 1e-9);
    const int x0 = int(x), y0 = int(y);
    const int x1 = std::min(x0 + 1, im.width() - 1), y1 = std::min(y0 + 1, im.height() - 1);
    const double fx = x - x0, fy = y - y0;
    const double top = at(im, x0, y0) * (1 - fx) + at(im, x1, y0) * fx;
    const double bottom = at(im, x0, y1) * (1 - fx) + at(im, x1, y1) * fx;
    return top * (1 - fy) + bottom * fy;
}

// Template pixel (x, y) = src at H (x - c, y - c, 1), c = (size + 1) / 2,
// rounded, plus offset, clamped to 0 .. 255.
inline Image8 cutTemplate(const Image8& src, const AR::Math::Matrix<double, 3, 3>& H, int size, double offset = 0) {
    Image8 t;
    t.allocPixels(AR::Math::Vec2I(size, size));
    const double c = (size + 1) / 2.0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double xs = x - c, ys = y - c;
            const double w = H(2, 0) * xs + H(2, 1) * ys + H(2, 2);
            const double u = (H(0, 0) * xs + H(0, 1) * ys + H(0, 2)) / w;
            const double v = (H(1, 0) * xs + H(1, 1) * ys + H(1, 2)) / w;
            const double value = std::lround(sample(src, u, v) + offset);
            at(t, x, y) = (unsigned char)std::min(std::max(value, 0.0), 255.0);
        }
    return t;
}

// The 3x3 box blur of an image (border repeated).
inline Image8 boxBlur(const Image8& src) {
    Image8 out;
    out.allocPixels(src.size());
    for (int y = 0; y < src.height(); ++y)
        for (int x = 0; x < src.width(); ++x) {
            int s = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    s += at(src, std::min(std::max(x + dx, 0), src.width() - 1),
                            std::min(std::max(y + dy, 0), src.height() - 1));
            at(out, x, y) = (unsigned char)((s + 4) / 9);
        }
    return out;
}

} // namespace AlignmentScenes
