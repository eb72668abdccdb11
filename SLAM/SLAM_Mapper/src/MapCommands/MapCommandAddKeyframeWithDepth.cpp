/*
 * Adds one keyframe that has a depth image to a map, creating new map points from the depth at
 * freshly detected keypoints. The constructor stores the inputs and starts the timers; execute
 * then checks them, detects keypoints away from what tracking already covers, lifts them to 3D and
 * registers the keyframe. After that it adds the new points and the observations of existing ones.
 * Failures found before registration go through refuse, which gives up the keyframe.
 */
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeWithDepth.h"

#include "MapCommandSupport.h"

#include "SLAM/Mapper/PointsFromDepth.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

namespace SLAM {
namespace Mapper {

MapCommandAddKeyframeWithDepth::MapCommandAddKeyframeWithDepth(
    const CameraVectorPtr& rig, const MapId& mapId, SourceKeyframe* keyframe, KeypointDetector* detector,
    ICPFeatureExtractor* extractor, const TrackingResults::Ptr results, bool occlusion, Config_Vesk& configuration,
    const FrameInfoVector& frames)
    : MapCommandAddKeyframeBase(configuration, frames, rig), trackingResults(results), keypointDetector(detector),
      icpFeatureExtractor(extractor) {
    // A wrong camera count is only reported here; execute tests it again and refuses with -6.
    if (!rig || rig->size() != 1)
        AR_REPORT("cameras->size() == 1");
    overall.beginSection(true);
    mMapId = mapId;
    newKeyframes.push_back(SourceKeyframe::Ptr(keyframe));
    candidates.resize(1);
    occlusionHandling = occlusion;
    // Starts the waiting time, which execute reads as soon as it begins.
    queueing.beginSection(true);
}

MapCommandAddKeyframeWithDepth::~MapCommandAddKeyframeWithDepth() = default;

std::string_view MapCommandAddKeyframeWithDepth::describeOutput(int result) {
    switch (result) {
    case 1:
        return "Added Keyframes with depth successfully";
    case -1:
        return "Could not add observations";
    case -2:
        return "Could not add map points";
    case -3:
        return "Insufficient points";
    case -4:
        return "No Tracking Results";
    case -5:
        return "No depth Image";
    case -6:
        return "Invalid Input";
    default:
        return "Undefined value";
    }
}

// The first number is 0 until execute has converted the points from depth, because the candidate
// list starts out empty.
std::string MapCommandAddKeyframeWithDepth::describe() {
    const unsigned long numCandidates = candidates.empty() ? 0 : candidates[0].size();
    const unsigned long tracked = trackingResults ? trackingResults->observedMapPoints.size() : 0;
    const unsigned long untracked = trackingResults ? trackingResults->mapPointIds.size() : 0;
    return AR::Common::StringTool::format_string(
        "MapCommandAddKeyframeWithDepth: %lu new MapPoints, %lu tracked MapPoints, %lu untracked MapPoints",
        numCandidates, tracked, untracked);
}

void MapCommandAddKeyframeWithDepth::log(MapperKPILogger* kpiLogger) {
    if (!kpiLogger) {
        AR_REPORT("kpiLogger!=NULL");
        return;
    }
    kpiLogger->logKeyframeCreationBGStats(keyframeCreationBGStats);
}

// Lets go of the command's keyframe and passes the code through, so a failing branch can return in
// one statement. An id without a valid slot is reset first.
int MapCommandAddKeyframeWithDepth::refuse(int result) {
    SourceKeyframe::Ptr& keyframe = newKeyframes[0];
    // A keyframe with a slot belongs to some keyframe set: its id stays.
    if (keyframe && !keyframe->getId().isSlotValid())
        keyframe->getId() = KeyframeId();
    keyframe = SourceKeyframe::Ptr();
    return result;
}

// Returns 1 on success and otherwise one of the negative codes that describeOutput puts into
// words. The order of the checks decides which code is reported when several inputs are missing.
int MapCommandAddKeyframeWithDepth::execute(Mapper* mapper) {
    if (!cameras || cameras->size() != 1) {
        AR_REPORT("cameras->size() == 1");
        return refuse(-6);
    }
    // Time between construction and this call, that is, how long the command waited.
    keyframeCreationBGStats.stageTimes[2] = queueing.getDuration(true);
    MapManager* manager = detail::mapManagerOf(mapper);
    SourceMap* map = nullptr;
    // Only an invalid id leads to a new map. A valid id whose map is not found leaves map null and
    // is refused below.
    if (mMapId.isValid())
        map = getSourceMap(manager, mMapId);
    else if (manager)
        map = manager->createSourceMap(nullptr);
    SourceKeyframe* keyframe = newKeyframes[0].get();
    if (!map || !keyframe) {
        AR_LOG_INFO("MapCommandAddKeyframeWithDepth::execute(): Invalid keyframe or map");
        return refuse(-6);
    }
    if (!keyframe->getDepthImage()) {
        AR_LOG_INFO("MapCommandAddKeyframeWithDepth::execute(): Keyframe has no depth image");
        return refuse(-5);
    }
    if (!trackingResults) {
        AR_LOG_INFO("MapCommandAddKeyframeWithDepth::execute(): trackingResults is NULL");
        return refuse(-4);
    }
    // Points at the intrinsics inside the camera vector and is given the vector as well, so that
    // the two stay tied together.
    const PointsFromDepth::CameraPtr camera0(cameras, &(*cameras)[0].getIntrinsics());
    const auto& icp = config.SLAM.Tracker.MapTracker.ICPKeyframeTracker;
    if (icp.enabled && icp.standaloneEnabled && icpFeatureExtractor)
        icpFeatureExtractor->extract(keyframe, camera0);

    ImagePyramid pyramid;
    if (keyframe->getCameraImage())
        keyframe->getCameraImage()->cloneRef(pyramid);
    static const Vec2FVector noPoints;
    AR::CV::FASTHarris::STATS detectorStats{};
    // The tracked image points belong to the camera that tracking used, so that one is preferred;
    // the rig's camera is the fallback when the results name none.
    const AR::CV::Camera<float>& detectionCamera = trackingResults->camera ? *trackingResults->camera : *camera0;
    if (!keypointDetector || pyramid.numLevels() == 0) {
        AR_LOG_INFO("MapCommandAddKeyframeWithDepth::execute(): Invalid keyframe or map");
        return refuse(-6);
    }
    // Both branches leave their keypoints in the detector. The first also gets the map, the pose
    // and the untested point ids, which it needs to check for occlusion; the second works from the
    // tracked 2D points and the depth alone.
    if (occlusionHandling)
        // Occlusions are verified on the full-resolution level.
        keypointDetector->detectWithOcclusionHandling(
            pyramid, keyframe->getDepthImage().get(), map->getMapPointSet(), *map, trackingResults->observedMapPoints,
            detectionCamera, trackingResults->imagePoints, trackingResults->mapPointIds, trackingResults->pose, 0,
            noPoints, noPoints, detectorStats);
    else
        keypointDetector->detectAgainst2DPointsAndDepth(pyramid, trackingResults->observedMapPoints,
                                                        keyframe->getDepthImage().get(), trackingResults->imagePoints,
                                                        detectionCamera, noPoints, noPoints, detectorStats);
    const Vec2FVector& keypoints = keypointDetector->getKeypoints();

    PointsFromDepth pointsFromDepth(config);
    pointsFromDepth.setCamera(camera0);
    pointsFromDepth.process(keypoints, *keyframe);
    // Tested before anything is registered, so a keyframe that would bring too few points leaves
    // the keyframe set untouched. A count equal to minNumNewPoints is enough.
    if (pointsFromDepth.points.size() < minNumNewPoints) {
        AR_LOG_INFO("MapCommandAddKeyframeWithDepth::execute(): Not enough new points %zu < %zu",
                    size_t(pointsFromDepth.points.size()), size_t(minNumNewPoints));
        return refuse(-3);
    }
    convertPoints(pointsFromDepth.points, candidates[0]);
    // Start and finish bracket the additions: points and observations are attached to a keyframe
    // that the set has already accepted.
    if (!map->getKeyframeSet().addKeyframeStart(newKeyframes[0])) {
        AR_LOG_INFO("MapCommandAddKeyframeWithDepth::execute(): Invalid keyframe or map");
        return refuse(-6);
    }
    if (!addMapPoints(candidates[0], 0, *keyframe, *map))
        return -2;
    if (!addObservations(trackingResults->observedMapPoints, trackingResults->mapPointIds, 0, keyframe, map))
        return -1;
    map->getKeyframeSet().addKeyframeFinish(*keyframe);
    // Measured from construction, so it includes the waiting time, and it is written only on
    // success.
    keyframeCreationBGStats.stageTimes[0] = overall.getDuration(true);
    return 1;
}

} // namespace Mapper
} // namespace SLAM
