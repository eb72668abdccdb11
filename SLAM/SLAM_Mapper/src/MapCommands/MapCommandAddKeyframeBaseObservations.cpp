// The existing map points a new keyframe sees: the tracker's located points,
// the untested visible points searched in the keyframe's image, the stereo
// test between the cameras of one frame, and their observations.
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeBase.h"

#include "SLAM/SourceMap.h"

#include "AR/CV/Stereo/StereoRigUtils.h"
#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {

// Both searches in this file use it, the one in populateMapPointMatches and the one in
// addObservations, so a change affects both ways of adding a keyframe.
constexpr int SEARCH_RADIUS = 5;

// getPose() takes world points into the camera's frame, so the third coordinate of the product is
// the depth along the viewing axis.
float depthIn(const SourceKeyframe& keyframe, const AR::Math::Vec3F& worldPoint) {
    return (keyframe.getPose() * worldPoint)[2];
}

} // namespace

// Fills matches[c] in two passes: first the tracker's located records, then the untested visible
// points, each searched for in this keyframe's image. The stereo test reads the lists of the lower
// camera indices, so cameras have to be processed in ascending order. The result is true even when
// the input is refused, so a caller learns the outcome from the lists and the stats.
bool MapCommandAddKeyframeBase::populateMapPointMatches(const ObservedMapPointVector& observed,
                                                        const MapPointUniqueIdVector& untestedVisible,
                                                        const int cameraIndex, const Vec2FVector& trackedPixels,
                                                        SourceMap* map, ObservedMapPointVectorOfVectors& matches,
                                                        UntestedVisibleMapPointIdsVectorOfVectors& matchedIds) {
    AR_LOG_INFO("MapCommandAddKeyframeBase::populateMapPointMatches: START");
    // Set ahead of the input check, so the count is recorded even for a refused call.
    stats.numUntestedVisible = untestedVisible.size();
    const uint32_t c = uint32_t(cameraIndex);
    // Both output lists must already have an entry for this camera, as nothing here resizes them.
    // A negative index is caught before the unsigned c is used to index anything.
    if (!map || cameraIndex < 0 || c >= matches.size() || c >= matchedIds.size() || c >= newKeyframes.size() ||
        !newKeyframes[c] || !rigCamera(cameraIndex)) {
        AR_REPORT("index<current_size");
        return true;
    }
    SourceMapPointSet& pointSet = map->getMapPointSet();
    ObservedMapPointVector& list = matches[c];

    int numFromTracker = 0;
    for (const ObservedMapPoint& record : observed) {
        if (record.status != ObservedMapPoint::LOCATED)
            continue;
        SourceMapPoint* point = pointSet.getMapPoint(MapPointId(record.id));
        if (!point) {
            AR_LOG_WARNING("MapCommandAddKeyframeBase::populateMapPointMatches(): Cannot find map point %d",
                           int(record.id.get()));
            continue;
        }
        if (!point->getIsValid()) {
            AR_LOG_INFO("MapCommandAddKeyframeBase::populateMapPointMatches(): Not adding map point %d - since it is "
                        "already an outlier",
                        int(record.id.get()));
            continue;
        }
        // An all-zero position means that the record carries none, and the map point then keeps
        // its own. Any other position replaces the stored one, and the revision is raised with it
        // so that the change can be noticed.
        if (AR::Math::dot(record.position, record.position) > 0.f) {
            point->position = record.position;
            ++point->positionRevision;
        }
        list.push_back(record);
        ++numFromTracker;
    }

    SourceKeyframe& keyframe = *newKeyframes[c];
    const AR::CV::FullCamera<float>& camera = *rigCamera(cameraIndex);
    const bool stereoTest = config.SLAM.Mapper.Stereo.enabled && config.SLAM.Mapper.KeyframeCreator.epipolarConstraintEnabled;
    const float threshold = config.SLAM.Mapper.Stereo.epipolarPixDistanceThreshold;
    int numSearched = 0;
    // trackedPixels runs parallel to untestedVisible: entry i is the pixel to fall back on for
    // point i. With sizes that differ, or with no image, the whole search is skipped and only the
    // tracker's records remain in the list.
    if (!keyframe.isCamerImageEmpty() && AR_CHECK(trackedPixels.size() == untestedVisible.size())) {
        const AR::CV::Image8& image = keyframe.getCameraImage()->level(0);
        for (const MapPointId::UniqueId& id : untestedVisible) {
            const SourceMapPoint* point = pointSet.getMapPoint(MapPointId(id));
            // The index comes from the element's address, which works only because id is a
            // reference into contiguous storage. Looping over copies would make it meaningless.
            const uint32_t i = uint32_t(&id - untestedVisible.begin());
            if (!point) {
                AR_LOG_VERBOSE("MapCommandAddKeyframeBase::populateMapPointMatches(): Cannot find "
                               "untestedVisibleMapPoints %d",
                               int(id.get()));
                continue;
            }
            ObservedMapPoint record;
            record.id = id;
            // Zero marks the position as not supplied, the same convention that the tracker pass
            // tests for.
            record.position = AR::Math::Vec3F(0.f, 0.f, 0.f);
            AR::Math::Vec2F located;
            const ObservedMapPoint::STATUS status = mapPointFinder.locatePointMapper(
                keyframe.getPose(), camera.getIntrinsics(), image, 0, *point, *map, SEARCH_RADIUS, located, nullptr,
                config.SLAM.MapPointFinder.patchWarpingMethod, camera.getRSCorrector(), keyframe.velocity);
            // A point that was not found is still listed, at its tracked pixel and with the status
            // of the failed search. It is left out of matchedIds and the counts, and
            // addLocatedObservations makes no observation from it.
            if (status != ObservedMapPoint::LOCATED) {
                record.pixel = trackedPixels[i];
                if (!pixelToIdeal(cameraIndex, keyframe, point->position, record.pixel, record.ideal))
                    continue;
                record.status = status;
                list.push_back(record);
                continue;
            }
            record.pixel = located;
            // A pixel with no ideal counterpart drops the point altogether, with no record of any
            // status.
            if (!pixelToIdeal(cameraIndex, keyframe, point->position, record.pixel, record.ideal))
                continue;
            bool rejected = false;
            // Camera 0 has no earlier camera to be tested against. For c = 2 the point is compared
            // with its located match in camera 0, then in camera 1, stopping at the first
            // rejection. An earlier camera without such a match casts no vote.
            if (stereoTest && c > 0) {
                for (uint32_t j = 0; j < c && !rejected; ++j) {
                    ObservedMapPoint* other = nullptr;
                    for (ObservedMapPoint& m : matches[j])
                        if (m.id == id && m.status == ObservedMapPoint::LOCATED) {
                            other = &m;
                            break;
                        }
                    if (!other || j >= newKeyframes.size() || !newKeyframes[j] || !rigCamera(int(j)))
                        continue;
                    const SourceKeyframe& kj = *newKeyframes[j];
                    const AR::CV::FullCamera<float>& cj = *rigCamera(int(j));
                    float error = 0.f;
                    const bool computed = AR::CV::StereoRigUtils<float>::computeStereoCorrespondenceError(
                        other->pixel, record.pixel, cj.getIntrinsics(), camera.getIntrinsics(), kj.getPose(),
                        keyframe.getPose(), depthIn(kj, point->position), depthIn(keyframe, point->position), error,
                        &cj.getRSCorrector(), &camera.getRSCorrector(), &kj.velocity, &keyframe.velocity);
                    // Written as a negation so that a failed computation, or an error that is not
                    // a number, rejects the pair just as a large error does.
                    if (!(computed && error < threshold)) {
                        // Both sides lose the match: the earlier record stays in its list but no
                        // longer counts as LOCATED, and the current one is never appended.
                        other->status = ObservedMapPoint::STEREO_REJECTED;
                        rejected = true;
                    }
                }
            }
            if (rejected)
                continue;
            record.status = ObservedMapPoint::LOCATED;
            list.push_back(record);
            matchedIds[c].push_back(int(id.get()));
            ++numSearched;
        }
    }
    AR_LOG_INFO("MapCommandAddKeyframeBase::populateMapPointMatches: %d new observations ( %d from tracker %zu visible "
                "map points tried tracking %d tracked)",
                numFromTracker + numSearched, numFromTracker, size_t(untestedVisible.size()), numSearched);
    // These are assigned, not accumulated, so each camera's call replaces the counts of the one
    // before.
    stats.numTrackedByTracker = uint32_t(numFromTracker);
    stats.numTrackedUntestedVisible = uint32_t(numSearched);
    return true;
}

// Turns LOCATED records into observations linking point and keyframe, and returns how many
// addObservationPair accepted. Points are looked up again by id and their validity is tested here
// too, so a record whose point is gone or has become an outlier is skipped.
size_t MapCommandAddKeyframeBase::addLocatedObservations(const ObservedMapPointVector& list, SourceKeyframe& keyframe,
                                                         SourceMap& map) {
    size_t added = 0;
    for (const ObservedMapPoint& record : list) {
        if (record.status != ObservedMapPoint::LOCATED)
            continue;
        SourceMapPoint* point = map.getMapPointSet().getMapPoint(MapPointId(record.id));
        if (!point) {
            AR_LOG_WARNING("MapCommandAddKeyframeBase::addObservations(): Cannot find map point %d",
                           int(record.id.get()));
            continue;
        }
        if (!point->getIsValid()) {
            AR_LOG_INFO("MapCommandAddKeyframeBase::addObservations(): Not adding map point %d - since it is already "
                        "an outlier",
                        int(record.id.get()));
            continue;
        }
        if (addObservationPair(*point, keyframe, record.pixel, record.ideal, inverseDepthAt(keyframe, record.pixel)))
            ++added;
    }
    return added;
}

// Takes a finished list and does no image search of its own. A null keyframe or map adds nothing
// and still returns true.
bool MapCommandAddKeyframeBase::addAllMapPointsObservations(const ObservedMapPointVector& list,
                                                            SourceKeyframe* keyframe, SourceMap* map) {
    AR_LOG_INFO("MapCommandAddKeyframeBase::addObservations: START");
    if (!AR_CHECK(keyframe && map))
        return true;
    // An upper bound, since records that are not located or have no valid point add nothing.
    keyframe->reserveObservations(keyframe->getObservations().size() + list.size());
    addLocatedObservations(list, *keyframe, *map);
    return true;
}

// Adds the tracker's records and then searches the untested points directly, without building
// match lists. Unlike populateMapPointMatches it makes no stereo test and keeps no record of
// points it fails to find.
bool MapCommandAddKeyframeBase::addObservations(const ObservedMapPointVector& observed,
                                                const MapPointUniqueIdVector& untestedVisible, const int cameraIndex,
                                                SourceKeyframe* keyframe, SourceMap* map) {
    AR_LOG_INFO("MapCommandAddKeyframeBase::addObservations: START");
    if (!AR_CHECK(keyframe && map))
        return true;
    keyframe->reserveObservations(keyframe->getObservations().size() + observed.size());
    const size_t fromTracker = addLocatedObservations(observed, *keyframe, *map);
    size_t more = 0;
    const AR::CV::FullCamera<float>* rig = rigCamera(cameraIndex);
    // The rig camera is needed only to convert found pixels to ideal coordinates. Without it the
    // tracker's observations, already added above, are all that the keyframe gets.
    if (rig && !untestedVisible.empty() && !keyframe->isCamerImageEmpty()) {
        const AR::CV::Camera<float>& intrinsic = keyframe->getIntrinsicCamera();
        const AR::CV::Image8& image = keyframe->getCameraImage()->level(0);
        // A default corrector and a zero velocity stand in for the camera's corrector and the
        // keyframe's velocity, which populateMapPointMatches passes to the same search.
        const AR::CV::RollingShutterCorrector<float> noCorrection;
        const CameraVelocityF still{};
        for (const MapPointId::UniqueId& id : untestedVisible) {
            SourceMapPoint* point = map->getMapPointSet().getMapPoint(MapPointId(id));
            if (!point) {
                AR_LOG_WARNING("MapCommandAddKeyframeBase::addObservations(): Cannot find untestedVisibleMapPoints %d",
                               int(id.get()));
                continue;
            }
            AR::Math::Vec2F located, ideal;
            if (mapPointFinder.locatePointMapper(keyframe->getPose(), intrinsic, image, 0, *point, *map,
                                                 SEARCH_RADIUS, located, nullptr,
                                                 config.SLAM.MapPointFinder.patchWarpingMethod, noCorrection,
                                                 still) != ObservedMapPoint::LOCATED)
                continue;
            if (!rig->getIntrinsics().tryPixel2ideal(located, ideal))
                continue;
            if (addObservationPair(*point, *keyframe, located, ideal, inverseDepthAt(*keyframe, located)))
                ++more;
        }
    }
    AR_LOG_INFO("MapCommandAddKeyframeBase::addObservations: %zu new observations (%zu from tracker %zu more)",
                fromTracker + more, fromTracker, more);
    return true;
}

} // namespace Mapper
} // namespace SLAM
