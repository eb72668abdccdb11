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
#include "SLAM/Types.h"

#include "AR/CV/Camera/StereoCamera.h"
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

    explicit MapPointsDensifierHelper(Config_Vesk& config) : mConfig(config) {}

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

    Config_Vesk& mConfig;

private:
    // The keyframe's camera-to-world pose at the observation's row.
    static AR::Math::SE3<float> observationPose(const Observation& observation);
};

} // namespace Mapper
} // namespace SLAM
