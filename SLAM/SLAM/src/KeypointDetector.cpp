/*
 * Finds corner keypoints in an image pyramid and thins them against points that are already known.
 * The detectAgainst methods and detectWithOcclusionHandling share one frame: begin resets the
 * results, the known points go into mFilter, selectPoints filters the corners of level 0, and
 * finish writes mKeypoints and mScores. detectAgainstMap gathers its corners before the known
 * points are entered, while the others build a mask first. With useRobustFastHarris set, the whole
 * call goes to mRobustDetector. The filter, masks, lists and timers are reused between calls, so
 * mLock is held for a whole detection.
 */
#include "SLAM/KeypointDetector.h"

#include "KeypointVisibility.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace SLAM {

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec2I;
using AR::Math::Vec3F;

using KeypointVisibility::statField;

using KeypointVisibility::insideBorder;

// Handed to each addOldPoint call. The 256 in binningCheck is a separate threshold with the same
// value.
constexpr int kOldPointLimit = 256;

} // namespace

void KeypointDetector::checkMaxPointsPerCell(AR::CV::FASTHarris& detector, const Vec2I& size) {
    // Detectors of several mapper threads share one configuration record.
    static std::mutex lock;
    // The mutex is static, one for the whole process, because the mLock of one detector cannot
    // protect a record that other detectors use too.
    std::lock_guard<std::mutex> guard(lock);
    detector.checkMaxPointsPerCell(size);
}

KeypointDetector::KeypointDetector(Config_Vesk& config)
    : AR::CV::FASTHarris(config.SLAM.KeypointDetector), mConfig(config), mMapPointFinder(config),
      mRobustDetector(config) {
    mFilter.prealloc(16384);
}

KeypointDetector::~KeypointDetector() = default;

// Plain detection without known points. Unlike the detections below it does not take mLock, so the
// caller must see to it that no other thread uses this detector meanwhile.
void KeypointDetector::detect(const Pyramid& pyramid, STATS& stats, bool useGrid) {
    if (mConfig.SLAM.KeypointDetector.useRobustFastHarris) {
        // The robust detector gets an empty point list. stats is not passed on and keeps what the
        // caller had in it.
        mRobustDetector.update(pyramid, Vec2FVector(), unsigned(mConfig.SLAM.KeypointDetector.maxPoints),
                               mRobustDetector.detectorConfig());
        return;
    }
    AR::CV::FASTHarris::detect(pyramid, stats, useGrid);
}

// The choice has to follow the same flag as the detection. If the flag changes between detecting
// and reading, the list returned is that of the detector that did not run. The result is a
// reference to a live list, which the next detection overwrites.
const KeypointDetector::KeypointCoordVector& KeypointDetector::getKeypoints() const {
    if (mConfig.SLAM.KeypointDetector.useRobustFastHarris) return mRobustDetector.getKeypoints();
    return AR::CV::FASTHarris::getKeypoints();
}

// ------------------------------------------------------------------------- common frame

bool KeypointDetector::begin(const Pyramid& pyramid, STATS& stats) {
    // The results are emptied before anything can fail, so that after a false return the caller
    // finds no keypoints instead of those of the previous image. A caller that gets false must
    // stop, as neither the filter nor the timer has been prepared.
    stats = STATS{};
    mKeypoints.clear();
    mScores.clear();
    for (auto& list : mLevelKeypoints) list.clear();
    if (pyramid.numLevels() == 0) {
        // An empty pyramid has no level 0 to size anything by.
        AR::Common::logError("index<current_size", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return false;
    }
    checkMaxPointsPerCell(*this, pyramid.level(0).size());
    mTotalTimer.beginSection(true);
    return true;
}

// Takes the lists that selectPoints left in mFilter and reduces them to maxPoints over a grid of
// the level 0 size. It therefore has to run after selectPoints and only when begin returned true.
void KeypointDetector::finish(const Pyramid& pyramid, STATS& stats) {
    filterAgainstMaxWithGrid(mFilter.filteredNewCoords, mFilter.filteredNewScores, pyramid.level(0).size(),
                             mConfig.SLAM.KeypointDetector.maxPoints, mKeypoints, mScores);
    statField(stats, 0) = mTotalTimer.getDuration(true);
}

// Empties the filter for a new image. As long as the camera size stays the same, the filter is
// only cleared; setSize is left for a real change. The fractional part of the camera size is cut
// off first, so tiny differences do not count as a change.
void KeypointDetector::prepareFilter(const Camera& camera) {
    const Vec2I size(int(camera.getSize()[0]), int(camera.getSize()[1]));
    if (mFilter.imageSize == size)
        mFilter.clear();
    else
        mFilter.setSize(size);
}

// A point the filter does not take is only counted. The rest are still added, and binningCheck
// judges the sum later.
void KeypointDetector::addOld(const Vec2FVector& points, int& failures) {
    for (const Vec2F& p : points)
        if (!mFilter.addOldPoint(p, kOldPointLimit)) ++failures;
}

// Marks the surroundings of a position in the bad mask, which generateMaskWithOcclusionHandling
// applies at its end. A position without a place in the mask counts as a failure.
void KeypointDetector::drawBad(const Vec2F& position, int& failures) {
    Vec2I m;
    if (!KeypointVisibility::maskPosition(mFilter, position, m)) {
        ++failures;
        return;
    }
    mFilter.drawToMaskBad(m, 64);
}

void KeypointDetector::addFoundUntestedAndOccupied(const char* name, const ObservedMapPointVector& observed,
                                                   const Vec2FVector& untestedPoints, const Camera& camera,
                                                   const Vec2FVector& occupiedA, const Vec2FVector& occupiedB) {
    // The order of the conditions matters: a point is offered to the filter only once it has
    // passed the earlier tests, and only a refusal by the filter counts as a failure. Observed
    // points must be LOCATED and inside the border, untested ones only inside the border, and the
    // two occupied lists go in unchecked.
    int failures = 0;
    for (const ObservedMapPoint& o : observed)
        if (o.status == ObservedMapPoint::LOCATED && insideBorder(camera, o.pixel) &&
            !mFilter.addOldPoint(o.pixel, kOldPointLimit))
            ++failures;
    for (const Vec2F& p : untestedPoints)
        if (insideBorder(camera, p) && !mFilter.addOldPoint(p, kOldPointLimit)) ++failures;
    addOld(occupiedA, failures);
    addOld(occupiedB, failures);
    // The total counts all points handed in, including those skipped above.
    binningCheck(name, failures, size_t(observed.size()) + untestedPoints.size() + occupiedA.size() + occupiedB.size());
}

// Diagnosis only; detection goes on either way. Up to 256 failures pass without a word, the 257th
// brings the message.
void KeypointDetector::binningCheck(const char* name, int failures, size_t total) const {
    if (failures > 256)
        AR_LOG_DEBUG("%s: Failed to store %d/%zu points in ImagePointFilter, probably because bin is full", name,
                     failures, total);
}

// ------------------------------------------------------------------------- detections

void KeypointDetector::detectAgainstMap(const Pyramid& pyramid, const Pose& pose, const SourceMap* map,
                                        const Camera& camera, const Vec2FVector& occupiedA,
                                        const Vec2FVector& occupiedB, STATS& stats) {
    // Taken before the configuration is read, so both the robust and the normal path run under it.
    std::lock_guard<AR::Common::Mutex> lock(mLock);
    if (mConfig.SLAM.KeypointDetector.useRobustFastHarris) {
        mRobustDetector.detectAgainstMap(pyramid, pose, map, camera, occupiedA, occupiedB, stats);
        return;
    }
    // The corners are searched in the whole image, without a mask, and the known points come in
    // only during filtering. filterPoints calls selectPoints itself, so it is not called again
    // here.
    if (!begin(pyramid, stats)) return;
    getPoints(pyramid, stats);
    filterPoints(mLevelKeypoints[0], pose, map, camera, occupiedA, occupiedB, stats);
    finish(pyramid, stats);
}

void KeypointDetector::detectAgainst2DPoints(const Pyramid& pyramid, const ObservedMapPointVector& observed,
                                             const Vec2FVector& untestedPoints, const Camera& camera,
                                             const Vec2FVector& occupiedA, const Vec2FVector& occupiedB,
                                             STATS& stats) {
    std::lock_guard<AR::Common::Mutex> lock(mLock);
    if (mConfig.SLAM.KeypointDetector.useRobustFastHarris) {
        mRobustDetector.detectAgainst2DPoints(pyramid, observed, untestedPoints, camera, occupiedA, occupiedB, stats);
        return;
    }
    if (!begin(pyramid, stats)) return;
    // The mask is built before getMaskedPoints gathers the corners. The known points stay in
    // mFilter, where selectPoints weighs the new corners against them.
    generateMaskFrom2DPoints(observed, untestedPoints, camera, occupiedA, occupiedB, stats);
    getMaskedPoints(pyramid, stats);
    // Hands out all level 0 corners as found, without a limit per cell and without maxPoints.
    // Coordinates and scores are filled side by side, so index i means the same corner in both.
    // Since finish is skipped, the total time has to be stored here.
    if (mConfig.SLAM.KeypointDetector.skipPointFiltering) {
        const KeypointVector& raw = mLevelKeypoints[0];
        mKeypoints.resize(raw.size());
        mScores.resize(raw.size());
        for (uint32_t i = 0; i < raw.size(); ++i) {
            mKeypoints[i] = Vec2F(float(raw[i].pos[0]), float(raw[i].pos[1]));
            mScores[i] = unsigned(raw[i].score);
        }
        statField(stats, 0) = mTotalTimer.getDuration(true);
        return;
    }
    selectPoints(mLevelKeypoints[0], stats);
    finish(pyramid, stats);
}

void KeypointDetector::detectAgainst2DPointsAndDepth(const Pyramid& pyramid, const ObservedMapPointVector& observed,
                                                     const AR::Common::Image* depth, const Vec2FVector& untestedPoints,
                                                     const Camera& camera, const Vec2FVector& occupiedA,
                                                     const Vec2FVector& occupiedB, STATS& stats) {
    std::lock_guard<AR::Common::Mutex> lock(mLock);
    if (mConfig.SLAM.KeypointDetector.useRobustFastHarris) {
        mRobustDetector.detectAgainst2DPointsAndDepth(pyramid, observed, depth, untestedPoints, camera, occupiedA,
                                                      occupiedB, stats);
        return;
    }
    if (!begin(pyramid, stats)) return;
    // This step can give up when there is no usable depth image. Detection then continues with the
    // mask as prepareFilter left it, without known points.
    generateMaskFrom2DPointsAndDepth(observed, depth, untestedPoints, camera, occupiedA, occupiedB, stats);
    getMaskedPoints(pyramid, stats);
    selectPoints(mLevelKeypoints[0], stats);
    finish(pyramid, stats);
}

void KeypointDetector::detectWithOcclusionHandling(const Pyramid& pyramid, const AR::Common::Image* depth,
                                                   const SourceMapPointSet& pointSet, const SourceMap& map,
                                                   const ObservedMapPointVector& observed, const Camera& camera,
                                                   const Vec2FVector& untestedPoints,
                                                   const MapPointUniqueIdVector& untestedIds, const Pose& pose,
                                                   int level, const Vec2FVector& occupiedA,
                                                   const Vec2FVector& occupiedB, STATS& stats) {
    std::lock_guard<AR::Common::Mutex> lock(mLock);
    if (mConfig.SLAM.KeypointDetector.useRobustFastHarris) {
        mRobustDetector.detectWithOcclusionHandling(pyramid, depth, pointSet, map, observed, camera, untestedPoints,
                                                    untestedIds, pose, level, occupiedA, occupiedB, stats);
        return;
    }
    if (!begin(pyramid, stats)) return;
    // Besides the observed points, this mask takes in map points that ought to be visible but were
    // not tested yet. Each is judged by depth or by comparison with other points, and doubtful
    // ones are searched for in the image.
    generateMaskWithOcclusionHandling(pyramid, depth, pointSet, map, observed, camera, untestedPoints, untestedIds,
                                      pose, level, occupiedA, occupiedB, stats);
    getMaskedPoints(pyramid, stats);
    selectPoints(mLevelKeypoints[0], stats);
    finish(pyramid, stats);
}

// ------------------------------------------------------------------------- mask builders

void KeypointDetector::filterPoints(const KeypointVector& keypoints, const Pose& pose, const SourceMap* map,
                                    const Camera& camera, const Vec2FVector& occupiedA, const Vec2FVector& occupiedB,
                                    STATS& stats) {
    // Enters the known points and then filters corners that were found without a mask. A null map
    // is allowed; only the two occupied lists count then.
    mMaskTimer.beginSection(true);
    prepareFilter(camera);
    int failures = 0;
    if (map) {
        for (const SourceMapPoint::Ptr& mp : map->getMapPointSet().getMapPoints()) {
            if (!mp) continue;
            Vec2F pixel;
            // The pixel is set only when the projection succeeds, so the border test has to come
            // second. The pose takes map positions into the camera frame.
            if (!camera.tryProjectToPix(pose * mp->getPosition(), pixel) || !insideBorder(camera, pixel)) continue;
            if (!mFilter.addOldPoint(pixel, kOldPointLimit)) ++failures;
        }
    }
    addOld(occupiedA, failures);
    addOld(occupiedB, failures);
    binningCheck("filterPoints", failures, size_t(occupiedA.size()) + occupiedB.size());
    selectPoints(keypoints, stats);
}

void KeypointDetector::generateMaskFrom2DPoints(const ObservedMapPointVector& observed,
                                                const Vec2FVector& untestedPoints, const Camera& camera,
                                                const Vec2FVector& occupiedA, const Vec2FVector& occupiedB,
                                                STATS& stats) {
    mMaskTimer.beginSection(true);
    prepareFilter(camera);
    addFoundUntestedAndOccupied("generateMaskFrom2DPoints", observed, untestedPoints, camera, occupiedA, occupiedB);
    statField(stats, 1) = mMaskTimer.getDuration(true);
}

void KeypointDetector::generateMaskFrom2DPointsAndDepth(const ObservedMapPointVector& observed,
                                                        const AR::Common::Image* depth,
                                                        const Vec2FVector& untestedPoints, const Camera& camera,
                                                        const Vec2FVector& occupiedA, const Vec2FVector& occupiedB,
                                                        STATS& stats) {
    mMaskTimer.beginSection(true);
    prepareFilter(camera);
    // The step says how far one depth pixel reaches in the mask, in quarters of a mask pixel; 0
    // means the depth image cannot be used.
    const unsigned s = KeypointVisibility::depthStep(camera, depth);
    if (s == 0) {
        AR_LOG_ERROR("KeypointDetector::generateMaskFrom2DPointsAndDepth no valid depth image");
        return;
    }
    AR::CV::Image8& mask = mFilter.mask;
    KeypointVisibility::forEachPixelWithoutDepth(*depth, [&](int c, int r) {
        // Multiplying by s and shifting by 2 divides by 4: with s = 8, depth column 10 lands on
        // mask column 20, with s = 6 on column 15. The comparison drops positions past the edge of
        // the mask.
        const unsigned mx = (unsigned(c) * s) >> 2, my = (unsigned(r) * s) >> 2;
        if (mx < unsigned(mask.width()) && my < unsigned(mask.height())) mask.atInternal(int(mx), int(my)) = 255;
    });
    // The known points follow the depth pixels, so both restrictions end up in the same filter.
    addFoundUntestedAndOccupied("generateMaskFrom2DPointsAndDepth", observed, untestedPoints, camera, occupiedA,
                                occupiedB);
    statField(stats, 1) = mMaskTimer.getDuration(true);
}

void KeypointDetector::generateMaskWithOcclusionHandling(
    const Pyramid& pyramid, const AR::Common::Image* depth, const SourceMapPointSet& pointSet, const SourceMap& map,
    const ObservedMapPointVector& observed, const Camera& camera, const Vec2FVector& untestedPoints,
    const MapPointUniqueIdVector& untestedIds, const Pose& pose, int level, const Vec2FVector& occupiedA,
    const Vec2FVector& occupiedB, STATS& stats) {
    mMaskTimer.beginSection(true);
    // Decides between two ways of judging visibility. With usable depth each point is compared
    // with the depth image; without it, mDepthMask is built from the map points and serves as the
    // reference.
    const bool depthMode = KeypointVisibility::usableDepth(depth, mMinDepthTolerance);
    const Vec2I level0 = pyramid.level(0).size();
    // Depth pixels per image pixel, used by checkVisibility: a depth image 320 wide under a level
    // 0 of 640 gives 0.5. Without depth the scale is set to 0, so that no value of an earlier
    // image remains.
    mDepthScale = depthMode ? Vec2F(float(depth->getWidth()) / float(level0[0]), float(depth->getHeight()) / float(level0[1]))
                            : Vec2F(0.f, 0.f);
    prepareFilter(camera);
    const Vec2I size(int(camera.getSize()[0]), int(camera.getSize()[1]));
    if (mDepthMask.getSize() == size)
        mDepthMask.clear();
    else
        mDepthMask.setSize(size);
    // Needed only without a depth image; with one, the mask stays as cleared above.
    if (!depthMode) {
        mTotalTimer.beginSection(true);
        mDepthMask.build(pointSet, pose, observed, camera, untestedPoints, untestedIds, true);
        statField(stats, 2) = mTotalTimer.getDuration(true);
    }
    int failures = 0;
    for (const ObservedMapPoint& o : observed) {
        if (!insideBorder(camera, o.pixel)) continue;
        if (o.status == ObservedMapPoint::LOCATED) {
            // A located point with a score below 100 is neither entered as known nor marked bad. A
            // point not located at all marks its surroundings as bad.
            if (o.score >= 100.f && !mFilter.addOldPoint(o.pixel, kOldPointLimit)) ++failures;
        } else {
            drawBad(o.pixel, failures);
        }
    }
    // Must come after build and before the loop below, since expectVisibility passes mDepthMask on
    // for its comparison.
    mDepthMask.computeThresholds();

    VisibilityStats vis;
    mTotalTimer.beginSection(true);
    // Ids and positions belong together by index, so only the length both lists share is used.
    const uint32_t n = std::min(untestedIds.size(), untestedPoints.size());
    // Checked once instead of per point. If the level is missing, the visibility tests still run,
    // but points that need verification are left undecided, as there is no image to search in.
    const bool levelExists = AR_CHECK(level >= 0 && level < pyramid.numLevels());
    for (uint32_t i = 0; i < n; ++i) {
        const SourceMapPoint* mp = pointSet.getMapPoint(MapPointId(untestedIds[i]));
        // An id may have no map point any more, or one that is no longer valid; such entries are
        // passed over.
        if (!mp || !mp->getIsValid() || !insideBorder(camera, untestedPoints[i])) continue;
        const Vec3F cameraPoint = pose * mp->getPosition();
        // Verification is the default, so a point is searched for in the image unless the
        // visibility test clears the flag.
        bool needsVerification = true, markBad = false, markUntested = false;
        if (depthMode)
            checkVisibility(depth, untestedPoints[i], cameraPoint, failures, needsVerification, markBad, markUntested,
                            vis);
        else
            expectVisibility(untestedPoints[i], cameraPoint, failures, needsVerification, markBad, markUntested, vis);
        if (!needsVerification || !levelExists) continue;
        mMaskTimer.beginSection(true);
        Vec2F position;
        Vec3F normal;
        float score = 0.f;
        const auto status = mMapPointFinder.locatePointMapper(pose, camera, pyramid.level(level), level, *mp, map, 1,
                                                              position, &normal, score,
                                                              mConfig.SLAM.MapPointFinder.patchWarpingMethod);
        // Counts as visible only when it is found with a score of at least 100, the same limit as
        // for observed points above. Anything less marks the surroundings as bad. The filter gets
        // the expected position, not the one just found.
        if (status == ObservedMapPoint::LOCATED && score >= 100.f) {
            if (!mFilter.addOldUntestedPoint(untestedPoints[i])) ++failures;
            ++vis.verifiedVisible;
        } else {
            drawBad(untestedPoints[i], failures);
            ++vis.verifiedOccluded;
        }
    }
    statField(stats, 3) = mTotalTimer.getDuration(true);
    const size_t N = untestedPoints.size();
    AR_LOG_INFO("visibility test: untestedVisibleMapPoints %zu / %zu : occluded %zu, visible %zu, verified (occluded "
                "%zu, visible %zu)",
                N - vis.occluded - vis.visible - vis.verifiedOccluded - vis.verifiedVisible, N, vis.occluded,
                vis.visible, vis.verifiedOccluded, vis.verifiedVisible);
    addOld(occupiedA, failures);
    addOld(occupiedB, failures);
    binningCheck("generateMaskWithOcclusionHandling", failures,
                 size_t(observed.size()) + untestedPoints.size() + occupiedA.size() + occupiedB.size());
    // Open the mask wherever points were judged bad.
    AR::CV::Image8& mask = mFilter.mask;
    const AR::CV::Image8& bad = mFilter.badMask;
    // Has to be the last pass over the mask, because it overrules whatever earlier steps wrote
    // there. Here 0 leaves a pixel open, whereas the depth variant closes pixels with 255. badMask
    // is read at the same coordinates, so it must be at least as large as mask.
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x)
            if (bad.atInternal(x, y) != 0) mask.atInternal(x, y) = 0;
    statField(stats, 1) = mMaskTimer.getDuration(true);
}

// Adds the corners to the filter as new points and lets it choose among them. The known points
// must already be in the filter, and the lists it produces are what finish reads. A score of 70000
// enters as 65535; a negative one would enter as 0 instead of turning into a huge unsigned number.
void KeypointDetector::selectPoints(const KeypointVector& keypoints, STATS& stats) {
    mMaskTimer.beginSection(true);
    for (uint32_t i = 0; i < keypoints.size(); ++i) {
        AR_ASSERT(keypoints[i].score >= 0);
        // The filter keeps 16-bit scores: strong corners saturate instead of wrapping.
        const unsigned score = unsigned(std::min(std::max(keypoints[i].score, 0), 65535));
        mFilter.addNewPoint(Vec2F(float(keypoints[i].pos[0]), float(keypoints[i].pos[1])), score);
    }
    // Limits how many new points a cell keeps; the limit for the whole image follows in finish.
    mFilter.filter(mConfig.SLAM.KeypointDetector.maxPointsPerCell, -1);
    statField(stats, 8) = mMaskTimer.getDuration(true);
}

// ------------------------------------------------------------------------- visibility

bool KeypointDetector::expectVisibility(const Vec2F& position, const Vec3F& cameraPoint, int& failures,
                                        bool& needsVerification, bool& markBad, bool& markUntested,
                                        VisibilityStats& stats) {
    // The variant without a depth image. Only a position that lies in the mask may go on to
    // KeypointVisibility::expect, which works with both mFilter and mDepthMask.
    Vec2I m;
    if (!KeypointVisibility::maskPosition(mFilter, position, m)) {
        // Outside the masks: logged, one failure, counted occluded.
        ++failures;
        ++stats.occluded;
        return false;
    }
    return KeypointVisibility::expect(mFilter, mDepthMask, position, cameraPoint, failures, needsVerification, markBad,
                                      markUntested, stats);
}

bool KeypointDetector::checkVisibility(const AR::Common::Image* depth, const Vec2F& position,
                                       const Vec3F& cameraPoint, int&, bool& needsVerification, bool& markBad,
                                       bool& markUntested, VisibilityStats& stats) {
    // The variant with a depth image. It relies on mDepthScale, which
    // generateMaskWithOcclusionHandling sets for the current image, so it gives no meaningful
    // answer before that. The failure counter is part of the signature but is not touched.
    return KeypointVisibility::check(depth, mDepthScale, mMinDepthTolerance, mRelativeDepthTolerance, position,
                                     cameraPoint, needsVerification, markBad, markUntested, stats);
}

// Searches for a single map point in one pyramid level. True means only that the point was
// located: the limit of 100 used for the mask is not applied, so the caller has to judge score
// itself.
bool KeypointDetector::verifyMapPoint(const Pyramid& pyramid, const Camera& camera, int level, int searchParameter,
                                      const SourceMapPoint& mapPoint, const SourceMap& map, const Pose& pose,
                                      float& score) {
    mMaskTimer.beginSection(true);
    // The level is checked before pyramid.level is called with it. On this early return score
    // keeps the value the caller gave it.
    if (!AR_CHECK(level >= 0 && level < pyramid.numLevels())) return false;
    Vec2F position;
    Vec3F normal;
    return mMapPointFinder.locatePointMapper(pose, camera, pyramid.level(level), level, mapPoint, map,
                                             searchParameter, position, &normal, score,
                                             mConfig.SLAM.MapPointFinder.patchWarpingMethod) ==
           ObservedMapPoint::LOCATED;
}

} // namespace SLAM
