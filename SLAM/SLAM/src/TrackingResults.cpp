#include "SLAM/TrackingResults.h"

namespace SLAM {

namespace {

template <class V>
void copyInto(V& to, const V& from) {
    to.resize(from.size());
    for (uint32_t i = 0; i < from.size(); ++i) to[i] = from[i];
}

} // namespace

TrackingResults::Pool& TrackingResults::getTypepool() {
    // Never destroyed: records may outlive the statics.
    static Pool* s_typePool = new Pool();
    return *s_typePool;
}

TrackingResults* TrackingResults::makeTrackingResults(
    const ObservedMapPointVector& observedMapPoints, const Vec2FVector& imagePoints,
    const MapPointUniqueIdVector& mapPointIds, const MapPointCandidateVector& mapPointCandidates,
    const CameraPtr& camera, int auxIndex, const AR::Math::SE3<float>& pose, unsigned numTrackedMapPoints,
    float meanTrackedDepth, unsigned numImagePtsTracked, float meanCandidateDepth, float relativeDistance,
    unsigned lcRevision, unsigned currentComponentID, float relAngle) {
    TrackingResults* r = getTypepool().getNewObject();
    r->init(observedMapPoints, imagePoints, mapPointIds, mapPointCandidates, camera, auxIndex, pose,
            numTrackedMapPoints, meanTrackedDepth, numImagePtsTracked, meanCandidateDepth, relativeDistance,
            lcRevision, currentComponentID, relAngle);
    return r;
}

TrackingResults* TrackingResults::makeTrackingResults() {
    TrackingResults* r = getTypepool().getNewObject();
    r->init();
    return r;
}

void TrackingResults::init(const ObservedMapPointVector& observed, const Vec2FVector& image,
                           const MapPointUniqueIdVector& ids, const MapPointCandidateVector& candidates,
                           const CameraPtr& cam, int aux, const AR::Math::SE3<float>& p, unsigned numTracked,
                           float meanTracked, unsigned numImagePts, float meanCandidate, float relDistance,
                           unsigned lcRev, unsigned component, float angle) {
    copyInto(observedMapPoints, observed);
    copyInto(imagePoints, image);
    copyInto(mapPointIds, ids);
    copyInto(mapPointCandidates, candidates);
    // A previous user's list would reach the keypoint detector as occupied positions.
    secondaryImagePoints.clear();
    camera = cam;
    auxIndex = aux;
    pose = p;
    numTrackedMapPoints = numTracked;
    meanTrackedDepth = meanTracked;
    numImagePtsTracked = numImagePts;
    meanCandidateDepth = meanCandidate;
    relativeDistance = relDistance;
    lcRevision = lcRev;
    currentComponentID = component;
    relAngle = angle;
}

void TrackingResults::init() {
    observedMapPoints.clear();
    imagePoints.clear();
    mapPointIds.clear();
    MapPointCandidateVector().swap(mapPointCandidates);
    secondaryImagePoints.clear();
    // A pooled record must not keep the previous user's camera (and its rig) alive.
    camera.reset();
    auxIndex = -1;
    pose = AR::Math::SE3<float>();
    numTrackedMapPoints = 0;
    meanTrackedDepth = -1.f;
    numImagePtsTracked = 0;
    meanCandidateDepth = -1.f;
    relativeDistance = 0.f;
    relAngle = 0.f;
    lcRevision = 0;
    currentComponentID = 0;
}

const AR::Common::RefCounterThreadSafe* TrackingResults::getInstance() const {
    getTypepool().returnObject(const_cast<TrackingResults*>(this));
    return nullptr;
}

} // namespace SLAM
