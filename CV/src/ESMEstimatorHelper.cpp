/*
 * Supplies the numeric steps for aligning a template patch with a target image: warping, image
 * gradients, pixel spans and the matrix exponential that turns a parameter step into a 3 x 3
 * update. A span is a half-open column range [start, end) for one row, and spans link the image
 * steps: a warp returns them, erode shrinks them by a pixel, and gradient works only inside them.
 * For the update, lieAlgebra arranges the parameters in a matrix and exp maps that matrix to a
 * transform.
 */
#include "AR/CV/ESMEstimatorHelper.h"

#include "AR/Common/Logger.h"

#include "rapvis_stereo.h"

#include <algorithm>
#include <cmath>

namespace AR {
namespace CV {
namespace ESMEstimatorHelper {

namespace {

using Math::Matrix33F;
using Math::Vec2I;

void fullSpans(int width, int height, ESMSpanVector& spans) {
    spans.resize(uint32_t(height));
    for (int y = 0; y < height; ++y) spans[y] = Vec2I(0, width);
}

// The rounded coordinate as the warp's border test sees it: (int)(p + 0.5),
// within 2 .. size - 2. Not finite or far away: outside (no conversion of a
// value an int cannot hold).
bool insideWarpWindow(float p, int size) {
    const float r = p + 0.5f;
    // The negated test also rejects NaN. With size 100 it admits p from 1.5 to just below 98.5, so
    // the bilinear read of columns int(p) and int(p) + 1 ends at column 99 at the latest.
    if (!(r >= 2.f && r < 1e9f)) return false;
    return int(r) <= size - 2;
}

} // namespace

// Stores plain neighbour differences without halving them: neighbours 10 and 50 give 40, twice the
// slope per pixel. Pixels outside the spans and on the image border are not written. Failure to
// allocate is only logged, so a caller has to check the size of out.
void gradient(const Image8& image, const ESMSpanVector& spans, ESMGradientImage& out) {
    const int w = image.width(), h = image.height();
    if (!out.allocPixels(image.size())) {
        AR_LOG_ERROR("ESM gradient of a %dx%d image: out of memory", w, h);
        return;
    }
    if (h < 3) return;
    const int is = image.bufferSize()(0), os = out.bufferSize()(0);
    const unsigned char* px = image.pixels();
    ESMGradient* g = out.pixels();
    const int rows = std::min(h - 1, int(spans.size()));
    for (int y = 1; y < rows; ++y) {
        // The clamp keeps x - 1 and x + 1 inside the row, even for a span that covers the full
        // width.
        const int x0 = std::max(spans[y][0], 1), x1 = std::min(spans[y][1], w - 1);
        const unsigned char* row = px + size_t(y) * is;
        for (int x = x0; x < x1; ++x) {
            ESMGradient& d = g[size_t(y) * os + x];
            d[0] = int(row[x + 1]) - int(row[x - 1]);
            d[1] = int(row[x + is]) - int(row[x - is]);
        }
    }
}

ESMGradientImage gradient(const Image8& image, const ESMSpanVector& spans) {
    ESMGradientImage out;
    gradient(image, spans, out);
    return out;
}

ESMGradientImage gradient(const Image8& image) {
    ESMSpanVector spans;
    fullSpans(image.width(), image.height(), spans);
    return gradient(image, spans);
}

// Keeps a pixel only if its left, right, upper and lower neighbours are in the spans too. Three
// rows of [0, 10) leave [1, 9) in the middle row and nothing in the outer two. The output is
// cleared before the input is read, so in and out must be different vectors.
void erode(const ESMSpanVector& in, ESMSpanVector& out) {
    const uint32_t n = in.size();
    out.resize(n);
    for (uint32_t y = 0; y < n; ++y) out[y] = Vec2I(0, 0);
    for (uint32_t y = 1; y + 1 < n; ++y) {
        const int start = std::max(std::max(in[y - 1][0], in[y][0] + 1), in[y + 1][0]);
        const int end = std::min(std::min(in[y - 1][1], in[y][1] - 1), in[y + 1][1]);
        // Crossed limits leave the row at (0, 0), so a span's width is never negative and widths
        // can be summed as pixel counts.
        if (start <= end) out[y] = Vec2I(start, end);
    }
}

ESMSpanVector erode(const ESMSpanVector& spans) {
    ESMSpanVector out;
    erode(spans, out);
    return out;
}

// Walks over the patch and looks up each pixel in the target, so the patch gets no holes. Patch
// coordinates are taken relative to centre before H is applied. Pixels that land outside become
// 128, yet the returned spans still cover the whole patch.
ESMSpanVector transformPerspective(Image8& patch, const Image8& target, const Matrix33F& H,
                                   const Math::Vec2F& centre) {
    const int pw = patch.width(), ph = patch.height(), ps = patch.bufferSize()(0);
    const int tw = target.width(), th = target.height(), ts = target.bufferSize()(0);
    const unsigned char* t = target.pixels();
    for (int y = 0; y < ph; ++y) {
        unsigned char* out = patch.pixels() + size_t(y) * ps;
        const float ys = float(y) - centre[1];
        for (int x = 0; x < pw; ++x) {
            const float xs = float(x) - centre[0];
            const float u = H(0, 0) * xs + H(0, 1) * ys + H(0, 2);
            const float v = H(1, 0) * xs + H(1, 1) * ys + H(1, 2);
            const float w = H(2, 0) * xs + H(2, 1) * ys + H(2, 2);
            // A zero w gives infinity or NaN here, and insideWarpWindow rejects both.
            const float inv = 1.f / w;
            const float px = u * inv, py = v * inv;
            if (!insideWarpWindow(px, tw) || !insideWarpWindow(py, th)) {
                out[x] = 128;
                continue;
            }
            // Both coordinates are at least 1.5 at this point, so the cast rounds down and the
            // fractions lie in 0 to 1.
            const int x0 = int(px), y0 = int(py);
            const float fx = px - float(x0), fy = py - float(y0);
            const unsigned char* p = t + size_t(y0) * ts + x0;
            const float p00 = p[0], p01 = p[1], p10 = p[ts], p11 = p[ts + 1];
            // Blends along x in two rows, then along y: rows 10, 20 and 30, 40 with both fractions
            // 0.5 give 15 and 35, then 25.
            const float top = p00 + fx * (p01 - p00);
            const float bottom = p10 + fx * (p11 - p10);
            const float value = top + fy * (bottom - top);
            out[x] = value != value ? 255 : static_cast<unsigned char>(int(value));
        }
    }
    ESMSpanVector spans;
    fullSpans(pw, ph, spans);
    return spans;
}

ESMSpanVector transformAffine(Image8& patch, const Image8& target, const Matrix33F& H) {
    const int pw = patch.width(), ph = patch.height();
    const Image8& nPatch = patch;
    // half comes from the width alone and serves both axes, so the patch must be square.
    AR_ASSERT(nPatch.width()==nPatch.height());
    const float cx = H(0, 2) / H(2, 2), cy = H(1, 2) / H(2, 2);
    const float half = float(pw) * 0.5f;
    // Offsets of the first and last pixel from the centre: a patch 8 wide runs from -4 to 3, which
    // is eight samples.
    const float corners[4][2] = {{-half, -half}, {half - 1, half - 1}, {-half, half - 1}, {half - 1, -half}};
    bool inside = target.pixels() != nullptr && patch.pixels() != nullptr;
    // An affine map turns the square into a parallelogram, so four corners inside the target
    // rectangle put every sample inside it. The negated comparison makes a NaN coordinate count as
    // outside.
    for (const auto& c : corners) {
        const float x = cx + H(0, 0) * c[0] + H(0, 1) * c[1];
        const float y = cy + H(1, 0) * c[0] + H(1, 1) * c[1];
        if (!(x >= 0.f && x < float(target.width() - 1) && y >= 0.f && y < float(target.height() - 1)))
            inside = false;
    }
    // If a corner lies outside, the patch keeps its old content although full spans are returned.
    // The caller therefore has to fill it beforehand.
    if (inside) {
        const float m[4] = {H(0, 0), H(0, 1), H(1, 0), H(1, 1)};
        rvsTransformAffineu8_v2(target.pixels(), uint32_t(target.width()), uint32_t(target.height()),
                                uint32_t(target.stride()), cx, cy, m, patch.pixels(), uint32_t(pw), uint32_t(ph),
                                uint32_t(patch.stride()));
    }
    ESMSpanVector spans;
    fullSpans(pw, ph, spans);
    return spans;
}

// Clips the segment from a to b, in homogeneous coordinates, to 0 <= x <= limits[0] and 0 <= y <=
// limits[1], and returns the visible part as a range of t in 0 to 1. Testing signed plane
// distances avoids dividing by the third coordinate. With limits of 100, x from -50 to 150 at y =
// 10 and third coordinate 1 gives (0.25, 0.75). A miss gives (0, 0).
Math::Vec2F getBounds(const Math::Vec2F& limits, const Math::Vec3F& a, const Math::Vec3F& b) {
    const float planes[4][3] = {{1, 0, 0}, {-1, 0, limits[0]}, {0, 1, 0}, {0, -1, limits[1]}};
    float t0 = 0.f, t1 = 1.f;
    for (const auto& pl : planes) {
        const float d0 = pl[0] * a[0] + pl[1] * a[1] + pl[2] * a[2];
        const float d1 = pl[0] * b[0] + pl[1] * b[1] + pl[2] * b[2];
        if (d0 <= 0.f && d1 <= 0.f) return Math::Vec2F(0.f, 0.f);
        // Opposite signs mean that the segment crosses this plane, and they also keep d0 - d1 away
        // from zero. A negative start moves the entry point, a positive start the exit point.
        if (d0 * d1 < 0.f) {
            const float t = d0 / (d0 - d1);
            if (d0 < 0.f)
                t0 = std::max(t0, t);
            else
                t1 = std::min(t1, t);
        }
    }
    return t0 <= t1 ? Math::Vec2F(t0, t1) : Math::Vec2F(0.f, 0.f);
}

// Finds for each row the columns that H maps inside the limits. Only the row's two ends are
// transformed, because homogeneous points between them vary linearly. With 101 columns a range of
// (0.25, 0.75) becomes columns 25 to 75, stored as (25, 76).
ESMSpanVector getBounds(const Math::Vec2F& limits, const Math::Vec2I& size, const Matrix33F& H) {
    ESMSpanVector spans;
    spans.resize(uint32_t(std::max(size[1], 0)));
    const float last = float(size[0] - 1);
    for (int y = 0; y < size[1]; ++y) {
        const float fy = float(y);
        const Math::Vec3F a(H(0, 1) * fy + H(0, 2), H(1, 1) * fy + H(1, 2), H(2, 1) * fy + H(2, 2));
        const Math::Vec3F b(H(0, 0) * last + a[0], H(1, 0) * last + a[1], H(2, 0) * last + a[2]);
        const Math::Vec2F t = getBounds(limits, a, b);
        // A row that misses the limits is empty, not the one pixel (0, 1).
        if (t[0] == 0.f && t[1] == 0.f)
            spans[y] = Vec2I(0, 0);
        else
            spans[y] = Vec2I(int(std::ceil(t[0] * last)), int(std::floor(t[1] * last)) + 1);
    }
    return spans;
}

namespace {

// The exponential's steps on plain arrays (row-major 3 x 3): no temporaries
// to clear per term or squaring.
using M9 = float[9];

float maxRowAbsSum9(const float* m) {
    float n = 0.f;
    bool nan = false;
    for (int i = 0; i < 3; ++i) {
        const float s = std::fabs(m[3 * i]) + std::fabs(m[3 * i + 1]) + std::fabs(m[3 * i + 2]);
        // NaN loses every comparison, so without this flag the maximum would silently skip it.
        nan = nan || s != s;
        if (s > n) n = s;
    }
    return nan ? NAN : n;
}

// r must not overlap a or b, because their entries are still read after the first results are
// written.
void multiply9(const float* a, const float* b, float* r) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

// Sums the series I + M + M^2/2! + ... until a term no longer changes the float sum. For a zero
// matrix the first pass stores the identity and the second finds no change.
void taylor9(const float* M, float* S) {
    float T[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, TM[9], change[9], next[9];
    for (int i = 0; i < 9; ++i) S[i] = 0.f;
    for (int k = 1;; ++k) {
        for (int i = 0; i < 9; ++i) {
            next[i] = S[i] + T[i];
            change[i] = next[i] - S[i];
        }
        // Written as a negation so that NaN ends the loop too; S then keeps the last stored sum.
        if (!(maxRowAbsSum9(change) > 0.f)) return;
        for (int i = 0; i < 9; ++i) S[i] = next[i];
        multiply9(T, M, TM);
        // Dividing by k on each pass builds up 1/k! without computing a factorial that could
        // overflow.
        const float invK = 1.f / float(k);
        for (int i = 0; i < 9; ++i) T[i] = TM[i] * invK;
    }
}

} // namespace

Matrix33F exp_taylor(const Matrix33F& M) {
    float S[9];
    taylor9(M.data(), S);
    return Matrix33F(S[0], S[1], S[2], S[3], S[4], S[5], S[6], S[7], S[8]);
}

// Scales M down by 2^s, sums the series for the small matrix and squares the result s times. A
// norm of 5 gives s = 6, so the series sees a norm of about 0.08. On failure it returns false and
// leaves result untouched.
bool exp(const Matrix33F& M, Matrix33F& result) {
    const float n = maxRowAbsSum9(M.data());
    if (!std::isfinite(n)) return false;
    int s = 0;
    // Skips the logarithm of zero; norms up to 1 need no scaling and keep s at 0.
    if (n > 0.f) {
        const float e = std::ceil(std::log(n) * 3.3219280f);
        // 2^s must stay a positive 32-bit integer.
        if (!(e < 31.f)) return false;
        s = e > 0.f ? int(e) : 0;
    }
    const float scale = 1.f / float(1u << s);
    float scaled[9], R[9], tmp[9];
    for (int i = 0; i < 9; ++i) scaled[i] = M.data()[i] * scale;
    taylor9(scaled, R);
    for (int i = 0; i < s; ++i) {
        multiply9(R, R, tmp);
        for (int j = 0; j < 9; ++j) R[j] = tmp[j];
    }
    result = Matrix33F(R[0], R[1], R[2], R[3], R[4], R[5], R[6], R[7], R[8]);
    return true;
}

// The diagonal sums to zero, so the exponential has determinant 1. Entry p[i] belongs to Jacobian
// column i, so this layout has to agree with the one jacobianRow uses.
template <>
Matrix33F lieAlgebra<8>(const float* p) {
    return Matrix33F(p[3] + p[4], p[5] - p[2], p[0], p[2] + p[5], p[3] - p[4], p[1], p[6], p[7], -2.f * p[3]);
}

// Translation in p[0] and p[1], rotation in p[2] and scale in p[3]. The two zeros in the last row
// survive the exponential, so the update has no perspective part.
template <>
Matrix33F lieAlgebra<4>(const float* p) {
    return Matrix33F(p[3], -p[2], p[0], p[2], p[3], p[1], 0.f, 0.f, -2.f * p[3]);
}

} // namespace ESMEstimatorHelper
} // namespace CV
} // namespace AR
