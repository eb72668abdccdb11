// SLAM::DepthMask: a substitute depth image drawn from the map points a
// keyframe sees, for judging which other points are hidden when no depth
// sensor is at hand. A quarter-resolution float image holds the nearest
// drawn depth (0 where nothing is drawn); a GRID_WIDTH x GRID_HEIGHT grid of
// cells keeps each cell's depth range, a threshold from it, how many points
// were drawn into it (at most MAX_ITEMS_PER_CELL, further ones only where
// they are nearer) and how many were sent to verification.
//
// One owner and thread (the keypoint detector that holds it).
#pragma once

#include "SLAM/ObservedMapPoint.h"
#include "SLAM/SourceMapPointSet.h"
#include "SLAM/Types.h"

#include "AR/CV/Image/Image.h"
#include "AR/CV/InterestPointFilter.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cstring>

namespace SLAM {

template <int GRID_WIDTH_, int GRID_HEIGHT_, int MAX_ITEMS_PER_CELL_>
class DepthMask {
public:
    static constexpr int GRID_WIDTH = GRID_WIDTH_;
    static constexpr int GRID_HEIGHT = GRID_HEIGHT_;
    static constexpr int MAX_ITEMS_PER_CELL = MAX_ITEMS_PER_CELL_;

    struct Cell {
        float minDepth;
        float maxDepth;
        float threshold;
    };

    DepthMask() { clear(); }

    // Quarter-resolution mask of the image size, then cleared. A size that is
    // not positive gives an empty mask whose cell scale maps nothing.
    void setSize(const AR::Math::Vec2I& size) {
        mSize = size;
        const bool valid = size[0] > 0 && size[1] > 0;
        mask.allocPixels(valid ? AR::Math::Vec2I(size[0] >> 2, size[1] >> 2) : AR::Math::Vec2I(0, 0));
        mCellScale = valid ? AR::Math::Vec2F(float(GRID_WIDTH) / float(size[0]), float(GRID_HEIGHT) / float(size[1]))
                           : AR::Math::Vec2F(0.f, 0.f);
        clear();
    }

    void clear() {
        for (int y = 0; y < mask.height(); ++y)
            std::fill(mask.pixels() + size_t(y) * mask.bufferSize()(0),
                      mask.pixels() + size_t(y) * mask.bufferSize()(0) + mask.width(), 0.f);
        std::memset(mCellCount, 0, sizeof mCellCount);
        std::memset(mVerifyCount, 0, sizeof mVerifyCount);
        for (auto& column : mCells)
            for (Cell& c : column) c = Cell{1e37f, 0.f, 0.f};
    }

    // The grid cell of an image position (clamped into the grid).
    void cellOf(const AR::Math::Vec2F& pos, int& cx, int& cy) const {
        cx = std::min(std::max(int(pos[0] * mCellScale[0]), 0), GRID_WIDTH - 1);
        cy = std::min(std::max(int(pos[1] * mCellScale[1]), 0), GRID_HEIGHT - 1);
    }

    // The footprint of a mark: depth into empty pixels, the nearer depth elsewhere.
    bool drawToMask(const AR::Math::Vec2I& p, float depth) {
        return AR::CV::forEachMarkPixel(mask.width(), mask.height(), p, [&](int x, int y) {
            float& d = mask.pixels()[size_t(y) * mask.bufferSize()(0) + x];
            d = d == 0.f ? depth : std::min(d, depth);
        });
    }

    // The depths of the inlier map points of the observed points, and (with
    // includeUntested) of the untested positions' map points, inside the
    // image border 5 .. size - 5 of the camera.
    void build(const SourceMapPointSet& pointSet, const Pose& pose, const ObservedMapPointVector& observed,
               const AR::CV::Camera<float>& camera, const Vec2FVector& untested, const MapPointUniqueIdVector& ids,
               bool includeUntested) {
        const AR::Math::Vec2F size = camera.getSize();
        auto inside = [&](const AR::Math::Vec2F& p) {
            return p[0] >= 5.f && p[0] <= size[0] - 5.f && p[1] >= 5.f && p[1] <= size[1] - 5.f;
        };
        for (const ObservedMapPoint& o : observed) {
            if (!inside(o.pixel)) continue;
            const SourceMapPoint* mp = pointSet.getMapPoint(MapPointId(o.id));
            if (!mp || !mp->getIsValid()) continue;
            add(pose, *mp, o.pixel);
        }
        if (!includeUntested) return;
        const uint32_t n = std::min(untested.size(), ids.size());
        for (uint32_t i = 0; i < n; ++i) {
            if (!inside(untested[i])) continue;
            const SourceMapPoint* mp = pointSet.getMapPoint(MapPointId(ids[i]));
            if (!mp) continue;
            add(pose, *mp, untested[i]);
        }
    }

    // Every cell's threshold: a tenth of its depth range.
    void computeThresholds() {
        for (auto& column : mCells)
            for (Cell& c : column) c.threshold = (c.maxDepth - c.minDepth) / 10.f;
    }

    float depthAt(const AR::Math::Vec2I& p) const { return mask.pixels()[size_t(p[1]) * mask.bufferSize()(0) + p[0]]; }
    const AR::Math::Vec2I& getSize() const { return mSize; }

    int mCellCount[GRID_WIDTH_][GRID_HEIGHT_];
    Cell mCells[GRID_WIDTH_][GRID_HEIGHT_];
    int mVerifyCount[GRID_WIDTH_][GRID_HEIGHT_];
    AR::Math::Vec2I mSize{0, 0};
    AR::Math::Vec2F mCellScale{0.f, 0.f};
    AR::CV::Image<float> mask;

private:
    void add(const Pose& pose, const SourceMapPoint& mp, const AR::Math::Vec2F& pixel) {
        const AR::Math::Matrix33F& R = pose.rotation().matrix();
        const AR::Math::Vec3F& X = mp.getPosition();
        const float z = R(2, 0) * X[0] + R(2, 1) * X[1] + R(2, 2) * X[2] + pose.translation()[2];
        int cx, cy;
        cellOf(pixel, cx, cy);
        const AR::Math::Vec2I p(int(pixel[0]) >> 2, int(pixel[1]) >> 2);
        const bool inMask = p[0] >= 0 && p[1] >= 0 && p[0] < mask.width() && p[1] < mask.height();
        if (mCellCount[cx][cy] >= MAX_ITEMS_PER_CELL && !(inMask && z < depthAt(p))) return;
        if (drawToMask(p, z)) {
            Cell& c = mCells[cx][cy];
            c.minDepth = std::min(c.minDepth, z);
            c.maxDepth = std::max(c.maxDepth, z);
        }
        ++mCellCount[cx][cy];
    }
};

} // namespace SLAM
