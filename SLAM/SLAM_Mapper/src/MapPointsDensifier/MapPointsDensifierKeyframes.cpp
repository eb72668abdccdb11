// The densifier's keyframe snapshot, the frame-choice queries over it and the
// keypoint detection in the reference keyframe.
#include "SLAM/Mapper/MapPointsDensifierHelper.h"

#include "SLAM/ObservedMapPoint.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace SLAM {
namespace Mapper {

using Helper = MapPointsDensifierHelper;
using AR::Math::Vec2F;
using AR::Math::Vec3F;

// The detector is built from a private copy of the configuration, so detectKeypoints can overwrite
// its thresholds without changing the caller's object. Members are initialised in declaration
// order, so mDetectorConfig has to be declared ahead of mKeypointDetector.
Helper::MapPointsDensifierHelper(Config_Vesk& config)
    : mDetectorConfig(new Config_Vesk(config)), mKeypointDetector(new KeypointDetector(*mDetectorConfig)),
      mConfig(config), mSearchPolygon(nullptr, 0) {
    mKeyframeInfos.adjustBlock(64);
}

Helper::~MapPointsDensifierHelper() = default;

// Rebuilds the whole snapshot from the map. Pointers returned earlier by findKeyframeInfo,
// including those stored in candidate observations, refer to the old records and must not be used
// after this call.
void Helper::extractMapInfos(const SourceMap& sourceMap, const KeyframeIdVector& keyframeIds) {
    mMapPointPositions.clear();
    mKeyframeInfos.clear();
    mKeyframeInfos.resize(keyframeIds.size());
    const SourceKeyframeSet& keyframes = sourceMap.getKeyframeSet();
    const SourceMapPointSet& points = sourceMap.getMapPointSet();
    for (uint32_t i = 0; i < keyframeIds.size(); ++i) {
        KeyframeInfo& info = mKeyframeInfos[i];
        // Set before the lookup, so a keyframe that is not in the map can still be found by its
        // id, but without image or camera.
        info.id = keyframeIds[i];
        const SourceKeyframe* keyframe = keyframes.getKeyframe(keyframeIds[i]);
        if (!keyframe) {
            // The ids come from this map under the same access; keep the record empty.
            AR_REPORT("keyframe");
            continue;
        }
        info.stereoPairIds = sourceMap.getStereoPairKeyframeIds(keyframeIds[i]);
        // This is the camera-to-world direction: its translation is the camera centre. The
        // getPose() result below goes the other way and is used just for depths.
        info.pose = keyframe->getInversePose();
        info.imageStack = keyframe->getCameraImage();
        info.camera = keyframe->getCamera();
        info.cameraVelocity = keyframe->velocity;
        info.observations.clear();
        const Pose& worldToCamera = keyframe->getPose();
        double depthSum = 0.0;
        uint32_t depthCount = 0;
        for (const SourceKeyframe::Observation& o : keyframe->getObservations()) {
            if (!o.inlier)
                continue;
            const SourceMapPoint* point = points.getMapPoint(o.mapPointId);
            if (!point)
                continue;
            // Depth is the z coordinate in the camera frame, not the distance to the camera
            // centre. It is added before the record check, so a point whose record is missing
            // still counts towards the average.
            depthSum += double((worldToCamera * point->getPosition())[2]);
            ++depthCount;
            const SourceMapPoint::Observation* record = point->getObservation(o.observationId);
            if (!record) {
                AR_LOG_WARNING("Null observation coming from a map point");
                continue;
            }
            const unsigned int uid = point->getId().getUniqueId().get();
            // Keying by the point's unique id lets calculateCoverage match the same point in two
            // keyframes. Several keyframes may write the same position entry again.
            info.observations[uid] = record->location;
            mMapPointPositions[uid] = point->getPosition();
        }
        // The epipolar searches scale their near and far depths by this value. With no usable
        // point it is 0 rather than the result of a division by zero; depths of 2 and 4 give 3.
        info.avgDepth = depthCount ? float(depthSum / double(depthCount)) : 0.f;
    }
}

// Compares the bounding boxes that the shared map points span in each image. A large box in the
// first and a small one in the second raise the result, so the argument order matters. With an
// image area of 480000, boxes of 120000 and 60000 give 0.25 + 0.5 * (1 - 0.125) = 0.6875. A single
// shared point has two empty boxes and gives 0.5.
float Helper::calculateCoverage(const KeyframeId& first, const KeyframeId& second, float imageArea) const {
    const KeyframeInfo* a = findKeyframeInfo(first);
    const KeyframeInfo* b = findKeyframeInfo(second);
    if (!a || !b)
        return 0.f;
    // The bounds start inverted so that the first shared point replaces both ends.
    float minA[2] = {1e9f, 1e9f}, maxA[2] = {-1e9f, -1e9f};
    float minB[2] = {1e9f, 1e9f}, maxB[2] = {-1e9f, -1e9f};
    bool common = false;
    for (const auto& entry : a->observations) {
        const auto other = b->observations.find(entry.first);
        if (other == b->observations.end())
            continue;
        common = true;
        for (int d = 0; d < 2; ++d) {
            // fmin/fmax leave a coordinate that is not a number out.
            minA[d] = std::fmin(minA[d], entry.second[d]);
            maxA[d] = std::fmax(maxA[d], entry.second[d]);
            minB[d] = std::fmin(minB[d], other->second[d]);
            maxB[d] = std::fmax(maxB[d], other->second[d]);
        }
    }
    if (!common)
        return 0.f;
    const float areaA = (maxA[0] - minA[0]) * (maxA[1] - minA[1]);
    const float areaB = (maxB[0] - minB[0]) * (maxB[1] - minB[1]);
    // A camera without a size gives no coverage rather than a division by 0.
    if (!(imageArea > 0.f))
        return 0.f;
    return areaA / imageArea + 0.5f * (1.f - areaB / imageArea);
}

// Linear search in which slot and unique id must both match. The pointer leads into
// mKeyframeInfos, so it lasts only until the next extractMapInfos.
const Helper::KeyframeInfo* Helper::findKeyframeInfo(const KeyframeId& id) const {
    for (const KeyframeInfo& info : mKeyframeInfos)
        if (info.id.getSlot() == id.getSlot() && info.id.getUniqueId() == id.getUniqueId())
            return &info;
    return nullptr;
}

// Mean straight-line distance from the camera centre to the points this keyframe observes, in
// contrast to avgDepth, which measures along the viewing axis. An unknown id and a keyframe
// without points both give 0, so a caller cannot tell them apart.
float Helper::calcAvgDistance(const KeyframeId& id) const {
    const KeyframeInfo* info = findKeyframeInfo(id);
    if (!info)
        return 0.f;
    const Vec3F centre = info->pose.translation();
    double sum = 0.0;
    uint32_t count = 0;
    for (const auto& entry : info->observations) {
        const auto position = mMapPointPositions.find(entry.first);
        if (position == mMapPointPositions.end())
            continue;
        sum += double(AR::Math::length(position->second - centre));
        ++count;
    }
    return count ? float(sum / double(count)) : 0.f;
}

// Finds keypoints in the reference image while telling the detector where the known map points
// project. Without a keyframe or image the result is an empty list.
void Helper::detectKeypoints(const KeyframeInfo* keyframe, const AR::CV::FullCamera<float>& camera,
                             AR::Common::Vector<Vec2F>& keypoints) {
    keypoints.clear();
    if (!keyframe || !keyframe->imageStack)
        return;
    const auto& harris = mConfig.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.FastHarris;
    // A reference into the configuration object the detector was constructed with; the thresholds
    // have to be written before detectAgainstMap runs.
    AR::CV::FASTHarris::CONFIG& table = mDetectorConfig->SLAM.KeypointDetector;
    table.lowSigma = harris.lowSigma;
    table.lowBarrier = harris.lowBarrier;
    table.medSigma = harris.medSigma;
    table.medBarrier = harris.medBarrier;
    table.highSigma = harris.highSigma;
    table.highBarrier = harris.highBarrier;

    const Pose worldToCamera = keyframe->pose.inverse();
    const AR::CV::Camera<float>& intrinsics = camera.getIntrinsics();
    const AR::CV::RollingShutterCorrector<float>& rs = camera.getRSCorrector();
    const Vec2F size = intrinsics.getSize();
    Vec2FVector projections;
    projections.adjustBlock(uint32_t(mMapPointPositions.size()));
    // Goes through the points of all snapshot keyframes, not just those recorded as observed in
    // this one, so points it could see but did not match are passed on too.
    for (const auto& entry : mMapPointPositions) {
        const Vec3F pc = worldToCamera * entry.second;
        Vec2F pixel;
        const bool projected = rs.rsCorrectionEnable ? rs.distort(pixel, pc, intrinsics, keyframe->cameraVelocity)
                                                     : intrinsics.tryProjectToPix(pc, pixel);
        if (!projected)
            continue;
        // Keeps a 5 pixel margin: in an image 640 wide, x may run from 5 to 635. The comparisons
        // also drop coordinates that are not a number.
        if (pixel[0] >= 5.f && pixel[0] <= size[0] - 5.f && pixel[1] >= 5.f && pixel[1] <= size[1] - 5.f)
            projections.push_back(pixel);
    }
    AR::CV::FASTHarris::ImagePyramid pyramid;
    keyframe->imageStack->cloneRef(pyramid);
    KeypointDetectorStats stats{};
    mKeypointDetector->detectAgainstMap(pyramid, worldToCamera, nullptr, intrinsics, Vec2FVector(), projections,
                                        stats);
    const AR::CV::FASTHarris::KeypointCoordVector& found = mKeypointDetector->getKeypoints();
    // Copies the coordinates out, so the caller's list does not depend on the detector's own
    // storage.
    keypoints.assign(found.begin(), found.end());
}

} // namespace Mapper
} // namespace SLAM
