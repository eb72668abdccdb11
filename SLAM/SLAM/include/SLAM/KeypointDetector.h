// SLAM::KeypointDetector: the corners from which the mapper makes new map
// points. Each detection draws a mask into its FAST/Harris base's interest-
// point filter (around map points, held positions and, with a depth image,
// where depth is missing), detects corners where the mask is free, keeps the
// strongest per grid cell and limits their total. With occlusion handling,
// points judged hidden (from a depth image, or from a depth mask drawn from
// the map points' own depths, verified by the map-point finder) open the mask
// again. With "Vesk.SLAM.KeypointDetector.useRobustFastHarris" every
// detection goes unchanged to the robust detector it owns.
//
// The configuration record is held by reference; the first detection writes
// the automatic per-cell limit into it (once, under a process-wide lock, as
// several mapper threads share the record). Each detection holds the
// detector's lock; getKeypoints returns the last result.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/DepthMask.h"
#include "SLAM/MapPointFinder.h"
#include "SLAM/ObservedMapPoint.h"
#include "SLAM/RobustKeypointDetector.h"
#include "SLAM/SourceMap.h"
#include "SLAM/Types.h"

#include "AR/CV/FASTHarris.h"
#include "AR/Common/Image.h"
#include "AR/Common/RefCounter.h"

#include <cstddef>

namespace SLAM {

using KeypointDetectorStats = AR::CV::FASTHarris::STATS;

class KeypointDetector : public AR::Common::RefCounterThreadSafe, public AR::CV::FASTHarris {
public:
    using Ptr = AR::Common::SmartPtr<KeypointDetector>;
    using Camera = AR::CV::Camera<float>;
    using Pyramid = AR::CV::FASTHarris::ImagePyramid;

    struct VisibilityStats {
        size_t occluded = 0;
        size_t visible = 0;
        size_t verifiedOccluded = 0;
        size_t verifiedVisible = 0;
    };

    explicit KeypointDetector(Config_Vesk& config);
    ~KeypointDetector() override;

    // The base's detection, or the robust detector's with no tracked points.
    void detect(const Pyramid& pyramid, STATS& stats, bool useGrid) override;
    const KeypointCoordVector& getKeypoints() const override;

    // Masks: the projections of every point of the source map (may be null).
    void detectAgainstMap(const Pyramid& pyramid, const Pose& pose, const SourceMap* map, const Camera& camera,
                          const Vec2FVector& occupiedA, const Vec2FVector& occupiedB, STATS& stats);
    // The found observations (status 6) and the untested positions.
    void detectAgainst2DPoints(const Pyramid& pyramid, const ObservedMapPointVector& observed,
                               const Vec2FVector& untestedPoints, const Camera& camera, const Vec2FVector& occupiedA,
                               const Vec2FVector& occupiedB, STATS& stats);
    // As above, and every pixel without depth.
    void detectAgainst2DPointsAndDepth(const Pyramid& pyramid, const ObservedMapPointVector& observed,
                                       const AR::Common::Image* depth, const Vec2FVector& untestedPoints,
                                       const Camera& camera, const Vec2FVector& occupiedA,
                                       const Vec2FVector& occupiedB, STATS& stats);
    // As 2D points, but points not found or judged hidden open the mask.
    void detectWithOcclusionHandling(const Pyramid& pyramid, const AR::Common::Image* depth,
                                     const SourceMapPointSet& pointSet, const SourceMap& map,
                                     const ObservedMapPointVector& observed, const Camera& camera,
                                     const Vec2FVector& untestedPoints, const MapPointUniqueIdVector& untestedIds,
                                     const Pose& pose, int level, const Vec2FVector& occupiedA,
                                     const Vec2FVector& occupiedB, STATS& stats);

    // The visibility estimates of occlusion handling. The flags are the
    // caller's; the result is false when the point counts as occluded.
    bool expectVisibility(const AR::Math::Vec2F& position, const AR::Math::Vec3F& cameraPoint, int& failures,
                          bool& needsVerification, bool& markBad, bool& markUntested, VisibilityStats& stats);
    // Against a measured depth image (16-bit millimetres or float metres).
    bool checkVisibility(const AR::Common::Image* depth, const AR::Math::Vec2F& position,
                         const AR::Math::Vec3F& cameraPoint, int& failures, bool& needsVerification, bool& markBad,
                         bool& markUntested, VisibilityStats& stats);
    // True when the finder locates the point on pyramid level `level`.
    bool verifyMapPoint(const Pyramid& pyramid, const Camera& camera, int level, int searchParameter,
                        const SourceMapPoint& mapPoint, const SourceMap& map, const Pose& pose, float& score);

    // Mask builders and selection (the detection entries call these under the lock).
    void filterPoints(const KeypointVector& keypoints, const Pose& pose, const SourceMap* map, const Camera& camera,
                      const Vec2FVector& occupiedA, const Vec2FVector& occupiedB, STATS& stats);
    void generateMaskFrom2DPoints(const ObservedMapPointVector& observed, const Vec2FVector& untestedPoints,
                                  const Camera& camera, const Vec2FVector& occupiedA, const Vec2FVector& occupiedB,
                                  STATS& stats);
    void generateMaskFrom2DPointsAndDepth(const ObservedMapPointVector& observed, const AR::Common::Image* depth,
                                          const Vec2FVector& untestedPoints, const Camera& camera,
                                          const Vec2FVector& occupiedA, const Vec2FVector& occupiedB, STATS& stats);
    void generateMaskWithOcclusionHandling(const Pyramid& pyramid, const AR::Common::Image* depth,
                                           const SourceMapPointSet& pointSet, const SourceMap& map,
                                           const ObservedMapPointVector& observed, const Camera& camera,
                                           const Vec2FVector& untestedPoints, const MapPointUniqueIdVector& untestedIds,
                                           const Pose& pose, int level, const Vec2FVector& occupiedA,
                                           const Vec2FVector& occupiedB, STATS& stats);
    void selectPoints(const KeypointVector& keypoints, STATS& stats);

    DepthMask<16, 12, 10>& depthMask() { return mDepthMask; }
    const AR::Math::Vec2F& depthScale() const { return mDepthScale; }
    RobustKeypointDetector& robustDetector() { return mRobustDetector; }

    // Writes the automatic per-cell limit into the configuration once, under
    // the lock that all detectors sharing a record take.
    static void checkMaxPointsPerCell(AR::CV::FASTHarris& detector, const AR::Math::Vec2I& size);

private:
    // The common frame before and after a mask build (steps 3, 4, 6, 7).
    bool begin(const Pyramid& pyramid, STATS& stats);
    void finish(const Pyramid& pyramid, STATS& stats);
    void prepareFilter(const Camera& camera);
    void addOld(const Vec2FVector& points, int& failures);
    void drawBad(const AR::Math::Vec2F& position, int& failures);
    void binningCheck(const char* name, int failures, size_t total) const;
    // The found observations and untested positions inside the border, then
    // both occupied lists, as old points; the binning check under name.
    void addFoundUntestedAndOccupied(const char* name, const ObservedMapPointVector& observed,
                                     const Vec2FVector& untestedPoints, const Camera& camera,
                                     const Vec2FVector& occupiedA, const Vec2FVector& occupiedB);

    float mMinDepthTolerance = 0.06f;
    float mRelativeDepthTolerance = 0.07f;
    Config_Vesk& mConfig;
    AR::Math::Vec2F mDepthScale{0.f, 0.f};
    DepthMask<16, 12, 10> mDepthMask;
    MapPointFinder mMapPointFinder;
    RobustKeypointDetector mRobustDetector;
};

} // namespace SLAM
