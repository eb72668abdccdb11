// SLAM::Mapper::MapPointObservationFinder: the background task that finds
// further observations of existing map points. One run takes the next live
// keyframe (increasing unique ids, one walk per map), copies its covisibility
// neighbourhood into a map copy, searches every keyframe of the copy for each
// copy point it does not observe yet (points never processed first, then the
// most urgent: keyframes added since their last search, at least minUrgency),
// accepts a found location only when it agrees with the point's observations
// and new links in the keyframe's stereo partners (error below
// "Vesk.SLAM.Mapper.Stereo.epipolarPixDistanceThreshold"; a disagreeing
// partner observation becomes an outlier) and writes the accepted ones back.
//
// Threads: the task manager's thread; processing touches only the copy and
// the task's own records.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Map.h"
#include "SLAM/MapCopier.h"
#include "SLAM/MapPoint.h"
#include "SLAM/MapPointFinder.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/Map.h"
#include "AR/Common/RuntimeUniqueStringId.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

namespace SLAM {

class KPI;
class SourceKeyframe;
class SourceMapPoint;

namespace Mapper {

class MapPointObservationFinder : public AsynchronousMapperTask {
public:
    using Params = Config_Mapper::Config_AsynchronousMapperTaskManager::Config_MapPointObservationFinder;

    // Per source map: the walk over its live keyframes and the age of each processed point.
    struct MapData {
        uint16_t mapNumber = 0;
        // Map-point unique id to the copy's keyframe-added counter at its last
        // search; the entries of points that left the map go at the next read-out.
        AR::Common::Map<uint32_t, int32_t> lastProcessed;
        uint32_t removalsSeen = 0; // the map-point set's removal count then
        int32_t numObservationsFound = 0;
        uint16_t lastKeyframeUid = KeyframeId::INVALID_UNIQUEID.get();
        // The keyframe-added counter at the last read-out that found too few
        // live keyframes; -1 when none did. No priority until the counter moves on.
        int64_t fruitlessAtKeyframesAdded = -1;
        // Back to a new map of that number.
        void reset(uint16_t number);
    };
    struct MapPtUrgency {
        uint32_t mapPointId = 0;
        int32_t urgency = 0;
    };
    struct MapPtUrgencyLessThan {
        bool operator()(const MapPtUrgency& a, const MapPtUrgency& b) const { return a.urgency < b.urgency; }
    };
    struct NewLink {
        uint32_t mapPointId = 0;
        uint16_t keyframeId = 0;
        AR::Math::Vec2F location;
        bool valid = true;
    };

    MapPointObservationFinder(Config_Vesk& config, KPI* kpi);
    ~MapPointObservationFinder() override;
    AR_TYPE_IDENTITY(MapPointObservationFinder, AsynchronousMapperTask);

    const char* getTaskName() const override;
    float estimatePriority(const MapSummary& summary) override;
    bool isEnabled() const override;
    void executeReadOut(SourceMap* sourceMap) override;
    void executeProcessing() override;
    void executeWriteBack(SourceMap* sourceMap) override;

    MapData& getMapData(const MapId& mapId);
    void calculateUrgencies(const AR::Common::Vector<MapPoint>& points,
                            const AR::Common::Map<uint32_t, int32_t>& lastProcessed, int32_t now, int32_t minUrgency);
    uint32_t processMapPoint(const Map& copy, const MapPoint& point);
    void selectKeyframesAndObservations(const AR::Common::SmallVector<Keyframe, Map::MAX_KEYFRAMES>& keyframes,
                                        const AR::Common::ArrayView<const MapPoint::Observation>& observations);
    ObservedMapPoint::STATUS locateMapPoint(const Keyframe& keyframe, const AR::CV::Camera<float>& camera,
                                            const MapPoint& point, const Map& map, int searchRadius,
                                            MapPointFinder::METHOD method, AR::Math::Vec2F& location);
    void addObservation(SourceMap& sourceMap, const MapPointId& mapPointId, const KeyframeId& keyframeId,
                        const AR::Math::Vec2F& location);
    void addObservation(SourceMapPoint& point, SourceKeyframe& keyframe, const AR::Math::Vec2F& location);

    // What the last run left, for its callers and tests.
    const Map& getMapCopy() const { return *mMapCopy; }
    const std::vector<NewLink>& getNewLinks() const { return mNewLinks; }
    const std::vector<std::pair<MapPointId, MapPoint::Observation>>& getOutlierObservations() const {
        return mOutlierObservations;
    }
    uint32_t getNumObservationsAdded() const { return mNumObservationsAdded; }
    // What calculateUrgencies left: never processed (taken from the back),
    // and the due ones by urgency (largest first).
    const std::vector<uint32_t>& getUnprocessedPoints() const { return mUnprocessedPoints; }
    const std::vector<uint16_t>& getSelectedKeyframes() const { return mSelectedKeyframes; }
    std::vector<MapPtUrgency> getUrgencies() const {
        auto queue = mUrgencies;
        std::vector<MapPtUrgency> out;
        for (; !queue.empty(); queue.pop())
            out.push_back(queue.top());
        return out;
    }

private:
    // The search radius of the map-point finder: the configured radius
    // truncated, 3 when it is not above 0.
    int searchRadius() const;

    Params* mParams;
    Config_Vesk* mConfig;
    std::vector<std::pair<MapPointId, MapPoint::Observation>> mOutlierObservations;
    MapPointFinder mMapPointFinder;
    uint32_t mNumObservationsAdded = 0;
    std::vector<NewLink> mNewLinks;
    AR::Common::FlatSet<uint16_t> mObservingKeyframes;
    std::vector<uint16_t> mSelectedKeyframes;
    std::map<AR::Common::RuntimeUniqueStringId, std::unique_ptr<MapData>> mMapData;
    std::unique_ptr<MapCopier> mMapCopier;
    std::unique_ptr<Map> mMapCopy;
    std::priority_queue<MapPtUrgency, std::vector<MapPtUrgency>, MapPtUrgencyLessThan> mUrgencies;
    std::vector<uint32_t> mUnprocessedPoints;
};

} // namespace Mapper
} // namespace SLAM
