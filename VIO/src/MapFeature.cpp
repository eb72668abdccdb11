#include "VIO/MapFeature.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace VIO {

namespace {

// Unit vector from the feature's point towards the camera that made its
// observation; zero when either is missing (both reported).
V3 viewDirection(const FeatureBase& feature) {
    if (feature.mObservations.size() == 0) {
        AR_REPORT("index<current_size");
        return V3(0.0f, 0.0f, 0.0f);
    }
    if (!AR_CHECK(feature.has3Dlocation()))
        return V3(0.0f, 0.0f, 0.0f);
    const V3& camera = feature.mObservations[0].second.translation();
    const V3& point = feature.mSpatialFrame3Dlocation;
    const V3 d(camera(0) - point(0), camera(1) - point(1), camera(2) - point(2));
    const float len = std::sqrt(d(0) * d(0) + d(1) * d(1) + d(2) * d(2));
    if (!(len > 0.0f))
        return V3(0.0f, 0.0f, 0.0f);
    return V3(d(0) / len, d(1) / len, d(2) / len);
}

} // namespace

MapFeature::MapFeature() { FeatureBase::clear(); }

MapFeature::MapFeature(const FeatureBase* source) {
    if (source == nullptr) {
        AR_REPORT("source != nullptr");
        FeatureBase::clear();
        return;
    }
    static_cast<FeatureBase&>(*this) = *source;
    mViewDirection = viewDirection(*source);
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
    if (tracked)
        ++mNumTracked;
}

} // namespace VIO
