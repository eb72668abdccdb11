/*
 * Detects FAST/Harris keypoints with a list of image positions to avoid. The four public detect
 * calls differ in how that list is filled: from projected map points, from 2D observations, from
 * these plus pixels without depth, or from a visibility test of map points. Each goes through
 * detectWith(), which holds mLock, resets the results, has the list filled and passes it to
 * update(). The occlusion path also prepares mDepthMask and mFilter, shared members that
 * expectVisibility() reads, so that setup has to come before its point loop.
 */
#include "SLAM/RobustKeypointDetector.h"

#include "KeypointVisibility.h"

#include "SLAM/KeypointDetector.h"

#include "AR/CV/Camera/CameraUtil.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Mutex.h"

#include <cstring>
#include <mutex>

namespace SLAM {

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;

using KeypointVisibility::statField;

// The image window of the avoid lists is the detectors' border.
bool insideWindow(const AR::CV::Camera<float>& camera, const Vec2F& p) { return KeypointVisibility::insideBorder(camera, p); }

void append(Vec2FVector& to, const Vec2FVector& from) {
    for (const Vec2F& p : from) to.push_back(p);
}

// The found observations inside the window, then the 2D points inside it.
void addFoundAndPoints(const AR::CV::Camera<float>& camera, const ObservedMapPointVector& observed,
                       const Vec2FVector& points, Vec2FVector& avoid) {
    // An observation counts only if it was actually found; the plain 2D points carry no status and
    // need only lie in the window.
    for (const ObservedMapPoint& o : observed)
        if (o.status == RobustKeypointDetector::STATUS_FOUND && insideWindow(camera, o.pixel)) avoid.push_back(o.pixel);
    for (const Vec2F& p : points)
        if (insideWindow(camera, p)) avoid.push_back(p);
}

} // namespace

RobustKeypointDetector::RobustKeypointDetector(Config_Vesk& config)
    : AR::CV::RobustFASTHarris(config.SLAM.KeypointDetector), mConfig(config), mMapPointFinder(config),
      mDetectorConfig(getDefaultConfig()) {
    mFilter.prealloc(16384);
    // These two settings replace parts of the defaults loaded in the initialiser list, so they
    // have to be assigned afterwards.
    mDetectorConfig.base = config.SLAM.KeypointDetector;
    mDetectorConfig.detector.cellPointLimit = config.SLAM.KeypointDetector.maxPointsPerCell;
}

RobustKeypointDetector::~RobustKeypointDetector() = default;

// Runs one detection around `build`, which is called before this returns, so the callers' lambdas
// may capture by reference. Stats are reset before `build` because the mask functions write their
// timings into them, and the list must be complete before its size enters the limit.
template <class BUILD>
void RobustKeypointDetector::detectWith(const Pyramid& pyramid, STATS& stats, BUILD&& build) {
    std::lock_guard<AR::Common::Mutex> lock(mLock);
    if (pyramid.numLevels() == 0) {
        // An empty pyramid has no level 0 to size anything by.
        AR::Common::logError("index<current_size", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        stats = STATS{};
        mKeypoints.clear();
        mScores.clear();
        return;
    }
    KeypointDetector::checkMaxPointsPerCell(*this, pyramid.level(0).size());
    mTotalTimer.beginSection(true);
    stats = STATS{};
    mKeypoints.clear();
    Vec2FVector avoid;
    build(avoid);
    // The limit grows with the list: maxPoints of 500 and 120 positions to avoid give 620.
    update(pyramid, avoid, unsigned(mConfig.SLAM.KeypointDetector.maxPoints) + avoid.size(), mDetectorConfig.detector);
    statField(stats, 0) = mTotalTimer.getDuration(true);
}

void RobustKeypointDetector::detectAgainstMap(const Pyramid& pyramid, const Pose& pose, const SourceMap* map,
                                              const Camera& camera, const Vec2FVector& listA,
                                              const Vec2FVector& listB, STATS& stats) {
    detectWith(pyramid, stats,
           [&](Vec2FVector& avoid) { generateMaskedPoints(pose, map, camera, listA, listB, stats, avoid); });
}

void RobustKeypointDetector::detectAgainst2DPoints(const Pyramid& pyramid, const ObservedMapPointVector& observed,
                                                   const Vec2FVector& points, const Camera& camera,
                                                   const Vec2FVector& listA, const Vec2FVector& listB,
                                                   STATS& stats) {
    detectWith(pyramid, stats, [&](Vec2FVector& avoid) {
        generateMaskFrom2DPoints(observed, points, camera, listA, listB, stats, avoid);
    });
}

void RobustKeypointDetector::detectAgainst2DPointsAndDepth(const Pyramid& pyramid,
                                                           const ObservedMapPointVector& observed,
                                                           const AR::Common::Image* depth, const Vec2FVector& points,
                                                           const Camera& camera, const Vec2FVector& listA,
                                                           const Vec2FVector& listB, STATS& stats) {
    detectWith(pyramid, stats, [&](Vec2FVector& avoid) {
        generateMaskFrom2DPointsAndDepth(observed, depth, points, camera, listA, listB, stats, avoid);
    });
}

void RobustKeypointDetector::detectWithOcclusionHandling(
    const Pyramid& pyramid, const AR::Common::Image* depth, const SourceMapPointSet& pointSet, const SourceMap& map,
    const ObservedMapPointVector& observed, const Camera& camera, const Vec2FVector& points,
    const MapPointUniqueIdVector& ids, const Pose& pose, int level, const Vec2FVector& listA, const Vec2FVector& listB,
    STATS& stats) {
    detectWith(pyramid, stats, [&](Vec2FVector& avoid) {
        generateMaskWithOcclusionHandling(pyramid, depth, pointSet, map, observed, camera, points, ids, pose, level,
                                          listA, listB, stats, avoid);
    });
}

// Projects each map point into the image with `pose`, which maps world to camera, and keeps the
// pixels inside the window. A null map leaves only the two extra lists.
void RobustKeypointDetector::generateMaskedPoints(const Pose& pose, const SourceMap* map, const Camera& camera,
                                                  const Vec2FVector& listA, const Vec2FVector& listB, STATS& stats,
                                                  Vec2FVector& avoid) {
    mMaskTimer.beginSection(true);
    avoid.clear();
    if (map) {
        AR::CV::CameraFrustum<float> frustum;
        // The frustum is tested against world positions, so it takes the inverse pose, camera to
        // world. This drops points before they are transformed.
        frustum.set(camera, pose.inverse(), 0.01f, 10000.f);
        const AR::Math::Matrix33F& R = pose.rotation().matrix();
        const Vec3F& t = pose.translation();
        for (const SourceMapPoint::Ptr& mp : map->getMapPointSet().getMapPoints()) {
            if (!mp) continue;
            const Vec3F& X = mp->getPosition();
            if (!frustum.contains(X)) continue;
            const Vec3F Pc(R(0, 0) * X[0] + R(0, 1) * X[1] + R(0, 2) * X[2] + t[0],
                           R(1, 0) * X[0] + R(1, 1) * X[1] + R(1, 2) * X[2] + t[1],
                           R(2, 0) * X[0] + R(2, 1) * X[1] + R(2, 2) * X[2] + t[2]);
            Vec2F pixel;
            // The depth test runs first, so points behind the camera or nearer than the frustum's
            // 0.01 near plane are never projected.
            if (Pc[2] < 0.01f || !camera.tryProjectToPix(Pc, pixel)) continue;
            if (insideWindow(camera, pixel)) avoid.push_back(pixel);
        }
    }
    // Both lists are taken as they are, without the window test.
    append(avoid, listA);
    append(avoid, listB);
    // The mask time goes to slot 8 here, while the other mask functions write theirs to slot 1.
    statField(stats, 8) = mMaskTimer.getDuration(true);
}

void RobustKeypointDetector::generateMaskFrom2DPoints(const ObservedMapPointVector& observed,
                                                      const Vec2FVector& points, const Camera& camera,
                                                      const Vec2FVector& listA, const Vec2FVector& listB,
                                                      STATS& stats, Vec2FVector& avoid) {
    mMaskTimer.beginSection(true);
    avoid.clear();
    addFoundAndPoints(camera, observed, points, avoid);
    append(avoid, listA);
    append(avoid, listB);
    statField(stats, 1) = mMaskTimer.getDuration(true);
}

void RobustKeypointDetector::generateMaskFrom2DPointsAndDepth(const ObservedMapPointVector& observed,
                                                              const AR::Common::Image* depth,
                                                              const Vec2FVector& points, const Camera& camera,
                                                              const Vec2FVector& listA, const Vec2FVector& listB,
                                                              STATS& stats, Vec2FVector& avoid) {
    mMaskTimer.beginSection(true);
    const unsigned step = KeypointVisibility::depthStep(camera, depth);
    // Without usable depth the function returns before touching `avoid`, which detectWith() passes
    // in empty, and the timing slot keeps its reset value.
    if (step == 0) {
        AR_LOG_ERROR("RobustKeypointDetector::generateMaskFrom2DPointsAndDepth no valid depth image");
        return;
    }
    avoid.clear();
    // Pixels lacking depth are avoided too. `step` scales depth pixels to image pixels: at step 4,
    // depth pixel (10, 5) becomes (40, 20).
    KeypointVisibility::forEachPixelWithoutDepth(*depth, [&](int x, int y) {
        avoid.push_back(Vec2F(float(unsigned(x) * step), float(unsigned(y) * step)));
    });
    addFoundAndPoints(camera, observed, points, avoid);
    append(avoid, listA);
    append(avoid, listB);
    statField(stats, 1) = mMaskTimer.getDuration(true);
}

// Builds the avoid list in two passes: first the observations, then the map points named by `ids`,
// whose image positions are in `points`. The second pass tests each point for visibility, against
// the depth image if it is usable and otherwise against a mask built from the map points. Points
// that the test leaves marked for verification are searched for in pyramid level `level`.
void RobustKeypointDetector::generateMaskWithOcclusionHandling(
    const Pyramid& pyramid, const AR::Common::Image* depth, const SourceMapPointSet& pointSet, const SourceMap& map,
    const ObservedMapPointVector& observed, const Camera& camera, const Vec2FVector& points,
    const MapPointUniqueIdVector& ids, const Pose& pose, int level, const Vec2FVector& listA, const Vec2FVector& listB,
    STATS& stats, Vec2FVector& avoid) {
    mMaskTimer.beginSection(true);
    avoid.clear();
    const bool depthMode = KeypointVisibility::usableDepth(depth, mMinDepthTolerance);
    const AR::Math::Vec2I level0 = pyramid.level(0).size();
    // Factors from level 0 pixels to depth pixels: a depth image 320 wide under a level 0 of 640
    // gives 0.5. Without usable depth both are 0.
    mDepthScaleX = depthMode ? float(depth->getWidth()) / float(level0[0]) : 0.f;
    mDepthScaleY = depthMode ? float(depth->getHeight()) / float(level0[1]) : 0.f;
    const AR::Math::Vec2I size(int(camera.getSize()[0]), int(camera.getSize()[1]));
    // The mask keeps its size between frames and is only cleared; a new camera size makes it
    // resize.
    if (mDepthMask.getSize() == size)
        mDepthMask.clear();
    else
        mDepthMask.setSize(size);
    // The depth-mask test reads the filter's masks: they are sized and cleared here.
    if (mFilter.imageSize == size)
        mFilter.clear();
    else
        mFilter.setSize(size);

    mTotalTimer.beginSection(true);
    // The mask stands in for measured depth, so it is built only when there is none;
    // checkVisibility() reads the depth image instead.
    if (!depthMode) {
        mDepthMask.build(pointSet, pose, observed, camera, points, ids, true);
        statField(stats, 2) = mTotalTimer.getDuration(true);
    }
    for (const ObservedMapPoint& o : observed) {
        if (!insideWindow(camera, o.pixel)) continue;
        // A found observation with a score below GOOD_SCORE is left out here, while one that was
        // not found is added whatever its score.
        if (o.status != STATUS_FOUND || o.score >= GOOD_SCORE) avoid.push_back(o.pixel);
    }
    // Has to follow build() and precede the loop, where expectVisibility() reads the mask.
    mDepthMask.computeThresholds();
    VisibilityStats vis;
    mTotalTimer.beginSection(true);
    // `points` and `ids` are parallel arrays; entries beyond the shorter one have no partner and
    // are not tested.
    const uint32_t n = std::min(points.size(), ids.size());
    // Checked once, before the loop. With a level out of range the visibility tests still run and
    // fill the statistics, but no point is searched for in the image.
    const bool levelExists = AR_CHECK(level >= 0 && level < pyramid.numLevels());
    for (uint32_t i = 0; i < n; ++i) {
        const Vec2F& p = points[i];
        const SourceMapPoint* mp = pointSet.getMapPoint(MapPointId(ids[i]));
        if (!mp || !mp->getIsValid() || !insideWindow(camera, p)) continue;
        const Vec3F c = pose * mp->getPosition();
        // `verify` starts as true, so the image search below is skipped only if the visibility
        // test clears it.
        bool verify = true, markBad = false, addUntested = false;
        if (depthMode)
            checkVisibility(depth, p, c, false, verify, markBad, addUntested, vis);
        else
            expectVisibility(p, c, false, verify, markBad, addUntested, vis);
        if (!verify || !levelExists) continue;
        mMaskTimer.beginSection(true);
        float score = 0.f;
        const auto status = locateForVerification(pose, camera, pyramid.level(level), level, *mp, map, 1, score);
        avoid.push_back(p);
        // To count as visible, a point must be located and also reach GOOD_SCORE; a weak match is
        // counted as occluded.
        if (status != ObservedMapPoint::LOCATED || score < GOOD_SCORE) {
            avoid.push_back(p);
            ++vis.verifiedOccluded;
        } else {
            ++vis.verifiedVisible;
        }
    }
    statField(stats, 3) = mTotalTimer.getDuration(true);
    mLastVisibility = vis;
    // Points in none of the four counters are reported as untested: 100 points with 20 occluded,
    // 30 visible, 5 and 10 verified leave 35. These include points skipped before the test because
    // they are invalid or outside the window.
    AR_LOG_INFO("visibility test: untestedVisibleMapPoints %zu / %zu : occluded %zu, visible %zu, verified (occluded "
                "%zu, visible %zu)",
                size_t(points.size()) - vis.occluded - vis.visible - vis.verifiedOccluded - vis.verifiedVisible,
                size_t(points.size()), size_t(vis.occluded), size_t(vis.visible), size_t(vis.verifiedOccluded),
                size_t(vis.verifiedVisible));
    append(avoid, listA);
    append(avoid, listB);
    statField(stats, 1) = mMaskTimer.getDuration(true);
}

// Shared by the mask loop and verifyMapPoint(). The refined position and normal are dropped;
// callers get only the status and, through `score`, the match score. The caller must have checked
// that `level` exists, since `image` is already that level.
ObservedMapPoint::STATUS RobustKeypointDetector::locateForVerification(const Pose& pose, const Camera& camera,
                                                                        const AR::CV::Image8& image, int level,
                                                                        const SourceMapPoint& mapPoint,
                                                                        const SourceMap& map, int searchArgument,
                                                                        float& score) {
    Vec2F position;
    Vec3F normal;
    return mMapPointFinder.locatePointMapper(pose, camera, image, level, mapPoint, map, searchArgument, position,
                                             &normal, score, mConfig.SLAM.MapPointFinder.patchWarpingMethod);
}

// Succeeds on the status alone and does not compare the score with GOOD_SCORE as the mask loop
// does, so a caller that needs a strong match has to test `score` itself. For a level out of range
// it returns false and leaves `score` unchanged.
bool RobustKeypointDetector::verifyMapPoint(const Pyramid& pyramid, const Camera& camera, int level,
                                            int searchArgument, const SourceMapPoint& mapPoint, const SourceMap& map,
                                            const Pose& pose, float& score) {
    mMaskTimer.beginSection(true);
    if (!AR_CHECK(level >= 0 && level < pyramid.numLevels())) return false;
    return locateForVerification(pose, camera, pyramid.level(level), level, mapPoint, map, searchArgument, score) ==
           ObservedMapPoint::LOCATED;
}

// Judges visibility without a depth image, from mFilter and mDepthMask. Both must already be sized
// for the current camera, and the mask built for the current pose, as
// generateMaskWithOcclusionHandling() does. The unnamed flag has no effect, and the failure count
// is discarded.
bool RobustKeypointDetector::expectVisibility(const Vec2F& position, const Vec3F& pointInCamera, bool, bool& verify,
                                              bool& markBad, bool& addUntested, VisibilityStats& stats) {
    int failures = 0;
    return KeypointVisibility::expect(mFilter, mDepthMask, position, pointInCamera, failures, verify, markBad,
                                      addUntested, stats);
}

// Counterpart of expectVisibility() for frames with depth: it passes on the measured depth with an
// absolute and a relative tolerance, and uses neither the mask nor the filter. Both report through
// the same flags and counters, so the mask loop can treat their results alike.
bool RobustKeypointDetector::checkVisibility(const AR::Common::Image* depth, const Vec2F& position,
                                             const Vec3F& pointInCamera, bool, bool& verify, bool& markBad,
                                             bool& addUntested, VisibilityStats& stats) {
    return KeypointVisibility::check(depth, depthScale(), mMinDepthTolerance, mRelativeDepthTolerance, position,
                                     pointInCamera, verify, markBad, addUntested, stats);
}

} // namespace SLAM
