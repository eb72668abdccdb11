// AR::CV::Draw: debug drawing into images (lines with clipping, squares,
// small circles, digits of a 3 x 5 font, numbers and short strings) and
// AR::CV::Color::jet, a five-stop false-colour ramp.
//
// Nothing is ever written outside the image. No state; any thread may draw
// into its own image.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Math/FixedPoint.h"
#include "AR/Math/Rectangle.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace AR {
namespace CV {

// An integer pixel position: x to the right, y down.
using PixelPos = Math::Vec2I;

namespace Color {
// v clamped to 0..1 (NaN counts as 1): red, yellow, green, cyan, blue.
Math::Vec3F jet(float v);
} // namespace Color

class Draw {
public:
    // Cohen-Sutherland: moves the end points onto the rectangle; false when no
    // part of the segment lies inside (the points are then undefined).
    static bool clipLine(const Math::Rectangle<int>& rect, Math::Vec2I& p0, Math::Vec2I& p1) {
        const int64_t ax = p0(0), ay = p0(1), bx = p1(0), by = p1(1);
        int64_t x0 = ax, y0 = ay, x1 = bx, y1 = by;
        int c0 = code(rect, x0, y0), c1 = code(rect, x1, y1);
        // Each pass puts one end on a border; a few passes always settle it.
        for (int pass = 0; pass < 16; ++pass) {
            if (!(c0 | c1)) {
                p0 = Math::Vec2I(int(x0), int(y0));
                p1 = Math::Vec2I(int(x1), int(y1));
                return true;
            }
            if (c0 & c1)
                return false;
            const bool first = c0 != 0;
            const int c = first ? c0 : c1;
            // Intersections from the original ends: rounding does not add up
            // over several borders, so the ends stay within a pixel of the segment.
            int64_t x, y;
            if (c & 4) {
                y = rect.maxY;
                x = along(ax, y - ay, bx - ax, by - ay);
            } else if (c & 1) {
                y = rect.minY;
                x = along(ax, y - ay, bx - ax, by - ay);
            } else if (c & 8) {
                x = rect.maxX;
                y = along(ay, x - ax, by - ay, bx - ax);
            } else {
                x = rect.minX;
                y = along(ay, x - ax, by - ay, bx - ax);
            }
            if (first) {
                x0 = x;
                y0 = y;
                c0 = code(rect, x0, y0);
            } else {
                x1 = x;
                y1 = y;
                c1 = code(rect, x1, y1);
            }
        }
        return false;
    }

    // Sets max(|dx|, |dy|) + 1 pixels stepping in 16.16 fixed point from the
    // pixel centre. Without clipping both ends must lie inside; a line that
    // does not is reported and then clipped all the same.
    template <typename T>
    static void drawLine(Image<T>& nImage, Math::Vec2I nPt0, Math::Vec2I nPt1, const T& value, bool clip) {
        if (nImage.width() <= 0 || nImage.height() <= 0 || !nImage.pixels())
            return;
        if (!clip) {
            auto isInside = [&nImage](const Math::Vec2I& p) {
                return p(0) >= 0 && p(1) >= 0 && p(0) < nImage.width() && p(1) < nImage.height();
            };
            if (!(isInside(nPt0) && isInside(nPt1)))
                Common::logError("nImage.isInside(nPt0) && nImage.isInside(nPt1)", __FILE__, __PRETTY_FUNCTION__,
                                 __LINE__);
        }
        if (!clipLine(Math::Rectangle<int>(0, nImage.width() - 1, 0, nImage.height() - 1), nPt0, nPt1))
            return;
        const int dx = nPt1(0) - nPt0(0), dy = nPt1(1) - nPt0(1);
        const int adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
        const size_t pitch = size_t(nImage.bufferSize()(0));
        T* pixels = nImage.pixels();
        // The running coordinate is 16.16 fixed point held in 64 bits: an image
        // side of 2^15 or more would overflow 32.
        constexpr int64_t kHalf = int64_t(1) << 15;
        if (ady > adx) {
            int64_t x = (int64_t(nPt0(0)) << 16) + kHalf;
            const int64_t step = Math::Conversion::float2fixed32Fast(16, float(dx) / float(ady));
            const int sy = dy < 0 ? -1 : 1;
            pixels[size_t(nPt0(1)) * pitch + size_t(x >> 16)] = value;
            for (int y = nPt0(1); y != nPt1(1);) {
                y += sy;
                x += step;
                pixels[size_t(y) * pitch + size_t(x >> 16)] = value;
            }
        } else {
            int64_t y = (int64_t(nPt0(1)) << 16) + kHalf;
            const int64_t step = adx ? Math::Conversion::float2fixed32Fast(16, float(dy) / float(adx)) : 0;
            const int sx = dx < 0 ? -1 : 1;
            pixels[size_t(y >> 16) * pitch + size_t(nPt0(0))] = value;
            for (int x = nPt0(0); x != nPt1(0);) {
                x += sx;
                y += step;
                pixels[size_t(y >> 16) * pitch + size_t(x)] = value;
            }
        }
    }

    // The outline of a square of side 2 * (side / 2) + 1 around the centre.
    template <typename T>
    static void drawSquare(Image<T>& image, const Math::Vec2I& centre, int side, const T& value) {
        // 64-bit ends, walked only where they cross the image: a centre or
        // side near the int limits neither overflows nor loops for long.
        const int64_t half = side / 2, cx = centre(0), cy = centre(1);
        auto put = [&image, &value](int64_t x, int64_t y) {
            if (x >= 0 && y >= 0 && x < image.width() && y < image.height())
                set(image, int(x), int(y), value);
        };
        for (int64_t y = std::max<int64_t>(cy - half, 0); y <= std::min<int64_t>(cy + half, image.height() - 1); ++y) {
            put(cx - half, y);
            put(cx + half, y);
        }
        for (int64_t x = std::max<int64_t>(cx - half + 1, 0); x <= std::min<int64_t>(cx + half - 1, image.width() - 1);
             ++x) {
            put(x, cy - half);
            put(x, cy + half);
        }
    }

    // A circle outline of radius r; false (nothing drawn) for r <= 0 or a
    // centre closer than r to an edge. Radius 1 is the centre pixel.
    template <typename T>
    static bool drawCircle(Image<T>& image, const Math::Vec2I& centre, int r, const T& value) {
        const int cx = centre(0), cy = centre(1);
        if (r <= 0 || cx < r || cy < r || cx >= image.width() - r || cy >= image.height() - r)
            return false;
        if (r == 1) {
            set(image, cx, cy, value);
            return true;
        }
        static const int smallHeights[4][4] = {{1, 0, 0, 0}, {2, 2, 0, 0}, {3, 3, 2, 0}, {4, 4, 4, 3}};
        const float step = 1.0f / float(r);
        float t = 0.0f;
        for (int k = 0;; ++k) {
            int h;
            if (k == 0) {
                h = r - 1;
            } else {
                t += step;
                if (r <= 5)
                    h = k <= 4 ? smallHeights[r - 2][k - 1] : 0;
                else
                    h = int(float(r) * std::sin(std::acos(t < 1.0f ? t : 1.0f)));
            }
            if (h < k)
                break;
            const int offsets[8][2] = {{k, h}, {-k, h}, {k, -h}, {-k, -h}, {h, k}, {-h, k}, {h, -k}, {-h, -k}};
            for (const auto& o : offsets)
                set(image, cx + o[0], cy + o[1], value);
        }
        return true;
    }

    // A 3 x 5 digit centred at the point; false for digits above 9 and for a
    // glyph that would leave the image.
    template <typename T>
    static bool drawTinyDigit(Image<T>& image, int digit, const Math::Vec2I& centre, const T& value) {
        const int x = centre(0), y = centre(1);
        if (digit < 0 || digit > 9 || x < 1 || y < 2 || x >= image.width() - 1 || y >= image.height() - 2)
            return false;
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col)
                if (kTinyDigits[row][4 * digit + col] == '1')
                    image.pixels()[size_t(y - 2 + row) * image.bufferSize()(0) + size_t(x - 1 + col)] = value;
        return true;
    }

    // Digits right-aligned to the left of the position (the last one centred
    // 4 pixels left of it), as many as fit. A negative number draws nothing.
    template <typename T>
    static void drawNumber(Image<T>& image, int nNumber, const Math::Vec2I& position, const T& value) {
        if (!AR_CHECK(nNumber >= 0) || position(1) < 2)
            return;
        int64_t x = int64_t(position(0)) - 4;
        const int64_t maxGlyphs = (x + 3) / 4;
        int n = nNumber;
        for (int64_t glyphs = 0; glyphs < maxGlyphs && x > 0; ++glyphs, x -= 4) {
            if (!drawTinyDigit(image, n % 10, Math::Vec2I(int(x), position(1)), value))
                break;
            n /= 10;
            if (n == 0)
                break;
        }
    }

    // Characters 4 pixels apart ending 4 pixels left of the position: digits,
    // '-' and '.' in the tiny font, anything else as a small circle.
    template <typename T>
    static void drawString(Image<T>& image, const char* text, const Math::Vec2I& position, const T& value) {
        if (!text)
            return;
        const int y = position(1);
        int64_t at = int64_t(position(0)) - 4 * int64_t(std::strlen(text));
        for (const char* c = text; *c; ++c, at += 4) {
            // No character drawn this far out touches the image.
            if (at < -1 || at > int64_t(image.width()) + 1)
                continue;
            const int x = int(at);
            if (*c >= '0' && *c <= '9') {
                drawTinyDigit(image, *c - '0', Math::Vec2I(x, y), value);
            } else if (*c == '-') {
                drawLine(image, Math::Vec2I(x - 1, y), Math::Vec2I(x + 1, y), value, true);
            } else if (*c == '.') {
                if (x > 0 && x < image.width() - 1 && y > 0 && y < image.height() - 1)
                    set(image, x, y, value);
            } else if (x > 1 && x < image.width() - 2 && y > 1 && y < image.height() - 2) {
                drawCircle(image, Math::Vec2I(x, y), 2, value);
            }
        }
    }

    // One pixel; outside the image nothing is written.
    template <typename T>
    static void set(Image<T>& image, int x, int y, const T& value) {
        if (x >= 0 && y >= 0 && x < image.width() && y < image.height() && image.pixels())
            image.pixels()[size_t(y) * image.bufferSize()(0) + size_t(x)] = value;
    }

private:
    // a + d * n / den, truncated toward zero. Differences of ints need 33 bits
    // each, so for ends far outside the product passes 64 bits.
    static int64_t along(int64_t a, int64_t d, int64_t n, int64_t den) {
        int64_t product;
        if (!__builtin_mul_overflow(d, n, &product))
            return a + product / den;
#ifdef __SIZEOF_INT128__
        return a + int64_t(static_cast<__int128>(d) * n / den);
#else
        return a + int64_t(static_cast<long double>(d) * static_cast<long double>(n) / static_cast<long double>(den));
#endif
    }

    static int code(const Math::Rectangle<int>& rect, int64_t x, int64_t y) {
        int c = 0;
        if (y > rect.maxY)
            c |= 4;
        else if (y < rect.minY)
            c |= 1;
        if (x > rect.maxX)
            c |= 8;
        else if (x < rect.minX)
            c |= 2;
        return c;
    }


    static constexpr const char* kTinyDigits[5] = {
        "111001001110111010101110111011101110111", "101001000010001010101000100000101010101",
        "101001001110011011101110111000101110111", "101001001000001000100010101000101010001",
        "111001001110111000101110111000101110111"};
};

} // namespace CV
} // namespace AR
