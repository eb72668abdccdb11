// Robust weights of constraints: a squared error becomes an IRLS weight (with an inlier
// flag) and a robust cost. The adaptive variants re-estimate their threshold from the
// current squared errors (a MAD-style scale of their median). Weight objects belong to the
// caller; constraint sets hold them by pointer. No locking.
#pragma once

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace AR {
namespace Math {
namespace Optimization {

template <class P>
class WeightFunction {
public:
    virtual ~WeightFunction() {}
    // (weight, counts as inlier)
    virtual std::pair<P, bool> evaluate(P errorSq) const = 0;
    virtual P weightedErrorSq(P errorSq) const = 0;
    // May reorder [begin, end).
    virtual void estimate(P* begin, P* end) = 0;
    virtual bool isAdaptive() const = 0;
};

namespace detail {
// The robust scale of squared errors, or a negative value with n <= 3 samples. NaN errors
// are moved behind the others and left out; n reports how many samples counted.
template <class P>
P robustSigma(P* begin, P* end, size_t& n) {
    P* last = std::partition(begin, end, [](P e) { return !std::isnan(e); });
    n = size_t(last - begin);
    if (n <= 3) return P(-1);
    P median;
    P* mid = begin + n / 2;
    std::nth_element(begin, mid, last);
    if (n % 2 == 1) {
        median = *mid;
    } else {
        const P below = *std::max_element(begin, mid);
        median = P(0.5) * (*mid + below);
    }
    return P(1.4826) * (P(1) + P(5) / P(unsigned(2 * n - 6))) * std::sqrt(median);
}

template <class P>
bool usableSigma(P sigma) {
    return sigma > P(0) && std::isfinite(sigma);
}
} // namespace detail

template <class P>
class FixedHuberWeight : public WeightFunction<P> {
public:
    explicit FixedHuberWeight(P k) : threshold(k), thresholdSq(k * k) {}

    std::pair<P, bool> evaluate(P errorSq) const override {
        if (errorSq > thresholdSq) return {threshold / std::sqrt(errorSq), true};
        return {P(1), true};
    }
    P weightedErrorSq(P errorSq) const override {
        if (errorSq > thresholdSq) return threshold * (P(2) * std::sqrt(errorSq) - threshold);
        return errorSq;
    }
    void estimate(P*, P*) override {}
    bool isAdaptive() const override { return false; }

    P getThreshold() const { return threshold; }

protected:
    P threshold;
    P thresholdSq;
};

template <class P>
class HuberWeight : public FixedHuberWeight<P> {
public:
    explicit HuberWeight(P k = std::numeric_limits<P>::infinity()) : FixedHuberWeight<P>(k) {}

    // k = 1.345 sigma. A zero or non-finite scale (all errors zero, say) keeps the old k.
    void estimate(P* begin, P* end) override {
        size_t n = 0;
        const P sigma = detail::robustSigma(begin, end, n);
        if (n <= 3) {
            this->threshold = this->thresholdSq = std::numeric_limits<P>::infinity();
            return;
        }
        if (detail::usableSigma(sigma)) {
            this->threshold = P(1.345) * sigma;
            this->thresholdSq = this->threshold * this->threshold;
        }
        if (Common::Logger::getInstance().getLevel() > 4)
            AR_LOG_VERBOSE("HuberWeight::updateParameters sigma %f samples %zu", double(sigma), n);
    }
    bool isAdaptive() const override { return true; }
};

template <class P>
class FixedTukeyWeight : public WeightFunction<P> {
public:
    // From the squared threshold c^2.
    explicit FixedTukeyWeight(P cSq) : thresholdSq(cSq), invThresholdSq(P(1) / cSq) {}

    std::pair<P, bool> evaluate(P errorSq) const override {
        if (thresholdSq > errorSq) {
            const P u = P(1) - errorSq * invThresholdSq;
            return {u * u, true};
        }
        return {P(0), false};
    }
    P weightedErrorSq(P errorSq) const override {
        if (errorSq > thresholdSq) return thresholdSq / P(3);
        const P e4 = errorSq * errorSq;
        return errorSq - e4 * invThresholdSq + ((e4 * errorSq) * (invThresholdSq * invThresholdSq)) / P(3);
    }
    void estimate(P*, P*) override {}
    bool isAdaptive() const override { return false; }

    P getThresholdSq() const { return thresholdSq; }

protected:
    P thresholdSq;
    P invThresholdSq;
};

template <class P>
class TukeyWeight : public FixedTukeyWeight<P> {
public:
    // Until the first estimate every error is an inlier of weight 1 costing itself.
    TukeyWeight() : FixedTukeyWeight<P>(std::numeric_limits<P>::infinity()) { this->invThresholdSq = P(0); }
    explicit TukeyWeight(P cSq) : FixedTukeyWeight<P>(cSq) {}

    // c = 4.6851 sigma. A zero or non-finite scale keeps the old threshold.
    void estimate(P* begin, P* end) override {
        size_t n = 0;
        const P sigma = detail::robustSigma(begin, end, n);
        if (n <= 3) {
            this->thresholdSq = std::numeric_limits<P>::infinity();
            this->invThresholdSq = P(0);
            return;
        }
        if (detail::usableSigma(sigma)) {
            const P c = P(4.6851) * sigma;
            this->thresholdSq = c * c;
            this->invThresholdSq = P(1) / this->thresholdSq;
        }
        if (Common::Logger::getInstance().getLevel() > 4)
            AR_LOG_VERBOSE("TukeyWeight::updateParameters sigma %f samples %zu", double(sigma), n);
    }
    bool isAdaptive() const override { return true; }
};

} // namespace Optimization
} // namespace Math
} // namespace AR
