/*
 * Predicts how uncertain the position of each visible feature is before tracking, as a positive
 * number. The factory picks one strategy from the parameters, with NCC taking precedence over a
 * constant radius and the adaptive formula as the default. Two of the strategies share measures,
 * which gathers age, observation count and speed, and fall back to their widest value when it
 * fails.
 */
#include "New6DOF/PredictUncertainty.h"

#include "AR/Common/Logger.h"

#include <algorithm>

namespace New6DOF {

std::unique_ptr<PredictUncertainty> PredictUncertainty::makePredictUncertainty(const New6DOFParams& params) {
    if (params.NCC.enabled)
        return std::make_unique<PredictUncertaintyOldNCC>(params);
    if (params.Descriptor.searchRadiusPixels > 0.0f)
        return std::make_unique<ConstantUncertainty>(params);
    return std::make_unique<PredictUncertaintyAdaptive>(params);
}

bool PredictUncertainty::measures(const Prediction& prediction, const VisibleFeature& feature, float& age,
                                  int& count, float& speed) const {
    const MapFeaturePtr mf = feature.mapFeat.lock();
    if (!mf)
        return false;
    const Trajectory& traj = mf->getTrajectory();
    if (!AR_CHECK(traj.size()>0))
        return false;
    // Subtracted as time stamps first and converted afterwards, which keeps small differences
    // between large nanosecond values exact.
    age = float(double(prediction.timestamp - traj.getLatestTime()) * 1e-9);
    count = 0;
    for (const auto& entry : traj)
        for (const auto& obs : *entry.second)
            count += obs.second.meas.isInit() ? 1 : 0;
    speed = AR::Math::norm(prediction.velocity);
    if (AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::DEBUG)
        AR_LOG_INFO("Map feat %llu last observed %.3fs ago has %d observations. Speed %.3fm/s",
                    static_cast<unsigned long long>(mf->getId()), double(age), count, double(speed));
    return true;
}

SFType PredictUncertaintyOldNCC::calcUncertainty(const Prediction& prediction, const VisibleFeature& feature) const {
    const float wide = params.NCC.support2x2tiles ? 30.0f : 25.0f;
    float age = 0, speed = 0;
    int count = 0;
    if (!measures(prediction, feature, age, count, speed))
        return wide;
    if (age > 1.0f)
        return wide;
    return count > 3 ? 20.0f : wide;
}

SFType PredictUncertaintyAdaptive::calcUncertainty(const Prediction& prediction, const VisibleFeature& feature) const {
    float age = 0, speed = 0;
    int count = 0;
    if (!measures(prediction, feature, age, count, speed))
        return 40.0f;
    const float speedTerm = 10.0f * std::min(speed, 1.0f);
    // A negative age, with the prediction earlier than the last observation, is held at 10; the
    // formula would go beyond that.
    const float ageTerm = age >= 0.0f ? 10.0f * (1.0f - std::min(age, 1.0f)) : 10.0f;
    const float obsTerm = 2.0f * float(5 - std::min(count, 5));
    // Lies between 10 and 40, so the fallback above equals the worst case. Speed 0.5, age 0.25 and
    // 3 observations give 5 + 7.5 + 4 + 10 = 26.5.
    return speedTerm + ageTerm + obsTerm + 10.0f;
}

void LocalizationUncertaintyPredictor::predictTrackingUncertainty(const Prediction& prediction,
                                                                  VisibleFeatureSetAllCams& visible) const {
    for (auto& entry : visible) {
        if (!entry.second)
            continue;
        for (const VisibleFeaturePtr& visFeat : entry.second->features) {
            // Negative means not yet predicted. A second call on the same features needs the value
            // reset first.
            AR_ASSERT(visFeat->uncertainty < 0);
            visFeat->uncertainty = strategy->calcUncertainty(prediction, *visFeat);
            AR_ASSERT(visFeat->uncertainty > 0);
        }
    }
}

} // namespace New6DOF
