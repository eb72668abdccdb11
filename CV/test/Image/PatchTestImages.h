// Small synthetic images and templates of the patch-matcher tests.
#pragma once

#include "AR/CV/Image/PatchMatch8x8.h"

#include <random>

namespace PatchTestImages {

inline AR::CV::Image8 randomImage(int w, int h, unsigned seed) {
    AR::CV::Image8 img(AR::Math::Vec2I(w, h), 0);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.atInternal(x, y) = static_cast<unsigned char>(rng() & 255);
    return img;
}

// The window "at" (x, y): columns x-4 .. x+3, rows y-4 .. y+3.
inline AR::CV::PatchMatch8x8::Patch patchAt(const AR::CV::Image8& img, int x, int y) {
    AR::CV::PatchMatch8x8::Patch p;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) p.pixels()[r * 8 + c] = img.atInternal(x - 4 + c, y - 4 + r);
    return p;
}

} // namespace PatchTestImages
