/*
 * Turns a stored map point into a trackable feature and keeps its success statistics. Trials are
 * counted by the manager at selection, successes here.
 */
#include "VIO/SliceFeature.h"

#include "VIO/IVIOMapping.h"

#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

#include <cmath>

namespace VIO {

SliceFeature::SliceFeature() { clear(); }

SliceFeature::SliceFeature(const FeatureBase* source) : FeatureBase(*source) {
    // A copy starts its own statistics and does not inherit any from the source.
    mNumTrials = 0;
    mNumTracked = 0;
    mViewDirection = viewDirectionFromObservation();
}

bool SliceFeature::init(int numCameras, const SLAMMapPointData& mapPoint) {
    // A record without a point or with a broken position is no slice feature.
    if (mapPoint.id < 0 || !AR::Math::isGoodVector(mapPoint.pos3D)) {
        AR_LOG_ERROR("SliceFeature::init() - map point record %d has no usable position", mapPoint.id);
        return false;
    }
    if (!FeatureBase::init(mapPoint.measurement, mapPoint.pos3D, mapPoint.id, 0, numCameras, mapPoint.observation))
        return false;
    // Comes after the base init, whose first observation, if there is one, gets the keyframe's
    // pose and inverse.
    if (!mObservations.empty()) {
        mObservations[0].first = mapPoint.keyframePose;
        mObservations[0].second = mapPoint.keyframePoseInverse;
    }
    mNumTrials = 0;
    mNumTracked = 0;
    mViewDirection = mapPoint.viewDirection;
    mMapPointWord = mapPoint.numBundleAdjustedObservations;
    return true;
}

void SliceFeature::clear() {
    FeatureBase::clear();
    mNumTrials = 0;
    mNumTracked = 0;
}

void SliceFeature::applyNewMeasurement(const PointWithCov& measLoc, bool status, bool clipped, float,
                                       const SE3Pose*) {
    applyNewMeasurementInternal(measLoc, status, clipped);
    // Failed measurements are passed on as well, but only successes count, so the ratio to
    // mNumTrials is the tracking rate.
    if (status) ++mNumTracked;
}

} // namespace VIO
