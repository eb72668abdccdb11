// Search radii of the visible features chosen for a frame, by one strategy
// fixed at start: a table in NCC mode (30 or 25 pixels, 20 for well-observed
// recent features), a constant (Descriptor.searchRadiusPixels > 0), or an
// adaptive sum of speed, age and observation terms (10 .. 40 pixels).
// Tracking thread; writes only the radii.
#pragma once

#include "New6DOF/FindVisibleFeat.h"
#include "New6DOF/MapComponent.h"

#include <memory>

namespace New6DOF {

class PredictUncertainty {
public:
    explicit PredictUncertainty(const New6DOFParams& p) : params(p) {}
    virtual SFType calcUncertainty(const Prediction& prediction, const VisibleFeature& feature) const = 0;
    virtual ~PredictUncertainty() = default;

    static std::unique_ptr<PredictUncertainty> makePredictUncertainty(const New6DOFParams& params);

protected:
    // Age of the last observation (s), valid observations and speed; false
    // when the map feature is gone or has no observation.
    bool measures(const Prediction& prediction, const VisibleFeature& feature, float& age, int& count,
                  float& speed) const;
    const New6DOFParams& params;
};

// A gone map feature or an empty trajectory gets the strategy's largest radius.
class PredictUncertaintyOldNCC : public PredictUncertainty {
public:
    using PredictUncertainty::PredictUncertainty;
    SFType calcUncertainty(const Prediction& prediction, const VisibleFeature& feature) const override;
};

class ConstantUncertainty : public PredictUncertainty {
public:
    using PredictUncertainty::PredictUncertainty;
    SFType calcUncertainty(const Prediction&, const VisibleFeature&) const override {
        return params.Descriptor.searchRadiusPixels;
    }
};

class PredictUncertaintyAdaptive : public PredictUncertainty {
public:
    using PredictUncertainty::PredictUncertainty;
    SFType calcUncertainty(const Prediction& prediction, const VisibleFeature& feature) const override;
};

class LocalizationUncertaintyPredictor {
public:
    explicit LocalizationUncertaintyPredictor(const New6DOFParams& params)
        : strategy(PredictUncertainty::makePredictUncertainty(params)) {}
    void predictTrackingUncertainty(const Prediction& prediction, VisibleFeatureSetAllCams& visible) const;

    std::unique_ptr<PredictUncertainty> strategy;
};

} // namespace New6DOF
