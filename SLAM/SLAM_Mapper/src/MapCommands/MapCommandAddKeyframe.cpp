/*
 * Inserts the keyframes of one frame, one per camera, into a source map. The setters store
 * tracking results and correspondences while the command is being prepared; execute() later finds
 * the map and lets addToMap() do the work. From there a plain path inserts a single keyframe after
 * keypoint detection, while the VIO path removes duplicate candidates, decides whether the frame
 * is worth keeping and inserts the whole camera group. Both paths start a keyframe in the set
 * before adding points and observations, and finish it last. Per-camera lists share one index, and
 * the coverage figures and pooled temporaries carry results between the steps.
 */
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframe.h"

#include "MapCommandSupport.h"

#include "SLAM/SceneStats.h"
#include "SLAM/SourceMap.h"

#include "AR/CV/FASTHarris.h"
#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

#include <algorithm>
#include <cstring>

namespace SLAM {
namespace Mapper {

// The pool is allocated once and not deleted, so temporaries released late, during static
// destruction, still find it alive.
MapCommandAddKeyframe::MapPointTemporaries::Pool& MapCommandAddKeyframe::MapPointTemporaries::s_typePool =
    *new Pool("MapCommandAddKeyframe::MapPointTemporaries");

// Keeps the existing tree when the image size is unchanged, because the tree depends on nothing
// else that varies. A 640 x 480 image gives a tree centred on (320, 240).
void MapCommandAddKeyframe::MapPointTemporaries::init(const AR::Math::Vec2F& imageSize) {
    if (quadTree && treeSize == imageSize)
        return;
    quadTree.reset(new QuadTree(AR::Math::Vec2F(imageSize[0] * 0.5f, imageSize[1] * 0.5f), imageSize, 131072,
                                "MapCommandAddKeyFrame"));
    treeSize = imageSize;
}

// Empties the tree but keeps it allocated for the next command. The matched lists are not touched
// here; addKeyframesVIO clears them before use.
void MapCommandAddKeyframe::MapPointTemporaries::clear() {
    if (quadTree)
        quadTree->reset();
    treePositions.clear();
}

// The temporaries are sized by the first camera alone, and an empty or missing rig gives a size of
// zero. Per-camera statistics are capped at MAX_NUM_CAMERAS, so later code has to check an index
// against stats.cameras.size().
MapCommandAddKeyframe::MapCommandAddKeyframe(const CameraVectorPtr& rig, const MapId& mapId, Config_Vesk& configuration,
                                             const FrameInfoVector& frames, KPI* kpiRecord)
    : MapCommandAddKeyframeBase(configuration, frames, rig), kpi(kpiRecord) {
    AR::Math::Vec2F size(0.f, 0.f);
    if (rig && rig->size() > 0)
        size = (*rig)[0].getIntrinsics().getSize();
    else
        AR_REPORT("index<current_size");
    mapPointTemporaries = MapPointTemporaries::s_typePool.initNewObject(size);
    // Started at construction and not in execute(), so the overall time includes the wait in the
    // queue; execute() subtracts the queueing time again.
    overall.beginSection(true);
    mMapId = mapId;
    queueing.beginSection(true);
    const uint32_t numCameras = rig ? rig->size() : 0;
    if (numCameras > MAX_NUM_CAMERAS)
        AR_REPORT("new_size<=MAX_SIZE");
    stats.cameras.resize(std::min(numCameras, MAX_NUM_CAMERAS));
}

MapCommandAddKeyframe::~MapCommandAddKeyframe() = default;

// Spreads the results over parallel per-camera vectors. A null result keeps its slot, with a
// default pose and no candidate pixels, so that index i means the same camera in all of them.
bool MapCommandAddKeyframe::setTrackingResults(const TrackingResultsVector& results) {
    AR_LOG_VERBOSE("MapCommandAddKeyframe::addPoints");
    static thread_local AR::Common::Timing timing;
    timing.beginSection(true);
    const uint32_t n = results.size();
    candidatePixels.resize(n);
    candidates.resize(n);
    poses.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        candidatePixels[i].clear();
        if (!results[i]) {
            poses[i] = Pose();
            continue;
        }
        // Swapping avoids a copy but takes the candidates out of the tracking result, so from here
        // on this command's own list is the one to read. The result objects themselves stay shared
        // through trackingResultsVector.
        results[i]->mapPointCandidates.swap(candidates[i]);
        for (const MapPointCandidate& c : candidates[i])
            candidatePixels[i].push_back(c.pixel);
        poses[i] = results[i]->pose;
    }
    trackingResultsVector = results;
    // The frame index comes from the first camera; -1 stands for no result there.
    frameIndex = n > 0 && results[0] ? results[0]->auxIndex : -1;
    keyframeCreationBGStats.stageTimes[1] = timing.getDuration(true);
    return true;
}

// Copies the entries, so the lists need not outlive the call. A null list becomes an empty one,
// which keeps the camera indices aligned, and a second call replaces the earlier correspondences.
bool MapCommandAddKeyframe::setCorrespondences(const CorrespondenceListPointers& lists, bool holdConstant) {
    modelCorrs.resize(lists.size());
    for (uint32_t i = 0; i < lists.size(); ++i) {
        modelCorrs[i].clear();
        if (lists[i])
            modelCorrs[i].append(lists[i]->begin(), lists[i]->end());
    }
    holdModelCorrsConstant = holdConstant;
    return true;
}

bool MapCommandAddKeyframe::setKeypointDetector(KeypointDetector* detector) {
    keypointDetector = detector;
    return true;
}

// Receivers are kept as plain pointers and called from runKeypointDetection, so they have to live
// until the command has run. Null entries are accepted here and skipped there.
bool MapCommandAddKeyframe::addKeyframeReceiver(KeyframeReceiver* receiver) {
    keyframeReceivers.push_back(receiver);
    return true;
}

// Of these codes, -1, -2 and -3 come from the insertion steps in addKeyframePlain and
// addKeyframesVIO, and -6 is returned when decideKeyframe turns the frame down.
std::string_view MapCommandAddKeyframe::describeOutput(int result) {
    switch (result) {
    case 1:
        return "Added keyframes successfully";
    case -1:
        return "Could not add observations";
    case -2:
        return "Could not add map points";
    case -3:
        return "Could not add correspondences";
    case -4:
        return "Insufficient points";
    case -5:
        return "Did not pass integrity check";
    case -6:
        return "Keyframe is rejected";
    default:
        return "Undefined value";
    }
}

// One missing tracking result discards the text gathered so far and yields an empty string. The
// candidate count is read from this command's list, since setTrackingResults has moved the
// candidates out of the results.
std::string MapCommandAddKeyframe::describe() {
    std::string text = "MapCommandAddKeyframe: ";
    for (uint32_t i = 0; i < trackingResultsVector.size(); ++i) {
        const TrackingResults* r = trackingResultsVector[i].get();
        if (!r)
            return std::string();
        text += AR::Common::StringTool::format_string(
            "camera %lu,  %lu new MapPoints, %lu tracked MapPoints, %lu untracked MapPoints, ", (unsigned long)i,
            (unsigned long)(i < candidates.size() ? candidates[i].size() : 0), (unsigned long)r->numTrackedMapPoints,
            (unsigned long)r->mapPointIds.size());
    }
    return text;
}

void MapCommandAddKeyframe::log(MapperKPILogger* kpiLogger) {
    if (!kpiLogger) {
        AR_REPORT("kpiLogger != NULL");
        return;
    }
    kpiLogger->logKeyframeCreationBGStats(keyframeCreationBGStats);
}

// Averages depth over new points, tracked points and model correspondences, each group weighted by
// its number of points. With 30 new points at mean depth 2, 10 tracked ones at 4 and no
// correspondences, the result is (60 + 40) / 40 = 2.5. In VIO mapping the new points are the
// candidates; otherwise they are the tracked image points.
float MapCommandAddKeyframe::estimateAvgSceneDepth() const {
    uint32_t m = 0, tracked = 0, nNew = 0;
    float sumNew = 0.f, sumTracked = 0.f;
    const bool vio = config.SLAM.isVIOMapping;
    for (const TrackingResults::Ptr& r : trackingResultsVector) {
        if (!r)
            continue;
        ++m;
        tracked += r->numTrackedMapPoints;
        sumNew += r->meanCandidateDepth;
        sumTracked += r->meanTrackedDepth;
        if (!vio)
            nNew += r->numImagePtsTracked;
    }
    if (vio)
        for (const MapPointCandidateVector& list : candidates)
            nNew += list.size();
    // m counts only the cameras that delivered a result, so a missing camera does not pull the
    // means toward zero.
    const float meanNew = m > 0 ? sumNew / float(m) : 0.f;
    const float meanTracked = m > 0 ? sumTracked / float(m) : 0.f;
    // Relies on addToMap having already brought the correspondences to map scale; otherwise their
    // depths would not fit those of the poses.
    const SceneStats scene = SceneStats::calculateFrom(poses, modelCorrs);
    const size_t n = scene.numInFront + nNew + tracked;
    float depth;
    // Without any points, the distance of the first pose from the origin stands in for the depth.
    // A result of exactly 0 is replaced by 1, so callers do not get a zero depth.
    if (n > 0)
        depth = (meanNew * float(nNew) + meanTracked * float(tracked) + scene.depthSum) / float(n);
    else
        depth = poses.empty() ? 0.f : AR::Math::length(poses[0].translation());
    return depth == 0.f ? 1.f : depth;
}

namespace {

// Drops the marked entries, the others keeping their order.
template <class VECTOR>
uint32_t removeMarked(VECTOR& list, const AR::Common::Vector<uint8_t>& marks) {
    // Compacts in place: kept is the next free slot and never runs ahead of i. For marks {0, 1, 0}
    // the third entry moves to slot 1, the list shrinks to two and 1 is returned. The marks must
    // cover the whole list.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list.size(); ++i)
        if (!marks[i]) {
            if (kept != i)
                list[kept] = list[i];
            ++kept;
        }
    const uint32_t removed = list.size() - kept;
    list.resize(kept);
    return removed;
}

// Packs the bit patterns of both coordinates into one key, x in the upper half, so a match means
// bitwise identical positions. Values that differ by a rounding step get different keys; the
// distance test has to catch those.
uint64_t positionKey(const AR::Math::Vec2F& p) {
    uint32_t x, y;
    std::memcpy(&x, &p[0], sizeof(x));
    std::memcpy(&y, &p[1], sizeof(y));
    return (uint64_t(x) << 32) | y;
}

void copyDetectorStats(const AR::CV::FASTHarris::STATS& s, KeyframeCreationBGStats& out) {
    // The record's first nine words are the detector's statistics.
    static_assert(sizeof(AR::CV::FASTHarris::STATS) == sizeof(float) + sizeof(out.unlogged),
                  "the statistics record leads with the detector's figures");
    out.time0 = s.totalTime;
    // Copies the raw bytes that follow the first float, so it depends on totalTime being the first
    // member of the detector's record. The assertion above checks the size but not the order of
    // members.
    std::memcpy(out.unlogged, reinterpret_cast<const char*>(&s) + sizeof(float), sizeof(out.unlogged));
}

} // namespace

// Runs the detector on the single new keyframe and passes the keypoints to the receivers. A false
// return does not stop the insertion, because addToMap goes on without looking at it.
bool MapCommandAddKeyframe::runKeypointDetection(SourceMap* map) {
    if (newKeyframes.size() != 1) {
        AR_REPORT("newKeyframes.size() == 1");
        AR_LOG_ERROR("MapCommandAddKeyframe::runKeypointDetection currently does not support stereo keyframes from "
                     "VIOMapping.");
        return false;
    }
    const SourceKeyframe* keyframe = newKeyframes[0].get();
    const AR::CV::FullCamera<float>* camera = rigCamera(0);
    if (!AR_CHECK(keyframe && keyframe->getCameraImage() && keypointDetector && camera))
        return false;
    ImagePyramid pyramid;
    keyframe->getCameraImage()->cloneRef(pyramid);
    // Stands in for a missing first result, so the detector calls below can take references
    // without a check for each argument.
    static const TrackingResults none;
    const TrackingResults& r0 = !trackingResultsVector.empty() && trackingResultsVector[0] ? *trackingResultsVector[0]
                                                                                           : none;
    static const Vec2FVector noPixels;
    const Vec2FVector& candidates0 = candidatePixels.empty() ? noPixels : candidatePixels[0];
    const Pose pose0 = poses.empty() ? Pose() : poses[0];
    AR::CV::FASTHarris::STATS detectorStats{};
    // The occlusion variant needs map points to test against. An empty map, or occlusion handling
    // switched off, leads to the purely two-dimensional comparison with the points already
    // tracked.
    if (map && occlusionHandling && map->getNumMapPoints() != 0)
        // Occlusions are verified on the full-resolution level.
        keypointDetector->detectWithOcclusionHandling(pyramid, nullptr, map->getMapPointSet(), *map,
                                                      r0.observedMapPoints, camera->getIntrinsics(), r0.imagePoints,
                                                      r0.mapPointIds, pose0, 0, r0.secondaryImagePoints, candidates0,
                                                      detectorStats);
    else
        keypointDetector->detectAgainst2DPoints(pyramid, r0.observedMapPoints, r0.imagePoints,
                                                camera->getIntrinsics(), r0.secondaryImagePoints, candidates0,
                                                detectorStats);
    copyDetectorStats(detectorStats, keyframeCreationBGStats);
    const Vec2FVector& keypoints = keypointDetector->getKeypoints();
    // Receivers get the map's id, so without a map they are not called. They are also given
    // avgSceneDepth, which addToMap has to compute before it calls this method.
    if (map)
        for (KeyframeReceiver* receiver : keyframeReceivers)
            if (receiver)
                receiver->onKeyframe(map->getMapInfo().id, newKeyframes[0].get(), keypoints, avgSceneDepth);
    AR_LOG_INFO("MapCommandAddKeyframe::runKeypointDetection DONE: avg-depth: %f num-keypoints: %zu",
                double(avgSceneDepth), size_t(keypoints.size()));
    return true;
}

// Finds candidates whose VIO id already belongs to a map point and turns them into observations of
// that point. The observed list therefore grows while the candidate list shrinks, and it has to
// run before the matches are populated from the observed list.
void MapCommandAddKeyframe::removeDuplicatenewMapPoints(MapPointCandidateVector& candidateList,
                                                        ObservedMapPointVector& observed, const SourceMap* map) {
    AR_LOG_VERBOSE("MapCommandAddKeyframe::removeDuplicateMapPoints(): Before ID based deletion %zu new MapPoints and "
                   "%zu tracked MapPoints",
                   size_t(candidateList.size()), size_t(observed.size()));
    // Kept per thread to reuse its storage between calls, hence the clear. It must end up with
    // exactly one mark per candidate for removeMarked.
    static thread_local AR::Common::Vector<uint8_t> marks;
    marks.clear();
    bool anyRemoved = false;
    for (const MapPointCandidate& c : candidateList) {
        const SourceMapPoint* point = nullptr;
        // An id of -1 means that the candidate has no VIO point, so no lookup is made and the
        // candidate stays.
        if (c.VIOid != -1 && map)
            point = map->getMapPointSet().getMapPoint(MapPointId(MapPointId::UniqueId(uint32_t(c.VIOid))));
        if (!point) {
            marks.push_back(0);
            continue;
        }
        // A point that exists but is no longer valid gets no observation, yet its candidate is
        // still removed below. Either way the candidate does not create a second point with the
        // same id.
        if (point->getIsValid()) {
            ObservedMapPoint record;
            record.id = MapPointId::UniqueId(uint32_t(c.VIOid));
            record.pixel = c.pixel;
            record.ideal = c.ideal;
            record.status = ObservedMapPoint::LOCATED;
            record.score = 0.f;
            record.position = c.position;
            observed.push_back(record);
        }
        marks.push_back(1);
        anyRemoved = true;
        AR_LOG_INFO("removeDuplicatenewMapPoints: map point %d is duplicate (id based test found)", c.VIOid);
    }
    if (anyRemoved)
        removeMarked(candidateList, marks);
    AR_LOG_VERBOSE("MapCommandAddKeyframe::removeDuplicateMapPoints(): After ID based deletion %zu new MapPoints and "
                   "%zu tracked MapPoints",
                   size_t(candidateList.size()), size_t(observed.size()));
}

// Drops candidates that lie on or close to a point already matched in this keyframe. The matched
// pixels go into the quad tree and into a set of exact positions; each candidate is then checked
// against both. Afterwards the mean candidate depth is recomputed, since the removed entries no
// longer count.
void MapCommandAddKeyframe::removeDuplicatenewMapPoints_LocationBased(ObservedMapPointVector& matched,
                                                                      MapPointCandidateVector& candidateList) {
    MapPointTemporaries& scratch = *mapPointTemporaries;
    MapPointTemporaries::QuadTree& tree = *scratch.quadTree;
    tree.reset();
    scratch.treePositions.clear();
    const auto* root = tree.getRoot();
    int failed = 0;
    for (const ObservedMapPoint& m : matched) {
        const AR::Math::Vec2F& p = m.pixel;
        // The lower bounds are exclusive and the upper ones inclusive, so a point exactly on
        // rangeMin is treated as outside. Points outside are only counted for the log and cannot
        // suppress a candidate.
        const bool inside = root->rangeMin[0] < p[0] && p[0] <= root->rangeMax[0] && root->rangeMin[1] < p[1] &&
                            p[1] <= root->rangeMax[1];
        if (inside && tree.addPoint(&p))
            scratch.treePositions.insert(positionKey(p));
        else
            ++failed;
    }
    if (failed != 0)
        AR_LOG_INFO("MapCommandAddKeyframe::removeDuplicatenewMapPoints_LocationBased(): Failed to add %d/%zu points to "
                    "quadTree because they're ouside the image",
                    failed, size_t(matched.size()));

    static thread_local AR::Common::Vector<uint8_t> marks;
    marks.clear();
    for (const MapPointCandidate& c : candidateList) {
        const AR::Math::Vec2F* stored = nullptr;
        // The exact lookup comes first and settles identical positions without a tree search.
        // Otherwise the nearest matched point decides, if the distance reported by the tree is
        // below 3; an empty tree leaves the candidate in place.
        if (scratch.treePositions.count(positionKey(c.pixel)) != 0) {
            stored = &c.pixel;
        } else {
            const auto& nearest = tree.getKNearestNeighboursWithDistanceNR(&c.pixel, 1);
            if (!nearest.empty() && nearest[0].distance < 3.0f)
                stored = nearest[0].point;
        }
        marks.push_back(stored ? 1 : 0);
        if (stored)
            AR_LOG_INFO("MapCommandAddKeyframe::removeDuplicateNewMapPoints_LocationBased(): Not adding point at <%d, "
                        "%d>, since there is already a point at <%d, %d> in current keyframe",
                        int(c.pixel[0]), int(c.pixel[1]), int((*stored)[0]), int((*stored)[1]));
    }
    const uint32_t removed = removeMarked(candidateList, marks);

    // Depth is the reciprocal of the inverse depth, so entries at zero or below are left out of
    // the sum to avoid a division by zero, though they still count in the divisor. Inverse depths
    // 0.5, 0.25 and 0 give (2 + 4) / 3 = 2.
    float depthSum = 0.f;
    for (const MapPointCandidate& c : candidateList)
        if (c.inverseDepth > 0.f)
            depthSum += 1.f / c.inverseDepth;
    AR_ASSERT(depthSum >= 0);
    const float meanDepth = candidateList.empty() ? 0.f : depthSum / float(candidateList.size());
    if (!trackingResultsVector.empty() && trackingResultsVector[0])
        trackingResultsVector[0]->meanCandidateDepth = meanDepth;
    AR_LOG_VERBOSE("MapCommandAddKeyframe::removeDuplicatenewMapPoints_LocationBased(): %d, map point candidates were "
                   "duplicates (location based) and hence deleted in current frame",
                   int(removed));
    AR_LOG_VERBOSE("MapCommandAddKeyframe::removeDuplicatenewMapPoints_LocationBased(): %d, map point candidates are "
                   "remaining",
                   int(candidateList.size()));
}

// Lets the observed points vote for the keyframes that share them. The counts go back to the
// caller, which reads the first entry as the strongest overlap, and connectedKeyframes receives
// the number of keyframes with at least 30 shared points.
void MapCommandAddKeyframe::computeSharedObservations(const ObservedMapPointVector& observed, SourceMap* map,
                                                      MapVoter::KeyframeCounts& counts) {
    coverage.connectedKeyframes = 0;
    static thread_local MapPointIdVector ids;
    ids.clear();
    // Only located points vote; low-score ones are no evidence of shared content.
    for (const ObservedMapPoint& m : observed)
        if (m.status == ObservedMapPoint::LOCATED)
            ids.push_back(MapPointId(m.id));
    counts.clear();
    if (!ids.empty() && map)
        map->getMapVoter().vote(ids, counts);
    for (const MapVoter::KfIdCount& entry : counts) {
        // Stopping at the first small count relies on the counts running from largest to smallest.
        // Counts of 45, 30 and 29 give two connected keyframes.
        if (entry.count <= 29)
            break;
        ++coverage.connectedKeyframes;
    }
}

// Lays a grid over the image, counts points per cell and looks for image structure in the cells
// that have too few. The results stay in the coverage member, where decideFromPoints and the later
// coverage updates read them.
void MapCommandAddKeyframe::computeImageCoverage(const MapPointCandidateVector& candidateList,
                                                 const ObservedMapPointVector& observed, const AR::CV::Image8& image,
                                                 int cameraIndex) {
    // The figures of the previous camera are cleared before the size check, so an early return
    // leaves zeros and not stale counts. connectedKeyframes is left alone because
    // computeSharedObservations maintains it.
    Coverage& g = coverage;
    std::fill(std::begin(g.trackedPerCell), std::end(g.trackedPerCell), 0u);
    std::fill(std::begin(g.otherObservedPerCell), std::end(g.otherObservedPerCell), 0u);
    std::fill(std::begin(g.candidatesPerCell), std::end(g.candidatesPerCell), 0u);
    std::fill(std::begin(g.cellTested), std::end(g.cellTested), false);
    std::fill(std::begin(g.cellPromising), std::end(g.cellPromising), false);
    g.numEmptyCells = g.numCellsToFill = g.numPromisingCells = g.numPromisingCellsCanBeFilled = 0;

    const AR::CV::FullCamera<float>* camera = rigCamera(cameraIndex);
    const AR::Math::Vec2F size = camera ? camera->getIntrinsics().getSize() : AR::Math::Vec2F(0.f, 0.f);
    // A calibration without an image size places nothing: the frame then reads as fully covered.
    if (!AR_CHECK(size[0] > 0.f && size[1] > 0.f))
        return;
    // Cells per pixel, taken from the calibrated size, since the point positions refer to that and
    // not to the size of the stored image.
    const float sx = float(GRID_WIDTH) / size[0], sy = float(GRID_HEIGHT) / size[1];
    // Truncation toward zero keeps (-1, 0) in cell 0; the range is tested
    // before the conversion, so pixels that are not numbers or lie far out
    // never become an int.
    const auto cellOf = [&](const AR::Math::Vec2F& p, int& column, int& row) {
        const float x = p[0] * sx, y = p[1] * sy;
        if (!(x > -1.f && x < float(GRID_WIDTH) && y > -1.f && y < float(GRID_HEIGHT)))
            return false;
        column = int(x);
        row = int(y);
        return true;
    };
    int column, row;
    for (const ObservedMapPoint& m : observed) {
        // Points with any other status were not found in this image and say nothing about its
        // coverage.
        if (m.status != ObservedMapPoint::LOCATED && m.status != ObservedMapPoint::LOW_SCORE)
            continue;
        if (!cellOf(m.pixel, column, row))
            continue;
        // Low-score points are counted apart and do not enter the fill level below, so a cell
        // holding nothing else still counts as empty.
        ++(m.status == ObservedMapPoint::LOCATED ? g.trackedPerCell : g.otherObservedPerCell)[column + GRID_WIDTH * row];
    }
    for (const MapPointCandidate& c : candidateList) {
        if (!cellOf(c.pixel, column, row)) {
            AR_REPORT("gridPos(0) >= 0 && gridPos(1) >= 0 && gridPos(0) < GRID_WIDTH && gridPos(1) < GRID_HEIGHT");
            continue;
        }
        ++g.candidatesPerCell[column + GRID_WIDTH * row];
    }

    // The gradient block comes from the image itself, so it stays inside it
    // even when the calibration's size differs.
    const int cellWidth = image.width() / GRID_WIDTH, cellHeight = image.height() / GRID_HEIGHT;
    const int frame = cameraIndex >= 0 && uint32_t(cameraIndex) < frameInfos.size()
                          ? frameInfos[uint32_t(cameraIndex)].frameNumber
                          : -1;
    for (row = 0; row < GRID_HEIGHT; ++row)
        for (column = 0; column < GRID_WIDTH; ++column) {
            const int cell = column + GRID_WIDTH * row;
            // Inner cells need 6 points and border cells 4 to count as filled. Two candidates and
            // two tracked points fill a cell in row 0, but the same four in row 2, column 3 leave
            // it empty and it gets tested.
            const uint32_t n = g.candidatesPerCell[cell] + g.trackedPerCell[cell];
            const bool inner = row >= 1 && row <= 4 && column >= 1 && column <= 6;
            if (n >= (inner ? 6u : 4u))
                continue;
            g.cellTested[cell] = true;
            ++g.numEmptyCells;
            // Stays 0 when there is no image or it is smaller than the grid, so such a cell counts
            // as empty but not as promising.
            int response = 0;
            if (cellWidth > 0 && cellHeight > 0 && image.pixels())
                response = AR::CV::FASTHarris::getGradientResponse(
                    image.pixels() + size_t(row * cellHeight) * size_t(image.stride()) + size_t(column * cellWidth),
                    cellWidth, cellHeight, image.stride());
            AR_LOG_VERBOSE("Frame %d Gradient Response resp %d cell (%d, %d)", frame, response, column, row);
            if (response > 5) {
                g.cellPromising[cell] = true;
                ++g.numPromisingCells;
                if (n > 5)
                    ++g.numPromisingCellsCanBeFilled;
            }
            // Looks at tracked points alone: a cell that has a few candidates but no tracked point
            // is still one to fill.
            if (g.trackedPerCell[cell] == 0)
                ++g.numCellsToFill;
        }
}

// Judges one camera's frame by its overlap with existing keyframes, its motion, its new points and
// its image coverage. The conditions form an ordered chain in which the first match decides, so
// moving a branch changes the outcome for frames that satisfy several of them.
bool MapCommandAddKeyframe::decideFromPoints(const MapPointCandidateVector& candidateList,
                                             const ObservedMapPointVector& observed, SourceMap* map,
                                             size_t numImagePtsTracked, float relativeDistance, float relativeAngle,
                                             const SourceKeyframe& keyframe, int cameraIndex) {
    AR_LOG_VERBOSE("MapCommandAddKeyframe::decideFromPoints()");
    const Config_SLAM& slam = config.SLAM;
    if (slam.isTracker3_5) {
        AR_LOG_ERROR("MapCommandAddKeyframe::decideFromPoints: configVesk.SLAM.isTracker3_5 is true -> Dont use "
                     "decideFromPoints for 3p5");
        AR_REPORT("!configVesk.SLAM.isTracker3_5");
    }
    const int frame = frameNumber(cameraIndex);
    bool rolling = false;
    // Rolling shutter correction counts as active as soon as one camera of the rig has it enabled.
    if (cameras)
        for (const AR::CV::FullCamera<float>& c : *cameras)
            rolling = rolling || c.getRSCorrector().rsCorrectionEnable;
    static const AR::CV::Image8 noImage;
    const AR::CV::Image8& image = keyframe.isCamerImageEmpty() ? noImage : keyframe.getCameraImage()->level(0);
    // Coverage and shared observations are computed even for the first keyframe of a map, before
    // the early return below, because addKeyframesVIO stores these figures with the keyframe it
    // inserts.
    computeImageCoverage(candidateList, observed, image, cameraIndex);
    static thread_local MapVoter::KeyframeCounts counts;
    computeSharedObservations(observed, map, counts);
    // Share of cells with enough points: if a quarter of the grid is empty the ratio is 0.75,
    // which the last test below still accepts as good coverage.
    const float coverageRatio = 1.f - float(coverage.numEmptyCells) / float(GRID_CELLS);
    const int numSharedObs = counts.empty() ? 0 : int(counts[0].count);
    const uint32_t numKeyframes = map ? map->getNumKeyframes() : 0;
    // A map without keyframes takes the first one whatever its quality, as there is nothing to
    // compare it with.
    if (numKeyframes == 0)
        return true;
    const size_t newMapPts = candidateList.size();
    AR_LOG_VERBOSE("Stats for Keyframe Selection, Frame %d : relativeDistance %f numImagePtsTracked %zu newMapPts %zu "
                   "numSharedObs %d connectedKeyframes %zu numKeyframesinMap %d coverage %f numEmptyCells %zu "
                   "numCellsToFill %zu numPromisingCells %zu numPromisingCellsCanBeFilled %zu",
                   frame, double(relativeDistance), numImagePtsTracked, newMapPts, numSharedObs,
                   size_t(coverage.connectedKeyframes), int(numKeyframes), double(coverageRatio),
                   size_t(coverage.numEmptyCells), size_t(coverage.numCellsToFill),
                   size_t(coverage.numPromisingCells), size_t(coverage.numPromisingCellsCanBeFilled));
    const int connectivity = slam.connectivityThresh;
    bool add;
    // With rolling shutter correction a large turn with little overlap is enough, even without new
    // candidates; the next branch asks for at least one. With a connectivity threshold of 20, up
    // to 29 shared observations count as little overlap.
    if (rolling && relativeAngle > slam.relativeAngleThresh && numSharedObs < connectivity + 10) {
        add = true;
        AR_LOG_DEBUG("Add a keyframe since low overlap in fov with closest overlap keyframe: relAngle %f numSharedObs "
                     "%d newMapPts %zu",
                     double(relativeAngle), numSharedObs, newMapPts);
    } else if (relativeAngle > slam.relativeAngleThresh && numSharedObs < connectivity + 10 && newMapPts > 0) {
        add = true;
        AR_LOG_DEBUG("Add a keyframe since low overlap in fov with keyframes: relAngle %f numSharedObs %d newMapPts "
                     "%zu",
                     double(relativeAngle), numSharedObs, newMapPts);
    } else if (numSharedObs < connectivity && int64_t(observed.size()) < int64_t(connectivity)) {
        // Reached when both the best overlap and the number of matched points are below the
        // threshold, so the keyframe would hardly be tied to the rest of the map.
        add = false;
        AR_LOG_INFO("Not a keyframe as it will lead to poor covisibility graph: numSharedObs %d", numSharedObs);
    } else if (relativeDistance < slam.relativeDistThresh || newMapPts <= 9) {
        // Too little movement or fewer than ten new points refuses the frame. The branches below
        // can therefore count on at least ten new points.
        add = false;
        AR_LOG_INFO("Not a keyframe since low relative distance or low new map pts: relDistance %f numImagePtsTracked "
                    "%zu newMapPts %zu",
                    double(relativeDistance), numImagePtsTracked, newMapPts);
    } else if (newMapPts > 40 || (numImagePtsTracked > 35 && newMapPts > numImagePtsTracked / 2)) {
        // More than 40 new points suffice alone. Otherwise they must exceed half of a tracked
        // count above 35: with 36 tracked points, 19 new ones pass and 18 do not.
        add = true;
        AR_LOG_DEBUG("Add a keyframe since lot of new map Points: numImagePtsTracked %zu newMapPts %zu",
                     numImagePtsTracked, newMapPts);
    } else if (coverageRatio >= 0.75f) {
        add = false;
        AR_LOG_INFO("Not a keyframe since either coverage is good or not enough new map points to increase coverage: "
                    "coverage %f numCellsToFill %zu numPromisingCells %zu numPromisingCellsCanBeFilled %zu",
                    double(coverageRatio), size_t(coverage.numCellsToFill), size_t(coverage.numPromisingCells),
                    size_t(coverage.numPromisingCellsCanBeFilled));
    } else {
        // What remains has moved far enough, brings ten or more new points and leaves over a
        // quarter of the grid empty.
        add = true;
        AR_LOG_DEBUG("Add a keyframe since strict condition is satisfied");
    }
    AR_LOG_INFO("MapCommandAddKeyframe::decideFromPoints: addKf = %d", int(add));
    return add;
}

// Gives one verdict for the whole camera group. With isTracker3_5 set it compares loop closing
// revisions and components; otherwise each camera's points are judged until one is accepted.
// newComponent reports that the tracker has moved past the map's latest component, and can become
// true only if the first camera has a result.
bool MapCommandAddKeyframe::decideKeyframe(SourceMap& map, bool& newComponent) {
    bool accept = false;
    newComponent = false;
    const TrackingResults* r0 =
        !trackingResultsVector.empty() && trackingResultsVector[0] ? trackingResultsVector[0].get() : nullptr;
    const bool tracker35 = config.SLAM.isTracker3_5;
    if (tracker35 && r0) {
        if (!(r0->currentComponentID >= map.getConnCompLatestId()))
            AR_REPORT("trackingResultsVector[0]->currentComponentID >= map->getConnCompLatestId()");
        newComponent = r0->currentComponentID > map.getConnCompLatestId();
    }
    const uint32_t lcRevision = map.getMapInfo().lcRev;
    for (uint32_t i = 0; i < newKeyframes.size(); ++i) {
        if (tracker35) {
            if (!r0)
                continue;
            // Equal revisions mean that the tracker's pose already reflects the map's latest loop
            // closing. An empty map has no frame to disagree with, so the revision does not matter
            // there.
            if (r0->lcRevision == lcRevision || map.getNumKeyframes() == 0) {
                AR_LOG_DEBUG("returned LC revision %d matched sourcemap lc revision  % d", int(r0->lcRevision),
                             int(lcRevision));
                accept = true;
            } else if (newComponent || r0->currentComponentID > map.getHighestLoopClosedComponentId()) {
                // A component no closing has touched kept its frame.
                AR_LOG_DEBUG("letting the keyframe get added even if VIO didnt return latest revision because this is "
                             "a new component anyway");
                accept = true;
            } else {
                AR_LOG_DEBUG("returned LC revision %d did not match sourcemap lc revision  % d", int(r0->lcRevision),
                             int(lcRevision));
                AR_LOG_DEBUG("Rejecting this keyframe %d", int(newKeyframes[0]->getId().getUniqueId().get()));
            }
            continue;
        }
        // One accepted camera is enough. Stopping here also leaves the coverage figures of the
        // accepting camera in place, as a further decideFromPoints call would overwrite them.
        if (accept)
            break;
        const TrackingResults* r = i < trackingResultsVector.size() ? trackingResultsVector[i].get() : nullptr;
        static const MapPointCandidateVector noCandidates;
        // Uses the matched points gathered by addKeyframesVIO and not the raw observations, so
        // that method has to fill matchedPoints for every keyframe before asking for a decision.
        accept = decideFromPoints(i < candidates.size() ? candidates[i] : noCandidates,
                                  mapPointTemporaries->matchedPoints[i], &map, r ? r->numImagePtsTracked : 0,
                                  r ? r->relativeDistance : 0.f, r ? r->relAngle : 0.f, *newKeyframes[i], int(i));
    }
    return accept;
}

// Measures the queueing time first, then resolves the map and inserts. A failure code from
// addToMap is returned at once, so the overall time and the KPI event are recorded only for
// commands that complete. Without a map nothing is inserted and the command completes with 1.
int MapCommandAddKeyframe::execute(Mapper* mapper) {
    keyframeCreationBGStats.stageTimes[2] = queueing.getDuration(true);
    stats.numTrackedByTracker = stats.numUntestedVisible = stats.numTrackedUntestedVisible = 0;
    for (StatsSingleCamera& camera : stats.cameras)
        camera.counts[2] = 0;
    SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    if (map) {
        const int result = addToMap(*map);
        if (result != 1)
            return result;
    }
    keyframeCreationBGStats.stageTimes[0] = overall.getDuration(true);
    // Both clocks started in the constructor, so their difference is the execution time: 0.030 s
    // overall with 0.012 s of queueing gives 18 ms.
    const float queueingSeconds = keyframeCreationBGStats.stageTimes[2];
    const float overallSeconds = keyframeCreationBGStats.stageTimes[0];
    AR_LOG_VERBOSE("MapCommandAddKeyframe::execute(): DONE after %.2fms queuing time and %.2fms exectution time",
                   double(queueingSeconds * 1000.f), double((overallSeconds - queueingSeconds) * 1000.f));
    recordKPIEvent((overallSeconds - queueingSeconds) * 1000.f);
    return 1;
}

// Prepares the data common to both paths, runs the matching one and updates the map's statistics.
// Scaling, depth estimate and detection depend on each other in this order.
int MapCommandAddKeyframe::addToMap(SourceMap& map) {
    // Sampled before anything is added, so that the end of this method can tell whether this
    // command initialized the map.
    const bool wasInitialized = map.isInitialized(0xFFFF);
    SourceKeyframeSet& keyframeSet = map.getKeyframeSet();

    // Model points come in the tracker's scale.
    modelCorrs.resize(newKeyframes.size());
    // A scale of 2 turns the model point (2, 4, 6) into (1, 2, 3). Zero or negative factors leave
    // the points unchanged, which also rules out a division by zero. The lists are changed in
    // place, so this step must run only once per command.
    const float scale = map.getMapInfo().mapScaleFactor;
    if (scale > 0.f && scale != 1.f) {
        const float inverse = 1.f / scale;
        for (CorrespondenceVector& list : modelCorrs)
            for (Correspondence& corr : list)
                corr.obj() = corr.obj() * inverse;
    }
    // Has to follow the scaling, whose points it reads, and precede the detection, which hands the
    // depth to the receivers.
    avgSceneDepth = estimateAvgSceneDepth();

    const bool vio = config.SLAM.isVIOMapping;
    if (!vio) {
        if (newKeyframes.size() != 1) {
            AR_REPORT("newKeyframes.size() == 1");
            return -7;
        }
        runKeypointDetection(&map);
    }
    // A keyframe held back earlier enters an empty set ahead of the new ones. The local pointer
    // keeps it alive while the map's own reference is cleared.
    if (keyframeSet.size() == 0 && map.pendingKeyframe) {
        const SourceKeyframe::Ptr pending = map.pendingKeyframe;
        map.pendingKeyframe.reset();
        keyframeSet.addKeyframe(pending);
    }

    // A single null keyframe keeps the whole group out; both insertion paths dereference their
    // keyframes without checking.
    bool haveKeyframes = !newKeyframes.empty();
    for (const SourceKeyframe::Ptr& keyframe : newKeyframes)
        if (!keyframe) {
            AR_REPORT("newKeyframes[DEFAULT_CAM_IDX] != nullptr");
            haveKeyframes = false;
        }
    if (haveKeyframes) {
        SourceKeyframe& first = *newKeyframes[DEFAULT_CAM_IDX];
        // Recorded before the keyframe decision, so a frame that is then refused still leaves its
        // candidate in the trajectory.
        map.addTrajectoryKeyframeCandidate(first.getId(), first.getInversePose(), 0);
        const int result = vio ? addKeyframesVIO(map) : addKeyframePlain(map);
        if (result != 1)
            return result;
    }

    AR_LOG_DEBUG("MapCommandAddKeyframe::execute(): The map has now %zu keyframes and %zu map-points",
                 size_t(map.getNumKeyframes()), size_t(map.getNumMapPoints()));
    // Runs when the map was not initialized before this command and now has keyframes, points and
    // correspondences for the first camera.
    if (!wasInitialized && map.getNumKeyframes() > 0 && map.getNumMapPoints() > 0 && !modelCorrs.empty() &&
        !modelCorrs[0].empty()) {
        // The coverage figures of the first keyframe are stored after the rebuild, not before it,
        // so the rebuild cannot discard them.
        keyframeSet.rebuildStats();
        if (vio && haveKeyframes)
            keyframeSet.updateKeyframeCoverageStats(coverage.numEmptyCells, coverage.numCellsToFill,
                                                    coverage.connectedKeyframes,
                                                    newKeyframes[0]->getId().getUniqueId());
    }
    logMapStatus(&map);
    return 1;
}

// Inserts the one keyframe of the non-VIO path without asking decideKeyframe. Points, observations
// and correspondences go in between start and finish, and each failing step returns its own code
// family: -1 for the keyframe or its observations, -2 for points, -3 for correspondences.
int MapCommandAddKeyframe::addKeyframePlain(SourceMap& map) {
    SourceKeyframe& keyframe = *newKeyframes[0];
    if (!map.getKeyframeSet().addKeyframeStart(newKeyframes[0]))
        return -1; // the set logged why; nothing may observe a keyframe it does not hold
    static const MapPointCandidateVector noCandidates;
    if (!addMapPoints(candidates.empty() ? noCandidates : candidates[0], 0, keyframe, map))
        return -2;
    static const TrackingResults none;
    const TrackingResults& r0 = !trackingResultsVector.empty() && trackingResultsVector[0] ? *trackingResultsVector[0]
                                                                                           : none;
    if (!addObservations(r0.observedMapPoints, r0.mapPointIds, 0, &keyframe, &map))
        return -1;
    if (!addCorrespondences(modelCorrs, newKeyframes, &map, holdModelCorrsConstant))
        return -3;
    map.getKeyframeSet().addKeyframeFinish(keyframe);
    keyframe.flags |= KEYFRAME_PRIMARY;
    return 1;
}

// Cleans and matches the points of every camera first, then decides, and changes the keyframe set
// only after acceptance. A refusal with -6 therefore leaves no keyframe of this group behind.
int MapCommandAddKeyframe::addKeyframesVIO(SourceMap& map) {
    MapPointTemporaries& scratch = *mapPointTemporaries;
    const uint32_t n = newKeyframes.size();
    scratch.matchedPoints.resize(n);
    // The temporaries come from a pool and may still hold the lists of an earlier command.
    // matchedPoints is cleared per camera in the loop below.
    for (AR::Common::Vector<int>& ids : scratch.matchedIds)
        ids.clear();
    scratch.matchedIds.resize(n);
    scratch.allMatchedIds.clear();
    if (candidates.size() < n)
        candidates.resize(n);

    static thread_local TrackingResults none; // a camera without results: empty lists
    for (uint32_t i = 0; i < n; ++i) {
        TrackingResults& r = i < trackingResultsVector.size() && trackingResultsVector[i] ? *trackingResultsVector[i]
                                                                                        : none;
        // The order matters: removal by id may append to the observed list, the matches are then
        // built from that list, and removal by location compares the remaining candidates with
        // those matches.
        removeDuplicatenewMapPoints(candidates[i], r.observedMapPoints, &map);
        scratch.matchedPoints[i].clear();
        if (!populateMapPointMatches(r.observedMapPoints, r.mapPointIds, int(i), r.imagePoints, &map,
                                     scratch.matchedPoints, scratch.matchedIds))
            return -1;
        removeDuplicatenewMapPoints_LocationBased(scratch.matchedPoints[i], candidates[i]);
        scratch.allMatchedIds.append(scratch.matchedIds[i].begin(), scratch.matchedIds[i].end());
    }
    // Cameras can match the same point, so sorting and dropping repeats counts it once: {7, 3} and
    // {3, 9} become {3, 7, 9}, a count of 3.
    std::sort(scratch.allMatchedIds.begin(), scratch.allMatchedIds.end());
    scratch.allMatchedIds.resize(uint32_t(std::unique(scratch.allMatchedIds.begin(), scratch.allMatchedIds.end()) -
                                          scratch.allMatchedIds.begin()));
    stats.numTrackedUntestedVisible = scratch.allMatchedIds.size();

    bool newComponent = false;
    if (!decideKeyframe(map, newComponent)) {
        // With the large map test enabled, a refused frame is merely logged and then inserted like
        // an accepted one.
        if (!config.SLAM.Mapper.LargeMapCreationTest.enabled) {
            for (const FrameInfo& info : frameInfos)
                AR_LOG_INFO("Frame %d Should not add this as Keyframe", info.frameNumber);
            return -6;
        }
        for (uint32_t i = 0; i < n; ++i)
            AR_LOG_INFO("Frame %d is rejected but will be added as LargeMapCreationTest is enabled", frameNumber(int(i)));
    }
    // The first result can be read without a check because decideKeyframe sets newComponent only
    // when it exists. The component has to start before the loop below, which tags each keyframe
    // with the latest component id.
    if (newComponent) {
        map.startConnectedComponent(trackingResultsVector[0]->currentComponentID);
        AR_LOG_DEBUG("MapCommandAddKeyframe : execute :  adding new component with id = %d,  number of components = "
                     "%d  ",
                     int(map.getConnCompLatestId()), int(map.getConnCompCount()));
    }
    SourceKeyframeSet& keyframeSet = map.getKeyframeSet();
    // The keyframes of all cameras enter the set before any points are added, so that points and
    // observations can refer to each camera of the group.
    for (uint32_t i = 0; i < n; ++i) {
        newKeyframes[i]->mapComponent = map.getConnCompLatestId();
        if (!keyframeSet.addKeyframeStart(newKeyframes[i]))
            return -1; // the set logged why; nothing may observe a keyframe it does not hold
        AR_LOG_DEBUG("MapCommandAddKeyframe: execute: Adding keyframe %d",
                     int(newKeyframes[i]->getId().getUniqueId().get()));
    }
    createNewMapPointCandidateList();
    addNewMapPoints(map);
    for (uint32_t i = 0; i < n; ++i)
        if (!addAllMapPointsObservations(scratch.matchedPoints[i], newKeyframes[i].get(), &map))
            return -1;
    if (!addCorrespondences(modelCorrs, newKeyframes, &map, holdModelCorrsConstant))
        return -3;
    // Finishing comes after points, observations and correspondences are complete. All cameras of
    // the group receive the same coverage figures, those of the camera examined last in
    // decideKeyframe.
    for (uint32_t i = 0; i < n; ++i) {
        keyframeSet.updateKeyframeCoverageStats(coverage.numEmptyCells, coverage.numCellsToFill,
                                                coverage.connectedKeyframes, newKeyframes[i]->getId().getUniqueId());
        AR_LOG_DEBUG("Frame %d Should add this as Keyframe with unique id %d", frameNumber(int(i)),
                     int(newKeyframes[i]->getId().getUniqueId().get()));
        keyframeSet.addKeyframeFinish(*newKeyframes[i]);
    }
    // The first camera leads the group and the others are its secondaries; a single camera gives
    // an empty list. Only the leading keyframe gets the primary flag.
    KeyframeIdStereoVector secondaries;
    for (uint32_t i = 1; i < n; ++i)
        secondaries.push_back(newKeyframes[i]->getId());
    map.addStereoKeyframeGroup(newKeyframes[0]->getId(), secondaries);
    newKeyframes[0]->flags |= KEYFRAME_PRIMARY;
    return 1;
}

// Collects the command's counters into one event and does nothing without a KPI record. execute()
// calls it last, so in VIO mapping the candidate counts are those left after duplicate removal.
void MapCommandAddKeyframe::recordKPIEvent(float executionMilliseconds) {
    if (!kpi)
        return;
    SyncEvent event;
    event.name = "KeyframeCreatorSyncTask";
    event.timestamp = float(AR::Common::Time::getTime() - AR::Common::Time::getStartupTime());
    event.tOverall = executionMilliseconds;
    SyncEvent::CountingKPIs& k = event.counting;
    // Clears the counters first, because the keyframe id and the timestamp are set only when their
    // source exists.
    k.kpiReset();
    if (!newKeyframes.empty() && newKeyframes[0])
        k.kfCreator_frameUniqueId = int32_t(newKeyframes[0]->getId().getUniqueId().get());
    if (!frameInfos.empty())
        k.kfCreator_frameTimeStamp = frameInfos[0].timestamp;
    k.kfCreator_numNewMappoints = candidates.empty() ? 0 : int32_t(candidates[0].size());
    k.kfCreator_numNewMappointsTrackedbytracker = int32_t(stats.numTrackedByTracker);
    k.kfCreator_numUntestedvisibleMappoints = int32_t(stats.numUntestedVisible);
    k.kfCreator_numtrackedUntestedVisisbleMappoints = int32_t(stats.numTrackedUntestedVisible);
    // Per camera, in the counters the log does not show: keyframe, candidates,
    // the first two counters and the camera's third.
    for (uint32_t i = 0; i < newKeyframes.size() && i < MAX_NUM_CAMERAS; ++i) {
        // Each camera owns five consecutive slots, so camera 1 writes to 5 through 9. The loop
        // bound on MAX_NUM_CAMERAS limits how far into the array it goes, and a missing keyframe
        // is entered as -1.
        int32_t* c = k.unlogged1 + 5 * i;
        c[0] = newKeyframes[i] ? int32_t(newKeyframes[i]->getId().getUniqueId().get()) : -1;
        c[1] = i < candidates.size() ? int32_t(candidates[i].size()) : 0;
        c[2] = int32_t(stats.numTrackedByTracker);
        c[3] = int32_t(stats.numUntestedVisible);
        c[4] = i < stats.cameras.size() ? int32_t(stats.cameras[i].counts[2]) : 0;
    }
    kpi->addSyncEvent(event);
}

} // namespace Mapper
} // namespace SLAM
