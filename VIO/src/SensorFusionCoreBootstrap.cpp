// The filter bootstrap: the first in-state features from a stereo frame.
#include "VIO/SensorFusionCore.h"

namespace VIO {

bool SensorFusionCore::bootstrapFilter(const ImgPyramids&) {
    // placeholder: feat
    return false;
}

bool SensorFusionCore::bootstrapInitialFeatures(const ImgPyramids&) {
    // placeholder: feat
    return false;
}

void SensorFusionCore::bootstrap_addNewInstateFeatures(const FullCamera&, const ImgPyramid&, const ImgPyramids&,
                                                       Stereo::StereoFeatureMatchVector&) {
    // placeholder: feat
}

void SensorFusionCore::setupInstateFeatInEKF(const ImgPyramid&, const Vec2Vector&) {
    // placeholder: feat
}

void SensorFusionCore::removeFromFront(size_t, Stereo::StereoFeatureMatchVector&) const {
    // placeholder: feat
}

} // namespace VIO
