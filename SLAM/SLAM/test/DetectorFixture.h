// Small inputs of the mapper's keypoint detector tests: a blocky image full
// of corners as a pyramid, depth images, and masks read back.
#pragma once

#include "SLAM/ObservedMapPoint.h"

#include "AR/CV/FASTHarris.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/Image.h"

#include <cstring>
#include <random>

namespace DetectorFixture {

using AR::Math::Vec2F;
using AR::Math::Vec2I;

// Random grey rectangles on a mid-grey ground: corners everywhere.
inline AR::CV::FASTHarris::ImagePyramid blocks(int w, int h, unsigned seed, int levels = 3) {
    AR::CV::Image8 im;
    im.allocPixels(Vec2I(w, h));
    std::mt19937 gen(seed);
    // Rows are bufferSize()(0) pixels apart, which may be more than w, so the offset must not be
    // computed from the width.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) im.pixels()[y * im.bufferSize()(0) + x] = 128;
    // One rectangle per 150 pixels: a 320 x 240 image gets 512 of them, and later ones cover
    // earlier ones.
    for (int r = 0; r < w * h / 150; ++r) {
        // Raw generator output is reduced with %, not with a standard distribution, so a seed
        // gives the same image on every platform.
        const int x0 = int(gen() % unsigned(w)), y0 = int(gen() % unsigned(h));
        // Sides run from 4 to 17 pixels; the loops below clip them at the right and lower border.
        const int rw = 4 + int(gen() % 14), rh = 4 + int(gen() % 14);
        const unsigned char v = (unsigned char)(gen() % 256);
        for (int y = y0; y < std::min(h, y0 + rh); ++y)
            for (int x = x0; x < std::min(w, x0 + rw); ++x) im.pixels()[y * im.bufferSize()(0) + x] = v;
    }
    AR::CV::FASTHarris::ImagePyramid p;
    p.setup(levels, 0.5f, true, AR::CV::CamImageId());
    p.setImage(im);
    return p;
}

// A depth image of one value everywhere (16-bit millimetres or float metres).
inline AR::Common::Image::Ptr depthImage(int w, int h, bool isFloat, float value) {
    AR::Common::Image::Ptr d =
        AR::Common::Image::create(AR::Common::Image::Size(w, h), isFloat ? AR::Common::DEPTH_FLOAT : AR::Common::DEPTH_USHORT);
    for (int y = 0; y < h; ++y) {
        // The stride counts bytes, so the row is found on a byte pointer and the pixel size is
        // applied per column.
        unsigned char* row = d->getData() + size_t(y) * d->getStride();
        for (int x = 0; x < w; ++x) {
            if (isFloat) {
                std::memcpy(row + size_t(x) * 4, &value, 4);
            } else {
                // The fraction is cut off, so the value has to be in whole millimetres from 0 to
                // 65535.
                const uint16_t v = uint16_t(value);
                std::memcpy(row + size_t(x) * 2, &v, 2);
            }
        }
    }
    return d;
}

// The value is taken in the unit of the image's own format and is not converted. x and y must lie
// inside the image, as nothing here checks them.
inline void setDepth(AR::Common::Image& d, int x, int y, float value) {
    unsigned char* p = d.getData() + size_t(y) * d.getStride();
    if (d.getFormat() == AR::Common::DEPTH_FLOAT) {
        std::memcpy(p + size_t(x) * 4, &value, 4);
    } else {
        const uint16_t v = uint16_t(value);
        std::memcpy(p + size_t(x) * 2, &v, 2);
    }
}

inline SLAM::ObservedMapPoint observed(unsigned id, const Vec2F& pixel, SLAM::ObservedMapPoint::STATUS status,
                                       float score) {
    SLAM::ObservedMapPoint o;
    o.id = SLAM::MapPointId::UniqueId(id);
    o.pixel = pixel;
    o.status = status;
    o.score = score;
    return o;
}

inline unsigned char at(const AR::CV::Image8& im, int x, int y) { return im.pixels()[y * im.bufferSize()(0) + x]; }

} // namespace DetectorFixture
