/*
 * Keeps tracking statistics per map point and answers questions based on them. updateMappointStats
 * feeds the counters after each tracking attempt; shallMakeOutlier and newMapPointTrackability
 * judge a point from them. Entries are keyed by the point's unique id, appear on first use and go
 * away through releaseGonePoints or clear. Independently of the counters, checkIfNewMapPoint tests
 * whether a filter feature can become a map point, and getBestObservation picks the stored view of
 * a point that best matches the current camera.
 */
#include "VIO/MapPointManager.h"

#include "VIO/IVIOMapping.h"

#include "Common/VIO/Results.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"

#include <cmath>
#include <string>

namespace VIO {

namespace {

using Vec3F = AR::Math::Vec3F;

// Inverts the pose for the origin only: the centre is minus the transposed rotation times the
// translation. With no rotation and a translation of (0, 0, -5) the camera sits at (0, 0, 5).
Vec3F cameraCentre(const AR::Math::SE3<float>& worldToCamera) {
    const AR::Math::Matrix33F& R = worldToCamera.rotation().matrix();
    const Vec3F& t = worldToCamera.translation();
    return Vec3F(-(R(0, 0) * t[0] + R(1, 0) * t[1] + R(2, 0) * t[2]),
                 -(R(0, 1) * t[0] + R(1, 1) * t[1] + R(2, 1) * t[2]),
                 -(R(0, 2) * t[0] + R(1, 2) * t[1] + R(2, 2) * t[2]));
}

// Computes just the third coordinate of the transformed point; zero or less means it is not in
// front of the camera.
float depthIn(const AR::Math::SE3<float>& worldToCamera, const Vec3F& p) {
    const AR::Math::Matrix33F& R = worldToCamera.rotation().matrix();
    return R(2, 0) * p[0] + R(2, 1) * p[1] + R(2, 2) * p[2] + worldToCamera.translation()[2];
}

Vec3F unitFromTo(const Vec3F& from, const Vec3F& to) {
    const Vec3F d(to[0] - from[0], to[1] - from[1], to[2] - from[2]);
    const float n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Coinciding points give the zero vector rather than NaN, so a dot product with it is 0.
    return n > 0.0f ? Vec3F(d[0] / n, d[1] / n, d[2] / n) : d;
}

} // namespace

MapPointManager::MapPointTemporaries::MapPointTemporaries() : scratchBlock(new unsigned char[SCRATCH_BLOCK_BYTES]) {}

MapPointManager::MapPointStatistic& MapPointManager::getMapPointStatistic(const SLAM::MapPoint* mapPoint) {
    if (!AR_CHECK(mapPoint != nullptr)) {
        // Belongs to no point; handed out fresh so a bad caller changes nothing.
        thread_local MapPointStatistic spare;
        spare = MapPointStatistic();
        return spare;
    }
    const unsigned int id = mapPoint->getUniqueId().get();
    auto it = mStatistics.find(id);
    if (it != mStatistics.end())
        return it->second;
    MapPointStatistic fresh;
    // A point that has not been tracked yet counts from its creation instead of from frame 0.
    fresh.lastTrackedFrame = mapPoint->getCreationFrameIndex();
    return mStatistics.insert(std::make_pair(id, fresh)).first->second;
}

// Drops the statistics of points that have left the set. The ids are collected first and erased
// afterwards, so the map is not changed while it is being searched.
void MapPointManager::releaseGonePoints(const SLAM::SourceMapPointSet& points) {
    if (!points.pointsRemovedSince(mRemovalsSeen))
        return;
    SLAM::idsOfGonePoints(points, mStatistics, mGone);
    for (const uint32_t id : mGone)
        mStatistics.erase(id);
}

void MapPointManager::clear() {
    // Swapping with an empty map also releases the old map's memory when the local goes out of
    // scope.
    StatisticsMap none;
    mStatistics.swap(none);
    mRemovalsSeen = 0;
}

// Unlike getMapPointStatistic, this creates no entry and returns null for an unknown id.
const MapPointManager::MapPointStatistic* MapPointManager::findMapPointStatistic(uint32_t mapPointUniqueId) const {
    const auto it = mStatistics.find(mapPointUniqueId);
    return it == mStatistics.end() ? nullptr : &it->second;
}

void MapPointManager::updateMappointStats(const SLAM::MapPoint* mapPoint, const AR::Math::Vec3F& pos3D,
                                          const AR::Math::Vec2F& trackedPosPix, const Results& results,
                                          uint32_t /*cameraIndex*/, const AR::CV::Camera<float>& camera,
                                          int32_t keyframeCount, bool tracked, bool visible,
                                          uint32_t newKeyframeMark) {
    if (!mapPoint) {
        AR_LOG_ERROR("updateMappointStats called with a NULL map point!");
        AR_REPORT("0");
        return;
    }
    MapPointStatistic& stat = getMapPointStatistic(mapPoint);
    // Keyframes are counted even if the point is not visible; the other counters change only for
    // visible points.
    stat.numKeyframesSeen += newKeyframeMark;
    if (!visible)
        return;
    if (!tracked) {
        ++stat.numMissed;
        return;
    }
    const AR::Math::Vec2F size = camera.getSize();
    const bool pixelInView = trackedPosPix[0] >= 0.0f && trackedPosPix[0] < size[0] && trackedPosPix[1] >= 0.0f &&
                             trackedPosPix[1] < size[1];
    if (!(pixelInView && !AR::Math::isZero(trackedPosPix)))
        AR_REPORT("camera.isPixelInView(trackedPosPix) && !AR::Math::isZero(trackedPosPix)");
    AR_ASSERT(!AR::Math::isZero(pos3D));

    const AR::Math::Vec3F pointInCamera = results.cameraFromWorldPose * pos3D;
    AR::Math::Vec2F projected;
    // tryProjectToPix refuses depths below 0.01 and radii outside the distortion table.
    if (!camera.tryProjectToPix(pointInCamera, projected)) {
        if (AR::Common::Logger::getInstance().getLevel() != AR::Common::Logger::OFF)
            AR::Common::logMultilineString(std::string("updateMappointStats called with a point behind the camera: ") +
                                               AR::Math::to_string(pointInCamera),
                                           AR::Common::Logger::ERROR);
        // A tracked point that cannot be projected counts as both outlier and missed, but not as
        // tracked, and its last tracked frame stays unchanged.
        ++stat.numOutliers;
        ++stat.numMissed;
        return;
    }
    const float dx = projected[0] - trackedPosPix[0];
    const float dy = projected[1] - trackedPosPix[1];
    // Compares squared lengths: an offset of (3, 4) pixels gives 25, an error of 5 pixels. An
    // error equal to the limit is already an outlier.
    if (dx * dx + dy * dy < INLIER_PIXEL_ERROR * INLIER_PIXEL_ERROR)
        ++stat.numInliers;
    else
        ++stat.numOutliers;
    ++stat.numTracked;
    stat.lastTrackedFrame = uint32_t(keyframeCount);
}

bool MapPointManager::shallMakeOutlier(const SLAM::MapPoint* mapPoint) {
    const MapPointStatistic& stat = getMapPointStatistic(mapPoint);
    if (stat.numInliers + stat.numOutliers < MIN_SIGHTINGS_FOR_OUTLIER)
        return false;
    // Outliers must be more than twice the inliers: with 5 inliers, 10 outliers are tolerated and
    // 11 are not.
    return stat.numOutliers > 2u * stat.numInliers;
}

bool MapPointManager::newMapPointTrackability(const SLAM::MapPoint* mapPoint) {
    const MapPointStatistic& stat = getMapPointStatistic(mapPoint);
    // Judged once, while the point sees its fourth keyframe.
    if (stat.numKeyframesSeen != TRACKABILITY_KEYFRAMES)
        return false;
    // A quarter of all attempts, rounded down: 10 attempts give 2, so two misses are enough for
    // true. Below four attempts the threshold is 0 and the test passes without a miss.
    const uint32_t threshold = uint32_t(float(stat.numTracked + stat.numMissed) * 0.25f);
    if (stat.numMissed >= threshold)
        return true;
    return mapPoint->observations.size() < 2;
}

// The first two modes write position even when the answer is false; the ranked mode leaves it
// untouched in that case. Callers should use position only after true.
bool MapPointManager::checkIfNewMapPoint(const VIOOutStateFeatureData& feature, NEW_MAP_POINT_CHECK_MODE mode,
                                         AR::Math::Vec3F& position) const {
    switch (mode) {
    case SLIDING_WINDOW_COUNT:
        position = feature.position;
        return feature.slidingWindowCount > 1;
    case WINDOW_AGE_OR_UPDATE_COUNT:
        position = feature.position;
        return feature.windowAgeFlag != 0 || feature.updateCountFlag != 0;
    case RANKED_GAUSS_NEWTON:
        if (!feature.rankedFlag)
            return false;
        position = feature.gnPosition;
        return true;
    }
    return false;
}

// Among observations seen from nearly the same direction as the current camera, returns the one
// with the most similar depth; if there are none, the one closest in angle. The result points into
// mapPoint.observations and is valid only while that list is unchanged. Null means no usable view.
const SLAM::MapPoint::Observation* MapPointManager::getBestObservation(const SLAM::MapPoint& mapPoint,
                                                                       const SLAM::Map& map,
                                                                       const AR::Math::SE3<float>& pose, int level,
                                                                       const AR::Math::Vec2F& imageSize) {
    auto& candidates = mTemporaries.tmpObservations;
    auto& ratios = mTemporaries.depthRatios;
    candidates.clear();
    ratios.clear();

    const Vec3F& p = mapPoint.position;
    const Vec3F u = unitFromTo(p, cameraCentre(pose));
    const float z = depthIn(pose, p);
    // This also keeps the depth ratio below from dividing by zero.
    if (z <= 0.0f || mapPoint.observations.size() == 0)
        return nullptr;

    // The border doubles with each level, so at level 3 it is eight times BORDER_MARGIN.
    const float m = BORDER_MARGIN * std::ldexp(1.0f, level);
    const float width = imageSize[0], height = imageSize[1];
    uint32_t inBounds = 0;
    float bestCos = -1.0f;
    const SLAM::MapPoint::Observation* bestByAngle = nullptr;
    for (const SLAM::MapPoint::Observation& o : mapPoint.observations) {
        const SLAM::Keyframe* keyframe = map.getKeyframe(o.keyframeId);
        if (!keyframe || keyframe->getUniqueId() == SLAM::KeyframeId::INVALID_UNIQUEID)
            continue;
        const float x = o.location[0], y = o.location[1];
        if (!(m <= x && x <= width - m && m <= y && y <= height - m))
            continue;
        ++inBounds;
        const float zk = depthIn(keyframe->pose, p);
        if (zk <= 0.0f)
            continue;
        const Vec3F uk = unitFromTo(p, keyframe->inversePose.translation());
        // Cosine of the angle at the point between the directions to the current camera and to the
        // keyframe; 1 means the same direction.
        const float c = u[0] * uk[0] + u[1] * uk[1] + u[2] * uk[2];
        float ratio = zk / z;
        // Folds the ratio to 1 or more so that nearer and farther keyframes compare equally: with
        // z = 4, both zk = 2 and zk = 8 give 2.
        if (ratio <= 1.0f)
            ratio = 1.0f / ratio;
        if (c > MAX_VIEW_ANGLE_COS) {
            candidates.push_back(&o);
            ratios.push_back(ratio);
        }
        if (c > bestCos) {
            bestCos = c;
            bestByAngle = &o;
        }
    }
    // A negative cosine means that even the best keyframe saw the point from more than 90 degrees
    // away.
    if (inBounds == 0 || !bestByAngle || bestCos < 0.0f)
        return nullptr;
    if (candidates.empty())
        return bestByAngle;
    AR_ASSERT(candidates.size() == ratios.size());
    uint32_t chosen = 0;
    // The ratio closest to 1 wins, and on a tie the earlier observation stays.
    for (uint32_t i = 1; i < candidates.size() && i < ratios.size(); ++i)
        if (ratios[i] < ratios[chosen])
            chosen = i;
    return candidates[chosen];
}

} // namespace VIO
