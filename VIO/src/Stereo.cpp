#include "VIO/Stereo.h"

#include "AR/CV/Camera/CamImageId.h"
#include "AR/Common/Logger.h"

#include <algorithm>

namespace VIO {

std::string FeatWeightsOS::to_string() const {
    return "index=" + std::to_string(index) + " depth=" + std::to_string(depth) + " depthStd=" +
           std::to_string(depthStd) + "  TaucNf=" + AR::Math::to_string(taucNf);
}

Stereo::DepthRange::DepthRange(const StereoConfig& config)
    : minDepth(config.minDepth), maxDepth(config.infinityDepth), depthPredicted(1.0f) {}

Stereo::DepthRange::DepthRange(const StereoConfig& config, const FeatureBase& feature, const FrameId& frameId)
    : DepthRange(config) {
    if (!config.useDepthPrior) return;
    const auto* track = const_cast<FeatureBase&>(feature).mCurrentTrack.find(frameId.getCamIdx());
    if (!track) return;
    // The access reports an estimate of another frame or an invalid one.
    const DepthEst& est = feature.getDepthEstimate(frameId);
    if (!(est.frameId == frameId) || !est.depthEstValid()) return;
    const SFType d = est.getDepth(), s = est.getDepthStd();
    const SFType lower = d - s * SFType(config.lowerSigmaNumber);
    const SFType upper = d + s * SFType(config.upperSigmaNumber);
    minDepth = std::min(d, std::max(config.minDepth, lower));
    maxDepth = std::min(config.infinityDepth, upper);
    if (d > maxDepth) maxDepth = d;
    depthPredicted = d;
}

Stereo::DepthRange::DepthRange(SFType minDepth_, SFType maxDepth_, SFType depthPredicted_)
    : minDepth(minDepth_), maxDepth(maxDepth_), depthPredicted(depthPredicted_) {
    AR_ASSERT(maxDepth > minDepth);
    if (depthPredicted == -1.0f) depthPredicted = (minDepth + maxDepth) / 2.0f;
}

SFType Stereo::DepthRange::getMinDepth() const {
    AR_ASSERT(minDepth > 0 && minDepth <= depthPredicted);
    return minDepth;
}

SFType Stereo::DepthRange::getMaxDepth() const {
    AR_ASSERT(maxDepth > 0 && maxDepth >= depthPredicted);
    return maxDepth;
}

SFType Stereo::DepthRange::getPredictedDepth() const {
    AR_ASSERT(depthPredicted >= minDepth && depthPredicted <= maxDepth);
    return depthPredicted;
}

Stereo::StereoFeatureMatch::StereoFeatureMatch(FeatureBase* feature, const StereoConfig& config,
                                               const FrameId& frameId)
    : mSourceCameraIdx(frameId.getCamIdx()),
      mFeature(feature),
      mKeypoint(feature->mCurrentTrack[frameId.getCamIdx()].getCurrentMeasurement().pix),
      mDepthRange(config, *feature, frameId),
      mDebugLogDir(feature->getDebugLogDir()),
      mKeypointScore(int(feature->getFASTHarrisScore())) {}

Stereo::StereoFeatureMatch::StereoFeatureMatch(int sourceCameraIdx_, const V2& pixel, int keypointScore,
                                               const DepthRange& range, const std::string& debugLogDir)
    : mSourceCameraIdx(sourceCameraIdx_),
      mFeature(nullptr),
      mKeypoint(pixel),
      mDepthRange(range),
      mDebugLogDir(debugLogDir),
      mKeypointScore(keypointScore) {
    const int sourceCameraIdx_copy = sourceCameraIdx_;
    AR_ASSERT(sourceCameraIdx_copy == AR::CV::DEFAULT_LEFT_CAM_IDX ||
              sourceCameraIdx_copy == AR::CV::DEFAULT_RIGHT_CAM_IDX);
}

void Stereo::StereoFeatureMatch::setMatchFound(const PointWithCov& right, const DepthEst& newDepthEst) {
    AR_ASSERT(!foundMatch());
    AR_ASSERT(newDepthEst.depthEstValid());
    mKeypointCovRight = right;
    mDepthEst = newDepthEst;
    mFoundMatch = true;
}

void Stereo::StereoFeatureMatch::clearSolution() {
    AR_ASSERT(foundMatch());
    mFoundMatch = false;
    mKeypointCovRight = PointWithCov();
    mDepthEst = DepthEst();
}

const DepthEst& Stereo::StereoFeatureMatch::getDepthEst() const {
    AR_ASSERT(foundMatch());
    return mDepthEst;
}

const PointWithCov& Stereo::StereoFeatureMatch::getKeypointCovRight() const {
    AR_ASSERT(foundMatch());
    return mKeypointCovRight;
}

int Stereo::StereoFeatureMatch::getKeypointScore() const {
    const int keypointScore = mKeypointScore;
    AR_ASSERT(keypointScore > 0);
    return keypointScore;
}

void Stereo::init(const SensorFusionParameters* params) {
    mParams = params;
    mStereoConfig = params ? &params->StereoCfg : nullptr;
    mCalibFailDetection.setConfig(params ? &params->StereoCfg.StereoCalibFailDetect : nullptr);
}

} // namespace VIO
