// SLAM::Mapper::MapCommandAddKeyframe: the map command that turns one tracked
// frame (one camera, or a stereo pair) into new keyframes of a source map. The
// keyframe creator builds it on its own thread, fills it through the setters
// and queues it; the mapper's command thread runs execute once.
//
// Two paths, chosen by "Vesk.SLAM.isVIOMapping":
// - plain: exactly one keyframe; keypoints are detected in it, its candidates,
//   tracked observations and model correspondences are added, and it joins
//   the map without a keyframe decision;
// - VIO mapping: one or two keyframes; candidates that duplicate map points
//   (by tracker id, or within 3 pixels of a matched point of their image) are
//   dropped, the visible map points are matched, and the frame becomes a
//   keyframe only when the decision accepts it (loop-closure revision and
//   component for Tracker 3.5, else the point, overlap and coverage rules of
//   decideFromPoints); an accepted pair is recorded as one keyframe group.
//
// Results: 1 "Added keyframes successfully" (also when the map id names no
// map: nothing is added), -1 observations, -2 map points, -3 correspondences,
// -6 "Keyframe is rejected", -7 the plain path without exactly one keyframe
// ("Undefined value"). isExpectedResult accepts 1 and -6.
//
// Threads: construction and the setters on the keyframe creator's thread,
// execute and the text and log calls on the command thread; the queue orders
// the two. The pool of scratch objects has its own mutex; the other scratch
// lists are per thread. The timing sections belong to the command.
#pragma once

#include "SLAM/KPI.h"
#include "SLAM/KeyframeReceiver.h"
#include "SLAM/KeypointDetector.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeBase.h"
#include "SLAM/Mapper/MapperKPILogger.h"
#include "SLAM/TrackingResults.h"

#include "AR/CV/Orthtree.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/SmartObjectPool.h"
#include "AR/Common/Time.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace SLAM {
namespace Mapper {

class MapCommandAddKeyframe : public MapCommandAddKeyframeBase {
public:
    static constexpr uint32_t DEFAULT_CAM_IDX = 0;
    static constexpr int GRID_WIDTH = 8;
    static constexpr int GRID_HEIGHT = 6;
    static constexpr int GRID_CELLS = GRID_WIDTH * GRID_HEIGHT;

    using TrackingResultsVector = AR::Common::SmallVector<TrackingResults::Ptr, MAX_NUM_CAMERAS>;
    using CorrespondenceListPointers = AR::Common::SmallVector<const CorrespondenceVector*, MAX_NUM_CAMERAS>;

    // Scratch space reused from command to command through s_typePool.
    struct MapPointTemporaries {
        using QuadTree = AR::CV::Orthtree<AR::Math::Vec2F>;

        // The pool's hand-out: a tree for images of this size (made anew when
        // the size differs from the one the tree was made for).
        void init(const AR::Math::Vec2F& imageSize);
        // The pool's return: the tree emptied; the lists keep their contents.
        void clear();

        std::unique_ptr<QuadTree> quadTree; // matched points of one camera
        AR::Math::Vec2F treeSize{0.f, 0.f};
        // The exact positions held by the tree: the tree never reports a
        // stored point at the query position itself.
        AR::Common::FlatSet<uint64_t> treePositions;
        AR::Common::SmallVector<ObservedMapPointVector, MAX_NUM_CAMERAS> matchedPoints;
        AR::Common::SmallVector<AR::Common::Vector<int>, MAX_NUM_CAMERAS> matchedIds;
        AR::Common::Vector<int> allMatchedIds; // sorted, without repeats

        using Pool = AR::Common::SmartObjectPool<MapPointTemporaries, AR::Common::Mutex>;
        // "MapCommandAddKeyframe::MapPointTemporaries", made at start-up and
        // never destroyed: a command may still give its temporaries back after
        // the statics are gone.
        static Pool& s_typePool;
    };

    // Image coverage of the last computeImageCoverage (cell = column + 8 row).
    struct Coverage {
        uint32_t trackedPerCell[GRID_CELLS] = {};
        uint32_t otherObservedPerCell[GRID_CELLS] = {};
        uint32_t candidatesPerCell[GRID_CELLS] = {};
        bool cellTested[GRID_CELLS] = {};
        bool cellPromising[GRID_CELLS] = {};
        uint32_t numEmptyCells = 0;  // tested (under-covered) cells
        uint32_t numCellsToFill = 0; // tested cells without a tracked point
        uint32_t connectedKeyframes = 0;
        uint32_t numPromisingCells = 0;
        uint32_t numPromisingCellsCanBeFilled = 0; // stays 0: a tested cell never holds more than 5
    };

    MapCommandAddKeyframe(const CameraVectorPtr& cameras, const MapId& mapId, Config_Vesk& config,
                          const FrameInfoVector& frameInfos, KPI* kpi);
    ~MapCommandAddKeyframe() override;

    AR_TYPE_IDENTITY(MapCommandAddKeyframe, MapCommandAddKeyframeBase);

    // Takes over each result's candidates (the results give theirs up).
    bool setTrackingResults(const TrackingResultsVector& results);
    bool setCorrespondences(const CorrespondenceListPointers& lists, bool holdConstant);
    bool setKeypointDetector(KeypointDetector* detector);
    bool addKeyframeReceiver(KeyframeReceiver* receiver);

    int execute(Mapper* mapper) override;
    bool isExpectedResult(int result) override { return result == 1 || result == -6; }
    std::string_view describeOutput(int result) override;
    std::string describe() override;
    void log(MapperKPILogger* kpiLogger) override;

    // The steps of execute, in the order it takes them.
    float estimateAvgSceneDepth() const;
    bool runKeypointDetection(SourceMap* map);
    void removeDuplicatenewMapPoints(MapPointCandidateVector& candidateList, ObservedMapPointVector& observed,
                                     const SourceMap* map);
    void removeDuplicatenewMapPoints_LocationBased(ObservedMapPointVector& matched,
                                                   MapPointCandidateVector& candidateList);
    bool decideFromPoints(const MapPointCandidateVector& candidateList, const ObservedMapPointVector& observed,
                          SourceMap* map, size_t numImagePtsTracked, float relativeDistance, float relativeAngle,
                          const SourceKeyframe& keyframe, int cameraIndex);
    void computeSharedObservations(const ObservedMapPointVector& observed, SourceMap* map,
                                   MapVoter::KeyframeCounts& counts);
    void computeImageCoverage(const MapPointCandidateVector& candidateList, const ObservedMapPointVector& observed,
                              const AR::CV::Image8& image, int cameraIndex);

    TrackingResultsVector trackingResultsVector;
    AR::Common::SmallVector<Vec2FVector, MAX_NUM_CAMERAS> candidatePixels;
    CorrespondenceVectorOfVectors modelCorrs;
    bool holdModelCorrsConstant = false;
    AR::Common::Vector<KeyframeReceiver*> keyframeReceivers; // not owned
    KeypointDetector* keypointDetector = nullptr;            // not owned
    AR::Common::SmallVector<Pose, MAX_NUM_CAMERAS> poses;
    int32_t frameIndex = -1;
    float avgSceneDepth = 0.f;
    bool occlusionHandling = false;
    KPI* kpi = nullptr;
    KeyframeCreationBGStats keyframeCreationBGStats;
    MapPointTemporaries::Pool::Handle mapPointTemporaries;
    Coverage coverage;

private:
    // The keyframe decision of the VIO-mapping path; newComponent is set when
    // the frame starts a map component (Tracker 3.5).
    bool decideKeyframe(SourceMap& map, bool& newComponent);
    // Steps 4 to 11 of execute on the command's map: 1, or the failure code.
    int addToMap(SourceMap& map);
    int addKeyframePlain(SourceMap& map);
    int addKeyframesVIO(SourceMap& map);
    void recordKPIEvent(float executionMilliseconds);

    AR::Common::Timing queueing; // from construction to execute
    AR::Common::Timing overall;  // from construction to the end of execute
};

} // namespace Mapper
} // namespace SLAM
