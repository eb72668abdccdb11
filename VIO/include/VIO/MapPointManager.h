// VIO::MapPointManager: what the mapping bridge remembers of every SLAM map
// point the filter tracker has met: how often it was tracked, missed, an
// inlier or an outlier. From that record and the tracker's feature data it
// answers four questions: should the point be removed as an outlier, did a
// new point fail its trackability test, may an out-of-state feature become a
// new map point (and where), and which of a point's observations is the best
// one to track it from a given pose.
//
// Records are created on first use; those of points that have left the map
// go when the bridge hands the map's point set over (releaseGonePoints), and
// all of them go with the map (clear: the next map's point ids start again).
// No lock: the bridge calls it from its post-track thread under its own mutex;
// getBestObservation reuses scratch vectors, so two calls on one manager must
// never overlap.
#pragma once

#include "SLAM/Map.h"
#include "SLAM/MapPoint.h"
#include "SLAM/SourceMapPointSet.h"

#include "AR/CV/Camera/Camera.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Hash.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <memory>

namespace VIO {

struct Results;
struct VIOOutStateFeatureData;

class MapPointManager {
public:
    // Tracked sightings whose reprojection error lies below this many pixels are inliers.
    static constexpr float INLIER_PIXEL_ERROR = 6.0f;
    // Nearer than this in front of the camera a tracked sighting counts against the point.
    static constexpr float MIN_DEPTH = 0.01f;
    // Below this many inlier and outlier sightings a point is never made an outlier.
    static constexpr uint32_t MIN_SIGHTINGS_FOR_OUTLIER = 30;
    // A new point's trackability is judged when it has seen this many keyframes.
    static constexpr uint32_t TRACKABILITY_KEYFRAMES = 4;
    // Observations viewed within 30 degrees of the current direction compete on scale change.
    static constexpr float MAX_VIEW_ANGLE_COS = 0.8660254f;
    // An observation nearer than BORDER_MARGIN * 2^level pixels to the image border is unusable.
    static constexpr float BORDER_MARGIN = 9.0f;
    static constexpr size_t SCRATCH_BLOCK_BYTES = 64 * 1024;

    struct MapPointStatistic {
        uint32_t numInliers = 0;       // tracked, reprojection error below 6 px
        uint32_t numOutliers = 0;      // tracked, error of 6 px or more, too near or not projectable
        uint32_t lastTrackedFrame = 0; // keyframe counter at the latest projectable tracked sighting
        uint32_t numTracked = 0;       // tracked sightings that could be projected
        uint32_t numMissed = 0;        // visible but not tracked, or tracked but unusable
        uint32_t numKeyframesSeen = 0; // sum of the new-keyframe marks
    };

    // "Vesk.SLAM.newMapPointSelectionMode.mode"; any other value accepts no feature.
    enum NEW_MAP_POINT_CHECK_MODE : uint8_t {
        SLIDING_WINDOW_COUNT = 0,       // taken part in more than one sliding-window update
        WINDOW_AGE_OR_UPDATE_COUNT = 1, // the tracker's age or update-count flag is set
        RANKED_GAUSS_NEWTON = 2,        // ranked by the tracker; placed at its Gauss-Newton position
    };

    struct MapPointTemporaries {
        MapPointTemporaries();
        AR::Common::Vector<const SLAM::MapPoint::Observation*> tmpObservations;
        AR::Common::Vector<float> depthRatios;
        // Scratch of the bridge, labelled "MapPointManager"; allocated with the bridge.
        std::unique_ptr<unsigned char[]> scratchBlock;
    };

    using StatisticsMap = AR::Common::FlatMap<unsigned int, MapPointStatistic, AR::Common::hash<unsigned int>>;

    MapPointManager() = default;
    MapPointManager(const MapPointManager&) = delete;
    MapPointManager& operator=(const MapPointManager&) = delete;

    // The point's record, created (all zero but lastTrackedFrame, which starts
    // at the point's creation frame index) when missing.
    MapPointStatistic& getMapPointStatistic(const SLAM::MapPoint* mapPoint);

    // One sighting of mapPoint in this frame. pos3D is the tracked world
    // position, trackedPosPix the tracked pixel in camera; results gives the
    // frame's world-to-camera pose. cameraIndex is carried for the caller's
    // logs only. A null map point is logged and ignored.
    void updateMappointStats(const SLAM::MapPoint* mapPoint, const AR::Math::Vec3F& pos3D,
                             const AR::Math::Vec2F& trackedPosPix, const Results& results, uint32_t cameraIndex,
                             const AR::CV::Camera<float>& camera, int32_t keyframeCount, bool tracked, bool visible,
                             uint32_t newKeyframeMark);

    // At least 30 inlier and outlier sightings, and more than twice as many outliers as inliers.
    bool shallMakeOutlier(const SLAM::MapPoint* mapPoint);

    // True: the new point failed its trackability test (judged only while it
    // has seen exactly its fourth keyframe).
    bool newMapPointTrackability(const SLAM::MapPoint* mapPoint);

    // Whether the out-of-state feature may become a new map point; on true
    // position holds where. Unchanged on false.
    bool checkIfNewMapPoint(const VIOOutStateFeatureData& feature, NEW_MAP_POINT_CHECK_MODE mode,
                            AR::Math::Vec3F& position) const;

    // The observation of mapPoint to track it from pose (world to camera) at
    // this pyramid level in an image of imageSize (width, height), or null
    // (point behind the camera, no usable observation, viewed from behind).
    const SLAM::MapPoint::Observation* getBestObservation(const SLAM::MapPoint& mapPoint, const SLAM::Map& map,
                                                          const AR::Math::SE3<float>& pose, int level,
                                                          const AR::Math::Vec2F& imageSize);

    // Gives back the records of points the set no longer holds, when it
    // removed any since the last call: a point that has left the map is never
    // met again, its id is not handed out again. The caller holds the map.
    void releaseGonePoints(const SLAM::SourceMapPointSet& points);
    // Every record goes: the map they belong to has gone.
    void clear();

    // For inspection: the record or null, never creating one.
    const MapPointStatistic* findMapPointStatistic(uint32_t mapPointUniqueId) const;
    size_t numStatistics() const { return mStatistics.size(); }

private:
    StatisticsMap mStatistics;
    MapPointTemporaries mTemporaries;
    uint32_t mRemovalsSeen = 0; // the point set's removal count at the last release
    AR::Common::Vector<uint32_t> mGone;
};

} // namespace VIO
