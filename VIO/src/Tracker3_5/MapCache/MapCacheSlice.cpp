// The map cache's slice: which map points of the local map the tracker
// follows next, each with the keyframe view most like the current one.
#include "Tracker3_5/MapCache/MapCache.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace VIO {

namespace {

constexpr uint32_t MAX_SLICE_POINTS = 2000;
// Up to this many points are taken wherever they fall; beyond it a grid cell
// takes no more than MAX_PER_CELL, so the slice spreads over the view.
constexpr uint32_t FREE_SLICE_POINTS = 1500;
constexpr uint32_t MAX_PER_CELL = 10;
constexpr uint32_t GRID_COLUMNS = 16;
constexpr uint32_t GRID_ROWS = 12;
constexpr float GRID_MARGIN = 0.25f;
constexpr float COS_30_DEGREES = 0.8660254f;
constexpr int BORDER_PIXELS = 9;

// A float cell coordinate as an unsigned index: below 0 saturates to 0, NaN
// and overflow to the largest value (so both fall outside the grid).
uint32_t toCell(float v) {
    if (std::isnan(v))
        return std::numeric_limits<uint32_t>::max();
    if (v <= 0.f)
        return 0;
    if (v >= 4294967296.f)
        return std::numeric_limits<uint32_t>::max();
    return uint32_t(v);
}

AR::Math::Vec3F direction(const AR::Math::Vec3F& from, const AR::Math::Vec3F& to) {
    AR::Math::Vec3F d(to[0] - from[0], to[1] - from[1], to[2] - from[2]);
    const float n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return AR::Math::Vec3F(d[0] / n, d[1] / n, d[2] / n);
}

float depthIn(const AR::Math::SE3<float>& worldToCamera, const AR::Math::Vec3F& x) {
    const auto& R = worldToCamera.rotation().matrix();
    return R(2, 0) * x[0] + R(2, 1) * x[1] + R(2, 2) * x[2] + worldToCamera.translation()[2];
}

} // namespace

void MapCache::populateSliceData(const Map& map, AR::Math::SE3<float> worldToCamera, MapperData* out) {
    mTiming.beginSection(true);
    if (map.mAlignmentGeneration != mLastSliceMapVersion) {
        worldToCamera = worldToCamera * map.mAlignment;
        mSlicePose = worldToCamera;
        mLastSliceMapVersion = map.mAlignmentGeneration;
    }
    mSliceMapVersion = map.mAlignmentGeneration;
    mSliceMaxEvenMapPointId = 0;
    mSliceKeyframeRevision = 0;
    out->mapPointsData.resize(2 * MAX_SLICE_POINTS);

    if (mCalibration.empty()) {
        AR_ASSERT(!mCalibration.empty());
        mSliceCount = 0;
        return;
    }
    const AR::Math::Vec2F imageSize = mCalibration[0u].getIntrinsics().getSize();

    std::array<uint8_t, GRID_COLUMNS * GRID_ROWS> grid{};
    const AR::Math::Rectangle<float>& b = mCamCoordBoundaries;
    const float sx = float(GRID_COLUMNS) / (b.maxX + 2.f * GRID_MARGIN - b.minX);
    const float sy = float(GRID_ROWS) / (b.maxY + 2.f * GRID_MARGIN - b.minY);
    const auto& R = worldToCamera.rotation().matrix();
    const auto& t = worldToCamera.translation();

    uint32_t n = 0;
    for (const auto sliceId : map.mIdSet) {
        const MapPointData* p = map.getMapPointData(uint32_t(sliceId));
        if (!p)
            continue;
        const SLAM::MapPoint::Observation* o =
            getBestObservation(*p, map, worldToCamera, 0, imageSize[0], imageSize[1]);
        if (!o)
            continue;
        const SLAM::Keyframe* keyFrame = map.getKeyframe(o->keyframeId);
        if (!keyFrame)
            continue;
        if (!keyFrame->cameraImage)
            AR_REPORT("keyFrame->getCameraImage()");
        if (mSliceKeyframeRevision == 0)
            mSliceKeyframeRevision = keyFrame->mapComponent;

        const uint32_t i = mSliceWindowOffset + n;
        if (!AR_CHECK(i < out->mapPointsData.size()))
            break;
        MapPointData& mapPt = out->mapPointsData[i];
        if (!extractObservation(mapPt.bestObservation, *keyFrame, *o))
            continue;

        const AR::Math::Vec3F& x = p->pos3D;
        const float qx = R(0, 0) * x[0] + R(0, 1) * x[1] + R(0, 2) * x[2] + t[0];
        const float qy = R(1, 0) * x[0] + R(1, 1) * x[1] + R(1, 2) * x[2] + t[1];
        const float qz = R(2, 0) * x[0] + R(2, 1) * x[1] + R(2, 2) * x[2] + t[2];
        const float u = qx / qz, v = qy / qz;
        const uint32_t c = toCell(std::floor(sx * (u + GRID_MARGIN - b.minX)));
        const uint32_t r = toCell(std::floor(sy * (v + GRID_MARGIN - b.minY)));
        if (c < GRID_COLUMNS && r < GRID_ROWS) {
            uint8_t& cell = grid[r * GRID_COLUMNS + c];
            if (n >= FREE_SLICE_POINTS && cell >= MAX_PER_CELL)
                continue;
            ++cell;
        } else if (n > FREE_SLICE_POINTS) {
            continue;
        }

        if (!AR_CHECK(keyFrame->cameraImage && keyFrame->cameraImage->numLevels() > 0))
            continue;
        mapPt.bestObservation.frameId =
            FrameId(keyFrame->cameraImage->level(0).getDataTimestamp(), int32_t(keyFrame->cameraIndex));
        mapPt.id = p->id;
        mapPt.pos3D = p->pos3D;
        mapPt.normal = p->normal;
        mapPt.hasNormal = p->hasNormal;
        mapPt.numBundleAdjustedObservations = p->numBundleAdjustedObservations;
        mapPt.observationRevision = p->observationRevision;
        mapPt.positionRevision = p->positionRevision;
        AR_ASSERT(AR::Math::isGoodVector(mapPt.pos3D));
        if (mapPt.id % 2 == 0 && mapPt.id > mSliceMaxEvenMapPointId)
            mSliceMaxEvenMapPointId = mapPt.id;
        if (++n == MAX_SLICE_POINTS)
            break;
    }
    mSliceCount = n;
    if (n == 0)
        AR_LOG_DEBUG("MapCache::populateSliceData: numMapPointsData size is zero");
}

const SLAM::MapPoint::Observation* MapCache::getBestObservation(const MapPointData& p, const Map& map,
                                                                const AR::Math::SE3<float>& worldToCamera,
                                                                int level, float width, float height) {
    const AR::Math::Vec3F& X = p.pos3D;
    const auto& R = worldToCamera.rotation().matrix();
    const auto& t = worldToCamera.translation();
    // Camera centre -R^T t.
    const AR::Math::Vec3F centre(-(R(0, 0) * t[0] + R(1, 0) * t[1] + R(2, 0) * t[2]),
                                 -(R(0, 1) * t[0] + R(1, 1) * t[1] + R(2, 1) * t[2]),
                                 -(R(0, 2) * t[0] + R(1, 2) * t[1] + R(2, 2) * t[2]));
    const AR::Math::Vec3F e = direction(X, centre);
    const float z = depthIn(worldToCamera, X);
    if (!(z > 0.f))
        return nullptr;
    if (p.observations.empty())
        return nullptr;
    mTmpObservations.clear();
    mDepthRatios.clear();

    const float border = float(level >= 0 ? BORDER_PIXELS << level : BORDER_PIXELS >> -level);
    bool anyInside = false;
    const SLAM::MapPoint::Observation* best = nullptr;
    float bestCos = 0.f;
    for (const SLAM::MapPoint::Observation& o : p.observations) {
        const SLAM::Keyframe* k = map.getKeyframe(o.keyframeId);
        if (!k || !k->cameraImage)
            continue;
        const float ox = o.location[0], oy = o.location[1];
        if (!(border <= ox && ox <= width - border && border <= oy && oy <= height - border))
            continue;
        anyInside = true;
        const float zk = depthIn(k->pose, X);
        if (!(zk > 0.f))
            continue;
        const AR::Math::Vec3F ek = direction(X, k->inversePose.translation());
        const float cosine = e[0] * ek[0] + e[1] * ek[1] + e[2] * ek[2];
        const float ratio = zk / z > 1.f ? zk / z : z / zk;
        if (cosine > COS_30_DEGREES) {
            mTmpObservations.push_back(&o);
            mDepthRatios.push_back(ratio);
        }
        if (!best || cosine > bestCos) {
            best = &o;
            bestCos = cosine;
        }
    }
    if (!anyInside || !best || bestCos < 0.f)
        return nullptr;
    if (mTmpObservations.empty())
        return best;
    if (mTmpObservations.size() != mDepthRatios.size()) {
        AR_REPORT("tmpObservations.size() == depthRatios.size()");
        return best;
    }
    uint32_t closest = 0;
    for (uint32_t i = 1; i < mDepthRatios.size(); ++i)
        if (mDepthRatios[i] < mDepthRatios[closest])
            closest = i;
    return mTmpObservations[closest];
}

bool MapCache::extractObservation(MapObservation& m, const SLAM::Keyframe& k,
                                  const SLAM::MapPoint::Observation& o) const {
    if (!k.cameraImage)
        return false;
    // A keyframe of a camera the rig does not have: no corrector, no observation.
    if (k.cameraIndex >= mRollingShutterCorrectors.size()) {
        AR_ASSERT(k.cameraIndex < mRollingShutterCorrectors.size());
        return false;
    }
    m.image = k.cameraImage;
    m.pixel = AR::Math::Vec2F(o.location[0], o.location[1]);
    const AR::CV::RollingShutterCorrector<float>& corrector = mRollingShutterCorrectors[k.cameraIndex];
    if (!corrector.rsCorrectionEnable) {
        m.worldToCamera = k.pose;
        m.cameraToWorld = k.inversePose;
        return true;
    }
    // The keyframe pose holds at the reference row; move it to the row read out.
    m.cameraToWorld = k.inversePose * corrector.getRSTransform(o.location[1], false, k.velocity);
    m.worldToCamera = m.cameraToWorld.inverse();
    return true;
}

} // namespace VIO
