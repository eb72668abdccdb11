/*
 * Converts circles, boxes, symmetric polygons and six-point ellipse outlines into spans, one per
 * row, holding the first and last column relative to the centre. Outline shapes first pass through
 * assign, which rotates the points to start at the topmost one and rounds the row numbers.
 * rasterizeFast then walks half of that outline and obtains the other half by point symmetry, so
 * its input must list opposite points count / 2 apart.
 */
#include "AR/CV/Image/RasterShape.h"

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/ImageIO.h"

#include <cmath>

namespace AR {
namespace CV {

namespace {

// roundf rounds halves away from zero, so x and -x give opposite results and mirrored shapes stay
// symmetric.
int roundToInt(float v) { return static_cast<int>(std::roundf(v)); }

void fillSymmetric(RasterShape::SpanList& spans, const int* halfWidths, int rows) {
    spans.resize(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i)
        spans[static_cast<size_t>(i)] = Math::Vec2I(-halfWidths[i], halfWidths[i]);
}

} // namespace

void RasterCircle::rasterize(SpanList& spans, int& minX, int& maxX) const {
    const int r = mRadius;
    spans.resize(static_cast<size_t>(2 * r + 1));
    // Midpoint walk over one octant; y steps down when (k + 0.5, y - 0.5) lies outside.
    int k = 0, y = r, e = 0;
    for (;;) {
        spans[static_cast<size_t>(r - k)] = Math::Vec2I(-y, y);
        spans[static_cast<size_t>(r + k)] = Math::Vec2I(-y, y);
        // e holds k*k + k + y*y - r*r, which makes the midpoint test pure integer arithmetic. For
        // r = 2 the first step leaves y at 2; at k = 1, e becomes 2 and the test gives 1, so the
        // outer rows get half width 1. The half widths are 1, 2, 2, 2, 1.
        e += 2 * k;
        if (2 * e + 1 - 2 * y > 0) {
            spans[static_cast<size_t>(r - y)] = Math::Vec2I(-k, k);
            spans[static_cast<size_t>(r + y)] = Math::Vec2I(-k, k);
            e += 1 - 2 * y;
            --y;
        }
        if (k >= y) break;
        ++k;
    }
    minX = -r;
    maxX = r;
}

// The table covers radii 1 to 5, so mRadius must lie in that range; shorter rows are padded with
// zeros that are not read.
void RasterCircleLegacy::rasterize(SpanList& spans, int& minX, int& maxX) const {
    static const int kHalfWidths[5][11] = {{0, 1, 0},
                                           {0, 1, 2, 1, 0},
                                           {0, 2, 2, 3, 2, 2, 0},
                                           {0, 2, 3, 3, 4, 3, 3, 2, 0},
                                           {0, 3, 4, 4, 4, 5, 4, 4, 4, 3, 0}};
    spans.clear();
    fillSymmetric(spans, kHalfWidths[mRadius - 1], 2 * mRadius + 1);
    minX = -mRadius;
    maxX = mRadius;
}

void RasterBox::rasterize(SpanList& spans, int& minX, int& maxX) const {
    const int half = mWidth / 2;
    spans.assign(static_cast<size_t>(mHeight), Math::Vec2I(-half, half));
    minX = -half;
    maxX = half;
}

// outPoints needs room for count points and outYs for count / 2 + 1 rows. The two point arrays
// must not overlap, since the rotated copy reads points while writing. Of several topmost points
// the first is taken.
void RasterSymmetricBase::assign(const Math::Vec2F* points, unsigned count, Math::Vec2F* outPoints, int* outYs) {
    if (count == 0) return;
    unsigned top = 0;
    for (unsigned i = 1; i < count; ++i)
        if (points[i](1) < points[top](1)) top = i;
    for (unsigned i = 0; i < count; ++i)
        outPoints[i] = points[(top + i) % count];
    for (unsigned k = 0; k <= count / 2; ++k)
        outYs[k] = roundToInt(outPoints[k](1));
}

void RasterSymmetricBase::rasterizeFast(const Math::Vec2F* points, unsigned count, const int* ys, SpanList& spans,
                                        int& minX, int& maxX) {
    const unsigned half = count / 2;
    const int rows = half == 0 ? 0 : ys[half] - ys[0] + 1;
    minX = maxX = 0;
    if (rows <= 0) {
        spans.clear();
        return;
    }
    spans.assign(static_cast<size_t>(rows), Math::Vec2I(0, 0));
    // Row i takes its last column from the right-hand side; the mirrored row
    // rows - 1 - i takes the negated value as its first column.
    auto put = [&](int row, int x) {
        const int mirrored = rows - 1 - row;
        if (row < 0 || row >= rows) return;
        spans[static_cast<size_t>(row)](1) = x;
        spans[static_cast<size_t>(mirrored)](0) = -x;
    };
    int c = 1;
    for (unsigned j = 0; j < half; ++j) {
        const Math::Vec2F& p0 = points[j];
        const Math::Vec2F& p1 = points[j + 1];
        put(c - 1, roundToInt(p0(0)));
        const int d = ys[j + 1] - ys[j];
        if (d > 0) {
            // Columns are interpolated per rounded row. For the diamond (0,-2), (2,0), (0,2),
            // (-2,0) the first edge has d = 2 and s = 1 and fills rows 1 and 2 with columns 1 and
            // 2; the second leads back to 0.
            const float s = (p1(0) - p0(0)) / static_cast<float>(d);
            for (int t = 1; t <= d; ++t)
                put(c + t - 1, roundToInt(p0(0) + s * static_cast<float>(t)));
            c += d;
        }
    }
    maxX = spans[0](1);
    for (int i = 1; i < rows; ++i)
        if (spans[static_cast<size_t>(i)](1) > maxX) maxX = spans[static_cast<size_t>(i)](1);
    minX = -maxX;
}

// An odd last point is dropped. Fewer than four remaining points or a null pointer leave the shape
// as it was, and a shape without points rasterizes to an empty span list.
void RasterSymmetricPolygon::setup(const Math::Vec2F* points, unsigned count) {
    const unsigned n = count & ~1u;
    if (n <= 3 || points == nullptr) return;
    mPoints.resize(n);
    mPointYs.resize(n / 2 + 1);
    assign(points, n, mPoints.data(), mPointYs.data());
}

Math::Vec2I RasterSymmetricPolygon::getMinMaxY() const {
    if (mPointYs.empty()) return Math::Vec2I(0, -1);
    return Math::Vec2I(mPointYs[0], mPointYs[mPointYs.size() - 1]);
}

void RasterSymmetricPolygon::rasterize(SpanList& spans, int& minX, int& maxX) const {
    rasterizeFast(mPoints.data(), static_cast<unsigned>(mPoints.size()), mPointYs.data(), spans, minX, maxX);
}

// Point k + 3 is the negative of point k, as rasterizeFast requires. With a = (4,0) and b = (0,4),
// assign starts at (0,-4) and continues through (4,-2) and (4,2) to (0,4), which is the right-hand
// side.
RasterEllipse6::RasterEllipse6(const Math::Vec2F a, const Math::Vec2F b0) {
    // Walk the outline clockwise on screen whatever the sign of b.
    const Math::Vec2F b = a(0) * b0(1) - a(1) * b0(0) > 0.0f ? b0 : Math::Vec2F(-b0(0), -b0(1));
    const Math::Vec2F hb(0.5f * b(0), 0.5f * b(1));
    const Math::Vec2F outline[6] = {
        Math::Vec2F(a(0) + hb(0), a(1) + hb(1)),   b,
        Math::Vec2F(-a(0) + hb(0), -a(1) + hb(1)), Math::Vec2F(-a(0) - hb(0), -a(1) - hb(1)),
        Math::Vec2F(-b(0), -b(1)),                 Math::Vec2F(a(0) - hb(0), a(1) - hb(1))};
    assign(outline, 6, mPoints, mYs);
}

void RasterEllipse6::rasterize(SpanList& spans, int& minX, int& maxX) const {
    rasterizeFast(mPoints, 6, mYs, spans, minX, maxX);
}

void RasterShape::writeImage(const RasterShape& shape, int width, int height, const Common::Path& path) {
    SpanList spans;
    int minX = 0, maxX = 0;
    shape.rasterize(spans, minX, maxX);
    if (width <= 0 || height <= 0) {
        AR_LOG_ERROR("Raster shape image of %d x %d pixels refused", width, height);
        return;
    }
    Image8 image(Math::Vec2I(width, height), 0, Common::MEMORY_ALIGNMENT_16);
    const int minY = shape.getMinMaxY()(0);
    auto mark = [&](int x, int y) {
        if (x >= 0 && x < width && y >= 0 && y < height) image.atInternal(x, y) = 255;
    };
    // The shape's origin lands on the image centre. Just the two ends of each span are marked, and
    // those outside the image are dropped.
    for (size_t k = 0; k < spans.size(); ++k) {
        const int y = height / 2 + minY + static_cast<int>(k);
        mark(width / 2 + spans[k](1), y);
        mark(width / 2 + spans[k](0), y);
    }
    ImageIO::writePGM(path, image, false);
}

} // namespace CV
} // namespace AR
