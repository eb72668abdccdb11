// Out-of-state features, keyframes, promotions and batch updates.
#include "VIO/SensorFusionCore.h"

namespace VIO {

bool SensorFusionCore::checkForNewKeyframe() const {
    // placeholder: feat
    return false;
}

bool SensorFusionCore::checkForCornerDetection() {
    // placeholder: feat
    return false;
}

void SensorFusionCore::updateDetectKeypoints(const ImgPyramids&) {
    // placeholder: feat
}

void SensorFusionCore::updateOutOfStateFeatures(const ImgPyramids&, int) {
    // placeholder: feat
}

int SensorFusionCore::budgetMaxNumNewFeat() const {
    // placeholder: feat
    return 0;
}

void SensorFusionCore::featureAugmentationAndBatchUpdate(const ImgPyramids&, int) {
    // placeholder: feat
}

void SensorFusionCore::doOneBatchUpdate(const FeatWeightsOS&, SFType, int, OutStateFeature&) {
    // placeholder: feat
}

void SensorFusionCore::setupFeatureInfo(ARTimestamp, bool) {
    // placeholder: feat
}

void SensorFusionCore::logFeatureInfo(ARTimestamp) {
    // placeholder: feat
}

} // namespace VIO
