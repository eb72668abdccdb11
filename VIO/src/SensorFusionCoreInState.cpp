// The in-state feature update of every frame.
#include "VIO/SensorFusionCore.h"

namespace VIO {

void SensorFusionCore::updateInstateFeatures(const ImgPyramids&, int& numTracked) {
    // placeholder: feat
    numTracked = 0;
}

void SensorFusionCore::doInstateStereoMatch(const ImgPyramids&, int) {
    // placeholder: feat
}

void SensorFusionCore::detectOutliersAndResetTrackStatus(const ImgPyramids&, InStateFeatureVector&,
                                                         const FeatureBasePtrVector&) {
    // placeholder: feat
}

void SensorFusionCore::detectZeroVelocityFromFeatures(const ImgPyramids&, bool, bool) {
    // placeholder: feat
}

void SensorFusionCore::updateEkfFromInstateFeaturesAllCameras(const ImgPyramids&) {
    // placeholder: feat
}

void SensorFusionCore::updateEkfFromInstateFeaturesOneCamera(const FrameId&) {
    // placeholder: feat
}

void SensorFusionCore::updateEkfFromInstateFeaturesOneCamera_logged(const FrameId&) {
    // placeholder: feat
}

void SensorFusionCore::updateInStateFeatureDepthPoints(const FrameId&) {
    // placeholder: feat
}

} // namespace VIO
