// The map cache's slice: which map points of the local map the tracker
// follows next, each with the keyframe view most like the current one.
#include "Tracker3_5/MapCache/MapCache.h"

#include "../SliceSelection.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"

#include <cmath>
#include <cstdint>

namespace VIO {

namespace {

// Cap on the points in one slice. The output array gets twice as many slots, 4000, so a full slice
// still fits when it starts at a window offset of up to 2000.
constexpr uint32_t MAX_SLICE_POINTS = 2000;
// Compared with the cosine between two viewing directions, so a larger cosine means a smaller
// angle and no arccosine is needed.
constexpr float COS_30_DEGREES = 0.8660254f;
constexpr int BORDER_PIXELS = 9;

AR::Math::Vec3F direction(const AR::Math::Vec3F& from, const AR::Math::Vec3F& to) {
    AR::Math::Vec3F d(to[0] - from[0], to[1] - from[1], to[2] - from[2]);
    const float n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return AR::Math::Vec3F(d[0] / n, d[1] / n, d[2] / n);
}

// Works out just the third row of R x + t. The sign tells whether the point lies in front of the
// camera.
float depthIn(const AR::Math::SE3<float>& worldToCamera, const AR::Math::Vec3F& x) {
    const auto& R = worldToCamera.rotation().matrix();
    return R(2, 0) * x[0] + R(2, 1) * x[1] + R(2, 2) * x[2] + worldToCamera.translation()[2];
}

} // namespace

// Walks the local map's ids, picks a view for each point with getBestObservation and packs the
// accepted points into consecutive slots from mSliceWindowOffset on. The number of slots filled
// goes to mSliceCount; the array itself keeps its full size, so its length says nothing about how
// many entries are valid.
void MapCache::populateSliceData(const Map& map, AR::Math::SE3<float> worldToCamera, MapperData* out) {
    mTiming.beginSection(true);
    // The alignment is applied once for each new generation. A later call with the same generation
    // takes the pose as given, since multiplying again would apply the alignment twice.
    if (map.mAlignmentGeneration != mLastSliceMapVersion) {
        worldToCamera = worldToCamera * map.mAlignment;
        mSlicePose = worldToCamera;
        mLastSliceMapVersion = map.mAlignmentGeneration;
    }
    mSliceMapVersion = map.mAlignmentGeneration;
    mSliceMaxEvenMapPointId = 0;
    // Zero doubles as "not taken yet": the first keyframe reached in the loop with a nonzero
    // component sets the value for the whole slice.
    mSliceKeyframeRevision = 0;
    out->mapPointsData.resize(2 * MAX_SLICE_POINTS);

    if (mCalibration.empty()) {
        AR_ASSERT(!mCalibration.empty());
        mSliceCount = 0;
        return;
    }
    const AR::Math::Vec2F imageSize = mCalibration[0u].getIntrinsics().getSize();

    SliceGrid grid(mCamCoordBoundaries, SliceGrid::NegativeInfinity::FirstCell);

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

        // The slot follows the count of accepted points, not the position in the id set. A point
        // rejected further down leaves n as it was, so the next candidate overwrites the
        // half-written slot and no gaps arise.
        const uint32_t i = mSliceWindowOffset + n;
        if (!AR_CHECK(i < out->mapPointsData.size()))
            break;
        MapPointData& mapPt = out->mapPointsData[i];
        if (!extractObservation(mapPt.bestObservation, *keyFrame, *o))
            continue;

        // Asked after the observation has been extracted, so a point without a usable view is not
        // offered to the grid.
        if (!grid.admit(worldToCamera * p->pos3D, n))
            continue;

        // Has to come before level(0) is read below, which needs an image with at least one level.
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
        // Stays 0 when the slice holds no even id.
        if (mapPt.id % 2 == 0 && mapPt.id > mSliceMaxEvenMapPointId)
            mSliceMaxEvenMapPointId = mapPt.id;
        if (++n == MAX_SLICE_POINTS)
            break;
    }
    mSliceCount = n;
    if (n == 0)
        AR_LOG_DEBUG("MapCache::populateSliceData: numMapPointsData size is zero");
}

// Chooses in two stages. Among views within 30 degrees of the current viewing direction, the one
// with the most similar depth wins; if there are none, the view with the smallest angle is taken,
// up to 90 degrees. The result points into p.observations, so it is valid no longer than that
// record. Null means that the point has no usable view.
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
    // Written as a negated comparison so that a NaN depth is rejected along with zero and negative
    // ones.
    if (!(z > 0.f))
        return nullptr;
    if (p.observations.empty())
        return nullptr;
    // These two lists are members reused from call to call, so two threads must not run this
    // method on the same cache.
    mTmpObservations.clear();
    mDepthRatios.clear();

    // The margin scales with the level: 9 pixels at level 0, 18 at level 1, and 4 at level -1,
    // where 9 >> 1 drops the fraction.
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
        // Folded so that it is at least 1 whichever depth is larger: with z = 4, both zk = 2 and
        // zk = 8 give 2. Viewing from half or from double the distance thus counts as equally
        // different.
        const float ratio = zk / z > 1.f ? zk / z : z / zk;
        // Both lists grow together, so an index found in the ratios also selects the observation.
        if (cosine > COS_30_DEGREES) {
            mTmpObservations.push_back(&o);
            mDepthRatios.push_back(ratio);
        }
        // The first usable view is taken whatever its cosine, even a negative one; the test after
        // the loop rejects it if nothing better came.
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
    // The strict comparison keeps the earlier observation when two ratios are equal.
    for (uint32_t i = 1; i < mDepthRatios.size(); ++i)
        if (mDepthRatios[i] < mDepthRatios[closest])
            closest = i;
    return mTmpObservations[closest];
}

bool MapCache::extractObservation(MapObservation& m, const SLAM::Keyframe& k,
                                  const SLAM::MapPoint::Observation& o) const {
    // A keyframe of a camera the rig does not have has no corrector and no observation.
    const AR::CV::RollingShutterCorrector<float>* corrector =
        k.cameraIndex < mRollingShutterCorrectors.size() ? &mRollingShutterCorrectors[k.cameraIndex] : nullptr;
    // The map cache leaves the camera coordinates as the record had them.
    return extractSliceObservation(m, k, o, corrector, "k.cameraIndex < mRollingShutterCorrectors.size()", false);
}

} // namespace VIO
