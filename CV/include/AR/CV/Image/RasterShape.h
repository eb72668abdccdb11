// Search areas of the 8x8 patch matcher: a shape around an integer centre as
// one span (first, last column, both inclusive, offsets from the centre) per
// row, from row minY down to maxY. The span list always has maxY - minY + 1
// entries. Shapes are immutable after construction (the polygon also after
// setup), so one shape may be rasterised by several threads at once.
#pragma once

#include "AR/Common/Path.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

namespace AR {
namespace CV {

class RasterShape {
public:
    using SpanList = Common::Vector<Math::Vec2I>;

    virtual ~RasterShape() {}
    // (minY, maxY) as row offsets; a shape without rows answers maxY < minY.
    virtual Math::Vec2I getMinMaxY() const = 0;
    // Replaces the spans and sets the smallest first and the largest last column.
    virtual void rasterize(SpanList& spans, int& minX, int& maxX) const = 0;

    // Debug picture of the row outlines, centred in a width x height image;
    // outline pixels falling outside the image are left out.
    static void writeImage(const RasterShape& shape, int width, int height, const Common::Path& path);
};

class RasterCircle : public RasterShape {
public:
    explicit RasterCircle(int radius) : mRadius(radius < 0 ? 0 : radius) {}
    Math::Vec2I getMinMaxY() const override { return Math::Vec2I(-mRadius, mRadius); }
    void rasterize(SpanList& spans, int& minX, int& maxX) const override;

private:
    int mRadius;
};

// The map-point finder's hand-made circles of radius 1 to 5.
class RasterCircleLegacy : public RasterShape {
public:
    explicit RasterCircleLegacy(int radius) : mRadius(radius < 1 ? 1 : (radius > 5 ? 5 : radius)) {}
    Math::Vec2I getMinMaxY() const override { return Math::Vec2I(-mRadius, mRadius); }
    void rasterize(SpanList& spans, int& minX, int& maxX) const override;

private:
    int mRadius;
};

// Exactly height rows (one more above the centre for even heights) and the
// columns -(width/2) .. width/2.
class RasterBox : public RasterShape {
public:
    RasterBox(int width, int height) : mWidth(width < 1 ? 1 : width), mHeight(height < 1 ? 1 : height) {}
    Math::Vec2I getMinMaxY() const override { return Math::Vec2I(-(mHeight / 2), (mHeight + 1) / 2 - 1); }
    void rasterize(SpanList& spans, int& minX, int& maxX) const override;

private:
    int mWidth;
    int mHeight;
};

// Outlines symmetric about the centre, walked from the top point down the
// right-hand side; only the first half is traced, the left side is mirrored.
class RasterSymmetricBase : public RasterShape {
public:
    // Rotates points[0..count-1] to start at the top point (lowest index on
    // ties) into outPoints (count entries) and rounds the ys of the first
    // count/2 + 1 of them into outYs.
    static void assign(const Math::Vec2F* points, unsigned count, Math::Vec2F* outPoints, int* outYs);
    // Spans of the outline; rows an outline that is not monotone in y would
    // address outside the list are not written.
    static void rasterizeFast(const Math::Vec2F* points, unsigned count, const int* ys, SpanList& spans, int& minX,
                              int& maxX);
};

class RasterSymmetricPolygon : public RasterSymmetricBase {
public:
    RasterSymmetricPolygon(const Math::Vec2F* points, unsigned count) { setup(points, count); }
    // Takes the even part of count; fewer than 4 points change nothing.
    void setup(const Math::Vec2F* points, unsigned count);
    Math::Vec2I getMinMaxY() const override;
    void rasterize(SpanList& spans, int& minX, int& maxX) const override;

private:
    Common::Vector<Math::Vec2F> mPoints;
    Common::Vector<int> mPointYs;
};

// The hexagon through a +- b/2, +-b, -a +- b/2 of two half-axes.
class RasterEllipse6 : public RasterSymmetricBase {
public:
    RasterEllipse6(const Math::Vec2F a, const Math::Vec2F b);
    Math::Vec2I getMinMaxY() const override { return Math::Vec2I(mYs[0], mYs[3]); }
    void rasterize(SpanList& spans, int& minX, int& maxX) const override;

private:
    Math::Vec2F mPoints[6];
    int mYs[4];
};

} // namespace CV
} // namespace AR
