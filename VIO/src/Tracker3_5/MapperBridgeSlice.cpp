// VIO::MapperBridge: the slice of the map the tracker tracks. At most 2000
// points that camera 0 sees well from the tracker's pose, each with its best
// keyframe observation; past 1500 points a coarse grid over the view keeps
// the rest spread over the image.
#include "Tracker3_5/MapperBridge.h"

#include "VIO/VIOMapping.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace VIO {

namespace {

// Larger than any row or column number, so the ordinary bounds test on the grid rejects it without
// a special case.
constexpr uint32_t OUTSIDE_GRID = std::numeric_limits<uint32_t>::max();

// A cell coordinate: negative values clamp to 0, NaN and infinity fall outside.
uint32_t cellOf(float coordinate) {
    // Tested before the conversion below, because turning NaN or infinity into an unsigned integer
    // is undefined.
    if (!std::isfinite(coordinate))
        return OUTSIDE_GRID;
    const float f = std::floor(coordinate);
    // So -3.2 and 0.9 both give cell 0, while 4.7 gives cell 4.
    if (f <= 0.0f)
        return 0;
    // As a float the limit rounds up to 2^32, so each value that passes below it fits into 32
    // bits.
    return f >= float(OUTSIDE_GRID) ? OUTSIDE_GRID : uint32_t(f);
}

} // namespace

// Builds into the half at mapPointsDataOffset and publishes it by storing the count at the end.
// The caller must have the map checked out and have seen a count of 0. The pose is taken by value
// because a loop-closure change adjusts it locally.
void MapperBridge::populateSliceData(const SLAM::Map& map, SE3Pose pose, MapperData& mapperData) {
    mTiming.beginSection(true);
    MapperDataStatus& status = mMapperDataStatus;
    VIOMappingTemporaries& tmp = mVIOMappingTemporaries;

    const uint32_t lcRevision = map.mapInfo.lcRev;
    if (lcRevision != mLastLCRevision) {
        AR_LOG_DEBUG("Detected change in LC revision in MapperBridge populateSliceData. new LCrevision = %d ",
                     int(lcRevision));
        // On a new loop-closure revision the tracker's pose is still in the old map coordinates;
        // applying the inverse transform first lets the point selection below work in the
        // corrected ones. Later slices of the same revision use the pose as given.
        const SE3Pose alignment = map.mapInfo.lcTransform.inverse();
        pose = pose * alignment;
        status.slicePose = pose;
        status.alignmentPose = alignment;
    }
    mLastLCRevision = lcRevision;
    status.lcRevision = lcRevision;

    // Only grows the array once: the tracker may be reading the other half.
    if (mapperData.mapPointsData.size() != MapperData::MAX_MAP_POINTS)
        mapperData.mapPointsData.resize(MapperData::MAX_MAP_POINTS);
    status.maxEvenId = 0;
    status.mapComponentId = 0;
    uint8_t grid[SLICE_GRID_ROWS][SLICE_GRID_COLUMNS] = {};
    const float left = mCameraBoundaries.minX, right = mCameraBoundaries.maxX;
    const float top = mCameraBoundaries.minY, bottom = mCameraBoundaries.maxY;
    // The half unit widens the view by 0.25 on each side. For bounds of -1 and 1, x/z = -1.25 maps
    // to column 0, 0 maps to the middle, and 1.25 maps just past the last column.
    const float sx = float(SLICE_GRID_COLUMNS) / (right + 0.5f - left);
    const float sy = float(SLICE_GRID_ROWS) / (bottom + 0.5f - top);
    tmp.sliceIdSet.clear();

    if (mCalibration.size() == 0)
        AR_REPORT("index<current_size");
    const AR::Math::Vec2F imageSize =
        mCalibration.size() > 0 ? mCalibration[0u].getIntrinsics().getSize() : AR::Math::Vec2F(0.0f, 0.0f);
    const uint32_t offset = uint32_t(status.mapPointsDataOffset);
    uint32_t n = 0;
    for (const SLAM::MapPoint& mp : map.mapPoints) {
        if (mCalibration.size() == 0)
            break;
        const SLAM::MapPoint::Observation* best = mMapPointManager.getBestObservation(mp, map, pose, 0, imageSize);
        // Points without a usable observation from this pose are left out and take no slot.
        if (!best)
            continue;
        const SLAM::Keyframe* keyFrame = map.getKeyframe(best->keyframeId);
        if (!keyFrame)
            continue;
        if (!keyFrame->cameraImage) {
            AR_REPORT("keyFrame->getCameraImage()");
            continue;
        }
        if (keyFrame->cameraImage->numLevels() == 0) {
            AR_REPORT("index<current_size");
            continue;
        }
        // The component comes from the first point whose keyframe has an image; later points do
        // not change it.
        if (status.mapComponentId == 0)
            status.mapComponentId = keyFrame->mapComponent;
        // The slot is taken only when n is incremented at the end. A point rejected after this
        // line leaves partial data behind, which the next accepted point overwrites.
        MapPointData& mapPt = mapperData.mapPointsData[offset + n];
        if (!extractObservation(mapPt.bestObservation, *keyFrame, *best))
            continue;

        const AR::Math::Vec3F p = pose * mp.position;
        const uint32_t column = cellOf((p[0] / p[2] + 0.25f - left) * sx);
        const uint32_t row = cellOf((p[1] / p[2] + 0.25f - top) * sy);
        if (column < uint32_t(SLICE_GRID_COLUMNS) && row < uint32_t(SLICE_GRID_ROWS)) {
            uint8_t& cell = grid[row][column];
            // Early points are accepted even in crowded cells but are still counted, so once the
            // unlimited number is reached, cells that are already full take no more.
            if (n >= SLICE_UNLIMITED_POINTS && cell >= SLICE_POINTS_PER_CELL)
                continue;
            ++cell;
        } else if (n > SLICE_UNLIMITED_POINTS) {
            continue;
        }

        mapPt.bestObservation.frameId =
            FrameId(keyFrame->cameraImage->level(0).getDataTimestamp(), int32_t(keyFrame->cameraIndex));
        mapPt.id = mp.uniqueId.get();
        mapPt.pos3D = mp.position;
        mapPt.numBundleAdjustedObservations = mp.getNumBundleAdjustedObservations();
        mapPt.normal = mp.patchNormal;
        mapPt.hasNormal = mp.hasNormal;
        mapPt.observationRevision = mp.observationRevision;
        mapPt.positionRevision = mp.positionRevision;
        mapPt.observations.clear();
        for (const SLAM::MapPoint::Observation& o : mp.observations)
            mapPt.observations.push_back(o);
        tmp.sliceIdSet.insert(int32_t(mapPt.id));
        AR_ASSERT(AR::Math::isGoodVector(mapPt.pos3D));
        // Only even ids count: 4, 9 and 6 give 6.
        if ((mapPt.id & 1u) == 0 && int32_t(mapPt.id) > int32_t(status.maxEvenId))
            status.maxEvenId = mapPt.id;
        // Commits the slot and stops at a full half, since one more point would run into the half
        // the tracker may be reading.
        if (++n == SLICE_HALF)
            break;
    }

    tmp.sliceKeyframes.clear();
    for (const SLAM::Keyframe& keyframe : map.keyframes)
        tmp.sliceKeyframes.push_back(keyframe);

    mKPI.tPopulateSliceFeatures = mTiming.getDurationMilliseconds(true);
    AR_LOG_DEBUG("Populated new SliceFeature set from map: rev %u gba %u latest KF id %u #kfs %d #slicefeatures %zu",
                 unsigned(map.mapInfo.rev), unsigned(map.mapInfo.gbaRev), unsigned(std::max(VIOMapping::newestKeyframeId(map), 0)),
                 int(map.keyframes.size()), size_t(n));
    // Last: the count publishes the slice to the frame thread.
    status.mapPointsDataSize.store(n, std::memory_order_release);
}

// Fills the image, both pixel forms and the two poses. When it returns false the observation may
// be partly written, so the caller has to skip it.
bool MapperBridge::extractObservation(MapObservation& observation, const SLAM::Keyframe& keyframe,
                                      const SLAM::MapPoint::Observation& mapPointObservation) const {
    if (!keyframe.cameraImage)
        return false;
    observation.image = keyframe.cameraImage;
    observation.pixel = mapPointObservation.location;
    observation.camCoords = mapPointObservation.undistortedLocation;
    if (keyframe.cameraIndex >= mCalibration.size()) {
        AR_REPORT("index<current_size");
        return false;
    }
    const AR::CV::RollingShutterCorrector<float>& rs = mCalibration[keyframe.cameraIndex].getRSCorrector();
    if (!rs.rsCorrectionEnable) {
        // Without row correction one pose holds for the whole image, so the keyframe's stored pair
        // is used directly.
        observation.worldToCamera = keyframe.pose;
        observation.cameraToWorld = keyframe.inversePose;
        return true;
    }
    // The keyframe's poses hold at the reference row; the observation's row moved on.
    const SE3Pose delta = rs.getRSTransform(mapPointObservation.location[1], false, keyframe.velocity);
    observation.cameraToWorld = keyframe.inversePose * delta;
    // Inverted from the corrected pose and not taken from the keyframe, so that the two directions
    // stay exact opposites.
    observation.worldToCamera = observation.cameraToWorld.inverse();
    return true;
}

} // namespace VIO
