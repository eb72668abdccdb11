// SLAM::RobustKeypointDetector: the mapper's keypoint detector on the robust
// incremental corner detector. Instead of drawing exclusion masks it gathers
// everything to keep away from into one list of pixel positions, the avoid
// list (a position listed twice weighs more), and hands it to
// AR::CV::RobustFASTHarris::update as the tracked points: only grid cells
// that lack them are searched again. The plain keypoint detector owns one and
// hands each detection to it when "Vesk.SLAM.KeypointDetector.useRobustFastHarris"
// is set; the corners are then read through getKeypoints / getScores.
//
// The detector's configuration for the corner detector is copied once at
// construction. Each detection holds this detector's lock (taken after the
// plain detector's); the maps it reads must not change during the call.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/DepthMask.h"
#include "SLAM/MapPointFinder.h"
#include "SLAM/ObservedMapPoint.h"
#include "SLAM/SourceMap.h"
#include "SLAM/Types.h"

#include "AR/CV/RobustFASTHarris.h"
#include "AR/Common/Image.h"
#include "AR/Common/RefCounter.h"

namespace SLAM {

class RobustKeypointDetector : public AR::Common::RefCounterThreadSafe, public AR::CV::RobustFASTHarris {
public:
    using Ptr = AR::Common::SmartPtr<RobustKeypointDetector>;
    using Camera = AR::CV::Camera<float>;
    using Pyramid = AR::CV::FASTHarris::ImagePyramid;
    using STATS = AR::CV::FASTHarris::STATS;

    struct VisibilityStats {
        unsigned occluded = 0;
        unsigned visible = 0;
        unsigned verifiedOccluded = 0;
        unsigned verifiedVisible = 0;
    };

    // A found observation, and the score limit of a good match.
    static constexpr int STATUS_FOUND = ObservedMapPoint::LOCATED;
    static constexpr float GOOD_SCORE = 100.f;

    explicit RobustKeypointDetector(Config_Vesk& config);
    ~RobustKeypointDetector() override;

    // The detections; lists A and B are avoided as they are.
    void detectAgainstMap(const Pyramid& pyramid, const Pose& pose, const SourceMap* map, const Camera& camera,
                          const Vec2FVector& listA, const Vec2FVector& listB, STATS& stats);
    void detectAgainst2DPoints(const Pyramid& pyramid, const ObservedMapPointVector& observed,
                               const Vec2FVector& points, const Camera& camera, const Vec2FVector& listA,
                               const Vec2FVector& listB, STATS& stats);
    void detectAgainst2DPointsAndDepth(const Pyramid& pyramid, const ObservedMapPointVector& observed,
                                       const AR::Common::Image* depth, const Vec2FVector& points,
                                       const Camera& camera, const Vec2FVector& listA, const Vec2FVector& listB,
                                       STATS& stats);
    void detectWithOcclusionHandling(const Pyramid& pyramid, const AR::Common::Image* depth,
                                     const SourceMapPointSet& pointSet, const SourceMap& map,
                                     const ObservedMapPointVector& observed, const Camera& camera,
                                     const Vec2FVector& points, const MapPointUniqueIdVector& ids, const Pose& pose,
                                     int level, const Vec2FVector& listA, const Vec2FVector& listB, STATS& stats);

    // The avoid lists of the four detections (last argument, emptied first
    // where the detection says so).
    void generateMaskedPoints(const Pose& pose, const SourceMap* map, const Camera& camera, const Vec2FVector& listA,
                              const Vec2FVector& listB, STATS& stats, Vec2FVector& avoid);
    void generateMaskFrom2DPoints(const ObservedMapPointVector& observed, const Vec2FVector& points,
                                  const Camera& camera, const Vec2FVector& listA, const Vec2FVector& listB,
                                  STATS& stats, Vec2FVector& avoid);
    void generateMaskFrom2DPointsAndDepth(const ObservedMapPointVector& observed, const AR::Common::Image* depth,
                                          const Vec2FVector& points, const Camera& camera, const Vec2FVector& listA,
                                          const Vec2FVector& listB, STATS& stats, Vec2FVector& avoid);
    void generateMaskWithOcclusionHandling(const Pyramid& pyramid, const AR::Common::Image* depth,
                                           const SourceMapPointSet& pointSet, const SourceMap& map,
                                           const ObservedMapPointVector& observed, const Camera& camera,
                                           const Vec2FVector& points, const MapPointUniqueIdVector& ids,
                                           const Pose& pose, int level, const Vec2FVector& listA,
                                           const Vec2FVector& listB, STATS& stats, Vec2FVector& avoid);

    // True when the finder reports the point found on pyramid level `level`.
    bool verifyMapPoint(const Pyramid& pyramid, const Camera& camera, int level, int searchArgument,
                        const SourceMapPoint& mapPoint, const SourceMap& map, const Pose& pose, float& score);
    // The visibility tests (their plain bool argument is not read).
    bool expectVisibility(const AR::Math::Vec2F& position, const AR::Math::Vec3F& pointInCamera, bool unused,
                          bool& verify, bool& markBad, bool& addUntested, VisibilityStats& stats);
    bool checkVisibility(const AR::Common::Image* depth, const AR::Math::Vec2F& position,
                         const AR::Math::Vec3F& pointInCamera, bool unused, bool& verify, bool& markBad,
                         bool& addUntested, VisibilityStats& stats);

    const DetectorConfig& detectorConfig() const { return mDetectorConfig.detector; }
    const VisibilityStats& lastVisibilityStats() const { return mLastVisibility; }
    DepthMask<16, 12, 10>& depthMask() { return mDepthMask; }
    AR::Math::Vec2F depthScale() const { return AR::Math::Vec2F(mDepthScaleX, mDepthScaleY); }

protected:
    // The verification search of occlusion handling: the map-point finder on
    // one pyramid level with the configured method. Tests replace it to
    // script the finder's answer.
    virtual ObservedMapPoint::STATUS locateForVerification(const Pose& pose, const Camera& camera,
                                                           const AR::CV::Image8& image, int level,
                                                           const SourceMapPoint& mapPoint, const SourceMap& map,
                                                           int searchArgument, float& score);

private:
    template <class BUILD>
    void detectWith(const Pyramid& pyramid, STATS& stats, BUILD&& build);

    Config_Vesk& mConfig;
    float mDepthScaleX = 0.f, mDepthScaleY = 0.f;
    DepthMask<16, 12, 10> mDepthMask;
    MapPointFinder mMapPointFinder;
    DefaultConfig mDetectorConfig;
    float mMinDepthTolerance = 0.06f;
    float mRelativeDepthTolerance = 0.07f;
    VisibilityStats mLastVisibility;
};

} // namespace SLAM
