/*
 * Turns a FeatureBase into a long-lived map feature by copying it and adding a view direction, a
 * score and the counts behind that score.
 */
#include "VIO/MapFeature.h"

#include "AR/Common/Logger.h"

namespace VIO {

MapFeature::MapFeature() { FeatureBase::clear(); }

MapFeature::MapFeature(const FeatureBase* source) {
    if (source == nullptr) {
        AR_REPORT("source != nullptr");
        FeatureBase::clear();
        return;
    }
    static_cast<FeatureBase&>(*this) = *source;
    mViewDirection = viewDirectionFromObservation();
}

void MapFeature::clear() {
    FeatureBase::clear();
    mScore = 1.0f;
    mNumTrials = 0;
    mNumTracked = 0;
}

void MapFeature::applyNewMeasurement(const PointWithCov& measLoc, bool tracked, bool clipped, float,
                                     const SE3Pose*) {
    applyNewMeasurementInternal(measLoc, tracked, clipped);
    // Only successes are counted here; MapFeatureManager::checkSelectedForTracking counts the
    // trials.
    if (tracked)
        ++mNumTracked;
}

} // namespace VIO
