// The mapping bridge's translation between the filter tracker's features and
// the SLAM map: per-frame map-point statistics and sightings, the tracking
// results of keyframe requests, the map-start test and its initialiser
// requests, the map slice that goes back to the tracker, and the pyramid
// shape the mapper needs. Called from postTrack under mMutex; nothing here
// allocates once the scratch containers have grown.
#include "VIO/VIOMapping.h"
#include "VIO/MapperBridgeSupport.h"

#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"
#include "AR/Math/SO3.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace VIO {

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;

// A slice fills at most one half of the shared map-point buffer, so this is both the size limit of
// a slice and the offset of the second half.
constexpr uint32_t MAX_SLICE_POINTS = SLAMMapperData::HALF_MAP_POINTS;
constexpr int PATCH_HALF = 9; // an 18x18 patch reaches 9 pixels left and up of its centre, 8 right and down
// Pixel variance of a keyframe observation when it is undistorted for the slice.
constexpr float SLICE_PIXEL_VARIANCE = 1.0f;
// The initialiser request that starts a map from the tracker's own pose.
constexpr SLAM::KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE TARGET_REQUEST =
    SLAM::KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE::TARGET;

// The frame's pose as the statistics and the requests use it: world to camera 0.
const AR::Math::SE3<float>& frameWorldToCamera(const Results& results) { return results.cameraFromWorldPose; }

Vec3F frameCameraCentre(const Results& results) { return frameWorldToCamera(results).inverse().translation(); }

// Coincident points give the zero vector instead of a division by zero, so callers can get a
// direction of length 0. From (0,0,0) to (0,3,4) the length is 5 and the result (0, 0.6, 0.8).
Vec3F unitFromTo(const Vec3F& from, const Vec3F& to) {
    const Vec3F d(to[0] - from[0], to[1] - from[1], to[2] - from[2]);
    const float n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return n > 0.0f ? Vec3F(d[0] / n, d[1] / n, d[2] / n) : d;
}

// A feature's id as a map-point unique id; negative ids name no map point.
const SLAM::MapPoint* mapPointOf(const SLAM::Map& map, int32_t featureId) {
    // The sign has to be tested before the cast: -1 would turn into 4294967295 and be looked up as
    // a real id.
    if (featureId < 0)
        return nullptr;
    return map.getMapPoint(SLAM::MapPointId::UniqueId(uint32_t(featureId)));
}

// Treats the tracked cameras as a prefix of the camera list: with a count of 1 camera 0 tracks the
// feature and camera 1 does not; camera 1 needs a count of 2.
bool trackedIn(int32_t numTrackedCams, int cameraIndex) { return cameraIndex < numTrackedCams; }

} // namespace

// Runs every feature list of one camera through the update and sighting lambdas below, then
// charges the map points that the last slice had to leave out. It returns true on each path,
// including those that do nothing, so the result does not tell whether statistics were updated.
bool VIOMapping::makeMapUpdateData(const Results& results, const FeatureDataVIOtoSLAM& featureData,
                                   const SLAM::Map& map, int keyframeCount, int cameraIndex) {
    SLAM::Mapper::MapManager* manager = mMapper ? mMapper->getMapManager() : nullptr;
    // The map's own id by reference: a copy of its name would be a heap request every frame. The
    // source map is only replaced under mMutex, which postTrack holds, and its id never changes.
    if (!manager || !mSourceMap || !manager->isSourceMapInitialized(mSourceMap->getMapInfo().id, 1u))
        return true;

    // This scratch set is shared with the other methods that clear and refill it, so its contents
    // hold only within one call. Here it collects the ids the tracker reported, for the pass over
    // the unusable slice points at the end.
    AR::Common::FlatSet<int>& ids = mTemporaries.IDsinVIO;
    ids.clear();
    const uint32_t numCameras = fullCameras ? uint32_t(fullCameras->size()) : 0u;
    if (!(cameraIndex >= 0 && uint32_t(cameraIndex) < numCameras)) {
        AR_REPORT("index<current_size");
        return true; // no camera to project into
    }
    const AR::CV::Camera<float>& camera = (*fullCameras)[uint32_t(cameraIndex)].getIntrinsics();
    const uint32_t newKeyframe = isNewKeyframeAdded(map) ? 1u : 0u;
    const bool useRemovalList = configVesk.SLAM.Mapper.MapManager.useMapPointRemovalList;
    const Vec3F centre = frameCameraCentre(results);

    const auto update = [&](const SLAM::MapPoint* mp, const Vec3F& position, const Vec2F& pixel, bool tracked,
                            bool visible) {
        mMapPointManager.updateMappointStats(mp, position, pixel, results, uint32_t(cameraIndex), camera,
                                             keyframeCount, tracked, visible, newKeyframe);
        // The removal test comes after the statistics update, so it judges the point with this
        // frame already counted. The list receives unique ids, not pointers into the map.
        if (useRemovalList &&
            (mMapPointManager.shallMakeOutlier(mp) || mMapPointManager.newMapPointTrackability(mp)))
            mMapPointRemovalList.push_back(mp->getUniqueId().get());
    };
    const auto sighting = [&](const SLAM::MapPoint& mp, const Vec3F& position) {
        SLAM::MapPoint::Sighting s;
        s.mapPointUniqueId = mp.getUniqueId().get();
        // The direction runs from the map point towards the camera centre, in world coordinates;
        // viewDirection in populateSliceFeatures uses the same sense with the keyframe's centre.
        s.direction = unitFromTo(position, centre);
        mMapPointSightings.push_back(s);
    };
    // In-state and out-of-state records share their leading fields.
    const auto filterFeature = [&](const auto& f) {
        // The id is recorded before the map-point lookup and whatever the tracking state, so a
        // point the tracker reported in any form here is not charged again as an unusable slice
        // point.
        ids.insert(f.id);
        const SLAM::MapPoint* mp = mapPointOf(map, f.id);
        if (!mp)
            return;
        // Three outcomes reach the statistics: tracked and visible, in view but not tracked, and
        // neither. With 0 tracked cameras, a numInViewNotTracked of 2 counts as visible and 0 as
        // out of view. A feature with 1 tracked camera but valid unset matches no branch and
        // leaves the statistics alone.
        if (f.numTrackedCams >= 1 && f.valid) {
            sighting(*mp, f.position);
            update(mp, f.position, f.measurement.location, true, true);
        } else if (f.numTrackedCams == 0 && f.numInViewNotTracked > 0) {
            update(mp, f.position, f.measurement.location, false, true);
        } else if (f.numTrackedCams == 0 && f.numInViewNotTracked == 0) {
            update(mp, f.position, f.measurement.location, false, false);
        }
    };
    for (const VIOInStateFeatureData& f : featureData.inStateFeatures)
        filterFeature(f);
    for (const VIOOutStateFeatureData& f : featureData.outStateFeatures)
        filterFeature(f);
    // Relocated features add a sighting but no statistics, and their ids are not put in the set.
    for (const VIORelocatedFeatureData& f : featureData.relocatedFeatures) {
        const SLAM::MapPoint* mp = mapPointOf(map, f.id);
        if (mp)
            sighting(*mp, f.position);
    }
    for (const VIOTrackedFeatureData& f : featureData.trackedFeatures) {
        const SLAM::MapPoint* mp = mapPointOf(map, f.id);
        if (!mp)
            continue;
        if (map.getMapPointIndex(SLAM::MapPointId::UniqueId(uint32_t(f.id))) == map.mapPoints.size())
            AR_REPORT("map.getMapPointIndex(SLAM::MapPointId::UniqueId(featureID)) != map.getMapPoints().size()");
        if (ids.count(f.id) != 0)
            AR_REPORT("IDsinVIO.count(featureID) == 0");
        ids.insert(f.id);
        sighting(*mp, f.position);
        update(mp, f.position, f.measurement.location, true, true);
    }
    for (const VIOFailedFeatureData& f : featureData.failedFeatures) {
        const SLAM::MapPoint* mp = mapPointOf(map, f.id);
        if (!mp)
            continue;
        ids.insert(f.id);
        // A failed feature brings no measurement to use, so the map's own position and a zero
        // pixel are passed. It counts as visible but not tracked, which sets it apart from the
        // unusable points below, which count as neither.
        update(mp, mp->position, Vec2F(0.f, 0.f), false, true);
    }

    MapPointIdList& unusable = mTemporaries.unusableSliceMapPoints;
    if (results.vioState == 3) {
        // Relocated: the slice was built for a pose the tracker has just left.
        unusable.clear();
        return true;
    }
    // populateSliceFeatures fills this list and it stays until the next slice or a relocation
    // clears it, so its points are charged in each update in between. The set holds ints: an id
    // above 2147483647 cannot be in it, and the range test keeps the cast from wrapping to a
    // negative number.
    for (uint32_t id : unusable) {
        if (id <= uint32_t(std::numeric_limits<int>::max()) && ids.count(int(id)) != 0)
            continue;
        const SLAM::MapPoint* mp = map.getMapPoint(SLAM::MapPointId::UniqueId(id));
        if (mp)
            update(mp, mp->position, Vec2F(0.f, 0.f), false, false);
    }
    return true;
}

// Sorts one camera's features into observed map points and new candidates, gathers mean depths on
// the way, and packs everything into request.trackingResults. A feature whose id names a map point
// can be observed but never becomes a candidate. It returns false, with request untouched, only
// when cameraIndex has no camera.
bool VIOMapping::makeOnlyTrackingResults(const Results& results, const FeatureDataVIOtoSLAM& featureData,
                                         const SLAM::Map& map, MapPointManager::NEW_MAP_POINT_CHECK_MODE mode,
                                         SLAM::KeyframeCreatorCommand_Selector& request, int cameraIndex) {
    mTiming.beginSection(true);
    SLAM::ObservedMapPointVector& tracked = mTemporaries.trackedMapPoints;
    SLAM::MapPointCandidateVector& candidates = mTemporaries.newMapPointCandidates;
    AR::Common::FlatSet<int>& ids = mTemporaries.IDsinVIO;
    tracked.clear();
    candidates.clear();
    ids.clear();

    const uint32_t numCameras = fullCameras ? uint32_t(fullCameras->size()) : 0u;
    if (!(cameraIndex >= 0 && uint32_t(cameraIndex) < numCameras)) {
        AR_REPORT("index<current_size");
        return false; // no camera to build the request for
    }
    const AR::CV::FullCamera<float>& fullCamera = (*fullCameras)[uint32_t(cameraIndex)];
    AR::Math::SE3<float> pose = frameWorldToCamera(results);
    if (cameraIndex != 0) {
        const size_t nameLength = fullCamera.getName().size();
        AR_ASSERT(nameLength >= 1 && nameLength <= 63);
        // The tracker's pose maps world to camera 0. Multiplying the camera's reference-to-local
        // transform on the left extends it to world to this camera, which the depths below and the
        // request both rely on.
        pose = fullCamera.getCamReferenceToLocal() * pose;
    }
    const AR::Math::Matrix33F& R = pose.rotation().matrix();
    const Vec3F& t = pose.translation();
    // Only the third row of R * p + t is needed, as depth is the z coordinate in the camera. With
    // R the identity and t = (0, 0, 2), the point (1, 1, 3) has depth 5.
    const auto depthInCamera = [&](const Vec3F& p) { return R(2, 0) * p[0] + R(2, 1) * p[1] + R(2, 2) * p[2] + t[2]; };

    float sumCandidateDepth = 0.f;
    uint32_t numCandidateDepths = 0;
    float sumVisibleDepth = 0.f;
    uint32_t numVisible = 0;
    int trackedByInState = 0, trackedByOutState = 0;
    uint32_t numImagePointsTracked = 0;

    // The feature records carry inverse depths (+infinity: none).
    const auto addCandidate = [&](int32_t id, const VIOFeatureMeasurement& m, const Vec3F& position,
                                  float inverseDepth) {
        SLAM::MapPointCandidate c;
        c.pixel = m.location;
        c.ideal = m.correspondence;
        c.position = position;
        c.hasPosition = 1; // the tracker's own 3-D estimate: nothing to triangulate
        c.VIOid = id;
        // Zero, negative, infinite and NaN values are kept out of the division and the mean, but
        // the candidate itself is still added. Inverse depths 0.5 and 0.25 add depths 2 and 4, so
        // the mean is 3.
        if (inverseDepth > 0.f && std::isfinite(inverseDepth)) {
            c.inverseDepth = inverseDepth;
            sumCandidateDepth += 1.f / inverseDepth;
            ++numCandidateDepths;
        }
        candidates.push_back(c);
    };
    const auto addTracked = [&](const SLAM::MapPoint& mp, const VIOFeatureMeasurement& m) {
        SLAM::ObservedMapPoint o;
        o.id = mp.getUniqueId();
        o.pixel = m.location;
        o.ideal = m.correspondence;
        o.status = SLAM::ObservedMapPoint::LOCATED;
        // The position comes from the map and not from the feature record, so the observation
        // pairs the tracker's pixel with the point as the map currently has it.
        o.position = mp.position;
        tracked.push_back(o);
    };
    const auto addVisibleDepth = [&](const SLAM::MapPoint& mp) {
        sumVisibleDepth += depthInCamera(mp.position);
        ++numVisible;
    };

    for (const VIOInStateFeatureData& f : featureData.inStateFeatures) {
        if (!(f.numTrackedCams < 3))
            AR_REPORT("inStateFeature.numTrackedCams < 3");
        ids.insert(f.id);
        const bool here = trackedIn(f.numTrackedCams, cameraIndex);
        // Counts each feature tracked in this camera, whether or not it is valid or has a map
        // point, so this number can exceed tracked plus candidates.
        numImagePointsTracked += here ? 1u : 0u;
        const SLAM::MapPoint* mp = mapPointOf(map, f.id);
        if (!mp) {
            // In-state features are taken as candidates with the tracker's position as it stands;
            // only out-of-state features below have to pass checkIfNewMapPoint.
            if (here && f.valid && !f.notNewMapPoint)
                addCandidate(f.id, f.measurement, f.position, f.depth);
        } else if (here && f.valid) {
            addTracked(*mp, f.measurement);
            addVisibleDepth(*mp);
            ++trackedByInState;
        } else if (!here && f.numInViewNotTracked > 0) {
            // A point in view but not tracked still adds to the visible depth, so that mean can
            // cover more points than the tracked list holds.
            addVisibleDepth(*mp);
        }
    }
    for (const VIOOutStateFeatureData& f : featureData.outStateFeatures) {
        if (!(f.numTrackedCams < 3))
            AR_REPORT("outStateFeature.numTrackedCams < 3");
        ids.insert(f.id);
        const bool here = trackedIn(f.numTrackedCams, cameraIndex);
        numImagePointsTracked += here ? 1u : 0u;
        const SLAM::MapPoint* mp = mapPointOf(map, f.id);
        if (!mp) {
            Vec3F position;
            // checkIfNewMapPoint is last in the condition, so it runs only for valid features
            // tracked here. It also supplies the position that the candidate gets.
            if (here && f.valid && mMapPointManager.checkIfNewMapPoint(f, mode, position))
                addCandidate(f.id, f.measurement, position, f.depth);
        } else if (here && f.valid) {
            addTracked(*mp, f.measurement);
            addVisibleDepth(*mp);
            ++trackedByOutState;
        } else if (!here && f.numInViewNotTracked > 0) {
            addVisibleDepth(*mp);
        }
    }
    // Slice features stand for map points already made: they never become candidates.
    for (const VIOTrackedFeatureData& f : featureData.trackedFeatures) {
        if (!(f.numTrackedCams < 3))
            AR_REPORT("sliceFeature.numTrackedCams < 3");
        ids.insert(f.id);
        const bool here = trackedIn(f.numTrackedCams, cameraIndex);
        numImagePointsTracked += here ? 1u : 0u;
        const SLAM::MapPoint* mp = mapPointOf(map, f.id);
        if (mp && here) {
            addTracked(*mp, f.measurement);
            addVisibleDepth(*mp);
        }
    }

    const uint32_t numTracked = tracked.size();
    // Depth means of -1 stand for no data, which a real mean of 0 could not express. Consumers
    // must test for it before using the value as a distance.
    const float meanVisibleDepth = numVisible ? sumVisibleDepth / float(numVisible) : -1.f;
    const float meanCandidateDepth = numCandidateDepths ? sumCandidateDepth / float(numCandidateDepths) : -1.f;
    mKPI.ownerCounterC = int32_t(numTracked);
    mKPI.ownerCounterE = int32_t(candidates.size());
    // A ratio of features per tracked map point, cut to a whole number: 100 features over 30
    // tracked points give 3. The test avoids dividing by zero when nothing is tracked.
    mKPI.ownerCounterF = numTracked ? int32_t(featureData.total / int32_t(numTracked)) : 0;
    AR_LOG_INFO("Num tracked map points - by VIO = %zu, by IS = %d, by OOS = %d, Num new map point candidates = %zu",
                size_t(numTracked), trackedByInState, trackedByOutState, size_t(candidates.size()));

    const SLAM::CameraPtr cameraPtr(fullCameras, &fullCamera.getIntrinsics());
    // These lists have no content on this path. Making them static lets the references be passed
    // each time without building new containers.
    static const SLAM::Vec2FVector noImagePoints;
    static const SLAM::MapPointUniqueIdVector noMapPointIds;
    request.trackingResults = SLAM::TrackingResults::Ptr(SLAM::TrackingResults::makeTrackingResults(
        tracked, noImagePoints, noMapPointIds, candidates, cameraPtr, cameraIndex, pose, numTracked, meanVisibleDepth,
        numImagePointsTracked, meanCandidateDepth, 0.f, map.mapInfo.lcRev,
        results.componentId, 0.f));
    mKPI.tMakeOnlyTrackingResults = mTiming.getDurationMilliseconds(true);
    return true;
}

// Decides whether a map can start by counting distinct feature ids over all the cameras used. An
// id seen by two cameras counts once: camera 0 giving 5, 6, 7 and camera 1 giving 7, 8 makes 4,
// which is compared with the configured minimum.
bool VIOMapping::hasEnoughNewMapPoints(const FeatureDataVector& featureData,
                                       MapPointManager::NEW_MAP_POINT_CHECK_MODE mode, size_t numCameras) {
    AR::Common::FlatSet<int>& ids = mTemporaries.IDsinVIO;
    ids.clear();
    for (size_t c = 0; c < numCameras && c < featureData.size(); ++c) {
        const FeatureDataVIOtoSLAM& data = featureData[uint32_t(c)];
        int fromInState = 0, newPoints = 0, trackedPoints = 0;
        for (const VIOInStateFeatureData& f : data.inStateFeatures)
            if (f.numTrackedCams >= 1 && f.valid) {
                ++fromInState;
                ids.insert(f.id);
            }
        for (const VIOOutStateFeatureData& f : data.outStateFeatures) {
            if (!(f.numTrackedCams >= 1 && f.valid))
                continue;
            ++trackedPoints;
            Vec3F position;
            // The set is kept across cameras, so newPoints counts an out-of-state id only where it
            // first appears. fromInState has no such test, so the logged numbers need not add up
            // to the set's size.
            if (mMapPointManager.checkIfNewMapPoint(f, mode, position) && ids.count(f.id) == 0) {
                ++newPoints;
                ids.insert(f.id);
            }
        }
        AR_LOG_INFO("VIOMapping::hasEnoughNewMapPoints() - camera %zu, Num new map pts from IS %d new map pts %d num "
                    "Image pts tracked %d",
                    c, fromInState, newPoints, trackedPoints);
    }
    if (ids.size() >= size_t(configVesk.SLAM.minMapPointCandidateToStartMap)) {
        AR_LOG_DEBUG("VIOMapping::hasEnoughNewMapPoints() - # new map points %zu", size_t(ids.size()));
        return true;
    }
    AR_LOG_INFO("VIOMapping::hasEnoughNewMapPoints() - Mapping not started because too few map points");
    return false;
}

// Prepares one map-start request per camera, each with that camera's pose and the 3-D to image
// correspondences seen by it. The result is true even if no correspondence was found, so success
// says nothing about how many points there are.
bool VIOMapping::initializeUsingExternalPoseFromTarget(const Results& results, const FeatureDataVector& vio2slams,
                                                       MapPointManager::NEW_MAP_POINT_CHECK_MODE mode,
                                                       CorrespondenceVectorVector& correspondenceVecs,
                                                       KeyframeCreatorCommand_MapInitializerVector& requests,
                                                       size_t numCamerasToUse) {
    AR_LOG_VERBOSE("VIOMapping::initializeUsingExternalPoseFromTarget()");
    AR_ASSERT(vio2slams.size() >= numCamerasToUse);
    AR_ASSERT(correspondenceVecs.size() >= numCamerasToUse);
    AR_ASSERT(requests.size() >= numCamerasToUse);
    AR::Common::FlatSet<int>& ids = mTemporaries.IDsinVIO;
    if (!ids.empty())
        ids.clear();
    // Only cameras that have their feature data, correspondences and request.
    size_t n = numCamerasToUse;
    // The loop bound is cut to the shortest of the three containers, so the indexing below stays
    // in range without relying on the asserts above.
    n = std::min<size_t>(n, vio2slams.size());
    n = std::min<size_t>(n, correspondenceVecs.size());
    n = std::min<size_t>(n, requests.size());
    const uint32_t numCameras = fullCameras ? uint32_t(fullCameras->size()) : 0u;
    const SLAM::MapId mapId = mSourceMap ? mSourceMap->getMapInfo().id : SLAM::MapId();
    for (size_t c = 0; c < n; ++c) {
        SLAM::KeyframeCreatorCommand_MapInitializer& request = requests[uint32_t(c)];
        SLAM::CorrespondenceVector& corrs = correspondenceVecs[uint32_t(c)];
        request.requestType = TARGET_REQUEST;
        // The request keeps a pointer into correspondenceVecs. That container must outlive the
        // request and must not be resized while the request is in use.
        request.modelCorrs = &corrs;
        AR::Math::SE3<float> pose = frameWorldToCamera(results);
        if (c != 0 && c < numCameras)
            pose = (*fullCameras)[uint32_t(c)].getCamReferenceToLocal() * pose;
        request.worldInCamera = pose;
        request.mapId = mapId;
        corrs.clear();
        const FeatureDataVIOtoSLAM& data = vio2slams[uint32_t(c)];
        int fromInState = 0, fromOutState = 0;
        for (const VIOInStateFeatureData& f : data.inStateFeatures) {
            if (!(f.numTrackedCams >= 1 && f.valid))
                continue;
            corrs.push_back(SLAM::Correspondence(f.position, f.measurement.correspondence, f.id));
            ids.insert(f.id);
            ++fromInState;
        }
        for (const VIOOutStateFeatureData& f : data.outStateFeatures) {
            Vec3F position;
            // An out-of-state feature is used once over all cameras, by the first that offers it,
            // and is skipped if it was already in-state. In-state features have no such test and
            // are added for each camera that reports them tracked and valid.
            if (!mMapPointManager.checkIfNewMapPoint(f, mode, position) || ids.count(f.id) != 0)
                continue;
            corrs.push_back(SLAM::Correspondence(f.position, f.measurement.correspondence, f.id));
            ids.insert(f.id);
            ++fromOutState;
        }
        AR_LOG_INFO("VIOMapping::initializeUsingExternalPoseFromTarget - cam %zu, corr IS %d, corr OOS %d", c,
                    fromInState, fromOutState);
    }
    return true;
}

// Compares a pose with the one the current slice is tied to. The relative translation's length
// equals the distance between the two translations, so neither pose's orientation affects it.
bool VIOMapping::isPoseChanged(const AR::Math::SE3<float>& pose) const {
    const AR::Math::SE3<float> relative = mSlicePose.inverse() * pose;
    const Vec3F& t = relative.translation();
    const float d = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    Vec3F axis;
    float angle = 0.f;
    AR::Math::matrix2AxisAngle(relative.rotation().matrix(), axis, angle);
    const auto& thresh =
        configVesk.SLAM.PopulateSliceFeaturesThresh;
    if (d >= thresh.translation)
        return true;
    // A rotation threshold of 0 switches the rotation test off, while a translation threshold of 0
    // makes every pose count as changed, since d >= 0 holds. With thresholds 0.5 and 0, a move of
    // 0.3 with any turn is no change.
    return thresh.rotation != 0.f && angle >= thresh.rotation;
}

// Walks the map in index order, picks the best observation of each point and writes the usable
// ones one after another into the bridge's half of the buffer. Points that lack a usable
// observation go to the unusable list, which makeMapUpdateData reads on later frames.
void VIOMapping::populateSliceFeatures(const SLAM::Map& map, const AR::Math::SE3<float>& pose,
                                       SLAMMapperData& mapperData) {
    mTiming.beginSection(true);
    // Growing to the existing capacity needs no new storage, so elements can be indexed directly
    // and the half that the tracker reads is not moved.
    mapperData.mapPointsData.resize(mapperData.mapPointsData.capacity());
    MapPointIdList& unusable = mTemporaries.unusableSliceMapPoints;
    unusable.clear();
    if (configVesk.SLAM.Debug.unkeyedFlag1) {
        mSliceKeyframeIds.clear();
        for (const SLAM::Keyframe& k : map.keyframes)
            mSliceKeyframeIds.push_back(k.getUniqueId().get());
    }
    ObservationCache& cache = mTemporaries.observationCache;
    cache.initCacheStats();

    // The slice goes into the half the bridge owns; any other offset would
    // run into the half the tracker reads.
    const uint32_t offset = mMapPointsDataOffset == int32_t(MAX_SLICE_POINTS) ? MAX_SLICE_POINTS : 0u;
    if (mMapPointsDataOffset != 0 && mMapPointsDataOffset != int32_t(MAX_SLICE_POINTS))
        AR_LOG_ERROR("VIOMapping::populateSliceFeatures() - slice offset %d is neither 0 nor %u; writing at 0",
                     int(mMapPointsDataOffset), unsigned(MAX_SLICE_POINTS));
    // The caller's pose is the camera's pose in the world; the observation choice wants its inverse.
    const AR::Math::SE3<float> worldToCamera = pose.inverse();
    const Vec2F imageSize = fullCameras && fullCameras->size() > 0
                                ? (*fullCameras)[0].getIntrinsics().getSize()
                                : Vec2F(0.f, 0.f);

    uint32_t n = 0;
    // The walk ends once the half is full; points after that are in neither the slice nor the
    // unusable list.
    for (uint32_t i = 0; i < map.mapPoints.size() && n < MAX_SLICE_POINTS; ++i) {
        const SLAM::MapPoint& mp = map.mapPoints[i];
        const uint32_t id = mp.getUniqueId().get();
        const SLAM::MapPoint::Observation* obs =
            mMapPointManager.getBestObservation(mp, map, worldToCamera, 0, imageSize);
        const SLAM::Keyframe* keyframe = obs ? map.getKeyframe(obs->keyframeId) : nullptr;
        if (!keyframe || !keyframe->camera) {
            unusable.push_back(id);
            continue;
        }
        // n moves on only when a point passes every step, so a rejected point's partly written
        // element is overwritten by the next one and the slice has no gaps.
        SLAMMapPointData& element = mapperData.mapPointsData[offset + n];
        if (!extractObservation(element.observation, *keyframe, *obs, id))
            continue;
        Vec2F ideal;
        AR::Math::Matrix<float, 2, 2> idealCov;
        // Besides the ideal coordinates this turns the pixel variance into a 2x2 covariance in
        // those coordinates. If it fails, the point is of no use to the slice and is recorded as
        // unusable.
        if (!keyframe->camera->getIntrinsics().tryUndistortFeatMeasCov(obs->location, SLICE_PIXEL_VARIANCE, ideal,
                                                                         idealCov)) {
            AR_LOG_ERROR("VIOMapping::populateSliceFeatures() - tryUndistortFeatMeasCov failed map pt %d - pix_ %.2f %2.f",
                         int(id), double(obs->location[0]), double(obs->location[1]));
            unusable.push_back(id);
            continue;
        }
        const int64_t stamp = int64_t(keyframe->creationTime.getAsNanoSeconds());
        element.id = int32_t(id);
        // slot is the index in map.mapPoints, not in the slice: if point 1 is rejected, slice
        // elements 0 and 1 carry slots 0 and 2.
        element.slot = int32_t(i);
        element.measurement.pix = obs->location;
        element.measurement.cam = ideal;
        element.measurement.cov = idealCov;
        element.measurement.frameId = FrameId(stamp, int32_t(keyframe->cameraIndex));
        // The 64-bit stamp is split into two 32-bit halves: 0x123456789 gives low 0x23456789 and
        // high 1. Either half can read as negative, so convert both to unsigned before joining
        // them again.
        element.keyframeTimestampLow = int32_t(uint32_t(uint64_t(stamp) & 0xFFFFFFFFu));
        element.keyframeTimestampHigh = int32_t(uint32_t(uint64_t(stamp) >> 32));
        element.keyframeCamIdx = int32_t(keyframe->cameraIndex);
        if (!AR::Math::isGoodVector(mp.position))
            AR_REPORT("AR::Math::isGoodVector(mapPt.pos3D)");
        element.pos3D = mp.position;
        // The copy keeps each keyframe's camera-to-world pose beside its pose: no inverse per point.
        element.viewDirection = unitFromTo(mp.position, keyframe->inversePose.translation());
        element.keyframePose = keyframe->pose;
        element.keyframePoseInverse = keyframe->inversePose;
        element.numBundleAdjustedObservations = int32_t(mp.getNumBundleAdjustedObservations());
        ++n;
    }

    mKPI.obsCacheHits = int32_t(cache.getCacheHits());
    mKPI.obsCacheMisses = int32_t(cache.getCacheMisses());
    mKPI.obsCacheSize = int32_t(cache.numCached());
    cache.dumpCacheStats();
    // The count is relative to the chosen half and leaves the offset out. The buffer was resized
    // to its full capacity, so this number, not its size, tells where the valid elements end.
    mMapPointsDataSize = n;
    mKPI.tPopulateSliceFeatures = mTiming.getDurationMilliseconds(true);
    const int level = AR::Common::Logger::getInstance().getLevel();
    if (level >= AR::Common::Logger::INFO || (n == 0 && level >= AR::Common::Logger::DEBUG))
        AR::Common::Logger::getInstance().logEx2(
            AR::Common::Logger::DEBUG, __FILE__, __PRETTY_FUNCTION__, __LINE__,
            "Populated new SliceFeature set from map: rev %u gba %u latest KF id %u #kfs %d #slicefeatures %zu",
            unsigned(map.mapInfo.rev), unsigned(map.mapInfo.gbaRev), unsigned(newestKeyframeId(map)),
            int(map.keyframes.size()), size_t(n));
}

// Takes the patches from the cache, or cuts them from the keyframe's image pyramid on a miss. It
// returns false if the image is missing, has too few levels, or the patch would cross the border
// on any level.
bool VIOMapping::extractObservation(Observation& observation, const SLAM::Keyframe& keyFrame,
                                    const SLAM::MapPoint::Observation& mapPointObservation, uint32_t mapPointId) {
    ObservationCache& cache = mTemporaries.observationCache;
    const SLAM::MapPointId::UniqueId pointId(mapPointId);
    // The key holds the observation id as well as the point id, so when a different observation
    // becomes the best one, patches from the old view are not reused.
    const ObservationCache::ObsCacheStruct* cached = cache.findObsInCache(pointId, mapPointObservation.observationId);
    if (cached) {
        // A hit needs no image, so a cached point still works when the keyframe has no
        // cameraImage.
        observation.patches.assign(cached->patches.begin(), cached->patches.end());
    } else {
        if (!keyFrame.cameraImage) {
            AR_REPORT("keyFrame->getCameraImage()");
            return false;
        }
        const AR::CV::ImageStackT& stack = *keyFrame.cameraImage;
        if (stack.numLevels() < Observation::MAX_LEVELS)
            return false;
        observation.patches.resize(Observation::MAX_LEVELS);
        for (uint32_t l = 0; l < Observation::MAX_LEVELS; ++l) {
            const AR::CV::Image8& image = stack.level(l);
            const float s = 1.f / float(1u << l);
            // Each level halves the coordinates: (100, 60) becomes (25, 15) on level 2. On a level
            // 100 pixels wide, fx must be at least 9 and below 92, so the patch spans pixels 0 to
            // 99 at most. The negated test also rejects NaN.
            const float fx = mapPointObservation.location[0] * s, fy = mapPointObservation.location[1] * s;
            // Checked in float first: the integer conversion below must stay in range.
            if (!(fx >= float(PATCH_HALF) && fy >= float(PATCH_HALF) && fx < float(image.width() - PATCH_HALF + 1) &&
                  fy < float(image.height() - PATCH_HALF + 1)))
                return false;
            observation.patches[l].extractFromImage(image, int(fx), int(fy), 0);
        }
        // Stored only after every level was cut, so a patch set that fails on a higher level never
        // gets into the cache.
        if (cache.isEnabled())
            cache.storeInObsCache(pointId, mapPointObservation.observationId, observation);
    }
    observation.pix = mapPointObservation.location;
    // The poses are read from the keyframe on each call, for hits and misses alike; only patches
    // are reused, so an adjusted keyframe pose reaches the slice even on a cache hit.
    observation.first = keyFrame.pose;
    observation.second = keyFrame.inversePose;
    observation.frameId = FrameId(ARTimestamp(keyFrame.creationTime.getAsNanoSeconds()), int32_t(keyFrame.cameraIndex));
    return true;
}

void VIOMapping::setupPyramid(const ImagePyramid& pyramidIn, ARTimestamp frameTimestamp, ImagePyramid& pyramid) const {
    MapperBridgeSupport::setupMapperPyramid(pyramidIn, frameTimestamp, pyramid);
}

} // namespace VIO
