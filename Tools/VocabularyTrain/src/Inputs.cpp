/*
 * Produces the training images, and the textures and views that the held-out test uses as well. A
 * texture or view starts from a Draw seeded by its caller, so the order of the draws is part of
 * the result: adding, removing or moving one changes every image after that point of the sequence.
 * A texture is painted by one of four generators and softened once; a view resamples an image
 * through a random homography and then degrades it. Photographs are read, turned grey and fitted
 * to the common size before views are made of them.
 */
#include "VocabularyTrain/VocabularyTrain.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <random>
#include <string>
#include <vector>

namespace VocabularyTrain {

namespace {

using AR::CV::Image8;
using AR::Math::Vec2I;

// Draws without the library's distributions, whose results differ between
// implementations: the same seed gives the same images everywhere.
class Draw {
public:
    explicit Draw(uint32_t seed) : mEngine(seed) {}
    // The engine yields 32 bits, so dividing by 2^32 gives a value from 0 up to but not including
    // 1.
    double unit() { return double(mEngine()) / 4294967296.0; }
    double range(double a, double b) { return a + (b - a) * unit(); }
    // Because unit() stays below 1, b is reached but not passed: integer(3, 28) has 26 outcomes,
    // and a draw of 0.5 gives 3 + 13 = 16. Needs a <= b.
    int integer(int a, int b) { return a + int(unit() * double(b - a + 1)); } // [a, b]
    // Standard normal by the Box-Muller transform.
    double normal() {
        // The lower bound keeps the logarithm finite when unit() returns 0. Each call takes two
        // draws, u before v.
        const double u = std::max(unit(), 1e-12), v = unit();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

private:
    std::mt19937 mEngine;
};

// Adding 0.5 before the cut rounds to nearest: 12.5 becomes 13, 254.7 becomes 255, and -3 becomes
// 0.
inline unsigned char clampByte(double v) { return static_cast<unsigned char>(std::min(255.0, std::max(0.0, v + 0.5))); }

// Rows are stride() bytes apart, which need not equal the width. There is no bounds check, so
// callers clip first.
unsigned char& at(Image8& im, int x, int y) { return im.pixels()[size_t(y) * size_t(im.stride()) + size_t(x)]; }
unsigned char at(const Image8& im, int x, int y) { return im.pixels()[size_t(y) * size_t(im.stride()) + size_t(x)]; }

// A slope of 0.15 changes the grey by 48 from the centre to the side of a 640-pixel row; sums
// outside 0 to 255 are clamped.
void fillGradient(Image8& im, Draw& d) {
    const double a = d.range(40, 215), gx = d.range(-0.15, 0.15), gy = d.range(-0.15, 0.15);
    for (int y = 0; y < im.height(); ++y)
        for (int x = 0; x < im.width(); ++x)
            at(im, x, y) = clampByte(a + gx * (x - im.width() / 2) + gy * (y - im.height() / 2));
}

void blocksAndEllipses(Image8& im, Draw& d) {
    fillGradient(im, d);
    // The count follows the area, so the density is the same at any size: 640x480 gives 170
    // shapes. Later shapes cover earlier ones.
    const int n = im.width() * im.height() / 1800;
    for (int i = 0; i < n; ++i) {
        const int cx = d.integer(0, im.width() - 1), cy = d.integer(0, im.height() - 1);
        const int rx = d.integer(3, 28), ry = d.integer(3, 28);
        const double grey = d.range(0, 255);
        const bool ellipse = d.unit() < 0.4;
        for (int y = std::max(0, cy - ry); y < std::min(im.height(), cy + ry); ++y)
            for (int x = std::max(0, cx - rx); x < std::min(im.width(), cx + rx); ++x) {
                const double u = double(x - cx) / rx, v = double(y - cy) / ry;
                if (!ellipse || u * u + v * v <= 1.0)
                    at(im, x, y) = clampByte(grey);
            }
    }
}

void valueNoise(Image8& im, Draw& d) {
    std::vector<double> sum(size_t(im.width()) * im.height(), 0.0);
    double amplitude = 1.0, total = 0.0;
    for (int octave = 0; octave < 5; ++octave) {
        // The cells are 64, 32, 16, 8 and 4 pixels wide. The two extra grid columns and rows serve
        // the interpolation: at width 70 and cell 64 there are 3 columns, and x = 69 reads columns
        // 1 and 2.
        const int cell = 64 >> octave;
        const int gw = im.width() / cell + 2, gh = im.height() / cell + 2;
        std::vector<double> grid(size_t(gw) * gh);
        for (double& g : grid)
            g = d.unit();
        for (int y = 0; y < im.height(); ++y)
            for (int x = 0; x < im.width(); ++x) {
                const double fx = double(x) / cell, fy = double(y) / cell;
                const int ix = int(fx), iy = int(fy);
                const double ax = fx - ix, ay = fy - iy;
                const double top = grid[size_t(iy) * gw + ix] * (1 - ax) + grid[size_t(iy) * gw + ix + 1] * ax;
                const double bottom =
                    grid[size_t(iy + 1) * gw + ix] * (1 - ax) + grid[size_t(iy + 1) * gw + ix + 1] * ax;
                sum[size_t(y) * im.width() + x] += amplitude * (top * (1 - ay) + bottom * ay);
            }
        total += amplitude;
        amplitude *= d.range(0.45, 0.7);
    }
    // Dividing by the total amplitude brings the sum back to 0 to 1, which is then spread about
    // mid grey: with contrast 2, a value of 0.6 becomes 128 + 2 * 255 * 0.1 = 179.
    const double contrast = d.range(1.5, 3.0);
    for (int y = 0; y < im.height(); ++y)
        for (int x = 0; x < im.width(); ++x)
            at(im, x, y) = clampByte(128.0 + contrast * 255.0 * (sum[size_t(y) * im.width() + x] / total - 0.5));
}

void strokes(Image8& im, Draw& d) {
    fillGradient(im, d);
    const int n = im.width() * im.height() / 2500;
    for (int i = 0; i < n; ++i) {
        double x = d.range(0, im.width()), y = d.range(0, im.height());
        const double angle = d.range(0, 6.283185307179586), length = d.range(10, 80);
        const double width = d.range(1.0, 4.0), grey = d.range(0, 255);
        // Half-pixel steps stamp overlapping discs, so the stroke has no gaps. It may run past the
        // border, hence the test for each pixel.
        for (double t = 0; t < length; t += 0.5) {
            const double px = x + t * std::cos(angle), py = y + t * std::sin(angle);
            for (int oy = -int(width); oy <= int(width); ++oy)
                for (int ox = -int(width); ox <= int(width); ++ox) {
                    const int qx = int(px) + ox, qy = int(py) + oy;
                    if (qx >= 0 && qy >= 0 && qx < im.width() && qy < im.height() && ox * ox + oy * oy <= width * width)
                        at(im, qx, qy) = clampByte(grey);
                }
        }
        (void)x;
        (void)y;
    }
}

void stripesAndChecks(Image8& im, Draw& d) {
    const double angle = d.range(0, 3.14159), period = d.range(6, 30), a = d.range(30, 120), b = d.range(140, 230);
    const bool checks = d.unit() < 0.5;
    const double c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < im.height(); ++y)
        for (int x = 0; x < im.width(); ++x) {
            const double u = (c * x + s * y) / period, v = (-s * x + c * y) / period;
            // floor keeps the stripes alternating across zero: u = -0.3 gives -1 and parity 1, u =
            // 0.3 gives parity 0. Truncation would put both in one stripe of double width.
            int parity = int(std::floor(u)) & 1;
            if (checks)
                parity ^= int(std::floor(v)) & 1;
            at(im, x, y) = clampByte(parity ? a : b);
        }
    // Some blocks on top, so that corners of several kinds meet.
    const int n = im.width() * im.height() / 6000;
    for (int i = 0; i < n; ++i) {
        const int x0 = d.integer(0, im.width() - 1), y0 = d.integer(0, im.height() - 1);
        const int w = d.integer(6, 40), h = d.integer(6, 40);
        const double grey = d.range(0, 255);
        // The corner lies inside the image, so only the right and lower sides need clipping.
        for (int y = y0; y < std::min(im.height(), y0 + h); ++y)
            for (int x = x0; x < std::min(im.width(), x0 + w); ++x)
                at(im, x, y) = clampByte(grey);
    }
}

// One 1-2-1 binomial pass in both directions, borders repeated.
void binomial(Image8& im) {
    // The horizontal sums go to a separate buffer, so the second pass can overwrite the image. The
    // weights of both passes add up to 16; adding 8 rounds the shift, and a white area gives (4080
    // + 8) >> 4 = 255, so no clamp is needed.
    const int w = im.width(), h = im.height();
    std::vector<int> tmp(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            tmp[size_t(y) * w + x] =
                at(im, std::max(0, x - 1), y) + 2 * at(im, x, y) + at(im, std::min(w - 1, x + 1), y);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            at(im, x, y) = static_cast<unsigned char>(
                (tmp[size_t(std::max(0, y - 1)) * w + x] + 2 * tmp[size_t(y) * w + x] +
                 tmp[size_t(std::min(h - 1, y + 1)) * w + x] + 8) >>
                4);
}

// A folder that cannot be opened gives an empty list. Directory order is unspecified, so the names
// are sorted; otherwise the view seeds would fall on different photographs from one machine to
// another.
std::vector<std::string> photographFiles(const std::string& folder) {
    std::vector<std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return files;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
            files.push_back(name);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

// Fits an image into width x height: scaled by a power of two to cover it,
// centre-cropped, sizes kept multiples of 4 for the pyramid.
Image8 fitted(const Image8& source, int width, int height) {
    Image8 out(Vec2I(width, height), static_cast<unsigned char>(128));
    const double scale = std::max(double(source.width()) / width, double(source.height()) / height);
    // The step is the whole part of the larger ratio, at least 1. A 1024x1024 photograph for
    // 640x480 has ratios 1.6 and 2.13, so every second pixel is taken; ox is then -128, and 64
    // columns on each side keep the grey 128.
    const double s = std::max(1.0, std::floor(scale));
    const double ox = (source.width() - s * width) / 2, oy = (source.height() - s * height) / 2;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int sx = int(ox + s * x), sy = int(oy + s * y);
            if (sx >= 0 && sy >= 0 && sx < source.width() && sy < source.height())
                at(out, x, y) = at(source, sx, sy);
        }
    return out;
}

// A grey file as it is; a colour one by its luminance.
bool readGrey(const std::string& file, Image8& grey) {
    const AR::Common::Path path(file.c_str());
    if (AR::CV::ImageIO::readPNG(path, grey, 1))
        return true;
    AR::CV::Image<AR::CV::Pixel24> rgb;
    if (!AR::CV::ImageIO::readRGB24Image(path, rgb, 1) || rgb.width() == 0)
        return false;
    // Reached only when the direct grey read failed. The weights below add up to 1, so white stays
    // 255 and pure red becomes 76.
    grey = Image8(Vec2I(rgb.width(), rgb.height()), static_cast<unsigned char>(0));
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x) {
            const AR::CV::Pixel24& p = rgb.pixels()[size_t(y) * size_t(rgb.bufferSize()(0)) + size_t(x)];
            at(grey, x, y) = clampByte(0.299 * p.c[0] + 0.587 * p.c[1] + 0.114 * p.c[2]);
        }
    return true;
}

} // namespace

Image8 proceduralTexture(int width, int height, uint32_t seed) {
    Image8 im(Vec2I(width, height), static_cast<unsigned char>(128));
    Draw d(seed);
    // The seed picks the generator by its remainder and also starts the draws, so this one number
    // fixes the whole texture at a given size.
    switch (seed % 4) {
    case 0:
        blocksAndEllipses(im, d);
        break;
    case 1:
        valueNoise(im, d);
        break;
    case 2:
        strokes(im, d);
        break;
    default:
        stripesAndChecks(im, d);
        break;
    }
    binomial(im);
    return im;
}

// H receives the mapping, so that a caller can find where a view pixel came from. The later blur,
// noise and contrast do not move pixels, so H holds for the finished view.
Image8 syntheticView(const Image8& source, uint32_t seed, float H[9]) {
    Draw d(seed);
    const int w = source.width(), h = source.height();
    const double angle = d.range(-0.6, 0.6), scale = d.range(0.7, 1.35);
    const double px = d.range(-0.0006, 0.0006), py = d.range(-0.0006, 0.0006);
    const double tx = d.range(-0.06, 0.06) * w, ty = d.range(-0.06, 0.06) * h;
    // view -> source: about the centre, rotate and scale, then the perspective row.
    const double c = std::cos(angle) / scale, s = std::sin(angle) / scale;
    const double cx = w / 2.0, cy = h / 2.0;
    // A = [c -s; s c] applied to (x - cx, y - cy), plus centre and shift.
    double m[9] = {c, -s, cx + tx - c * cx + s * cy, s, c, cy + ty - s * cx - c * cy, px, py, 1.0};
    // This makes z exactly 1 at the centre. At 640x480 the strongest perspective takes z from
    // 0.664 to 1.336 at opposite corners; it is sure to stay positive while width plus height is
    // below about 3333.
    m[8] = 1.0 - px * cx - py * cy; // the perspective row leaves the centre where it is
    for (int k = 0; k < 9; ++k)
        H[k] = float(m[k]);
    Image8 view(Vec2I(w, h), static_cast<unsigned char>(128));
    const double fill = d.range(60, 190);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Each view pixel looks up its place in the source, so the view has no holes, whatever
            // the scale.
            const double zx = m[0] * x + m[1] * y + m[2], zy = m[3] * x + m[4] * y + m[5];
            const double z = m[6] * x + m[7] * y + m[8];
            const double sx = zx / z, sy = zy / z;
            // The interpolation reads one pixel to the right and one below, hence the limits w - 1
            // and h - 1. Written as a negation, the test also catches NaN, for which every
            // comparison is false.
            if (!(sx >= 0 && sy >= 0 && sx < w - 1 && sy < h - 1)) {
                at(view, x, y) = clampByte(fill);
                continue;
            }
            const int ix = int(sx), iy = int(sy);
            const double ax = sx - ix, ay = sy - iy;
            const double top = at(source, ix, iy) * (1 - ax) + at(source, ix + 1, iy) * ax;
            const double bottom = at(source, ix, iy + 1) * (1 - ax) + at(source, ix + 1, iy + 1) * ax;
            at(view, x, y) = clampByte(top * (1 - ay) + bottom * ay);
        }
    for (int b = d.integer(0, 2); b > 0; --b)
        binomial(view);
    // Applied after the blur, so the noise stays independent from pixel to pixel. The gain works
    // about mid grey: a pixel of 168 with gain 1.25 and offset 10 becomes 188 before noise.
    const double sigma = d.range(0.0, 5.0), gain = d.range(0.75, 1.25), offset = d.range(-25, 25);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            at(view, x, y) = clampByte(gain * (at(view, x, y) - 128.0) + 128.0 + offset + sigma * d.normal());
    return view;
}

std::vector<Input> makeInputs(const Options& options) {
    std::vector<Input> inputs;
    // Rounds down to a multiple of 4, so 642 becomes 640.
    const int w = options.width & ~3, h = options.height & ~3;
    // One counter serves all synthetic views, photographs first. Two usable photographs with four
    // views each take 6 seeds, so their presence changes the views of the textures but not the
    // textures themselves.
    uint32_t viewSeed = options.seed * 2654435761u + 17u;
    if (options.viewsPerPhotograph > 0) {
        for (const std::string& file : photographFiles(options.photographFolder)) {
            Image8 photo;
            // A photograph that does not read or is too small is passed over without using up a
            // view seed.
            if (!readGrey(options.photographFolder + "/" + file, photo) || photo.width() < 64 || photo.height() < 64)
                continue;
            Image8 base = fitted(photo, w, h);
            for (int v = 0; v < options.viewsPerPhotograph; ++v) {
                Input in;
                in.name = "photograph " + file + " view " + std::to_string(v);
                float H[9];
                // View 0 is the unchanged image and takes no seed. H is needed only for the call,
                // as the training does not relate the views to each other.
                in.image = v == 0 ? base : syntheticView(base, viewSeed++, H);
                inputs.push_back(std::move(in));
            }
        }
    }
    for (int t = 0; t < options.textures; ++t) {
        const uint32_t textureSeed = options.seed + 1000u * uint32_t(t);
        Image8 texture = proceduralTexture(w, h, textureSeed);
        for (int v = 0; v < options.viewsPerTexture; ++v) {
            Input in;
            in.name = "texture " + std::to_string(textureSeed) + " view " + std::to_string(v);
            float H[9];
            in.image = v == 0 ? texture : syntheticView(texture, viewSeed++, H);
            inputs.push_back(std::move(in));
        }
    }
    return inputs;
}

} // namespace VocabularyTrain
