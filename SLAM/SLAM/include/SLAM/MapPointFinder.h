// SLAM::MapPointFinder: locates a known map point in an image. It predicts
// the point's pixel under the image's pose, picks one stored observation as
// reference (among those seen within 30 degrees of the current viewing
// direction, the one at the most similar distance), warps that keyframe's
// image around it into the new view with a 2 x 2 affine map of the point's
// local plane, and searches the warped 8 x 8 patch around the prediction by
// normalised cross-correlation. A fifth method aligns a template by ESM
// (tracker entry only).
//
// The mapper entries read source maps (SourceMapPoint, SourceMap), the
// tracker entries map copies (MapPoint, Map). The configuration record is held
// by reference and read at every call.
//
// Threads: one finder per owner and thread. The scratch lists of the
// reference choice are per thread; the count of lost precomputed observations
// and the one-time warnings are process-wide.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Map.h"
#include "SLAM/MapPoint.h"
#include "SLAM/ObservedMapPoint.h"
#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapPoint.h"
#include "SLAM/Types.h"

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/NCC.h"
#include "AR/CV/Image/PatchMatch8x8.h"
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <cstddef>
#include <cstdint>

namespace SLAM {

// Point-type access of the finder's templates: observations, their keyframes
// and the point's normal, for the map copy and the source map.
template <class MAPPOINT>
struct FinderPointAccess;

template <>
struct FinderPointAccess<MapPoint> {
    using MapType = Map;
    using KeyframeType = Keyframe;
    using Observation = MapPoint::Observation;
};

template <>
struct FinderPointAccess<SourceMapPoint> {
    using MapType = SourceMap;
    using KeyframeType = SourceKeyframe;
    using Observation = SourceMapPoint::Observation;
};

// The reference observation named by a tracker's hint. No hint (null or
// INVALID_UNIQUEID): true with observation null. A missing observation counts
// as lost (and is logged at INFO); a keyframe missing from the map or without
// a camera image gives false with observation null.
bool getPrecomputedBestObservation(const MapPoint& mp, const Map& map, const ObservationId::UniqueId* precomputedObsId,
                                   const MapPoint::Observation*& observation);
// Source-map points carry no hints: observation null, true.
bool getPrecomputedBestObservation(const SourceMapPoint& mp, const SourceMap& map,
                                   const ObservationId::UniqueId* precomputedObsId,
                                   const SourceMapPoint::Observation*& observation);

class MapPointFinder {
public:
    using STATUS = ObservedMapPoint::STATUS;
    using METHOD = Config_SLAM::Config_MapPointFinder::METHOD;
    using Camera = AR::CV::Camera<float>;
    using Image = AR::CV::Image8;
    using RSCorrector = AR::CV::RollingShutterCorrector<float>;
    using Vec2F = AR::Math::Vec2F;
    using Vec3F = AR::Math::Vec3F;
    using Mat22 = AR::Math::Matrix<float, 2, 2>;

    explicit MapPointFinder(Config_Vesk& config);

    // Mapper entries (source map). OLD_METHOD runs the old template with the
    // library-free sampler; any other method (ESM_METHOD too) the new template.
    STATUS locatePointMapper(const Pose& pose, const Camera& camera, const Image& image, int scale,
                             const SourceMapPoint& mp, const SourceMap& map, int searchRadius, Vec2F& outPosPix,
                             Vec3F* outPosCam, METHOD method, const RSCorrector& rsCorrector,
                             const CameraVelocityF& cameraVelocity);
    STATUS locatePointMapper(const Pose& pose, const Camera& camera, const Image& image, int scale,
                             const SourceMapPoint& mp, const SourceMap& map, int searchRadius, Vec2F& outPosPix,
                             Vec3F* outPosCam, float& score, METHOD method);
    // Searches the ellipse of semi-axes ellipseAxes (level-0 pixels) along the
    // directions of ellipseRotation, at least minHalfSize pixels of image.
    STATUS locatePointMapper(const Pose& pose, const Camera& camera, const Image& image, int scale,
                             const SourceMapPoint& mp, const SourceMap& map, const Vec2F& ellipseAxes,
                             const Mat22& ellipseRotation, int minHalfSize, Vec2F& outPosPix, Vec3F* outPosCam);

    // Tracker entries (map copy). ESM_METHOD aligns a template by ESM;
    // OLD_METHOD samples through the vision library.
    STATUS locatePointTracker(const Pose& pose, const Camera& camera, const Image& image, int scale, const MapPoint& mp,
                              const Map& map, const ObservationId::UniqueId* precomputedObsId, int searchRadius,
                              Vec2F& outPosPix, Vec3F* outPosCam, float& score, METHOD method,
                              const RSCorrector& rsCorrector, const CameraVelocityF& cameraVelocity);
    // Up to maxCount candidates around the caller's prediction (level-0 pixel).
    STATUS locateMultiPointTracker(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                   const MapPoint& mp, const Map& map, const ObservationId::UniqueId* precomputedObsId,
                                   int searchRadius, Vec2F* outPositions, const Vec2F& fastWarpReference,
                                   const Vec2F& predictedPos, Vec3F* outPosCam, float* outScores, size_t maxCount,
                                   size_t& count, METHOD method);

    // The old template's scale-ratio statistics; variance 0 before any sample.
    void getStats(float& minimum, float& maximum, float& mean, float& variance) const;

    // The reference observation, or null with status set.
    template <class MAPPOINT, class MAP>
    const typename FinderPointAccess<MAPPOINT>::Observation* getBestObservation(const MAPPOINT& mp, const MAP& map,
                                                                               const Pose& pose, int scale,
                                                                               const Camera& camera, STATUS& status);

    template <class MAPPOINT, class MAP>
    STATUS locatePoint_TemplOld(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                const MAPPOINT& mp, const MAP& map, const ObservationId::UniqueId* precomputedObsId,
                                int searchRadius, Vec2F& outPosPix, Vec3F* outPosCam, float& score,
                                bool useLibraryWarp);
    template <class MAPPOINT, class MAP>
    STATUS locatePoint_TemplNew(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                const MAPPOINT& mp, const MAP& map, const ObservationId::UniqueId* precomputedObsId,
                                int searchRadius, Vec2F& outPosPix, Vec3F* outPosCam, float& score,
                                bool useLibraryWarp, METHOD method, const RSCorrector& rsCorrector,
                                const CameraVelocityF& cameraVelocity);
    template <class MAPPOINT, class MAP>
    STATUS locatePointEllipse_Templ(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                    const MAPPOINT& mp, const MAP& map, const ObservationId::UniqueId* precomputedObsId,
                                    const Vec2F& ellipseAxes, const Mat22& ellipseRotation, int minHalfSize,
                                    Vec2F& outPosPix, Vec3F* outPosCam, int& score, bool useLibraryWarp,
                                    METHOD method);
    // ESM point location (map copy only); the score is 120 when located.
    template <class MAPPOINT, class MAP>
    STATUS locatePointByESM(const Pose& pose, const Camera& camera, const Image& image, int scale,
                            const MAPPOINT& mp, const MAP& map, const ObservationId::UniqueId* precomputedObsId,
                            Vec2F& outPosPix, Vec3F* outPosCam, float& score);

    // The ESM location before the optimiser: the smoothed template around the
    // reference on keyframe level `level`, and the homography that carries its
    // centred coordinates into the searched level, placing the reference
    // (centred template coordinates `reference`) at the prediction.
    struct ESMSetup {
        AR::CV::Image8 templ;
        AR::Math::Matrix33F H;
        Vec2F reference;
        int level = 0;
        int half = 0;
        bool eightParameters = true;
        int appearance = 0;
    };
    template <class MAPPOINT, class MAP>
    STATUS prepareESM(const Pose& pose, const Camera& camera, int scale, const MAPPOINT& mp, const MAP& map,
                      const ObservationId::UniqueId* precomputedObsId, Vec3F* outPosCam, ESMSetup& setup);
    // More than half^2 pixels compared and 0 < rmse < maxRMSE.
    static bool acceptESM(int numPixels, double rmse, int half, double maxRMSE);
    // The image of the reference's centred template coordinates under H, read
    // as the model's warp reads it: projectively for 8 parameters; for 4 the
    // centre through h22 and the 2 x 2 block without it.
    static Vec2F esmFoundPosition(const AR::Math::Matrix33F& H, const Vec2F& reference, bool eightParameters);

    // The process-wide count of precomputed observations found missing.
    static uint32_t getLostObservationCount();

    // Shared geometry of the searches.
    // The keyframe level for one searched pixel of area a (keyframe level-0
    // pixels): the first of the thresholds 2 4^i (at most min(levels, 8) - 1
    // of them) above a, or that count.
    static int levelForArea(float area, uint32_t numLevels);
    // A position found at pyramid level scale, as a level-0 pixel.
    static Vec2F toLevel0(const Vec2F& position, int scale);

private:
    AR::CV::PatchMatch8x8::CONFIG matcherConfig() const;
    void addStatsSample(float x);

    AR::CV::NCC mNCC;
    AR::CV::PatchMatch8x8 mMatcher;
    float mStatsCount = 0.f;
    float mStatsMean = 0.f;
    float mStatsM2 = 0.f;
    float mStatsMin = 0.f;
    float mStatsMax = 0.f;
    uint32_t mStatsMinMaxUpdates = 0;
    Config_Vesk& mConfig;
};

} // namespace SLAM
