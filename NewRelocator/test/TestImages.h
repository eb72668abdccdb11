// Synthetic images for the extraction tests.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/ImageIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace NewRelocator {
namespace Testing {

inline void setPixel(AR::CV::Image8& im, int x, int y, unsigned char v) {
    im.pixels()[size_t(y) * size_t(im.bufferSize()(0)) + size_t(x)] = v;
}
inline int pixel(const AR::CV::Image8& im, int x, int y) {
    return im.pixels()[size_t(y) * size_t(im.bufferSize()(0)) + size_t(x)];
}

// Random grey rectangles of 6 to 24 pixels on mid grey: corners of every
// orientation all over the image.
inline AR::CV::Image8 blockImage(int w, int h, uint32_t seed) {
    AR::CV::Image8 im(AR::Math::Vec2I(w, h), static_cast<unsigned char>(128));
    std::mt19937 engine(seed);
    for (int b = 0; b < w * h / 120; ++b) {
        const int bw = 6 + int(engine() % 19), bh = 6 + int(engine() % 19);
        const int x0 = int(engine() % unsigned(w)), y0 = int(engine() % unsigned(h));
        const unsigned char grey = static_cast<unsigned char>(engine() & 0xFF);
        for (int y = y0; y < std::min(h, y0 + bh); ++y)
            for (int x = x0; x < std::min(w, x0 + bw); ++x)
                setPixel(im, x, y, grey);
    }
    return im;
}

// The square image turned a quarter counter-clockwise as seen on screen:
// what was right of the centre is above it. (x, y) goes to (y, n - 1 - x).
inline AR::CV::Image8 rotatedQuarter(const AR::CV::Image8& im) {
    const int n = im.width();
    AR::CV::Image8 out(AR::Math::Vec2I(n, n), static_cast<unsigned char>(0));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            setPixel(out, x, y, static_cast<unsigned char>(pixel(im, n - 1 - y, x)));
    return out;
}

// A colour picture read back from its file (PNG or JPEG).
inline AR::CV::Image<AR::CV::Pixel24> readColour(const std::string& path) {
    AR::CV::Image<AR::CV::Pixel24> im;
    EXPECT_TRUE(AR::CV::ImageIO::readImageConvertToRGB24(AR::Common::Path(path), im, 1)) << path;
    return im;
}
inline AR::CV::Pixel24 colourAt(const AR::CV::Image<AR::CV::Pixel24>& im, int x, int y) {
    return im.pixels()[size_t(y) * size_t(im.bufferSize()(0)) + size_t(x)];
}
inline bool isColour(const AR::CV::Pixel24& p, int r, int g, int b) { return p.c[0] == r && p.c[1] == g && p.c[2] == b; }

} // namespace Testing
} // namespace NewRelocator
