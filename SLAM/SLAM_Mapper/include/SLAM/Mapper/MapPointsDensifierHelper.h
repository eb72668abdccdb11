// SLAM::Mapper::MapPointsDensifierHelper: the densifier's records and its
// per-keypoint point extraction. For one keypoint of the reference keyframe
// the epipolar search yields candidate points, each with one observation per
// keyframe it was matched in (observation 0: the reference keypoint); the
// candidates are scored by their confirmations (MapPointsDensifier::
// calculateFinalScores), the local maxima of the scores along the list are
// found, the best one is kept unless a second comes within 90 % of it, and its
// well-matched observations are re-triangulated into at most one new point,
// kept only with enough parallax and in front of every observing camera.
//
// Threads: each worker slot uses its own helper and lists; the keyframe
// snapshots and the configuration are only read.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/KeypointDetector.h"
#include "SLAM/Types.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/NCC.h"
#include "AR/CV/Image/PatchMatch8x8.h"
#include "AR/CV/Image/RasterShape.h"
#include "AR/CV/Image/ImageStack.h"
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <memory>

namespace SLAM {

class SourceMap;

namespace Mapper {

class MapPointsDensifierHelper {
public:
    // A self-contained snapshot of one keyframe, read without locks.
    struct KeyframeInfo {
        KeyframeId id;
        AR::Math::SE3<float> pose; // camera to world: its translation is the camera centre
        float avgDepth = 0.f;
        AR::CV::ImageStackT::Ptr imageStack;
        AR::Common::FlatMap<unsigned int, AR::Math::Vec2F> observations; // map point -> level-0 pixel
        KeyframeIdStereoVector stereoPairIds;
        std::shared_ptr<const AR::CV::FullCamera<float>> camera;
        AR::CV::CameraVelocity<float> cameraVelocity{};
    };

    struct Observation {
        AR::Math::Vec2F pixel;
        const KeyframeInfo* keyframe = nullptr;
        float score = 0.f;  // NCC on the -128 .. 128 scale; 0 for the reference
        float weight = 1.f; // carried along
        float angle = 0.f;  // triangulation angle against the reference ray (radians)
    };

    struct PointData {
        AR::Math::Vec3F position{-1e6f, -1e6f, -1e6f};
        AR::Common::SmallVector<Observation, 32> observations;
    };

    struct ScoreIndexMap {
        float score = 0.f;
        int32_t index = -1;
        uint32_t numGoodObservations = 0;
        uint32_t numBadObservations = 0;
        uint32_t numWeakObservations = 0;
        uint32_t numPlateauSteps = 0;
    };

    using PointDataVector = AR::Common::Vector<PointData>;
    using ScoreIndexMapVector = AR::Common::Vector<ScoreIndexMap>;

    struct KeyframeScore {
        KeyframeId id;
        float score = 0.f;
    };

    explicit MapPointsDensifierHelper(Config_Vesk& config);
    ~MapPointsDensifierHelper();
    MapPointsDensifierHelper(const MapPointsDensifierHelper&) = delete;
    MapPointsDensifierHelper& operator=(const MapPointsDensifierHelper&) = delete;

    // Under exclusive access: replaces the snapshot with these keyframes of
    // the map (each must be one of its keyframes) and their inlier points.
    void extractMapInfos(const SourceMap& sourceMap, const KeyframeIdVector& keyframeIds);
    // The spread of the common observations in first (raising) and in second
    // (lowering) over the image area; 0 without a record or a common point.
    float calculateCoverage(const KeyframeId& first, const KeyframeId& second, float imageArea) const;
    const KeyframeInfo* findKeyframeInfo(const KeyframeId& id) const;
    // Mean distance from the camera centre to the points it observes; 0 without any.
    float calcAvgDistance(const KeyframeId& id) const;
    // New keypoints of the keyframe away from the projections of the snapshot's points.
    void detectKeypoints(const KeyframeInfo* keyframe, const AR::CV::FullCamera<float>& camera,
                         AR::Common::Vector<AR::Math::Vec2F>& keypoints);

    const AR::Common::Vector<KeyframeInfo>& keyframeInfos() const { return mKeyframeInfos; }
    const AR::Common::FlatMap<unsigned int, AR::Math::Vec3F>& mapPointPositions() const { return mMapPointPositions; }

    // The local maxima of the scores along the list (a flat top gives its
    // middle entry, with numPlateauSteps the equal steps into it).
    void calculateLocalMaxima(const ScoreIndexMapVector& scores, ScoreIndexMapVector& maxima) const;
    // Sorts the maxima and writes the best into best; index -1 when there is
    // none or a second one reaches 90 % of it.
    void fillScoreMap(ScoreIndexMapVector& maxima, ScoreIndexMap& best) const;
    // The chosen candidate's good observations, refined; false without enough
    // parallax, observations or a refined point in front of every camera.
    bool extractPoint(const PointDataVector& candidates, const ScoreIndexMap& best, float nccThreshold,
                      PointDataVector& output) const;
    // The weighted many-ray point of all observations (rolling-shutter poses
    // per row); false when a pixel cannot be unprojected, the rays do not
    // meet, the point is not finite or lies behind a camera.
    bool refine3DPoint(PointData& point) const;

    // Epipolar search of the keypoint in the search keyframe: candidates with
    // the reference and the match as observations 0 and 1. Straight line, or
    // sampled in inverse depth along the rolling-shutter curve.
    void searchEpipolarLineWithNCCnew(const KeyframeInfo* reference, const AR::Math::Vec2F& keypoint,
                                      const KeyframeInfo* search, float weight, int minScore, float nearFactor,
                                      PointDataVector& candidates);
    void searchEpipolarLineWithNCCrollingshutter(const KeyframeInfo* reference, const AR::Math::Vec2F& keypoint,
                                                 const KeyframeInfo* search, float weight, int minScore,
                                                 float nearFactor, PointDataVector& candidates);
    // One 12 x 7 window around centre; matches within 1.5 px of a candidate
    // from firstIndex on are repeats.
    void searchEpipolarLineSegment(const KeyframeInfo* reference, const AR::Math::Vec2F& keypoint,
                                   const KeyframeInfo* search, const AR::Math::Vec2F& centre,
                                   const AR::CV::RasterSymmetricPolygon& window, int minScore, float weight,
                                   uint32_t firstIndex, PointDataVector& candidates);
    // Confirms each candidate in a further keyframe (one observation at most).
    void verifyCandidatesWithNCC(const KeyframeInfo* reference, const KeyframeInfo* further,
                                 const AR::Math::Vec2F& keypoint, float weight, int minScore,
                                 PointDataVector& candidates);
    // The best NCC score (1/128) of A's warped template near the prediction in
    // B, with its position; -1 no warp, -2 unstable warp, -3 no template, or
    // the searcher's negative codes.
    int internalNCC(const KeyframeInfo* a, const KeyframeInfo* b, const AR::Math::Vec3F& point,
                    const AR::Math::Vec3F& normal, const AR::Math::Vec2F& pixelA, const AR::Math::Vec2F& predicted,
                    AR::Math::Vector<double, 2>& found);

    // The segment clipped to [4, w - 5] x [4, h - 5] (Cohen-Sutherland on
    // integers); false when both ends lie beyond one border.
    static bool clipSegment(AR::Math::Vec2I& a, AR::Math::Vec2I& b, int width, int height);
    // The window's parallelogram for a segment of slope s along its major axis.
    static void windowPolygon(bool xMajor, float slope, AR::Math::Vec2F vertices[4]);
    // The camera-to-world pose at an image row (rolling shutter when on).
    static AR::Math::SE3<float> poseAtRow(const KeyframeInfo& keyframe, float row);

    // The detector works on a copy of the record: the densifier's thresholds
    // written into it must not reach the keyframe creator's detector.
    std::unique_ptr<Config_Vesk> mDetectorConfig;
    KeypointDetector::Ptr mKeypointDetector;
    Config_Vesk& mConfig;
    AR::Common::Vector<KeyframeInfo> mKeyframeInfos;
    AR::Common::FlatMap<unsigned int, AR::Math::Vec3F> mMapPointPositions;
    AR::CV::PatchMatch8x8 mPatchMatcher;
    AR::CV::RasterSymmetricPolygon mSearchPolygon;
    AR::CV::NCC mNCC; // the verification's searcher (one search at a time)

private:
    // The keyframe's camera-to-world pose at the observation's row.
    static AR::Math::SE3<float> observationPose(const Observation& observation);
};

} // namespace Mapper
} // namespace SLAM
