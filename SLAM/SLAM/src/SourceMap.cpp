/*
 * Joins keyframes, map points, stereo groups, anchors and a trajectory record into one map and
 * keeps the references between them in agreement. An observation is held twice, by its map point
 * and by its keyframe, so removing one or changing its inlier state has to reach both sides; the
 * methods here do that, while those of the two containers change their own side. Stereo groups are
 * kept in two tables, from secondary to primary and back, and whole groups are removed through
 * removeKeyframeGroup. Changes to the map are announced through revision counters, which can also
 * trigger a new measurement of the reprojection error. The anchor list has its own mutex;
 * keyframes and points are walked here without a lock.
 */
#include "SLAM/SourceMap.h"

#include "SLAM/Config.h"
#include "SLAM/StereoKeyframeGroups.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace SLAM {

// An entry starts as being in the map, even for a candidate that is not a keyframe; the next
// updateTrajectoryRecord corrects this if no such keyframe is stored.
TrajectoryKeyframe::TrajectoryKeyframe(uint16_t id_, const Pose& pose_, uint16_t cameraId_, bool isKeyframe_)
    : id(id_), pose(pose_), cameraId(cameraId_), inMap(true), isKeyframe(isKeyframe_) {
    AR_ASSERT(cameraId_ < MAX_NUM_CAMERAS);
}

SourceMap::SourceMap(Config_Vesk& config_)
    : keyframes(this), mapPoints(this, config_), mapVoter(new MapVoter()), mapGraph(*this, config_),
      config(config_) {}

// The caller owns the returned map and ends it with destroy. Without an id a fresh one is
// generated. The instance number starts at 1 and rises with each clear, which tells apart the
// successive contents under one id.
SourceMap* SourceMap::create(Config_Vesk& config, const AR::Common::RuntimeUniqueStringId* id) {
    SourceMap* map = new SourceMap(config);
    map->mapInfo.id.id = id ? *id : AR::Common::RuntimeUniqueStringId::generate("");
    map->mapInfo.id.instance = 1;
    AR_LOG_INFO("SourceMap::create(): New map at %p with id %s", static_cast<void*>(map),
                map->mapInfo.id.isValid() ? map->mapInfo.id.id.str().c_str() : "INVALID");
    return map;
}

void SourceMap::destroy(SourceMap* map) { delete map; }

// The voter is released after clear, which still uses it.
SourceMap::~SourceMap() {
    AR_LOG_INFO("SourceMap::~SourceMap()");
    clear();
    mapVoter.reset();
}

// Empties the contents but leaves cameras, anchors, the trajectory record and the user's scale
// factor as they were. The keyframe set restarts its ids at 0, so the raised instance number is
// what separates old ids from new ones.
void SourceMap::clear() {
    AR_LOG_INFO("SourceMap::clear()");
    keyframes.clear();
    mapPoints.clear();
    mapInfo.clearRevisions();
    primaryOfSecondary.clear();
    secondariesOfPrimary.clear();
    if (mapVoter)
        mapVoter->clear();
    mapGraph.clear();
    ++mapInfo.id.instance;
    connCompCount = 0;
    connCompLatestId = 0;
    highestLoopClosedComponentId = 0;
}

// The arguments are tested before anything is cleared, so a negative one leaves the map as it was.
bool SourceMap::clearAndPrepare(int revision, int second, int third, float scale) {
    if (revision < 0 || second < 0 || third < 0)
        return false;
    clear();
    mapInfo.rev = uint32_t(revision);
    mapInfo.gbaRev = 0;
    mapInfo.lcRev = 0;
    mapInfo.revTime = MapInfo::invalidTime();
    baInfo = BundleAdjustmentInfo();
    // The user's factor outlives the clearing: with a factor of 2, a scale of 0.5 gives a map
    // scale of 1.
    mapInfo.mapScaleFactor = userDefinedScaleFactor * scale;
    return true;
}

// The scale passed in excludes the user's factor, which is multiplied in here; passing the current
// mapScaleFactor back would apply that factor twice.
void SourceMap::setMapScaleFactor(float scale) { mapInfo.mapScaleFactor = userDefinedScaleFactor * scale; }

void SourceMap::setUserDefinedScaleFactor(float factor) {
    // Written as a negated test so that NaN, for which each comparison is false, is refused as
    // well.
    if (!(userDefinedScaleFactor > 0.f && factor > 0.f)) {
        // A factor that is not positive would zero or flip the map's scale for good.
        AR_REPORT("userDefinedScaleFactor > 0.f && val > 0.f");
        return;
    }
    if (factor == userDefinedScaleFactor)
        return;
    // Swaps the old factor for the new one and keeps the rest of the scale. With a factor of 2 and
    // a map scale of 6, a new factor of 4 gives 6 * 4 / 2 = 12. The old factor must therefore be
    // read before it is overwritten.
    mapInfo.mapScaleFactor = mapInfo.mapScaleFactor * factor / userDefinedScaleFactor;
    userDefinedScaleFactor = factor;
}

// Each bit of the mask allows one way to qualify, and one is enough: bit 1 asks for at least one
// map point and one keyframe, bit 2 for ICP features on the first keyframe. A mask of 0 gives
// false.
bool SourceMap::isInitialized(unsigned mask) const {
    if ((mask & 1u) && mapPoints.size() > 0 && keyframes.size() > 0)
        return true;
    if ((mask & 2u) && keyframes.size() > 0) {
        const auto first = keyframes.getKeyframes().begin();
        if (first != keyframes.getKeyframes().end() && (*first)->getICPFeatures())
            return true;
    }
    return false;
}

// Points and keyframes must move together: the camera sees pose times point, and the two changes
// cancel there. No revision is raised here, so that is left to the caller.
void SourceMap::transform(const AR::Math::SE3<float>& transformation) {
    int transpositions[OrientationHistogram::NUM_BINS];
    // Depends on the rotation alone, so it is worked out once and reused for all points.
    OrientationHistogram::calculateTranspositions(transformation.rotation(), transpositions);
    for (const SourceMapPoint::Ptr& point : mapPoints.getMapPoints())
        point->transform(transformation, transpositions);
    keyframes.transform(transformation);
}

// Checks the containers first, because the walk below dereferences the keyframes without testing
// them. It then follows each keyframe observation to its map point and compares the two records.
bool SourceMap::checkIntegrity() const {
    if (!keyframes.checkIntegrity() || !mapPoints.checkIntegrity())
        return false;
    bool ok = true;
    for (const SourceKeyframe::Ptr& keyframe : keyframes.getKeyframes()) {
        const int kfUid = int(keyframe->getId().getUniqueId().get());
        int32_t inliers = 0;
        for (const SourceKeyframe::Observation& obs : keyframe->getObservations()) {
            const int mpUid = int(obs.mapPointId.getUniqueId().get());
            const SourceMapPoint* point = mapPoints.getMapPoint(obs.mapPointId);
            if (!point) {
                AR_LOG_ERROR("Keyframe %d refers to non-existing map point with id %d", kfUid, mpUid);
                ok = false;
                continue;
            }
            const SourceMapPoint::Observation* pointObs = point->getObservation(obs.observationId);
            if (!pointObs) {
                AR_LOG_ERROR("Keyframe %d refers to non-existing observation %d in map point with id %d", kfUid,
                             int(obs.observationId.getUniqueId().get()), mpUid);
                ok = false;
                continue;
            }
            if (obs.inlier != pointObs->isInlier()) {
                AR_LOG_ERROR("Keyframe %d has observation %d as %s, but map point %d has it as %s", kfUid,
                             int(obs.observationId.getUniqueId().get()), obs.inlier ? "inlier" : "outlier", mpUid,
                             pointObs->isInlier() ? "inlier" : "outlier");
                AR_REPORT("false");
                ok = false;
            }
            // Counted from the map point's flags, so the comparison below tests the keyframe's own
            // running count against the other side.
            if (pointObs->isInlier())
                ++inliers;
        }
        if (inliers != keyframe->getNumInlierObservations()) {
            AR_LOG_ERROR("Keyframe %zu has wrong number of inlier observations (%d != %d)", size_t(kfUid), int(inliers),
                         int(keyframe->getNumInlierObservations()));
            AR_REPORT("false");
            ok = false;
        }
    }
    if (ok)
        AR_LOG_VERBOSE("SourceMap::checkIntegrity() OK");
    return ok;
}

// From here on the map shares the caller's camera object, and updateCameras later writes into that
// same object. It is meant to be called once, with cameras; anything else is reported but still
// stored.
void SourceMap::initCameras(const CameraVectorPtr& cams) {
    if (!cams)
        AR_REPORT("initFactoryCal");
    if (cameras)
        AR_REPORT("!cameras");
    cameras = cams;
}

// The order matters: new calibration first, then the observations and poses derived from it, and
// last the revision, so that whoever reacts to the new number finds the corrected values. If
// either set of cameras is missing, nothing changes.
void SourceMap::updateCameras(const CameraVectorPtr& betterCal) {
    if (!cameras)
        AR_REPORT("cameras");
    if (!betterCal)
        AR_REPORT("betterCal");
    if (!cameras || !betterCal)
        return;
    if (betterCal == cameras)
        AR_REPORT("betterCal != cameras");
    // Into the map's own object: every camera pointer handed out stays valid.
    *cameras = betterCal->clone();
    updateObservations();
    incMapRev("setCameras", false);
}

// An index outside the camera list, negative ones included, gives an empty pointer, as does a map
// without cameras.
CameraPtr SourceMap::getCamera(int cameraIdx) const {
    if (cameraIdx >= int(MAX_NUM_CAMERAS)) {
        AR_REPORT("cameraIdx < MAX_NUM_CAMERAS");
        return CameraPtr();
    }
    if (!cameras || !AR_CHECK(cameraIdx >= 0 && uint32_t(cameraIdx) < cameras->size()))
        return CameraPtr();
    // The result points at one camera's intrinsics but shares ownership of the whole list, so it
    // keeps the list alive for as long as it is held.
    return CameraPtr(cameras, &(*cameras)[uint32_t(cameraIdx)].getIntrinsics());
}

// Brings what was derived from the calibration up to date in two passes: the undistorted locations
// of the observations, then the poses of the keyframes. Keyframes flagged as loaded are left out
// of both.
void SourceMap::updateObservations() {
    if (!cameras)
        return;
    for (const SourceMapPoint::Ptr& point : mapPoints.getMapPoints()) {
        for (SourceMapPoint::Observation* obs : point->getObservations()) {
            const SourceKeyframe* keyframe = keyframes.getKeyframe(obs->getKeyframeId());
            if (!keyframe) {
                AR_REPORT("pkf != nullptr");
                continue;
            }
            if (keyframe->isFlagSet(KEYFRAME_LOADED))
                continue;
            const uint32_t index = keyframe->getCameraIndex();
            AR::Math::Vec2F ideal;
            // Recomputed from the measured pixel, which stays untouched, so repeated calibration
            // updates do not build up error. An outlier that can be undistorted again gets its new
            // location but remains an outlier.
            if (index < cameras->size() && (*cameras)[index].getIntrinsics().tryPixel2ideal(obs->location, ideal)) {
                obs->undistortedLocation = ideal;
            } else if (obs->isInlier()) {
                // Both sides, so that keyframe and point keep agreeing.
                makeObservationOutlier(point->getId(), obs->getId(), obs->getKeyframeId());
            }
        }
    }
    for (const SourceKeyframe::Ptr& keyframe : keyframes.getKeyframes()) {
        if (keyframe->isFlagSet(KEYFRAME_LOADED))
            continue;
        const SourceKeyframe* primary = getKeyframeForPrimaryCamera(*keyframe);
        if (!primary) {
            AR_REPORT("primaryKeyframePtr");
            continue;
        }
        const uint32_t index = keyframe->getCameraIndex();
        if (!AR_CHECK(index < cameras->size()))
            continue;
        // A secondary camera is fixed relative to its primary, so its pose follows from the
        // primary's pose and the new calibration rather than from its own old pose.
        keyframe->setPose((*cameras)[index].getCamReferenceToLocal() * primary->getPose());
        ++keyframe->revision;
    }
}

// Optional because the computation visits the observations of all valid points, which takes longer
// as the map grows.
void SourceMap::afterRevision() {
    if (config.SLAM.computeReprojectionErrorOnRevision)
        computeReprojectionError();
}

// The counters rise before afterRevision runs. The reason goes to the log alone, and null is
// logged as empty text.
void SourceMap::incMapRev(const char* reason, bool gba) {
    mapInfo.revTime = AR::Common::TimeStamp::current();
    ++mapInfo.rev;
    if (gba)
        ++mapInfo.gbaRev;
    afterRevision();
    AR_LOG_INFO("SourceMap::incMapRev(%s): rev is now at %d, gba-rev is %sat %d", reason ? reason : "",
                int(mapInfo.rev), gba ? "" : "still ", int(mapInfo.gbaRev));
}

// Stores the transform of the latest loop closure, replacing the one before. The general revision
// and its time stay as they are, so a caller that needs those changed also calls incMapRev.
void SourceMap::incLCRev(const Pose& loopClosureTransform) {
    ++mapInfo.lcRev;
    mapInfo.lcTransform = loopClosureTransform;
    afterRevision();
}

// Raises the second counter alone; incMapRev with gba set raises both.
void SourceMap::incMapGBA() {
    ++mapInfo.gbaRev;
    afterRevision();
}

void SourceMap::updateMapInfoFromBundleAdjustment(unsigned int a, float b, float c) { baInfo = {a, b, c}; }

// Projects each valid point into the keyframes that hold it as an inlier and measures the distance
// in pixels to where it was seen. Errors of 1, 2 and 6 give a mean of 3 and one large error. The
// mean is also left in mapInfo.
ReprojErrStat SourceMap::computeReprojectionError() {
    ReprojErrStat stat;
    for (const SourceMapPoint::Ptr& point : mapPoints.getMapPoints()) {
        if (!point->getIsValid())
            continue;
        for (const SourceMapPoint::Observation* obs : point->getObservations()) {
            if (!obs->isInlier())
                continue;
            const SourceKeyframe* keyframe = keyframes.getKeyframe(obs->getKeyframeId());
            if (!keyframe) {
                AR_REPORT("pkf != nullptr");
                continue;
            }
            const AR::CV::Camera<float>& camera = keyframe->getIntrinsicCamera();
            AR::Math::Vec2F pixel;
            // A point that cannot be projected has no distance; it is counted apart so that it
            // does not distort the mean.
            if (!camera.tryProjectToPix(keyframe->getPose() * point->getPosition(), pixel)) {
                ++stat.numUnmeasured;
                continue;
            }
            const float error = AR::Math::length(pixel - obs->location);
            stat.sum += error;
            ++stat.numMeasured;
            if (error > 5.0f)
                ++stat.numLarge;
        }
    }
    // The mean is 0 when nothing was measured, which avoids a division by zero; numMeasured tells
    // this case from a perfect fit.
    mapInfo.meanReprojectionError = stat.numMeasured ? stat.sum / float(stat.numMeasured) : 0.f;
    return stat;
}

// The keyframes are told first, because the list of who saw the point belongs to the point and
// goes with it.
bool SourceMap::removeMapPoint(const MapPointId& id) {
    SourceMapPoint* point = mapPoints.getMapPoint(id);
    if (!point)
        return false;
    for (const SourceMapPoint::Observation* obs : point->getObservations())
        keyframes.removeObservation(point->getId(), obs->getId(), obs->getKeyframeId());
    return mapPoints.removeMapPoint(id);
}

bool SourceMap::removeMapPointIfUnseen(const MapPointId& id) {
    // Such a point can be neither found nor adjusted again (no keyframe side
    // is left to clean), so that a map kept in one place stops growing. Its
    // slot stays empty, so that the tasks walking the points in slot order
    // meet the others as they would have with it still there.
    const SourceMapPoint* point = mapPoints.getMapPoint(id);
    return point && point->getObservations().size() == 0 && mapPoints.removeMapPointKeepingSlot(id);
}

// The inlier test reads the point's own flags, so the keyframes are updated before mapPoints
// changes the point.
bool SourceMap::makeMapPointOutlier(const MapPointId& id) {
    SourceMapPoint* point = mapPoints.getMapPoint(id);
    if (!point) {
        AR_LOG_ERROR("SourceMap::makeMapPointOutlier(): Cannot find map point %zu", size_t(id.getUniqueId().get()));
        AR_REPORT("false");
        return false;
    }
    for (const SourceMapPoint::Observation* obs : point->getObservations())
        if (obs->isInlier())
            keyframes.makeObservationOutlier(point->getId(), obs->getId(), obs->getKeyframeId());
    return mapPoints.makeMapPointOutlier(id);
}

// An observation that is already an inlier is a success and changes nothing. The point's side goes
// first, and the keyframe's follows if that worked, so a refusal there leaves both sides as they
// were.
bool SourceMap::makeObservationInlier(const MapPointId& mapPoint, const ObservationId& observation,
                                      const KeyframeId& keyframe) {
    SourceMapPoint* point = mapPoints.getMapPoint(mapPoint);
    const SourceMapPoint::Observation* obs = point ? point->getObservation(observation) : nullptr;
    if (!obs)
        return false;
    if (obs->getKeyframeId().getUniqueId() != keyframe.getUniqueId())
        AR_REPORT("obs->getKeyframeId() == kfId");
    if (obs->isInlier())
        return true;
    if (!mapPoints.makeObservationInlier(mapPoint, observation))
        return false;
    return keyframes.makeObservationInlier(mapPoint, observation, keyframe);
}

// Follows the same order as makeObservationInlier, but logs a missing point or observation. The
// state is read from the map point, which decides whether there is anything to do.
bool SourceMap::makeObservationOutlier(const MapPointId& mapPoint, const ObservationId& observation,
                                       const KeyframeId& keyframe) {
    SourceMapPoint* point = mapPoints.getMapPoint(mapPoint);
    if (!point) {
        AR_LOG_ERROR("SourceMap::makeObservationOutlier(): Cannot find a MapPoint with Id %d",
                     int(mapPoint.getUniqueId().get()));
        return false;
    }
    const SourceMapPoint::Observation* obs = point->getObservation(observation);
    if (!obs) {
        AR_LOG_ERROR("SourceMap::makeObservationOutlier(): MapPoint %d does not have an observation with Id %d",
                     int(mapPoint.getUniqueId().get()), int(observation.getUniqueId().get()));
        return false;
    }
    if (obs->getKeyframeId().getUniqueId() != keyframe.getUniqueId())
        AR_REPORT("obs->getKeyframeId() == kfId");
    if (!obs->isInlier())
        return true;
    if (!mapPoints.makeObservationOutlier(mapPoint, observation))
        return false;
    return keyframes.makeObservationOutlier(mapPoint, observation, keyframe);
}

namespace {
void logMissingKeyframe(const KeyframeId& id) {
    AR_LOG_ERROR("SourceMap::removeKeyframe(): Cannot find keyframe %zu", size_t(id.getUniqueId().get()));
    AR_REPORT("false");
}
} // namespace

// Leaves the stereo tables and the anchors alone; removeKeyframeGroup takes care of those.
bool SourceMap::removeKeyframe(const KeyframeId& id) {
    // Keeps the keyframe alive through the loop and the removal.
    SourceKeyframe::Ptr keyframe(keyframes.getKeyframe(id));
    if (!keyframe) {
        logMissingKeyframe(id);
        return false;
    }
    for (const SourceKeyframe::Observation& obs : keyframe->getObservations()) {
        SourceMapPoint* point = mapPoints.getMapPoint(obs.mapPointId);
        if (point) {
            // Taken off the point's side alone: the keyframe's list is being walked here and
            // disappears with the keyframe. The test for an unseen point must come after this,
            // when the last observation may have gone.
            point->removeObservation(obs.observationId);
            removeMapPointIfUnseen(obs.mapPointId);
        } else {
            AR_LOG_ERROR("SourceMap::removeKeyframe(): Cannot find map point %zu referenced by observation %zu in "
                         "keyframe %zu",
                         size_t(obs.mapPointId.getUniqueId().get()), size_t(obs.observationId.getUniqueId().get()),
                         size_t(keyframe->getId().getUniqueId().get()));
            AR_REPORT("false");
        }
    }
    return keyframes.removeKeyframe(keyframe->getId());
}

// The primary must still be stored, since its flag is looked up. Its own entry in
// secondariesOfPrimary stays behind for removePrimaryKeyframe to erase.
void SourceMap::removeSecondaryKeyframes(const SourceKeyframe& primary) {
    if (!isPrimaryCamera(primary.getId())) {
        AR_REPORT("isPrimaryCamera(primaryKeyframe.getId())");
        return;
    }
    const auto entry = secondariesOfPrimary.find(primary.getId().getUniqueId());
    if (entry == secondariesOfPrimary.end())
        return;
    // A copy, so that the walk does not depend on the table entry while keyframes are being
    // removed.
    const KeyframeIdStereoVector secondaries = entry->second;
    for (const KeyframeId& secondary : secondaries) {
        removeKeyframe(secondary);
        const auto back = primaryOfSecondary.find(secondary.getUniqueId());
        if (back != primaryOfSecondary.end())
            primaryOfSecondary.erase(back);
    }
}

// Secondaries go first, while the table can still name them, then the table entry, then the
// primary. A keyframe without the primary flag is refused before anything is removed.
bool SourceMap::removePrimaryKeyframe(const KeyframeId& id) {
    SourceKeyframe::Ptr keyframe(keyframes.getKeyframe(id));
    if (!keyframe) {
        logMissingKeyframe(id);
        return false;
    }
    if (keyframe->getId().getUniqueId() != id.getUniqueId())
        AR_REPORT("keyframe->getId() == id");
    if (!keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA)) {
        AR_REPORT("false");
        return false;
    }
    removeSecondaryKeyframes(*keyframe);
    const auto entry = secondariesOfPrimary.find(keyframe->getId().getUniqueId());
    if (entry != secondariesOfPrimary.end())
        secondariesOfPrimary.erase(entry);
    return removeKeyframe(keyframe->getId());
}

// Accepts any member of a group. With primary 4 and secondaries 5 and 6, a call with 6 finds 4 in
// the table and then removes 5, 6 and 4.
bool SourceMap::removeKeyframeGroup(const KeyframeId& id) {
    const SourceKeyframe* keyframe = keyframes.getKeyframe(id);
    if (!keyframe) {
        logMissingKeyframe(id);
        return false;
    }
    KeyframeId primary = keyframe->getId();
    if (!keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA)) {
        const auto entry = primaryOfSecondary.find(keyframe->getId().getUniqueId());
        // A secondary without a table entry yields an invalid id, which is reported.
        primary = entry != primaryOfSecondary.end() ? entry->second : KeyframeId();
        if (!primary.isUniqueIdValid())
            AR_REPORT("primaryKeyframeId.isUniqueIdValid()");
    }
    if (!isPrimaryCamera(primary))
        AR_REPORT("isPrimaryCamera(primaryKeyframeId)");
    const bool removed = removePrimaryKeyframe(primary);
    // Anchors may have referred to a keyframe that has just gone, so they look for a new one after
    // the whole group is out.
    reanchorAnchors();
    return removed;
}

// Hands over both tables together, because the lookups go from secondary to primary and from
// primary to secondaries.
bool SourceMap::addStereoKeyframeGroup(const KeyframeId& primary, const KeyframeIdStereoVector& secondaries) {
    if (!primary.isUniqueIdValid())
        AR_REPORT("primaryKeyframe.isUniqueIdValid()");
    return StereoKeyframeGroups::record(primaryOfSecondary, secondariesOfPrimary, primary, secondaries);
}

// If no primary is found, the result holds the given id alone, so callers get at least one id.
KeyframeIdStereoVector SourceMap::getStereoPairKeyframeIds(const KeyframeId& id) const {
    const KeyframeId* primary = getKeyFramePrimaryCam(id);
    if (!primary) {
        AR_REPORT("getKeyFramePrimaryCam(id) != nullptr");
        KeyframeIdStereoVector alone;
        alone.push_back(id);
        return alone;
    }
    return StereoKeyframeGroups::groupOf(secondariesOfPrimary, *primary);
}

bool SourceMap::isPrimaryCamera(const KeyframeId& id) const {
    const SourceKeyframe* keyframe = keyframes.getKeyframe(id);
    return keyframe && keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA);
}

// The lambda supplies the test of the primary flag, so the group code needs no access to the map.
// The result can be null and must be tested, as getStereoPairKeyframeIds does.
const KeyframeId* SourceMap::getKeyframeForPrimaryCamera(const KeyframeId& id) const {
    return StereoKeyframeGroups::primaryOf(primaryOfSecondary, id,
                                           [this](const KeyframeId& k) { return isPrimaryCamera(k); });
}

// A keyframe without a table entry stands for itself, whether or not it has the primary flag. Null
// means that the table names a primary that is no longer stored.
const SourceKeyframe* SourceMap::getKeyframeForPrimaryCamera(const SourceKeyframe& keyframe) const {
    const auto entry = primaryOfSecondary.find(keyframe.getId().getUniqueId());
    if (entry == primaryOfSecondary.end())
        return &keyframe;
    return keyframes.getKeyframe(entry->second);
}

void SourceMap::startConnectedComponent(uint32_t id) {
    connCompLatestId = id;
    ++connCompCount;
}

// The anchor must find its place in the map before it is listed. That happens before the lock is
// taken, so other threads using the list do not wait for it.
bool SourceMap::addAnchor(const SourceAnchor::Ptr& anchor) {
    if (!anchor || !anchor->reanchor(*this, false)) {
        AR_LOG_WARNING("SourceMap::addAnchor: reanchor of new anchor failed - not adding anchor to map");
        return false;
    }
    std::lock_guard<std::mutex> lock(anchorMutex);
    anchors.push_back(anchor);
    return true;
}

bool SourceMap::removeAnchor(const AR::Common::UUID& id) {
    std::lock_guard<std::mutex> lock(anchorMutex);
    for (auto it = anchors.begin(); it != anchors.end(); ++it)
        if ((*it)->getId() == id) {
            // Erasing invalidates the iterator, so the search ends here.
            anchors.erase(it);
            return true;
        }
    return false;
}

// The lock is held while the anchors work on the map. A std::mutex is not recursive, so update
// must not call back into a method here that takes anchorMutex.
void SourceMap::updateAnchors() {
    std::lock_guard<std::mutex> lock(anchorMutex);
    for (const SourceAnchor::Ptr& anchor : anchors)
        anchor->update(*this);
}

// An anchor that finds no keyframe is logged and stays in the list, so a later call can try it
// again.
void SourceMap::reanchorAnchors() {
    std::lock_guard<std::mutex> lock(anchorMutex);
    for (const SourceAnchor::Ptr& anchor : anchors) {
        anchor->reanchor(*this, false);
        if (!anchor->getReferenceKeyframe())
            AR_LOG_WARNING("SourceMap::reanchorAnchors: No reference frame found to reanchor anchor with UUID = %s",
                           anchor->getId().str().c_str());
    }
}

size_t SourceMap::getNumAnchors() const {
    std::lock_guard<std::mutex> lock(anchorMutex);
    return anchors.size();
}

// Makes new anchor objects, so the caller can read them without the lock while the map updates its
// own.
SourceMap::AnchorVector SourceMap::getAnchorsCopy() const {
    AnchorVector copies;
    std::lock_guard<std::mutex> lock(anchorMutex);
    for (const SourceAnchor::Ptr& anchor : anchors)
        copies.push_back(SourceAnchor::Ptr(new SourceAnchor(*anchor)));
    return copies;
}

// Copies the list but shares the anchors in it, so later updates by the map show through the
// result.
SourceMap::AnchorVector SourceMap::getAnchors() const {
    std::lock_guard<std::mutex> lock(anchorMutex);
    return anchors;
}

// Entries are not removed here: a keyframe that has left the map keeps its last pose and is marked
// as gone. A candidate whose id now belongs to a stored keyframe becomes a keyframe.
void SourceMap::updateTrajectoryRecord() {
    for (const SourceKeyframe::Ptr& keyframe : keyframes.getKeyframes()) {
        const uint16_t uid = keyframe->getId().getUniqueId().get();
        auto entry = trajectoryRecord.find(uid);
        if (entry != trajectoryRecord.end()) {
            // Poses are refreshed at each call, since the map may have been adjusted or
            // transformed meanwhile.
            entry->second.pose = keyframe->getInversePose();
            entry->second.inMap = true;
            entry->second.isKeyframe = true;
        } else {
            trajectoryRecord.insert(std::make_pair(
                uid, TrajectoryKeyframe(uid, keyframe->getInversePose(), uint16_t(keyframe->getCameraIndex()), true)));
        }
    }
    // The second pass finds entries whose keyframe has been removed; those already marked skip the
    // lookup.
    for (auto& entry : trajectoryRecord)
        if (entry.second.inMap && !keyframes.getKeyframe(KeyframeId(KeyframeId::UniqueId(entry.first))))
            entry.second.inMap = false;
}

// An id already on record keeps its entry: the returned bool is then false and the iterator points
// at the existing one. The pose is stored as given and should be an inverse pose, like those
// written by updateTrajectoryRecord.
std::pair<SourceMap::TrajectoryRecord::iterator, bool>
SourceMap::addTrajectoryKeyframeCandidate(const KeyframeId& id, const AR::Math::SE3<float>& pose, unsigned cameraId) {
    const uint16_t uid = id.getUniqueId().get();
    return trajectoryRecord.insert(std::make_pair(uid, TrajectoryKeyframe(uid, pose, uint16_t(cameraId), false)));
}

} // namespace SLAM
